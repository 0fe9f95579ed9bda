/*
 *  The R side of the mixed models (engine/mixed.h): the random-effect design
 *  read from lme4's Zt, Lambdat and Lind (as compressed-column arrays), the
 *  fit or one evaluation of the marginal likelihood over the CMP and
 *  compound families, and the result as an R list.
 *
 *  Arguments: y, weights, designs, offsets as for the fixed-effect fits
 *  (glm_calls.h); re = list(q, zt_p, zt_i, zt_x, lt_p, lt_i, lind, n_theta,
 *  comp), the index vectors 0-based, comp (optional) the linear predictor of
 *  each row of Zt, and optionally structured, the terms of a structured
 *  covariance (read_structured); param the family's code as for its fixed
 *  fit; start = c(beta, theta); control = list(tol, max_iter, n_agq,
 *  eval_only, held: the 1-based positions of parameters held at their start).
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "rapi/calls.h"
#include "rapi/glm_calls.h"
#include "rapi/interrupt.h"
#include "rapi/trace.h"
#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_family.h"
#include "engine/cmp/cmp_geometric_family.h"
#include "engine/glm.h"
#include "engine/glm_zero.h"
#include "engine/gpp/gpp_family.h"
#include "engine/mixed.h"
#include "engine/parallel.h"

#include "boundary/fp_exact.h"

namespace {

namespace mx = velmar::mixed;
namespace gl = velmar::glm;

SEXP list_entry(SEXP list, const char *name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || Rf_isNull(names)) return R_NilValue;
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    return R_NilValue;
}

double control_value(SEXP control, const char *name, double fallback) {
    SEXP v = list_entry(control, name);
    return (Rf_isNumeric(v) || Rf_isLogical(v)) && XLENGTH(v) == 1 ? Rf_asReal(v) : fallback;
}

/* re$structured: NULL, or a list of the structured terms, each list(code,
 * first, nc, groups, first_theta, coords: an nc x dim matrix), first and
 * first_theta 0-based; checked against Lambdat by the engine's map. */
const char *read_structured(SEXP st, mx::RandomDesign &d) {
    if (Rf_isNull(st)) return nullptr;
    if (TYPEOF(st) != VECSXP) return "re$structured must be a list";
    for (R_xlen_t m = 0; m < XLENGTH(st); ++m) {
        SEXP t = VECTOR_ELT(st, m);
        if (TYPEOF(t) != VECSXP) return "re$structured must be a list of lists";
        const double code = control_value(t, "code", -1), first = control_value(t, "first", -1),
                     nc = control_value(t, "nc", -1), groups = control_value(t, "groups", -1),
                     ft = control_value(t, "first_theta", -1);
        if (!(code >= 1 && code <= 6 && code == std::floor(code)) || !(first >= 0 && first < 1e9) ||
            !(nc >= 2 && nc < 1e5) || !(groups >= 1 && groups < 1e9) || !(ft >= 0 && ft < 1e9))
            return "a structured term's code, first, nc, groups or first_theta is out of range";
        mx::CovTerm c;
        c.structure = static_cast<mx::CovStructure>(static_cast<int>(code));
        c.first = static_cast<std::size_t>(first);
        c.nc = static_cast<std::size_t>(nc);
        c.groups = static_cast<std::size_t>(groups);
        c.first_theta = static_cast<std::size_t>(ft);
        SEXP co = list_entry(t, "coords");
        if (!Rf_isNull(co)) {
            if (!Rf_isReal(co) || !Rf_isMatrix(co) || Rf_nrows(co) != static_cast<int>(c.nc))
                return "a structured term's coords must be a double matrix, one row per column";
            c.dim = static_cast<std::size_t>(Rf_ncols(co));
            c.coords.resize(c.nc * c.dim);
            for (std::size_t i = 0; i < c.nc; ++i)
                for (std::size_t k = 0; k < c.dim; ++k) {
                    c.coords[i * c.dim + k] = REAL(co)[k * c.nc + i];
                    if (!std::isfinite(c.coords[i * c.dim + k])) return "a structured term's coords must be finite";
                }
        }
        d.structured.push_back(c);
    }
    mx::LambdaMap check;
    return check.init(d);
}

/* The design's arrays, checked for type and range: false with a message. */
const char *read_design(SEXP re, std::size_t n, mx::RandomDesign &d) {
    if (TYPEOF(re) != VECSXP) return "re must be a list";
    const char *ints[] = {"zt_p", "zt_i", "lt_p", "lt_i", "lind"};
    for (const char *nm : ints)
        if (TYPEOF(list_entry(re, nm)) != INTSXP) return "re's index vectors must be integer";
    if (!Rf_isReal(list_entry(re, "zt_x"))) return "re$zt_x must be double";
    const double q = control_value(re, "q", -1), nt = control_value(re, "n_theta", -1);
    if (!(q >= 1) || !(nt >= 1)) return "re$q and re$n_theta must be positive";
    d.q = static_cast<std::size_t>(q);
    d.n_theta = static_cast<std::size_t>(nt);
    auto ivec = [&](const char *nm) {
        SEXP v = list_entry(re, nm);
        return std::vector<int>(INTEGER(v), INTEGER(v) + XLENGTH(v));
    };
    d.zt_p = ivec("zt_p");
    d.zt_i = ivec("zt_i");
    d.lt_p = ivec("lt_p");
    d.lt_i = ivec("lt_i");
    d.lind = ivec("lind");
    SEXP zx = list_entry(re, "zt_x");
    d.zt_x.assign(REAL(zx), REAL(zx) + XLENGTH(zx));
    if (d.zt_p.size() != n + 1 || d.zt_p[0] != 0 ||
        static_cast<std::size_t>(d.zt_p[n]) != d.zt_i.size() || d.zt_i.size() != d.zt_x.size())
        return "re's Zt does not have one column per observation";
    for (std::size_t i = 0; i < n; ++i)
        if (d.zt_p[i + 1] < d.zt_p[i]) return "re$zt_p must be non-decreasing";
    for (int r : d.zt_i)
        if (r < 0 || static_cast<std::size_t>(r) >= d.q) return "re$zt_i out of range";
    for (double x : d.zt_x)
        if (!std::isfinite(x)) return "re$zt_x must be finite";
    if (d.lt_p.size() != d.q + 1 || d.lt_p[0] != 0 ||
        static_cast<std::size_t>(d.lt_p[d.q]) != d.lt_i.size() || d.lind.size() != d.lt_i.size())
        return "re's Lambdat is not q x q with one theta index per entry";
    for (std::size_t j = 0; j < d.q; ++j) {
        if (d.lt_p[j + 1] < d.lt_p[j]) return "re$lt_p must be non-decreasing";
        for (int k = d.lt_p[j] + 1; k < d.lt_p[j + 1]; ++k)
            if (d.lt_i[k] <= d.lt_i[k - 1]) return "re$lt_i must increase within each column";
    }
    for (int r : d.lt_i)
        if (r < 0 || static_cast<std::size_t>(r) >= d.q) return "re$lt_i out of range";
    for (int r : d.lind)
        if (r < 0 || static_cast<std::size_t>(r) >= d.n_theta) return "re$lind out of range";
    return read_structured(list_entry(re, "structured"), d);
}

/* re$comp, where given: the linear predictor (0 to k_eta - 1) of each row
 * of Zt, an entry of Lambdat joining rows of one predictor. */
const char *read_components(SEXP re, int k_eta, mx::RandomDesign &d) {
    SEXP c = list_entry(re, "comp");
    if (Rf_isNull(c)) return nullptr;
    if (TYPEOF(c) != INTSXP || static_cast<std::size_t>(XLENGTH(c)) != d.q)
        return "re$comp must be an integer vector with one entry per random effect";
    d.comp.assign(INTEGER(c), INTEGER(c) + d.q);
    for (int k : d.comp)
        if (k < 0 || k >= k_eta) return "re$comp must name linear predictors of the model";
    for (std::size_t j = 0; j < d.q; ++j)
        for (int k = d.lt_p[j]; k < d.lt_p[j + 1]; ++k)
            if (d.comp[static_cast<std::size_t>(d.lt_i[k])] != d.comp[j])
                return "re's Lambdat joins random effects of two linear predictors";
    return nullptr;
}

SEXP real_vector(const std::vector<double> &v) {
    SEXP r = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) REAL(r)[i] = v[i];
    UNPROTECT(1);
    return r;
}

SEXP named_list(const std::vector<const char *> &names, const std::vector<SEXP> &values) {
    const R_xlen_t k = static_cast<R_xlen_t>(names.size());
    SEXP r = PROTECT(Rf_allocVector(VECSXP, k));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, k));
    for (R_xlen_t i = 0; i < k; ++i) {
        SET_VECTOR_ELT(r, i, values[static_cast<std::size_t>(i)]);
        SET_STRING_ELT(nm, i, Rf_mkChar(names[static_cast<std::size_t>(i)]));
    }
    Rf_setAttrib(r, R_NamesSymbol, nm);
    UNPROTECT(2);
    return r;
}

/* list(p, i, x): the compressed columns of a symmetric q x q matrix given on
 * a pattern (0-based, as a dgCMatrix holds them). */
SEXP sparse_blocks(const mx::SparseBlocks &m) {
    SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.p.size())));
    SEXP i = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.i.size())));
    for (std::size_t k = 0; k < m.p.size(); ++k) INTEGER(p)[k] = m.p[k];
    for (std::size_t k = 0; k < m.i.size(); ++k) INTEGER(i)[k] = m.i[k];
    SEXP x = PROTECT(real_vector(m.x));
    SEXP out = named_list({"p", "i", "x"}, {p, i, x});
    UNPROTECT(3);
    return out;
}

/* The fit (or, with control$eval_only, one evaluation at start) on family;
 * the problem and design are read by the caller.  Returns list(beta, theta,
 * loglik, gradient, hessian, u, cond_var, iterations, criterion, status,
 * message). */
SEXP run_mixed(gl::Family &family, const gl::Problem &pr, const mx::RandomDesign &d, SEXP start,
               SEXP control, velmar::rapi::Interrupts &checks) {
    const double threads = control_value(control, "threads", 1);
    /* R has checked a whole number from 1 to INT_MAX */
    mx::Model model(family, pr, d, threads >= 1 && threads <= INT_MAX ? static_cast<int>(threads) : 1);
    const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
    model.set_pause(&pause);
    const std::size_t m = model.n_beta() + model.n_theta();
    if (static_cast<std::size_t>(XLENGTH(start)) != m) return R_NilValue;
    const std::vector<double> phi(REAL(start), REAL(start) + m);
    mx::Control ctl;
    const double tol = control_value(control, "tol", ctl.tol);
    if (tol > 0 && std::isfinite(tol)) ctl.tol = tol;
    /* the counts are taken within the range the R functions allow */
    const double max_iter = control_value(control, "max_iter", ctl.max_iter);
    if (max_iter >= 0 && max_iter <= 1e6) ctl.max_iter = static_cast<int>(max_iter);
    const double n_agq = control_value(control, "n_agq", 1);
    ctl.n_agq = n_agq >= 1 && n_agq <= 100 ? static_cast<int>(n_agq) : 1;
    /* control$held: the 1-based positions in start of parameters held there */
    SEXP held = list_entry(control, "held");
    if (TYPEOF(held) == INTSXP && XLENGTH(held) > 0) {
        ctl.held.assign(m, 0);
        for (R_xlen_t k = 0; k < XLENGTH(held); ++k) {
            const int j = INTEGER(held)[k];
            if (j >= 1 && static_cast<std::size_t>(j) <= m) ctl.held[static_cast<std::size_t>(j - 1)] = 1;
        }
    }
    ctl.hook = velmar::rapi::hook_check;
    ctl.hook_context = &checks;
    mx::Result res;
    if (control_value(control, "eval_only", 0) != 0) {
        double v;
        std::vector<double> grad;
        const bool with_grad = control_value(control, "gradient", 1) != 0;
        const bool fine = model.objective(phi.data(), ctl.n_agq, v, with_grad ? &grad : nullptr);
        res.beta.assign(phi.begin(), phi.begin() + static_cast<long>(model.n_beta()));
        res.theta.assign(phi.begin() + static_cast<long>(model.n_beta()), phi.end());
        res.loglik = fine ? v : NA_REAL;
        res.gradient = grad;
        if (fine) {
            res.u = model.modes();
            res.cond_var = model.conditional_variance();
        }
        res.status = fine ? gl::Status::converged : gl::Status::invalid_start;
        res.message = fine ? "evaluated" : "the marginal likelihood is not finite there";
    } else {
        velmar::rapi::Tracer tracer(control);
        tracer.attach(ctl);
        res = mx::fit(model, phi, ctl);
        tracer.finish(res.iterations, res.loglik, res.criterion, res.message.c_str());
    }
    SEXP vals[11];
    vals[0] = PROTECT(real_vector(res.beta));
    vals[1] = PROTECT(real_vector(res.theta));
    vals[2] = PROTECT(Rf_ScalarReal(res.loglik));
    vals[3] = PROTECT(real_vector(res.gradient));
    vals[4] = PROTECT(real_vector(res.hessian));
    if (res.hessian.size() == m * m && m > 0) {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(m);
        Rf_setAttrib(vals[4], R_DimSymbol, dim);
        UNPROTECT(1);
    }
    vals[5] = PROTECT(real_vector(res.u));
    vals[6] = PROTECT(sparse_blocks(res.cond_var));
    vals[7] = PROTECT(Rf_ScalarInteger(res.iterations));
    vals[8] = PROTECT(Rf_ScalarReal(res.criterion));
    vals[9] = PROTECT(Rf_ScalarInteger(static_cast<int>(res.status)));
    vals[10] = PROTECT(Rf_mkString(res.message.c_str()));
    SEXP out = named_list({"beta", "theta", "loglik", "gradient", "hessian", "u", "cond_var",
                           "iterations", "criterion", "status", "message"},
                          std::vector<SEXP>(vals, vals + 11));
    UNPROTECT(11);
    return out;
}

/* Checks shared by both laws; the message is a literal (no C++ object with
 * a destructor exists yet when the caller raises it). */
/* The arguments' shapes, then check_problem on the fixed part with a
 * coefficient vector of its length (start holds the covariance parameters
 * after it); raises R's error on the first fault. */
void check_args(SEXP y, SEXP weights, SEXP designs, SEXP offsets, int k_eta, SEXP start) {
    if (!Rf_isReal(start)) Rf_error("start must be a double vector");
    if (TYPEOF(designs) != VECSXP || XLENGTH(designs) != k_eta)
        Rf_error("designs must be a list with one entry per linear predictor");
    R_xlen_t p = 0;
    for (R_xlen_t k = 0; k < k_eta; ++k) {
        SEXP x = VECTOR_ELT(designs, k);
        p += Rf_isNull(x) ? 1 : (Rf_isMatrix(x) ? Rf_ncols(x) : 0);
    }
    if (XLENGTH(start) <= p) Rf_error("start must hold the coefficients and the covariance parameters");
    SEXP beta = PROTECT(Rf_allocVector(REALSXP, p));
    for (R_xlen_t j = 0; j < p; ++j) REAL(beta)[j] = REAL(start)[j];
    const char *err = velmar::rapi::check_problem(y, weights, designs, offsets, k_eta, beta);
    UNPROTECT(1);
    if (err) Rf_error("%s", err);
}

} // namespace

extern "C" {

/* .Call(E_velmar_cmp_glmm, y, weights, designs, offsets, param, re, start,
 * control): param = c(code, zero) as for velmar_cmp_glm_fit. */
SEXP velmar_cmp_glmm(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP re,
                     SEXP start, SEXP control) {
    if (!Rf_isNumeric(param) || XLENGTH(param) != 2) Rf_error("param must be c(code, zero)");
    const int code = Rf_asInteger(param);
    const int zero = velmar::rapi::zero_code(param, 1);
    if (code < 1 || code > 4 || zero < 0) Rf_error("param must be c(code 1 to 4, zero 0 to 2)");
    const int k_eta = 2 + (zero > 0);
    check_args(y, weights, designs, offsets, k_eta, start);
    SEXP out = R_NilValue;
    const char *derr = nullptr;
    {
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        gl::Problem pr;
        velmar::rapi::read_problem(y, weights, designs, offsets, pr);
        mx::RandomDesign d;
        derr = read_design(re, pr.n, d);
        if (!derr) derr = read_components(re, k_eta, d);
        if (!derr) {
            using gl::ZeroFamily;
            if (code >= 3) {
                gl::GeometricFamily fam(code == 3 ? gl::GeometricFamily::Mean::log_mean
                                                  : gl::GeometricFamily::Mean::log_rate);
                ZeroFamily zi(fam, ZeroFamily::Kind::inflated), hu(fam, ZeroFamily::Kind::hurdle);
                out = run_mixed(velmar::rapi::with_zero(fam, zi, hu, zero), pr, d, start, control,
                                checks);
            } else if (code == 1) {
                gl::CmpMeanFamily fam;
                fam.set_pause(&pause);
                ZeroFamily zi(fam, ZeroFamily::Kind::inflated), hu(fam, ZeroFamily::Kind::hurdle);
                out = run_mixed(velmar::rapi::with_zero(fam, zi, hu, zero), pr, d, start, control,
                                checks);
            } else {
                gl::CmpRateFamily fam;
                fam.set_pause(&pause);
                ZeroFamily zi(fam, ZeroFamily::Kind::inflated), hu(fam, ZeroFamily::Kind::hurdle);
                out = run_mixed(velmar::rapi::with_zero(fam, zi, hu, zero), pr, d, start, control,
                                checks);
            }
        }
    }
    if (derr) Rf_error("%s", derr);
    if (Rf_isNull(out)) Rf_error("start must hold the coefficients and the covariance parameters");
    return out;
}

/* .Call(E_velmar_gpp_glmm, y, weights, designs, offsets, param, re, start,
 * control): param = c(mean, shape, fixed_a, zero) as for velmar_gpp_glm_fit.
 * The family groups rows of equal predictors; the random effects make rows
 * of one group differ, so it is built over a key of each row's fixed
 * predictors and random-effect design. */
SEXP velmar_gpp_glmm(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP re,
                     SEXP start, SEXP control) {
    using gl::GppFamily;
    if (!Rf_isReal(param) || XLENGTH(param) != 4) Rf_error("param must be c(mean, shape, fixed shape, zero)");
    const double *pp = REAL(param);
    const int zero = velmar::rapi::zero_code(param, 3);
    if ((pp[0] != 1 && pp[0] != 2) || (pp[1] != 1 && pp[1] != 2 && pp[1] != 3) || zero < 0 ||
        (pp[1] == 3 && !(pp[2] >= 0 && std::isfinite(pp[2]))))
        Rf_error("param must be c(mean 1 or 2, shape 1, 2 or 3, fixed shape >= 0, zero 0 to 2)");
    const GppFamily::Mean mean = pp[0] == 1 ? GppFamily::Mean::log_mean : GppFamily::Mean::log_theta;
    const GppFamily::ShapeLink shape = pp[1] == 1 ? GppFamily::ShapeLink::log
                                       : pp[1] == 2 ? GppFamily::ShapeLink::identity
                                                    : GppFamily::ShapeLink::fixed;
    const int k_eta = (shape == GppFamily::ShapeLink::fixed ? 2 : 3) + (zero > 0);
    check_args(y, weights, designs, offsets, k_eta, start);
    const double *yy = REAL(y);
    for (R_xlen_t i = 0; i < XLENGTH(y); ++i)
        if (!(yy[i] >= 0 && yy[i] <= velmar::gpp::max_count && yy[i] == std::floor(yy[i])))
            Rf_error("the counts must be whole numbers from 0 to %.0f", velmar::gpp::max_count);
    SEXP out = R_NilValue;
    const char *derr = nullptr;
    {
        velmar::rapi::Interrupts checks;
        const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        gl::Problem pr;
        velmar::rapi::read_problem(y, weights, designs, offsets, pr);
        mx::RandomDesign d;
        derr = read_design(re, pr.n, d);
        if (!derr) derr = read_components(re, k_eta, d);
        if (!derr) {
            /* the grouping key: the mean offset plus a code of the row's
             * random-effect design */
            std::vector<double> key(pr.n, 0.0);
            for (std::size_t i = 0; i < pr.n; ++i) {
                double kx = pr.designs[0].offset ? pr.designs[0].offset[i] : 0.0;
                for (int k = d.zt_p[i]; k < d.zt_p[i + 1]; ++k)
                    kx += 1e3 * (d.zt_i[k] + 1) * (1 + d.zt_x[k] * 0.6180339887498949);
                key[i] = kx;
            }
            gl::Problem keyed = pr;
            keyed.designs[0].offset = key.data();
            GppFamily fam(keyed, mean, shape, pp[2], &pause);
            gl::ZeroFamily zi(fam, gl::ZeroFamily::Kind::inflated),
                hu(fam, gl::ZeroFamily::Kind::hurdle);
            out = run_mixed(velmar::rapi::with_zero(fam, zi, hu, zero), pr, d, start, control,
                            checks);
        }
    }
    if (derr) Rf_error("%s", derr);
    if (Rf_isNull(out)) Rf_error("start must hold the coefficients and the covariance parameters");
    return out;
}

/* .Call(E_velmar_cmp_glmm_par, mean, nu, threads): the CMP law's lambda
 * with mean mean and dispersion nu, and its variance, row by row (the
 * values of exp(cmp_log_lambda_for_mean()) and cmp_moments()), for the
 * finished fit's per-row parameters: list(lambda, var), in the fixed
 * blocks of engine/parallel.h on threads threads. */
SEXP velmar_cmp_glmm_par(SEXP mean, SEXP nu, SEXP threads) {
    if (!Rf_isReal(mean) || !Rf_isReal(nu) || XLENGTH(mean) != XLENGTH(nu))
        Rf_error("mean and nu must be double vectors of one length");
    const int n_threads = velmar::rapi::threads_arg(threads);
    const std::size_t n = static_cast<std::size_t>(XLENGTH(mean));
    SEXP lambda = PROTECT(Rf_allocVector(REALSXP, XLENGTH(mean)));
    SEXP var = PROTECT(Rf_allocVector(REALSXP, XLENGTH(mean)));
    SEXP out = named_list({"lambda", "var"}, {lambda, var});
    PROTECT(out);
    const double *mu = REAL(mean), *nv = REAL(nu);
    double *la = REAL(lambda), *va = REAL(var);
    bool whole;
    {
        namespace par = velmar::par;
        velmar::rapi::Interrupts checks;
        const par::Pause pause = velmar::rapi::interrupt_pause(&checks);
        const std::size_t nb = par::blocks_of(n);
        whole = par::for_blocks(&pause, nb, par::workers_for(nb, n_threads), [&](std::size_t b, int) {
            const std::size_t first = b * par::block_size;
            const std::size_t len = std::min(n, first + par::block_size) - first;
            std::vector<double> log_lambda(len);
            std::vector<velmar::cmp::Moments> m(len);
            for (std::size_t k = 0; k < len; ++k)
                log_lambda[k] = velmar::cmp::log_lambda_for_mean(mu[first + k], nv[first + k]);
            velmar::cmp::moments(len, log_lambda.data(), nv + first, m.data());
            for (std::size_t k = 0; k < len; ++k) {
                la[first + k] = std::exp(log_lambda[k]);
                va[first + k] = m[k].var;
            }
        });
    }
    UNPROTECT(3);
    if (!whole) Rf_error("the per-row parameters could not be formed");
    return out;
}

} // extern "C"
