/*
 *  Conway-Maxwell-Poisson families for the Newton fitter of glm.h, with two
 *  linear predictors: eta_0 the log-mean (CmpMeanFamily) or the log-rate
 *  log lambda (CmpRateFamily), eta_1 = log nu.
 */
#ifndef VELMAR_ENGINE_GLM_CMP_H
#define VELMAR_ENGINE_GLM_CMP_H

#include <cstddef>

#include "glm.h"

namespace velmar {
namespace glm {

/* l = y log lambda - nu log y! - log Z(lambda, nu).  In (log lambda, nu) this
 * is an exponential family with statistics (y, -log y!), so the Hessian there
 * is minus their covariance; the chain rule to log nu adds the gradient. */
class CmpRateFamily : public Family {
public:
    int n_eta() const override { return 2; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
};

/* The same law with log lambda the root of E[Y](log lambda, nu) = exp(eta_0);
 * the derivatives of log lambda in (log mu, nu) come by implicit
 * differentiation, the second ones from the third cumulants. */
class CmpMeanFamily : public Family {
public:
    int n_eta() const override { return 2; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
};

/* log lambda that the mean family solves for at (log mu, log nu). */
double cmp_log_lambda(double log_mu, double log_nu);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_CMP_H */
