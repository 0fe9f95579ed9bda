/*
 *  The geometric family (cmp_geometric_family.h).  Log-mean m: lambda = e^m / (1 + e^m),
 *      l = y m - (y + 1) log(1 + e^m),  l_m = y - (y + 1) lambda,
 *      l_mm = -(y + 1) lambda (1 - lambda).
 *  Log-rate L < 0: l = y L + log(1 - e^L),  l_L = y - lambda / (1 - lambda),
 *      l_LL = -lambda / (1 - lambda)^2.
 *  Third derivatives: l_mmm = -(y + 1) lambda (1 - lambda) (1 - 2 lambda),
 *  l_LLL = -lambda (1 + lambda) / (1 - lambda)^3; nu is fixed at 0.
 */
#include "engine/cmp/cmp_geometric_family.h"

#include <cmath>
#include <cstddef>

#include "engine/glm_zero.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace glm {

bool GeometricFamily::eval(std::size_t, double y, const double *eta, int order,
                           FamilyOutput &out) {
    const double e = eta[0];
    if (!(y >= 0) || !std::isfinite(y) || y != std::floor(y) || !std::isfinite(e) ||
        eta[1] != -INFINITY)
        return false;
    double g, h;
    if (mean_ == Mean::log_mean) {
        /* lambda and 1 - lambda without cancellation on either side */
        const double lam = 1 / (1 + std::exp(-e)), q = 1 / (1 + std::exp(e));
        out.loglik = y * e - (y + 1) * log1pexp(e);
        g = y - (y + 1) * lam;
        h = -(y + 1) * lam * q;
    } else {
        if (!(e < 0)) return false;
        const double lam = std::exp(e), q = -std::expm1(e);
        out.loglik = y * e + log1mexp(e);
        g = y - lam / q;
        h = -lam / (q * q);
    }
    if (!std::isfinite(out.loglik)) return false;
    if (order < 2) return true;
    out.grad[0] = g;
    out.grad[1] = 0;
    out.hess[0] = h;
    out.hess[1] = out.hess[2] = out.hess[3] = 0;
    return std::isfinite(g) && std::isfinite(h);
}

bool GeometricFamily::third(std::size_t, double y, const double *eta, double *t) {
    const double e = eta[0];
    if (!(y >= 0) || !std::isfinite(y) || y != std::floor(y) || !std::isfinite(e)) return false;
    if (mean_ == Mean::log_mean) {
        const double lam = 1 / (1 + std::exp(-e)), q = 1 / (1 + std::exp(e));
        t[0] = -(y + 1) * lam * q * (q - lam);
    } else {
        if (!(e < 0)) return false;
        const double lam = std::exp(e), q = -std::expm1(e);
        t[0] = -lam * (1 + lam) / (q * q * q);
    }
    t[1] = 0;
    return std::isfinite(t[0]);
}

} // namespace glm
} // namespace velmar
