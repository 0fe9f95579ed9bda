/*
 *  The compound law's tails at every count 0..K of one parameter set from
 *  one table of the recursion (gpp_log_probs.h), for a distribution function
 *  asked at many counts of the same law (pgpp(0:(n - 1), ...)): K^2 / 2
 *  terms once rather than one inversion per count.
 *
 *  The lower tail at k is the running sum of P_0 .. P_k, the upper tail at
 *  k the sum of P_(k+1) .. P_K added to the upper tail at K, which
 *  log_distribution_at (gpp_dist.h) gives; both are sums of positive terms,
 *  accurate to their own size.  Each tail is read from the sum that is at
 *  most 1/2, the other being its complement.  The recursion carries about
 *  theta eps of rounding a step, so the table serves where theta K is at
 *  most recursion_fallback_theta_y (gpp_saddle.h), as the recursion's other
 *  uses.
 */
#ifndef VELMAR_ENGINE_GPP_DIST_TABLE_H
#define VELMAR_ENGINE_GPP_DIST_TABLE_H

#include <cstddef>
#include <vector>

namespace velmar {
namespace gpp {

/* The longest table: 2^13 counts, some 3e7 terms (tens of milliseconds). */
constexpr double tail_table_max_count = 8192;

/* Whether one table up to K costs less than n tails at single counts (an
 * inversion each, a few microseconds: K^2 <= 4000 n), within
 * tail_table_max_count and theta K <= recursion_fallback_theta_y. */
bool tail_table_worth(std::size_t n, double K, double theta);

/* lower[k] = log P(N <= k) and upper[k] = log P(N > k) for k = 0..K at a
 * regular parameter set (kind(), gpp_log_probs.h); upper is NaN past the
 * median where the upper tail at K cannot be evaluated.  False where the
 * recursion's values are not all finite logs. */
bool log_tail_table(int K, double theta, double a, double b, std::vector<double> &lower,
                    std::vector<double> &upper);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_DIST_TABLE_H */
