/*
 *  User interrupts inside C++ frames.  R_CheckUserInterrupt leaves by a long
 *  jump, which would skip the destructors of the C++ objects between it and
 *  the .Call routine.  check_interrupt catches that jump with
 *  R_UnwindProtect, turns it into a C++ exception (Unwind) that unwinds the
 *  C++ frames normally, and the routine that called into C++, once its own
 *  objects are gone, hands the jump back to R with R_ContinueUnwind: the
 *  user sees R's own interrupt, with no object returned.
 *
 *  In a routine:
 *
 *      SEXP token = PROTECT(R_MakeUnwindCont());
 *      bool jumped = false;
 *      try { ... work that calls check_interrupt(token) ... }
 *      catch (const velmar::rapi::Unwind &) { jumped = true; }
 *      if (jumped) R_ContinueUnwind(token);
 *
 *  Main thread only, as every R API call.
 */
#ifndef VELMAR_RAPI_INTERRUPT_H
#define VELMAR_RAPI_INTERRUPT_H

#include <Rinternals.h>

#include "engine/gpp/gpp_deriv.h"

namespace velmar {
namespace rapi {

/* R's jump, carried out of the C++ frames */
struct Unwind {
    SEXP token;
};

/* Returns where no interrupt is pending; else throws Unwind{token}. */
void check_interrupt(SEXP token);

/* A pause for the compound law's recursions (gpp_deriv.h) that checks for
 * an interrupt; *token must outlive the recursions. */
gpp::Pause interrupt_pause(SEXP *token);

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_INTERRUPT_H */
