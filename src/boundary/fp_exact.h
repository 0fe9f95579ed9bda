/*
 *  The floating-point policy of every source of the project, stated once.
 *
 *  1. IEEE-754 double arithmetic, each operation rounded once, in the order
 *     the source writes it: results are fixed to the last bit, the same on
 *     every target and in both builds (CMake's and R's).  Never -ffast-math,
 *     -ffinite-math-only, -fassociative-math or -march=native, in any file.
 *
 *  2. No contraction of a multiply and an add into one fused multiply-add
 *     (-ffp-contract=off), in every file: GCC contracts by default in its
 *     GNU dialects (R compiles with -std=gnu++17) on every target that has
 *     fused multiply-add, which would change the bits from one machine to
 *     the next.
 *
 *  3. Vector kernels, the files whose loops of exp_nonpos (exp_kernel.h) and
 *     log-space sums pay only in vector form, are also compiled with -O3
 *     (GCC's -O2 does not vectorise loops that need a remainder) and
 *     -fno-trapping-math (so that GCC evaluates both sides of a select, such
 *     as the clamp in exp_nonpos, which vector code needs).  No routine
 *     reads the floating-point exception flags, and neither option changes a
 *     rounding.  A vector kernel says so before its first include:
 *
 *         #define VELMAR_VECTOR_KERNEL
 *
 *  Where a build can pass these as compile options it does, per file: the
 *  CMake build gives -ffp-contract=off to every source and -O3
 *  -fno-trapping-math to each vector kernel (listed in VECTOR_KERNELS of
 *  src/Makevars, each checked to define VELMAR_VECTOR_KERNEL), and defines
 *  VELMAR_FP_BY_FLAGS.  R's build
 *  cannot: R CMD check rejects -O, -f and -m flags in a package's Makevars,
 *  so this header states the same options in the source, for the functions
 *  defined after it: clang's fp pragma, and GCC's optimize pragma (which GCC
 *  documents as meant for debugging, hence only where no flag can do its
 *  work; clang vectorises at -O2 and does not keep exception flags by
 *  default, so it needs no more).  Contraction is only turned off in the source on targets that
 *  have fused multiply-add (__FP_FAST_FMA): elsewhere there is nothing to
 *  contract into.
 *
 *  Every source includes this header after the standard headers and before
 *  its first function definition; exp_kernel.h includes it, so that the
 *  kernel is compiled with the options of the file that inlines it.
 */
#ifndef VELMAR_FP_EXACT_H
#define VELMAR_FP_EXACT_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__) && !defined(VELMAR_FP_BY_FLAGS)
#if defined(__FP_FAST_FMA)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(VELMAR_VECTOR_KERNEL)
#pragma GCC optimize("O3", "no-trapping-math")
#endif
#endif

#endif /* VELMAR_FP_EXACT_H */
