/*
 *  The compound law at small summand shape and scale.  As a -> 0 the summand
 *  law tends to the logarithmic law and the compound law to the negative
 *  binomial with size r = theta / log(1 + b) and success probability
 *  p = 1 / (1 + b).  Its log-probabilities are written here as
 *
 *      log P(x) = -theta + sum_{i<x} log((r + i) q / (i + 1)),   q = b / (1 + b),
 *
 *  (r log p = -theta exactly), a form that stays accurate for any b: r is
 *  huge when b is tiny, where Gamma(x + r) / Gamma(r) written with lgamma
 *  would cancel, and each term is small, so that the sum gathers no more
 *  than about one rounding of its own size per term.
 *
 *  The law at shape a differs from its limit by about a per unit of log
 *  P(x) over the ranges used here, so the tolerance is 1e-12 + 2a relative
 *  to max(1, |log P|).
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmar.h"
#include "boundary/fp_exact.h"

namespace {

std::vector<double> run_gpp(int n, double theta, double a, double b)
{
    std::vector<double> out((size_t) n);
    gpp(&n, &theta, &a, &b, out.data());
    return out;
}

std::vector<double> negative_binomial_limit(int n, double theta, double b)
{
    const long double r = (long double) theta / std::log1p((long double) b);
    const long double q = (long double) b / (1.0L + (long double) b);
    std::vector<double> out((size_t) n);
    long double s = -(long double) theta;
    for (int x = 0; x < n; x++) {
        out[x] = (double) s;
        s += std::log((r + x) * q / (x + 1));
    }
    return out;
}

double max_rel_error(const std::vector<double> &got, const std::vector<double> &want)
{
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); i++) {
        double scale = std::fabs(want[i]) > 1.0 ? std::fabs(want[i]) : 1.0;
        double e = std::fabs(got[i] - want[i]) / scale;
        if (!(e <= worst))
            worst = e;
    }
    return worst;
}

struct LimitCase {
    int n;
    double theta, a, b;
};

std::string describe(const LimitCase &c)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "n = %d, theta = %g, a = %g, b = %g", c.n, c.theta, c.a, c.b);
    return buf;
}

TEST(GppfSmall, FirstSummandTendsToTheLogarithmicLaw)
{
    /* f_1 = q a / ((1 + b)^a - 1) -> q / log(1 + b) */
    for (double b : {1e-300, 1e-12, 1e-3, 1.0, 100.0, 1e12})
        for (double a : {1e-17, 1e-12, 1e-9}) {
            double want = (b / (1.0 + b)) / std::log1p(b);
            EXPECT_NEAR(gppf1(a, b) / want, 1.0, 1e-15 + a * std::log1p(b)) << "a = " << a << ", b = " << b;
        }
    EXPECT_EQ(gppf1(0.0, 1e-300), 1.0);
    EXPECT_NEAR(gppf1(1e-17, 1.0), 0.5 / std::log(2.0), 1e-16);
}

TEST(GppfSmall, TableSumsToOneAtSmallShape)
{
    for (double a : {1e-17, 1e-12, 1e-9})
        for (double b : {0.5, 2.0}) {
            const int n = 3000;
            double *t = gppf(n, 1.0, a, b);
            ASSERT_NE(t, nullptr);
            double s = 0.0;
            for (int k = n; k >= 1; k--)
                s += std::exp(t[k - 1]);
            EXPECT_NEAR(s, 1.0, 1e-13) << "a = " << a << ", b = " << b;
            std::free(t);
        }
}

TEST(GppfSmall, NegativeBinomialLimit)
{
    const LimitCase cases[] = {
        /* small shape with small, moderate and large scale, long vectors */
        {5000, 5.0, 1e-17, 1e-3}, {5000, 5.0, 1e-17, 1.0}, {5000, 5.0, 1e-17, 100.0},
        {5000, 5.0, 1e-15, 1e-3}, {5000, 5.0, 1e-15, 1.0}, {5000, 5.0, 1e-15, 100.0},
        {3000, 5.0, 1e-12, 1e-3}, {3000, 5.0, 1e-12, 1.0}, {3000, 5.0, 1e-12, 100.0},
        {3000, 5.0, 1e-9, 1e-3}, {3000, 5.0, 1e-9, 1.0}, {3000, 5.0, 1e-9, 100.0},
        {2000, 300.0, 1e-17, 0.5}, {2000, 0.05, 1e-12, 20.0},
        /* tiny scale: nearly every summand is 1, the law nearly Poisson */
        {400, 3.0, 0.0, 1e-12}, {400, 3.0, 1e-17, 1e-12}, {400, 3.0, 1e-9, 1e-12},
        {400, 3.0, 0.0, 1e-300}, {400, 3.0, 1e-17, 1e-300}, {400, 3.0, 1e-9, 1e-300},
        {600, 200.0, 1e-12, 1e-12}, {600, 200.0, 1e-12, 1e-300},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(describe(c));
        std::vector<double> got = run_gpp(c.n, c.theta, c.a, c.b);
        std::vector<double> want = negative_binomial_limit(c.n, c.theta, c.b);
        EXPECT_LE(max_rel_error(got, want), 1e-12 + 2.0 * c.a);
    }
}

TEST(GppfSmall, ThreeOutputsAtShapeNearZero)
{
    /* size 5 / log 2, probability 1/2: -5, -3.7172, -2.9977 */
    std::vector<double> got = run_gpp(3, 5.0, 1e-17, 1.0);
    std::vector<double> want = negative_binomial_limit(3, 5.0, 1.0);
    for (int x = 0; x < 3; x++)
        EXPECT_NEAR(got[x], want[x], 1e-14) << "x = " << x;
}

TEST(GppfSmall, ProbabilitiesSumToOne)
{
    const LimitCase cases[] = {
        {5000, 1000.0, 1e-9, 1e-3}, {5000, 5.0, 1e-17, 1.0}, {3000, 2.0, 1e-12, 0.01},
        {400, 3.0, 1e-17, 1e-300},
    };
    for (const LimitCase &c : cases) {
        std::vector<double> out = run_gpp(c.n, c.theta, c.a, c.b);
        double s = 0.0;
        for (int i = c.n - 1; i >= 0; i--)
            s += std::exp(out[i]);
        EXPECT_NEAR(s, 1.0, 1e-11) << describe(c);
    }
}

} // namespace
