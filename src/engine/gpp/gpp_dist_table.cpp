/*
 *  The compound law's tails at every count of a table (gpp_dist_table.h).
 */
#include <cmath>
#include <limits>
#include <utility>

#include "engine/gpp/gpp_dist_table.h"

#include "engine/gpp/gpp_dist.h"
#include "engine/gpp/gpp_log_probs.h"
#include "engine/gpp/gpp_saddle.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace gpp {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double ln_half = -0.693147180559945309417232121458;

/* log(1 - e^x) for x <= 0 */
double log1mexp(double x) { return x > ln_half ? std::log(-std::expm1(x)) : std::log1p(-std::exp(x)); }

/* log(e^u + e^v) */
double log_add(double u, double v)
{
    if (u < v)
        std::swap(u, v);
    return u == -inf ? u : u + std::log1p(std::exp(v - u));
}

} // namespace

bool tail_table_worth(std::size_t n, double K, double theta)
{
    return K >= 0 && K <= tail_table_max_count && theta * K <= recursion_fallback_theta_y &&
           K * K <= 4000.0 * (double) n;
}

bool log_tail_table(int K, double theta, double a, double b, std::vector<double> &lower,
                    std::vector<double> &upper)
{
    const std::vector<double> lp = log_probs_table(K + 1, theta, a, b);
    for (double v : lp)
        if (std::isnan(v) || v > 0)
            return false;
    lower.assign(K + 1, -inf);
    upper.assign(K + 1, -inf);
    /* the running sum from 0, relative to its largest term so far, so that
     * its value at k does not depend on K */
    double best = -inf, sum = 0;
    for (int k = 0; k <= K; k++) {
        const double v = lp[k];
        if (v > best) {
            sum = (best == -inf ? 0 : sum * std::exp(best - v)) + 1;
            best = v;
        } else if (v > -inf)
            sum += std::exp(v - best);
        lower[k] = std::fmin(best + std::log(sum), 0.0);
    }
    /* past the median, the sum from above; the upper tail at K by the
     * single count's methods (NaN where they fail, which the caller
     * reports) */
    int median = K + 1;
    for (int k = 0; k <= K; k++)
        if (lower[k] > ln_half) {
            median = k;
            break;
        }
    for (int k = 0; k < median; k++)
        upper[k] = log1mexp(lower[k]);
    if (median <= K) {
        double u = log_distribution_at(K, theta, a, b, true, true);
        upper[K] = u;
        for (int k = K - 1; k >= median; k--) {
            u = log_add(u, lp[k + 1]);
            upper[k] = std::fmin(u, 0.0);
        }
        for (int k = median; k <= K; k++)
            if (upper[k] < ln_half)
                lower[k] = log1mexp(upper[k]);
    }
    return true;
}

} // namespace gpp
} // namespace velmar
