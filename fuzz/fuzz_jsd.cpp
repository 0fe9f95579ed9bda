/*
 *  Fuzz target for jsd(n, logp, logq, result).
 *
 *  The vectors live in heap buffers of exactly n doubles (no buffer at all
 *  for n <= 0), so that AddressSanitizer reports a read one element too far.
 *  The first byte chooses how the vectors are made:
 *
 *    even   arbitrary doubles (NaN, +-Inf, +-0, subnormals, huge values),
 *           n in [-4, 4096];
 *    odd    logs of two normalised distributions built from byte weights
 *           (a zero weight gives -Inf), n in [1, 4096].
 *
 *  Invariants:
 *    - n <= 0 writes +0 and reads nothing;
 *    - swapping the vectors gives the same bits (any NaN for NaN);
 *    - with every entry NaN or <= 0 (probabilities at most one) the result is
 *      finite: each term w log w is bounded and NaN terms are skipped;
 *    - for normalised inputs 0 <= JSD <= log 2, and JSD(P, P) = 0, both up
 *      to the rounding of sums of at most 4096 terms.
 */
#include <vector>

#include "fuzz_input.h"
#include "velmar.h"

namespace {

const double ln2 = 0.6931471805599453;
const double tol = 1e-9;

double *heap_copy(const std::vector<double> &v)
{
    if (v.empty())
        return nullptr;
    double *p = static_cast<double *>(std::malloc(v.size() * sizeof(double)));
    std::memcpy(p, v.data(), v.size() * sizeof(double));
    return p;
}

/* log of a distribution proportional to n byte weights; all-zero weights
 * become a point mass on the first outcome. */
std::vector<double> normalised_logs(FuzzInput *in, int n)
{
    std::vector<double> w(n);
    double total = 0;
    for (int i = 0; i < n; i++) {
        w[i] = take_byte(in) % 4 == 0 ? 0.0 : take_byte(in);
        total += w[i];
    }
    if (total == 0) {
        w[0] = 1;
        total = 1;
    }
    for (int i = 0; i < n; i++)
        w[i] = std::log(w[i] / total);
    return w;
}

double call_jsd(int n, const std::vector<double> &p, const std::vector<double> &q)
{
    double *hp = heap_copy(p), *hq = heap_copy(q);
    double r = std::numeric_limits<double>::quiet_NaN();
    jsd(&n, hp, hq, &r);
    std::free(hp);
    std::free(hq);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = {data, size, 0};
    const bool normalised = take_byte(&in) & 1;
    std::vector<double> p, q;
    int n;

    if (normalised) {
        n = take_length(&in, 1, 4096);
        p = normalised_logs(&in, n);
        q = normalised_logs(&in, n);
    } else {
        n = take_length(&in, -4, 4096);
        for (int i = 0; i < n; i++) {
            p.push_back(take_double(&in));
            q.push_back(take_double(&in));
        }
    }

    const double pq = call_jsd(n, p, q), qp = call_jsd(n, q, p);
    FUZZ_CHECK(same_value(pq, qp), "n=%d: %a vs %a", n, pq, qp);
    if (n <= 0) {
        FUZZ_CHECK(same_bits(pq, 0.0), "n=%d: %a", n, pq);
        return 0;
    }

    bool bounded = true;
    for (int i = 0; i < n; i++)
        bounded = bounded && !(p[i] > 0) && !(q[i] > 0);
    if (bounded)
        FUZZ_CHECK(std::isfinite(pq), "n=%d, entries NaN or <= 0: %a", n, pq);

    if (normalised) {
        FUZZ_CHECK(pq >= -tol && pq <= ln2 + tol, "n=%d: %.17g outside [0, log 2]", n, pq);
        const double pp = call_jsd(n, p, p);
        FUZZ_CHECK(std::fabs(pp) <= tol, "n=%d: JSD(P, P) = %.17g", n, pp);
    }
    return 0;
}
