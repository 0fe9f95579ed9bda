/*
 *  Compound Poisson log-probabilities with their derivatives (gpp_deriv.h).
 *
 *  Summand derivatives.  With L = log(1 + b), x = a L and
 *  phi(x) = log((e^x - 1) / x),
 *
 *      log f_1 = log q - log L - phi(x),
 *      log f_k = log f_1 + sum_{m=2..k} (log(m - 1 + a) - log m + log q),
 *
 *  so in (a, beta = log b), with dL/dbeta = q and dq/dbeta = q / (1 + b),
 *
 *      d/da     log f_k = -L phi'(x) + sum_{m=2..k} 1 / (m - 1 + a),
 *      d2/da2   log f_k = -L^2 phi''(x) - sum_{m=2..k} 1 / (m - 1 + a)^2,
 *      d/dbeta  log f_k = k / (1 + b) - psi q,         psi = 1 / L + a phi'(x),
 *      d2/dbeta2        = -k b / (1 + b)^2 - psi_L q^2 - psi q / (1 + b),
 *                                              psi_L = -1 / L^2 + a^2 phi''(x),
 *      d2/da dbeta      = -(phi'(x) + x phi''(x)) q   (the same for every k).
 *
 *  phi'(x) = 1 / (1 - e^-x) - 1 / x and phi''(x) = 1 / x^2 - e^-x / (1 - e^-x)^2
 *  cancel as x -> 0, where their Taylor series serve instead (the odd part of
 *  (1/2) coth(x/2), whose terms fall by (x / 2 pi)^2 each); at x = 0 they are
 *  1/2 and 1/12, and the shape a = 0 is an ordinary point.  log f_1 itself
 *  is formed as the library forms it (summand.h): in logs where f_1 falls
 *  below the normal doubles, the logarithmic law's value where a is so
 *  small that q a does.
 *
 *  The recursion.  Output i sums the terms t_k = c_{i-k} + l_k, k = 0..i-1,
 *  with the largest one m factored out: e_k = exp(t_k - m).  The gradient
 *  of t_k is measured from that of the j = 1 term, r, so that the weighted
 *  covariance of the gradients is formed from small numbers:
 *
 *      S = sum e_k,  s = sum e_k d_k,  A = sum e_k (H_k + d_k d_k^T),
 *      l_i = log theta - log i + m + log S,
 *      grad l_i = (1, 0, 0) + r + s / S,
 *      hess l_i = A / S - (s / S)(s / S)^T,
 *
 *  where d_k = grad t_k - r and H_k is the Hessian of t_k.  The summand
 *  arrays are stored in reverse, as in the library's gpp, so that every
 *  array of a term is read forwards; the sums run over independent lanes
 *  that map onto vector registers, and the exponential is the branch-free
 *  one of exp_kernel.h.
 */
#define VELMAR_VECTOR_KERNEL

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/gpp/gpp_deriv.h"

#include "boundary/exp_kernel.h"
#include "boundary/fp_exact.h"
#include "compound/summand.h"

namespace velmar {
namespace gpp {

namespace {

using velmar::kernel::exp_nonpos;

const double ninf = -std::numeric_limits<double>::infinity();
const int lanes = 4;

/* phi'(x) and phi''(x) for x >= 0 */
void phi_derivs(double x, double &p1, double &p2)
{
    if (x < 0.1) {
        const double x2 = x * x;
        p1 = 0.5 + x * (1.0 / 12 + x2 * (-1.0 / 720 + x2 * (1.0 / 30240 + x2 * (-1.0 / 1209600
                                                            + x2 * (1.0 / 47900160)))));
        p2 = 1.0 / 12 + x2 * (-1.0 / 240 + x2 * (1.0 / 6048 + x2 * (-1.0 / 172800
                                                     + x2 * (1.0 / 5322240))));
        return;
    }
    const double em = -std::expm1(-x);          /* 1 - e^-x */
    p1 = 1.0 / em - 1.0 / x;
    p2 = 1.0 / (x * x) - std::exp(-x) / (em * em);
}

bool valid(double theta, double a, double b, Shape shape)
{
    if (!(theta > 0) || !(b > 0) || !std::isfinite(theta) || !std::isfinite(b) || !std::isfinite(a))
        return false;
    return shape == Shape::log ? a > 0 : a >= 0;
}

/* The summand arrays in reverse order: entry len - j belongs to j. */
struct Summands {
    std::vector<double> c, da, db, daa, dbb;
    double dab = 0;
    double da1 = 0, db1 = 0;     /* gradient of log f_1 */
};

void summands(int len, double a, double b, int order, Summands &s)
{
    const double q = b / (1.0 + b);
    const double L = std::log1p(b);
    s.c.assign((std::size_t) len, 0.0);
    double lf = compound::log_first_summand(a, b);
    s.c[len - 1] = lf;
    for (int k = 2; k <= len; k++) {
        lf += std::log(((k + a) - 1.0) / k * q);
        s.c[len - k] = std::log((double) k) + lf;
    }
    if (order == 0)
        return;

    double p1, p2;
    const double x = a * L;
    phi_derivs(x, p1, p2);
    const double psi = 1.0 / L + a * p1;
    const double psi_l = -1.0 / (L * L) + a * a * p2;
    const double qb = 1.0 / (1.0 + b);
    s.da.assign((std::size_t) len, 0.0);
    s.db.assign((std::size_t) len, 0.0);
    double da = -L * p1;
    s.da1 = da;
    s.db1 = qb - psi * q;
    for (int k = 1; k <= len; k++) {
        if (k > 1)
            da += 1.0 / ((k - 1) + a);
        s.da[len - k] = da;
        s.db[len - k] = k * qb - psi * q;
    }
    if (order == 1)
        return;

    s.daa.assign((std::size_t) len, 0.0);
    s.dbb.assign((std::size_t) len, 0.0);
    s.dab = -(p1 + x * p2) * q;
    double daa = -(L * L) * p2;
    const double bb = b * qb * qb;
    const double bb0 = -psi_l * q * q - psi * q * qb;
    for (int k = 1; k <= len; k++) {
        if (k > 1) {
            double u = 1.0 / ((k - 1) + a);
            daa -= u * u;
        }
        s.daa[len - k] = daa;
        s.dbb[len - k] = bb0 - k * bb;
    }
}

/* max_k (c[k] + l[k]), k < len; -Inf if every term is -Inf, NaN if one is */
double max_term(const double *c, const double *l, int len)
{
    double mx[lanes];
    for (int u = 0; u < lanes; u++)
        mx[u] = ninf;
    int k = 0;
    for (; k + lanes <= len; k += lanes)
        for (int u = 0; u < lanes; u++) {
            double t = c[k + u] + l[k + u];
            mx[u] = t > mx[u] ? t : mx[u];
        }
    for (; k < len; k++) {
        double t = c[k] + l[k];
        mx[0] = t > mx[0] ? t : mx[0];
    }
    double m = mx[0];
    for (int u = 1; u < lanes; u++)
        m = mx[u] > m ? mx[u] : m;
    return m;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VELMAR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELMAR_CLONES
#endif

VELMAR_CLONES
double sum0(const double *c, const double *l, int len, double m)
{
    double s[lanes] = {0, 0, 0, 0};
    int k = 0;
    for (; k + lanes <= len; k += lanes)
        for (int u = 0; u < lanes; u++)
            s[u] += exp_nonpos((c[k + u] + l[k + u]) - m);
    for (; k < len; k++)
        s[0] += exp_nonpos((c[k] + l[k]) - m);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

/* Pointers to the term arrays of one output, offset so that index k is
 * term k; out[0..3] = S, s_0, s_1, s_2 */
struct Terms1 {
    const double *c, *l, *da, *db, *g0, *g1, *g2;
};

VELMAR_CLONES
void sum1(const Terms1 &t, int len, double m, const double r[3], double out[4])
{
    double S[lanes] = {0, 0, 0, 0}, s0[lanes] = {0, 0, 0, 0}, s1[lanes] = {0, 0, 0, 0},
           s2[lanes] = {0, 0, 0, 0};
    const double r0 = r[0], r1 = r[1], r2 = r[2];
    int k = 0;
    for (; k + lanes <= len; k += lanes)
        for (int u = 0; u < lanes; u++) {
            const int j = k + u;
            double e = exp_nonpos((t.c[j] + t.l[j]) - m);
            S[u] += e;
            s0[u] += e * (t.g0[j] - r0);
            s1[u] += e * ((t.da[j] + t.g1[j]) - r1);
            s2[u] += e * ((t.db[j] + t.g2[j]) - r2);
        }
    for (; k < len; k++) {
        double e = exp_nonpos((t.c[k] + t.l[k]) - m);
        S[0] += e;
        s0[0] += e * (t.g0[k] - r0);
        s1[0] += e * ((t.da[k] + t.g1[k]) - r1);
        s2[0] += e * ((t.db[k] + t.g2[k]) - r2);
    }
    out[0] = (S[0] + S[1]) + (S[2] + S[3]);
    out[1] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
    out[2] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    out[3] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
}

struct Terms2 {
    const double *c, *l, *da, *db, *daa, *dbb, *g0, *g1, *g2, *h[n_hess];
    double dab;
};

/* out[0..9] = S, s_0..s_2, A_00, A_01, A_02, A_11, A_12, A_22 */
VELMAR_CLONES
void sum2(const Terms2 &t, int len, double m, const double r[3], double out[10])
{
    double acc[10][lanes];
    for (int v = 0; v < 10; v++)
        for (int u = 0; u < lanes; u++)
            acc[v][u] = 0.0;
    const double r0 = r[0], r1 = r[1], r2 = r[2], dab = t.dab;
    const double *h0 = t.h[0], *h1 = t.h[1], *h2 = t.h[2], *h3 = t.h[3], *h4 = t.h[4], *h5 = t.h[5];
    int k = 0;
    for (; k + lanes <= len; k += lanes)
        for (int u = 0; u < lanes; u++) {
            const int j = k + u;
            double e = exp_nonpos((t.c[j] + t.l[j]) - m);
            double d0 = t.g0[j] - r0;
            double d1 = (t.da[j] + t.g1[j]) - r1;
            double d2 = (t.db[j] + t.g2[j]) - r2;
            double e0 = e * d0, e1 = e * d1, e2 = e * d2;
            acc[0][u] += e;
            acc[1][u] += e0;
            acc[2][u] += e1;
            acc[3][u] += e2;
            acc[4][u] += e * h0[j] + e0 * d0;
            acc[5][u] += e * h1[j] + e0 * d1;
            acc[6][u] += e * h2[j] + e0 * d2;
            acc[7][u] += e * (h3[j] + t.daa[j]) + e1 * d1;
            acc[8][u] += e * (h4[j] + dab) + e1 * d2;
            acc[9][u] += e * (h5[j] + t.dbb[j]) + e2 * d2;
        }
    for (; k < len; k++) {
        double e = exp_nonpos((t.c[k] + t.l[k]) - m);
        double d0 = t.g0[k] - r0;
        double d1 = (t.da[k] + t.g1[k]) - r1;
        double d2 = (t.db[k] + t.g2[k]) - r2;
        double e0 = e * d0, e1 = e * d1, e2 = e * d2;
        acc[0][0] += e;
        acc[1][0] += e0;
        acc[2][0] += e1;
        acc[3][0] += e2;
        acc[4][0] += e * h0[k] + e0 * d0;
        acc[5][0] += e * h1[k] + e0 * d1;
        acc[6][0] += e * h2[k] + e0 * d2;
        acc[7][0] += e * (h3[k] + t.daa[k]) + e1 * d1;
        acc[8][0] += e * (h4[k] + dab) + e1 * d2;
        acc[9][0] += e * (h5[k] + t.dbb[k]) + e2 * d2;
    }
    for (int v = 0; v < 10; v++)
        out[v] = (acc[v][0] + acc[v][1]) + (acc[v][2] + acc[v][3]);
}

/* From (log theta, a, log b) to (log theta, log a, log b) */
void to_log_shape(double a, Derivs &out)
{
    const std::size_t n = out.value.size();
    for (std::size_t i = 0; i < n; i++) {
        double ga = out.grad[1][i];
        out.grad[1][i] = a * ga;
        if (out.order >= 2) {
            out.hess[1][i] *= a;
            out.hess[4][i] *= a;
            out.hess[3][i] = a * a * out.hess[3][i] + a * ga;
        }
    }
}

} // namespace

bool recursion(int n, double theta, double a, double b, int order, Shape shape, Derivs &out,
               const Pause *pause)
{
    out = Derivs();
    if (n < 1 || n > recursion_max_count + 1 || order < 0 || order > 2 || !valid(theta, a, b, shape))
        return false;
    out.order = order;
    const std::size_t nn = (std::size_t) n;
    out.value.assign(nn, 0.0);
    if (order >= 1)
        for (int u = 0; u < n_par; u++)
            out.grad[u].assign(nn, 0.0);
    if (order >= 2)
        for (int h = 0; h < n_hess; h++)
            out.hess[h].assign(nn, 0.0);

    /* l_0 = -theta: d/dlog theta = -theta, d2 = -theta */
    out.value[0] = -theta;
    if (order >= 1)
        out.grad[0][0] = -theta;
    if (order >= 2)
        out.hess[0][0] = -theta;
    if (n == 1) {
        if (shape == Shape::log && order >= 1)
            to_log_shape(a, out);
        return true;
    }

    const int len = n - 1;
    Summands s;
    summands(len, a, b, order, s);
    const double lth = std::log(theta);
    double *l = out.value.data();

    const bool pausing = pause != nullptr && pause->check != nullptr;
    double since = 0;   /* terms since the last pause */
    for (int i = 1; i < n; i++) {
        if (pausing && (since += i) >= block_terms) {
            since = 0;
            if (!pause->check(pause->context)) {
                out = Derivs();
                return false;
            }
        }
        const int o = len - i;
        const double m = max_term(s.c.data() + o, l, i);
        const double base = (lth - std::log((double) i)) + m;
        if (order == 0) {
            l[i] = std::isfinite(m) ? base + std::log(sum0(s.c.data() + o, l, i, m)) : m;
            continue;
        }
        double r[3] = {out.grad[0][i - 1], s.da1 + out.grad[1][i - 1], s.db1 + out.grad[2][i - 1]};
        if (!std::isfinite(m)) {
            /* P_i is zero or undefined: nothing to differentiate */
            l[i] = m;
            continue;
        }
        if (order == 1) {
            Terms1 t = {s.c.data() + o, l, s.da.data() + o, s.db.data() + o,
                        out.grad[0].data(), out.grad[1].data(), out.grad[2].data()};
            double acc[4];
            sum1(t, i, m, r, acc);
            l[i] = base + std::log(acc[0]);
            out.grad[0][i] = 1.0 + r[0] + acc[1] / acc[0];
            out.grad[1][i] = r[1] + acc[2] / acc[0];
            out.grad[2][i] = r[2] + acc[3] / acc[0];
            continue;
        }
        Terms2 t;
        t.c = s.c.data() + o;
        t.l = l;
        t.da = s.da.data() + o;
        t.db = s.db.data() + o;
        t.daa = s.daa.data() + o;
        t.dbb = s.dbb.data() + o;
        t.g0 = out.grad[0].data();
        t.g1 = out.grad[1].data();
        t.g2 = out.grad[2].data();
        for (int h = 0; h < n_hess; h++)
            t.h[h] = out.hess[h].data();
        t.dab = s.dab;
        double acc[10];
        sum2(t, i, m, r, acc);
        const double S = acc[0];
        const double m0 = acc[1] / S, m1 = acc[2] / S, m2 = acc[3] / S;
        l[i] = base + std::log(S);
        out.grad[0][i] = 1.0 + r[0] + m0;
        out.grad[1][i] = r[1] + m1;
        out.grad[2][i] = r[2] + m2;
        out.hess[0][i] = acc[4] / S - m0 * m0;
        out.hess[1][i] = acc[5] / S - m0 * m1;
        out.hess[2][i] = acc[6] / S - m0 * m2;
        out.hess[3][i] = acc[7] / S - m1 * m1;
        out.hess[4][i] = acc[8] / S - m1 * m2;
        out.hess[5][i] = acc[9] / S - m2 * m2;
    }
    if (shape == Shape::log && order >= 1)
        to_log_shape(a, out);
    return true;
}

double log_summand_mean(double a, double b, Shape shape, double d[2], double h[3])
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(b > 0) || !std::isfinite(b) || !std::isfinite(a) || !(shape == Shape::log ? a > 0 : a >= 0)) {
        d[0] = d[1] = h[0] = h[1] = h[2] = nan;
        return nan;
    }
    const double L = std::log1p(b);
    const double q = b / (1.0 + b);
    const double x = a * L;
    double p1, p2;
    phi_derivs(x, p1, p2);
    const double psi = 1.0 / L + a * p1;
    const double psi_l = -1.0 / (L * L) + a * a * p2;
    /* a L below the normal doubles: 1 - e^(-a L) has lost its digits, and
     * a b / (1 - e^(-a L)) = (b / L)(1 + a L / 2 + ...) is b / L */
    const double value = a == 0 || x < DBL_MIN
                             ? std::log(b) - std::log(L)
                             : (std::log(a) + std::log(b)) - std::log(-std::expm1(-x));
    double da = L * (1.0 - p1);
    double daa = -(L * L) * p2;
    double dab = q * ((1.0 - p1) - x * p2);
    d[1] = 1.0 - q * (psi - a);
    h[2] = -(psi_l * q * q + (psi - a) * q / (1.0 + b));
    if (shape == Shape::log) {
        daa = a * a * daa + a * da;
        dab *= a;
        da *= a;
    }
    d[0] = da;
    h[0] = daa;
    h[1] = dab;
    return value;
}

bool loglik(const double *y, const double *w, std::size_t m, double theta, double a, double b,
            int order, Shape shape, Loglik &out, const Pause *pause)
{
    out = Loglik();
    double ymax = 0;
    for (std::size_t k = 0; k < m; k++) {
        if (!(y[k] >= 0) || y[k] != std::floor(y[k]) || y[k] > recursion_max_count)
            return false;
        ymax = y[k] > ymax ? y[k] : ymax;
    }
    Derivs dv;
    if (!recursion((int) ymax + 1, theta, a, b, order, shape, dv, pause))
        return false;
    for (std::size_t k = 0; k < m; k++) {
        const std::size_t i = (std::size_t) y[k];
        const double wk = w == nullptr ? 1.0 : w[k];
        if (wk == 0)
            continue;
        if (!std::isfinite(dv.value[i]))
            return false;
        out.value += wk * dv.value[i];
        if (order >= 1)
            for (int u = 0; u < n_par; u++)
                out.grad[u] += wk * dv.grad[u][i];
        if (order >= 2)
            for (int u = 0; u < n_par; u++)
                for (int v = 0; v < n_par; v++)
                    out.hess[u * n_par + v] += wk * dv.hess[hess_index(u, v)][i];
    }
    return std::isfinite(out.value);
}

} // namespace gpp
} // namespace velmar
