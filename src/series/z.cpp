/*
 *  Conway-Maxwell-Poisson normalizing constant in direct space,
 *
 *      Z(lambda, nu) = sum_{j >= 0} lambda^j / (j!)^nu,
 *
 *  with term ratio r_j = lambda / j^nu.  Once r_j < 1 the tail from the
 *  current term t_j is bounded by t_j / (1 - r_j); summation stops when that
 *  bound is below 1e-8 of the partial sum.  Indices 2 ... 999 are summed at
 *  most (stop index 1000 at the cap).  There are no special cases: nu = 0,
 *  lambda <= 0 and overflow go through the same arithmetic.
 */
#include <cmath>

#include "boundary/fp_exact.h"
#include "velmar.h"

namespace {

const double tail_tol = 1e-8;
const int last_index = 999;
const double cap_index = 1000.0;

} // namespace

void velmar_z(double *lambda, double *nu)
{
    const double lam = *lambda, v = *nu;

    double t = lam;            /* t_1 */
    double s = 1.0 + lam;      /* t_0 + t_1 */
    double stop = cap_index;

    for (int j = 2; j <= last_index; j++) {
        double r = lam / std::pow((double) j, v);
        t = t * r;
        s = s + t;
        if (r < 1 && t / (1.0 - r) / s < tail_tol) {
            stop = j;
            break;
        }
    }
    *lambda = s;
    *nu = stop;
}
