/*
 *  The compound law's tails as a Poisson mixture of negative binomial tails
 *  (gpp_nb_mixture.h): with c = theta / (1 - (1 + b)^-a),
 *
 *      P(N > y)  = sum_{j >= 1} e^-c c^j / j! P(NB(j a, b) > y),
 *      P(N <= y) = e^-c + sum_{j >= 1} e^-c c^j / j! P(NB(j a, b) <= y),
 *
 *  both sums of positive terms, so each tail keeps the relative accuracy of
 *  its terms however small it is.  At a = 0 the law is NB(theta / log(1 + b),
 *  b) itself.  The negative binomial tails are regularized incomplete beta
 *  functions, P(NB(s, b) <= y) = I_p(s, y + 1) and P(NB(s, b) > y) =
 *  I_q(y + 1, s) (p = 1 / (1 + b), q = b / (1 + b)), each from its continued
 *  fraction.  The sum serves where few summands of a large scale make the
 *  law (c up to mixture_max_c), which is where the inversion of the tail's
 *  generating function (gpp_saddle.h) does not concentrate.
 */
#ifndef VELMAR_ENGINE_GPP_MIXTURE_TAIL_H
#define VELMAR_ENGINE_GPP_MIXTURE_TAIL_H

namespace velmar {
namespace gpp {

/* The logs of both tails of the negative binomial law with size s and
 * scale b at whole y >= 0: lower = log P(X <= y), upper = log P(X > y). */
struct NbTails {
    double lower, upper;
};

/* Both tails for s > 0, b > 0 (finite, b at most 1e300); false where the
 * continued fraction does not converge. */
bool log_nb_tails(double y, double s, double b, NbTails &out);

/* log P(N <= y) (upper false) or log P(N > y) of the compound law at whole
 * y >= 0, theta > 0, a >= 0, b > 0 (finite); NaN where c exceeds
 * mixture_max_c, the terms run past mixture_max_terms or a negative
 * binomial tail fails. */
double log_tail_mixture(double y, double theta, double a, double b, bool upper);

/* log P(N <= y) at whole y >= 1, a > 0, by the same mixture at any c, for
 * a count far below the law's bulk, where the terms fall from the first
 * few on (j = 0, or few summands, holds the mass): the terms, taken to be
 * log-concave in j, summed from j = 0 until they fall and the geometric
 * series with the last ratio bounds the rest below 1e-18 of the sum; NaN
 * past max_terms terms or where a negative binomial tail fails. */
double log_lower_tail_mixture_far(double y, double theta, double a, double b, int max_terms);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_MIXTURE_TAIL_H */
