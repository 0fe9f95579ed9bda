/*
 *  The progress bar of a long distribution pass (pass_progress.h).
 */
#include <chrono>
#include <cstddef>

#include <R.h>
#include <Rinternals.h>

#include "rapi/pass_progress.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace rapi {

namespace {

// A double keeps the fraction of a second, which the comparison with tick needs.
double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

/* law_progress_bar(total) of the namespace, preserved; NULL where R says
 * no bar. */
struct Open {
    double total;
    SEXP fun;
};

// R_ToplevelExec passes a single pointer and returns only success or failure, so the function
// found travels back in the struct.
void open_bar(void *data) {
    Open &o = *static_cast<Open *>(data);
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("velmar"))));
    SEXP f = PROTECT(Rf_findFun(Rf_install("law_progress_bar"), ns));
    SEXP call = PROTECT(Rf_lang2(f, PROTECT(Rf_ScalarReal(o.total))));
    SEXP r = Rf_eval(call, ns);
    if (Rf_isFunction(r)) {
        // The function is kept in a C++ object between calls, where the garbage collector does not
        // see it, so it is preserved until R_ReleaseObject.
        R_PreserveObject(r);
        o.fun = r;
    }
    UNPROTECT(5);
}

/* The bar's function at done blocks (-(done + 1): the end); ok where it
 * returns TRUE. */
struct Update {
    SEXP fun;
    double done;
    bool ok;
};

void update_bar(void *data) {
    Update &u = *static_cast<Update *>(data);
    SEXP call = PROTECT(Rf_lang2(u.fun, PROTECT(Rf_ScalarReal(u.done))));
    // FALSE and NA both differ from TRUE and so end the bar; after an R error ok keeps the false
    // it was given.
    u.ok = Rf_asLogical(Rf_eval(call, R_GlobalEnv)) == TRUE;
    UNPROTECT(2);
}

} // namespace

void PassProgress::between() {
    if (state_ == State::off) return;
    const auto now = std::chrono::steady_clock::now();
    if (state_ == State::waiting) {
        if (seconds(now - start_) < wait) return;
        Open o{static_cast<double>(total_), R_NilValue};
        // Set before R is asked, so that an error or a refusal leaves the bar off and R is not
        // asked again.
        state_ = State::off;
        if (!R_ToplevelExec(open_bar, &o) || o.fun == R_NilValue) return;
        fun_ = o.fun;
        state_ = State::shown;
    } else if (seconds(now - last_) < tick) {
        return;
    }
    // A bar just opened comes here too and shows its first count at once.
    last_ = now;
    call(static_cast<double>(done_.load(std::memory_order_relaxed)));
}

void PassProgress::call(double done) {
    Update u{fun_, done, false};
    // A failed update releases the function and turns the bar off for good.
    if (!R_ToplevelExec(update_bar, &u) || !u.ok) {
        R_ReleaseObject(fun_);
        fun_ = R_NilValue;
        state_ = State::off;
    }
}

void PassProgress::close() {
    if (state_ != State::shown) return;
    // The end is always negative, even at zero blocks: 0 done sends -1, and 5 done sends -6.
    call(-1 - static_cast<double>(done_.load(std::memory_order_relaxed)));
    // The closing call may have released the function already; the test prevents a second release.
    if (fun_ != R_NilValue) R_ReleaseObject(fun_);
    fun_ = R_NilValue;
    state_ = State::off;
}

} // namespace rapi
} // namespace velmar
