/*
 *  The compound law's density and distribution function at one count for a
 *  regular parameter set (kind() in gpp_log_probs.h), as the package's dgpp
 *  and pgpp give them: each value by the method that is accurate there, NaN
 *  where none is.
 *
 *  Densities are gpp::log_prob (gpp_saddle.h) up to max_count.  Beyond it
 *  the probability (not its log) is 0 where Chernoff's bound (gpp_tail.h)
 *  puts P(N > max_count) below 2^-1075, else NaN.
 *
 *  Tails, at whole k >= 0: at a = 0 (a log(1 + b) below 1e-290) the
 *  negative binomial law's own (gpp_mixture_tail.h), where its continued
 *  fraction converges; else where Chernoff's bounds (on either tail) show a
 *  tail to round to 0 (or the other to 1) in what is asked, that; at k = 0,
 *  e^-theta and 1 - e^-theta; at small counts with few summands (k < recursion_below,
 *  theta <= recursion_theta) the lower tail is the sum of the recursion's
 *  probabilities (gpp_log_probs.h), and the upper its complement where the
 *  lower is at most 1/2; elsewhere, and for the upper tail beyond the
 *  median, the inversion of the tail's generating function with the
 *  mixture of negative binomial tails as its fallback (gpp::log_tail); last,
 *  for k up to recursion_fallback, the recursion's sum where its complement
 *  is accurate, or its sum beyond k for an upper tail past the median; and
 *  where all fail but a bound puts a tail below 1e-300, the plain limits.
 *  Densities past every method: the mixture sum at up to
 *  mixture_fallback_max_c summands on average.
 */
#ifndef VELMAR_ENGINE_GPP_DIST_H
#define VELMAR_ENGINE_GPP_DIST_H

namespace velmar {
namespace gpp {

/* log P(N = x) at whole x >= 0; give_log: the caller wants the logarithm
 * (beyond max_count only the probability is known, where it is 0). */
double log_density_at(double x, double theta, double a, double b, bool give_log);

/* log P(N <= k) (upper false) or log P(N > k) at whole k >= 0; give_log as
 * above (near 0 the logarithm of a tail asks more than the tail does). */
double log_distribution_at(double k, double theta, double a, double b, bool upper, bool give_log);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_DIST_H */
