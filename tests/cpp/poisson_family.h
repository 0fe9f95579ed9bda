/*
 *  The Poisson family with a log link, l = y eta - exp(eta) - log y!, with
 *  its exact gradient and Hessian: the closed form the engine's fitters and
 *  mixed models are tested on.
 */
#ifndef VELMAR_TESTS_POISSON_FAMILY_H
#define VELMAR_TESTS_POISSON_FAMILY_H

#include <cmath>
#include <cstddef>

#include "engine/glm.h"

namespace velmar_test {

struct PoissonFamily : velmar::glm::Family {
    int n_eta() const override { return 1; }
    bool eval(std::size_t, double y, const double *eta, int order, velmar::glm::FamilyOutput &out) override {
        const double mu = std::exp(eta[0]);
        out.loglik = y * eta[0] - mu - std::lgamma(y + 1);
        if (order >= 2) {
            out.grad[0] = y - mu;
            out.hess[0] = -mu;
        }
        return std::isfinite(out.loglik);
    }
};

} // namespace velmar_test

#endif /* VELMAR_TESTS_POISSON_FAMILY_H */
