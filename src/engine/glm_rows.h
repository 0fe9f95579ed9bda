/*
 *  Per-observation results of a regression at given coefficients, on
 *  threads: the linear predictors
 *
 *      eta_ik = (sum_j x_ijk beta_kj) + offset_ik,
 *
 *  the columns added in order from 0 and the offset last, as R's X %*% b +
 *  offset forms them, and the exponentials of such predictors (the means,
 *  rates and dispersions of log-linear models).  Rows are independent, so
 *  the result does not depend on the number of threads.
 */
#ifndef VELMAR_ENGINE_GLM_ROWS_H
#define VELMAR_ENGINE_GLM_ROWS_H

#include "engine/glm.h"

namespace velmar {
namespace glm {

/* eta (n x K, column-major) of problem's K designs at beta (their
 * coefficients one design after the other); y and the weights are not
 * read.  Here and below pause (parallel.h) is called between the blocks
 * of the pass, and stops it by throwing. */
void linear_predictors(const Problem &problem, const double *beta, double *eta, int threads,
                       const par::Pause *pause = nullptr);

/* out_i = exp(x_i), i < n (std::exp, as R's exp() gives it). */
void exp_of(const double *x, std::size_t n, double *out, int threads,
            const par::Pause *pause = nullptr);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_ROWS_H */
