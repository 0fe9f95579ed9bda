/*
 *  The families of the starts: their log-likelihoods against base formulas
 *  (dpois's terms, the Bernoulli log-probabilities), their derivatives
 *  against central differences, the logistic family far out in eta (no
 *  overflow), and Newton's method reaching the closed-form maximum of group
 *  indicators (log of the group means; logit of the group shares).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/glm.h"
#include "engine/glm_start.h"

namespace g = velmar::glm;

TEST(GlmStart, PoissonAndLogisticValuesAndDerivatives) {
    g::PoissonFamily pf;
    g::LogisticFamily lf;
    g::FamilyOutput o, a, b;
    for (double e : {-3.0, -0.4, 0.0, 0.7, 2.5}) {
        for (double y : {0.0, 1.0, 4.0, 17.0}) {
            ASSERT_TRUE(pf.eval(0, y, &e, 2, o));
            EXPECT_NEAR(o.loglik, y * e - std::exp(e) - std::lgamma(y + 1), 1e-12);
            const double h = 1e-5, ep = e + h, em = e - h;
            pf.eval(0, y, &ep, 0, a);
            pf.eval(0, y, &em, 0, b);
            EXPECT_NEAR(o.grad[0], (a.loglik - b.loglik) / (2 * h), 1e-6 * (1 + std::fabs(o.grad[0])));
            EXPECT_DOUBLE_EQ(o.hess[0], -std::exp(e));
        }
        for (double y : {0.0, 1.0}) {
            ASSERT_TRUE(lf.eval(0, y, &e, 2, o));
            const double p = 1 / (1 + std::exp(-e));
            EXPECT_NEAR(o.loglik, y ? std::log(p) : std::log1p(-p), 1e-13);
            EXPECT_NEAR(o.grad[0], y - p, 1e-15);
            EXPECT_NEAR(o.hess[0], -p * (1 - p), 1e-15);
        }
    }
    /* far out: log(1 + e^eta) is eta, the derivatives finite */
    const double big = 800, small = -800;
    ASSERT_TRUE(lf.eval(0, 0.0, &big, 2, o));
    EXPECT_DOUBLE_EQ(o.loglik, -800);
    EXPECT_DOUBLE_EQ(o.grad[0], -1);
    ASSERT_TRUE(lf.eval(0, 0.0, &small, 2, o));
    EXPECT_EQ(o.loglik, 0);
    EXPECT_EQ(o.hess[0], 0);
    /* exp overflows: outside the Poisson family's domain */
    EXPECT_FALSE(pf.eval(0, 1.0, &big, 2, o));
}

TEST(GlmStart, GroupIndicatorsReachTheirClosedFormMaxima) {
    const std::size_t n = 12;
    std::vector<double> y = {0, 3, 5, 2, 2, 7, 1, 0, 4, 6, 0, 2};
    std::vector<double> w = {1, 2, 1, 1, 3, 1, 2, 1, 0, 1, 1, 2};
    std::vector<double> x(n * 2, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1;
        x[n + i] = i % 2 ? 1 : 0;
    }
    std::vector<double> z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = y[i] == 0 ? 1 : 0;
    double s[2] = {0, 0}, s0[2] = {0, 0}, sw[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        s[i % 2] += w[i] * y[i];
        s0[i % 2] += w[i] * z[i];
        sw[i % 2] += w[i];
    }
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.weights = w.data();
    pr.designs = {g::Design{x.data(), 2, nullptr}};
    g::PoissonFamily pf;
    g::Result r = g::fit(pf, pr, {0, 0}, g::Control());
    ASSERT_EQ(r.status, g::Status::converged) << r.message;
    EXPECT_NEAR(r.beta[0], std::log(s[0] / sw[0]), 1e-10);
    EXPECT_NEAR(r.beta[1], std::log(s[1] / sw[1]) - std::log(s[0] / sw[0]), 1e-10);
    pr.y = z.data();
    g::LogisticFamily lf;
    r = g::fit(lf, pr, {0, 0}, g::Control());
    ASSERT_EQ(r.status, g::Status::converged) << r.message;
    auto logit = [](double p) { return std::log(p / (1 - p)); };
    EXPECT_NEAR(r.beta[0], logit(s0[0] / sw[0]), 1e-10);
    EXPECT_NEAR(r.beta[1], logit(s0[1] / sw[1]) - logit(s0[0] / sw[0]), 1e-10);
}

TEST(GlmStart, LeastSquaresStepFromZeroIsTheWeightedMeanOfEachGroup) {
    /* group indicators without an intercept: the weighted least-squares
     * coefficients are the groups' weighted means of the working response */
    const std::size_t n = 6;
    std::vector<double> z = {0.5, -1.0, 2.0, 3.0, 0.25, 4.0};
    std::vector<double> w = {1, 2, 0.5, 1, 3, 0};
    std::vector<double> x(n * 2, 0.0);
    for (std::size_t i = 0; i < n; ++i) x[(i % 2) * n + i] = 1;
    g::Problem pr;
    pr.n = n;
    pr.y = z.data();
    pr.weights = w.data();
    pr.designs = {g::Design{x.data(), 2, nullptr}};
    g::LeastSquaresFamily sf;
    const std::vector<double> zero = {0, 0};
    double ll;
    std::vector<double> gr, h;
    ASSERT_TRUE(g::evaluate(sf, pr, zero.data(), 2, ll, gr, h, 3));
    double s[2] = {0, 0}, sw[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        s[i % 2] += w[i] * z[i];
        sw[i % 2] += w[i];
    }
    EXPECT_EQ(h[1], 0);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(gr[k] / -h[k * 3], s[k] / sw[k], 1e-15);
}
