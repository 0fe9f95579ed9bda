/*
 *  Summand law of the compound Poisson model: the zero-truncated negative
 *  binomial distribution on k = 1, 2, ... with shape a >= 0 and scale b > 0,
 *
 *      f_k  proportional to  Gamma(k + a) / (Gamma(a) k!) q^k,   q = b / (1 + b),
 *
 *  renormalised over k >= 1.  Then
 *
 *      f_1 = q a / ((1 + b)^a - 1),          (a > 0)
 *      f_1 = q / log(1 + b),                 (a = 0: the logarithmic law)
 *      f_k / f_{k-1} = (k + a - 1) / k * q.
 *
 *  gppf builds log f_1, ..., log f_n as a running sum of the logs of the
 *  ratios, in a table from malloc that the caller frees; its first entry is
 *  log f_1 formed in logs where f_1 is below the normal doubles.
 *
 *  The formulas, with the forms that keep f_1 exact at both ends of the
 *  domain (a tiny, and a log(1 + b) so large that (1 + b)^a overflows), are
 *  those of summand.h, which the engine shares.
 */
#include <cmath>
#include <cstdlib>

#include "boundary/fp_exact.h"
#include "compound/summand.h"
#include "velmar.h"

double gppf1(double a, double b)
{
    return velmar::compound::first_summand(a, b);
}

double gppfk(double k, double a, double b)
{
    return velmar::compound::summand_ratio(k, a, b);
}

/* n < 1 asks for no entries: the result is a null pointer, which free accepts.
 * theta, the Poisson mean of the compound law, does not enter the table. */
double *gppf(int n, double theta, double a, double b)
{
    (void) theta;
    if (n < 1)
        return nullptr;
    double *table = static_cast<double *>(std::malloc(sizeof(double) * (size_t) n));
    if (table == nullptr)
        return nullptr;

    table[0] = velmar::compound::log_first_summand(a, b);
    for (int k = 2; k <= n; k++)
        table[k - 1] = table[k - 2] + std::log(gppfk((double) k, a, b));
    return table;
}
