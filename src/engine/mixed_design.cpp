/*
 *  Zt of a mixed model's random-effect terms (mixed_design.h): one pass
 *  counts each column's stored entries, the counts' running sum places the
 *  columns, a second pass fills them; both in fixed blocks of rows, which
 *  write disjoint parts of the arrays, so that the result does not depend
 *  on the number of threads.
 */
#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

#include "engine/mixed_design.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace mixed {

namespace {

double value(const DesignTerm &t, std::size_t c, std::size_t i)
{
    return t.columns[c] == nullptr ? 1.0 : t.columns[c][i];
}

int row_entries(const std::vector<DesignTerm> &terms, std::size_t i)
{
    int count = 0;
    for (const DesignTerm &t : terms)
        for (std::size_t c = 0; c < t.columns.size(); ++c) count += value(t, c, i) != 0;
    return count;
}

} // namespace

bool random_design(std::size_t n, const std::vector<DesignTerm> &terms, int threads, int *p,
                   int *i, double *x, const par::Pause *pause)
{
    std::vector<std::size_t> first(terms.size(), 0);
    std::size_t rows = 0;
    for (std::size_t k = 0; k < terms.size(); ++k) {
        first[k] = rows;
        rows += terms[k].levels * terms[k].columns.size();
    }
    if (rows > static_cast<std::size_t>(INT_MAX)) return false;
    const std::size_t nb = par::blocks_of(n);
    const int workers = par::workers_for(nb, threads);
    p[0] = 0;
    if (!par::for_blocks(pause, nb, workers, [&](std::size_t b, int) {
            const std::size_t end = std::min(n, (b + 1) * par::block_size);
            for (std::size_t r = b * par::block_size; r < end; ++r) p[r + 1] = row_entries(terms, r);
        }))
        return false;
    std::size_t total = 0;
    for (std::size_t r = 0; r < n; ++r) {
        total += static_cast<std::size_t>(p[r + 1]);
        if (total > static_cast<std::size_t>(INT_MAX)) return false;
        p[r + 1] = static_cast<int>(total);
    }
    return par::for_blocks(pause, nb, workers, [&](std::size_t b, int) {
        const std::size_t end = std::min(n, (b + 1) * par::block_size);
        for (std::size_t r = b * par::block_size; r < end; ++r) {
            std::size_t at = static_cast<std::size_t>(p[r]);
            for (std::size_t k = 0; k < terms.size(); ++k) {
                const DesignTerm &t = terms[k];
                const std::size_t nc = t.columns.size();
                const std::size_t row0 = first[k] + static_cast<std::size_t>(t.codes[r] - 1) * nc;
                for (std::size_t c = 0; c < nc; ++c) {
                    const double v = value(t, c, r);
                    if (v == 0) continue;
                    i[at] = static_cast<int>(row0 + c);
                    x[at] = v;
                    ++at;
                }
            }
        }
    });
}

} // namespace mixed
} // namespace velmar
