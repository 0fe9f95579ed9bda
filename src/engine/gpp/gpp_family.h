/*
 *  The compound Poisson law as a family for the Newton fitter of glm.h.
 *
 *  Linear predictors, in this order:
 *    eta_0  log E[N] = log theta + log E[X] (Mean::log_mean), or log theta
 *           itself (Mean::log_theta), with E[X] = a b / (1 - (1 + b)^-a),
 *           b / log(1 + b) at a = 0;
 *    eta_1  the summand shape: log a (ShapeLink::log), a itself
 *           (ShapeLink::identity, a >= 0, so that a = 0 can be evaluated), or
 *           absent, with a held at a fixed value (ShapeLink::fixed);
 *    last   log b; -Inf is the limit b -> 0, where every summand is 1 and
 *           the law is the Poisson law of mean theta, whatever the shape.
 *
 *  One observation's log-likelihood is log P(y) from the recursion up to y,
 *  or, for y from inversion_from on in a group with a count from
 *  recursion_whole_below on, by inversion at the saddlepoint.
 *  Observations whose rows agree in every design and offset have the same
 *  parameters whatever the coefficients, so they form one group: the first
 *  evaluation of a group at given predictors runs one recursion up to the
 *  group's largest count and keeps the values and derivatives of all its
 *  members, which the group's other evaluations at the same predictors read.
 *  An intercept-only model is one group, one recursion per evaluation.
 *  The recursion starts at P(0), which each group keeps too (eval_zero).
 *
 *  Threads (glm.h): a group's members may lie in blocks done on different
 *  threads, so the first of them to need the group's recursion runs it
 *  holding the group's lock (one of a few locks, by group number) and the
 *  others wait for it; the values a recursion writes are each member's own.
 *  The pause is called only on the thread that built the family (the
 *  calling thread of every pass, which takes part in it): a pause may call
 *  back into a runtime that only that thread may enter.
 */
#ifndef VELMAR_ENGINE_GPP_FAMILY_H
#define VELMAR_ENGINE_GPP_FAMILY_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/glm.h"
#include "engine/gpp/gpp_deriv.h"

namespace velmar {
namespace glm {

class GppFamily : public Family {
public:
    enum class Mean { log_mean, log_theta };
    enum class ShapeLink { log, identity, fixed };

    /* Counts from here on are evaluated one by one (inversion, gpp_saddle.h,
     * or the mixture sum, gpp_nb_mixture.h), each at the cost of some tens
     * of microseconds, not by the recursion (about y^2 / 2 terms with their
     * derivatives at some 4 ns each: 2 ms at 1000, 9 ms at 2048), in groups
     * with a count from recursion_whole_below on. */
    static constexpr double inversion_from = 1000;
    static constexpr double recursion_whole_below = 2048;

    /* problem: the fit's data (designs and offsets are read here to form the
     * groups, y for each group's largest count, whole counts from 0 to
     * gpp::max_count); fixed_a is used with ShapeLink::fixed only; pause, if
     * given, is handed to every recursion (gpp_deriv.h) and must outlive the
     * family. */
    GppFamily(const Problem &problem, Mean mean, ShapeLink shape, double fixed_a,
              const gpp::Pause *pause = nullptr);

    int n_eta() const override { return shape_ == ShapeLink::fixed ? 2 : 3; }
    bool eval(std::size_t i, double y, const double *eta, int order,
              FamilyOutput &out) override;
    /* log P(0) of observation i's group, from the same recursion */
    bool eval_zero(std::size_t i, const double *eta, int order, FamilyOutput &out) override;

    /* Threads for the single counts of a group (the inversions or mixture
     * sums of its distinct counts from inversion_from on, in blocks of
     * counts_per_block): 1 unless set; a group evaluated inside a pass of
     * the fitter then uses threads of its own. */
    static constexpr std::size_t counts_per_block = 16;
    void set_threads(int threads) { threads_ = threads < 1 ? 1 : threads; }

    /* Recursions run so far, and the number of groups. */
    long recursions() const { return recursions_.load(); }
    std::size_t groups() const { return max_y_.size(); }

    /* theta, a, b at the predictors eta (n_eta() entries); false outside the
     * domain (b = 0 at log b = -Inf, the Poisson limit). */
    bool parameters(const double *eta, double &theta, double &a, double &b) const;

private:
    struct Cache {
        bool valid = false;
        bool fine = false;
        int order = -1;
        double eta[3] = {0, 0, 0};
        /* log E[X]: gradient and Hessian in (shape, log b) */
        double md[2] = {0, 0};
        double mh[3] = {0, 0, 0};
    };

    bool compute(std::size_t g, const double *eta, int order);
    /* the same at the limit b -> 0 (log b = -Inf), the Poisson law */
    bool compute_poisson(std::size_t g, double theta, int order);
    /* the group's recursion at eta, run where the cache does not hold it */
    bool ensure(std::size_t g, const double *eta, int order);
    /* value, gradient gp[3] and Hessian hp[6] in (log theta, shape, log b)
     * of group g carried to the linear predictors */
    bool to_eta(std::size_t g, double value, const double *gp, const double *hp, int order,
                FamilyOutput &out) const;

    Mean mean_;
    ShapeLink shape_;
    double fixed_a_;
    const gpp::Pause *pause_;
    std::vector<std::size_t> group_;          /* group of each observation */
    std::vector<double> max_y_;               /* per group */
    std::vector<bool> whole_;                 /* per group: all counts by the recursion */
    std::vector<std::vector<std::size_t>> members_;
    std::vector<double> y_;
    std::vector<Cache> cache_;
    /* per observation: log P(y) and its derivatives in (log theta, shape, log b) */
    std::vector<double> value_, grad_, hess_;
    /* per group: the same at the count 0 */
    std::vector<double> value0_, grad0_, hess0_;
    int threads_ = 1;
    std::atomic<long> recursions_{0};
    std::vector<std::mutex> locks_;
    std::thread::id owner_;
};

} // namespace glm
} // namespace velmar

#endif /* VELMAR_ENGINE_GPP_FAMILY_H */
