/*
 *  Jensen-Shannon divergence of two log-probability vectors, on every case
 *  of tests/cases/jsd.tsv: exact results where they are fixed, independent
 *  truths (closed forms, and the direct-space formula from the
 *  probabilities themselves) elsewhere, and on every case symmetry and the
 *  range [0, log 2].
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "velmar.h"

namespace {

double run_jsd(int n, std::vector<double> logp, std::vector<double> logq)
{
    double result = -123.0;
    jsd(&n, logp.empty() ? nullptr : logp.data(), logq.empty() ? nullptr : logq.data(), &result);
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

bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

class JsdTable : public ::testing::TestWithParam<cases::Row> {};

TEST_P(JsdTable, ValueTruthSymmetryAndRange)
{
    const cases::Row &c = GetParam();
    const std::vector<double> p = c.has("p") ? c.reals("p") : std::vector<double>(),
                              q = c.has("q") ? c.reals("q") : std::vector<double>();
    ASSERT_EQ(p.size(), q.size());
    const int n = c.has("n") ? (int) c.real("n") : (int) p.size();
    const std::vector<double> lp = logs(p), lq = logs(q);
    const double pq = run_jsd(n, lp, lq), qp = run_jsd(n, lq, lp);

    if (c.has("value")) {
        EXPECT_TRUE(same(pq, c.real("value"))) << pq << ", want " << c.text("value");
    }
    if (c.has("truth")) {
        const double truth = c.text("truth") == "direct" ? jsd_direct(p, q) : c.real("truth");
        EXPECT_NEAR(pq, truth, c.real("tol"));
    }
    EXPECT_EQ(pq, qp);
    EXPECT_GE(pq, -1e-16);
    EXPECT_LE(pq, std::log(2.0) + 1e-16);
}

INSTANTIATE_TEST_SUITE_P(Table, JsdTable, ::testing::ValuesIn(cases::read("jsd.tsv")),
                         [](const ::testing::TestParamInfo<cases::Row> &info) {
                             return info.param.name();
                         });

} // namespace
