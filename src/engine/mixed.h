/*
 *  Generalized linear mixed models over any glm::Family: the Laplace
 *  approximation of the marginal log-likelihood, adaptive Gauss-Hermite
 *  quadrature for one scalar random-effect term, and their maximisation.
 *
 *  Each random effect enters one linear predictor, k(r) for row r of Zt
 *  (the first, the mean, unless the design says otherwise):
 *
 *      eta_ik = x_ik^T beta_k + offset_ik + sum_{r: k(r) = k} At_ri u_r,
 *      At = Lambda(theta)^T Zt,
 *
 *  with u ~ N(0, I_q), b = Lambda u the random effects of lme4's
 *  parameterisation (Zt and Lambdat as lme4's mkReTrms builds them, Lind
 *  naming the theta entry of each stored entry of Lambdat; the terms of
 *  several predictors stacked, Lambdat block-diagonal by term).  With f(u) =
 *  sum_i w_i l(y_i; eta_i) - u^T u / 2 and W_i = -w_i d2l/deta deta^T (K x
 *  K), H = -d2f/du2 has the entries
 *
 *      H_ab = sum_i At_ai At_bi W_i,k(a)k(b) + [a = b],
 *
 *  and the Laplace approximation is
 *
 *      L(beta, theta) = f(u^) - log det H(u^) / 2,
 *
 *  u^ the conditional mode.  It equals the Laplace approximation in b =
 *  Lambda u with the N(0, Sigma) density of b (glmmTMB's objective): the
 *  log det Sigma terms of the density and of the Hessian in b cancel.
 *
 *  Adaptive quadrature needs one scalar term (in any one predictor).
 *
 *  The inner problem is Newton's method in u with a sparse Cholesky
 *  factorisation of H (its pattern analysed once); the outer one a
 *  quasi-Newton method on the gradient of L, which by the implicit function
 *  theorem needs du^/dphi and the derivative of W in eta: the family gives
 *  exact second derivatives, and the third ones exactly where it has them
 *  (the CMP families, from the cumulants) or by differences of the second
 *  ones.  The Hessian of L (standard errors, the closing Newton steps) is
 *  from differences of that gradient.
 */
#ifndef VELMAR_ENGINE_MIXED_H
#define VELMAR_ENGINE_MIXED_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/glm.h"
#include "engine/mixed_cov.h"

namespace velmar {
namespace mixed {

/* The random-effect design, compressed-column arrays as in R's dgCMatrix:
 * Zt is q x n, Lambdat q x q with lind[k] (0-based) the theta index of its
 * k-th stored entry; the entries of the structured terms' rows are theirs
 * instead (their lind unread).  comp[r] is the linear predictor (0 to K - 1)
 * random effect r enters, or comp is empty for all in the first; an entry
 * of Lambdat joins two effects of one predictor. */
struct RandomDesign {
    std::size_t q = 0;
    std::vector<int> zt_p, zt_i;
    std::vector<double> zt_x;
    std::vector<int> lt_p, lt_i, lind;
    std::size_t n_theta = 0;
    std::vector<CovTerm> structured;
    std::vector<int> comp;
};

/* A symmetric q x q matrix's entries on a pattern (both triangles),
 * compressed-column as in R's dgCMatrix. */
struct SparseBlocks {
    std::vector<int> p, i;
    std::vector<double> x;
};

struct Control {
    double tol = 1e-6;          /* outer: gradient in standard-error units */
    int max_iter = 300;         /* outer quasi-Newton iterations */
    double inner_tol = 1e-10;   /* inner: the Newton decrement */
    int max_inner = 100;
    int n_agq = 1;              /* 1: Laplace; more: quadrature nodes */
    glm::IterationHook hook = nullptr;
    void *hook_context = nullptr;
    /* each outer iterate (phi = (beta, theta), its value and the step that
     * led to it), as glm::Control::report; it only reads */
    glm::ReportHook report = nullptr;
    void *report_context = nullptr;
    /* empty, or one entry per parameter of phi: those nonzero are held at
     * their start values and the fit is over the others (profiles) */
    std::vector<char> held;
};

struct Result {
    std::vector<double> beta, theta;
    double loglik = 0;
    std::vector<double> gradient;   /* P + T entries, beta then theta */
    std::vector<double> hessian;    /* (P + T)^2, column-major: of L */
    std::vector<double> u;          /* conditional modes */
    SparseBlocks cond_var;          /* Lambda H^-1 Lambda^T (b) on the pattern
                                       of Lambda Lambda^T: each group's block */
    int iterations = 0;
    double criterion = 0;
    glm::Status status = glm::Status::invalid_start;
    std::string message;
};

class Laplace;
struct SwapFirst;

/* The marginal likelihood of one fit: the family, data and design must
 * outlive it.  Its passes over the observations run on up to threads
 * threads, in the fixed blocks of engine/parallel.h: the same bits for any
 * number of them. */
class Model {
public:
    Model(glm::Family &family, const glm::Problem &problem, const RandomDesign &re, int threads = 1);
    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    std::size_t n_beta() const;
    std::size_t n_theta() const;
    std::size_t n_obs() const;

    /* L (or the quadrature's value, n_agq > 1) at phi = (beta, theta); with
     * grad non-null also its gradient (exact, by the implicit function
     * theorem at the modes, for both).  False where the inner problem fails
     * or some observation is outside the family's domain. */
    bool objective(const double *phi, int n_agq, double &value, std::vector<double> *grad);

    /* The conditional modes of the last successful evaluation. */
    const std::vector<double> &modes() const;
    /* Lambda H^-1 Lambda^T at the last successful evaluation, on the
     * pattern of Lambda Lambda^T (the blocks of the groups' random effects):
     * from the selected inverse of H, with nothing of size q x q formed. */
    SparseBlocks conditional_variance();

    /* Where given, called between parts of the long loops (every 1024
     * observations of an evaluation, every band of columns of the dense
     * inverse) on this thread: false fails the evaluation; it may throw. */
    void set_pause(const par::Pause *pause);

private:
    /* effects all in one predictor beyond the first: the model seen with
     * that predictor first (mixed_swap.h), which impl_ evaluates */
    std::unique_ptr<SwapFirst> swap_;
    std::unique_ptr<Laplace> impl_;
};

/* Maximises L (or the quadrature) over phi from start (P + T entries). */
Result fit(Model &model, const std::vector<double> &start, const Control &control);

/* Nodes and weights of the k-point Gauss-Hermite rule for the weight
 * exp(-x^2) (Golub-Welsch). */
void gauss_hermite(int k, std::vector<double> &nodes, std::vector<double> &weights);

} // namespace mixed
} // namespace velmar

#endif /* VELMAR_ENGINE_MIXED_H */
