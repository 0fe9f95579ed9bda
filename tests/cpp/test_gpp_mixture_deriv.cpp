/*
 *  Derivatives of log P(N = y) from the Poisson mixture of negative binomial
 *  laws (gpp_nb_mixture.h): against the recursion's exact derivatives at
 *  counts it reaches, against the inversion's where both run (few summands
 *  of a large scale, where the inversion needs thousands of nodes, and the
 *  negative binomial limit a = 0 with its derivatives in a), and against
 *  central differences of the mixture's own values, in both shape
 *  coordinates.  Its value is log_prob_mixture's, bit for bit; and the
 *  chooser's values where the mixture goes first (few summands, small
 *  counts beyond the recursion's theta included) against the long-double
 *  recursion.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_nb_mixture.h"
#include "engine/gpp/gpp_saddle.h"
#include "reference_gpp_long.h"

namespace {

using velmar::gpp::hess_index;
using velmar::gpp::log_prob_mixture;
using velmar::gpp::log_prob_mixture_derivs;

struct Law {
    double y, theta, a, b;
};

double close(double x, double ref)
{
    return std::fabs(x - ref) / std::fmax(1.0, std::fabs(ref));
}

std::string label(const Law &c, bool log_shape)
{
    return std::to_string(c.y) + " " + std::to_string(c.theta) + " " + std::to_string(c.a) + " " +
           std::to_string(c.b) + (log_shape ? " log a" : " a");
}

TEST(GppMixtureDeriv, AgreesWithRecursion)
{
    const Law laws[] = {{1, 0.5, 2, 3},      {7, 3, 0, 1},         {300, 5, 0, 2},
                        {900, 2, 1.5, 40},   {1500, 20, 0.5, 3},   {200, 3, 10, 1},
                        {1200, 30, 1e3, 1e-3}, {400, 50, 0.1, 1}, {50, 0.01, 0.5, 30}};
    for (const Law &c : laws) {
        for (int log_shape = 0; log_shape < 2; log_shape++) {
            if (log_shape && c.a == 0)
                continue;
            const velmar::gpp::Shape shape =
                log_shape ? velmar::gpp::Shape::log : velmar::gpp::Shape::linear;
            velmar::gpp::Derivs dv;
            ASSERT_TRUE(velmar::gpp::recursion((int) c.y + 1, c.theta, c.a, c.b, 2, shape, dv));
            double v, g[3], h[6];
            ASSERT_TRUE(log_prob_mixture_derivs(c.y, c.theta, c.a, c.b, log_shape, 2, v, g, h))
                << label(c, log_shape);
            const std::size_t y = (std::size_t) c.y;
            EXPECT_LT(close(v, dv.value[y]), 1e-11) << label(c, log_shape);
            for (int u = 0; u < 3; u++)
                EXPECT_LT(close(g[u], dv.grad[u][y]), 1e-9) << label(c, log_shape) << " grad " << u;
            for (int k = 0; k < 6; k++)
                EXPECT_LT(close(h[k], dv.hess[k][y]), 1e-9) << label(c, log_shape) << " hess " << k;
        }
    }
}

/* Few summands of a large scale at large counts, where the inversion's
 * integrand levels off and it needs up to tens of thousands of nodes */
const Law large[] = {{10000, 42.8, 5.97, 39.45}, {10000, 100, 0.5, 185},  {1e5, 88, 0, 1e4},
                     {1e5, 88, 0.05, 1e4},       {3000, 5, 0.01, 30},     {2e5, 1e3, 0.1, 1e3},
                     {2e4, 3, 1.5, 1e3},         {1e6, 1e3, 0, 1e3},      {8000, 10, 1, 1e3}};

TEST(GppMixtureDeriv, AgreesWithInversion)
{
    for (const Law &c : large) {
        for (int log_shape = 0; log_shape < 2; log_shape++) {
            if (log_shape && c.a == 0)
                continue;
            double vi, gi[3], hi[6], v, g[3], h[6];
            ASSERT_TRUE(velmar::gpp::log_prob_inversion_derivs(c.y, c.theta, c.a, c.b, log_shape,
                                                               vi, gi, hi, 3e5))
                << label(c, log_shape);
            ASSERT_TRUE(log_prob_mixture_derivs(c.y, c.theta, c.a, c.b, log_shape, 2, v, g, h))
                << label(c, log_shape);
            EXPECT_LT(std::fabs(std::expm1(v - vi)), 1e-10) << label(c, log_shape);
            for (int u = 0; u < 3; u++)
                EXPECT_LT(close(g[u], gi[u]), 1e-9) << label(c, log_shape) << " grad " << u;
            for (int k = 0; k < 6; k++)
                EXPECT_LT(close(h[k], hi[k]), 1e-9) << label(c, log_shape) << " hess " << k;
            /* the value alone is the same number, and log_prob_mixture's */
            double v0, g0[3], h0[6];
            ASSERT_TRUE(log_prob_mixture_derivs(c.y, c.theta, c.a, c.b, log_shape, 0, v0, g0, h0));
            EXPECT_EQ(v0, v);
            EXPECT_EQ(log_prob_mixture(c.y, c.theta, c.a, c.b), v);
        }
    }
}

/* log P in (log theta, a or log a, log b) by the mixture */
bool at(double y, const double *x, bool log_shape, double &v, double g[3], double h[6])
{
    const double a = log_shape ? std::exp(x[1]) : x[1];
    return log_prob_mixture_derivs(y, std::exp(x[0]), a, std::exp(x[2]), log_shape, 2, v, g, h);
}

TEST(GppMixtureDeriv, AgreesWithDifferences)
{
    for (const Law &c : large) {
        for (int log_shape = 0; log_shape < 2; log_shape++) {
            if (log_shape && c.a == 0)
                continue;
            const double x[3] = {std::log(c.theta), log_shape ? std::log(c.a) : c.a,
                                 std::log(c.b)};
            double v, g[3], h[6];
            ASSERT_TRUE(at(c.y, x, log_shape, v, g, h)) << label(c, log_shape);
            for (int u = 0; u < 3; u++) {
                /* a = 0 is the domain's edge: its derivatives in a are held
                 * to the inversion's and the recursion's above */
                if (u == 1 && c.a == 0)
                    continue;
                const double e = 1e-5 * (u == 1 && !log_shape ? std::fmax(c.a, 1e-3) : 1.0);
                double xp[3] = {x[0], x[1], x[2]}, xm[3] = {x[0], x[1], x[2]};
                xp[u] += e;
                xm[u] -= e;
                double vp, gp[3], hp[6], vm, gm[3], hm[6];
                ASSERT_TRUE(at(c.y, xp, log_shape, vp, gp, hp));
                ASSERT_TRUE(at(c.y, xm, log_shape, vm, gm, hm));
                const double fd = (vp - vm) / (2 * e);
                /* differences of values of size |log P| carry about
                 * |log P| eps / e */
                const double tol = 1e-6 + 1e-12 * std::fabs(v) / e;
                EXPECT_LT(close(fd, g[u]), tol) << label(c, log_shape) << " grad " << u;
                for (int w = 0; w < 3; w++) {
                    const double fh = (gp[w] - gm[w]) / (2 * e);
                    EXPECT_LT(close(fh, h[hess_index(u, w)]), 1e-5)
                        << label(c, log_shape) << " hess " << u << w;
                }
            }
        }
    }
}

TEST(GppMixtureDeriv, ChooserAgreesWithLongDoubleRecursion)
{
    if (!long_double_is_extended())
        GTEST_SKIP() << "long double is no wider than double here";
    struct L {
        double theta, a, b;
        int n;
    };
    const L laws[] = {{150, 2, 1, 900}, {250, 0.5, 0.2, 400}, {3, 4, 50, 1500}, {120, 0, 5, 1500}};
    for (const L &l : laws) {
        const std::vector<double> ref = reference_gpp_long(l.n, l.theta, l.a, l.b);
        for (int y = 1; y < l.n; y += (y < 100 ? 1 : 17)) {
            if (!(ref[(size_t) y] > -11000))
                continue;
            const double lp = velmar::gpp::log_prob(y, l.theta, l.a, l.b);
            EXPECT_LE(std::fabs(std::expm1(lp - ref[(size_t) y])), 1e-10)
                << l.theta << " " << l.a << " " << l.b << " y = " << y;
        }
    }
}

/* Beyond the sum's reach: many summands, or no finite parameters */
TEST(GppMixtureDeriv, RefusesOutsideItsReach)
{
    double v, g[3], h[6];
    EXPECT_FALSE(log_prob_mixture_derivs(1e4, 1e7, 1, 1, false, 2, v, g, h));
    EXPECT_FALSE(log_prob_mixture_derivs(0, 1, 1, 1, false, 2, v, g, h));
    EXPECT_FALSE(log_prob_mixture_derivs(10, 1, 0, 1, true, 2, v, g, h));
    EXPECT_FALSE(log_prob_mixture_derivs(10, NAN, 1, 1, false, 2, v, g, h));
    EXPECT_TRUE(std::isnan(v));
}

} // namespace
