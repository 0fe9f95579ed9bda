/*
 *  The engine's compound Poisson recursion with derivatives: its values
 *  against the library's gpp, its gradients against central differences of
 *  its values and its Hessians against central differences of its
 *  gradients, in both coordinates of the shape, at the shape 0 boundary and
 *  for the summand mean; the frequency-weighted log-likelihood against
 *  the sum of its terms; and the family of the Newton fitter: its
 *  derivatives in the linear predictors, its grouping of equal rows and an
 *  intercept-only fit.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/glm.h"
#include "engine/gpp/gpp_deriv.h"
#include "engine/gpp/gpp_family.h"
#include "velmar.h"
#include "boundary/fp_exact.h"

namespace {

using velmar::gpp::Derivs;
using velmar::gpp::Shape;
using velmar::gpp::hess_index;

// One parameter setting on the natural scale. The recursion run with it yields n outputs, for the
// counts 0 to n - 1, so n is one more than the largest count covered.
struct Case {
    int n;
    double theta, a, b;
};

std::string describe(const Case &c)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "n = %d, theta = %g, a = %g, b = %g", c.n, c.theta, c.a, c.b);
    return buf;
}

// The shape a is positive throughout, because to_par takes its logarithm for the log coordinate;
// the boundary a = 0 has a test of its own, which overwrites a. The setting with a = 1e-6 sits
// close to that boundary and governs how small the difference steps in a must be.
const Case cases[] = {
    {60, 2.0, 0.5, 2.0}, {200, 0.3, 3.0, 0.5}, {150, 25.0, 0.05, 4.0}, {400, 5.0, 1.0, 0.05},
    {300, 1.0, 1e-6, 1.0}, {120, 40.0, 12.0, 0.1}, {80, 0.01, 0.7, 30.0},
};

/* the parameter vector (log theta, shape, log b) and back */
void to_par(const Case &c, Shape shape, double p[3])
{
    // The order of the entries is the order of the derivatives: index 0 of Derivs::grad is log
    // theta, 1 the shape and 2 log b. A change here has to be matched in run() and in the step
    // chosen for u == 1.
    p[0] = std::log(c.theta);
    p[1] = shape == Shape::log ? std::log(c.a) : c.a;
    p[2] = std::log(c.b);
}

// Inverse of to_par followed by the recursion. Since p holds the very coordinates the derivatives
// are taken in, a difference in p[u] can be compared with grad[u] without a chain-rule factor.
// Returns false when the recursion refuses the parameters.
bool run(int n, const double p[3], Shape shape, int order, Derivs &d)
{
    // Only the shape changes coordinate: p[1] = -0.7 means a = exp(-0.7), about 0.5, for
    // Shape::log, while for Shape::linear p[1] is a itself.
    double a = shape == Shape::log ? std::exp(p[1]) : p[1];
    return velmar::gpp::recursion(n, std::exp(p[0]), a, std::exp(p[2]), order, shape, d);
}

TEST(GppDeriv, ValuesAgreeWithTheLibrary)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c));
        std::vector<double> lib((size_t) c.n);
        int n = c.n;
        double th = c.theta, a = c.a, b = c.b;
        // The library takes its scalars by address, hence the local copies, and fills lib with
        // log-probabilities, lib[i] belonging to the count i.
        gpp(&n, &th, &a, &b, lib.data());
        // Repeated for each order, so that asking for derivatives may not disturb the values
        // beyond the tolerance, which is relative above 1 and absolute below.
        for (int order = 0; order <= 2; order++) {
            Derivs d;
            ASSERT_TRUE(velmar::gpp::recursion(c.n, c.theta, c.a, c.b, order, Shape::linear, d));
            for (int i = 0; i < c.n; i++)
                ASSERT_NEAR(d.value[i], lib[i], 1e-13 * std::fmax(1.0, std::fabs(lib[i])))
                    << "order " << order << ", i = " << i;
        }
    }
}

/* Central differences with step h in each coordinate: the gradient from the
 * values, the Hessian from the gradients.  Their truncation error is about
 * h^2 times the third derivatives; the tolerance allows for that relative
 * to the size of the derivatives. */
void check_against_differences(const Case &c, Shape shape)
{
    SCOPED_TRACE(describe(c) + (shape == Shape::log ? ", log a" : ", a"));
    double p[3];
    to_par(c, shape, p);
    Derivs d;
    ASSERT_TRUE(run(c.n, p, shape, 2, d));
    const double h = 1e-5;
    for (int u = 0; u < 3; u++) {
        double pp[3] = {p[0], p[1], p[2]}, pm[3] = {p[0], p[1], p[2]};
        // A linear shape must stay nonnegative after the step down, so the step scales with a,
        // with a floor of 1e-3. For a = 1e-6 it is 1e-5 * 1e-3 = 1e-8, leaving a - hu = 9.9e-7; a
        // plain step of 1e-5 would give a negative shape, which the recursion refuses.
        const double hu = u == 1 && shape == Shape::linear ? h * std::fmax(c.a, 1e-3) : h;
        pp[u] += hu;
        pm[u] -= hu;
        Derivs dp, dm;
        // Order 1 is enough at the shifted points: their values give the gradient and their
        // gradients give the Hessian.
        ASSERT_TRUE(run(c.n, pp, shape, 1, dp));
        ASSERT_TRUE(run(c.n, pm, shape, 1, dm));
        for (int i = 0; i < c.n; i++) {
            double fd = (dp.value[i] - dm.value[i]) / (2 * hu);
            double g = d.grad[u][i];
            ASSERT_NEAR(g, fd, 1e-6 * std::fmax(1.0, std::fabs(g))) << "gradient " << u << ", i = " << i;
            // v runs over the full range rather than from u, so a mixed entry, stored once and
            // found through hess_index, is compared with two independent differences: grad[v]
            // differenced in u and grad[u] differenced in v.
            for (int v = 0; v < 3; v++) {
                double fdh = (dp.grad[v][i] - dm.grad[v][i]) / (2 * hu);
                double hv = d.hess[hess_index(u, v)][i];
                ASSERT_NEAR(hv, fdh, 1e-6 * std::fmax(1.0, std::fabs(hv)))
                    << "Hessian " << u << v << ", i = " << i;
            }
        }
    }
}

TEST(GppDeriv, DerivativesAgreeWithDifferencesInTheShape)
{
    for (const Case &c : cases)
        check_against_differences(c, Shape::linear);
}

TEST(GppDeriv, DerivativesAgreeWithDifferencesInTheLogShape)
{
    for (const Case &c : cases)
        check_against_differences(c, Shape::log);
}

/* At a = 0 the derivatives in a are the limits of those at a > 0: compare
 * with a one-sided second-order difference and with a = 1e-9 */
TEST(GppDeriv, ShapeZeroIsAnOrdinaryPoint)
{
    for (const Case &c0 : cases) {
        Case c = c0;
        c.a = 0;
        SCOPED_TRACE(describe(c));
        Derivs d0, d1, d2, dn;
        ASSERT_TRUE(velmar::gpp::recursion(c.n, c.theta, 0.0, c.b, 2, Shape::linear, d0));
        // A negative a is refused, so the difference uses the points 0, h and 2h. The weights -3,
        // 4, -1 over 2h are exact for quadratics: for f(a) = a they give (4h - 2h) / 2h = 1, for
        // f(a) = a^2 they give (4h^2 - 4h^2) / 2h = 0.
        const double h = 1e-4;
        ASSERT_TRUE(velmar::gpp::recursion(c.n, c.theta, h, c.b, 1, Shape::linear, d1));
        ASSERT_TRUE(velmar::gpp::recursion(c.n, c.theta, 2 * h, c.b, 1, Shape::linear, d2));
        ASSERT_TRUE(velmar::gpp::recursion(c.n, c.theta, 1e-9, c.b, 2, Shape::linear, dn));
        for (int i = 0; i < c.n; i++) {
            double fd = (-3 * d0.value[i] + 4 * d1.value[i] - d2.value[i]) / (2 * h);
            double g = d0.grad[1][i];
            ASSERT_NEAR(g, fd, 1e-5 * std::fmax(1.0, std::fabs(g))) << "i = " << i;
            double fdh = (-3 * d0.grad[1][i] + 4 * d1.grad[1][i] - d2.grad[1][i]) / (2 * h);
            // Entry 3 of the six packed second derivatives is the one in the shape twice; the
            // order is (0,0), (0,1), (0,2), (1,1), (1,2), (2,2).
            double hh = d0.hess[3][i];
            ASSERT_NEAR(hh, fdh, 1e-5 * std::fmax(1.0, std::fabs(hh))) << "i = " << i;
            for (int k = 0; k < 6; k++)
                ASSERT_NEAR(d0.hess[k][i], dn.hess[k][i], 1e-6 * std::fmax(1.0, std::fabs(d0.hess[k][i])));
        }
    }
}

TEST(GppDeriv, ThetaDerivativeOfTheFirstOutputs)
{
    /* l_0 = -theta, l_1 = log theta - theta + log f_1: in log theta the
     * gradients are -theta and 1 - theta, the Hessians -theta */
    Derivs d;
    // n = 2 asks for just l_0 and l_1, the outputs simple enough to differentiate by hand. At
    // theta = 3 the gradients in log theta are -3 and 1 - 3 = -2, and both second derivatives are
    // -3.
    ASSERT_TRUE(velmar::gpp::recursion(2, 3.0, 0.5, 2.0, 2, Shape::log, d));
    EXPECT_EQ(d.grad[0][0], -3.0);
    EXPECT_EQ(d.hess[0][0], -3.0);
    EXPECT_NEAR(d.grad[0][1], 1.0 - 3.0, 1e-15);
    EXPECT_NEAR(d.hess[0][1], -3.0, 1e-15);
    // Entry 1 is the mixed derivative in log theta and log a. In l_1 the shape enters only through
    // log f_1, which is free of theta, so it is exactly zero.
    EXPECT_EQ(d.hess[1][1], 0.0);
}

TEST(GppDeriv, RefusesInvalidParameters)
{
    Derivs d;
    EXPECT_FALSE(velmar::gpp::recursion(5, 0.0, 0.5, 2.0, 2, Shape::linear, d));
    EXPECT_FALSE(velmar::gpp::recursion(5, 1.0, -0.1, 2.0, 2, Shape::linear, d));
    // The shape 0 is valid in the linear coordinate but has no logarithm, so the same a is refused
    // under Shape::log.
    EXPECT_FALSE(velmar::gpp::recursion(5, 1.0, 0.0, 2.0, 2, Shape::log, d));
    EXPECT_FALSE(velmar::gpp::recursion(5, 1.0, 0.5, 0.0, 2, Shape::linear, d));
    EXPECT_FALSE(velmar::gpp::recursion(5, 1.0, 0.5, NAN, 2, Shape::linear, d));
    EXPECT_FALSE(velmar::gpp::recursion(0, 1.0, 0.5, 2.0, 2, Shape::linear, d));
    // The same d went through the refused calls above; a refusal leaves no partial output in it.
    EXPECT_TRUE(d.value.empty());
}

TEST(GppDeriv, SummandMean)
{
    for (double a : {0.0, 1e-9, 0.03, 0.5, 1.0, 7.0})
        for (double b : {1e-6, 0.2, 1.0, 40.0}) {
            SCOPED_TRACE("a = " + std::to_string(a) + ", b = " + std::to_string(b));
            double d[2], h[3];
            // v is the logarithm of the mean; d holds the derivatives in (a, log b) and h the
            // packed second ones: h[0] in a twice, h[1] mixed, h[2] in log b twice.
            double v = velmar::gpp::log_summand_mean(a, b, Shape::linear, d, h);
            /* E[X] = sum k f_k, from the library's table */
            const int n = 20000;
            // The table holds logarithms, t[k - 1] belonging to the summand value k, and is heap
            // memory that the caller releases with free.
            double *t = gppf(n, 1.0, a, b);
            ASSERT_NE(t, nullptr);
            // Summed from the tail down in long double, so that small terms gather before the
            // large ones and rounding stays below the tolerance of 1e-13.
            long double s = 0;
            for (int k = n; k >= 1; k--)
                s += k * std::exp((long double) t[k - 1]);
            std::free(t);
            // The table stops at n, so the sum is a truncated mean; at b = 40 only the derivatives
            // are checked.
            if (b < 10) {
                EXPECT_NEAR(v, std::log((double) s), 1e-13);
            }
            /* derivatives by central differences in (a, log b) */
            const double ha = 1e-5 * std::fmax(a, 1e-2), hb = 1e-5;
            double dd[2], hh[3];
            // Value at (a, log b), with the gradient written to g; the second derivatives go to a
            // scratch array and are dropped.
            auto at = [&](double aa, double lb, double *g) {
                double hx[3];
                return velmar::gpp::log_summand_mean(aa, std::exp(lb), Shape::linear, g, hx);
            };
            // The central difference in a needs room below a. For a = 0 and a = 1e-9 the step is
            // 1e-7, so both are skipped here; a = 0.03 has a step of 3e-7 and passes.
            if (a > 2 * ha) {
                double gp[2], gm[2];
                double vp = at(a + ha, std::log(b), gp), vm = at(a - ha, std::log(b), gm);
                EXPECT_NEAR(d[0], (vp - vm) / (2 * ha), 1e-7);
                EXPECT_NEAR(h[0], (gp[0] - gm[0]) / (2 * ha), 1e-6);
                EXPECT_NEAR(h[1], (gp[1] - gm[1]) / (2 * ha), 1e-6);
            }
            double gp[2], gm[2];
            double vp = at(a, std::log(b) + hb, gp), vm = at(a, std::log(b) - hb, gm);
            EXPECT_NEAR(d[1], (vp - vm) / (2 * hb), 1e-7);
            EXPECT_NEAR(h[2], (gp[1] - gm[1]) / (2 * hb), 1e-6);
            // The mixed derivative a second time, now from the gradient in a differenced in log b.
            // This one also covers the shapes at or next to 0 that the block above skips.
            EXPECT_NEAR(h[1], (gp[0] - gm[0]) / (2 * hb), 1e-6);
            if (a > 0) {
                double v2 = velmar::gpp::log_summand_mean(a, b, Shape::log, dd, hh);
                EXPECT_EQ(v2, v);
                // Chain rule for s = log a: the first derivative gains a factor a, the second
                // becomes a^2 h[0] + a d[0], the mixed one gains a factor a. At a = 0.5 the second
                // is 0.25 h[0] + 0.5 d[0]. The 1e-300 keeps the tolerance positive if the
                // derivative vanishes.
                EXPECT_NEAR(dd[0], a * d[0], 1e-15 * std::fabs(a * d[0]) + 1e-300);
                EXPECT_NEAR(hh[0], a * a * h[0] + a * d[0], 1e-14 * (std::fabs(a * d[0]) + a * a * std::fabs(h[0])));
                EXPECT_NEAR(hh[1], a * h[1], 1e-15 * std::fabs(a * h[1]) + 1e-300);
            }
        }
}

TEST(GppDeriv, WeightedLoglikIsTheSumOfItsTerms)
{
    // The counts are unsorted, and the weights include a fraction and a zero, so neither order nor
    // whole-number frequencies can be assumed by loglik.
    const double y[] = {0, 3, 7, 1, 12};
    const double w[] = {4, 1, 2.5, 0, 3};
    velmar::gpp::Loglik ll;
    ASSERT_TRUE(velmar::gpp::loglik(y, w, 5, 2.0, 0.5, 1.5, 2, Shape::log, ll));
    Derivs d;
    // The largest count is 12, and the outputs start at the count 0, so 13 of them are needed.
    ASSERT_TRUE(velmar::gpp::recursion(13, 2.0, 0.5, 1.5, 2, Shape::log, d));
    double v = 0, g[3] = {0, 0, 0}, h[9] = {0};
    for (int k = 0; k < 5; k++) {
        int i = (int) y[k];
        v += w[k] * d.value[i];
        for (int u = 0; u < 3; u++) {
            g[u] += w[k] * d.grad[u][i];
            // Loglik stores the full 3 by 3 matrix, Derivs the packed triangle; hess_index
            // translates between them.
            for (int x = 0; x < 3; x++)
                h[u * 3 + x] += w[k] * d.hess[hess_index(u, x)][i];
        }
    }
    EXPECT_NEAR(ll.value, v, 1e-12 * std::fabs(v));
    for (int u = 0; u < 3; u++)
        EXPECT_NEAR(ll.grad[u], g[u], 1e-12 * std::fmax(1.0, std::fabs(g[u])));
    for (int u = 0; u < 9; u++)
        EXPECT_NEAR(ll.hess[u], h[u], 1e-12 * std::fmax(1.0, std::fabs(h[u])));
    // A count that is not a whole number makes loglik return false.
    const double bad[] = {2.5};
    EXPECT_FALSE(velmar::gpp::loglik(bad, nullptr, 1, 2.0, 0.5, 1.5, 2, Shape::log, ll));
}

/* ---- the family of the Newton fitter ------------------------------------ */

namespace family_tests {

using velmar::glm::GppFamily;

/* log-likelihood of one observation through the family at eta */
double family_loglik(GppFamily &f, std::size_t i, double y, const double *eta)
{
    velmar::glm::FamilyOutput out;
    // A refused evaluation becomes NaN, which fails any EXPECT_NEAR it reaches; a helper that
    // returns a double cannot use ASSERT_TRUE.
    if (!f.eval(i, y, eta, 0, out))
        return NAN;
    return out.loglik;
}

TEST(GppFamily, DerivativesInThePredictorsAgreeWithDifferences)
{
    const double y[] = {0, 4, 11, 2};
    velmar::glm::Problem pr;
    pr.n = 4;
    pr.y = y;
    // Three default designs are intercepts only, so the rows form one group. The fixed shape has
    // two predictors, and the third entry of its eta is not perturbed.
    pr.designs.resize(3);
    struct Setting { GppFamily::Mean mean; GppFamily::ShapeLink shape; double eta[3]; };
    const Setting settings[] = {
        {GppFamily::Mean::log_mean, GppFamily::ShapeLink::log, {1.2, -0.4, 0.3}},
        {GppFamily::Mean::log_mean, GppFamily::ShapeLink::identity, {1.2, 0.01, 0.3}},
        {GppFamily::Mean::log_mean, GppFamily::ShapeLink::identity, {0.5, 2.5, -1.0}},
        {GppFamily::Mean::log_theta, GppFamily::ShapeLink::log, {0.7, 0.9, 1.1}},
        {GppFamily::Mean::log_mean, GppFamily::ShapeLink::fixed, {1.5, 0.8, 0.0}},
    };
    for (const Setting &s : settings) {
        GppFamily f(pr, s.mean, s.shape, 0.0);
        const int k = f.n_eta();
        for (std::size_t i = 0; i < 4; i++) {
            velmar::glm::FamilyOutput out;
            ASSERT_TRUE(f.eval(i, y[i], s.eta, 2, out));
            const double h = 1e-5;
            for (int u = 0; u < k; u++) {
                double ep[3] = {s.eta[0], s.eta[1], s.eta[2]}, em[3] = {s.eta[0], s.eta[1], s.eta[2]};
                ep[u] += h;
                em[u] -= h;
                double fd = (family_loglik(f, i, y[i], ep) - family_loglik(f, i, y[i], em)) / (2 * h);
                EXPECT_NEAR(out.grad[u], fd, 1e-6 * std::fmax(1.0, std::fabs(fd))) << "i = " << i << ", u = " << u;
                velmar::glm::FamilyOutput op, om;
                ASSERT_TRUE(f.eval(i, y[i], ep, 2, op));
                ASSERT_TRUE(f.eval(i, y[i], em, 2, om));
                for (int v = 0; v < k; v++) {
                    double fdh = (op.grad[v] - om.grad[v]) / (2 * h);
                    EXPECT_NEAR(out.hess[u * k + v], fdh, 1e-6 * std::fmax(1.0, std::fabs(fdh)))
                        << "i = " << i << ", u = " << u << ", v = " << v;
                }
            }
        }
    }
}

/* log b = -Inf is the limit b -> 0, the Poisson law of mean exp(eta_0)
 * whatever the shape: its log-probabilities, the derivative y - mu in eta_0
 * alone and -mu its second; and the law at a very small b agrees with it */
TEST(GppFamily, PoissonLimitAtLogScaleMinusInfinity)
{
    // The count 2500 lies far beyond the mean of about 3.67; it is checked against the closed form
    // only, as the comparison with the small b stops at the first four counts.
    const double y[] = {0, 1, 4, 11, 2500};
    velmar::glm::Problem pr;
    pr.n = 5;
    pr.y = y;
    pr.designs.resize(3);
    const double mu = std::exp(1.3);
    for (GppFamily::ShapeLink shape : {GppFamily::ShapeLink::log, GppFamily::ShapeLink::identity,
                                       GppFamily::ShapeLink::fixed}) {
        for (GppFamily::Mean mean : {GppFamily::Mean::log_mean, GppFamily::Mean::log_theta}) {
            GppFamily f(pr, mean, shape, 0.5);
            const int k = f.n_eta();
            /* (with the shape held, eta is (eta_0, log b)) */
            const bool held = shape == GppFamily::ShapeLink::fixed;
            // With two predictors, log b moves to index 1 and the last entry is surplus; otherwise
            // index 1 is a finite shape predictor that must have no effect.
            const double eta[3] = {1.3, held ? -INFINITY : 0.2, -INFINITY};
            const double near[3] = {1.3, held ? -40.0 : 0.2, -40.0};
            for (std::size_t i = 0; i < 5; i++) {
                velmar::glm::FamilyOutput out;
                ASSERT_TRUE(f.eval(i, y[i], eta, 2, out));
                // For y = 1 this is 1.3 - 3.669 - 0 = -2.369.
                const double lp = (y[i] == 0 ? 0 : y[i] * 1.3) - mu - std::lgamma(y[i] + 1);
                EXPECT_NEAR(out.loglik, lp, 1e-13 * std::fmax(1.0, std::fabs(lp)));
                EXPECT_NEAR(out.grad[0], y[i] - mu, 1e-12 * std::fmax(1.0, y[i]));
                EXPECT_NEAR(out.hess[0], -mu, 1e-13 * mu);
                for (int u = 1; u < k; u++) {
                    // Exact zeros are required, not small numbers: at b = 0 the shape and log b no
                    // longer move the likelihood, and an infinite eta could otherwise leave a NaN
                    // here.
                    EXPECT_EQ(out.grad[u], 0.0);
                    for (int v = 0; v < k; v++)
                        EXPECT_EQ(out.hess[u * k + v], 0.0);
                }
            }
            velmar::glm::FamilyOutput z;
            ASSERT_TRUE(f.eval_zero(0, eta, 0, z));
            EXPECT_NEAR(z.loglik, -mu, 1e-15 * mu);
            for (std::size_t i = 0; i < 4; i++) {
                velmar::glm::FamilyOutput a, b;
                ASSERT_TRUE(f.eval(i, y[i], eta, 0, a));
                ASSERT_TRUE(f.eval(i, y[i], near, 0, b));
                EXPECT_NEAR(a.loglik, b.loglik, 1e-12 * std::fmax(1.0, std::fabs(a.loglik)));
            }
        }
    }
}

/* A group of large distinct counts, each evaluated on its own (inversion or
 * mixture sum) in blocks on threads: the same bits for 1 and 4 threads */
TEST(GppFamily, SingleCountsOnThreadsGiveTheSameBits)
{
    std::vector<double> y;
    for (int j = 0; j < 120; j++)
        y.push_back(20000 + 173.0 * j);
    velmar::glm::Problem pr;
    pr.n = y.size();
    pr.y = y.data();
    pr.designs.resize(3);
    const double eta[3] = {std::log(30000.0), std::log(0.7), std::log(400.0)};
    std::vector<double> one;
    for (int threads : {1, 4}) {
        // A new family for each thread count, so that no results kept from the single-threaded
        // pass can answer the second one.
        GppFamily f(pr, GppFamily::Mean::log_mean, GppFamily::ShapeLink::log, 0.0);
        f.set_threads(threads);
        std::vector<double> got;
        for (std::size_t i = 0; i < y.size(); i++) {
            velmar::glm::FamilyOutput out;
            ASSERT_TRUE(f.eval(i, y[i], eta, 2, out));
            got.push_back(out.loglik);
            for (int u = 0; u < 3; u++)
                got.push_back(out.grad[u]);
            for (int u = 0; u < 9; u++)
                got.push_back(out.hess[u]);
        }
        // 120 evaluations at one eta count as a single recursion: the work for the group is done
        // once and reused for its other rows.
        EXPECT_EQ(f.recursions(), 1L);
        if (threads == 1)
            one = got;
        else
            EXPECT_EQ(std::memcmp(one.data(), got.data(), sizeof(double) * one.size()), 0);
    }
}

/* Intercepts only: one group, one recursion per evaluation, and the fit is
 * the maximum of the frequency-weighted log-likelihood */
TEST(GppFamily, InterceptOnlyFitIsOneGroup)
{
    const double y[] = {0, 1, 2, 3, 5, 8, 13};
    const double w[] = {30, 22, 15, 9, 6, 3, 1};
    velmar::glm::Problem pr;
    pr.n = 7;
    pr.y = y;
    pr.weights = w;
    pr.designs.resize(3);
    // log_theta makes beta[0] the logarithm of theta itself, so the coefficients can be handed to
    // gpp::loglik below through exp alone.
    GppFamily f(pr, GppFamily::Mean::log_theta, GppFamily::ShapeLink::log, 0.0);
    EXPECT_EQ(f.groups(), 1u);
    velmar::glm::Control ctl;
    velmar::glm::Result r = velmar::glm::fit(f, pr, {0.0, 0.0, 0.0}, ctl);
    ASSERT_EQ(r.status, velmar::glm::Status::converged) << r.message;
    // Bounds the work per iteration: 10 iterations may use at most 24 recursions. One recursion
    // per row would multiply the count by seven and break the bound.
    EXPECT_LE(f.recursions(), 2L * (r.iterations + 2));
    velmar::gpp::Loglik ll;
    ASSERT_TRUE(velmar::gpp::loglik(y, w, 7, std::exp(r.beta[0]), std::exp(r.beta[1]),
                                    std::exp(r.beta[2]), 1, Shape::log, ll));
    EXPECT_NEAR(ll.value, r.loglik, 1e-9 * std::fabs(r.loglik));
    // At an interior maximum the gradient in the log parameters vanishes; it is computed here by
    // loglik, independently of the fitter's own stopping rule.
    for (int u = 0; u < 3; u++)
        EXPECT_NEAR(ll.grad[u], 0.0, 1e-6);
}

/* Rows with equal designs share a recursion; different rows do not */
TEST(GppFamily, GroupsFollowTheDesignRows)
{
    const double y[] = {3, 0, 7, 2, 9, 1};
    // Stored by column: six ones, then the group values 0, 1, 0, 1, 0, 2. The distinct rows are
    // therefore {0, 2, 4}, {1, 3} and {5}, the three groups expected below.
    const double x[] = {1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 2};   /* intercept, group */
    velmar::glm::Problem pr;
    pr.n = 6;
    pr.y = y;
    pr.designs.resize(3);
    pr.designs[0].x = x;
    pr.designs[0].p = 2;
    GppFamily f(pr, GppFamily::Mean::log_mean, GppFamily::ShapeLink::log, 0.0);
    EXPECT_EQ(f.groups(), 3u);
    double ll = 0;
    std::vector<double> g, h;
    // Coefficients follow the designs in order: intercept and slope of the first, then one
    // intercept each for the shape and log b. The first predictor is 1.0, 1.3 or 1.6 according to
    // the group.
    const double beta[] = {1.0, 0.3, -0.5, 0.2};
    ASSERT_TRUE(velmar::glm::evaluate(f, pr, beta, 2, ll, g, h));
    EXPECT_EQ(f.recursions(), 3L);
    /* each row against its own recursion */
    double want = 0;
    for (int i = 0; i < 6; i++) {
        double theta, a, b;
        double eta[3] = {beta[0] + beta[1] * x[6 + i], beta[2], beta[3]};
        // Under log_mean the first predictor is the mean's logarithm, not that of theta, so the
        // family converts eta to the natural parameters the library expects.
        ASSERT_TRUE(f.parameters(eta, theta, a, b));
        std::vector<double> out((size_t) y[i] + 1);
        // The log-probability of y[i] is the last of y[i] + 1 outputs, so each row runs just as
        // far as its own count, whereas the family shares one run within a group.
        int n = (int) y[i] + 1;
        gpp(&n, &theta, &a, &b, out.data());
        want += out[(size_t) y[i]];
    }
    EXPECT_NEAR(ll, want, 1e-12 * std::fabs(want));
}

} // namespace family_tests

} // namespace
