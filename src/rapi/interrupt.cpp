/*
 *  User interrupts inside C++ frames (interrupt.h).  R_UnwindProtect runs
 *  R_CheckUserInterrupt and, where it jumps, calls the clean-up function
 *  with jump = TRUE before the jump goes on; the clean-up function jumps
 *  back into check_interrupt instead (through C frames of R only, which
 *  hold nothing to destroy), and check_interrupt throws from there.
 */
#include <csetjmp>

#include <R.h>
#include <Rinternals.h>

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

void back_to_cpp(void *jump_buffer, Rboolean jump)
{
    if (jump)
        std::longjmp(*static_cast<std::jmp_buf *>(jump_buffer), 1);
}

bool pause_check(void *token)
{
    check_interrupt(*static_cast<SEXP *>(token));
    return true;
}

} // namespace

void check_interrupt(SEXP token)
{
    std::jmp_buf jump_buffer;
    if (setjmp(jump_buffer))
        throw Unwind{token};
    R_UnwindProtect(run_check, nullptr, back_to_cpp, &jump_buffer, token);
}

gpp::Pause interrupt_pause(SEXP *token)
{
    gpp::Pause p;
    p.check = pause_check;
    p.context = token;
    return p;
}

} // namespace rapi
} // namespace velmar
