/*
 *  The machinery the laws' .Call routines share for a pass over the
 *  elements of their arguments (rapi/cmp_calls.cpp, rapi/gpp_calls.cpp):
 *  arguments recycled by index as R recycles them, fixed blocks of
 *  elements on several threads with R's interrupt checked on this thread
 *  between its blocks (rapi/interrupt.h; and, for a long pass, a progress
 *  bar moved there, pass_progress.h), and the list R reads back from a pass of the plain
 *  laws' density and distribution functions.
 *
 *  The blocks are the same for any number of threads (engine/parallel.h)
 *  and each element's value is its own, so the results are the same bits;
 *  only this thread calls R.
 */
#ifndef VELMAR_RAPI_LAW_PASS_H
#define VELMAR_RAPI_LAW_PASS_H

#include <cstddef>
#include <new>
#include <type_traits>

#include <Rinternals.h>

#include "engine/parallel.h"
#include "rapi/interrupt.h"
#include "rapi/pass_progress.h"

namespace velmar {
namespace rapi {

/* A logical flag argument (TRUE or FALSE, no NA). */
inline bool flag_arg(SEXP x, const char *what)
{
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rf_error("'%s' must be TRUE or FALSE", what);
    return LOGICAL(x)[0] != 0;
}

/* One recycled argument: element i of the longest is element i mod len, an
 * integer or logical NA as the double NA. */
struct Recycled {
    const double *v;
    const int *iv;
    std::size_t len;
    double operator[](std::size_t i) const
    {
        const std::size_t j = i < len ? i : i % len;
        if (v)
            return v[j];
        return iv[j] == NA_INTEGER ? NA_REAL : static_cast<double>(iv[j]);
    }
};

inline Recycled recycled(SEXP a, const char *what)
{
    Recycled r{nullptr, nullptr, static_cast<std::size_t>(XLENGTH(a))};
    if (TYPEOF(a) == INTSXP)
        r.iv = INTEGER(a);
    else if (TYPEOF(a) == LGLSXP)
        r.iv = LOGICAL(a);
    else if (TYPEOF(a) == REALSXP)
        r.v = REAL(a);
    else
        Rf_error("'%s' must be a double, integer or logical vector", what);
    return r;
}

/* What a block of a density or distribution pass reports: values the
 * engine could not evaluate, parameters outside the domain, non-integer x
 * to warn about. */
struct BlockFlags {
    std::size_t failed, nonint;
    bool invalid;
};

struct NothingHeld {
    void operator()() const {}
};

/* Runs f(start, len) (or f(start, len, worker)) over the blocks of block
 * elements of n on up to threads threads.  This thread checks for a user
 * interrupt or time limit between its blocks (in, where the caller hands
 * the same checks to the engine's loops; rapi/interrupt.h): R's jump
 * leaves as Unwind once the other threads have stopped.  The engine short
 * of memory ends in the R error failure; release() frees first what the
 * caller holds for f. */
template <class F, class Release = NothingHeld>
void in_blocks(std::size_t n, std::size_t block, F f, int threads, const char *failure,
               Release release = Release(), Interrupts *in = nullptr)
{
    Interrupts own;
    Interrupts &checks = in ? *in : own;
    PassProgress progress((n + block - 1) / block);
    try {
        velmar::par::for_blocks(
            (n + block - 1) / block, threads,
            [&](std::size_t b, int worker) {
                const std::size_t start = b * block;
                const std::size_t len = n - start < block ? n - start : block;
                if constexpr (std::is_invocable_v<F, std::size_t, std::size_t, int>)
                    f(start, len, worker);
                else
                    f(start, len);
                progress.block_done();
            },
            [&]() {
                checks.check();
                progress.between();
                return true;
            });
    } catch (const std::bad_alloc &) {
        progress.close();
        release();
        throw Failure(failure);
    } catch (...) {
        progress.close();
        release();
        throw;
    }
    progress.close();
}

/* The list a density or distribution pass returns, list(value, nonint,
 * failed, invalid): value (protected by the caller), the non-integer x of
 * the n elements (nonint_at(i) says whether element i is one; the blocks'
 * flags count them) gathered in order, the number of values the engine
 * could not evaluate and whether a parameter set was outside the domain. */
template <class Nonint>
SEXP pass_result(SEXP value, const Recycled &x, std::size_t n, std::size_t block,
                 const BlockFlags *flags, Nonint nonint_at)
{
    const std::size_t n_blocks = (n + block - 1) / block;
    std::size_t failed = 0, nonint = 0;
    bool invalid = false;
    for (std::size_t b = 0; b < n_blocks; ++b) {
        failed += flags[b].failed;
        nonint += flags[b].nonint;
        invalid = invalid || flags[b].invalid;
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, value);
    SEXP ni = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nonint)));
    double *w = REAL(ni);
    for (std::size_t b = 0, k = 0; b < n_blocks && k < nonint; ++b)
        if (flags[b].nonint)
            for (std::size_t i = b * block; i < n && i < (b + 1) * block; ++i)
                if (nonint_at(i))
                    w[k++] = x[i];
    SET_VECTOR_ELT(out, 1, ni);
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(failed)));
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(invalid));
    UNPROTECT(2);
    return out;
}

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_LAW_PASS_H */
