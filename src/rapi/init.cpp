/*
 *  Registration of velmar_r.so, the R package's bridge to the internal
 *  engine.  R finds R_init_velmar_r when the namespace loads the object
 *  (useDynLib(velmar_r, .registration = TRUE)); it registers the .Call
 *  routines below and then turns off lookup by name, so that R code reaches
 *  them only through the symbol objects the namespace holds (E_<name>): no
 *  other object's symbol of the same name can be called by mistake, and
 *  .Call("name", ...) with a string fails.  The object exports nothing else
 *  (rapi/velmar_r.map).
 *
 *  Every routine is registered inside the bridge's guard (interrupt.h).
 *  Each bridge source declares its routines in calls.h and adds them to the
 *  table here, in a block of its own, blocks in the order of the files.
 */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>
#include <Rversion.h>

#include "boundary/fp_exact.h"

#include "rapi/calls.h"
#include "rapi/interrupt.h"

extern "C" SEXP bridge_build_info(void)
{
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(out)[0] = static_cast<int>(__cplusplus);
    INTEGER(out)[1] = static_cast<int>(R_VERSION);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("cplusplus"));
    SET_STRING_ELT(names, 1, Rf_mkChar("r_version"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

namespace {

/* R keeps every routine as DL_FUNC and calls it with its own number of
 * arguments; the cast goes through void (*)(void), the type that stands for
 * any function type.  What is registered is the routine inside the
 * bridge's guard (interrupt.h): no C++ exception and no jump of R's leaves
 * a C++ frame undone. */
#define VELMAR_CALL(name, nargs)                                                         \
    {#name,                                                                              \
     reinterpret_cast<DL_FUNC>(                                                          \
         reinterpret_cast<void (*)(void)>(&velmar::rapi::Guarded<&name>::call)),         \
     nargs}

const R_CallMethodDef call_routines[] = {
    /* init.cpp */
    VELMAR_CALL(bridge_build_info, 0),
    /* interrupt.cpp */
    VELMAR_CALL(velmar_check_interrupt, 0),

    /* cmp_calls.cpp */
    VELMAR_CALL(velmar_cmp_log_density, 4),
    VELMAR_CALL(velmar_cmp_log_tail, 5),
    VELMAR_CALL(velmar_cmp_quantile, 5),
    VELMAR_CALL(velmar_cmp_moments, 5),
    VELMAR_CALL(velmar_cmp_kind, 2),
    VELMAR_CALL(velmar_cmp_log_lambda_for_mean, 2),
    VELMAR_CALL(velmar_cmp_density, 5),
    VELMAR_CALL(velmar_cmp_distribution, 6),
    VELMAR_CALL(velmar_cmp_quantiles, 6),
    VELMAR_CALL(velmar_cmp_moment, 4),
    VELMAR_CALL(velmar_cmp_sample, 2),
    VELMAR_CALL(velmar_cmp_glm_fit, 7),
    VELMAR_CALL(velmar_cmp_glm_eval, 6),
    VELMAR_CALL(velmar_cmp_glm_sums, 7),

    /* glm_calls.cpp */
    VELMAR_CALL(velmar_glm_fitter, 0),
    VELMAR_CALL(velmar_glm_shard_fit, 3),
    /* glm_start_calls.cpp */
    VELMAR_CALL(velmar_glm_start_sums, 7),
    VELMAR_CALL(velmar_glm_poisson_stats, 6),
    /* glm_qr_calls.cpp */
    VELMAR_CALL(velmar_glm_qr_r, 2),
    /* glm_rows_calls.cpp */
    VELMAR_CALL(velmar_glm_predictors, 5),
    VELMAR_CALL(velmar_glm_column, 4),
    VELMAR_CALL(velmar_glm_separated, 3),
    VELMAR_CALL(velmar_count_faults, 2),
    /* glm_design_calls.cpp */
    VELMAR_CALL(velmar_first_codes, 2),
    VELMAR_CALL(velmar_design_fill, 3),

    /* gpp_calls.cpp */
    VELMAR_CALL(velmar_gpp_log_probs, 4),
    VELMAR_CALL(velmar_gpp_kind, 3),
    VELMAR_CALL(velmar_gpp_max_count, 0),
    VELMAR_CALL(velmar_gpp_recursion_max_count, 0),
    VELMAR_CALL(velmar_gpp_log_prob, 4),
    VELMAR_CALL(velmar_gpp_log_tail, 5),
    VELMAR_CALL(velmar_gpp_density, 6),
    VELMAR_CALL(velmar_gpp_distribution, 7),
    VELMAR_CALL(velmar_gpp_log_tail_bound, 4),
    VELMAR_CALL(velmar_gpp_loglik, 5),
    VELMAR_CALL(velmar_gpp_glm_fit, 7),
    VELMAR_CALL(velmar_gpp_glm_eval, 6),
    VELMAR_CALL(velmar_gpp_glm_sums, 7),
    VELMAR_CALL(velmar_gpp_theta, 3),
    VELMAR_CALL(velmar_gpp_rows, 4),

    /* mixed_calls.cpp */
    VELMAR_CALL(velmar_cmp_glmm, 8),
    VELMAR_CALL(velmar_gpp_glmm, 8),
    VELMAR_CALL(velmar_cmp_glmm_par, 3),
    /* mixed_design_calls.cpp */
    VELMAR_CALL(velmar_glmm_zt, 3),

    {nullptr, nullptr, 0}
};

#undef VELMAR_CALL

} // namespace

extern "C" attribute_visible void R_init_velmar_r(DllInfo *dll)
{
    R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
