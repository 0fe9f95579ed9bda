/*
 *  Per-observation results of a regression at given coefficients
 *  (engine/glm_rows.h), on threads, for the finished object, and the
 *  summaries of them that it needs, formed without a vector of n entries
 *  made only to be summarised.
 */
#include <cmath>
#include <cstddef>
#include <cstring>

#include <Rinternals.h>

#include "engine/glm_rows.h"
#include "rapi/interrupt.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"

extern "C" {

/* y the response (its length is the number of rows), designs and offsets
 * as velmar_cmp_glm_fit, beta the coefficients of all designs, threads the
 * number of threads.  Returns the n x K double matrix of linear
 * predictors. */
SEXP velmar_glm_predictors(SEXP y, SEXP designs, SEXP offsets, SEXP beta, SEXP threads) {
    if (TYPEOF(designs) != VECSXP || XLENGTH(designs) < 1)
        Rf_error("designs must be a list with one entry per linear predictor");
    const int k = static_cast<int>(XLENGTH(designs));
    const char *err = velmar::rapi::check_problem(y, R_NilValue, designs, offsets, k, beta);
    if (err) Rf_error("%s", err);
    const int n_threads = velmar::rapi::threads_arg(threads);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(XLENGTH(y)), k));
    {
        velmar::glm::Problem pr;
        velmar::rapi::read_problem(y, R_NilValue, designs, offsets, pr);
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        velmar::glm::linear_predictors(pr, REAL(beta), REAL(out), n_threads, &pause);
    }
    UNPROTECT(1);
    return out;
}

/* x a double vector, or a double matrix and column its 1-based column
 * (column 0: x as a vector); what "exp" (the exponentials, on threads
 * threads) or "max_abs" (the largest |x|, NaN where some x is NaN, -Inf
 * where there is none). */
SEXP velmar_glm_column(SEXP x, SEXP column, SEXP what, SEXP threads) {
    if (!Rf_isReal(x)) Rf_error("x must be a double vector or matrix");
    if (!Rf_isInteger(column) || XLENGTH(column) != 1 || INTEGER(column)[0] == NA_INTEGER)
        Rf_error("column must be a whole number");
    if (!Rf_isString(what) || XLENGTH(what) != 1) Rf_error("what must be \"exp\" or \"max_abs\"");
    const int col = INTEGER(column)[0];
    R_xlen_t n = XLENGTH(x), from = 0;
    if (col != 0) {
        if (!Rf_isMatrix(x) || col < 0 || col > Rf_ncols(x))
            Rf_error("column must be 0 or a column of the matrix x");
        n = Rf_nrows(x);
        from = static_cast<R_xlen_t>(col - 1) * n;
    }
    const double *v = REAL(x) + from;
    const char *w = CHAR(STRING_ELT(what, 0));
    if (std::strcmp(w, "max_abs") == 0) {
        double m = -INFINITY;
        for (R_xlen_t i = 0; i < n; ++i) {
            if (std::isnan(v[i])) return Rf_ScalarReal(NAN);
            m = std::fmax(m, std::fabs(v[i]));
        }
        return Rf_ScalarReal(m);
    }
    if (std::strcmp(w, "exp") != 0) Rf_error("what must be \"exp\" or \"max_abs\"");
    const int n_threads = velmar::rapi::threads_arg(threads);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    velmar::rapi::Interrupts checks;
    const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
    velmar::glm::exp_of(v, static_cast<std::size_t>(n), REAL(out), n_threads, &pause);
    UNPROTECT(1);
    return out;
}

/* The rows of count 0 and positive weight (w NULL: all) whose mean is
 * below 1e-10: the rows a mean model separated by the zeros leaves at a
 * mean of 0 to rounding. */
SEXP velmar_glm_separated(SEXP y, SEXP w, SEXP mean) {
    if (!Rf_isReal(y) || !Rf_isReal(mean) || XLENGTH(mean) != XLENGTH(y) ||
        (!Rf_isNull(w) && (!Rf_isReal(w) || XLENGTH(w) != XLENGTH(y))))
        Rf_error("y, w and mean must be double vectors of one length (w may be NULL)");
    const double *yy = REAL(y), *mu = REAL(mean), *ww = Rf_isNull(w) ? nullptr : REAL(w);
    double count = 0;
    for (R_xlen_t i = 0; i < XLENGTH(y); ++i)
        if (yy[i] == 0 && (!ww || ww[i] > 0) && mu[i] < 1e-10) count += 1;
    return Rf_ScalarReal(count);
}

/* The faults of counts y (an integer or double vector) against the largest
 * count max: how many are missing (NA, NaN), infinite, negative, not
 * whole, above max, as c(missing, infinite, negative, fractional, above),
 * so that R builds an error only where one is needed. */
SEXP velmar_count_faults(SEXP y, SEXP max) {
    if (!Rf_isReal(max) || XLENGTH(max) != 1) Rf_error("max must be a number");
    const double top = REAL(max)[0];
    double k[5] = {0, 0, 0, 0, 0};
    const R_xlen_t n = XLENGTH(y);
    if (TYPEOF(y) == INTSXP) {
        const int *v = INTEGER(y);
        for (R_xlen_t i = 0; i < n; ++i) {
            if (v[i] == NA_INTEGER) k[0] += 1;
            else if (v[i] < 0) k[2] += 1;
            else if (v[i] > top) k[4] += 1;
        }
    } else if (TYPEOF(y) == REALSXP) {
        const double *v = REAL(y);
        for (R_xlen_t i = 0; i < n; ++i) {
            const double x = v[i];
            if (std::isnan(x)) k[0] += 1;
            else if (std::isinf(x)) k[1] += 1;
            else if (x < 0) k[2] += 1;
            else if (x != std::floor(x)) k[3] += 1;
            else if (x > top) k[4] += 1;
        }
    } else {
        Rf_error("y must be an integer or double vector");
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
    for (int j = 0; j < 5; ++j) REAL(out)[j] = k[j];
    UNPROTECT(1);
    return out;
}

} // extern "C"
