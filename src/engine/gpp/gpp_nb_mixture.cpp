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
#include <vector>

#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/deviance.h"

#include "engine/gpp/gpp_deriv.h"

#include "boundary/fp_exact.h"
/* log x! without std::lgamma's write to the global signgam, which the
 * threads of a pass would contend for */
#include "engine/cmp/cmp_lgamma.h"

namespace velmar {
namespace gpp {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using deviance::bd0;
using deviance::ln_2pi;
using deviance::stirlerr;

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

namespace {

/* Differences of polygammas, out[k] = psi^(k)(s + y) - psi^(k)(s) for k =
 * 0 .. n (n <= 3), s > 0, whole y >= 1, each without the cancellation of
 * the plain difference.  Short counts: the finite sums of the recurrence
 * psi^(k)(x + 1) = psi^(k)(x) + (-1)^k k! / x^(k+1).  Otherwise s is carried
 * up to 20 by the same recurrence and both ends take the asymptotic series,
 * whose leading terms are differenced in closed form; the later terms' plain
 * differences are small beside the result. */
void polygamma_diffs(double s, double y, int n, double out[4])
{
    for (int k = 0; k <= 3; k++)
        out[k] = 0;
    if (y <= 16) {
        for (double i = 0; i < y; i++) {
            const double x = 1 / (s + i), x2 = x * x;
            out[0] += x;
            out[1] -= x2;
            out[2] += 2 * x2 * x;
            out[3] -= 6 * x2 * x2;
        }
        return;
    }
    while (s < 20) {
        const double u = 1 / s, v = 1 / (s + y);
        out[0] += u - v;
        out[1] -= u * u - v * v;
        out[2] += 2 * (u * u * u - v * v * v);
        out[3] -= 6 * (u * u * u * u - v * v * v * v);
        s += 1;
    }
    const double t = s + y;
    /* B_2k, k = 1 .. 7 */
    static const double bern[7] = {1.0 / 6,  -1.0 / 30,      1.0 / 42, -1.0 / 30,
                                   5.0 / 66, -691.0 / 2730, 7.0 / 6};
    const double is = 1 / s, it = 1 / t;
    const double is2 = is * is, it2 = it * it;
    /* psi(x) ~ log x - 1 / (2x) - sum B_2k / (2k x^2k) */
    {
        /* log(t / s) keeps its digits where y >= s, and is cheaper */
        double d = (y >= s ? std::log(t / s) : std::log1p(y / s)) + 0.5 * y / (s * t);
        double ps = is2, pt = it2;
        for (int k = 0; k < 7; k++) {
            d -= bern[k] / (2 * k + 2) * (pt - ps);
            ps *= is2;
            pt *= it2;
        }
        out[0] += d;
    }
    if (n < 1)
        return;
    /* psi'(x) ~ 1 / x + 1 / (2 x^2) + sum B_2k / x^(2k + 1) */
    {
        double d = -y / (s * t) - 0.5 * (y * (s + t)) / (s * s * t * t);
        double ps = is2 * is, pt = it2 * it;
        for (int k = 0; k < 7; k++) {
            d += bern[k] * (pt - ps);
            ps *= is2;
            pt *= it2;
        }
        out[1] += d;
    }
    if (n < 2)
        return;
    /* psi''(x) ~ -1 / x^2 - 1 / x^3 - sum (2k + 1) B_2k / x^(2k + 2) */
    {
        double d = y * (s + t) / (s * s * t * t) - (it2 * it - is2 * is);
        double ps = is2 * is2, pt = it2 * it2;
        for (int k = 0; k < 7; k++) {
            d -= (2 * k + 3) * bern[k] * (pt - ps);
            ps *= is2;
            pt *= it2;
        }
        out[2] += d;
    }
    if (n < 3)
        return;
    /* psi'''(x) ~ 2 / x^3 + 3 / x^4 + sum (2k + 1)(2k + 2) B_2k / x^(2k + 3) */
    {
        double d = -2 * y * (s * s + s * t + t * t) / (s * s * s * t * t * t) +
                   3 * (it2 * it2 - is2 * is2);
        double ps = is2 * is2 * is, pt = it2 * it2 * it;
        for (int k = 0; k < 7; k++) {
            d += (2 * k + 3) * (2 * k + 4) * bern[k] * (pt - ps);
            ps *= is2;
            pt *= it2;
        }
        out[3] += d;
    }
}

/* The terms log T_j of the sum for j = j0, j0 + 1, ...: from the largest
 * outward until they fall below 1e-18 of it on both sides (they are
 * log-concave in j in practice; the largest is found by bisection on the
 * sign of T_(j+1) - T_j); their largest, shift, and the sum's log, value. */
struct Terms {
    double j0, shift, value;
    std::vector<double> lt;   /* log T_j, then T_j e^-shift */
};

bool mixture_terms(double y, double a, double b, double c, Terms &out)
{
    /* log e^-c c^j / j! + log_nb(y, j a, b), the Poisson weight in Loader's
     * form as well, with the parts that hold y alone formed once */
    const double p = 1 / (1 + b), q = b / (1 + b);
    const double sy = stirlerr(y), ly = std::log(y);
    const double la = std::log(a);
    auto fresh = [&](double j) {
        const double sj = j * a, n = sj + y;
        const double lj = std::log(j), ls = lj + la, ln = std::log(n);
        const double lc = stirlerr(n) - stirlerr(sj) - sy - bd0(sj, n * p) - bd0(y, n * q);
        const double lnb = (ls - ln) + (lc - 0.5 * (ln_2pi + ls + ly - ln));
        /* log_pois(j, c) with log j at hand */
        return (-stirlerr(j) - bd0(j, c) - 0.5 * (ln_2pi + lj)) + lnb;
    };
    /* the terms the search for the largest evaluates, kept for the sum */
    double seen_j[64], seen_t[64];
    int seen = 0;
    auto term = [&](double j) {
        for (int i = 0; i < seen; i++)
            if (seen_j[i] == j)
                return seen_t[i];
        const double t = fresh(j);
        if (seen < 64) {
            seen_j[seen] = j;
            seen_t[seen] = t;
            seen++;
        }
        return t;
    };
    const double cut = std::log(1e-18);
    /* the mode, the first j with T_(j+1) <= T_j: from a guess, the root of
     * the slope of log T_j in j with psi(x) taken as log x,
     * h(u) = log c - u + a (log1p(y / (a e^u)) - L) in u = log j,
     * decreasing, by a few Newton steps; then steps doubling from the
     * guess until they pass the mode, and bisection */
    const double L = std::log1p(b);
    double u = std::log(std::fmax(1.0, std::fmin(c, y / (a * b))));
    for (int it = 0; it < 8; it++) {
        const double r = y / (a * std::exp(u));
        const double h = std::log(c) - u + a * (std::log1p(r) - L);
        const double step = h / (1 + a * r / (1 + r));
        u = std::fmin(std::fmax(u + step, 0.0), 40.0);
        if (!(std::fabs(step) > 1e-3))
            break;
    }
    const double guess = std::fmax(1.0, std::floor(std::exp(u)));
    auto rising = [&](double j) { return term(j + 1) > term(j); };
    double lo, hi;
    if (rising(guess)) {
        lo = guess;
        for (double d = 1;; d *= 2) {
            hi = guess + d;
            if (!rising(hi))
                break;
            lo = hi;
            if (hi > 1e15)
                return false;
        }
    } else {
        hi = guess;
        lo = 0;
        for (double d = 1; guess - d >= 1; d *= 2) {
            if (rising(guess - d)) {
                lo = guess - d;
                break;
            }
            hi = guess - d;
        }
    }
    /* T_(lo+1) > T_lo (or lo = 0) and T_(hi+1) <= T_hi */
    while (hi - lo > 1) {
        const double mid = std::floor(lo + (hi - lo) / 2);
        if (rising(mid))
            lo = mid;
        else
            hi = mid;
    }
    const double mode = hi;
    const double top = term(mode);
    if (!std::isfinite(top))
        return false;
    std::vector<double> down, up;
    for (double j = mode - 1; j >= 1; j--) {
        const double t = term(j);
        down.push_back(t);
        if (t < top + cut)
            break;
        if (down.size() > (std::size_t) mixture_max_terms)
            return false;
    }
    for (double j = mode + 1;; j++) {
        const double t = term(j);
        up.push_back(t);
        if (t < top + cut)
            break;
        if (up.size() > (std::size_t) mixture_max_terms)
            return false;
    }
    out.j0 = mode - (double) down.size();
    out.lt.assign(down.rbegin(), down.rend());
    out.lt.push_back(top);
    out.lt.insert(out.lt.end(), up.begin(), up.end());
    double best = top;
    for (double t : out.lt)
        best = std::fmax(best, t);
    double sum = 0;
    for (double &t : out.lt) {
        t = std::exp(t - best);
        sum += t;
    }
    out.shift = best;
    out.value = best + std::log(sum);
    return std::isfinite(out.value);
}

/* The parameter domain of the sum */
bool admissible(double y, double theta, double a, double b)
{
    if (!(y >= 1) || !(theta > 0) || !(a >= 0) || !(b > 0) || !std::isfinite(y) ||
        !std::isfinite(theta) || !std::isfinite(b) || !std::isfinite(a))
        return false;
    /* beyond, 1 / (1 + b) is subnormal and the deviances lose their digits;
     * a subnormal theta loses its own in theta / log(1 + b) */
    return !(b > 1e300 || theta < DBL_MIN);
}

/* (e^x - 1 - x e^x) / x^2 = -sum_{n >= 2} (n - 1) x^(n - 2) / n!, by its
 * series near 0 */
double expm1_less_xex(double x)
{
    if (std::fabs(x) < 0.5) {
        double s = 0, f = 1, p = 1;
        for (int n = 2; n < 26; n++) {
            f /= n;
            s -= (n - 1) * f * p;
            p *= x;
        }
        return s;
    }
    return (std::expm1(x) - x * std::exp(x)) / (x * x);
}

/* The negative binomial law at a = 0 with size r = theta / L: gradient and
 * Hessian in (log theta, a, log b).  With X = log u(s) under the law's
 * generating function, -X has the cumulants of log nb in r, k1 = psi(y + r)
 * - psi(r) - L and k_n = psi^(n-1)(y + r) - psi^(n-1)(r), and its moments
 * at r + 1 differ from those at r in closed form.  K = theta H, H = -(X / L)
 * g(a X) / g(a L), g(x) = (1 - e^-x) / x, so that at a = 0
 *
 *     H_a = X^2 / (2L) - X / 2,  H_aa = -(X / L)(L^2 / 6 + X^2 / 3 - X L / 2),
 *
 * with d X / d log b = 1 - e^-X, whose moments carry the factor E[e^-X] =
 * nb(y; r + 1, b) / nb(y; r, b) = (y + r) / (r (1 + b)). */
void nb_limit(double y, double theta, double b, double g[3], double h[6])
{
    const double L = std::log1p(b), q = b / (1 + b);
    const double r = theta / L;
    double k[4];
    polygamma_diffs(r, y, 3, k);
    const double d1 = k[0] - L, d2 = k[1];
    /* (log theta, log b): log nb(y; r, b) with r = theta / L */
    const double rho = r * q / L;
    g[0] = r * d1;
    g[2] = -rho * d1 + (y / (1 + b) - r * q);
    h[hess_index(0, 0)] = r * d1 + r * r * d2;
    h[hess_index(0, 2)] = -rho * d1 - r * rho * d2 - r * q;
    h[hess_index(2, 2)] = -rho * ((1 - q) - 2 * q / L) * d1 + rho * rho * d2 + 2 * rho * q -
                          (y + r) * q * (1 - q);
    /* X: mean m, central moments mu2, mu3, mu4 */
    const double m = -d1, mu2 = d2, mu3 = -k[2], mu4 = k[3] + 3 * d2 * d2;
    const double al = m / L - 0.5, be = 1 / (2 * L);
    const double e_x2 = mu2 + m * m, e_x3 = mu3 + 3 * m * mu2 + m * m * m;
    const double e_ha = e_x2 / (2 * L) - m / 2;
    const double var_ha = al * al * mu2 + 2 * al * be * mu3 + be * be * (mu4 - mu2 * mu2);
    const double cov_xha = al * mu2 + be * mu3;
    const double e_haa = -(L * L * m / 6 + e_x3 / 3 - L * e_x2 / 2) / L;
    /* at r + 1: the mean m1 and the change of the second moment */
    const double dm = y / (r * (y + r)), m1 = m + dm;
    const double dmu2 = y * (2 * r + y) / (r * r * (y + r) * (y + r));
    const double rho1 = (y + r) / (r * (1 + b));
    const double de_ha = (dmu2 + dm * (m1 + m)) / (2 * L) - dm / 2;
    /* H_b = -(1 - e^-X) / L + X q / L^2 */
    const double cov_hb_ha = rho1 * de_ha / L + q / (L * L) * cov_xha;
    const double e_hab = (m / L - 0.5) - rho1 * (m1 / L - 0.5) - q * e_x2 / (2 * L * L);
    g[1] = theta * e_ha;
    h[hess_index(1, 1)] = theta * e_haa + theta * theta * var_ha;
    h[hess_index(0, 1)] = theta * e_ha - theta * theta * cov_xha / L;
    h[hess_index(1, 2)] = theta * e_hab + theta * theta * cov_hb_ha;
}

} // namespace

double log_prob_mixture(double y, double theta, double a, double b, double max_c)
{
    if (!admissible(y, theta, a, b))
        return nan;
    const double L = std::log1p(b);
    if (a * L < 1e-290)
        return log_nb(y, theta / L, b);
    const double c = theta / -std::expm1(-a * L);
    if (!(c <= max_c))
        return nan;
    Terms t;
    if (!mixture_terms(y, a, b, c, t))
        return nan;
    return t.value;
}

bool log_prob_mixture_derivs(double y, double theta, double a, double b, bool log_shape,
                             int order, double &value, double grad[3], double hess[6])
{
    value = nan;
    if (!admissible(y, theta, a, b) || (log_shape && !(a > 0)))
        return false;
    const double L = std::log1p(b), q = b / (1 + b);
    const double x = a * L;
    if (x < 1e-290) {
        value = log_nb(y, theta / L, b);
        if (order >= 1)
            nb_limit(y, theta, b, grad, hess);
    } else {
        const double c = theta / -std::expm1(-x);
        if (!(c <= mixture_max_c))
            return false;
        Terms t;
        if (!mixture_terms(y, a, b, c, t))
            return false;
        value = t.value;
        if (order >= 1) {
            /* log c = log theta - log(1 - e^-x), x = a L; (log(1 - e^-x))' =
             * f = 1 / expm1(x), f' = -e^x / expm1(x)^2, with x_a = L, x_b =
             * a q, x_ab = q, x_bb = a q (1 - q) in (a, beta = log b) */
            const double E = std::expm1(x), f = 1 / E, f1 = -f / -std::expm1(-x);
            const double lda = L * f, ldb = a * q * f;
            const double ldaa = L * L * f1;
            /* f + x f' loses its digits to cancellation near x = 0 */
            const double ldab = x < 0.5 ? q * (x * x * expm1_less_xex(x)) / (E * E)
                                        : q * (f + x * f1);
            const double ldbb = a * q * ((1 - q) * f + a * q * f1);
            /* weights and means of j, P = j (psi(y + ja) - psi(ja) - L) and
             * Q = j^2 (psi'(y + ja) - psi'(ja)); terms below 1e-17 of the
             * largest leave every mean unchanged */
            const std::size_t n = t.lt.size();
            const std::vector<double> &wt = t.lt;
            std::vector<double> pj(n, 0.0);
            double S = 0, ej = 0, ep = 0, eq = 0;
            for (std::size_t i = 0; i < n; i++) {
                const double j = t.j0 + (double) i;
                if (wt[i] < 1e-17)
                    continue;
                double pd[4];
                polygamma_diffs(j * a, y, 1, pd);
                pj[i] = j * (pd[0] - L);
                S += wt[i];
                ej += wt[i] * j;
                ep += wt[i] * pj[i];
                eq += wt[i] * j * j * pd[1];
            }
            ej /= S;
            ep /= S;
            eq /= S;
            /* the covariance of the centred per-term derivatives D_theta =
             * j - E j, D_a = -ld_a (j - E j) + (P - E P), D_b = -(ld_b + a q)
             * (j - E j) */
            double cv[6] = {0, 0, 0, 0, 0, 0};
            for (std::size_t i = 0; i < n; i++) {
                if (wt[i] < 1e-17)
                    continue;
                const double dj = (t.j0 + (double) i) - ej;
                const double D[3] = {dj, -lda * dj + (pj[i] - ep), -(ldb + a * q) * dj};
                for (int u = 0; u < 3; u++)
                    for (int v = u; v < 3; v++)
                        cv[hess_index(u, v)] += wt[i] * D[u] * D[v];
            }
            for (double &v : cv)
                v /= S;
            const double cj = c - ej;
            grad[0] = ej - c;
            grad[1] = cj * lda + ep;
            grad[2] = cj * ldb - a * q * ej + y / (1 + b);
            hess[hess_index(0, 0)] = -c + cv[hess_index(0, 0)];
            hess[hess_index(0, 1)] = c * lda + cv[hess_index(0, 1)];
            hess[hess_index(0, 2)] = c * ldb + cv[hess_index(0, 2)];
            hess[hess_index(1, 1)] = -c * lda * lda + cj * ldaa + eq + cv[hess_index(1, 1)];
            hess[hess_index(1, 2)] = -c * lda * ldb + cj * ldab - q * ej + cv[hess_index(1, 2)];
            hess[hess_index(2, 2)] = -c * ldb * ldb + cj * ldbb - (a * ej + y) * q * (1 - q) +
                                     cv[hess_index(2, 2)];
        }
    }
    if (!std::isfinite(value))
        return false;
    if (order < 1)
        return true;
    return finish_shape_derivs(a, log_shape, grad, hess);
}

} // namespace gpp
} // namespace velmar
