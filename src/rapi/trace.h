/*
 *  Reports of a fit's iterates as the fit runs (glm::Control::report,
 *  mixed::Control::report): a line per iterate on R's console, and a
 *  progress indicator moved by an R function, both asked for in the fit's
 *  control list:
 *
 *      trace     0 (or absent) none; 1 a line per iterate with its
 *                log-likelihood, step and largest gradient component,
 *                and a closing line with the fitter's verdict; 2 adds the
 *                coefficients of each iterate;
 *      progress  NULL, or an R function(iteration, loglik) (a progress bar
 *                of the R side, R/progress.R).
 *
 *  The reports are made on the thread that runs the fit, R's main thread,
 *  between the fitter's passes; every call into R runs inside
 *  R_ToplevelExec, so that no R error or jump leaves through the C++
 *  frames of the fit (a progress function that fails is not called again).
 *  Nothing is asked of R where both are off.
 */
#ifndef VELMAR_RAPI_TRACE_H
#define VELMAR_RAPI_TRACE_H

#include <Rinternals.h>

#include "engine/glm.h"

namespace velmar {
namespace rapi {

class Tracer {
public:
    /* From the fit's control list (protected by the caller for the fit). */
    explicit Tracer(SEXP control);
    bool active() const { return level_ > 0 || progress_ != R_NilValue; }
    /* Sets report and report_context of a fitter's control where active. */
    template <class Control>
    void attach(Control &ctl) {
        if (!active()) return;
        ctl.report = &Tracer::report;
        ctl.report_context = this;
    }
    /* The closing line of the trace: the fitter's verdict. */
    void finish(int iterations, double loglik, double criterion, const char *message) const;

private:
    static void report(void *self, const glm::Iterate &it);
    int level_ = 0;
    SEXP progress_ = R_NilValue;
};

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_TRACE_H */
