/*
 *  The compound Poisson recursion of gpp in log space, written once for the
 *  library's gpp and for the engine's copy that the R bridge runs in blocks
 *  of outputs (gpp_log_probs.h), so that both perform the same roundings and
 *  give the same bits:
 *
 *      out[i] = (log theta - log i) + log sum_{j=1..i} exp(c_j + out[i-j]),
 *      c_j    = log j + log f_j   (c_1 = log f_1),
 *
 *  each log-sum taken with its largest term m factored out,
 *  m + log sum exp(t_j - m), one exponential per term and one logarithm per
 *  output (exp_nonpos, exp_kernel.h, for the exponentials of arguments in
 *  [-inf, 0]).  Special values are those of the sum written as a chain of
 *  logsumexp: a NaN term makes the sum NaN, else a term of +Inf makes it
 *  +Inf, a sum of -Inf terms only is -Inf, and a term of -Inf adds nothing.
 *
 *  A source that includes this header defines VELMAR_VECTOR_KERNEL first
 *  (fp_exact.h): the sums pay only in vector form.
 */
#ifndef VELMAR_COMPOUND_PANJER_H
#define VELMAR_COMPOUND_PANJER_H

#include <cmath>
#include <limits>

#include "boundary/fp_exact.h"
#include "boundary/exp_kernel.h"

namespace velmar {
namespace compound {

namespace {

using velmar::kernel::exp_nonpos;

/* Independent partial maxima and sums, so that neither pass waits on the
 * latency of one running value and the sums map onto vector lanes. */
const int lanes = 8;

/* log sum_{k<len} exp(c[k] + v[k]), with the special values of a chain of
 * logsumexp over the same terms.
 *
 * On x86-64 GCC also builds an AVX2 copy, which the dynamic loader picks on
 * processors that have it (twice the lanes of the baseline SSE2).  Each lane
 * sums its own terms in the order of the source, so both copies perform the
 * same roundings and give the same bits; AVX2 brings no fused multiply-add.
 * (VELMAR_BASELINE_KERNEL builds the baseline copy alone, for the test that
 * compares the two.) */
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(VELMAR_BASELINE_KERNEL)
__attribute__((target_clones("avx2", "default")))
#endif
double log_sum_terms(const double *c, const double *v, int len)
{
    const double ninf = -std::numeric_limits<double>::infinity();
    double mx[lanes];
    for (int l = 0; l < lanes; l++)
        mx[l] = ninf;
    int k = 0;
    for (; k + lanes <= len; k += lanes)
        for (int l = 0; l < lanes; l++) {
            double t = c[k + l] + v[k + l];
            mx[l] = t > mx[l] ? t : mx[l];
        }
    for (; k < len; k++) {
        double t = c[k] + v[k];
        mx[0] = t > mx[0] ? t : mx[0];
    }
    double m = mx[0];
    for (int l = 1; l < lanes; l++)
        m = mx[l] > m ? mx[l] : m;

    if (!std::isfinite(m)) {
        /* no finite term: -Inf if all are -Inf, NaN if one is NaN, else +Inf.
         * The maximum skips NaN, so look for one. */
        for (k = 0; k < len; k++)
            if (std::isnan(c[k] + v[k]))
                return std::numeric_limits<double>::quiet_NaN();
        return m;
    }

    /* the largest term contributes 1, so the sum is >= 1; a NaN term makes it NaN */
    double s[lanes];
    for (int l = 0; l < lanes; l++)
        s[l] = 0.0;
    for (k = 0; k + lanes <= len; k += lanes)
        for (int l = 0; l < lanes; l++)
            s[l] += exp_nonpos((c[k + l] + v[k + l]) - m);
    for (; k < len; k++)
        s[0] += exp_nonpos((c[k] + v[k]) - m);
    double sum = 0.0;
    for (int l = 0; l < lanes; l++)
        sum += s[l];
    return m + std::log(sum);
}

} // namespace

/* The summand table log f_1 .. log f_len turned, in place, into the terms
 * c_j = log j + log f_j, reversed so that the terms of output i,
 * c_j + out[i-j], pair c[len-i+k] with out[k], k = i-j = 0 .. i-1, both
 * read forwards. */
inline void recursion_terms(double *c, int len)
{
    for (int j = 2; j <= len; j++)
        c[j - 1] = std::log((double) j) + c[j - 1];
    for (int lo = 0, hi = len - 1; lo < hi; lo++, hi--) {
        double t = c[lo];
        c[lo] = c[hi];
        c[hi] = t;
    }
}

/* out[from .. to-1] from out[0 .. from-1] and the terms c of a recursion of
 * len + 1 outputs (1 <= from <= to <= len + 1); lth = log theta */
inline void recursion_outputs(const double *c, int len, double lth, double *out, int from, int to)
{
    for (int i = from; i < to; i++)
        out[i] = (lth - std::log((double) i)) + log_sum_terms(c + (len - i), out, i);
}

} // namespace compound
} // namespace velmar

#endif /* VELMAR_COMPOUND_PANJER_H */
