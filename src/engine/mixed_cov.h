/*
 *  Structured covariances of the random-effect terms (glmmTMB's cs, ar1, ou,
 *  toep, exp): each group of a term has the same n x n covariance
 *  Sigma(theta), and Lambdat's stored entries for the term are those of its
 *  lower Cholesky factor L(theta) (Sigma = L L^T, Lambdat = L^T in each
 *  group's block), no longer linear in theta.  The parameters are glmmTMB's,
 *  so that fits compare entry by entry:
 *
 *      cs    n log-SDs, one c:  rho = (1 + a) / (1 + e^-c) - a, a = 1/(n-1);
 *            R_ij = rho (i != j)
 *      ar1   one log-SD, one c: phi = c / sqrt(1 + c^2), R_ij = phi^|i-j|
 *            (the term's columns taken as equally spaced times)
 *      ou    one log-SD, one c: R_ij = exp(-e^c |t_i - t_j|), t the
 *            columns' times
 *      toep  n log-SDs, n-1 c_k: r_k = c_k / sqrt(1 + c_k^2), R_ij =
 *            r_|i-j| (positive definite only on part of that space)
 *      exp   one log-SD, one c: R_ij = exp(-d_ij e^-c), d_ij the Euclidean
 *            distance of the columns' coordinates
 *      diag  n log-SDs, R = I (the columns of a factor, which lme4's
 *            (f || g) leaves correlated)
 *
 *  and Sigma = diag(s) R diag(s).  The derivatives of L follow from those of
 *  Sigma exactly: with X = L^-1 dSigma L^-T, dL = L Phi(X), Phi(X) the lower
 *  triangle of X with its diagonal halved.
 *
 *  LambdaMap fills Lambdat's stored values from theta: the entries of the
 *  design's structured terms from their factors, every other entry
 *  theta[lind[k]] as lme4's map (value 1 in its one derivative).
 */
#ifndef VELMAR_ENGINE_MIXED_COV_H
#define VELMAR_ENGINE_MIXED_COV_H

#include <cstddef>
#include <vector>

namespace velmar {
namespace mixed {

enum class CovStructure : int { cs = 1, ar1 = 2, ou = 3, toep = 4, exp = 5, diag = 6 };

/* One structured term: its effects are rows first .. first + nc * groups - 1
 * of Lambdat, nc per group; its parameters theta[first_theta ..]; coords the
 * columns' coordinates (nc x dim, row-major) for ou (dim 1) and exp. */
struct CovTerm {
    CovStructure structure = CovStructure::cs;
    std::size_t first = 0, nc = 0, groups = 0, first_theta = 0, dim = 0;
    std::vector<double> coords;
};

/* The number of parameters of a structure on n columns (0: not one). */
std::size_t cov_parameters(CovStructure s, std::size_t n);

/* Sigma(theta) (n x n, column-major) and, where dsigma is given, its
 * derivatives in each of the term's parameters (one n x n after another). */
void cov_sigma(const CovTerm &t, const double *theta, std::vector<double> &sigma,
               std::vector<double> *dsigma);

/* The lower Cholesky factor of Sigma(theta) (column-major, zeros above) and
 * its derivatives; false where Sigma is not positive definite in floating
 * point or a value is not finite. */
bool cov_factor(const CovTerm &t, const double *theta, std::vector<double> &L,
                std::vector<double> *dL);

struct RandomDesign;

class LambdaMap {
public:
    /* Each stored entry of Lambdat read against the structured terms: null,
     * or a message where an entry of a structured term's rows leaves its
     * group's block or lies below its diagonal. */
    const char *init(const RandomDesign &re);
    bool linear() const { return terms_.empty(); }
    /* x[k] for each stored entry; the derivatives at this theta kept for
     * derivative().  False where a structured factor cannot be formed. */
    bool fill(const double *theta, double *x);
    /* d x_k / d theta_j at the last fill. */
    double derivative(std::size_t k, std::size_t j) const;

private:
    const std::vector<int> *lind_ = nullptr;
    std::vector<const CovTerm *> terms_;
    std::vector<int> term_of_;      /* per stored entry: structured term, or -1 */
    std::vector<int> pos_;          /* its place in the term's L, column-major */
    std::vector<std::vector<double>> L_, dL_;
};

} // namespace mixed
} // namespace velmar

#endif /* VELMAR_ENGINE_MIXED_COV_H */
