/*
 *  The trace of a fit's iterates (trace.h): the console lines and the calls
 *  of the R progress function, each inside R_ToplevelExec.
 */
#include <cstddef>
#include <cstring>
#include <string>

#include <R.h>
#include <Rinternals.h>

#include "rapi/trace.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace rapi {

namespace {

// Takes the first element whose name matches exactly. A control that is no list, a list without
// names and an absent name all give R_NilValue, so the constructor needs only to test the type of
// what it gets.
SEXP entry(SEXP list, const char *name) {
    if (TYPEOF(list) != VECSXP) return R_NilValue;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (Rf_isNull(names)) return R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    return R_NilValue;
}

// Holds a pointer to the iterate, not a copy, which is enough because R_ToplevelExec returns
// before report does.
struct Line {
    const glm::Iterate *it;
    int level;
};

void print_iterate(void *data) {
    const Line &l = *static_cast<const Line *>(data);
    const glm::Iterate &it = *l.it;
    Rprintf("iteration %3d  log-likelihood %-17.10g step %-9.3g max|gradient| %.3e\n",
            it.iteration, it.loglik, it.step, it.gradient_max);
    if (l.level >= 2) {
        Rprintf("  coefficients:");
        for (std::size_t j = 0; j < it.p; ++j) Rprintf(" %.8g", it.beta[j]);
        Rprintf("\n");
    }
    // Some consoles buffer their output; flushing shows the line while the fit is still running.
    R_FlushConsole();
}

struct Progress {
    SEXP fun;
    const glm::Iterate *it;
};

// The function is called for its effect and its value is dropped. An R error ends R_ToplevelExec
// with false, which report reads.
void call_progress(void *data) {
    const Progress &p = *static_cast<const Progress *>(data);
    // Each new object is protected because the next allocation may run the garbage collector.
    SEXP i = PROTECT(Rf_ScalarInteger(p.it->iteration));
    SEXP ll = PROTECT(Rf_ScalarReal(p.it->loglik));
    SEXP call = PROTECT(Rf_lang3(p.fun, i, ll));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(3);
}

struct Closing {
    int iterations;
    double loglik, criterion;
    const char *message;
};

void print_closing(void *data) {
    const Closing &c = *static_cast<const Closing *>(data);
    Rprintf("%s after %d iterations: log-likelihood %.10g, gradient %.3e in standard errors\n",
            c.message, c.iterations, c.loglik, c.criterion);
    R_FlushConsole();
}

} // namespace

Tracer::Tracer(SEXP control) {
    SEXP t = entry(control, "trace");
    if ((Rf_isNumeric(t) || Rf_isLogical(t)) && XLENGTH(t) == 1) {
        const double v = Rf_asReal(t);
        // Values are cut to levels 0, 1 and 2: 0.5 gives 0, TRUE and 1.5 give 1, and 5 gives 2. NA
        // fails the comparison and leaves 0.
        if (v >= 1) level_ = v >= 2 ? 2 : 1;
    }
    SEXP p = entry(control, "progress");
    if (Rf_isFunction(p)) progress_ = p;
}

// Static, so that it fits a plain function pointer; self is the Tracer that attach stored as
// report_context.
void Tracer::report(void *self, const glm::Iterate &it) {
    Tracer &t = *static_cast<Tracer *>(self);
    if (t.level_ > 0) {
        Line l{&it, t.level_};
        R_ToplevelExec(print_iterate, &l);
    }
    if (t.progress_ != R_NilValue) {
        Progress p{t.progress_, &it};
        // Only the progress function is dropped after a failure; the console lines go on.
        if (!R_ToplevelExec(call_progress, &p)) t.progress_ = R_NilValue;
    }
}

void Tracer::finish(int iterations, double loglik, double criterion, const char *message) const {
    // A fit with only a progress function gets no closing line.
    if (level_ == 0) return;
    Closing c{iterations, loglik, criterion, message};
    // The result is ignored, since a line that could not be printed changes nothing in the fit.
    R_ToplevelExec(print_closing, &c);
}

} // namespace rapi
} // namespace velmar
