/*
 *  log x! for real x >= 0 and differences of it, for the terms of the
 *  Conway-Maxwell-Poisson sums.  Written out here rather than taken from
 *  std::lgamma, which sets the global signgam on common C libraries (a data
 *  race between threads) and gives no accurate difference of two large
 *  arguments.
 *
 *  For z >= 15, log Gamma(z) = (z - 1/2) log z - z + log(2 pi) / 2 + s(z)
 *  with Stirling's series s(z) = 1/(12 z) - 1/(360 z^3) + ... to the term in
 *  z^-15, whose size at z = 15 is below 1e-19.  Below 15 the argument is
 *  shifted up by the recurrence Gamma(z + 1) = z Gamma(z); whole x below 15
 *  take the logarithm of the exact product 2 * 3 * ... * x.
 *
 *  The difference log Gamma(A + s) - log Gamma(A) of two large arguments is
 *  formed without the cancellation of the two values,
 *
 *      (A - 1/2) log1p(s / A) + s log(A + s) - s + s(A + s) - s(A),
 *
 *  and the log-ratio of two terms x L - nu log x! of the law,
 *
 *      s (L - nu log A) - nu (A g(s/A) + (s - 1/2) log1p(s/A) + s(A + s) - s(A)),
 *
 *  with g(u) = log1p(u) - u from its series for small u, so that its error
 *  is one rounding of L - nu log A times s (the same for every s: a tilt of
 *  the law by one unit in the last place of L, as from the rounding of L
 *  itself) plus a few units in the last place of the result.
 */
#ifndef VELMAR_ENGINE_CMP_LGAMMA_H
#define VELMAR_ENGINE_CMP_LGAMMA_H

#include <cmath>

#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {
namespace detail {

/* Stirling's series s(z) for z >= 15. */
inline double stirling_tail(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return r * (1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 +
           r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156 +
           r2 * (-3617.0 / 122400))))))));
}

/* log Gamma(z) for z >= 15. */
inline double lgamma_large(double z)
{
    const double half_log_2pi = 0.91893853320467274178;
    return ((z - 0.5) * std::log(z) - z) + (half_log_2pi + stirling_tail(z));
}

/* log x! for x >= 0 (whole or not); +Inf at +Inf, NaN at NaN. */
inline double log_factorial(double x)
{
    if (!(x < 14.5))
        return std::isnan(x) ? x : lgamma_large(x + 1.0);
    if (x == std::floor(x)) {
        double p = 1.0;
        for (double k = 2.0; k <= x; k += 1.0)
            p *= k;
        return std::log(p);
    }
    double z = x + 1.0, p = 1.0;
    while (z < 15.0) {
        p *= z;
        z += 1.0;
    }
    return lgamma_large(z) - std::log(p);
}

/* log Gamma(A + s) - log Gamma(A) for A > 0, A + s > 0. */
inline double lgamma_diff(double A, double s)
{
    if (s == 0)
        return 0.0;
    if (A < 15.0 || A + s < 15.0)
        return log_factorial(A + s - 1.0) - log_factorial(A - 1.0);
    const double u = s / A;
    return s * std::log(A + s) + ((A - 0.5) * std::log1p(u) - s) +
           (stirling_tail(A + s) - stirling_tail(A));
}

/* log1p(u) - u, with full relative accuracy for small u. */
inline double log1p_minus(double u)
{
    if (std::fabs(u) >= 0.1)
        return std::log1p(u) - u;
    /* -u^2/2 + u^3/3 - ..., to u^21 (0.1^20 < 1e-19 of the first term) */
    double p = 0.0;
    for (int k = 21; k >= 2; k--)
        p = (k % 2 ? 1.0 : -1.0) / k + u * p;
    return (u * u) * p;
}

/* log of the term ratio f(A - 1 + s) / f(A - 1), f(x) = exp(x L - nu log x!),
 * for A > 0, A + s > 0. */
inline double term_diff(double L, double nu, double A, double s)
{
    if (s == 0)
        return 0.0;
    if (A < 15.0 || A + s < 15.0)
        return s * L - nu * (log_factorial(A + s - 1.0) - log_factorial(A - 1.0));
    const double u = s / A, lp = std::log1p(u);
    const double rest = (A * log1p_minus(u) + (s - 0.5) * lp) +
                        (stirling_tail(A + s) - stirling_tail(A));
    return s * (L - nu * std::log(A)) - nu * rest;
}

} // namespace detail
} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_LGAMMA_H */
