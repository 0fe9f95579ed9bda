#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct LseCase {
    double a, b, want;
};

class LogSumExp : public ::testing::TestWithParam<LseCase> {};

TEST_P(LogSumExp, ValueAndSymmetry)
{
    const LseCase c = GetParam();
    double ab = logsumexp(c.a, c.b), ba = logsumexp(c.b, c.a);
    if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(ab));
        EXPECT_TRUE(std::isnan(ba));
    } else {
        EXPECT_EQ(ab, c.want);
        EXPECT_EQ(ba, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LogSumExp, ::testing::Values(
    LseCase{1.0, 1.0, 1.0 + std::log(2.0)},
    LseCase{-inf, 3.5, 3.5},
    LseCase{-inf, -inf, -inf},
    LseCase{inf, inf, inf},
    LseCase{inf, -inf, inf},
    LseCase{inf, 2.0, inf},
    LseCase{nan, 1.0, nan},
    LseCase{nan, -inf, nan},
    LseCase{nan, inf, nan}));

TEST(LogSumExpFormula, LargerArgumentIsFactoredOut)
{
    /* exp of a large argument would overflow; the factored form does not */
    EXPECT_DOUBLE_EQ(logsumexp(1000.0, 1000.0 - std::log(3.0)), 1000.0 + std::log(4.0 / 3.0));
    EXPECT_EQ(logsumexp(2.0, -1.0), 2.0 + std::log(std::exp(-3.0) + 1.0));
    EXPECT_EQ(logsumexp(-1.0, 2.0), 2.0 + std::log(std::exp(-3.0) + 1.0));
}

} // namespace
