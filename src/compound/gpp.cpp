/*
 *  Compound Poisson log-probabilities.  N = X_1 + ... + X_K with K Poisson of
 *  mean theta and X_i independent with the summand law f of gppf.  The Panjer
 *  recursion
 *
 *      P_0 = exp(-theta),   P_i = theta / i * sum_{j=1..i} j f_j P_{i-j},
 *
 *  is evaluated in log space, out[i] = log P_i, so that probabilities far
 *  below the smallest double stay representable:
 *
 *      out[i] = (log theta - log i) + log sum_{j=1..i} exp(t_j),
 *      t_j    = c_j + out[i-j],   c_j = log j + log f_j   (c_1 = log f_1).
 *
 *  The c_j depend on j only and are formed once, in place in the summand
 *  table.  Each log-sum is taken with its largest term m factored out,
 *
 *      log sum exp(t_j) = m + log sum exp(t_j - m),
 *
 *  one exponential per term and one logarithm per output.  Every exponential
 *  has an argument in [-inf, 0]; exp_nonpos below evaluates it with plain
 *  arithmetic that the compiler turns into vector instructions.
 *
 *  Special values are those of the sum written as a chain of logsumexp: a
 *  NaN term makes the sum NaN, else a term of +Inf makes it +Inf, a sum of
 *  -Inf terms only is -Inf, and a term of -Inf adds nothing.  theta = 0 gives
 *  out[0] = -0 and -Inf after it; theta < 0 gives NaN from out[1] on.
 */
/* the exponential loop pays only in vector form (see fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "velmar.h"

#include "../boundary/fp_exact.h"
#include "../boundary/exp_kernel.h"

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

void gpp(int *n, double *theta, double *a, double *b, double *out)
{
    const int nn = *n;
    const double th = *theta;

    if (nn <= 0)               /* no storage was handed over */
        return;
    out[0] = -th;              /* log exp(-theta); -0 at theta = 0 */
    if (nn == 1)
        return;

    double *c = gppf(nn - 1, th, *a, *b);
    if (c == nullptr) {
        for (int i = 0; i < nn; i++)
            out[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    /* c_j = log j + log f_j for j = 1 .. nn-1, then reversed in place so that
     * the terms of output i, c_j + out[i-j], pair c[nn-1-i+k] with out[k],
     * k = i-j = 0 .. i-1, both read forwards. */
    const int len = nn - 1;
    for (int j = 2; j <= len; j++)
        c[j - 1] = std::log((double) j) + c[j - 1];
    for (int lo = 0, hi = len - 1; lo < hi; lo++, hi--) {
        double t = c[lo];
        c[lo] = c[hi];
        c[hi] = t;
    }

    const double lth = std::log(th);
    for (int i = 1; i < nn; i++)
        out[i] = (lth - std::log((double) i)) + log_sum_terms(c + (len - i), out, i);
    std::free(c);
}
