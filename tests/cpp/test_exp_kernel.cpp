/*
 *  The vectorisable exponential exp_nonpos against std::exp over its whole
 *  domain: x <= 0 down to the clamp at -709 and beyond, -Inf, NaN.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "boundary/exp_kernel.h"

namespace {

using velmar::kernel::exp_nonpos;

const double inf = std::numeric_limits<double>::infinity();

/* Distance in units in the last place between two positive normal doubles. */
double ulps(double a, double b)
{
    std::int64_t ia, ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return std::fabs((double) (ia - ib));
}

TEST(ExpKernel, WithinOneUlpOfStdExpDownTo708)
{
    /* a dense sweep of [-708, 0] and random points with random magnitudes */
    double worst = 0;
    for (int i = 0; i <= 708000; i++) {
        const double x = -i * 1e-3;
        worst = std::fmax(worst, ulps(exp_nonpos(x), std::exp(x)));
    }
    std::mt19937_64 gen(20261222);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 200000; i++) {
        const double x = -708.0 * std::pow(unit(gen), 4.0);
        worst = std::fmax(worst, ulps(exp_nonpos(x), std::exp(x)));
    }
    EXPECT_LE(worst, 1.0);
}

TEST(ExpKernel, SmallArgumentsAndSignedZero)
{
    EXPECT_EQ(exp_nonpos(0.0), 1.0);
    EXPECT_EQ(exp_nonpos(-0.0), 1.0);
    for (double x : {-1e-300, -1e-17, -1e-16, -1e-12, -1e-8, -DBL_MIN})
        EXPECT_LE(ulps(exp_nonpos(x), std::exp(x)), 1.0) << x;
    /* exactly representable results */
    EXPECT_LE(ulps(exp_nonpos(-std::log(2.0)), 0.5), 1.0);
}

TEST(ExpKernel, FlushesToZeroNearTheClamp)
{
    /* Between -709 and -708 the scale 2^k reaches the subnormal range: the
     * result is 0 once k = -1023 (x below about -708.75) and otherwise
     * within two units of the subnormal grid of std::exp. */
    int zeros = 0;
    for (int i = 0; i <= 100000; i++) {
        const double x = -708.0 - i * 1e-5, e = exp_nonpos(x);
        if (e == 0) {
            zeros++;
        } else {
            ASSERT_LE(ulps(e, std::exp(x)), 2.0) << x;
        }
        if (x < -708.75) {
            ASSERT_EQ(e, 0.0) << x;
        }
    }
    EXPECT_GT(zeros, 0);
    /* at and below -709 the argument is raised to -709, where k = -1023 */
    for (double x : {-709.0, -709.0000001, -709.5, -710.0, -745.2, -746.0, -1e4, -1e300,
                     -std::numeric_limits<double>::max(), -inf})
        EXPECT_EQ(exp_nonpos(x), 0.0) << x;
}

TEST(ExpKernel, NaNPassesThrough)
{
    EXPECT_TRUE(std::isnan(exp_nonpos(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(exp_nonpos(-std::numeric_limits<double>::quiet_NaN())));
}

TEST(ExpKernel, MonotoneOnAFineGrid)
{
    double prev = exp_nonpos(-20.0);
    for (int i = 1; i <= 200000; i++) {
        const double e = exp_nonpos(-20.0 + i * 1e-4);
        ASSERT_GE(e, prev) << -20.0 + i * 1e-4;
        prev = e;
    }
}

} // namespace
