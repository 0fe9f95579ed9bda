/*
 *  The bridge's way out of C++ frames (interrupt.h).  R_UnwindProtect runs
 *  R (R_CheckUserInterrupt, or an evaluation) and, where R jumps, calls the
 *  clean-up function with jump = TRUE before the jump goes on; the clean-up
 *  function jumps back into the caller here instead (through C frames of R
 *  only, which hold nothing to destroy, R's context of the protection being
 *  ended already), which throws Unwind from there.  The continuation token
 *  of the jump is preserved from the garbage collector until
 *  continue_unwind hands it back to R.
 */
#include <csetjmp>
#include <cstdarg>
#include <cstdio>

#include <R.h>
#include <Rinternals.h>

#include "rapi/calls.h"
#include "rapi/interrupt.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace rapi {

namespace {

SEXP run_check(void *)
{
    R_CheckUserInterrupt();
    return R_NilValue;
}

struct EvalData {
    SEXP call, env;
};

SEXP run_eval(void *data)
{
    const EvalData *e = static_cast<const EvalData *>(data);
    return Rf_eval(e->call, e->env);
}

void back_to_cpp(void *jump_buffer, Rboolean jump)
{
    if (jump)
        std::longjmp(*static_cast<std::jmp_buf *>(jump_buffer), 1);
}

/* fun(data) under R_UnwindProtect: its value, or Unwind where R jumps. */
SEXP unwind_protected(SEXP (*fun)(void *), void *data)
{
    SEXP token = R_MakeUnwindCont();
    R_PreserveObject(token);
    std::jmp_buf jump_buffer;
    if (setjmp(jump_buffer))
        throw Unwind{token};
    SEXP out = R_UnwindProtect(fun, data, back_to_cpp, &jump_buffer, token);
    R_ReleaseObject(token);
    return out;
}

bool pause_check(void *in)
{
    static_cast<Interrupts *>(in)->check();
    return true;
}

} // namespace

void fail(const char *format, ...)
{
    char text[1024];
    std::va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    throw Failure(text);
}

void check_interrupt()
{
    unwind_protected(run_check, nullptr);
}

void Interrupts::check()
{
    if (std::this_thread::get_id() == owner_) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < min_gap)
            return;
        last_ = now;
    }
    check_now();
}

void Interrupts::check_now()
{
    if (std::this_thread::get_id() != owner_) {
        if (jumped_.load(std::memory_order_acquire))
            throw Unwind{token_};
        return;
    }
    try {
        check_interrupt();
    } catch (const Unwind &u) {
        token_ = u.token;
        jumped_.store(true, std::memory_order_release);
        throw;
    }
}

par::Pause interrupt_pause(Interrupts *in)
{
    par::Pause p;
    p.check = pause_check;
    p.context = in;
    return p;
}

bool hook_check(void *interrupts, int, double)
{
    static_cast<Interrupts *>(interrupts)->check();
    return true;
}

SEXP eval_protected(SEXP call, SEXP env)
{
    EvalData data{call, env};
    return unwind_protected(run_eval, &data);
}

void continue_unwind(SEXP token)
{
    PROTECT(token);
    R_ReleaseObject(token);
    R_ContinueUnwind(token);
}

void raise_error(const char *message)
{
    Rf_error("%s", message);
}

} // namespace rapi
} // namespace velmar

extern "C" SEXP velmar_check_interrupt(void)
{
    velmar::rapi::check_interrupt();
    return R_NilValue;
}
