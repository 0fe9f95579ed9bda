/*
 *  The zero-modified families: log-likelihoods against the closed forms of
 *  the zero-inflated and hurdle Poisson laws, and exact gradients and
 *  Hessians against central differences of the wrapper's own
 *  log-likelihood, over the Poisson, Conway-Maxwell-Poisson and compound
 *  families, at zeros and at positive counts, with pi near 0, 1/2 and 1;
 *  the geometric family (nu held at 0) against dgeom's closed form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/glm.h"
#include "poisson_family.h"
#include "engine/cmp/cmp_family.h"
#include "engine/cmp/cmp_geometric_family.h"
#include "engine/glm_zero.h"
#include "engine/gpp/gpp_family.h"

#include "boundary/fp_exact.h"

namespace g = velmar::glm;

namespace {

using Poisson = velmar_test::PoissonFamily;

double loglik_at(g::Family &f, std::size_t i, double y, const std::vector<double> &eta) {
    g::FamilyOutput o;
    EXPECT_TRUE(f.eval(i, y, eta.data(), 0, o));
    return o.loglik;
}

/* gradient and Hessian of f at (i, y, eta) against central differences of
 * its log-likelihood and of its own gradient */
void check_derivatives(g::Family &f, std::size_t i, double y, std::vector<double> eta,
                       double tol) {
    const int M = f.n_eta();
    g::FamilyOutput o;
    ASSERT_TRUE(f.eval(i, y, eta.data(), 2, o));
    const double h = 1e-5;
    for (int u = 0; u < M; ++u) {
        std::vector<double> up = eta, dn = eta;
        up[u] += h;
        dn[u] -= h;
        const double num = (loglik_at(f, i, y, up) - loglik_at(f, i, y, dn)) / (2 * h);
        EXPECT_NEAR(o.grad[u], num, tol * (1 + std::fabs(num))) << "grad " << u << " y " << y;
        g::FamilyOutput a, b;
        ASSERT_TRUE(f.eval(i, y, up.data(), 2, a));
        ASSERT_TRUE(f.eval(i, y, dn.data(), 2, b));
        for (int v = 0; v < M; ++v) {
            const double hn = (a.grad[v] - b.grad[v]) / (2 * h);
            EXPECT_NEAR(o.hess[u * M + v], hn, tol * (1 + std::fabs(hn)))
                << "hess " << u << "," << v << " y " << y;
            EXPECT_NEAR(o.hess[u * M + v], o.hess[v * M + u], 1e-12 * (1 + std::fabs(o.hess[u * M + v])));
        }
    }
}

/* derivatives in eta_0 and logit pi of a zero-modified geometric family,
 * whose log nu is held at -Inf */
void check_derivatives_first(g::Family &f, double y) {
    const std::vector<double> eta = {0.3, -INFINITY, -0.4};
    g::FamilyOutput o;
    ASSERT_TRUE(f.eval(0, y, eta.data(), 2, o));
    const double h = 1e-5;
    for (int u : {0, 2}) {
        std::vector<double> up = eta, dn = eta;
        up[u] += h;
        dn[u] -= h;
        EXPECT_NEAR(o.grad[u], (loglik_at(f, 0, y, up) - loglik_at(f, 0, y, dn)) / (2 * h), 1e-7);
        g::FamilyOutput a, b;
        ASSERT_TRUE(f.eval(0, y, up.data(), 2, a));
        ASSERT_TRUE(f.eval(0, y, dn.data(), 2, b));
        for (int v : {0, 2})
            EXPECT_NEAR(o.hess[u * 3 + v], (a.grad[v] - b.grad[v]) / (2 * h), 1e-6);
    }
}

} // namespace

TEST(GlmZero, PoissonClosedForms) {
    Poisson base;
    g::ZeroFamily zi(base, g::ZeroFamily::Kind::inflated), hu(base, g::ZeroFamily::Kind::hurdle);
    for (double z : {-3.0, 0.4, 2.5}) {
        for (double m : {-2.0, 0.3, 2.0}) {
            const double pi = 1 / (1 + std::exp(-z)), mu = std::exp(m);
            const std::vector<double> eta = {m, z};
            for (double y : {0.0, 1.0, 4.0}) {
                const double py = std::exp(y * m - mu - std::lgamma(y + 1));
                const double p_zi = y == 0 ? pi + (1 - pi) * py : (1 - pi) * py;
                const double p_hu = y == 0 ? pi : (1 - pi) * py / (1 - std::exp(-mu));
                EXPECT_NEAR(loglik_at(zi, 0, y, eta), std::log(p_zi), 1e-13);
                EXPECT_NEAR(loglik_at(hu, 0, y, eta), std::log(p_hu), 1e-13);
            }
        }
    }
}

TEST(GlmZero, TruncationAccurateAtBothEnds) {
    /* f0 = e^-mu near 1 (mu tiny) and near 0 (mu large) */
    EXPECT_NEAR(g::log1mexp(-1e-12), std::log(1e-12) - 5e-13, 1e-12);
    EXPECT_NEAR(g::log1mexp(-50), -std::exp(-50.0), 1e-30);
    EXPECT_DOUBLE_EQ(g::log1pexp(-800), 0);
    EXPECT_DOUBLE_EQ(g::log1pexp(800), 800);
    Poisson base;
    g::ZeroFamily hu(base, g::ZeroFamily::Kind::hurdle);
    /* mu = 1e-10, y = 1: P(1 | Y > 0) = mu e^-mu / (1 - e^-mu) = 1 - mu/2 + ...;
     * log(1 - e^-mu) by log(-expm1) holds it to the rounding of log mu (the
     * naive form loses seven digits) */
    const std::vector<double> eta = {std::log(1e-10), 0.0};
    EXPECT_NEAR(loglik_at(hu, 0, 1, eta), std::log(0.5) - 0.5e-10, 1e-13);
}

TEST(GlmZero, LimitPiZero) {
    /* logit pi = -Inf is the limit pi = 0, where the zero-modified laws are
     * the count law (inflation) and the zero-truncated law (hurdle) exactly;
     * a zero under the hurdle has probability 0 there, and logit pi = +Inf
     * or NaN is outside the domain */
    Poisson base;
    g::ZeroFamily zi(base, g::ZeroFamily::Kind::inflated), hu(base, g::ZeroFamily::Kind::hurdle);
    for (double m : {-1.0, 0.7, 2.0}) {
        const double mu = std::exp(m);
        const std::vector<double> eta = {m, -INFINITY};
        for (double y : {1.0, 3.0}) {
            const double lp = y * m - mu - std::lgamma(y + 1);
            g::FamilyOutput o;
            ASSERT_TRUE(hu.eval(0, y, eta.data(), 2, o));
            EXPECT_NEAR(o.loglik, lp - std::log(-std::expm1(-mu)), 1e-13);
            const double s = std::exp(-mu) / -std::expm1(-mu);
            EXPECT_NEAR(o.grad[0], y - mu - s * mu, 1e-12);
            EXPECT_EQ(o.grad[1], 0);
            EXPECT_EQ(o.hess[3], 0);
            ASSERT_TRUE(zi.eval(0, y, eta.data(), 2, o));
            EXPECT_NEAR(o.loglik, lp, 1e-13);
        }
        g::FamilyOutput o;
        EXPECT_FALSE(hu.eval(0, 0, eta.data(), 0, o));
        ASSERT_TRUE(zi.eval(0, 0, eta.data(), 2, o));
        EXPECT_NEAR(o.loglik, -mu, 1e-13);
        for (double z : {INFINITY, NAN}) {
            const std::vector<double> bad = {m, z};
            EXPECT_FALSE(hu.eval(0, 1, bad.data(), 0, o));
        }
    }
}

TEST(GlmZero, PoissonDerivatives) {
    Poisson base;
    for (auto kind : {g::ZeroFamily::Kind::inflated, g::ZeroFamily::Kind::hurdle}) {
        g::ZeroFamily f(base, kind);
        for (double z : {-4.0, 0.0, 3.0})
            for (double y : {0.0, 1.0, 3.0}) check_derivatives(f, 0, y, {0.4, z}, 1e-6);
    }
}

TEST(GlmZero, CmpDerivatives) {
    for (auto kind : {g::ZeroFamily::Kind::inflated, g::ZeroFamily::Kind::hurdle}) {
        g::CmpMeanFamily mean;
        g::CmpRateFamily rate;
        g::ZeroFamily fm(mean, kind), fr(rate, kind);
        std::size_t i = 0;
        for (double y : {0.0, 1.0, 5.0}) {
            check_derivatives(fm, i, y, {0.8, -0.5, -1.0}, 1e-5);
            check_derivatives(fr, i, y, {0.3, 0.2, 0.7}, 1e-5);
            ++i;
        }
    }
}

TEST(GlmZero, CompoundDerivativesAndZeroOfTheGroup) {
    /* one group (intercepts only): eval_zero reads P(0) of the recursion
     * that the largest count ran */
    const std::vector<double> y = {0, 2, 7};
    g::Problem pr;
    pr.n = y.size();
    pr.y = y.data();
    for (auto shape : {g::GppFamily::ShapeLink::log, g::GppFamily::ShapeLink::fixed}) {
        const int k = shape == g::GppFamily::ShapeLink::fixed ? 2 : 3;
        pr.designs.assign(k, g::Design());
        for (auto kind : {g::ZeroFamily::Kind::inflated, g::ZeroFamily::Kind::hurdle}) {
            g::GppFamily base(pr, g::GppFamily::Mean::log_mean, shape, 0.0);
            g::ZeroFamily f(base, kind);
            std::vector<double> eta = {0.9, -0.3, -0.2};
            if (k == 2) eta = {0.9, -0.2, 1.1};
            else eta.push_back(1.1);
            for (std::size_t i = 0; i < y.size(); ++i) check_derivatives(f, i, y[i], eta, 2e-5);
            /* log f0 of the group equals the base at a zero count */
            g::FamilyOutput a, b;
            ASSERT_TRUE(base.eval_zero(1, eta.data(), 2, a));
            ASSERT_TRUE(base.eval(0, 0.0, eta.data(), 2, b));
            EXPECT_EQ(a.loglik, b.loglik);
            for (int u = 0; u < k; ++u) EXPECT_EQ(a.grad[u], b.grad[u]);
        }
    }
}

TEST(GlmZero, FitsZeroInflatedPoisson) {
    /* intercepts only: the maximum solves P(0) = n0 / n and the mean of the
     * positive counts' part; checked through the score equations */
    const std::vector<double> y = {0, 0, 0, 0, 0, 1, 2, 2, 3, 4, 0, 1};
    g::Problem pr;
    pr.n = y.size();
    pr.y = y.data();
    pr.designs.assign(2, g::Design());
    Poisson base;
    g::ZeroFamily f(base, g::ZeroFamily::Kind::inflated);
    g::Result r = g::fit(f, pr, {0.0, 0.0}, g::Control());
    ASSERT_EQ(r.status, g::Status::converged);
    const double mu = std::exp(r.beta[0]), pi = 1 / (1 + std::exp(-r.beta[1]));
    double n0 = 0, sum = 0;
    for (double v : y) {
        n0 += v == 0;
        sum += v;
    }
    const double n = (double) y.size();
    /* P(0) matches the share of zeros, and the mean (1 - pi) mu the sample mean */
    EXPECT_NEAR(pi + (1 - pi) * std::exp(-mu), n0 / n, 1e-9);
    EXPECT_NEAR((1 - pi) * mu, sum / n, 1e-9);
}

TEST(GlmZero, GeometricFamily) {
    const double ninf = -INFINITY;
    g::GeometricFamily mean(g::GeometricFamily::Mean::log_mean),
        rate(g::GeometricFamily::Mean::log_rate);
    for (double y : {0.0, 1.0, 6.0}) {
        /* mu = 1.5: lambda = mu / (1 + mu) = 0.6 */
        const std::vector<double> em = {std::log(1.5), ninf}, er = {std::log(0.6), ninf};
        const double direct = std::log(0.4) + y * std::log(0.6);
        EXPECT_NEAR(loglik_at(mean, 0, y, em), direct, 1e-14);
        EXPECT_NEAR(loglik_at(rate, 0, y, er), direct, 1e-14);
        g::FamilyOutput a, b, c;
        ASSERT_TRUE(mean.eval(0, y, em.data(), 2, a));
        const double h = 1e-5;
        std::vector<double> up = em, dn = em;
        up[0] += h;
        dn[0] -= h;
        EXPECT_NEAR(a.grad[0], (loglik_at(mean, 0, y, up) - loglik_at(mean, 0, y, dn)) / (2 * h), 1e-7);
        ASSERT_TRUE(mean.eval(0, y, up.data(), 2, b));
        ASSERT_TRUE(mean.eval(0, y, dn.data(), 2, c));
        EXPECT_NEAR(a.hess[0], (b.grad[0] - c.grad[0]) / (2 * h), 1e-7);
        ASSERT_TRUE(rate.eval(0, y, er.data(), 2, a));
        up = er;
        dn = er;
        up[0] += h;
        dn[0] -= h;
        EXPECT_NEAR(a.grad[0], (loglik_at(rate, 0, y, up) - loglik_at(rate, 0, y, dn)) / (2 * h), 1e-6);
        ASSERT_TRUE(rate.eval(0, y, up.data(), 2, b));
        ASSERT_TRUE(rate.eval(0, y, dn.data(), 2, c));
        EXPECT_NEAR(a.hess[0], (b.grad[0] - c.grad[0]) / (2 * h), 1e-6);
    }
    /* outside the domain: lambda >= 1 for the rate, a finite log nu */
    g::FamilyOutput o;
    const double bad_rate[2] = {0.0, ninf}, bad_nu[2] = {0.1, 0.0};
    EXPECT_FALSE(rate.eval(0, 1, bad_rate, 0, o));
    EXPECT_FALSE(mean.eval(0, 1, bad_nu, 0, o));
    /* zero inflation over it */
    g::ZeroFamily zi(mean, g::ZeroFamily::Kind::inflated);
    for (double y : {0.0, 3.0}) check_derivatives_first(zi, y);
}
