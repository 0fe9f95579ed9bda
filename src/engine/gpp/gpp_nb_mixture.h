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
 *  keeps their relative error to a few eps times their log.  The number of
 *  terms grows with c, so the sum serves where few summands make the law
 *  (small theta), which is where the inversion's integrand does not
 *  concentrate.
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
 * where c exceeds mixture_max_c, the terms run past mixture_max_terms, b
 * exceeds 1e300 (1 / (1 + b) subnormal) or theta is subnormal. */
double log_prob_mixture(double y, double theta, double a, double b);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_NB_MIXTURE_H */
