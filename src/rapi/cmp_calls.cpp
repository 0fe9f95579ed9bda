/*
 *  .Call routines of the Conway-Maxwell-Poisson law over the engine
 *  (cmp/cmp.h): log-probabilities, log tails, quantiles, log Z and the
 *  moments, the kind of each parameter pair, log lambda for given means, and
 *  random draws, each elementwise over double vectors of one length.
 *
 *  The engine decides about every parameter pair (cmp::kind), special
 *  values included; R's side (R/cmp.R, R/law.R) checks the arguments and,
 *  but for the plain law's d/p/q and moments, which recycle by index in
 *  one pass of their own (below), recycles them.  These routines check the types and lengths they read,
 *  convert lambda to the log lambda the engine takes, and hand the elements
 *  to the engine's array forms in blocks, which share work within a block (a
 *  table of log j!, one evaluation per run of equal consecutive pairs, as a
 *  single pair recycled over many x); R may be interrupted between blocks.
 *  The blocks may run on several threads (the threads argument; engine/
 *  parallel.h): they are the same blocks whatever the number of threads, and
 *  only this thread calls R, so the results are the same bits.
 *  Rates, which have no array form, are found one by one.
 *  Last, the regression's fit and evaluation routines, on the shared driver
 *  of the Newton fitter (rapi/glm_calls.h).
 *  Working arrays come from R_alloc, which R frees on return and on an
 *  interrupt alike; the engine's own allocations are inside a try block so
 *  that no C++ exception crosses into R.  Random draws take their uniform
 *  and exponential numbers from R's generator (unif_rand, exp_rand), on this
 *  thread, its state read once and written back after every block, so that
 *  set.seed reproduces them and an interrupt leaves the state as drawn.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <type_traits>
#include <memory>
#include <cstddef>
#include <limits>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "boundary/fp_exact.h"

#include "rapi/calls.h"
#include "rapi/factor.h"
#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_family.h"
#include "engine/cmp/cmp_geometric_family.h"
#include "engine/glm.h"
#include "engine/glm_zero.h"
#include "rapi/glm_calls.h"
#include "engine/cmp/cmp_sample.h"
#include "engine/parallel.h"
#include "rapi/interrupt.h"
#include "rapi/law_pass.h"

using velmar::rapi::BlockFlags;
using velmar::rapi::flag_arg;
using velmar::rapi::Recycled;
using velmar::rapi::recycled;
using velmar::rapi::threads_arg;

namespace {

namespace cmp = velmar::cmp;

/* Elements between two checks for a user interrupt, and the block size of the
 * engine's array forms of log Z and the log-probabilities; tails, moments,
 * quantiles and rates, which cost up to a few sums each, are checked more
 * often. */
constexpr std::size_t interrupt_every = 4096;
constexpr std::size_t interrupt_every_tail = 512;
constexpr std::size_t interrupt_every_quantile = 64;
static_assert(interrupt_every % interrupt_every_quantile == 0,
              "a block of quantiles lies within one block of log Z");
/* draws between two checks, a block sharing the engine's table of log j! */
constexpr std::size_t draw_block = 65536;

const double *real_arg(SEXP x, const char *what)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("'%s' must be a double vector", what);
    return REAL(x);
}

/* The common length of the arguments, which R has recycled. */
R_xlen_t same_length(SEXP a, SEXP b, SEXP c = R_NilValue)
{
    const R_xlen_t n = XLENGTH(a);
    if (XLENGTH(b) != n || (c != R_NilValue && XLENGTH(c) != n))
        Rf_error("the arguments must be double vectors of one length");
    return n;
}

/* Runs f(start, len) (or f(start, len, worker)) over blocks of the n
 * elements on up to threads threads (rapi/law_pass.h); release() frees
 * what the caller holds on the heap for f before an interrupt or error
 * leaves. */
template <class F, class Release = velmar::rapi::NothingHeld>
void in_blocks(std::size_t n, std::size_t block, F f, int threads = 1,
               Release release = Release(), velmar::rapi::Interrupts *in = nullptr)
{
    velmar::rapi::in_blocks(n, block, f, threads,
                            "the Conway-Maxwell-Poisson law could not be evaluated (out of memory)",
                            release, in);
}

/* The interrupt checks of a routine, between its blocks and, through the
 * pause, inside the engine's long sums of each block (on any thread:
 * rapi/interrupt.h). */
struct Checks {
    velmar::rapi::Interrupts in;
    const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&in);
};

/* log lambda for each rate, the engine's parameter (a negative rate has
 * none: NaN); a run of equal rates within a block takes one log. */
const double *log_rates(const double *lambda, R_xlen_t n, int threads = 1)
{
    double *L = reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(n) + 1, sizeof(double)));
    in_blocks(static_cast<std::size_t>(n), interrupt_every, [&](std::size_t start, std::size_t len) {
        double last = std::numeric_limits<double>::quiet_NaN(), last_log = last;
        for (std::size_t i = start; i < start + len; ++i) {
            if (!(lambda[i] == last)) {
                last = lambda[i];
                last_log = std::log(last);
            }
            L[i] = last_log;
        }
    }, threads);
    return L;
}

SEXP new_real(R_xlen_t n) { return Rf_allocVector(REALSXP, n); }

/* The argument x (named what) of a routine of the law and its parameters,
 * as the engine takes them: n elements of x, log lambda and nu. */
struct LawArgs {
    const double *x, *rate, *L, *nu;
    R_xlen_t n;
    std::size_t m; /* n, for the engine */
};

LawArgs law_args(SEXP x, const char *what, SEXP lambda, SEXP nu, int threads)
{
    LawArgs a;
    a.x = real_arg(x, what);
    const double *rate = real_arg(lambda, "lambda");
    a.nu = real_arg(nu, "nu");
    a.n = same_length(x, lambda, nu);
    a.m = static_cast<std::size_t>(a.n);
    a.rate = rate;
    a.L = log_rates(rate, a.n, threads);
    return a;
}

} // namespace

/* log P(Y = x). */
extern "C" SEXP velmar_cmp_log_density(SEXP x_, SEXP lambda_, SEXP nu_, SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const LawArgs a = law_args(x_, "x", lambda_, nu_, threads);
    SEXP out = PROTECT(new_real(a.n));
    double *o = REAL(out);
    Checks c;
    in_blocks(a.m, interrupt_every, [&](std::size_t start, std::size_t len) {
        cmp::log_pmf_of_rate(len, a.x + start, a.rate + start, a.L + start, a.nu + start,
                             o + start, &c.pause);
    }, threads, velmar::rapi::NothingHeld(), &c.in);
    UNPROTECT(1);
    return out;
}

/* log P(Y <= q) (lower) or log P(Y > q). */
extern "C" SEXP velmar_cmp_log_tail(SEXP q_, SEXP lambda_, SEXP nu_, SEXP lower_, SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const LawArgs a = law_args(q_, "q", lambda_, nu_, threads);
    const bool lower = flag_arg(lower_, "lower");
    cmp::Tails *res = reinterpret_cast<cmp::Tails *>(R_alloc(a.m + 1, sizeof(cmp::Tails)));
    Checks c;
    in_blocks(a.m, interrupt_every_tail, [&](std::size_t start, std::size_t len) {
        cmp::log_tails_of_rate(len, a.x + start, a.rate + start, a.L + start, a.nu + start,
                               res + start, &c.pause);
    }, threads, velmar::rapi::NothingHeld(), &c.in);
    SEXP out = PROTECT(new_real(a.n));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < a.n; ++i)
        o[i] = lower ? res[i].log_lower : res[i].log_upper;
    UNPROTECT(1);
    return out;
}

/* Smallest whole y with P(Y <= y) >= p (lower) or P(Y > y) <= p, p given as
 * its log, by the engine's array form. */
extern "C" SEXP velmar_cmp_quantile(SEXP log_p_, SEXP lambda_, SEXP nu_, SEXP lower_,
                                    SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const LawArgs a = law_args(log_p_, "log_p", lambda_, nu_, threads);
    const bool lower = flag_arg(lower_, "lower");
    /* log Z, where the quick search needs it, as the array form gives it
     * over blocks of interrupt_every pairs (the table of log j! of each);
     * the quantiles in smaller blocks, which an interrupt may end sooner */
    const std::size_t n_tables = (a.m + interrupt_every - 1) / interrupt_every;
    double *table_n = reinterpret_cast<double *>(R_alloc(n_tables + 1, sizeof(double)));
    in_blocks(a.m, interrupt_every, [&](std::size_t start, std::size_t len) {
        table_n[start / interrupt_every] = cmp::log_z_table_length(len, a.L + start, a.nu + start);
    }, threads);
    SEXP out = PROTECT(new_real(a.n));
    double *o = REAL(out);
    /* each worker keeps the table of the last block of log Z it read, so
     * that the small blocks of one such block build it once a worker */
    struct Kept {
        std::size_t block = static_cast<std::size_t>(-1);
        std::unique_ptr<velmar::cmp::LogFactorials> tab;
    };
    const std::size_t n_small = (a.m + interrupt_every_quantile - 1) / interrupt_every_quantile;
    std::vector<Kept> kept(static_cast<std::size_t>(velmar::par::workers_for(n_small, threads)));
    in_blocks(a.m, interrupt_every_quantile, [&](std::size_t start, std::size_t len, int worker) {
        Kept &k = kept[static_cast<std::size_t>(worker)];
        const std::size_t b = start / interrupt_every;
        if (k.block != b) {
            k.block = b;
            k.tab.reset();
        }
        cmp::quantile_of_rate(len, a.x + start, lower, a.rate + start, a.L + start, a.nu + start,
                              o + start, table_n[b], &k.tab);
    }, threads, [&]() { std::vector<Kept>().swap(kept); });
    UNPROTECT(1);
    return out;
}

/* log Z(lambda, nu) and the moments of (Y, log Y!), as an n x 9 matrix whose
 * columns follow cmp::Moments; with moments = FALSE, log Z alone (a
 * vector).  With log_lambda = TRUE the first argument is log lambda, which
 * the fits use where lambda itself would overflow. */
extern "C" SEXP velmar_cmp_moments(SEXP lambda_, SEXP nu_, SEXP moments_, SEXP log_lambda_,
                                   SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const double *lambda = real_arg(lambda_, "lambda"), *nu = real_arg(nu_, "nu");
    const bool all = flag_arg(moments_, "moments");
    const bool is_log = flag_arg(log_lambda_, "log_lambda");
    const R_xlen_t n = same_length(lambda_, nu_);
    if (all && n > INT_MAX)
        Rf_error("too many parameter pairs for a matrix");
    const double *L = is_log ? lambda : log_rates(lambda, n, threads);
    const std::size_t m = static_cast<std::size_t>(n);
    if (!all) {
        SEXP out = PROTECT(new_real(n));
        double *o = REAL(out);
        Checks c;
        in_blocks(m, interrupt_every, [&](std::size_t start, std::size_t len) {
            cmp::log_z(len, L + start, nu + start, o + start, &c.pause);
        }, threads, velmar::rapi::NothingHeld(), &c.in);
        UNPROTECT(1);
        return out;
    }
    cmp::Moments *res = reinterpret_cast<cmp::Moments *>(R_alloc(m + 1, sizeof(cmp::Moments)));
    Checks c;
    in_blocks(m, interrupt_every_tail, [&](std::size_t start, std::size_t len) {
        cmp::moments(len, L + start, nu + start, res + start, &c.pause);
    }, threads, velmar::rapi::NothingHeld(), &c.in);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), 9));
    double *o = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        const cmp::Moments &e = res[i];
        const double mm[9] = {e.log_z, e.mean, e.var, e.mean_lf, e.cov_ylf, e.var_lf,
                              e.k3_yyy, e.k3_yyl, e.k3_yll};
        for (int c = 0; c < 9; ++c)
            o[i + static_cast<R_xlen_t>(c) * n] = mm[c];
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

/* The engine's kind of each (lambda, nu) pair (cmp::kind_of_rate), as a
 * factor whose levels are the names of cmp::Kind, in its order. */
extern "C" SEXP velmar_cmp_kind(SEXP lambda_, SEXP nu_)
{
    const double *lambda = real_arg(lambda_, "lambda"), *nu = real_arg(nu_, "nu");
    const R_xlen_t n = same_length(lambda_, nu_);
    const char *levels[] = {"missing", "invalid", "point0", "infinite",
                            "geometric", "bernoulli", "general"};
    const int n_levels = static_cast<int>(sizeof levels / sizeof levels[0]);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    int *o = INTEGER(out);
    for (R_xlen_t i = 0; i < n; ++i)
        o[i] = static_cast<int>(cmp::kind_of_rate(lambda[i], nu[i])) + 1;
    velmar::rapi::as_factor(out, levels, n_levels);
    UNPROTECT(1);
    return out;
}

/* log lambda at which E[Y] = mean for dispersion nu (cmp::log_lambda_for_mean). */
extern "C" SEXP velmar_cmp_log_lambda_for_mean(SEXP mean_, SEXP nu_)
{
    const double *mean = real_arg(mean_, "mean"), *nu = real_arg(nu_, "nu");
    const R_xlen_t n = same_length(mean_, nu_);
    SEXP out = PROTECT(new_real(n));
    double *o = REAL(out);
    in_blocks(static_cast<std::size_t>(n), interrupt_every_tail, [&](std::size_t start, std::size_t len) {
        for (std::size_t k = start; k < start + len; ++k)
            o[k] = cmp::log_lambda_for_mean(mean[k], nu[k]);
    });
    UNPROTECT(1);
    return out;
}

/* The plain law's density, distribution function, quantile function and
 * moments in one pass over the elements, with R's conventions (those of
 * dpois, ppois, qpois; R/law.R states them): the arguments are recycled by
 * index to the longest (none when one is empty), each element's kind comes
 * from the engine (cmp::kind_of_rate), NA and NaN arguments propagate as
 * R's arithmetic combines them, pairs outside the
 * domain give NaN, and the regular elements of a block go to the engine's
 * array forms together.  The warnings are R's to raise: each routine
 * returns list(value, nonint, failed, invalid) with the values, the
 * non-integer x that R warns about (density only, in order), the number of
 * values the engine could not evaluate (NaN) and whether a pair was
 * outside the domain.  The blocks are fixed, so the values and the summary
 * are the same for any number of threads. */
namespace {

/* The machinery's codes of an element (R/law.R): regular, the point mass at
 * 0, all mass at infinity, outside the domain, an NA or NaN parameter. */
enum class Code { regular, at_zero, at_inf, invalid, missing };

Code code_of(double lambda, double nu)
{
    switch (cmp::kind_of_rate(lambda, nu)) {
    case cmp::Kind::missing: return Code::missing;
    case cmp::Kind::invalid: return Code::invalid;
    case cmp::Kind::point0: return Code::at_zero;
    case cmp::Kind::infinite: return Code::at_inf;
    default: return Code::regular;
    }
}

/* The recycled arguments of a pass: n elements, the first argument (x, q or
 * p; none for the moments) and the parameters. */
struct Pass {
    std::size_t n;
    Recycled x, lambda, nu;
};

Pass pass_args(SEXP x, const char *what, SEXP lambda, SEXP nu)
{
    Pass p;
    p.x = recycled(x, what);
    p.lambda = recycled(lambda, "lambda");
    p.nu = recycled(nu, "nu");
    p.n = 0;
    if (p.x.len && p.lambda.len && p.nu.len)
        p.n = std::max(p.x.len, std::max(p.lambda.len, p.nu.len));
    return p;
}

/* The working arrays of one block's regular elements, compacted. */
struct Live {
    std::vector<std::size_t> at;
    std::vector<double> x, rate, L, nu;
    explicit Live(std::size_t len)
    {
        at.reserve(len);
        x.reserve(len);
        rate.reserve(len);
        L.reserve(len);
        nu.reserve(len);
    }
    void add(std::size_t i, double xi, double lambda, double nu_i)
    {
        at.push_back(i);
        x.push_back(xi);
        rate.push_back(lambda);
        L.push_back(std::log(lambda));
        nu.push_back(nu_i);
    }
};

/* Runs block(start, len, flags) over fixed blocks of block elements on up
 * to threads threads and returns the list R reads, with the non-integer x
 * (nonint_at(i) says whether element i is one) gathered in order on this
 * thread. */
template <class Block, class Nonint>
SEXP run_pass(const Pass &p, std::size_t block, int threads, double *o, Block body, Nonint nonint_at,
              SEXP value, Checks &c)
{
    const std::size_t n_blocks = (p.n + block - 1) / block;
    BlockFlags *flags = reinterpret_cast<BlockFlags *>(R_alloc(n_blocks + 1, sizeof(BlockFlags)));
    in_blocks(p.n, block, [&](std::size_t start, std::size_t len) {
        BlockFlags &f = flags[start / block];
        f = BlockFlags{0, 0, false};
        body(start, len, f, o);
    }, threads, velmar::rapi::NothingHeld(), &c.in);
    return velmar::rapi::pass_result(value, p.x, p.n, block, flags, nonint_at);
}

/* The value of an element whose parameter is NA or NaN: (x + lambda) + nu
 * as R's arithmetic gives it, where a sum with an NA or NaN operand is the
 * first such operand (the compiler may swap the operands of an addition
 * here, and with them the NaN it returns, so the rule is written out). */
inline double r_plus(double a, double b) { return std::isnan(a) ? a : std::isnan(b) ? b : a + b; }
inline double na_of(double x, double lambda, double nu) { return r_plus(r_plus(x, lambda), nu); }

/* x rounded to the nearest whole number, ties to even (R's round). */
inline double round_even(double x) { return std::nearbyint(x); }

/* A non-integer x farther than R's 1e-7 from a whole number. */
inline bool far_from_whole(double x)
{
    return !std::isnan(x) && x != std::floor(x) &&
           !(std::fabs(x - round_even(x)) <= 1e-7 * std::fmax(1.0, std::fabs(x)));
}

inline bool warned_kind(Code c) { return c == Code::regular || c == Code::at_zero || c == Code::at_inf; }

const double inf_ = std::numeric_limits<double>::infinity();

} // namespace

/* log P(Y = x) or P(Y = x): whole x (within R's 1e-7) is rounded, other x
 * has probability 0, with a warning where the pair has a law. */
extern "C" SEXP velmar_cmp_density(SEXP x_, SEXP lambda_, SEXP nu_, SEXP log_, SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const bool give_log = flag_arg(log_, "log");
    const Pass p = pass_args(x_, "x", lambda_, nu_);
    SEXP value = PROTECT(new_real(static_cast<R_xlen_t>(p.n)));
    Checks c;
    SEXP out = run_pass(p, velmar::par::block_size, threads, REAL(value),
        [&](std::size_t start, std::size_t len, BlockFlags &f, double *o) {
            Live live(len);
            for (std::size_t i = start; i < start + len; ++i) {
                const double x = p.x[i], lambda = p.lambda[i], nu = p.nu[i];
                const Code c = code_of(lambda, nu);
                double v = -inf_;
                if (std::isnan(x)) {
                    o[i] = x;
                    continue;
                }
                double xr = x;
                if (x != std::floor(x)) {
                    if (far_from_whole(x)) {
                        if (warned_kind(c))
                            ++f.nonint;
                        xr = -1;
                    } else
                        xr = round_even(x);
                }
                if (c == Code::missing)
                    v = na_of(x, lambda, nu);
                else if (c == Code::invalid) {
                    v = std::numeric_limits<double>::quiet_NaN();
                    f.invalid = true;
                } else if (c == Code::at_zero) {
                    if (xr == 0)
                        v = 0;
                } else if (c == Code::regular && xr >= 0 && xr < inf_) {
                    live.add(i, xr, lambda, nu);
                    continue;
                }
                o[i] = give_log || std::isnan(v) ? v : std::exp(v);
            }
            if (live.at.empty())
                return;
            std::vector<double> r(live.at.size());
            cmp::log_pmf_of_rate(r.size(), live.x.data(), live.rate.data(), live.L.data(),
                                 live.nu.data(), r.data(), &c.pause);
            for (std::size_t k = 0; k < r.size(); ++k) {
                if (std::isnan(r[k]))
                    ++f.failed;
                o[live.at[k]] = give_log ? r[k] : std::exp(r[k]);
            }
        },
        [&](std::size_t i) { return far_from_whole(p.x[i]) && warned_kind(code_of(p.lambda[i], p.nu[i])); },
        value, c);
    UNPROTECT(1);
    return out;
}

/* log P(Y <= q) (lower) or log P(Y > q), or the probabilities; the tails
 * of the regular elements at floor(q + 1e-7). */
extern "C" SEXP velmar_cmp_distribution(SEXP q_, SEXP lambda_, SEXP nu_, SEXP lower_, SEXP log_p_,
                                        SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const bool lower = flag_arg(lower_, "lower"), give_log = flag_arg(log_p_, "log_p");
    const Pass p = pass_args(q_, "q", lambda_, nu_);
    const double none = lower ? -inf_ : 0, every = lower ? 0 : -inf_; /* log P of no / all values */
    SEXP value = PROTECT(new_real(static_cast<R_xlen_t>(p.n)));
    Checks c;
    SEXP out = run_pass(p, interrupt_every_tail, threads, REAL(value),
        [&](std::size_t start, std::size_t len, BlockFlags &f, double *o) {
            Live live(len);
            for (std::size_t i = start; i < start + len; ++i) {
                const double q = p.x[i], lambda = p.lambda[i], nu = p.nu[i];
                if (std::isnan(q)) {
                    o[i] = q;
                    continue;
                }
                const Code c = code_of(lambda, nu);
                double v;
                if (c == Code::missing)
                    v = na_of(q, lambda, nu);
                else if (c == Code::invalid) {
                    v = std::numeric_limits<double>::quiet_NaN();
                    f.invalid = true;
                } else if (q < 0)
                    v = none;
                else if (c == Code::at_zero || q == inf_)
                    v = every;
                else if (c == Code::at_inf)
                    v = none;
                else {
                    live.add(i, std::floor(q + 1e-7), lambda, nu);
                    continue;
                }
                o[i] = give_log || std::isnan(v) ? v : std::exp(v);
            }
            if (live.at.empty())
                return;
            std::vector<cmp::Tails> r(live.at.size());
            cmp::log_tails_of_rate(r.size(), live.x.data(), live.rate.data(), live.L.data(),
                                   live.nu.data(), r.data(), &c.pause);
            for (std::size_t k = 0; k < r.size(); ++k) {
                const double v = lower ? r[k].log_lower : r[k].log_upper;
                if (std::isnan(v))
                    ++f.failed;
                o[live.at[k]] = give_log ? v : std::exp(v);
            }
        },
        [](std::size_t) { return false; }, value, c);
    UNPROTECT(1);
    return out;
}

/* The quantile function, with qpois's boundaries and its fuzz of 64
 * epsilon that keeps it left-continuous against rounding in p; p outside
 * [0, 1] (log p > 0) and all mass at infinity are outside the domain. */
extern "C" SEXP velmar_cmp_quantiles(SEXP p_, SEXP lambda_, SEXP nu_, SEXP lower_, SEXP log_p_,
                                     SEXP threads_)
{
    const int threads = threads_arg(threads_);
    const bool lower = flag_arg(lower_, "lower"), log_p = flag_arg(log_p_, "log_p");
    const Pass p = pass_args(p_, "p", lambda_, nu_);
    const double e = 64 * std::numeric_limits<double>::epsilon();
    const double xmax = std::numeric_limits<double>::max();
    const double first_at = lower ? -inf_ : 0, last_at = lower ? 0 : -inf_;
    SEXP value = PROTECT(new_real(static_cast<R_xlen_t>(p.n)));
    Checks c;
    SEXP out = run_pass(p, interrupt_every_quantile, threads, REAL(value),
        [&](std::size_t start, std::size_t len, BlockFlags &f, double *o) {
            Live live(len);
            for (std::size_t i = start; i < start + len; ++i) {
                double pr = p.x[i];
                const double lambda = p.lambda[i], nu = p.nu[i];
                if (std::isnan(pr)) {
                    o[i] = pr;
                    continue;
                }
                Code c = code_of(lambda, nu);
                const bool bad_p = log_p ? pr > 0 : (pr < 0 || pr > 1);
                if (c != Code::missing && (bad_p || c == Code::at_inf))
                    c = Code::invalid;
                if (c == Code::missing) {
                    o[i] = na_of(pr, lambda, nu);
                    continue;
                }
                if (c == Code::invalid) {
                    o[i] = std::numeric_limits<double>::quiet_NaN();
                    f.invalid = true;
                    continue;
                }
                const double lp = log_p ? pr : std::log(std::fmin(std::fmax(pr, 0.0), 1.0));
                if (c == Code::at_zero || lp == first_at) {
                    o[i] = 0;
                    continue;
                }
                if (lp == last_at) {
                    o[i] = inf_;
                    continue;
                }
                if (log_p)
                    pr = lower ? (pr > -xmax ? pr * (1 + e) : pr) : pr * (1 - e);
                else {
                    pr = lower ? pr * (1 - e) : (1 - pr > 32 * e ? pr * (1 + e) : pr);
                    pr = std::log(pr);
                }
                live.add(i, pr, lambda, nu);
            }
            if (live.at.empty())
                return;
            std::vector<double> q(live.at.size());
            cmp::quantile_of_rate(q.size(), live.x.data(), lower, live.rate.data(), live.L.data(),
                                  live.nu.data(), q.data());
            for (std::size_t k = 0; k < q.size(); ++k) {
                if (std::isnan(q[k]))
                    ++f.failed;
                o[live.at[k]] = q[k];
            }
        },
        [](std::size_t) { return false; }, value, c);
    UNPROTECT(1);
    return out;
}

/* E[Y] (which = 1) or Var[Y] (which = 2): 0 for the point mass at 0, Inf
 * for all mass at infinity. */
extern "C" SEXP velmar_cmp_moment(SEXP lambda_, SEXP nu_, SEXP which_, SEXP threads_)
{
    const int threads = threads_arg(threads_);
    if (TYPEOF(which_) != INTSXP || XLENGTH(which_) != 1 ||
        (INTEGER(which_)[0] != 1 && INTEGER(which_)[0] != 2))
        Rf_error("'which' must be 1L (mean) or 2L (variance)");
    const bool mean = INTEGER(which_)[0] == 1;
    const double zero = 0;
    const Pass p = pass_args(lambda_, "lambda", lambda_, nu_);
    SEXP value = PROTECT(new_real(static_cast<R_xlen_t>(p.n)));
    Checks c;
    SEXP out = run_pass(p, interrupt_every_tail, threads, REAL(value),
        [&](std::size_t start, std::size_t len, BlockFlags &f, double *o) {
            Live live(len);
            for (std::size_t i = start; i < start + len; ++i) {
                const double lambda = p.lambda[i], nu = p.nu[i];
                const Code c = code_of(lambda, nu);
                if (c == Code::missing)
                    o[i] = na_of(zero, lambda, nu);
                else if (c == Code::invalid) {
                    o[i] = std::numeric_limits<double>::quiet_NaN();
                    f.invalid = true;
                } else if (c == Code::at_zero)
                    o[i] = 0;
                else if (c == Code::at_inf)
                    o[i] = inf_;
                else
                    live.add(i, 0, lambda, nu);
            }
            if (live.at.empty())
                return;
            std::vector<cmp::Moments> r(live.at.size());
            cmp::moments(r.size(), live.L.data(), live.nu.data(), r.data(), &c.pause);
            for (std::size_t k = 0; k < r.size(); ++k) {
                const double v = mean ? r[k].mean : r[k].var;
                if (std::isnan(v))
                    ++f.failed;
                o[live.at[k]] = v;
            }
        },
        [](std::size_t) { return false; }, value, c);
    UNPROTECT(1);
    return out;
}

namespace {

/* R's generator as the engine's source of random numbers. */
class RRandom final : public cmp::Random {
public:
    double uniform() override { return unif_rand(); }
    double exponential() override { return exp_rand(); }
};

} // namespace

/* One draw per (lambda, nu) pair (cmp::sample): NA where the pair has no law
 * (NA, NaN, outside the domain, lambda = Inf), NaN where the engine could
 * not draw.  log lambda is taken a block at a time into one buffer, and the
 * draws are an integer vector while every one of them is a whole number
 * that fits (as rcmp returns them), doubles from the first that is not. */
extern "C" SEXP velmar_cmp_sample(SEXP lambda_, SEXP nu_)
{
    const double *lambda = real_arg(lambda_, "lambda"), *nu = real_arg(nu_, "nu");
    const R_xlen_t n = same_length(lambda_, nu_);
    const std::size_t m = static_cast<std::size_t>(n);
    const std::size_t block = m < draw_block ? m : draw_block;
    double *L = reinterpret_cast<double *>(R_alloc(block + 1, sizeof(double)));
    double *y = reinterpret_cast<double *>(R_alloc(block + 1, sizeof(double)));
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    int *oi = INTEGER(out);
    double *od = nullptr;
    RRandom rng;
    bool failed = false;
    double last = std::numeric_limits<double>::quiet_NaN(), last_log = last;
    /* the draws check for an interrupt every few of them; R's generator's
     * state is written back before R's jump goes on */
    velmar::rapi::Interrupts checks;
    const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
    GetRNGstate();
    for (std::size_t start = 0; start < m && !failed; start += draw_block) {
        const std::size_t len = m - start < draw_block ? m - start : draw_block;
        for (std::size_t k = 0; k < len; ++k) {
            if (lambda[start + k] != last) {
                last = lambda[start + k];
                last_log = std::log(last);
            }
            L[k] = last_log;
        }
        try {
            cmp::sample(len, L, nu + start, y, rng, &pause);
        } catch (const velmar::rapi::Unwind &) {
            PutRNGstate();
            throw;
        } catch (...) {
            failed = true;
        }
        PutRNGstate();
        if (failed)
            break;
        for (std::size_t k = 0; k < len; ++k) {
            double v = y[k];
            if (std::isnan(v)) {
                const cmp::Kind kd = cmp::kind_of_rate(lambda[start + k], nu[start + k]);
                if (kd == cmp::Kind::missing || kd == cmp::Kind::invalid || kd == cmp::Kind::infinite)
                    v = NA_REAL;
            }
            if (od == nullptr && !(v >= 0 && v <= INT_MAX)) {
                /* from here on doubles, the integers so far copied */
                SEXP dbl = Rf_allocVector(REALSXP, n);
                od = REAL(dbl);
                for (std::size_t i = 0; i < start + k; ++i)
                    od[i] = oi[i];
                UNPROTECT(1);
                out = PROTECT(dbl);
            }
            if (od != nullptr)
                od[start + k] = v;
            else
                oi[start + k] = static_cast<int>(v);
        }
        checks.check_now();
    }
    if (failed)
        Rf_error("the Conway-Maxwell-Poisson law could not be evaluated (out of memory)");
    UNPROTECT(1);
    return out;
}

/* The regression: the CMP families on the Newton fitter's driver
 * (rapi/glm_calls.h), with a zero model where param asks for one. */
namespace {

/* The CMP family selected by param[0]: 1 for the mean, 2 for the rate, 3
 * and 4 the same with nu held at 0 (the geometric law); param[1], if there,
 * the zero model (zero_code). */
int family_code(SEXP param) {
    if (!Rf_isNumeric(param) || (XLENGTH(param) != 1 && XLENGTH(param) != 2)) return 0;
    const int c = Rf_asInteger(param);
    if (XLENGTH(param) == 2 && velmar::rapi::zero_code(param, 1) < 0) return 0;
    return (c >= 1 && c <= 4) ? c : 0;
}

/* log lambda and Var[Y] per observation at the optimum, from the mean
 * family's roots (NaN for observations of weight zero, which are never
 * evaluated); one more pass where the last evaluation was elsewhere. */
/* The mean family's lambda and Var[Y] per observation at the optimum, recorded by the family into two R vectors of n entries that the
 * caller has allocated (and protects) before any C++ object exists. */
class CmpMeanExtras : public velmar::rapi::FitExtras {
public:
    /* fam: the mean family, the fit's family itself or the base of its
     * zero-modified one */
    CmpMeanExtras(velmar::glm::CmpMeanFamily &fam, SEXP lambda, SEXP var)
        : fam_(fam), lambda_(lambda), var_(var) {
        fam.record_to(REAL(lambda), REAL(var));
    }
    void collect(velmar::glm::Family &family, const velmar::glm::Problem &problem,
                 const velmar::glm::Result &result, std::vector<std::string> &names,
                 std::vector<SEXP> &values) override {
        /* (each pass sets its blocks' entries to NaN first; one more at the
         * coefficients where the last was elsewhere) */
        if (!result.evaluated_at_beta) {
            double ll;
            std::vector<double> gr, h;
            velmar::glm::evaluate(family, problem, result.beta.data(), 2, ll, gr, h, 1);
        }
        const std::size_t n = problem.n;
        const double *lambda = REAL(lambda_);
        for (std::size_t i = 0; i < n && problem.designs.size() >= 2; ++i) {
            if (!std::isnan(lambda[i]) || (problem.weights && problem.weights[i] == 0)) continue;
            /* a row the fit never took to the count law (a hurdle's zero):
             * one evaluation of the mean family at its two predictors
             * finds the root, and records it */
            double eta[2];
            std::size_t at = 0;
            for (int k = 0; k < 2; ++k) {
                const velmar::glm::Design &d = problem.designs[k];
                eta[k] = d.offset ? d.offset[i] : 0.0;
                for (std::size_t j = 0; j < d.p; ++j)
                    eta[k] += (d.x ? d.x[j * n + i] : 1.0) * result.beta[at + j];
                at += d.p;
            }
            velmar::glm::FamilyOutput out;
            fam_.eval(i, 0.0, eta, 2, out);
        }
        names = {"lambda", "var"};
        values = {lambda_, var_};
    }

private:
    velmar::glm::CmpMeanFamily &fam_;
    SEXP lambda_, var_;
};

/* Whether linear predictor k is the same on every row: a design of
 * constant columns (an intercept alone) and a constant offset, or none. */
bool constant_predictor(SEXP designs, SEXP offsets, R_xlen_t k) {
    if (XLENGTH(designs) <= k) return false;
    auto constant = [](const double *v, R_xlen_t n) {
        for (R_xlen_t i = 1; i < n; ++i)
            if (!(v[i] == v[0])) return false;
        return true;
    };
    SEXP x = VECTOR_ELT(designs, k), o = VECTOR_ELT(offsets, k);
    if (!Rf_isNull(o) && !constant(REAL(o), XLENGTH(o))) return false;
    if (Rf_isNull(x)) return true;
    const R_xlen_t n = Rf_nrows(x), p = Rf_ncols(x);
    for (R_xlen_t j = 0; j < p; ++j)
        if (!constant(REAL(x) + j * n, n)) return false;
    return true;
}

/* drive(family, extras, checks) on the family param selects, the
 * zero-modified one where param[1] asks for it; extras (or nullptr)
 * collects the mean family's log lambda and variances after a fit; checks
 * are the interrupt checks the family's sums make (rapi/interrupt.h).  The problem (coef: the
 * start or the coefficients) is checked before any family exists: R's
 * error unwinds no C++ frame, so a family's storage would be lost. */
template <class Drive>
SEXP on_cmp_family(SEXP param, SEXP y, SEXP weights, SEXP designs, SEXP offsets, SEXP coef,
                   bool want_extras, Drive drive)
{
    using velmar::glm::ZeroFamily;
    using velmar::rapi::with_zero;
    const int code = family_code(param);
    if (code == 0)
        Rf_error("param must be 1 (mean), 2 (rate), 3 or 4 (the same at nu = 0), with a zero model 0, 1 or 2 after it");
    const int zero = XLENGTH(param) == 2 ? velmar::rapi::zero_code(param, 1) : 0;
    /* two linear predictors, and the zero model's */
    if (const char *err = velmar::rapi::check_problem(y, weights, designs, offsets,
                                                      2 + (zero > 0), coef))
        Rf_error("%s", err);
    /* the checks of the fit, also inside the law's long sums */
    velmar::rapi::Interrupts checks;
    const velmar::par::Pause pause = velmar::rapi::interrupt_pause(&checks);
    if (code >= 3) {
        velmar::glm::GeometricFamily fam(code == 3 ? velmar::glm::GeometricFamily::Mean::log_mean
                                                   : velmar::glm::GeometricFamily::Mean::log_rate);
        ZeroFamily zi(fam, ZeroFamily::Kind::inflated), hu(fam, ZeroFamily::Kind::hurdle);
        return drive(with_zero(fam, zi, hu, zero), nullptr, &checks);
    }
    if (code == 1) {
        SEXP rec = R_NilValue;
        if (want_extras) {
            rec = PROTECT(Rf_allocVector(VECSXP, 2));
            SET_VECTOR_ELT(rec, 0, Rf_allocVector(REALSXP, XLENGTH(y)));
            SET_VECTOR_ELT(rec, 1, Rf_allocVector(REALSXP, XLENGTH(y)));
        }
        SEXP out;
        {
            velmar::glm::CmpMeanFamily fam;
            fam.share_dispersion(constant_predictor(designs, offsets, 1));
            fam.set_pause(&pause);
            ZeroFamily zi(fam, ZeroFamily::Kind::inflated), hu(fam, ZeroFamily::Kind::hurdle);
            if (want_extras) {
                CmpMeanExtras extras(fam, VECTOR_ELT(rec, 0), VECTOR_ELT(rec, 1));
                out = drive(with_zero(fam, zi, hu, zero), &extras, &checks);
            } else {
                out = drive(with_zero(fam, zi, hu, zero), nullptr, &checks);
            }
        }
        if (want_extras) UNPROTECT(1);
        return out;
    }
    velmar::glm::CmpRateFamily fam;
    fam.set_pause(&pause);
    ZeroFamily zi(fam, ZeroFamily::Kind::inflated), hu(fam, ZeroFamily::Kind::hurdle);
    return drive(with_zero(fam, zi, hu, zero), nullptr, &checks);
}

} // namespace

/* .Call(E_velmar_cmp_glm_fit, y, weights, designs, offsets, param, start,
 * control); param = code or c(code, zero): a zero model adds the last
 * linear predictor, logit pi. */
extern "C" SEXP velmar_cmp_glm_fit(SEXP y, SEXP weights, SEXP designs, SEXP offsets,
                                   SEXP param, SEXP start, SEXP control)
{
    return on_cmp_family(param, y, weights, designs, offsets, start, true,
                         [&](velmar::glm::Family &fam, velmar::rapi::FitExtras *extras,
                             velmar::rapi::Interrupts *checks) {
        return velmar::rapi::run_glm(fam, y, weights, designs, offsets, start, control, extras,
                                     checks);
    });
}

/* .Call(E_velmar_cmp_glm_eval, y, weights, designs, offsets, param, beta) */
extern "C" SEXP velmar_cmp_glm_eval(SEXP y, SEXP weights, SEXP designs, SEXP offsets,
                                    SEXP param, SEXP beta)
{
    return on_cmp_family(param, y, weights, designs, offsets, beta, false,
                         [&](velmar::glm::Family &fam, velmar::rapi::FitExtras *,
                             velmar::rapi::Interrupts *) {
        return velmar::rapi::eval_glm(fam, y, weights, designs, offsets, beta);
    });
}

/* .Call(E_velmar_cmp_glm_sums, y, weights, designs, offsets, param, beta,
 * threads): one shard's log-likelihood, gradient and Hessian (sums_glm),
 * its pass on threads threads */
extern "C" SEXP velmar_cmp_glm_sums(SEXP y, SEXP weights, SEXP designs, SEXP offsets,
                                    SEXP param, SEXP beta, SEXP threads)
{
    const int nthreads = velmar::rapi::threads_arg(threads);
    return on_cmp_family(param, y, weights, designs, offsets, beta, false,
                         [&](velmar::glm::Family &fam, velmar::rapi::FitExtras *,
                             velmar::rapi::Interrupts *) {
        return velmar::rapi::sums_glm(fam, y, weights, designs, offsets, beta, nthreads);
    });
}
