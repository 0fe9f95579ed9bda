/*
 *  The regressions the fits start from, as families of the Newton fitter
 *  (glm.h), so that they run on its threaded passes over the observations:
 *
 *    Poisson, log link:     l = y eta - exp(eta) - log y!,
 *                           dl/deta = y - mu,  d2l/deta2 = -mu  (mu = e^eta);
 *    binomial, logit link:  l = y eta - log(1 + e^eta)  (y in [0, 1]),
 *                           dl/deta = y - p,   d2l/deta2 = -p (1 - p);
 *    least squares:         l = -(y - eta)^2 / 2,
 *                           dl/deta = y - eta, d2l/deta2 = -1.
 *
 *  Both are canonical links, so the Hessian is the expected one and Newton's
 *  method is the iteratively reweighted least squares of glm.fit; the
 *  log-likelihood is concave and its maximum, where it exists, the one glm.fit
 *  reaches.  With prior weights w and a working response y, one Newton step
 *  of the least-squares family from beta = 0 is the weighted least-squares
 *  solution (X^T W X)^{-1} X^T W y: glm.fit's first step from its start.
 */
#ifndef VELMAR_ENGINE_GLM_START_H
#define VELMAR_ENGINE_GLM_START_H

#include <cstddef>

#include "engine/glm.h"

namespace velmar {
namespace glm {

class PoissonFamily : public Family {
public:
    int n_eta() const override { return 1; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
};

class LogisticFamily : public Family {
public:
    int n_eta() const override { return 1; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
};

class LeastSquaresFamily : public Family {
public:
    int n_eta() const override { return 1; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
};

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_START_H */
