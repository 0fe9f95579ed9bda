/*
 *  The triangular factor of a design's QR decomposition (engine/glm_qr.h),
 *  on threads, for the regressions' test of aliased columns: R applies its
 *  own pivoted QR (dqrdc2) to this small factor in place of the design.
 */
#include <cstddef>
#include <vector>

#include <Rinternals.h>

#include "engine/glm_qr.h"
#include "rapi/calls.h"

extern "C" {

/* x a double matrix (n x p), threads the number of threads.  Returns R as a
 * min(n, p) x p double matrix. */
SEXP velmar_glm_qr_r(SEXP x, SEXP threads) {
    if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("x must be a double matrix");
    if (!Rf_isReal(threads) || XLENGTH(threads) != 1) Rf_error("threads must be a number");
    const double t = REAL(threads)[0];
    const int n_threads = t >= 1 && t <= 1024 ? static_cast<int>(t) : 1;
    const std::size_t n = static_cast<std::size_t>(Rf_nrows(x));
    const std::size_t p = static_cast<std::size_t>(Rf_ncols(x));
    const std::size_t k = n < p ? n : p;
    SEXP out;
    {
        std::vector<double> r = velmar::glm::qr_r_factor(REAL(x), n, p, n_threads);
        out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(k), static_cast<int>(p)));
        for (std::size_t i = 0; i < r.size(); ++i) REAL(out)[i] = r[i];
    }
    UNPROTECT(1);
    return out;
}

} // extern "C"
