/*
 *  The compound law as a Poisson mixture of negative binomial laws.  The
 *  summands' generating function is G(z) = (P(z) - p0) / (1 - p0), P the
 *  negative binomial generating function with size a and scale b, p0 = P(0)
 *  = (1 + b)^-a, so that e^(theta (G(z) - 1)) = e^(c (P(z) - 1)) with c =
 *  theta / (1 - p0): N is a Poisson(c) number of negative binomial summands,
 *  zeros included, and
 *
 *      P(N = y) = sum_{j >= 1} e^-c c^j / j! nb(y; j a, b)     (y >= 1),
 *
 *  a sum of positive terms, with nb(y; s, b) = Gamma(y + s) / (Gamma(s) y!)
 *  (1 + b)^-s (b / (1 + b))^y.  At a = 0 the law is nb(y; theta / log(1 + b),
 *  b) itself.  The negative binomial terms are formed by Loader's
 *  saddlepoint expansion (Stirling's error terms and the deviance bd0), which
 *  keeps their relative error to a few eps times their log; so do the
 *  Poisson weights, in the same form.  The terms are summed outward from the
 *  largest, so their number grows with the spread of the number of summands
 *  given y (at most about sqrt(c)), and the sum serves where few summands
 *  make the law (small theta), which is where the inversion's integrand does
 *  not concentrate.
 *
 *  Derivatives: the terms are positive, so with weights w_j = T_j / P(N = y)
 *  and the per-term derivatives of log T_j,
 *
 *      d log P / dp     = E_w[d_p log T],
 *      d2 log P / dp dq = E_w[d_pq log T] + Cov_w(d_p log T, d_q log T),
 *
 *  in closed form in j (c = theta / (1 - (1 + b)^-a) depends on every
 *  parameter).  At a = 0 the law is the negative binomial law with size r =
 *  theta / log(1 + b); its derivatives in a there are the limits a -> 0,
 *  from the expansion of K in a to second order: moments of log u under the
 *  negative binomial's own generating function, that is polygammas of y + r
 *  and r.
 */
#ifndef VELMAR_ENGINE_GPP_NB_MIXTURE_H
#define VELMAR_ENGINE_GPP_NB_MIXTURE_H

namespace velmar {
namespace gpp {

/* The largest c the sum is run at; and the most terms. */
constexpr double mixture_max_c = 1e4;
constexpr int mixture_max_terms = 100000;

/* log nb(y; s, b) for whole y >= 0, s > 0, b > 0. */
double log_nb(double y, double s, double b);

/* log P(N = y) for whole y >= 1, theta > 0, a >= 0, b > 0 (finite); NaN
 * where c exceeds max_c, the terms run past mixture_max_terms, b
 * exceeds 1e300 (1 / (1 + b) subnormal) or theta is subnormal. */
double log_prob_mixture(double y, double theta, double a, double b,
                        double max_c = mixture_max_c);

/* The largest c the density's last resort runs the sum at (gpp_dist.h):
 * about 18 sqrt(c) terms, within mixture_max_terms. */
constexpr double mixture_fallback_max_c = 2.5e7;

/* log P(N = y) as value and, at order >= 1, its gradient grad[3] and
 * Hessian hess[6] (packed as gpp_deriv.h's hess_index) in (log theta, a,
 * log b), or (log theta, log a, log b) with log_shape (a > 0), from the same
 * sum; the value is log_prob_mixture's, bit for bit.  False where that is
 * NaN or a derivative is not finite. */
bool log_prob_mixture_derivs(double y, double theta, double a, double b, bool log_shape,
                             int order, double &value, double grad[3], double hess[6]);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_NB_MIXTURE_H */
