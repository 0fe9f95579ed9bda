/*
 *  Log-space Conway-Maxwell-Poisson series
 *
 *      Z(lambda, nu)  = sum_{j >= 0} lambda^j / (j!)^nu        (velmar_z_ln)
 *      Zx(lambda, nu) = sum_{j >= 1} j^x lambda^j / (j!)^nu    (velmar_zx_ln)
 *
 *  summed term by term in log space.  Consecutive log terms differ by
 *
 *      r_j = log(lambda) - nu log j                      for Z,
 *      r_j = x log(j / (j - 1)) + (log(lambda) - nu log j)   for Zx.
 *
 *  Once the terms shrink (r_j < 0) the remaining tail is bounded by the
 *  geometric series t_j / (1 - exp(r_j)); summation stops when that bound is
 *  below 1e-10 of the partial sum.  The loop index runs 2 ... 9999; a capped
 *  sum reports 10000, unless lambda^(1/nu) > 10, where the partial sum is far
 *  from converged and the asymptotic expansion
 *
 *      log Z ~ nu lambda^(1/nu) - (nu - 1)/(2 nu) log(lambda)
 *              - (nu - 1)/2 log(2 pi) - log(nu) / 2
 *
 *  replaces it (stop index 0).  For Zx the asymptotic x-th moment
 *  (lambda^(1/nu) - (nu - 1)/(2 nu))^x multiplies it.  nu = 0 has closed forms
 *  for Z and for Zx with x = 1, 2 (derivatives of the geometric series).
 */
#include <cmath>

#include "boundary/fp_exact.h"
#include "velmar.h"

namespace {

const double tail_tol = 1e-10;
const int last_index = 9999;
const double cap_index = 10000.0;
const double asym_threshold = 10.0;
const double two_pi = 6.283185307179586;

/* Asymptotic log Z for large lambda^(1/nu); p = pow(lambda, 1/nu), l = log(lambda). */
double z_ln_asymptotic(double p, double l, double nu)
{
    double h = (nu - 1.0) * 0.5;
    double s = p * nu - (h / nu) * l;
    s -= h * std::log(two_pi);
    s -= 0.5 * std::log(nu);
    return s;
}

/* Add terms j = 2, 3, ... to the log partial sum *s whose last log term is t.
 * x is the weight exponent (weighted = false for Z).  Returns the stop index:
 * the j at which the tail test passed, or the cap value. */
double series_ln(double *s, double t, double l, double nu, double x, bool weighted)
{
    for (int j = 2; j <= last_index; j++) {
        double dj = j;
        double r = l - nu * std::log(dj);
        if (weighted)
            r = x * std::log(dj / (dj - 1.0)) + r;
        t = t + r;
        *s = logsumexp(*s, t);
        if (r < 0 && std::exp(t - *s) / (1.0 - std::exp(r)) < tail_tol)
            return dj;
    }
    return cap_index;
}

} // namespace

void velmar_z_ln(double *lambda, double *nu)
{
    const double lam = *lambda, v = *nu;

    if (lam <= 0) {            /* Z(0, nu) = 1; negative lambda left as given */
        *nu = 0.0;
        return;
    }
    if (v == 0) {              /* geometric series sum lambda^j */
        *lambda = -std::log(1.0 - lam);
        return;
    }

    const double l = std::log(lam);
    double s = std::log(1.0 + lam);       /* terms 0 and 1: 1 + lambda */
    double stop = series_ln(&s, l, l, v, 0.0, false);

    if (stop == cap_index) {
        double p = std::pow(lam, 1.0 / v);
        if (p > asym_threshold) {
            s = z_ln_asymptotic(p, l, v);
            stop = 0.0;
        }
    }
    *lambda = s;
    *nu = stop;
}

void velmar_zx_ln(double *lambda, double *nu, double *x)
{
    const double lam = *lambda, v = *nu, xx = *x;
    const double l = std::log(lam);

    if (xx == 0) {             /* j^0 = 1: the plain normalizing constant */
        velmar_z_ln(lambda, nu);
        return;
    }
    if (lam == 0) {            /* every term with j >= 1 vanishes */
        *lambda = l;
        *nu = 0.0;
        return;
    }
    if (v == 0 && xx == 1) {   /* sum j lambda^j = lambda / (1 - lambda)^2 */
        *lambda = l - 2.0 * std::log(1.0 - lam);
        return;
    }
    if (v == 0 && xx == 2) {   /* sum j^2 lambda^j = lambda (1 + lambda) / (1 - lambda)^3 */
        *lambda = (l + std::log(1.0 + lam)) - 3.0 * std::log(1.0 - lam);
        return;
    }

    double s = l;                         /* term 1: 1^x lambda */
    double stop = series_ln(&s, l, l, v, xx, true);

    if (stop == cap_index) {
        double p = std::pow(lam, 1.0 / v);
        if (p > asym_threshold) {
            double h = (v - 1.0) * 0.5;
            s = z_ln_asymptotic(p, l, v) + xx * std::log(p - h / v);
            stop = 0.0;
        }
    }
    *lambda = s;
    *nu = stop;
}
