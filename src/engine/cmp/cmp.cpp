/*
 *  Conway-Maxwell-Poisson engine: log Z, moments, log-probabilities, tails,
 *  quantiles and the rate for a given mean (cmp.h), on the sums of
 *  cmp_sum.h, whose method it chooses for each pair.
 *
 *  Special cases come first in every routine, by kind():
 *    - NaN in any argument, nu < 0, or nu = 0 with lambda >= 1: NaN;
 *    - L = -Inf (lambda = 0): the point mass at 0;
 *    - L = +Inf: log Z = +Inf, everything else NaN;
 *    - nu = 0: the geometric law, lambda < 1 (else NaN), in closed form
 *      where there is one;
 *    - nu = +Inf: mass on {0, 1}, P(Y = 1) = lambda / (1 + lambda).
 *
 *  Tails: the smaller side is summed directly, from y downwards (y below
 *  the mode, or from the mode to about the median) or from y + 1 upwards,
 *  relative to the mode term, and the other side is its complement.  Both
 *  use one normalisation for given (L, nu), so the distribution function is
 *  monotone in y.  The normalisation is
 *  log Z minus the mode term, taken from the caller's log Z where that is
 *  small enough for its rounding not to matter (|log Z| < 1024) and
 *  recomputed relative to the mode otherwise.
 *
 *  Given the rates as well (the *_of_rate forms, the bridge's), pairs with
 *  a large mode take the deviance form of cmp_uniform.h, at nu = 1 from
 *  lambda itself, and at nu = 1 the log-probabilities need no log Z.
 */
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "engine/cmp/cmp.h"
#include "engine/deviance.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_uniform.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {

/* The choice of method for a pair (cmp_sum.h), and the sums by it. */
namespace detail {

Params classify(double L, double nu)
{
    Params p;
    p.L = L;
    p.nu = nu;
    p.lm = L / nu;
    p.mu = std::exp(p.lm);
    /* nu mu and mu / nu (about the variance), in logs where mu over- or
     * underflows */
    double nm, s2;
    if (p.mu > 1e-300 && p.mu < 1e300) {
        nm = nu * p.mu;
        s2 = p.mu / nu;
    } else {
        const double lnu = std::log(nu);
        nm = std::exp(lnu + p.lm);
        s2 = std::exp(p.lm - lnu);
    }
    p.nm = nm;
    /* the expansion in 1 / (nu mu) has coefficients of degree 2k in nu: it
     * needs mu >> nu as well as nu mu >> 1 */
    if (nm >= 1e17 && s2 >= 4e6)
        p.method = Method::leading;
    else if (nm >= 55.0 && s2 >= 1e2)
        p.method = Method::quadrature;
    else if (nu <= 0.24 && s2 >= (nu <= 0.05 ? 200.0 : 600.0) &&
             p.lm < 52 * 0.69314718055994530942)
        p.method = Method::wide;
    else if (p.lm < 52 * 0.69314718055994530942)
        p.method = Method::direct;
    else
        p.method = Method::fail;
    return p;
}

bool full_sum(const Params &p, const LogTable *tab, Norm *norm, Acc *acc)
{
    switch (p.method) {
    case Method::direct: return direct(p, tab, norm, acc);
    case Method::quadrature: return quadrature(p, norm, acc);
    case Method::wide: return wide(p, tab, norm, acc) || direct(p, tab, norm, acc);
    default: return false;
    }
}

bool normalise(const Params &p, const LogTable *tab, Norm *norm)
{
    if (p.method != Method::leading)
        return full_sum(p, tab, norm, nullptr);
    return leading_normalise(p, norm);
}

} // namespace detail

namespace {

using detail::Acc;
using detail::LogTable;
using detail::Method;
using detail::Norm;
using detail::Params;

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double ln2 = 0.69314718055994530942;
const double max_index = 4503599627370496.0; /* 2^52: j + 1 still exact */

/* No law to evaluate: a NaN parameter, or one outside the domain. */
bool no_law(Kind k)
{
    return k == Kind::missing || k == Kind::invalid;
}

/* log(1 - exp(x)) for x <= 0 */
double log1mexp(double x)
{
    return x > -ln2 ? std::log(-std::expm1(x)) : std::log1p(-std::exp(x));
}

/* log(1 + exp(x)) */
double log1pexp(double x)
{
    return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

/* -log(1 - lambda) for lambda = exp(L) < 1 */
double geometric_log_z(double L)
{
    return -log1mexp(L);
}

Moments all_nan()
{
    return Moments{nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan};
}

Moments finish(const Acc &s, const Norm &n)
{
    const double inv = 1.0 / s.s0;
    const double m1 = s.s1 * inv, e2 = s.s2 * inv, e3 = s.s3 * inv;
    const double el = s.t1 * inv, el2 = s.t2 * inv;
    const double ekl = s.u11 * inv, ek2l = s.u21 * inv, ekl2 = s.u12 * inv;
    const double e4 = s.s4 * inv, ek3l = s.u31 * inv;
    Moments m;
    m.log_z = n.t_a + n.log_s;
    m.mean = n.origin + m1;
    m.var = e2 - m1 * m1;
    m.mean_lf = n.lf_origin + el;
    m.cov_ylf = ekl - m1 * el;
    m.var_lf = el2 - el * el;
    m.k3_yyy = (e3 - 3.0 * m1 * e2) + 2.0 * (m1 * m1) * m1;
    m.k3_yyl = ((ek2l - el * e2) - 2.0 * m1 * ekl) + 2.0 * (m1 * m1) * el;
    m.k3_yll = ((ekl2 - 2.0 * el * ekl) - m1 * el2) + 2.0 * m1 * (el * el);
    /* fourth: mu4 - 3 var^2, and E[(k - m1)^3 (l - el)] - 3 var cov */
    const double m2 = m1 * m1;
    const double mu4 = ((e4 - 4.0 * m1 * e3) + 6.0 * m2 * e2) - 3.0 * (m2 * m2);
    m.k4_yyyy = mu4 - 3.0 * (m.var * m.var);
    const double c3l = (((ek3l - 3.0 * m1 * ek2l) + 3.0 * m2 * ekl) - m2 * m1 * el) - el * m.k3_yyy;
    m.k4_yyyl = c3l - 3.0 * (m.var * m.cov_ylf);
    return m;
}

Moments general_moments(double L, double nu, const LogTable *tab)
{
    const Params p = detail::classify(L, nu);
    if (p.method == Method::leading) {
        const detail::LeadingMoments r = detail::leading(p);
        return Moments{r.log_z, r.mean, r.var, r.mean_lf, r.cov_ylf, r.var_lf,
                       r.k3_yyy, r.k3_yyl, r.k3_yll, r.k4_yyyy, r.k4_yyyl};
    }
    Norm n;
    Acc s;
    if (!detail::full_sum(p, tab, &n, &s))
        return all_nan();
    return finish(s, n);
}

double general_log_z(double L, double nu, const LogTable *tab)
{
    const Params p = detail::classify(L, nu);
    if (p.method == Method::leading)
        return detail::leading(p).log_z;
    Norm n;
    if (!detail::full_sum(p, tab, &n, nullptr))
        return nan;
    return n.t_a + n.log_s;
}

/* What the tails of one law need: the mode a, its log term relative to Z.
 * beyond: a law whose log Z overflows, nu mu > 1.8e308; its mass then lies
 * so far above every count below max_index that their lower tails are 0. */
struct TailLaw {
    Kind kind;
    bool beyond;
    double L, nu;
    double a, lf_a, log_s; /* log Z - t_a */
    const LogTable *tab;
};

/* The sum behind both log Z and the normalisation of a general law where
 * one sum gives both (not the leading regime, whose log Z is its own
 * expansion): log Z = t_a + log_s, the bits of log_z_with(). */
bool one_sum(double L, double nu, const LogTable *tab, Norm *n)
{
    if (kind(L, nu) != Kind::general)
        return false;
    const Params p = detail::classify(L, nu);
    if (p.method == Method::leading || p.method == Method::fail)
        return false;
    return detail::full_sum(p, tab, n, nullptr);
}

TailLaw tail_law(double L, double nu, double lz, const LogTable *tab)
{
    TailLaw t = {kind(L, nu), false, L, nu, 0.0, 0.0, nan, tab};
    if (std::isnan(lz))
        t.kind = Kind::invalid;
    if (t.kind == Kind::general && lz == inf)
        t.beyond = true;
    if (t.kind != Kind::general || t.beyond)
        return t;
    const Params p = detail::classify(L, nu);
    Norm n;
    if (std::isfinite(lz) && std::fabs(lz) < 1024.0 && p.method != Method::fail) {
        t.a = detail::mode(p);
        t.lf_a = detail::log_factorial(t.a);
        const double t_a = t.a == 0 ? 0.0 : t.a * L - nu * t.lf_a;
        t.log_s = lz - t_a;
    } else if (detail::normalise(p, tab, &n)) {
        t.a = n.a;
        t.lf_a = n.lf_a;
        t.log_s = n.log_s;
    } else {
        t.kind = Kind::invalid;
    }
    return t;
}

/* Every log-probability relative to the mode term carries the rounding of
 * the slope L - nu log(a + 1) of the terms there, a few units in the last
 * place of the larger of the two: a tilt of the law by (y - a) times that
 * (as from the rounding of L itself), and over the bulk of a tail the
 * standard deviation times that.  Beyond means of about 1e17 this is no
 * longer small beside the value: tilt_tol is the relative error of a
 * probability (of a log-probability below -1) beyond which the value is
 * NaN. */
const double tilt_tol = 1e-5;

double tilt_error(const TailLaw &t, double y, bool tail)
{
    /* the slopes on either side of the mode, L - nu log a below it and
     * L - nu log(a + 1) above: a count below the mode is tilted by the
     * rounding of the lower one (at a huge nu the upper one is huge, and its
     * terms are nothing), the bulk of a tail by the upper one */
    const double a = t.a;
    const double slope = 4.440892098500626e-16 * /* 2^-51 */
                         (std::fabs(t.L) + 2.0 * t.nu * std::log(a + 1.0));
    const double slope_lo = y < a ? 4.440892098500626e-16 *
                                        (std::fabs(t.L) + 2.0 * t.nu * std::log(a))
                                  : slope;
    /* about the standard deviation: 1 / sqrt(kappa) for a normal-like law,
     * 1 / d for one whose terms fall by d beyond the mode (quantile_start) */
    const double kappa = t.nu / (a + 1.0);
    const double d = t.nu * std::log(a + 1.0) - t.L;
    const double sd = tail ? 1.0 / std::sqrt(kappa + (d > 0 ? d * d : 0.0)) : 0.0;
    return slope_lo * std::fabs(y - a) + slope * sd;
}

/* The longest downward sum from a count at or past the mode for its lower
 * tail (tails_of). */
const double lower_direct_max = 1048576.0; /* 2^20 */

Tails tails_of(const TailLaw &t, double y)
{
    const Tails bad = {nan, nan};
    if (std::isnan(y) || no_law(t.kind) || t.kind == Kind::infinite)
        return bad;
    if (y < 0)
        return Tails{-inf, 0.0};
    if (y == inf)
        return Tails{0.0, -inf};
    y = std::floor(y);
    switch (t.kind) {
    case Kind::point0:
        return Tails{0.0, -inf};
    case Kind::geometric: {
        const double up = (y + 1.0) * t.L;
        return Tails{log1mexp(up), up};
    }
    case Kind::bernoulli:
        if (y >= 1)
            return Tails{0.0, -inf};
        return Tails{-log1pexp(t.L), -log1pexp(-t.L)};
    default:
        break;
    }
    if (t.beyond)
        return y < max_index ? Tails{-inf, 0.0} : bad;
    const double L = t.L, nu = t.nu, a = t.a;
    /* laws with a standard deviation beyond 1e3 by the Euler-Maclaurin
     * form where it applies, the direct sum where it reaches, the
     * slowly changing geometric sum beyond */
    const bool wide = a > 1e6 * nu;
    const bool far = y >= max_index;
    double side;
    if (y < a) {
        side = wide ? detail::em_side_log_sum(L, nu, a, y, -1) : nan;
        const double d0 = detail::term_diff(L, nu, a + 1.0, y - a);
        if (std::isnan(side) && !far)
            side = d0 + detail::side_log_sum(L, nu, y, -1, t.tab);
        if (std::isnan(side))
            side = d0 + detail::far_side_log_sum(L, nu, y, -1);
    } else {
        /* at or past the mode but below about the median, mu + 1 / (3 nu)
         * - 1/2 (the mean mu + (1 - nu) / (2 nu) less a sixth of the
         * skewness 1 / sqrt(nu mu) times the standard deviation): the lower
         * tail is likely the smaller, and where its own sum shows it below
         * 1/2 the upper one is its complement, to the lower tail's relative
         * error; the long upper side of a law of small nu is then never
         * summed.  Where the guess is wrong, the upper side as below. */
        if (!wide && !far && y < lower_direct_max && y < a + 1.0 / (3.0 * nu)) {
            const double lo = detail::term_diff(L, nu, a + 1.0, y - a) +
                              detail::side_log_sum(L, nu, y, -1, t.tab) - t.log_s;
            if (lo <= -0.69314718055994530942 &&
                tilt_error(t, y, true) <= tilt_tol * std::fmax(1.0, std::fabs(lo)))
                return Tails{lo, log1mexp(lo)};
        }
        const double j0 = y + 1.0;
        side = wide ? detail::em_side_log_sum(L, nu, a, j0, +1) : nan;
        if (!std::isnan(side) && j0 == y) {
            /* y + 1 rounds to y: the sum from y less its first term */
            side += log1mexp(detail::term_diff(L, nu, a + 1.0, y - a) - side);
        }
        if (std::isnan(side) && !far)
            side = detail::term_diff(L, nu, a + 1.0, j0 - a) +
                   detail::side_log_sum(L, nu, j0, +1, t.tab);
        if (std::isnan(side)) {
            const double step = L - nu * (std::log(y) + 1.0 / y); /* t_{y+1} - t_y */
            side = detail::term_diff(L, nu, a + 1.0, y - a) + step +
                   detail::far_side_log_sum(L, nu, j0, +1);
        }
    }
    side -= t.log_s;
    if (!(tilt_error(t, y, true) <= tilt_tol * std::fmax(1.0, std::fabs(side))))
        return bad;
    side = side > 0 ? 0.0 : side;
    if (y >= a && side > -0.69314718055994530942 && y < lower_direct_max && !far) {
        /* at or past the mode with the lower tail below 1/2 (a law whose
         * mode is at or near 0 and whose upper side is long): the lower
         * tail by its own sum, which its complement would hold only to
         * the rounding of the upper one */
        const double lo = detail::term_diff(L, nu, a + 1.0, y - a) +
                          detail::side_log_sum(L, nu, y, -1, t.tab) - t.log_s;
        if (!std::isnan(lo))
            return Tails{lo > 0 ? 0.0 : lo, side};
    }
    return y < a ? Tails{side, log1mexp(side)} : Tails{log1mexp(side), side};
}

/* Where to start looking for a quantile, and a step of about one standard
 * deviation. */
void quantile_start(const TailLaw &t, double *y0, double *step)
{
    if (t.kind != Kind::general || t.beyond) {
        *y0 = 0.0;
        *step = 1.0;
        return;
    }
    const double mu = std::exp(t.L / t.nu);
    /* the mean's expansion in 1 / mu, where mu is not small; the mode
     * otherwise */
    const double m = mu - (t.nu - 1.0) / (2.0 * t.nu);
    *y0 = mu >= 1 ? std::floor(m > 0 ? m : 0.0) : t.a;
    /* about the standard deviation from the log ratio d of the terms past
     * the mode and its fall kappa per step: 1 / sqrt(kappa) for a
     * normal-like law, 1 / d for a geometric-like one */
    const double kappa = t.nu / (t.a + 1.0);
    const double d = t.nu * std::log(t.a + 1.0) - t.L;
    const double sd = 1.0 / std::sqrt(kappa + (d > 0 ? d * d : 0.0));
    *step = sd >= 1.0 && std::isfinite(sd) ? std::floor(sd) : 1.0;
}

/* The standard normal quantile at log_p (lower tail), by Wichura's
 * algorithm AS 241 (relative error about 1e-16), its tail branch taking the
 * log of the smaller side directly. */
double qnorm_log(double log_p)
{
    const double p = std::exp(log_p);
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        const double r = 0.180625 - q * q;
        return q * (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r +
                        67265.770927008700853) * r + 45921.953931549871457) * r +
                      13731.693765509461125) * r + 1971.5909503065514427) * r +
                    133.14166789178437745) * r + 3.387132872796366608) /
               (((((((r * 5226.495278852545925 + 28729.085735721942674) * r +
                     39307.89580009271061) * r + 21213.794301586595867) * r +
                   5394.1960214247511077) * r + 687.1870074920579083) * r +
                 42.313330701600911252) * r + 1.0);
    }
    const double log_small = q < 0 ? log_p : log1mexp(log_p);
    double r = std::sqrt(-log_small), val;
    if (r <= 5.0) {
        r -= 1.6;
        val = (((((((r * 7.7454501427834140764e-4 + 0.0227238449892691845833) * r +
                    0.24178072517745061177) * r + 1.27045825245236838258) * r +
                  3.64784832476320460504) * r + 5.7694972214606914055) * r +
                4.6303378461565452959) * r + 1.42343711074968357734) /
              (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r +
                    0.0151986665636164571966) * r + 0.14810397642748007459) * r +
                  0.68976733498510000455) * r + 1.6763848301838038494) * r +
                2.05319162663775882187) * r + 1.0);
    } else {
        r -= 5.0;
        val = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r +
                    0.0012426609473880784386) * r + 0.026532189526576123093) * r +
                  0.29656057182850489123) * r + 1.7848265399172913358) * r +
                5.4637849111641143699) * r + 6.6579046435011037772) /
              (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r +
                    1.8463183175100546818e-5) * r + 7.868691311456132591e-4) * r +
                  0.0148753612908506148525) * r + 0.13692988092273580531) * r +
                0.59983220655588793769) * r + 1.0);
    }
    return q < 0 ? -val : val;
}

/* The quantile of a law of the leading regime whose tails the rounding of
 * the slope of the terms leaves inaccurate (tilt_error): the law is normal
 * there to within its skewness 1 / sqrt(nu mu), and the Cornish-Fisher
 * form with that term, continuity-corrected, gives the quantile to within
 * the shift of the law that the rounding of L itself makes (a relative
 * 1e-16 |L| / nu of the value).  NaN outside that regime. */
double normal_quantile_of(const TailLaw &t, double log_p, bool lower_tail)
{
    const detail::Params p = detail::classify(t.L, t.nu);
    if (p.method != Method::leading || !std::isfinite(p.mu))
        return nan;
    const double z0 = qnorm_log(lower_tail ? log_p : log1mexp(log_p));
    const double g = 1.0 / std::sqrt(p.nm);
    const double z = z0 + g * (z0 * z0 - 1.0) / 6.0;
    const double m = p.mu - (t.nu - 1.0) / (2.0 * t.nu);
    const double y = std::ceil(m + std::sqrt(p.mu / t.nu) * z - 0.5);
    return y > 0 ? y : 0.0;
}

/* log P(Y = y) for whole y >= 0 of a general or geometric law, relative to
 * the normalisation of its tails. */
double log_prob_of(const TailLaw &t, double y)
{
    if (t.kind == Kind::geometric)
        return y * t.L + log1mexp(t.L);
    return detail::term_diff(t.L, t.nu, t.a + 1.0, y - t.a) - t.log_s;
}

/* The number of terms, from a first of log probability lp on with log ratio
 * lr between neighbours, whose sum reaches exp(log_d): exact for a
 * geometric run of terms, a lower bound where the terms rise (lr >= 0);
 * +Inf where a falling run never reaches it. */
double terms_to_cover(double log_d, double lp, double lr)
{
    if (log_d == -inf)
        return 0.0;
    if (!(lr < 0))
        return std::exp(log_d - lp);
    const double log_x = log_d + log1mexp(lr) - lp; /* x = d (1 - r) / p */
    return log_x < 0 ? log1mexp(log_x) / lr : inf;
}

/* Where the quantile search looks next, from y, its tails and whether y
 * holds (h): the terms next to y taken as a geometric run (their first and
 * the ratio of the first two), and the count of them that covers the
 * probability between the smaller tail at y and its target (log_lo for
 * P(Y <= y), log_up for P(Y > y)).  Exact for a geometric law; NaN where it
 * cannot say. */
double newton_step(const TailLaw &t, double y, const Tails &at, bool h, double log_lo,
                   double log_up)
{
    const bool upper = at.log_upper <= at.log_lower;
    const double lv = upper ? at.log_upper : at.log_lower;
    const double target = upper ? log_up : log_lo;
    if (!h) {
        /* up from y: the terms y + 1, y + 2, ... cover F* - F or S - S* */
        const double log_d = upper ? lv + log1mexp(std::fmin(target - lv, 0.0))
                                   : target + log1mexp(std::fmin(lv - target, 0.0));
        const double p1 = log_prob_of(t, y + 1.0);
        const double k = terms_to_cover(log_d, p1, log_prob_of(t, y + 2.0) - p1);
        return y + std::ceil(k);
    }
    if (y == 0)
        return y;
    /* down from y: the terms y, y - 1, ... that fit in F - F* or S* - S */
    const double log_d = upper ? target + log1mexp(std::fmin(lv - target, 0.0))
                               : lv + log1mexp(std::fmin(target - lv, 0.0));
    const double p0 = log_prob_of(t, y);
    const double k = terms_to_cover(log_d, p0, log_prob_of(t, y - 1.0) - p0);
    return y - std::floor(k);
}

/* A start for the quantile search of a wide law whose mode is not small:
 * the Cornish-Fisher form with the skewness term, from the mean's and the
 * variance's expansions in 1 / mu (mean mu - (nu - 1) / (2 nu), variance
 * mu / nu, skewness 1 / sqrt(nu mu)), continuity-corrected; within a few
 * counts of the answer for a standard deviation of some tens and more.
 * y0 is left alone elsewhere. */
void cornish_fisher_start(const TailLaw &t, double log_p, bool lower_tail, double *y0)
{
    if (t.kind != Kind::general || t.beyond || !(t.a >= 64) || !(t.a < 4503599627370496.0))
        return;
    const double mu = std::exp(t.L / t.nu);
    const double var = mu / t.nu;
    if (!(var >= 100) || !std::isfinite(var))
        return;
    const double z0 = qnorm_log(lower_tail ? log_p : log1mexp(log_p));
    if (!std::isfinite(z0))
        return;
    const double z = z0 + (z0 * z0 - 1.0) / (6.0 * std::sqrt(t.nu * mu));
    const double y = std::ceil(mu - (t.nu - 1.0) / (2.0 * t.nu) + std::sqrt(var) * z - 0.5);
    if (y >= 0 && y < 4503599627370496.0)
        *y0 = y;
}

/* A start for a wide law whose terms fall from a small mode at a slowly
 * changing ratio rho(j) = lambda / (j + 1)^nu (nu small, lambda near 1):
 * its upper tail is about that of a geometric run, P(Y > y) ~ P(Y = y + 1)
 * / (1 - rho) with rho the ratio a mean excess past y + 1 (the first-order
 * effect of its change), solved for y by a few Newton steps on its log, whose
 * slope is about log rho.  Within a few counts of the answer where the
 * standard deviation is large; y0 is left alone elsewhere, and where the
 * law is nearer the normal than the geometric at its mode, d^2 <= c kappa
 * (c = 1 unless the caller says otherwise). */
void geometric_start(const TailLaw &t, double log_p, bool lower_tail, double step, double *y0,
                     double c = 1.0)
{
    if (t.kind != Kind::general || t.beyond || !(step >= 64))
        return;
    const double kappa = t.nu / (t.a + 1.0);
    const double d = t.nu * std::log(t.a + 1.0) - t.L;
    if (!(d > 0 && d * d > c * kappa))
        return;
    const double target = lower_tail ? log1mexp(log_p) : log_p; /* log P(Y > y) */
    if (!(target > -inf))
        return;
    double y = t.a;
    for (int it = 0; it < 6; it++) {
        const double lr = t.L - t.nu * std::log(y + 2.0);
        if (!(lr < 0))
            return;
        /* the run's ratio taken a mean excess 1 / (1 - r) further on,
         * which is the first-order effect of its fall along the tail and
         * near lambda = 1 moves the start by many counts */
        const double lr_t = t.L - t.nu * std::log(y + 2.0 + 1.0 / -std::expm1(lr));
        const double g = log_prob_of(t, y + 1.0) - log1mexp(lr_t) - target;
        double next = y - g / lr;
        if (!(next >= t.a))
            next = t.a;
        if (!(next < 4503599627370496.0))
            return;
        const bool done = std::fabs(next - y) < 0.5;
        y = next;
        if (done)
            break;
    }
    *y0 = std::floor(y + 0.5);
}

/* log(exp(x) + exp(y)) */
double log_add(double x, double y)
{
    const double hi = x > y ? x : y, lo = x > y ? y : x;
    return lo == -inf ? hi : hi + std::log1p(std::exp(lo - hi));
}

/* The quantile from the tails at y, where the terms next to y settle it:
 * the tails at y - 1, y - 2, ... (where y holds) or y + 1, y + 2, ... (where
 * it does not) by adding or taking away one probability at a time, each
 * side on its own so that the smaller keeps its relative accuracy, with a
 * bound on how far they may be from the tails that tails_of() would give
 * there.  Where a tail so found is further from the threshold than that
 * bound, the decision is the one tails_of() would make; where it is not,
 * tails_of() itself decides.  The answer is the first point at which the
 * decision turns: the same answer as the search's.  NaN where it is not
 * found within a few terms.  e0 is the relative error of the tails at y as
 * given (0 for those of tails_of()), which every probability of the law may
 * share through the normalisation; exact false (tails from a quicker sum):
 * NaN where tails_of() would have to decide. */
double settle_by_terms(const TailLaw &t, double y, Tails at, double log_p, bool lower_tail,
                       double fuzz, double e0 = 0.0, bool exact = true)
{
    const int max_terms = 24;
    /* the relative error of a tail of tails_of() that the terms' sums
     * leave, generously (the rounding of the slope of the terms, tilt_error,
     * apart) */
    const double eta = 1e-9;
    if (t.kind != Kind::general || t.beyond || !(y < max_index))
        return nan;
    /* the relative error of a probability from log_prob_of(), generously */
    const double dp = 1e-12 + e0 + tilt_error(t, y, false);
    const double thr = lower_tail ? log_p - fuzz : log_p + fuzz;
    auto holds_exact = [&](const Tails &tl) {
        return lower_tail ? tl.log_lower >= thr : tl.log_upper <= thr;
    };
    if (!exact) {
        /* the decision at y itself, where the error leaves no doubt */
        const double v = lower_tail ? at.log_lower : at.log_upper;
        if (!(std::fabs(v - thr) > 2.0 * (e0 + eta + tilt_error(t, y, true)) + 4e-16 * std::fabs(v)))
            return nan;
    }
    bool h = holds_exact(at);
    /* relative error bounds of the two tails carried along */
    double e_lo = e0, e_up = e0;
    double lo = at.log_lower, up = at.log_upper;
    for (int k = 0; k < max_terms; k++) {
        if (h && y == 0)
            return 0.0;
        double lp;
        if (h) {
            /* from y to y - 1: P(Y = y) leaves the lower tail, joins the upper */
            lp = log_prob_of(t, y);
            if (!(lp < lo))
                return nan;
            const double lo2 = lo + log1mexp(lp - lo);
            e_lo = (e_lo + dp + 4e-16) * std::exp(lo - lo2) + 4e-16;
            up = log_add(up, lp);
            e_up = (e_up > dp ? e_up : dp) + 4e-16;
            lo = lo2;
            y -= 1.0;
        } else {
            /* from y to y + 1: P(Y = y + 1) joins the lower tail */
            lp = log_prob_of(t, y + 1.0);
            if (!(lp < up))
                return nan;
            const double up2 = up + log1mexp(lp - up);
            e_up = (e_up + dp + 4e-16) * std::exp(up - up2) + 4e-16;
            lo = log_add(lo, lp);
            e_lo = (e_lo > dp ? e_lo : dp) + 4e-16;
            up = up2;
            y += 1.0;
        }
        if (std::isnan(lp) || !(e_lo < 1e-6) || !(e_up < 1e-6))
            return nan;
        const double v = lower_tail ? lo : up;
        const double e = lower_tail ? e_lo : e_up;
        const double tol = 2.0 * (e + eta + tilt_error(t, y, true)) + 4e-16 * std::fabs(v);
        bool now;
        if (v - thr > tol)
            now = lower_tail;
        else if (thr - v > tol)
            now = !lower_tail;
        else {
            if (!exact)
                return nan;
            const Tails ex = tails_of(t, y);
            if (std::isnan(ex.log_lower))
                return nan;
            now = holds_exact(ex);
            lo = ex.log_lower;
            up = ex.log_upper;
            e_lo = e_up = 0.0;
        }
        if (h && !now)
            return y + 1.0;
        if (!h && now)
            return y;
    }
    return nan;
}

/* The relative error of the tails from quick_side_log_sum() and of the
 * normalisation they give, generously (about 1e-13 of the sums), beside
 * the tails of tails_of(). */
const double quick_err = 1e-10;

/* The tails at y from the quick sums (quick_quantile), with the
 * normalisation from both sides at y where t has none yet (then kept in t
 * and *log_s); NaN where the sums fail. */
template <class Side>
Tails quick_tails(TailLaw &t, double y, Side side, double *log_s)
{
    const Tails bad = {nan, nan};
    if (std::isnan(t.log_s)) {
        const double lo = side(y, -1), up = side(y + 1.0, +1);
        t.log_s = log_add(lo, up);
        if (std::isnan(t.log_s))
            return bad;
        *log_s = t.log_s;
        return Tails{std::fmin(lo - t.log_s, 0.0), std::fmin(up - t.log_s, 0.0)};
    }
    if (y < t.a) {
        const double lo = std::fmin(side(y, -1) - t.log_s, 0.0);
        return std::isnan(lo) ? bad : Tails{lo, log1mexp(lo)};
    }
    const double up = std::fmin(side(y + 1.0, +1) - t.log_s, 0.0);
    return std::isnan(up) ? bad : Tails{log1mexp(up), up};
}

/* The quantile from the quick sums of cmp_sum.h, for a wide law whose
 * tails tails_of() sums term by term: the start of quantile() (the geometric one over a wider range),
 * the tails there and the terms next to it
 * decide where the error of the quick sums leaves no doubt, and those
 * decisions are the ones tails_of() would make (settle_by_terms); NaN
 * where they do not settle it.  log_s is the normalisation log Z - t_a
 * from the quick sums, NaN where not yet known for the pair, and is set
 * here where it is computed. */
double quick_quantile(double log_p, bool lower_tail, double L, double nu, double *log_s)
{
    if (!(nu > 0) || !(nu < inf) || !std::isfinite(L) || !(log_p < 0) || !(log_p > -inf))
        return nan;
    const Params p = detail::classify(L, nu);
    if (p.method != Method::direct && p.method != Method::quadrature && p.method != Method::wide)
        return nan;
    TailLaw t = {Kind::general, false, L, nu, detail::mode(p), 0.0, *log_s, nullptr};
    if (!(t.a < max_index))
        return nan;
    /* wide: a standard deviation of 32 and more about the mode (that of
     * quantile_start(), 1 / sqrt(kappa + d^2) for d > 0), or terms that
     * fall from it by less than 1/64 a step; decided first, as most
     * narrow laws go on to quantile() */
    const double kappa = nu / (t.a + 1.0), d = nu * std::log(t.a + 1.0) - L;
    if (!(kappa + (d > 0 ? d * d : 0.0) <= 1.0 / 1024.0) && !(d > 0 && d <= 0.015625))
        return nan;
    t.lf_a = detail::log_factorial(t.a);
    double y0, step;
    quantile_start(t, &y0, &step);
    cornish_fisher_start(t, log_p, lower_tail, &y0);
    auto side = [&](double n, int dir) { return detail::quick_side_log_sum(L, nu, t.a, n, dir); };
    /* the geometric start, for laws whose terms fall from the mode about as
     * fast as they curve, d^2 > kappa' / 4 with kappa' = nu / (a + 1 + 1 / d)
     * the curvature some 1 / d past the mode, where the tail lies; it needs
     * the probabilities: the normalisation first, from the sums on either
     * side of the mode */
    const double c_geo = d > 0 ? 0.25 * (t.a + 1.0) / (t.a + 1.0 + 1.0 / d) : 0.25;
    const bool geometric = d > 0 && d * d > c_geo * kappa;
    if (geometric && std::isnan(t.log_s) && t.a == 0) {
        /* mode 0: for the start alone, the normalisation of a geometric
         * law with the ratio lambda / (m + 1)^nu at its mean m =
         * lambda / (1 - lambda); the sides at that start give the
         * normalisation itself, and the steps below what the start
         * missed */
        TailLaw g = t;
        const double m = std::exp(L) / -std::expm1(L);
        g.log_s = -log1mexp(L - nu * std::log1p(m));
        geometric_start(g, log_p, lower_tail, step, &y0, c_geo);
    } else if (geometric) {
        if (std::isnan(t.log_s)) {
            t.log_s = log_add(side(t.a, -1), side(t.a + 1.0, +1));
            if (std::isnan(t.log_s))
                return nan;
            *log_s = t.log_s;
        }
        geometric_start(t, log_p, lower_tail, step, &y0, c_geo);
    }
    /* from the start, Newton steps on the quick tails as in quantile(),
     * until the terms next to a point settle the answer: the steps only
     * choose where to look, the answer is the one settle_by_terms() has
     * checked */
    const double log_p_up = lower_tail ? log1mexp(log_p) : log_p;
    const double log_p_lo = lower_tail ? log_p : log1mexp(log_p);
    double lo = -1.0, hi = inf, y = y0;
    for (int it = 0; it < 6; it++) {
        const Tails at = quick_tails(t, y, side, log_s);
        if (std::isnan(at.log_lower) || std::isnan(at.log_upper))
            return nan;
        const double settled = settle_by_terms(t, y, at, log_p, lower_tail, 1e-14, quick_err, false);
        if (!std::isnan(settled))
            return settled;
        const bool h = lower_tail ? at.log_lower >= log_p - 1e-14 : at.log_upper <= log_p + 1e-14;
        if (h)
            hi = y;
        else
            lo = y;
        double next = std::floor(newton_step(t, y, at, h, log_p_lo, log_p_up));
        if (!(next > lo && next < hi))
            next = hi < inf ? std::floor(lo + (hi - lo) / 2.0) : lo + 2.0 * step;
        if (!(next > lo && next < hi) || next == y)
            return nan;
        y = next;
    }
    return nan;
}

/* The table of log j and log j! for j < n of a batch call. */
struct Table {
    LogFactorials t;
    LogTable view;
    explicit Table(double n, const par::Pause *pause = nullptr)
        : t(n), view{t.logj(), t.lgf(), t.lgf_lo(), (double) t.size(), pause}
    {
    }
};

/* Table length for the direct sums of a batch: the mode plus some twelve
 * standard deviations, beyond which the sums fall back on the recurrence.
 * At most 8192, where log j! is still below 1e5 and a unit in its last
 * place below 1.5e-11. */
double table_length(std::size_t n, const double *L, const double *nu)
{
    double most_lm = -inf, least_nu = inf;
    for (std::size_t i = 0; i < n; i++) {
        if (!(nu[i] > 0) || !(nu[i] < inf) || !std::isfinite(L[i]))
            continue;
        most_lm = std::fmax(most_lm, L[i] / nu[i]);
        least_nu = std::fmin(least_nu, nu[i]);
    }
    if (!(most_lm > -inf))
        return 64.0;
    /* the largest mode with the smallest nu bounds every pair's length */
    const double mu = std::exp(std::fmin(most_lm, 30.0));
    const double len = mu + 12.0 * std::sqrt(mu / least_nu + 1.0) + 64.0;
    return len < 8192.0 ? len : 8192.0;
}

bool same_pair(const double *L, const double *nu, std::size_t i)
{
    return i > 0 && L[i] == L[i - 1] && nu[i] == nu[i - 1];
}

double log_z_with(double L, double nu, const LogTable *tab)
{
    switch (kind(L, nu)) {
    case Kind::missing:
    case Kind::invalid: return nan;
    case Kind::point0: return 0.0;
    case Kind::infinite: return inf;
    case Kind::geometric: return geometric_log_z(L);
    case Kind::bernoulli: return log1pexp(L);
    default: return general_log_z(L, nu, tab);
    }
}

Moments moments_with(double L, double nu, const LogTable *tab)
{
    switch (kind(L, nu)) {
    case Kind::missing:
    case Kind::invalid: return all_nan();
    case Kind::point0: return Moments{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    case Kind::infinite: {
        Moments m = all_nan();
        m.log_z = inf;
        return m;
    }
    case Kind::geometric: {
        /* log Y! has no closed form here: its moments come from the direct
         * sum of the terms j L, with log Z, mean, variance and third
         * cumulant in closed form. */
        const double lam = std::exp(L), q = -std::expm1(L);
        Params p = {L, 0.0, -inf, 0.0, 0.0, Method::direct};
        Norm n;
        Acc s;
        Moments m = detail::full_sum(p, tab, &n, &s) ? finish(s, n) : all_nan();
        m.log_z = geometric_log_z(L);
        m.mean = lam / q;
        m.var = lam / (q * q);
        m.k3_yyy = lam * (1.0 + lam) / (q * q * q);
        return m;
    }
    case Kind::bernoulli: {
        /* P(1) = p, P(0) = q, each from its own exponential; log Y! is 0 on
         * {0, 1} */
        const double p = 1.0 / (1.0 + std::exp(-L)), q = 1.0 / (1.0 + std::exp(L));
        return Moments{log1pexp(L), p, p * q, 0, 0, 0, p * q * (q - p), 0, 0,
                       p * q * (1.0 - 6.0 * p * q), 0};
    }
    default:
        return general_moments(L, nu, tab);
    }
}

/* f(L, nu, table) for each pair of a batch, once per run of equal pairs. */
template <class T, class F>
void over_pairs(std::size_t n, const double *L, const double *nu, T *out, F f,
                const par::Pause *pause)
{
    const Table table(table_length(n, L, nu), pause);
    const LogTable &tab = table.view;
    for (std::size_t i = 0; i < n; i++)
        out[i] = same_pair(L, nu, i) ? out[i - 1] : f(L[i], nu[i], &tab);
}

} // namespace

Kind kind(double L, double nu)
{
    if (std::isnan(L) || std::isnan(nu))
        return Kind::missing;
    if (nu < 0 || (nu == 0 && !(L < 0)))
        return Kind::invalid;
    if (L == -inf)
        return Kind::point0;
    if (L == inf)
        return Kind::infinite;
    if (nu == 0)
        return Kind::geometric;
    if (nu == inf)
        return Kind::bernoulli;
    return Kind::general;
}

Kind kind_of_rate(double lambda, double nu)
{
    if (std::isnan(lambda) || std::isnan(nu))
        return Kind::missing;
    if (lambda < 0)
        return Kind::invalid;
    return kind(std::log(lambda), nu);
}

double log_z(double log_lambda, double nu)
{
    return log_z_with(log_lambda, nu, nullptr);
}

Moments moments(double log_lambda, double nu)
{
    return moments_with(log_lambda, nu, nullptr);
}

LogFactorials::LogFactorials(double n)
{
    const std::size_t len = n >= 1 ? (std::size_t) n : 1;
    logj_.resize(len);
    lgf_.resize(len);
    lgf_lo_.resize(len);
    logj_[0] = -inf;
    lgf_[0] = 0.0;
    lgf_lo_[0] = 0.0;
    /* log j! = sum + comp, Neumaier's compensated running sum */
    double sum = 0.0, comp = 0.0;
    for (std::size_t j = 1; j < len; j++) {
        const double lj = std::log((double) j);
        logj_[j] = lj;
        const double t = sum + lj;
        comp += std::fabs(sum) >= lj ? (sum - t) + lj : (lj - t) + sum;
        sum = t;
        lgf_[j] = sum;
        lgf_lo_[j] = comp;
    }
}

double log_z(double log_lambda, double nu, const LogFactorials &tab, const par::Pause *pause)
{
    const LogTable view = {tab.logj(), tab.lgf(), tab.lgf_lo(), (double) tab.size(), pause};
    return log_z_with(log_lambda, nu, &view);
}

Moments moments(double log_lambda, double nu, const LogFactorials &tab, const par::Pause *pause)
{
    const LogTable view = {tab.logj(), tab.lgf(), tab.lgf_lo(), (double) tab.size(), pause};
    return moments_with(log_lambda, nu, &view);
}

double log_pmf(double y, double log_lambda, double nu, double log_z)
{
    const double L = log_lambda;
    const Kind k = kind(L, nu);
    if (std::isnan(y) || std::isnan(log_z) || no_law(k))
        return nan;
    if (y < 0 || y == inf || y != std::floor(y))
        return -inf;
    if (y == 0)
        return -log_z;
    switch (k) {
    case Kind::point0:
        return -inf;
    case Kind::bernoulli:
        /* log(lambda / (1 + lambda)) itself, accurate where it is near 0 */
        return y == 1 ? -log1pexp(-L) : -inf;
    default:
        return (y * L - nu * detail::log_factorial(y)) - log_z;
    }
}

Tails log_tails(double y, double log_lambda, double nu, double log_z)
{
    return tails_of(tail_law(log_lambda, nu, log_z, nullptr), y);
}

namespace {

/* The least whole count in (lo, hi] at which holds is true, given that it
 * is false at lo and true at hi, by bisection; beyond 2^53 neighbouring
 * doubles are more than 1 apart, and the search ends where no double lies
 * between lo and hi.  holds may set failed, which ends the search. */
template <class Holds>
double settle_count(double lo, double hi, const bool &failed, const Holds &holds)
{
    while (hi - lo > 1 && !failed) {
        const double mid = std::floor(lo + (hi - lo) / 2);
        if (!(mid > lo && mid < hi))
            break;
        if (holds(mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

} // namespace

double quantile(double log_p, bool lower_tail, double log_lambda, double nu, double log_z)
{
    if (std::isnan(log_p) || log_p > 0)
        return nan;
    const TailLaw t = tail_law(log_lambda, nu, log_z, nullptr);
    if (no_law(t.kind) || t.kind == Kind::infinite)
        return nan;
    /* a law whose mass lies beyond every double: its quantiles are +Inf
     * but at p = 0 */
    if (t.beyond)
        return (lower_tail ? log_p == -inf : log_p == 0) ? 0.0 : inf;
    /* the bounds of the support */
    const double top = t.kind == Kind::point0 ? 0.0 : t.kind == Kind::bernoulli ? 1.0 : inf;
    if (lower_tail ? log_p == -inf : log_p == 0)
        return 0.0;
    if (lower_tail ? log_p == 0 : log_p == -inf)
        return top;

    /* smallest y with the tail condition, up to a relative fuzz of 1e-14 in
     * the probability, which keeps rounding from pushing an exact quantile
     * one up */
    const double fuzz = 1e-14;
    bool failed = false;
    auto holds = [&](double y) {
        const Tails tl = tails_of(t, y);
        if (std::isnan(tl.log_lower))
            failed = true;
        return failed || (lower_tail ? tl.log_lower >= log_p - fuzz : tl.log_upper <= log_p + fuzz);
    };
    auto holds_at = [&](const Tails &tl) {
        return lower_tail ? tl.log_lower >= log_p - fuzz : tl.log_upper <= log_p + fuzz;
    };
    if (t.kind == Kind::point0 || t.kind == Kind::bernoulli)
        return holds(0.0) ? 0.0 : top;

    double y0, step;
    quantile_start(t, &y0, &step);
    const double y_mean = y0;
    cornish_fisher_start(t, log_p, lower_tail, &y0);
    geometric_start(t, log_p, lower_tail, step, &y0);
    Tails at = tails_of(t, y0);
    if (std::isnan(at.log_lower) && y0 != y_mean) {
        /* a start far out in a law whose tails lose accuracy there: the
         * search from the mean, as where the tails hold */
        y0 = y_mean;
        at = tails_of(t, y0);
    }
    if (std::isnan(at.log_lower))
        return normal_quantile_of(t, log_p, lower_tail);

    /* From the tails at a point, the few terms next to it settle most
     * quantiles (settle_by_terms); what they leave open, the search below
     * finds from the same point. */
    const double settled = settle_by_terms(t, y0, at, log_p, lower_tail, fuzz);
    if (!std::isnan(settled))
        return settled;

    /* Newton steps on the log of the smaller tail, each from the tails at
     * the last point and the probabilities next to it, inside the bracket
     * lo < answer <= hi that the tails have shown so far: a geometric tail
     * is linear in log space, and the law's tails are close to one over a
     * few steps, so that a few tails find the answer where bisection takes
     * some forty.  The answer is the same: the bracket closes on the
     * smallest y that holds, whatever the steps. */
    const double log_p_up = lower_tail ? log1mexp(log_p) : log_p; /* log P(Y > y) <= this */
    const double log_p_lo = lower_tail ? log_p : log1mexp(log_p); /* log P(Y <= y) >= this */
    double lo = -1.0, hi = inf; /* holds(hi), not holds(lo) */
    double y = y0;
    /* the last point and the log of its smaller tail (upper: which) */
    double y_last = nan, lv_last = nan;
    bool upper_last = false;
    double width_last = inf, width_before = inf;
    for (int it = 0; it < 12 && !failed; it++) {
        const bool h = holds_at(at);
        if (h)
            hi = y;
        else
            lo = y;
        if (!(hi - lo > 1.0))
            break;
        double next = newton_step(t, y, at, h, log_p_lo, log_p_up);
        /* far in a tail, where the terms change ratio fast, the secant of
         * the log tail through the last two points reaches further (the
         * log tails are concave: it stops short of the answer) */
        const bool upper = at.log_upper <= at.log_lower;
        const double lv = upper ? at.log_upper : at.log_lower;
        if (upper == upper_last && lv != lv_last && std::isfinite(lv_last)) {
            const double target = upper ? log_p_up : log_p_lo;
            const double sec = y + (target - lv) * (y - y_last) / (lv - lv_last);
            const double at_sec = h ? std::floor(sec) : std::ceil(sec);
            if ((h ? at_sec < next : at_sec > next) && at_sec > lo && at_sec < hi)
                next = at_sec;
        }
        y_last = y;
        lv_last = lv;
        upper_last = upper;
        const double reach = step * std::ldexp(16.0, it); /* at most this far from y */
        if (!(std::fabs(next - y) <= reach))
            next = h ? y - reach : y + reach;
        /* outside the bracket, or a bracket that has not halved in two
         * steps: bisection */
        const double width = lo >= 0 ? hi - lo : inf;
        if (!(next > lo && next < hi) || (width < inf && !(width <= 0.5 * width_before)))
            next = hi < inf ? lo + (hi - lo) / 2.0 : lo + 1.0;
        width_before = width_last;
        width_last = width;
        next = std::floor(next);
        if (!(next > lo && next < hi))
            break;
        y = next;
        at = tails_of(t, y);
        if (std::isnan(at.log_lower)) {
            failed = true;
            break;
        }
        const double by_terms = settle_by_terms(t, y, at, log_p, lower_tail, fuzz);
        if (!std::isnan(by_terms))
            return by_terms;
    }
    if (failed)
        return nan;
    /* what the steps left open: doubling out to a bracket, then bisection */
    if (hi == inf) {
        step = std::fmax(step, 1.0);
        hi = lo + step;
        while (!holds(hi)) {
            lo = hi;
            step *= 2.0;
            hi = lo + step;
            if (!(hi < std::numeric_limits<double>::max()))
                return nan;
        }
    }
    const double q = settle_count(lo, hi, failed, holds);
    return failed ? nan : q;
}

double log_z_table_length(std::size_t n, const double *log_lambda, const double *nu)
{
    return table_length(n, log_lambda, nu);
}

void quantile(std::size_t n, const double *log_p, bool lower_tail, const double *log_lambda,
              const double *nu, double *out, double table_n)
{
    std::unique_ptr<LogFactorials> tab;
    quantile(n, log_p, lower_tail, log_lambda, nu, out, table_n, &tab);
}

void quantile(std::size_t n, const double *log_p, bool lower_tail, const double *log_lambda,
              const double *nu, double *out, double table_n,
              std::unique_ptr<LogFactorials> *tab)
{
    /* log Z as the array form log_z() gives it for these pairs (the same
     * table), built only where the quick search leaves a value open */
    if (std::isnan(table_n))
        table_n = table_length(n, log_lambda, nu);
    LogTable view = {nullptr, nullptr, nullptr, 0.0};
    double lz = nan, log_s = nan;
    bool have_lz = false;
    for (std::size_t i = 0; i < n; i++) {
        const double L = log_lambda[i], v = nu[i];
        if (!same_pair(log_lambda, nu, i)) {
            have_lz = false;
            log_s = nan;
        }
        double q = quick_quantile(log_p[i], lower_tail, L, v, &log_s);
        if (std::isnan(q)) {
            if (!have_lz) {
                if (!view.logj) {
                    if (!*tab)
                        tab->reset(new LogFactorials(table_n));
                    const LogFactorials &t = **tab;
                    view = LogTable{t.logj(), t.lgf(), t.lgf_lo(), (double) t.size()};
                }
                lz = log_z_with(L, v, &view);
                have_lz = true;
            }
            q = quantile(log_p[i], lower_tail, L, v, lz);
        }
        out[i] = q;
    }
}

double log_lambda_for_mean(double mean, double nu, const par::Pause *pause)
{
    if (std::isnan(mean) || std::isnan(nu) || nu < 0 || mean < 0)
        return nan;
    if (mean == 0)
        return -inf;
    if (mean == inf)
        return nu == inf ? nan : inf;
    if (nu == 0)
        return -std::log1p(1.0 / mean);
    if (nu == inf)
        return mean < 1 ? std::log(mean / (1.0 - mean)) : nan;

    /* Newton on g(L) = log E[Y](L) - log mean, g' = Var / E, nearly linear
     * in L (slope 1 for small means, 1 / nu for large ones), kept inside the
     * bracket that the signs of g have shown so far. */
    const double target = std::log(mean);
    double L;
    const double shifted = mean + (nu - 1.0) / (2.0 * nu);
    if (mean >= 1 && shifted >= 1)
        L = nu * std::log(shifted);
    else if (nu < 1)
        L = -std::log1p(1.0 / mean) * (1.0 - nu) + nu * target;
    else
        L = target;
    double lo = -inf, hi = inf;
    const LogTable paused = {nullptr, nullptr, nullptr, 0.0, pause};
    for (int it = 0; it < 200; it++) {
        const Moments m = moments_with(L, nu, pause != nullptr ? &paused : nullptr);
        if (!std::isfinite(m.mean) || !(m.var > 0))
            return nan;
        const double g = std::log(m.mean) - target;
        if (g == 0 || std::fabs(m.mean - mean) <= 2e-16 * mean)
            return L;
        if (g > 0)
            hi = L;
        else
            lo = L;
        double next = L - g * m.mean / m.var;
        if (!(next > lo && next < hi)) {
            if (std::isfinite(lo) && std::isfinite(hi))
                next = 0.5 * (lo + hi);
            else
                next = std::isfinite(lo) ? lo + 2.0 * (1.0 + std::fabs(lo))
                                         : hi - 2.0 * (1.0 + std::fabs(hi));
        }
        if (std::fabs(next - L) <= 1e-16 * std::fabs(L) || next == L)
            return std::fabs(g) <= 1e-12 ? next : nan;
        L = next;
    }
    return nan;
}

void log_z(std::size_t n, const double *log_lambda, const double *nu, double *out,
           const par::Pause *pause)
{
    over_pairs(n, log_lambda, nu, out, log_z_with, pause);
}

void moments(std::size_t n, const double *log_lambda, const double *nu, Moments *out,
             const par::Pause *pause)
{
    over_pairs(n, log_lambda, nu, out, moments_with, pause);
}

void log_pmf(std::size_t n, const double *y, const double *log_lambda, const double *nu,
             double *out, const par::Pause *pause)
{
    /* Where log Z is large its rounding would be the error of every
     * log-probability: there they are formed relative to the mode term,
     * log P(Y = y) = (t_y - t_a) - (log Z - t_a), both differences small
     * (in the leading regime log Z - t_a from the expansion of log Z
     * relative to the term at mu, normalise()), and NaN where the rounding
     * of the slope of the terms at the mode makes them inaccurate
     * (tilt_error). */
    const Table table(table_length(n, log_lambda, nu), pause);
    const LogTable &tab = table.view;
    double lz = nan;
    Norm nm;
    bool relative = false;
    for (std::size_t i = 0; i < n; i++) {
        const double L = log_lambda[i], v = nu[i];
        if (!same_pair(log_lambda, nu, i)) {
            relative = false;
            if (one_sum(L, v, &tab, &nm)) {
                /* log Z as log_z_with() forms it, from the same sum */
                lz = nm.t_a + nm.log_s;
                relative = std::isfinite(lz) && std::fabs(lz) >= 1024.0;
            } else {
                lz = log_z_with(L, v, &tab);
                if (std::isfinite(lz) && std::fabs(lz) >= 1024.0 && kind(L, v) == Kind::general) {
                    const Params p = detail::classify(L, v);
                    relative = detail::normalise(p, &tab, &nm);
                }
            }
        }
        const double yi = y[i];
        if (relative && yi >= 0 && yi == std::floor(yi) && yi < inf) {
            const double r = detail::term_diff(L, v, nm.a + 1.0, yi - nm.a) - nm.log_s;
            const TailLaw tl = {Kind::general, false, L, v, nm.a, nm.lf_a, nm.log_s, &tab};
            out[i] = tilt_error(tl, yi, false) <= tilt_tol * std::fmax(1.0, std::fabs(r)) ? r : nan;
        } else
            out[i] = log_pmf(yi, L, v, lz);
    }
}

void log_tails(std::size_t n, const double *y, const double *log_lambda, const double *nu,
               Tails *out, const par::Pause *pause)
{
    const Table table(table_length(n, log_lambda, nu), pause);
    const LogTable &tab = table.view;
    TailLaw t = {Kind::invalid, false, nan, nan, 0, 0, nan, &tab};
    Norm nm;
    for (std::size_t i = 0; i < n; i++) {
        const double L = log_lambda[i], v = nu[i];
        if (!same_pair(log_lambda, nu, i)) {
            if (one_sum(L, v, &tab, &nm)) {
                /* tail_law() from log Z as log_z_with() forms it, with the
                 * sum it would take again for a large log Z */
                const double lz = nm.t_a + nm.log_s;
                if (std::isfinite(lz) && std::fabs(lz) >= 1024.0)
                    t = TailLaw{Kind::general, false, L, v, nm.a, nm.lf_a, nm.log_s, &tab};
                else
                    t = tail_law(L, v, lz, &tab);
            } else {
                t = tail_law(L, v, log_z_with(L, v, &tab), &tab);
            }
        }
        out[i] = tails_of(t, y[i]);
    }
}

namespace {

/* The pairs given by their rates (the bridge's): where the law's mode is
 * large, its deviance form (cmp_uniform.h) at a bounded cost; mu = lambda
 * itself at nu = 1, exp(L / nu) elsewhere.  The rest go to the array forms
 * above, gathered. */
struct RateLaw {
    double lambda = nan, L = nan, nu = nan;
    detail::Uniform u;
    RateLaw() { u.ok = false; }
    /* the form for the pair (lambda, L, nu), kept while the pair repeats */
    detail::Uniform &of(double lambda_i, double L_i, double nu_i)
    {
        if (!(lambda_i == lambda && L_i == L && nu_i == nu)) {
            lambda = lambda_i;
            L = L_i;
            nu = nu_i;
            u.ok = false;
            if (kind(L_i, nu_i) == Kind::general) {
                const double lm = nu_i == 1 ? L_i : L_i / nu_i;
                const double mu = nu_i == 1 ? lambda_i : std::exp(lm);
                /* away from nu = 1, exp(L / nu) carries the rounding of L, a
                 * relative eps |L| / nu; lambda / mu^nu (pow and the
                 * quotient within a unit in the last place each) gives back
                 * log lambda - nu log mu to some 2 eps, and mu_lo =
                 * mu log(that) / nu what mu lacks */
                double lo = 0;
                if (nu_i != 1 && lambda_i > 0 && lambda_i < inf) {
                    const double ratio = lambda_i / std::pow(mu, nu_i);
                    if (ratio > 0 && ratio < inf)
                        lo = mu * std::log(ratio) / nu_i;
                }
                detail::uniform_law(mu, lm, nu_i, &u, lo);
            }
        }
        return u;
    }
    /* Away from nu = 1, the mode mu + mu_lo is within some 4 eps of
     * lambda^(1/nu): a tilt of the log-probabilities by about 4 eps
     * |y - mu| (and a standard deviation more over a tail), the bound
     * tilt_error() puts on the other forms */
    bool tilted(double y, bool tail, double value) const
    {
        if (nu == 1)
            return false;
        const double err = 8.881784197001252e-16 *
                           (std::fabs(y - u.mu) + (tail ? std::sqrt(u.mu / u.nu) : 0.0));
        return !(err <= tilt_tol * std::fmax(1.0, std::fabs(value)));
    }
};

bool whole_count(double y)
{
    return y >= 0 && y == std::floor(y) && y < inf;
}

/* The elements at[] of a batch, gathered into arrays of their own. */
struct Gathered {
    std::vector<double> a, L, nu;
    explicit Gathered(const std::vector<std::size_t> &at, const double *a_, const double *L_,
                      const double *nu_)
        : a(at.size()), L(at.size()), nu(at.size())
    {
        for (std::size_t k = 0; k < at.size(); k++) {
            a[k] = a_[at[k]];
            L[k] = L_[at[k]];
            nu[k] = nu_[at[k]];
        }
    }
};

/* The quantile by the tails of the deviance form: from the Cornish-Fisher
 * start with the skewness term (mean mu - (nu - 1) / (2 nu), variance
 * mu / nu, skewness 1 / sqrt(nu mu)), continuity-corrected, which is
 * within a few counts of the answer, steps of 1, 2, 4, ... out to a
 * bracket and bisection inside it: the smallest y that holds, as the
 * search of quantile() decides it.  NaN where a tail is out of the form's
 * reach. */
double rate_quantile(RateLaw &r, double log_p, bool lower_tail)
{
    detail::Uniform &u = r.u;
    const double fuzz = 1e-14;
    bool failed = false;
    auto holds = [&](double y) {
        double lo, up;
        if (failed || !detail::uniform_tails(u, y, &lo, &up) ||
            r.tilted(y, true, lower_tail ? lo : up)) {
            failed = true;
            return false;
        }
        return lower_tail ? lo >= log_p - fuzz : up <= log_p + fuzz;
    };
    const double z = lower_tail ? qnorm_log(log_p) : -qnorm_log(log_p);
    const double sd = std::sqrt(u.mu / u.nu);
    const double mean = u.mu - (u.nu - 1.0) / (2.0 * u.nu);
    const double ycf = mean + sd * (z + (z * z - 1.0) * u.rA / 6.0) - 0.5;
    if (!std::isfinite(ycf))
        return nan;
    double y0 = std::ceil(ycf);
    if (y0 < 0)
        y0 = 0;
    double lo, hi, step = 1;
    if (holds(y0)) {
        hi = y0;
        for (;;) {
            const double c = hi - step;
            if (c < 0) {
                lo = -1;
                break;
            }
            if (holds(c))
                hi = c;
            else {
                lo = c;
                break;
            }
            if (failed)
                return nan;
            step *= 2;
        }
    } else {
        lo = y0;
        for (;;) {
            if (failed)
                return nan;
            const double c = lo + step;
            if (holds(c)) {
                hi = c;
                break;
            }
            lo = c;
            step *= 2;
        }
    }
    const double q = settle_count(lo, hi, failed, holds);
    return failed ? nan : q;
}

} // namespace

void log_pmf_of_rate(std::size_t n, const double *y, const double *lambda,
                     const double *log_lambda, const double *nu, double *out,
                     const par::Pause *pause)
{
    RateLaw r;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; i++) {
        const double yi = y[i], m = lambda[i];
        if (!whole_count(yi)) {
            rest.push_back(i);
            continue;
        }
        if (nu[i] == 1 && m > 0 && m < inf) {
            out[i] = deviance::poisson_log_pmf(yi, m);
            continue;
        }
        const detail::Uniform &u = r.of(m, log_lambda[i], nu[i]);
        if (!u.ok) {
            rest.push_back(i);
            continue;
        }
        const double v = detail::uniform_log_pmf(u, yi);
        out[i] = r.tilted(yi, false, v) ? nan : v;
    }
    if (rest.empty())
        return;
    const Gathered g(rest, y, log_lambda, nu);
    std::vector<double> o(rest.size());
    log_pmf(rest.size(), g.a.data(), g.L.data(), g.nu.data(), o.data(), pause);
    for (std::size_t k = 0; k < rest.size(); k++)
        out[rest[k]] = o[k];
}

void log_tails_of_rate(std::size_t n, const double *y, const double *lambda,
                       const double *log_lambda, const double *nu, Tails *out,
                       const par::Pause *pause)
{
    RateLaw r;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; i++) {
        const double yi = std::floor(y[i]);
        detail::Uniform &u = r.of(lambda[i], log_lambda[i], nu[i]);
        Tails t;
        if (u.ok && yi >= 0 && yi < inf &&
            detail::uniform_tails(u, yi, &t.log_lower, &t.log_upper)) {
            const double side = yi < u.mu ? t.log_lower : t.log_upper;
            out[i] = r.tilted(yi, true, side) ? Tails{nan, nan} : t;
            continue;
        }
        if (nu[i] == 1 && lambda[i] > 0 && lambda[i] < inf && yi >= 0 && yi < inf &&
            detail::poisson_far_tails(lambda[i], yi, &t.log_lower, &t.log_upper)) {
            out[i] = t;
            continue;
        }
        rest.push_back(i);
    }
    if (rest.empty())
        return;
    const Gathered g(rest, y, log_lambda, nu);
    std::vector<Tails> o(rest.size());
    log_tails(rest.size(), g.a.data(), g.L.data(), g.nu.data(), o.data(), pause);
    for (std::size_t k = 0; k < rest.size(); k++)
        out[rest[k]] = o[k];
}

void quantile_of_rate(std::size_t n, const double *log_p, bool lower_tail, const double *lambda,
                      const double *log_lambda, const double *nu, double *out, double table_n,
                      std::unique_ptr<LogFactorials> *tab)
{
    RateLaw r;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; i++) {
        const double lp = log_p[i];
        const detail::Uniform &u = r.of(lambda[i], log_lambda[i], nu[i]);
        double q = nan;
        if (u.ok && lp < 0 && lp > -inf)
            q = rate_quantile(r, lp, lower_tail);
        if (std::isnan(q))
            rest.push_back(i);
        else
            out[i] = q;
    }
    if (rest.empty())
        return;
    const Gathered g(rest, log_p, log_lambda, nu);
    std::vector<double> o(rest.size());
    std::unique_ptr<LogFactorials> own;
    quantile(rest.size(), g.a.data(), lower_tail, g.L.data(), g.nu.data(), o.data(), table_n,
             tab != nullptr ? tab : &own);
    for (std::size_t k = 0; k < rest.size(); k++)
        out[rest[k]] = o[k];
}

} // namespace cmp
} // namespace velmar
