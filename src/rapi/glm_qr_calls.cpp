/*
 *  The triangular factor of a design's QR decomposition (engine/glm_qr.h),
 *  on threads, for the regressions' test of aliased columns: R applies its
 *  own pivoted QR (dqrdc2) to this small factor in place of the design;
 *  with the columns' largest values, which tell where a value is not
 *  finite.
 */
#include <cstddef>
#include <vector>

#include <Rinternals.h>

#include "engine/glm_qr.h"
#include "rapi/interrupt.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"

extern "C" {

/* x a double matrix (n x p), threads the number of threads.  Returns
 * list(r, scale, max_abs) of engine/glm_qr.h's DesignFactor: r the
 * min(n, p) x p double matrix R S (NULL where some column has a value that
 * is not finite), scale the powers of two s_j, max_abs each column's
 * largest |x_ij| (NaN or Inf where it has such a value). */
SEXP velmar_glm_qr_r(SEXP x, SEXP threads) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("x must be a double matrix");
    const int n_threads = velmar::rapi::threads_arg(threads);
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(x));
    const std::size_t p = static_cast<std::size_t>(Rf_ncols(x));
    const std::size_t k = n < p ? n : p;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    {
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        velmar::glm::DesignFactor f = velmar::glm::qr_factor(REAL(x), n, p, n_threads, &pause);
        if (f.r.size() == k * p) {
            SEXP r = Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(p));
            SET_VECTOR_ELT(out, 0, r);
            for (std::size_t i = 0; i < f.r.size(); ++i) REAL(r)[i] = f.r[i];
        }
        SEXP sc = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p));
        SET_VECTOR_ELT(out, 1, sc);
        SEXP ma = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p));
        SET_VECTOR_ELT(out, 2, ma);
        for (std::size_t j = 0; j < p; ++j) {
            REAL(sc)[j] = f.scale[j];
            REAL(ma)[j] = f.max_abs[j];
        }
    }
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(nm, 0, Rf_mkChar("r"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("scale"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("max_abs"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

} // extern "C"
