/*
 *  A design matrix filled column by column within blocks of rows on
 *  threads (glm_design.h).
 */
#include "engine/glm_design.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "boundary/fp_exact.h"
#include "engine/parallel.h"

namespace velmar {
namespace glm {

// Fills the matrix one block of rows at a time, running through all the columns within a block. A
// block writes only its own rows of each column, so blocks share no entry of x and need no
// locking. The column's kind is settled once per block, outside the row loops.
void fill_design(std::size_t n, const std::vector<DesignColumn> &columns, double *x,
                 int threads, const par::Pause *pause) {
    const std::size_t bs = par::block_size;
    par::for_blocks(pause, par::blocks_of(n), threads, [&](std::size_t b, int) {
        const std::size_t first = b * bs, last = std::min(n, first + bs);
        for (std::size_t j = 0; j < columns.size(); ++j) {
            const DesignColumn &c = columns[j];
            double *out = x + j * n;
            switch (c.kind) {
            case DesignColumn::Kind::constant:
                std::fill(out + first, out + last, c.value);
                break;
            case DesignColumn::Kind::real:
                std::copy(c.real + first, c.real + last, out + first);
                break;
            case DesignColumn::Kind::integer:
                for (std::size_t i = first; i < last; ++i) out[i] = static_cast<double>(c.codes[i]);
                break;
            case DesignColumn::Kind::level:
                for (std::size_t i = first; i < last; ++i) {
                    const int k = c.codes[i];
                    // Codes count from 1, hence table[k - 1]: with levels = 3, code 3 reads
                    // table[2], while 0, 4 and negative codes give NaN. Without the test k >= 1,
                    // code 0 would read before the table.
                    out[i] = k >= 1 && static_cast<std::size_t>(k) <= c.levels
                                 ? c.table[k - 1]
                                 : std::nan("");
                }
                break;
            }
        }
    });
}

} // namespace glm
} // namespace velmar
