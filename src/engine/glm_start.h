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
 *
 *  The first step of the Poisson regression, without the working response
 *  as a vector: at glm.fit's start mu0 = y + 0.1 the working response is
 *  z = log mu0 - offset + (y - mu0) / mu0 with working weight mu0, and
 *
 *    l = -mu0 (z - (eta - offset))^2 / 2  evaluated at eta = offset (beta = 0),
 *    dl/deta = mu0 z,  d2l/deta2 = -mu0,
 *
 *  so one Newton step from beta = 0 is that weighted least squares.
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

/* The first step of the Poisson regression (above): valid at beta = 0 only,
 * where each eta is its row's offset. */
class PoissonFirstStepFamily : public Family {
public:
    int n_eta() const override { return 1; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
};

/* Sums over the observations of a one-predictor problem, each term times
 * its prior weight, rows of zero weight left out: at mu = exp(eta),
 * eta = X beta + offset, and at glm.fit's start mu0 = y + 0.1 (terms y log(.)
 * are 0 at y = 0).  Each block of rows is summed in row order, the blocks in
 * block order: the same bits on any number of threads. */
struct PoissonStats {
    double loglik_saturated = 0;   /* sum y log y - y - log y! */
    double deviance_start = 0;     /* 2 sum y log(y / mu0) - (y - mu0) */
    double pearson = 0;            /* sum (y - mu)^2 / mu */
    double mean = 0;               /* sum mu */
    double weight = 0;             /* sum of the weights */
    double positive = 0;           /* rows of positive weight */
};

/* pause (parallel.h) between the blocks of rows stops the pass by
 * throwing. */
PoissonStats poisson_stats(const Problem &problem, const double *beta, int threads,
                           const par::Pause *pause = nullptr);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_START_H */
