/*
 *  Single log-probabilities of the compound Poisson law at any count, by
 *  inversion of its generating function at the saddlepoint, and the choice
 *  between that inversion and the recursion (gpp_log_probs.h).
 *
 *  With K(s) = theta (G(e^s) - 1) the law's cumulant generating function (G
 *  the summands' generating function) and any real t where K is finite,
 *
 *      P(N = y) = e^(K(t) - t y) / (2 pi) int_{-pi}^{pi} e^(K(t + iv) - K(t) - i v y) dv,
 *
 *  exactly; t is taken at the saddlepoint K'(t) = y, where the integrand is
 *  concentrated near v = 0 and the trapezoidal rule on it (periodic and
 *  analytic) converges geometrically.  The trapezoidal sum with M nodes is
 *  exactly sum_k p_t(y + k M) of the tilted law p_t(n) = P(n) e^(t n - K(t)),
 *  so its error is the tilted law's mass at distance M or more from y,
 *  which Chernoff's bound on the tilted law bounds.
 */
#ifndef VELMAR_ENGINE_GPP_SADDLE_H
#define VELMAR_ENGINE_GPP_SADDLE_H

namespace velmar {
namespace gpp {

/* Counts below this go to the recursion (about y^2 / 2 terms, microseconds)
 * where theta is at most recursion_theta; the recursion carries about
 * theta eps of rounding from log P_0 = -theta into every output, so beyond
 * that theta, and at every larger count, the inversion is used. */
constexpr double recursion_below = 64;
constexpr double recursion_theta = 100;

/* Where the inversion's integrand does not concentrate (the tilted law is
 * spread over the whole circle, as with few summands of a large scale: small
 * theta, large b), its estimate fails, and the Poisson mixture of negative
 * binomial laws (gpp_nb_mixture.h, c = theta / (1 - (1 + b)^-a) up to
 * mixture_max_c) takes over; failing that, counts up to recursion_fallback
 * (about 8e6 terms of the recursion, milliseconds) go to the recursion where
 * theta y is at most recursion_fallback_theta_y (its rounding, about theta
 * eps a step, stays near 1e-11 there); beyond, the result is NaN. */
constexpr double recursion_fallback = 4096;
constexpr double recursion_fallback_theta_y = 1e7;

/* The accuracy the inversion must reach by its own error estimate
 * (rounding of the trapezoidal sum and its phases, aliasing, truncation),
 * relative to P(N = y), and 64 eps |log P| beyond (log P of size 1e5 holds P
 * to no better than 1e-11 in any case); where it does not, the result is
 * NaN.  log P carries the rounding of K(t), about theta eps: 2e-12 at theta
 * = 1e4. */
constexpr double inversion_tolerance = 5e-11;

/* The most nodes of the trapezoidal rule one inversion evaluates: first
 * try, and the second where the mixture sum cannot take over. */
constexpr double inversion_max_nodes = 1000;
constexpr double inversion_max_nodes_again = 50000;

/* The outcome of one inversion: log P(N = y), its estimated relative
 * error and the number of nodes evaluated; ok where the estimate meets
 * inversion_tolerance. */
struct Inversion {
    double log_p;
    double rel_error;
    double nodes;
    bool ok;
};

/* log P(N = y) by inversion at whole y >= 1, theta > 0, a >= 0, b > 0 (all
 * finite). */
Inversion log_prob_inversion(double y, double theta, double a, double b,
                             double max_nodes = inversion_max_nodes);

/* Where the mean number of summands c = theta / (1 - (1 + b)^-a) is at
 * most this (or a = 0, the negative binomial law), the mixture sum
 * (gpp_nb_mixture.h, about 18 sqrt(c) terms) goes before the inversion. */
constexpr double mixture_first_c = 300;

/* log P(N = y) at whole y >= 0 for a regular parameter set (kind()): the
 * recursion for y < recursion_below at theta <= recursion_theta, else the
 * mixture sum where mixture_first_c says so, else the inversion; where its
 * estimate fails the tolerance, the mixture sum
 * (gpp_nb_mixture.h), then the inversion with up to
 * inversion_max_nodes_again nodes, then the recursion if y <=
 * recursion_fallback and theta y <= recursion_fallback_theta_y; else NaN. */
double log_prob(double y, double theta, double a, double b);

/* log P(N <= y) (upper false) or log P(N > y) (upper true) by inversion
 * of the tail's generating function, G_N(z) / (1 - z) or G_N(z) / (z - 1),
 * on a circle inside or outside the unit circle; each tail on its own side
 * of the mean (the lower at y < E[N], the upper at y >= E[N]), where it is
 * at most about 1/2 and its complement gives the other.  Whole y >= 0. */
Inversion log_tail_inversion(double y, double theta, double a, double b, bool upper,
                             double max_nodes = inversion_max_nodes_again);

/* log P(N <= y) or log P(N > y) at whole y >= 0 for a regular parameter
 * set: the tail on the count's side of the mean by inversion, the other as
 * its complement; where the inversion's estimate fails with
 * inversion_max_nodes nodes, the mixture of negative binomial tails
 * (gpp_mixture_tail.h), then the inversion with up to
 * inversion_max_nodes_again; NaN where all fail. */
double log_tail(double y, double theta, double a, double b, bool upper);

/* log P(N = y) by inversion (value) with its gradient grad[3] and Hessian
 * hess[6] (packed as gpp_deriv.h's hess_index) in (log theta, a, log b), or
 * (log theta, log a, log b) with log_shape (a > 0), from the same
 * trapezoidal sum; whole y >= 1.  False where the inversion's estimate fails
 * inversion_tolerance with at most max_nodes nodes. */
bool log_prob_inversion_derivs(double y, double theta, double a, double b, bool log_shape,
                               double &value, double grad[3], double hess[6],
                               double max_nodes = inversion_max_nodes);

/* The saddlepoint t of y > 0, K'(t) = y (t < log(1 + 1/b)). */
double saddlepoint(double y, double theta, double a, double b);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_SADDLE_H */
