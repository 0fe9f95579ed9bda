/*
 *  The compound Poisson probabilities P_0 .. P_{n-1} by the recursion in
 *  direct space and long double,
 *
 *      P_0 = e^-theta,  P_i = theta / i sum_{j=1..i} j f_j P_{i-j},
 *
 *  a sum of positive terms whose rounding (long double epsilon about 1e-19)
 *  stays far below double precision for the counts tests can afford: the
 *  truth for the double-precision evaluators.  f_1 = q a / (e^(a L) - 1)
 *  (q / L at a = 0), f_k = f_{k-1} (k + a - 1) / k q, q = b / (1 + b), L =
 *  log(1 + b).  Needs the probabilities and f_1 within long double's range
 *  (above about e^-11350); returns their logs.
 */
#ifndef VELMAR_REFERENCE_GPP_LONG_H
#define VELMAR_REFERENCE_GPP_LONG_H

#include <cmath>
#include <vector>

/* Whether long double arithmetic is wider than double where the tests run:
 * the x87's 64-bit significand and 15-bit exponent natively; emulators
 * such as valgrind's compute long double as double, and the recursion is
 * then no truth (e^-1000 underflows, the rounding is a double's). */
inline bool long_double_is_extended()
{
    volatile long double tiny = 1e-300L;
    volatile long double x = tiny * tiny;
    volatile long double one = 1;
    volatile long double next = one + (long double) 1e-17;
    return x > 0 && next != one;
}

inline std::vector<double> reference_gpp_long(int n, double theta, double a, double b)
{
    typedef long double ld;
    std::vector<ld> f((size_t) n + 1), p((size_t) n);
    const ld q = (ld) b / (1.0L + (ld) b), L = log1pl((ld) b);
    f[1] = a == 0 ? q / L : q * (ld) a / expm1l((ld) a * L);
    for (int k = 2; k < n; k++)
        f[(size_t) k] = f[(size_t) k - 1] * (((ld) k + (ld) a - 1) / k) * q;
    for (int j = 1; j < n; j++)
        f[(size_t) j] *= j;
    p[0] = expl(-(ld) theta);
    for (int i = 1; i < n; i++) {
        ld s = 0;
        for (int j = 1; j <= i; j++)
            s += f[(size_t) j] * p[(size_t) (i - j)];
        p[(size_t) i] = (ld) theta / i * s;
    }
    std::vector<double> out((size_t) n);
    for (int i = 0; i < n; i++)
        out[(size_t) i] = (double) logl(p[(size_t) i]);
    return out;
}

#endif /* VELMAR_REFERENCE_GPP_LONG_H */
