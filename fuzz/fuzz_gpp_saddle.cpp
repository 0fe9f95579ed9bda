/*
 *  Fuzz target for the compound law's single log-probabilities
 *  (src/engine/gpp/gpp_saddle.h, gpp_nb_mixture.h): the inversion at the
 *  saddlepoint, the Poisson mixture of negative binomial laws and the
 *  chooser between them and the recursion, at counts y from 1 to 400 on
 *  arbitrary (theta, a, b), against the recursion in long double
 *  (reference_gpp_long.h).
 *
 *  Invariants:
 *    - outside the domain (theta <= 0, a < 0, b <= 0, any of them NaN or
 *      infinite) the inversion reports failure and gives NaN, and so does
 *      the mixture;
 *    - where the inversion reports its estimate met, its value is within
 *      1e-10 of the truth, relative to P(N = y); so are the mixture's and
 *      the chooser's wherever they give a number;
 *    - every value is a log-probability: at most 0.
 *
 *  The truth is checked where long double holds it (P(N = y) and f_1 above
 *  about e^-11000, theta up to 1e4).
 */
#include <cmath>
#include <vector>

#include "fuzz_input.h"

#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/gpp/gpp_saddle.h"
#include "reference_gpp_long.h"

namespace gpp = velmar::gpp;

namespace {

bool in_domain(double theta, double a, double b)
{
    return theta > 0 && a >= 0 && b > 0 && std::isfinite(theta) && std::isfinite(a) &&
           std::isfinite(b);
}

double rel(double lp, double ref)
{
    return std::fabs(std::expm1(lp - ref));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in{data, size, 0};
    const double theta = take_double(&in), a = take_double(&in), b = take_double(&in);
    const int y = take_length(&in, 1, 400);
    const gpp::Inversion inv = gpp::log_prob_inversion(y, theta, a, b, gpp::inversion_max_nodes_again);
    const double mix = gpp::log_prob_mixture(y, theta, a, b);
    if (!in_domain(theta, a, b)) {
        FUZZ_CHECK(!inv.ok && std::isnan(inv.log_p), "theta %g a %g b %g", theta, a, b);
        FUZZ_CHECK(std::isnan(mix), "theta %g a %g b %g", theta, a, b);
        return 0;
    }
    const double chosen = gpp::log_prob(y, theta, a, b);
    FUZZ_CHECK(!(chosen > 0) && !(mix > 0) && !(inv.ok && inv.log_p > 0),
               "y %d theta %g a %g b %g: %g %g %g", y, theta, a, b, chosen, mix, inv.log_p);
    const double L = std::log1p(b);
    if (theta > 1e4 || a * L > 11000 || std::log(b / (1 + b)) * 400 < -11000 || a > 1e6)
        return 0;
    const std::vector<double> ref = reference_gpp_long(y + 1, theta, a, b);
    const double truth = ref[(size_t) y];
    if (!(truth > -11000) || !std::isfinite(truth))
        return 0;
    if (inv.ok)
        FUZZ_CHECK(rel(inv.log_p, truth) <= 1e-10, "inversion y %d theta %.17g a %.17g b %.17g: %.17g vs %.17g",
                   y, theta, a, b, inv.log_p, truth);
    if (!std::isnan(mix))
        FUZZ_CHECK(rel(mix, truth) <= 1e-10, "mixture y %d theta %.17g a %.17g b %.17g: %.17g vs %.17g",
                   y, theta, a, b, mix, truth);
    if (!std::isnan(chosen))
        FUZZ_CHECK(rel(chosen, truth) <= 1e-10, "chooser y %d theta %.17g a %.17g b %.17g: %.17g vs %.17g",
                   y, theta, a, b, chosen, truth);
    return 0;
}
