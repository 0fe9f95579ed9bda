/*
 *  Chernoff's bounds on the compound law's tails (gpp_tail.h).
 *
 *  With K(t) = log E[e^(tN)] = theta (G(e^t) - 1), G the summands'
 *  generating function, P(N >= k + 1) <= exp(K(t) - (k + 1) t) for every
 *  t > 0 where K is finite, and the exponent is convex in t, least where
 *  K'(t) = k + 1.  For the zero-truncated negative binomial summands, with
 *  u = 1 - b (e^t - 1), finite for 0 < t < T = log(1 + 1/b) (u from 1 to 0),
 *  and L = log(1 + b),
 *
 *      G(e^t) - 1 = (u^-a - 1) / (1 - (1 + b)^-a)   (-log(u) / L at a = 0),
 *      K'(t)      = theta b e^t / u * a u^-a / (1 - (1 + b)^-a)
 *                                               (theta b e^t / (u L) at a = 0).
 *
 *  K'(t) = k + 1 is solved by bisection on log K'(t), which cannot
 *  overflow; every t gives a bound, so the bisection's accuracy matters only
 *  to its sharpness.  Where the mean theta K'(0) / theta already reaches
 *  k + 1 the bound says nothing.  The lower tail is bounded the same way,
 *  P(N <= k) <= exp(K(t) - k t) for every t < 0 (u > 1, K finite), least
 *  where K'(t) = k.
 */
#include <cmath>
#include <limits>

#include "engine/gpp/gpp_tail.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace gpp {

namespace {

/* log K'(t) and K(t) at 0 < t < T */
struct Cgf {
    double theta, a, b, L, log_den;

    double log_slope(double t) const
    {
        const double lu = std::log1p(-b * std::expm1(t));
        const double lh = a == 0 ? -std::log(L) : (std::log(a) - a * lu) - log_den;
        return ((std::log(theta) + std::log(b) + t) - lu) + lh;
    }
    double value(double t) const
    {
        const double lu = std::log1p(-b * std::expm1(t));
        const double g = a == 0 ? -lu / L : std::expm1(-a * lu) / std::exp(log_den);
        return theta * g;
    }
};

Cgf cgf_of(double theta, double a, double b)
{
    Cgf c;
    c.theta = theta;
    c.a = a;
    c.b = b;
    c.L = std::log1p(b);
    c.log_den = a == 0 ? 0.0 : std::log(-std::expm1(-a * c.L));
    return c;
}

bool valid(double k, double theta, double a, double b)
{
    return theta > 0 && a >= 0 && b > 0 && std::isfinite(theta) && std::isfinite(a) &&
           std::isfinite(b) && k >= 0;
}

/* Bisection of [lo, hi] on log K'(t) against target: lo below it, hi at or
 * above it, to the last double between them. */
void bisect_slope(const Cgf &c, double target, double &lo, double &hi)
{
    for (int it = 0; it < 200; it++) {
        const double mid = lo + (hi - lo) / 2;
        if (!(mid > lo && mid < hi))
            break;
        if (c.log_slope(mid) < target)
            lo = mid;
        else
            hi = mid;
    }
}

} // namespace

double log_lower_tail_bound(double k, double theta, double a, double b)
{
    if (!valid(k, theta, a, b))
        return std::numeric_limits<double>::quiet_NaN();
    if (k == std::numeric_limits<double>::infinity())
        return 0.0;
    if (k == 0)
        return -theta;
    const Cgf c = cgf_of(theta, a, b);
    const double target = std::log(k);
    if (!(c.log_slope(-0x1p-60) > target))
        return 0.0;
    /* K'(t) falls like e^t as t -> -Inf: a t with K'(t) < k by doubling */
    double lo = -1, hi = -0x1p-60;
    for (int it = 0; it < 64 && !(c.log_slope(lo) < target); it++) {
        hi = lo;
        lo *= 2;
    }
    if (!(c.log_slope(lo) < target))
        return 0.0;
    bisect_slope(c, target, lo, hi);
    const double bound = c.value(hi) - k * hi;
    return bound < 0 ? bound : 0.0;
}

double log_upper_tail_bound(double k, double theta, double a, double b)
{
    if (!valid(k, theta, a, b))
        return std::numeric_limits<double>::quiet_NaN();
    if (k == std::numeric_limits<double>::infinity())
        return -std::numeric_limits<double>::infinity();
    const Cgf c = cgf_of(theta, a, b);
    const double target = std::log(k + 1);
    double lo = 0, hi = std::log1p(1 / b);
    bisect_slope(c, target, lo, hi);
    if (!(lo > 0))
        return 0.0;
    const double bound = c.value(lo) - (k + 1) * lo;
    return bound < 0 ? bound : 0.0;
}

} // namespace gpp
} // namespace velmar
