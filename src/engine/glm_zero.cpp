/*
 *  Zero-modified families (glm_zero.h).  Notation for one observation: b the
 *  base predictors, z = logit pi, l_y, g_y, H_y the base log f(y) with its
 *  gradient and Hessian in b, l0, g0, H0 the same at the count 0, and
 *  log pi = -log(1 + e^-z), log(1 - pi) = -log(1 + e^z),
 *  d log pi / dz = 1 - pi, d log(1 - pi) / dz = -pi, both second
 *  derivatives -pi (1 - pi).
 *
 *  Zero inflation at 0: l = log(e^A + e^B), A = log pi, B = log(1 - pi) + l0.
 *  With r = e^(B - l), the share of the count law in P(0), the derivatives
 *  of a log-sum of two terms are the r-weighted ones plus r (1 - r) times
 *  the outer product of dB - dA = (g0, -1):
 *      l_b = r g0,  l_z = 1 - pi - r,
 *      l_bb = r H0 + r (1 - r) g0 g0^T,  l_bz = -r (1 - r) g0,
 *      l_zz = -pi (1 - pi) + r (1 - r).
 *  At y > 0 (either model) l = log(1 - pi) + l_y (- q for the hurdle).
 *  Hurdle: at 0 l = log pi; at y > 0 the truncation q = log(1 - e^l0), with
 *  s = e^l0 / (1 - e^l0) = e^(l0 - q):
 *      dq/db = -s g0,  d2q/db2 = -s H0 - s (1 + s) g0 g0^T.
 */
#include "engine/glm_zero.h"

#include <cmath>
#include <cstddef>

#include "boundary/fp_exact.h"

namespace velmar {
namespace glm {

double log1pexp(double x) {
    if (x <= -37) return std::exp(x);
    if (x <= 18) return std::log1p(std::exp(x));
    if (x <= 33.3) return x + std::exp(-x);
    return x;
}

double log1mexp(double x) {
    if (!(x < 0)) return x == 0 ? -INFINITY : NAN;
    /* -ln 2 divides the two forms' ranges of full accuracy */
    return x > -0.693147180559945309 ? std::log(-std::expm1(x)) : std::log1p(-std::exp(x));
}

bool ZeroFamily::eval(std::size_t i, double y, const double *eta, int order,
                      FamilyOutput &out) {
    const int K = base_.n_eta(), M = K + 1;
    if (M > max_eta) return false;
    const double z = eta[K];
    /* z = -Inf is the limit pi = 0 (a hurdle on counts without a zero), where
     * the forms below are exact: log pi = -Inf, log(1 - pi) = 0 */
    if (std::isnan(z) || z == INFINITY || !(y >= 0)) return false;
    const double log_pi = -log1pexp(-z), log_1mpi = -log1pexp(z);
    const double pi = std::exp(log_pi), pq = std::exp(log_pi + log_1mpi);
    const bool d2 = order >= 2;
    for (int u = 0; u < M * M; ++u) out.hess[u] = 0;
    for (int u = 0; u < M; ++u) out.grad[u] = 0;
    FamilyOutput fy, f0;

    if (y == 0 && kind_ == Kind::hurdle) {
        out.loglik = log_pi;
        out.grad[K] = 1 - pi;
        out.hess[K * M + K] = -pq;
        return std::isfinite(out.loglik);
    }
    if (y == 0) {
        if (!base_.eval_zero(i, eta, d2 ? 2 : 0, f0)) return false;
        const double A = log_pi, B = log_1mpi + f0.loglik;
        /* log(e^A + e^B) from the larger term */
        const double hi = A > B ? A : B, lo = A > B ? B : A;
        out.loglik = hi + std::log1p(std::exp(lo - hi));
        if (!std::isfinite(out.loglik)) return false;
        if (!d2) return true;
        const double r = std::exp(B - out.loglik), rr = r * std::exp(A - out.loglik);
        for (int u = 0; u < K; ++u) {
            out.grad[u] = r * f0.grad[u];
            for (int v = 0; v < K; ++v)
                out.hess[u * M + v] = r * f0.hess[u * K + v] + rr * f0.grad[u] * f0.grad[v];
            out.hess[u * M + K] = out.hess[K * M + u] = -rr * f0.grad[u];
        }
        out.grad[K] = 1 - pi - r;
        out.hess[K * M + K] = -pq + rr;
        return true;
    }

    if (!base_.eval(i, y, eta, d2 ? 2 : 0, fy)) return false;
    out.loglik = log_1mpi + fy.loglik;
    double s = 0;
    if (kind_ == Kind::hurdle) {
        if (!base_.eval_zero(i, eta, d2 ? 2 : 0, f0)) return false;
        const double q = log1mexp(f0.loglik);
        if (!std::isfinite(q)) return false;
        out.loglik -= q;
        s = std::exp(f0.loglik - q);
    }
    if (!std::isfinite(out.loglik)) return false;
    if (!d2) return true;
    for (int u = 0; u < K; ++u) {
        out.grad[u] = fy.grad[u];
        for (int v = 0; v < K; ++v) out.hess[u * M + v] = fy.hess[u * K + v];
    }
    if (kind_ == Kind::hurdle) {
        for (int u = 0; u < K; ++u) {
            out.grad[u] += s * f0.grad[u];
            for (int v = 0; v < K; ++v)
                out.hess[u * M + v] += s * f0.hess[u * K + v] + s * (1 + s) * f0.grad[u] * f0.grad[v];
        }
    }
    out.grad[K] = -pi;
    out.hess[K * M + K] = -pq;
    for (int u = 0; u < M; ++u)
        if (!std::isfinite(out.grad[u])) return false;
    return true;
}

} // namespace glm
} // namespace velmar
