/*
 *  Jensen-Shannon divergence, in nats, of two discrete distributions P and Q
 *  given as natural-log probabilities over the same n outcomes:
 *
 *      JSD = (sum p log p + sum q log q) / 2 - sum m log m,   m = (p + q) / 2,
 *
 *  that is H(M) - (H(P) + H(Q)) / 2.  The inputs are used as they stand (they
 *  need not be normalised).  A term whose probability is zero (log = -Inf,
 *  where p log p would be 0 * -Inf) or NaN is skipped by the test w > 0.
 */
#include <cmath>

#include "boundary/fp_exact.h"
#include "velmar.h"

void jsd(int *n, double *logp, double *logq, double *result)
{
    const double ln2 = 0.6931471805599453;
    double sp = 0.0, sq = 0.0, sm = 0.0;

    for (int i = 0; i < *n; i++) {
        double m = logsumexp(logp[i], logq[i]) - ln2;
        double w = std::exp(m);
        if (w > 0)
            sm = w * m + sm;
        w = std::exp(logp[i]);
        if (w > 0)
            sp = w * logp[i] + sp;
        w = std::exp(logq[i]);
        if (w > 0)
            sq = w * logq[i] + sq;
    }
    *result = (sp + sq) * 0.5 - sm;
}
