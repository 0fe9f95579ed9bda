/*
 *  Zero-modified families for the Newton fitter of glm.h: any base family
 *  with K linear predictors and one more, eta_K = logit pi, for the zeros.
 *
 *  With f the base law at the first K predictors and f0 = f(0):
 *    zero inflation  P(0) = pi + (1 - pi) f0,  P(y) = (1 - pi) f(y), y > 0;
 *    hurdle          P(0) = pi,                P(y) = (1 - pi) f(y) / (1 - f0),
 *                    the counts a zero-truncated base law.
 *  The base family gives log f(y) and log f0 (Family::eval_zero) with their
 *  gradients and Hessians in its predictors; the wrapper's exact derivatives
 *  follow by the chain rule.  K + 1 must not exceed glm::max_eta.
 */
#ifndef VELMAR_ENGINE_GLM_ZERO_H
#define VELMAR_ENGINE_GLM_ZERO_H

#include <cstddef>

#include "engine/glm.h"

namespace velmar {
namespace glm {

class ZeroFamily : public Family {
public:
    enum class Kind { inflated, hurdle };

    /* base must outlive the wrapper */
    ZeroFamily(Family &base, Kind kind) : base_(base), kind_(kind) {}

    int n_eta() const override { return base_.n_eta() + 1; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;

    /* the wrapper keeps no state: a pass's blocks are the base family's */
    void begin_pass(std::size_t n, int workers) override { base_.begin_pass(n, workers); }
    void begin_block(std::size_t block, int worker) override { base_.begin_block(block, worker); }
    bool concurrent() const override { return base_.concurrent(); }

    Family &base() { return base_; }

private:
    Family &base_;
    Kind kind_;
};

/* log(1 + e^x) without overflow or loss where e^x is tiny. */
double log1pexp(double x);

/* log(1 - e^x) for x < 0, accurate both where e^x is near 1 and near 0. */
double log1mexp(double x);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_ZERO_H */
