/*
 *  The compound Poisson log-probabilities of the library's gpp (velmar.h),
 *  the same recursion with the same roundings (compound/panjer.h), run in
 *  blocks of outputs over storage the caller provides, so that a caller can
 *  stop between blocks (the R bridge checks for a user interrupt there) and
 *  owns every allocation; the largest count the package runs any of the
 *  compound law's recursions to; and the kind of a parameter set.
 */
#ifndef VELMAR_ENGINE_GPP_LOG_PROBS_H
#define VELMAR_ENGINE_GPP_LOG_PROBS_H

#include <vector>

namespace velmar {
namespace gpp {

/* The recursion up to count K costs about K^2 / 2 terms (with derivatives,
 * several times as much per term): at this bound about 5e9 terms, seconds
 * for the values alone.  Every recursion of the package (gpp, the tables of
 * the distribution functions, the fits) stops here: P_0 ..
 * P_recursion_max_count at most. */
constexpr double recursion_max_count = 1e5;

/* The largest count at which the law is evaluated at all (single
 * probabilities by inversion, gpp_saddle.h): 2^53, beyond which doubles are
 * not all whole and a count is no longer told from its neighbours. */
constexpr double max_count = 9007199254740992.0;

/* The kind of a parameter set (theta, a, b): missing where one is NaN;
 * invalid outside theta >= 0, finite a >= 0 and finite b > 0; point0 (all
 * mass at 0) at theta = 0; infinite (the mass beyond every count) at theta =
 * Inf; else regular. */
enum class Kind { missing, invalid, point0, infinite, regular };
Kind kind(double theta, double a, double b);

/* Output i costs i terms; a block of outputs holds about this many. */
constexpr double block_terms = 4194304.0;

/* Begins the recursion of n >= 1 outputs at (theta, a, b): out[0] = -theta,
 * and for n >= 2 the terms of the recursion into work[0 .. n-2] (nothing is
 * read from work before). */
void log_probs_start(int n, double theta, double a, double b, double *work, double *out);

/* out[from .. to-1], 1 <= from <= to <= n, once out[0 .. from-1] and work
 * are in place; the outputs are those of gpp(n, theta, a, b) bit for bit. */
void log_probs_block(int n, double theta, const double *work, double *out, int from, int to);

/* The end of the block of about block_terms terms that starts at output
 * from (at least from + 1, at most n). */
int log_probs_block_end(int n, int from);

/* The whole recursion of n >= 1 outputs, block by block: log P(N = j) for
 * j < n, those of gpp(n, theta, a, b). */
std::vector<double> log_probs_table(int n, double theta, double a, double b);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_LOG_PROBS_H */
