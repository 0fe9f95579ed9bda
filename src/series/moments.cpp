/*
 *  Mean and second raw moment of the Conway-Maxwell-Poisson distribution,
 *
 *      E[Y^k] = N / D,   D = sum_j t_j,   N = sum_j j^k t_j,
 *      t_j = lambda^j / (j!)^nu,   k = 1 (velmar_mean), 2 (velmar_m2),
 *
 *  with both series summed side by side in direct space.  The denominator
 *  terms have ratio lambda / j^nu and the numerator terms
 *  lambda / j^(nu - k) / (j - 1)^k.  Once both series decrease, the tails from
 *  the next unsummed terms (index j - 1) are bounded by geometric series, which
 *  brackets the ratio:
 *
 *      B = N_s / (D_s + d / (1 - d'/d))  <=  N / D  <=  (N_s + g / (1 - g'/g)) / D_s = U.
 *
 *  Summation stops when (U - B) / M < 1e-8 for the estimate M = N_s / D_s and
 *  reports M with the stop index j; indices 3 ... 999 are tried at most (stop
 *  index 1000 at the cap, reporting the last M).
 */
#include <cmath>

#include "boundary/fp_exact.h"
#include "velmar.h"

namespace {

const double bracket_tol = 1e-8;
const int last_index = 999;
const double cap_index = 1000.0;

void cmp_moment(double *lambda, double *nu, int k)
{
    const double lam = *lambda, v = *nu;

    if (lam == 0) {            /* point mass at 0: the moment is 0 */
        *nu = 0.0;
        return;
    }

    double ds = 1.0 + lam;                       /* denominator terms 0, 1 */
    double ns = lam;                             /* numerator terms 0, 1 */
    double d = lam * lam / std::pow(2.0, v);     /* denominator term 2 */
    double g = (k == 1 ? 2.0 : 4.0) * d;         /* numerator term 2: 2^k d */
    double m = ns / ds;

    for (int j = 3; j <= last_index; j++) {
        double dj = j;
        double rho_d = lam / std::pow(dj, v);
        double rho_g = lam / std::pow(dj, v - k) / (dj - 1.0);
        if (k == 2)
            rho_g = rho_g / (dj - 1.0);

        m = ns / ds;
        double g1 = g * rho_g;
        double d1 = d * rho_d;
        double upper = (ns + g / (1.0 - g1 / g)) / ds;
        double lower = ns / (ds + d / (1.0 - d1 / d));
        if (g > g1 && d > d1 && (upper - lower) / m < bracket_tol) {
            *lambda = m;
            *nu = dj;
            return;
        }
        ds = ds + d;
        ns = ns + g;
        d = d1;
        g = g1;
    }
    *lambda = m;
    *nu = cap_index;
}

} // namespace

void velmar_mean(double *lambda, double *nu)
{
    cmp_moment(lambda, nu, 1);
}

void velmar_m2(double *lambda, double *nu)
{
    cmp_moment(lambda, nu, 2);
}
