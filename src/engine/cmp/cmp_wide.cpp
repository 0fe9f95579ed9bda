/*
 *  The sums of wide, skewed Conway-Maxwell-Poisson laws (cmp_sum.h): small
 *  nu with a large mode but nu mu below the reach of the quadrature, as a
 *  regression on over-dispersed counts meets them (nu mu of a few units
 *  and mu in the thousands).  Their terms spread over some mu / sqrt(nu mu)
 *  counts from 0 on, which a direct sum takes one by one; here the cost is
 *  some 80 terms and 60 to 120 nodes whatever mu.
 *
 *  With g(x) any of the weighted terms of Acc (w(x) = exp(t_x - t_r) times
 *  k^p l^q, r the mode or 14 where the mode is smaller) and a start n >= 64
 *  (64, or where the terms rise by eps = 1/16 a step no more):
 *
 *    sum_j g(j) = sum_{j < n} g(j) + int_n^Inf g + sum_{i <= K} c_i g(n + i),
 *
 *  Gregory's form of the Euler-Maclaurin formula with K = 12 forward
 *  differences (c_i from the Gregory coefficients G_1 .. G_13 of
 *  x / log(1 + x)).  The first term left out is |G_14| D^13 g(n), about
 *  0.0042 eps^13 g(n) with eps the larger of |phi'(n)| and sqrt|phi''(n)|,
 *  phi = log w; n is chosen where eps <= 1/16, and the sum from n is then at
 *  least g(n) / eps, so that what is left out is below 6e-20 of it.  The
 *  singularity of log x! at x = -1 adds nu psi^(12)(n + 1) |G_14| ~ 3e-17 nu
 *  of g(n) for n >= 64.
 *
 *  The integral: in s with x = n + (n + 1) exp(s - e^-s), a map that takes
 *  [n, Inf) to the whole line, under which the integrand falls double
 *  exponentially at both ends (as s -> -Inf through the map, as s -> Inf
 *  through the law's own fall, w ~ exp(-nu x log(x / mu e))), and for large
 *  s is the integrand in log(x + 1).  The trapezoidal rule in s with step h
 *  then errs by at most 2 M / (exp(2 pi b / h) - 1) of the integral for an
 *  integrand analytic in the strip |Im s| < b, M its largest integral along
 *  a line of the strip relative to the real one.  Where x + 1 = r e^(i theta),
 *  Stirling's form gives
 *      log |w| = nu r ((1 + log(mu / r)) cos theta + theta sin theta) + ...,
 *  whose largest value over r is nu mu c(theta), c(theta) = cos theta
 *  exp(theta tan theta), against nu mu on the real line: M <= exp(nu mu
 *  (c(b) - 1)).  The map keeps arg(x + 1) within about Im s, and its first
 *  singularity (x = -1) lies at |Im s| ~ 1.75; b is taken from 0.3 .. 1.2
 *  to make h = 2 pi b / (Lambda + nu mu (c(b) - 1)) the largest, which
 *  leaves e^-Lambda of the integral.  For log Z alone Lambda = 46 (below
 *  2^-66); the central moments, formed from the sums about r, lose up to
 *  e^9 of that (the third cumulant's error is some e^9 e^-Lambda, the
 *  variance's e^6, measured against long double sums at Lambda = 24 and
 *  32), so Lambda = 56 for them.
 *
 *  The terms of the integrand are those of the direct sums, relative to the
 *  term at r (as term_diff and lgamma_diff form them), so that the error of
 *  each is one rounding of the slope of the terms at r times its distance
 *  from it, and a few units in the last place of its log.  Measured against
 *  long double sums (tests/cpp/test_cmp_wide.cpp), log Z and the moments
 *  agree to some 1e-15.
 */
/* the exponentials of the nodes and terms pay only in vector form (see
 * fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>
#include <cstdint>

#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/cmp/cmp_nodes.h"
#include "boundary/exp_kernel.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

const double pi2 = 6.283185307179586477;
/* the Gregory weights c_i of g(n), ..., g(n + 12): sum over k >= i of
 * G_{k+1} (-1)^(k-i) binomial(k, i), k <= 12 */
const int K = 12;
const double gregory_c[K + 1] = {
    0.73564865163339344, -0.82306660686225208, 2.0716209878918419,
    -4.4148925822850567, 7.2831038051621046, -9.192754175706991,
    8.8532787212787216, -6.4603618511233218, 3.5149638414769706,
    -1.3830941928445752, 0.37224257711458025, -0.061366674142457459,
    0.0046774984070422649};
/* start of the Gregory end: where the rates of the terms are below eps */
const double eps = 0.0625;
const double first_n = 64.0;
const double last_n = 2048.0;

/* psi(z) and psi'(z) for z >= 64, for the rates at the start (the terms
 * left out below 1e-12, which only move the start by a count) */
double digamma_64(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return std::log(z) - 0.5 * r - r2 * (1.0 / 12 - r2 / 120);
}

double trigamma_64(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return r + r2 * (0.5 + r / 6);
}

/* The step h of the best strip half-width b for nu mu = nm, to leave
 * e^-lambda of the integral. */
double step_for(double nm, double lambda)
{
    /* c(b) - 1 for b = 0.3, 0.4, ..., 1.2 */
    static const double cm1[10] = {0.04823649, 0.0907748, 0.1532303, 0.2442301,
                                   0.3792172, 0.5877535, 0.9322786, 1.564545,
                                   2.938057, 6.936391};
    double best = 0.0;
    for (int i = 0; i < 10; i++) {
        const double b = 0.3 + 0.1 * i;
        const double h = pi2 * b / (lambda + nm * cm1[i]);
        best = h > best ? h : best;
    }
    return best;
}

/* The map at a chunk of nodes s: x = n + (n + 1) E, E = exp(s - e^-s), and
 * the weight h dx/ds = h (n + 1) E (1 + e^-s); exp of a positive argument
 * as the reciprocal of exp_nonpos (one more rounding).  On x86-64 GCC also
 * builds an AVX2 copy, which the dynamic loader picks where the processor
 * has it; both perform the same roundings, so both give the same bits. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void map_chunk(const double *sv, double n, double n1, double hn1, double *x, double *jac)
{
    for (int i = 0; i < chunk; i++) {
        const double sg = sv[i];
        const double es = velmar::kernel::exp_nonpos(-std::fabs(sg));
        const double e = sg >= 0 ? es : 1.0 / es;
        const double g = sg - e;
        const double eg = velmar::kernel::exp_nonpos(-std::fabs(g));
        const double E = g <= 0 ? eg : 1.0 / eg;
        x[i] = n + n1 * E;
        jac[i] = hn1 * E * (1.0 + e);
    }
}

} // namespace

bool wide(const Params &p, const LogTable *tab, Norm *norm, Acc *acc)
{
    const double L = p.L, nu = p.nu, mu = p.mu;
    if (!(nu * trigamma_64(first_n + 1.0) <= eps * eps) || !std::isfinite(mu))
        return false;
    /* the start: the first n >= 64 where the slope of the terms is within
     * eps (below it they rise by more than that a step) */
    double n = first_n;
    if (!(L - nu * digamma_64(n + 1.0) >= -eps))
        return false;
    if (L - nu * digamma_64(n + 1.0) > eps) {
        n = std::ceil(std::exp((L - eps) / nu));
        if (!(n <= last_n) || L - nu * digamma_64(n + 1.0) > eps)
            return false;
    }
    /* the mode a may lie below n (the counts from n on then only fall);
     * the terms are taken relative to that of r = max(a, 14), as the
     * forms of NodeTerms need r + 1 >= 15 */
    const double a = mode(p, tab);
    if (!(a < 4503599627370496.0))
        return false;
    const double r = a >= 14.0 ? a : 14.0;
    const bool M = acc != nullptr;
    const double lf_a = log_factorial(a), lf_r = log_factorial(r);
    const NodeTerms node(L, nu, r + 1.0);
    Acc s = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    /* the counts 0 .. n + K, downwards from n + K by the recurrence of the
     * log terms and log factorials; the last K + 1 enter through Gregory's
     * weights */
    const double top = n + K;
    double d = 0.0, ell = 0.0;
    node.at(top - r, M, &d, &ell);
    const bool use_tab = tab != nullptr && top + 1.0 < tab->n;
    double dbuf[chunk], wbuf[chunk], kbuf[chunk], lbuf[chunk], cbuf[chunk];
    for (double j = top; j >= 0;) {
        int cnt = 0;
        for (; cnt < chunk && j >= 0; cnt++, j -= 1.0) {
            const double i = j - n;
            dbuf[cnt] = d;
            kbuf[cnt] = j - r;
            lbuf[cnt] = ell;
            cbuf[cnt] = i >= 0 ? gregory_c[(int) i] : 1.0;
            if (j > 0) {
                const double lj = use_tab ? tab->logj[(long) j] : std::log(j);
                d += nu * lj - L;
                ell -= lj;
            }
        }
        for (int i = cnt; i < chunk; i++)
            dbuf[i] = -745.0;
        exp_any(dbuf, wbuf);
        for (int i = 0; i < cnt; i++) {
            const double w = wbuf[i] * cbuf[i];
            if (M)
                add_term(s, w, kbuf[i], lbuf[i]);
            else
                s.s0 += w;
        }
    }

    /* the integral from n by the trapezoidal rule in s, outwards from
     * s = 0 in both directions until the rest of the nodes, falling at
     * least geometrically, is below 2^-64 of the sum */
    const double h = step_for(p.nm, M ? 56.0 : 46.0);
    const double n1 = n + 1.0;
    const double stop = 5.421010862427522e-20; /* 2^-64 */
    double sbuf[chunk], xbuf[chunk], jbuf[chunk];
    for (int dir = 1; dir >= -1; dir -= 2) {
        bool done = false;
        for (int m0 = dir > 0 ? 0 : 1; !done; m0 += chunk) {
            if (m0 > 4000)
                return false;
            for (int i = 0; i < chunk; i++)
                sbuf[i] = dir * ((m0 + i) * h);
            map_chunk(sbuf, n, n1, h * n1, xbuf, jbuf);
            for (int i = 0; i < chunk; i++)
                kbuf[i] = xbuf[i] - r;
            node_terms(node, kbuf, dbuf, lbuf);
            for (int i = 0; i < chunk; i++)
                if (!(dbuf[i] < 700.0))
                    return false;
            exp_any(dbuf, wbuf);
            for (int i = 0; i < chunk; i++) {
                const double w = jbuf[i] * wbuf[i];
                if (M)
                    add_term(s, w, kbuf[i], lbuf[i]);
                else
                    s.s0 += w;
            }
            /* upwards the nodes fall once past the mode, downwards once
             * the map has squeezed them onto n: the rest is below twice the
             * last node times the ratio of the last two */
            const double w1 = jbuf[chunk - 1] * wbuf[chunk - 1];
            const double w0 = jbuf[chunk - 2] * wbuf[chunk - 2];
            const bool falling = dir > 0 ? xbuf[chunk - 2] > mu : sbuf[chunk - 2] < -1.0;
            if (falling && w1 <= 0.5 * w0 && w1 * (w1 / w0) <= 0.5 * stop * s.s0)
                done = true;
        }
    }
    if (!(s.s0 > 0) || !std::isfinite(s.s0))
        return false;
    norm->a = a;
    norm->lf_a = lf_a;
    norm->t_a = a * L - nu * lf_a;
    norm->log_s = std::log(s.s0) + term_diff(L, nu, a + 1.0, r - a);
    norm->origin = r;
    norm->lf_origin = lf_r;
    if (acc)
        *acc = s;
    return true;
}

} // namespace detail
} // namespace cmp
} // namespace velmar
