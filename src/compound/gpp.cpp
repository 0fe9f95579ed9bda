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
 *  table; the terms and the log-sums (panjer.h) are shared with the engine.
 *  theta = 0 gives out[0] = -0 and -Inf after it; theta < 0 gives NaN from
 *  out[1] on.
 */
/* the exponential loop pays only in vector form (see fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>
#include <cstdlib>
#include <limits>

#include "velmar.h"

#include "boundary/fp_exact.h"
#include "compound/panjer.h"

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

    const int len = nn - 1;
    velmar::compound::recursion_terms(c, len);
    velmar::compound::recursion_outputs(c, len, std::log(th), out, 1, nn);
    std::free(c);
}
