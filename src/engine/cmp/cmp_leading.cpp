/*
 *  The leading regime of the Conway-Maxwell-Poisson engine (cmp_sum.h),
 *  nu mu >= 1e17 and mu / nu >= 4e6: log Z and the moments from the first
 *  terms of the asymptotic expansion in 1 / (nu mu), and the normalisation
 *  relative to the mode term that the log-probabilities and tails need there.
 */
#include <cmath>

#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_lgamma.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

const double log_2pi = 1.8378770664093454836;

} // namespace

bool leading_normalise(const Params &p, Norm *norm)
{
    if (!std::isfinite(p.mu))
        return false;
    /* log Z - c(mu), c(x) = x L - nu log x!, from the leading terms and
     * Stirling's series for log mu! (c(mu) = nu mu - nu/2 (log mu + log 2 pi)
     * - nu s(mu)), with the first correction (nu^2 - 1) / (24 nu mu) */
    const double nu = p.nu, mu = p.mu;
    const double r = 0.5 * ((log_2pi + p.lm) - std::log(nu)) + nu * stirling_tail(mu) +
                     (nu * nu - 1.0) / (24.0 * p.nm);
    const double a = mode(p);
    norm->a = a;
    norm->lf_a = log_factorial(a);
    norm->t_a = a * p.L - nu * norm->lf_a;
    norm->log_s = r - term_diff(p.L, nu, mu + 1.0, a - mu);
    norm->origin = a;
    norm->lf_origin = norm->lf_a;
    return true;
}

LeadingMoments leading(const Params &p)
{
    /* log Z = nu mu - (nu - 1)/2 (log mu + log 2 pi) - log(nu) / 2 + O(1 / (nu mu)),
     * and its derivatives in L (d mu / dL = mu / nu) and nu
     * (d mu / d nu = -mu log mu / nu). */
    const double nu = p.nu, lm = p.lm, mu = p.mu;
    const double nu2 = nu * nu;
    LeadingMoments r;
    r.log_z = p.nm - (0.5 * (nu - 1.0)) * (lm + log_2pi) - 0.5 * std::log(nu);
    r.mean = mu - (nu - 1.0) / (2.0 * nu);
    r.var = mu / nu;
    r.mean_lf = mu * (lm - 1.0) + 0.5 * (lm + log_2pi) - (nu - 1.0) * lm / (2.0 * nu) +
                1.0 / (2.0 * nu);
    r.cov_ylf = mu * lm / nu + 1.0 / (2.0 * nu) - (nu - 1.0) / (2.0 * nu2);
    r.var_lf = mu * lm * lm / nu + lm / (2.0 * nu) - (nu - 2.0) * lm / (2.0 * nu2) +
               1.0 / (2.0 * nu2);
    r.k3_yyy = mu / nu2;
    r.k3_yyl = mu * (lm + 1.0) / nu2;
    r.k3_yll = mu * lm * (lm + 2.0) / nu2;
    r.k4_yyyy = mu / (nu2 * nu);
    r.k4_yyyl = mu * (lm + 2.0) / (nu2 * nu);
    return r;
}

} // namespace detail
} // namespace cmp
} // namespace velmar
