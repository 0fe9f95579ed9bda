/*
 *  The shared driver of the Newton fitter (glm_calls.h) and its registered
 *  routine of the fitter's constants; each law's regression routines (in
 *  its own bridge file) hand their family to run_glm or eval_glm.  Arguments are checked for type
 *  and length here, since a wrong length would read past R's vectors; the R
 *  functions check everything a user can get wrong, with friendlier messages.
 *  The fit runs entirely in C++; at every iteration and between the blocks
 *  of its passes (and, through the family, inside the law's long sums) a
 *  pending user interrupt or time limit leaves by the bridge's guard
 *  (rapi/interrupt.h): the caller sees R's own condition once the fit's C++
 *  objects are gone.
 */
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "rapi/calls.h"
#include "rapi/glm_calls.h"
#include "rapi/interrupt.h"
#include "rapi/trace.h"
#include "engine/glm.h"
#include "engine/glm_zero.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace rapi {

namespace {

std::size_t n_coef(const glm::Problem &pr) {
    std::size_t p = 0;
    for (const glm::Design &d : pr.designs) p += d.p;
    return p;
}

double control_value(SEXP control, const char *name, double fallback) {
    if (TYPEOF(control) != VECSXP) return fallback;
    SEXP names = Rf_getAttrib(control, R_NamesSymbol);
    if (Rf_isNull(names)) return fallback;
    for (R_xlen_t i = 0; i < XLENGTH(control); ++i) {
        if (std::string(CHAR(STRING_ELT(names, i))) == name) {
            SEXP v = VECTOR_ELT(control, i);
            if (Rf_isNumeric(v) && XLENGTH(v) == 1) return Rf_asReal(v);
        }
    }
    return fallback;
}

SEXP real_vector(const std::vector<double> &v) {
    SEXP r = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) REAL(r)[i] = v[i];
    UNPROTECT(1);
    return r;
}

SEXP real_matrix(const std::vector<double> &v, std::size_t p) {
    SEXP r = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(p)));
    for (std::size_t i = 0; i < p * p && i < v.size(); ++i) REAL(r)[i] = v[i];
    if (v.size() < p * p)
        for (std::size_t i = v.size(); i < p * p; ++i) REAL(r)[i] = NA_REAL;
    UNPROTECT(1);
    return r;
}

SEXP named_list(const std::vector<const char *> &names, const std::vector<SEXP> &values) {
    const R_xlen_t k = static_cast<R_xlen_t>(names.size());
    SEXP r = PROTECT(Rf_allocVector(VECSXP, k));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
    for (R_xlen_t i = 0; i < k; ++i) {
        SET_VECTOR_ELT(r, i, values[i]);
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(r, R_NamesSymbol, nm);
    UNPROTECT(2);
    return r;
}

/* The control list as the fitter takes it, with checks (which must outlive
 * the fit) at every iteration and between the blocks of its passes. */
glm::Control control_of(SEXP control, Interrupts *checks) {
    glm::Control ctl;
    ctl.tol = control_value(control, "tol", ctl.tol);
    ctl.max_iter = static_cast<int>(control_value(control, "max_iter", ctl.max_iter));
    ctl.max_halving = static_cast<int>(control_value(control, "max_halving", ctl.max_halving));
    ctl.threads = static_cast<int>(control_value(control, "threads", ctl.threads));
    if (ctl.threads < 1) ctl.threads = 1;
    ctl.hook = hook_check;
    ctl.hook_context = checks;
    ctl.pause = interrupt_pause(checks);
    return ctl;
}

/* The sums of a sharded fit, from an R function f(beta, order) evaluated on
 * the main thread (where the fit runs): it asks each shard for its sums and
 * adds them in shard order, returning list(loglik, gradient, hessian) with
 * loglik NA where some observation is outside the domain.  An R error or
 * interrupt there (a shard that fails, a worker lost, a time limit) ends
 * the fit with R's own condition, raised again once the fit's C++ objects
 * are gone (eval_protected); a malformed result ends it with an error. */
class CallbackEvaluator : public glm::Evaluator {
public:
    CallbackEvaluator(SEXP fun, std::size_t p) : fun_(fun), p_(p) {}
    std::size_t n_coef() const override { return p_; }
    bool evaluate(const double *beta, int order, double &loglik, std::vector<double> &gradient,
                  std::vector<double> &hessian) override {
        SEXP b = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p_)));
        for (std::size_t j = 0; j < p_; ++j) REAL(b)[j] = beta[j];
        SEXP o = PROTECT(Rf_ScalarInteger(order));
        SEXP call = PROTECT(Rf_lang3(fun_, b, o));
        SEXP r = PROTECT(eval_protected(call, R_GlobalEnv));
        const R_xlen_t p = static_cast<R_xlen_t>(p_);
        SEXP ll = TYPEOF(r) == VECSXP && XLENGTH(r) == 3 ? VECTOR_ELT(r, 0) : R_NilValue;
        SEXP g = TYPEOF(r) == VECSXP && XLENGTH(r) == 3 ? VECTOR_ELT(r, 1) : R_NilValue;
        SEXP h = TYPEOF(r) == VECSXP && XLENGTH(r) == 3 ? VECTOR_ELT(r, 2) : R_NilValue;
        if (!Rf_isReal(ll) || XLENGTH(ll) != 1 || !Rf_isReal(g) || XLENGTH(g) != p ||
            !Rf_isReal(h) || XLENGTH(h) != p * p)
            fail("the shards' sums must be list(loglik, gradient, hessian) with one entry "
                 "per coefficient");
        loglik = REAL(ll)[0];
        gradient.assign(REAL(g), REAL(g) + p);
        hessian.assign(REAL(h), REAL(h) + p * p);
        UNPROTECT(4);
        if (!std::isfinite(loglik)) return false;
        if (order < 2) return true;
        for (double v : gradient) if (!std::isfinite(v)) return false;
        for (double v : hessian) if (!std::isfinite(v)) return false;
        return true;
    }

private:
    SEXP fun_;
    std::size_t p_;
};

/* The fit's result as an R list (run_glm), extras appended by name. */
SEXP result_list(const glm::Result &res, const std::vector<std::string> &enames,
                 const std::vector<SEXP> &evalues) {
    const std::size_t p = res.beta.size();
    const int k = 8 + static_cast<int>(enames.size());
    std::vector<const char *> names = {"coefficients", "loglik", "gradient", "hessian",
                                       "iterations", "criterion", "status", "message"};
    std::vector<SEXP> vals(k);
    vals[0] = PROTECT(real_vector(res.beta));
    vals[1] = PROTECT(Rf_ScalarReal(res.loglik));
    vals[2] = PROTECT(real_vector(res.gradient));
    vals[3] = PROTECT(real_matrix(res.hessian, p));
    vals[4] = PROTECT(Rf_ScalarInteger(res.iterations));
    vals[5] = PROTECT(Rf_ScalarReal(res.criterion));
    vals[6] = PROTECT(Rf_ScalarInteger(static_cast<int>(res.status)));
    vals[7] = PROTECT(Rf_mkString(res.message.c_str()));
    for (std::size_t e = 0; e < enames.size(); ++e) {
        names.push_back(enames[e].c_str());
        vals[8 + e] = PROTECT(evalues[e]);
    }
    SEXP out = named_list(names, vals);
    UNPROTECT(k);
    return out;
}

} // namespace

int zero_code(SEXP param, R_xlen_t at) {
    if (!Rf_isNumeric(param) || XLENGTH(param) <= at) return -1;
    const double c = TYPEOF(param) == REALSXP ? REAL(param)[at]
                     : INTEGER(param)[at] == NA_INTEGER ? NAN : INTEGER(param)[at];
    return (c == 0 || c == 1 || c == 2) ? static_cast<int>(c) : -1;
}

glm::Family &with_zero(glm::Family &base, glm::ZeroFamily &inflated, glm::ZeroFamily &hurdle,
                       int zero) {
    if (zero == 1) return inflated;
    if (zero == 2) return hurdle;
    return base;
}

const char *check_problem(SEXP y, SEXP weights, SEXP designs, SEXP offsets, int k_eta,
                          SEXP beta) {
    if (!Rf_isReal(y)) return "y must be a double vector";
    const R_xlen_t n = XLENGTH(y);
    if (!Rf_isNull(weights) && (!Rf_isReal(weights) || XLENGTH(weights) != n))
        return "weights must be a double vector as long as y";
    if (TYPEOF(designs) != VECSXP || TYPEOF(offsets) != VECSXP ||
        XLENGTH(designs) != XLENGTH(offsets) || XLENGTH(designs) != k_eta)
        return "designs and offsets must be lists with one entry per linear predictor";
    R_xlen_t p = 0;
    for (R_xlen_t k = 0; k < k_eta; ++k) {
        SEXP x = VECTOR_ELT(designs, k), o = VECTOR_ELT(offsets, k);
        if (Rf_isNull(x)) {
            p += 1;
        } else {
            if (!Rf_isReal(x) || !Rf_isMatrix(x) || Rf_nrows(x) != n)
                return "each design must be a double matrix with one row per observation";
            p += Rf_ncols(x);
        }
        if (!Rf_isNull(o) && (!Rf_isReal(o) || XLENGTH(o) != n))
            return "each offset must be a double vector as long as y";
    }
    if (!Rf_isReal(beta) || XLENGTH(beta) != p)
        return "the coefficient vector must be a double vector with one entry per column";
    return nullptr;
}

void read_problem(SEXP y, SEXP weights, SEXP designs, SEXP offsets, glm::Problem &pr) {
    pr.n = static_cast<std::size_t>(XLENGTH(y));
    pr.y = REAL(y);
    pr.weights = Rf_isNull(weights) ? nullptr : REAL(weights);
    pr.designs.clear();
    for (R_xlen_t k = 0; k < XLENGTH(designs); ++k) {
        glm::Design d;
        SEXP x = VECTOR_ELT(designs, k), o = VECTOR_ELT(offsets, k);
        if (!Rf_isNull(x)) {
            d.x = REAL(x);
            d.p = static_cast<std::size_t>(Rf_ncols(x));
        }
        if (!Rf_isNull(o)) d.offset = REAL(o);
        pr.designs.push_back(d);
    }
}

SEXP run_glm(glm::Family &family, SEXP y, SEXP weights, SEXP designs, SEXP offsets,
             SEXP start, SEXP control, FitExtras *extras, Interrupts *checks) {
    const char *err = check_problem(y, weights, designs, offsets, family.n_eta(), start);
    if (err) fail("%s", err);
    SEXP out;
    {
        /* the fit's C++ objects live in this block */
        Interrupts own;
        glm::Problem pr;
        read_problem(y, weights, designs, offsets, pr);
        glm::Control ctl = control_of(control, checks ? checks : &own);
        Tracer tracer(control);
        tracer.attach(ctl);
        const std::vector<double> beta0(REAL(start), REAL(start) + XLENGTH(start));
        glm::Result res = glm::fit(family, pr, beta0, ctl);
        tracer.finish(res.iterations, res.loglik, res.criterion, res.message.c_str());
        const bool interrupted = res.status == glm::Status::interrupted;
        std::vector<std::string> enames;
        std::vector<SEXP> evalues;
        if (extras && !interrupted) extras->collect(family, pr, res, enames, evalues);
        out = result_list(res, enames, evalues);
    }
    return out;
}

SEXP eval_glm(glm::Family &family, SEXP y, SEXP weights, SEXP designs, SEXP offsets,
              SEXP beta) {
    const char *err = check_problem(y, weights, designs, offsets, family.n_eta(), beta);
    if (err) fail("%s", err);
    glm::Problem pr;
    read_problem(y, weights, designs, offsets, pr);
    const std::size_t p = n_coef(pr);
    double ll = 0;
    std::vector<double> gr, h;
    const bool fine = glm::evaluate(family, pr, REAL(beta), 2, ll, gr, h);
    /* the same pass per observation: the family's caches hold its values */
    std::vector<double> ll_i, sc, hs;
    glm::observation_scores(family, pr, REAL(beta), ll_i, sc, 1, &hs);
    const std::size_t k_eta = pr.designs.size();
    SEXP vals[6];
    vals[0] = PROTECT(Rf_ScalarReal(fine ? ll : NA_REAL));
    vals[1] = PROTECT(real_vector(gr));
    vals[2] = PROTECT(real_matrix(h, p));
    vals[3] = PROTECT(real_vector(ll_i));
    vals[4] = PROTECT(real_vector(sc));
    vals[5] = PROTECT(real_vector(hs));
    if (pr.n <= static_cast<std::size_t>(INT_MAX)) {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = static_cast<int>(pr.n);
        INTEGER(dim)[1] = static_cast<int>(k_eta);
        Rf_setAttrib(vals[4], R_DimSymbol, dim);
        SEXP dim2 = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim2)[0] = static_cast<int>(pr.n);
        INTEGER(dim2)[1] = static_cast<int>(k_eta * k_eta);
        Rf_setAttrib(vals[5], R_DimSymbol, dim2);
        UNPROTECT(2);
    }
    SEXP out = named_list({"loglik", "gradient", "hessian", "loglik_obs", "scores", "hessians"},
                          std::vector<SEXP>(vals, vals + 6));
    UNPROTECT(6);
    return out;
}

int threads_arg(SEXP t)
{
    if (TYPEOF(t) != REALSXP || XLENGTH(t) != 1 || !(REAL(t)[0] >= 1) || REAL(t)[0] > INT_MAX)
        Rf_error("'threads' must be a single positive whole number");
    return static_cast<int>(REAL(t)[0]);
}

SEXP sums_glm(glm::Family &family, SEXP y, SEXP weights, SEXP designs, SEXP offsets,
              SEXP beta, int threads) {
    const char *err = check_problem(y, weights, designs, offsets, family.n_eta(), beta);
    if (err) fail("%s", err);
    glm::Problem pr;
    read_problem(y, weights, designs, offsets, pr);
    const std::size_t p = n_coef(pr);
    double ll = 0;
    std::vector<double> gr, h;
    const bool fine = glm::evaluate(family, pr, REAL(beta), 2, ll, gr, h, threads);
    SEXP vals[3];
    vals[0] = PROTECT(Rf_ScalarReal(fine ? ll : NA_REAL));
    vals[1] = PROTECT(real_vector(gr));
    vals[2] = PROTECT(real_matrix(h, p));
    SEXP out = named_list({"loglik", "gradient", "hessian"}, std::vector<SEXP>(vals, vals + 3));
    UNPROTECT(3);
    return out;
}

} // namespace rapi
} // namespace velmar

extern "C" {

/* .Call(E_velmar_glm_fitter): the fitter's status codes, named by their
 * keys, and its control defaults, list(status, control = list(tol,
 * max_iter, max_halving)), so that R restates neither. */
SEXP velmar_glm_fitter(void) {
    using namespace velmar::glm;
    const int k = static_cast<int>(sizeof all_statuses / sizeof all_statuses[0]);
    SEXP status = PROTECT(Rf_allocVector(INTSXP, k));
    SEXP keys = PROTECT(Rf_allocVector(STRSXP, k));
    for (int i = 0; i < k; ++i) {
        INTEGER(status)[i] = static_cast<int>(all_statuses[i]);
        SET_STRING_ELT(keys, i, Rf_mkChar(status_key(all_statuses[i])));
    }
    Rf_setAttrib(status, R_NamesSymbol, keys);
    const Control d;
    SEXP tol = PROTECT(Rf_ScalarReal(d.tol));
    SEXP max_iter = PROTECT(Rf_ScalarReal(d.max_iter));
    SEXP max_halving = PROTECT(Rf_ScalarReal(d.max_halving));
    SEXP control = PROTECT(velmar::rapi::named_list({"tol", "max_iter", "max_halving"},
                                                    {tol, max_iter, max_halving}));
    SEXP out = velmar::rapi::named_list({"status", "control"}, {status, control});
    UNPROTECT(6);
    return out;
}


/* .Call(E_velmar_glm_shard_fit, f, start, control): the Newton fit whose
 * sums at each iterate are f(beta, order), an R function over the shards
 * (CallbackEvaluator); the result is run_glm's list. */
SEXP velmar_glm_shard_fit(SEXP fun, SEXP start, SEXP control) {
    if (!Rf_isFunction(fun)) Rf_error("f must be a function");
    if (!Rf_isReal(start)) Rf_error("start must be a double vector");
    velmar::rapi::Interrupts checks;
    velmar::rapi::CallbackEvaluator ev(fun, static_cast<std::size_t>(XLENGTH(start)));
    velmar::glm::Control ctl = velmar::rapi::control_of(control, &checks);
    velmar::rapi::Tracer tracer(control);
    tracer.attach(ctl);
    const std::vector<double> beta0(REAL(start), REAL(start) + XLENGTH(start));
    const velmar::glm::Result res = velmar::glm::fit(ev, beta0, ctl);
    tracer.finish(res.iterations, res.loglik, res.criterion, res.message.c_str());
    return velmar::rapi::result_list(res, {}, {});
}

} // extern "C"
