/*
 *  logsumexp(a, b) = log(exp(a) + exp(b)) for two log-space values.
 *
 *  The larger argument is factored out so that the exponential never exceeds
 *  one:  a + log(exp(b - a) + 1)  when a > b,  b + log(exp(a - b) + 1)
 *  otherwise (including a NaN in either argument, which then propagates).
 *  Swapping the arguments evaluates the same expression, so the result is
 *  exactly symmetric.
 *
 *  Two equal infinities would give inf - inf = NaN in the formula; the sum
 *  of two zeros is zero and of two infinities infinite, so they are returned
 *  as they are.
 */
#include <cmath>

#include "boundary/fp_exact.h"
#include "velmar.h"

double logsumexp(double a, double b)
{
    if (a == b && std::isinf(a))
        return a;
    if (a > b)
        return a + std::log(std::exp(b - a) + 1.0);
    return b + std::log(std::exp(a - b) + 1.0);
}
