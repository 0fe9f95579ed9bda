/*
 *  The selected inverse (sparse_inverse.h).  Column i of Z reads columns
 *  k > i only: for each pair k < l of S_i, Z_lk is found by one merge walk
 *  down column k, whose rows (sorted, as the factorisation appends them)
 *  include every later row of S_i; the pair adds to both sums, as Z is
 *  symmetric.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/sparse_inverse.h"

namespace velmar {
namespace sparse {

bool SelectedInverse::compute(const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> &ldlt)
{
    const Eigen::SparseMatrix<double> &L = ldlt.matrixL().nestedExpression();
    const Eigen::VectorXd &D = ldlt.vectorD();
    const int n = static_cast<int>(L.cols());
    if (!L.isCompressed() || D.size() != n) return false;
    const int *lp = L.outerIndexPtr();
    const int *li = L.innerIndexPtr();
    const double *lx = L.valuePtr();
    p_.assign(lp, lp + n + 1);
    r_.assign(li, li + lp[n]);
    z_.assign(static_cast<std::size_t>(lp[n]), 0.0);
    diag_.assign(static_cast<std::size_t>(n), 0.0);
    perm_.assign(static_cast<std::size_t>(n), 0);
    const auto &ind = ldlt.permutationP().indices();
    if (ind.size() == n)
        for (int i = 0; i < n; ++i) perm_[static_cast<std::size_t>(i)] = ind[i];
    else
        for (int i = 0; i < n; ++i) perm_[static_cast<std::size_t>(i)] = i;

    std::vector<double> acc;
    for (int i = n - 1; i >= 0; --i) {
        if (!(D[i] > 0)) return false;
        const int b = lp[i], e = lp[i + 1];
        acc.assign(static_cast<std::size_t>(e - b), 0.0);
        for (int a = b; a < e; ++a) {
            const int k = li[a];
            /* Z_kk */
            acc[static_cast<std::size_t>(a - b)] += lx[a] * diag_[static_cast<std::size_t>(k)];
            /* Z_lk for the later rows l of S_i, down column k */
            int w = lp[k];
            for (int c = a + 1; c < e; ++c) {
                const int l = li[c];
                while (w < lp[k + 1] && li[w] < l) ++w;
                if (w == lp[k + 1] || li[w] != l) return false;
                const double zlk = z_[static_cast<std::size_t>(w)];
                acc[static_cast<std::size_t>(a - b)] += lx[c] * zlk;
                acc[static_cast<std::size_t>(c - b)] += lx[a] * zlk;
            }
        }
        double zii = 1 / D[i];
        for (int a = b; a < e; ++a) {
            const double zki = -acc[static_cast<std::size_t>(a - b)];
            z_[static_cast<std::size_t>(a)] = zki;
            zii -= lx[a] * zki;
        }
        diag_[static_cast<std::size_t>(i)] = zii;
    }
    return true;
}

double SelectedInverse::operator()(int i, int j) const
{
    int a = perm_[static_cast<std::size_t>(i)], b = perm_[static_cast<std::size_t>(j)];
    if (a == b) return diag_[static_cast<std::size_t>(a)];
    if (a > b) std::swap(a, b);
    /* row b of column a */
    const auto first = r_.begin() + p_[static_cast<std::size_t>(a)];
    const auto last = r_.begin() + p_[static_cast<std::size_t>(a) + 1];
    const auto it = std::lower_bound(first, last, b);
    if (it == last || *it != b) return std::numeric_limits<double>::quiet_NaN();
    return z_[static_cast<std::size_t>(it - r_.begin())];
}

} // namespace sparse
} // namespace velmar
