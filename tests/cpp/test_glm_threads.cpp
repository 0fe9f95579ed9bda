/*
 *  Passes over the observations on several threads: every regression
 *  family fitted on 1, 2 and 7 threads gives the same bits (coefficients,
 *  log-likelihood, gradient, Hessian, per-observation scores), and the block
 *  runner carries a block's exception to the calling thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cmp/cmp_family.h"
#include "engine/cmp/cmp_geometric_family.h"
#include "engine/glm.h"
#include "engine/glm_zero.h"
#include "engine/gpp/gpp_family.h"
#include "engine/parallel.h"

#include "boundary/fp_exact.h"

namespace g = velmar::glm;

namespace {

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal, and a
// NaN matches a NaN of the same bits. The sizes are compared first, so memcmp stays in range, and
// empty vectors never hand it a null pointer.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

/* n rows: an intercept, two covariates and a three-level factor in the
 * first predictor, an intercept and x1 in the second; counts over- or
 * under-dispersed by row, some of weight zero, some repeated rows */
struct Data {
    std::size_t n;
    std::vector<double> y, w, x0, x1;
    explicit Data(std::size_t n_, bool factor_only = false) : n(n_) {
        // The seed is fixed and each test builds its data once, so its runs on 1, 2 and 7 threads
        // read identical rows. The checks compare runs with each other, not with stored numbers,
        // so another library's random draws do no harm.
        std::mt19937_64 rng(42);
        std::normal_distribution<double> z;
        std::uniform_int_distribution<int> lev(0, 2);
        x0.assign(n * 5, 0.0);
        x1.assign(n * 2, 0.0);
        y.resize(n);
        w.assign(n, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            // With factor_only both covariates are 0 and each design row depends on f alone, so
            // the same few rows recur throughout the data.
            const double a = factor_only ? 0 : 0.5 * z(rng), b = factor_only ? 0 : 0.5 * z(rng);
            const int f = lev(rng);
            x0[i] = 1;
            // Designs are stored by column: row i of column j is at j * n + i. Level 0 of the
            // factor has both indicators 0 and falls to the intercept.
            x0[n + i] = a;
            x0[2 * n + i] = b;
            x0[3 * n + i] = f == 1;
            x0[4 * n + i] = f == 2;
            x1[i] = 1;
            x1[n + i] = factor_only ? (f == 1) : a;
            const double mu = std::exp(0.8 + 0.3 * a - 0.2 * b + 0.4 * (f == 1));
            std::poisson_distribution<int> pois(mu);
            // Size 2 and probability 2 / (2 + mu) keep the mean at mu but raise the variance to mu
            // + mu^2 / 2. With a = b = 0 and f = 1, mu = e^1.2 = 3.32 and the variance is about
            // 8.8, against 3.32 for the Poisson rows.
            std::negative_binomial_distribution<int> nb(2, 2 / (2 + mu));
            y[i] = i % 2 ? nb(rng) : pois(rng);
            if (i % 97 == 0) w[i] = 0;
            // Runs after the zero weights, so a row divisible by both 97 and 13, such as 0 or
            // 1261, ends with weight 2.
            if (i % 13 == 0) w[i] = 2;
        }
    }
    // The problem points into this object's vectors, so the Data must outlive it and its vectors
    // must not be resized. k = 3 adds a third predictor with one coefficient and no matrix.
    g::Problem problem(int k) const {
        g::Problem pr;
        pr.n = n;
        pr.y = y.data();
        pr.weights = w.data();
        pr.designs = {g::Design{x0.data(), 5, nullptr}, g::Design{x1.data(), 2, nullptr}};
        if (k == 3) pr.designs.push_back(g::Design{nullptr, 1, nullptr});
        return pr;
    }
};

struct Outcome {
    g::Result fit;
    std::vector<double> ll, scores;
};

// Each run makes its own family, so nothing a family stores during one fit can reach the next. The
// scores are taken at the fitted beta, so they also depend on the fit's result.
template <class Make>
Outcome run(const g::Problem &pr, std::vector<double> start, int threads, Make make) {
    auto fam = make();
    g::Control ctl;
    ctl.threads = threads;
    Outcome o;
    o.fit = g::fit(fam->family(), pr, start, ctl);
    g::observation_scores(fam->family(), pr, o.fit.beta.data(), o.ll, o.scores, threads);
    return o;
}

template <class F>
struct Plain {
    F f;
    template <class... A>
    explicit Plain(A &&...a) : f(std::forward<A>(a)...) {}
    g::Family &family() { return f; }
};

// Members are initialized in the order they are declared, so f must stay above z, which is built
// from it.
template <class F>
struct Zero {
    F f;
    g::ZeroFamily z;
    template <class... A>
    explicit Zero(g::ZeroFamily::Kind kind, A &&...a) : f(std::forward<A>(a)...), z(f, kind) {}
    g::Family &family() { return z; }
};

// Equal iteration counts show that both fits took equally many steps, not just that they ended at
// the same place.
void expect_same(const Outcome &a, const Outcome &b, const char *what, int threads) {
    SCOPED_TRACE(std::string(what) + " on " + std::to_string(threads) + " threads");
    EXPECT_EQ(a.fit.status, b.fit.status);
    EXPECT_EQ(a.fit.iterations, b.fit.iterations);
    EXPECT_TRUE(same_bits(a.fit.beta, b.fit.beta));
    EXPECT_EQ(std::memcmp(&a.fit.loglik, &b.fit.loglik, sizeof(double)), 0);
    EXPECT_TRUE(same_bits(a.fit.gradient, b.fit.gradient));
    EXPECT_TRUE(same_bits(a.fit.hessian, b.fit.hessian));
    EXPECT_TRUE(same_bits(a.ll, b.ll));
    EXPECT_TRUE(same_bits(a.scores, b.scores));
}

template <class Make>
void check_threads(const g::Problem &pr, const std::vector<double> &start, const char *what,
                   Make make) {
    const Outcome one = run(pr, start, 1, make);
    // If the start were rejected, the runs could agree without having fitted anything. Other
    // outcomes, including a fit that did not converge, are compared like any other.
    EXPECT_NE(one.fit.status, g::Status::invalid_start) << what << ": " << one.fit.message;
    for (int t : {2, 7}) expect_same(one, run(pr, start, t, make), what, t);
}

} // namespace

TEST(GlmThreads, EveryFamilyGivesTheSameBitsOnAnyNumberOfThreads) {
    /* three blocks and a part of one */
    const Data d(2 * velmar::par::block_size + 1500);
    const g::Problem p2 = d.problem(2), p3 = d.problem(3);
    // The entries follow the designs: five for the first, two for the second and, in s3, one for
    // the third. The 0.8 is the intercept used to simulate the counts; -2 on the logit scale
    // starts pi near 0.12.
    const std::vector<double> s2 = {0.8, 0, 0, 0, 0, 0, 0}, s3 = {0.8, 0, 0, 0, 0, 0, 0, -2};
    check_threads(p2, s2, "cmp mean", [] { return std::make_unique<Plain<g::CmpMeanFamily>>(); });
    check_threads(p2, {0.5, 0, 0, 0, 0, 0, 0}, "cmp rate",
                  [] { return std::make_unique<Plain<g::CmpRateFamily>>(); });
    check_threads(p3, s3, "zero-inflated cmp mean", [] {
        return std::make_unique<Zero<g::CmpMeanFamily>>(g::ZeroFamily::Kind::inflated);
    });
    check_threads(p3, s3, "hurdle cmp mean", [] {
        return std::make_unique<Zero<g::CmpMeanFamily>>(g::ZeroFamily::Kind::hurdle);
    });
    /* the geometric law: nu held at 0 by an offset of -Inf in log nu */
    std::vector<double> minus_inf(d.n, -INFINITY);
    g::Problem pg = p2;
    // With p = 0 the second predictor has no coefficients and equals its offset, so the start
    // below has only the first design's five entries. minus_inf must live until the fits are done.
    pg.designs[1] = g::Design{d.x1.data(), 0, minus_inf.data()};
    check_threads(pg, {0.8, 0, 0, 0, 0}, "geometric", [] {
        return std::make_unique<Plain<g::GeometricFamily>>(g::GeometricFamily::Mean::log_mean);
    });
}

TEST(GlmThreads, CompoundFamilyGroupsAcrossBlocks) {
    /* rows of a factor alone: six groups, each with members in every block */
    const Data d(2 * velmar::par::block_size + 700, true);
    g::Problem pr = d.problem(2);
    pr.designs.push_back(g::Design{nullptr, 1, nullptr});
    const std::vector<double> start = {0.8, 0, 0, 0, 0, 0, 0, 0};
    // The family is constructed from the same problem it is then fitted to, so pr must be
    // complete, third design included, before this call. The log shape link is what calls for that
    // third predictor.
    check_threads(pr, start, "compound", [&pr] {
        return std::make_unique<Plain<g::GppFamily>>(pr, g::GppFamily::Mean::log_mean,
                                                     g::GppFamily::ShapeLink::log, 0.0);
    });
}

TEST(GlmThreads, BlockRunnerCarriesExceptionsAndStops) {
    std::atomic<int> done{0};
    // The throw happens inside one of the blocks shared among up to four workers, and must surface
    // from for_blocks itself, where EXPECT_THROW can catch it.
    EXPECT_THROW(velmar::par::for_blocks(100, 4,
                                         [&](std::size_t b, int) {
                                             if (b == 37) throw std::runtime_error("block");
                                             ++done;
                                         }),
                 std::runtime_error);
    std::vector<int> seen(50, 0);
    const bool all = velmar::par::for_blocks(
        50, 3,
        [&](std::size_t b, int w) {
            // Storing w + 1 leaves 0 to mean that the block never ran. Each block writes only its
            // own element, so the vector needs no lock.
            seen[b] = w + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [] { return false; });
    // The callback returning false ends the run early, which for_blocks reports by returning
    // false. How many blocks ran depends on timing, so the next check asks only that at least one
    // did.
    EXPECT_FALSE(all);
    EXPECT_LT(std::count(seen.begin(), seen.end(), 0), 50);
    // Without a callback the run goes to its end and returns true; the 9s overwrite whatever the
    // stopped run left, so a skipped block would show.
    EXPECT_TRUE(velmar::par::for_blocks(50, 3, [&](std::size_t b, int) { seen[b] = 9; }));
    for (int s : seen) EXPECT_EQ(s, 9);
    // The worker count is the smaller of blocks and threads, but at least 1: one block needs one
    // worker, five blocks cap eight threads at 5, and 0 threads still gives 1.
    EXPECT_EQ(velmar::par::workers_for(1, 8), 1);
    EXPECT_EQ(velmar::par::workers_for(5, 8), 5);
    EXPECT_EQ(velmar::par::workers_for(5, 0), 1);
}
