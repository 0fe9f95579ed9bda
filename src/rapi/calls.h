/*
 *  The .Call routines of velmar_r.so, one block per bridge source, in the
 *  order of the registration table in init.cpp.  Each takes and returns R
 *  objects only; argument checks and recycling are done in R before the
 *  call, and each routine checks the types and lengths it relies on.
 */
#ifndef VELMAR_RAPI_CALLS_H
#define VELMAR_RAPI_CALLS_H

#include <Rinternals.h>

extern "C" {

/* init.cpp: the C++ standard and the R headers the object was built with,
 * as c(cplusplus, r_version) (R_VERSION's encoding), for diagnosing an object
 * built by another toolchain than the package's R. */
SEXP bridge_build_info(void);
/* interrupt.cpp: R's pending interrupt or time limit, for R code between
 * the parts of a long vectorised computation (R's evaluator checks only
 * between calls, not inside one). */
SEXP velmar_check_interrupt(void);

/* cmp_calls.cpp: the Conway-Maxwell-Poisson law elementwise over double
 * vectors of one length: log-probabilities, log tails, quantiles (from log
 * probabilities), log Z with the moments of (Y, log Y!), the engine's kind of
 * each parameter pair, log lambda for given means, and random draws (from
 * R's generator). */
SEXP velmar_cmp_log_density(SEXP x, SEXP lambda, SEXP nu, SEXP threads);
SEXP velmar_cmp_log_tail(SEXP q, SEXP lambda, SEXP nu, SEXP lower, SEXP threads);
SEXP velmar_cmp_quantile(SEXP log_p, SEXP lambda, SEXP nu, SEXP lower, SEXP threads);
SEXP velmar_cmp_moments(SEXP lambda, SEXP nu, SEXP moments, SEXP log_lambda,
                        SEXP threads);
SEXP velmar_cmp_kind(SEXP lambda, SEXP nu);
SEXP velmar_cmp_log_lambda_for_mean(SEXP mean, SEXP nu);
SEXP velmar_cmp_sample(SEXP lambda, SEXP nu);
/* the plain law's density, distribution and quantile functions and its mean
 * or variance over arguments recycled by index, in one pass with R's
 * conventions and a summary for R's warnings */
SEXP velmar_cmp_density(SEXP x, SEXP lambda, SEXP nu, SEXP log, SEXP threads);
SEXP velmar_cmp_distribution(SEXP q, SEXP lambda, SEXP nu, SEXP lower, SEXP log_p,
                             SEXP threads);
SEXP velmar_cmp_quantiles(SEXP p, SEXP lambda, SEXP nu, SEXP lower, SEXP log_p,
                          SEXP threads);
SEXP velmar_cmp_moment(SEXP lambda, SEXP nu, SEXP which, SEXP threads);
/* and its regression by Newton's method (fit, and log-likelihood, gradient
 * and Hessian at given coefficients, with each observation's log-likelihood
 * and derivatives in the linear predictors), with or without a zero model. */
SEXP velmar_cmp_glm_fit(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param,
                        SEXP start, SEXP control);
SEXP velmar_cmp_glm_eval(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param,
                         SEXP beta);
SEXP velmar_cmp_glm_sums(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param,
                         SEXP beta, SEXP threads);

/* glm_calls.cpp: the Newton fitter's status codes and control defaults,
 * and the fit whose sums an R function adds over data shards. */
SEXP velmar_glm_fitter(void);
SEXP velmar_glm_shard_fit(SEXP f, SEXP start, SEXP control);

/* glm_start_calls.cpp: the log-likelihood, gradient and Hessian of the
 * Poisson or logistic regression a fit starts from (or of the least squares
 * of its first step), on threads, and the sums of the Poisson start's
 * deviance and dispersion. */
SEXP velmar_glm_start_sums(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP family,
                           SEXP beta, SEXP threads);
SEXP velmar_glm_poisson_stats(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP beta,
                              SEXP threads);

/* glm_qr_calls.cpp: the triangular factor of a design's QR decomposition,
 * on threads, whose pivoted QR finds the aliased columns. */
SEXP velmar_glm_qr_r(SEXP x, SEXP threads);

/* glm_rows_calls.cpp: a regression's linear predictors at given
 * coefficients, on threads. */
SEXP velmar_glm_predictors(SEXP y, SEXP designs, SEXP offsets, SEXP beta, SEXP threads);
SEXP velmar_glm_column(SEXP x, SEXP column, SEXP what, SEXP threads);
SEXP velmar_glm_separated(SEXP y, SEXP w, SEXP mean);
SEXP velmar_count_faults(SEXP y, SEXP max);
SEXP velmar_first_codes(SEXP codes, SEXP levels);
SEXP velmar_design_fill(SEXP n_, SEXP columns, SEXP threads);

/* gpp_calls.cpp: the compound Poisson law's log-probabilities of 0 .. n-1
 * (the library's gpp, interruptible), the kind of its parameter sets, the
 * largest count of its recursions,
 * a bound on its log upper tail over recycled double vectors, its
 * frequency-weighted log-likelihood with its gradient and Hessian, its
 * regression fit and evaluation on the Newton fitter, theta for given means,
 * and per-row log-probabilities. */
SEXP velmar_gpp_log_probs(SEXP n, SEXP theta, SEXP a, SEXP b);
SEXP velmar_gpp_kind(SEXP theta, SEXP a, SEXP b);
SEXP velmar_gpp_max_count(void);
SEXP velmar_gpp_recursion_max_count(void);
SEXP velmar_gpp_log_prob(SEXP y, SEXP theta, SEXP a, SEXP b);
SEXP velmar_gpp_log_tail(SEXP k, SEXP theta, SEXP a, SEXP b, SEXP upper);
SEXP velmar_gpp_density(SEXP x, SEXP theta, SEXP a, SEXP b, SEXP log, SEXP threads);
SEXP velmar_gpp_distribution(SEXP q, SEXP theta, SEXP a, SEXP b, SEXP lower, SEXP log_p,
                             SEXP threads);
SEXP velmar_gpp_log_tail_bound(SEXP k, SEXP theta, SEXP a, SEXP b);
SEXP velmar_gpp_loglik(SEXP y, SEXP w, SEXP par, SEXP order, SEXP log_shape);
SEXP velmar_gpp_glm_fit(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param,
                        SEXP start, SEXP control);
SEXP velmar_gpp_glm_eval(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param,
                         SEXP beta);
SEXP velmar_gpp_glm_sums(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param,
                         SEXP beta, SEXP threads);
SEXP velmar_gpp_theta(SEXP log_mu, SEXP a, SEXP b);
SEXP velmar_gpp_rows(SEXP y, SEXP theta, SEXP a, SEXP b);

/* mixed_calls.cpp */
SEXP velmar_cmp_glmm(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP re,
                     SEXP start, SEXP control);
SEXP velmar_gpp_glmm(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP re,
                     SEXP start, SEXP control);
SEXP velmar_cmp_glmm_par(SEXP mean, SEXP nu, SEXP threads);

/* mixed_design_calls.cpp */
SEXP velmar_glmm_zt(SEXP n, SEXP terms, SEXP threads);

} // extern "C"

#endif /* VELMAR_RAPI_CALLS_H */
