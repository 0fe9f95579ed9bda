/*
 *  The compound law's single log-probabilities by inversion at the
 *  saddlepoint, and the choice between inversion and recursion, against the
 *  recursion in long double (reference_gpp_long.h) over the parameter
 *  domain's corners: wherever the inversion reports its estimate met, and
 *  wherever the chooser gives a number, that number is within 1e-10 of the
 *  truth (1e-12 near the mode); where neither method can, the chooser gives
 *  NaN.  The tails by inversion against the long-double sums, monotone.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/gpp/gpp_saddle.h"
#include "reference_gpp_long.h"

namespace {

using velmar::gpp::Inversion;
using velmar::gpp::log_prob;
using velmar::gpp::log_prob_inversion;
using velmar::gpp::log_prob_mixture;

double rel(double lp, double ref)
{
    return std::fabs(std::expm1(lp - ref));
}

struct Law {
    double theta, a, b;
    int n;
};

TEST(GppSaddle, AgreesWithLongDoubleRecursion)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    const Law laws[] = {
        {1e-2, 0, 1, 200},      {1e-2, 0.5, 30, 400},  {0.5, 1, 1, 200},     {1, 10, 1e-2, 200},
        {5, 0, 1e3, 2000},      {30, 0.5, 1, 1000},    {30, 10, 30, 2000},   {100, 1e3, 1e-6, 400},
        {1e3, 0, 1e-6, 1600},   {1e3, 1, 1, 2000},     {1e3, 1e3, 1e-2, 2000}, {1e4, 0.5, 1e-6, 1200},
        {2, 0.5, 1e6, 1500},    {1e4, 10, 30, 1500},
    };
    for (const Law &l : laws) {
        const std::vector<double> ref = reference_gpp_long(l.n, l.theta, l.a, l.b);
        double worst_inv = 0, worst = 0, worst_mix = 0;
        int inverted = 0;
        for (int y = 0; y < l.n; y += (y < 100 ? 1 : 29)) {
            if (!(ref[(size_t) y] > -11000))
                continue;
            if (y > 0) {
                const Inversion inv = log_prob_inversion(y, l.theta, l.a, l.b,
                                                         velmar::gpp::inversion_max_nodes_again);
                if (inv.ok) {
                    inverted++;
                    worst_inv = std::fmax(worst_inv, rel(inv.log_p, ref[(size_t) y]));
                }
            }
            const double lp = log_prob(y, l.theta, l.a, l.b);
            if (!std::isnan(lp))
                worst = std::fmax(worst, rel(lp, ref[(size_t) y]));
            const double mix = y > 0 ? log_prob_mixture(y, l.theta, l.a, l.b) : NAN;
            if (!std::isnan(mix))
                worst_mix = std::fmax(worst_mix, rel(mix, ref[(size_t) y]));
        }
        char what[96];
        std::snprintf(what, sizeof what, "theta = %g, a = %g, b = %g", l.theta, l.a, l.b);
        EXPECT_LE(worst_inv, 1e-10) << what;
        EXPECT_LE(worst, 1e-10) << what;
        EXPECT_LE(worst_mix, 1e-10) << what;
        EXPECT_GT(inverted, 0) << what;
    }
}

/* Near the mode, where the recursion carries theta eps from P_0 */
TEST(GppSaddle, ExactNearTheMode)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    const Law laws[] = {{1e3, 1, 1, 2600}, {1e4, 0, 1e-2, 10400}, {200, 0.5, 3, 1200}};
    for (const Law &l : laws) {
        const std::vector<double> ref = reference_gpp_long(l.n, l.theta, l.a, l.b);
        int mode = 0;
        for (int y = 1; y < l.n; y++)
            if (ref[(size_t) y] > ref[(size_t) mode])
                mode = y;
        for (int y = mode - 20; y <= mode + 20; y += 5) {
            const Inversion inv = log_prob_inversion(y, l.theta, l.a, l.b);
            ASSERT_TRUE(inv.ok) << y;
            EXPECT_LE(rel(inv.log_p, ref[(size_t) y]), 1e-12) << "theta = " << l.theta << ", y = " << y;
        }
    }
}

/* The cost of one inversion does not grow with the count */
TEST(GppSaddle, FewNodesAtLargeCounts)
{
    const double ys[] = {1e4, 1e6, 1e8};
    for (double y : ys) {
        const Inversion inv = log_prob_inversion(y, 1e3, 0.5, 1e3);
        EXPECT_TRUE(inv.ok) << y;
        EXPECT_LT(inv.nodes, 200) << y;
        EXPECT_TRUE(std::isfinite(inv.log_p));
    }
}

/* Few summands of a large scale at a large count: the integrand spreads over
 * the whole circle, where the mixture sum serves (the negative binomial law
 * itself at a = 0); far in the lower tail at a large theta neither serves,
 * the recursion is out of reach, and the answer is NaN rather than a value
 * of unknown accuracy */
TEST(GppSaddle, NaNWhereNeitherMethodReaches)
{
    EXPECT_FALSE(log_prob_inversion(1e6, 1e-2, 0.5, 1e6).ok);
    EXPECT_TRUE(std::isfinite(log_prob(1e6, 1e-2, 0.5, 1e6)));
    EXPECT_TRUE(std::isnan(log_prob(3000, 5e4, 10, 1e3)));
    EXPECT_TRUE(std::isnan(log_prob(1.0, NAN, 0, 1)));
    EXPECT_EQ(log_prob(0, 2.5, 1, 1), -2.5);
}

} // namespace

namespace {

/* Both tails against the long-double sums, the recursion run far enough
 * beyond the largest count checked that the truncated mass is negligible */
TEST(GppSaddle, TailsAgreeWithLongDoubleSums)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    const Law laws[] = {{3, 1, 2, 1500}, {200, 0.5, 3, 3000}, {30, 10, 1e-2, 400},
                        {1e3, 1, 1, 9000}, {50, 2, 5, 8000}};
    for (const Law &l : laws) {
        const std::vector<double> ref = reference_gpp_long(l.n, l.theta, l.a, l.b);
        std::vector<long double> lower((size_t) l.n), upper((size_t) l.n);
        long double s = 0;
        for (int i = 0; i < l.n; i++)
            lower[(size_t) i] = s += expl((long double) ref[(size_t) i]);
        s = 0;
        for (int i = l.n - 1; i >= 0; i--) {
            upper[(size_t) i] = s;
            s += expl((long double) ref[(size_t) i]);
        }
        double prev_lo = -INFINITY, prev_up = 0;
        for (int y = 0; y < l.n / 2; y += 1 + y / 20) {
            const double lo = velmar::gpp::log_tail(y, l.theta, l.a, l.b, false);
            const double up = velmar::gpp::log_tail(y, l.theta, l.a, l.b, true);
            if (lower[(size_t) y] > 1e-300L) {
                EXPECT_LE(rel(lo, (double) logl(lower[(size_t) y])), 1e-10)
                    << "lower, theta = " << l.theta << ", y = " << y;
            }
            if (upper[(size_t) y] > 1e-300L) {
                EXPECT_LE(rel(up, (double) logl(upper[(size_t) y])), 1e-10)
                    << "upper, theta = " << l.theta << ", y = " << y;
            }
            EXPECT_GE(lo, prev_lo);
            EXPECT_LE(up, prev_up);
            prev_lo = lo;
            prev_up = up;
        }
    }
}

/* Far tails at counts the recursion cannot reach, against the negative
 * binomial law at a = 0 summed out in long double from its mode */
TEST(GppSaddle, FarTailsAtLargeCounts)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    const double theta = 300, b = 1e3, size = theta / std::log1p(b), p = 1 / (1 + b);
    const double ys[] = {2e5, 1e6};
    for (double y : ys) {
        /* P(N > y) = sum_{n > y} nb(n), the terms' ratio (n + size) / (n + 1) (1 - p) */
        long double lt = lgammal(y + 1 + (long double) size) - lgammal((long double) size) -
                         lgammal(y + 2.0L) + size * logl(p) + (y + 1) * log1pl(-p);
        long double term = 1, sum = 0;
        for (long double n = y + 1; term > 1e-25L * sum; n++) {
            sum += term;
            term *= (n + size) / (n + 1) * (1 - (long double) p);
        }
        const double truth = (double) (lt + logl(sum));
        EXPECT_LE(rel(velmar::gpp::log_tail(y, theta, 0, b, true), truth), 1e-10) << y;
    }
}

} // namespace
