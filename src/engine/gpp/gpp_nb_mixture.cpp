/*
 *  The compound law's probabilities as a Poisson mixture of negative
 *  binomial laws (gpp_nb_mixture.h).
 *
 *  nb(y; s, b) = s / (s + y) binom(s; s + y, p), p = 1 / (1 + b), with the
 *  binomial density at a real "count" s of n = s + y trials in Loader's form
 *
 *      log binom = stirlerr(n) - stirlerr(s) - stirlerr(y)
 *                  - bd0(s, n p) - bd0(y, n q) - log(2 pi s y / n) / 2,
 *
 *  stirlerr(x) = log Gamma(x + 1) - (x + 1/2) log x + x - log sqrt(2 pi) and
 *  bd0(x, m) = x log(x / m) + m - x, each formed without cancellation.
 */
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/gpp/gpp_nb_mixture.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace gpp {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double ln_sqrt_2pi = 0.918938533204672741780329736406;
constexpr double ln_2pi = 1.837877066409345483560659472811;

double stirlerr(double x)
{
    const double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680,
                 s4 = 1.0 / 1188;
    if (x <= 15)
        return std::lgamma(x + 1) - (x + 0.5) * std::log(x) + x - ln_sqrt_2pi;
    const double x2 = x * x;
    if (x > 500)
        return (s0 - s1 / x2) / x;
    if (x > 80)
        return (s0 - (s1 - s2 / x2) / x2) / x;
    if (x > 35)
        return (s0 - (s1 - (s2 - s3 / x2) / x2) / x2) / x;
    return (s0 - (s1 - (s2 - (s3 - s4 / x2) / x2) / x2) / x2) / x;
}

/* x log(x / m) + m - x, by its series in v = (x - m) / (x + m) where x is
 * near m */
double bd0(double x, double m)
{
    if (std::fabs(x - m) < 0.1 * (x + m)) {
        double v = (x - m) / (x + m), s = (x - m) * v;
        double ej = 2 * x * v;
        v = v * v;
        for (int j = 1; j < 1000; j++) {
            ej *= v;
            const double s1 = s + ej / (2 * j + 1);
            if (s1 == s)
                return s1;
            s = s1;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

} // namespace

double log_nb(double y, double s, double b)
{
    if (y == 0)
        return -s * std::log1p(b);
    const double n = s + y;
    const double p = 1 / (1 + b), q = b / (1 + b);
    const double lc = stirlerr(n) - stirlerr(s) - stirlerr(y) - bd0(s, n * p) - bd0(y, n * q);
    const double lf = ln_2pi + std::log(s) + std::log(y) - std::log(n);
    return (std::log(s) - std::log(n)) + (lc - 0.5 * lf);
}

double log_prob_mixture(double y, double theta, double a, double b)
{
    if (!(y >= 1) || !(theta > 0) || !(a >= 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(b) || !std::isfinite(a))
        return nan;
    /* beyond, 1 / (1 + b) is subnormal and the deviances lose their digits;
     * a subnormal theta loses its own in theta / log(1 + b) */
    if (b > 1e300 || theta < DBL_MIN)
        return nan;
    const double L = std::log1p(b);
    if (a * L < 1e-290)
        return log_nb(y, theta / L, b);
    const double den = -std::expm1(-a * L);
    const double c = theta / den;
    if (!(c <= mixture_max_c))
        return nan;
    /* log c from the logs, which keeps its digits where theta is subnormal */
    const double lc = std::log(theta) - std::log(den);
    /* terms e^-c c^j / j! nb(y; j a, b), log-concave in j in practice: summed
     * from j = 1 up to where they have fallen below 1e-18 of the largest
     * after it, with the Poisson weights' own peak passed */
    double best = -std::numeric_limits<double>::infinity(), sum = 0;
    for (int j = 1; j <= mixture_max_terms; j++) {
        const double lt = (-c + j * lc - std::lgamma(j + 1.0)) + log_nb(y, j * a, b);
        if (lt > best) {
            sum = sum * std::exp(best - lt) + 1;
            best = lt;
        } else {
            sum += std::exp(lt - best);
            if (lt < best + std::log(1e-18) && j > c)
                return best + std::log(sum);
        }
    }
    return nan;
}

} // namespace gpp
} // namespace velmar
