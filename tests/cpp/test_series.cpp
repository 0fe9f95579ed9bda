/*
 *  Conway-Maxwell-Poisson series: velmar_z_ln, velmar_zx_ln, velmar_z,
 *  velmar_mean and velmar_m2.
 *
 *  Values are checked against truths that do not share the routines'
 *  recurrences: closed forms (nu = 1 is Poisson, nu = 0 geometric) and a
 *  reference sum in long double whose terms come from lgamma directly,
 *      log t_j = x log j + j log(lambda) - nu lgamma(j + 1),
 *  added with compensation after factoring out the largest term.  Stop
 *  indices are checked exactly, and the value reported at a stop index is
 *  checked against the reference partial sum over exactly the terms that
 *  index stands for.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

/* What a series routine leaves in its two cells. */
struct Cells {
    double value, stop;
};

Cells call(void (*f)(double *, double *), double lambda, double nu)
{
    f(&lambda, &nu);
    return {lambda, nu};
}

Cells call_zx(double lambda, double nu, double x)
{
    velmar_zx_ln(&lambda, &nu, &x);
    return {lambda, nu};
}

/* Same double, with every NaN counted as equal to every other. */
bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

long double log_term(long j, double lambda, double nu, double x)
{
    long double lt = (long double) j * std::log((long double) lambda)
                     - (long double) nu * std::lgamma((long double) j + 1.0L);
    if (x != 0)
        lt += (long double) x * std::log((long double) j);
    return lt;
}

/* log sum_{j = from}^{to} j^x lambda^j / (j!)^nu, for lambda > 0. */
long double ref_ln(double lambda, double nu, double x, long from, long to)
{
    long double m = -INFINITY;
    for (long j = from; j <= to; j++)
        m = std::max(m, log_term(j, lambda, nu, x));
    long double s = 0, c = 0;
    for (long j = from; j <= to; j++) {
        long double y = std::exp(log_term(j, lambda, nu, x) - m) - c;
        long double u = s + y;
        c = (u - s) - y;
        s = u;
    }
    return m + std::log(s);
}

/* The whole series: summed until the terms, past their peak, have fallen
 * below e^-60 of the largest (for the convergent cases used here). */
long double ref_ln_full(double lambda, double nu, double x, long from)
{
    long to = from + 1;
    long double peak = -INFINITY;
    for (long j = from;; j++) {
        long double lt = log_term(j, lambda, nu, x);
        peak = std::max(peak, lt);
        if (lt < peak - 60.0L) {
            to = j;
            break;
        }
    }
    return ref_ln(lambda, nu, x, from, to);
}

/* Ratio of the j^k-weighted to the plain sum over terms 0 ... to. */
long double ref_moment(double lambda, double nu, int k, long to)
{
    return std::exp(ref_ln(lambda, nu, k, 1, to) - ref_ln(lambda, nu, 0, 0, to));
}

long double ref_moment_full(double lambda, double nu, int k)
{
    return std::exp(ref_ln_full(lambda, nu, k, 1) - ref_ln_full(lambda, nu, 0, 0));
}

/* The asymptotic log normalizing constant, in its order of evaluation. */
double asym_ln(double lambda, double nu)
{
    double p = std::pow(lambda, 1.0 / nu);
    double h = (nu - 1.0) * 0.5;
    double a = p * nu - (h / nu) * std::log(lambda);
    a -= h * std::log(6.283185307179586);
    a -= 0.5 * std::log(nu);
    return a;
}

/* log of the asymptotic mean lambda^(1/nu) - (nu - 1)/(2 nu) */
double asym_log_mean(double lambda, double nu)
{
    double h = (nu - 1.0) * 0.5;
    return std::log(std::pow(lambda, 1.0 / nu) - h / nu);
}

template <class C>
std::string case_name(const ::testing::TestParamInfo<C> &info)
{
    return info.param.name;
}

/* Failure messages name the table row rather than dump its bytes. */
template <class C>
void print_case(const C &c, std::ostream *os)
{
    *os << c.name << " (lambda = " << c.lambda << ", nu = " << c.nu << ")";
}

/* ---- exact results: special cases, closed forms and failure examples ---- */

/* routine: 0 z_ln, 1 zx_ln, 2 z, 3 mean, 4 m2 */
struct ExactCase {
    const char *name;
    int routine;
    double lambda, nu, x;
    double value, stop;
};

void PrintTo(const ExactCase &c, std::ostream *os)
{
    print_case(c, os);
}

class SeriesExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(SeriesExact, Cells)
{
    const ExactCase c = GetParam();
    Cells got{};
    switch (c.routine) {
    case 0: got = call(velmar_z_ln, c.lambda, c.nu); break;
    case 1: got = call_zx(c.lambda, c.nu, c.x); break;
    case 2: got = call(velmar_z, c.lambda, c.nu); break;
    case 3: got = call(velmar_mean, c.lambda, c.nu); break;
    default: got = call(velmar_m2, c.lambda, c.nu); break;
    }
    EXPECT_TRUE(same(got.value, c.value)) << "value " << got.value << ", want " << c.value;
    EXPECT_EQ(got.stop, c.stop);
}

INSTANTIATE_TEST_SUITE_P(Table, SeriesExact, ::testing::Values(
    /* log Z: lambda <= 0 leaves lambda, writes stop 0 (before the nu = 0 test) */
    ExactCase{"zln_lambda_zero", 0, 0.0, 1.0, 0, 0.0, 0},
    ExactCase{"zln_lambda_negative", 0, -1.0, 1.0, 0, -1.0, 0},
    ExactCase{"zln_lambda_negative_nu_zero", 0, -1.0, 0.0, 0, -1.0, 0},
    /* nu = 0: -log(1 - lambda), outside the domain too */
    ExactCase{"zln_geometric_half", 0, 0.5, 0.0, 0, -std::log(0.5), 0},
    ExactCase{"zln_geometric_0p2", 0, 0.2, 0.0, 0, -std::log(1.0 - 0.2), 0},
    ExactCase{"zln_geometric_0p9", 0, 0.9, 0.0, 0, -std::log(1.0 - 0.9), 0},
    ExactCase{"zln_geometric_lambda_one", 0, 1.0, 0.0, 0, inf, 0},
    ExactCase{"zln_geometric_lambda_two", 0, 2.0, 0.0, 0, nan, 0},
    /* NaN passes the lambda <= 0 test */
    ExactCase{"zln_nan_nu_zero", 0, nan, 0.0, 0, nan, 0},
    ExactCase{"zln_nan_runs_to_cap", 0, nan, 1.0, 0, nan, 10000},

    /* log Zx: x = 0 is log Z, tested before lambda = 0 */
    ExactCase{"zxln_x0_lambda_zero", 1, 0.0, 1.0, 0.0, 0.0, 0},
    ExactCase{"zxln_x0_lambda_negative", 1, -1.0, 1.0, 0.0, -1.0, 0},
    ExactCase{"zxln_lambda_zero", 1, 0.0, 1.0, 1.0, -inf, 0},
    ExactCase{"zxln_lambda_zero_nu_zero", 1, 0.0, 0.0, 2.0, -inf, 0},
    ExactCase{"zxln_geometric_x1", 1, 0.5, 0.0, 1.0, std::log(2.0), 0},
    ExactCase{"zxln_geometric_x2", 1, 0.5, 0.0, 2.0,
              (std::log(0.5) + std::log(1.5)) - 3.0 * std::log(0.5), 0},
    ExactCase{"zxln_geometric_x1_0p2", 1, 0.2, 0.0, 1.0,
              std::log(0.2) - 2.0 * std::log(0.8), 0},
    /* a negative lambda makes log(lambda) NaN on every path */
    ExactCase{"zxln_negative_x1", 1, -1.0, 1.0, 1.0, nan, 10000},
    ExactCase{"zxln_negative_nu_zero_x1", 1, -1.0, 0.0, 1.0, nan, 0},
    ExactCase{"zxln_negative_nu_zero_x2", 1, -1.0, 0.0, 2.0, nan, 0},
    ExactCase{"zxln_negative_nu_zero_x3", 1, -1.0, 0.0, 3.0, nan, 10000},
    ExactCase{"zxln_negative_cap_pow_large", 1, -100.0, 0.5, 1.0, nan, 0},
    ExactCase{"zxln_nan_lambda", 1, nan, 1.0, 1.0, nan, 10000},

    /* Z in direct space: no special cases */
    ExactCase{"z_lambda_zero", 2, 0.0, 1.0, 0, 1.0, 2},
    ExactCase{"z_geometric_half", 2, 0.5, 0.0, 0, 2.0 - std::ldexp(1.0, -27), 27},
    ExactCase{"z_overflow", 2, 50.0, 0.3, 0, inf, 1000},
    ExactCase{"z_ratio_one_never_shrinks", 2, 1.0, 0.0, 0, 1000.0, 1000},

    /* moments of the point mass at 0 */
    ExactCase{"mean_lambda_zero", 3, 0.0, 1.0, 0, 0.0, 0},
    ExactCase{"m2_lambda_zero", 4, 0.0, 1.0, 0, 0.0, 0},
    ExactCase{"mean_lambda_zero_nu_zero", 3, 0.0, 0.0, 0, 0.0, 0},
    ExactCase{"m2_lambda_zero_nu_two", 4, 0.0, 2.0, 0, 0.0, 0}),
    case_name<ExactCase>);

TEST(SeriesZxLn, ZeroWeightIsLogZ)
{
    const double pairs[][2] = {
        {0.0, 1.0}, {-1.0, 1.0}, {0.5, 0.0}, {2.0, 0.0}, {2.0, 1.0},
        {3.0, 1.5}, {100.0, 0.5}, {1.0 - 1e-4, 1e-6}, {nan, 1.0}};
    for (const auto &p : pairs) {
        Cells z = call(velmar_z_ln, p[0], p[1]);
        Cells zx = call_zx(p[0], p[1], 0.0);
        EXPECT_TRUE(same(zx.value, z.value)) << p[0] << ", " << p[1];
        EXPECT_TRUE(same(zx.stop, z.stop)) << p[0] << ", " << p[1];
    }
}

/* ---- series values against independent truths ---- */

/* A converged series: the value against its truth, the stop index (when
 * one is fixed, else -1), and the value against the reference partial sum
 * of exactly the terms the stop index stands for. */
struct LnCase {
    const char *name;
    double lambda, nu, x;   /* x < 0 marks velmar_z_ln */
    double truth;           /* NaN: the long-double reference */
    double tol;             /* absolute, in log space */
    double stop;
};

void PrintTo(const LnCase &c, std::ostream *os)
{
    print_case(c, os);
}

class SeriesLn : public ::testing::TestWithParam<LnCase> {};

TEST_P(SeriesLn, ValueStopAndPartialSum)
{
    const LnCase c = GetParam();
    const bool z = c.x < 0;
    const double x = z ? 0.0 : c.x;
    const long from = z ? 0 : 1;
    Cells got = z ? call(velmar_z_ln, c.lambda, c.nu) : call_zx(c.lambda, c.nu, c.x);

    double truth = std::isnan(c.truth) ? (double) ref_ln_full(c.lambda, c.nu, x, from) : c.truth;
    EXPECT_NEAR(got.value, truth, c.tol);
    if (c.stop >= 0) {
        EXPECT_EQ(got.stop, c.stop);
    }

    ASSERT_GE(got.stop, 2);
    ASSERT_LT(got.stop, 10000);
    EXPECT_NEAR(got.value, (double) ref_ln(c.lambda, c.nu, x, from, (long) got.stop),
                1e-13 * std::max(1.0, std::fabs(got.value)));
}

INSTANTIATE_TEST_SUITE_P(Table, SeriesLn, ::testing::Values(
    /* Poisson: log Z = lambda, log Zx = lambda + log E[Y^x] */
    LnCase{"zln_poisson_2", 2.0, 1.0, -1, 2.0, 1e-10, 17},
    LnCase{"zln_poisson_10", 10.0, 1.0, -1, 10.0, 1e-10, 37},
    LnCase{"zln_poisson_0p3", 0.3, 1.0, -1, 0.3, 1e-10, -1},
    LnCase{"zln_poisson_40", 40.0, 1.0, -1, 40.0, 1e-10, -1},
    LnCase{"zxln_poisson_2_x1", 2.0, 1.0, 1, 2.0 + std::log(2.0), 1e-10, 18},
    LnCase{"zxln_poisson_2_x2", 2.0, 1.0, 2, 2.0 + std::log(6.0), 1e-10, 19},
    LnCase{"zxln_poisson_7_x1", 7.0, 1.0, 1, 7.0 + std::log(7.0), 1e-10, -1},
    LnCase{"zxln_poisson_7_x2", 7.0, 1.0, 2, 7.0 + std::log(56.0), 1e-10, -1},
    /* geometric, x = 3 through the series: sum j^3 l^j = l (1 + 4l + l^2) / (1 - l)^4 */
    LnCase{"zxln_geometric_x3", 0.5, 0.0, 3, std::log(26.0), 1e-10, 47},
    /* generic dispersion */
    LnCase{"zln_0p5_nu2", 0.5, 2.0, -1, nan, 1e-10, 8},
    LnCase{"zln_3_nu1p5", 3.0, 1.5, -1, nan, 1e-10, -1},
    LnCase{"zln_20_nu2p5", 20.0, 2.5, -1, nan, 1e-10, -1},
    LnCase{"zln_1p5_nu0p7", 1.5, 0.7, -1, nan, 1e-10, -1},
    LnCase{"zln_0p2_nu0p3", 0.2, 0.3, -1, nan, 1e-10, -1},
    LnCase{"zxln_3_nu1p5_x1", 3.0, 1.5, 1, nan, 1e-10, -1},
    LnCase{"zxln_3_nu1p5_x2", 3.0, 1.5, 2, nan, 1e-10, -1},
    LnCase{"zxln_3_nu1p5_xhalf", 3.0, 1.5, 0.5, nan, 1e-10, -1},
    LnCase{"zxln_0p5_nu2_x3", 0.5, 2.0, 3, nan, 1e-10, -1}),
    case_name<LnCase>);

/* ---- the log-space cap ---- */

TEST(SeriesCap, LogZAsymptoticWhenPowerAboveTen)
{
    const double cases[][2] = {{100.0, 0.5}, {10.0, 0.2}};
    for (const auto &p : cases) {
        Cells got = call(velmar_z_ln, p[0], p[1]);
        EXPECT_EQ(got.value, asym_ln(p[0], p[1])) << p[0] << ", " << p[1];
        EXPECT_EQ(got.stop, 0);
        /* and it is the asymptotic expansion of the true series */
        EXPECT_NEAR(got.value, (double) ref_ln_full(p[0], p[1], 0, 0), 1e-4);
    }
}

TEST(SeriesCap, LogZxAsymptoticIsLogZPlusXLogMean)
{
    const double cases[][2] = {{100.0, 0.5}, {10.0, 0.2}};
    for (const auto &p : cases) {
        const double lam = p[0], nu = p[1];
        const double a = asym_ln(lam, nu), lm = asym_log_mean(lam, nu);
        Cells x1 = call_zx(lam, nu, 1.0), x2 = call_zx(lam, nu, 2.0);

        EXPECT_EQ(x1.value, a + lm) << lam << ", " << nu;
        EXPECT_EQ(x1.stop, 0);
        EXPECT_EQ(x2.value, a + 2.0 * lm) << lam << ", " << nu;
        EXPECT_EQ(x2.stop, 0);
        EXPECT_NEAR(x2.value - x1.value, lm, 4 * std::numeric_limits<double>::epsilon() * x2.value);

        /* log E[Y^2] - 2 log E[Y] = log(1 + var/mean^2) ~ 1/(nu lambda^(1/nu)) */
        EXPECT_NEAR(x1.value, (double) ref_ln_full(lam, nu, 1, 1), 1e-4);
        EXPECT_NEAR(x2.value, (double) ref_ln_full(lam, nu, 2, 1), 1e-3);
    }
}

TEST(SeriesCap, PartialSumWhenPowerNotAboveTen)
{
    /* lambda^(1/nu) = 0.9999^1e6 ~ e^-100: terms 0 (or 1) to 9999 are returned */
    const double lam = 1.0 - 1e-4, nu = 1e-6;
    Cells z = call(velmar_z_ln, lam, nu);
    EXPECT_EQ(z.stop, 10000);
    EXPECT_NEAR(z.value, (double) ref_ln(lam, nu, 0, 0, 9999), 1e-12);

    for (double x : {1.0, 2.0}) {
        Cells zx = call_zx(lam, nu, x);
        EXPECT_EQ(zx.stop, 10000) << x;
        EXPECT_NEAR(zx.value, (double) ref_ln(lam, nu, x, 1, 9999), 1e-12) << x;
    }
}

/* ---- Z in direct space ---- */

struct ZCase {
    const char *name;
    double lambda, nu;
    double truth;   /* NaN: exp of the long-double reference */
    double rtol;
    double stop;    /* -1: not fixed */
};

void PrintTo(const ZCase &c, std::ostream *os)
{
    print_case(c, os);
}

class SeriesZ : public ::testing::TestWithParam<ZCase> {};

TEST_P(SeriesZ, ValueStopAndPartialSum)
{
    const ZCase c = GetParam();
    Cells got = call(velmar_z, c.lambda, c.nu);
    double truth = std::isnan(c.truth) ? (double) std::exp(ref_ln_full(c.lambda, c.nu, 0, 0)) : c.truth;
    EXPECT_NEAR(got.value, truth, c.rtol * truth);
    if (c.stop >= 0) {
        EXPECT_EQ(got.stop, c.stop);
    }

    /* terms 0 to the stop index (999 at the cap) are in the sum */
    ASSERT_GE(got.stop, 2);
    ASSERT_LE(got.stop, 1000);
    if (c.lambda > 0) {
        long last = got.stop == 1000 ? 999 : (long) got.stop;
        double part = (double) std::exp(ref_ln(c.lambda, c.nu, 0, 0, last));
        EXPECT_NEAR(got.value, part, 1e-13 * part);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SeriesZ, ::testing::Values(
    ZCase{"poisson_2", 2.0, 1.0, std::exp(2.0), 1e-8, 15},
    ZCase{"poisson_0p5", 0.5, 1.0, std::exp(0.5), 1e-8, -1},
    ZCase{"poisson_12", 12.0, 1.0, std::exp(12.0), 1e-8, -1},
    ZCase{"geometric_0p9", 0.9, 0.0, 10.0, 1e-8, -1},
    ZCase{"nu2_0p5", 0.5, 2.0, nan, 1e-8, -1},
    ZCase{"nu1p5_3", 3.0, 1.5, nan, 1e-8, -1},
    ZCase{"nu0p7_1p5", 1.5, 0.7, nan, 1e-8, -1},
    /* alternating terms: 1 - 1 + 1/2 - 1/6, the negative bound passes at once */
    ZCase{"negative_lambda", -1.0, 1.0, 1.0 / 3.0, 1e-15, 3},
    /* the cap: terms 0 to 999 */
    ZCase{"cap", 0.99, 1e-3, (double) std::exp(ref_ln(0.99, 1e-3, 0, 0, 999)), 1e-13, 1000}),
    case_name<ZCase>);

/* ---- mean and second moment ---- */

struct MomentCase {
    const char *name;
    int k;          /* 1: velmar_mean, 2: velmar_m2 */
    double lambda, nu;
    double truth;   /* NaN: the long-double reference */
    double rtol;
    double stop;    /* -1: not fixed */
};

void PrintTo(const MomentCase &c, std::ostream *os)
{
    print_case(c, os);
}

class SeriesMoment : public ::testing::TestWithParam<MomentCase> {};

TEST_P(SeriesMoment, ValueStopAndPartialSums)
{
    const MomentCase c = GetParam();
    Cells got = call(c.k == 1 ? velmar_mean : velmar_m2, c.lambda, c.nu);
    double truth = std::isnan(c.truth) ? (double) ref_moment_full(c.lambda, c.nu, c.k) : c.truth;
    EXPECT_NEAR(got.value, truth, c.rtol * truth);
    if (c.stop >= 0) {
        EXPECT_EQ(got.stop, c.stop);
    }

    /* the estimate at stop index j is built from terms 0 to j - 2 (997 at the cap) */
    ASSERT_GE(got.stop, 3);
    ASSERT_LE(got.stop, 1000);
    long last = got.stop == 1000 ? 997 : (long) got.stop - 2;
    double part = (double) ref_moment(c.lambda, c.nu, c.k, last);
    EXPECT_NEAR(got.value, part, 1e-12 * part);
}

INSTANTIATE_TEST_SUITE_P(Table, SeriesMoment, ::testing::Values(
    /* Poisson: E[Y] = lambda, E[Y^2] = lambda + lambda^2.  For the mean at
     * lambda = 2 the numerator ratio at index 3 is exactly 1: the bound is
     * infinite there and summation must go on. */
    MomentCase{"mean_poisson_2", 1, 2.0, 1.0, 2.0, 1e-8, 17},
    MomentCase{"m2_poisson_2", 2, 2.0, 1.0, 6.0, 1e-8, 18},
    MomentCase{"mean_poisson_0p5", 1, 0.5, 1.0, 0.5, 1e-8, -1},
    MomentCase{"m2_poisson_0p5", 2, 0.5, 1.0, 0.75, 1e-8, -1},
    MomentCase{"mean_poisson_15", 1, 15.0, 1.0, 15.0, 1e-8, -1},
    MomentCase{"m2_poisson_15", 2, 15.0, 1.0, 240.0, 1e-8, -1},
    /* geometric: E[Y] = l / (1 - l), E[Y^2] = l (1 + l) / (1 - l)^2 */
    MomentCase{"mean_geometric_0p5", 1, 0.5, 0.0, 1.0, 1e-8, -1},
    MomentCase{"m2_geometric_0p5", 2, 0.5, 0.0, 3.0, 1e-8, -1},
    MomentCase{"mean_geometric_0p8", 1, 0.8, 0.0, 4.0, 1e-8, -1},
    MomentCase{"m2_geometric_0p8", 2, 0.8, 0.0, 36.0, 1e-8, -1},
    /* generic dispersion */
    MomentCase{"mean_3_nu1p5", 1, 3.0, 1.5, nan, 1e-8, 14},
    MomentCase{"m2_3_nu1p5", 2, 3.0, 1.5, nan, 1e-8, 15},
    MomentCase{"mean_20_nu2p5", 1, 20.0, 2.5, nan, 1e-8, -1},
    MomentCase{"m2_20_nu2p5", 2, 20.0, 2.5, nan, 1e-8, -1},
    MomentCase{"mean_1p5_nu0p7", 1, 1.5, 0.7, nan, 1e-8, -1},
    MomentCase{"m2_1p5_nu0p7", 2, 1.5, 0.7, nan, 1e-8, -1},
    /* the cap: the estimate of the last step, terms 0 to 997 */
    MomentCase{"mean_cap", 1, 1.0 - 1e-3, 1e-3, (double) ref_moment(1.0 - 1e-3, 1e-3, 1, 997), 1e-12, 1000},
    MomentCase{"m2_cap", 2, 1.0 - 1e-3, 1e-3, (double) ref_moment(1.0 - 1e-3, 1e-3, 2, 997), 1e-12, 1000}),
    case_name<MomentCase>);

} // namespace
