#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

double run_jsd(std::vector<double> logp, std::vector<double> logq)
{
    int n = (int) logp.size();
    double result = -123.0;
    jsd(&n, logp.data(), logq.data(), &result);
    return result;
}

/* H(M) - (H(P) + H(Q)) / 2 from the probabilities themselves */
double jsd_direct(const std::vector<double> &p, const std::vector<double> &q)
{
    double hp = 0.0, hq = 0.0, hm = 0.0;
    for (size_t i = 0; i < p.size(); i++) {
        double m = (p[i] + q[i]) / 2;
        if (p[i] > 0) hp -= p[i] * std::log(p[i]);
        if (q[i] > 0) hq -= q[i] * std::log(q[i]);
        if (m > 0) hm -= m * std::log(m);
    }
    return hm - (hp + hq) / 2;
}

std::vector<double> logs(const std::vector<double> &p)
{
    std::vector<double> l;
    for (double v : p)
        l.push_back(std::log(v));      /* log 0 = -Inf */
    return l;
}

TEST(Jsd, NonPositiveLengthGivesZero)
{
    for (int n : {0, -1, std::numeric_limits<int>::min()}) {
        double result = -123.0;
        jsd(&n, nullptr, nullptr, &result);
        EXPECT_EQ(result, 0.0) << "n = " << n;
    }
}

TEST(Jsd, IdenticalVectorsGiveExactlyZero)
{
    std::vector<double> p = {std::log(0.2), std::log(0.3), std::log(0.5)};
    EXPECT_EQ(run_jsd(p, p), 0.0);
}

TEST(Jsd, DisjointSupportsGiveLn2)
{
    EXPECT_NEAR(run_jsd({0.0, -inf}, {-inf, 0.0}), std::log(2.0), 1e-15);
    EXPECT_NEAR(run_jsd(logs({0.5, 0.5, 0, 0}), logs({0, 0, 0.25, 0.75})), std::log(2.0), 1e-15);
}

struct JsdCase {
    const char *name;
    std::vector<double> p, q;
};

void PrintTo(const JsdCase &c, std::ostream *os)
{
    *os << c.name;
}

class JsdTable : public ::testing::TestWithParam<JsdCase> {};

/* Against the direct-space formula, and swapping P and Q changes nothing. */
TEST_P(JsdTable, MatchesDirectFormulaAndIsSymmetric)
{
    const JsdCase &c = GetParam();
    std::vector<double> lp = logs(c.p), lq = logs(c.q);
    double pq = run_jsd(lp, lq), qp = run_jsd(lq, lp);
    EXPECT_NEAR(pq, jsd_direct(c.p, c.q), 1e-15);
    EXPECT_EQ(pq, qp);
    EXPECT_GE(pq, -1e-16);
    EXPECT_LE(pq, std::log(2.0) + 1e-16);
}

INSTANTIATE_TEST_SUITE_P(Table, JsdTable, ::testing::Values(
    JsdCase{"close", {0.2, 0.3, 0.5}, {0.25, 0.25, 0.5}},
    JsdCase{"apart", {0.9, 0.05, 0.05}, {0.05, 0.05, 0.9}},
    /* a zero in one vector only: the outcome still counts through the mixture */
    JsdCase{"zero_in_p", {0.5, 0.5, 0.0}, {0.25, 0.25, 0.5}},
    JsdCase{"zero_in_q", {0.1, 0.2, 0.3, 0.4}, {0.0, 0.5, 0.0, 0.5}},
    /* zero in both: the outcome adds nothing */
    JsdCase{"zero_in_both", {0.5, 0.0, 0.5}, {0.7, 0.0, 0.3}},
    JsdCase{"tiny", {1e-300, 1.0 - 1e-12, 1e-12}, {0.5, 0.25, 0.25}}),
    [](const ::testing::TestParamInfo<JsdCase> &info) { return std::string(info.param.name); });

TEST(Jsd, ZeroInOneVectorMatchesClosedForm)
{
    /* P = (1/2, 1/2, 0), Q = (0, 0, 1): M = (1/4, 1/4, 1/2), disjoint again */
    EXPECT_NEAR(run_jsd(logs({0.5, 0.5, 0.0}), logs({0.0, 0.0, 1.0})), std::log(2.0), 1e-15);
    /* P = (1, 0), Q = (1/2, 1/2): H(M) = H(3/4, 1/4), H(P) = 0, H(Q) = ln 2 */
    double hm = -(0.75 * std::log(0.75) + 0.25 * std::log(0.25));
    EXPECT_NEAR(run_jsd(logs({1.0, 0.0}), logs({0.5, 0.5})), hm - std::log(2.0) / 2, 1e-15);
}

TEST(Jsd, NaNEntryIsSkipped)
{
    /* the NaN outcome drops out of every sum; what is left is P = (0, 1) against Q = (0, 1) */
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(run_jsd({nan, 0.0}, {nan, 0.0}), 0.0);
}

} // namespace
