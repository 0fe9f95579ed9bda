/*
 *  The linear predictors of a regression at given coefficients and their
 *  exponentials, by blocks of rows on threads (glm_rows.h).
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "boundary/fp_exact.h"
#include "engine/glm_rows.h"
#include "engine/parallel.h"

namespace velmar {
namespace glm {

// Computes each predictor as its design times its slice of beta plus its offset, block by block,
// and exponentiates an array over the same blocks. Each block writes only its own rows of the
// output. Within a row the terms are added in column order, the offset last, so the rounding does
// not depend on the threads.
void linear_predictors(const Problem &problem, const double *beta, double *eta, int threads,
                       const par::Pause *pause) {
    const std::size_t n = problem.n, bs = par::block_size;
    par::for_blocks(pause, par::blocks_of(n), threads, [&](std::size_t b, int) {
        const std::size_t first = b * bs, m = std::min(bs, n - first);
        std::size_t start = 0;
        for (std::size_t k = 0; k < problem.designs.size(); ++k) {
            const Design &d = problem.designs[k];
            double *e = eta + k * n + first;
            std::fill(e, e + m, 0.0);
            for (std::size_t j = 0; j < d.p; ++j) {
                const double c = beta[start + j];
                if (d.x) {
                    const double *x = d.x + j * n + first;
                    for (std::size_t i = 0; i < m; ++i) e[i] += x[i] * c;
                } else {
                    // Without a matrix the column is all ones, so the coefficient itself is added.
                    for (std::size_t i = 0; i < m; ++i) e[i] += c;
                }
            }
            if (d.offset)
                for (std::size_t i = 0; i < m; ++i) e[i] += d.offset[first + i];
            // Moves to the next design's slice of beta: with p = 3 and then 2, the second design
            // reads beta[3] and beta[4].
            start += d.p;
        }
    });
}

// Each entry depends on its own input alone, so out may be x itself.
void exp_of(const double *x, std::size_t n, double *out, int threads, const par::Pause *pause) {
    const std::size_t bs = par::block_size;
    par::for_blocks(pause, par::blocks_of(n), threads, [&](std::size_t b, int) {
        const std::size_t first = b * bs, last = std::min(n, first + bs);
        for (std::size_t i = first; i < last; ++i) out[i] = std::exp(x[i]);
    });
}

} // namespace glm
} // namespace velmar
