/*
 *  The trapezoidal quadrature of the Conway-Maxwell-Poisson engine
 *  (cmp_sum.h), for nu mu >= 55 and mu / nu >= 1e3: the sum over the
 *  integers is, to within exp(-nu mu) of itself, the integral of the smooth
 *  extension of the terms, and the trapezoidal sum with the step of cmp_sum.h
 *  gives that integral to within e^-55 in some 30 nodes, whatever mu.
 */
#include <cmath>

#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_lgamma.h"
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
            const double d = term_diff(L, nu, A, x);
            const double w = std::exp(d);
            if (acc)
                add_term(s, w, x, lgamma_diff(A, x));
            else
                s.s0 += w;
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

} // namespace detail
} // namespace cmp
} // namespace velmar
