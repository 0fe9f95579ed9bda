/*
 *  The fitters' reports of their iterates (glm::Control::report,
 *  mixed::Control::report): one per iterate from the start on, with the
 *  iterate's log-likelihood, step, largest gradient component and
 *  coefficients, and a fit that is the same bits with or without them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/glm.h"
#include "poisson_family.h"

#include "boundary/fp_exact.h"

namespace g = velmar::glm;

namespace {

using PoissonLog = velmar_test::PoissonFamily;

struct Seen {
    std::vector<g::Iterate> its;
    std::vector<std::vector<double>> betas;
};

void record(void *context, const g::Iterate &it) {
    Seen &s = *static_cast<Seen *>(context);
    s.its.push_back(it);
    s.betas.emplace_back(it.beta, it.beta + it.p);
}

} // namespace

TEST(GlmReport, EveryIterateReportedAndTheFitUnchanged) {
    /* counts far from the start, so that the first steps are halved */
    const std::size_t n = 9000;
    std::vector<double> y(n), x(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = static_cast<double>(i % 97) / 97.0;
        x[i] = 1;
        x[n + i] = xi;
        y[i] = std::floor(std::exp(2 + 1.5 * xi) + (i % 5));
    }
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.designs = {g::Design{x.data(), 2, nullptr}};
    PoissonLog fam;
    const std::vector<double> start = {-3, 4};
    for (int threads : {1, 3}) {
        g::Control plain;
        plain.threads = threads;
        const g::Result r0 = g::fit(fam, pr, start, plain);
        ASSERT_EQ(r0.status, g::Status::converged) << r0.message;
        Seen seen;
        g::Control traced = plain;
        traced.report = record;
        traced.report_context = &seen;
        const g::Result r1 = g::fit(fam, pr, start, traced);
        /* the same bits */
        EXPECT_EQ(r1.beta, r0.beta);
        EXPECT_EQ(r1.hessian, r0.hessian);
        EXPECT_EQ(r1.gradient, r0.gradient);
        EXPECT_EQ(r1.loglik, r0.loglik);
        EXPECT_EQ(r1.iterations, r0.iterations);
        /* the start, then each iterate up to the last */
        ASSERT_EQ(seen.its.size(), static_cast<std::size_t>(r0.iterations) + 1);
        EXPECT_EQ(seen.betas.front(), start);
        EXPECT_EQ(seen.its.front().step, 0);
        bool halved = false;
        for (std::size_t k = 0; k < seen.its.size(); ++k) {
            EXPECT_EQ(seen.its[k].iteration, static_cast<int>(k));
            EXPECT_EQ(seen.its[k].p, 2u);
            if (k == 0) continue;
            EXPECT_GE(seen.its[k].loglik, seen.its[k - 1].loglik);
            /* a step is 2^-h of the Newton step */
            const double h = -std::log2(seen.its[k].step);
            EXPECT_EQ(h, std::floor(h));
            halved = halved || h > 0;
        }
        EXPECT_TRUE(halved);
        EXPECT_EQ(seen.its.back().loglik, r0.loglik);
        EXPECT_EQ(seen.betas.back(), r0.beta);
        EXPECT_EQ(seen.its.back().gradient_max,
                  std::fmax(std::fabs(r0.gradient[0]), std::fabs(r0.gradient[1])));
    }
}
