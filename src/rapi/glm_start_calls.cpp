/*
 *  The regressions the fits start from (engine/glm_start.h) on the Newton
 *  fitter's threads: the Poisson regression (log link) of the counts and the
 *  logistic one of the zero indicators.
 */
#include <cstring>

#include <Rinternals.h>

#include "engine/glm_start.h"
#include "rapi/calls.h"
#include "rapi/glm_calls.h"

extern "C" {

/* family: "poisson" or "logistic"; the rest as run_glm (one design). */
SEXP velmar_glm_start_fit(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP family,
                          SEXP start, SEXP control) {
    if (!Rf_isString(family) || XLENGTH(family) != 1)
        Rf_error("family must be \"poisson\" or \"logistic\"");
    const char *name = CHAR(STRING_ELT(family, 0));
    const bool poisson = std::strcmp(name, "poisson") == 0;
    if (!poisson && std::strcmp(name, "logistic") != 0)
        Rf_error("family must be \"poisson\" or \"logistic\"");
    SEXP out;
    {
        velmar::glm::PoissonFamily pf;
        velmar::glm::LogisticFamily lf;
        velmar::glm::Family &fam = poisson ? static_cast<velmar::glm::Family &>(pf) : lf;
        out = velmar::rapi::run_glm(fam, y, weights, designs, offsets, start, control);
    }
    return out;
}

} // extern "C"
