/*
 *  The compound law's tails as a Poisson mixture of negative binomial tails
 *  (gpp_mixture_tail.h).
 *
 *  The regularized incomplete beta function by its continued fraction
 *  (modified Lentz),
 *
 *      I_x(al, be) = x^al (1 - x)^be / (al B(al, be)) / (1 + d1 / (1 + d2 / (1 + ...))),
 *      d_2m+1 = -(al + m)(al + be + m) x / ((al + 2m)(al + 2m + 1)),
 *      d_2m   = m (be - m) x / ((al + 2m - 1)(al + 2m)),
 *
 *  evaluated by its even part (beta_cf), converges quickly for x below
 *  (al + 1) / (al + be + 2), about the mean of the beta law, where I_x is
 *  mostly the smaller tail; the other tail is then its complement.  Where
 *  the law is skewed (a small size s) the tail inside that region can be
 *  near 1 and the other small: that one, below 1e-4, is taken from its own
 *  fraction outside its region, where the even part converges too, more
 *  slowly.  For the negative binomial tails both
 *  (al, be) = (s, y + 1) at x = p and (y + 1, s) at x = q have the same
 *  prefactor,
 *
 *      p^s q^(y+1) / B(s, y + 1) = q (s + y) nb(y; s, b),
 *
 *  with nb in Loader's form (gpp_nb_mixture.h), accurate where the powers
 *  themselves would underflow.
 */
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/gpp/gpp_mixture_tail.h"

#include "engine/gpp/gpp_nb_mixture.h"

#include "boundary/fp_exact.h"
/* log x! without std::lgamma's write to the global signgam, which the
 * threads of a pass would contend for */
#include "engine/cmp/cmp_lgamma.h"

namespace velmar {
namespace gpp {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double ln2 = 0.693147180559945309417232121458;

/* The most steps of one continued fraction: it takes about
 * sqrt(max(al, be)) of them near the region's edge. */
constexpr int cf_max_steps = 200000;

/* The continued fraction's value h, with I_x(al, be) = front h / al, at x
 * and y = 1 - x (each given to its own relative accuracy); false where it
 * has not converged.  h = 1 / (1 + d1 / (1 + d2 / (1 + ...))) is taken by
 * its even part,
 *
 *     h = G / H,  G = 1 + d2 + S,  H = (1 + d1) + d2 + S,
 *     S = K_{n >= 2} (-d_2n-2 d_2n-1) / ((1 + d_2n-1) + d_2n),
 *
 * so that every 1 + d_2m+1 is formed once, by itself: near x = 1 (a scale b
 * far from 1) d_2m+1 is near -1, and 1 + d_2m+1 written from x loses the
 * digits of y to cancellation (eps / y of itself, 2e-10 at b = 1e6).  There
 * it is
 *
 *     1 + d_2m+1 = (al (2m + 1 - be) + m (3m + 2 - be) + (al + m)(al + be + m) y)
 *                  / ((al + 2m)(al + 2m + 1)),
 *
 * the same polynomial with the part that cancels taken out exactly.  S's
 * terms are positive where be > 2n - 2 (a sum of positive terms in
 * Lentz's recurrences); S is evaluated by the modified Lentz method. */
bool beta_cf(double al, double be, double x, double y, double &h)
{
    const double tiny = 1e-300;
    const bool near_one = x > 0.5;
    /* d_2m+1 and 1 + d_2m+1 over one reciprocal of their denominator */
    auto odd_pair = [&](double m, double &odd, double &one_plus) {
        const double r = 1 / ((al + 2 * m) * (al + 2 * m + 1));
        const double num = (al + m) * (al + be + m);
        odd = -num * x * r;
        one_plus = near_one ? ((al * (2 * m + 1 - be) + m * (3 * m + 2 - be)) + num * y) * r : 1 + odd;
    };
    auto even = [&](double m) { return m * (be - m) * x / ((al + 2 * m - 1) * (al + 2 * m)); };
    const double d2 = even(1);
    double odd, one_plus;
    odd_pair(0, odd, one_plus);
    const double first = one_plus + d2;
    double f = tiny, c = tiny, d = 0, e_prev = d2, dev_prev = 0;
    bool done = false;
    for (int n = 2; n <= cf_max_steps; n++) {
        odd_pair(n - 1, odd, one_plus);
        const double e = even(n);
        const double alpha = -e_prev * odd, beta = one_plus + e;
        e_prev = e;
        d = beta + alpha * d;
        if (std::fabs(d) < tiny)
            d = tiny;
        c = beta + alpha / c;
        if (std::fabs(c) < tiny)
            c = tiny;
        d = 1 / d;
        const double del = c * d;
        f *= del;
        /* converged where the step is at eps and so is what the steps
         * still to come add, which fall about geometrically with the ratio
         * of the last two (near 1 outside the fraction's region, where a
         * step at eps alone would stop it early) */
        const double dev = std::fabs(del - 1);
        const double ratio = dev_prev > 0 ? dev / dev_prev : 0;
        dev_prev = dev;
        if (dev <= 2 * eps && (dev == 0 || (ratio < 1 && dev <= 2 * eps * (1 - ratio)))) {
            done = true;
            break;
        }
    }
    if (!done)
        return false;
    h = (1 + d2 + f) / (first + f);
    return h > 0 && std::isfinite(h);
}

/* log(1 - e^x) for x < 0 */
double log1mexp(double x) { return x > -ln2 ? std::log(-std::expm1(x)) : std::log1p(-std::exp(x)); }

/* Sums e^(lt_j) in log space as they come: the largest so far and the sum
 * relative to it. */
struct LogSum {
    double best = -std::numeric_limits<double>::infinity(), sum = 0;
    void add(double lt)
    {
        if (lt == -std::numeric_limits<double>::infinity())
            return;
        if (lt > best) {
            sum = sum * std::exp(best - lt) + 1;
            best = lt;
        } else
            sum += std::exp(lt - best);
    }
    double value() const { return best + std::log(sum); }
};

} // namespace

bool log_nb_tails(double y, double s, double b, NbTails &out)
{
    if (!(y >= 0) || !(s > 0) || !(b > 0) || !std::isfinite(y) || !std::isfinite(s) || !(b <= 1e300))
        return false;
    if (y == 0) {
        /* P(X = 0) = (1 + b)^-s */
        out.lower = -s * std::log1p(b);
        out.upper = log1mexp(out.lower);
        return true;
    }
    const double p = 1 / (1 + b), q = b / (1 + b);
    const double log_front = (std::log(b) - std::log1p(b)) + std::log(s + y) + log_nb(y, s, b);
    const bool lower_first = p < (s + 1) / (s + y + 3);
    double h;
    const double al = lower_first ? s : y + 1, be = lower_first ? y + 1 : s;
    if (!beta_cf(al, be, lower_first ? p : q, lower_first ? q : p, h))
        return false;
    double first = log_front + std::log(h) - std::log(al);
    if (first > 0)
        first = 0;
    /* the other tail as the complement where that is at least 1e-4 (the
     * fraction's value carries some tens of eps of rounding: 1e-11 of the
     * complement there; its own fraction, outside its region, carries more
     * above, up to 1e-8 at b = 1e9); below, from its own fraction, and the
     * first tail as its complement; where that fails, neither tail is
     * given */
    double second = log1mexp(first);
    if (!(second > std::log(1e-4))) {
        /* I_(1-x)(be, al), the same front over be */
        double h2;
        if (!beta_cf(be, al, lower_first ? q : p, lower_first ? p : q, h2) ||
            !(log_front + std::log(h2) - std::log(be) < 0))
            return false;
        second = log_front + std::log(h2) - std::log(be);
        first = log1mexp(second);
    }
    out.lower = lower_first ? first : second;
    out.upper = lower_first ? second : first;
    return std::isfinite(out.lower) || std::isfinite(out.upper);
}

double log_tail_mixture(double y, double theta, double a, double b, bool upper)
{
    if (!(y >= 0) || !(theta > 0) || !(a >= 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(a) || !std::isfinite(b))
        return nan;
    if (y == 0)
        return upper ? log1mexp(-theta) : -theta;
    if (b > 1e300 || theta < DBL_MIN)
        return nan;
    const double L = std::log1p(b);
    NbTails t;
    if (a * L < 1e-290)
        return log_nb_tails(y, theta / L, b, t) ? (upper ? t.upper : t.lower) : nan;
    const double den = -std::expm1(-a * L);
    const double c = theta / den;
    if (!(c <= mixture_max_c))
        return nan;
    const double lc = std::log(theta) - std::log(den);
    /* terms e^-c c^j / j! tail_j, log-concave in j: summed from j = 1 (j =
     * 0, no summand, puts its mass at 0, inside the lower tail) up to where
     * they have fallen below 1e-18 of the largest, past the Poisson weights'
     * peak */
    LogSum s;
    if (!upper)
        s.add(-c);
    for (int j = 1; j <= mixture_max_terms; j++) {
        if (!log_nb_tails(y, j * a, b, t))
            return nan;
        const double lt = (-c + j * lc - cmp::detail::log_factorial(j)) + (upper ? t.upper : t.lower);
        s.add(lt);
        if (lt < s.best + std::log(1e-18) && j > c)
            return std::fmin(s.value(), 0.0);
        /* every term so far rounds to 0, well past the weights' peak */
        if (s.best == -std::numeric_limits<double>::infinity() && j > 2 * c + 100)
            return s.best;
    }
    return nan;
}

double log_lower_tail_mixture_far(double y, double theta, double a, double b, int max_terms)
{
    if (!(y >= 1) || !(theta > 0) || !(a > 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(a) || !(b <= 1e300) || theta < DBL_MIN)
        return nan;
    const double L = std::log1p(b);
    if (!(a * L >= 1e-290))
        return nan;
    const double den = -std::expm1(-a * L);
    const double c = theta / den;
    const double lc = std::log(theta) - std::log(den);
    /* j = 0 (no summand) first; then the terms, log-concave in j, until
     * they fall, and what the geometric series with the last ratio leaves
     * is below 1e-18 of the sum */
    LogSum s;
    s.add(-c);
    double prev = -c;
    NbTails t;
    for (int j = 1; j <= max_terms; j++) {
        if (!log_nb_tails(y, j * a, b, t))
            return nan;
        const double lt = (-c + j * lc - cmp::detail::log_factorial(j)) + t.lower;
        s.add(lt);
        const double lr = lt - prev;
        prev = lt;
        if (lt == -std::numeric_limits<double>::infinity() && s.best > lt)
            return std::fmin(s.value(), 0.0);
        if (lr < 0 && lt < s.best && lt + lr - log1mexp(lr) < s.value() + std::log(1e-18))
            return std::fmin(s.value(), 0.0);
    }
    return nan;
}

} // namespace gpp
} // namespace velmar
