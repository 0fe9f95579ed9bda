/*
 *  Maximum likelihood for regression models with several linear predictors,
 *  by Newton's method on exact derivatives.
 *
 *  Observation i (i = 0..n-1) has a response y_i, a prior frequency weight
 *  w_i and K linear predictors
 *
 *      eta_ik = x_ik^T beta_k + offset_ik,   k = 0..K-1,
 *
 *  each with a design of its own (p_k columns; an intercept-only design needs
 *  no matrix).  The log-likelihood is sum_i w_i l(y_i; eta_i).  The
 *  coefficient vector is the concatenation beta = (beta_0, ..., beta_{K-1}),
 *  P = sum p_k entries, and every gradient and Hessian below is in that order.
 *
 *  A *family* supplies l for one observation together with its gradient and
 *  its K x K Hessian in eta, exactly (no finite differences): the fitter
 *  assembles X^T g and the blocks X_k^T diag(w h_kl) X_l from them in one pass
 *  over the data per iteration.
 *
 *  Family interface (derive from glm::Family):
 *    - n_eta() returns K.
 *    - eval(i, y, eta, order, out) evaluates observation i at eta[0..K-1]:
 *        order 0: out.loglik only (used by the line search);
 *        order 2: out.loglik, out.grad[k] = dl/deta_k and
 *                 out.hess[k*K + l] = d2l/deta_k deta_l (symmetric).
 *      It returns false where l is not finite or eta is outside the family's
 *      domain; the line search then shortens the step.  Observation index i
 *      lets a family keep per-observation data or warm starts of its own (a
 *      family object belongs to one fit, so eval is not const).
 *    - Threads: a pass over the observations (evaluate, observation_scores)
 *      is cut into blocks of par::block_size rows (engine/parallel.h) that
 *      may run on several threads at once.  The pass first calls
 *      begin_pass(n, workers) on the calling thread; then each block b is
 *      evaluated by one thread, worker w, which calls begin_block(b, w) and
 *      then eval for the block's rows in increasing order.  So eval must be
 *      safe to call concurrently for observations of distinct blocks: state
 *      of observation i lives in storage of its own (sized in begin_pass),
 *      scratch and caches shared between observations belong to one worker
 *      and are reset at begin_block, so that nothing depends on which thread
 *      did a block or on the blocks done before.  Outside a pass (eval
 *      called directly) one thread at a time is assumed.  A family that
 *      cannot meet this says so by concurrent() = false, and its passes run
 *      on one thread.
 *    - eval_zero(i, eta, order, out) is the same at the count 0 for
 *      observation i, whatever its response: the zero-modified families
 *      (glm_zero.h) need log f(0) beside log f(y).  By default it is
 *      eval(i, 0, ...); a family whose per-observation state is tied to y_i
 *      (the compound family's groups) overrides it.
 *    - K is at most glm::max_eta.
 *
 *  The fitter: at each iterate the Newton direction d = (-H)^{-1} g; where -H
 *  is not positive definite a Levenberg shift tau I is added (tau grown
 *  tenfold from a small multiple of the largest diagonal entry until the
 *  Cholesky factorisation succeeds), which keeps d an ascent direction.  The
 *  step is halved until the log-likelihood does not decrease.  Convergence:
 *  max_j |g_j| sqrt(((-H)^{-1})_jj) < tol, the gradient measured in units of
 *  the coefficients' standard errors, with -H positive definite; or, where
 *  the predicted gain g^T d / 2 is below the rounding of the log-likelihood
 *  (so that values can no longer rank the steps), after three such full
 *  Newton steps: the gradient is then known to no better precision.
 */
#ifndef VELMAR_ENGINE_GLM_H
#define VELMAR_ENGINE_GLM_H

#include <cstddef>
#include <string>
#include <vector>

#include "engine/parallel.h"

namespace velmar {
namespace glm {

constexpr int max_eta = 4;

struct FamilyOutput {
    double loglik;
    double grad[max_eta];
    double hess[max_eta * max_eta];
};

class Family {
public:
    virtual ~Family() = default;
    virtual int n_eta() const = 0;
    virtual bool eval(std::size_t i, double y, const double *eta, int order,
                      FamilyOutput &out) = 0;
    virtual bool eval_zero(std::size_t i, const double *eta, int order, FamilyOutput &out) {
        return eval(i, 0.0, eta, order, out);
    }
    /* t[k] = d3l / deta_0^2 deta_k (k < K) at eta, exactly, where the family
     * has them in closed form (the gradient of a mixed model's Laplace
     * approximation needs them, mixed.h); false otherwise, and the caller
     * then differences the Hessian.  Called outside the passes. */
    virtual bool third(std::size_t /* i */, double /* y */, const double * /* eta */,
                       double * /* t */) {
        return false;
    }
    virtual void begin_pass(std::size_t /* n */, int /* workers */) {}
    virtual void begin_block(std::size_t /* block */, int /* worker */) {}
    virtual bool concurrent() const { return true; }
};

/* One linear predictor's design: x is n x p, column-major (R's layout), or
 * nullptr for a single intercept column (p must then be 1); offset has n
 * entries or is nullptr. */
struct Design {
    const double *x = nullptr;
    std::size_t p = 1;
    const double *offset = nullptr;
};

struct Problem {
    std::size_t n = 0;
    const double *y = nullptr;
    const double *weights = nullptr;   /* nullptr: all weights 1 */
    std::vector<Design> designs;       /* K entries */
};

/* Called between iterations; returning false stops the fit (status
 * interrupted).  The R bridge checks for a user interrupt there, and leaves
 * by an exception where there is one. */
typedef bool (*IterationHook)(void *context, int iteration, double loglik);

/* An iterate as the fitter reaches it, for a trace of the fit: its number
 * (0: the start), log-likelihood, the fraction of the Newton step that led
 * to it (1 for a full step, 2^-h after h halvings; 0 at the start), the
 * largest |g_j| of its gradient and its coefficients (p of them).  The
 * report only reads: the fit is the same with or without it. */
struct Iterate {
    int iteration;
    double loglik;
    double step;
    double gradient_max;
    const double *beta;
    std::size_t p;
};
typedef void (*ReportHook)(void *context, const Iterate &iterate);

struct Control {
    double tol = 1e-8;        /* gradient in standard-error units */
    int max_iter = 100;
    int max_halving = 40;
    IterationHook hook = nullptr;
    void *hook_context = nullptr;
    int threads = 1;          /* for the passes over the observations */
    ReportHook report = nullptr;   /* each iterate, before its convergence test */
    void *report_context = nullptr;
    /* between the blocks of each pass, on the calling thread (parallel.h):
     * false or a throw ends the fit */
    par::Pause pause;
};

enum class Status {
    converged = 0,
    iteration_limit = 1,
    line_search_failed = 2,
    boundary = 3,        /* converged in the gradient but -H is singular */
    invalid_start = 4,   /* log-likelihood not finite at the start */
    interrupted = 5
};

struct Result {
    std::vector<double> beta;
    double loglik = 0;
    std::vector<double> gradient;   /* P entries */
    std::vector<double> hessian;    /* P x P, column-major, at beta */
    int iterations = 0;
    double criterion = 0;           /* the convergence measure at beta */
    Status status = Status::invalid_start;
    std::string message;
    /* whether the family's last evaluation was at beta (families that keep
     * per-observation state then hold it for the optimum) */
    bool evaluated_at_beta = false;
};

/* Log-likelihood, gradient and Hessian (order 2) or log-likelihood alone
 * (order 0) at beta; false where some observation is outside the domain.
 * On up to threads threads, the same bits for any number of them: each
 * block of rows is summed in row order, the blocks' sums in block order
 * (every block is evaluated even where one fails, so that the family's
 * per-observation state does not depend on the threads either).  pause,
 * where given, is called between blocks on the calling thread (parallel.h):
 * false ends the pass, which is then false. */
bool evaluate(Family &family, const Problem &problem, const double *beta,
              int order, double &loglik, std::vector<double> &gradient,
              std::vector<double> &hessian, int threads = 1,
              const par::Pause *pause = nullptr);

/* Per observation i, unweighted: loglik[i] = l(y_i; eta_i) and
 * scores[k*n + i] = dl/deta_ik (n x K, column-major) at beta; NaN for
 * observations of weight zero (not evaluated, as in the fit) and for those
 * outside the family's domain, where the result is false.  Where hessians
 * is given, also (*hessians)[(k*K + l)*n + i] = d2l/deta_ik deta_il
 * (n x K^2), NaN where the scores are. */
bool observation_scores(Family &family, const Problem &problem, const double *beta,
                        std::vector<double> &loglik, std::vector<double> &scores,
                        int threads = 1, std::vector<double> *hessians = nullptr);

/* What the fitter asks at each iterate: the log-likelihood, and at order 2
 * its gradient and Hessian, at beta (n_coef() entries); false where some
 * observation is outside the domain.  The local evaluator is evaluate()
 * over one Problem and Family; another may sum the same quantities over
 * several parts of the data held elsewhere (in shard order, so that the
 * sums do not depend on where the parts are evaluated). */
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual std::size_t n_coef() const = 0;
    virtual bool evaluate(const double *beta, int order, double &loglik,
                          std::vector<double> &gradient, std::vector<double> &hessian) = 0;
};

class LocalEvaluator : public Evaluator {
public:
    LocalEvaluator(Family &family, const Problem &problem, int threads = 1,
                   const par::Pause *pause = nullptr)
        : family_(family), problem_(problem), threads_(threads), pause_(pause) {}
    std::size_t n_coef() const override;
    bool evaluate(const double *beta, int order, double &loglik, std::vector<double> &gradient,
                  std::vector<double> &hessian) override;

private:
    Family &family_;
    const Problem &problem_;
    int threads_;
    const par::Pause *pause_;
};

Result fit(Evaluator &evaluator, const std::vector<double> &start, const Control &control);

Result fit(Family &family, const Problem &problem,
           const std::vector<double> &start, const Control &control);

const char *status_name(Status s);

/* Every status, and its key (an identifier: "converged", "invalid_start",
 * ...), by which the R side names the codes. */
constexpr Status all_statuses[] = {Status::converged, Status::iteration_limit,
                                   Status::line_search_failed, Status::boundary,
                                   Status::invalid_start, Status::interrupted};
const char *status_key(Status s);

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GLM_H */
