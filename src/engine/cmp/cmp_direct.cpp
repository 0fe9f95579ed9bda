/*
 *  The sums behind the Conway-Maxwell-Poisson engine: the direct sum from
 *  the mode outwards, one-sided sums for the tails, the trapezoidal
 *  quadrature for large nu mu and the leading asymptotic terms (cmp_sum.h).
 *
 *  A direct sum runs in chunks of 16 terms: first the log terms relative to
 *  the first term of the side, by the recurrence t_{j+1} - t_j = L - nu log(j+1)
 *  (one logarithm per term, from the caller's table where it has one), then
 *  their exponentials in one vectorisable loop, then the weighted sums.  The
 *  ratio bound is checked once per chunk.  The recurrence adds one rounding
 *  of a number of the size of L per term, so after n terms its error is
 *  about sqrt(n) of those: 1e-11 after 1e7 terms.
 */
/* the exponential loop pays only in vector form (see fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>
#include <limits>

#include "cmp/cmp_sum.h"
#include "cmp/cmp_lgamma.h"
#include "exp_kernel.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double two_pi = 6.283185307179586477;
const double log_2pi = 1.8378770664093454836;
const int chunk = 16;
/* rest below 2^-62 of the sum: a margin of 4 under the stated 2^-60 */
const double log_tol = -62 * 0.69314718055994530942;
const double tol = 2.168404344971009e-19; /* 2^-62 */
/* 2 exp(-44.5) < 2^-62: with a ratio r <= 1/2, rest <= w r / (1 - r) <= 2 w r,
 * and every side sum is at least its first term, 1 */
const double cheap_stop = -44.5;
const double side_cap = 134217728.0; /* 2^27 terms */
/* terms of an upper side between two tries of Gregory's formula for its rest */
const double gregory_every = 16384.0;
const double max_exact = 4503599627370496.0; /* 2^52 */

/* Whether the rest of a side, bounded by w r / (1 - r) with log w = d
 * (w itself, as the sums hold it) and log r = lr, is below 2^-62 of the
 * side's sum; the sum is at least the side's first term, exp(d_first).
 * r / (1 - r) <= 1 / (-lr) for every lr < 0 (1 - e^x >= -x e^x), so no
 * transcendental function is needed. */
inline bool rest_small(double d, double w, double lr, double sum, double d_first)
{
    if (!(lr < 0))
        return false;
    /* rest >= w r, and sum <= 2^28 exp(d_first) (terms at most the first,
     * no more than the cap of them): still too large */
    if (d + lr > d_first + (28 * 0.69314718055994530942 + log_tol))
        return false;
    if (lr <= -0.7 && d + lr <= cheap_stop + d_first)
        return true;
    return w <= tol * sum * -lr;
}

/* Whether the side from j0 in direction dir surely needs more terms than
 * the cap: its term side_cap places on is still above e^-45 of the first. */
bool beyond_cap(double L, double nu, double j0, int dir)
{
    if (dir < 0 && !(j0 > side_cap))
        return false;
    if (dir > 0) {
        /* the ratios fall along the side: the term side_cap on is at most
         * the ratio 2^12 on raised to the power side_cap - 2^12 */
        const double lr = L - nu * std::log(j0 + 4097.0);
        if (lr * (side_cap - 4096.0) <= -45.0)
            return false;
    }
    return term_diff(L, nu, j0 + 1.0, dir * side_cap) > -45.0;
}

/* psi(z) and its first two derivatives for z >= 1000 (asymptotic series,
 * the terms left out below 1e-20) */
double digamma_large(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return std::log(z) - 0.5 * r - r2 * (1.0 / 12 - r2 * (1.0 / 120 - r2 / 252));
}

double trigamma_large(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return r + r2 * (0.5 + r * (1.0 / 6 - r2 / 30));
}

double tetragamma_large(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return -r2 * (1.0 + r * (1.0 + r * 0.5));
}

/* 10-point Gauss-Legendre rule on [-1, 1] */
const double gl_x[5] = {0.1488743389816312108848, 0.4333953941292471907993,
                        0.6794095682990244062343, 0.8650633666889845107321,
                        0.9739065285171717200779};
const double gl_w[5] = {0.2955242247147528701739, 0.2692667193099963550912,
                        0.2190863625159820439955, 0.1494513491505805931458,
                        0.0666713443086881375936};

/* Panel width: half the shorter of the two scales on which log f changes
 * by about one, from its slope and its curvature at x. */
double panel_width(double L, double nu, double x)
{
    const double z = x + 1.0;
    const double slope = std::fabs(L - nu * digamma_large(z));
    const double by_slope = 1.0 / std::fmax(slope, 1e-300);
    const double by_curvature = 1.0 / std::sqrt(nu * trigamma_large(z));
    return 0.5 * std::fmin(by_slope, by_curvature);
}

/* One term of weight w at offset k from the origin, with l its log
 * factorial relative to the origin's, added to the sums of the moments. */
inline void add_term(Acc &s, double w, double k, double l)
{
    const double wk = w * k, wl = w * l;
    s.s0 += w;
    s.s1 += wk;
    s.s2 += wk * k;
    s.s3 += (wk * k) * k;
    s.t1 += wl;
    s.t2 += wl * l;
    s.u11 += wk * l;
    s.u21 += (wk * k) * l;
    s.u12 += (wk * l) * l;
}

/* exp of a chunk of log terms.  On x86-64 GCC also builds an AVX2 copy,
 * which the dynamic loader picks where the processor has it; both perform
 * the same roundings (AVX2 brings no fused multiply-add), so both give the
 * same bits. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void exp_chunk(const double *d, double *w)
{
    for (int i = 0; i < chunk; i++)
        w[i] = velmar::kernel::exp_nonpos(d[i]);
}

void add_scaled(Acc &to, const Acc &from, double c)
{
    to.s0 += c * from.s0;
    to.s1 += c * from.s1;
    to.s2 += c * from.s2;
    to.s3 += c * from.s3;
    to.t1 += c * from.t1;
    to.t2 += c * from.t2;
    to.u11 += c * from.u11;
    to.u21 += c * from.u21;
    to.u12 += c * from.u12;
}

/* The rest of an upper side, sum_{x >= j + 1} g(x) for the weighted terms
 * g of Acc, where the terms vary slowly: Gregory's form of the
 * Euler-Maclaurin formula,
 *
 *     sum_{x >= n} g(x) = int_n^Inf g + (1/2 - D/12 + D^2/24 - 19 D^3/720
 *                         + 3 D^4/160 - ...) g(n),
 *
 * D the forward difference, taken from the terms at n, ..., n + 4 themselves
 * (no derivatives of the moment weights are needed), and the integral by
 * panels of Gauss-Legendre as in em_side_log_sum.  The first term left out,
 * 863/60480 D^5 g(n), is about eps^5 g(n) with eps the larger of |phi'| and
 * sqrt|phi''| of phi = log f at n, and the sum is at least g(n) / eps, so
 * eps <= 2^-10 keeps the rest below 2^-62 of the side (the weights k^p l^q
 * add about 3 / k to eps, below 2^-12 from k >= 2^14 on).  d and ell are
 * the log term and the log factorial (relative to the origin's) at j, the
 * last index summed; sum is the side's sum so far.  false where the terms
 * vary too fast. */
bool gregory_rest(double L, double nu, double a, double j, double d, double ell, double d_first,
                  double sum, Acc &rest)
{
    const double z = j + 2.0;
    const double p1 = L - nu * digamma_large(z), p2 = nu * trigamma_large(z);
    const double eps = 0.0009765625; /* 2^-10 */
    if (!(p1 < 0) || !(-p1 <= eps) || !(p2 <= eps * eps))
        return false;
    static const double c[5] = {965.0 / 1440, -462.0 / 1440, 336.0 / 1440, -146.0 / 1440,
                                27.0 / 1440};
    const double A = j + 1.0;
    Acc r = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++) {
        const double dx = i + 1.0;
        add_term(r, c[i] * std::exp(d + term_diff(L, nu, A, dx)), (j + dx) - a,
                 ell + lgamma_diff(A, dx));
    }
    /* the integral from n = j + 1: past the mode f falls at least
     * geometrically with the panel steps, so what is left is below f(x)
     * times a few widths */
    double x = j + 1.0;
    for (int panel = 0;; panel++) {
        if (panel > 100000)
            return false;
        /* log x! among the weights is analytic up to x = -1: panels no
         * longer than x / 4 keep that singularity far enough from each
         * panel for the 10-point rule */
        const double width = std::fmin(panel_width(L, nu, x), 0.25 * x);
        const double mid = x + 0.5 * width, hw = 0.5 * width;
        for (int i = 0; i < 5; i++) {
            for (int side = -1; side <= 1; side += 2) {
                const double xi = mid + side * hw * gl_x[i];
                const double w = hw * gl_w[i] * std::exp(d + term_diff(L, nu, A, xi - j));
                add_term(r, w, xi - a, ell + lgamma_diff(A, xi - j));
            }
        }
        x += width;
        const double edge = d + term_diff(L, nu, A, x - j);
        if (edge < d_first - 60.0 &&
            std::exp(edge) * 4.0 * panel_width(L, nu, x) <= tol * (sum + r.s0))
            break;
    }
    rest = r;
    return true;
}

template <bool M>
bool side(double L, double nu, double a, double j0, double l0, double d_first, int dir,
          const LogTable *tab, Acc &acc)
{
    double dbuf[chunk], wbuf[chunk], kbuf[chunk], lbuf[chunk];
    double d = d_first, ell = l0, j = j0, count = 0.0;
    double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    Acc s = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const bool j0_in = tab != nullptr && j0 < tab->n;
    const double lf0 = j0_in ? tab->lgf[(long) j0] : 0.0;
    const double lf0_lo = j0_in ? tab->lgf_lo[(long) j0] : 0.0;
    bool first = true;
    double next_check = gregory_every;
    bool by_gregory = false;
    Acc rest;
    for (;;) {
        int n = 0;
        if (first) {
            dbuf[0] = d;
            kbuf[0] = j - a;
            lbuf[0] = ell;
            n = 1;
            first = false;
        }
        const bool use_tab = tab != nullptr && j0 < tab->n && j + chunk + 1 < tab->n;
        if (use_tab) {
            /* index jj = jb + dir (i - n0 + 1), its distance from j0 as a double */
            const long jb = (long) j;
            const int n0 = n;
            const int len = dir > 0 ? chunk : (int) std::fmin((double) chunk, j + n0);
            const double x0 = j - j0;
            const double *g = tab->lgf + jb, *glo = tab->lgf_lo + jb;
            if (dir > 0) {
                for (int i = n0; i < len; i++) {
                    const int k = i - n0 + 1;
                    const double dl = (g[k] - lf0) + (glo[k] - lf0_lo);
                    dbuf[i] = d_first + ((x0 + k) * L - nu * dl);
                    if (M) {
                        kbuf[i] = (j + k) - a;
                        lbuf[i] = l0 + dl;
                    }
                }
            } else {
                for (int i = n0; i < len; i++) {
                    const int k = i - n0 + 1;
                    const double dl = (g[-k] - lf0) + (glo[-k] - lf0_lo);
                    dbuf[i] = d_first + ((x0 - k) * L - nu * dl);
                    if (M) {
                        kbuf[i] = (j - k) - a;
                        lbuf[i] = l0 + dl;
                    }
                }
            }
            n = len;
            j = dir > 0 ? j + (len - n0) : j - (len - n0);
            d = dbuf[n - 1];
            ell = l0 + ((tab->lgf[(long) j] - lf0) + (tab->lgf_lo[(long) j] - lf0_lo));
        } else if (dir > 0) {
            for (; n < chunk; n++) {
                j += 1.0;
                const double lj = std::log(j);
                d += L - nu * lj;
                dbuf[n] = d;
                if (M) {
                    ell += lj;
                    kbuf[n] = j - a;
                    lbuf[n] = ell;
                }
            }
        } else {
            for (; n < chunk && j > 0; n++) {
                const double lj = std::log(j);
                d += nu * lj - L;
                j -= 1.0;
                dbuf[n] = d;
                if (M) {
                    ell -= lj;
                    kbuf[n] = j - a;
                    lbuf[n] = ell;
                }
            }
        }
        for (int i = n; i < chunk; i++)
            dbuf[i] = -std::numeric_limits<double>::infinity();
        exp_chunk(dbuf, wbuf);
        if (M) {
            for (int i = 0; i < n; i++)
                add_term(s, wbuf[i], kbuf[i], lbuf[i]);
        } else {
            for (int i = 0; i < chunk; i += 4) {
                p0 += wbuf[i];
                p1 += wbuf[i + 1];
                p2 += wbuf[i + 2];
                p3 += wbuf[i + 3];
            }
        }
        count += n;
        if (dir < 0 && j == 0)
            break;
        const double sum = M ? s.s0 : (p0 + p1) + (p2 + p3);
        const double lj = use_tab ? tab->logj[(long) (dir > 0 ? j + 1.0 : j)]
                                  : std::log(dir > 0 ? j + 1.0 : j);
        const double lr = dir > 0 ? L - nu * lj : nu * lj - L;
        if (rest_small(d, wbuf[n - 1], lr, sum, d_first))
            break;
        /* a long upper side whose terms vary slowly: the rest by Gregory's
         * formula rather than term by term */
        if (dir > 0 && count >= next_check) {
            next_check += gregory_every;
            /* the log term and factorial at j afresh from j0, without the
             * rounding the recurrence has gathered */
            const double dj = d_first + term_diff(L, nu, j0 + 1.0, j - j0);
            const double lj_f = M ? l0 + lgamma_diff(j0 + 1.0, j - j0) : 0.0;
            if (gregory_rest(L, nu, a, j, dj, lj_f, d_first, sum, rest)) {
                by_gregory = true;
                break;
            }
        }
        if (count > side_cap)
            return false;
    }
    if (!M)
        s.s0 = (p0 + p1) + (p2 + p3);
    if (by_gregory) {
        if (M)
            add_scaled(s, rest, 1.0);
        else
            s.s0 += rest.s0;
    }
    acc = s;
    return true;
}

bool direct(const Params &p, const LogTable *tab, Norm *norm, Acc *acc)
{
    const double L = p.L, nu = p.nu;
    const double a = mode(p, tab);
    if (beyond_cap(L, nu, a, +1) || beyond_cap(L, nu, a - 1.0, -1))
        return false;
    const bool in_tab = tab != nullptr && a + 1 < tab->n;
    const double lf_a = in_tab ? tab->lgf[(long) a] + tab->lgf_lo[(long) a] : log_factorial(a);
    Acc up, lo;
    bool ok = acc ? side<true>(L, nu, a, a, 0.0, 0.0, +1, tab, up)
                  : side<false>(L, nu, a, a, 0.0, 0.0, +1, tab, up);
    if (!ok)
        return false;
    Acc all = up;
    if (a > 0) {
        /* both sides relative to the mode term: t_{a-1} - t_a = nu log a - L <= 0 */
        const double la = in_tab ? tab->logj[(long) a] : std::log(a);
        const double d_lo = nu * la - L;
        ok = acc ? side<true>(L, nu, a, a - 1.0, -la, d_lo, -1, tab, lo)
                 : side<false>(L, nu, a, a - 1.0, -la, d_lo, -1, tab, lo);
        if (!ok)
            return false;
        if (acc)
            add_scaled(all, lo, 1.0);
        else
            all.s0 += lo.s0;
    }
    norm->a = a;
    norm->lf_a = lf_a;
    norm->t_a = a == 0 ? 0.0 : a * L - nu * lf_a;
    norm->log_s = std::log(all.s0);
    norm->origin = a;
    norm->lf_origin = lf_a;
    if (acc)
        *acc = all;
    return true;
}

/* Trapezoidal sum of f(x0 + s) / f(x0) with step h around x0 = mu - 1/2,
 * near the maximum of f; see cmp_sum.h for the step. */
bool quadrature(const Params &p, Norm *norm, Acc *acc)
{
    const double L = p.L, nu = p.nu, mu = p.mu;
    const double x0 = mu - 0.5, A = mu + 0.5;
    /* 1 - cos(theta) = 55 / (nu mu), in a form that keeps small theta */
    const double theta = 2.0 * std::asin(std::sqrt(27.5 / p.nm));
    const double h = two_pi / (nu * theta);
    Acc s = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int dir = 1; dir >= -1; dir -= 2) {
        double d_prev = 0.0;
        for (int m = dir > 0 ? 0 : 1;; m++) {
            if (m > 4000)
                return false;
            const double x = dir * (m * h);
            if (A + x <= 0.5) {
                /* the rest lies below x0 - (mu - 1/2) ~ -1, where f is
                 * below exp(-nu mu) of its maximum */
                if (d_prev > -50.0)
                    return false;
                break;
            }
            const double l = lgamma_diff(A, x);
            const double d = term_diff(L, nu, A, x);
            const double w = std::exp(d);
            add_term(s, w, x, l);
            if (m > 0 && d < -40.0 && rest_small(d, w, d - d_prev, s.s0, 0.0))
                break;
            d_prev = d;
        }
    }
    const double a = mode(p);
    const double lf_a = log_factorial(a);
    /* log f(a) / f(x0) */
    const double d_a = term_diff(L, nu, A, a - x0);
    norm->a = a;
    norm->lf_a = lf_a;
    norm->t_a = a * L - nu * lf_a;
    norm->log_s = std::log(h * s.s0) - d_a;
    norm->origin = x0;
    norm->lf_origin = lgamma_large(A);
    if (acc)
        *acc = s;
    return true;
}

} // namespace

double mode(const Params &p, const LogTable *tab)
{
    if (!(p.mu >= 1))
        return 0.0;
    double a = std::floor(p.mu);
    if (a >= max_exact)
        return a;
    /* mu rounded onto or past a whole number: t_a >= t_{a-1} and
     * t_{a+1} <= t_a decide */
    const bool in_tab = tab != nullptr && a + 2 < tab->n;
    const double la = in_tab ? tab->logj[(long) a] : std::log(a);
    if (a >= 1 && p.L - p.nu * la < 0)
        return a - 1.0;
    const double la1 = in_tab ? tab->logj[(long) a + 1] : std::log(a + 1.0);
    if (p.L - p.nu * la1 > 0)
        return a + 1.0;
    return a;
}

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
    else if (nm >= 55.0 && s2 >= 1e5)
        p.method = Method::quadrature;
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
    default: return false;
    }
}

bool normalise(const Params &p, const LogTable *tab, Norm *norm)
{
    if (p.method != Method::leading)
        return full_sum(p, tab, norm, nullptr);
    if (!std::isfinite(p.mu))
        return false;
    /* log Z - c(mu), c(x) = x L - nu log x!, from the leading terms and
     * Stirling's series for log mu! (c(mu) = nu mu - nu/2 (log mu + log 2 pi)
     * - nu s(mu)), with the first correction (nu^2 - 1) / (24 nu mu) */
    const double nu = p.nu, mu = p.mu;
    const double r = 0.5 * ((log_2pi + p.lm) - std::log(nu)) + nu * stirling_tail(mu) +
                     (nu * nu - 1.0) / (24.0 * p.nm);
    const double a = mode(p);
    norm->a = a;
    norm->lf_a = log_factorial(a);
    norm->t_a = a * p.L - nu * norm->lf_a;
    norm->log_s = r - term_diff(p.L, nu, mu + 1.0, a - mu);
    norm->origin = a;
    norm->lf_origin = norm->lf_a;
    return true;
}

double side_log_sum(double L, double nu, double j0, int dir, const LogTable *tab)
{
    Acc s;
    if (beyond_cap(L, nu, j0, dir) || !side<false>(L, nu, 0.0, j0, 0.0, 0.0, dir, tab, s))
        return nan;
    return std::log(s.s0);
}

double far_side_log_sum(double L, double nu, double j0, int dir)
{
    const double lr = dir > 0 ? L - nu * std::log(j0 + 1.0) : nu * std::log(j0) - L;
    if (!(lr < 0))
        return nan;
    const double c = -nu / (dir > 0 ? j0 + 1.0 : j0);
    const double om = -std::expm1(lr); /* 1 - r */
    if (!(-c <= 2.3283064365386963e-10 * (om * om))) /* 2^-32 */
        return nan;
    /* downwards the sum ends at 0, which must lie where the terms are gone */
    if (dir < 0 && !(j0 * -lr >= 45.0))
        return nan;
    const double r = std::exp(lr);
    return std::log1p(c * (r * r) / (om * om)) - std::log(om);
}

double em_side_log_sum(double L, double nu, double a, double n, int dir)
{
    /* f(x) = exp(t_x - t_a) for real x, phi = log f */
    const double A = a + 1.0;
    auto phi = [&](double x) { return term_diff(L, nu, A, x - a); };
    const double z = n + 1.0;
    if (!(z >= 1000.0) || !(a >= 999.0))
        return nan;
    const double p1 = L - nu * digamma_large(z);
    const double p2 = -nu * trigamma_large(z), p3 = -nu * tetragamma_large(z);
    /* the end corrections need a slowly varying f */
    if (!(std::fabs(p1) <= 0.05) || !(std::fabs(p2) <= 1e-3))
        return nan;
    const double phi_n = phi(n);

    /* the integral of f / f(n) from n outwards, panel by panel */
    double x = n, integral = 0.0;
    for (int panel = 0;; panel++) {
        if (panel > 100000)
            return nan;
        const double width = panel_width(L, nu, x);
        const double c = x + dir * 0.5 * width, hw = 0.5 * width;
        double s = 0.0;
        for (int i = 0; i < 5; i++) {
            const double fa = std::exp(phi(c - hw * gl_x[i]) - phi_n);
            const double fb = std::exp(phi(c + hw * gl_x[i]) - phi_n);
            s += gl_w[i] * (fa + fb);
        }
        integral += hw * s;
        x += dir * width;
        if (dir < 0 && x < 0.5 * a)
            return nan; /* would reach the lower end of the support */
        /* past the mode f falls at least geometrically with the panel
         * steps, so what is left is below f(x) times a few widths */
        const double edge = phi(x) - phi_n;
        if (edge < -60.0 && std::exp(edge) * 4.0 * panel_width(L, nu, x) <= tol * integral)
            break;
    }
    /* Euler-Maclaurin: sum_{j >= n} f(j) = int_n^Inf f + f(n)/2 - f'(n)/12
     * + f'''(n)/720 - ..., from below the odd terms change sign; the first
     * term left out is below f(n) |phi'|^5 / 30240 */
    const double d1 = p1, d3 = p1 * p1 * p1 + 3.0 * p1 * p2 + p3;
    const double corr = 0.5 - dir * d1 / 12.0 + dir * d3 / 720.0;
    return phi_n + std::log(integral + corr);
}

LeadingMoments leading(const Params &p)
{
    /* log Z = nu mu - (nu - 1)/2 (log mu + log 2 pi) - log(nu) / 2 + O(1 / (nu mu)),
     * and its derivatives in L (d mu / dL = mu / nu) and nu
     * (d mu / d nu = -mu log mu / nu). */
    const double nu = p.nu, lm = p.lm, mu = p.mu;
    const double nu2 = nu * nu;
    LeadingMoments r;
    r.log_z = p.nm - (0.5 * (nu - 1.0)) * (lm + log_2pi) - 0.5 * std::log(nu);
    r.mean = mu - (nu - 1.0) / (2.0 * nu);
    r.var = mu / nu;
    r.mean_lf = mu * (lm - 1.0) + 0.5 * (lm + log_2pi) - (nu - 1.0) * lm / (2.0 * nu) +
                1.0 / (2.0 * nu);
    r.cov_ylf = mu * lm / nu + 1.0 / (2.0 * nu) - (nu - 1.0) / (2.0 * nu2);
    r.var_lf = mu * lm * lm / nu + lm / (2.0 * nu) - (nu - 2.0) * lm / (2.0 * nu2) +
               1.0 / (2.0 * nu2);
    r.k3_yyy = mu / nu2;
    r.k3_yyl = mu * (lm + 1.0) / nu2;
    r.k3_yll = mu * lm * (lm + 2.0) / nu2;
    return r;
}

} // namespace detail
} // namespace cmp
} // namespace velmar
