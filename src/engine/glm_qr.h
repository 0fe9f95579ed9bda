/*
 *  The triangular factor of the QR decomposition of a tall design, for the
 *  regressions' test of aliased columns.
 *
 *  X (n x p) = Q R with Q orthogonal and R (min(n, p) x p) upper
 *  triangular.  R^T R = X^T X, so every column of R has the norm of the
 *  column of X, and the part of column j orthogonal to any set of earlier
 *  columns has the same norm in R as in X: a rank test that looks only at
 *  these norms (LINPACK's dqrdc2, with its limited pivoting, as glm.fit and
 *  qr() use it) takes the same decisions on R as on X, to rounding.
 *
 *  R is formed as a tree of Householder factorisations: each block of
 *  par::block_size rows is factored alone, the R factors of groups of
 *  qr_fan consecutive blocks are stacked and factored, and so on up to one
 *  factor.  The tree depends on n alone, so R is the same bits for any
 *  number of threads.
 */
#ifndef VELMAR_ENGINE_GLM_QR_H
#define VELMAR_ENGINE_GLM_QR_H

#include <cstddef>
#include <vector>

namespace velmar {
namespace glm {

/* Factors stacked and factored together at each level of the tree. */
constexpr std::size_t qr_fan = 8;

/* R of x (n x p, column-major, leading dimension n), as a column-major
 * min(n, p) x p matrix with zeros below the diagonal; the passes run on
 * threads threads. */
std::vector<double> qr_r_factor(const double *x, std::size_t n, std::size_t p, int threads);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_QR_H */
