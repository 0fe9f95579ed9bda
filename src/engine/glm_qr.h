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
 *
 *  Each column is first multiplied by the power of two s_j that brings its
 *  largest |x_ij| into [1/2, 1): exact, and the squared norms of the
 *  factorisation can then neither overflow nor underflow, whatever the
 *  columns' scales.  The factor returned is that of X S (S = diag(s)),
 *  R S; a rank test that compares each column's norms with its own
 *  original norm (as dqrdc2 does) takes the same decisions on X S as on X.
 */
#ifndef VELMAR_ENGINE_GLM_QR_H
#define VELMAR_ENGINE_GLM_QR_H

#include <cstddef>
#include <vector>

#include "engine/parallel.h"

namespace velmar {
namespace glm {

/* Factors stacked and factored together at each level of the tree. */
constexpr std::size_t qr_fan = 8;

struct DesignFactor {
    std::vector<double> max_abs;  /* p: each column's largest |x_ij|, NaN or
                                     Inf where the column has a value that
                                     is not finite */
    std::vector<double> scale;    /* p: the powers of two s_j */
    std::vector<double> r;        /* R S, column-major min(n, p) x p with
                                     zeros below the diagonal; empty where
                                     some max_abs is not finite */
};

/* The factor of x (n x p, column-major, leading dimension n); the passes
 * run on threads threads, pause (parallel.h) between their blocks: it
 * stops them by throwing. */
DesignFactor qr_factor(const double *x, std::size_t n, std::size_t p, int threads,
                       const par::Pause *pause = nullptr);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_QR_H */
