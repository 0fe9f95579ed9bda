/*
 *  The R side of the Newton fitter: one routine that reads the response,
 *  weights, designs, offsets, start and control from R objects, runs the fit
 *  with any family and returns the result as an R list.  The CMP routines in
 *  glm_calls.cpp and the other regression families' routines share it, and
 *  the checks and reading of the data that a family built over the data
 *  itself needs before the fit.
 */
#ifndef VELMAR_RAPI_GLM_CALLS_H
#define VELMAR_RAPI_GLM_CALLS_H

#include <string>
#include <vector>

#include <Rinternals.h>

#include "engine/glm.h"
#include "engine/glm_zero.h"
#include "rapi/interrupt.h"

namespace velmar {
namespace rapi {

/* Per-observation results a family adds to the fit's list, named, once the
 * fit is done (e.g. the parameters of the law at the optimum): R vectors
 * the extras were given, allocated and protected before the fit, since
 * nothing may be allocated in R while the fit's C++ objects live. */
class FitExtras {
public:
    virtual ~FitExtras() = default;
    virtual void collect(glm::Family &family, const glm::Problem &problem,
                         const glm::Result &result, std::vector<std::string> &names,
                         std::vector<SEXP> &values) = 0;
};

/* The zero model coded in param[at] (a numeric vector): 0 none, 1 zero
 * inflation, 2 hurdle; -1 where it is none of these or absent. */
int zero_code(SEXP param, R_xlen_t at);

/* The family a fit runs on for zero code zero: base itself, or the
 * zero-inflated or hurdle family over it (both built by the caller). */
glm::Family &with_zero(glm::Family &base, glm::ZeroFamily &inflated, glm::ZeroFamily &hurdle,
                       int zero);

/* Checks the data of a fit against k_eta linear predictors and the
 * coefficient vector beta; a message (a literal) where they do not fit, else
 * nullptr.  It allocates nothing, so that the caller may Rf_error before any
 * C++ object with a destructor exists. */
const char *check_problem(SEXP y, SEXP weights, SEXP designs, SEXP offsets, int k_eta,
                          SEXP beta);

/* The problem over R's vectors (no copy), once check_problem has passed. */
void read_problem(SEXP y, SEXP weights, SEXP designs, SEXP offsets, glm::Problem &pr);

/* y: double, n; weights: double n or NULL; designs: list of K numeric
 * matrices with n rows (or NULL for an intercept column); offsets: list of K
 * double vectors of length n (or NULL entries); start: double, P; control:
 * list with tol, max_iter, max_halving.  Returns list(coefficients, loglik,
 * gradient, hessian, iterations, criterion, status, message), followed by
 * what extras (if given) collects.  checks (if given: the ones the family's
 * own long loops use) are made at every iteration and between the blocks
 * of the passes; R's jump leaves as Unwind, a fault of the arguments as
 * Failure (rapi/interrupt.h). */
SEXP run_glm(glm::Family &family, SEXP y, SEXP weights, SEXP designs, SEXP offsets,
             SEXP start, SEXP control, FitExtras *extras = nullptr,
             Interrupts *checks = nullptr);

/* The log-likelihood, gradient and Hessian at beta, as list(loglik,
 * gradient, hessian, loglik_obs, scores, hessians); loglik is NA where the
 * family rejects some observation.  loglik_obs (n), scores (n x K) and
 * hessians (n x K^2, column k*K + l: d2l_i/deta_ik deta_il) are the
 * unweighted per-observation log-likelihoods and derivatives in the linear
 * predictors, NaN for observations of weight zero or outside the domain. */
SEXP eval_glm(glm::Family &family, SEXP y, SEXP weights, SEXP designs, SEXP offsets,
              SEXP beta);

/* The number of threads of a pass, a positive whole number (R checks it;
 * anything else is an error here). */
int threads_arg(SEXP t);

/* The sums of a part of the data at beta, list(loglik, gradient, hessian),
 * loglik NA where the family rejects some observation: what a sharded fit
 * asks of each shard (no per-observation results). */
SEXP sums_glm(glm::Family &family, SEXP y, SEXP weights, SEXP designs, SEXP offsets,
              SEXP beta, int threads);

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_GLM_CALLS_H */
