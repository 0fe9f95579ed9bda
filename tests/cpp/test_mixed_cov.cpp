/*
 *  Structured covariances of random-effect terms (engine/mixed_cov.h): each
 *  structure's Sigma against its closed form, its Cholesky factor's exact
 *  derivatives against central differences of the factor, and the Laplace
 *  gradient of a Poisson mixed model with one structured term (three
 *  columns per group, an indicator of the time) against central
 *  differences of the value, for each structure, beside an unstructured
 *  (lme4) term in the same design.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/glm.h"
#include "engine/mixed.h"
#include "engine/mixed_cov.h"
#include "poisson_family.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

using velmar_test::PoissonFamily;

// The closed forms below read theta as log standard deviations first (one per column, or a single
// shared one), then whatever sets the correlations.
struct Case {
    mx::CovStructure s;
    std::vector<double> theta;   /* the term's parameters */
};

// Parameters for n columns, with n of 2, 3 and 4 in use. The toep, cs and diag vectors change
// length with n, while ar1, ou and exp have two parameters at any size.
std::vector<Case> cases(std::size_t n)
{
    std::vector<double> toep = {-0.3, 0.2, 0.1};
    for (std::size_t k = 1; k < n; ++k) toep.push_back(0.4 / k - 0.1);
    // Trims or pads to n log standard deviations and n - 1 lag parameters. At n = 3 the five
    // values already fit; at n = 2 the fourth is cut, leaving 0.1 as the lag parameter; at n = 4
    // the first 0.3 serves as the fourth log standard deviation and 0.05 is added for lag 3.
    toep.resize(2 * n - 1, 0.05);
    std::vector<double> cs = {-0.3, 0.2, 0.1};
    // At n = 2 this drops 0.1 and at n = 4 it adds -0.2, so the 0.7 pushed next sits at theta[n],
    // where the correlation is read. The diag case takes the first n values and leaves the 0.7
    // out.
    cs.resize(n, -0.2);
    cs.push_back(0.7);
    return {{mx::CovStructure::cs, cs},
            {mx::CovStructure::ar1, {-0.2, 0.8}},
            {mx::CovStructure::ou, {0.1, -0.4}},
            {mx::CovStructure::toep, toep},
            {mx::CovStructure::exp, {-0.1, 0.3}},
            {mx::CovStructure::diag, std::vector<double>(cs.begin(), cs.begin() + static_cast<long>(n))}};
}

// A term of one group; the mixed-model fixture overwrites groups afterwards. Only ou and exp get
// coordinates, since the other structures depend on column positions alone.
mx::CovTerm term(mx::CovStructure s, std::size_t n)
{
    mx::CovTerm t;
    t.structure = s;
    t.nc = n;
    t.groups = 1;
    if (s == mx::CovStructure::ou || s == mx::CovStructure::exp) {
        t.dim = 1;
        // Uneven spacing: 0, 0.6, 1.4, 2.4. With equal gaps, a structure that used the column lag
        // in place of the distance could differ from the right one by no more than a rescaling.
        for (std::size_t i = 0; i < n; ++i) t.coords.push_back(0.5 * i + 0.1 * i * i);
    }
    return t;
}

TEST(MixedCov, SigmaClosedForms)
{
    const std::size_t n = 3;
    for (const Case &c : cases(n)) {
        const mx::CovTerm t = term(c.s, n);
        std::vector<double> S;
        mx::cov_sigma(t, c.theta.data(), S, nullptr);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // cs, toep and diag have a log standard deviation per column; the others share
                // theta[0] across all columns.
                const bool het = c.s == mx::CovStructure::cs || c.s == mx::CovStructure::toep ||
                                 c.s == mx::CovStructure::diag;
                const double si = std::exp(c.theta[het ? i : 0]), sj = std::exp(c.theta[het ? j : 0]);
                const double lag = std::fabs(double(i) - double(j));
                const double dt = std::fabs(t.coords.empty() ? 0 : t.coords[i] - t.coords[j]);
                double r = 1;
                if (i != j) switch (c.s) {
                    case mx::CovStructure::cs:
                        // A logistic curve stretched over (-0.5, 1), the range in which a 3 by 3
                        // compound-symmetric correlation is positive definite. The constants hold
                        // for n = 3 only; theta 0.7 gives about 0.502.
                        r = 1.5 / (1 + std::exp(-c.theta[n])) - 0.5;
                        break;
                    case mx::CovStructure::ar1:
                        // The parameter 0.8 maps to 0.8 / sqrt(1 + 0.8^2), about 0.625, which
                        // stays inside (-1, 1) for any real parameter; lag 2 squares it to about
                        // 0.390.
                        r = std::pow(0.8 / std::sqrt(1.64), lag);
                        break;
                    case mx::CovStructure::ou:
                        // Here the second parameter is the log of a decay rate, whereas in exp
                        // below it is the log of a range that divides the distance.
                        r = std::exp(-std::exp(-0.4) * dt);
                        break;
                    case mx::CovStructure::exp:
                        r = std::exp(-dt / std::exp(0.3));
                        break;
                    case mx::CovStructure::diag:
                        r = 0;
                        break;
                    case mx::CovStructure::toep: {
                        // Lag k reads theta[n + k - 1]: for n = 3, lag 1 takes theta[3] = 0.3 and
                        // gives 0.3 / sqrt(1.09), about 0.287. lag is at least 1 here because i !=
                        // j, so the index never falls back among the standard deviations.
                        const double ck = c.theta[n + static_cast<std::size_t>(lag) - 1];
                        r = ck / std::sqrt(1 + ck * ck);
                        break;
                    }
                    }
                EXPECT_NEAR(S[j * n + i], si * sj * r, 1e-15) << static_cast<int>(c.s) << " " << i << " " << j;
            }
    }
}

// Ties the factor to cov_sigma through L L' = Sigma first, then checks dL against differences of
// the factor itself, so an error in either the factor or its derivatives shows up separately.
TEST(MixedCov, FactorDerivatives)
{
    for (std::size_t n : {2, 4}) {
        for (const Case &c : cases(n)) {
            const mx::CovTerm t = term(c.s, n);
            std::vector<double> L, dL, S;
            ASSERT_TRUE(mx::cov_factor(t, c.theta.data(), L, &dL));
            mx::cov_sigma(t, c.theta.data(), S, nullptr);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double v = 0;
                    // L is stored by columns, so L[k * n + i] is row i of column k and the sum
                    // over k is entry (i, j) of L L'.
                    for (std::size_t k = 0; k < n; ++k) v += L[k * n + i] * L[k * n + j];
                    EXPECT_NEAR(v, S[j * n + i], 1e-14);
                    if (j > i) {
                        // Entries above the diagonal must be exactly zero, not merely small.
                        EXPECT_EQ(L[j * n + i], 0.0);
                    }
                }
            const std::size_t np = mx::cov_parameters(c.s, n);
            // dL holds one n by n matrix per parameter, one after another; entry k of parameter p
            // is at p * n * n + k.
            ASSERT_EQ(dL.size(), np * n * n);
            for (std::size_t p = 0; p < np; ++p) {
                const double h = 1e-5;
                std::vector<double> tp = c.theta, tm = c.theta, Lp, Lm;
                tp[p] += h;
                tm[p] -= h;
                ASSERT_TRUE(mx::cov_factor(t, tp.data(), Lp, nullptr));
                ASSERT_TRUE(mx::cov_factor(t, tm.data(), Lm, nullptr));
                for (std::size_t k = 0; k < n * n; ++k)
                    EXPECT_NEAR(dL[p * n * n + k], (Lp[k] - Lm[k]) / (2 * h), 1e-8)
                        << "structure " << static_cast<int>(c.s) << " n " << n << " parameter " << p;
            }
        }
    }
}

/* Groups of three times, two observations at each, a covariate; the
 * structured term's effects first (group by group, three per group), then
 * a random intercept of a second grouping factor (lme4's map, theta index
 * last). */
struct Fixture {
    std::size_t ng, nc = 3, n2 = 4, n;
    std::vector<double> y, x;
    g::Problem pr;
    mx::RandomDesign re;
    // Seven groups give 42 rows, 21 structured effects and 4 intercepts, so q = 25. pr keeps
    // pointers into this object's own vectors, so a copied Fixture would still point at the
    // storage of the one it was copied from.
    explicit Fixture(mx::CovStructure s, std::size_t groups = 7) : ng(groups), n(groups * 3 * 2)
    {
        const std::size_t np = mx::cov_parameters(s, nc);
        const std::size_t q1 = ng * nc;
        re.q = q1 + n2;
        re.n_theta = np + 1;
        x.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            // Rows run in pairs per time and six per group. Row 9 is group 1, time 1: its
            // structured effect is 1 * 3 + 1 = 4, its second effect 21 + 9 % 4 = 22, and its y is
            // 66 % 5 + 2 = 3.
            const std::size_t grp = i / (2 * nc), tm = (i / 2) % nc;
            y.push_back(static_cast<double>((i * 7 + 3) % 5) + (tm == 1 ? 2 : 0));
            x[i] = 1;
            x[n + i] = std::cos(0.7 * i);
            // The offset is recorded before the row's two entries are added, so it marks their
            // start; the push after the loop closes the last column.
            re.zt_p.push_back(static_cast<int>(re.zt_i.size()));
            re.zt_i.push_back(static_cast<int>(grp * nc + tm));
            re.zt_x.push_back(1.0);
            re.zt_i.push_back(static_cast<int>(q1 + i % n2));
            re.zt_x.push_back(1.0);
        }
        re.zt_p.push_back(static_cast<int>(re.zt_i.size()));
        /* Lambdat: each group's upper triangle, then the diagonal of the
         * second term */
        re.lt_p.push_back(0);
        for (std::size_t col = 0; col < re.q; ++col) {
            if (col < q1) {
                // Integer division finds the first column of the group: column 4 gives g0 = 3,
                // hence entries in rows 3 and 4.
                const std::size_t g0 = col / nc * nc;
                for (std::size_t r = g0; r <= col; ++r) {
                    re.lt_i.push_back(static_cast<int>(r));
                    // The same index for the whole triangle, so it does not tell the entries
                    // apart; the CovTerm added below describes their structure.
                    re.lind.push_back(0);
                }
            } else {
                re.lt_i.push_back(static_cast<int>(col));
                re.lind.push_back(static_cast<int>(np));
            }
            re.lt_p.push_back(static_cast<int>(re.lt_i.size()));
        }
        mx::CovTerm t = term(s, nc);
        t.groups = ng;
        re.structured.push_back(t);
        pr.n = n;
        // Taken only after the loop has finished growing y, since a later push_back could move its
        // storage.
        pr.y = y.data();
        g::Design d;
        d.x = x.data();
        d.p = 2;
        pr.designs = {d};
    }
};

TEST(MixedCov, LaplaceGradientAgainstDifferences)
{
    for (const Case &c : cases(3)) {
        Fixture f(c.s);
        PoissonFamily fam;
        mx::Model model(fam, f.pr, f.re, 2);
        std::vector<double> phi = {0.4, -0.2};
        phi.insert(phi.end(), c.theta.begin(), c.theta.end());
        // phi is ordered as the two mean coefficients, the structured parameters, then the second
        // term's theta, matching the index np used in lind.
        phi.push_back(0.6);
        double v;
        std::vector<double> grad;
        ASSERT_TRUE(model.objective(phi.data(), 1, v, &grad)) << static_cast<int>(c.s);
        ASSERT_EQ(grad.size(), phi.size());
        for (std::size_t j = 0; j < phi.size(); ++j) {
            const double h = 1e-5;
            std::vector<double> p = phi;
            double vp, vm;
            p[j] = phi[j] + h;
            ASSERT_TRUE(model.objective(p.data(), 1, vp, nullptr));
            p[j] = phi[j] - h;
            ASSERT_TRUE(model.objective(p.data(), 1, vm, nullptr));
            // The tolerance grows with the gradient. Dividing by 2e-5 magnifies errors in the
            // value: 1e-12 in a difference becomes 5e-8 in the slope.
            EXPECT_NEAR(grad[j], (vp - vm) / (2 * h), 2e-6 * (1 + std::fabs(grad[j])))
                << "structure " << static_cast<int>(c.s) << " parameter " << j;
        }
    }
}

/* The structured gradient's sums on several threads (several blocks of
 * observations): the same bits. */
TEST(MixedCov, SameBitsOnAnyNumberOfThreads)
{
    for (const Case &c : cases(3)) {
        // 2000 groups of six rows make 12000 observations.
        Fixture f(c.s, 2000);
        PoissonFamily fam;
        std::vector<double> phi = {0.4, -0.2};
        phi.insert(phi.end(), c.theta.begin(), c.theta.end());
        phi.push_back(0.6);
        double v1, v4;
        std::vector<double> g1, g4;
        mx::Model m1(fam, f.pr, f.re, 1), m4(fam, f.pr, f.re, 4);
        ASSERT_TRUE(m1.objective(phi.data(), 1, v1, &g1));
        ASSERT_TRUE(m4.objective(phi.data(), 1, v4, &g4));
        // Exact equality on purpose: floating-point sums depend on their order, so a split that
        // varied with the thread count could change the last bits.
        EXPECT_EQ(v1, v4);
        EXPECT_EQ(g1, g4);
    }
}

/* A fit with one parameter held (profiles): it stays at its start, the
 * others reach a point where their gradient vanishes, and the held fit's
 * value is below the free one's. */
TEST(MixedCov, FitWithAParameterHeld)
{
    /* a random intercept per group of six, over-dispersed counts */
    const std::size_t n = 48, q = 8;
    std::vector<double> y(n), x(2 * n);
    g::Problem pr;
    mx::RandomDesign re;
    re.q = q;
    re.n_theta = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Odd rows get an extra 0, 1 or 2 depending on the group: row 13, in group 2, has 66 % 4 +
        // 2 * 1 = 4.
        y[i] = static_cast<double>((i * 5 + 1) % 4 + (i / 6) % 3 * (i % 2));
        x[i] = 1;
        x[n + i] = std::cos(0.9 * i);
        re.zt_p.push_back(static_cast<int>(i));
        re.zt_i.push_back(static_cast<int>(i / 6));
        re.zt_x.push_back(1.0);
    }
    re.zt_p.push_back(static_cast<int>(n));
    for (std::size_t j = 0; j <= q; ++j) re.lt_p.push_back(static_cast<int>(j));
    for (std::size_t j = 0; j < q; ++j) {
        re.lt_i.push_back(static_cast<int>(j));
        re.lind.push_back(0);
    }
    pr.n = n;
    pr.y = y.data();
    g::Design d;
    d.x = x.data();
    d.p = 2;
    pr.designs = {d};
    PoissonFamily fam;
    mx::Model model(fam, pr, re, 1);
    // Ordered as intercept, slope, theta, so the held indices 1 and 2 below are the slope and the
    // random intercept's theta.
    const std::vector<double> start = {0.4, 0.0, 0.5};
    mx::Control ctl;
    const mx::Result free_fit = mx::fit(model, start, ctl);
    ASSERT_EQ(free_fit.status, g::Status::converged);
    for (std::size_t j : {1, 2}) {
        std::vector<double> st = start;
        // Holds the parameter 0.3 away from its free estimate. At the estimate itself the held and
        // free fits would coincide, and the last two checks of the loop could not pass.
        st[j] = (j == 1 ? free_fit.beta[1] : free_fit.theta[0]) + 0.3;
        // Clears the flag left by the previous pass, so exactly one parameter is held each time.
        ctl.held.assign(start.size(), 0);
        ctl.held[j] = 1;
        const mx::Result r = mx::fit(model, st, ctl);
        ASSERT_EQ(r.status, g::Status::converged) << j;
        std::vector<double> phi = r.beta;
        phi.insert(phi.end(), r.theta.begin(), r.theta.end());
        EXPECT_EQ(phi[j], st[j]);
        double v;
        std::vector<double> grad;
        ASSERT_TRUE(model.objective(phi.data(), 1, v, &grad));
        for (std::size_t k = 0; k < phi.size(); ++k) {
            if (k != j) {
                EXPECT_LT(std::fabs(grad[k]), 1e-5) << j << " " << k;
            }
        }
        // A clearly nonzero slope in the held direction shows that holding the parameter, not a
        // shared optimum, stopped it there.
        EXPECT_GT(std::fabs(grad[j]), 1e-3);
        EXPECT_LT(r.loglik, free_fit.loglik);
    }
}

TEST(MixedCov, MapRefusesEntriesOutsideTheBlocks)
{
    Fixture f(mx::CovStructure::ar1);
    /* an entry of the structured rows in the second term's column */
    f.re.lt_i[f.re.lt_p[f.re.q - 1]] = 0;
    // init returns null on success and something else on refusal. Both broken designs go through
    // the same map object.
    mx::LambdaMap map;
    EXPECT_NE(map.init(f.re), nullptr);
    Fixture h(mx::CovStructure::cs);
    // The term now claims one column for each of 7 groups, while the pattern still has triangles
    // three columns wide over 21 rows.
    h.re.structured[0].nc = 1;
    EXPECT_NE(map.init(h.re), nullptr);
}

} // namespace
