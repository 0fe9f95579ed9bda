/*
 *  Per-observation results of a regression at given coefficients
 *  (engine/glm_rows.h), on threads, for the finished object.
 */
#include <cstddef>

#include <Rinternals.h>

#include "engine/glm_rows.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"

extern "C" {

/* y the response (its length is the number of rows), designs and offsets
 * as velmar_cmp_glm_fit, beta the coefficients of all designs, threads the
 * number of threads.  Returns the n x K double matrix of linear
 * predictors. */
SEXP velmar_glm_predictors(SEXP y, SEXP designs, SEXP offsets, SEXP beta, SEXP threads) {
    if (!Rf_isReal(threads) || XLENGTH(threads) != 1) Rf_error("threads must be a number");
    if (TYPEOF(designs) != VECSXP || XLENGTH(designs) < 1)
        Rf_error("designs must be a list with one entry per linear predictor");
    const int k = static_cast<int>(XLENGTH(designs));
    const char *err = velmar::rapi::check_problem(y, R_NilValue, designs, offsets, k, beta);
    if (err) Rf_error("%s", err);
    const double t = REAL(threads)[0];
    const int n_threads = t >= 1 && t <= 1024 ? static_cast<int>(t) : 1;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(XLENGTH(y)), k));
    {
        velmar::glm::Problem pr;
        velmar::rapi::read_problem(y, R_NilValue, designs, offsets, pr);
        velmar::glm::linear_predictors(pr, REAL(beta), REAL(out), n_threads);
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
