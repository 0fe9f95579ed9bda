/*
 *  Fuzz target for the Conway-Maxwell-Poisson engine (src/engine/cmp.h):
 *  log Z, the moments, log-probabilities, tails, quantiles and the rate for
 *  a mean, on arbitrary log-rates L, dispersions nu, counts y and
 *  probabilities p.  The first byte picks what is checked.
 *
 *  Invariants:
 *    - NaN exactly where the arguments are outside the law (NaN, nu < 0,
 *      nu = 0 with lambda >= 1) or where no method applies (the method
 *      "fail" of the engine's classification); log Z >= max(0, L), since
 *      Z holds the terms 1 and lambda;
 *    - moments: mean and variance >= 0, log Z as from log_z();
 *    - log P(Y = y) <= 0, -Inf off the support;
 *    - tails in [-Inf, 0], complementary, the distribution function
 *      monotone from y to y + 1 and the next probability below the upper
 *      tail;
 *    - a finite quantile satisfies its tail condition and the count below
 *      it does not;
 *    - the rate for a mean gives that mean back.
 *
 *  Laws whose direct sums run to millions of terms (nu below 1e-3, or
 *  geometric with lambda within 1e-4 of 1) take milliseconds per call;
 *  for them only log Z is checked, and tails and quantiles only on laws
 *  narrow enough for their sums to stay short, so that the fuzzer keeps its
 *  pace.
 */
#include "fuzz_input.h"

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_sum.h"

namespace {

namespace cmp = velmar::cmp;

const double inf = std::numeric_limits<double>::infinity();

bool slow(double L, double nu)
{
    return (nu > 0 && nu < 1e-3) || (nu == 0 && L > -1e-4);
}

/* Laws so wide that every tail is a sum of 1e4 terms or more: the tails and
 * quantiles (some 50 tails each) are checked on narrower ones. */
bool wide(double L, double nu)
{
    if (!(nu > 0) || !std::isfinite(L))
        return nu == 0 && L > -1e-2;
    if (nu < 1e-2)
        return true;
    const double lm = L / nu;
    return lm - std::log(nu) > std::log(1e7) || lm > std::log(1e8);
}

bool valid_law(double L, double nu)
{
    if (std::isnan(L) || std::isnan(nu) || nu < 0)
        return false;
    if (nu == 0)
        return L < 0;
    return true;
}

/* Whether the engine has a method for (L, nu); the cap of the direct sums
 * (2^27 terms a side) is not reached in the checked range. */
bool has_method(double L, double nu)
{
    if (!valid_law(L, nu))
        return false;
    if (!std::isfinite(L) || nu == 0 || nu == inf)
        return true;
    return cmp::detail::classify(L, nu).method != cmp::detail::Method::fail;
}

void check_log_z(double L, double nu)
{
    const double lz = cmp::log_z(L, nu);
    if (!valid_law(L, nu)) {
        FUZZ_CHECK(std::isnan(lz), "log_z(%a, %a) = %a outside the law", L, nu, lz);
        return;
    }
    if (L == inf) {
        FUZZ_CHECK(lz == inf, "log_z(%a, %a) = %a", L, nu, lz);
        return;
    }
    if (!has_method(L, nu))
        return;
    /* the long direct sums may exceed their cap */
    FUZZ_CHECK(!std::isnan(lz) || slow(L, nu), "log_z(%a, %a) = NaN", L, nu);
    if (std::isnan(lz))
        return;
    const double floor_ = L > 0 ? L : 0.0;
    FUZZ_CHECK(lz >= floor_ - 1e-12 * (1 + std::fabs(floor_)), "log_z(%a, %a) = %a < max(0, L)",
               L, nu, lz);
}

void check_moments(double L, double nu)
{
    const cmp::Moments m = cmp::moments(L, nu);
    if (!valid_law(L, nu)) {
        FUZZ_CHECK(std::isnan(m.mean) && std::isnan(m.log_z), "moments(%a, %a) outside the law", L, nu);
        return;
    }
    if (!has_method(L, nu) || L == inf)
        return;
    const double lz = cmp::log_z(L, nu);
    FUZZ_CHECK(same_value(m.log_z, lz) || std::fabs(m.log_z - lz) <= 1e-13 * std::fmax(1.0, std::fabs(lz)),
               "moments(%a, %a).log_z = %a, log_z = %a", L, nu, m.log_z, lz);
    FUZZ_CHECK(!std::isnan(m.mean) && m.mean >= 0, "moments(%a, %a).mean = %a", L, nu, m.mean);
    if (std::isfinite(m.mean))
        FUZZ_CHECK(m.var >= -1e-12 * (1 + m.mean * m.mean), "moments(%a, %a).var = %a", L, nu, m.var);
}

void check_pmf(double y, double L, double nu)
{
    const double lz = cmp::log_z(L, nu);
    const double lp = cmp::log_pmf(y, L, nu, lz);
    if (std::isnan(lz) || std::isnan(y)) {
        FUZZ_CHECK(std::isnan(lp), "log_pmf(%a, %a, %a) = %a with log Z %a", y, L, nu, lp, lz);
        return;
    }
    if (y < 0 || !is_whole(y)) {
        FUZZ_CHECK(lp == -inf, "log_pmf(%a, %a, %a) = %a off the support", y, L, nu, lp);
        return;
    }
    if (std::isfinite(lz))
        FUZZ_CHECK(!(lp > 1e-12 * std::fmax(1.0, std::fabs(lz))), "log_pmf(%a, %a, %a) = %a > 0", y, L,
                   nu, lp);
}

void check_tails(double y, double L, double nu)
{
    const double lz = cmp::log_z(L, nu);
    const cmp::Tails t = cmp::log_tails(y, L, nu, lz);
    if (std::isnan(lz) || std::isnan(y)) {
        FUZZ_CHECK(std::isnan(t.log_lower) && std::isnan(t.log_upper), "tails(%a, %a, %a) with log Z %a",
                   y, L, nu, lz);
        return;
    }
    if (std::isnan(t.log_lower) || std::isnan(t.log_upper)) {
        /* no method within the tolerance: both NaN, never one */
        FUZZ_CHECK(std::isnan(t.log_lower) && std::isnan(t.log_upper), "tails(%a, %a, %a) = (%a, %a)", y,
                   L, nu, t.log_lower, t.log_upper);
        return;
    }
    FUZZ_CHECK(t.log_lower <= 0 && t.log_upper <= 0, "tails(%a, %a, %a) = (%a, %a) above 0", y, L, nu,
               t.log_lower, t.log_upper);
    FUZZ_CHECK(std::fabs(std::exp(t.log_lower) + std::exp(t.log_upper) - 1) <= 1e-12,
               "tails(%a, %a, %a) = (%a, %a) not complementary", y, L, nu, t.log_lower, t.log_upper);
    if (!(y >= 0) || !std::isfinite(y) || y > 1e15)
        return;
    const cmp::Tails t1 = cmp::log_tails(y + 1, L, nu, lz);
    if (std::isnan(t1.log_lower))
        return;
    FUZZ_CHECK(t1.log_lower >= t.log_lower - 1e-14 * std::fabs(t.log_lower),
               "lower tail falls from %a to %a at y = %a (%a, %a)", t.log_lower, t1.log_lower, y, L, nu);
    const double next = cmp::log_pmf(std::floor(y) + 1, L, nu, lz);
    FUZZ_CHECK(!(next > t.log_upper + 1e-12 * std::fmax(std::fmax(1.0, std::fabs(lz)), std::fabs(next))),
               "P(Y = %a) = exp(%a) above P(Y > %a) = exp(%a) (%a, %a)", std::floor(y) + 1, next, y,
               t.log_upper, L, nu);
}

void check_quantile(double p, bool lower, double L, double nu)
{
    const double lz = cmp::log_z(L, nu);
    const double lp = p > 0 ? -p : p; /* a log-probability from any real */
    const double q = cmp::quantile(lp, lower, L, nu, lz);
    if (std::isnan(lz) || std::isnan(lp)) {
        FUZZ_CHECK(std::isnan(q), "quantile(%a, %d, %a, %a) = %a", lp, lower, L, nu, q);
        return;
    }
    if (!std::isfinite(q))
        return;
    FUZZ_CHECK(q >= 0 && is_whole(q), "quantile(%a, %d, %a, %a) = %a", lp, lower, L, nu, q);
    const cmp::Tails t = cmp::log_tails(q, L, nu, lz);
    const double slack = 1e-12;
    if (lower)
        FUZZ_CHECK(!(t.log_lower < lp - slack), "quantile %a: lower tail %a below %a (%a, %a)", q,
                   t.log_lower, lp, L, nu);
    else
        FUZZ_CHECK(!(t.log_upper > lp + slack), "quantile %a: upper tail %a above %a (%a, %a)", q,
                   t.log_upper, lp, L, nu);
    if (q > 0) {
        /* the count before q: q - 1, or beyond 2^53, where q - 1 rounds to
         * q, the double before it */
        const double before = q > 0x1p53 ? std::nextafter(q, 0.0) : q - 1;
        const cmp::Tails tb = cmp::log_tails(before, L, nu, lz);
        if (lower)
            FUZZ_CHECK(!(tb.log_lower >= lp + slack), "quantile %a not the smallest (%a, %a)", q, L, nu);
        else
            FUZZ_CHECK(!(tb.log_upper <= lp - slack), "quantile %a not the smallest (%a, %a)", q, L, nu);
    }
}

void check_mean_solve(double mean, double nu)
{
    const double L = cmp::log_lambda_for_mean(mean, nu);
    if (std::isnan(mean) || std::isnan(nu) || nu < 0 || mean < 0) {
        FUZZ_CHECK(std::isnan(L), "log_lambda_for_mean(%a, %a) = %a", mean, nu, L);
        return;
    }
    if (!std::isfinite(L) || !(mean > 1e-300) || mean > 1e12)
        return;
    const cmp::Moments m = cmp::moments(L, nu);
    if (std::isnan(m.mean))
        return;
    FUZZ_CHECK(std::fabs(m.mean - mean) <= 1e-10 * mean, "log_lambda_for_mean(%a, %a) = %a gives mean %a",
               mean, nu, L, m.mean);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = {data, size, 0};
    const int what = take_byte(&in) % 7;
    const double L = take_double(&in), nu = take_double(&in), x = take_double(&in);

    if (slow(L, nu) || (what == 6 && slow(0.0, nu))) {
        check_log_z(L, nu);
        return 0;
    }
    if ((what >= 3 && what <= 5) && wide(L, nu)) {
        check_pmf(x, L, nu);
        return 0;
    }
    switch (what) {
    case 0: check_log_z(L, nu); break;
    case 1: check_moments(L, nu); break;
    case 2: check_pmf(x, L, nu); break;
    case 3: check_tails(x, L, nu); break;
    case 4: check_quantile(x, true, L, nu); break;
    case 5: check_quantile(x, false, L, nu); break;
    default: check_mean_solve(std::fabs(x), nu); break;
    }
    return 0;
}
