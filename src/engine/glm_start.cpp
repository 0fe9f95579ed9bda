/*
 *  The Poisson (log link), logistic (logit link) and least-squares families
 *  of the starts, the first step of the Poisson regression, and the sums the
 *  Poisson start's deviance and dispersion are formed from;
 *  glm_start.h gives their log-likelihoods and derivatives.  log y! comes
 *  from the engine's own log_factorial, not std::lgamma, whose write to the
 *  global signgam has the threads of a pass contend for one cache line.
 */
#include "engine/glm_start.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "boundary/fp_exact.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/parallel.h"

namespace velmar {
namespace glm {

bool PoissonFamily::eval(std::size_t, double y, const double *eta, int order,
                         FamilyOutput &out) {
    const double e = eta[0];
    if (!std::isfinite(e)) return false;
    const double mu = std::exp(e);
    /* y eta is 0 at y = 0 whatever eta (the limit of the law at mu -> 0) */
    out.loglik = (y > 0 ? y * e : 0.0) - mu - cmp::detail::log_factorial(y);
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        out.grad[0] = y - mu;
        out.hess[0] = -mu;
    }
    return true;
}

bool LogisticFamily::eval(std::size_t, double y, const double *eta, int order,
                          FamilyOutput &out) {
    const double e = eta[0];
    if (!std::isfinite(e)) return false;
    /* log(1 + e^eta) without overflow: eta + log1p(e^-eta) for eta > 0 */
    const double softplus = e > 0 ? e + std::log1p(std::exp(-e)) : std::log1p(std::exp(e));
    out.loglik = (y != 0 ? y * e : 0.0) - softplus;
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        /* p and 1 - p each from the side where it is not a difference */
        const double p = e > 0 ? 1.0 / (1.0 + std::exp(-e)) : std::exp(e) / (1.0 + std::exp(e));
        const double q = e > 0 ? std::exp(-e) / (1.0 + std::exp(-e)) : 1.0 / (1.0 + std::exp(e));
        out.grad[0] = y - p;
        out.hess[0] = -p * q;
    }
    return true;
}

bool LeastSquaresFamily::eval(std::size_t, double y, const double *eta, int order,
                              FamilyOutput &out) {
    const double r = y - eta[0];
    out.loglik = -0.5 * r * r;
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        out.grad[0] = r;
        out.hess[0] = -1.0;
    }
    return true;
}

bool PoissonFirstStepFamily::eval(std::size_t, double y, const double *eta, int order,
                                  FamilyOutput &out) {
    const double mu0 = y + 0.1;
    /* the working response: (log mu0 - offset) + (y - mu0) / mu0 */
    const double z = (std::log(mu0) - eta[0]) + (y - mu0) / mu0;
    out.loglik = mu0 * (-0.5 * z * z);
    if (!std::isfinite(out.loglik)) return false;
    if (order >= 2) {
        out.grad[0] = mu0 * z;
        out.hess[0] = -mu0;
    }
    return true;
}

PoissonStats poisson_stats(const Problem &problem, const double *beta, int threads,
                           const par::Pause *pause) {
    const std::size_t n = problem.n, bs = par::block_size;
    const Design &d = problem.designs[0];
    const std::size_t n_blocks = par::blocks_of(n);
    constexpr std::size_t width = 6;
    std::vector<double> part(n_blocks * width, 0.0);
    par::for_blocks(pause, n_blocks, threads, [&](std::size_t b, int) {
        const std::size_t first = b * bs, m = std::min(bs, n - first);
        /* eta = offset + sum_j x_j beta_j, the columns in order */
        std::vector<double> e(m, 0.0);
        if (d.offset) std::copy(d.offset + first, d.offset + first + m, e.begin());
        for (std::size_t j = 0; j < d.p; ++j) {
            const double c = beta[j];
            if (d.x) {
                const double *x = d.x + j * n + first;
                for (std::size_t i = 0; i < m; ++i) e[i] += x[i] * c;
            } else {
                for (std::size_t i = 0; i < m; ++i) e[i] += c;
            }
        }
        double s[width] = {0, 0, 0, 0, 0, 0};
        for (std::size_t i = 0; i < m; ++i) {
            const double wt = problem.weights ? problem.weights[first + i] : 1.0;
            if (wt == 0) continue;
            const double y = problem.y[first + i];
            const double mu0 = y + 0.1;
            const double mu = std::exp(e[i]);
            const double ylogy = y > 0 ? y * std::log(y) : 0.0;
            const double ylog0 = y > 0 ? y * std::log(y / mu0) : 0.0;
            s[0] += wt * (ylogy - y - cmp::detail::log_factorial(y));
            s[1] += wt * (ylog0 - (y - mu0));
            s[2] += wt * ((y - mu) * (y - mu) / mu);
            s[3] += wt * mu;
            s[4] += wt;
            s[5] += 1;
        }
        std::copy(s, s + width, part.begin() + static_cast<std::ptrdiff_t>(b * width));
    });
    PoissonStats out;
    for (std::size_t b = 0; b < n_blocks; ++b) {
        const double *s = part.data() + b * width;
        out.loglik_saturated += s[0];
        out.deviance_start += s[1];
        out.pearson += s[2];
        out.mean += s[3];
        out.weight += s[4];
        out.positive += s[5];
    }
    out.deviance_start *= 2;
    return out;
}

} // namespace glm
} // namespace velmar
