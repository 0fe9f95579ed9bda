/* The mean family at a shared nu, whose rows take log lambda and the
 * moments from the interpolants of the table of nodes in log mu
 * (cmp_mean_table.cpp): against the sums at the engine's root, on both
 * sides of the cells' check, and the same bits whatever the rows seen
 * before. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_family.h"

namespace g = velmar::glm;
namespace cmp = velmar::cmp;

namespace {

struct TableCase {
    double nu, log_mu; /* the rows' log mu spread over one unit about log_mu */
    /* the Hessian's error: the interpolants', or where the cells fail
     * that of the third cumulants of a root's last step without a sum, of
     * first order in its residual (below 1e-7), which W and k3_yll in the
     * entry in log nu twice carry at some 1e-5 of its scale */
    double hess_tol;
    const char *what;
};

/* Over-dispersed fits at means 3 to 3e4 (wide laws and the quadrature),
 * the Poisson law from tiny means on, under-dispersion; and laws whose
 * mass steps from one count to the next (large nu at small means), where
 * the interpolants fail their check and the rows are solved one by one. */
const TableCase table_cases[] = {
    {4.2e-5, std::log(3e4), 1e-11, "wide, mean 3e4"},
    {4.2e-4, std::log(3e3), 1e-11, "wide, mean 3e3"},
    {4.1e-3, std::log(300.0), 1e-11, "wide, mean 300"},
    {0.041, std::log(30.0), 1e-11, "wide, mean 30"},
    {0.19, std::log(3.0), 1e-11, "direct, mean 3"},
    {0.3, std::log(2e3), 1e-11, "quadrature, mean 2e3"},
    {1.0, std::log(1e-3), 1e-11, "Poisson, mean 1e-3"},
    {1.0, std::log(1e4), 1e-11, "Poisson, mean 1e4"},
    {2.5, std::log(5.0), 1e-11, "under-dispersed"},
    {5.0, 0.0, 1e-4, "nu 5 about mean 1 (cells fail)"},
    {20.0, 0.5, 1e-4, "nu 20 about mean 1.6 (cells fail)"}};

} // namespace

TEST(CmpMeanTable, RowsAsTheSumsAtTheRootOnEitherSideOfTheCheck) {
    for (const TableCase &c : table_cases) {
        SCOPED_TRACE(c.what);
        const double s = std::log(c.nu);
        const std::size_t n = 160;
        /* one block of a pass over enough rows to interpolate */
        const std::size_t rows = g::CmpMeanFamily::interpolate_rows;
        g::CmpMeanFamily fam;
        fam.share_dispersion(true);
        std::vector<double> lambda(rows, NAN), var(rows, NAN);
        fam.record_to(lambda.data(), var.data());
        fam.begin_pass(rows, 1);
        fam.begin_block(0, 0);
        double worst_ll = 0, worst_g = 0, worst_h = 0, worst_mean = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double m = c.log_mu - 0.5 + static_cast<double>(i) / n;
            const double mu = std::exp(m), eta[2] = {m, s};
            const double y = std::floor(mu * (0.5 + static_cast<double>(i % 7) / 4));
            g::FamilyOutput out;
            ASSERT_TRUE(fam.eval(i, y, eta, 2, out)) << m;
            /* the sums at the engine's bracketed root */
            const double L = cmp::log_lambda_for_mean(mu, c.nu);
            const cmp::Moments e = cmp::moments(L, c.nu);
            const double fy = std::lgamma(y + 1), r = y - e.mean, V = e.var, C = e.cov_ylf;
            const double ll = y * L - c.nu * fy - e.log_z;
            const double g0 = r * mu / V, g1 = c.nu * (r * C / V + e.mean_lf - fy);
            const double Lmm = mu / V - mu * mu * e.k3_yyy / (V * V * V);
            const double h0 = -mu * mu / V + r * Lmm;
            /* each against the size of its terms: y L, nu log y! and log Z
             * for the log-likelihood; y and E[Y] times mu / V, and nu E f
             * and nu log y!, for the score; mu^2 / V and r L_mm */
            const double ll_scale = std::fabs(y * L) + c.nu * fy + std::fabs(e.log_z) + 1;
            worst_ll = std::fmax(worst_ll, std::fabs(out.loglik - ll) / ll_scale);
            worst_g = std::fmax(worst_g, std::fabs(out.grad[0] - g0) / ((y + mu) * mu / V));
            worst_g = std::fmax(worst_g, std::fabs(out.grad[1] - g1) /
                                             (c.nu * (std::fabs(e.mean_lf) + fy) + 1));
            worst_h = std::fmax(worst_h, std::fabs(out.hess[0] - h0) /
                                             (mu * mu / V + std::fabs(r * Lmm)));
            /* in log nu twice: C, W and the third cumulants in nu */
            const double dC = e.k3_yyl * C / V - e.k3_yll, dV = e.k3_yyy * C / V - e.k3_yyl;
            const double Lnn = (dC * V - C * dV) / (V * V), nu2 = c.nu * c.nu;
            const double h3 = nu2 * (C * C / V - e.var_lf + r * Lnn) + g1;
            worst_h = std::fmax(worst_h, std::fabs(out.hess[3] - h3) /
                                             (nu2 * (C * C / V + e.var_lf + std::fabs(r * Lnn)) +
                                              std::fabs(g1) + 1e-300));
            /* the root: lambda against the engine's, as the relative error
             * of the mean it implies, (V / M) dlambda / lambda, beside the
             * rounding of lambda itself (lambda near 1 at small nu) */
            const double dl = std::fabs(lambda[i] / std::exp(L) - 1);
            worst_mean = std::fmax(worst_mean, dl / (1e-13 * mu / V + 8e-16));
            EXPECT_LE(std::fabs(var[i] / V - 1), 1e-11) << m;
        }
        EXPECT_LE(worst_ll, 1e-13);
        EXPECT_LE(worst_g, 1e-11);
        EXPECT_LE(worst_h, c.hess_tol);
        EXPECT_LE(worst_mean, 1.0);
    }
}

TEST(CmpMeanTable, ARowTheSameBitsWhateverRowsCameBefore) {
    /* a row's values depend on its log mu and nu alone: in a family that
     * has seen no other row, and in one whose table grew from rows far
     * below and far above it, in either order */
    const double log_nus[] = {std::log(4.2e-5), std::log(0.041), 0.0, std::log(20.0)};
    for (double s : log_nus) {
        SCOPED_TRACE(s);
        for (double m : {-3.1, 0.37, 2.2, 6.9, 10.31}) {
            const double eta[2] = {m, s}, y = std::floor(std::exp(m));
            const std::size_t rows = g::CmpMeanFamily::interpolate_rows;
            g::CmpMeanFamily alone;
            alone.share_dispersion(true);
            alone.begin_pass(rows, 1);
            alone.begin_block(0, 0);
            g::FamilyOutput a;
            ASSERT_TRUE(alone.eval(0, y, eta, 2, a));
            for (int order = 0; order < 2; ++order) {
                g::CmpMeanFamily busy;
                busy.share_dispersion(true);
                busy.begin_pass(rows, 1);
                busy.begin_block(0, 0);
                g::FamilyOutput b, junk;
                for (double other : {-8.0, m - 0.2, m + 0.3, 12.0}) {
                    const double o[2] = {order == 0 ? other : -other + 4, s};
                    busy.eval(0, 1, o, 2, junk);
                }
                ASSERT_TRUE(busy.eval(0, y, eta, 2, b));
                EXPECT_EQ(std::memcmp(&a.loglik, &b.loglik, sizeof a.loglik), 0) << m;
                EXPECT_EQ(std::memcmp(a.grad, b.grad, 2 * sizeof(double)), 0) << m;
                EXPECT_EQ(std::memcmp(a.hess, b.hess, 4 * sizeof(double)), 0) << m;
            }
        }
    }
}
