/*
 *  The Newton fitter on families whose maxima are known in closed form
 *  (Poisson on group indicators, the normal linear model with log sigma as a
 *  second predictor), its per-observation scores, its status codes, and the
 *  Conway-Maxwell-Poisson families: derivatives against central differences
 *  of their own log-likelihood, Poisson at nu = 1, and both
 *  parameterisations reaching the same maximum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "engine/glm.h"
#include "engine/cmp/cmp_family.h"

#include "boundary/fp_exact.h"

namespace g = velmar::glm;

namespace {

/* shift: a constant added to every log-likelihood term, which leaves the
 * maximum where it is but makes the sum's rounding coarse */
struct PoissonFamily : g::Family {
    double shift = 0;
    int n_eta() const override { return 1; }
    bool eval(std::size_t, double y, const double *eta, int order, g::FamilyOutput &out) override {
        const double mu = std::exp(eta[0]);
        out.loglik = y * eta[0] - mu - std::lgamma(y + 1) + shift;
        if (order >= 2) {
            out.grad[0] = y - mu;
            out.hess[0] = -mu;
        }
        return std::isfinite(out.loglik);
    }
};

/* y ~ N(eta_0, exp(eta_1)^2) */
struct NormalFamily : g::Family {
    int n_eta() const override { return 2; }
    bool eval(std::size_t, double y, const double *eta, int order, g::FamilyOutput &out) override {
        const double r = y - eta[0], s2 = std::exp(2 * eta[1]);
        out.loglik = -0.5 * std::log(2 * M_PI) - eta[1] - 0.5 * r * r / s2;
        if (order >= 2) {
            out.grad[0] = r / s2;
            out.grad[1] = -1 + r * r / s2;
            out.hess[0] = -1 / s2;
            out.hess[1] = out.hess[2] = -2 * r / s2;
            out.hess[3] = -2 * r * r / s2;
        }
        return true;
    }
};

} // namespace

TEST(GlmFitter, PoissonGroupMeans) {
    /* log-means of three groups: treatment coding, intercept plus two
     * indicators; the maximum is the log of each group's weighted mean */
    const std::size_t n = 9;
    std::vector<double> y = {0, 3, 5, 2, 2, 7, 1, 0, 4};
    std::vector<double> w = {1, 2, 1, 1, 3, 1, 2, 1, 0};
    std::vector<int> grp = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    std::vector<double> x(n * 3, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1;
        if (grp[i] > 0) x[grp[i] * n + i] = 1;
    }
    std::vector<double> off(n, 0.25);
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.weights = w.data();
    pr.designs = {g::Design{x.data(), 3, off.data()}};
    PoissonFamily fam;
    g::Result r = g::fit(fam, pr, {0, 0, 0}, g::Control());
    ASSERT_EQ(r.status, g::Status::converged) << r.message;
    double m[3] = {0, 0, 0}, sw[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        m[grp[i]] += w[i] * y[i];
        sw[grp[i]] += w[i];
    }
    for (int k = 0; k < 3; ++k) m[k] = std::log(m[k] / sw[k]) - 0.25;
    EXPECT_NEAR(r.beta[0], m[0], 1e-10);
    EXPECT_NEAR(r.beta[1], m[1] - m[0], 1e-10);
    EXPECT_NEAR(r.beta[2], m[2] - m[0], 1e-10);
    /* the observed information at the optimum is diag of weighted counts */
    const double info00 = sw[0] * std::exp(m[0] + 0.25) + sw[1] * std::exp(m[1] + 0.25) +
                          sw[2] * std::exp(m[2] + 0.25);
    EXPECT_NEAR(-r.hessian[0], info00, 1e-8 * info00);
    for (double gj : r.gradient) EXPECT_LT(std::fabs(gj), 1e-6);
}

/* An evaluator that adds the sums of two halves of the data, each over its
 * own copy of the design (row blocks), as a sharded fit does. */
struct TwoParts : g::Evaluator {
    g::LocalEvaluator a, b;
    TwoParts(g::Family &fa, const g::Problem &pa, g::Family &fb, const g::Problem &pb)
        : a(fa, pa), b(fb, pb) {}
    std::size_t n_coef() const override { return a.n_coef(); }
    bool evaluate(const double *beta, int order, double &ll, std::vector<double> &gr,
                  std::vector<double> &h) override {
        double lb;
        std::vector<double> gb, hb;
        if (!a.evaluate(beta, order, ll, gr, h) || !b.evaluate(beta, order, lb, gb, hb))
            return false;
        ll += lb;
        for (std::size_t j = 0; j < gr.size(); ++j) gr[j] += gb[j];
        for (std::size_t j = 0; j < h.size(); ++j) h[j] += hb[j];
        return true;
    }
};

TEST(GlmFitter, EvaluatorOverPartsReachesTheSameFit) {
    const std::size_t n = 40, half = 17;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> x(n * 2), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1;
        x[n + i] = u(rng);
        y[i] = std::floor(3 * std::exp(0.5 * x[n + i]) * (1 + u(rng)));
    }
    g::Problem all;
    all.n = n;
    all.y = y.data();
    all.designs = {g::Design{x.data(), 2, nullptr}};
    /* the two row blocks, each with its own column-major design */
    std::vector<double> xa(half * 2), xb((n - half) * 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 2; ++j) {
            if (i < half) xa[j * half + i] = x[j * n + i];
            else xb[j * (n - half) + i - half] = x[j * n + i];
        }
    g::Problem pa, pb;
    pa.n = half;
    pa.y = y.data();
    pa.designs = {g::Design{xa.data(), 2, nullptr}};
    pb.n = n - half;
    pb.y = y.data() + half;
    pb.designs = {g::Design{xb.data(), 2, nullptr}};
    PoissonFamily f0, fa, fb;
    const g::Result r0 = g::fit(f0, all, {0, 0}, g::Control());
    TwoParts parts(fa, pa, fb, pb);
    const g::Result r1 = g::fit(parts, {0, 0}, g::Control());
    ASSERT_EQ(r0.status, g::Status::converged);
    ASSERT_EQ(r1.status, g::Status::converged);
    EXPECT_EQ(r0.iterations, r1.iterations);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(r0.beta[j], r1.beta[j], 1e-12);
    EXPECT_NEAR(r0.loglik, r1.loglik, 1e-10);
}

TEST(GlmFitter, NormalLinearModelTwoPredictors) {
    /* least squares for the mean, the ML residual scale for log sigma (an
     * intercept-only second design), from a poor start */
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z(0.0, 1.0);
    const std::size_t n = 200;
    std::vector<double> x(n * 2), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1;
        x[n + i] = static_cast<double>(i) / n;
        y[i] = 2 - 3 * x[n + i] + 0.5 * z(rng);
    }
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.designs = {g::Design{x.data(), 2, nullptr}, g::Design{nullptr, 1, nullptr}};
    NormalFamily fam;
    g::Result r = g::fit(fam, pr, {0, 0, 2}, g::Control());
    ASSERT_EQ(r.status, g::Status::converged) << r.message;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += x[n + i]; sy += y[i]; sxx += x[n + i] * x[n + i]; sxy += x[n + i] * y[i];
    }
    const double b1 = (n * sxy - sx * sy) / (n * sxx - sx * sx), b0 = (sy - b1 * sx) / n;
    double rss = 0;
    for (std::size_t i = 0; i < n; ++i) rss += (y[i] - b0 - b1 * x[n + i]) * (y[i] - b0 - b1 * x[n + i]);
    EXPECT_NEAR(r.beta[0], b0, 1e-9);
    EXPECT_NEAR(r.beta[1], b1, 1e-9);
    EXPECT_NEAR(r.beta[2], 0.5 * std::log(rss / n), 1e-9);
    /* evaluate() at the optimum gives the same figures as the fit */
    double ll;
    std::vector<double> gr, h;
    ASSERT_TRUE(g::evaluate(fam, pr, r.beta.data(), 2, ll, gr, h));
    EXPECT_EQ(ll, r.loglik);
    EXPECT_EQ(h, r.hessian);
}

TEST(GlmFitter, ObservationScoresAreTheTermsOfTheGradient) {
    /* the normal model's l_i and dl_i/deta_ik in closed form; weighted by
     * w_i and multiplied by the designs they add up to evaluate()'s figures,
     * and a row of weight zero is left out (NaN) */
    const std::size_t n = 6;
    std::vector<double> y = {0.3, -1.2, 2.5, 0.0, 1.1, 4.0};
    std::vector<double> w = {1, 2, 0, 1, 3, 1};
    std::vector<double> x(n * 2), off(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1;
        x[n + i] = 0.5 * static_cast<double>(i) - 1;
        off[i] = 0.1 * static_cast<double>(i);
    }
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.weights = w.data();
    pr.designs = {g::Design{x.data(), 2, nullptr}, g::Design{nullptr, 1, off.data()}};
    NormalFamily fam;
    const std::vector<double> beta = {0.4, 0.7, -0.2};
    std::vector<double> ll_i, sc;
    ASSERT_TRUE(g::observation_scores(fam, pr, beta.data(), ll_i, sc));
    ASSERT_EQ(ll_i.size(), n);
    ASSERT_EQ(sc.size(), 2 * n);
    double ll;
    std::vector<double> gr, h;
    ASSERT_TRUE(g::evaluate(fam, pr, beta.data(), 2, ll, gr, h));
    double sum = 0, g0 = 0, g1 = 0, g2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i] == 0) {
            EXPECT_TRUE(std::isnan(ll_i[i]));
            EXPECT_TRUE(std::isnan(sc[i]) && std::isnan(sc[n + i]));
            continue;
        }
        const double m = beta[0] + beta[1] * x[n + i], ls = beta[2] + off[i];
        const double r = y[i] - m, s2 = std::exp(2 * ls);
        EXPECT_NEAR(ll_i[i], -0.5 * std::log(2 * M_PI) - ls - 0.5 * r * r / s2, 1e-14);
        EXPECT_NEAR(sc[i], r / s2, 1e-14);
        EXPECT_NEAR(sc[n + i], -1 + r * r / s2, 1e-14);
        sum += w[i] * ll_i[i];
        g0 += w[i] * sc[i];
        g1 += w[i] * sc[i] * x[n + i];
        g2 += w[i] * sc[n + i];
    }
    EXPECT_NEAR(sum, ll, 1e-12);
    EXPECT_NEAR(g0, gr[0], 1e-12);
    EXPECT_NEAR(g1, gr[1], 1e-12);
    EXPECT_NEAR(g2, gr[2], 1e-12);
}

TEST(GlmFitter, ConvergesWhereValuesCannotRankSteps) {
    /* with terms near 1e12 the log-likelihood is known to about 1e-3, far
     * coarser than the last Newton steps' gains: the fit still ends at the
     * maximum, the log of the mean, instead of failing in the line search */
    std::vector<double> y = {3, 1, 4, 1, 5, 9, 2, 6};
    g::Problem pr;
    pr.n = y.size();
    pr.y = y.data();
    pr.designs = {g::Design{nullptr, 1, nullptr}};
    PoissonFamily fam;
    fam.shift = 1e12;
    g::Result r = g::fit(fam, pr, {0.3}, g::Control());
    ASSERT_EQ(r.status, g::Status::converged) << r.message;
    /* within the tolerance, 1e-8 standard errors (1 / sqrt(31)) */
    EXPECT_NEAR(r.beta[0], std::log(31.0 / 8), 1e-8 / std::sqrt(31.0));
}

TEST(GlmFitter, StatusCodes) {
    const std::size_t n = 4;
    std::vector<double> y = {1, 2, 0, 3};
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.designs = {g::Design{nullptr, 1, nullptr}};
    PoissonFamily fam;
    /* wrong start length */
    EXPECT_EQ(g::fit(fam, pr, {0, 0}, g::Control()).status, g::Status::invalid_start);
    /* log-likelihood not finite at the start */
    EXPECT_EQ(g::fit(fam, pr, {1e300}, g::Control()).status, g::Status::invalid_start);
    /* iteration cap */
    g::Control c;
    c.max_iter = 1;
    EXPECT_EQ(g::fit(fam, pr, {-20}, c).status, g::Status::iteration_limit);
    /* the hook stops the fit */
    g::Control h;
    h.hook = [](void *, int, double) { return false; };
    EXPECT_EQ(g::fit(fam, pr, {0}, h).status, g::Status::interrupted);
    /* two identical columns: the information is singular everywhere */
    std::vector<double> x(2 * n, 1.0);
    pr.designs = {g::Design{x.data(), 2, nullptr}};
    g::Result r = g::fit(fam, pr, {0, 0}, g::Control());
    EXPECT_EQ(r.status, g::Status::boundary) << r.message;
    EXPECT_NEAR(r.beta[0] + r.beta[1], std::log(1.5), 1e-8);
}

namespace {

/* Central differences of the family's own log-likelihood and gradient. */
void check_family_derivatives(g::Family &fam, double y, double e0, double e1, double tol) {
    const double eta[2] = {e0, e1};
    g::FamilyOutput out, op, om;
    ASSERT_TRUE(fam.eval(0, y, eta, 2, out)) << "y=" << y << " eta=" << e0 << "," << e1;
    g::FamilyOutput val;
    ASSERT_TRUE(fam.eval(0, y, eta, 0, val));
    EXPECT_NEAR(val.loglik, out.loglik, 1e-12 * (1 + std::fabs(out.loglik)));
    const double h = 1e-5;
    for (int k = 0; k < 2; ++k) {
        double ep[2] = {e0, e1}, em[2] = {e0, e1};
        ep[k] += h;
        em[k] -= h;
        ASSERT_TRUE(fam.eval(0, y, ep, 2, op));
        ASSERT_TRUE(fam.eval(0, y, em, 2, om));
        const double dl = (op.loglik - om.loglik) / (2 * h);
        EXPECT_NEAR(out.grad[k], dl, tol * (1 + std::fabs(dl)))
            << "gradient " << k << " y=" << y << " eta=" << e0 << "," << e1;
        for (int l = 0; l < 2; ++l) {
            const double d2 = (op.grad[l] - om.grad[l]) / (2 * h);
            EXPECT_NEAR(out.hess[k * 2 + l], d2, tol * (1 + std::fabs(d2)))
                << "hessian " << k << l << " y=" << y << " eta=" << e0 << "," << e1;
        }
    }
    EXPECT_EQ(out.hess[1], out.hess[2]);
}

} // namespace

TEST(GlmCmpFamily, DerivativesMatchCentralDifferences) {
    /* over-, equi- and under-dispersed laws, small and large means, counts
     * near and far from the mean */
    struct Case { double y, e0, e1; };
    const Case cases[] = {
        {0, -1.0, 0.0},  {3, 0.5, -0.7}, {12, 1.5, -2.0}, {1, 0.2, 0.9},
        {7, 2.0, 0.3},   {40, 3.0, -3.5}, {2, 1.0, 1.6},  {25, 2.8, -0.2},
    };
    g::CmpMeanFamily mean_fam;
    g::CmpRateFamily rate_fam;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "y=" << c.y << " eta=" << c.e0 << "," << c.e1);
        check_family_derivatives(mean_fam, c.y, c.e0, c.e1, 2e-6);
        /* the rate family at the log lambda of the same law */
        const double L = velmar::cmp::log_lambda_for_mean(std::exp(c.e0), std::exp(c.e1));
        check_family_derivatives(rate_fam, c.y, L, c.e1, 2e-6);
        /* the two parameterisations are the same law */
        g::FamilyOutput a, b;
        const double em[2] = {c.e0, c.e1}, er[2] = {L, c.e1};
        ASSERT_TRUE(mean_fam.eval(0, c.y, em, 0, a));
        ASSERT_TRUE(rate_fam.eval(0, c.y, er, 0, b));
        EXPECT_NEAR(a.loglik, b.loglik, 1e-11 * (1 + std::fabs(a.loglik)));
    }
}

TEST(GlmCmpFamily, PoissonAtNuOne) {
    /* nu = 1: both families are the Poisson law, whose score in log mu is
     * y - mu with information mu */
    g::CmpMeanFamily mean_fam;
    g::CmpRateFamily rate_fam;
    for (double y : {0.0, 1.0, 4.0, 17.0}) {
        for (double lm : {-2.0, 0.0, 1.3, 3.1}) {
            const double mu = std::exp(lm), eta[2] = {lm, 0.0};
            const double lp = y * lm - mu - std::lgamma(y + 1);
            g::FamilyOutput a, b;
            ASSERT_TRUE(mean_fam.eval(0, y, eta, 2, a));
            ASSERT_TRUE(rate_fam.eval(0, y, eta, 2, b));
            EXPECT_NEAR(a.loglik, lp, 1e-12 * (1 + std::fabs(lp)));
            EXPECT_NEAR(b.loglik, lp, 1e-12 * (1 + std::fabs(lp)));
            EXPECT_NEAR(a.grad[0], y - mu, 1e-10 * (1 + mu));
            EXPECT_NEAR(b.grad[0], y - mu, 1e-10 * (1 + mu));
            EXPECT_NEAR(a.hess[0], -mu + 0.0, 1e-9 * (1 + mu) + 1e-9 * std::fabs(y - mu));
            EXPECT_NEAR(b.hess[0], -mu, 1e-10 * (1 + mu));
        }
    }
}

TEST(GlmCmpFamily, MeanAndRateFitsReachTheSameMaximum) {
    /* over-dispersed counts, intercept-only models for both predictors:
     * the same set of laws under both parameterisations, so the same
     * maximum, reached at the same law */
    std::vector<double> y = {0, 0, 1, 1, 1, 2, 2, 3, 3, 4, 5, 7, 9, 12, 0, 1, 6, 2};
    const std::size_t n = y.size();
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.designs = {g::Design{nullptr, 1, nullptr}, g::Design{nullptr, 1, nullptr}};
    g::CmpMeanFamily mean_fam;
    g::CmpRateFamily rate_fam;
    g::Result a = g::fit(mean_fam, pr, {1.0, 0.0}, g::Control());
    ASSERT_EQ(a.status, g::Status::converged) << a.message;
    g::Result b = g::fit(rate_fam, pr, {0.5, -0.5}, g::Control());
    ASSERT_EQ(b.status, g::Status::converged) << b.message;
    EXPECT_NEAR(a.loglik, b.loglik, 1e-9);
    EXPECT_NEAR(a.beta[1], b.beta[1], 1e-6);
    EXPECT_NEAR(velmar::cmp::log_lambda_for_mean(std::exp(a.beta[0]), std::exp(a.beta[1])), b.beta[0],
                1e-6);
    /* the mean model's intercept is the log of the sample mean: the score
     * in log mu is proportional to sum (y - mu) */
    double s = 0;
    for (double v : y) s += v;
    EXPECT_NEAR(a.beta[0], std::log(s / n), 1e-8);
}

TEST(GlmCmpFamily, MeanRootFromAnyPreviousRoot) {
    /* observation 0 evaluated along a path of predictors with steps from
     * tiny to beyond the reach of the previous root's expansion, with the
     * roots predicted per observation and from the table of a shared nu:
     * at each, log lambda is the root of E[Y] = mu and the log-likelihood
     * that of the rate family at the engine's root */
    const double path[][2] = {{0.9, -1.2}, {0.9001, -1.2}, {1.0, -1.15}, {1.4, -1.0}, {1.3, -1.3},
                              {-2.0, 0.5}, {-2.0001, 0.5}, {3.5, 1.2}, {3.0, -3.0}, {3.02, -3.01},
                              {0.0, 0.0}, {5.0, 2.0}, {-6.0, -0.5}};
    for (bool shared : {false, true}) {
        g::CmpMeanFamily mean_fam;
        mean_fam.share_dispersion(shared);
        double lambda = NAN, v = NAN;
        mean_fam.record_to(&lambda, &v);
        g::CmpRateFamily rate_fam;
        for (const auto &p : path) {
            SCOPED_TRACE(testing::Message() << "shared=" << shared << " eta=" << p[0] << ","
                                            << p[1]);
            const double y = 3, mu = std::exp(p[0]), nu = std::exp(p[1]);
            g::FamilyOutput a, b;
            lambda = v = NAN;
            ASSERT_TRUE(mean_fam.eval(0, y, p, 2, a));
            const double L = std::log(lambda);
            const velmar::cmp::Moments m = velmar::cmp::moments(L, nu);
            EXPECT_LE(std::fabs(m.mean / mu - 1), 1e-13);
            EXPECT_LE(std::fabs(v / m.var - 1), 1e-12);
            const double Lr = velmar::cmp::log_lambda_for_mean(mu, nu);
            const double er[2] = {Lr, p[1]};
            ASSERT_TRUE(rate_fam.eval(0, y, er, 2, b));
            EXPECT_NEAR(a.loglik, b.loglik, 1e-12 * (1 + std::fabs(b.loglik)));
            /* the score in log mu: (y - E[Y]) mu / Var[Y] */
            const double want = b.grad[0] * mu / -b.hess[0];
            EXPECT_NEAR(a.grad[0], want, 1e-10 * (1 + std::fabs(want)));
        }
    }
}

TEST(GlmCmpFamily, SharedNuRootsOverTheRangeOfMeans) {
    /* a shared nu: every row's root started from the table of nodes in
     * log mu, means from 1e-8 to 3e4, nu from near geometric to strongly
     * under-dispersed, the rows in an order that has the table grow both
     * ways */
    const double log_nus[] = {std::log(0.02), std::log(0.3), 0.0, std::log(2.5), std::log(12.0)};
    for (double s : log_nus) {
        SCOPED_TRACE(testing::Message() << "log nu=" << s);
        g::CmpMeanFamily fam;
        fam.share_dispersion(true);
        const std::size_t n = 1500;
        std::vector<double> lambda(n, NAN), v(n, NAN);
        fam.record_to(lambda.data(), v.data());
        double worst = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = (j * 977) % n;
            const double eta[2] = {-18.4 + 28.7 * static_cast<double>(i) / n, s};
            g::FamilyOutput out;
            ASSERT_TRUE(fam.eval(i, static_cast<double>(i % 7), eta, 2, out)) << eta[0];
            const double mean = velmar::cmp::moments(std::log(lambda[i]), std::exp(s)).mean;
            worst = std::max(worst, std::fabs(mean / std::exp(eta[0]) - 1));
        }
        EXPECT_LE(worst, 1e-13);
    }
}

TEST(GlmCmpFamily, EveryObservationAsAloneWhateverTheMomentCache) {
    /* many distinct predictors (the moment cache turns itself off), then
     * runs of repeated ones (it comes back on), and so on: each
     * observation's value, gradient and Hessian are those of a family that
     * sees it alone (the rate family's to the bit) */
    const std::size_t n = 80000;
    std::vector<double> y(n), e0(n), e1(n);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const bool distinct = i < 20000 || (i >= 50000 && i < 60000);
        e0[i] = distinct ? 1 + u(gen) : 0.25 * static_cast<double>(i % 5);
        e1[i] = distinct ? -0.5 + 0.3 * u(gen) : -0.5;
        y[i] = static_cast<double>(i % 9);
    }
    g::CmpMeanFamily fam;
    g::CmpRateFamily rate;
    for (std::size_t i = 0; i < n; ++i) {
        const double eta[2] = {e0[i], e1[i]};
        g::FamilyOutput a, b, c, d;
        ASSERT_TRUE(fam.eval(i, y[i], eta, 2, a));
        ASSERT_TRUE(rate.eval(i, y[i], eta, 2, c));
        if (i % 97 != 0 && i % 5000 > 10) continue;
        g::CmpMeanFamily alone;
        g::CmpRateFamily rate_alone;
        ASSERT_TRUE(alone.eval(0, y[i], eta, 2, b));
        ASSERT_TRUE(rate_alone.eval(0, y[i], eta, 2, d));
        EXPECT_NEAR(a.loglik, b.loglik, 1e-12 * (1 + std::fabs(b.loglik))) << i;
        EXPECT_EQ(c.loglik, d.loglik) << i;
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(a.grad[k], b.grad[k], 1e-10 * (1 + std::fabs(b.grad[k]))) << i;
            EXPECT_EQ(c.grad[k], d.grad[k]) << i;
        }
        for (int k = 0; k < 4; ++k) {
            /* the third cumulants of a root's last step without a sum
             * are of first order in its residual, below 1e-7 */
            EXPECT_NEAR(a.hess[k], b.hess[k], 1e-6 * (1 + std::fabs(b.hess[k]))) << i;
            EXPECT_EQ(c.hess[k], d.hess[k]) << i;
        }
    }
}
