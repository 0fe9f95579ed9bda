/*
 *  Conway-Maxwell-Poisson families for the Newton fitter of glm.h, with two
 *  linear predictors: eta_0 the log-mean (CmpMeanFamily) or the log-rate
 *  log lambda (CmpRateFamily), eta_1 = log nu.
 */
#ifndef VELMAR_ENGINE_CMP_FAMILY_H
#define VELMAR_ENGINE_CMP_FAMILY_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/cmp/cmp.h"
#include "engine/glm.h"

namespace velmar {
namespace glm {

/* The law's log lambda and moments by the exact bits of (eta_0, eta_1):
 * designs of factors alone give many observations the same predictors, and
 * each distinct pair is then computed once.  Bounded: emptied when full.
 * Where few lookups find their pair (a continuous covariate makes every
 * pair distinct) the lookups and inserts cost more than they save: a first
 * window of lookups with fewer than one hit in four turns the cache off
 * until it is cleared.  A threaded pass clears each worker's cache at each
 * block, so that what a lookup finds depends on the block alone. */
class CmpMomentCache {
public:
    struct Entry {
        double log_lambda;
        cmp::Moments moments;
    };
    /* whether this evaluation should look in the cache (and insert) */
    bool active();
    const Entry *find(const double *eta);
    void insert(const double *eta, const Entry &e);
    /* empty, and looking again */
    void clear() {
        map_.clear();
        lookups_ = hits_ = skip_ = 0;
    }

private:
    struct Key {
        std::uint64_t a, b;
        bool operator==(const Key &o) const { return a == o.a && b == o.b; }
    };
    struct KeyHash {
        std::size_t operator()(const Key &k) const {
            return static_cast<std::size_t>(k.a * 0x9E3779B97F4A7C15ull ^ (k.b + (k.a >> 29)));
        }
    };
    static Key key_of(const double *eta);
    std::unordered_map<Key, Entry, KeyHash> map_;
    std::size_t lookups_ = 0, hits_ = 0, skip_ = 0;
};

/* Length of the families' tables of log j!: counts and the sums' terms
 * below it read their log factorials there. */
constexpr double cmp_table_length = 4096;

/* l = y log lambda - nu log y! - log Z(lambda, nu).  In (log lambda, nu) this
 * is an exponential family with statistics (y, -log y!), so the Hessian there
 * is minus their covariance; the chain rule to log nu adds the gradient. */
class CmpRateFamily : public Family {
public:
    int n_eta() const override { return 2; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
    bool third(std::size_t i, double y, const double *eta, double *t) override;
    void begin_pass(std::size_t n, int workers) override;
    void begin_block(std::size_t block, int worker) override;
    /* Where given, the pause of the law's long sums (cmp.h), called on the
     * thread of each evaluation: it must check which thread it is on. */
    void set_pause(const par::Pause *pause) { pause_ = pause; }

private:
    /* one cache per worker of a threaded pass, emptied at each block; the
     * worker of each block (glm.h) */
    std::vector<CmpMomentCache> cache_;
    std::vector<int> worker_;
    CmpMomentCache &cache_of(std::size_t i);
    const cmp::LogFactorials tab_{cmp_table_length};
    const par::Pause *pause_ = nullptr;
    bool moments_at(std::size_t i, const double *eta, cmp::Moments &m);
};

/* The same law with log lambda the root of E[Y](log lambda, nu) = exp(eta_0);
 * the derivatives of log lambda in (log mu, nu) come by implicit
 * differentiation, the second ones from the third cumulants. */
class CmpMeanFamily : public Family {
public:
    int n_eta() const override { return 2; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
    /* from the fourth cumulants */
    bool third(std::size_t i, double y, const double *eta, double *t) override;
    void begin_pass(std::size_t n, int workers) override;
    void begin_block(std::size_t block, int worker) override;

    /* Every observation has the same log nu (a dispersion model of an
     * intercept alone, or nu held): the roots and moments then come from a
     * table over log mu at that nu (interpolated, or started from it), and
     * nothing is kept per observation. */
    void share_dispersion(bool shared) { shared_ = shared; }
    /* The interpolants need ten nodes and a check a cell, some 400 sums
     * over the range of a fit's means; passes over fewer rows than this
     * (and evaluations outside a pass) solve every row's root. */
    static constexpr std::size_t interpolate_rows = 1024;

    /* Where given, the pause of the law's long sums (cmp.h), called on the
     * thread of each evaluation: it must check which thread it is on. */
    void set_pause(const par::Pause *pause) { pause_ = pause; }

    /* Where given (n entries each), each evaluation with derivatives writes
     * observation i's lambda and Var[Y] there; a pass first sets each of its
     * blocks' entries to NaN (on the block's thread, which so touches that
     * storage first), so that observations it does not evaluate read NaN. */
    void record_to(double *lambda, double *var) {
        rec_lambda_ = lambda;
        rec_var_ = var;
    }

private:
    /* Per observation, the last root and its derivatives in (log mu,
     * log nu): the next root is predicted from them to second order, so that
     * in the course of a fit one or two evaluations of the moments find it.
     * An observation's first root starts from a closed form, not from
     * another observation's root: no root depends on the order in which the
     * observations are evaluated. */
    struct Root {
        double m, s, L, Lm, Ls, Lmm, Lms, Lss;
    };
    std::vector<Root> roots_;
    /* With a shared nu, per worker: the roots L_k at log mu = k h, their
     * slopes mu / V and the moments there, for the nu whose bits are held,
     * each computed when first needed.  A row's log lambda and moments are
     * the interpolants of degree 9 through the ten nodes around its log mu
     * where the cell between its two nearest nodes has passed its check
     * (cmp_mean_table.cpp), in passes over many rows; elsewhere its root is
     * started from the cubic Hermite interpolant between those two nodes.
     * Either depends on that log mu and nu alone. */
    /* Spacing of the nodes in log mu: the cubic Hermite interpolant's
     * error, h^4 / 384 times the fourth derivative of L(log mu), leaves the
     * first residual below the 1e-7 at which one evaluation of the moments
     * finishes the root (at most 8e-8 for nu up to 5, against 1.2e-6 at
     * h = 1/16); the interpolants of degree 9 are within some 1e-13 of the
     * sums where the check passes. */
    static constexpr double node_step = 1.0 / 32;
    static constexpr int n_node_values = 9;
    struct Node {
        double L, Lm;
        /* log Z, M, V, E f, C, W, k3_yyy, k3_yyl, k3_yll at L, summed
         * where the interpolants first need them (NaN where that failed) */
        double q[n_node_values];
        bool has_q;
    };
    struct NodeTable {
        std::uint64_t nu_bits = 0;
        bool set = false;
        std::int64_t k0 = 0;
        std::vector<Node> nodes;   /* L NaN: not computed; -Inf: failed */
        /* cell k - k0 (between nodes k and k + 1): 0 not checked, 1 its
         * interpolants hold, 2 they do not */
        std::vector<signed char> cells;
    };
    std::vector<NodeTable> tables_;
    bool shared_ = false;
    std::size_t n_ = 0;
    double *rec_lambda_ = nullptr, *rec_var_ = nullptr;
    NodeTable &table_of(std::size_t i);
    Node node(NodeTable &t, std::int64_t k, double nu, bool with_moments = false);
    bool predict_shared(std::size_t i, double log_mu, double log_nu, double nu, double &L);
    /* the table of observation i's worker at log nu, reset where nu changed */
    NodeTable &table_at(std::size_t i, double log_nu);
    bool interpolate(NodeTable &t, double log_mu, double nu, double &L, cmp::Moments &mom);
    bool check_cell(NodeTable &t, std::int64_t k, double nu);
    bool halley(double log_mu, double nu, double &L, cmp::Moments &mom);
    /* one cache per worker of a threaded pass, emptied at each block; the
     * worker of each block (glm.h) */
    std::vector<CmpMomentCache> cache_;
    std::vector<int> worker_;
    CmpMomentCache &cache_of(std::size_t i);
    const cmp::LogFactorials tab_{cmp_table_length};
    const par::Pause *pause_ = nullptr;
    bool solve(std::size_t i, double log_mu, double log_nu, double &L, cmp::Moments &mom);
    bool root_at(std::size_t i, const double *eta, double &L, cmp::Moments &m);
};

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_FAMILY_H */
