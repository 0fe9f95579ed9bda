/*
 *  exp(x) for x <= 0, branch-free, in plain arithmetic that compilers turn
 *  into vector instructions: the exponential of the log-space sums, where
 *  every term is exp(t - max) with t <= max.  Inline, so that each caller's
 *  loop vectorises it with the caller's own target; the roundings are fixed
 *  by the source alone (no fused multiply-add, see fp_exact.h), so every
 *  copy gives the same bits.
 */
#ifndef VELMAR_EXP_KERNEL_H
#define VELMAR_EXP_KERNEL_H

#include <cstdint>
#include <cstring>

#include "boundary/fp_exact.h"

namespace velmar {
namespace kernel {

inline std::uint64_t bits_of(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double double_of(std::uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

/*
 *  exp(x) for x <= 0 or NaN, without branches.
 *
 *  x = k ln 2 + r with k = round(x / ln 2) and |r| <= ln 2 / 2 (Cody and
 *  Waite: ln 2 split into a head with trailing zero bits, so that k * head is
 *  exact for |k| < 2^11, and a tail).  k is found by adding 1.5 * 2^52, which
 *  rounds x / ln 2 to an integer held in the low bits of the sum; 2^k is put
 *  together from its exponent bits.
 *
 *  exp(r) is the Chebyshev fit of degree 11 to exp on [-ln 2 / 2, ln 2 / 2]
 *  (its constant and linear coefficients are exactly 1); with the others
 *  rounded to double its relative error is below 2e-17.  It is evaluated by
 *  Estrin's scheme (pairs of coefficients combined with r^2 and r^4), whose
 *  dependency chain is a third as long as Horner's, and the leading 1 is
 *  added last, so that the result is within one ulp.
 *
 *  Arguments below -709 are raised to -709, where k = -1023: the exponent
 *  field of 2^k is then 0 and the result +0.  A term below about e^-708 of
 *  the largest one adds nothing to a sum that holds 1, and -Inf gives 0.  NaN
 *  passes through every step and gives NaN.
 */
inline double exp_nonpos(double x)
{
    const double log2e = 1.4426950408889634;
    const double ln2_hi = 6.93147180369123816490e-01;
    const double ln2_lo = 1.90821492927058770002e-10;
    const double shift = 6755399441055744.0;            /* 1.5 * 2^52 */
    const double lowest = -709.0;

    const double c2 = 0x1.0000000000011p-1;
    const double c3 = 0x1.555555555555ap-3;
    const double c4 = 0x1.555555554f0cfp-5;
    const double c5 = 0x1.111111110f225p-7;
    const double c6 = 0x1.6c16c187fbe02p-10;
    const double c7 = 0x1.a01a01b14378fp-13;
    const double c8 = 0x1.a01991ac8730ap-16;
    const double c9 = 0x1.71ddf5749d126p-19;
    const double c10 = 0x1.28b4057f44145p-22;
    const double c11 = 0x1.af631d0059becp-26;

    double xc = x < lowest ? lowest : x;
    double kr = xc * log2e + shift;
    double k = kr - shift;
    double r = (xc - k * ln2_hi) - k * ln2_lo;

    double r2 = r * r, r4 = r2 * r2;
    double p23 = c2 + c3 * r, p45 = c4 + c5 * r;
    double p67 = c6 + c7 * r, p89 = c8 + c9 * r, p1011 = c10 + c11 * r;
    double q0 = r + r2 * p23, q1 = p45 + r2 * p67, q2 = p89 + r2 * p1011;
    double p = 1.0 + (q0 + r4 * (q1 + r4 * q2));

    /* low bits of kr hold k; its biased exponent k + 1023 goes to bits 52.. */
    std::uint64_t e = (bits_of(kr) - bits_of(shift) + 1023) << 52;
    return p * double_of(e);
}

} // namespace kernel
} // namespace velmar

#endif /* VELMAR_EXP_KERNEL_H */
