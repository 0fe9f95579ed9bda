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
 *  asymptotic expansion where the direct sum would be too long.  Where no
 *  method meets that tolerance the result is NaN.
 */
#ifndef VELMAR_ENGINE_CMP_H
#define VELMAR_ENGINE_CMP_H

#include <cstddef>

namespace velmar {
namespace cmp {

/* log Z and the moments of (Y, log Y!) that the scores and the information
 * of a likelihood need.  k3_* are third central (cross) moments, as in
 * E[(Y - mean)^2 (log Y! - mean_lf)] for k3_yyl. */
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
};

double log_z(double log_lambda, double nu);
Moments moments(double log_lambda, double nu);

/* log P(Y = y) for whole y >= 0, given log Z from log_z(). */
double log_pmf(double y, double log_lambda, double nu, double log_z);

/* log P(Y <= y) and log P(Y > y) for whole y >= 0; each keeps full relative
 * accuracy where it is small, and the distribution function is monotone in y. */
struct Tails {
    double log_lower;
    double log_upper;
};
Tails log_tails(double y, double log_lambda, double nu, double log_z);

/* Smallest whole y with P(Y <= y) >= p (lower_tail) or P(Y > y) <= p,
 * p given as its log. */
double quantile(double log_p, bool lower_tail, double log_lambda, double nu,
                double log_z);

/* log lambda at which E[Y] = mean for dispersion nu > 0 (NaN where none). */
double log_lambda_for_mean(double mean, double nu);

/* Array forms over n parameter pairs; these share work across the batch. */
void log_z(std::size_t n, const double *log_lambda, const double *nu,
           double *out);

} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_H */
