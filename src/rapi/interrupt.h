/*
 *  The bridge's one way to leave C++ frames for R: R's own conditions (a
 *  user interrupt, a time limit of setTimeLimit, an error of R code called
 *  back) and C++ exceptions (out of memory, a size beyond reach) alike.
 *
 *  R leaves by a long jump, which would skip the destructors of the C++
 *  objects between it and the .Call routine.  check_interrupt and
 *  eval_protected run R under R_UnwindProtect; where R jumps, they turn the
 *  jump into a C++ exception (Unwind) that unwinds the C++ frames normally.
 *  Every registered routine runs inside guarded_call (init.cpp registers
 *  Guarded<&routine>::call, never the routine itself), which, once the
 *  routine's C++ objects are gone, hands the jump back to R with
 *  R_ContinueUnwind (the caller's handlers, tryCatch and on.exit see R's
 *  own condition, with no object returned) or raises an exception as an R
 *  error with its message, copied out first.
 *
 *  So, in a routine: Rf_error only where no C++ object with a destructor
 *  lives; elsewhere throw (fail() for a message of the routine's own); call
 *  check_interrupt() (or hand the engine interrupt_pause() or an
 *  IterationHook of hook_check) to let R interrupt the work.  R is called
 *  on the main thread only: the checks return at once on other threads,
 *  unless the main thread has seen R jump, when they throw too, so that a
 *  threaded pass stops with its blocks under way.
 */
#ifndef VELMAR_RAPI_INTERRUPT_H
#define VELMAR_RAPI_INTERRUPT_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>

#include <Rinternals.h>

#include "engine/parallel.h"

namespace velmar {
namespace rapi {

/* R's jump, carried out of the C++ frames; token is preserved from R's
 * garbage collector until guarded_call hands the jump back. */
struct Unwind {
    SEXP token;
};

/* An R error of the routine's own, raised by guarded_call. */
class Failure : public std::exception {
public:
    explicit Failure(const char *message)
    {
        std::snprintf(text_, sizeof text_, "%s", message);
    }
    const char *what() const noexcept override { return text_; }

private:
    char text_[1024];
};

/* Throws Failure with the formatted message (printf's conventions). */
[[noreturn]] void fail(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* The checks of one routine's work: made on the routine's (main) thread,
 * they may be asked from any thread. */
class Interrupts {
public:
    Interrupts() : owner_(std::this_thread::get_id()), last_(std::chrono::steady_clock::now()) {}
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    /* On the owner thread, R's pending interrupt or time limit, at most
     * every min_gap of time (the checks of a long loop cost nothing
     * then): throws Unwind where R jumps.  On another thread, throws
     * Unwind once the owner has seen a jump. */
    void check();
    /* check() now, whatever the time since the last. */
    void check_now();

private:
    static constexpr std::chrono::milliseconds min_gap{20};
    std::thread::id owner_;
    std::chrono::steady_clock::time_point last_;
    std::atomic<bool> jumped_{false};
    SEXP token_ = nullptr;
};

/* R's pending interrupt or time limit, now, on the main thread (throws
 * Unwind). */
void check_interrupt();

/* A pause for the engine's long loops (parallel.h) that checks with *in;
 * *in must outlive the loops. */
par::Pause interrupt_pause(Interrupts *in);

/* An IterationHook of the engine's fitters (glm.h, mixed.h) whose context is
 * an Interrupts: it checks at every iteration and never returns false. */
bool hook_check(void *interrupts, int iteration, double loglik);

/* Rf_eval(call, env) where R may jump: an error or interrupt of R's leaves
 * by Unwind. */
SEXP eval_protected(SEXP call, SEXP env);

/* The bridge's end of a routine, once its C++ frames are unwound: R's jump
 * handed back, or the error raised with the message copied here. */
[[noreturn]] void continue_unwind(SEXP token);
[[noreturn]] void raise_error(const char *message);

/* body() (an R object), with what leaves it by an exception turned into R's
 * own jump or error outside its frames (see above). */
template <class Body>
SEXP guarded_call(Body &&body)
{
    char message[1100];
    message[0] = '\0';
    SEXP token = nullptr;
    SEXP out = R_NilValue;
    try {
        out = body();
    } catch (const Unwind &u) {
        token = u.token;
    } catch (const Failure &e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    } catch (const std::bad_alloc &) {
        std::snprintf(message, sizeof message,
                      "cannot allocate the working memory of this computation (out of memory)");
    } catch (const std::length_error &e) {
        std::snprintf(message, sizeof message,
                      "a working array of this computation would be too large (%s)", e.what());
    } catch (const std::exception &e) {
        std::snprintf(message, sizeof message, "the computation failed: %s", e.what());
    } catch (...) {
        std::snprintf(message, sizeof message, "the computation failed (an unknown exception)");
    }
    if (token)
        continue_unwind(token);
    if (message[0])
        raise_error(message);
    return out;
}

/* The registered form of a .Call routine F: F inside guarded_call. */
template <auto F>
struct Guarded;

template <class... A, SEXP (*F)(A...)>
struct Guarded<F> {
    static SEXP call(A... a)
    {
        return guarded_call([&]() { return F(a...); });
    }
};

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_INTERRUPT_H */
