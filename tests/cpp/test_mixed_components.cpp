/*
 *  Random effects in several linear predictors of one mixed model: a random
 *  intercept per group in the mean and one in the second predictor (the
 *  zero model of a zero-inflated Poisson family, log nu of the CMP family),
 *  stacked in one design.  Each group's integral is then two-dimensional:
 *  the Laplace value against a dense Newton solve per group on the family's
 *  own derivatives, its gradient against differences of the value, the
 *  effects of the second predictor alone, the design with every effect in
 *  the first predictor named the same bits as the design without names, the
 *  quadrature of a scalar term in the zero model, and the same bits on any
 *  number of threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/cmp/cmp_family.h"
#include "engine/glm.h"
#include "engine/glm_zero.h"
#include "engine/mixed.h"
#include "engine/parallel.h"
#include "poisson_family.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

using velmar_test::PoissonFamily;

/* three groups of unequal sizes, one covariate in the mean, an intercept in
 * the second predictor; effects 0-2 the mean's intercepts, 3-5 the second
 * predictor's, theta = (theta_mean, theta_second) */
struct Fixture {
    std::vector<double> y = {0, 1, 3, 0, 5, 0, 7, 1, 0, 0, 2, 0};
    std::vector<int> group = {0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2};
    std::vector<double> x;
    std::size_t n = 12, G = 3;
    g::Problem pr;
    mx::RandomDesign re;
    /* with in_mean and in_second: which predictors have the effects */
    explicit Fixture(bool in_mean = true, bool in_second = true) {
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
        g::Design d1;
        pr.designs = {d, d1};
        const int terms = (in_mean ? 1 : 0) + (in_second ? 1 : 0);
        re.q = G * static_cast<std::size_t>(terms);
        re.n_theta = static_cast<std::size_t>(terms);
        re.zt_p.push_back(0);
        for (std::size_t i = 0; i < n; ++i) {
            int t = 0;
            if (in_mean) {
                re.zt_i.push_back(group[i]);
                re.zt_x.push_back(1.0);
                ++t;
            }
            if (in_second) {
                re.zt_i.push_back(static_cast<int>(G) * t + group[i]);
                re.zt_x.push_back(1.0);
            }
            re.zt_p.push_back(static_cast<int>(re.zt_i.size()));
        }
        for (std::size_t r = 0; r <= re.q; ++r) re.lt_p.push_back(static_cast<int>(r));
        for (std::size_t r = 0; r < re.q; ++r) {
            re.lt_i.push_back(static_cast<int>(r));
            re.lind.push_back(static_cast<int>(r / G));
            re.comp.push_back(in_mean && r < G ? 0 : 1);
        }
    }
};

/* The Laplace value of the two-predictor fixture (effects in both) by a
 * dense Newton solve per group in (u_mean, u_second):
 * phi = (beta_0, beta_1, gamma, theta_0, theta_1). */
double dense_laplace(g::Family &fam, const Fixture &fx, const double *phi) {
    double total = 0;
    for (std::size_t j = 0; j < fx.G; ++j) {
        double u[2] = {0, 0}, f = 0, H[3] = {1, 0, 1};
        for (int it = 0; it < 60; ++it) {
            double gr[2] = {-u[0], -u[1]};
            f = -0.5 * (u[0] * u[0] + u[1] * u[1]);
            H[0] = 1;
            H[1] = 0;
            H[2] = 1;
            for (std::size_t i = 0; i < fx.n; ++i) {
                if (fx.group[i] != static_cast<int>(j)) continue;
                const double eta[2] = {phi[0] + phi[1] * fx.x[fx.n + i] + phi[3] * u[0],
                                       phi[2] + phi[4] * u[1]};
                g::FamilyOutput out;
                if (!fam.eval(i, fx.y[i], eta, 2, out)) return NAN;
                f += out.loglik;
                gr[0] += phi[3] * out.grad[0];
                gr[1] += phi[4] * out.grad[1];
                H[0] -= phi[3] * phi[3] * out.hess[0];
                H[1] -= phi[3] * phi[4] * out.hess[1];
                H[2] -= phi[4] * phi[4] * out.hess[3];
            }
            const double det = H[0] * H[2] - H[1] * H[1];
            u[0] += (H[2] * gr[0] - H[1] * gr[1]) / det;
            u[1] += (H[0] * gr[1] - H[1] * gr[0]) / det;
        }
        total += f - 0.5 * std::log(H[0] * H[2] - H[1] * H[1]);
    }
    return total;
}

/* the gradient of model's objective at phi against Richardson-extrapolated
 * central differences of its value */
void check_gradient(mx::Model &model, const std::vector<double> &phi, double tol, const char *what) {
    double v;
    std::vector<double> grad;
    ASSERT_TRUE(model.objective(phi.data(), 1, v, &grad)) << what;
    ASSERT_EQ(grad.size(), phi.size());
    for (std::size_t j = 0; j < phi.size(); ++j) {
        std::vector<double> p = phi;
        auto val = [&](double hs) {
            double vp, vm;
            p[j] = phi[j] + hs;
            EXPECT_TRUE(model.objective(p.data(), 1, vp, nullptr));
            p[j] = phi[j] - hs;
            EXPECT_TRUE(model.objective(p.data(), 1, vm, nullptr));
            p[j] = phi[j];
            return (vp - vm) / (2 * hs);
        };
        const double fd = (4 * val(5e-4) - val(1e-3)) / 3;
        EXPECT_NEAR(grad[j], fd, tol * (1 + std::fabs(fd))) << what << " parameter " << j;
    }
}

} // namespace

TEST(MixedComponents, LaplaceValueMatchesADenseSolvePerGroup) {
    Fixture fx;
    PoissonFamily pois;
    g::ZeroFamily zi(pois, g::ZeroFamily::Kind::inflated);
    g::CmpMeanFamily cmp;
    for (g::Family *fam : {static_cast<g::Family *>(&zi), static_cast<g::Family *>(&cmp)}) {
        mx::Model model(*fam, fx.pr, fx.re);
        const double phi[5] = {0.3, -0.4, -0.6, 0.8, 0.7};
        double v;
        ASSERT_TRUE(model.objective(phi, 1, v, nullptr));
        EXPECT_NEAR(v, dense_laplace(*fam, fx, phi), 1e-10);
    }
}

TEST(MixedComponents, LaplaceGradientMatchesDifferences) {
    PoissonFamily pois;
    g::ZeroFamily zi(pois, g::ZeroFamily::Kind::inflated), hu(pois, g::ZeroFamily::Kind::hurdle);
    g::CmpMeanFamily cmp;
    g::CmpRateFamily rate;
    struct Case {
        g::Family *fam;
        bool in_mean, in_second;
        const char *what;
    } cases[] = {{&zi, true, true, "zero-inflated Poisson, both"},
                 {&hu, true, true, "Poisson hurdle, both"},
                 {&cmp, true, true, "CMP mean, both"},
                 {&rate, true, true, "CMP rate, both"},
                 {&zi, false, true, "zero-inflated Poisson, zero model alone"},
                 {&cmp, false, true, "CMP mean, nu model alone"}};
    for (const Case &c : cases) {
        Fixture fx(c.in_mean, c.in_second);
        /* a row of weight zero */
        std::vector<double> wts(fx.n, 1.0);
        wts[5] = 0;
        fx.pr.weights = wts.data();
        mx::Model model(*c.fam, fx.pr, fx.re);
        std::vector<double> phi = {0.3, -0.4, -0.6, 0.8};
        if (c.in_mean && c.in_second) phi.push_back(0.7);
        check_gradient(model, phi, 2e-8, c.what);
    }
}

/* comp all 0 is the default: the same bits as a design without it */
TEST(MixedComponents, FirstPredictorNamedIsTheDefault) {
    Fixture fx(true, false);
    /* a family each: the CMP family keeps the roots of its last pass */
    g::CmpMeanFamily cmp, cmp2;
    mx::Model named(cmp, fx.pr, fx.re);
    mx::RandomDesign plain = fx.re;
    plain.comp.clear();
    mx::Model unnamed(cmp2, fx.pr, plain);
    const double phi[4] = {0.3, -0.4, -0.6, 0.8};
    double v1, v2;
    std::vector<double> g1, g2;
    ASSERT_TRUE(named.objective(phi, 1, v1, &g1));
    ASSERT_TRUE(unnamed.objective(phi, 1, v2, &g2));
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(g1, g2);
    /* the quadrature needs one scalar term in all */
    EXPECT_TRUE(unnamed.objective(phi, 5, v2, nullptr));
    Fixture both;
    g::CmpMeanFamily cmp3;
    mx::Model two(cmp3, both.pr, both.re);
    const double phi2[5] = {0.3, -0.4, -0.6, 0.8, 0.7};
    EXPECT_TRUE(two.objective(phi2, 1, v1, nullptr));
    EXPECT_FALSE(two.objective(phi2, 5, v1, nullptr));
}

/* One scalar term in the zero model: the quadrature against the trapezoidal
 * rule on each group's one-dimensional integral, and its gradient against
 * differences of its value. */
TEST(MixedComponents, QuadratureOfAScalarTermInTheZeroModel) {
    Fixture fx(false, true);
    PoissonFamily pois;
    g::ZeroFamily zi(pois, g::ZeroFamily::Kind::inflated);
    mx::Model model(zi, fx.pr, fx.re);
    const std::vector<double> phi = {0.3, -0.4, -0.6, 0.9};
    double total = 0;
    const int m = 24000;
    const double a = -12, step = 24.0 / m;
    for (std::size_t j = 0; j < fx.G; ++j) {
        std::vector<double> v(m + 1);
        double mx = -INFINITY;
        for (int k = 0; k <= m; ++k) {
            const double u = a + k * step;
            double s = -0.5 * u * u;
            for (std::size_t i = 0; i < fx.n; ++i) {
                if (fx.group[i] != static_cast<int>(j)) continue;
                const double eta[2] = {phi[0] + phi[1] * fx.x[fx.n + i], phi[2] + phi[3] * u};
                g::FamilyOutput out;
                ASSERT_TRUE(zi.eval(i, fx.y[i], eta, 0, out));
                s += out.loglik;
            }
            v[static_cast<std::size_t>(k)] = s;
            mx = std::max(mx, s);
        }
        double sum = 0;
        for (int k = 0; k <= m; ++k) sum += (k == 0 || k == m ? 0.5 : 1.0) * std::exp(v[static_cast<std::size_t>(k)] - mx);
        total += mx + std::log(sum * step) - 0.5 * std::log(2 * M_PI);
    }
    double q;
    ASSERT_TRUE(model.objective(phi.data(), 25, q, nullptr));
    EXPECT_NEAR(q, total, 1e-8);
    double vl;
    ASSERT_TRUE(model.objective(phi.data(), 1, vl, nullptr));
    EXPECT_GT(std::fabs(vl - total), 1e-6);   /* the Laplace value is not the integral */
    std::vector<double> grad;
    ASSERT_TRUE(model.objective(phi.data(), 7, q, &grad));
    for (std::size_t j = 0; j < phi.size(); ++j) {
        std::vector<double> p = phi;
        auto val = [&](double hs) {
            double vp, vm;
            p[j] = phi[j] + hs;
            EXPECT_TRUE(model.objective(p.data(), 7, vp, nullptr));
            p[j] = phi[j] - hs;
            EXPECT_TRUE(model.objective(p.data(), 7, vm, nullptr));
            p[j] = phi[j];
            return (vp - vm) / (2 * hs);
        };
        const double fd = (4 * val(5e-4) - val(1e-3)) / 3;
        EXPECT_NEAR(grad[j], fd, 2e-8 * (1 + std::fabs(fd))) << "parameter " << j;
    }
}

/* The fit with effects in both predictors ends where the gradient vanishes. */
TEST(MixedComponents, FitEndsWhereTheGradientVanishes) {
    Fixture fx;
    PoissonFamily pois;
    g::ZeroFamily zi(pois, g::ZeroFamily::Kind::inflated);
    mx::Model model(zi, fx.pr, fx.re);
    const mx::Result r = mx::fit(model, {0.0, 0.0, -1.0, 0.5, 0.5}, mx::Control());
    ASSERT_EQ(r.status, g::Status::converged);
    const double phi[5] = {r.beta[0], r.beta[1], r.beta[2], r.theta[0], r.theta[1]};
    EXPECT_NEAR(r.loglik, dense_laplace(zi, fx, phi), 1e-10);
    for (double gj : r.gradient) EXPECT_LT(std::fabs(gj), 1e-4);
}

/* Effects in the mean and the nu model of a CMP fit with rows enough for
 * several blocks: the value and gradient the same bits on 1, 2 and 7
 * threads. */
TEST(MixedComponents, TheSameBitsOnAnyNumberOfThreads) {
    const std::size_t n = 3 * velmar::par::block_size + 77, G = 150;
    std::vector<double> y(n), x(2 * n);
    g::Problem pr;
    mx::RandomDesign re;
    re.q = 2 * G;
    re.n_theta = 2;
    re.zt_p.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1;
        x[n + i] = std::sin(0.37 * static_cast<double>(i));
        y[i] = static_cast<double>((i * 13 + i / 7) % 9);
        const int grp = static_cast<int>((i * 31) % G);
        re.zt_i.push_back(grp);
        re.zt_i.push_back(static_cast<int>(G) + grp);
        re.zt_x.push_back(1.0);
        re.zt_x.push_back(x[n + i]);
        re.zt_p.push_back(static_cast<int>(re.zt_i.size()));
    }
    for (std::size_t r = 0; r <= re.q; ++r) re.lt_p.push_back(static_cast<int>(r));
    for (std::size_t r = 0; r < re.q; ++r) {
        re.lt_i.push_back(static_cast<int>(r));
        re.lind.push_back(r < G ? 0 : 1);
        re.comp.push_back(r < G ? 0 : 1);
    }
    pr.n = n;
    pr.y = y.data();
    g::Design d;
    d.x = x.data();
    d.p = 2;
    pr.designs = {d, g::Design()};
    const double phi[5] = {0.9, 0.2, -0.3, 0.4, 0.3};
    double v0 = 0;
    std::vector<double> g0;
    for (int threads : {1, 2, 7}) {
        g::CmpMeanFamily fam;
        mx::Model model(fam, pr, re, threads);
        double v;
        std::vector<double> grad;
        ASSERT_TRUE(model.objective(phi, 1, v, &grad)) << threads;
        if (threads == 1) {
            v0 = v;
            g0 = grad;
        } else {
            EXPECT_EQ(std::memcmp(&v, &v0, sizeof v), 0) << threads;
            EXPECT_EQ(grad, g0) << threads;
        }
    }
}
