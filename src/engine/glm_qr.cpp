/*
 *  The triangular factor of a tall design's QR decomposition by a fixed
 *  tree of Householder factorisations (glm_qr.h).
 *
 *  A node of the tree is a list of factors, each r_k x p (r_k <= p, or a
 *  block of at most par::block_size rows of x at the leaves); stacked in order
 *  into one (sum r_k) x p matrix, its Householder QR without pivoting gives
 *  the node's own R, the top min(sum r_k, p) rows of the factored matrix.
 *  Q is never formed.  Each node is factored by one thread, its inputs in
 *  the order of the rows of x, so the arithmetic is fixed by n and p.  The
 *  columns' largest |x|, for their scales, come first, from a pass of
 *  their own (a maximum does not depend on the order).
 */
#include <algorithm>
#include <cmath>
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

DesignFactor qr_factor(const double *x, std::size_t n, std::size_t p, int threads,
                       const par::Pause *pause) {
    DesignFactor out;
    out.max_abs.assign(p, 0.0);
    out.scale.assign(p, 1.0);
    if (n == 0 || p == 0) return out;
    const Eigen::Index pp = static_cast<Eigen::Index>(p);
    const std::size_t n_blocks = par::blocks_of(n);
    /* the columns' largest |x| by blocks (NaN kept: !(a <= m) holds for a
     * NaN), then over the blocks in order */
    {
        std::vector<double> part(n_blocks * p, 0.0);
        par::for_blocks(pause, n_blocks, threads, [&](std::size_t b, int) {
            const std::size_t r0 = b * par::block_size;
            const std::size_t m = std::min(n, r0 + par::block_size) - r0;
            for (std::size_t j = 0; j < p; ++j) {
                const double *c = x + j * n + r0;
                double top = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    const double a = std::fabs(c[i]);
                    if (!(a <= top)) top = a;
                    if (std::isnan(top)) break;
                }
                part[b * p + j] = top;
            }
        });
        for (std::size_t b = 0; b < n_blocks; ++b)
            for (std::size_t j = 0; j < p; ++j) {
                const double a = part[b * p + j];
                if (!(a <= out.max_abs[j]) && !std::isnan(out.max_abs[j])) out.max_abs[j] = a;
            }
    }
    for (std::size_t j = 0; j < p; ++j) {
        const double m = out.max_abs[j];
        if (!std::isfinite(m)) return out;
        if (m > 0) {
            int e = 0;
            std::frexp(m, &e);
            out.scale[j] = std::ldexp(1.0, -e);
        }
    }
    const std::vector<double> &s = out.scale;
    /* block b of rows, scaled, as an m x p matrix */
    auto block_of = [&](std::size_t b) {
        const std::size_t r0 = b * par::block_size;
        const std::size_t m = std::min(n, r0 + par::block_size) - r0;
        Matrix a(static_cast<Eigen::Index>(m), pp);
        for (std::size_t j = 0; j < p; ++j) {
            const double *c = x + j * n + r0;
            double *d = a.data() + static_cast<std::ptrdiff_t>(j * m);
            for (std::size_t i = 0; i < m; ++i) d[i] = c[i] * s[j];
        }
        return a;
    };
    if (n_blocks == 1) {
        Matrix a = block_of(0);
        Matrix r = r_of(a);
        out.r.assign(r.data(), r.data() + r.size());
        return out;
    }
    /* the lowest nodes: each block of rows factored, then qr_fan consecutive
     * blocks' factors together (so that no more than one factor per qr_fan
     * blocks is held at once) */
    std::vector<Matrix> level((n_blocks + qr_fan - 1) / qr_fan);
    par::for_blocks(pause, level.size(), threads, [&](std::size_t g, int) {
        const std::size_t first = g * qr_fan;
        const std::size_t last = std::min(n_blocks, first + qr_fan);
        std::vector<Matrix> leaf(last - first);
        for (std::size_t b = first; b < last; ++b) {
            Matrix a = block_of(b);
            leaf[b - first] = r_of(a);
        }
        level[g] = r_of_stack(leaf, 0, leaf.size(), pp);
    });
    /* then groups of qr_fan consecutive nodes, up to one */
    while (level.size() > 1) {
        std::vector<Matrix> next((level.size() + qr_fan - 1) / qr_fan);
        par::for_blocks(pause, next.size(), threads, [&](std::size_t g, int) {
            const std::size_t first = g * qr_fan;
            next[g] = r_of_stack(level, first, std::min(level.size(), first + qr_fan), pp);
        });
        level.swap(next);
    }
    const Matrix &r = level[0];
    out.r.assign(r.data(), r.data() + r.size());
    return out;
}

} // namespace glm
} // namespace velmar
