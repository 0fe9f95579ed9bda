/*
 *  The compound law's tails as a Poisson mixture of negative binomial tails:
 *  the negative binomial tails against their long-double sums, the mixture's
 *  tails against the long-double recursion's sums where few summands of a
 *  large scale make the law, both tails monotone in the count, and NaN
 *  outside the mixture's reach.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpp/gpp_mixture_tail.h"
#include "engine/gpp/gpp_saddle.h"
#include "reference_gpp_long.h"

namespace {

using velmar::gpp::log_nb_tails;
using velmar::gpp::log_tail_mixture;
using velmar::gpp::NbTails;

double rel(double lp, double ref) { return std::fabs(std::expm1(lp - ref)); }

/* log P(X <= y) and log P(X > y) of NB(s, b) summed in long double, the
 * terms nb(n + 1) = nb(n) (n + s) / (n + 1) q run until negligible */
void nb_sums(double y, double s, double b, long double &lower, long double &upper)
{
    const long double q = (long double) b / (1 + (long double) b);
    long double term = expl(-(long double) s * log1pl((long double) b));
    lower = upper = 0;
    for (long double n = 0;; n++) {
        if (n <= y)
            lower += term;
        else
            upper += term;
        if (n > y && term < 1e-30L * upper)
            break;
        term *= (n + s) / (n + 1) * q;
    }
}

TEST(GppMixtureTail, NegativeBinomialTailsAgreeWithLongDoubleSums)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    const double sb[][2] = {{0.3, 2}, {5, 10}, {40, 1}, {1e3, 0.5}, {0.05, 50}, {2.5, 300}};
    for (const auto &c : sb) {
        const double mean = c[0] * c[1];
        for (double f : {0.0, 0.05, 0.5, 1.0, 2.0, 5.0, 20.0}) {
            const double y = std::floor(f * mean);
            long double lo, up;
            nb_sums(y, c[0], c[1], lo, up);
            NbTails t;
            if (!log_nb_tails(y, c[0], c[1], t)) {
                /* given up only where one tail is below 1e-4 */
                EXPECT_TRUE(lo < 1e-4L || up < 1e-4L) << c[0] << " " << c[1] << " " << y;
                continue;
            }
            if (lo > 1e-300L) {
                EXPECT_LE(rel(t.lower, (double) logl(lo)), 1e-11) << "lower " << c[0] << " " << c[1] << " " << y;
            }
            if (up > 1e-300L) {
                EXPECT_LE(rel(t.upper, (double) logl(up)), 1e-11) << "upper " << c[0] << " " << c[1] << " " << y;
            }
        }
    }
}

/* Few summands of a large scale, against the long-double recursion summed */
TEST(GppMixtureTail, AgreesWithLongDoubleRecursion)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    struct Law {
        double theta, a, b;
        int n;
    } laws[] = {{0.5, 1, 40, 4000}, {1, 0, 100, 6000}, {0.2, 3, 20, 3000}, {2, 0.5, 60, 5000}};
    for (const Law &l : laws) {
        const std::vector<double> ref = reference_gpp_long(l.n, l.theta, l.a, l.b);
        std::vector<long double> lower((size_t) l.n);
        long double s = 0;
        for (int i = 0; i < l.n; i++)
            lower[(size_t) i] = s += expl((long double) ref[(size_t) i]);
        double prev_lo = -INFINITY, prev_up = 0;
        for (int y = 0; y < l.n / 4; y += 1 + y / 10) {
            const double lo = log_tail_mixture(y, l.theta, l.a, l.b, false);
            const double up = log_tail_mixture(y, l.theta, l.a, l.b, true);
            const long double lt = lower[(size_t) y], ut = 1 - lt;
            EXPECT_LE(rel(lo, (double) logl(lt)), 1e-10) << "lower, theta = " << l.theta << ", y = " << y;
            /* the reference's upper tail is its complement: checked while
             * that holds its digits */
            if (ut > 1e-6L) {
                EXPECT_LE(rel(up, (double) logl(ut)), 1e-10) << "upper, theta = " << l.theta << ", y = " << y;
            }
            EXPECT_GE(lo, prev_lo);
            EXPECT_LE(up, prev_up);
            prev_lo = lo;
            prev_up = up;
        }
    }
}

TEST(GppMixtureTail, OutsideItsReach)
{
    /* c = theta / (1 - (1 + b)^-a) beyond 1e4 */
    EXPECT_TRUE(std::isnan(log_tail_mixture(100, 1e-3, 1e-9, 1e6, true)));
    EXPECT_TRUE(std::isnan(log_tail_mixture(100, 1, 1, NAN, true)));
    EXPECT_EQ(log_tail_mixture(0, 2.5, 1, 1, false), -2.5);
    /* and the chooser takes it where the inversion does not concentrate */
    EXPECT_TRUE(std::isfinite(velmar::gpp::log_tail(2e5, 1, 0, 1e6, false)));
}

} // namespace

/* Scales far from 1, where 1 + d_2m+1 written from x near 1 loses the digits
 * of 1 - x (about eps / (1 - x) of it), and small tails of a skewed law
 * taken from their own fraction: against R's pnbinom in its mu form (TOMS
 * 708 given 1 / (1 + b) and b / (1 + b) each exactly). */
TEST(GppMixtureTail, NegativeBinomialTailsAtScalesFarFromOne)
{
    /* y, s, b, log P(X <= y), log P(X > y) */
    const double cases[][5] = {
        {10000000, 0.0072382408411331171, 1000000, -3.0740637731562329e-08, -17.297680368437014},
        {316228, 7.2382408411331161e-05, 1000000, -6.2755666272743064e-05, -9.6762930625309274},
        {1100, 1000000499.9999167, 9.9999999999999995e-07, -0.000868069872692291, -7.0496723515889563},
        {900, 1000000499.9999167, 9.9999999999999995e-07, -7.2676733299906431, -0.00069797703159080779},
        {1000000000, 0.14476482729409834, 1000000000, -0.036963848999923915, -3.3162398929150969},
    };
    for (const auto &c : cases) {
        NbTails t;
        ASSERT_TRUE(log_nb_tails(c[0], c[1], c[2], t)) << c[0] << " " << c[2];
        EXPECT_LT(rel(t.lower, c[3]), 1e-11) << c[0] << " " << c[2];
        EXPECT_LT(rel(t.upper, c[4]), 1e-11) << c[0] << " " << c[2];
    }
}
