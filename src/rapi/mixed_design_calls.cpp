/*
 *  The random-effect design Zt of R/glmm_design.R, filled by the engine's
 *  threaded pass (engine/mixed_design.h): the terms as R describes them,
 *  checked here, and Zt's compressed columns as R vectors.
 */
#include <climits>
#include <cstddef>
#include <vector>

#include <Rinternals.h>

#include "engine/mixed_design.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"
#include "rapi/interrupt.h"

#include "boundary/fp_exact.h"

extern "C" {

/* .Call(E_velmar_glmm_zt, n, terms, threads): terms a list, each entry
 * list(codes, levels, columns) with codes n integers from 1 to levels and
 * columns a list of NULL (the intercept) or double vectors of n finite
 * values.  Returns list(p, i, x), Zt's compressed columns (0-based). */
SEXP velmar_glmm_zt(SEXP n_, SEXP terms, SEXP threads) {
    // Written as !(value >= 0) so that NaN, for which every comparison is false, is refused too.
    // The upper bound keeps n + 1, the length of p, within an int.
    if (!Rf_isReal(n_) || XLENGTH(n_) != 1 || !(REAL(n_)[0] >= 0) || REAL(n_)[0] >= INT_MAX)
        Rf_error("n must be a number of rows");
    if (TYPEOF(terms) != VECSXP || XLENGTH(terms) < 1) Rf_error("terms must be a non-empty list");
    const R_xlen_t n = static_cast<R_xlen_t>(REAL(n_)[0]);
    // Summed as a double because the product can pass the int range before it is checked: 100000
    // levels with 30000 columns make 3e9 rows, against an INT_MAX of 2147483647.
    double rows = 0;
    for (R_xlen_t k = 0; k < XLENGTH(terms); ++k) {
        SEXP t = VECTOR_ELT(terms, k);
        if (TYPEOF(t) != VECSXP || XLENGTH(t) != 3)
            Rf_error("each term must be list(codes, levels, columns)");
        SEXP codes = VECTOR_ELT(t, 0), levels = VECTOR_ELT(t, 1), cols = VECTOR_ELT(t, 2);
        if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != n)
            Rf_error("a term's codes must be n integers");
        // NA_integer_ is the smallest int, so the test for less than 1 refuses it as well; the
        // same holds for the codes below.
        if (TYPEOF(levels) != INTSXP || XLENGTH(levels) != 1 || INTEGER(levels)[0] < 1)
            Rf_error("a term's levels must be a positive whole number");
        const int L = INTEGER(levels)[0];
        const int *c = INTEGER(codes);
        for (R_xlen_t i = 0; i < n; ++i)
            if (c[i] < 1 || c[i] > L) Rf_error("a term's codes must be from 1 to its levels");
        if (TYPEOF(cols) != VECSXP || XLENGTH(cols) < 1)
            Rf_error("a term's columns must be a non-empty list");
        for (R_xlen_t j = 0; j < XLENGTH(cols); ++j) {
            SEXP v = VECTOR_ELT(cols, j);
            // The intercept has no values to check; it is handed on as a null pointer further
            // down.
            if (Rf_isNull(v)) continue;
            if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
                Rf_error("a term's column must be NULL or n double values");
            for (R_xlen_t i = 0; i < n; ++i)
                if (!R_FINITE(REAL(v)[i])) Rf_error("a term's columns must be finite");
        }
        // A term takes one row of Zt for each pair of level and column: 10 levels with an
        // intercept and one slope add 20 rows.
        rows += static_cast<double>(L) * static_cast<double>(XLENGTH(cols));
    }
    // Row indices go into an R integer vector, so the number of rows must fit an int.
    if (rows > INT_MAX) Rf_error("the random effects are too many for a sparse matrix");
    /* the entries, counted before any C++ object exists (R's allocation may
     * leave by a long jump) */
    double entries = 0;
    for (R_xlen_t k = 0; k < XLENGTH(terms); ++k) {
        SEXP cols = VECTOR_ELT(VECTOR_ELT(terms, k), 2);
        for (R_xlen_t j = 0; j < XLENGTH(cols); ++j) {
            SEXP v = VECTOR_ELT(cols, j);
            if (Rf_isNull(v)) {
                // An intercept has an entry for every observation.
                entries += static_cast<double>(n);
                continue;
            }
            // The comparison adds 1 for a nonzero value and 0 otherwise, so a column 0, 1.5, 0, 2
            // counts 2 entries. The total sets the lengths of i and x, so it has to agree with
            // what random_design writes there.
            for (R_xlen_t i = 0; i < n; ++i) entries += REAL(v)[i] != 0;
        }
    }
    if (entries > INT_MAX) Rf_error("the random-effect design has too many entries for a sparse matrix");
    const int n_threads = velmar::rapi::threads_arg(threads);
    // One start per column of Zt, that is per observation, and the closing total: n = 3 gives 4
    // integers, and n = 0 still gives one.
    SEXP p = PROTECT(Rf_allocVector(INTSXP, n + 1));
    SEXP i = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(entries)));
    SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(entries)));
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("p"));
    SET_STRING_ELT(names, 1, Rf_mkChar("i"));
    SET_STRING_ELT(names, 2, Rf_mkChar("x"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    SET_VECTOR_ELT(out, 0, p);
    SET_VECTOR_ELT(out, 1, i);
    SET_VECTOR_ELT(out, 2, x);
    // Declared outside the block so that the outcome survives it: Rf_error leaves by a long jump
    // that runs no destructors, so the vectors must be gone before it is called.
    bool done;
    {
        // Declared before pause, which is made from its address, and so destroyed after it.
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        std::vector<velmar::mixed::DesignTerm> ts(static_cast<std::size_t>(XLENGTH(terms)));
        for (R_xlen_t k = 0; k < XLENGTH(terms); ++k) {
            SEXP t = VECTOR_ELT(terms, k);
            velmar::mixed::DesignTerm &d = ts[static_cast<std::size_t>(k)];
            // The term borrows R's memory instead of copying it; the vectors stay alive because
            // terms is an argument of the running call.
            d.codes = INTEGER(VECTOR_ELT(t, 0));
            d.levels = static_cast<std::size_t>(INTEGER(VECTOR_ELT(t, 1))[0]);
            SEXP cols = VECTOR_ELT(t, 2);
            for (R_xlen_t j = 0; j < XLENGTH(cols); ++j) {
                SEXP v = VECTOR_ELT(cols, j);
                d.columns.push_back(Rf_isNull(v) ? nullptr : REAL(v));
            }
        }
        // The pass writes straight into the protected R vectors, so no copy is needed afterwards.
        done = velmar::mixed::random_design(static_cast<std::size_t>(n), ts, n_threads, INTEGER(p),
                                            INTEGER(i), REAL(x), &pause);
    }
    UNPROTECT(5);
    if (!done) Rf_error("the random-effect design could not be formed");
    return out;
}

} // extern "C"
