#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_gpp.h"
#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

/* |got - want| within tol relative to max(1, |want|) */
::testing::AssertionResult near_rel(double got, double want, double tol)
{
    double scale = std::fabs(want) > 1.0 ? std::fabs(want) : 1.0;
    if (std::fabs(got - want) <= tol * scale)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got << ", want " << want << ", difference "
           << std::fabs(got - want) / scale << " relative to max(1, |want|)";
}

std::vector<double> run_gpp(int n, double theta, double a, double b)
{
    std::vector<double> out((size_t) n);
    gpp(&n, &theta, &a, &b, out.data());
    return out;
}

std::vector<double> run_reference(int n, double theta, double a, double b)
{
    std::vector<double> out((size_t) n);
    reference_gpp(n, theta, a, b, out.data());
    return out;
}

/* ---- summand table ---------------------------------------------------- */

TEST(Gppf, LogarithmicLawAtShapeZero)
{
    const int n = 60;
    const double b = 2.0, q = 2.0 / 3.0;
    double *t = gppf(n, 1.0, 0.0, b);
    ASSERT_NE(t, nullptr);
    /* log1p at run time: a compile-time constant may be rounded differently */
    volatile double runtime_b = b;
    EXPECT_EQ(t[0], std::log(q / std::log1p(runtime_b)));
    for (int k = 2; k <= n; k++) {
        EXPECT_EQ(t[k - 1], t[k - 2] + std::log(gppfk(k, 0.0, b)));
        EXPECT_NEAR(gppfk(k, 0.0, b), q * (k - 1) / k, 1e-15);
        /* closed form of the logarithmic law: f_k = q^k / (k log(1 + b)) */
        EXPECT_TRUE(near_rel(t[k - 1], k * std::log(q) - std::log((double) k) - std::log(std::log(3.0)),
                             1e-13));
    }
    std::free(t);
}

TEST(Gppf, GeometricLawAtShapeOne)
{
    for (double b : {0.25, 1.0, 2.0, 9.0}) {
        SCOPED_TRACE("b = " + std::to_string(b));
        EXPECT_NEAR(gppf1(1.0, b), 1.0 / (1.0 + b), 1e-15);
        for (int k = 2; k <= 50; k++)
            EXPECT_EQ(gppfk(k, 1.0, b), b / (1.0 + b));
    }
}

TEST(Gppf, ExponentialsSumToOneUpToTheTail)
{
    struct Case { int n; double a, b; } cases[] = {{400, 0.0, 2.0}, {400, 0.5, 2.0}, {300, 3.0, 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("a = " + std::to_string(c.a) + ", b = " + std::to_string(c.b));
        double *t = gppf(c.n, 0.0, c.a, c.b);
        ASSERT_NE(t, nullptr);
        double s = 0.0;
        for (int k = c.n; k >= 1; k--)
            s += std::exp(t[k - 1]);
        EXPECT_NEAR(s, 1.0, 1e-13);
        std::free(t);
    }
}

TEST(Gppf, OneEntryAndNone)
{
    double *t = gppf(1, 2.0, 0.5, 2.0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], std::log(gppf1(0.5, 2.0)));
    std::free(t);
    for (int n : {0, -1, std::numeric_limits<int>::min()}) {
        double *none = gppf(n, 2.0, 0.5, 2.0);
        EXPECT_EQ(none, nullptr);
        std::free(none);
    }
}

TEST(Gppf, ScaleZeroIsNaNThroughout)
{
    for (double a : {0.0, 0.5, 1.0}) {
        double *t = gppf(5, 1.0, a, 0.0);
        ASSERT_NE(t, nullptr);
        for (int k = 0; k < 5; k++)
            EXPECT_TRUE(std::isnan(t[k])) << "a = " << a << ", entry " << k;
        std::free(t);
    }
}

/* ---- the recursion: edges ---------------------------------------------- */

TEST(Gpp, NonPositiveCountWritesNothing)
{
    const double guard = 12345.0;
    for (int n : {0, -1, -7, std::numeric_limits<int>::min()}) {
        double cells[3] = {guard, guard, guard};
        double theta = 2.0, a = 0.5, b = 2.0;
        gpp(&n, &theta, &a, &b, cells + 1);
        for (double v : cells)
            EXPECT_EQ(v, guard) << "n = " << n;
    }
}

TEST(Gpp, OneOutputIsMinusTheta)
{
    const double guard = 12345.0;
    double cells[3] = {guard, guard, guard};
    int n = 1;
    double theta = 1.5, a = 0.5, b = 2.0;
    gpp(&n, &theta, &a, &b, cells + 1);
    EXPECT_EQ(cells[0], guard);
    EXPECT_EQ(cells[1], -1.5);
    EXPECT_EQ(cells[2], guard);
}

TEST(Gpp, TwoOutputsClosedForm)
{
    struct Case { double theta, a, b; } cases[] = {{1.5, 0.5, 2.0}, {2.0, 0.0, 2.0}, {0.1, 3.0, 0.2}};
    for (const Case &c : cases) {
        std::vector<double> out = run_gpp(2, c.theta, c.a, c.b);
        EXPECT_EQ(out[0], -c.theta);
        /* log(theta e^-theta f_1), evaluated as the recursion groups it */
        EXPECT_EQ(out[1], (std::log(c.theta) - std::log(1.0)) + (-c.theta + std::log(gppf1(c.a, c.b))));
    }
}

TEST(Gpp, ThetaZeroIsAPointMassAtZero)
{
    std::vector<double> out = run_gpp(50, 0.0, 0.5, 2.0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_TRUE(std::signbit(out[0]));
    for (int i = 1; i < 50; i++)
        EXPECT_EQ(out[i], -inf) << "i = " << i;
}

TEST(Gpp, NegativeThetaIsNaNFromTheSecondOutput)
{
    std::vector<double> out = run_gpp(20, -1.0, 0.5, 2.0);
    EXPECT_EQ(out[0], 1.0);
    for (int i = 1; i < 20; i++)
        EXPECT_TRUE(std::isnan(out[i])) << "i = " << i;
}

/* ---- the recursion against closed forms -------------------------------- */

/* a = 0: negative binomial, size theta / log(1 + b), success probability 1 / (1 + b) */
TEST(Gpp, ShapeZeroIsNegativeBinomial)
{
    struct Case { int n; double theta, b; } cases[] = {
        {200, 2.0, 2.0}, {300, 0.3, 0.5}, {400, 25.0, 4.0}, {1500, 5.0, 0.05}};
    for (const Case &c : cases) {
        SCOPED_TRACE("theta = " + std::to_string(c.theta) + ", b = " + std::to_string(c.b));
        std::vector<double> out = run_gpp(c.n, c.theta, 0.0, c.b);
        const double r = c.theta / std::log1p(c.b), p = 1.0 / (1.0 + c.b);
        for (int x = 0; x < c.n; x++) {
            double want = std::lgamma(x + r) - std::lgamma(r) - std::lgamma(x + 1.0)
                          + r * std::log(p) + x * std::log1p(-p);
            ASSERT_TRUE(near_rel(out[x], want, 1e-11)) << "x = " << x;
        }
    }
}

/* a = 1: geometric summands f_k = p (1 - p)^(k - 1), p = 1 / (1 + b), so that
 * P(N = x) = e^-theta sum_{j=1..x} theta^j / j! C(x - 1, j - 1) p^j (1 - p)^(x - j)
 * (the Polya-Aeppli law), summed here in log space with max factored out. */
double log_polya_aeppli(int x, double theta, double p)
{
    if (x == 0)
        return -theta;
    std::vector<double> t((size_t) x);
    double m = -inf;
    for (int j = 1; j <= x; j++) {
        t[j - 1] = j * std::log(theta) - std::lgamma(j + 1.0) + std::lgamma((double) x)
                   - std::lgamma((double) j) - std::lgamma((double) (x - j + 1))
                   + j * std::log(p) + (x - j) * std::log1p(-p);
        m = t[j - 1] > m ? t[j - 1] : m;
    }
    double s = 0.0;
    for (double v : t)
        s += std::exp(v - m);
    return -theta + m + std::log(s);
}

TEST(Gpp, ShapeOneHasGeometricSummands)
{
    struct Case { int n; double theta, b; } cases[] = {{150, 2.0, 2.0}, {200, 0.5, 0.25}, {300, 40.0, 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("theta = " + std::to_string(c.theta) + ", b = " + std::to_string(c.b));
        std::vector<double> out = run_gpp(c.n, c.theta, 1.0, c.b);
        for (int x = 0; x < c.n; x++)
            ASSERT_TRUE(near_rel(out[x], log_polya_aeppli(x, c.theta, 1.0 / (1.0 + c.b)), 1e-11))
                << "x = " << x;
    }
}

/* a = -1 puts all summand mass on 1 (f_1 = 1, f_2 = 0): N is Poisson, and every
 * term but one in each sum is -Inf. */
TEST(Gpp, PointSummandGivesPoisson)
{
    for (double theta : {0.5, 3.0, 80.0}) {
        std::vector<double> out = run_gpp(300, theta, -1.0, 2.0);
        for (int x = 0; x < 300; x++)
            ASSERT_TRUE(near_rel(out[x], -theta + x * std::log(theta) - std::lgamma(x + 1.0), 1e-12))
                << "theta = " << theta << ", x = " << x;
    }
}

TEST(Gpp, ProbabilitiesSumToOneUpToTheTail)
{
    struct Case { int n; double theta, a, b; } cases[] = {
        {300, 2.0, 0.5, 2.0}, {300, 10.0, 0.0, 1.0}, {400, 0.2, 4.0, 0.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE("theta = " + std::to_string(c.theta));
        std::vector<double> out = run_gpp(c.n, c.theta, c.a, c.b);
        double s = 0.0;
        for (int i = c.n - 1; i >= 0; i--)
            s += std::exp(out[i]);
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    /* a short vector leaves a visible tail: the sum stays below 1 */
    std::vector<double> out = run_gpp(5, 2.0, 0.5, 2.0);
    double s = 0.0;
    for (double v : out)
        s += std::exp(v);
    EXPECT_LT(s, 0.9);
}

/* ---- the recursion against its literal evaluation ----------------------- */

struct LiteralCase {
    const char *name;
    int n;
    double theta, a, b;
};

void PrintTo(const LiteralCase &c, std::ostream *os)
{
    *os << c.name << " (n = " << c.n << ", theta = " << c.theta << ", a = " << c.a << ", b = " << c.b << ")";
}

class GppLiteral : public ::testing::TestWithParam<LiteralCase> {};

/* Same special value where the literal chain gives one, and within 1e-12
 * relative to max(1, |value|) elsewhere. */
TEST_P(GppLiteral, AgreesWithTheTermByTermRecursion)
{
    const LiteralCase c = GetParam();
    std::vector<double> fast = run_gpp(c.n, c.theta, c.a, c.b);
    std::vector<double> ref = run_reference(c.n, c.theta, c.a, c.b);
    for (int i = 0; i < c.n; i++) {
        if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(fast[i])) << "i = " << i << ": " << fast[i];
        } else if (std::isinf(ref[i]) || ref[i] == 0.0) {
            ASSERT_EQ(fast[i], ref[i]) << "i = " << i;
            ASSERT_EQ(std::signbit(fast[i]), std::signbit(ref[i])) << "i = " << i;
        } else {
            ASSERT_TRUE(near_rel(fast[i], ref[i], 1e-12)) << "i = " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GppLiteral, ::testing::Values(
    /* the last outputs are about -380, -1175 and -3990 */
    LiteralCase{"n1000", 1000, 2.0, 0.5, 2.0},
    LiteralCase{"n3000", 3000, 2.0, 0.5, 2.0},
    LiteralCase{"n10000", 10000, 2.0, 0.5, 2.0},
    /* steep tails, down to about -8560, -2220, -1920, -870 and -1450 */
    LiteralCase{"steep_logarithmic", 2000, 2.0, 0.0, 0.01},
    LiteralCase{"steep_shape3", 1500, 50.0, 3.0, 0.05},
    LiteralCase{"small_theta", 800, 1e-3, 0.5, 0.1},
    LiteralCase{"geometric", 700, 3.0, 1.0, 0.3},
    LiteralCase{"point_summand", 400, 4.0, -1.0, 2.0},
    /* out[0] = -300, rising to a mode and falling; a slowly decaying tail */
    LiteralCase{"large_theta", 600, 300.0, 2.0, 1.0},
    LiteralCase{"flat_tail", 2500, 1.0, 0.2, 50.0},
    /* special values */
    LiteralCase{"theta_zero", 40, 0.0, 0.5, 2.0},
    LiteralCase{"theta_negative", 40, -2.0, 0.5, 2.0},
    LiteralCase{"theta_inf", 10, inf, 0.5, 2.0},
    LiteralCase{"theta_nan", 10, nan, 0.5, 2.0},
    LiteralCase{"shape_nan", 10, 2.0, nan, 2.0},
    LiteralCase{"scale_zero", 10, 2.0, 0.5, 0.0},
    LiteralCase{"scale_minus_one", 10, 2.0, 0.5, -1.0},      /* table +Inf, NaN, ... */
    LiteralCase{"negative_ratio", 10, 2.0, -1.5, 2.0},       /* table finite, NaN, ... */
    LiteralCase{"huge_theta", 30, 1e300, 0.5, 2.0}),
    [](const ::testing::TestParamInfo<LiteralCase> &info) { return std::string(info.param.name); });

} // namespace
