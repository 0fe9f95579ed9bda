/*
 *  The deviance form of the law at large modes (cmp_uniform.cpp) against
 *  long double sums of every term within e^-60 of the mode's (lgammal):
 *  log W and both tails over grids of (mu, nu) from the form's thresholds
 *  (nu mu = 200, mu = 200, mu / nu = 30) on, the tails from the mode out to
 *  where the form hands over; the Poisson tails far from the mean.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine/cmp/cmp_uniform.h"

namespace {

namespace detail = velmar::cmp::detail;

/* log W, log P(Y <= y) and log P(Y > y) from the terms nu (j log mu - log j!) */
struct Sums {
    long double log_w, log_lower, log_upper;
};

Sums long_double_sums(double mu_, double nu_, double y)
{
    const long double mu = mu_, nu = nu_, lm = logl(mu);
    const long double a = floorl(mu);
    auto t = [&](long double j) { return nu * (j * lm - mu - lgammal(j + 1)); };
    const long double ta = t(a);
    long double lo = 0, up = 0;
    for (long double j = a; j >= 0; j--) {
        const long double d = t(j) - ta;
        if (d < -60)
            break;
        (j <= y ? lo : up) += expl(d);
    }
    for (long double j = a + 1;; j++) {
        const long double d = t(j) - ta;
        if (d < -60)
            break;
        (j <= y ? lo : up) += expl(d);
    }
    const long double s = lo + up;
    return Sums{ta + logl(s), logl(lo / s), logl(up / s)};
}

TEST(CmpUniform, LogWAndTailsAgreeWithLongDoubleSums)
{
    const double grid[][2] = {{200, 1},    {200, 6},   {290, 0.7},  {1000, 0.2}, {1000, 3},
                              {700, 20},   {4100, 0.05}, {2e4, 1},  {2e4, 0.3},  {3e4, 30}};
    const double zs[] = {-6, -3, -1, -0.3, 0, 0.3, 1, 3, 6};
    for (const auto &g : grid) {
        const double mu = g[0], nu = g[1];
        detail::Uniform u;
        detail::uniform_law(mu, std::log(mu), nu, &u);
        ASSERT_TRUE(u.ok) << "mu " << mu << " nu " << nu;
        const Sums all = long_double_sums(mu, nu, -1);
        EXPECT_NEAR(u.log_w, (double) all.log_w, 1e-13 * (1 + std::fabs(u.log_w)))
            << "mu " << mu << " nu " << nu;
        const double sd = std::sqrt(mu / nu);
        for (double z : zs) {
            const double y = std::floor(mu + z * sd);
            double lo, up;
            const bool reached = detail::uniform_tails(u, y, &lo, &up);
            /* the bulk is always within reach */
            EXPECT_TRUE(reached || std::fabs(z) > 3) << "mu " << mu << " nu " << nu << " y " << y;
            if (!reached)
                continue;
            const Sums s = long_double_sums(mu, nu, y);
            const double small = y < mu ? lo : up, want = (double) (y < mu ? s.log_lower : s.log_upper);
            EXPECT_NEAR(small, want, 1e-11) << "mu " << mu << " nu " << nu << " y " << y;
            EXPECT_NEAR(y < mu ? up : lo, (double) (y < mu ? s.log_upper : s.log_lower), 1e-12)
                << "mu " << mu << " nu " << nu << " y " << y;
            EXPECT_NEAR(detail::uniform_log_pmf(u, y),
                        (double) (nu * (y * std::log(mu) - mu - lgammal(y + 1.0L)) - all.log_w),
                        1e-12 * (1 + std::fabs(y * std::log(mu) * nu) * 1e-3))
                << "mu " << mu << " nu " << nu << " y " << y;
        }
    }
}

TEST(CmpUniform, OutsideItsReachTheFormSaysSo)
{
    detail::Uniform u;
    /* below the thresholds */
    detail::uniform_law(150, std::log(150), 2, &u);
    EXPECT_FALSE(u.ok);
    detail::uniform_law(1000, std::log(1000), 0.1, &u);
    EXPECT_FALSE(u.ok);
    detail::uniform_law(1000, std::log(1000), 50, &u);
    EXPECT_FALSE(u.ok);
    /* tails beyond |zeta| = 1/2 or where the terms fall by more than e a count */
    detail::uniform_law(1e4, std::log(1e4), 1, &u);
    ASSERT_TRUE(u.ok);
    double lo, up;
    EXPECT_FALSE(detail::uniform_tails(u, 2e4, &lo, &up));
    EXPECT_FALSE(detail::uniform_tails(u, 3000, &lo, &up));
    EXPECT_TRUE(detail::uniform_tails(u, 1.1e4, &lo, &up));
}

TEST(CmpUniform, PoissonTailsFarFromTheMean)
{
    const double cases[][2] = {{60, 0}, {60, 20}, {60, 100}, {60, 400}, {1000, 500}, {1000, 1600}};
    for (const auto &c : cases) {
        const double mu = c[0], y = c[1];
        double lo, up;
        ASSERT_TRUE(detail::poisson_far_tails(mu, y, &lo, &up)) << mu << " " << y;
        long double l = 0, u = 0;
        for (long double j = 0; j < 4000; j++) {
            const long double p = expl(j * logl(mu) - mu - lgammal(j + 1));
            (j <= y ? l : u) += p;
        }
        const long double s = l + u;
        if (y < mu)
            EXPECT_NEAR(lo, (double) logl(l / s), 1e-13 * (1 + std::fabs(lo))) << mu << " " << y;
        else
            EXPECT_NEAR(up, (double) logl(u / s), 1e-13 * (1 + std::fabs(up))) << mu << " " << y;
    }
    double lo, up;
    EXPECT_FALSE(detail::poisson_far_tails(1000, 900, &lo, &up));
}

} // namespace
