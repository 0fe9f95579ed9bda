/*
 *  .Call routines of the Conway-Maxwell-Poisson law over the engine
 *  (engine/cmp.h): log-probabilities, log tails, quantiles, log Z and the
 *  moments, each over recycled double vectors of arguments and parameters.
 *
 *  R's side (R/cmp.R, R/law.R) checks the arguments, sorts out NA, NaN,
 *  invalid and degenerate parameters and calls these routines with regular
 *  ones: 0 < lambda < Inf, 0 <= nu <= Inf, lambda < 1 when nu = 0.  The
 *  routines still take whatever they are given without harm: NA and NaN
 *  propagate, and any other parameter outside that set gives NaN.  The limit
 *  nu = Inf, the law on {0, 1} with P(1) = lambda / (1 + lambda), is worked out
 *  here, since the engine's sums do not reach it.
 *
 *  The engine takes log(lambda).  The elements it evaluates are gathered in
 *  their order and handed to its array forms in blocks, which share work
 *  within a block (a table of log j!, one evaluation per run of equal
 *  consecutive pairs, as a single pair recycled over many x); R may be
 *  interrupted between blocks.  Quantiles, which have no array form, are
 *  found one by one from the array form's log Z.  Working arrays come from
 *  R_alloc, which R frees on return and on an interrupt alike; the engine's
 *  own allocations are inside a try block so that no C++ exception crosses
 *  into R.
 */
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>

#include <R.h>
#include <Rinternals.h>

#include "fp_exact.h"

#include "calls.h"
#include "cmp/cmp.h"

namespace {

namespace cmp = velmar::cmp;

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

/* Elements between two checks for a user interrupt, and the block size of the
 * engine's array form of log Z; tails and quantiles, which cost up to a few
 * sums each, are checked more often. */
constexpr std::size_t interrupt_every = 4096;
constexpr std::size_t interrupt_every_tail = 512;
constexpr std::size_t interrupt_every_quantile = 64;

/* A double vector argument and its length, for recycled reads. */
struct Arg {
    const double *v;
    R_xlen_t n;
    double operator[](R_xlen_t i) const { return v[i % n]; }
};

Arg real_arg(SEXP x, const char *what)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("'%s' must be a double vector", what);
    return Arg{REAL(x), XLENGTH(x)};
}

bool flag_arg(SEXP x, const char *what)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("'%s' must be TRUE or FALSE", what);
    return LOGICAL(x)[0] != 0;
}

/* The length of recycled arguments: 0 if any is empty, else the longest. */
R_xlen_t common_length(const Arg *args, int k)
{
    R_xlen_t n = 0;
    for (int i = 0; i < k; ++i) {
        if (args[i].n == 0)
            return 0;
        if (args[i].n > n)
            n = args[i].n;
    }
    return n;
}

/* How a parameter pair is evaluated. */
enum class Pair { na, invalid, two_point, engine };

Pair classify(double lambda, double nu)
{
    if (std::isnan(lambda) || std::isnan(nu))
        return Pair::na;
    if (!(lambda > 0) || lambda == inf_value || nu < 0 || (nu == 0 && lambda >= 1))
        return Pair::invalid;
    return nu == inf_value ? Pair::two_point : Pair::engine;
}

/* classify() for a pair given as (log lambda, nu), as the fits give it:
 * log lambda may exceed the log of the largest double. */
Pair classify_log(double L, double nu)
{
    if (std::isnan(L) || std::isnan(nu))
        return Pair::na;
    if (L == -inf_value || L == inf_value || nu < 0 || (nu == 0 && L >= 0))
        return Pair::invalid;
    return nu == inf_value ? Pair::two_point : Pair::engine;
}

/* log(1 + e^x) without overflow. */
double log1p_exp(double x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

/* A whole y >= 0 (every finite double from 2^52 on is whole). */
bool is_count(double y)
{
    return y >= 0 && y < inf_value && y == std::floor(y);
}

/* The elements that go to the engine's array forms: their positions, their
 * argument (when there is one; whole and >= 0 for the engine to see it),
 * log lambda and nu, gathered in the order of the elements so that runs of
 * equal pairs stay together for the engine to share. */
struct Batch {
    R_xlen_t *pos;
    double *y;
    double *log_lambda;
    double *nu;
    std::size_t m;
};

Batch gather(const Arg *y, const Arg &lambda, const Arg &nu, R_xlen_t n,
             bool is_log = false)
{
    Batch b;
    const std::size_t cap = static_cast<std::size_t>(n);
    b.pos = reinterpret_cast<R_xlen_t *>(R_alloc(cap, sizeof(R_xlen_t)));
    b.y = reinterpret_cast<double *>(R_alloc(cap, sizeof(double)));
    b.log_lambda = reinterpret_cast<double *>(R_alloc(cap, sizeof(double)));
    b.nu = reinterpret_cast<double *>(R_alloc(cap, sizeof(double)));
    b.m = 0;
    double last_lambda = nan_value, last_log = nan_value;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(i) % interrupt_every == 0)
            R_CheckUserInterrupt();
        double l = lambda[i], v = nu[i];
        if ((is_log ? classify_log(l, v) : classify(l, v)) != Pair::engine)
            continue;
        if (y) {
            double x = (*y)[i];
            if (!is_count(x))
                continue;
            b.y[b.m] = x;
        }
        if (l != last_lambda) {
            last_lambda = l;
            last_log = is_log ? l : std::log(l);
        }
        b.pos[b.m] = i;
        b.log_lambda[b.m] = last_log;
        b.nu[b.m] = v;
        ++b.m;
    }
    return b;
}

/* Runs f(start, len) over blocks of the batch, with an interrupt check
 * between blocks; an exception from the engine (out of memory) ends in an R
 * error once no C++ frame is left to unwind. */
template <class F>
void in_blocks(std::size_t m, std::size_t block, F f)
{
    bool failed = false;
    for (std::size_t start = 0; start < m && !failed; start += block) {
        std::size_t len = m - start < block ? m - start : block;
        try {
            f(start, len);
        } catch (...) {
            failed = true;
        }
        if (!failed)
            R_CheckUserInterrupt();
    }
    if (failed)
        Rf_error("the Conway-Maxwell-Poisson law could not be evaluated (out of memory)");
}

/* The law on {0, 1} at nu = Inf: log P(0) and log P(1). */
double two_point_log_p0(double lambda) { return -std::log1p(lambda); }
double two_point_log_p1(double lambda) { return -std::log1p(1 / lambda); }

SEXP new_real(R_xlen_t n) { return Rf_allocVector(REALSXP, n); }

} // namespace

/* log P(Y = x) for whole x >= 0; any other x has probability 0. */
extern "C" SEXP velmar_cmp_log_density(SEXP x_, SEXP lambda_, SEXP nu_)
{
    Arg a[3] = {real_arg(x_, "x"), real_arg(lambda_, "lambda"), real_arg(nu_, "nu")};
    const Arg &x = a[0], &lambda = a[1], &nu = a[2];
    R_xlen_t n = common_length(a, 3);
    SEXP out = PROTECT(new_real(n));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        double y = x[i], l = lambda[i], v = nu[i];
        switch (classify(l, v)) {
        case Pair::na:
            o[i] = y + l + v;
            break;
        case Pair::invalid:
            o[i] = std::isnan(y) ? y : nan_value;
            break;
        case Pair::two_point:
            o[i] = std::isnan(y) ? y
                 : y == 0 ? two_point_log_p0(l)
                 : y == 1 ? two_point_log_p1(l) : -inf_value;
            break;
        case Pair::engine:
            o[i] = std::isnan(y) ? y : -inf_value;
            break;
        }
    }
    Batch b = gather(&x, lambda, nu, n);
    double *res = reinterpret_cast<double *>(R_alloc(b.m + 1, sizeof(double)));
    in_blocks(b.m, interrupt_every, [&](std::size_t start, std::size_t len) {
        cmp::log_pmf(len, b.y + start, b.log_lambda + start, b.nu + start, res + start);
    });
    for (std::size_t k = 0; k < b.m; ++k)
        o[b.pos[k]] = res[k];
    UNPROTECT(1);
    return out;
}

/* log P(Y <= q) (lower) or log P(Y > q) for whole q >= 0; q < 0 and q = Inf
 * are the empty and the whole range. */
extern "C" SEXP velmar_cmp_log_tail(SEXP q_, SEXP lambda_, SEXP nu_, SEXP lower_)
{
    Arg a[3] = {real_arg(q_, "q"), real_arg(lambda_, "lambda"), real_arg(nu_, "nu")};
    const Arg &q = a[0], &lambda = a[1], &nu = a[2];
    bool lower = flag_arg(lower_, "lower");
    R_xlen_t n = common_length(a, 3);
    SEXP out = PROTECT(new_real(n));
    double *o = REAL(out);
    const double none = -inf_value, all = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        double y = q[i], l = lambda[i], v = nu[i];
        Pair kind = classify(l, v);
        if (kind == Pair::na)
            o[i] = y + l + v;
        else if (std::isnan(y))
            o[i] = y;
        else if (kind == Pair::invalid)
            o[i] = nan_value;
        else if (y < 0)
            o[i] = lower ? none : all;
        else if (y == inf_value)
            o[i] = lower ? all : none;
        else if (kind == Pair::two_point)
            o[i] = y >= 1 ? (lower ? all : none)
                          : (lower ? two_point_log_p0(l) : two_point_log_p1(l));
        else
            o[i] = nan_value;   /* the engine's, below */
    }
    /* the engine takes whole q: floor it first (R's side has added its 1e-7) */
    const std::size_t cap = static_cast<std::size_t>(n);
    double *qf = reinterpret_cast<double *>(R_alloc(cap + 1, sizeof(double)));
    for (R_xlen_t i = 0; i < n; ++i)
        qf[i] = std::floor(q[i]);
    Arg qa{qf, n};
    Batch b = gather(&qa, lambda, nu, n);
    cmp::Tails *res = reinterpret_cast<cmp::Tails *>(R_alloc(b.m + 1, sizeof(cmp::Tails)));
    in_blocks(b.m, interrupt_every_tail, [&](std::size_t start, std::size_t len) {
        cmp::log_tails(len, b.y + start, b.log_lambda + start, b.nu + start, res + start);
    });
    for (std::size_t k = 0; k < b.m; ++k)
        o[b.pos[k]] = lower ? res[k].log_lower : res[k].log_upper;
    UNPROTECT(1);
    return out;
}

/* Smallest whole y with P(Y <= y) >= p (lower) or P(Y > y) <= p, p given as
 * its log, strictly between the log of 0 and the log of 1. */
extern "C" SEXP velmar_cmp_quantile(SEXP log_p_, SEXP lambda_, SEXP nu_, SEXP lower_)
{
    Arg a[3] = {real_arg(log_p_, "log_p"), real_arg(lambda_, "lambda"), real_arg(nu_, "nu")};
    const Arg &lp = a[0], &lambda = a[1], &nu = a[2];
    bool lower = flag_arg(lower_, "lower");
    R_xlen_t n = common_length(a, 3);
    SEXP out = PROTECT(new_real(n));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        double p = lp[i], l = lambda[i], v = nu[i];
        Pair kind = classify(l, v);
        if (kind == Pair::na) {
            o[i] = p + l + v;
        } else if (std::isnan(p)) {
            o[i] = p;
        } else if (kind == Pair::invalid || p > 0) {
            o[i] = nan_value;
        } else if (kind == Pair::two_point) {
            /* P(Y <= 0) >= p, or P(Y > 0) <= p, puts the quantile at 0 */
            bool at_zero = lower ? two_point_log_p0(l) >= p : two_point_log_p1(l) <= p;
            o[i] = at_zero ? 0 : 1;
        } else {
            o[i] = nan_value;   /* the engine's, below */
        }
    }
    Batch b = gather(nullptr, lambda, nu, n);
    double *lz = reinterpret_cast<double *>(R_alloc(b.m + 1, sizeof(double)));
    in_blocks(b.m, interrupt_every, [&](std::size_t start, std::size_t len) {
        cmp::log_z(len, b.log_lambda + start, b.nu + start, lz + start);
    });
    in_blocks(b.m, interrupt_every_quantile, [&](std::size_t start, std::size_t len) {
        for (std::size_t k = start; k < start + len; ++k) {
            double p = lp[b.pos[k]];
            if (std::isnan(p) || p > 0)
                continue;
            o[b.pos[k]] = std::isnan(lz[k]) ? nan_value
                        : cmp::quantile(p, lower, b.log_lambda[k], b.nu[k], lz[k]);
        }
    });
    UNPROTECT(1);
    return out;
}

/* log Z(lambda, nu) and the moments of (Y, log Y!), as an n x 9 matrix whose
 * columns follow cmp::Moments; with moments = FALSE, log Z alone (a
 * vector).  With log_lambda = TRUE the first argument is log lambda, which
 * the fits use where lambda itself would overflow. */
extern "C" SEXP velmar_cmp_moments(SEXP lambda_, SEXP nu_, SEXP moments_, SEXP log_lambda_)
{
    Arg a[2] = {real_arg(lambda_, "lambda"), real_arg(nu_, "nu")};
    const Arg &lambda = a[0], &nu = a[1];
    bool all = flag_arg(moments_, "moments");
    bool is_log = flag_arg(log_lambda_, "log_lambda");
    R_xlen_t n = common_length(a, 2);
    if (all && n > INT_MAX)
        Rf_error("too many parameter pairs for a matrix");
    const int k = all ? 9 : 1;
    SEXP out = PROTECT(all ? Rf_allocMatrix(REALSXP, static_cast<int>(n), k) : new_real(n));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        double l = lambda[i], v = nu[i];
        double m[9];
        switch (is_log ? classify_log(l, v) : classify(l, v)) {
        case Pair::na:
            for (double &e : m) e = l + v;
            break;
        case Pair::two_point: {
            /* Bernoulli with P(1) = p; log Y! is 0 on {0, 1} */
            double L = is_log ? l : std::log(l);
            double p = 1 / (1 + std::exp(-L)), q = 1 / (1 + std::exp(L));
            double mm[9] = {log1p_exp(L), p, p * q, 0, 0, 0, p * q * (q - p), 0, 0};
            for (int j = 0; j < 9; ++j) m[j] = mm[j];
            break;
        }
        default:   /* invalid, or the engine's, below */
            for (double &e : m) e = nan_value;
            break;
        }
        for (int j = 0; j < k; ++j)
            o[i + static_cast<R_xlen_t>(j) * n] = m[j];
    }
    Batch b = gather(nullptr, lambda, nu, n, is_log);
    if (!all) {
        double *lz = reinterpret_cast<double *>(R_alloc(b.m + 1, sizeof(double)));
        in_blocks(b.m, interrupt_every, [&](std::size_t start, std::size_t len) {
            cmp::log_z(len, b.log_lambda + start, b.nu + start, lz + start);
        });
        for (std::size_t j = 0; j < b.m; ++j)
            o[b.pos[j]] = lz[j];
        UNPROTECT(1);
        return out;
    }
    cmp::Moments *res = reinterpret_cast<cmp::Moments *>(R_alloc(b.m + 1, sizeof(cmp::Moments)));
    in_blocks(b.m, interrupt_every_tail, [&](std::size_t start, std::size_t len) {
        cmp::moments(len, b.log_lambda + start, b.nu + start, res + start);
    });
    for (std::size_t j = 0; j < b.m; ++j) {
        const cmp::Moments &e = res[j];
        const double mm[9] = {e.log_z, e.mean, e.var, e.mean_lf, e.cov_ylf, e.var_lf,
                              e.k3_yyy, e.k3_yyl, e.k3_yll};
        for (int c = 0; c < 9; ++c)
            o[b.pos[j] + static_cast<R_xlen_t>(c) * n] = mm[c];
    }
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 9));
    const char *nm[9] = {"log_z", "mean", "var", "mean_lf", "cov_ylf", "var_lf",
                         "k3_yyy", "k3_yyl", "k3_yll"};
    for (int c = 0; c < 9; ++c)
        SET_STRING_ELT(names, c, Rf_mkChar(nm[c]));
    SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dn, 1, names);
    Rf_setAttrib(out, R_DimNamesSymbol, dn);
    UNPROTECT(3);
    return out;
}

/* How R's side treats each recycled (lambda, nu) pair, as the integer codes
 * of R/law.R: 0 regular (nu = Inf included), 1 the point mass at 0
 * (lambda = 0), 2 all mass at infinity (lambda = Inf), 3 outside the domain,
 * NA for an NA or NaN parameter. */
extern "C" SEXP velmar_cmp_kind(SEXP lambda_, SEXP nu_)
{
    Arg a[2] = {real_arg(lambda_, "lambda"), real_arg(nu_, "nu")};
    const Arg &lambda = a[0], &nu = a[1];
    R_xlen_t n = common_length(a, 2);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    int *o = INTEGER(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        double l = lambda[i], v = nu[i];
        if (std::isnan(l) || std::isnan(v))
            o[i] = NA_INTEGER;
        else if (l < 0 || v < 0 || (v == 0 && l >= 1))
            o[i] = 3;
        else if (l == 0)
            o[i] = 1;
        else if (l == inf_value)
            o[i] = 2;
        else
            o[i] = 0;
    }
    UNPROTECT(1);
    return out;
}

/* log lambda at which E[Y] = mean, for 0 < mean < Inf and 0 < nu < Inf
 * (NaN elsewhere). */
extern "C" SEXP velmar_cmp_log_lambda_for_mean(SEXP mean_, SEXP nu_)
{
    Arg a[2] = {real_arg(mean_, "mean"), real_arg(nu_, "nu")};
    const Arg &mean = a[0], &nu = a[1];
    R_xlen_t n = common_length(a, 2);
    SEXP out = PROTECT(new_real(n));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(i) % interrupt_every == 0)
            R_CheckUserInterrupt();
        double m = mean[i], v = nu[i];
        if (std::isnan(m) || std::isnan(v))
            o[i] = m + v;
        else if (!(m > 0) || m == inf_value || !(v > 0) || v == inf_value)
            o[i] = nan_value;
        else
            o[i] = cmp::log_lambda_for_mean(m, v);
    }
    UNPROTECT(1);
    return out;
}
