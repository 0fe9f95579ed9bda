/*
 *  The sums behind the Conway-Maxwell-Poisson engine (cmp.h), for finite
 *  L = log lambda and 0 < nu < Inf.  Internal to the engine: one source per
 *  method (cmp_direct.cpp, cmp_quadrature.cpp, cmp_wide.cpp,
 *  cmp_euler_maclaurin.cpp, cmp_leading.cpp), and the choice among them in
 *  cmp.cpp.
 *
 *  Terms are t_j = j L - nu log j!.  Their ratio t_{j+1} / t_j =
 *  lambda / (j + 1)^nu falls with j, so the law is log-concave with its mode
 *  at a = floor(mu), mu = lambda^(1/nu), and on either side of any index the
 *  terms beyond fall at least geometrically with the ratio of the last two:
 *  that ratio bounds what is left of a one-sided sum.
 *
 *  Four methods, by the size of nu mu (the expansion parameter of the law
 *  for large mu), of s2 = mu / nu (about the variance) and of nu:
 *
 *    direct      the terms summed in log space relative to the mode term,
 *                outwards in both directions, each side until the ratio
 *                bound of its rest is below 2^-62 of its sum;
 *    quadrature  nu mu >= 55 and s2 >= 100: the sum over the integers is,
 *                to within exp(-nu mu) of itself (nu <= 2, from the end of
 *                the smooth extension at x = -1) or exp(-nu mu (1 - cos(2 pi
 *                / nu))) (nu > 2, the saddle point of its Fourier transform
 *                at frequency 1, below e^-55 where s2 >= 3), the integral of
 *                the smooth extension f(x) = exp(x L - nu log Gamma(x + 1)),
 *                and that integral is the trapezoidal sum with a step h of
 *                about 0.6 standard deviations: the error of a step h is about
 *                exp(-nu mu (1 - cos(2 pi / (h nu)))) (the same saddle point
 *                at x = mu exp(i 2 pi / (h nu))), and h is chosen to make that
 *                e^-55.  About 30 nodes, whatever mu, quicker than the
 *                direct sum from a standard deviation of 10 on;
 *    wide        nu <= 0.24 and s2 >= 200 (nu <= 0.05) or 600, below the
 *                quadrature: the skewed laws of small nu mu, whose terms
 *                spread over some mu / sqrt(nu mu) counts from 0 on; the
 *                counts below a start n >= 64 directly, the rest by Gregory's
 *                end correction at n and the trapezoidal rule in a
 *                double-exponential variable (cmp_wide.cpp), some 80 terms
 *                and 60 to 120 nodes whatever mu; where its conditions at n
 *                fail, the direct sum;
 *    leading     nu mu >= 1e17 and s2 >= 4e6: the first terms of the asymptotic expansion
 *                of log Z in 1 / (nu mu) and their derivatives; the terms
 *                left out are below 1e-17 of what is kept.
 *
 *  Direct sums that would need more than 2^27 terms on a side, and modes
 *  beyond 2^52 outside the other two methods, fail (NaN to the caller).
 */
#ifndef VELMAR_ENGINE_CMP_SUM_H
#define VELMAR_ENGINE_CMP_SUM_H

#include "boundary/fp_exact.h"
#include "engine/parallel.h"

namespace velmar {
namespace cmp {
namespace detail {

/* A sum ends where its rest is below 2^-62 of it: a margin of 4 under the
 * stated 2^-60. */
constexpr double log_tol = -62 * 0.69314718055994530942;
constexpr double tol = 2.168404344971009e-19; /* 2^-62 */
/* 2 exp(-44.5) < 2^-62: with a ratio r <= 1/2, rest <= w r / (1 - r) <= 2 w r,
 * and every side sum is at least its first term, 1 */
constexpr double cheap_stop = -44.5;

/* log j and log j! for 0 <= j < n (logj[0] = -Inf), filled by the caller:
 * a batch shares one.  log j! is held as lgf + lgf_lo, the running sum of
 * the logj and its compensation, so that differences of two entries are
 * accurate to the last place of the difference, not of the entries. */
struct LogTable {
    const double *logj;
    const double *lgf;
    const double *lgf_lo;
    double n;
    /* where given, called every pause_every terms of a direct side (on the
     * thread of the sum); false makes the sum fail, as past the cap */
    const par::Pause *pause = nullptr;
};

constexpr double pause_every = 65536.0;

/* Weighted sums of the terms w = exp(t_j - t_ref) with k = j - origin and
 * l = log j! - log origin!: s0 = sum w, s1 = sum w k, s2 = sum w k^2, ...,
 * t1 = sum w l, t2 = sum w l^2, u11 = sum w k l, u21 = sum w k^2 l,
 * u12 = sum w k l^2, u31 = sum w k^3 l. */
struct Acc {
    double s0, s1, s2, s3, t1, t2, u11, u21, u12, s4, u31;
};

/* The helpers of the sums' inner loops below are static, a copy of each in
 * every source of the sums, which the compiler inlines as in one source. */

/* Whether the rest of a side, bounded by w r / (1 - r) with log w = d
 * (w itself, as the sums hold it) and log r = lr, is below 2^-62 of the
 * side's sum; the sum is at least the side's first term, exp(d_first).
 * r / (1 - r) <= 1 / (-lr) for every lr < 0 (1 - e^x >= -x e^x), so no
 * transcendental function is needed. */
static inline bool rest_small(double d, double w, double lr, double sum, double d_first)
{
    if (!(lr < 0))
        return false;
    /* rest >= w r, and sum <= 2^28 exp(d_first) (terms at most the first,
     * no more than the cap of them): still too large */
    if (d + lr > d_first + (28 * 0.69314718055994530942 + log_tol))
        return false;
    if (lr <= -0.7 && d + lr <= cheap_stop + d_first)
        return true;
    return w <= tol * sum * -lr;
}

/* One term of weight w at offset k from the origin, with l its log
 * factorial relative to the origin's, added to the sums of the moments. */
static inline void add_term(Acc &s, double w, double k, double l)
{
    const double wk = w * k, wl = w * l;
    s.s0 += w;
    s.s1 += wk;
    s.s2 += wk * k;
    s.s3 += (wk * k) * k;
    s.t1 += wl;
    s.t2 += wl * l;
    s.u11 += wk * l;
    s.u21 += (wk * k) * l;
    s.u12 += (wk * l) * l;
    s.s4 += ((wk * k) * k) * k;
    s.u31 += ((wk * k) * k) * l;
}

/* to += c from, sum by sum. */
static inline void add_scaled(Acc &to, const Acc &from, double c)
{
    to.s0 += c * from.s0;
    to.s1 += c * from.s1;
    to.s2 += c * from.s2;
    to.s3 += c * from.s3;
    to.t1 += c * from.t1;
    to.t2 += c * from.t2;
    to.u11 += c * from.u11;
    to.u21 += c * from.u21;
    to.u12 += c * from.u12;
    to.s4 += c * from.s4;
    to.u31 += c * from.u31;
}

enum class Method { direct, quadrature, wide, leading, fail };

struct Params {
    double L, nu;
    double lm;   /* log mu = L / nu */
    double mu;   /* may be +Inf */
    double nm;   /* nu mu */
    Method method;
};

Params classify(double L, double nu);

/* The mode floor(mu), checked against the ratio of the terms on either
 * side (mu itself is rounded). */
double mode(const Params &p, const LogTable *tab = nullptr);

/* log Z = t_a + log_s, with a the mode, t_a its term; origin and lf_origin
 * are where the moment sums of Acc are centred (k and l above). */
struct Norm {
    double a, lf_a, t_a, log_s;
    double origin, lf_origin;
};

/* Direct or quadrature sum by p.method (not leading); acc may be null when
 * only log Z is wanted.  false where the sum fails. */
bool full_sum(const Params &p, const LogTable *tab, Norm *norm, Acc *acc);

/* The two methods of full_sum: the direct sum from the mode outwards
 * (cmp_direct.cpp) and the trapezoidal sum of the smooth extension
 * (cmp_quadrature.cpp). */
bool direct(const Params &p, const LogTable *tab, Norm *norm, Acc *acc);
bool quadrature(const Params &p, Norm *norm, Acc *acc);

/* The sum of a wide law of small nu (cmp_wide.cpp): the counts below a
 * start n >= 64 directly, the rest by Gregory's end correction at n and the
 * trapezoidal rule for the integral in a double-exponential variable.
 * false where its conditions fail (the caller then sums directly). */
bool wide(const Params &p, const LogTable *tab, Norm *norm, Acc *acc);

/* The rest of an upper side of the direct sum past index j, where its terms
 * vary slowly, by Gregory's form of the Euler-Maclaurin formula (the weighted
 * sums of Acc, relative to the mode a); d and ell are the log term and log
 * factorial at j relative to the origin's, d_first the side's first log term
 * and sum its sum so far.  false where the terms vary too fast. */
bool gregory_rest(double L, double nu, double a, double j, double d, double ell,
                  double d_first, double sum, Acc &rest);

/* log of sum_{j >= j0} exp(t_j - t_j0) (dir = +1, j0 > mu - 1) or of
 * sum_{0 <= j <= j0} exp(t_j - t_j0) (dir = -1, j0 < mu); NaN past the cap. */
double side_log_sum(double L, double nu, double j0, int dir, const LogTable *tab);

/* The same one-sided sum from j0 beyond the reach of the direct sums (j0 of
 * 2^52 and more, whose neighbours a double may not hold), where the ratio
 * r = exp(lr) of successive terms changes too slowly to matter beyond its
 * first order: with lr' = -nu / j0 its change per term,
 * sum = (1 / (1 - r)) (1 + lr' r^2 / (1 - r)^2), the terms left out below
 * 2^-62 of the sum where |lr'| / (1 - r)^2 <= 2^-32; NaN elsewhere. */
double far_side_log_sum(double L, double nu, double j0, int dir);

/* The same one-sided sums for wide laws, relative to the mode term t_a:
 * log sum_{j >= n} exp(t_j - t_a) (dir = +1) or log sum_{j <= n} (dir = -1),
 * by the Euler-Maclaurin formula: the integral of the smooth extension of
 * the terms by panels of Gauss-Legendre, and the end corrections in f' and
 * f'''.  For a, n >= 999 where log f changes slowly at n (slope at most
 * 0.05, curvature at most 1e-3), and from below only while above a / 2;
 * NaN elsewhere. */
double em_side_log_sum(double L, double nu, double a, double n, int dir);

/* The same one-sided sums relative to the mode term for any law whose
 * terms vary slowly enough at the ends of the integral for the
 * Euler-Maclaurin corrections there to leave out less than 1e-13 of the
 * sum, for any a and n: the counts below 64 term by term, the rest by the
 * formula with wider panels than em_side_log_sum's; about 1e-13 of the
 * sum, not the last place.  A quick first look for the
 * quantile search, which checks its decisions against the tails where they
 * are close; NaN where the terms vary too fast. */
double quick_side_log_sum(double L, double nu, double a, double n, int dir);

/* The normalisation alone (log Z = t_a + log_s, a = floor(mu)) by any of
 * the three methods; false where none applies. */
bool normalise(const Params &p, const LogTable *tab, Norm *norm);

/* The same in the leading regime, relative to the mode term. */
bool leading_normalise(const Params &p, Norm *norm);

/* The moments and log Z of the leading regime. */
struct LeadingMoments {
    double log_z, mean, var, mean_lf, cov_ylf, var_lf, k3_yyy, k3_yyl, k3_yll, k4_yyyy, k4_yyyl;
};
LeadingMoments leading(const Params &p);

} // namespace detail
} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_SUM_H */
