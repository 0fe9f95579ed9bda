/*
 *  Fuzz target for the Conway-Maxwell-Poisson series routines velmar_z_ln,
 *  velmar_zx_ln, velmar_z, velmar_mean and velmar_m2.  The first byte picks
 *  the routine; lambda, nu (and x) are arbitrary doubles.
 *
 *  Invariants on the two cells after the call:
 *    - the stop index is a whole number in the routine's set:
 *        log space   {0} u [2, 9999] u {10000}, or the nu cell untouched
 *                    in the nu = 0 closed forms;
 *        velmar_z    [2, 999] u {1000};
 *        moments     {0} (lambda = 0 only) u [3, 999] u {1000};
 *    - the special cases come out as stated: lambda <= 0 in velmar_z_ln and
 *      lambda = 0 in the moments leave the lambda cell alone and write 0;
 *      velmar_zx_ln with x = 0 is velmar_z_ln bit for bit, with lambda = 0 it
 *      is (-Inf, 0); velmar_z at lambda = 0 is (1, 2);
 *    - NaN appears where the arithmetic forces it: a NaN lambda or nu runs to
 *      the cap and returns NaN (a NaN lambda in the nu = 0 closed form
 *      returns NaN with nu untouched); a negative lambda or a NaN x in
 *      velmar_zx_ln gives NaN;
 *    - and nowhere inside the domain: lambda > 0 and nu > 0 finite (x in
 *      (0, 1e3] for the weighted series) give no NaN, and a log-space partial
 *      sum never falls below its starting value, since every logsumexp
 *      step is at least its larger argument.  The direct sums and moments are
 *      checked on ranges where no term overflows.
 */
#include "fuzz_input.h"
#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

bool in_log_stop_set(double s)
{
    return is_whole(s) && (s == 0 || (s >= 2 && s <= 10000));
}

/* Whether the asymptotic branch is taken at the cap. */
bool asymptotic(double lam, double nu)
{
    return std::pow(lam, 1.0 / nu) > 10.0;
}

void check_z_ln(double lam, double nu)
{
    double l = lam, v = nu;
    velmar_z_ln(&l, &v);

    if (lam <= 0) {
        FUZZ_CHECK(same_bits(l, lam) && same_bits(v, 0.0), "z_ln(%a, %a) -> (%a, %a)", lam, nu, l, v);
        return;
    }
    if (nu == 0) {
        /* -log(1 - lambda): finite below 1, +Inf at 1, NaN above (or NaN) */
        FUZZ_CHECK(same_bits(v, nu), "z_ln(%a, %a): nu cell written: %a", lam, nu, v);
        bool ok = lam < 1 ? std::isfinite(l) && l >= 0 : lam == 1 ? l == inf : std::isnan(l);
        FUZZ_CHECK(ok, "z_ln(%a, %a) -> %a", lam, nu, l);
        return;
    }
    FUZZ_CHECK(in_log_stop_set(v), "z_ln(%a, %a): stop %a", lam, nu, v);
    if (std::isnan(lam) || std::isnan(nu))
        FUZZ_CHECK(std::isnan(l) && v == 10000, "z_ln(%a, %a) -> (%a, %a)", lam, nu, l, v);
    if (v == 0)
        FUZZ_CHECK(asymptotic(lam, nu), "z_ln(%a, %a): stop 0 below the threshold", lam, nu);
    if (v == 10000)
        FUZZ_CHECK(!asymptotic(lam, nu), "z_ln(%a, %a): stop 10000 above the threshold", lam, nu);
    if (std::isfinite(lam) && nu > 0 && std::isfinite(nu)) {
        FUZZ_CHECK(!std::isnan(l), "z_ln(%a, %a) -> NaN, stop %a", lam, nu, v);
        if (v != 0)
            FUZZ_CHECK(l >= std::log(1.0 + lam), "z_ln(%a, %a) -> %a below log(1 + lambda)", lam, nu, l);
    }
}

void check_zx_ln(double lam, double nu, double x)
{
    double l = lam, v = nu, xx = x;
    velmar_zx_ln(&l, &v, &xx);
    FUZZ_CHECK(same_bits(xx, x), "zx_ln(%a, %a, %a): x cell written", lam, nu, x);

    if (x == 0) {
        double l0 = lam, v0 = nu;
        velmar_z_ln(&l0, &v0);
        FUZZ_CHECK(same_bits(l, l0) && same_bits(v, v0), "zx_ln(%a, %a, 0) -> (%a, %a), z_ln -> (%a, %a)",
                   lam, nu, l, v, l0, v0);
        return;
    }
    if (lam == 0) {
        FUZZ_CHECK(l == -inf && same_bits(v, 0.0), "zx_ln(%a, %a, %a) -> (%a, %a)", lam, nu, x, l, v);
        return;
    }
    if (nu == 0 && (x == 1 || x == 2)) {
        FUZZ_CHECK(same_bits(v, nu), "zx_ln(%a, %a, %a): nu cell written: %a", lam, nu, x, v);
        if (lam < 0 || std::isnan(lam) || lam > 1)
            FUZZ_CHECK(std::isnan(l), "zx_ln(%a, %a, %a) -> %a", lam, nu, x, l);
        if (lam > 0 && lam < 1)
            FUZZ_CHECK(std::isfinite(l), "zx_ln(%a, %a, %a) -> %a", lam, nu, x, l);
        return;
    }
    FUZZ_CHECK(in_log_stop_set(v), "zx_ln(%a, %a, %a): stop %a", lam, nu, x, v);
    if (v == 0)
        FUZZ_CHECK(asymptotic(lam, nu), "zx_ln(%a, %a, %a): stop 0 below the threshold", lam, nu, x);
    if (v == 10000)
        FUZZ_CHECK(!asymptotic(lam, nu), "zx_ln(%a, %a, %a): stop 10000 above the threshold", lam, nu, x);
    if (lam < 0 || std::isnan(x))
        FUZZ_CHECK(std::isnan(l) && (v == 0 || v == 10000), "zx_ln(%a, %a, %a) -> (%a, %a)", lam, nu, x, l, v);
    if (std::isnan(lam) || (lam > 0 && std::isnan(nu)))
        FUZZ_CHECK(std::isnan(l) && v == 10000, "zx_ln(%a, %a, %a) -> (%a, %a)", lam, nu, x, l, v);
    if (lam > 0 && std::isfinite(lam) && nu > 0 && std::isfinite(nu) && x > 0 && x <= 1e3) {
        FUZZ_CHECK(!std::isnan(l), "zx_ln(%a, %a, %a) -> NaN, stop %a", lam, nu, x, v);
        if (v != 0)
            FUZZ_CHECK(l >= std::log(lam), "zx_ln(%a, %a, %a) -> %a below log(lambda)", lam, nu, x, l);
    }
}

void check_z(double lam, double nu)
{
    double l = lam, v = nu;
    velmar_z(&l, &v);

    FUZZ_CHECK(is_whole(v) && v >= 2 && v <= 1000, "z(%a, %a): stop %a", lam, nu, v);
    if (lam == 0 && nu >= 0)
        FUZZ_CHECK(same_bits(l, 1.0) && v == 2, "z(%a, %a) -> (%a, %a)", lam, nu, l, v);
    if (std::isnan(lam) || std::isnan(nu))
        FUZZ_CHECK(std::isnan(l) && v == 1000, "z(%a, %a) -> (%a, %a)", lam, nu, l, v);
    if (lam > 0 && lam <= 1e3 && nu >= 0 && std::isfinite(nu))
        FUZZ_CHECK(l >= 1.0 + lam, "z(%a, %a) -> %a below 1 + lambda", lam, nu, l);
}

void check_moment(int k, double lam, double nu)
{
    double l = lam, v = nu;
    (k == 1 ? velmar_mean : velmar_m2)(&l, &v);

    if (lam == 0) {
        FUZZ_CHECK(same_bits(l, lam) && same_bits(v, 0.0), "m%d(%a, %a) -> (%a, %a)", k, lam, nu, l, v);
        return;
    }
    FUZZ_CHECK(is_whole(v) && v >= 3 && v <= 1000, "m%d(%a, %a): stop %a", k, lam, nu, v);
    if (std::isnan(lam) || std::isnan(nu))
        FUZZ_CHECK(std::isnan(l) && v == 1000, "m%d(%a, %a) -> (%a, %a)", k, lam, nu, l, v);
    if (lam > 0)
        FUZZ_CHECK(!(l < 0), "m%d(%a, %a) -> %a: negative moment of positive terms", k, lam, nu, l);
    if (lam > 0 && lam <= 50 && nu >= 1 && nu <= 1e3)
        FUZZ_CHECK(std::isfinite(l), "m%d(%a, %a) -> %a", k, lam, nu, l);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = {data, size, 0};
    const int routine = take_byte(&in) % 5;
    const double lam = take_double(&in), nu = take_double(&in);

    switch (routine) {
    case 0: check_z_ln(lam, nu); break;
    case 1: check_zx_ln(lam, nu, take_double(&in)); break;
    case 2: check_z(lam, nu); break;
    case 3: check_moment(1, lam, nu); break;
    default: check_moment(2, lam, nu); break;
    }
    return 0;
}
