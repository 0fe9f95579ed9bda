/*
 *  Loader's saddlepoint forms of the Poisson and binomial log-probabilities
 *  (Loader 2000): Stirling's error term and the deviance, each formed without
 *  cancellation, so that
 *
 *      log dpois(y; m) = -log(2 pi y) / 2 - stirlerr(y) - bd0(y, m)   (y >= 1)
 *
 *  holds the digits the double inputs y and m carry, where y log m - m -
 *  log y! would lose those of log m (a relative eps |log m| per count of
 *  y).  Shared by the compound law's negative binomial terms and the
 *  Conway-Maxwell-Poisson law at nu = 1.
 */
#ifndef VELMAR_ENGINE_DEVIANCE_H
#define VELMAR_ENGINE_DEVIANCE_H

#include <cmath>

#include "engine/cmp/cmp_lgamma.h"

namespace velmar {
namespace deviance {

constexpr double ln_sqrt_2pi = 0.918938533204672741780329736406;
constexpr double ln_2pi = 1.837877066409345483560659472811;

/* stirlerr(x) = log Gamma(x + 1) - (x + 1/2) log x + x - log sqrt(2 pi),
 * for x > 0: directly up to 15, beyond by its asymptotic series */
inline double stirlerr(double x)
{
    const double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680,
                 s4 = 1.0 / 1188;
    if (x <= 15)
        return cmp::detail::log_factorial(x) - (x + 0.5) * std::log(x) + x - ln_sqrt_2pi;
    const double x2 = x * x;
    if (x > 500)
        return (s0 - s1 / x2) / x;
    if (x > 80)
        return (s0 - (s1 - s2 / x2) / x2) / x;
    if (x > 35)
        return (s0 - (s1 - (s2 - s3 / x2) / x2) / x2) / x;
    return (s0 - (s1 - (s2 - (s3 - s4 / x2) / x2) / x2) / x2) / x;
}

/* 1 / (2j + 1), j < 64: the series below multiplies by them */
struct OddReciprocals {
    double r[64];
    constexpr OddReciprocals() : r()
    {
        for (int j = 0; j < 64; j++)
            r[j] = 1.0 / (2 * j + 1);
    }
};
constexpr OddReciprocals odd_reciprocals;

/* x log(x / m) + m - x, by its series in v = (x - m) / (x + m) where x is
 * near m (|v| < 0.1: below 64 terms) */
inline double bd0(double x, double m)
{
    if (std::fabs(x - m) < 0.1 * (x + m)) {
        double v = (x - m) / (x + m), s = (x - m) * v;
        double ej = 2 * x * v;
        v = v * v;
        for (int j = 1; j < 64; j++) {
            ej *= v;
            const double s1 = s + ej * odd_reciprocals.r[j];
            if (s1 == s)
                return s1;
            s = s1;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

/* log P(Y = y) of the Poisson law with mean m > 0 (finite) at whole
 * y >= 0. */
inline double poisson_log_pmf(double y, double m)
{
    if (y == 0)
        return -m;
    return -0.5 * (ln_2pi + std::log(y)) - stirlerr(y) - bd0(y, m);
}

} // namespace deviance
} // namespace velmar

#endif /* VELMAR_ENGINE_DEVIANCE_H */
