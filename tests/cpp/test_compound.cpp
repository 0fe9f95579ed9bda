/*
 *  Compound Poisson law with zero-truncated negative binomial summands: the
 *  summand table (gppf, gppf1, gppfk) against the logarithmic and geometric
 *  laws, and the recursion gpp on every case of tests/cases/compound.tsv:
 *  exact outputs where they are fixed, closed forms (negative binomial at
 *  shape 0, Polya-Aeppli at shape 1, Poisson at shape -1), total mass, and
 *  the term-by-term recursion of reference/reference_gpp.h.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "reference_gpp.h"
#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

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

/* ---- the recursion on the table's cases ---------------------------------- */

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

/* The law's log-probability of x, for the laws with a closed form. */
double law_value(const std::string &law, int x, double theta, double a, double b)
{
    if (law == "negbin") {
        const double r = theta / std::log1p(b), p = 1.0 / (1.0 + b);
        return std::lgamma(x + r) - std::lgamma(r) - std::lgamma(x + 1.0) + r * std::log(p)
               + x * std::log1p(-p);
    }
    if (law == "polya_aeppli")
        return log_polya_aeppli(x, theta, 1.0 / (1.0 + b));
    if (law == "poisson")
        return -theta + x * std::log(theta) - std::lgamma(x + 1.0);
    /* first_two: P_1 = theta e^-theta f_1, f_1 = (b / (1 + b)) a / ((1 + b)^a - 1),
     * or (b / (1 + b)) / log(1 + b) at a = 0 */
    const double q = b / (1.0 + b);
    const double f1 = a == 0.0 ? q / std::log(1.0 + b) : q * a / (std::pow(1.0 + b, a) - 1.0);
    return x == 0 ? -theta : std::log(theta) - theta + std::log(f1);
}

/* The same double: NaN for NaN, and the sign of zero counts. */
bool same_bits(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

class GppTable : public ::testing::TestWithParam<cases::Row> {};

TEST_P(GppTable, Outputs)
{
    const cases::Row &c = GetParam();
    int n = (int) c.real("n");
    double theta = c.real("theta"), a = c.real("a"), b = c.real("b");

    if (n <= 0) {
        /* nothing is written, not even next to the pointer */
        const double guard = 12345.0;
        double cells[3] = {guard, guard, guard};
        gpp(&n, &theta, &a, &b, cells + 1);
        for (double v : cells)
            EXPECT_EQ(v, guard);
        return;
    }
    const std::vector<double> out = run_gpp(n, theta, a, b);

    size_t fixed = 0;
    if (c.has("head")) {
        const std::vector<double> head = c.reals("head");
        ASSERT_LE(head.size(), out.size());
        for (size_t i = 0; i < head.size(); i++)
            EXPECT_TRUE(same_bits(out[i], head[i])) << "i = " << i << ": " << out[i];
        fixed = head.size();
    }
    if (c.has("rest")) {
        const double rest = c.real("rest");
        for (size_t i = fixed; i < out.size(); i++)
            ASSERT_TRUE(same_bits(out[i], rest)) << "i = " << i << ": " << out[i];
    }
    if (!c.has("law"))
        return;

    const std::string law = c.text("law");
    const double tol = c.real("tol");
    if (law == "sum" || law == "sum_below") {
        double s = 0.0;
        for (int i = n - 1; i >= 0; i--)
            s += std::exp(out[(size_t) i]);
        if (law == "sum")
            EXPECT_NEAR(s, 1.0, tol);
        else
            EXPECT_LT(s, tol);
    } else if (law == "literal") {
        /* same special value where the literal chain gives one, and within
         * tol relative to max(1, |value|) elsewhere */
        const std::vector<double> ref = run_reference(n, theta, a, b);
        for (int i = 0; i < n; i++) {
            if (std::isnan(ref[i]) || std::isinf(ref[i]) || ref[i] == 0.0)
                ASSERT_TRUE(same_bits(out[i], ref[i])) << "i = " << i << ": " << out[i];
            else
                ASSERT_TRUE(near_rel(out[i], ref[i], tol)) << "i = " << i;
        }
    } else {
        for (int x = 0; x < n; x++)
            ASSERT_TRUE(near_rel(out[x], law_value(law, x, theta, a, b), tol)) << "x = " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GppTable, ::testing::ValuesIn(cases::read("compound.tsv")),
                         [](const ::testing::TestParamInfo<cases::Row> &info) {
                             return info.param.name();
                         });

} // namespace
