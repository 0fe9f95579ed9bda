/*
 *  The Laplace approximation of a mixed model's marginal likelihood, its
 *  gradient, adaptive Gauss-Hermite quadrature and the outer maximisation
 *  (mixed.h).
 *
 *  Gradient.  With phi = (beta, theta), v = d(-log det H / 2)/du at the mode
 *  and rho = H^-1 v, the implicit function theorem gives
 *
 *      dL/dphi = d/dphi [f - log det H / 2] (u fixed) + rho^T d2f/du dphi.
 *
 *  With k(r) the predictor of random effect r, S_i,kl = sum over the pairs
 *  (a, b) with k(a) = k, k(b) = l of At_ai At_bi (H^-1)_ab, t_iklm =
 *  d3l/deta_k deta_l deta_m and, for a vector x over the effects, (At^T x)_ik
 *  = sum_{r: k(r) = k} At_ri x_r (and for y over observations and
 *  predictors, (At y)_r = sum_i At_ri y_i,k(r)), the pieces are sums over
 *  observations:
 *      v = At c,  c_im = w_i sum_kl S_i,kl t_iklm / 2;
 *      beta_k:  X_k^T [w g_k + sum_l (At^T rho)_l w h_lk + c_k];
 *      theta_j: delta_j = (Zt^T dLt_j^T u) (the change of each eta_k per unit
 *               theta_j at fixed u, per predictor as At^T), eps_j the same of rho:
 *               sum_i sum_l [w g_l (delta_l + eps_l) + sum_k (At^T rho)_k w
 *               h_kl delta_l + c_l delta_l]
 *               - sum over the entries (r, c) of Lt of dLt_rc/dtheta_j
 *                 sum_i Zt_ci sum_b At_bi W_i,k(r)k(b) (H^-1)_br,
 *               dLt/dtheta_j 1 on the entries of theta_j for lme4's linear map,
 *               the Cholesky factor's derivatives for a structured term.
 *  With every effect in the first predictor these are the sums of one
 *  predictor, formed in the same order (the same bits as that case's own).
 *  Every entry of H^-1 these sums read pairs two random effects of one
 *  observation, so lies on the pattern of H: they come from the selected
 *  inverse (sparse_inverse.h), and nothing of size q x q is formed.  The
 *  passes over the observations run in the fixed blocks of parallel.h.
 *  The third derivatives are the family's exact ones where it has them
 *  (Family::third), differences of its exact second ones elsewhere.  The
 *  quadrature's gradient follows the same way, its nodes moving with the
 *  modes and curvatures (see agq).
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

/* The floating-point policy covers Eigen's functions too: it is stated
 * before them, and Eigen's explicit vector code (which would use fused
 * multiply-add instructions where the target has them, and sum in an order
 * that depends on the target) is turned off; the dense work here is small. */
#include "boundary/fp_exact.h"
#define EIGEN_DONT_VECTORIZE
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include "engine/mixed.h"
#include "engine/mixed_cov.h"
#include "engine/mixed_swap.h"
#include "engine/parallel.h"
#include "engine/sparse_inverse.h"

namespace velmar {
namespace mixed {

typedef Eigen::SparseMatrix<double> Sparse;

class Laplace {
public:
    Laplace(glm::Family &family, const glm::Problem &problem, const RandomDesign &re, int threads);

    bool objective(const double *phi, int n_agq, double &value, std::vector<double> *grad);
    SparseBlocks conditional_variance();

    glm::Family &fam;
    const glm::Problem &pr;
    const RandomDesign &re;
    std::size_t n, K, P, T, q;
    /* the predictor of each random effect; the predictors with random
     * effects (increasing) and the place of each predictor among them */
    std::vector<int> comp, re_k, re_pos;
    /* per random effect, the place of its predictor among re_k */
    std::vector<int> pos;
    std::size_t nR = 1;
    std::vector<double> u, u_best;
    bool u_ok = false;
    bool scalar_term = false;   /* one scalar term: quadrature possible */
    int threads = 1;            /* for the passes over the observations */
    /* the caller's pause (parallel.h), between the blocks of the passes */
    const par::Pause *pause = nullptr;

private:
    Sparse Zt, Lt, At;
    /* At's rows: for random effect r, the observations i (increasing) with
     * At_ri stored, and the place of At_ri among At's values */
    std::vector<int> row_p, row_obs, row_at;
    /* H's pattern, fixed with At's; the place of each diagonal entry */
    std::vector<int> h_diag;
    Eigen::SimplicialLDLT<Sparse> llt;
    /* Lambdat's values and their derivatives from theta (mixed_cov.h) */
    LambdaMap lmap;
    const char *map_error = nullptr;
    sparse::SelectedInverse hinv;   /* H^-1 on the factor's pattern */
    Eigen::SparseMatrix<double> H;
    /* W: -w d2l/deta_0^2 (the quadrature's); Wk: -w d2l/deta deta^T over
     * the predictors with random effects, nR x nR per observation */
    std::vector<double> eta_fix, eta, ll, g, h, W, Wk;
    double f_u = 0;

    bool set_theta(const double *theta);
    void set_beta(const double *beta);
    /* the products with At on threads (see set_theta) */
    void at_transpose_times(const Eigen::VectorXd &v, Eigen::VectorXd &out) const;
    void at_times(const double *v, Eigen::VectorXd &out) const;
    /* W's blocks for H made positive semi-definite (a step's fallback) */
    void h_weights(std::vector<double> &w) const;
    void assemble_h(const std::vector<double> &w);
    /* f(u) and, with order 2, the per-observation derivatives */
    bool eval(const Eigen::VectorXd &uu, int order, double &f);
    bool factor(bool exact);
    bool inner(double &logdet);
    bool third_derivatives(std::vector<double> &t);
    bool laplace_gradient(std::vector<double> &grad);
    bool agq(int k, double &value, std::vector<double> *grad);
};

Laplace::Laplace(glm::Family &family, const glm::Problem &problem, const RandomDesign &r, int nthreads)
    : fam(family), pr(problem), re(r), threads(nthreads < 1 ? 1 : nthreads)
{
    n = pr.n;
    K = static_cast<std::size_t>(fam.n_eta());
    P = 0;
    for (const glm::Design &d : pr.designs) P += d.p;
    T = re.n_theta;
    q = re.q;
    Zt = Eigen::Map<const Sparse>(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(n),
                                  static_cast<Eigen::Index>(re.zt_x.size()), re.zt_p.data(),
                                  re.zt_i.data(), re.zt_x.data());
    std::vector<double> lx(re.lind.size(), 1.0);
    Lt = Eigen::Map<const Sparse>(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(q),
                                  static_cast<Eigen::Index>(lx.size()), re.lt_p.data(),
                                  re.lt_i.data(), lx.data());
    map_error = lmap.init(re);
    u.assign(q, 0.0);
    eta_fix.assign(n * K, 0.0);
    eta.assign(n * K, 0.0);
    ll.assign(n, 0.0);
    g.assign(n * K, 0.0);
    h.assign(n * K * K, 0.0);
    W.assign(n, 0.0);
    comp.assign(q, 0);
    if (re.comp.size() == q) comp = re.comp;
    re_pos.assign(K, -1);
    for (int c : comp) re_pos[static_cast<std::size_t>(c)] = 0;
    for (std::size_t k = 0; k < K; ++k)
        if (re_pos[k] == 0) {
            re_pos[k] = static_cast<int>(re_k.size());
            re_k.push_back(static_cast<int>(k));
        }
    nR = re_k.size();
    Wk.assign(n * nR * nR, 0.0);
    pos.resize(q);
    for (std::size_t r = 0; r < q; ++r) pos[r] = re_pos[static_cast<std::size_t>(comp[r])];
    /* one scalar term: Lambdat diagonal with one parameter, each observation
     * in one group, the effects in the first predictor */
    scalar_term = T == 1 && Lt.nonZeros() == static_cast<long>(q) && re.structured.empty() && nR == 1 &&
                  re_k[0] == 0;
    for (std::size_t j = 0; scalar_term && j < q; ++j)
        scalar_term = re.lt_p[j + 1] - re.lt_p[j] == 1 && re.lt_i[re.lt_p[j]] == static_cast<int>(j);
    for (std::size_t i = 0; scalar_term && i < n; ++i)
        scalar_term = re.zt_p[i + 1] - re.zt_p[i] <= 1;
}

/* At = Lt Zt.  Its pattern, its rows and the pattern of H are formed at the
 * first theta (structurally: entries that are 0 at some theta are kept);
 * later thetas refill At's values column by column on threads.  Every sum
 * below is formed in the order of Eigen's sparse products (for At_ri the
 * entries of Zt's column i in order; for the products over observations,
 * the observations in increasing order), so that no value depends on the
 * number of threads. */
bool Laplace::set_theta(const double *theta)
{
    if (map_error || !lmap.fill(theta, Lt.valuePtr())) return false;
    if (row_p.empty()) {
        At = Lt * Zt;
        At.makeCompressed();
        row_p.assign(q + 1, 0);
        for (Eigen::Index i = 0; i < At.outerSize(); ++i)
            for (Sparse::InnerIterator it(At, i); it; ++it) ++row_p[static_cast<std::size_t>(it.row()) + 1];
        for (std::size_t r = 0; r < q; ++r) row_p[r + 1] += row_p[r];
        row_obs.assign(static_cast<std::size_t>(row_p[q]), 0);
        row_at.assign(row_obs.size(), 0);
        std::vector<int> next(row_p.begin(), row_p.end() - 1);
        for (Eigen::Index i = 0; i < At.outerSize(); ++i)
            for (Sparse::InnerIterator it(At, i); it; ++it) {
                const int k = next[static_cast<std::size_t>(it.row())]++;
                row_obs[static_cast<std::size_t>(k)] = static_cast<int>(i);
                row_at[static_cast<std::size_t>(k)] = static_cast<int>(&it.value() - At.valuePtr());
            }
        Sparse I(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(q));
        I.setIdentity();
        const Sparse AtT = At.transpose();
        H = Sparse(At * AtT) + I;
        H.makeCompressed();
        h_diag.assign(q, -1);
        for (Eigen::Index c = 0; c < H.outerSize(); ++c)
            for (Sparse::InnerIterator it(H, c); it; ++it)
                if (it.row() == c) h_diag[static_cast<std::size_t>(c)] = static_cast<int>(&it.value() - H.valuePtr());
        /* the pattern, and so the fill-reducing ordering and the symbolic
         * factor, is that of every H of the fit */
        llt.analyzePattern(H);
        return true;
    }
    const int *zp = Zt.outerIndexPtr(), *zi = Zt.innerIndexPtr();
    const double *zx = Zt.valuePtr();
    const int *lp = Lt.outerIndexPtr(), *li = Lt.innerIndexPtr();
    const double *lv = Lt.valuePtr();
    const int *ap = At.outerIndexPtr(), *ai = At.innerIndexPtr();
    double *av = At.valuePtr();
    const std::size_t nb = par::blocks_of(n);
    par::for_blocks(nb, par::workers_for(nb, threads), [&](std::size_t b, int) {
        for (std::size_t i = b * par::block_size; i < std::min(n, (b + 1) * par::block_size); ++i) {
            const int first = ap[i], last = ap[i + 1];
            for (int k = first; k < last; ++k) av[k] = 0;
            for (int zk = zp[i]; zk < zp[i + 1]; ++zk) {
                const int c = zi[zk];
                const double y = zx[zk];
                for (int lk = lp[c]; lk < lp[c + 1]; ++lk) {
                    int k = first;
                    while (ai[k] != li[lk]) ++k;
                    av[k] += lv[lk] * y;
                }
            }
        }
    });
    return true;
}

/* out_ik = sum_{r: k(r) = k} At_ri v_r, observation by observation (n x K,
 * row-major) */
void Laplace::at_transpose_times(const Eigen::VectorXd &v, Eigen::VectorXd &out) const
{
    out.resize(static_cast<Eigen::Index>(n * K));
    const int *ap = At.outerIndexPtr(), *ai = At.innerIndexPtr();
    const double *av = At.valuePtr();
    const int *kr = comp.data();
    const std::size_t nb = par::blocks_of(n);
    par::for_blocks(nb, par::workers_for(nb, threads), [&](std::size_t b, int) {
        for (std::size_t i = b * par::block_size; i < std::min(n, (b + 1) * par::block_size); ++i) {
            double s[glm::max_eta] = {0, 0, 0, 0};
            for (int k = ap[i]; k < ap[i + 1]; ++k) s[kr[ai[k]]] += av[k] * v[ai[k]];
            for (std::size_t k = 0; k < K; ++k) out[static_cast<Eigen::Index>(i * K + k)] = s[k];
        }
    });
}

/* The passes over the random effects take them in blocks of this many: each
 * effect's sum is one thread's, whatever the blocks, so that they can be
 * smaller than the observations' (a fit has far fewer effects than rows). */
constexpr std::size_t effect_block = 256;

/* out_r = sum_i At_ri v_i,k(r) (v n x K, row-major), random effect by random
 * effect along At's rows */
void Laplace::at_times(const double *v, Eigen::VectorXd &out) const
{
    out.resize(static_cast<Eigen::Index>(q));
    const double *av = At.valuePtr();
    const std::size_t nb = (q + effect_block - 1) / effect_block;
    par::for_blocks(nb, par::workers_for(nb, threads), [&](std::size_t b, int) {
        for (std::size_t r = b * effect_block; r < std::min(q, (b + 1) * effect_block); ++r) {
            const std::size_t kr = static_cast<std::size_t>(comp[r]);
            double s = 0;
            for (int k = row_p[r]; k < row_p[r + 1]; ++k)
                s += av[row_at[static_cast<std::size_t>(k)]] * v[static_cast<std::size_t>(row_obs[static_cast<std::size_t>(k)]) * K + kr];
            out[static_cast<Eigen::Index>(r)] = s;
        }
    });
}

/* H = At W At^T + I on its fixed pattern (w n x nR x nR, as Wk), column by
 * column: column c sums over the observations i of At's row c the terms
 * (At_bi w_i,k(b)k(c)) At_ci, each into its row b, found through a scatter
 * index of the worker's own. */
void Laplace::assemble_h(const std::vector<double> &w)
{
    const int *ap = At.outerIndexPtr(), *ai = At.innerIndexPtr();
    const double *av = At.valuePtr();
    const int *hp = H.outerIndexPtr(), *hi = H.innerIndexPtr();
    double *hv = H.valuePtr();
    const std::size_t nb = (q + effect_block - 1) / effect_block;
    const int workers = par::workers_for(nb, threads);
    std::vector<std::vector<int>> slot(static_cast<std::size_t>(workers));
    par::for_blocks(nb, workers, [&](std::size_t b, int worker) {
        std::vector<int> &at = slot[static_cast<std::size_t>(worker)];
        if (at.size() != q) at.assign(q, -1);
        for (std::size_t c = b * effect_block; c < std::min(q, (b + 1) * effect_block); ++c) {
            for (int k = hp[c]; k < hp[c + 1]; ++k) {
                at[static_cast<std::size_t>(hi[k])] = k;
                hv[k] = 0;
            }
            const std::size_t xc = static_cast<std::size_t>(pos[c]);
            for (int k = row_p[c]; k < row_p[c + 1]; ++k) {
                const int i = row_obs[static_cast<std::size_t>(k)];
                const double y = av[row_at[static_cast<std::size_t>(k)]];
                const double *wi = &w[static_cast<std::size_t>(i) * nR * nR + xc];
                for (int m = ap[i]; m < ap[i + 1]; ++m)
                    hv[at[static_cast<std::size_t>(ai[m])]] += (av[m] * wi[static_cast<std::size_t>(pos[static_cast<std::size_t>(ai[m])]) * nR]) * y;
            }
            hv[h_diag[c]] += 1.0;
        }
    });
}

void Laplace::set_beta(const double *beta)
{
    std::size_t off = 0;
    for (std::size_t k = 0; k < K; ++k) {
        const glm::Design &d = pr.designs[k];
        for (std::size_t i = 0; i < n; ++i) {
            double e = d.offset ? d.offset[i] : 0.0;
            if (d.x == nullptr) {
                e += beta[off];
            } else {
                for (std::size_t c = 0; c < d.p; ++c) e += d.x[c * n + i] * beta[off + c];
            }
            eta_fix[i * K + k] = e;
        }
        off += d.p;
    }
}

bool Laplace::eval(const Eigen::VectorXd &uu, int order, double &f)
{
    Eigen::VectorXd re_eta;
    at_transpose_times(uu, re_eta);
    /* fixed blocks of rows, each summed on its own and the blocks added in
     * order: the same bits on any number of threads */
    const std::size_t nb = par::blocks_of(n);
    const int workers = fam.concurrent() ? par::workers_for(nb, threads) : 1;
    std::vector<long double> part(nb, 0.0L);
    std::vector<char> fine(nb, 1);
    fam.begin_pass(n, workers);
    const bool whole = par::for_blocks(pause, nb, workers, [&](std::size_t b, int worker) {
        fam.begin_block(b, worker);
        glm::FamilyOutput out;
        long double s = 0;
        for (std::size_t i = b * par::block_size; i < std::min(n, (b + 1) * par::block_size); ++i) {
            const double w = pr.weights ? pr.weights[i] : 1.0;
            for (std::size_t k = 0; k < K; ++k) eta[i * K + k] = eta_fix[i * K + k];
            for (int k : re_k) eta[i * K + static_cast<std::size_t>(k)] += re_eta[static_cast<Eigen::Index>(i * K) + k];
            if (w == 0) {
                ll[i] = 0;
                if (order >= 2) {
                    for (std::size_t k = 0; k < K; ++k) g[i * K + k] = 0;
                    for (std::size_t k = 0; k < K * K; ++k) h[i * K * K + k] = 0;
                    for (std::size_t k = 0; k < nR * nR; ++k) Wk[i * nR * nR + k] = 0;
                    W[i] = 0;
                }
                continue;
            }
            if (!fam.eval(i, pr.y[i], &eta[i * K], order, out) || !std::isfinite(out.loglik)) {
                fine[b] = 0;
                return;
            }
            ll[i] = out.loglik;
            s += w * out.loglik;
            if (order >= 2) {
                for (std::size_t k = 0; k < K; ++k) g[i * K + k] = out.grad[k];
                for (std::size_t k = 0; k < K * K; ++k) h[i * K * K + k] = out.hess[k];
                for (std::size_t x = 0; x < nR; ++x)
                    for (std::size_t y = 0; y < nR; ++y)
                        Wk[(i * nR + x) * nR + y] = -w * out.hess[static_cast<std::size_t>(re_k[x]) * K + static_cast<std::size_t>(re_k[y])];
                W[i] = -w * out.hess[0];
            }
        }
        part[b] = s;
    });
    if (!whole) return false;
    long double s = 0;
    for (std::size_t b = 0; b < nb; ++b) {
        if (!fine[b]) return false;
        s += part[b];
    }
    f = static_cast<double>(s) - 0.5 * uu.squaredNorm();
    return std::isfinite(f);
}

/* W_i's blocks made positive semi-definite, for a step where the exact H
 * is not positive definite: each as it is where it is positive definite,
 * else its diagonal with the negative entries set to 0 (one predictor:
 * max(W_i, 0)). */
void Laplace::h_weights(std::vector<double> &w) const
{
    w = Wk;
    double a[glm::max_eta * glm::max_eta];
    for (std::size_t i = 0; i < n; ++i) {
        double *wi = &w[i * nR * nR];
        /* positive definite: the pivots of the Cholesky factor positive */
        bool pd = true;
        for (std::size_t k = 0; k < nR * nR; ++k) a[k] = wi[k];
        for (std::size_t j = 0; pd && j < nR; ++j) {
            for (std::size_t l = 0; l < j; ++l) a[j * nR + j] -= a[j * nR + l] * a[j * nR + l];
            if (!(a[j * nR + j] > 0)) {
                pd = false;
                break;
            }
            a[j * nR + j] = std::sqrt(a[j * nR + j]);
            for (std::size_t r = j + 1; r < nR; ++r) {
                for (std::size_t l = 0; l < j; ++l) a[r * nR + j] -= a[r * nR + l] * a[j * nR + l];
                a[r * nR + j] /= a[j * nR + j];
            }
        }
        if (pd) continue;
        for (std::size_t x = 0; x < nR; ++x)
            for (std::size_t y = 0; y < nR; ++y) wi[x * nR + y] = x == y ? std::max(wi[x * nR + y], 0.0) : 0.0;
    }
}

/* H = At W At^T + I, W exact or, for a step where the exact H is not
 * positive definite, made positive semi-definite (h_weights). */
bool Laplace::factor(bool exact)
{
    if (exact) {
        assemble_h(Wk);
    } else {
        std::vector<double> w;
        h_weights(w);
        assemble_h(w);
    }
    llt.factorize(H);
    if (llt.info() != Eigen::Success) return false;
    /* positive definite: every pivot of L D L^T positive */
    return (llt.vectorD().array() > 0).all();
}

/* Newton's method for the conditional modes, from the last ones; at the
 * end H is factored at the mode with the exact W. */
bool Laplace::inner(double &logdet)
{
    Eigen::Map<Eigen::VectorXd> um(u.data(), static_cast<Eigen::Index>(q));
    Eigen::VectorXd uu = u_ok ? Eigen::VectorXd(um) : Eigen::VectorXd::Zero(static_cast<Eigen::Index>(q));
    double f;
    if (!eval(uu, 2, f)) {
        uu.setZero();
        if (!eval(uu, 2, f)) return false;
    }
    bool done = false;
    for (int it = 0; it < 100 && !done; ++it) {
        Eigen::VectorXd gw(static_cast<Eigen::Index>(n * K));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < K; ++k)
                gw[static_cast<Eigen::Index>(i * K + k)] = (pr.weights ? pr.weights[i] : 1.0) * g[i * K + k];
        Eigen::VectorXd grad;
        at_times(gw.data(), grad);
        grad -= uu;
        bool exact = factor(true);
        if (!exact && !factor(false)) return false;
        const Eigen::VectorXd du = llt.solve(grad);
        const double dec = grad.dot(du);
        if (!(dec >= 0) || !std::isfinite(dec)) return false;
        /* the Newton decrement bounds the gain still to come (dec / 2); the
         * log determinant is not stationary at the mode, so its error is of
         * the order of the step, sqrt(dec): the mode is taken to ~1e-10 */
        if (dec < 1e-20) {
            if (!exact) return false;
            done = true;
            break;
        }
        double t = 1, f_new = f;
        bool moved = false;
        for (int half = 0; half < 40; ++half, t *= 0.5) {
            const Eigen::VectorXd un = uu + t * du;
            if (eval(un, 2, f_new) && f_new >= f - 1e-14 * (1 + std::fabs(f))) {
                uu = un;
                moved = true;
                break;
            }
        }
        if (!moved) {
            if (!eval(uu, 2, f)) return false;
            if (!factor(true)) return false;
            done = dec < 1e-8;
            if (!done) return false;
            break;
        }
        f = f_new;
        if (dec < 1e-12 && t == 1) {
            /* a full step from a decrement this small leaves one of order
             * dec^2, below rounding: the mode, with H factored there */
            if (!factor(true)) return false;
            done = true;
        }
    }
    if (!done) return false;
    f_u = f;
    for (std::size_t j = 0; j < q; ++j) u[j] = uu[static_cast<Eigen::Index>(j)];
    u_ok = true;
    logdet = 0;
    const Eigen::VectorXd &D = llt.vectorD();
    for (Eigen::Index j = 0; j < D.size(); ++j) logdet += std::log(D[j]);
    return std::isfinite(logdet);
}

/* t_klm = d3l / deta_k deta_l deta_m at the current eta for k, l among the
 * predictors with random effects (their places x, y in re_k) and every m,
 * at t[((i nR + x) nR + y) K + m] (with every effect in the first predictor,
 * t_00m at t[i K + m]), for the observations of nonzero weight. */
bool Laplace::third_derivatives(std::vector<double> &t)
{
    /* third derivatives t_00k from the family where it has them exactly;
     * elsewhere by differences of the exact h_00: central ones where the
     * data are small, forward ones (one pass over the data per predictor
     * instead of two) where they are large; the O(step) error of the latter
     * is smooth in the parameters, so that differences of this gradient stay
     * accurate */
    t.assign(n * nR * nR * K, 0.0);
    /* the family's third derivatives are those of l_00 */
    const bool exact_ok = nR == 1 && re_k[0] == 0;
    const std::size_t stride = nR * nR * K;
    const bool central = n < 10000;
    const double step = central ? 1e-4 : 1e-6;
    const std::size_t nb = par::blocks_of(n);
    const int workers = fam.concurrent() ? par::workers_for(nb, threads) : 1;
    std::vector<char> fine(nb, 1);
    fam.begin_pass(n, workers);
    const bool whole = par::for_blocks(pause, nb, workers, [&](std::size_t b, int worker) {
        fam.begin_block(b, worker);
        glm::FamilyOutput op, om;
        double e[glm::max_eta];
        for (std::size_t i = b * par::block_size; i < std::min(n, (b + 1) * par::block_size); ++i) {
            const double w = pr.weights ? pr.weights[i] : 1.0;
            if (w == 0) continue;
            if (exact_ok && fam.third(i, pr.y[i], &eta[i * K], &t[i * K])) continue;
            for (std::size_t k = 0; k < K; ++k) {
                for (std::size_t l = 0; l < K; ++l) e[l] = eta[i * K + l];
                e[k] = eta[i * K + k] + step;
                if (!fam.eval(i, pr.y[i], e, 2, op)) {
                    fine[b] = 0;
                    return;
                }
                if (central) {
                    e[k] = eta[i * K + k] - step;
                    if (!fam.eval(i, pr.y[i], e, 2, om)) {
                        fine[b] = 0;
                        return;
                    }
                }
                for (std::size_t x = 0; x < nR; ++x)
                    for (std::size_t y = 0; y < nR; ++y) {
                        const std::size_t kl = static_cast<std::size_t>(re_k[x]) * K + static_cast<std::size_t>(re_k[y]);
                        t[i * stride + (x * nR + y) * K + k] =
                            central ? (op.hess[kl] - om.hess[kl]) / (2 * step)
                                    : (op.hess[kl] - h[i * K * K + kl]) / step;
                    }
            }
        }
    });
    return whole && std::find(fine.begin(), fine.end(), 0) == fine.end();
}

bool Laplace::laplace_gradient(std::vector<double> &grad)
{
    /* every entry of H^-1 read below pairs two random effects of one
     * observation, so lies on the pattern of H, within the factor's */
    if (!hinv.compute(llt)) return false;
    /* S_i (nR x nR) */
    const std::size_t R2 = nR * nR;
    std::vector<double> s(n * R2, 0.0);
    const std::size_t nb = par::blocks_of(n);
    const int workers = par::workers_for(nb, threads);
    par::for_blocks(nb, workers, [&](std::size_t b, int) {
        for (std::size_t i = b * par::block_size; i < std::min(n, (b + 1) * par::block_size); ++i) {
            double *si = &s[i * R2];
            for (Sparse::InnerIterator a(At, static_cast<Eigen::Index>(i)); a; ++a) {
                const int ra = static_cast<int>(a.row());
                const std::size_t xa = static_cast<std::size_t>(pos[static_cast<std::size_t>(ra)]);
                si[xa * nR + xa] += a.value() * a.value() * hinv(ra, ra);
                Sparse::InnerIterator c(a);
                for (++c; c; ++c) {
                    const int rc = static_cast<int>(c.row());
                    const std::size_t xc = static_cast<std::size_t>(pos[static_cast<std::size_t>(rc)]);
                    if (xc == xa) {
                        si[xa * nR + xa] += 2 * a.value() * c.value() * hinv(ra, rc);
                    } else {
                        const double v = a.value() * c.value() * hinv(ra, rc);
                        si[xa * nR + xc] += v;
                        si[xc * nR + xa] += v;
                    }
                }
            }
        }
    });
    std::vector<double> t;
    if (!third_derivatives(t)) return false;
    const std::size_t stride = R2 * K;
    /* c_im and w g_ik, n x K */
    Eigen::VectorXd c(static_cast<Eigen::Index>(n * K)), gw(static_cast<Eigen::Index>(n * K));
    for (std::size_t i = 0; i < n; ++i) {
        const double w = pr.weights ? pr.weights[i] : 1.0;
        for (std::size_t m = 0; m < K; ++m) {
            double v = 0;
            for (std::size_t xy = 0; xy < R2; ++xy) v += 0.5 * s[i * R2 + xy] * w * t[i * stride + xy * K + m];
            c[static_cast<Eigen::Index>(i * K + m)] = v;
            gw[static_cast<Eigen::Index>(i * K + m)] = w * g[i * K + m];
        }
    }
    Eigen::VectorXd v, arho;
    at_times(c.data(), v);
    const Eigen::VectorXd rho = llt.solve(v);
    at_transpose_times(rho, arho);
    /* sum_l (At^T rho)_il w_i h_ilk, n x K */
    std::vector<double> ah(n * K, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = pr.weights ? pr.weights[i] : 1.0;
        for (std::size_t k = 0; k < K; ++k) {
            double a = 0;
            for (int l : re_k) a += arho[static_cast<Eigen::Index>(i * K) + l] * w * h[i * K * K + static_cast<std::size_t>(l) * K + k];
            ah[i * K + k] = a;
        }
    }
    grad.assign(P + T, 0.0);
    std::size_t off = 0;
    for (std::size_t k = 0; k < K; ++k) {
        const glm::Design &d = pr.designs[k];
        for (std::size_t i = 0; i < n; ++i) {
            const double w = pr.weights ? pr.weights[i] : 1.0;
            if (w == 0) continue;
            const double r = w * g[i * K + k] + ah[i * K + k] + c[static_cast<Eigen::Index>(i * K + k)];
            if (d.x == nullptr)
                grad[off] += r;
            else
                for (std::size_t col = 0; col < d.p; ++col) grad[off + col] += d.x[col * n + i] * r;
        }
        off += d.p;
    }
    /* theta: the trace terms summed over the entries (r, c) of each theta_j,
     * observation by observation,
     *     sum_i sum_{c in Zt_i} Zt_ci sum_{m in At_i} At_mi W_i,k(r)k(m) (H^-1)_mr,
     * where r, a row of column c of Lt, is among the rows of At_i (with one
     * predictor, W_i taken out of the sum) */
    std::vector<double> trace_part(nb * T, 0.0);
    par::for_blocks(nb, workers, [&](std::size_t b, int) {
        double *tr = &trace_part[b * T];
        for (std::size_t i = b * par::block_size; i < std::min(n, (b + 1) * par::block_size); ++i) {
            const double *wk = &Wk[i * nR * nR];
            const double wi = nR == 1 ? wk[0] : 1.0;
            if (nR == 1 && wi == 0) continue;
            const Eigen::Index ii = static_cast<Eigen::Index>(i);
            for (Sparse::InnerIterator zc(Zt, ii); zc; ++zc)
                for (Sparse::InnerIterator it(Lt, zc.row()); it; ++it) {
                    const std::size_t kk = static_cast<std::size_t>(&it.value() - Lt.valuePtr());
                    const int r = static_cast<int>(it.row());
                    double v = 0;
                    if (nR == 1) {
                        for (Sparse::InnerIterator a(At, ii); a; ++a) v += a.value() * hinv(static_cast<int>(a.row()), r);
                    } else {
                        const double *wr = &wk[static_cast<std::size_t>(pos[static_cast<std::size_t>(r)]) * nR];
                        for (Sparse::InnerIterator a(At, ii); a; ++a)
                            v += a.value() * wr[pos[static_cast<std::size_t>(a.row())]] * hinv(static_cast<int>(a.row()), r);
                    }
                    if (lmap.linear()) {
                        tr[re.lind[kk]] += wi * zc.value() * v;
                    } else {
                        for (std::size_t j = 0; j < T; ++j) {
                            const double dl = lmap.derivative(kk, j);
                            if (dl != 0) tr[j] += dl * (wi * zc.value() * v);
                        }
                    }
                }
        }
    });
    std::vector<double> trace(T, 0.0);
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t j = 0; j < T; ++j) trace[j] += trace_part[b * T + j];
    Eigen::Map<const Eigen::VectorXd> um(u.data(), static_cast<Eigen::Index>(q));
    const int *zp = Zt.outerIndexPtr(), *zi = Zt.innerIndexPtr();
    const double *zx = Zt.valuePtr();
    for (std::size_t j = 0; j < T; ++j) {
        Eigen::VectorXd zeta = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(q)), xi = zeta;
        for (Eigen::Index col = 0; col < Lt.outerSize(); ++col)
            for (Sparse::InnerIterator it(Lt, col); it; ++it) {
                const std::size_t kk = static_cast<std::size_t>(&it.value() - Lt.valuePtr());
                const double dl = lmap.derivative(kk, j);
                if (dl == 0) continue;
                const Eigen::Index r = it.row();
                zeta[col] += dl * um[r];
                xi[col] += dl * rho[r];
            }
        double sj = 0;
        for (std::size_t i = 0; i < n; ++i) {
            /* delta_il, eps_il: Zt^T zeta and Zt^T xi per predictor */
            double dl[glm::max_eta] = {0, 0, 0, 0}, el[glm::max_eta] = {0, 0, 0, 0};
            for (int zk = zp[i]; zk < zp[i + 1]; ++zk) {
                const std::size_t l = static_cast<std::size_t>(comp[static_cast<std::size_t>(zi[zk])]);
                dl[l] += zx[zk] * zeta[zi[zk]];
                el[l] += zx[zk] * xi[zi[zk]];
            }
            double term = 0;
            for (int lk : re_k) {
                const std::size_t l = static_cast<std::size_t>(lk);
                const Eigen::Index il = static_cast<Eigen::Index>(i * K + l);
                term += gw[il] * (dl[l] + el[l]) + ah[i * K + l] * dl[l] + c[il] * dl[l];
            }
            sj += term;
        }
        grad[P + j] = sj - trace[j];
    }
    return true;
}

/* Adaptive Gauss-Hermite quadrature, one scalar random effect per group:
 * with u_j the mode of group j's log integrand F_j(z) = sum_i w_i l_i(eta_i
 * + a_i z) - z^2 / 2, a_i = theta z_i, curvature h_j = -F_j''(u_j) and
 * s_j = h_j^-1/2, nodes z_jm = u_j + sqrt 2 s_j x_m,
 *
 *     value = sum_j [log(sqrt 2 s_j / sqrt(2 pi)) + log sum_m exp(T_jm)],
 *     T_jm = log w_m + x_m^2 + F_j(z_jm).
 *
 * Gradient: the nodes move with phi through u_j and s_j, so with p_jm the
 * normalised exp(T_jm),
 *
 *     dvalue/dphi = sum_j [-h_j' / (2 h_j) + sum_m p_jm (dF_j/dphi (z_jm)
 *                   + F_j'(z_jm) (u_j' + sqrt 2 x_m s_j'))],
 *
 * dF_j/dphi at fixed z; by the implicit function theorem at the mode u_j' =
 * (d/dphi F_j')(u_j) / h_j, and h_j' = sum_i [2 a_i a_i' W_i - w_i a_i^2
 * sum_k t_i00k deta_ik/dphi] with deta_i0/dphi including a_i u_j', s_j' =
 * -s_j^3 h_j' / 2.  The per-observation first derivatives at the nodes, the
 * second and third ones at the mode. */
bool Laplace::agq(int k, double &value, std::vector<double> *grad)
{
    std::vector<double> x, wq;
    gauss_hermite(k, x, wq);
    /* group of each observation and A_ij */
    std::vector<long> grp(n, -1);
    std::vector<double> a(n, 0.0);
    for (Eigen::Index i = 0; i < At.outerSize(); ++i)
        for (Sparse::InnerIterator it(At, i); it; ++it) {
            grp[static_cast<std::size_t>(i)] = it.row();
            a[static_cast<std::size_t>(i)] = it.value();
        }
    /* z_i = a_i / theta, the design's entry (the one stored entry of Zt's
     * column i) */
    std::vector<double> zx(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        if (re.zt_p[i + 1] > re.zt_p[i]) zx[i] = re.zt_x[static_cast<std::size_t>(re.zt_p[i])];
    const std::size_t m = P + T;
    auto weight = [&](std::size_t i) { return pr.weights ? pr.weights[i] : 1.0; };
    /* over the columns of the designs: f(col, predictor k, x_ic) */
    auto each_column = [&](std::size_t i, auto &&f) {
        std::size_t off = 0;
        for (std::size_t kp = 0; kp < K; ++kp) {
            const glm::Design &d = pr.designs[kp];
            if (d.x == nullptr)
                f(off, kp, 1.0);
            else
                for (std::size_t c = 0; c < d.p; ++c) f(off + c, kp, d.x[c * n + i]);
            off += d.p;
        }
    };
    /* Each group's integral is its own: the passes over the groups take
     * their observations in increasing order (At's row j), in blocks of
     * groups on threads, and the groups' shares are added in group order,
     * so that no value depends on the number of threads; what is kept per
     * group is a fixed number of values whatever the number of nodes (the
     * sums over the nodes are formed as the nodes come, below). */
    const std::size_t nb = (q + effect_block - 1) / effect_block;
    const int workers = par::workers_for(nb, threads);
    auto each_group = [&](auto &&f) {
        par::for_blocks(nb, workers, [&](std::size_t b, int worker) {
            for (std::size_t j = b * effect_block; j < std::min(q, (b + 1) * effect_block); ++j) f(j, worker);
        });
    };
    std::vector<double> hj(q, 1.0);
    each_group([&](std::size_t j, int) {
        double v = 1.0;
        for (int r = row_p[j]; r < row_p[j + 1]; ++r) {
            const std::size_t i = static_cast<std::size_t>(row_obs[static_cast<std::size_t>(r)]);
            v += a[i] * a[i] * W[i];
        }
        hj[j] = v;
    });
    std::vector<double> sd(q);
    for (std::size_t j = 0; j < q; ++j) {
        if (!(hj[j] > 0)) return false;
        sd[j] = 1 / std::sqrt(hj[j]);
    }
    /* at the mode: u_j' and h_j' (q x m each) */
    std::vector<double> du, dh;
    if (grad) {
        std::vector<double> t;
        if (!third_derivatives(t)) return false;
        du.assign(q * m, 0.0);
        dh.assign(q * m, 0.0);
        each_group([&](std::size_t j, int) {
            double *dj = &du[j * m];
            for (int r = row_p[j]; r < row_p[j + 1]; ++r) {
                const std::size_t i = static_cast<std::size_t>(row_obs[static_cast<std::size_t>(r)]);
                if (weight(i) == 0) continue;
                const double w = weight(i), ai = a[i];
                each_column(i, [&](std::size_t col, std::size_t kp, double xv) {
                    dj[col] += w * h[i * K * K + kp] * ai * xv;
                });
                dj[P] += w * (h[i * K * K] * zx[i] * u[j] * ai + g[i * K] * zx[i]);
            }
            for (std::size_t c = 0; c < m; ++c) dj[c] /= hj[j];
            const double *uj = dj;
            double *dhj = &dh[j * m];
            for (int r = row_p[j]; r < row_p[j + 1]; ++r) {
                const std::size_t i = static_cast<std::size_t>(row_obs[static_cast<std::size_t>(r)]);
                if (weight(i) == 0) continue;
                const double w = weight(i), ai = a[i], c2 = w * ai * ai;
                /* the shift of eta_i0 through the mode, in every parameter */
                for (std::size_t c = 0; c < m; ++c) dhj[c] -= c2 * t[i * K] * ai * uj[c];
                each_column(i, [&](std::size_t col, std::size_t kp, double xv) {
                    dhj[col] -= c2 * t[i * K + kp] * xv;
                });
                dhj[P] += 2 * ai * zx[i] * W[i] - c2 * t[i * K] * zx[i] * u[j];
            }
        });
    }
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(q));
    const int order = grad ? 2 : 0;
    double ignored;
    /* observations in no group: their log-likelihood at eta_fix */
    if (!eval(zero, order, ignored)) return false;
    double outside = 0;
    if (grad) grad->assign(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (grp[i] >= 0) continue;
        outside += weight(i) * ll[i];
        if (grad && weight(i) != 0)
            each_column(i, [&](std::size_t col, std::size_t kp, double xv) {
                (*grad)[col] += weight(i) * g[i * K + kp] * xv;
            });
    }
    /* per group, over the nodes: log sum_m exp(T_jm) as top_j + log sum_j
     * (the largest T_jm so far and the sum of exp(T_jm - top_j)), and with
     * the gradient sum_m exp(T_jm - top_j) (dF_j/dphi + F_j' dz) */
    const double neg_inf = -std::numeric_limits<double>::infinity();
    std::vector<double> top(q, neg_inf), sum(q, 0.0);
    std::vector<double> acc(grad ? q * m : 0, 0.0);
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(workers),
                                             std::vector<double>(grad ? m : 0));
    for (int mm = 0; mm < k; ++mm) {
        const std::size_t ms = static_cast<std::size_t>(mm);
        Eigen::VectorXd um(static_cast<Eigen::Index>(q));
        for (std::size_t j = 0; j < q; ++j) um[static_cast<Eigen::Index>(j)] = u[j] + std::sqrt(2.0) * sd[j] * x[ms];
        if (!eval(um, order, ignored)) return false;
        each_group([&](std::size_t j, int worker) {
            const double uj = um[static_cast<Eigen::Index>(j)];
            double fj = 0, fz = 0;
            std::vector<double> &dt = scratch[static_cast<std::size_t>(worker)];
            std::fill(dt.begin(), dt.end(), 0.0);
            for (int r = row_p[j]; r < row_p[j + 1]; ++r) {
                const std::size_t i = static_cast<std::size_t>(row_obs[static_cast<std::size_t>(r)]);
                const double w = weight(i);
                fj += w * ll[i];
                if (grad && w != 0) {
                    each_column(i, [&](std::size_t col, std::size_t kp, double xv) {
                        dt[col] += w * g[i * K + kp] * xv;
                    });
                    dt[P] += w * g[i * K] * zx[i] * uj;
                    fz += w * g[i * K] * a[i];
                }
            }
            const double tj = std::log(wq[ms]) + x[ms] * x[ms] + fj - 0.5 * uj * uj;
            if (grad) {
                const double fzj = fz - uj;
                for (std::size_t c = 0; c < m; ++c) {
                    const double ds = -0.5 * sd[j] * sd[j] * sd[j] * dh[j * m + c];
                    dt[c] += fzj * (du[j * m + c] + std::sqrt(2.0) * x[ms] * ds);
                }
            }
            double *aj = grad ? &acc[j * m] : nullptr;
            if (tj > top[j]) {
                const double scale = top[j] == neg_inf ? 0.0 : std::exp(top[j] - tj);
                sum[j] = sum[j] * scale + 1;
                if (grad)
                    for (std::size_t c = 0; c < m; ++c) aj[c] = aj[c] * scale + dt[c];
                top[j] = tj;
            } else {
                const double e = std::exp(tj - top[j]);
                sum[j] += e;
                if (grad)
                    for (std::size_t c = 0; c < m; ++c) aj[c] += e * dt[c];
            }
        });
    }
    double total = outside;
    for (std::size_t j = 0; j < q; ++j) {
        if (!(sum[j] > 0)) return false;
        total += std::log(std::sqrt(2.0) * sd[j]) - 0.5 * std::log(2 * M_PI) + top[j] + std::log(sum[j]);
        if (grad)
            for (std::size_t c = 0; c < m; ++c)
                (*grad)[c] += -0.5 * dh[j * m + c] / hj[j] + acc[j * m + c] / sum[j];
    }
    value = total;
    return std::isfinite(value);
}

bool Laplace::objective(const double *phi, int n_agq, double &value, std::vector<double> *grad)
{
    if (!set_theta(phi + P)) return false;
    set_beta(phi);
    double logdet;
    if (!inner(logdet)) {
        /* once more from u = 0 */
        u_ok = false;
        if (!inner(logdet)) return false;
    }
    if (n_agq <= 1) {
        value = f_u - 0.5 * logdet;
        if (grad && !laplace_gradient(*grad)) return false;
        return std::isfinite(value);
    }
    if (!scalar_term) return false;
    return agq(n_agq, value, grad);
}

/* C = Lt^T H^-1 Lt on the pattern of Lt^T Lt: C_ab = sum_{r in Lt_a, s in
 * Lt_b} Lt_ra (H^-1)_rs Lt_sb, where a and b are effects of one group, whose
 * rows r, s meet in its observations' columns of At. */
SparseBlocks Laplace::conditional_variance()
{
    SparseBlocks out;
    if (!hinv.compute(llt)) return out;
    const Sparse pattern = Sparse(Lt.transpose()) * Lt;
    out.p.assign(pattern.outerIndexPtr(), pattern.outerIndexPtr() + pattern.outerSize() + 1);
    out.i.assign(pattern.innerIndexPtr(), pattern.innerIndexPtr() + pattern.nonZeros());
    out.x.assign(static_cast<std::size_t>(pattern.nonZeros()), 0.0);
    for (Eigen::Index b = 0; b < pattern.outerSize(); ++b)
        for (int k = out.p[static_cast<std::size_t>(b)]; k < out.p[static_cast<std::size_t>(b) + 1]; ++k) {
            const Eigen::Index a = out.i[static_cast<std::size_t>(k)];
            double v = 0;
            for (Sparse::InnerIterator ra(Lt, a); ra; ++ra)
                for (Sparse::InnerIterator sb(Lt, b); sb; ++sb)
                    v += ra.value() * hinv(static_cast<int>(ra.row()), static_cast<int>(sb.row())) * sb.value();
            out.x[static_cast<std::size_t>(k)] = v;
        }
    return out;
}

Model::Model(glm::Family &family, const glm::Problem &problem, const RandomDesign &re, int threads)
{
    bool one = !re.comp.empty();
    for (std::size_t r = 1; one && r < re.comp.size(); ++r) one = re.comp[r] == re.comp[0];
    if (one && re.comp[0] != 0) {
        swap_.reset(new SwapFirst(family, problem, re, static_cast<std::size_t>(re.comp[0])));
        impl_.reset(new Laplace(swap_->fam, swap_->pr, swap_->re, threads));
    } else {
        impl_.reset(new Laplace(family, problem, re, threads));
    }
}

Model::~Model() = default;

std::size_t Model::n_beta() const { return impl_->P; }
std::size_t Model::n_theta() const { return impl_->T; }
std::size_t Model::n_obs() const { return impl_->n; }

bool Model::objective(const double *phi, int n_agq, double &value, std::vector<double> *grad)
{
    if (n_agq > 1 && !impl_->scalar_term) return false;
    if (!swap_) return impl_->objective(phi, n_agq, value, grad);
    std::vector<double> inner;
    swap_->to_inner(phi, impl_->P + impl_->T, inner);
    if (!impl_->objective(inner.data(), n_agq, value, grad)) return false;
    if (grad) swap_->to_outer(*grad);
    return true;
}

const std::vector<double> &Model::modes() const { return impl_->u; }

SparseBlocks Model::conditional_variance() { return impl_->conditional_variance(); }

void Model::set_pause(const par::Pause *pause) { impl_->pause = pause; }

void gauss_hermite(int k, std::vector<double> &nodes, std::vector<double> &weights)
{
    nodes.assign(static_cast<std::size_t>(k), 0.0);
    weights.assign(static_cast<std::size_t>(k), 0.0);
    if (k == 1) {
        weights[0] = std::sqrt(M_PI);
        return;
    }
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(k, k);
    for (int i = 1; i < k; ++i) J(i, i - 1) = J(i - 1, i) = std::sqrt(i / 2.0);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(J);
    for (int i = 0; i < k; ++i) {
        nodes[static_cast<std::size_t>(i)] = es.eigenvalues()[i];
        const double v = es.eigenvectors()(0, i);
        weights[static_cast<std::size_t>(i)] = std::sqrt(M_PI) * v * v;
    }
}

namespace {

/* Hessian of L by differences of its gradient, symmetrised: central ones
 * where the data are small, forward ones (half the evaluations) where each
 * evaluation is costly. */
bool fd_hessian(Model &model, const std::vector<double> &phi, int n_agq, std::vector<double> &hess)
{
    const std::size_t m = phi.size();
    hess.assign(m * m, 0.0);
    std::vector<double> p = phi, gp, gm;
    double v;
    const bool central = model.n_obs() < 10000 || n_agq > 1;
    if (!central && !model.objective(phi.data(), n_agq, v, &gm)) return false;
    for (std::size_t j = 0; j < m; ++j) {
        double hstep = 1e-4 * std::max(1.0, std::fabs(phi[j]));
        p[j] = phi[j] + hstep;
        if (!model.objective(p.data(), n_agq, v, &gp)) return false;
        if (central) {
            p[j] = phi[j] - hstep;
            if (!model.objective(p.data(), n_agq, v, &gm)) return false;
        } else {
            hstep *= 0.5;
        }
        p[j] = phi[j];
        for (std::size_t i = 0; i < m; ++i) hess[j * m + i] = (gp[i] - gm[i]) / (2 * hstep);
    }
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < j; ++i) {
            const double a = 0.5 * (hess[j * m + i] + hess[i * m + j]);
            hess[j * m + i] = hess[i * m + j] = a;
        }
    return true;
}

/* The rounding of the objective's values near value: the sums over the
 * observations and the inner problem's tolerance leave some ulps of it
 * (eight measured on a million rows), taken with a margin. */
double value_noise(double value) { return 64 * std::numeric_limits<double>::epsilon() * (1 + std::fabs(value)); }

} // namespace

Result fit(Model &model, const std::vector<double> &start, const Control &control)
{
    Result res;
    const std::size_t m = start.size();
    const std::size_t P = model.n_beta();
    std::vector<double> phi = start, grad;
    double value;
    /* parameters held at their start (control.held): their gradient entries
     * 0, so that no step moves them (B's rows and columns of them stay 0
     * through the updates) */
    const bool holds = control.held.size() == m;
    auto held = [&](std::size_t j) { return holds && control.held[j] != 0; };
    auto objective = [&](const std::vector<double> &p, double &v, std::vector<double> *gr) {
        if (!model.objective(p.data(), control.n_agq, v, gr)) return false;
        if (gr && holds)
            for (std::size_t j = 0; j < m; ++j)
                if (held(j)) (*gr)[j] = 0;
        return true;
    };
    auto unhold = [&](Eigen::MatrixXd &M) {
        for (std::size_t j = 0; j < m; ++j)
            if (held(j)) M(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) = 0;
    };
    if (!objective(phi, value, &grad)) {
        res.status = glm::Status::invalid_start;
        res.message = "the marginal likelihood is not finite at the start";
        return res;
    }
    Eigen::MatrixXd B = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    unhold(B);
    bool scaled = false;
    glm::Status status = glm::Status::iteration_limit;
    int it = 0;
    int flat = 0;
    double taken = 0;   /* the step that led to the iterate, for the report */
    for (; it < control.max_iter; ++it) {
        if (control.report) {
            double gmax = 0;
            for (double g : grad) gmax = std::max(gmax, std::fabs(g));
            control.report(control.report_context,
                           glm::Iterate{it, value, taken, gmax, phi.data(), phi.size()});
        }
        if (control.hook && !control.hook(control.hook_context, it, value)) {
            status = glm::Status::interrupted;
            break;
        }
        Eigen::Map<Eigen::VectorXd> gv(grad.data(), static_cast<Eigen::Index>(m));
        Eigen::VectorXd d = B * gv;
        double crit = 0;
        for (std::size_t j = 0; j < m; ++j)
            crit = std::max(crit, std::fabs(grad[j]) * std::sqrt(std::max(B(j, j), 0.0)));
        res.criterion = crit;
        if (crit < control.tol && scaled) {
            status = glm::Status::converged;
            break;
        }
        const double big = d.cwiseAbs().maxCoeff();
        if (big > 3) d *= 3 / big;
        double slope = gv.dot(d);
        if (!(slope > 0)) {
            B.setIdentity();
            unhold(B);
            d = gv;
            const double bd = d.cwiseAbs().maxCoeff();
            if (bd > 1) d /= bd;
            slope = gv.dot(d);
        }
        double t = 1, vnew = value;
        std::vector<double> pnew(m), gnew;
        bool ok = false, unranked = false;
        for (int half = 0; half < 40; ++half, t *= 0.5) {
            for (std::size_t j = 0; j < m; ++j) pnew[j] = phi[j] + t * d[static_cast<Eigen::Index>(j)];
            if (objective(pnew, vnew, &gnew) &&
                vnew >= value + 1e-4 * t * slope) {
                ok = true;
                break;
            }
            /* a shorter step's predicted gain below the values' rounding
             * cannot be ranked by them */
            if (0.5 * t * slope < value_noise(value)) {
                unranked = true;
                break;
            }
        }
        if (!ok) {
            /* back at phi, so that the model's state is the fit's.  Where
             * the last step already gained nothing and no shorter one can be
             * ranked, the value is flat to its rounding (a ridge towards a
             * limit at infinity, whose end R compares): converged, as three
             * flat steps are */
            objective(phi, value, &grad);
            status = crit < 1e3 * control.tol || (unranked && flat > 0) ? glm::Status::converged
                                                                        : glm::Status::line_search_failed;
            break;
        }
        Eigen::VectorXd sv(static_cast<Eigen::Index>(m)), yv(static_cast<Eigen::Index>(m));
        for (std::size_t j = 0; j < m; ++j) {
            sv[static_cast<Eigen::Index>(j)] = pnew[j] - phi[j];
            yv[static_cast<Eigen::Index>(j)] = grad[j] - gnew[j];
        }
        const double sy = sv.dot(yv);
        if (sy > 1e-14 * sv.norm() * yv.norm()) {
            if (!scaled) {
                B *= sy / yv.squaredNorm();
                scaled = true;
            }
            const double r = 1 / sy;
            const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
            B = (I - r * sv * yv.transpose()) * B * (I - r * yv * sv.transpose()) + r * sv * sv.transpose();
        }
        flat = vnew - value < 1e-13 * (1 + std::fabs(value)) ? flat + 1 : 0;
        phi = pnew;
        taken = t;
        value = vnew;
        grad = gnew;
        if (flat >= 3) {
            status = glm::Status::converged;
            break;
        }
    }
    res.iterations = it;
    /* closing Newton steps on the Hessian by differences of the gradient,
     * formed once near the optimum (it changes by O(step) over the steps,
     * which is below what the standard errors need) */
    std::vector<double> hess;
    bool have_hess = false;
    if (status != glm::Status::interrupted && fd_hessian(model, phi, control.n_agq, hess)) {
        have_hess = true;
        objective(phi, value, &grad);
        Eigen::Map<Eigen::MatrixXd> Hm(hess.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
        /* a held parameter's row and column out of the Newton steps */
        for (std::size_t j = 0; j < m; ++j)
            if (held(j)) {
                Hm.row(static_cast<Eigen::Index>(j)).setZero();
                Hm.col(static_cast<Eigen::Index>(j)).setZero();
                Hm(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) = -1;
            }
        Eigen::LLT<Eigen::MatrixXd> fac(-Hm);
        if (fac.info() == Eigen::Success) {
            const Eigen::MatrixXd Hi = fac.solve(Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m)));
            for (int nt = 0; nt < 5; ++nt) {
                Eigen::Map<Eigen::VectorXd> gv(grad.data(), static_cast<Eigen::Index>(m));
                const Eigen::VectorXd d = fac.solve(gv);
                const double dec = gv.dot(d);
                double crit = 0;
                for (std::size_t j = 0; j < m; ++j) crit = std::max(crit, std::fabs(grad[j]) * std::sqrt(Hi(j, j)));
                res.criterion = crit;
                if (crit < control.tol || dec < 1e-14) {
                    if (crit < 1e2 * control.tol) status = glm::Status::converged;
                    break;
                }
                double t = 1, vnew;
                std::vector<double> pnew(m), gnew;
                bool ok = false;
                for (int half = 0; half < 20; ++half, t *= 0.5) {
                    for (std::size_t j = 0; j < m; ++j) pnew[j] = phi[j] + t * d[static_cast<Eigen::Index>(j)];
                    if (objective(pnew, vnew, &gnew) && vnew >= value - 1e-12) {
                        ok = true;
                        break;
                    }
                    if (0.5 * t * dec < value_noise(value)) break;
                }
                if (!ok) break;
                phi = pnew;
                value = vnew;
                grad = gnew;
            }
        }
        /* the model's state (modes, factor) at phi */
        objective(phi, value, &grad);
    }
    if (have_hess && status == glm::Status::converged) {
        Eigen::Map<Eigen::MatrixXd> Hm(hess.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
        Eigen::LLT<Eigen::MatrixXd> fac(-Hm);
        if (fac.info() != Eigen::Success) status = glm::Status::boundary;
    }
    res.beta.assign(phi.begin(), phi.begin() + static_cast<long>(P));
    res.theta.assign(phi.begin() + static_cast<long>(P), phi.end());
    res.loglik = value;
    res.gradient = grad;
    res.hessian = hess;
    res.u = model.modes();
    res.cond_var = model.conditional_variance();
    res.status = status;
    res.message = glm::status_name(status);
    return res;
}

} // namespace mixed
} // namespace velmar
