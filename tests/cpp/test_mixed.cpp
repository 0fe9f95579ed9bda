/*
 *  The mixed models' marginal likelihood on a Poisson family with a random
 *  intercept per group, where each group's integral is one-dimensional:
 *  the Laplace value against a scalar Newton solve per group, its gradient
 *  against central differences of the value, adaptive quadrature against a
 *  fine trapezoidal rule, the Gauss-Hermite rule's moments, and the fit
 *  reaching a point where the gradient vanishes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/glm.h"
#include "engine/mixed.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

struct PoissonFamily : g::Family {
    int n_eta() const override { return 1; }
    bool eval(std::size_t, double y, const double *eta, int order, g::FamilyOutput &out) override {
        const double mu = std::exp(eta[0]);
        out.loglik = y * eta[0] - mu - std::lgamma(y + 1);
        if (order >= 2) {
            out.grad[0] = y - mu;
            out.hess[0] = -mu;
        }
        return std::isfinite(out.loglik);
    }
};

/* three groups of unequal sizes, one covariate */
struct Fixture {
    std::vector<double> y = {0, 1, 3, 2, 5, 4, 7, 1, 0, 0, 2, 1};
    std::vector<int> group = {0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2};
    std::vector<double> x;
    std::size_t n = 12, q = 3;
    g::Problem pr;
    mx::RandomDesign re;
    Fixture() {
        x.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = 1;
            x[n + i] = std::sin(1.0 + i);
        }
        pr.n = n;
        pr.y = y.data();
        g::Design d;
        d.x = x.data();
        d.p = 2;
        pr.designs = {d};
        re.q = q;
        re.n_theta = 1;
        for (std::size_t i = 0; i <= n; ++i) re.zt_p.push_back(static_cast<int>(i));
        for (std::size_t i = 0; i < n; ++i) {
            re.zt_i.push_back(group[i]);
            re.zt_x.push_back(1.0);
        }
        re.lt_p = {0, 1, 2, 3};
        re.lt_i = {0, 1, 2};
        re.lind = {0, 0, 0};
    }
    double fixed_eta(const double *phi, std::size_t i) const { return phi[0] + phi[1] * x[n + i]; }
    /* group j's log integrand at u: sum l_i(eta + theta u) - u^2 / 2 */
    double log_integrand(const double *phi, std::size_t j, double u) const {
        double s = -0.5 * u * u;
        for (std::size_t i = 0; i < n; ++i) {
            if (group[i] != static_cast<int>(j)) continue;
            const double eta = fixed_eta(phi, i) + phi[2] * u;
            s += y[i] * eta - std::exp(eta) - std::lgamma(y[i] + 1);
        }
        return s;
    }
    /* the Laplace value by a scalar Newton solve per group */
    double laplace(const double *phi) const {
        double total = 0;
        for (std::size_t j = 0; j < q; ++j) {
            double u = 0, h = 1;
            for (int it = 0; it < 100; ++it) {
                double g1 = -u;
                h = 1;
                for (std::size_t i = 0; i < n; ++i) {
                    if (group[i] != static_cast<int>(j)) continue;
                    const double mu = std::exp(fixed_eta(phi, i) + phi[2] * u);
                    g1 += phi[2] * (y[i] - mu);
                    h += phi[2] * phi[2] * mu;
                }
                u += g1 / h;
            }
            total += log_integrand(phi, j, u) - 0.5 * std::log(h);
        }
        return total;
    }
    /* the marginal likelihood by the trapezoidal rule on [-12, 12] */
    double integral(const double *phi) const {
        double total = 0;
        const int m = 48000;
        const double a = -12, step = 24.0 / m;
        for (std::size_t j = 0; j < q; ++j) {
            double mx = -INFINITY;
            std::vector<double> v(m + 1);
            for (int k = 0; k <= m; ++k) {
                v[k] = log_integrand(phi, j, a + k * step);
                mx = std::max(mx, v[k]);
            }
            double s = 0;
            for (int k = 0; k <= m; ++k) s += (k == 0 || k == m ? 0.5 : 1.0) * std::exp(v[k] - mx);
            total += mx + std::log(s * step) - 0.5 * std::log(2 * M_PI);
        }
        return total;
    }
};

} // namespace

TEST(Mixed, LaplaceValueAndGradient) {
    Fixture fx;
    PoissonFamily fam;
    mx::Model model(fam, fx.pr, fx.re);
    const double phi[3] = {0.3, -0.4, 0.8};
    double v;
    std::vector<double> grad;
    ASSERT_TRUE(model.objective(phi, 1, v, &grad));
    EXPECT_NEAR(v, fx.laplace(phi), 1e-11);
    for (int j = 0; j < 3; ++j) {
        double p[3] = {phi[0], phi[1], phi[2]};
        const double h = 1e-5;
        p[j] = phi[j] + h;
        const double vp = fx.laplace(p);
        p[j] = phi[j] - h;
        const double vm = fx.laplace(p);
        EXPECT_NEAR(grad[static_cast<std::size_t>(j)], (vp - vm) / (2 * h), 1e-6) << "component " << j;
    }
}

TEST(Mixed, AdaptiveQuadratureConverges) {
    Fixture fx;
    PoissonFamily fam;
    mx::Model model(fam, fx.pr, fx.re);
    const double phi[3] = {0.3, -0.4, 1.1};
    double v25;
    ASSERT_TRUE(model.objective(phi, 25, v25, nullptr));
    EXPECT_NEAR(v25, fx.integral(phi), 1e-9);
    double v1;
    ASSERT_TRUE(model.objective(phi, 1, v1, nullptr));
    EXPECT_NEAR(v1, fx.laplace(phi), 1e-11);
}

TEST(Mixed, GaussHermiteMoments) {
    std::vector<double> x, w;
    mx::gauss_hermite(7, x, w);
    double s0 = 0, s2 = 0, s4 = 0, s12 = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        s0 += w[k];
        s2 += w[k] * x[k] * x[k];
        s4 += w[k] * std::pow(x[k], 4);
        s12 += w[k] * std::pow(x[k], 12);
    }
    const double sp = std::sqrt(M_PI);
    EXPECT_NEAR(s0, sp, 1e-13);
    EXPECT_NEAR(s2, sp / 2, 1e-13);
    EXPECT_NEAR(s4, 3 * sp / 4, 1e-13);
    /* exact to degree 13: int x^12 exp(-x^2) = 11!! sqrt(pi) / 2^6 */
    EXPECT_NEAR(s12, 10395 * sp / 64, 1e-9);
}

TEST(Mixed, FitEndsWhereTheGradientVanishes) {
    Fixture fx;
    PoissonFamily fam;
    mx::Model model(fam, fx.pr, fx.re);
    mx::Control ctl;
    const mx::Result r = mx::fit(model, {0.0, 0.0, 1.0}, ctl);
    ASSERT_EQ(r.status, g::Status::converged);
    const double phi[3] = {r.beta[0], r.beta[1], r.theta[0]};
    EXPECT_NEAR(r.loglik, fx.laplace(phi), 1e-11);
    for (double gj : r.gradient) EXPECT_LT(std::fabs(gj), 1e-5);
}
