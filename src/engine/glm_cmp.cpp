/*
 *  Conway-Maxwell-Poisson families (see glm_cmp.h).  Notation for one
 *  observation: L = log lambda, s = log nu, f(y) = log y!, and the moments of
 *  the law at (L, nu): M = E[Y], V = Var[Y], C = Cov[Y, f(Y)],
 *  W = Var[f(Y)], and the third central cross moments k3_yyy, k3_yyl, k3_yll.
 *
 *  log Z is the cumulant function of the statistics T = (Y, -f(Y)) in the
 *  natural parameters (L, nu), so the derivatives of any moment are the
 *  next cumulants:
 *      dV/dL = k3_yyy,   dV/dnu = -k3_yyl,
 *      dC/dL = k3_yyl,   dC/dnu = -k3_yll.
 *  With l(L, nu) = y L - nu f(y) - log Z:
 *      l_L = y - M, l_nu = E f - f(y), l_LL = -V, l_Lnu = C, l_nunu = -W.
 */
#include "glm_cmp.h"

#include <cmath>
#include <cstddef>

#include "cmp.h"
#include "fp_exact.h"

namespace velmar {
namespace glm {

namespace {

bool valid_count(double y) {
    return y >= 0 && std::isfinite(y) && y == std::floor(y);
}

bool finite_moments(const cmp::Moments &m, bool third) {
    bool ok = std::isfinite(m.log_z) && std::isfinite(m.mean) && std::isfinite(m.var) &&
              std::isfinite(m.mean_lf) && std::isfinite(m.cov_ylf) && std::isfinite(m.var_lf) &&
              m.var > 0;
    if (third)
        ok = ok && std::isfinite(m.k3_yyy) && std::isfinite(m.k3_yyl) && std::isfinite(m.k3_yll);
    return ok;
}

} // namespace

bool CmpRateFamily::eval(std::size_t, double y, const double *eta, int order,
                         FamilyOutput &out) {
    const double L = eta[0], nu = std::exp(eta[1]);
    if (!valid_count(y) || !std::isfinite(L) || !(nu > 0) || !std::isfinite(nu)) return false;
    const double fy = std::lgamma(y + 1);
    if (order < 2) {
        const double lz = cmp::log_z(L, nu);
        if (!std::isfinite(lz)) return false;
        out.loglik = y * L - nu * fy - lz;
        return std::isfinite(out.loglik);
    }
    const cmp::Moments m = cmp::moments(L, nu);
    if (!finite_moments(m, false)) return false;
    out.loglik = y * L - nu * fy - m.log_z;
    const double l_nu = m.mean_lf - fy;
    out.grad[0] = y - m.mean;
    out.grad[1] = nu * l_nu;
    out.hess[0] = -m.var;
    out.hess[1] = out.hess[2] = nu * m.cov_ylf;
    out.hess[3] = -nu * nu * m.var_lf + nu * l_nu;
    return std::isfinite(out.loglik);
}

double cmp_log_lambda(double log_mu, double log_nu) {
    return cmp::log_lambda_for_mean(std::exp(log_mu), std::exp(log_nu));
}

/*  With L = L(m, nu) the root of M(L, nu) = mu = e^m:
 *      L_m = mu / V,  L_nu = C / V,
 *      L_mm = mu / V - mu^2 k3_yyy / V^3,
 *      L_mnu = -(mu / V^2) (k3_yyy C / V - k3_yyl),
 *      L_nunu = (C' V - C V') / V^2, with C' = k3_yyl C / V - k3_yll and
 *               V' = k3_yyy C / V - k3_yyl (total derivatives in nu at fixed m).
 *  Then for l(m, nu) = l(L(m, nu), nu), with r = y - M:
 *      l_m = r L_m,  l_nu = r L_nu + (E f - f(y)),
 *      l_mm = -V L_m^2 + r L_mm = -mu^2 / V + r L_mm,
 *      l_mnu = -V L_m L_nu + C L_m + r L_mnu = r L_mnu,
 *      l_nunu = -V L_nu^2 + 2 C L_nu - W + r L_nunu = C^2 / V - W + r L_nunu,
 *  and the chain rule to s = log nu.  r is taken from the computed M rather
 *  than mu so that the gradient is that of the log-likelihood as evaluated. */
bool CmpMeanFamily::eval(std::size_t, double y, const double *eta, int order,
                         FamilyOutput &out) {
    const double mu = std::exp(eta[0]), nu = std::exp(eta[1]);
    if (!valid_count(y) || !(mu > 0) || !std::isfinite(mu) || !(nu > 0) || !std::isfinite(nu))
        return false;
    const double L = cmp::log_lambda_for_mean(mu, nu);
    if (!std::isfinite(L)) return false;
    const double fy = std::lgamma(y + 1);
    if (order < 2) {
        const double lz = cmp::log_z(L, nu);
        if (!std::isfinite(lz)) return false;
        out.loglik = y * L - nu * fy - lz;
        return std::isfinite(out.loglik);
    }
    const cmp::Moments m = cmp::moments(L, nu);
    if (!finite_moments(m, true)) return false;
    out.loglik = y * L - nu * fy - m.log_z;
    const double V = m.var, C = m.cov_ylf, r = y - m.mean;
    const double Lm = mu / V, Lnu = C / V;
    const double Lmm = mu / V - mu * mu * m.k3_yyy / (V * V * V);
    const double Lmnu = -(mu / (V * V)) * (m.k3_yyy * C / V - m.k3_yyl);
    const double dC = m.k3_yyl * C / V - m.k3_yll;
    const double dV = m.k3_yyy * C / V - m.k3_yyl;
    const double Lnunu = (dC * V - C * dV) / (V * V);
    const double l_nu = r * Lnu + (m.mean_lf - fy);
    out.grad[0] = r * Lm;
    out.grad[1] = nu * l_nu;
    out.hess[0] = -mu * mu / V + r * Lmm;
    out.hess[1] = out.hess[2] = nu * r * Lmnu;
    out.hess[3] = nu * nu * (C * C / V - m.var_lf + r * Lnunu) + nu * l_nu;
    return std::isfinite(out.loglik);
}

} // namespace glm
} // namespace velmar
