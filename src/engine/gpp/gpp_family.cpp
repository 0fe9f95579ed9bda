/*
 *  The compound Poisson family of the Newton fitter (gpp_family.h).
 *
 *  The recursion gives log P(y) with its derivatives in
 *  phi = (log theta, shape, log b).  With the log-mean predictor,
 *  log theta = eta_0 - m(shape, log b), m = log E[X], so by the chain rule
 *
 *      grad_eta = J^T grad_phi,
 *      hess_eta = J^T hess_phi J - (d l / d log theta) hess m,
 *
 *  J the identity except for its first row (1, -dm/dshape, -dm/dlog b), and
 *  hess m placed in the (shape, log b) block.  With the shape held fixed its
 *  row and column are left out.
 *
 *  In a group with a count from recursion_whole_below on, counts from
 *  inversion_from on take log P(y) and its derivatives from the inversion
 *  at the saddlepoint (gpp_saddle.h), one per distinct count of the group,
 *  or from the Poisson mixture of negative binomial laws (gpp_nb_mixture.h)
 *  where that is cheaper (few summands: small theta, and the negative
 *  binomial limit a = 0 in closed form), at a cost that does not grow with
 *  y; the group's recursion runs up to its largest count below that (to 0
 *  at least, for eval_zero).  A group whose counts are all below
 *  recursion_whole_below takes them all from one recursion: with its
 *  derivatives it costs about 2 ns y^2, some milliseconds there, which a
 *  few hundred single counts would cost as well.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_family.h"
#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/gpp/gpp_saddle.h"
#include "engine/parallel.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace glm {

namespace {

bool same_bits(const double *x, const double *y, int k)
{
    return std::memcmp(x, y, sizeof(double) * (std::size_t) k) == 0;
}

bool is_count(double y)
{
    return y >= 0 && y <= gpp::max_count && y == std::floor(y);
}

bool by_recursion(double y)
{
    return y < GppFamily::inversion_from;
}

/* log P(y) with its derivatives at order >= 1 (the value is the same sum
 * either way), by the cheaper of the two single-count methods first: the
 * Poisson mixture of negative binomial laws where the mean number of
 * summands c = theta / (1 - (1 + b)^-a) is at most mixture_first_c
 * (gpp_saddle.h; its terms, about 18 sqrt(c) of them, cost some 10 to 40 us
 * there, while an inversion whose integrand does not concentrate, as with
 * few summands of a large scale, can take milliseconds), else the inversion
 * with up to inversion_max_nodes nodes, then the mixture, then the
 * inversion with up to inversion_max_nodes_again.  At a = 0 the mixture is
 * the negative binomial law in closed form.  At a small shape with many
 * summands (a log(1 + b) below mixture_conditioned) the mixture's
 * derivatives in a are ill conditioned (per-term derivatives of size
 * (c - j) / a about a mean of size 1), so the inversion with more nodes
 * goes before it there. */
constexpr double mixture_conditioned = 0.1;

bool invert_only(double y, double theta, double a, double b, bool log_shape, int order, double &v,
                 double g[3], double h[6], double max_nodes)
{
    if (order >= 1)
        return gpp::log_prob_inversion_derivs(y, theta, a, b, log_shape, v, g, h, max_nodes);
    const gpp::Inversion inv = gpp::log_prob_inversion(y, theta, a, b, max_nodes);
    v = inv.log_p;
    return inv.ok;
}

bool invert(double y, double theta, double a, double b, bool log_shape, int order, double &v,
            double g[3], double h[6])
{
    const double x = a * std::log1p(b);
    const bool limit = x < 1e-290;
    const bool first = limit || theta / -std::expm1(-x) <= gpp::mixture_first_c;
    const bool conditioned = x >= mixture_conditioned;
    auto mixture = [&]() {
        return gpp::log_prob_mixture_derivs(y, theta, a, b, log_shape, order, v, g, h);
    };
    if (first && mixture())
        return true;
    if (invert_only(y, theta, a, b, log_shape, order, v, g, h, gpp::inversion_max_nodes))
        return true;
    if (!first && conditioned && mixture())
        return true;
    if (invert_only(y, theta, a, b, log_shape, order, v, g, h, gpp::inversion_max_nodes_again))
        return true;
    return !first && !conditioned && mixture();
}

} // namespace

GppFamily::GppFamily(const Problem &problem, Mean mean, ShapeLink shape, double fixed_a,
                     const gpp::Pause *pause)
    : mean_(mean), shape_(shape), fixed_a_(fixed_a), pause_(pause), locks_(64),
      owner_(std::this_thread::get_id())
{
    const std::size_t n = problem.n;
    y_.assign(problem.y, problem.y + n);

    /* rows compared lexicographically over every design column and offset */
    auto less = [&problem, n](std::size_t i, std::size_t j) {
        for (const Design &d : problem.designs) {
            if (d.x != nullptr)
                for (std::size_t c = 0; c < d.p; c++) {
                    double u = d.x[c * n + i], v = d.x[c * n + j];
                    if (u != v)
                        return u < v;
                }
            if (d.offset != nullptr && d.offset[i] != d.offset[j])
                return d.offset[i] < d.offset[j];
        }
        return false;
    };
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), less);

    group_.assign(n, 0);
    for (std::size_t r = 0; r < n; r++) {
        const std::size_t i = order[r];
        if (r == 0 || less(order[r - 1], i)) {
            max_y_.push_back(0);
            members_.emplace_back();
        }
        const std::size_t g = max_y_.size() - 1;
        group_[i] = g;
        members_[g].push_back(i);
        if (is_count(y_[i]) && y_[i] > max_y_[g])
            max_y_[g] = y_[i];
    }
    /* a group whose counts all lie below recursion_whole_below is taken from
     * the recursion alone; in the others the recursion runs only as far as
     * their counts below inversion_from */
    whole_.assign(max_y_.size(), true);
    for (std::size_t g = 0; g < max_y_.size(); g++) {
        if (max_y_[g] < GppFamily::recursion_whole_below)
            continue;
        whole_[g] = false;
        max_y_[g] = 0;
        for (std::size_t i : members_[g])
            if (is_count(y_[i]) && by_recursion(y_[i]) && y_[i] > max_y_[g])
                max_y_[g] = y_[i];
    }
    for (std::vector<std::size_t> &m : members_)
        std::stable_sort(m.begin(), m.end(),
                         [this](std::size_t i, std::size_t j) { return y_[i] < y_[j]; });
    cache_.assign(max_y_.size(), Cache());
    value0_.assign(max_y_.size(), 0.0);
    grad0_.assign(3 * max_y_.size(), 0.0);
    hess0_.assign(6 * max_y_.size(), 0.0);
    value_.assign(n, 0.0);
    grad_.assign(3 * n, 0.0);
    hess_.assign(6 * n, 0.0);
}

bool GppFamily::parameters(const double *eta, double &theta, double &a, double &b) const
{
    const int kb = n_eta() - 1;
    if (eta[kb] == -INFINITY) {
        /* the limit b -> 0: every summand 1, the Poisson law with theta the
         * mean, whatever the shape */
        a = shape_ == ShapeLink::fixed ? fixed_a_
            : shape_ == ShapeLink::log ? std::exp(eta[1]) : eta[1];
        b = 0;
        theta = std::exp(eta[0]);
        return !std::isnan(a) && theta > 0 && std::isfinite(theta);
    }
    switch (shape_) {
    case ShapeLink::log:
        a = std::exp(eta[1]);
        break;
    case ShapeLink::identity:
        a = eta[1];
        break;
    case ShapeLink::fixed:
        a = fixed_a_;
        break;
    }
    b = std::exp(eta[kb]);
    if (!(a >= 0) || !std::isfinite(a) || (shape_ == ShapeLink::log && !(a > 0)) || !(b > 0) ||
        !std::isfinite(b))
        return false;
    double log_theta = eta[0];
    if (mean_ == Mean::log_mean) {
        double d[2], h[3];
        const gpp::Shape coords = shape_ == ShapeLink::log ? gpp::Shape::log : gpp::Shape::linear;
        log_theta = eta[0] - gpp::log_summand_mean(a, b, coords, d, h);
    }
    theta = std::exp(log_theta);
    return theta > 0 && std::isfinite(theta);
}

bool GppFamily::compute(std::size_t g, const double *eta, int order)
{
    Cache &c = cache_[g];
    const int k = n_eta();
    c.valid = true;
    c.fine = false;
    c.order = order;
    std::memcpy(c.eta, eta, sizeof(double) * (std::size_t) k);

    double theta, a, b;
    if (!parameters(eta, theta, a, b))
        return false;
    if (b == 0)
        return compute_poisson(g, theta, order);
    const gpp::Shape coords = shape_ == ShapeLink::log ? gpp::Shape::log : gpp::Shape::linear;
    if (mean_ == Mean::log_mean) {
        gpp::log_summand_mean(a, b, coords, c.md, c.mh);
    } else {
        c.md[0] = c.md[1] = 0;
        c.mh[0] = c.mh[1] = c.mh[2] = 0;
    }
    /* the counts beyond the recursion's reach of the group first, members in
     * order of their counts: one inversion per distinct count, in fixed
     * blocks of them on threads_ threads (each count's values its own, the
     * same bits for any number of threads); where one fails, the whole
     * group is taken from the recursion as far as it reaches */
    const bool log_shape = coords == gpp::Shape::log;
    double top = max_y_[g];
    std::vector<std::size_t> first;           /* the first member of each distinct count */
    for (std::size_t i : members_[g]) {
        if (!is_count(y_[i]) || whole_[g] || by_recursion(y_[i]))
            continue;
        top = std::max(top, y_[i]);
        if (first.empty() || y_[first.back()] != y_[i])
            first.push_back(i);
    }
    const std::size_t nd = first.size();
    std::vector<double> dval(nd), dg(3 * nd, 0.0), dh(6 * nd, 0.0);
    std::vector<char> dok(nd, 0);
    const std::size_t nb = (nd + counts_per_block - 1) / counts_per_block;
    par::for_blocks(nb, threads_, [&](std::size_t blk, int) {
        const std::size_t end = std::min(nd, (blk + 1) * counts_per_block);
        for (std::size_t d = blk * counts_per_block; d < end; d++)
            dok[d] = invert(y_[first[d]], theta, a, b, log_shape, order, dval[d], &dg[3 * d],
                            &dh[6 * d]);
    });
    const bool inverted = std::all_of(dok.begin(), dok.end(), [](char c) { return c != 0; });
    if (inverted && nd > 0) {
        std::size_t d = 0;
        for (std::size_t i : members_[g]) {
            if (!is_count(y_[i]) || whole_[g] || by_recursion(y_[i]))
                continue;
            while (y_[first[d]] != y_[i])
                d++;
            value_[i] = dval[d];
            if (order >= 1) {
                for (int u = 0; u < 3; u++)
                    grad_[3 * i + u] = dg[3 * d + u];
                for (int h = 0; h < 6; h++)
                    hess_[6 * i + h] = dh[6 * d + h];
            }
        }
    }
    if (!inverted && top > gpp::recursion_max_count)
        return false;
    const double reach = inverted ? max_y_[g] : top;
    gpp::Derivs dv;
    recursions_++;
    const gpp::Pause *pause = std::this_thread::get_id() == owner_ ? pause_ : nullptr;
    if (!gpp::recursion((int) reach + 1, theta, a, b, order >= 1 ? 2 : 0, coords, dv, pause))
        return false;
    value0_[g] = dv.value[0];
    if (order >= 1) {
        for (int u = 0; u < 3; u++)
            grad0_[3 * g + u] = dv.grad[u][0];
        for (int h = 0; h < 6; h++)
            hess0_[6 * g + h] = dv.hess[h][0];
    }
    for (std::size_t i : members_[g]) {
        if (!is_count(y_[i]) || y_[i] > reach)
            continue;
        const std::size_t y = (std::size_t) y_[i];
        value_[i] = dv.value[y];
        if (order >= 1) {
            for (int u = 0; u < 3; u++)
                grad_[3 * i + u] = dv.grad[u][y];
            for (int h = 0; h < 6; h++)
                hess_[6 * i + h] = dv.hess[h][y];
        }
    }
    c.fine = true;
    return true;
}

/* The limit b -> 0, the Poisson law of mean theta: log P(y) =
 * y log theta - theta - log y!, with derivative y - theta and second
 * derivative -theta in log theta; its derivatives in the shape and in log b
 * vanish there (d / d log b = b d / db), and log E[X] = 0. */
bool GppFamily::compute_poisson(std::size_t g, double theta, int order)
{
    Cache &c = cache_[g];
    c.md[0] = c.md[1] = 0;
    c.mh[0] = c.mh[1] = c.mh[2] = 0;
    auto put = [order, theta](double y, double &v, double *gr, double *hs) {
        v = (y == 0 ? 0 : y * std::log(theta)) - theta - std::lgamma(y + 1);
        if (order >= 1) {
            for (int u = 0; u < 3; u++)
                gr[u] = 0;
            for (int h = 0; h < 6; h++)
                hs[h] = 0;
            gr[0] = y - theta;
            hs[gpp::hess_index(0, 0)] = -theta;
        }
    };
    put(0, value0_[g], &grad0_[3 * g], &hess0_[6 * g]);
    for (std::size_t i : members_[g])
        if (is_count(y_[i]))
            put(y_[i], value_[i], &grad_[3 * i], &hess_[6 * i]);
    c.fine = true;
    return true;
}

bool GppFamily::ensure(std::size_t g, const double *eta, int order)
{
    std::lock_guard<std::mutex> guard(locks_[g % locks_.size()]);
    const Cache &c = cache_[g];
    if (!c.valid || c.order < order || !same_bits(c.eta, eta, n_eta()))
        compute(g, eta, order);
    return cache_[g].fine;
}

bool GppFamily::eval(std::size_t i, double y, const double *eta, int order, FamilyOutput &out)
{
    if (!is_count(y) || y != y_[i])
        return false;
    const std::size_t g = group_[i];
    if (!ensure(g, eta, order))
        return false;
    return to_eta(g, value_[i], &grad_[3 * i], &hess_[6 * i], order, out);
}

bool GppFamily::eval_zero(std::size_t i, const double *eta, int order, FamilyOutput &out)
{
    if (i >= group_.size())
        return false;
    const std::size_t g = group_[i];
    if (!ensure(g, eta, order))
        return false;
    return to_eta(g, value0_[g], &grad0_[3 * g], &hess0_[6 * g], order, out);
}

bool GppFamily::to_eta(std::size_t g, double value, const double *gp, const double *hpack,
                       int order, FamilyOutput &out) const
{
    if (!std::isfinite(value))
        return false;
    out.loglik = value;
    if (order == 0)
        return true;
    const int k = n_eta();

    double hp[3][3];
    for (int u = 0; u < 3; u++)
        for (int v = 0; v < 3; v++)
            hp[u][v] = hpack[gpp::hess_index(u, v)];

    /* J and the second derivatives of log theta in eta, full 3 x 3 */
    double J[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double T[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    const Cache &cc = cache_[g];
    if (mean_ == Mean::log_mean) {
        J[0][1] = -cc.md[0];
        J[0][2] = -cc.md[1];
        T[1][1] = -cc.mh[0];
        T[1][2] = T[2][1] = -cc.mh[1];
        T[2][2] = -cc.mh[2];
    }
    double ge[3], he[3][3];
    for (int v = 0; v < 3; v++) {
        ge[v] = 0;
        for (int u = 0; u < 3; u++)
            ge[v] += J[u][v] * gp[u];
    }
    for (int v = 0; v < 3; v++)
        for (int w = 0; w < 3; w++) {
            double s = gp[0] * T[v][w];
            for (int u = 0; u < 3; u++)
                for (int x = 0; x < 3; x++)
                    s += J[u][v] * hp[u][x] * J[x][w];
            he[v][w] = s;
        }

    const int full[3] = {0, 1, 2}, fixed[2] = {0, 2};
    const int *sel = shape_ == ShapeLink::fixed ? fixed : full;
    for (int v = 0; v < k; v++) {
        out.grad[v] = ge[sel[v]];
        for (int w = 0; w < k; w++)
            out.hess[v * k + w] = he[sel[v]][sel[w]];
    }
    for (int v = 0; v < k; v++)
        if (!std::isfinite(out.grad[v]))
            return false;
    return true;
}

} // namespace glm
} // namespace velmar
