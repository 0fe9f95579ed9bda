/*
 *  The columns of a regression's design matrix filled by blocks of rows on
 *  threads: each column a constant (the intercept), a numeric variable
 *  converted to double, or a factor's codes looked up in a table of one
 *  value per level (the column of the factor's coding, as the design of
 *  one row per level gives it).  Rows are independent, so the matrix does
 *  not depend on the number of threads.
 */
#ifndef VELMAR_ENGINE_GLM_DESIGN_H
#define VELMAR_ENGINE_GLM_DESIGN_H

#include <cstddef>
#include <vector>

#include "engine/parallel.h"

namespace velmar {
namespace glm {

struct DesignColumn {
    enum class Kind { constant, real, integer, level };
    Kind kind = Kind::constant;
    double value = 1;               /* constant */
    const double *real = nullptr;   /* real: n values */
    const int *codes = nullptr;     /* integer: n values; level: n codes 1..levels */
    const double *table = nullptr;  /* level: the value of each level */
    std::size_t levels = 0;
};

/* x (n x columns.size(), column-major) from the columns' descriptions; a
 * code outside 1..levels gives NaN.  pause (parallel.h) between the blocks
 * of rows stops the fill by throwing. */
void fill_design(std::size_t n, const std::vector<DesignColumn> &columns, double *x,
                 int threads, const par::Pause *pause = nullptr);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_DESIGN_H */
