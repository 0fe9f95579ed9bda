/*
 *  The selected inverse of a sparse symmetric positive definite matrix:
 *  the entries of A^-1 on the pattern of its Cholesky factor, without
 *  forming A^-1.
 *
 *  With P A P^T = L D L^T (L unit lower triangular, as Eigen's
 *  SimplicialLDLT gives it) and Z = (P A P^T)^-1, the identity
 *  Z = D^-1 L^-1 + (I - L^T) Z gives, column by column from the last
 *  (Takahashi, Fagan & Chen 1973; Erisman & Tinney 1975),
 *
 *      Z_ki = - sum_{m in S_i} L_mi Z_km        (k in S_i),
 *      Z_ii = 1 / D_i - sum_{m in S_i} L_mi Z_mi,
 *
 *  S_i the rows below the diagonal of column i of L.  The rows of S_i are
 *  pairwise connected in the pattern of L (the elimination tree's
 *  property), so every Z_km the recursion reads lies on the pattern: the
 *  whole costs sum_i |S_i|^2 operations and the storage of L.  Every entry
 *  of A^-1 on the pattern of A is among those computed.
 */
#ifndef VELMAR_ENGINE_SPARSE_INVERSE_H
#define VELMAR_ENGINE_SPARSE_INVERSE_H

#include <vector>

/* Eigen under the engine's floating-point policy, with its vector code off
 * in every translation unit that instantiates its templates (one
 * definition of each; mixed.cpp, glm_qr.cpp): a source that includes Eigen
 * before this header must have defined EIGEN_DONT_VECTORIZE first. */
#include "boundary/fp_exact.h"
#if defined(EIGEN_WORLD_VERSION) && !defined(EIGEN_DONT_VECTORIZE)
#error "Eigen included without EIGEN_DONT_VECTORIZE before engine/sparse_inverse.h"
#endif
#ifndef EIGEN_DONT_VECTORIZE
#define EIGEN_DONT_VECTORIZE
#endif
#include <Eigen/SparseCholesky>

namespace velmar {
namespace sparse {

class SelectedInverse {
public:
    /* From a successful factorisation; false where the factor's pattern is
     * not closed as the recursion needs (not the case for a symbolic
     * factor) or some pivot is not positive. */
    bool compute(const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> &ldlt);

    /* (A^-1)_ij in A's own order; NaN where (i, j) is off the factor's
     * pattern. */
    double operator()(int i, int j) const;

    int size() const { return static_cast<int>(diag_.size()); }

private:
    std::vector<int> p_, r_;       /* the strict lower pattern of L, by column */
    std::vector<double> z_;        /* Z on that pattern */
    std::vector<double> diag_;     /* Z_ii */
    std::vector<int> perm_;        /* A's index i is row perm_[i] of P A P^T */
};

} // namespace sparse
} // namespace velmar

#endif /* VELMAR_ENGINE_SPARSE_INVERSE_H */
