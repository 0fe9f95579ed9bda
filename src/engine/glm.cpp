/*
 *  Newton's method for regression models with several linear predictors
 *  (see glm.h).  Each evaluation is one pass over the observations in
 *  blocks of rows (engine/parallel.h), each block on one thread: its linear
 *  predictors column by column, the family per observation, then its sums of
 *  the gradient X_k^T (w g_k) and the Hessian blocks X_k^T diag(w h_kl) X_l
 *  column by column, so that every design matrix is read in its storage
 *  order a block at a time (each inner product in four interleaved partial
 *  sums); the blocks' sums are added in block order.
 *  The linear algebra is on the P x P information matrix only, by Cholesky
 *  factorisation: P is the number of coefficients, small beside n.
 */
#include "engine/glm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "engine/parallel.h"

#include "boundary/fp_exact.h"

namespace velmar {
namespace glm {

namespace {

/* Column j of design d, or nullptr for the intercept column. */
inline const double *column(const Design &d, std::size_t n, std::size_t j) {
    return d.x ? d.x + j * n : nullptr;
}

/* sum_i a[i] b[i] (b nullptr: sum_i a[i]) over m terms, in four partial
 * sums over i mod 4 added as (s0 + s1) + (s2 + s3): four chains of
 * additions in flight rather than one, in an order fixed by m alone. */
inline double dot(const double *a, const double *b, std::size_t m) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = 0;
    if (b) {
        for (; i + 4 <= m; i += 4) {
            s0 += a[i] * b[i];
            s1 += a[i + 1] * b[i + 1];
            s2 += a[i + 2] * b[i + 2];
            s3 += a[i + 3] * b[i + 3];
        }
        for (; i < m; ++i) s0 += a[i] * b[i];
    } else {
        for (; i + 4 <= m; i += 4) {
            s0 += a[i];
            s1 += a[i + 1];
            s2 += a[i + 2];
            s3 += a[i + 3];
        }
        for (; i < m; ++i) s0 += a[i];
    }
    return (s0 + s1) + (s2 + s3);
}

/* In-place Cholesky factor of the symmetric positive definite P x P matrix a
 * (column-major; the lower triangle is read and overwritten with L).  False
 * where a pivot is not positive and finite. */
bool cholesky(std::vector<double> &a, std::size_t p) {
    for (std::size_t j = 0; j < p; ++j) {
        double s = a[j * p + j];
        for (std::size_t k = 0; k < j; ++k) s -= a[k * p + j] * a[k * p + j];
        if (!(s > 0) || !std::isfinite(s)) return false;
        double ljj = std::sqrt(s);
        a[j * p + j] = ljj;
        for (std::size_t i = j + 1; i < p; ++i) {
            double t = a[j * p + i];
            for (std::size_t k = 0; k < j; ++k) t -= a[k * p + i] * a[k * p + j];
            a[j * p + i] = t / ljj;
        }
    }
    return true;
}

/* Solves L L^T x = b in place. */
void cholesky_solve(const std::vector<double> &l, std::size_t p, std::vector<double> &b) {
    for (std::size_t i = 0; i < p; ++i) {
        double t = b[i];
        for (std::size_t k = 0; k < i; ++k) t -= l[k * p + i] * b[k];
        b[i] = t / l[i * p + i];
    }
    for (std::size_t ii = p; ii-- > 0;) {
        double t = b[ii];
        for (std::size_t k = ii + 1; k < p; ++k) t -= l[ii * p + k] * b[k];
        b[ii] = t / l[ii * p + ii];
    }
}

/* Diagonal of (L L^T)^{-1} = L^{-T} L^{-1}: entry j is the squared norm of
 * column j of L^{-1}. */
std::vector<double> inverse_diagonal(const std::vector<double> &l, std::size_t p) {
    std::vector<double> diag(p, 0.0), col(p);
    for (std::size_t j = 0; j < p; ++j) {
        /* column j of L^{-1}: forward substitution on e_j */
        std::fill(col.begin(), col.end(), 0.0);
        col[j] = 1.0 / l[j * p + j];
        for (std::size_t i = j + 1; i < p; ++i) {
            double t = 0;
            for (std::size_t k = j; k < i; ++k) t -= l[k * p + i] * col[k];
            col[i] = t / l[i * p + i];
        }
        for (std::size_t i = j; i < p; ++i) diag[j] += col[i] * col[i];
    }
    return diag;
}

struct Layout {
    std::size_t k = 0, p = 0;
    std::vector<std::size_t> start;   /* first coefficient of each predictor */
};

Layout layout_of(const Problem &problem) {
    Layout lay;
    lay.k = problem.designs.size();
    lay.start.resize(lay.k + 1, 0);
    for (std::size_t k = 0; k < lay.k; ++k)
        lay.start[k + 1] = lay.start[k] + problem.designs[k].p;
    lay.p = lay.start[lay.k];
    return lay;
}

/* Linear predictors eta_ik = x_ik^T beta_k + offset_ik, n x K column-major. */
std::vector<double> linear_predictors(const Problem &problem, const Layout &lay,
                                      const double *beta) {
    const std::size_t n = problem.n, K = lay.k;
    std::vector<double> eta(n * K);
    for (std::size_t k = 0; k < K; ++k) {
        const Design &d = problem.designs[k];
        double *e = eta.data() + k * n;
        if (d.offset) std::copy(d.offset, d.offset + n, e);
        else std::fill(e, e + n, 0.0);
        for (std::size_t j = 0; j < d.p; ++j) {
            const double b = beta[lay.start[k] + j];
            const double *x = column(d, n, j);
            if (x) for (std::size_t i = 0; i < n; ++i) e[i] += x[i] * b;
            else for (std::size_t i = 0; i < n; ++i) e[i] += b;
        }
    }
    return eta;
}

} // namespace

const char *status_name(Status s) {
    switch (s) {
    case Status::converged: return "converged";
    case Status::iteration_limit: return "iteration limit reached";
    case Status::line_search_failed: return "line search failed";
    case Status::boundary: return "boundary";
    case Status::invalid_start: return "log-likelihood not finite at the start";
    case Status::interrupted: return "interrupted";
    }
    return "unknown";
}

const char *status_key(Status s) {
    switch (s) {
    case Status::converged: return "converged";
    case Status::iteration_limit: return "iteration_limit";
    case Status::line_search_failed: return "line_search_failed";
    case Status::boundary: return "boundary";
    case Status::invalid_start: return "invalid_start";
    case Status::interrupted: return "interrupted";
    }
    return "unknown";
}

bool evaluate(Family &family, const Problem &problem, const double *beta,
              int order, double &loglik, std::vector<double> &gradient,
              std::vector<double> &hessian, int threads, const par::Pause *pause) {
    const Layout lay = layout_of(problem);
    const std::size_t n = problem.n, K = lay.k, P = lay.p;
    loglik = 0;
    if (order >= 2) {
        gradient.assign(P, 0.0);
        hessian.assign(P * P, 0.0);
    }
    if (K == 0 || static_cast<int>(K) != family.n_eta() || K > static_cast<std::size_t>(max_eta))
        return false;

    /* One block's sums: the log-likelihood, the gradient (P) and the upper
     * triangle of the Hessian (P x P, column-major, rows r <= columns q). */
    const bool second = order >= 2;
    const std::size_t width = 1 + (second ? P + P * P : 0);
    const std::size_t n_blocks = par::blocks_of(n);
    if (!family.concurrent()) threads = 1;
    /* blocks are done in rounds whose partial sums are kept until they are
     * added in block order; a round's length only bounds the memory */
    const int workers = par::workers_for(n_blocks, threads);
    const std::size_t round =
        std::max<std::size_t>(4 * static_cast<std::size_t>(workers),
                              (std::size_t(1) << 21) / width);
    const std::size_t nh = K * (K + 1) / 2, bs = par::block_size;
    struct Scratch {
        std::vector<double> eta, g, h, t;
    };
    std::vector<Scratch> scratch(static_cast<std::size_t>(workers));
    for (Scratch &w : scratch) {
        w.eta.resize(K * bs);
        if (second) {
            w.g.resize(K * bs);
            w.h.resize(nh * bs);
            w.t.resize(bs);
        }
    }
    std::vector<double> part;
    std::vector<char> fine;
    family.begin_pass(n, workers);

    auto block = [&](std::size_t b, int worker, double *sums, char &ok) {
        Scratch &w = scratch[static_cast<std::size_t>(worker)];
        const std::size_t first = b * bs, m = std::min(bs, n - first);
        family.begin_block(b, worker);
        /* eta_ik = offset_ik + sum_j x_ijk beta_kj, the columns in order */
        for (std::size_t k = 0; k < K; ++k) {
            const Design &d = problem.designs[k];
            double *e = w.eta.data() + k * bs;
            if (d.offset) std::copy(d.offset + first, d.offset + first + m, e);
            else std::fill(e, e + m, 0.0);
            for (std::size_t j = 0; j < d.p; ++j) {
                const double c = beta[lay.start[k] + j];
                const double *x = column(d, n, j);
                if (x) for (std::size_t i = 0; i < m; ++i) e[i] += x[first + i] * c;
                else for (std::size_t i = 0; i < m; ++i) e[i] += c;
            }
        }
        FamilyOutput out;
        double e_i[max_eta];
        double sum = 0;
        ok = 1;
        for (std::size_t i = 0; i < m; ++i) {
            const double wt = problem.weights ? problem.weights[first + i] : 1.0;
            if (second)
                for (std::size_t k = 0, c = 0; k < K; ++k) {
                    w.g[k * bs + i] = 0;
                    for (std::size_t l = k; l < K; ++l, ++c) w.h[c * bs + i] = 0;
                }
            /* a zero weight removes the observation, as in glm() */
            if (wt == 0) continue;
            for (std::size_t k = 0; k < K; ++k) e_i[k] = w.eta[k * bs + i];
            if (!family.eval(first + i, problem.y[first + i], e_i, second ? 2 : 0, out) ||
                !std::isfinite(out.loglik)) {
                ok = 0;
                return;
            }
            sum += wt * out.loglik;
            if (second)
                for (std::size_t k = 0, c = 0; k < K; ++k) {
                    w.g[k * bs + i] = wt * out.grad[k];
                    for (std::size_t l = k; l < K; ++l, ++c)
                        w.h[c * bs + i] = wt * out.hess[k * K + l];
                }
        }
        sums[0] = sum;
        if (!second) return;
        double *grad = sums + 1, *hess = sums + 1 + P;
        /* gradient X_k^T g_k over the block's rows */
        for (std::size_t k = 0; k < K; ++k) {
            const Design &d = problem.designs[k];
            const double *gk = w.g.data() + k * bs;
            for (std::size_t j = 0; j < d.p; ++j) {
                const double *x = column(d, n, j);
                grad[lay.start[k] + j] = dot(gk, x ? x + first : nullptr, m);
            }
        }
        /* Hessian blocks X_k^T diag(h_kl) X_l for k <= l */
        std::size_t c = 0;
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t l = k; l < K; ++l, ++c) {
                const Design &dk = problem.designs[k], &dl = problem.designs[l];
                const double *hkl = w.h.data() + c * bs;
                for (std::size_t a = 0; a < dk.p; ++a) {
                    const double *xa = column(dk, n, a);
                    if (xa) for (std::size_t i = 0; i < m; ++i) w.t[i] = xa[first + i] * hkl[i];
                    else std::copy(hkl, hkl + m, w.t.begin());
                    /* within a diagonal block only b >= a is needed */
                    for (std::size_t bb = (k == l ? a : 0); bb < dl.p; ++bb) {
                        const double *xb = column(dl, n, bb);
                        const double s = dot(w.t.data(), xb ? xb + first : nullptr, m);
                        const std::size_t r = lay.start[k] + a, q = lay.start[l] + bb;
                        hess[std::max(r, q) * P + std::min(r, q)] = s;
                    }
                }
            }
        }
    };

    bool all_fine = true;
    double sum = 0;
    std::vector<double> hsum(second ? P * P : 0, 0.0);
    for (std::size_t from = 0; from < n_blocks; from += round) {
        const std::size_t len = std::min(round, n_blocks - from);
        part.assign(len * width, 0.0);
        fine.assign(len, 0);
        const bool done = par::for_blocks(len, workers, [&](std::size_t r, int worker) {
            block(from + r, worker, part.data() + r * width, fine[r]);
        }, [&]() { return pause == nullptr || (*pause)(); });
        if (!done) return false;
        for (std::size_t r = 0; r < len; ++r) {
            if (!fine[r]) all_fine = false;
            if (!all_fine) continue;
            const double *p = part.data() + r * width;
            sum += p[0];
            if (!second) continue;
            for (std::size_t j = 0; j < P; ++j) gradient[j] += p[1 + j];
            for (std::size_t q = 0; q < P; ++q)
                for (std::size_t rr = 0; rr <= q; ++rr) hsum[q * P + rr] += p[1 + P + q * P + rr];
        }
    }
    if (!all_fine) {
        if (second) gradient.assign(P, 0.0);
        return false;
    }
    loglik = sum;
    if (!std::isfinite(loglik)) return false;
    if (!second) return true;
    for (std::size_t q = 0; q < P; ++q)
        for (std::size_t r = 0; r <= q; ++r) hessian[q * P + r] = hessian[r * P + q] = hsum[q * P + r];
    for (double v : gradient) if (!std::isfinite(v)) return false;
    for (double v : hessian) if (!std::isfinite(v)) return false;
    return true;
}

std::size_t LocalEvaluator::n_coef() const { return layout_of(problem_).p; }

bool LocalEvaluator::evaluate(const double *beta, int order, double &loglik,
                              std::vector<double> &gradient, std::vector<double> &hessian) {
    return glm::evaluate(family_, problem_, beta, order, loglik, gradient, hessian, threads_,
                         pause_);
}

Result fit(Family &family, const Problem &problem, const std::vector<double> &start,
           const Control &control) {
    LocalEvaluator local(family, problem, control.threads, &control.pause);
    return fit(local, start, control);
}

namespace {

/* The trace's view of an iterate (Control::report). */
void report_iterate(const Control &control, int iteration, double loglik, double step,
                    const std::vector<double> &grad, const std::vector<double> &beta) {
    double gmax = 0;
    for (double g : grad) gmax = std::max(gmax, std::fabs(g));
    control.report(control.report_context,
                   Iterate{iteration, loglik, step, gmax, beta.data(), beta.size()});
}

} // namespace

Result fit(Evaluator &evaluator, const std::vector<double> &start, const Control &control) {
    Result res;
    const std::size_t P = evaluator.n_coef();
    res.beta = start;
    if (start.size() != P) {
        res.status = Status::invalid_start;
        res.message = "start has the wrong length";
        return res;
    }
    std::vector<double> grad, hess;
    res.evaluated_at_beta = true;
    if (!evaluator.evaluate(res.beta.data(), 2, res.loglik, grad, hess)) {
        res.status = Status::invalid_start;
        res.message = status_name(res.status);
        res.gradient = grad;
        res.hessian = hess;
        return res;
    }

    std::vector<double> a(P * P), d(P), trial(P), tgrad, thess;
    int stalls = 0, quiet = 0;
    res.status = Status::iteration_limit;
    int iter = 0;
    double taken = 0;   /* the step that led to the iterate, for the report */
    for (;; ++iter) {
        if (control.report) report_iterate(control, iter, res.loglik, taken, grad, res.beta);
        /* information matrix -H and its factor */
        for (std::size_t q = 0; q < P * P; ++q) a[q] = -hess[q];
        bool definite = cholesky(a, P);
        if (definite) {
            std::vector<double> dg = inverse_diagonal(a, P);
            double crit = 0;
            for (std::size_t j = 0; j < P; ++j)
                crit = std::max(crit, std::fabs(grad[j]) * std::sqrt(dg[j]));
            res.criterion = crit;
            if (crit < control.tol || quiet >= 3) {
                res.status = Status::converged;
                break;
            }
        } else {
            /* Levenberg shift: -H + tau I, tau from a small multiple of the
             * largest diagonal entry, grown until the factorisation exists */
            double scale = 0;
            for (std::size_t j = 0; j < P; ++j) scale = std::max(scale, std::fabs(hess[j * P + j]));
            if (!(scale > 0)) scale = 1;
            double tau = 1e-8 * scale;
            for (int tries = 0; tries < 40; ++tries, tau *= 10) {
                for (std::size_t q = 0; q < P * P; ++q) a[q] = -hess[q];
                for (std::size_t j = 0; j < P; ++j) a[j * P + j] += tau;
                if (cholesky(a, P)) { definite = true; break; }
            }
            res.criterion = std::numeric_limits<double>::infinity();
            if (!definite) {
                res.status = Status::line_search_failed;
                break;
            }
            definite = false;
        }
        if (iter >= control.max_iter) {
            res.status = Status::iteration_limit;
            break;
        }
        if (control.hook && !control.hook(control.hook_context, iter, res.loglik)) {
            res.status = Status::interrupted;
            break;
        }
        d = grad;
        cholesky_solve(a, P, d);
        double predicted = 0;   /* g^T d: twice the predicted gain */
        for (std::size_t j = 0; j < P; ++j) predicted += grad[j] * d[j];

        /* The log-likelihood is known to about noise (rounding of its sum):
         * where the predicted gain is below that, comparing values says
         * nothing, and the full Newton step, which leaves a gradient of the
         * order of the square of the present one, is taken as it is. */
        const double noise = 1024 * std::numeric_limits<double>::epsilon() *
                             std::max(1.0, std::fabs(res.loglik));
        const bool below_noise = definite && 0.5 * predicted <= noise;
        double step = 1, tll = 0;
        bool accepted = false;
        res.evaluated_at_beta = false;
        for (int hv = 0; hv <= control.max_halving; ++hv, step *= 0.5) {
            for (std::size_t j = 0; j < P; ++j) trial[j] = res.beta[j] + step * d[j];
            if (evaluator.evaluate(trial.data(), 2, tll, tgrad, thess) &&
                (tll >= res.loglik || (below_noise && tll >= res.loglik - noise))) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            /* no gain is possible beyond rounding: the optimum is reached to
             * the precision of the log-likelihood itself */
            if (0.5 * predicted <= noise) {
                res.status = definite ? Status::converged : Status::boundary;
            } else {
                res.status = Status::line_search_failed;
            }
            break;
        }
        /* Newton steps below the noise that do not bring the gradient test
         * down: the gradient itself is known only to that precision */
        quiet = below_noise ? quiet + 1 : 0;
        const double gain = tll - res.loglik;
        res.evaluated_at_beta = true;
        res.beta = trial;
        taken = step;
        res.loglik = tll;
        grad.swap(tgrad);
        hess.swap(thess);
        /* ascent without a definite information matrix and without gain: the
         * likelihood is flat along some direction, the maximum is at infinity */
        if (!definite && gain <= 1e-12 * std::max(1.0, std::fabs(res.loglik))) {
            if (++stalls >= 5) {
                res.status = Status::boundary;
                ++iter;
                break;
            }
        } else {
            stalls = 0;
        }
    }
    res.iterations = iter;
    res.gradient = grad;
    res.hessian = hess;
    res.message = status_name(res.status);
    return res;
}

/* The same pass as evaluate at order 2, kept per observation and without
 * the weights: l_i and dl_i/deta_ik, which the score contributions
 * x_ik dl_i/deta_ik of a robust covariance and a saturated comparison need,
 * and optionally the K x K Hessian in eta of each row, for the leverages of
 * the influence measures. */
bool observation_scores(Family &family, const Problem &problem, const double *beta,
                        std::vector<double> &loglik, std::vector<double> &scores,
                        int threads, std::vector<double> *hessians) {
    const Layout lay = layout_of(problem);
    const std::size_t n = problem.n, K = lay.k;
    loglik.assign(n, std::numeric_limits<double>::quiet_NaN());
    scores.assign(n * K, std::numeric_limits<double>::quiet_NaN());
    if (hessians) hessians->assign(n * K * K, std::numeric_limits<double>::quiet_NaN());
    if (K == 0 || static_cast<int>(K) != family.n_eta() || K > static_cast<std::size_t>(max_eta))
        return false;
    const std::vector<double> eta = linear_predictors(problem, lay, beta);
    const std::size_t n_blocks = par::blocks_of(n), bs = par::block_size;
    if (!family.concurrent()) threads = 1;
    const int workers = par::workers_for(n_blocks, threads);
    std::vector<char> fine(n_blocks, 1);
    family.begin_pass(n, workers);
    par::for_blocks(n_blocks, workers, [&](std::size_t b, int worker) {
        family.begin_block(b, worker);
        FamilyOutput out;
        double e_i[max_eta];
        for (std::size_t i = b * bs; i < std::min(n, (b + 1) * bs); ++i) {
            if (problem.weights && problem.weights[i] == 0) continue;
            for (std::size_t k = 0; k < K; ++k) e_i[k] = eta[k * n + i];
            if (!family.eval(i, problem.y[i], e_i, 2, out) || !std::isfinite(out.loglik)) {
                fine[b] = 0;
                continue;
            }
            loglik[i] = out.loglik;
            for (std::size_t k = 0; k < K; ++k) scores[k * n + i] = out.grad[k];
            if (hessians)
                for (std::size_t kl = 0; kl < K * K; ++kl) (*hessians)[kl * n + i] = out.hess[kl];
        }
    });
    return std::find(fine.begin(), fine.end(), 0) == fine.end();
}

} // namespace glm
} // namespace velmar
