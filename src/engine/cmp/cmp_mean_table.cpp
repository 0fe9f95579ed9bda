/*
 *  The moments of a shared nu by interpolation in log mu (CmpMeanFamily,
 *  cmp_family.h).  Where every observation has the same nu, log lambda and
 *  the moments along the roots, as functions of m = log mu, are analytic
 *  and vary on the scale of m itself (their nearest singularities lie some
 *  units of m off the real line), so that the polynomial of degree 9
 *  through the nodes m = (k - 4) h, ..., (k + 5) h, h = 1/32, is within
 *  (h / d)^10 of each on the cell [k h, (k + 1) h], d that distance:
 *  measured against the sums, some 1e-13 of each moment's scale for nu
 *  from 1e-5 to 5 and means from 1e-3 to 3e5.  A row then costs the
 *  interpolation alone, not a sum of some hundred terms or nodes.
 *
 *  Where the law changes quickly in m (large nu at small means, whose mass
 *  steps from one count to the next) that distance is short and the
 *  polynomial wrong; so each cell is checked once, where first asked for,
 *  at its midpoint, where the polynomial's error term prod (u - j) is
 *  largest: the moments are summed at the interpolated log lambda and must
 *  give the mean to 5e-14 of itself (the sums' own accuracy for nu near
 *  1e-5 is some 2e-14), log Z to 1e-13 and every other moment to 1e-11 of
 *  its scale (sqrt(V W) for C, V^1.5 for k3_yyy, ...).  A cell
 *  that fails is never interpolated: its rows find their roots by Halley's
 *  method from the table's cubic start, as without it.  The check and the
 *  nodes depend on k and nu alone, so the rows' values do too.
 *
 *  The fourth cumulants are not interpolated (NaN): third() sums them
 *  afresh at the root.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_family.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace glm {

namespace {

/* the nodes k + lo, ..., k + hi of cell k */
constexpr int lo = -4, hi = 5, n_nodes = hi - lo + 1;

/* 1 / prod_{j != i} (i - j) over the nodes 0 .. 9: (-1)^(9 - i) / (i! (9 - i)!) */
const double inv_denominator[n_nodes] = {
    -1.0 / 362880, 1.0 / 40320, -1.0 / 10080, 1.0 / 4320, -1.0 / 2880,
    1.0 / 2880,    -1.0 / 4320, 1.0 / 10080,  -1.0 / 40320, 1.0 / 362880};

/* The Lagrange weights at u (offset from node k, in steps) of the nodes
 * k + lo .. k + hi, by the products of the factors u - j to either side,
 * which need no division and hold at the nodes themselves. */
void weights(double u, double *w) {
    double left[n_nodes], right[n_nodes];
    left[0] = 1.0;
    for (int i = 1; i < n_nodes; ++i) left[i] = left[i - 1] * (u - (lo + i - 1));
    right[n_nodes - 1] = 1.0;
    for (int i = n_nodes - 2; i >= 0; --i) right[i] = right[i + 1] * (u - (lo + i + 1));
    for (int i = 0; i < n_nodes; ++i) w[i] = (left[i] * right[i]) * inv_denominator[i];
}

} // namespace

/* Whether cell k of table t may be interpolated: its ten nodes computed
 * (here, where they are not yet) and finite, and the check above passed. */
bool CmpMeanFamily::check_cell(NodeTable &t, std::int64_t k, double nu) {
    if (!t.cells.empty() && k + lo >= t.k0 &&
        k + hi < t.k0 + static_cast<std::int64_t>(t.cells.size())) {
        const signed char c = t.cells[static_cast<std::size_t>(k - t.k0)];
        if (c != 0) return c == 1;
    }
    bool finite = true;
    for (int j = lo; j <= hi; ++j) {
        const Node n = node(t, k + j, nu, true);
        finite = std::isfinite(n.L) && std::isfinite(n.q[0]) && finite;
    }
    /* (node() may have moved the table: indices only from here on) */
    signed char &c = t.cells[static_cast<std::size_t>(k - t.k0)];
    c = 2;
    if (!finite) return false;
    const double log_mu = (static_cast<double>(k) + 0.5) * node_step, mu = std::exp(log_mu);
    double L;
    cmp::Moments in;
    const Node *nd = &t.nodes[static_cast<std::size_t>(k + lo - t.k0)];
    double w[n_nodes];
    weights(0.5, w);
    L = 0;
    double q[n_node_values] = {};
    for (int i = 0; i < n_nodes; ++i) {
        L += w[i] * nd[i].L;
        for (int v = 0; v < n_node_values; ++v) q[v] += w[i] * nd[i].q[v];
    }
    in = cmp::moments(L, nu, tab_, pause_);
    if (!(std::isfinite(in.log_z) && in.var > 0 && in.var_lf > 0)) return false;
    const double V = in.var, W = in.var_lf, sv = std::sqrt(V), sw = std::sqrt(W);
    const double got[n_node_values] = {in.log_z, in.mean, in.var, in.mean_lf, in.cov_ylf,
                                       in.var_lf, in.k3_yyy, in.k3_yyl, in.k3_yll};
    const double scale[n_node_values] = {std::fmax(1.0, std::fabs(in.log_z)), mu, V,
                                         std::fmax(1.0, std::fabs(in.mean_lf)), sv * sw, W,
                                         V * sv, V * sw, sv * W};
    const double tol[n_node_values] = {1e-13, 5e-14, 1e-11, 1e-11, 1e-11,
                                       1e-11, 1e-11, 1e-11, 1e-11};
    /* the root: the sums' mean at the interpolated log lambda against mu */
    if (!(std::fabs(in.mean - mu) <= tol[1] * mu)) return false;
    for (int v = 0; v < n_node_values; ++v)
        if (!(std::fabs(q[v] - got[v]) <= tol[v] * scale[v])) return false;
    c = 1;
    return true;
}

/* log lambda and the moments at log mu by the interpolants of its cell,
 * where the cell has passed its check; false where it has not. */
bool CmpMeanFamily::interpolate(NodeTable &t, double log_mu, double nu, double &L,
                                cmp::Moments &mom) {
    const double x = log_mu / node_step;
    /* (log mu beyond the doubles' exponents has no root anyway) */
    if (!(std::fabs(x) < 1e6)) return false;
    const double kf = std::floor(x);
    const std::int64_t k = static_cast<std::int64_t>(kf);
    if (!check_cell(t, k, nu)) return false;
    double w[n_nodes];
    weights(x - kf, w);
    const Node *nd = &t.nodes[static_cast<std::size_t>(k + lo - t.k0)];
    double l = 0, q[n_node_values] = {};
    for (int i = 0; i < n_nodes; ++i) {
        l += w[i] * nd[i].L;
        for (int v = 0; v < n_node_values; ++v) q[v] += w[i] * nd[i].q[v];
    }
    L = l;
    mom = cmp::Moments{q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], NAN, NAN};
    return std::isfinite(L) && q[2] > 0;
}

} // namespace glm
} // namespace velmar
