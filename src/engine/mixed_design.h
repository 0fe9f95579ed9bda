/*
 *  The random-effect design of a mixed model, Zt (q x n, compressed
 *  columns), for terms of a grouping factor with an intercept and numeric
 *  columns, as lme4's mkReTrms lays it out: the terms stacked in order, term
 *  k's rows from the sum of the earlier terms' levels x columns on, and
 *  within a term the row of level l and column c at l nc + c; an entry
 *  exactly 0 (a slope's covariate at 0) is not stored, as Matrix::drop0
 *  leaves it.  Column i of Zt is row i of the data, so the columns are
 *  filled independently, in the fixed blocks of engine/parallel.h.
 */
#ifndef VELMAR_ENGINE_MIXED_DESIGN_H
#define VELMAR_ENGINE_MIXED_DESIGN_H

#include <cstddef>
#include <vector>

#include "engine/parallel.h"

namespace velmar {
namespace mixed {

/* One term: per row its level 1..levels (R's factor codes), and its
 * columns, nullptr for the intercept (1 on every row), else n values. */
struct DesignTerm {
    const int *codes = nullptr;
    std::size_t levels = 0;
    std::vector<const double *> columns;
};

/* Zt over n rows in compressed columns as R's dgCMatrix holds them: p (n + 1
 * entries), i and x (as many entries as
 * the terms' values that are not 0, which the caller has counted), on up to threads threads; false where the pause
 * stopped it, or where the rows or entries would not fit an int. */
bool random_design(std::size_t n, const std::vector<DesignTerm> &terms, int threads, int *p,
                   int *i, double *x, const par::Pause *pause = nullptr);

} // namespace mixed
} // namespace velmar

#endif /* VELMAR_ENGINE_MIXED_DESIGN_H */
