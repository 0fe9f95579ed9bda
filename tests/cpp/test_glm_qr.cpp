/*
 *  The triangular factor of a tall design's QR decomposition by the fixed
 *  tree of blocks, of the design with its columns scaled by powers of two:
 *  R^T R = S X^T X S, R upper triangular, and the same bits on 1, 2 and 7
 *  threads, for designs of one block, of one level of factors stacked and
 *  of several; the columns with values that are not finite; and the
 *  Poisson start's sums, the same bits on any number of threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "engine/glm.h"
#include "engine/glm_qr.h"
#include "engine/glm_start.h"
#include "engine/parallel.h"

#include "boundary/fp_exact.h"

namespace g = velmar::glm;

namespace {

/* n x p: an intercept, normal covariates, a copy of the second column */
std::vector<double> design(std::size_t n, std::size_t p) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> z;
    std::vector<double> x(n * p);
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i)
            x[j * n + i] = j == 0 ? 1.0 : (j + 1 == p && p > 2) ? x[n + i] : z(rng) + 0.1 * j;
    return x;
}

} // namespace

TEST(GlmQr, TriangularFactorOfTheDesignOnAnyThreads) {
    const std::size_t bs = velmar::par::block_size;
    const std::size_t rows[] = {3, 50, bs, bs + 1, 9 * bs + 17, 70 * bs + 5};
    const std::size_t p = 5;
    for (std::size_t n : rows) {
        const std::vector<double> x = design(n, p);
        const g::DesignFactor f = g::qr_factor(x.data(), n, p, 1);
        const std::vector<double> &r = f.r, &s = f.scale;
        const std::size_t k = std::min(n, p);
        ASSERT_EQ(r.size(), k * p) << n;
        for (std::size_t j = 0; j < p; ++j) {
            double top = 0;
            for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(x[j * n + i]));
            EXPECT_EQ(f.max_abs[j], top);
            int e = 0;
            EXPECT_EQ(std::frexp(s[j], &e), 0.5);
            EXPECT_GE(top * s[j], 0.5);
            EXPECT_LT(top * s[j], 1.0);
        }
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t i = j + 1; i < k; ++i) EXPECT_EQ(r[j * k + i], 0.0) << n;
        /* R^T R = S X^T X S, relative to the columns' norms */
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = 0; b < p; ++b) {
                double xx = 0, rr = 0, na = 0, nb = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double u = x[a * n + i] * s[a], v = x[b * n + i] * s[b];
                    xx += u * v;
                    na += u * u;
                    nb += v * v;
                }
                for (std::size_t i = 0; i < k; ++i) rr += r[a * k + i] * r[b * k + i];
                EXPECT_NEAR(rr, xx, 1e-12 * std::sqrt(na * nb)) << n << " " << a << " " << b;
            }
        for (int t : {2, 7}) {
            const std::vector<double> rt = g::qr_factor(x.data(), n, p, t).r;
            ASSERT_EQ(rt.size(), r.size());
            EXPECT_EQ(std::memcmp(rt.data(), r.data(), r.size() * sizeof(double)), 0)
                << n << " rows, " << t << " threads";
        }
    }
    EXPECT_TRUE(g::qr_factor(nullptr, 0, p, 4).r.empty());
    /* a value that is not finite: its column's largest |x| tells, no factor */
    std::vector<double> x = design(3 * bs, p);
    x[2 * 3 * bs + 5000] = std::nan("");
    x[3 * 3 * bs + 7] = -INFINITY;
    const g::DesignFactor f = g::qr_factor(x.data(), 3 * bs, p, 3);
    EXPECT_TRUE(f.r.empty());
    EXPECT_TRUE(std::isfinite(f.max_abs[1]));
    EXPECT_TRUE(std::isnan(f.max_abs[2]));
    EXPECT_EQ(f.max_abs[3], INFINITY);
}

TEST(GlmQr, PoissonStartSumsOnAnyThreads) {
    const std::size_t n = 9 * velmar::par::block_size + 3, p = 3;
    const std::vector<double> x = design(n, p);
    std::vector<double> y(n), w(n);
    std::mt19937_64 rng(5);
    std::poisson_distribution<int> po(2.0);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = po(rng);
        w[i] = static_cast<double>(i % 4);
    }
    g::Problem pr;
    pr.n = n;
    pr.y = y.data();
    pr.weights = w.data();
    g::Design d;
    d.x = x.data();
    d.p = p;
    pr.designs.push_back(d);
    const double beta[] = {0.6, 0.1, -0.2};
    const g::PoissonStats one = g::poisson_stats(pr, beta, 1);
    double sw = 0, pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sw += w[i];
        pos += w[i] > 0;
    }
    EXPECT_EQ(one.weight, sw);
    EXPECT_EQ(one.positive, pos);
    EXPECT_GT(one.pearson, 0);
    for (int t : {2, 7}) {
        const g::PoissonStats other = g::poisson_stats(pr, beta, t);
        const double a[] = {one.loglik_saturated, one.deviance_start, one.pearson, one.mean};
        const double b[] = {other.loglik_saturated, other.deviance_start, other.pearson,
                            other.mean};
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << t << " threads";
    }
}
