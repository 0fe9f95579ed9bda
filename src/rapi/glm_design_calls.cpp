/*
 *  A regression's design matrix filled in the engine's threaded pass
 *  (engine/glm_design.h) from column descriptions that R's glm_model_matrix
 *  derives from model.matrix on a few rows, and the first row of each level
 *  of a factor that it takes those rows from.
 */
#include <climits>
#include <cstddef>
#include <vector>

#include <Rinternals.h>

#include "engine/glm_design.h"
#include "rapi/interrupt.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"

extern "C" {

/* codes the integer codes of a factor, levels its number of levels: the
 * first (1-based) position of each code 1..levels, NA where it does not
 * occur. */
SEXP velmar_first_codes(SEXP codes, SEXP levels) {
    if (TYPEOF(codes) != INTSXP) Rf_error("codes must be an integer vector");
    if (!Rf_isInteger(levels) || XLENGTH(levels) != 1 || INTEGER(levels)[0] < 0)
        Rf_error("levels must be a non-negative whole number");
    const int L = INTEGER(levels)[0];
    SEXP out = PROTECT(Rf_allocVector(INTSXP, L));
    int *first = INTEGER(out);
    for (int k = 0; k < L; ++k) first[k] = NA_INTEGER;
    const int *c = INTEGER(codes);
    int left = L;
    for (R_xlen_t i = 0; i < XLENGTH(codes) && left > 0; ++i) {
        const int k = c[i];
        if (k >= 1 && k <= L && first[k - 1] == NA_INTEGER) {
            first[k - 1] = static_cast<int>(i + 1);
            --left;
        }
    }
    UNPROTECT(1);
    return out;
}

/* The n x p design (p the length of columns) on threads threads; each
 * column NULL (the intercept: 1), a double or integer vector of n values
 * (copied, as double), or list(codes, table): codes an integer vector of n
 * codes 1..L, table a double vector of L values, the column taking
 * table[code]. */
SEXP velmar_design_fill(SEXP n_, SEXP columns, SEXP threads) {
    if (!Rf_isReal(n_) || XLENGTH(n_) != 1 || !(REAL(n_)[0] >= 0) || REAL(n_)[0] > INT_MAX)
        Rf_error("n must be a number of rows");
    if (TYPEOF(columns) != VECSXP) Rf_error("columns must be a list");
    const R_xlen_t n = static_cast<R_xlen_t>(REAL(n_)[0]);
    const R_xlen_t p = XLENGTH(columns);
    for (R_xlen_t j = 0; j < p; ++j) {
        SEXP c = VECTOR_ELT(columns, j);
        if (Rf_isNull(c)) continue;
        if ((TYPEOF(c) == REALSXP || TYPEOF(c) == INTSXP) && XLENGTH(c) == n) continue;
        if (TYPEOF(c) == VECSXP && XLENGTH(c) == 2 && TYPEOF(VECTOR_ELT(c, 0)) == INTSXP &&
            XLENGTH(VECTOR_ELT(c, 0)) == n && TYPEOF(VECTOR_ELT(c, 1)) == REALSXP)
            continue;
        Rf_error("column %d must be NULL, a numeric vector of n values or list(codes, table)",
                 static_cast<int>(j + 1));
    }
    const int n_threads = velmar::rapi::threads_arg(threads);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p)));
    {
        using velmar::glm::DesignColumn;
        std::vector<DesignColumn> cols(static_cast<std::size_t>(p));
        for (R_xlen_t j = 0; j < p; ++j) {
            SEXP c = VECTOR_ELT(columns, j);
            DesignColumn &d = cols[static_cast<std::size_t>(j)];
            if (Rf_isNull(c)) {
                d.kind = DesignColumn::Kind::constant;
            } else if (TYPEOF(c) == REALSXP) {
                d.kind = DesignColumn::Kind::real;
                d.real = REAL(c);
            } else if (TYPEOF(c) == INTSXP) {
                d.kind = DesignColumn::Kind::integer;
                d.codes = INTEGER(c);
            } else {
                d.kind = DesignColumn::Kind::level;
                d.codes = INTEGER(VECTOR_ELT(c, 0));
                d.table = REAL(VECTOR_ELT(c, 1));
                d.levels = static_cast<std::size_t>(XLENGTH(VECTOR_ELT(c, 1)));
            }
        }
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        velmar::glm::fill_design(static_cast<std::size_t>(n), cols, REAL(out), n_threads, &pause);
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
