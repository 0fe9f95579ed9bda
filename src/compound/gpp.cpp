/*
 *  Compound Poisson log-probabilities.  N = X_1 + ... + X_K with K Poisson of
 *  mean theta and X_i independent with the summand law f of gppf.  The Panjer
 *  recursion
 *
 *      P_0 = exp(-theta),   P_i = theta / i * sum_{j=1..i} j f_j P_{i-j},
 *
 *  is evaluated in log space, out[i] = log P_i, so that probabilities far
 *  below the smallest double stay representable.
 */
#include <cmath>
#include <cstdlib>
#include <limits>

#include "velmar.h"

void gpp(int *n, double *theta, double *a, double *b, double *out)
{
    const int nn = *n;
    const double th = *theta;

    if (nn <= 0)               /* no storage was handed over */
        return;
    out[0] = -th;              /* log exp(-theta); -0 at theta = 0 */
    if (nn == 1)
        return;

    double *table = gppf(nn - 1, th, *a, *b);
    if (table == nullptr) {
        for (int i = 0; i < nn; i++)
            out[i] = std::numeric_limits<double>::quiet_NaN();
        return;
    }

    const double lth = std::log(th);
    for (int i = 1; i < nn; i++) {
        double e = out[i - 1] + table[0];
        for (int j = 2; j <= i; j++)
            e = logsumexp(e, (std::log((double) j) + table[j - 1]) + out[i - j]);
        out[i] = (lth - std::log((double) i)) + e;
    }
    std::free(table);
}
