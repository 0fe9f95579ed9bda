/*
 *  The trapezoidal quadrature of the Conway-Maxwell-Poisson engine
 *  (cmp_sum.h), for nu mu >= 55 and mu / nu >= 100: the sum over the
 *  integers is, to within exp(-nu mu) of itself (nu <= 2; for nu > 2 within
 *  exp(-nu mu (1 - cos(2 pi / nu))), below e^-55 from mu / nu = 3 on), the
 *  integral of the smooth extension of the terms, and the trapezoidal sum
 *  with the step of cmp_sum.h gives that integral to within e^-55 in some 30
 *  nodes, whatever mu.
 */
/* the nodes' terms and exponentials pay only in vector form (see
 * fp_exact.h) */
#define VELMAR_VECTOR_KERNEL

#include <cmath>

#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/cmp/cmp_nodes.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

const double two_pi = 6.283185307179586477;

} // namespace

/* Trapezoidal sum of f(x0 + s) / f(x0) with step h around x0 = mu - 1/2,
 * near the maximum of f; see cmp_sum.h for the step. */
bool quadrature(const Params &p, Norm *norm, Acc *acc)
{
    const double L = p.L, nu = p.nu, mu = p.mu;
    const double x0 = mu - 0.5, A = mu + 0.5;
    /* 1 - cos(theta) = 55 / (nu mu), in a form that keeps small theta */
    const double theta = 2.0 * std::asin(std::sqrt(27.5 / p.nm));
    const double h = two_pi / (nu * theta);
    Acc s = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    /* the nodes in chunks (cmp_nodes.h) where A + x >= 15, the few below
     * by term_diff and lgamma_diff themselves */
    const NodeTerms node(L, nu, A);
    double xbuf[chunk], dbuf[chunk], lbuf[chunk], wbuf[chunk];
    for (int dir = 1; dir >= -1; dir -= 2) {
        double d_prev = 0.0;
        bool done = false;
        for (int m0 = dir > 0 ? 0 : 1; !done; m0 += chunk) {
            if (m0 > 4000)
                return false;
            int cnt = 0;
            for (; cnt < chunk; cnt++) {
                xbuf[cnt] = dir * ((m0 + cnt) * h);
                if (A + xbuf[cnt] <= 0.5)
                    break;
            }
            for (int i = cnt; i < chunk; i++)
                xbuf[i] = 0.0;
            node_terms(node, xbuf, dbuf, lbuf);
            for (int i = 0; i < cnt; i++)
                if (A + xbuf[i] < 15.0) {
                    dbuf[i] = term_diff(L, nu, A, xbuf[i]);
                    lbuf[i] = lgamma_diff(A, xbuf[i]);
                }
            for (int i = cnt; i < chunk; i++)
                dbuf[i] = -745.0;
            exp_any(dbuf, wbuf);
            for (int i = 0; i < cnt; i++) {
                const int m = m0 + i;
                const double d = dbuf[i], w = wbuf[i];
                if (acc)
                    add_term(s, w, xbuf[i], lbuf[i]);
                else
                    s.s0 += w;
                if (m > 0 && d < -40.0 && rest_small(d, w, d - d_prev, s.s0, 0.0)) {
                    done = true;
                    break;
                }
                d_prev = d;
            }
            if (!done && cnt < chunk) {
                /* the rest lies below x0 - (mu - 1/2) ~ -1, where f is
                 * below exp(-nu mu) of its maximum */
                if (d_prev > -50.0)
                    return false;
                done = true;
            }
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

} // namespace detail
} // namespace cmp
} // namespace velmar
