/*
 *  The summand law at the ends of its shape, and the engine's copies of the
 *  compound recursion.
 *
 *  Where a log(1 + b) exceeds about 709.78, (1 + b)^a overflows, and f_1 is
 *  formed in logs, log f_1 = log(q a) - a L - log(1 - e^(-a L)); the truth is
 *  the same formula in long double, and the recursion is checked against the
 *  recursion in long double in direct space (long double reaches 1e4932, so
 *  (1 + b)^a and the probabilities down to e^-1000 stay representable).
 *  Where q a underflows, f_1 is the logarithmic law's q / log(1 + b).
 *  Elsewhere the direct ratio is kept, bit for bit.
 *
 *  The engine runs the library's recursion in blocks (gpp_log_probs.h): any
 *  split into blocks gives the library's bits.  Its derivative recursion
 *  stops at the package's one count limit, calls its pause between blocks,
 *  and gives up where the pause says so.  Chernoff's bound lies above the
 *  exact tails.
 */
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_log_probs.h"
#include "engine/gpp/gpp_tail.h"
#include "velmar.h"
#include "boundary/fp_exact.h"

namespace {

struct Law {
    double theta, a, b;
};

std::string describe(double theta, double a, double b)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "theta = %g, a = %g, b = %g", theta, a, b);
    return buf;
}

std::vector<double> library_gpp(int n, double theta, double a, double b)
{
    std::vector<double> out((size_t) (n > 0 ? n : 1));
    gpp(&n, &theta, &a, &b, out.data());
    return out;
}

long double log_first_reference(double a, double b)
{
    const long double q = (long double) b / (1.0L + b);
    const long double x = (long double) a * log1pl((long double) b);
    return logl(q * a) - x - log1pl(-expl(-x));
}

/* log P_0 .. log P_{n-1} by the recursion in long double, in direct space */
std::vector<double> reference_gpp(int n, double theta, double a, double b)
{
    const long double q = (long double) b / (1.0L + b);
    std::vector<long double> f((size_t) n), P((size_t) n);
    f[1] = q * a / (powl(1.0L + b, (long double) a) - 1.0L);
    for (int k = 2; k < n; k++)
        f[k] = f[k - 1] * ((k + (long double) a - 1) / k) * q;
    P[0] = expl(-(long double) theta);
    for (int i = 1; i < n; i++) {
        long double s = 0;
        for (int j = 1; j <= i; j++)
            s += j * f[j] * P[i - j];
        P[i] = theta * s / i;
    }
    std::vector<double> out((size_t) n);
    for (int i = 0; i < n; i++)
        out[i] = (double) logl(P[i]);
    return out;
}

void expect_close(const std::vector<double> &got, const std::vector<double> &want, double tol,
                  const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_TRUE(std::isfinite(got[i])) << what << " at " << i;
        const double scale = std::fabs(want[i]) > 1 ? std::fabs(want[i]) : 1.0;
        EXPECT_LE(std::fabs(got[i] - want[i]), tol * scale) << what << " at " << i;
    }
}

const Law huge_shapes[] = {{1, 200, 100}, {2, 1100, 1}, {0.5, 60, 1e6}, {1, 1030, 1}};

TEST(GppEnds, FirstEntryInLogsWherePowerOverflows)
{
    const double ab[][2] = {{200, 100}, {1100, 1}, {60, 1e6}, {1030, 1}, {1e5, 1e-2},
                            {1e300, 1}, {720, 1e300}};
    for (const auto &p : ab) {
        const double a = p[0], b = p[1];
        const long double ref = log_first_reference(a, b);
        double *t = gppf(1, 0.0, a, b);
        ASSERT_NE(t, nullptr);
        EXPECT_LE(std::fabs(t[0] - (double) ref), 1e-14 * std::fabs((double) ref))
            << describe(0, a, b);
        std::free(t);
        /* gppf1 gives the exponential (often subnormal or 0) */
        const double f1 = gppf1(a, b), want = (double) expl(ref);
        EXPECT_LE(std::fabs(f1 - want), 2 * DBL_TRUE_MIN + 1e-12 * want) << describe(0, a, b);
    }
}

TEST(GppEnds, LogarithmicLimitWhereShapeUnderflows)
{
    const double ab[][2] = {{1e-300, 1e-25}, {1e-310, 1}, {1e-320, 1e-3}, {1e-310, 1e100},
                            {DBL_TRUE_MIN, 2}};
    for (const auto &p : ab) {
        const double a = p[0], b = p[1];
        const double want = (b / (1.0 + b)) / std::log1p(b);
        EXPECT_EQ(gppf1(a, b), want) << describe(0, a, b);
        EXPECT_EQ(gppf1(a, b), gppf1(0, b)) << describe(0, a, b);
        double *t = gppf(3, 0.0, a, b), *t0 = gppf(3, 0.0, 0, b);
        EXPECT_EQ(std::memcmp(t, t0, 3 * sizeof(double)), 0) << describe(0, a, b);
        std::free(t);
        std::free(t0);
    }
}

TEST(GppEnds, DirectRatioKeptWhereItIsNormal)
{
    for (double a : {1e-12, 1e-3, 0.5, 1.0, 3.0, 100.0, 700.0, 1000.0})
        for (double b : {1e-3, 1.0, 2.0, 1e6}) {
            const double q = b / (1.0 + b);
            const double direct = (q * a) / std::expm1(a * std::log1p(b));
            if (!(direct >= DBL_MIN))
                continue;
            EXPECT_EQ(gppf1(a, b), direct) << describe(0, a, b);
            double *t = gppf(1, 0.0, a, b);
            EXPECT_EQ(t[0], std::log(direct)) << describe(0, a, b);
            std::free(t);
        }
}

TEST(GppEnds, RecursionKeepsItsMassAtHugeShapes)
{
    for (const Law &l : huge_shapes) {
        const std::vector<double> want = reference_gpp(30, l.theta, l.a, l.b);
        expect_close(library_gpp(30, l.theta, l.a, l.b), want, 1e-12,
                     "library " + describe(l.theta, l.a, l.b));
        velmar::gpp::Derivs d;
        ASSERT_TRUE(velmar::gpp::recursion(30, l.theta, l.a, l.b, 2, velmar::gpp::Shape::linear, d));
        expect_close(d.value, want, 1e-12, "engine " + describe(l.theta, l.a, l.b));
        for (int u = 0; u < velmar::gpp::n_par; u++)
            for (double g : d.grad[u])
                EXPECT_TRUE(std::isfinite(g)) << describe(l.theta, l.a, l.b);
    }
}

TEST(GppEnds, NegativeBinomialAtVanishingShape)
{
    /* a L = 1e-325 rounds to 0; the law is the negative binomial of a = 0 */
    const double theta = 1, a = 1e-300, b = 1e-25;
    const std::vector<double> out = library_gpp(6, theta, a, b), at0 = library_gpp(6, theta, 0, b);
    EXPECT_EQ(std::memcmp(out.data(), at0.data(), 6 * sizeof(double)), 0);
    /* r = theta / log(1 + b) = 1e25, and P(x) ~ Poisson(r b) = Poisson(1) */
    EXPECT_NEAR(out[1], -1.0, 1e-14);
    EXPECT_NEAR(out[3], -1.0 - std::log(6.0), 1e-14);
    double d[2], h[3];
    const double m = velmar::gpp::log_summand_mean(a, b, velmar::gpp::Shape::linear, d, h);
    EXPECT_EQ(m, std::log(b) - std::log(std::log1p(b)));
}

TEST(GppLogProbs, AnySplitIntoBlocksGivesTheLibrarysBits)
{
    const Law laws[] = {{1.5, 1, 2}, {3, 2.5, 0.5}, {1, 200, 100}, {0.7, 0, 5},
                        {1, 1e-300, 1e-25}, {0, 1, 2}, {-1, 1, 2}, {1, 1, 0}};
    for (const Law &l : laws)
        for (int n : {1, 2, 3, 17, 700}) {
            const std::vector<double> want = library_gpp(n, l.theta, l.a, l.b);
            for (int step : {1, 7, 64, n}) {
                std::vector<double> out((size_t) n), work((size_t) n);
                velmar::gpp::log_probs_start(n, l.theta, l.a, l.b, work.data(), out.data());
                for (int from = 1; from < n; from += step) {
                    const int to = from + step < n ? from + step : n;
                    velmar::gpp::log_probs_block(n, l.theta, work.data(), out.data(), from, to);
                }
                EXPECT_EQ(std::memcmp(out.data(), want.data(), sizeof(double) * (size_t) n), 0)
                    << describe(l.theta, l.a, l.b) << ", n = " << n << ", blocks of " << step;
            }
        }
}

TEST(GppLogProbs, BlocksCoverTheOutputs)
{
    for (int n : {2, 10, 3000, 100001}) {
        int from = 1, blocks = 0;
        while (from < n) {
            const int to = velmar::gpp::log_probs_block_end(n, from);
            ASSERT_GT(to, from);
            ASSERT_LE(to, n);
            /* about block_terms terms each, the last one possibly fewer */
            if (to < n) {
                EXPECT_GE(0.5 * ((double) to * to - (double) from * from),
                          velmar::gpp::block_terms);
            }
            from = to;
            blocks++;
        }
        if (n == 100001) {
            EXPECT_GT(blocks, 100);
        }
    }
}

int pauses = 0;

bool count_pause(void *stop_after)
{
    pauses++;
    return pauses < *static_cast<int *>(stop_after);
}

TEST(GppDerivLimits, CountLimitAndPauses)
{
    velmar::gpp::Derivs d;
    const double lim = velmar::gpp::recursion_max_count;
    EXPECT_FALSE(velmar::gpp::recursion((int) lim + 2, 1, 1, 1, 0, velmar::gpp::Shape::linear, d));
    const double y[2] = {0, lim + 1}, w[2] = {1, 1};
    velmar::gpp::Loglik ll;
    EXPECT_FALSE(velmar::gpp::loglik(y, w, 2, 1, 1, 1, 0, velmar::gpp::Shape::linear, ll));

    /* a pause that never stops changes nothing; one that stops ends the run */
    const int n = 6000;
    velmar::gpp::Derivs plain, paused;
    ASSERT_TRUE(velmar::gpp::recursion(n, 2, 0.5, 3, 1, velmar::gpp::Shape::linear, plain));
    int never = 1 << 30;
    velmar::gpp::Pause p;
    p.check = count_pause;
    p.context = &never;
    pauses = 0;
    ASSERT_TRUE(velmar::gpp::recursion(n, 2, 0.5, 3, 1, velmar::gpp::Shape::linear, paused, &p));
    EXPECT_GE(pauses, 3);
    EXPECT_EQ(std::memcmp(plain.value.data(), paused.value.data(), sizeof(double) * n), 0);
    int second = 2;
    p.context = &second;
    pauses = 0;
    EXPECT_FALSE(velmar::gpp::recursion(n, 2, 0.5, 3, 1, velmar::gpp::Shape::linear, paused, &p));
    EXPECT_EQ(pauses, 2);
    EXPECT_TRUE(paused.value.empty());
}

TEST(GppTail, ChernoffBoundLiesAboveTheTails)
{
    const Law laws[] = {{1.5, 1, 2}, {0.5, 0, 1}, {4, 3, 0.2}, {1, 200, 0.01}};
    for (const Law &l : laws) {
        const int n = 3000;
        const std::vector<double> lp = library_gpp(n, l.theta, l.a, l.b);
        for (int k : {0, 5, 20, 60, 150}) {
            long double s = 0;
            for (int i = n - 1; i > k; i--)
                s += expl((long double) lp[i]);
            const double exact = (double) logl(s);
            const double bound = velmar::gpp::log_upper_tail_bound(k, l.theta, l.a, l.b);
            EXPECT_LE(bound, 0) << describe(l.theta, l.a, l.b) << ", k = " << k;
            if (std::isfinite(exact)) {
                EXPECT_GE(bound, exact - 1e-9 * std::fabs(exact))
                    << describe(l.theta, l.a, l.b) << ", k = " << k;
            }
        }
    }
    /* sharp to within a modest factor far out, for the Polya-Aeppli law */
    const std::vector<double> lp = library_gpp(400, 1.5, 1, 2);
    long double s = 0;
    for (int i = 399; i > 100; i--)
        s += expl((long double) lp[i]);
    EXPECT_LT(velmar::gpp::log_upper_tail_bound(100, 1.5, 1, 2), (double) logl(s) + 10);
    EXPECT_TRUE(std::isnan(velmar::gpp::log_upper_tail_bound(1, -1, 1, 1)));
    EXPECT_TRUE(std::isnan(velmar::gpp::log_upper_tail_bound(1, 1, 1, 0)));
    EXPECT_EQ(velmar::gpp::log_upper_tail_bound(INFINITY, 1, 1, 1), -INFINITY);
}

} // namespace

TEST(GppKind, EachParameterSet)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double theta, a, b;
        velmar::gpp::Kind kind;
    };
    using K = velmar::gpp::Kind;
    const Case cases[] = {
        {1, 1, 1, K::regular},     {1, 0, 1, K::regular},      {0, 1, 1, K::point0},
        {inf, 1, 1, K::infinite},  {-1, 1, 1, K::invalid},     {1, -1, 1, K::invalid},
        {1, 1, 0, K::invalid},     {1, inf, 1, K::invalid},    {1, 1, inf, K::invalid},
        {0, -1, 1, K::invalid},    {inf, 1, 0, K::invalid},    {nan, 1, 1, K::missing},
        {1, nan, 1, K::missing},   {-1, 1, nan, K::missing},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velmar::gpp::kind(c.theta, c.a, c.b), c.kind)
            << "theta " << c.theta << ", a " << c.a << ", b " << c.b;
}
