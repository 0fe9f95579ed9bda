/*
 *  The summand law of the compound Poisson model, written once for the
 *  library's gppf1 and gppf and for the engine, so that every copy performs
 *  the same roundings.  Zero-truncated negative binomial on k = 1, 2, ...
 *  with shape a >= 0 and scale b > 0, q = b / (1 + b), L = log(1 + b):
 *
 *      f_1 = q a / (e^(a L) - 1)     (q / L at a = 0, the logarithmic law),
 *      f_k / f_(k-1) = (k + a - 1) / k q.
 *
 *  e^(a L) - 1 is formed as expm1(a L) and L as log1p(b), which keeps f_1
 *  exact where a L or b is small.  Two ends of the domain need more:
 *
 *    - a L above about 709.78: e^(a L) overflows, and long before that f_1
 *      itself falls below the smallest normal double.  There f_1 is kept in
 *      logs, log f_1 = log(q a) - a L - log(1 - e^(-a L)), and the table
 *      starts from that value, while gppf1 returns its exponential (0 or
 *      subnormal);
 *    - q a below the smallest normal double (a tiny, and then a L is as
 *      tiny, as q <= L): both operands of the ratio have lost their digits,
 *      or are 0.  f_1 = (q / L) (a L) / (e^(a L) - 1) = (q / L)(1 - a L / 2 +
 *      ...), and a L < 710 DBL_MIN leaves q / L, the logarithmic law's value.
 *
 *  Everywhere else the direct formula is used, unchanged, and outside the
 *  domain (a < 0, b <= 0, NaN) the formulas go through IEEE arithmetic as
 *  they stand.
 */
#ifndef VELMAR_COMPOUND_SUMMAND_H
#define VELMAR_COMPOUND_SUMMAND_H

#include <cfloat>
#include <cmath>

#include "boundary/fp_exact.h"

namespace velmar {
namespace compound {

/* f_1 falls outside the normal doubles with a > 0, b > 0: the direct ratio
 * f is no use (0, subnormal, Inf / Inf or 0 / 0) */
inline bool first_summand_direct(double a, double b, double qa, double f)
{
    return !(a > 0 && b > 0) || (qa >= DBL_MIN && f >= DBL_MIN);
}

/* log f_1 for a L large: log(q a) - a L - log(1 - e^(-a L)) */
inline double log_first_summand_large(double qa, double x)
{
    return (std::log(qa) - x) - std::log(-std::expm1(-x));
}

/* f_1 */
inline double first_summand(double a, double b)
{
    const double q = b / (1.0 + b);
    if (a == 0)
        return q / std::log1p(b);
    const double L = std::log1p(b);
    const double qa = q * a;
    const double f = qa / std::expm1(a * L);
    if (first_summand_direct(a, b, qa, f))
        return f;
    if (qa < DBL_MIN)
        return q / L;
    return std::exp(log_first_summand_large(qa, a * L));
}

/* log f_1, the first entry of the table */
inline double log_first_summand(double a, double b)
{
    const double q = b / (1.0 + b);
    if (a == 0)
        return std::log(q / std::log1p(b));
    const double L = std::log1p(b);
    const double qa = q * a;
    const double f = qa / std::expm1(a * L);
    if (first_summand_direct(a, b, qa, f))
        return std::log(f);
    if (qa < DBL_MIN)
        return std::log(q / L);
    return log_first_summand_large(qa, a * L);
}

/* f_k / f_(k-1), evaluated as k + a, minus 1, divided by k, times b,
 * divided by 1 + b */
inline double summand_ratio(double k, double a, double b)
{
    return ((k + a) - 1.0) / k * b / (1.0 + b);
}

/* log f_1, ..., log f_n into table[0 .. n-1] (n >= 1), a running sum of the
 * logs of the ratios */
inline void log_summand_table(int n, double a, double b, double *table)
{
    table[0] = log_first_summand(a, b);
    for (int k = 2; k <= n; k++)
        table[k - 1] = table[k - 2] + std::log(summand_ratio((double) k, a, b));
}

} // namespace compound
} // namespace velmar

#endif /* VELMAR_COMPOUND_SUMMAND_H */
