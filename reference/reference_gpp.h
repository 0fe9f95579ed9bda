/*
 *  The compound Poisson recursion evaluated term by term, as it is written:
 *
 *      out[0] = -theta,
 *      out[i] = (log theta - log i) + LSE_{j=1..i} ((log j + log f_j) + out[i-j]),
 *
 *  the sum formed by a chain of pairwise logsumexp in ascending j, the j = 1
 *  term first (log 1 left out), and log j taken afresh for every term.  The
 *  shipped gpp must agree with it to rounding and in every special value;
 *  tests use it as the reference and the benchmark as the baseline.
 *
 *  Only the public routines logsumexp and gppf are used, so the summands,
 *  f_1 with its expm1/log1p form included, are the very ones gpp sees.  out
 *  must hold n cells; n <= 0 writes nothing.
 */
#ifndef VELMAR_REFERENCE_GPP_H
#define VELMAR_REFERENCE_GPP_H

#include <cmath>
#include <cstdlib>
#include <limits>

#include "velmar.h"

inline void reference_gpp(int n, double theta, double a, double b, double *out)
{
    if (n <= 0)
        return;
    out[0] = -theta;
    if (n == 1)
        return;
    double *table = gppf(n - 1, theta, a, b);
    if (table == nullptr) {
        for (int i = 0; i < n; i++)
            out[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const double lth = std::log(theta);
    for (int i = 1; i < n; i++) {
        double e = out[i - 1] + table[0];
        for (int j = 2; j <= i; j++)
            e = logsumexp(e, (std::log((double) j) + table[j - 1]) + out[i - j]);
        out[i] = (lth - std::log((double) i)) + e;
    }
    std::free(table);
}

#endif /* VELMAR_REFERENCE_GPP_H */
