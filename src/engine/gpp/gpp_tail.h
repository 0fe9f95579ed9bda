/*
 *  Bounds on the tails of the compound Poisson law from its cumulant
 *  generating function, for counts beyond the reach of the recursion
 *  (gpp_log_probs.h): where the bound shows the tail to be negligible, the
 *  distribution function is known there to double precision without it.
 */
#ifndef VELMAR_ENGINE_GPP_TAIL_H
#define VELMAR_ENGINE_GPP_TAIL_H

namespace velmar {
namespace gpp {

/* An upper bound on log P(N > k) for whole k >= 0 at theta > 0, a >= 0,
 * b > 0 (all finite); 0 where it says nothing, NaN outside the domain. */
double log_upper_tail_bound(double k, double theta, double a, double b);

/* An upper bound on log P(N <= k), the same way at t < 0: -theta at k = 0,
 * 0 where it says nothing (k at or beyond the mean), NaN outside the
 * domain. */
double log_lower_tail_bound(double k, double theta, double a, double b);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_TAIL_H */
