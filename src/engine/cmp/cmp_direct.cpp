/*
 *  The direct sums of the Conway-Maxwell-Poisson engine (cmp_sum.h): the
 *  whole sum from the mode outwards and the one-sided sums of the tails, with
 *  the mode itself; and the one-sided sums beyond the reach of the direct
 *  sums, by the slowly changing geometric sum.
 *
 *  A direct sum runs in chunks of 16 terms: first the log terms relative to
 *  the first term of the side, by the recurrence t_{j+1} - t_j = L - nu log(j+1)
 *  (one logarithm per term, from the caller's table where it has one), then
 *  their exponentials in one vectorisable loop, then the weighted sums.  The
 *  ratio bound is checked once per chunk.  The recurrence adds one rounding
 *  of a number of the size of L per term, so after n terms its error is
 *  about sqrt(n) of those: 1e-11 after 1e7 terms.  A long upper side whose
 *  terms vary slowly hands its rest to Gregory's formula
 *  (cmp_euler_maclaurin.cpp).  A caller's pause (cmp_sum.h) is called
 *  every pause_every terms, so that a side of 2^27 terms can be stopped.
 */
/* the exponential loop pays only in vector form (see fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>
#include <limits>

#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_lgamma.h"
#include "boundary/exp_kernel.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const int chunk = 16;
const double side_cap = 134217728.0; /* 2^27 terms */
/* terms of an upper side between two tries of Gregory's formula for its rest */
const double gregory_every = 16384.0;
const double max_exact = 4503599627370496.0; /* 2^52 */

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
        /* nor where the terms vary so slowly at the first try of Gregory's
         * formula that it takes the rest (slope and curvature of the log
         * terms, psi and psi' of z by their leading terms, within half of
         * gregory_rest's bounds): as nu -> 0 with lambda near 1, where the
         * law nears the geometric one and its sum is long */
        const double z = j0 + gregory_every + 2.0 * chunk;
        const double p1 = L - nu * (std::log(z) - 0.5 / z);
        const double p2 = nu * (1.0 / z + 0.5 / (z * z));
        /* and whose terms are gone by 2^60 counts on, where its integral
         * ends (not at a vanishing nu, whose sum no double holds) */
        if (p1 < 0 && -p1 <= 0.00048828125 && p2 <= 0x1p-21 &&
            term_diff(L, nu, j0 + 1.0, 0x1p60) < -60.0)
            return false;
    }
    return term_diff(L, nu, j0 + 1.0, dir * side_cap) > -45.0;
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

template <bool M>
bool side(double L, double nu, double a, double j0, double l0, double d_first, int dir,
          const LogTable *tab, Acc &acc)
{
    double dbuf[chunk], wbuf[chunk], kbuf[chunk], lbuf[chunk];
    double d = d_first, ell = l0, j = j0, count = 0.0;
    double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    Acc s = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const bool j0_in = tab != nullptr && j0 < tab->n;
    const double lf0 = j0_in ? tab->lgf[(long) j0] : 0.0;
    const double lf0_lo = j0_in ? tab->lgf_lo[(long) j0] : 0.0;
    bool first = true;
    double next_check = gregory_every;
    double next_pause = pause_every;
    const par::Pause *pause = tab != nullptr ? tab->pause : nullptr;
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
        if (pause != nullptr && count >= next_pause) {
            next_pause += pause_every;
            if (!(*pause)())
                return false;
        }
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

} // namespace

bool direct(const Params &p, const LogTable *tab, Norm *norm, Acc *acc)
{
    const double L = p.L, nu = p.nu;
    const double a = mode(p, tab);
    if (beyond_cap(L, nu, a, +1) || beyond_cap(L, nu, a - 1.0, -1))
        return false;
    const bool in_tab = tab != nullptr && a + 1 < tab->n;
    const double lf_a = in_tab ? tab->lgf[(long) a] + tab->lgf_lo[(long) a] : log_factorial(a);
    Acc up, lo;
    if (a == 0 && L < -6.931471805599453) {
        /* mode 0 and lambda below 2^-10: Z = 1 + (the terms from 1 on), the
         * rest summed apart so that log Z = log1p(rest) keeps its relative
         * accuracy however small lambda is (t_1 - t_0 = L); above, the sum
         * from the mode holds log Z to 2^-42 of itself */
        const bool ok = acc ? side<true>(L, nu, a, 1.0, 0.0, L, +1, tab, up)
                            : side<false>(L, nu, a, 1.0, 0.0, L, +1, tab, up);
        if (!ok)
            return false;
        norm->a = a;
        norm->lf_a = lf_a;
        norm->t_a = 0.0;
        norm->log_s = std::log1p(up.s0);
        norm->origin = a;
        norm->lf_origin = lf_a;
        if (acc) {
            *acc = up;
            add_term(*acc, 1.0, 0.0, 0.0);
        }
        return true;
    }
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

} // namespace detail
} // namespace cmp
} // namespace velmar
