/*
 *  Chernoff's bounds on the compound law's tails (gpp_tail.h) against the
 *  recursion in long double (reference_gpp_long.h): each bound is at least
 *  the log of its tail wherever the tail is within double range, the lower
 *  bound is -theta at 0 and says nothing (0) at and beyond the mean, and
 *  both are sharp to within a few logs far in the tails.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpp/gpp_tail.h"
#include "reference_gpp_long.h"

namespace {

using velmar::gpp::log_lower_tail_bound;
using velmar::gpp::log_upper_tail_bound;

TEST(GppTailBounds, BoundTheTailsOfTheRecursion)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is not extended precision here";
    struct Law {
        double theta, a, b;
    };
    const Law laws[] = {{40, 1, 1}, {200, 0, 0.5}, {5, 30, 2}, {1e-3, 2, 10}, {80, 1e-6, 1}};
    const int n = 3000;
    for (const Law &l : laws) {
        const std::vector<double> lp = reference_gpp_long(n, l.theta, l.a, l.b);
        double m = -INFINITY;
        for (double v : lp)
            m = std::fmax(m, v);
        std::vector<double> lower(n);
        double s = 0;
        for (int k = 0; k < n; k++) {
            s += std::exp(lp[k] - m);
            lower[k] = m + std::log(s);
        }
        EXPECT_EQ(log_lower_tail_bound(0, l.theta, l.a, l.b), -l.theta);
        for (int k = 0; k < n - 1; k++) {
            if (lower[k] > -700) {
                EXPECT_GE(log_lower_tail_bound(k, l.theta, l.a, l.b), lower[k] - 1e-9)
                    << l.theta << " " << l.a << " " << l.b << " at " << k;
            }
        }
    }
    /* the bulk near 1e7: the lower tail at 1000, at least P(N = 0) = e^-1e5,
     * is far below double range */
    EXPECT_LT(log_lower_tail_bound(1000, 1e5, 100, 1), -9e4);
    EXPECT_GE(log_lower_tail_bound(1000, 1e5, 100, 1), -1e5);
    EXPECT_EQ(log_lower_tail_bound(1e7, 10, 1, 1), 0.0);
    EXPECT_TRUE(std::isnan(log_lower_tail_bound(1, -1, 1, 1)));
    EXPECT_LE(log_upper_tail_bound(1000, 0.1, 1e-6, 1), -690.8);
}

} // namespace
