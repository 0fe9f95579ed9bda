/*
 *  The compound law's log-probabilities by inversion at the saddlepoint
 *  (gpp_saddle.h).
 *
 *  Summands: zero-truncated negative binomial with shape a and scale b, L =
 *  log(1 + b).  With u(s) = 1 - b (e^s - 1) (finite K for real s < T =
 *  log(1 + 1/b), where u falls from 1 + b to 0), l = log u(t), w = b e^t / u
 *  and c = theta / (1 - (1 + b)^-a),
 *
 *      K(t)   = c (u^-a - 1) = c expm1(-a l)      (-theta l / L at a = 0),
 *      K'(t)  = A a w,  A = c u^-a                (theta w / L at a = 0),
 *      K''(t) = K'(t) (1 + (a + 1) w).
 *
 *  The tilted law at t is again compound Poisson with scale w.  Off the
 *  real axis, u(t + iv) / u(t) = r = 1 + w (1 - e^(iv)), with r - 1 =
 *  w (2 sin^2(v/2) - i sin v) formed without cancellation and Re r >= 1, so
 *
 *      K(t + iv) - K(t) = A expm1(-a log1p(r - 1))   (-theta log1p(r - 1) / L),
 *
 *  with the complex log1p and expm1 written in real parts that lose nothing
 *  near v = 0: the difference keeps its relative accuracy, which the plain
 *  difference of two values of size y would not.  Its real part is at most
 *  A expm1(-a log |r|), which falls with |v|: the trapezoidal sum stops
 *  where that bound puts the rest below the tolerance.
 *
 *  The saddlepoint: log K' - log y is convex and increasing in t, and
 *  concave and decreasing in l, so Newton's method converges monotonically
 *  from t = 0 (counts below the mean, in t) or from l = 0 (counts above it,
 *  in l, which resolves t near the singularity T).
 */
#include <cmath>
#include <limits>
#include <vector>

#include "engine/gpp/gpp_saddle.h"

#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_log_probs.h"
#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/gpp/gpp_mixture_tail.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace gpp {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793238462643383279502884;

/* The largest number of nodes on the circle (2^37): with at most 2^16 of
 * them evaluated, m (y mod M) is a whole number below 2^53, exact. */
constexpr double max_period = 137438953472.0;

/* The law's constants and its cumulant generating function on the real
 * line, in l = log u. */
struct Cgf {
    double theta, a, b, L;
    bool logarithmic;   /* a = 0, or a L too small to differ from it */
    double log_c;       /* log c (log(theta / L) at a = 0) */
    double c;

    Cgf(double theta_, double a_, double b_) : theta(theta_), a(a_), b(b_)
    {
        L = std::log1p(b);
        logarithmic = a * L < 1e-290;
        if (logarithmic) {
            c = theta / L;
            log_c = std::log(theta) - std::log(L);
        } else {
            const double den = -std::expm1(-a * L);
            c = theta / den;
            log_c = std::log(theta) - std::log(den);
        }
    }
    /* t from l and l from t */
    double t_of(double l) const { return std::log1p(-std::expm1(l) / b); }
    double l_of(double t) const { return std::log1p(-b * std::expm1(t)); }
    /* log w */
    double log_w(double t, double l) const { return (std::log(b) + t) - l; }
    /* log K'(t) */
    double log_slope(double t, double l) const
    {
        return logarithmic ? log_c + log_w(t, l) : (log_c + std::log(a) - a * l) + log_w(t, l);
    }
    double value(double l) const { return logarithmic ? -c * l : c * std::expm1(-a * l); }
    /* log A = log c - a l (log c at a = 0) */
    double log_A(double l) const { return logarithmic ? log_c : log_c - a * l; }
    double mean() const { return std::exp(logarithmic ? log_c + std::log(b) : log_c + std::log(a * b)); }
    double alpha() const { return logarithmic ? 1.0 : a + 1.0; }
};

struct Point {
    double t, l;
};

Point solve(const Cgf &k, double y)
{
    const double ly = std::log(y);
    const double al = k.alpha();
    Point p{0.0, 0.0};
    if (y < k.mean()) {
        /* g(t) = log K'(t) - log y, convex increasing, with the root in
         * [log(y / mean), 0] (K'(t) <= e^t K'(0) for t <= 0): Newton from
         * the right, kept inside the bracket by bisection where the
         * curvature (large b) makes its steps overshoot or crawl */
        double lo = ly - std::log(k.mean()), hi = 0, t = 0;
        for (int it = 0; it < 400; it++) {
            const double l = k.l_of(t);
            const double g = k.log_slope(t, l) - ly;
            if (g > 0)
                hi = t;
            else
                lo = t;
            if (g == 0 || !(hi - lo > 4 * eps * (1 + std::fabs(t))))
                break;
            double next = t - g / (1 + al * std::exp(k.log_w(t, l)));
            if (!(next > lo && next < hi) || (it % 8 == 7))
                next = lo + (hi - lo) / 2;
            if (std::fabs(next - t) <= 2 * eps * (1 + std::fabs(t)))
                break;
            t = next;
        }
        p.t = t;
        p.l = k.l_of(t);
    } else {
        /* h(l) = log K'(t(l)) - log y, concave decreasing; from the right */
        double l = 0;
        for (int it = 0; it < 200; it++) {
            const double t = k.t_of(l);
            const double h = k.log_slope(t, l) - ly;
            const double step = h / (-std::exp(-k.log_w(t, l)) - al);
            if (!(step > 0))
                break;
            l -= step;
            if (step <= 4 * eps * (1 + std::fabs(l)))
                break;
        }
        p.l = l;
        p.t = k.t_of(l);
    }
    return p;
}

/* K(t + iv) - K(t) at the tilt (log A, w) of the saddlepoint, and the
 * bound on its real part */
struct Delta {
    double re, im, bound;
};

Delta delta(const Cgf &k, double A, double w, double v)
{
    const double s2 = std::sin(v / 2);
    const double x = 2 * w * s2 * s2;
    const double z = -w * std::sin(v);
    const double mod = std::hypot(1 + x, z);
    const double lre = mod > 2 ? std::log(mod) : 0.5 * std::log1p(x * (2 + x) + z * z);
    const double lim = std::atan2(z, 1 + x);
    Delta d;
    if (k.logarithmic) {
        d.re = -k.c * lre;
        d.im = -k.c * lim;
        d.bound = d.re;
        return d;
    }
    const double zr = -k.a * lre, zi = -k.a * lim;
    const double si = std::sin(zi / 2);
    const double em = std::expm1(zr);
    d.re = A * (em * std::cos(zi) - 2 * si * si);
    d.im = A * (std::exp(zr) * std::sin(zi));
    d.bound = A * em;
    return d;
}

/* log of Chernoff's bound on the tilted law's mass at n >= y + d (up) or
 * n <= y - d (down), tilt at t with K(t) = kt */
double tilted_tail(const Cgf &k, double y, double d, bool up, double t, double kt)
{
    const double n = up ? y + d : y - d;
    if (!up && n < 0)
        return -std::numeric_limits<double>::infinity();
    if (!up && n < 1)
        return -k.theta - kt;   /* the tilted P(0) */
    const Point p = solve(k, n);
    const double e = (k.value(p.l) - kt) - (p.t - t) * n;
    return e < 0 ? e : 0.0;
}

/* The trapezoidal grid of an inversion at the saddlepoint p for y: M nodes
 * v_m = 2 pi m / M on the period, M grown until the aliased mass is below
 * 1e-17 of the tilted density at y (about 1 / sqrt(2 pi K'')); the sum runs
 * over m = 0, +-1, ... up to the first node "last" where the bound on the
 * integrand (falling in |v|) puts every later node (fewer than M / 2 each
 * way) below 1e-18 of the sum.  That node is found by bisection first, so
 * that a law whose integrand does not concentrate is given up at once:
 * false where it lies beyond max_nodes, or M beyond max_period. */
struct Grid {
    double M, h, half, last;
};

bool grid_for(const Cgf &k, double y, const Point &p, double kt, double A, double w, double k2,
              double max_nodes, Grid &g)
{
    const double log_pt = -0.5 * std::log(2 * pi * k2);
    const double want = log_pt + std::log(1e-17);
    double M = std::ceil(10 * std::sqrt(k2)) + 16;
    for (int it = 0;; it++) {
        const double up = tilted_tail(k, y, M, true, p.t, kt);
        const double down = tilted_tail(k, y, M, false, p.t, kt);
        if (std::fmax(up, down) + std::log(2.0) < want)
            break;
        if (it > 200 || M > 1e15)
            return false;
        M = std::ceil(M * 1.5);
    }
    const double h = 2 * pi / M;
    const double stop = std::log(1e-18) + log_pt;
    const double half = std::floor(M / 2);
    double last = half;
    if (delta(k, A, w, h * half).bound < stop) {
        double lo = 0;
        while (last - lo > 1) {
            const double mid = std::floor((lo + last) / 2);
            if (delta(k, A, w, h * mid).bound < stop)
                last = mid;
            else
                lo = mid;
        }
    }
    if (last > max_nodes || M > max_period)
        return false;
    g = Grid{M, h, half, last};
    return true;
}

} // namespace

double saddlepoint(double y, double theta, double a, double b)
{
    const Cgf k(theta, a, b);
    return solve(k, y).t;
}

Inversion log_prob_inversion(double y, double theta, double a, double b, double max_nodes)
{
    Inversion res{nan, nan, 0, false};
    if (!(y >= 1) || !(theta > 0) || !(a >= 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(a) || !std::isfinite(b))
        return res;
    const Cgf k(theta, a, b);
    const Point p = solve(k, y);
    const double lw = k.log_w(p.t, p.l);
    const double w = std::exp(lw);
    const double kt = k.value(p.l);
    const double A = std::exp(k.log_A(p.l));
    const double k2 = y * (1 + k.alpha() * w);
    if (!std::isfinite(kt) || !std::isfinite(k2) || !(k2 > 0))
        return res;
    Grid grid;
    if (!grid_for(k, y, p, kt, A, w, k2, max_nodes, grid))
        return res;
    const double M = grid.M, h = grid.h, half = grid.half, last = grid.last;
    double sum = 1, err = 1, nodes = 1;
    for (double m = 1; m < last || (m == last && last == half); m++) {
        const double v = h * m;
        const Delta d = delta(k, A, w, v);
        nodes++;
        /* v y = 2 pi (m y mod M) / M, m (y mod M) exact: m < 2^16 and M
         * below 2^37 */
        const double ym = std::fmod(y, M);
        const double phase = d.im - (2 * pi) * (std::fmod(m * ym, M) / M);
        const double mod = std::exp(d.re);
        const double weight = (m == half && 2 * half == M) ? 1.0 : 2.0;
        sum += weight * mod * std::cos(phase);
        /* rounding of the term and of its phase, which carries the error of
         * Im dK, of its size */
        err += weight * mod * (8 + std::fabs(d.re) + std::fabs(d.im));
    }
    res.nodes = nodes;
    if (!(sum > 0))
        return res;
    /* and the roundings of K(t), t y and of l itself, which K carries with
     * the weight dK/dl = -a A (-c at a = 0) */
    const double dk_dl = k.logarithmic ? k.c : k.a * A;
    res.rel_error = 4 * eps * err / sum +
                    4 * eps * (std::fabs(kt) + std::fabs(p.t * y) + std::fabs(p.l) * dk_dl);
    res.log_p = (kt - p.t * y) + std::log(sum / M);
    res.ok = res.rel_error <= inversion_tolerance + 64 * eps * std::fabs(res.log_p) &&
             std::isfinite(res.log_p);
    return res;
}

/* The tails.  For |z| < 1, sum_n P(N <= n) z^n = G_N(z) / (1 - z), and
 * for 1 < |z| < e^T, sum_n P(N > n) z^n = G_N(z) / (z - 1) on the circle
 * (the rest of (1 - G_N(z)) / (1 - z) integrates to 0 there), so with z =
 * e^(t + iv), t < 0 for the lower tail and t > 0 for the upper,
 *
 *     tail(y) = e^(K(t) - t y) / |1 - e^t| (1 / 2 pi) int e^(dK - i v y) rho(v) dv,
 *     rho(v) = (1 - e^t) / (1 - e^(t + iv)),  |rho| <= 1.
 *
 * t minimises the exponent with the pole's factor: K'(t) = y + 1 / (e^-t -
 * 1) (lower) or y + 1 / (1 - e^-t) (upper), found as the saddlepoint of a
 * shifted count n by bisection on n.  The aliases of the trapezoidal sum
 * are the tail sequence's terms at y + kM (outside the unit circle the
 * Laurent series of G_N(z) / (z - 1) holds 1 at every negative power too),
 * bounded by Chernoff's bound on the side where the tail falls and by 1 on
 * the other, so each tail is taken on its own side of the mean, where it is
 * below about 1/2. */
Inversion log_tail_inversion(double y, double theta, double a, double b, bool upper,
                             double max_nodes)
{
    Inversion res{nan, nan, 0, false};
    if (!(y >= 0) || !(theta > 0) || !(a >= 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(a) || !std::isfinite(b))
        return res;
    const Cgf k(theta, a, b);
    const double mu = k.mean();
    if (upper ? !(y >= mu) : !(y < mu))
        return res;
    if (!upper && y == 0) {
        res.log_p = -theta;
        res.rel_error = 0;
        res.ok = true;
        return res;
    }
    /* F(n) = n - y - 1 / (1 - e^-t(n)) (upper), n - y + 1 / (e^-t(n) - 1)
     * (lower), increasing in n */
    auto F = [&](double n, Point &p) {
        p = solve(k, n);
        return upper ? n - y - 1 / -std::expm1(-p.t) : n - y + 1 / std::expm1(-p.t);
    };
    Point p{0, 0}, q{0, 0};
    double lo, hi;
    if (upper) {
        lo = mu * (1 + 1e-9) + 1e-300;
        double ext = 1 + std::sqrt(mu);
        hi = y + ext;
        for (int it = 0; F(hi, q) < 0; it++) {
            if (it > 200)
                return res;
            ext *= 2;
            hi = y + ext;
        }
    } else {
        hi = std::fmin(y, mu * (1 - 1e-9));
        lo = hi / 2;
        for (int it = 0; !(F(lo, q) < 0); it++) {
            if (it > 2000)
                return res;
            lo /= 2;
        }
    }
    for (int it = 0; it < 60 && hi - lo > 1e-10 * hi; it++) {
        const double mid = lo + (hi - lo) / 2;
        if (F(mid, q) < 0)
            lo = mid;
        else
            hi = mid;
    }
    F(lo + (hi - lo) / 2, p);
    const double t = p.t;
    if (upper ? !(t > 0) : !(t < 0))
        return res;
    const double w = std::exp(k.log_w(t, p.l));
    const double kt = k.value(p.l);
    const double A = std::exp(k.log_A(p.l));
    const double n = std::exp(k.log_slope(t, p.l));
    const double et = std::exp(t), D = -std::expm1(t);
    const double k2 = n * (1 + k.alpha() * w) + et / (D * D);
    if (!std::isfinite(kt) || !std::isfinite(k2) || !(k2 > 0))
        return res;
    const double base = kt - t * y;
    const double log_pt = -0.5 * std::log(2 * pi * k2);
    const double want = log_pt + std::log(1e-17);
    double M = std::ceil(10 * std::sqrt(k2)) + 16;
    double sum = 0, err = 0, nodes = 0, alias = 0;
    for (int round = 0;; round++) {
        for (int it = 0;; it++) {
            double up, down;
            if (upper) {
                up = tilted_tail(k, y, M, true, t, kt);
                /* outside the unit circle the series holds the terms 1
                 * at every negative power as well */
                down = -t * M - base - std::log1p(-std::exp(-t * M));
            } else {
                up = t * M - base - std::log1p(-std::exp(t * M));
                down = tilted_tail(k, y, M, false, t, kt);
            }
            alias = std::fmax(up, down) + std::log(2.0);
            if (alias < want)
                break;
            if (it > 200 || M > 1e15)
                return res;
            M = std::ceil(M * 1.5);
        }
        const double h = 2 * pi / M;
        const double stop = std::log(1e-18) + log_pt;
        const double half = std::floor(M / 2);
        double last = half;
        if (delta(k, A, w, h * half).bound < stop) {
            double l0 = 0;
            while (last - l0 > 1) {
                const double mid = std::floor((l0 + last) / 2);
                if (delta(k, A, w, h * mid).bound < stop)
                    last = mid;
                else
                    l0 = mid;
            }
        }
        if (last > max_nodes || M > max_period)
            return res;
        const double ym = std::fmod(y, M);
        sum = 1;
        err = 1;
        nodes = 1;
        for (double m = 1; m < last || (m == last && last == half); m++) {
            const double v = h * m;
            const Delta d = delta(k, A, w, v);
            nodes++;
            const double phase = d.im - (2 * pi) * (std::fmod(m * ym, M) / M);
            const double mod = std::exp(d.re);
            /* rho = D / (D + e^t (2 sin^2(v/2) - i sin v)) */
            const double s2 = std::sin(v / 2);
            const double dr = D + et * 2 * s2 * s2, di = -et * std::sin(v);
            const double den = dr * dr + di * di;
            const double rr = D * dr / den, ri = -D * di / den;
            const double weight = (m == half && 2 * half == M) ? 1.0 : 2.0;
            sum += weight * mod * (std::cos(phase) * rr - std::sin(phase) * ri);
            err += weight * mod * std::hypot(rr, ri) * (12 + std::fabs(d.re) + std::fabs(d.im));
        }
        /* the aliases against the sum found, not against its guess */
        if (sum > 0 && alias < std::log(sum / M) + std::log(1e-17))
            break;
        if (round > 8)
            return res;
        M = std::ceil(M * 2);
    }
    res.nodes = nodes;
    if (!(sum > 0))
        return res;
    const double dk_dl = k.logarithmic ? k.c : k.a * A;
    res.rel_error = 4 * eps * err / sum +
                    4 * eps * (std::fabs(kt) + std::fabs(t * y) + std::fabs(p.l) * dk_dl);
    res.log_p = (base - std::log(std::fabs(D))) + std::log(sum / M);
    res.ok = res.rel_error <= inversion_tolerance + 64 * eps * std::fabs(res.log_p) &&
             std::isfinite(res.log_p) && res.log_p <= 0;
    return res;
}

double log_tail(double y, double theta, double a, double b, bool upper)
{
    if (std::isnan(y) || std::isnan(theta) || std::isnan(a) || std::isnan(b))
        return nan;
    const bool above = y >= Cgf(theta, a, b).mean();
    /* as for the densities: the inversion with few nodes, where it fails
     * (few summands of a large scale) the mixture of negative binomial
     * tails, each tail summed by itself, and last the inversion with up to
     * inversion_max_nodes_again nodes */
    const Inversion inv = log_tail_inversion(y, theta, a, b, above, inversion_max_nodes);
    if (inv.ok)
        return above == upper ? inv.log_p : std::log1p(-std::exp(inv.log_p));
    const double mix = log_tail_mixture(y, theta, a, b, upper);
    if (!std::isnan(mix))
        return mix;
    const Inversion again = log_tail_inversion(y, theta, a, b, above, inversion_max_nodes_again);
    if (again.ok)
        return above == upper ? again.log_p : std::log1p(-std::exp(again.log_p));
    return nan;
}

namespace {

/* log P(N = y) by the recursion, y <= recursion_fallback */
double by_recursion(double y, double theta, double a, double b)
{
    return log_probs_table((int) y + 1, theta, a, b).back();
}

} // namespace

double log_prob(double y, double theta, double a, double b)
{
    if (std::isnan(y) || std::isnan(theta) || std::isnan(a) || std::isnan(b))
        return nan;
    if (y == 0)
        return -theta;
    /* the recursion's value, unless b is so large that its table overflows */
    if (y < recursion_below && theta <= recursion_theta) {
        const double r = by_recursion(y, theta, a, b);
        if (r <= 0)
            return r;
    }
    /* few summands (c at most mixture_first_c, or a = 0): the mixture sum
     * first, tens of microseconds where the inversion can take milliseconds */
    const double x = a * std::log1p(b);
    const bool mixture_first = x < 1e-290 || theta / -std::expm1(-x) <= mixture_first_c;
    if (mixture_first) {
        const double mix = log_prob_mixture(y, theta, a, b);
        if (!std::isnan(mix))
            return mix;
    }
    const Inversion inv = log_prob_inversion(y, theta, a, b);
    if (inv.ok)
        return inv.log_p;
    const double mix = mixture_first ? nan : log_prob_mixture(y, theta, a, b);
    if (!std::isnan(mix))
        return mix;
    const Inversion again = log_prob_inversion(y, theta, a, b, inversion_max_nodes_again);
    if (again.ok)
        return again.log_p;
    if (y <= recursion_fallback && theta * y <= recursion_fallback_theta_y) {
        const double r = by_recursion(y, theta, a, b);
        if (r <= 0)
            return r;
    }
    return nan;
}


/* Derivatives of log P(N = y) from the same integral.  The integral does
 * not depend on t, so t is held at the saddlepoint and not differentiated:
 * with the trapezoidal terms e_m = exp(K(s_m) - K(t) - i v_m y), s_m = t +
 * i v_m, and for parameters p, q,
 *
 *     d log P / dp      = E[K_p],   E[X] = sum_m e_m X_m / sum_m e_m,
 *     d2 log P / dp dq  = E[K_pq] + E[D_p D_q] - E[D_p] E[D_q],
 *
 * D_p = K_p(s) - K_p(t) (centred at the saddlepoint, so the covariance is
 * formed from numbers of size sqrt(y), not y).  The terms at -v are the
 * conjugates of those at v, so every sum is real.  In (a, beta = log b),
 * with lambda = log u(s) (u = 1 - b (e^s - 1)), L = log(1 + b) and
 * g(x) = (1 - e^-x) / x,
 *
 *     K = theta H,  H = -(lambda / L) g(a lambda) / g(a L),
 *     d lambda / d beta = 1 - 1 / u,  d2 lambda / d beta2 = 1 / u - 1 / u^2,
 *
 * carried by forward differentiation to second order over complex numbers;
 * g is entire, and its Taylor series near 0 keeps a = 0 an ordinary point.
 * In log theta, K_theta = K_theta,theta = K and K_theta,p = K_p. */
namespace {

/* complex numbers in plain arithmetic: no infinite or NaN operands arise
 * here, and std::complex's products would each call the library's careful
 * routine for them */
struct cplx {
    double re, im;
    cplx(double r = 0, double i = 0) : re(r), im(i) {}
    double real() const { return re; }
    double imag() const { return im; }
};
inline cplx operator+(cplx x, cplx y) { return cplx(x.re + y.re, x.im + y.im); }
inline cplx operator-(cplx x, cplx y) { return cplx(x.re - y.re, x.im - y.im); }
inline cplx operator-(cplx x) { return cplx(-x.re, -x.im); }
inline cplx operator*(cplx x, cplx y)
{
    return cplx(x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re);
}
inline cplx operator*(double x, cplx y) { return cplx(x * y.re, x * y.im); }
inline cplx operator/(cplx x, cplx y)
{
    const double n = y.re * y.re + y.im * y.im;
    return cplx((x.re * y.re + x.im * y.im) / n, (x.im * y.re - x.re * y.im) / n);
}
inline double cabs(cplx x) { return std::hypot(x.re, x.im); }
inline cplx cexp(cplx x)
{
    const double m = std::exp(x.re);
    return cplx(m * std::cos(x.im), m * std::sin(x.im));
}

/* a value with its gradient and Hessian ((0,0), (0,1), (1,1)) in (a, beta) */
struct Jet {
    cplx v, d[2], h[3];
};

Jet constant(cplx v)
{
    Jet r{v, {0.0, 0.0}, {0.0, 0.0, 0.0}};
    return r;
}

Jet mul(const Jet &x, const Jet &y)
{
    Jet r;
    r.v = x.v * y.v;
    for (int i = 0; i < 2; i++)
        r.d[i] = x.d[i] * y.v + x.v * y.d[i];
    const int ii[3] = {0, 0, 1}, jj[3] = {0, 1, 1};
    for (int k = 0; k < 3; k++)
        r.h[k] = x.h[k] * y.v + x.d[ii[k]] * y.d[jj[k]] + x.d[jj[k]] * y.d[ii[k]] + x.v * y.h[k];
    return r;
}

/* f(x) from f, f', f'' at x.v */
Jet apply(const Jet &x, cplx f0, cplx f1, cplx f2)
{
    Jet r;
    r.v = f0;
    for (int i = 0; i < 2; i++)
        r.d[i] = f1 * x.d[i];
    const int ii[3] = {0, 0, 1}, jj[3] = {0, 1, 1};
    for (int k = 0; k < 3; k++)
        r.h[k] = f1 * x.h[k] + f2 * x.d[ii[k]] * x.d[jj[k]];
    return r;
}

Jet reciprocal(const Jet &x)
{
    const cplx r = 1.0 / x.v;
    return apply(x, r, -r * r, 2.0 * r * r * r);
}

/* c_k = (-1)^k / (k + 1)! */
struct GSeries {
    double c[33];
    constexpr GSeries() : c()
    {
        c[0] = 1;
        for (int k = 1; k < 33; k++)
            c[k] = -c[k - 1] / (k + 1);
    }
};
constexpr GSeries g_series;

/* g(x) = (1 - e^-x) / x: sum_k (-x)^k / (k + 1)! for |x| < 1/2 (the terms
 * fall below 1e-25 by k = 20) */
Jet g_of(const Jet &x)
{
    const cplx z = x.v;
    cplx g0, g1, g2;
    if (z.re == 0 && z.im == 0) {
        g0 = 1;
        g1 = -0.5;
        g2 = 1.0 / 3;
    } else if (cabs(z) < 0.5) {
        /* c_k = (-1)^k / (k + 1)!; g = sum c_k z^k, g' = sum (k + 1) c_(k+1)
         * z^k, g'' = sum (k + 2)(k + 1) c_(k+2) z^k */
        const double *c = g_series.c;
        g0 = g1 = g2 = 0.0;
        for (int k = 20; k >= 0; k--) {
            g0 = g0 * z + c[k];
            g1 = g1 * z + (k + 1.0) * c[k + 1];
            g2 = g2 * z + (k + 2.0) * (k + 1.0) * c[k + 2];
        }
    } else {
        const cplx e = cexp(-z), f = 1.0 - e;
        g0 = f / z;
        g1 = e / z - f / (z * z);
        g2 = -e / z - 2.0 * e / (z * z) + 2.0 * f / (z * z * z);
    }
    return apply(x, g0, g1, g2);
}

} // namespace

namespace {

/* The parts of H that do not depend on s: 1 / g(a L) / L and the shape a,
 * as jets */
struct HFixed {
    Jet aa, scale;
    HFixed(double a, double b)
    {
        const double L = std::log1p(b), q = b / (1 + b);
        Jet ll = constant(L);
        ll.d[1] = q;
        ll.h[2] = q / (1 + b);
        aa = constant(a);
        aa.d[0] = 1.0;
        scale = mul(reciprocal(g_of(mul(aa, ll))), reciprocal(ll));
    }
};

/* H (K / theta) as a jet in (a, beta) at lambda = log u(s), 1 / u = e^-lambda */
Jet h_jet(const HFixed &f, cplx lambda, cplx inv_u)
{
    Jet lam = constant(lambda);
    lam.d[1] = 1.0 - inv_u;
    lam.h[2] = inv_u - inv_u * inv_u;
    Jet r = mul(mul(lam, g_of(mul(f.aa, lam))), f.scale);
    r.v = -r.v;
    for (int i = 0; i < 2; i++)
        r.d[i] = -r.d[i];
    for (int k = 0; k < 3; k++)
        r.h[k] = -r.h[k];
    return r;
}

} // namespace

bool log_prob_inversion_derivs(double y, double theta, double a, double b, bool log_shape,
                               double &value, double grad[3], double hess[6], double max_nodes)
{
    value = nan;
    if (!(y >= 1) || !(theta > 0) || !(a >= 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(a) || !std::isfinite(b) || (log_shape && !(a > 0)))
        return false;
    const Cgf k(theta, a, b);
    const Point p = solve(k, y);
    const double w = std::exp(k.log_w(p.t, p.l));
    const double kt = k.value(p.l);
    const double A = std::exp(k.log_A(p.l));
    const double k2 = y * (1 + k.alpha() * w);
    if (!std::isfinite(kt) || !std::isfinite(k2) || !(k2 > 0))
        return false;
    /* the nodes as in log_prob_inversion */
    Grid grid;
    if (!grid_for(k, y, p, kt, A, w, k2, max_nodes, grid))
        return false;
    const double M = grid.M, h = grid.h, half = grid.half, last = grid.last;
    /* sums of e_m (the node 0 with e = 1, D = 0 included): S; E[D_p] (p =
     * log theta, a, beta) as sd; E[D_p D_q] as sdd; E[H_p] and E[H_pq] as
     * sh, shh */
    const HFixed fixed(a, b);
    const Jet base = h_jet(fixed, p.l, std::exp(-p.l));
    double S = 1, err = 1;
    double sd[3] = {0, 0, 0}, sdd[6] = {0, 0, 0, 0, 0, 0};
    double sh[2] = {base.d[0].real(), base.d[1].real()};
    double shh[3] = {base.h[0].real(), base.h[1].real(), base.h[2].real()};
    const double ym = std::fmod(y, M);
    for (double m = 1; m < last || (m == last && last == half); m++) {
        const double v = h * m;
        const Delta d = delta(k, A, w, v);
        const double phase = d.im - (2 * pi) * (std::fmod(m * ym, M) / M);
        const double mod = std::exp(d.re);
        const double weight = (m == half && 2 * half == M) ? 1.0 : 2.0;
        const cplx e = weight * mod * cplx(std::cos(phase), std::sin(phase));
        S += e.real();
        err += weight * mod * (8 + std::fabs(d.re) + std::fabs(d.im));
        /* lambda(s) = l + log r, r = 1 + w (2 sin^2(v/2) - i sin v) */
        const double s2 = std::sin(v / 2);
        const cplx r1(2 * w * s2 * s2, -w * std::sin(v));
        const cplx r = 1.0 + r1;
        const cplx lr(cabs(r) > 2 ? std::log(cabs(r)) : 0.5 * std::log1p(r1.real() * (2 + r1.real()) + r1.imag() * r1.imag()),
                      std::atan2(r.imag(), r.real()));
        const Jet hj = h_jet(fixed, p.l + lr, std::exp(-p.l) / r);
        const cplx D[3] = {cplx(d.re, d.im), theta * (hj.d[0] - base.d[0]),
                           theta * (hj.d[1] - base.d[1])};
        for (int u = 0; u < 3; u++)
            sd[u] += (e * D[u]).real();
        for (int u = 0; u < 3; u++)
            for (int x = u; x < 3; x++)
                sdd[hess_index(u, x)] += (e * D[u] * D[x]).real();
        for (int u = 0; u < 2; u++)
            sh[u] += (e * hj.d[u]).real();
        for (int u = 0; u < 3; u++)
            shh[u] += (e * hj.h[u]).real();
    }
    if (!(S > 0))
        return false;
    const double dk_dl = k.logarithmic ? k.c : k.a * A;
    const double rel = 4 * eps * err / S +
                       4 * eps * (std::fabs(kt) + std::fabs(p.t * y) + std::fabs(p.l) * dk_dl);
    value = (kt - p.t * y) + std::log(S / M);
    if (!(rel <= inversion_tolerance + 64 * eps * std::fabs(value)) || !std::isfinite(value))
        return false;
    /* the (1/S) normalised sums: E[K_p] = K_p(t) + E[D_p] */
    double ed[3];
    for (int u = 0; u < 3; u++)
        ed[u] = sd[u] / S;
    grad[0] = kt + ed[0];
    grad[1] = theta * sh[0] / S;
    grad[2] = theta * sh[1] / S;
    double ekk[6];
    ekk[hess_index(0, 0)] = grad[0];
    ekk[hess_index(0, 1)] = grad[1];
    ekk[hess_index(0, 2)] = grad[2];
    ekk[hess_index(1, 1)] = theta * shh[0] / S;
    ekk[hess_index(1, 2)] = theta * shh[1] / S;
    ekk[hess_index(2, 2)] = theta * shh[2] / S;
    for (int u = 0; u < 3; u++)
        for (int x = u; x < 3; x++) {
            const int i = hess_index(u, x);
            hess[i] = ekk[i] + sdd[i] / S - ed[u] * ed[x];
        }
    return finish_shape_derivs(a, log_shape, grad, hess);
}

} // namespace gpp
} // namespace velmar
