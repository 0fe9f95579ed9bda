/*
 *  A mixed model whose random effects all enter one linear predictor k0
 *  other than the first, seen with k0 first: the family with predictors 0
 *  and k0 exchanged (eta, gradient and Hessian permuted alike), the problem
 *  with their designs exchanged, the coefficients' order mapped both ways.
 *  The Laplace approximation is the same function of the same parameters in
 *  either order; the adaptive quadrature, written for a scalar term in the
 *  first predictor, then serves a scalar term in any one predictor (the
 *  zero model's, nu's).  Internal to mixed.cpp.
 */
#ifndef VELMAR_ENGINE_MIXED_SWAP_H
#define VELMAR_ENGINE_MIXED_SWAP_H

#include <cstddef>
#include <vector>

#include "engine/glm.h"
#include "engine/mixed.h"

namespace velmar {
namespace mixed {

/* base with predictors 0 and k0 exchanged; no exact third derivatives
 * (those of the base are of its first predictor), so the caller differences
 * the Hessian */
class SwappedFamily : public glm::Family {
public:
    SwappedFamily(glm::Family &base, std::size_t k0) : base_(base), k0_(k0) {}

    int n_eta() const override { return base_.n_eta(); }
    bool eval(std::size_t i, double y, const double *eta, int order, glm::FamilyOutput &out) override {
        double e[glm::max_eta];
        glm::FamilyOutput o;
        swap_eta(eta, e);
        if (!base_.eval(i, y, e, order, o)) return false;
        put(o, order, out);
        return true;
    }
    bool eval_zero(std::size_t i, const double *eta, int order, glm::FamilyOutput &out) override {
        double e[glm::max_eta];
        glm::FamilyOutput o;
        swap_eta(eta, e);
        if (!base_.eval_zero(i, e, order, o)) return false;
        put(o, order, out);
        return true;
    }
    void begin_pass(std::size_t n, int workers) override { base_.begin_pass(n, workers); }
    void begin_block(std::size_t block, int worker) override { base_.begin_block(block, worker); }
    bool concurrent() const override { return base_.concurrent(); }

private:
    glm::Family &base_;
    std::size_t k0_;

    std::size_t sigma(std::size_t k) const { return k == 0 ? k0_ : k == k0_ ? 0 : k; }
    void swap_eta(const double *eta, double *e) const {
        const std::size_t K = static_cast<std::size_t>(base_.n_eta());
        for (std::size_t k = 0; k < K; ++k) e[sigma(k)] = eta[k];
    }
    void put(const glm::FamilyOutput &o, int order, glm::FamilyOutput &out) const {
        const std::size_t K = static_cast<std::size_t>(base_.n_eta());
        out.loglik = o.loglik;
        if (order < 2) return;
        for (std::size_t k = 0; k < K; ++k) {
            out.grad[k] = o.grad[sigma(k)];
            for (std::size_t l = 0; l < K; ++l) out.hess[k * K + l] = o.hess[sigma(k) * K + sigma(l)];
        }
    }
};

/* The exchanged model's family, problem and design, and the maps of the
 * coefficient vector: inner[j] is the outer index of inner coefficient j. */
struct SwapFirst {
    SwappedFamily fam;
    glm::Problem pr;
    RandomDesign re;
    std::vector<std::size_t> inner;

    SwapFirst(glm::Family &base, const glm::Problem &problem, const RandomDesign &design, std::size_t k0)
        : fam(base, k0), pr(problem), re(design)
    {
        std::vector<std::size_t> start(problem.designs.size(), 0);
        for (std::size_t k = 1; k < start.size(); ++k) start[k] = start[k - 1] + problem.designs[k - 1].p;
        pr.designs[0] = problem.designs[k0];
        pr.designs[k0] = problem.designs[0];
        for (std::size_t k = 0; k < pr.designs.size(); ++k) {
            const std::size_t from = k == 0 ? k0 : k == k0 ? 0 : k;
            for (std::size_t c = 0; c < problem.designs[from].p; ++c) inner.push_back(start[from] + c);
        }
        re.comp.assign(re.q, 0);
    }
    /* phi (outer order, then theta) in the inner order */
    void to_inner(const double *phi, std::size_t m, std::vector<double> &out) const {
        out.assign(phi, phi + m);
        for (std::size_t j = 0; j < inner.size(); ++j) out[j] = phi[inner[j]];
    }
    /* a gradient in the inner order, in place, to the outer one */
    void to_outer(std::vector<double> &g) const {
        std::vector<double> o(g);
        for (std::size_t j = 0; j < inner.size(); ++j) o[inner[j]] = g[j];
        g.swap(o);
    }
};

} // namespace mixed
} // namespace velmar

#endif /* VELMAR_ENGINE_MIXED_SWAP_H */
