/*
 *  Every result of the library is fixed to the last bit of IEEE double
 *  arithmetic, so a multiply and an add are never fused into one rounding,
 *  whatever flags the build (CMake's or R's) passes: R's checks do not allow
 *  the -ffp-contract flag in a package's Makevars, and GCC and clang both
 *  contract by default on targets with fused multiply-add.  Include this after
 *  the standard headers and before any function definition.
 */
#ifndef VELMAR_FP_EXACT_H
#define VELMAR_FP_EXACT_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif /* VELMAR_FP_EXACT_H */
