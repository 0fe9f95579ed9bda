/*
 *  The geometric law, the Conway-Maxwell-Poisson law at nu = 0, as a family
 *  for the Newton fitter of glm.h: P(y) = (1 - lambda) lambda^y, lambda < 1.
 *  Two linear predictors, as the CMP families have: eta_0 the log-mean
 *  (GeometricFamily::Mean::log_mean, lambda = mu / (1 + mu)) or log lambda
 *  (Mean::log_rate, eta_0 < 0), and eta_1 = log nu, which must be -Inf: a
 *  regression with nu held at 0 has no coefficient there, so its derivatives
 *  are reported as 0.
 */
#ifndef VELMAR_ENGINE_CMP_GEOMETRIC_FAMILY_H
#define VELMAR_ENGINE_CMP_GEOMETRIC_FAMILY_H

#include <cstddef>

#include "engine/glm.h"

namespace velmar {
namespace glm {

class GeometricFamily : public Family {
public:
    enum class Mean { log_mean, log_rate };
    explicit GeometricFamily(Mean mean) : mean_(mean) {}
    int n_eta() const override { return 2; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
    bool third(std::size_t i, double y, const double *eta, double *t) override;

private:
    Mean mean_;
};

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_GEOMETRIC_FAMILY_H */
