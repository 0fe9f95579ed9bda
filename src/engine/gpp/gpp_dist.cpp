/*
 *  The compound law's density and distribution function at one count
 *  (gpp_dist.h).
 */
#include <cmath>
#include <limits>
#include <vector>

#include "engine/gpp/gpp_dist.h"

#include "engine/gpp/gpp_log_probs.h"
#include "engine/gpp/gpp_mixture_tail.h"
#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/gpp/gpp_saddle.h"
#include "engine/gpp/gpp_tail.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace gpp {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double ln_half = -0.693147180559945309417232121458;

/* The most terms of the mixture for a lower tail far below the bulk (each
 * a continued fraction) */
constexpr int lower_far_terms = 4096;

/* log(1 - e^x) for x <= 0 */
double log1mexp(double x) { return x > ln_half ? std::log(-std::expm1(x)) : std::log1p(-std::exp(x)); }

/* log P(N <= k) as the sum of the recursion's probabilities P_0 .. P_k
 * (relative to the largest), NaN where they are not all finite logs */
double recursion_lower(double k, double theta, double a, double b)
{
    const std::vector<double> lp = log_probs_table((int) k + 1, theta, a, b);
    double m = -inf;
    for (double v : lp) {
        if (std::isnan(v) || v > 0)
            return nan;
        m = std::fmax(m, v);
    }
    double s = 0;
    for (double v : lp)
        s += std::exp(v - m);
    return std::fmin(m + std::log(s), 0.0);
}

/* log P(N > k) as the sum of the recursion's probabilities beyond k, the
 * table lengthened by doubling until the geometric bound on what lies
 * beyond it (with the last ratio of its terms, or the summands' limiting
 * ratio b / (1 + b) where that is larger) is below 2^-60 of the sum; NaN
 * where the terms are not finite logs or the table would pass 4
 * recursion_fallback. */
double recursion_upper(double k, double theta, double a, double b)
{
    const double log_q = std::log(b) - std::log1p(b);
    for (double m = 64; k + 1 + m <= 4 * recursion_fallback; m *= 2) {
        const int n = (int) (k + 1 + m);
        const std::vector<double> lp = log_probs_table(n, theta, a, b);
        double mx = -inf;
        for (int i = (int) k + 1; i < n; i++) {
            if (std::isnan(lp[i]) || lp[i] > 0)
                return nan;
            mx = std::fmax(mx, lp[i]);
        }
        if (mx == -inf)
            return -inf;
        double s = 0;
        for (int i = (int) k + 1; i < n; i++)
            s += std::exp(lp[i] - mx);
        const double sum = mx + std::log(s);
        const double lr = std::fmax(lp[n - 1] - lp[n - 2], log_q);
        if (lr < 0 && lp[n - 1] + lr - log1mexp(lr) < sum - 60 * 0.69314718055994530942)
            return std::fmin(sum, 0.0);
    }
    return nan;
}

/* The tail asked for from the recursion's lower sum ls: the sum itself, or
 * its complement where that is accurate to 1e-10 of itself (the sum carries
 * about (k + theta) eps of rounding). */
double from_recursion(double ls, double k, double theta, bool upper, bool give_log)
{
    if (std::isnan(ls))
        return nan;
    const double u = -std::expm1(ls);
    const bool complement_ok = 8 * (k + 1 + theta) * eps <= 1e-10 * u;
    if (!upper)
        return !give_log || ls <= ln_half || complement_ok ? ls : nan;
    return ls <= ln_half || complement_ok ? log1mexp(ls) : nan;
}

} // namespace

double log_density_at(double x, double theta, double a, double b, bool give_log)
{
    if (x > max_count)
        return !give_log && log_upper_tail_bound(max_count, theta, a, b) < -746 ? -inf : nan;
    const double v = log_prob(x, theta, a, b);
    /* last, the mixture sum at a larger mean number of summands c (a
     * vanishing shape, where the inversion's integrand does not
     * concentrate): longer, but a sum of positive terms all the same */
    return std::isnan(v) && x >= 1 ? log_prob_mixture(x, theta, a, b, mixture_fallback_max_c) : v;
}

double log_distribution_at(double k, double theta, double a, double b, bool upper, bool give_log)
{
    /* a = 0 (a L below 1e-290, as the mixture sum has it): the negative
     * binomial law with size theta / L and scale b, whose tails the
     * incomplete beta function gives directly; the methods below where its
     * continued fraction fails */
    const double L = std::log1p(b);
    if (a * L < 1e-290 && k <= max_count) {
        NbTails t;
        if (log_nb_tails(k, theta / L, b, t))
            return upper ? t.upper : t.lower;
    }
    const bool small = k < recursion_below && theta <= recursion_theta;
    if (!small) {
        /* P(N > k) <= exp(bound): 1 - P(N > k) rounds to 1 below 2^-54, and
         * both P(N > k) and log(1 - P(N > k)) round to 0 below 2^-1075 */
        const double bound = log_upper_tail_bound(k, theta, a, b);
        const bool known = !upper && !give_log ? bound < -40
                           : !upper || !give_log ? bound < -746 : bound == -inf;
        if (known)
            return upper ? -inf : 0.0;
        /* the same from the bound on P(N <= k) below the mean */
        const double lbound = log_lower_tail_bound(k, theta, a, b);
        const bool lknown = upper && !give_log ? lbound < -40
                            : upper || !give_log ? lbound < -746 : lbound == -inf;
        if (lknown)
            return upper ? 0.0 : -inf;
        if (k > max_count)
            return nan;
    }
    if (k == 0)
        return upper ? log1mexp(-theta) : -theta;
    double ls = nan;
    if (small) {
        ls = recursion_lower(k, theta, a, b);
        if (!std::isnan(ls) && (upper ? ls <= ln_half : (!give_log || ls <= ln_half)))
            return upper ? log1mexp(ls) : ls;
    }
    const double v = log_tail(k, theta, a, b, upper);
    if (!std::isnan(v))
        return v;
    /* a lower tail far below the bulk (where Chernoff's bound puts it below
     * 1e-300) by the mixture at any number of summands, its terms falling
     * from the first few on; the upper tail is then 1 less it */
    if (log_lower_tail_bound(k, theta, a, b) < -690.77552789821370) {
        const double lo = log_lower_tail_mixture_far(k, theta, a, b, lower_far_terms);
        if (!std::isnan(lo))
            return upper ? log1mexp(lo) : lo;
    }
    const bool by_recursion = k <= recursion_fallback && theta * k <= recursion_fallback_theta_y;
    if (!small && by_recursion)
        ls = recursion_lower(k, theta, a, b);
    const double r = from_recursion(ls, k, theta, upper, give_log);
    if (!std::isnan(r))
        return r;
    /* the upper tail past the median as the recursion's own sum beyond k */
    if (by_recursion && !(ls <= ln_half)) {
        const double us = recursion_upper(k, theta, a, b);
        if (!std::isnan(us))
            return upper ? us : log1mexp(us);
    }
    /* a tail Chernoff's bound puts below 1e-300: the plain limits, the tail
     * 0 and the other 1 (its log 0), rather than NaN */
    const double tiny = -690.77552789821370; /* log(1e-300) */
    const double ub = log_upper_tail_bound(k, theta, a, b);
    const double lb = log_lower_tail_bound(k, theta, a, b);
    if (ub < tiny && (!upper || !give_log))
        return upper ? -inf : 0.0;
    if (lb < tiny && (upper || !give_log))
        return upper ? 0.0 : -inf;
    return nan;
}

} // namespace gpp
} // namespace velmar
