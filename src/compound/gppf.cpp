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
 *  ratios, in a table from malloc that the caller frees.
 *
 *  (1 + b)^a - 1 is formed as expm1(a log1p(b)) and log(1 + b) as log1p(b):
 *  written out directly, both cancel when a log(1 + b) or b is small, and
 *  f_1 then loses every digit (for a below about 1e-16, (1 + b)^a rounds to
 *  1 and f_1 becomes +Inf) right where the law tends to its negative
 *  binomial limit at a = 0.
 */
#include <cmath>
#include <cstdlib>

#include "../boundary/fp_exact.h"
#include "velmar.h"

double gppf1(double a, double b)
{
    double q = b / (1.0 + b);
    if (a == 0)
        return q / std::log1p(b);
    return (q * a) / std::expm1(a * std::log1p(b));
}

double gppfk(double k, double a, double b)
{
    return ((k + a) - 1.0) / k * b / (1.0 + b);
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

    table[0] = std::log(gppf1(a, b));
    for (int k = 2; k <= n; k++)
        table[k - 1] = table[k - 2] + std::log(gppfk((double) k, a, b));
    return table;
}
