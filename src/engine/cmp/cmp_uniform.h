/*
 *  The Conway-Maxwell-Poisson law at a large mode in the deviance form:
 *  log-probabilities and both tails at a bounded cost, each accurate to its
 *  own size (internal to the engine, cmp.cpp chooses it).
 *
 *  With mu = lambda^(1/nu) the terms are powers of Poisson probabilities,
 *
 *      P(Y = y) = dpois(y; mu)^nu / W,   W = sum_j dpois(j; mu)^nu,
 *
 *  so that log P(Y = y) = nu log dpois(y; mu) - log W, the first from
 *  Loader's deviance form (deviance.h), no large terms cancelling.  Writing
 *  the smooth extension of the terms about mu in zeta, zeta^2 / 2 =
 *  (1 + t) log(1 + t) - t with x = mu (1 + t) (so that nu mu zeta^2 / 2 =
 *  nu bd0(x, mu)),
 *
 *      dpois(x; mu)^nu dx = mu (2 pi mu)^(-nu/2) e^(-stirlerr(mu) nu)
 *                           exp(-A zeta^2 / 2) q(zeta) dzeta,   A = nu mu,
 *
 *      q(zeta) = t'(zeta) (1 + t)^(-nu/2) exp(-nu (stirlerr(x) - stirlerr(mu))),
 *
 *  q a power series in zeta (radius sqrt 2, from x = 0) whose coefficients
 *  follow from fixed series of t(zeta) and Stirling's series.  Integrated
 *  against the Gaussian weight term by term:
 *
 *    - over the whole line, the asymptotic series of W in 1 / A (the even
 *      coefficients times Gaussian moments), whose rest past 32 terms is
 *      below 1e-17 of it for A >= 200 and mu / nu >= 30; W is the integral
 *      to within exp(-A) (nu <= 2) or exp(-2 pi^2 mu / nu) (nu > 2), the
 *      sum's Fourier error;
 *    - from x_b = y + 1/2 on (or up to it), the incomplete moments
 *      J_k(c) = int_c^Inf exp(-e^2 / 2) e^k de, by their recurrence from
 *      the scaled complementary error function, plus the midpoint form of
 *      the Euler-Maclaurin formula at x_b, sum_{j > y} f(j) =
 *      int_{x_b}^Inf f + sum_k (1 - 2^(1-2k)) B_2k / (2k)! f^(2k-1)(x_b),
 *      nine terms, for log f changing by at most 1 a count at x_b.  The
 *      smaller side is formed (J_k at c >= 0) and the other is its
 *      complement, from the same normalisation.
 *
 *  The series are asked only where their rest is below 1e-16 of what is
 *  kept (|zeta_b| <= 1/2, so that the incomplete series falls by 1/sqrt 8
 *  a term); elsewhere the caller sums the terms.
 */
#ifndef VELMAR_ENGINE_CMP_UNIFORM_H
#define VELMAR_ENGINE_CMP_UNIFORM_H

namespace velmar {
namespace cmp {
namespace detail {

/* The law at (mu, nu) in this form: q's coefficients as far as they have
 * been needed (extended on demand), and log W. */
struct Uniform {
    bool ok;        /* the form applies to this law */
    double nu, mu, lm, A, rA; /* lm = log mu, A = nu mu, rA = 1 / sqrt(A) */
    double mu_lo;   /* the mode is mu + mu_lo, mu_lo below a unit in mu's last place */
    double log_w;   /* log sum_j dpois(j; mu)^nu */
    double log_d;   /* log of D = sqrt(2 pi) sum_{k even} q_k (k - 1)!! A^(-k/2) */
    int n;          /* coefficients computed */
    double s[33];   /* log of q / t' as a series in zeta */
    double ks[33];  /* k s_k */
    double e[33];   /* exp of it */
    double q[33];
};

/* Sets *u up for the law with mu = lambda^(1/nu) (lm its log; mu + mu_lo
 * where the caller knows mu beyond a double) and nu > 0; u->ok false where
 * the form does not apply (A < 200, mu < 200,
 * mu / nu < 30, mu > 1e307, or a series that does not settle). */
void uniform_law(double mu, double lm, double nu, Uniform *u, double mu_lo = 0);

/* log P(Y = y) for whole y >= 0 (u->ok). */
double uniform_log_pmf(const Uniform &u, double y);

/* log P(Y <= y) and log P(Y > y) for whole y >= 0, false where the
 * series do not reach 1e-16 at y (the caller sums the terms). */
bool uniform_tails(Uniform &u, double y, double *log_lower, double *log_upper);

/* The same for the Poisson law with mean mu (nu = 1) far from its mean,
 * where the smaller side's terms fall at least by 0.7 a count (y / mu or
 * mu / (y + 2) <= 0.7): the sum of that side from its first probability
 * (deviance.h) by the exact ratios of neighbours, some 120 terms at most,
 * no logarithm among them.  false nearer the mean. */
bool poisson_far_tails(double mu, double y, double *log_lower, double *log_upper);

} // namespace detail
} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_UNIFORM_H */
