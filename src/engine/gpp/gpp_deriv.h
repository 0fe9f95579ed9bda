/*
 *  The compound Poisson law with zero-truncated negative binomial summands,
 *  its log-probabilities together with their exact first and second
 *  derivatives, for the R package's fits.  Internal to the project: the
 *  library's own gpp keeps its arithmetic; this evaluator forms the same
 *  recursion in its own order and carries the derivatives through it.
 *
 *  N = X_1 + ... + X_K, K Poisson with mean theta, X_i with the summand law
 *
 *      f_1 = q a / ((1 + b)^a - 1)   (q / log(1 + b) at a = 0),  q = b / (1 + b),
 *      f_k = f_{k-1} (k + a - 1) / k q,
 *
 *  and P_0 = exp(-theta), P_i = theta / i sum_{j=1..i} j f_j P_{i-j}.  In
 *  log space l_i = log P_i = log theta - log i + log sum_j exp(t_ij) with
 *  t_ij = c_j + l_{i-j}, c_j = log j + log f_j.  With weights
 *  w_ij = exp(t_ij) / sum_j exp(t_ij), for any parameter u, v,
 *
 *      dl_i      = d log theta + sum_j w_ij dt_ij,
 *      d2l_i/dudv = sum_j w_ij (d2t_ij/dudv + dt_ij/du dt_ij/dv)
 *                   - (sum_j w_ij dt_ij/du)(sum_j w_ij dt_ij/dv),
 *
 *  the derivatives of log f_j in closed form, so every output's derivatives
 *  come in the same pass as its value, from the same weights.
 *
 *  Coordinates: (log theta, a, log b), or (log theta, log a, log b) for
 *  a > 0.  The shape enters linearly so that a = 0, the negative binomial
 *  limit, is an ordinary point: there the derivatives in a are the limits of
 *  those at a > 0.
 */
#ifndef VELMAR_ENGINE_GPP_DERIV_H
#define VELMAR_ENGINE_GPP_DERIV_H

#include <cmath>

#include <cstddef>
#include <vector>

#include "engine/gpp/gpp_log_probs.h"
#include "engine/parallel.h"

namespace velmar {
namespace gpp {

/* Coordinates of the shape: a itself, or log a (only for a > 0). */
enum class Shape { linear, log };

/* Hessian entries in the order (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) of
 * (log theta, shape, log b). */
constexpr int n_par = 3;
constexpr int n_hess = 6;
inline int hess_index(int u, int v)
{
    if (u > v) {
        int t = u;
        u = v;
        v = t;
    }
    return u == 0 ? v : (u == 1 ? 2 + v : 5);
}

/* The gradient grad[3] and packed Hessian hess[6] of a function of
 * (log theta, a, log b) taken to (log theta, log a, log b) where log_shape
 * (d / d log a = a d / da); whether every entry is finite. */
inline bool finish_shape_derivs(double a, bool log_shape, double grad[3], double hess[6])
{
    if (log_shape) {
        hess[hess_index(1, 1)] = a * a * hess[hess_index(1, 1)] + a * grad[1];
        hess[hess_index(0, 1)] *= a;
        hess[hess_index(1, 2)] *= a;
        grad[1] *= a;
    }
    for (int i = 0; i < n_par; i++)
        if (!std::isfinite(grad[i]))
            return false;
    for (int i = 0; i < n_hess; i++)
        if (!std::isfinite(hess[i]))
            return false;
    return true;
}

/* log P_0 .. log P_{n-1} and, up to the order asked for, their gradients
 * (grad[u][i]) and Hessians (hess[h][i]). */
struct Derivs {
    int order = 0;
    std::vector<double> value;
    std::vector<double> grad[n_par];
    std::vector<double> hess[n_hess];
};

/* A check that a long recursion calls between blocks of about block_terms
 * terms (gpp_log_probs.h), on the calling thread: returning false abandons
 * the recursion, which then returns false.  It may also throw; the
 * recursion holds nothing but its vectors. */
using Pause = par::Pause;

/* The recursion up to n outputs at (theta, a, b).  order 0: values only;
 * 1: and gradients; 2: and Hessians.  Returns false (and leaves out empty)
 * unless theta > 0, a >= 0 (a > 0 for Shape::log), b > 0, all finite, and
 * 1 <= n <= recursion_max_count + 1; false as well where pause asks to stop. */
bool recursion(int n, double theta, double a, double b, int order, Shape shape, Derivs &out,
               const Pause *pause = nullptr);

/* Log of the summand mean, log E[X] = log(a b / (1 - (1 + b)^-a))
 * (log(b / log(1 + b)) at a = 0), with its gradient and Hessian in
 * (a, log b) or (log a, log b): d[0], d[1] and h[0] = (0,0), h[1] = (0,1),
 * h[2] = (1,1).  Needs a >= 0 (a > 0 for Shape::log) and b > 0. */
double log_summand_mean(double a, double b, Shape shape, double d[2], double h[3]);

/* Sum over distinct counts y[k] with frequencies w[k] of w log P(y), its
 * gradient and Hessian (row-major 3 x 3) in (log theta, shape, log b); one
 * recursion up to max y.  The counts must be whole, from 0 to recursion_max_count.
 * False where the recursion is refused or stopped or some log P(y) is not
 * finite. */
struct Loglik {
    double value = 0;
    double grad[n_par] = {0, 0, 0};
    double hess[n_par * n_par] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};
bool loglik(const double *y, const double *w, std::size_t m, double theta, double a, double b,
            int order, Shape shape, Loglik &out, const Pause *pause = nullptr);

} // namespace gpp
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_DERIV_H */
