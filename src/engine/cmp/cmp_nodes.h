/*
 *  The terms of the Conway-Maxwell-Poisson sums at the nodes of a
 *  quadrature (cmp_quadrature.cpp, cmp_wide.cpp), in chunks of 8 whose
 *  arithmetic vectorises: the log term ratio and the log factorial at
 *  non-integer x as term_diff and lgamma_diff form them, and the
 *  exponential.  For vector kernels only (fp_exact.h): the functions are
 *  static, a copy in each, built for AVX2 as well where GCC targets x86-64
 *  (the dynamic loader picks the copy the processor runs; both perform the
 *  same roundings, so both give the same bits).
 */
#ifndef VELMAR_ENGINE_CMP_NODES_H
#define VELMAR_ENGINE_CMP_NODES_H

#ifndef VELMAR_VECTOR_KERNEL
#error "cmp_nodes.h is for vector kernels (define VELMAR_VECTOR_KERNEL first)"
#endif

#include <cmath>
#include <cstdint>

#include "engine/cmp/cmp_lgamma.h"
#include "boundary/exp_kernel.h"

namespace velmar {
namespace cmp {
namespace detail {

const int chunk = 8;

/* The log term ratio d(s) = t_{A-1+s} - t_{A-1} and l(s) = log Gamma(A + s)
 * - log Gamma(A) for A >= 15 and A + s >= 15, as term_diff and lgamma_diff
 * form them, with the logarithm and Stirling's tail shared. */
struct NodeTerms {
    double L, nu, A, slope, st_A, log_A;
    NodeTerms(double L_, double nu_, double A_)
        : L(L_), nu(nu_), A(A_), slope(L_ - nu_ * std::log(A_)), st_A(stirling_tail(A_)),
          log_A(std::log(A_))
    {
    }
    void at(double s, bool with_l, double *d, double *l) const
    {
        if (s == 0) {
            *d = 0.0;
            *l = 0.0;
            return;
        }
        /* log1p(u) as the log of the ratio (A + s) / A, rounded once,
         * where |u| >= 1/4: an error of a unit in the last place of 1 (not
         * of the log), which moves the log term by nu (x + 1) 2^-53, as the
         * roundings of the products below do */
        const double u = s / A;
        const double lp = std::fabs(u) < 0.25 ? std::log1p(u) : std::log((A + s) / A);
        const double dst = stirling_tail(A + s) - st_A;
        const double g = std::fabs(u) >= 0.1 ? lp - u : log1p_minus(u);
        *d = s * slope - nu * ((A * g + (s - 0.5) * lp) + dst);
        if (with_l)
            *l = s * (log_A + lp) + ((A - 0.5) * lp - s) + dst;
    }
};

/* NodeTerms::at over a chunk of offsets s, in arithmetic that vectorises:
 * log1p(u) as 2 atanh(f), f = u / (2 + u) where |u| < 1/4 and otherwise,
 * for q = 1 + u = 2^k m with m in [sqrt(1/2), sqrt(2)), as
 * k log 2 + 2 atanh((m - 1) / (m + 1)); the series of atanh to f^23 (|f| <=
 * 0.172, the terms left out below 1e-18 of the first).  The log is then
 * within a few units in its last place where |u| < 1/4, and elsewhere
 * within one unit in the last place of 1 (the rounding of q), as in
 * at().  log1p(u) - u for |u| < 0.1 by its series, as log1p_minus, and
 * Stirling's tail. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
static void node_terms(const NodeTerms &c, const double *sv, double *d, double *l)
{
    const double ln2_hi = 6.93147180369123816490e-01;
    const double ln2_lo = 1.90821492927058770002e-10;
    const double two52 = 4503599627370496.0;
    for (int i = 0; i < chunk; i++) {
        const double sg = sv[i];
        const double u = sg / c.A;
        const double q = 1.0 + u;
        const std::uint64_t b = velmar::kernel::bits_of(q);
        /* the exponent as a double by the 2^52 trick, the mantissa in [1, 2) */
        const double kq = velmar::kernel::double_of((b >> 52) | 0x4330000000000000ull) - two52 - 1023.0;
        const double mq = velmar::kernel::double_of((b & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
        const bool halve = mq > 1.4142135623730951;
        const double m = halve ? 0.5 * mq : mq;
        const double k_big = halve ? kq + 1.0 : kq;
        const bool small = std::fabs(u) < 0.25;
        const double f = (small ? u : m - 1.0) / (small ? 2.0 + u : m + 1.0);
        const double k = small ? 0.0 : k_big;
        const double f2 = f * f;
        double p = 1.0 / 23;
        p = 1.0 / 21 + f2 * p;
        p = 1.0 / 19 + f2 * p;
        p = 1.0 / 17 + f2 * p;
        p = 1.0 / 15 + f2 * p;
        p = 1.0 / 13 + f2 * p;
        p = 1.0 / 11 + f2 * p;
        p = 1.0 / 9 + f2 * p;
        p = 1.0 / 7 + f2 * p;
        p = 1.0 / 5 + f2 * p;
        p = 1.0 / 3 + f2 * p;
        const double at = (2.0 * f) + (2.0 * f) * (f2 * p);
        const double lp = k * ln2_hi + (k * ln2_lo + at);
        /* log1p(u) - u: -u^2/2 + u^3/3 - ..., to u^21, where |u| < 0.1 */
        double g2 = 1.0 / 21;
        g2 = -1.0 / 20 + u * g2;
        g2 = 1.0 / 19 + u * g2;
        g2 = -1.0 / 18 + u * g2;
        g2 = 1.0 / 17 + u * g2;
        g2 = -1.0 / 16 + u * g2;
        g2 = 1.0 / 15 + u * g2;
        g2 = -1.0 / 14 + u * g2;
        g2 = 1.0 / 13 + u * g2;
        g2 = -1.0 / 12 + u * g2;
        g2 = 1.0 / 11 + u * g2;
        g2 = -1.0 / 10 + u * g2;
        g2 = 1.0 / 9 + u * g2;
        g2 = -1.0 / 8 + u * g2;
        g2 = 1.0 / 7 + u * g2;
        g2 = -1.0 / 6 + u * g2;
        g2 = 1.0 / 5 + u * g2;
        g2 = -1.0 / 4 + u * g2;
        g2 = 1.0 / 3 + u * g2;
        g2 = -1.0 / 2 + u * g2;
        const double g = std::fabs(u) >= 0.1 ? lp - u : (u * u) * g2;
        const double z = c.A + sg, r = 1.0 / z, r2 = r * r;
        const double st = r * (1.0 / 12 + r2 * (-1.0 / 360 + r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 +
                          r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156 +
                          r2 * (-3617.0 / 122400))))))));
        const double dst = st - c.st_A;
        d[i] = sg * c.slope - c.nu * ((c.A * g + (sg - 0.5) * lp) + dst);
        l[i] = sg * (c.log_A + lp) + ((c.A - 0.5) * lp - sg) + dst;
    }
}

/* exp of a chunk of log terms, of either sign (|d| < 709) */
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
static void exp_any(const double *d, double *w)
{
    for (int i = 0; i < chunk; i++) {
        const double em = velmar::kernel::exp_nonpos(-std::fabs(d[i]));
        w[i] = d[i] <= 0 ? em : 1.0 / em;
    }
}

} // namespace detail
} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_NODES_H */
