#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct LseCase {
    const char *name;
    double a, b, want;
};

void PrintTo(const LseCase &c, std::ostream *os)
{
    *os << c.name << " (" << c.a << ", " << c.b << ")";
}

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
    LseCase{"equal", 1.0, 1.0, 1.0 + std::log(2.0)},
    LseCase{"equal_very_negative", -1000.0, -1000.0, -1000.0 + std::log(2.0)},
    LseCase{"far_apart", 0.0, -800.0, 0.0},
    LseCase{"zero_and_finite", -inf, 3.5, 3.5},
    LseCase{"two_zeros", -inf, -inf, -inf},
    LseCase{"two_infinities", inf, inf, inf},
    LseCase{"infinity_and_zero", inf, -inf, inf},
    LseCase{"infinity_and_finite", inf, 2.0, inf},
    LseCase{"nan_and_finite", nan, 1.0, nan},
    LseCase{"nan_and_zero", nan, -inf, nan},
    LseCase{"nan_and_infinity", nan, inf, nan},
    LseCase{"two_nans", nan, nan, nan}),
    [](const ::testing::TestParamInfo<LseCase> &info) { return std::string(info.param.name); });

TEST(LogSumExpFormula, LargerArgumentIsFactoredOut)
{
    /* exp of a large argument would overflow; the factored form does not */
    EXPECT_DOUBLE_EQ(logsumexp(1000.0, 1000.0 - std::log(3.0)), 1000.0 + std::log(4.0 / 3.0));
    EXPECT_EQ(logsumexp(2.0, -1.0), 2.0 + std::log(std::exp(-3.0) + 1.0));
    EXPECT_EQ(logsumexp(-1.0, 2.0), 2.0 + std::log(std::exp(-3.0) + 1.0));
}

} // namespace
