/*
 *  Fuzz target for logsumexp(a, b) = log(exp(a) + exp(b)).
 *
 *  Invariants for arbitrary doubles:
 *    - the result is bit-for-bit symmetric in a and b (any NaN for NaN);
 *    - it is NaN exactly when an argument is NaN (two equal infinities give
 *      that infinity, +Inf with -Inf gives +Inf);
 *    - otherwise max(a, b) <= result <= max(a, b) + log 2, the upper bound up
 *      to the rounding of the final addition;
 *    - a -Inf argument leaves the other one unchanged (-0 may come out +0).
 */
#include "fuzz_input.h"
#include "velmar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = {data, size, 0};
    const double a = take_double(&in), b = take_double(&in);
    const double ab = logsumexp(a, b), ba = logsumexp(b, a);

    FUZZ_CHECK(same_value(ab, ba), "a=%a b=%a: %a vs %a", a, b, ab, ba);

    const bool any_nan = std::isnan(a) || std::isnan(b);
    FUZZ_CHECK(std::isnan(ab) == any_nan, "a=%a b=%a: result %a", a, b, ab);
    if (any_nan)
        return 0;

    const double hi = a > b ? a : b, lo = a > b ? b : a;
    if (lo == -std::numeric_limits<double>::infinity())
        FUZZ_CHECK(ab == hi, "a=%a b=%a: result %a", a, b, ab);
    FUZZ_CHECK(ab >= hi, "a=%a b=%a: result %a below the larger argument", a, b, ab);
    if (std::isfinite(hi)) {
        const double slack = 2 * DBL_EPSILON * std::fabs(hi) + 4 * DBL_EPSILON;
        FUZZ_CHECK(ab - hi <= 0.6931471805599453 + slack,
                   "a=%a b=%a: result %a above max + log 2", a, b, ab);
    } else {
        FUZZ_CHECK(same_bits(ab, hi), "a=%a b=%a: result %a", a, b, ab);
    }
    return 0;
}
