/*
 *  The sums of wide laws (cmp_wide.cpp) and the quadrature from a variance
 *  of 100 on, against long double sums of every term within e^-48 of the
 *  mode's (lgammal), over grids of (mu, nu) about the thresholds at which
 *  the engine chooses them: nu up to 0.24, modes below and above the start
 *  of the Gregory end (64), nu mu on either side of 55, variances about 200,
 *  600 and 100.
 */
#include <cfloat>
#include <cmath>
#include <ostream>

#include <gtest/gtest.h>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_sum.h"

namespace {

namespace cmp = velmar::cmp;
using cmp::detail::Method;

/* log Z and the central moments of (Y, log Y!) from long double sums */
struct Ref {
    long double log_z, mean, var, mean_lf, cov, var_lf, k3;
};

Ref long_double_sums(double L_, double nu_)
{
    const long double L = L_, nu = nu_;
    const long double a = floorl(expl(L / nu));
    const long double lf_a = lgammal(a + 1), t_a = a * L - nu * lf_a;
    long double s0 = 0, s1 = 0, s2 = 0, s3 = 0, t1 = 0, t2 = 0, u = 0;
    auto add = [&](long double j) {
        const long double lf = lgammal(j + 1), d = j * L - nu * lf - t_a;
        const long double w = expl(d), k = j - a, l = lf - lf_a;
        s0 += w;
        s1 += w * k;
        s2 += w * k * k;
        s3 += w * k * k * k;
        t1 += w * l;
        t2 += w * l * l;
        u += w * k * l;
        return d;
    };
    for (long double j = a;; j += 1)
        if (add(j) < -48 && j > a + 16)
            break;
    for (long double j = a - 1; j >= 0; j -= 1)
        if (add(j) < -48)
            break;
    const long double m1 = s1 / s0, e2 = s2 / s0, el = t1 / s0;
    return Ref{t_a + logl(s0), a + m1, e2 - m1 * m1, lf_a + el, u / s0 - m1 * el,
               t2 / s0 - el * el, s3 / s0 - 3 * m1 * e2 + 2 * m1 * m1 * m1};
}

double rel(double got, long double want)
{
    return (double) (fabsl((long double) got - want) / fmaxl(fabsl(want), DBL_MIN));
}

/* The engine's log Z (alone and with the moments) and moments at mu, nu
 * against the long double sums; the third cumulant against the scale of a
 * third central moment, var^(3/2), as a near-normal law's is small beside
 * it and carries the rounding of the terms at that scale (as the direct
 * sums do). */
void expect_matches_long_double(double mu, double nu, double tol, double tol_k3)
{
    const double L = nu * std::log(mu);
    const Ref r = long_double_sums(L, nu);
    const cmp::Moments m = cmp::moments(L, nu);
    const double lz = cmp::log_z(L, nu);
    EXPECT_LE(rel(lz, r.log_z), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE(rel(m.log_z, r.log_z), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE(rel(m.mean, r.mean), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE(rel(m.var, r.var), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE(rel(m.mean_lf, r.mean_lf), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE(rel(m.cov_ylf, r.cov), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE(rel(m.var_lf, r.var_lf), tol) << "mu " << mu << " nu " << nu;
    EXPECT_LE((double) (fabsl((long double) m.k3_yyy - r.k3) / powl(r.var, 1.5L)), tol_k3)
        << "mu " << mu << " nu " << nu;
}

bool wide_long_double()
{
    return LDBL_MANT_DIG > DBL_MANT_DIG;
}

/* Over-dispersed laws, nu mu from 1e-4 to 50 and modes from 0 to 1e5,
 * summed by the wide method (its start at 64 or beyond, modes below and
 * above it) */
TEST(WideSums, MatchLongDoubleSums)
{
    if (!wide_long_double())
        GTEST_SKIP() << "long double no wider than double";
    int wide = 0;
    for (double nu : {1e-5, 1e-4, 1e-3, 0.01, 0.03, 0.05, 0.1, 0.24})
        for (double mu : {0.5, 3.0, 20.0, 60.0, 90.0, 300.0, 1e3, 1e4, 1e5}) {
            const double L = nu * std::log(mu);
            const cmp::detail::Params p = cmp::detail::classify(L, nu);
            if (p.method != Method::wide)
                continue;
            /* the reference's own sum: some 10 mu / sqrt(nu mu) terms */
            if (mu / std::sqrt(p.nm + 1e-3) > 3e6)
                continue;
            wide++;
            cmp::detail::Norm n;
            ASSERT_TRUE(cmp::detail::wide(p, nullptr, &n, nullptr)) << mu << " " << nu;
            expect_matches_long_double(mu, nu, 1e-13, 1e-12);
        }
    EXPECT_GE(wide, 20);
}

/* The regression regime: negative binomial counts of size 2 at means 3e2
 * to 3e4 meet CMP laws of nu mu about 2, nu about 2 / mean, which the wide
 * method sums (direct sums of 1e4 to 1e6 terms before). */
TEST(WideSums, ChosenForOverDispersedLawsOfLargeMean)
{
    for (double mean : {300.0, 3e3, 3e4, 3e5}) {
        const double nu = 2.0 / mean, L = cmp::log_lambda_for_mean(mean, nu);
        ASSERT_TRUE(std::isfinite(L)) << mean;
        EXPECT_TRUE(cmp::detail::classify(L, nu).method == Method::wide) << mean;
        const cmp::Moments m = cmp::moments(L, nu);
        EXPECT_LE(std::fabs(m.mean - mean), 1e-12 * mean) << mean;
        /* about the negative binomial's variance, mean + mean^2 / 2 */
        EXPECT_NEAR(m.var / (mean * mean / 2.0), 1.0, 0.4) << mean;
    }
    if (wide_long_double())
        expect_matches_long_double(3e4, 2.0 / 3e4, 1e-13, 1e-12);
}

/* The quadrature from a variance of 100 (1e5 before) and nu mu of 55 on,
 * nu from 0.05 to 20, against long double sums */
TEST(QuadratureFromVariance100, MatchesLongDoubleSums)
{
    if (!wide_long_double())
        GTEST_SKIP() << "long double no wider than double";
    for (double nu : {0.05, 0.24, 0.5, 1.0, 3.0, 20.0})
        for (double s2 : {101.0, 300.0, 1.01e3, 3e3, 3e4}) {
            const double mu = s2 * nu;
            if (nu * mu < 55.0)
                continue;
            const cmp::detail::Params p = cmp::detail::classify(nu * std::log(mu), nu);
            EXPECT_TRUE(p.method == Method::quadrature) << mu << " " << nu;
            expect_matches_long_double(mu, nu, 1e-13, 1e-12);
        }
}

/* Either side of the thresholds between the methods: nu mu = 55 (wide
 * below, quadrature above), variances of 200 and 600 (direct below, wide
 * above) and 100 (direct below, quadrature above) */
TEST(MethodThresholds, BothSidesMatchLongDoubleSums)
{
    if (!wide_long_double())
        GTEST_SKIP() << "long double no wider than double";
    for (double nm : {54.0, 56.0}) {
        const double nu = 0.2, mu = nm / nu;
        expect_matches_long_double(mu, nu, 1e-13, 1e-12);
    }
    for (double s2 : {190.0, 210.0})
        expect_matches_long_double(s2 * 0.04, 0.04, 1e-13, 1e-12);
    for (double s2 : {590.0, 610.0})
        expect_matches_long_double(s2 * 0.08, 0.08, 1e-13, 1e-12);
    for (double s2 : {95.0, 105.0})
        expect_matches_long_double(s2 * 2.0, 2.0, 1e-13, 1e-12);
}

/* The moments of the wide method are those whose derivatives they are:
 * the mean is d log Z / dL and the variance d mean / dL (central
 * differences, whose error is well below the tolerance) */
TEST(WideSums, MomentsAreDerivativesOfLogZ)
{
    for (double mean : {50.0, 5e3}) {
        const double nu = 1.0 / mean, L = cmp::log_lambda_for_mean(mean, nu);
        const double h = 1e-4 * nu;
        const cmp::Moments m = cmp::moments(L, nu);
        const double dz = (cmp::log_z(L + h, nu) - cmp::log_z(L - h, nu)) / (2 * h);
        const double dm = (cmp::moments(L + h, nu).mean - cmp::moments(L - h, nu).mean) / (2 * h);
        EXPECT_LE(std::fabs(dz - m.mean) / m.mean, 1e-7) << mean;
        EXPECT_LE(std::fabs(dm - m.var) / m.var, 1e-6) << mean;
    }
}

} // namespace
