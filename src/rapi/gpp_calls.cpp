/*
 *  Registered routines of the compound Poisson law: its log-probabilities by
 *  the library's recursion (in blocks of outputs, with a check for a user
 *  interrupt between blocks), the largest count any of its recursions is run
 *  to, a bound on its upper tail, the frequency-weighted log-likelihood of a
 *  sample with its exact gradient and Hessian, the regression fit and its
 *  evaluation on the Newton fitter (through the driver in glm_calls.cpp)
 *  with the family of gpp_family.h, per-row log-probabilities for given
 *  parameters by the recursion, single log-probabilities at any count
 *  (gpp_saddle.h), and last the plain law's density and distribution
 *  function in one threaded pass over recycled arguments (gpp_dist.h).
 *
 *  Arguments are checked for type and length before any C++ object with a
 *  destructor exists, so that Rf_error may leave the routine; the R
 *  functions check what a user can get wrong.  Counts beyond
 *  gpp::recursion_max_count (gpp_log_probs.h) are refused by the recursions
 *  (the fits take them by inversion, gpp_family.h);
 *  single probabilities (gpp_saddle.h) are given up to gpp::max_count.
 *  Every recursion checks for a user interrupt between its blocks
 *  (interrupt.h), and a table that cannot be allocated is an R error.  Each fit and evaluation reports the number of
 *  recursions it ran as the attribute "recursions".
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "rapi/calls.h"
#include "rapi/factor.h"
#include "engine/glm.h"
#include "rapi/glm_calls.h"
#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_family.h"
#include "engine/glm_zero.h"
#include "engine/gpp/gpp_log_probs.h"
#include "engine/gpp/gpp_tail.h"
#include "engine/gpp/gpp_saddle.h"
#include "engine/gpp/gpp_dist.h"
#include "engine/gpp/gpp_dist_table.h"
#include "engine/parallel.h"
#include "rapi/interrupt.h"
#include "rapi/law_pass.h"

#include "boundary/fp_exact.h"

using velmar::rapi::threads_arg;

namespace {

using velmar::glm::GppFamily;

using velmar::gpp::recursion_max_count;

const char *counts_message = "y must be a double vector of whole counts from 0 to %.0f";

bool counts_ok(SEXP y, double limit = recursion_max_count)
{
    if (!Rf_isReal(y))
        return false;
    const double *v = REAL(y);
    for (R_xlen_t i = 0; i < XLENGTH(y); i++)
        if (!(v[i] >= 0) || v[i] > limit || v[i] != std::floor(v[i]))
            return false;
    return true;
}

/* Runs work(), an allocation that fails there named as the recursion's
 * tables: the bridge's guard raises it once the C++ frames are gone, and
 * lets R's jumps (an interrupt, a time limit) through (rapi/interrupt.h). */
template <class Work>
void naming_tables(Work work)
{
    try {
        work();
    } catch (const std::bad_alloc &) {
        throw velmar::rapi::Failure("cannot allocate the tables of the compound law's recursion");
    }
}

/* One log-probability; false where the recursion's tables could not be
 * allocated. */
bool log_prob_row(double y, double theta, double a, double b, double &out) noexcept
{
    try {
        out = velmar::gpp::log_prob(y, theta, a, b);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool scalar_real(SEXP x)
{
    return Rf_isReal(x) && XLENGTH(x) == 1;
}

/* The regression driver's checks, the response being whole counts (the
 * family takes large ones by inversion). */
const char *check_problem(SEXP y, SEXP weights, SEXP designs, SEXP offsets, int k_eta, SEXP beta)
{
    if (!counts_ok(y, velmar::gpp::max_count))
        return "y must be a double vector of whole counts";
    return velmar::rapi::check_problem(y, weights, designs, offsets, k_eta, beta);
}

/* param = c(mean, shape, fixed a[, zero]): mean 1 log E[N], 2 log theta;
 * shape 1 log a, 2 a, 3 a held at the fixed value; zero 0 none, 1 zero
 * inflation, 2 hurdle (a last linear predictor, logit pi) */
bool read_param(SEXP param, GppFamily::Mean &mean, GppFamily::ShapeLink &shape, double &fixed_a,
                int &zero)
{
    if (!Rf_isReal(param) || (XLENGTH(param) != 3 && XLENGTH(param) != 4))
        return false;
    zero = XLENGTH(param) == 4 ? velmar::rapi::zero_code(param, 3) : 0;
    if (zero < 0)
        return false;
    const double *p = REAL(param);
    if (p[0] == 1)
        mean = GppFamily::Mean::log_mean;
    else if (p[0] == 2)
        mean = GppFamily::Mean::log_theta;
    else
        return false;
    if (p[1] == 1)
        shape = GppFamily::ShapeLink::log;
    else if (p[1] == 2)
        shape = GppFamily::ShapeLink::identity;
    else if (p[1] == 3)
        shape = GppFamily::ShapeLink::fixed;
    else
        return false;
    fixed_a = p[2];
    return !(shape == GppFamily::ShapeLink::fixed && !(fixed_a >= 0 && std::isfinite(fixed_a)));
}

void check_glm_args(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP beta,
                    GppFamily::Mean &mean, GppFamily::ShapeLink &shape, double &fixed_a,
                    int &zero)
{
    if (!read_param(param, mean, shape, fixed_a, zero))
        Rf_error("param must be c(mean 1 or 2, shape 1, 2 or 3, fixed shape >= 0, zero model "
                 "0, 1 or 2)");
    const char *err = check_problem(y, weights, designs, offsets,
                                    (shape == GppFamily::ShapeLink::fixed ? 2 : 3) + (zero > 0),
                                    beta);
    if (err)
        Rf_error("%s", err);
}

/* control$threads of a fit's control list (1 where it is absent). */
int control_threads(SEXP control)
{
    SEXP names = Rf_getAttrib(control, R_NamesSymbol);
    if (TYPEOF(control) != VECSXP || TYPEOF(names) != STRSXP)
        return 1;
    for (R_xlen_t i = 0; i < XLENGTH(control); i++) {
        SEXP v = VECTOR_ELT(control, i);
        if (std::strcmp(CHAR(STRING_ELT(names, i)), "threads") == 0 && Rf_isNumeric(v) &&
            XLENGTH(v) == 1) {
            const double t = Rf_asReal(v);
            return t >= 1 && t <= 1024 ? (int) t : 1;
        }
    }
    return 1;
}

/* The fit or the evaluation (drive: run_glm or eval_glm with the family and
 * the last argument bound) on the family built over the data, which groups
 * its equal rows, its groups' single counts on threads threads; the numbers
 * of recursions and groups as attributes. */
template <class Drive>
SEXP on_family(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP beta,
               Drive drive, int threads = 1)
{
    GppFamily::Mean mean;
    GppFamily::ShapeLink shape;
    double fixed_a;
    int zero;
    check_glm_args(y, weights, designs, offsets, param, beta, mean, shape, fixed_a, zero);
    SEXP res = R_NilValue;
    double recursions = 0, groups = 0;
    velmar::rapi::Interrupts checks;
    naming_tables([&]() {
        velmar::glm::Problem pr;
        velmar::rapi::read_problem(y, weights, designs, offsets, pr);
        const velmar::gpp::Pause pause = velmar::rapi::interrupt_pause(&checks);
        GppFamily fam(pr, mean, shape, fixed_a, &pause);
        fam.set_threads(threads);
        velmar::glm::ZeroFamily zi(fam, velmar::glm::ZeroFamily::Kind::inflated),
            hu(fam, velmar::glm::ZeroFamily::Kind::hurdle);
        res = drive(velmar::rapi::with_zero(fam, zi, hu, zero), &checks);
        recursions = (double) fam.recursions();
        groups = (double) fam.groups();
    });
    PROTECT(res);
    Rf_setAttrib(res, Rf_install("recursions"), Rf_ScalarReal(recursions));
    Rf_setAttrib(res, Rf_install("groups"), Rf_ScalarReal(groups));
    UNPROTECT(1);
    return res;
}

} // namespace

extern "C" {

SEXP velmar_gpp_log_probs(SEXP n, SEXP theta, SEXP a, SEXP b)
{
    if (!scalar_real(n) || !(REAL(n)[0] >= 0) || REAL(n)[0] > recursion_max_count + 1 ||
        REAL(n)[0] != std::floor(REAL(n)[0]))
        Rf_error("n must be a whole number from 0 to %.0f", recursion_max_count + 1);
    if (!scalar_real(theta) || !scalar_real(a) || !scalar_real(b))
        Rf_error("theta, a and b must be single doubles");
    const int nn = (int) REAL(n)[0];
    const double th = REAL(theta)[0];
    /* the outputs and the terms in R's memory: no C++ object lives here, so
     * the interrupt check may leave at any block, and an allocation that
     * fails is R's error */
    SEXP res = PROTECT(Rf_allocVector(REALSXP, nn));
    if (nn > 0) {
        SEXP work = PROTECT(Rf_allocVector(REALSXP, nn - 1));
        double *out = REAL(res);
        const double *terms = REAL(work);
        velmar::gpp::log_probs_start(nn, th, REAL(a)[0], REAL(b)[0], REAL(work), out);
        for (int from = 1; from < nn;) {
            const int to = velmar::gpp::log_probs_block_end(nn, from);
            velmar::gpp::log_probs_block(nn, th, terms, out, from, to);
            from = to;
            if (from < nn)
                velmar::rapi::check_interrupt();
        }
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return res;
}

/* The engine's kind of each parameter set (gpp::kind) of double vectors of
 * one length, as a factor whose levels are the names of gpp::Kind, in its
 * order. */
SEXP velmar_gpp_kind(SEXP theta, SEXP a, SEXP b)
{
    if (!Rf_isReal(theta) || !Rf_isReal(a) || !Rf_isReal(b) || XLENGTH(a) != XLENGTH(theta) ||
        XLENGTH(b) != XLENGTH(theta))
        Rf_error("theta, a and b must be double vectors of one length");
    const R_xlen_t n = XLENGTH(theta);
    const char *levels[] = {"missing", "invalid", "point0", "infinite", "regular"};
    const int n_levels = static_cast<int>(sizeof levels / sizeof levels[0]);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    const double *th = REAL(theta), *aa = REAL(a), *bb = REAL(b);
    for (R_xlen_t i = 0; i < n; ++i)
        INTEGER(out)[i] = static_cast<int>(velmar::gpp::kind(th[i], aa[i], bb[i])) + 1;
    velmar::rapi::as_factor(out, levels, n_levels);
    UNPROTECT(1);
    return out;
}

SEXP velmar_gpp_max_count(void)
{
    return Rf_ScalarReal(velmar::gpp::max_count);
}

SEXP velmar_gpp_recursion_max_count(void)
{
    return Rf_ScalarReal(recursion_max_count);
}

/* log P(N = y) row by row (gpp_saddle.h) for regular parameter sets; NaN
 * where the law is not evaluated to full accuracy.  Nothing with a
 * destructor lives in this frame, so the interrupt check may leave it. */
SEXP velmar_gpp_log_prob(SEXP y, SEXP theta, SEXP a, SEXP b)
{
    if (!Rf_isReal(y) || !Rf_isReal(theta) || !Rf_isReal(a) || !Rf_isReal(b) ||
        XLENGTH(theta) != XLENGTH(y) || XLENGTH(a) != XLENGTH(y) || XLENGTH(b) != XLENGTH(y))
        Rf_error("y, theta, a and b must be double vectors of the same length");
    const R_xlen_t n = XLENGTH(y);
    const double *yy = REAL(y), *th = REAL(theta), *aa = REAL(a), *bb = REAL(b);
    for (R_xlen_t i = 0; i < n; i++)
        if (!(yy[i] >= 0) || yy[i] > velmar::gpp::max_count || yy[i] != std::floor(yy[i]))
            Rf_error("y must hold whole counts from 0 to %.0f", velmar::gpp::max_count);
    SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
    double *out = REAL(res);
    bool short_of_memory = false;
    for (R_xlen_t i = 0; i < n && !short_of_memory; i++) {
        if (i % 1024 == 1023)
            velmar::rapi::check_interrupt();
        short_of_memory = !log_prob_row(yy[i], th[i], aa[i], bb[i], out[i]);
    }
    if (short_of_memory)
        Rf_error("cannot allocate the tables of the compound law's recursion");
    UNPROTECT(1);
    return res;
}

/* log P(N <= k) (upper FALSE) or log P(N > k) row by row by inversion
 * (gpp_saddle.h) for regular parameter sets; NaN where it is not accurate. */
SEXP velmar_gpp_log_tail(SEXP k, SEXP theta, SEXP a, SEXP b, SEXP upper)
{
    if (!Rf_isReal(k) || !Rf_isReal(theta) || !Rf_isReal(a) || !Rf_isReal(b) ||
        XLENGTH(theta) != XLENGTH(k) || XLENGTH(a) != XLENGTH(k) || XLENGTH(b) != XLENGTH(k))
        Rf_error("k, theta, a and b must be double vectors of the same length");
    if (!Rf_isLogical(upper) || XLENGTH(upper) != 1 || LOGICAL(upper)[0] == NA_LOGICAL)
        Rf_error("upper must be TRUE or FALSE");
    const R_xlen_t n = XLENGTH(k);
    const double *kk = REAL(k), *th = REAL(theta), *aa = REAL(a), *bb = REAL(b);
    for (R_xlen_t i = 0; i < n; i++)
        if (!(kk[i] >= 0) || kk[i] > velmar::gpp::max_count || kk[i] != std::floor(kk[i]))
            Rf_error("k must hold whole counts from 0 to %.0f", velmar::gpp::max_count);
    const bool up = LOGICAL(upper)[0] != 0;
    SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
    double *out = REAL(res);
    for (R_xlen_t i = 0; i < n; i++) {
        if (i % 256 == 255)
            velmar::rapi::check_interrupt();
        out[i] = velmar::gpp::log_tail(kk[i], th[i], aa[i], bb[i], up);
    }
    UNPROTECT(1);
    return res;
}

SEXP velmar_gpp_log_tail_bound(SEXP k, SEXP theta, SEXP a, SEXP b)
{
    if (!Rf_isReal(k) || !Rf_isReal(theta) || !Rf_isReal(a) || !Rf_isReal(b) ||
        XLENGTH(theta) != XLENGTH(k) || XLENGTH(a) != XLENGTH(k) || XLENGTH(b) != XLENGTH(k))
        Rf_error("k, theta, a and b must be double vectors of the same length");
    const R_xlen_t n = XLENGTH(k);
    SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
    for (R_xlen_t i = 0; i < n; i++)
        REAL(res)[i] = velmar::gpp::log_upper_tail_bound(REAL(k)[i], REAL(theta)[i], REAL(a)[i],
                                                         REAL(b)[i]);
    UNPROTECT(1);
    return res;
}

SEXP velmar_gpp_loglik(SEXP y, SEXP w, SEXP par, SEXP order, SEXP log_shape)
{
    if (!counts_ok(y))
        Rf_error(counts_message, recursion_max_count);
    if (!Rf_isReal(w) || XLENGTH(w) != XLENGTH(y))
        Rf_error("w must be a double vector as long as y");
    if (!Rf_isReal(par) || XLENGTH(par) != 3)
        Rf_error("par must be c(theta, a, b)");
    const int ord = Rf_asInteger(order);
    if (ord < 0 || ord > 2)
        Rf_error("order must be 0, 1 or 2");
    const velmar::gpp::Shape shape =
        Rf_asLogical(log_shape) == TRUE ? velmar::gpp::Shape::log : velmar::gpp::Shape::linear;

    SEXP grad = PROTECT(Rf_allocVector(REALSXP, 3));
    SEXP hess = PROTECT(Rf_allocMatrix(REALSXP, 3, 3));
    SEXP ll = PROTECT(Rf_allocVector(REALSXP, 1));
    velmar::rapi::Interrupts checks;
    naming_tables([&]() {
        velmar::gpp::Loglik out;
        const velmar::gpp::Pause pause = velmar::rapi::interrupt_pause(&checks);
        const double *p = REAL(par);
        const bool fine = velmar::gpp::loglik(REAL(y), REAL(w), (std::size_t) XLENGTH(y), p[0], p[1],
                                              p[2], ord, shape, out, &pause);
        REAL(ll)[0] = fine ? out.value : NA_REAL;
        for (int u = 0; u < 3; u++)
            REAL(grad)[u] = fine && ord >= 1 ? out.grad[u] : NA_REAL;
        for (int u = 0; u < 9; u++)
            REAL(hess)[u] = fine && ord >= 2 ? out.hess[u] : NA_REAL;
    });
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_VECTOR_ELT(res, 0, ll);
    SET_VECTOR_ELT(res, 1, grad);
    SET_VECTOR_ELT(res, 2, hess);
    SET_STRING_ELT(nm, 0, Rf_mkChar("loglik"));
    SET_STRING_ELT(nm, 1, Rf_mkChar("gradient"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("hessian"));
    Rf_setAttrib(res, R_NamesSymbol, nm);
    UNPROTECT(5);
    return res;
}

SEXP velmar_gpp_glm_fit(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP start,
                        SEXP control)
{
    return on_family(y, weights, designs, offsets, param, start, [&](velmar::glm::Family &fam, velmar::rapi::Interrupts *checks) {
        return velmar::rapi::run_glm(fam, y, weights, designs, offsets, start, control, nullptr,
                                     checks);
    }, control_threads(control));
}

SEXP velmar_gpp_glm_eval(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP beta)
{
    return on_family(y, weights, designs, offsets, param, beta, [&](velmar::glm::Family &fam, velmar::rapi::Interrupts *) {
        return velmar::rapi::eval_glm(fam, y, weights, designs, offsets, beta);
    });
}

SEXP velmar_gpp_glm_sums(SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP param, SEXP beta,
                         SEXP threads)
{
    const int nthreads = velmar::rapi::threads_arg(threads);
    return on_family(y, weights, designs, offsets, param, beta, [&](velmar::glm::Family &fam, velmar::rapi::Interrupts *) {
        return velmar::rapi::sums_glm(fam, y, weights, designs, offsets, beta, nthreads);
    }, nthreads);
}

/* theta = E[N] / E[X] for the means mu, shapes a >= 0 and scales b > 0
 * (vectors of one length), from the engine's log summand mean; at b = 0,
 * the Poisson limit of the regressions, E[X] = 1 and theta = mu; NaN
 * outside the law's domain. */
SEXP velmar_gpp_theta(SEXP log_mu, SEXP a, SEXP b)
{
    if (!Rf_isReal(log_mu) || !Rf_isReal(a) || !Rf_isReal(b) || XLENGTH(a) != XLENGTH(log_mu) ||
        XLENGTH(b) != XLENGTH(log_mu))
        Rf_error("log_mu, a and b must be double vectors of one length");
    const R_xlen_t n = XLENGTH(log_mu);
    SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
    const double *m = REAL(log_mu), *aa = REAL(a), *bb = REAL(b);
    double *out = REAL(res);
    for (R_xlen_t i = 0; i < n; i++) {
        double d[2], h[3];
        if (bb[i] == 0 && aa[i] >= 0) {
            out[i] = std::exp(m[i]);
            continue;
        }
        out[i] = std::exp(m[i] - velmar::gpp::log_summand_mean(aa[i], bb[i],
                                                               velmar::gpp::Shape::linear, d, h));
    }
    UNPROTECT(1);
    return res;
}

SEXP velmar_gpp_rows(SEXP y, SEXP theta, SEXP a, SEXP b)
{
    if (!counts_ok(y, velmar::gpp::max_count))
        Rf_error(counts_message, velmar::gpp::max_count);
    const R_xlen_t n = XLENGTH(y);
    if (!Rf_isReal(theta) || !Rf_isReal(a) || !Rf_isReal(b) || XLENGTH(theta) != n ||
        XLENGTH(a) != n || XLENGTH(b) != n)
        Rf_error("theta, a and b must be double vectors as long as y");
    for (R_xlen_t i = 0; i < n; i++)
        if (std::isnan(REAL(theta)[i]) || std::isnan(REAL(a)[i]) || std::isnan(REAL(b)[i]))
            Rf_error("theta, a and b must not be NA");
    SEXP res = PROTECT(Rf_allocVector(REALSXP, n));
    double *out = REAL(res);
    velmar::rapi::Interrupts checks;
    naming_tables([&]() {
        const velmar::gpp::Pause pause = velmar::rapi::interrupt_pause(&checks);
        const double *yy = REAL(y), *th = REAL(theta), *aa = REAL(a), *bb = REAL(b);
        /* rows with equal parameters share one recursion up to their largest
         * count within its reach; counts beyond it are single
         * probabilities (gpp_saddle.h) */
        std::vector<R_xlen_t> idx((std::size_t) n);
        std::iota(idx.begin(), idx.end(), R_xlen_t(0));
        auto key_less = [&](R_xlen_t i, R_xlen_t j) {
            if (th[i] != th[j])
                return th[i] < th[j];
            if (aa[i] != aa[j])
                return aa[i] < aa[j];
            return bb[i] < bb[j];
        };
        std::stable_sort(idx.begin(), idx.end(), key_less);
        velmar::gpp::Derivs dv;
        for (std::size_t s = 0; s < idx.size();) {
            std::size_t e = s + 1;
            auto near = [&](R_xlen_t i) { return yy[i] <= recursion_max_count ? yy[i] : 0.0; };
            double ymax = near(idx[s]);
            while (e < idx.size() && !key_less(idx[s], idx[e])) {
                ymax = std::max(ymax, near(idx[e]));
                e++;
            }
            const R_xlen_t i0 = idx[s];
            const bool fine = velmar::gpp::recursion((int) ymax + 1, th[i0], aa[i0], bb[i0], 0,
                                                     velmar::gpp::Shape::linear, dv, &pause);
            for (std::size_t r = s; r < e; r++) {
                const R_xlen_t i = idx[r];
                if (yy[i] > recursion_max_count)
                    out[i] = log_prob_row(yy[i], th[i], aa[i], bb[i], out[i]) && !std::isnan(out[i])
                                 ? out[i] : NA_REAL;
                else
                    out[i] = fine ? dv.value[(std::size_t) yy[i]] : NA_REAL;
            }
            s = e;
        }
    });
    UNPROTECT(1);
    return res;
}

} // extern "C"

/* The plain law's density and distribution function in one pass over the
 * elements, with R's conventions (those of dpois and ppois; R/law.R states
 * them): the arguments (double, integer or logical) are recycled by index
 * to the longest (none when one is empty), each element's kind comes from
 * the engine (gpp::kind), NA and NaN arguments propagate as R's arithmetic
 * combines them, parameter sets outside the domain give NaN, and the
 * regular elements are evaluated by the engine (gpp_dist.h).  The warnings
 * are R's to raise: each routine returns list(value, nonint, failed,
 * invalid) with the values, the non-integer x that R warns about (density
 * only, in order), the number of values the engine could not evaluate
 * (NaN) and whether a parameter set was outside the domain.  The elements
 * are cut into fixed blocks, done on up to threads threads
 * (engine/parallel.h); each value is its own element's, and only this
 * thread calls R (between its blocks, for a user interrupt), so the values
 * and the summary are the same bits for any number of threads. */
namespace {

using velmar::rapi::BlockFlags;
using velmar::rapi::flag_arg;
using velmar::rapi::Recycled;
using velmar::rapi::recycled;

/* Elements of a block: densities cost up to some tens of microseconds
 * each, tails up to a few inversions. */
constexpr std::size_t density_block = velmar::par::block_size;
constexpr std::size_t tail_block = 512;

struct Pass {
    std::size_t n;
    Recycled x, theta, a, b;
};

Pass pass_args(SEXP x, const char *what, SEXP theta, SEXP a, SEXP b)
{
    Pass p;
    p.x = recycled(x, what);
    p.theta = recycled(theta, "theta");
    p.a = recycled(a, "a");
    p.b = recycled(b, "b");
    p.n = 0;
    if (p.x.len && p.theta.len && p.a.len && p.b.len)
        p.n = std::max(std::max(p.x.len, p.theta.len), std::max(p.a.len, p.b.len));
    return p;
}

/* body(start, len, flags) over fixed blocks of block elements on up to
 * threads threads (rapi/law_pass.h); a table of the recursion that cannot
 * be allocated ends in an R error once no C++ frame is left. */
template <class Body>
void in_flagged_blocks(std::size_t n, std::size_t block, int threads, BlockFlags *flags,
                       Body body)
{
    velmar::rapi::in_blocks(n, block, [&](std::size_t start, std::size_t len) {
        BlockFlags &f = flags[start / block];
        f = BlockFlags{0, 0, false};
        body(start, len, f);
    }, threads, "cannot allocate the tables of the compound law's recursion");
}

/* Runs the pass and returns the list R reads, with the non-integer x
 * (nonint_at(i) says whether element i is one) gathered in order here. */
template <class Body, class Nonint>
SEXP run_pass(const Pass &p, std::size_t block, int threads, Body body, Nonint nonint_at)
{
    SEXP value = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p.n)));
    double *o = REAL(value);
    const std::size_t n_blocks = (p.n + block - 1) / block;
    BlockFlags *flags = reinterpret_cast<BlockFlags *>(R_alloc(n_blocks + 1, sizeof(BlockFlags)));
    in_flagged_blocks(p.n, block, threads, flags, [&](std::size_t start, std::size_t len,
                                                      BlockFlags &f) {
        for (std::size_t i = start; i < start + len; ++i)
            o[i] = body(i, f);
    });
    SEXP out = velmar::rapi::pass_result(value, p.x, p.n, block, flags, nonint_at);
    UNPROTECT(1);
    return out;
}

using velmar::gpp::Kind;

/* ((x + theta) + a) + b as R's arithmetic gives it where an operand is NA
 * or NaN: the first such operand (written out, as the compiler may swap
 * the operands of an addition and with them the NaN it returns). */
inline double r_plus(double u, double v) { return std::isnan(u) ? u : std::isnan(v) ? v : u + v; }
inline double na_of(double x, double theta, double a, double b)
{
    return r_plus(r_plus(r_plus(x, theta), a), b);
}

/* A non-integer x farther than R's 1e-7 from a whole number (ties of the
 * rounding to even, as R's round). */
inline bool far_from_whole(double x)
{
    return !std::isnan(x) && x != std::floor(x) &&
           !(std::fabs(x - std::nearbyint(x)) <= 1e-7 * std::fmax(1.0, std::fabs(x)));
}

inline bool has_law(Kind k) { return k == Kind::regular || k == Kind::point0 || k == Kind::infinite; }

const double inf_ = std::numeric_limits<double>::infinity();

} // namespace

/* log P(N = x) or P(N = x): whole x (within R's 1e-7) is rounded, other x
 * has probability 0, with a warning where the parameter set has a law. */
extern "C" SEXP velmar_gpp_density(SEXP x_, SEXP theta_, SEXP a_, SEXP b_, SEXP log_,
                                   SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const bool give_log = flag_arg(log_, "log");
    const Pass p = pass_args(x_, "x", theta_, a_, b_);
    SEXP out = run_pass(p, density_block, threads,
        [&](std::size_t i, BlockFlags &f) {
            const double x = p.x[i], th = p.theta[i], a = p.a[i], b = p.b[i];
            if (std::isnan(x))
                return x;
            const Kind c = velmar::gpp::kind(th, a, b);
            double xr = x;
            if (x != std::floor(x)) {
                if (far_from_whole(x)) {
                    if (has_law(c))
                        ++f.nonint;
                    xr = -1;
                } else
                    xr = std::nearbyint(x);
            }
            double v = -inf_;
            if (c == Kind::missing)
                v = na_of(x, th, a, b);
            else if (c == Kind::invalid) {
                v = std::numeric_limits<double>::quiet_NaN();
                f.invalid = true;
            } else if (c == Kind::point0) {
                if (xr == 0)
                    v = 0;
            } else if (c == Kind::regular && xr >= 0 && xr < inf_) {
                v = velmar::gpp::log_density_at(xr, th, a, b, give_log);
                if (std::isnan(v))
                    ++f.failed;
            }
            return give_log || std::isnan(v) ? v : std::exp(v);
        },
        [&](std::size_t i) {
            return far_from_whole(p.x[i]) && has_law(velmar::gpp::kind(p.theta[i], p.a[i], p.b[i]));
        });
    return out;
}

namespace {

/* Where the parameters are one regular set and the counts many (a table of
 * the distribution function, pgpp(0:(n - 1), ...)), the tails at counts up
 * to the largest from one table of the recursion (gpp_dist_table.h), when
 * that costs less than the counts one by one: lower and upper filled, else
 * left empty.  Counts whose upper tail the table leaves NaN go one by one. */
struct TailTable {
    std::vector<double> lower, upper;
    double top = -1;
};

TailTable tail_table_for(const Pass &p)
{
    TailTable t;
    if (p.theta.len != 1 || p.a.len != 1 || p.b.len != 1 || p.n < 2)
        return t;
    const double th = p.theta[0], a = p.a[0], b = p.b[0];
    if (velmar::gpp::kind(th, a, b) != Kind::regular)
        return t;
    double top = -1;
    for (std::size_t i = 0; i < p.x.len; ++i) {
        const double q = p.x[i];
        if (q >= 0 && q <= velmar::gpp::tail_table_max_count)
            top = std::fmax(top, std::floor(q + 1e-7));
    }
    if (top < 0 || !velmar::gpp::tail_table_worth(p.n, top, th))
        return t;
    if (velmar::gpp::log_tail_table((int) top, th, a, b, t.lower, t.upper))
        t.top = top;
    return t;
}

} // namespace

/* log P(N <= q) (lower) or log P(N > q), or the probabilities; the tails of
 * the regular elements at floor(q + 1e-7), from a table of one law's tails
 * where one serves (tail_table_for). */
extern "C" SEXP velmar_gpp_distribution(SEXP q_, SEXP theta_, SEXP a_, SEXP b_, SEXP lower_,
                                        SEXP log_p_, SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const bool lower = flag_arg(lower_, "lower"), give_log = flag_arg(log_p_, "log_p");
    const Pass p = pass_args(q_, "q", theta_, a_, b_);
    const double none = lower ? -inf_ : 0, every = lower ? 0 : -inf_; /* log P of no / all values */
    const TailTable table = tail_table_for(p);
    SEXP out = run_pass(p, tail_block, threads,
        [&](std::size_t i, BlockFlags &f) {
            const double q = p.x[i], th = p.theta[i], a = p.a[i], b = p.b[i];
            if (std::isnan(q))
                return q;
            const Kind c = velmar::gpp::kind(th, a, b);
            double v;
            if (c == Kind::missing)
                v = na_of(q, th, a, b);
            else if (c == Kind::invalid) {
                v = std::numeric_limits<double>::quiet_NaN();
                f.invalid = true;
            } else if (q < 0)
                v = none;
            else if (c == Kind::point0 || q == inf_)
                v = every;
            else if (c == Kind::infinite)
                v = none;
            else {
                const double k = std::floor(q + 1e-7);
                v = std::numeric_limits<double>::quiet_NaN();
                if (k <= table.top)
                    v = (lower ? table.lower : table.upper)[(std::size_t) k];
                if (std::isnan(v))
                    v = velmar::gpp::log_distribution_at(k, th, a, b, !lower, give_log);
                if (std::isnan(v))
                    ++f.failed;
            }
            return give_log || std::isnan(v) ? v : std::exp(v);
        },
        [](std::size_t) { return false; });
    return out;
}
