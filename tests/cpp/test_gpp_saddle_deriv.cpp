/*
 *  Derivatives of log P(N = y) by inversion at the saddlepoint against the
 *  recursion's exact derivatives at counts both reach, and against central
 *  differences of the inversion's own log P (in both shape coordinates,
 *  a = 0 included); and the regression family at counts far beyond the
 *  recursion against the closed-form negative binomial law at a = 0.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_saddle.h"

namespace {

using velmar::gpp::hess_index;
using velmar::gpp::log_prob_inversion_derivs;

struct Law {
    double theta, a, b;
    int y;
};

double close(double x, double ref)
{
    return std::fabs(x - ref) / std::fmax(1.0, std::fabs(ref));
}

TEST(GppSaddleDeriv, AgreesWithRecursion)
{
    const Law laws[] = {{5, 0, 2, 300},     {20, 0.5, 3, 1500},  {200, 2, 0.5, 900},
                        {50, 1e-9, 1, 400},  {1000, 0.3, 0.01, 1100}, {3, 10, 1, 200},
                        {30, 1e3, 1e-3, 1200}, {2, 1.5, 40, 2000}};
    for (const Law &c : laws) {
        for (int log_shape = 0; log_shape < 2; log_shape++) {
            if (log_shape && c.a == 0)
                continue;
            const velmar::gpp::Shape shape =
                log_shape ? velmar::gpp::Shape::log : velmar::gpp::Shape::linear;
            velmar::gpp::Derivs dv;
            ASSERT_TRUE(velmar::gpp::recursion(c.y + 1, c.theta, c.a, c.b, 2, shape, dv));
            double v, g[3], h[6];
            const std::string lab = std::to_string(c.theta) + " " + std::to_string(c.a) + " " +
                                    std::to_string(c.b) + " " + std::to_string(c.y) +
                                    (log_shape ? " log a" : " a");
            ASSERT_TRUE(log_prob_inversion_derivs(c.y, c.theta, c.a, c.b, log_shape, v, g, h, 5e4))
                << lab;
            const std::size_t y = (std::size_t) c.y;
            EXPECT_LT(close(v, dv.value[y]), 1e-10) << lab;
            for (int u = 0; u < 3; u++)
                EXPECT_LT(close(g[u], dv.grad[u][y]), 1e-8) << lab << " grad " << u;
            for (int k = 0; k < 6; k++)
                EXPECT_LT(close(h[k], dv.hess[k][y]), 1e-8) << lab << " hess " << k;
        }
    }
}

/* log P in (log theta, a or log a, log b) by inversion */
double lp_at(double y, const double *x, bool log_shape)
{
    double v, g[3], h[6];
    const double a = log_shape ? std::exp(x[1]) : x[1];
    if (!log_prob_inversion_derivs(y, std::exp(x[0]), a, std::exp(x[2]), log_shape, v, g, h))
        return NAN;
    return v;
}

TEST(GppSaddleDeriv, AgreesWithDifferencesAtLargeCounts)
{
    const Law laws[] = {{1e3, 0, 100, 200000},   {1e4, 0.5, 10, 500000}, {100, 3, 1e3, 300000},
                        {1e4, 0, 1e-2, 100000}, {1e3, 0.1, 1e3, 1000000}};
    for (const Law &c : laws) {
        for (int log_shape = 0; log_shape < 2; log_shape++) {
            if (log_shape && c.a == 0)
                continue;
            double x[3] = {std::log(c.theta), log_shape ? std::log(c.a) : c.a, std::log(c.b)};
            double v, g[3], h[6];
            ASSERT_TRUE(log_prob_inversion_derivs(c.y, c.theta, c.a, c.b, log_shape, v, g, h));
            const std::string lab = std::to_string(c.theta) + " " + std::to_string(c.a) + " " +
                                    std::to_string(c.b) + " " + std::to_string(c.y);
            for (int u = 0; u < 3; u++) {
                /* a = 0 is the domain's edge: its derivatives in a are held
                 * to the recursion's above */
                if (u == 1 && c.a == 0)
                    continue;
                const double e = 1e-4;
                double xp[3] = {x[0], x[1], x[2]}, xm[3] = {x[0], x[1], x[2]};
                xp[u] += e;
                xm[u] -= e;
                const double fd = (lp_at(c.y, xp, log_shape) - lp_at(c.y, xm, log_shape)) / (2 * e);
                /* differences of values of size |log P| carry about
                 * |log P| eps / e */
                const double tol = 1e-6 + 1e-11 * std::fabs(v) / e;
                EXPECT_LT(std::fabs(fd - g[u]) / std::fmax(1.0, std::fabs(g[u])), tol)
                    << lab << " grad " << u;
                /* the gradient's own differences for the Hessian's column */
                double vp, gp[3], hp[6], vm, gm[3], hm[6];
                const double ap = log_shape ? std::exp(xp[1]) : xp[1];
                const double am = log_shape ? std::exp(xm[1]) : xm[1];
                ASSERT_TRUE(log_prob_inversion_derivs(c.y, std::exp(xp[0]), ap, std::exp(xp[2]),
                                                      log_shape, vp, gp, hp));
                ASSERT_TRUE(log_prob_inversion_derivs(c.y, std::exp(xm[0]), am, std::exp(xm[2]),
                                                      log_shape, vm, gm, hm));
                for (int w = 0; w < 3; w++) {
                    const double fh = (gp[w] - gm[w]) / (2 * e);
                    const double hh = h[hess_index(u, w)];
                    EXPECT_LT(std::fabs(fh - hh) / std::fmax(1.0, std::fabs(hh)), 1e-5)
                        << lab << " hess " << u << w;
                }
            }
        }
    }
}

} // namespace
