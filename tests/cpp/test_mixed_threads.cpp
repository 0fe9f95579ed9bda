/*
 *  The mixed models' passes over the observations on several threads: the
 *  Laplace value, its gradient and the whole fit are the same bits on 1, 2
 *  and 7 threads, on a CMP model (a family with per-worker caches) with
 *  rows enough for several blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/cmp/cmp_family.h"
#include "engine/glm.h"
#include "engine/mixed.h"
#include "engine/parallel.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

/* y ~ x + (1 | group), 300 groups, nu model ~ 1 */
struct Data {
    std::size_t n = 3 * velmar::par::block_size + 123, q = 300;
    std::vector<double> y, x1, z1;
    g::Problem pr;
    mx::RandomDesign re;
    Data() {
        x1.resize(2 * n);
        z1.assign(n, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            x1[i] = 1;
            x1[n + i] = std::sin(0.37 * static_cast<double>(i));
            y.push_back(static_cast<double>((i * 13 + i / 7) % 9));
            re.zt_i.push_back(static_cast<int>((i * 31) % q));
            re.zt_x.push_back(1.0);
        }
        for (std::size_t i = 0; i <= n; ++i) re.zt_p.push_back(static_cast<int>(i));
        pr.n = n;
        pr.y = y.data();
        g::Design d0, d1;
        d0.x = x1.data();
        d0.p = 2;
        d1.x = z1.data();
        d1.p = 1;
        pr.designs = {d0, d1};
        re.q = q;
        re.n_theta = 1;
        for (std::size_t j = 0; j <= q; ++j) re.lt_p.push_back(static_cast<int>(j));
        for (std::size_t j = 0; j < q; ++j) {
            re.lt_i.push_back(static_cast<int>(j));
            re.lind.push_back(0);
        }
    }
};

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

} // namespace

TEST(MixedThreads, ValueGradientAndFitTheSameBitsOnAnyNumberOfThreads) {
    Data dt;
    const std::vector<double> phi = {1.1, 0.2, -0.3, 0.4};
    std::vector<double> v1, g1, fit1;
    for (int threads : {1, 2, 7}) {
        g::CmpMeanFamily fam;
        mx::Model model(fam, dt.pr, dt.re, threads);
        double v;
        std::vector<double> grad;
        ASSERT_TRUE(model.objective(phi.data(), 1, v, &grad));
        mx::Control ctl;
        ctl.max_iter = 20;
        const mx::Result res = mx::fit(model, phi, ctl);
        std::vector<double> est = res.beta;
        est.insert(est.end(), res.theta.begin(), res.theta.end());
        est.push_back(res.loglik);
        if (threads == 1) {
            v1 = {v};
            g1 = grad;
            fit1 = est;
            continue;
        }
        EXPECT_TRUE(same_bits(v1, {v})) << threads << " threads";
        EXPECT_TRUE(same_bits(g1, grad)) << threads << " threads";
        EXPECT_TRUE(same_bits(fit1, est)) << threads << " threads";
    }
}
