/*
 *  The regressions the fits start from (engine/glm_start.h) on the Newton
 *  fitter's threads: the sums of the Poisson regression (log link) of the
 *  counts, of the logistic one of the zero indicators, and of the weighted
 *  least squares of their first step, for the iterations of glm_start_fit;
 *  and the sums of the Poisson start's deviance and dispersion.
 */
#include <cstring>
#include <vector>

#include <Rinternals.h>

#include "engine/glm_start.h"
#include "rapi/interrupt.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"

extern "C" {

/* family: "poisson", "logistic", "least_squares" or "poisson_first" (the
 * Poisson regression's first step, at beta = 0 only); y, weights, designs, offsets as
 * velmar_cmp_glm_fit (one design), beta the coefficients, threads the
 * number of threads of the pass.  Returns list(loglik, gradient, hessian) at
 * beta, loglik NA where some observation is outside the domain. */
SEXP velmar_glm_start_sums(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP family,
                           SEXP beta, SEXP threads) {
    const char *families =
        "family must be \"poisson\", \"logistic\", \"least_squares\" or \"poisson_first\"";
    if (!Rf_isString(family) || XLENGTH(family) != 1) Rf_error("%s", families);
    const char *name = CHAR(STRING_ELT(family, 0));
    const int code = std::strcmp(name, "poisson") == 0 ? 0 :
                     std::strcmp(name, "logistic") == 0 ? 1 :
                     std::strcmp(name, "least_squares") == 0 ? 2 :
                     std::strcmp(name, "poisson_first") == 0 ? 3 : -1;
    if (code < 0) Rf_error("%s", families);
    const char *err = velmar::rapi::check_problem(y, weights, designs, offsets, 1, beta);
    if (err) Rf_error("%s", err);
    const int n_threads = velmar::rapi::threads_arg(threads);
    double ll = 0;
    bool fine;
    SEXP g, h;
    {
        velmar::glm::Problem pr;
        velmar::rapi::read_problem(y, weights, designs, offsets, pr);
        velmar::glm::PoissonFamily pf;
        velmar::glm::LogisticFamily lf;
        velmar::glm::LeastSquaresFamily sf;
        velmar::glm::PoissonFirstStepFamily ff;
        velmar::glm::Family &fam = code == 0 ? static_cast<velmar::glm::Family &>(pf) :
                                   code == 1 ? static_cast<velmar::glm::Family &>(lf) :
                                   code == 2 ? static_cast<velmar::glm::Family &>(sf) : ff;
        std::vector<double> gr, hs;
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        fine = velmar::glm::evaluate(fam, pr, REAL(beta), 2, ll, gr, hs, n_threads, &pause);
        const R_xlen_t p = static_cast<R_xlen_t>(gr.size());
        g = PROTECT(Rf_allocVector(REALSXP, p));
        h = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(p)));
        for (R_xlen_t j = 0; j < p; ++j) REAL(g)[j] = gr[j];
        for (R_xlen_t j = 0; j < p * p; ++j) REAL(h)[j] = hs[j];
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(fine ? ll : NA_REAL));
    SET_VECTOR_ELT(out, 1, g);
    SET_VECTOR_ELT(out, 2, h);
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(nm, 0, Rf_mkChar("loglik"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("gradient"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("hessian"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(4);
    return out;
}

/* y, weights, designs, offsets as velmar_glm_start_sums (one design), beta
 * its coefficients, threads the number of threads.  Returns the named sums
 * of engine/glm_start.h's PoissonStats at beta. */
SEXP velmar_glm_poisson_stats(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP beta,
                              SEXP threads) {
    const char *err = velmar::rapi::check_problem(y, weights, designs, offsets, 1, beta);
    if (err) Rf_error("%s", err);
    const int n_threads = velmar::rapi::threads_arg(threads);
    velmar::glm::PoissonStats st;
    {
        velmar::glm::Problem pr;
        velmar::rapi::read_problem(y, weights, designs, offsets, pr);
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        st = velmar::glm::poisson_stats(pr, REAL(beta), n_threads, &pause);
    }
    const char *names[] = {"loglik_saturated", "deviance_start", "pearson", "mean", "weight",
                           "positive"};
    const double values[] = {st.loglik_saturated, st.deviance_start, st.pearson, st.mean,
                             st.weight, st.positive};
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 6));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int j = 0; j < 6; ++j) {
        REAL(out)[j] = values[j];
        SET_STRING_ELT(nm, j, Rf_mkChar(names[j]));
    }
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

} // extern "C"
