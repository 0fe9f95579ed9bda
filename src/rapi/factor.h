/*
 *  An R factor from 1-based codes: the bridge's routines that classify
 *  parameter sets return the engine's kinds this way, the levels being the
 *  names of the engine's enumeration in its order.
 */
#ifndef VELMAR_RAPI_FACTOR_H
#define VELMAR_RAPI_FACTOR_H

#include <Rinternals.h>

namespace velmar {
namespace rapi {

/* Makes codes (an integer vector of 1-based codes, protected by the caller)
 * a factor with the n_levels levels given; returns it. */
inline SEXP as_factor(SEXP codes, const char *const *levels, int n_levels)
{
    SEXP lv = PROTECT(Rf_allocVector(STRSXP, n_levels));
    for (int k = 0; k < n_levels; ++k)
        SET_STRING_ELT(lv, k, Rf_mkChar(levels[k]));
    Rf_setAttrib(codes, R_LevelsSymbol, lv);
    Rf_setAttrib(codes, R_ClassSymbol, PROTECT(Rf_mkString("factor")));
    UNPROTECT(2);
    return codes;
}

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_FACTOR_H */
