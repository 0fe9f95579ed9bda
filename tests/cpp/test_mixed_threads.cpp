/*
 *  The mixed models' passes over the observations on several threads: the
 *  Laplace value, its gradient and the whole fit are the same bits on 1, 2
 *  and 7 threads, on a CMP model (a family with per-worker caches) with
 *  rows enough for several blocks; so are the quadrature's value and
 *  gradient, over groups enough for several blocks of groups, and the
 *  random-effect design's compressed columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/cmp/cmp_family.h"
#include "engine/glm.h"
#include "engine/mixed.h"
#include "engine/mixed_design.h"
#include "engine/parallel.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

/* y ~ x + (1 | group), q groups (300 by default), nu model ~ 1 */
struct Data {
    std::size_t n = 3 * velmar::par::block_size + 123, q = 300;
    std::vector<double> y, x1, z1;
    g::Problem pr;
    mx::RandomDesign re;
    explicit Data(std::size_t groups = 300) : q(groups) {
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

TEST(MixedThreads, QuadratureTheSameBitsOnAnyNumberOfThreads) {
    /* 2000 groups: eight blocks of groups */
    Data dt(2000);
    const std::vector<double> phi = {1.1, 0.2, -0.3, 0.4};
    std::vector<double> v1, g1;
    for (int threads : {1, 2, 7}) {
        g::CmpMeanFamily fam;
        mx::Model model(fam, dt.pr, dt.re, threads);
        double v;
        std::vector<double> grad;
        ASSERT_TRUE(model.objective(phi.data(), 9, v, &grad));
        ASSERT_TRUE(std::isfinite(v));
        if (threads == 1) {
            v1 = {v};
            g1 = grad;
            continue;
        }
        EXPECT_TRUE(same_bits(v1, {v})) << threads << " threads";
        EXPECT_TRUE(same_bits(g1, grad)) << threads << " threads";
    }
}

TEST(MixedThreads, DesignTheSameOnAnyNumberOfThreads) {
    /* (1 + x | g) + (1 | h), x exactly 0 on some rows (no entry stored) */
    const std::size_t n = 3 * velmar::par::block_size + 77;
    std::vector<int> g(n), h(n);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        g[i] = static_cast<int>((i * 7) % 50) + 1;
        h[i] = static_cast<int>(i % 3) + 1;
        x[i] = i % 5 == 0 ? 0.0 : std::cos(static_cast<double>(i));
    }
    mx::DesignTerm a, b;
    a.codes = g.data();
    a.levels = 50;
    a.columns = {nullptr, x.data()};
    b.codes = h.data();
    b.levels = 3;
    b.columns = {nullptr};
    const std::size_t entries = 3 * n - (n + 4) / 5;
    std::vector<int> p1;
    std::vector<int> i1;
    std::vector<double> x1;
    for (int threads : {1, 2, 7}) {
        std::vector<int> p(n + 1), i(entries);
        std::vector<double> v(entries);
        ASSERT_TRUE(mx::random_design(n, {a, b}, threads, p.data(), i.data(), v.data()));
        ASSERT_EQ(static_cast<std::size_t>(p[n]), entries);
        if (threads == 1) {
            p1 = p;
            i1 = i;
            x1 = v;
            /* row 5: level 36 of g (rows 70, 71: intercept and x 0, not
             * stored), level 3 of h (row 100 + 2) */
            EXPECT_EQ(p[6] - p[5], 2);
            EXPECT_EQ(i[static_cast<std::size_t>(p[5])], 70);
            EXPECT_EQ(i[static_cast<std::size_t>(p[5]) + 1], 102);
            continue;
        }
        EXPECT_EQ(p, p1) << threads << " threads";
        EXPECT_EQ(i, i1) << threads << " threads";
        EXPECT_TRUE(same_bits(v, x1)) << threads << " threads";
    }
}
