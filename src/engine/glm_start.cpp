/*
 *  The Poisson (log link), logistic (logit link) and least-squares families
 *  of the starts;
 *  glm_start.h gives their log-likelihoods and derivatives.
 */
#include "engine/glm_start.h"

#include <cmath>

namespace velmar {
namespace glm {

bool PoissonFamily::eval(std::size_t, double y, const double *eta, int order,
                         FamilyOutput &out) {
    const double e = eta[0];
    if (!std::isfinite(e)) return false;
    const double mu = std::exp(e);
    /* y eta is 0 at y = 0 whatever eta (the limit of the law at mu -> 0) */
    out.loglik = (y > 0 ? y * e : 0.0) - mu - std::lgamma(y + 1.0);
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        out.grad[0] = y - mu;
        out.hess[0] = -mu;
    }
    return true;
}

bool LogisticFamily::eval(std::size_t, double y, const double *eta, int order,
                          FamilyOutput &out) {
    const double e = eta[0];
    if (!std::isfinite(e)) return false;
    /* log(1 + e^eta) without overflow: eta + log1p(e^-eta) for eta > 0 */
    const double softplus = e > 0 ? e + std::log1p(std::exp(-e)) : std::log1p(std::exp(e));
    out.loglik = (y != 0 ? y * e : 0.0) - softplus;
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        /* p and 1 - p each from the side where it is not a difference */
        const double p = e > 0 ? 1.0 / (1.0 + std::exp(-e)) : std::exp(e) / (1.0 + std::exp(e));
        const double q = e > 0 ? std::exp(-e) / (1.0 + std::exp(-e)) : 1.0 / (1.0 + std::exp(e));
        out.grad[0] = y - p;
        out.hess[0] = -p * q;
    }
    return true;
}

bool LeastSquaresFamily::eval(std::size_t, double y, const double *eta, int order,
                              FamilyOutput &out) {
    const double r = y - eta[0];
    out.loglik = -0.5 * r * r;
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        out.grad[0] = r;
        out.hess[0] = -1.0;
    }
    return true;
}

} // namespace glm
} // namespace velmar
