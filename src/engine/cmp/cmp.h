/*
 *  Conway-Maxwell-Poisson law, accurate in every regime: the evaluation
 *  engine behind the R package's distribution functions and fits.  Internal
 *  to the project: not declared in include/velmar.h, not exported from
 *  velmar.so, and independent of the library's fixed series.
 *
 *  The law at log-rate L = log(lambda) and dispersion nu >= 0 is
 *
 *      P(Y = y) = exp(y L - nu log y! - log Z),  Z = sum_j exp(j L - nu log j!).
 *
 *  Every quantity is a sum over the same terms, taken in log space from the
 *  mode outwards until what is left is below 2^-60 of the sum, or from an
 *  asymptotic expansion or a quadrature where the direct sum would be too
 *  long (cmp_sum.h).  Where no method meets that tolerance the result is NaN.
 *
 *  Special parameters: lambda = 0 (log_lambda = -Inf) is the point mass at
 *  0; nu = 0 is the geometric law and needs lambda < 1; nu = +Inf puts the
 *  mass on {0, 1}; lambda = +Inf gives log Z = +Inf and NaN elsewhere.
 *  kind() tells them apart, for this engine and for every caller.
 */
#ifndef VELMAR_ENGINE_CMP_H
#define VELMAR_ENGINE_CMP_H

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "engine/parallel.h"

namespace velmar {
namespace cmp {

/* What a parameter pair is, decided here once for every layer above:
 *   missing    NaN in lambda or nu;
 *   invalid    outside the domain: nu < 0, or nu = 0 with lambda >= 1;
 *   point0     lambda = 0 (log_lambda = -Inf), the point mass at 0;
 *   infinite   lambda = +Inf (with nu > 0): all mass at infinity;
 *   geometric  nu = 0 and lambda < 1;
 *   bernoulli  nu = +Inf: the law on {0, 1}, P(1) = lambda / (1 + lambda);
 *   general    0 < lambda < Inf and 0 < nu < Inf. */
enum class Kind { missing, invalid, point0, infinite, geometric, bernoulli, general };

Kind kind(double log_lambda, double nu);

/* kind() of a pair given by the rate itself, lambda >= 0 (a negative lambda,
 * which log_lambda cannot express, is invalid). */
Kind kind_of_rate(double lambda, double nu);

/* log Z and the moments of (Y, log Y!) that the scores and the information
 * of a likelihood need.  k3_* are third central (cross) moments, as in
 * E[(Y - mean)^2 (log Y! - mean_lf)] for k3_yyl; k4_* the fourth joint
 * cumulants of (Y, Y, Y, Y) and (Y, Y, Y, log Y!), which the third
 * derivatives of a likelihood in log E[Y] need. */
struct Moments {
    double log_z;
    double mean;      /* E[Y] */
    double var;       /* Var[Y] */
    double mean_lf;   /* E[log Y!] */
    double cov_ylf;   /* Cov[Y, log Y!] */
    double var_lf;    /* Var[log Y!] */
    double k3_yyy;
    double k3_yyl;
    double k3_yll;
    double k4_yyyy;
    double k4_yyyl;
};

double log_z(double log_lambda, double nu);
Moments moments(double log_lambda, double nu);

/* log j and log j! for 0 <= j < n (log 0 = -Inf), built once and then only
 * read: the direct sums take their terms from it rather than from a
 * logarithm per term, and many evaluations (those of a fit) can share one.
 * log j! is held as the compensated running sum of the log j, hi + lo. */
class LogFactorials {
public:
    explicit LogFactorials(double n);
    std::size_t size() const { return logj_.size(); }
    const double *logj() const { return logj_.data(); }
    const double *lgf() const { return lgf_.data(); }
    const double *lgf_lo() const { return lgf_lo_.data(); }

private:
    std::vector<double> logj_, lgf_, lgf_lo_;
};

/* The same as log_z() and moments() with the sums reading tab: equal to
 * them to rounding.  pause, where given, is called between parts of a long
 * direct sum on this thread (parallel.h), and false or a throw stops it (a
 * value that returns NaN). */
double log_z(double log_lambda, double nu, const LogFactorials &tab,
             const par::Pause *pause = nullptr);
Moments moments(double log_lambda, double nu, const LogFactorials &tab,
                const par::Pause *pause = nullptr);

/* log P(Y = y) for whole y >= 0, given log Z from log_z(): -Inf for other
 * y.  Its error is that of y L - nu log y! - log Z, a few units in the last
 * place of the largest of the three; the array form below is accurate to the
 * last place of the result where log Z is large. */
double log_pmf(double y, double log_lambda, double nu, double log_z);

/* log P(Y <= y) and log P(Y > y) for y >= 0 (floor(y) for other y); each
 * keeps full relative accuracy where it is small, and the distribution
 * function is monotone in y.  The smaller side is a direct sum from y, so a
 * tail in the bulk of a law with a standard deviation beyond about 1e6
 * needs more terms than the cap and is NaN. */
struct Tails {
    double log_lower;
    double log_upper;
};
Tails log_tails(double y, double log_lambda, double nu, double log_z);

/* Smallest whole y with P(Y <= y) >= p (lower_tail) or P(Y > y) <= p,
 * p given as its log. */
double quantile(double log_p, bool lower_tail, double log_lambda, double nu,
                double log_z);

/* quantile() over n pairs, log Z computed as log_z() over the same n
 * pairs would give it; the same answers, by a quicker search where the
 * standard deviation is large.  log Z is only computed where that search
 * leaves a value open, with the table of log j! that log_z() would build
 * for n pairs: table_n entries, log_z_table_length() of those pairs (for
 * pairs that are part of a longer batch of log_z(), that batch's), or NaN
 * for these n. */
double log_z_table_length(std::size_t n, const double *log_lambda, const double *nu);
void quantile(std::size_t n, const double *log_p, bool lower_tail, const double *log_lambda,
              const double *nu, double *out,
              double table_n = std::numeric_limits<double>::quiet_NaN());

/* The same, the table of log j! (table_n entries) built where first needed
 * into *tab and read from there while *tab holds one: a caller that takes a
 * batch in parts keeps it across the parts of the batch (and resets it for
 * the next), so that the table is built once a batch, not once a part. */
void quantile(std::size_t n, const double *log_p, bool lower_tail, const double *log_lambda,
              const double *nu, double *out, double table_n,
              std::unique_ptr<LogFactorials> *tab);

/* log lambda at which E[Y] = mean for dispersion nu >= 0 (NaN where none),
 * to within a few units in the last place of the mean; pause as for
 * moments() above. */
double log_lambda_for_mean(double mean, double nu, const par::Pause *pause = nullptr);

/* Array forms over n parameter pairs; these share work across the batch
 * (a table of log j for the direct sums, and one evaluation for a run of
 * equal pairs).  log_pmf and log_tails compute log Z themselves.  pause as
 * for moments() above: a pair whose sum it stops is NaN. */
void log_z(std::size_t n, const double *log_lambda, const double *nu,
           double *out, const par::Pause *pause = nullptr);
void moments(std::size_t n, const double *log_lambda, const double *nu,
             Moments *out, const par::Pause *pause = nullptr);
void log_pmf(std::size_t n, const double *y, const double *log_lambda,
             const double *nu, double *out, const par::Pause *pause = nullptr);

/* The same given the rates lambda themselves as well (log_lambda their
 * logs): at nu = 1 the Poisson law's deviance form from lambda (deviance.h),
 * which keeps the digits the rounding of log lambda tilts away at large
 * means (y - lambda counts times eps |log lambda|), without log Z; at a
 * large mode nu log dpois(y; mu) - log W with log W from its asymptotic
 * series (cmp_uniform.h), a bounded cost per pair. */
void log_pmf_of_rate(std::size_t n, const double *y, const double *lambda,
                     const double *log_lambda, const double *nu, double *out,
                     const par::Pause *pause = nullptr);
void log_tails(std::size_t n, const double *y, const double *log_lambda,
               const double *nu, Tails *out, const par::Pause *pause = nullptr);

/* log_tails() and quantile() given the rates as well: where the mode is
 * large (nu mu >= 200, mu >= 200, mu / nu >= 30) the deviance form of the
 * law about mu = lambda^(1/nu) (cmp_uniform.h), a bounded cost at any
 * mean, each tail accurate to some 1e-13 of itself; at nu = 1, mu is
 * lambda itself, so that no rounding of log lambda tilts them (the
 * Poisson law's tails, as R's ppois), elsewhere mu is found from lambda
 * to a few units in its last place.  Other pairs as the forms above. */
void log_tails_of_rate(std::size_t n, const double *y, const double *lambda,
                       const double *log_lambda, const double *nu, Tails *out,
                       const par::Pause *pause = nullptr);
void quantile_of_rate(std::size_t n, const double *log_p, bool lower_tail, const double *lambda,
                      const double *log_lambda, const double *nu, double *out,
                      double table_n = std::numeric_limits<double>::quiet_NaN(),
                      std::unique_ptr<LogFactorials> *tab = nullptr);

} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_H */
