/*
 *  Log-space addition logsumexp(a, b), on every case of
 *  tests/cases/logsumexp.tsv: the exact result in both orders of the
 *  arguments, and a high-precision truth where the result is finite.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cases.h"
#include "velmar.h"

namespace {

class LogSumExp : public ::testing::TestWithParam<cases::Row> {};

TEST_P(LogSumExp, ValueAndSymmetry)
{
    const cases::Row &c = GetParam();
    const double a = c.real("a"), b = c.real("b");
    const double ab = logsumexp(a, b), ba = logsumexp(b, a);
    if (c.has("value")) {
        const double want = c.real("value");
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(ab)) << ab;
            EXPECT_TRUE(std::isnan(ba)) << ba;
        } else {
            EXPECT_EQ(ab, want);
            EXPECT_EQ(ba, want);
        }
    }
    if (c.has("truth")) {
        EXPECT_NEAR(ab, c.real("truth"), c.real("tol"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LogSumExp, ::testing::ValuesIn(cases::read("logsumexp.tsv")),
                         [](const ::testing::TestParamInfo<cases::Row> &info) {
                             return info.param.name();
                         });

} // namespace
