/*
 *  The triangular factor of a tall design's QR decomposition by a fixed
 *  tree of Householder factorisations (glm_qr.h).
 *
 *  A node of the tree is a list of factors, each r_k x p (r_k <= p, or a
 *  block of at most par::block_size rows of x at the leaves); stacked in order
 *  into one (sum r_k) x p matrix, its Householder QR without pivoting gives
 *  the node's own R, the top min(sum r_k, p) rows of the factored matrix.
 *  Q is never formed.  Each node is factored by one thread, its inputs in
 *  the order of the rows of x, so the arithmetic is fixed by n and p.
 */
#include <algorithm>
#include <cstddef>
#include <vector>

/* The floating-point policy covers Eigen's functions too: it is stated
 * before them, Eigen's explicit vector code (fused multiply-adds where the
 * target has them, sums in an order that depends on the target) is turned
 * off, and so is its own use of threads: each factorisation here is one
 * thread's work. */
#include "boundary/fp_exact.h"
#define EIGEN_DONT_VECTORIZE
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Dense>

#include "engine/glm_qr.h"
#include "engine/parallel.h"

namespace velmar {
namespace glm {

namespace {

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic> Matrix;

/* The R factor of a (m x p): its top min(m, p) rows, zero below the
 * diagonal. */
Matrix r_of(Matrix &a) {
    const Eigen::Index m = a.rows(), p = a.cols();
    const Eigen::Index k = std::min(m, p);
    if (m == 0) return Matrix(0, p);
    Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(a);
    Matrix r = qr.matrixQR().topRows(k);
    for (Eigen::Index j = 0; j < p; ++j)
        for (Eigen::Index i = j + 1; i < k; ++i) r(i, j) = 0;
    return r;
}

/* The R factor of factors f[first..last) stacked in order. */
Matrix r_of_stack(const std::vector<Matrix> &f, std::size_t first, std::size_t last,
                  Eigen::Index p) {
    Eigen::Index rows = 0;
    for (std::size_t k = first; k < last; ++k) rows += f[k].rows();
    Matrix a(rows, p);
    Eigen::Index at = 0;
    for (std::size_t k = first; k < last; ++k) {
        a.middleRows(at, f[k].rows()) = f[k];
        at += f[k].rows();
    }
    return r_of(a);
}

} // namespace

std::vector<double> qr_r_factor(const double *x, std::size_t n, std::size_t p, int threads) {
    if (n == 0 || p == 0) return std::vector<double>();
    const Eigen::Index pp = static_cast<Eigen::Index>(p);
    const std::size_t n_blocks = par::blocks_of(n);
    if (n_blocks == 1) {
        Matrix a = Eigen::Map<const Matrix>(x, static_cast<Eigen::Index>(n), pp);
        Matrix r = r_of(a);
        return std::vector<double>(r.data(), r.data() + r.size());
    }
    /* the lowest nodes: each block of rows factored, then qr_fan consecutive
     * blocks' factors together (so that no more than one factor per qr_fan
     * blocks is held at once) */
    std::vector<Matrix> level((n_blocks + qr_fan - 1) / qr_fan);
    par::for_blocks(level.size(), threads, [&](std::size_t g, int) {
        const std::size_t first = g * qr_fan;
        const std::size_t last = std::min(n_blocks, first + qr_fan);
        std::vector<Matrix> leaf(last - first);
        for (std::size_t b = first; b < last; ++b) {
            const std::size_t r0 = b * par::block_size;
            const std::size_t m = std::min(n, r0 + par::block_size) - r0;
            Matrix a(static_cast<Eigen::Index>(m), pp);
            for (std::size_t j = 0; j < p; ++j)
                std::copy(x + j * n + r0, x + j * n + r0 + m,
                          a.data() + static_cast<std::ptrdiff_t>(j * m));
            leaf[b - first] = r_of(a);
        }
        level[g] = r_of_stack(leaf, 0, leaf.size(), pp);
    });
    /* then groups of qr_fan consecutive nodes, up to one */
    while (level.size() > 1) {
        std::vector<Matrix> next((level.size() + qr_fan - 1) / qr_fan);
        par::for_blocks(next.size(), threads, [&](std::size_t g, int) {
            const std::size_t first = g * qr_fan;
            next[g] = r_of_stack(level, first, std::min(level.size(), first + qr_fan), pp);
        });
        level.swap(next);
    }
    const Matrix &r = level[0];
    return std::vector<double>(r.data(), r.data() + r.size());
}

} // namespace glm
} // namespace velmar
