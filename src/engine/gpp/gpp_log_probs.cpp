/*
 *  The library's compound Poisson recursion in blocks of outputs
 *  (gpp_log_probs.h).  The summand table, its terms and the log-sums are the
 *  library's own code (compound/summand.h, compound/panjer.h), compiled
 *  here with the same options, so each output has the bits gpp gives it:
 *  output i depends only on the terms and on the outputs before it, so where
 *  the recursion stops and resumes changes nothing.
 */
/* the log-sums pay only in vector form (see fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/gpp/gpp_log_probs.h"

#include "boundary/fp_exact.h"
#include "compound/summand.h"
#include "compound/panjer.h"

namespace velmar {
namespace gpp {

Kind kind(double theta, double a, double b)
{
    if (std::isnan(theta) || std::isnan(a) || std::isnan(b))
        return Kind::missing;
    if (theta < 0 || !(a >= 0) || !(b > 0) || !std::isfinite(a) || !std::isfinite(b))
        return Kind::invalid;
    if (theta == 0)
        return Kind::point0;
    if (theta == std::numeric_limits<double>::infinity())
        return Kind::infinite;
    return Kind::regular;
}

void log_probs_start(int n, double theta, double a, double b, double *work, double *out)
{
    out[0] = -theta;
    if (n < 2)
        return;
    compound::log_summand_table(n - 1, a, b, work);
    compound::recursion_terms(work, n - 1);
}

void log_probs_block(int n, double theta, const double *work, double *out, int from, int to)
{
    if (from >= to)
        return;
    compound::recursion_outputs(work, n - 1, std::log(theta), out, from, to);
}

/* outputs from .. to-1 cost about (to^2 - from^2) / 2 terms */
int log_probs_block_end(int n, int from)
{
    const double f = from;
    const double to = std::ceil(std::sqrt(f * f + 2 * block_terms));
    return to >= n ? n : (to > f ? (int) to : from + 1);
}

std::vector<double> log_probs_table(int n, double theta, double a, double b)
{
    std::vector<double> work((std::size_t) n), out((std::size_t) n);
    log_probs_start(n, theta, a, b, work.data(), out.data());
    for (int from = 1; from < n;) {
        const int to = log_probs_block_end(n, from);
        log_probs_block(n, theta, work.data(), out.data(), from, to);
        from = to;
    }
    return out;
}

} // namespace gpp
} // namespace velmar
