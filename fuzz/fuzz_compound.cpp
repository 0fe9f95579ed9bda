/*
 *  Fuzz target for the compound Poisson family: gppf1, gppfk, gppf and gpp.
 *  theta, a, b (and k) are arbitrary doubles; the first byte picks the table
 *  (gppf, n in [-4, 4096], with gppf1 and gppfk) or the recursion (gpp,
 *  n in [-4, 512]: its cost grows as n^2).
 *
 *  gppf: n < 1 gives a null table; otherwise the table holds exactly n
 *  entries (AddressSanitizer watches the malloc'd block), entry 0 is
 *  log gppf1(a, b), or where f_1 falls below the normal doubles (formed in
 *  logs, a log(1 + b) > 709.78 or so) the value whose exponential gppf1
 *  returns, each further entry is the previous one plus
 *  log gppfk(k, a, b), theta does not enter, a NaN entry makes every later
 *  entry NaN, b = 0 makes the whole table NaN, and on a = 0 or
 *  a in [1e-3, 1e2] with b in [1e-3, 1e2] every entry is finite (there
 *  (1 + b)^a neither overflows nor rounds to one).
 *
 *  gpp: out is a heap buffer of exactly n cells (none for n <= 0), prefilled
 *  with a signalling NaN; every one of the n cells must be overwritten and
 *  the input cells left alone.  out[0] = -theta,
 *  out[1] = (log theta - log 1) + (out[0] + log f_1); a NaN theta, a, or b,
 *  or a negative theta gives NaN from out[1] on; on the domain above with
 *  0 < theta <= 1e3 every output is finite and the probabilities sum to at
 *  most one; theta = 0 there gives -Inf from out[1] on.  Finally every
 *  output is compared with the recursion written term by term (a chain of
 *  logsumexp, reference/reference_gpp.h): the same special value (NaN, +Inf
 *  or -Inf) wherever either has one, and otherwise agreement to 1e-12 of
 *  max(1, |value|) on the domain above, to 1e-9 of the largest magnitude
 *  that enters the recursion elsewhere.
 */
#include <vector>

#include "fuzz_input.h"
#include "reference_gpp.h"
#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

bool nice_shape(double a, double b)
{
    return (a == 0 || (a >= 1e-3 && a <= 1e2)) && b >= 1e-3 && b <= 1e2;
}

void check_gppf(FuzzInput *in)
{
    const int n = take_length(in, -4, 4096);
    const double theta = take_double(in), theta2 = take_double(in);
    const double a = take_double(in), b = take_double(in);

    double *t = gppf(n, theta, a, b);
    if (n < 1) {
        FUZZ_CHECK(t == nullptr, "gppf(%d, ...) returned a table", n);
        return;
    }
    FUZZ_CHECK(t != nullptr, "gppf(%d, %a, %a, %a) returned null", n, theta, a, b);

    const double f1 = gppf1(a, b);
    FUZZ_CHECK(same_value(t[0], std::log(f1)) || same_value(std::exp(t[0]), f1),
               "gppf(a=%a, b=%a)[0] = %a, gppf1 = %a", a, b, t[0], f1);
    for (int k = 2; k <= n; k++) {
        double want = t[k - 2] + std::log(gppfk((double) k, a, b));
        FUZZ_CHECK(same_value(t[k - 1], want), "gppf(a=%a, b=%a)[%d] = %a, want %a", a, b, k - 1, t[k - 1], want);
        if (std::isnan(t[k - 2]))
            FUZZ_CHECK(std::isnan(t[k - 1]), "gppf(a=%a, b=%a): NaN at %d not carried", a, b, k - 2);
    }
    if (b == 0)
        FUZZ_CHECK(std::isnan(t[0]), "gppf(a=%a, b=0)[0] = %a", a, t[0]);
    if (nice_shape(a, b))
        for (int i = 0; i < n; i++)
            FUZZ_CHECK(std::isfinite(t[i]), "gppf(a=%a, b=%a)[%d] = %a", a, b, i, t[i]);

    double *t2 = gppf(n, theta2, a, b);
    FUZZ_CHECK(t2 != nullptr && std::memcmp(t, t2, sizeof(double) * (size_t) n) == 0,
               "gppf(%d, a=%a, b=%a) depends on theta (%a vs %a)", n, a, b, theta, theta2);
    std::free(t);
    std::free(t2);
}

/* Class of a value for the comparison: 0 finite, 1 NaN, 2 +Inf, 3 -Inf. */
int value_class(double x)
{
    return std::isnan(x) ? 1 : x == inf ? 2 : x == -inf ? 3 : 0;
}

void compare_with_reference(int n, double theta, double a, double b, const double *out)
{
    std::vector<double> ref(n);
    reference_gpp(n, theta, a, b, ref.data());

    /* the magnitudes the recursion adds: log theta, out[0] and the table */
    double scale = std::fmax(1.0, std::fabs(theta));
    scale = std::fmax(scale, std::fabs(std::log(theta)));
    double *t = gppf(n - 1, theta, a, b);
    for (int j = 0; t != nullptr && j < n - 1; j++)
        if (std::isfinite(t[j]))
            scale = std::fmax(scale, std::fabs(t[j]) + std::log(j + 1.0));
    std::free(t);
    const bool nice = nice_shape(a, b) && theta > 0 && theta <= 1e3;

    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(value_class(out[i]) == value_class(ref[i]),
                   "gpp(%d, %a, %a, %a)[%d] = %a, term-by-term recursion %a", n, theta, a, b, i, out[i], ref[i]);
        if (value_class(ref[i]) != 0)
            continue;
        double err = std::fabs(out[i] - ref[i]);
        double bound = nice ? 1e-12 * std::fmax(1.0, std::fabs(ref[i]))
                            : 1e-9 * std::fmax(scale, std::fabs(ref[i]));
        FUZZ_CHECK(err <= bound, "gpp(%d, %a, %a, %a)[%d] = %.17g, term-by-term recursion %.17g",
                   n, theta, a, b, i, out[i], ref[i]);
    }
}

void check_gpp(FuzzInput *in)
{
    const int n = take_length(in, -4, 512);
    double theta = take_double(in), a = take_double(in), b = take_double(in);
    const double theta0 = theta, a0 = a, b0 = b;

    /* Arithmetic never yields a signalling NaN, and out[0] = -theta is
     * checked on its own, so a cell still holding the fill was not written. */
    uint64_t fill = 0x7ff4000000000001ULL;
    if (same_bits(-theta, bits_to_double(fill)))
        fill = 0x7ff4000000000002ULL;
    double *o1 = nullptr;
    if (n > 0) {
        o1 = static_cast<double *>(std::malloc(sizeof(double) * (size_t) n));
        for (int i = 0; i < n; i++)
            o1[i] = bits_to_double(fill);
    }
    int nn = n;
    gpp(&nn, &theta, &a, &b, o1);
    FUZZ_CHECK(nn == n && same_bits(theta, theta0) && same_bits(a, a0) && same_bits(b, b0),
               "gpp wrote to an input cell");
    if (n <= 0)
        return;
    for (int i = 1; i < n; i++)
        FUZZ_CHECK(double_to_bits(o1[i]) != fill, "gpp(%d, %a, %a, %a): out[%d] not written", n, theta, a, b, i);

    FUZZ_CHECK(same_bits(o1[0], -theta), "gpp(theta=%a)[0] = %a", theta, o1[0]);
    if (n >= 2) {
        /* log f_1 as the table holds it (in logs where f_1 is below the
         * normal doubles) */
        double *t = gppf(1, theta, a, b);
        double want = (std::log(theta) - std::log(1.0)) + (o1[0] + t[0]);
        std::free(t);
        FUZZ_CHECK(same_value(o1[1], want), "gpp(%a, %a, %a)[1] = %a, want %a", theta, a, b, o1[1], want);
    }
    if (std::isnan(theta) || theta < 0 || std::isnan(a) || std::isnan(b))
        for (int i = 1; i < n; i++)
            FUZZ_CHECK(std::isnan(o1[i]), "gpp(%a, %a, %a)[%d] = %a, want NaN", theta, a, b, i, o1[i]);
    if (nice_shape(a, b) && theta == 0)
        for (int i = 1; i < n; i++)
            FUZZ_CHECK(o1[i] == -inf, "gpp(0, %a, %a)[%d] = %a, want -Inf", a, b, i, o1[i]);
    if (nice_shape(a, b) && theta > 0 && theta <= 1e3) {
        double total = 0;
        for (int i = 0; i < n; i++) {
            FUZZ_CHECK(std::isfinite(o1[i]), "gpp(%a, %a, %a)[%d] = %a", theta, a, b, i, o1[i]);
            total += std::exp(o1[i]);
        }
        FUZZ_CHECK(total <= 1 + 1e-6, "gpp(%d, %a, %a, %a): probabilities sum to %.17g", n, theta, a, b, total);
    }
    compare_with_reference(n, theta, a, b, o1);
    std::free(o1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = {data, size, 0};
    const uint8_t which = take_byte(&in);
    if (which & 1) {
        check_gpp(&in);
    } else {
        /* the two value routines on their own arguments, then the table */
        const double k = take_double(&in), a = take_double(&in), b = take_double(&in);
        const double r = gppfk(k, a, b), f = gppf1(a, b);
        if (std::isnan(k) || std::isnan(a) || std::isnan(b))
            FUZZ_CHECK(std::isnan(r), "gppfk(%a, %a, %a) = %a", k, a, b, r);
        if (std::isnan(b) || b == 0)
            FUZZ_CHECK(std::isnan(f), "gppf1(%a, %a) = %a", a, b, f);
        check_gppf(&in);
    }
    return 0;
}
