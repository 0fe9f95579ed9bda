/*
 *  The mixed models' marginal likelihood on a Poisson family with a random
 *  intercept per group, where each group's integral is one-dimensional:
 *  the Laplace value against a scalar Newton solve per group, its gradient
 *  against central differences of the value, adaptive quadrature against a
 *  fine trapezoidal rule, the Gauss-Hermite rule's moments, and the fit
 *  reaching a point where the gradient vanishes; the CMP families' exact
 *  third derivatives, and the Laplace gradient built on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_family.h"
#include "engine/cmp/cmp_geometric_family.h"
#include "engine/glm.h"
#include "poisson_family.h"
#include "engine/mixed.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

using velmar_test::PoissonFamily;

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

/* The CMP families' exact third derivatives d3l / deta_0^2 deta_k against
 * central differences (Richardson-extrapolated) of their exact Hessians,
 * over the engine's regimes: small and moderate means, under- and
 * over-dispersion, the long direct sums that end by Gregory's formula, the
 * quadrature and the leading expansion; counts below, at and above the
 * mean. */
namespace {

struct ThirdCase {
    double mu, nu;
};

double hess00(g::Family &fam, double y, double e0, double e1) {
    const double eta[2] = {e0, e1};
    g::FamilyOutput out;
    if (!fam.eval(0, y, eta, 2, out)) return NAN;
    return out.hess[0];
}

void check_third(g::Family &fam, bool mean_param, const ThirdCase &c) {
    const double lnu = std::log(c.nu);
    double L = std::log(c.mu);
    if (!mean_param) L = velmar::cmp::log_lambda_for_mean(c.mu, c.nu);
    const double sd = std::sqrt(c.mu / c.nu + 0.25);
    const double ys[3] = {std::floor(std::max(0.0, c.mu - 2 * sd)), std::floor(c.mu),
                          std::floor(c.mu + 2 * sd) + 1};
    for (double y : ys) {
        const double eta[2] = {L, lnu};
        double t[2];
        ASSERT_TRUE(fam.third(0, y, eta, t)) << c.mu << " " << c.nu << " " << y;
        const double h00 = hess00(fam, y, L, lnu);
        for (int k = 0; k < 2; ++k) {
            auto d = [&](double hs) {
                const double p = k == 0 ? hess00(fam, y, L + hs, lnu) : hess00(fam, y, L, lnu + hs);
                const double m = k == 0 ? hess00(fam, y, L - hs, lnu) : hess00(fam, y, L, lnu - hs);
                return (p - m) / (2 * hs);
            };
            /* steps small against the scale on which the derivatives
             * change: 1 / sd in the rate's log, 1 in log nu */
            const double hs = (k == 0 && !mean_param ? 1e-4 / (1 + sd) : 1e-4);
            const double fd = (4 * d(hs / 2) - d(hs)) / 3;
            const double scale = std::fabs(t[k]) + std::fabs(h00) * (k == 0 && !mean_param ? 1 + sd : 1) + 1e-300;
            EXPECT_LT(std::fabs(t[k] - fd), 1e-8 * scale)
                << (mean_param ? "mean" : "rate") << " mu " << c.mu << " nu " << c.nu << " y " << y
                << " k " << k << ": " << t[k] << " vs " << fd;
        }
    }
}

const ThirdCase third_cases[] = {
    {0.05, 1.0}, {0.05, 0.2}, {0.7, 3.0}, {3.0, 0.3}, {3.0, 1.0}, {12.0, 8.0},
    {40.0, 0.05}, {3e4, 0.001}, {2e6, 0.5}, {1e5, 4.0}, {1e18, 2.0},
};

} // namespace

TEST(Mixed, CmpThirdDerivativesMatchDifferencesOfTheHessian) {
    for (const ThirdCase &c : third_cases) {
        g::CmpMeanFamily mean;
        check_third(mean, true, c);
        g::CmpRateFamily rate;
        check_third(rate, false, c);
    }
}

/* At nu = 1 the fourth cumulants are Poisson's, mu; the geometric family's
 * thirds against differences of its Hessian. */
TEST(Mixed, CumulantsAndGeometricThirds) {
    for (double mu : {0.3, 5.0, 250.0}) {
        const velmar::cmp::Moments m = velmar::cmp::moments(std::log(mu), 1.0);
        EXPECT_NEAR(m.k4_yyyy, mu, 1e-10 * mu);
    }
    for (int kind = 0; kind < 2; ++kind) {
        g::GeometricFamily fam(kind == 0 ? g::GeometricFamily::Mean::log_mean
                                         : g::GeometricFamily::Mean::log_rate);
        for (double e : {-3.0, -0.4, 1.5}) {
            if (kind == 1 && e >= 0) continue;
            for (double y : {0.0, 2.0, 9.0}) {
                const double eta[2] = {e, -INFINITY};
                double t[2];
                ASSERT_TRUE(fam.third(0, y, eta, t));
                auto d = [&](double hs) {
                    return (hess00(fam, y, e + hs, -INFINITY) - hess00(fam, y, e - hs, -INFINITY)) / (2 * hs);
                };
                const double fd = (4 * d(5e-5) - d(1e-4)) / 3;
                EXPECT_NEAR(t[0], fd, 1e-7 * (1 + std::fabs(t[0]))) << kind << " " << e << " " << y;
                EXPECT_EQ(t[1], 0.0);
            }
        }
    }
}

/* The Laplace gradient with the CMP families (exact thirds) against central
 * differences of the objective, with a nu predictor of its own. */
TEST(Mixed, CmpLaplaceGradientMatchesDifferences) {
    Fixture fx;
    g::Design dn;
    dn.x = nullptr;
    dn.p = 1;
    fx.pr.designs.push_back(dn);
    for (int param = 0; param < 2; ++param) {
        g::CmpMeanFamily mean;
        g::CmpRateFamily rate;
        g::Family &fam = param == 0 ? static_cast<g::Family &>(mean) : rate;
        mx::Model model(fam, fx.pr, fx.re);
        for (double lnu : {-0.8, 0.6}) {
            const double phi[4] = {0.3, -0.4, lnu, 0.8};
            double v;
            std::vector<double> grad;
            ASSERT_TRUE(model.objective(phi, 1, v, &grad));
            for (int j = 0; j < 4; ++j) {
                double p[4] = {phi[0], phi[1], phi[2], phi[3]};
                auto val = [&](double hs) {
                    double vp, vm;
                    p[j] = phi[j] + hs;
                    EXPECT_TRUE(model.objective(p, 1, vp, nullptr));
                    p[j] = phi[j] - hs;
                    EXPECT_TRUE(model.objective(p, 1, vm, nullptr));
                    p[j] = phi[j];
                    return (vp - vm) / (2 * hs);
                };
                const double fd = (4 * val(5e-4) - val(1e-3)) / 3;
                EXPECT_NEAR(grad[static_cast<std::size_t>(j)], fd, 1e-8 * (1 + std::fabs(fd)))
                    << (param == 0 ? "mean" : "rate") << " log nu " << lnu << " component " << j;
            }
        }
    }
}

/* The quadrature's gradient (the nodes moving with the modes and their
 * curvatures) against central differences of its value: the Poisson
 * fixture, and the CMP mean family with a nu predictor, a row in no group
 * and one of weight zero. */
TEST(Mixed, QuadratureGradientMatchesDifferences) {
    for (int which = 0; which < 2; ++which) {
        Fixture fx;
        PoissonFamily pois;
        g::CmpMeanFamily cmp;
        std::vector<double> wts(fx.n, 1.0);
        std::size_t np = 3;
        if (which == 1) {
            g::Design dn;
            fx.pr.designs.push_back(dn);
            /* row 3 in no group, row 5 of weight zero */
            fx.re.zt_i.erase(fx.re.zt_i.begin() + 3);
            fx.re.zt_x.erase(fx.re.zt_x.begin() + 3);
            for (std::size_t i = 4; i <= fx.n; ++i) fx.re.zt_p[i] -= 1;
            wts[5] = 0;
            fx.pr.weights = wts.data();
            np = 4;
        }
        g::Family &fam = which == 0 ? static_cast<g::Family &>(pois) : cmp;
        mx::Model model(fam, fx.pr, fx.re);
        /* (beta_0, beta_1, theta), or (beta_0, beta_1, log nu, theta) */
        double phi[4] = {0.3, -0.4, 0.8, 0.7};
        if (which == 1) phi[2] = -0.5;
        double v;
        std::vector<double> grad;
        ASSERT_TRUE(model.objective(phi, 7, v, &grad));
        ASSERT_EQ(grad.size(), np);
        for (std::size_t j = 0; j < np; ++j) {
            double p[4] = {phi[0], phi[1], phi[2], phi[3]};
            auto val = [&](double hs) {
                double vp, vm;
                p[j] = phi[j] + hs;
                EXPECT_TRUE(model.objective(p, 7, vp, nullptr));
                p[j] = phi[j] - hs;
                EXPECT_TRUE(model.objective(p, 7, vm, nullptr));
                p[j] = phi[j];
                return (vp - vm) / (2 * hs);
            };
            const double fd = (4 * val(5e-4) - val(1e-3)) / 3;
            EXPECT_NEAR(grad[j], fd, 1e-9 * (1 + std::fabs(fd))) << "family " << which << " component " << j;
        }
    }
}

/* The outer iterates reported (mixed::Control::report), from the start on,
 * with a fit that is the same bits with or without the report. */
TEST(Mixed, OuterIteratesReported) {
    Fixture fx;
    PoissonFamily fam;
    mx::Model model(fam, fx.pr, fx.re);
    const std::vector<double> start = {0.0, 0.0, 1.0};
    const mx::Result r0 = mx::fit(model, start, mx::Control());
    struct Seen {
        std::vector<int> iterations;
        std::vector<double> values;
        std::vector<std::vector<double>> phis;
    } seen;
    mx::Control ctl;
    ctl.report = [](void *c, const g::Iterate &it) {
        Seen &s = *static_cast<Seen *>(c);
        s.iterations.push_back(it.iteration);
        s.values.push_back(it.loglik);
        s.phis.emplace_back(it.beta, it.beta + it.p);
    };
    ctl.report_context = &seen;
    mx::Model model1(fam, fx.pr, fx.re);
    const mx::Result r1 = mx::fit(model1, start, ctl);
    EXPECT_EQ(r1.beta, r0.beta);
    EXPECT_EQ(r1.theta, r0.theta);
    EXPECT_EQ(r1.loglik, r0.loglik);
    EXPECT_EQ(r1.hessian, r0.hessian);
    ASSERT_FALSE(seen.iterations.empty());
    EXPECT_EQ(seen.phis.front(), start);
    for (std::size_t k = 0; k < seen.iterations.size(); ++k) {
        EXPECT_EQ(seen.iterations[k], static_cast<int>(k));
        if (k) {
            EXPECT_GE(seen.values[k], seen.values[k - 1]);
        }
    }
    EXPECT_GE(seen.iterations.size(), static_cast<std::size_t>(r0.iterations));
}
