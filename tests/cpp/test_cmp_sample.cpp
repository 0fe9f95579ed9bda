/*
 *  Random draws of the Conway-Maxwell-Poisson engine (engine/cmp/cmp_sample.h)
 *  against the law's own probabilities (cmp.h) in every regime, the special
 *  kinds, and the reproducibility of the draws from the same random
 *  numbers; and the quantile search against a plain bisection on the tails.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_sample.h"

namespace {

namespace cmp = velmar::cmp;

const double inf = std::numeric_limits<double>::infinity();

/* Uniforms on (0, 1) with 53 bits and exponentials from a fixed seed. */
class Mt final : public cmp::Random {
public:
    explicit Mt(std::uint64_t seed) : g(seed) {}
    double uniform() override
    {
        for (;;) {
            const double u = (double) (g() >> 11) * 0x1p-53;
            if (u > 0)
                return u;
        }
    }
    double exponential() override { return -std::log(uniform()); }

private:
    std::mt19937_64 g;
};

std::vector<double> draws(double lambda, double nu, std::size_t n, std::uint64_t seed)
{
    Mt rng(seed);
    std::vector<double> L(n, std::log(lambda)), v(n, nu), out(n);
    cmp::sample(n, L.data(), v.data(), out.data(), rng);
    return out;
}

/* Pearson's statistic over the cells of counts y with expected count at least
 * 20 (the rest pooled into one cell), and its degrees of freedom. */
void chi_square(const std::vector<double> &y, double lambda, double nu, double *stat, double *df)
{
    const double L = std::log(lambda), lz = cmp::log_z(L, nu);
    std::map<double, double> seen;
    for (double v : y)
        seen[v] += 1.0;
    const double n = (double) y.size();
    double s = 0.0, cells = 0.0, pooled_o = n, pooled_e = n;
    for (const auto &c : seen) {
        const double e = n * std::exp(cmp::log_pmf(c.first, L, nu, lz));
        if (e < 20)
            continue;
        s += (c.second - e) * (c.second - e) / e;
        cells += 1.0;
        pooled_o -= c.second;
        pooled_e -= e;
    }
    if (pooled_e >= 20) {
        s += (pooled_o - pooled_e) * (pooled_o - pooled_e) / pooled_e;
        cells += 1.0;
    }
    *stat = s;
    *df = cells - 1.0;
}

TEST(Sample, FollowsTheLawInEveryRegime)
{
    /* small and large means, under- and over-dispersed, near-geometric,
     * near point masses and a tie of the mode, Poisson */
    const double cases[][2] = {{2, 1},          {0.05, 1},          {3, 1.5},
                               {2.3e14, 40},    {7.17897987691852e23, 50},
                               {31.6306811, 0.5}, {1.5849, 0.05},    {0.999, 1e-6},
                               {4e10, 2},       {1.0058, 7.48e-4},  {1e-3, 3}};
    std::uint64_t seed = 1;
    for (const auto &c : cases) {
        const std::vector<double> y = draws(c[0], c[1], 200000, seed++);
        double stat, df;
        chi_square(y, c[0], c[1], &stat, &df);
        /* far beyond the 1e-6 point of the statistic for these df */
        const double bound = df + 8.0 * std::sqrt(2.0 * df) + 30.0;
        EXPECT_LT(stat, bound) << "lambda " << c[0] << " nu " << c[1] << " df " << df;
    }
}

/* The precision long double arithmetic has where the tests run: the x87's
 * 64-bit significand natively, a double's under emulators such as
 * valgrind's, which compute long double in double precision. */
long double long_double_epsilon()
{
    volatile long double e = 1;
    for (;;) {
        volatile long double next = 1 + e / 2;
        if (next == 1)
            return e;
        e /= 2;
    }
}

/* log f(y) / f(a) from lgamma in long double, an independent truth */
double log_term_ratio(double L, double nu, double y, double a)
{
    return (double) ((long double) (y - a) * L -
                     (long double) nu * (lgammal((long double) y + 1) - lgammal((long double) a + 1)));
}

/* The envelope of the rejection step is above every term on a grid of
 * counts about each piece's ends, and its pieces' masses are the sums of
 * its heights: the draws have the law whatever the ends chosen. */
TEST(Sample, EnvelopeAboveTheTerms)
{
    const double nus[] = {1e-6, 1e-3, 0.05, 0.3, 0.5, 0.9, 1, 1.3, 2, 2.5, 7, 50};
    const double means[] = {0.01, 0.4, 1, 2, 3.5, 5, 17, 300, 1e4, 2e5};
    int checked = 0;
    for (double nu : nus)
        for (double m : means) {
            const double shifted = m + (nu - 1.0) / (2.0 * nu);
            const double L = shifted > 0.05 ? nu * std::log(shifted) : std::log(m) * (nu < 1 ? 1.0 : nu);
            if (nu < 1e-2 && !(L < 0))
                continue;
            const cmp::Sampler s = cmp::sampler(L, nu);
            if (s.how != cmp::Sampler::How::envelope)
                continue;
            checked++;
            /* the mode: no term above it */
            EXPECT_LE(L - nu * std::log(s.a + 1), 1e-15 * std::fabs(L)) << nu << " " << m;
            if (s.a > 0) {
                EXPECT_LE(nu * std::log(s.a) - L, 1e-15 * std::fabs(L)) << nu << " " << m;
            }
            auto envelope = [&](double y) {
                if (y >= s.r)
                    return s.g_r + (y - s.r) * s.lr;
                if (y > s.l)
                    return 0.0;
                return s.l == 0 ? s.g_l : s.g_l + (s.l - y) * s.ls;
            };
            std::vector<double> ys;
            for (double e : {s.l, s.a, s.r})
                for (double k = -40; k <= 40; k++)
                    ys.push_back(e + k);
            for (double k = 1; k < 1e7; k *= 1.7)
                ys.push_back(s.r + std::floor(k));
            /* the truth's own rounding: lgammal of counts near 1e11, some
             * hundred units of the long double's precision */
            const double ld_eps = (double) long_double_epsilon();
            auto tol = [&](double y, double lt) {
                return 1e-9 * (1.0 + std::fabs(lt)) + 100 * ld_eps * nu * (y + 1.0) * std::log(y + 2.0);
            };
            for (double y : ys) {
                if (y < 0)
                    continue;
                const double lt = log_term_ratio(L, nu, y, s.a);
                EXPECT_LE(lt, envelope(y) + tol(y, lt))
                    << "nu " << nu << " mean " << m << " y " << y;
            }
            /* the heights at the ends are the terms themselves */
            EXPECT_NEAR(s.g_r, log_term_ratio(L, nu, s.r, s.a), tol(s.r, s.g_r));
            EXPECT_NEAR(s.e_r, std::exp(s.g_r), 1e-14 * s.e_r);
            EXPECT_NEAR(s.m_r, s.e_r / -std::expm1(s.lr), 1e-14 * s.m_r);
            if (s.l >= 0) {
                EXPECT_NEAR(s.g_l, log_term_ratio(L, nu, s.l, s.a), tol(s.l, s.g_l));
                EXPECT_NEAR(s.m_l, s.l == 0 ? s.e_l : s.e_l / -std::expm1(s.ls), 1e-14 * s.m_l);
            }
            EXPECT_EQ(s.m_c, s.r - s.l - 1.0);
        }
    EXPECT_GT(checked, 80);
}

TEST(Sample, PoissonAtNuOne)
{
    const double mu = 6.5;
    const std::vector<double> y = draws(mu, 1.0, 200000, 42);
    double mean = 0.0, var = 0.0;
    for (double v : y)
        mean += v;
    mean /= (double) y.size();
    for (double v : y)
        var += (v - mean) * (v - mean);
    var /= (double) y.size() - 1.0;
    EXPECT_NEAR(mean, mu, 5.0 * std::sqrt(mu / 200000.0));
    EXPECT_NEAR(var, mu, 5.0 * mu * std::sqrt(2.0 / 200000.0));
    for (int k = 0; k <= 15; k++) {
        double count = 0.0;
        for (double v : y)
            count += v == k;
        const double p = std::exp(k * std::log(mu) - mu - std::lgamma(k + 1.0));
        EXPECT_NEAR(count / 200000.0, p, 5.0 * std::sqrt(p * (1 - p) / 200000.0)) << k;
    }
}

TEST(Sample, SpecialKindsAndReproducibility)
{
    Mt rng(7);
    EXPECT_EQ(cmp::draw(cmp::sampler(-inf, 2.0), rng), 0.0);
    EXPECT_TRUE(std::isnan(cmp::draw(cmp::sampler(0.5, -1.0), rng)));
    EXPECT_TRUE(std::isnan(cmp::draw(cmp::sampler(std::nan(""), 1.0), rng)));
    EXPECT_TRUE(std::isnan(cmp::draw(cmp::sampler(inf, 1.0), rng)));
    EXPECT_TRUE(std::isnan(cmp::draw(cmp::sampler(0.0, 0.0), rng))); /* nu = 0, lambda = 1 */
    /* nu = Inf: P(1) = lambda / (1 + lambda); nu = 0: geometric mean
     * lambda / (1 - lambda) */
    const std::vector<double> b = draws(3.0, inf, 100000, 3), g = draws(0.8, 0.0, 100000, 4);
    double mb = 0.0, mg = 0.0;
    for (double v : b) {
        EXPECT_TRUE(v == 0 || v == 1);
        mb += v / 100000.0;
    }
    for (double v : g)
        mg += v / 100000.0;
    EXPECT_NEAR(mb, 0.75, 5.0 * std::sqrt(0.75 * 0.25 / 100000.0));
    EXPECT_NEAR(mg, 4.0, 5.0 * std::sqrt(20.0 / 100000.0));
    /* the same random numbers give the same draws; huge means by inversion */
    EXPECT_EQ(draws(2.5, 0.7, 1000, 9), draws(2.5, 0.7, 1000, 9));
    const std::vector<double> h = draws(1e300, 1.0, 10, 5);
    for (double v : h)
        EXPECT_NEAR(v / 1e300, 1.0, 1e-12);
}

/* The smallest y with the tail condition of quantile(), by bisection on the
 * tails alone. */
double bisected_quantile(double log_p, bool lower, double L, double nu)
{
    const double lz = cmp::log_z(L, nu), fuzz = 1e-14;
    auto holds = [&](double y) {
        const cmp::Tails t = cmp::log_tails(y, L, nu, lz);
        return lower ? t.log_lower >= log_p - fuzz : t.log_upper <= log_p + fuzz;
    };
    double lo = -1.0, hi = 1.0;
    while (!holds(hi)) {
        lo = hi;
        hi *= 2.0;
    }
    while (hi - lo > 1.0) {
        const double mid = std::floor(lo + (hi - lo) / 2.0);
        (holds(mid) ? hi : lo) = mid;
    }
    return hi;
}

TEST(Quantile, SameAsBisectionOnTheTails)
{
    const double laws[][2] = {{0.999, 1e-6}, {2, 1}, {31.6306811, 0.5}, {1.5849, 0.05},
                              {4e10, 2}, {0.6, 1e-3}, {0.05, 1}};
    const double ps[] = {1e-300, 1e-20, 1e-6, 0.01, 0.3, 0.5, 0.77, 0.99, 1 - 1e-9};
    for (const auto &c : laws) {
        const double L = std::log(c[0]), lz = cmp::log_z(L, c[1]);
        for (double p : ps)
            for (bool lower : {true, false}) {
                const double lp = std::log(p);
                EXPECT_EQ(cmp::quantile(lp, lower, L, c[1], lz), bisected_quantile(lp, lower, L, c[1]))
                    << "lambda " << c[0] << " nu " << c[1] << " p " << p << " lower " << lower;
            }
    }
}

/* The search settles most answers from the terms next to a point it has
 * evaluated: the same answers at p on the law's own tails at a count (where
 * the decision turns on the last bits), at the ends of p, and for wide
 * laws, huge means (the Euler-Maclaurin tails), nu tiny and large. */
TEST(Quantile, SameAsBisectionAtTheTailsOwnValues)
{
    const double laws[][2] = {{1.5849, 0.05}, {31.6306811, 0.5}, {3.9810717, 0.1},
                              {1e6, 0.5}, {3.49e1, 3}, {1.3e27, 50}, {1e100, 200},
                              {0.999, 1e-6}, {0.5, 1e-3}, {2.5, 1.3}};
    for (const auto &c : laws) {
        const double L = std::log(c[0]), nu = c[1], lz = cmp::log_z(L, nu);
        const cmp::Moments m = cmp::moments(L, nu);
        const double sd = std::sqrt(m.var);
        std::vector<double> lps = {std::log(1e-300), std::log1p(-1e-15), -1e-20};
        for (double z : {-3.0, -1.0, 0.0, 0.4, 1.0, 2.5}) {
            const double x = std::floor(std::fmax(0.0, m.mean + z * sd));
            const cmp::Tails t = cmp::log_tails(x, L, nu, lz);
            lps.push_back(t.log_lower);
            lps.push_back(t.log_upper);
        }
        for (double lp : lps)
            for (bool lower : {true, false}) {
                if (!(lp < 0))
                    continue;
                EXPECT_EQ(cmp::quantile(lp, lower, L, nu, lz), bisected_quantile(lp, lower, L, nu))
                    << "lambda " << c[0] << " nu " << nu << " log p " << lp << " lower " << lower;
            }
    }
}

} // namespace
