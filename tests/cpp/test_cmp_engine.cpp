/*
 *  The Conway-Maxwell-Poisson engine (src/engine/cmp.h) against closed
 *  forms (Poisson at nu = 1, log I0(2 sqrt(lambda)) at nu = 2, geometric at
 *  nu = 0), high-precision sums (Rmpfr, 200 bits, over every term within
 *  e^-95 of the largest), its own derivatives, and its own consistency: pmf
 *  summing to 1, tails complementing each other and the cumulative pmf,
 *  quantiles inverting the tails, the rate for a mean, the array forms, the
 *  methods agreeing where their ranges overlap.
 */
#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/cmp/cmp_sum.h"

namespace {

namespace cmp = velmar::cmp;

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

double rel(double got, double want)
{
    return std::fabs(got - want) / std::fmax(std::fabs(want), DBL_MIN);
}

/* log I0(x): the series for x <= 50, the asymptotic expansion beyond
 * (terms to x^-12, below 1e-20 there). */
double log_i0(double x)
{
    if (x <= 50) {
        long double s = 0, t = 1, q = (long double) x * x / 4;
        for (int k = 1; t > 1e-30L * s || k < 3; k++) {
            s += t;
            t *= q / ((long double) k * k);
        }
        return (double) logl(s);
    }
    long double s = 0, t = 1;
    for (int k = 1; k <= 12; k++) {
        s += t;
        t *= (long double) (2 * k - 1) * (2 * k - 1) / (8.0L * k * x);
    }
    return (double) ((long double) x - 0.5L * logl(2 * 3.14159265358979323846L * x) + logl(s));
}

/* ---------------------------------------------------------------- log Z */

struct ZCase {
    const char *name;
    double lambda, nu, log_z;
};

void PrintTo(const ZCase &c, std::ostream *os)
{
    *os << c.name;
}

class LogZ : public ::testing::TestWithParam<ZCase> {};

TEST_P(LogZ, MatchesTruth)
{
    const ZCase c = GetParam();
    const double lz = cmp::log_z(std::log(c.lambda), c.nu);
    EXPECT_LE(std::fabs(lz - c.log_z) / std::fmax(1.0, std::fabs(c.log_z)), 1e-14)
        << lz << " vs " << c.log_z;
}

/* High-precision sums, with L = log(lambda) rounded to double first. */
INSTANTIATE_TEST_SUITE_P(HighPrecision, LogZ, ::testing::Values(
    ZCase{"nu near 0, lambda near 1", 1.0005, 2e-4, 7.1471290079831649},
    ZCase{"nu 1e-4, lambda 1.0002", 1.0002, 1e-4, 7.6156365477351908},
    ZCase{"mean 9466, nu 0.12", 3, 0.12, 1141.4089382484833},
    ZCase{"lambda 1.0058, nu 7.48e-4", 1.0058, 7.48e-4, 10.046975322814982},
    ZCase{"mean 2e4, nu 0.1", 2.6921126, 0.1, 2005.9845011926702},
    ZCase{"mean 1e4, nu 0.5", 100, 0.5, 5003.1086216992553},
    ZCase{"lambda 10, nu 50", 10, 50, 2.3978952727983787},
    ZCase{"lambda 1e300, nu 50", 1e300, 50, 49999614.535993762}));

std::vector<ZCase> closed_forms()
{
    std::vector<ZCase> v;
    for (double lam : {1e-300, 1e-10, 0.3, 1.0, 2.0, 37.5, 1e3, 1e5, 1e8, 1e12, 1e15, 1e20, 1e300})
        v.push_back(ZCase{"Poisson", lam, 1.0, std::exp(std::log(lam))});
    for (double lam : {1e-12, 0.5, 2.0, 100.0, 625.0, 1e4, 1e6, 1e8, 1e10, 1e12, 1e16})
        v.push_back(ZCase{"log I0(2 sqrt(lambda))", lam, 2.0,
                          log_i0(2.0 * std::sqrt(std::exp(std::log(lam))))});
    for (double lam : {1e-300, 1e-5, 0.5, 0.9, 0.999, 1 - 1e-9})
        v.push_back(ZCase{"geometric", lam, 0.0, -std::log1p(-std::exp(std::log(lam)))});
    return v;
}

INSTANTIATE_TEST_SUITE_P(ClosedForms, LogZ, ::testing::ValuesIn(closed_forms()));

/* ------------------------------------------------------------- moments */

struct MomentCase {
    const char *name;
    double lambda, nu, mean, var, mean_lf;
};

void PrintTo(const MomentCase &c, std::ostream *os)
{
    *os << c.name;
}

class MomentTruth : public ::testing::TestWithParam<MomentCase> {};

TEST_P(MomentTruth, MeanVarianceAndMeanLogFactorial)
{
    const MomentCase c = GetParam();
    const cmp::Moments m = cmp::moments(std::log(c.lambda), c.nu);
    EXPECT_LE(rel(m.mean, c.mean), 1e-13) << m.mean;
    EXPECT_LE(rel(m.var, c.var), 1e-12) << m.var;
    EXPECT_LE(rel(m.mean_lf, c.mean_lf), 1e-12) << m.mean_lf;
    EXPECT_LE(rel(m.log_z, cmp::log_z(std::log(c.lambda), c.nu)), 1e-14);
}

INSTANTIATE_TEST_SUITE_P(HighPrecision, MomentTruth, ::testing::Values(
    MomentCase{"nu near 0, lambda near 1", 1.0005, 2e-4, 1037.4725183131764,
               899005.37390974176, 6557.2283943366238},
    MomentCase{"nu 1e-4", 1.0002, 1e-4, 1715.5700117728081, 2527729.9056318747,
               11716.645281224015},
    MomentCase{"mean 9466, nu 0.12", 3, 0.12, 9466.2663991009103, 78854.992740610265,
               77211.701697310244},
    MomentCase{"mean 2e4, nu 0.1", 2.6921126, 0.1, 19999.997371676141, 199954.96958773321,
               178080.59487393522},
    MomentCase{"mean 1e4, nu 0.5", 100, 0.5, 10000.500012502509, 19999.999974990013,
               82114.533092982703},
    MomentCase{"lambda 1e300, nu 50", 1e300, 50, 999999.50999995787, 20000.000000000822,
               12815511.625057289}));

TEST(Moments, ClosedFormsPoissonAndGeometric)
{
    for (double lam : {1e-8, 0.7, 3.0, 150.0, 4e4, 1e7, 1e11, 1e14, 1e18}) {
        const double L = std::log(lam), l = std::exp(L);
        const cmp::Moments m = cmp::moments(L, 1.0);
        EXPECT_LE(rel(m.mean, l), 1e-13) << lam;
        EXPECT_LE(rel(m.var, l), 1e-12) << lam;
        EXPECT_LE(rel(m.k3_yyy, l), 1e-9) << lam;
    }
    for (double lam : {1e-6, 0.25, 0.9, 0.999}) {
        const double L = std::log(lam), l = std::exp(L);
        const cmp::Moments m = cmp::moments(L, 0.0);
        EXPECT_LE(rel(m.mean, l / (1 - l)), 1e-13) << lam;
        EXPECT_LE(rel(m.var, l / ((1 - l) * (1 - l))), 1e-12) << lam;
        EXPECT_TRUE(std::isfinite(m.mean_lf) && m.mean_lf > 0) << lam;
    }
}

/* Moments as derivatives of log Z and of each other, by five-point central
 * differences: E[Y] = d log Z / dL, E[log Y!] = -d log Z / d nu,
 * Var = d E[Y] / dL, Cov = d E[log Y!] / dL, Var[log Y!] = -d E[log Y!] / d nu,
 * and the third cumulants as derivatives of Var and Cov. */
struct DiffCase {
    double lambda, nu;
};

void PrintTo(const DiffCase &c, std::ostream *os)
{
    *os << "lambda " << c.lambda << ", nu " << c.nu;
}

class Derivatives : public ::testing::TestWithParam<DiffCase> {};

template <class F>
double diff5(F f, double x, double h)
{
    return (8 * (f(x + h) - f(x - h)) - (f(x + 2 * h) - f(x - 2 * h))) / (12 * h);
}

TEST_P(Derivatives, OfLogZAndOfTheMoments)
{
    const double L = std::log(GetParam().lambda), nu = GetParam().nu;
    const cmp::Moments m = cmp::moments(L, nu);
    const double hL = 1e-3 * std::fmax(1.0, std::fabs(L)) * std::fmin(1.0, nu);
    const double hn = 1e-3 * nu;
    auto M = [&](double l, double n) { return cmp::moments(l, n); };
    const double tol1 = 1e-8, tol2 = 1e-6;
    /* differences of log Z itself only where its rounding allows */
    if (std::fabs(m.log_z) < 1e6) {
        EXPECT_LE(rel(diff5([&](double l) { return cmp::log_z(l, nu); }, L, hL), m.mean), tol1);
        EXPECT_LE(rel(-diff5([&](double n) { return cmp::log_z(L, n); }, nu, hn), m.mean_lf), tol1);
    }
    EXPECT_LE(rel(diff5([&](double l) { return M(l, nu).mean; }, L, hL), m.var), tol2);
    EXPECT_LE(rel(diff5([&](double l) { return M(l, nu).mean_lf; }, L, hL), m.cov_ylf), tol2);
    EXPECT_LE(rel(-diff5([&](double n) { return M(L, n).mean_lf; }, nu, hn), m.var_lf), tol2);
    EXPECT_LE(rel(diff5([&](double l) { return M(l, nu).var; }, L, hL), m.k3_yyy), 1e-4);
    EXPECT_LE(rel(diff5([&](double l) { return M(l, nu).cov_ylf; }, L, hL), m.k3_yyl), 1e-4);
    EXPECT_LE(rel(-diff5([&](double n) { return M(L, n).cov_ylf; }, nu, hn), m.k3_yll), 1e-4);
}

/* direct sums, quadrature (mu 1e5 to 1e7) and the leading terms (mu 1e18) */
INSTANTIATE_TEST_SUITE_P(Regimes, Derivatives, ::testing::Values(
    DiffCase{2.0, 1.0}, DiffCase{0.3, 0.4}, DiffCase{40.0, 2.5}, DiffCase{1.0005, 2e-4},
    DiffCase{3.0, 0.12}, DiffCase{1e20, 30.0}, DiffCase{std::exp(7 * std::log(10.0)), 1.0},
    DiffCase{std::exp(0.3 * 7 * std::log(10.0)), 0.3}, DiffCase{2e5, 1.0},
    DiffCase{std::sqrt(1e5), 0.5}, DiffCase{1e18, 1.0},
    DiffCase{1e36, 2.0}));

/* The three methods on the same parameters where their ranges overlap. */
/* Direct sum and quadrature of the law at mu, nu, both forced whatever
 * method the law would take: log of the sum relative to the mode, mean and
 * variance, within the given tolerances. */
struct MethodTol {
    double log_s, mean, var;
};

void expect_quadrature_matches_direct(double mu, double nu, MethodTol tol)
{
    using namespace velmar::cmp::detail;
    Params p = classify(nu * std::log(mu), nu);
    Norm n1, n2;
    Acc a1, a2;
    p.method = Method::direct;
    ASSERT_TRUE(full_sum(p, nullptr, &n1, &a1));
    p.method = Method::quadrature;
    ASSERT_TRUE(full_sum(p, nullptr, &n2, &a2));
    EXPECT_LE(std::fabs(n1.log_s - n2.log_s), tol.log_s) << mu << " " << nu;
    const double m1 = n1.origin + a1.s1 / a1.s0, m2 = n2.origin + a2.s1 / a2.s0;
    EXPECT_LE(rel(m2, m1), tol.mean) << mu << " " << nu;
    const double v1 = a1.s2 / a1.s0 - (a1.s1 / a1.s0) * (a1.s1 / a1.s0);
    const double v2 = a2.s2 / a2.s0 - (a2.s1 / a2.s0) * (a2.s1 / a2.s0);
    EXPECT_LE(rel(v2, v1), tol.var) << mu << " " << nu;
}

TEST(Methods, QuadratureMatchesDirectSums)
{
    for (double mu : {3e4, 1e5, 1e6, 1e7})
        for (double nu : {0.02, 0.1, 0.5, 1.0, 3.0, 20.0})
            if (nu * mu >= 100)
                expect_quadrature_matches_direct(mu, nu, MethodTol{1e-12, 1e-14, 1e-12});
}

/* nu near 1e-6 with nu mu below the quadrature's range: long direct sums,
 * finite, and the mean is the derivative of log Z in log lambda */
TEST(Methods, LongDirectSumsAtTinyNu)
{
    const double nu = 3e-6, L = 14.0 * nu, h = 1e-10;
    const cmp::Moments m = cmp::moments(L, nu);
    ASSERT_TRUE(std::isfinite(m.log_z));
    const double fd = (cmp::log_z(L + h, nu) - cmp::log_z(L - h, nu)) / (2.0 * h);
    EXPECT_LE(std::fabs(fd - m.mean) / m.mean, 1e-8);
    EXPECT_NEAR(m.var, m.mean / nu, 0.3 * m.var); /* about mu / nu */
}

/* The lower end of the quadrature's range, nu mu = 55, where the direct sums
 * are long (a standard deviation of sqrt(mu / nu) up to 1.3e5 terms) and
 * carry more rounding of their own. */
TEST(Methods, QuadratureMatchesDirectSumsFromNuMu55)
{
    for (double mu : {3e4, 1e5, 1e6})
        for (double nm : {55.5, 70.0}) {
            const double nu = nm / mu;
            ASSERT_TRUE(velmar::cmp::detail::classify(nu * std::log(mu), nu).method ==
                        velmar::cmp::detail::Method::quadrature) << mu << " " << nu;
            expect_quadrature_matches_direct(mu, nu, MethodTol{3e-12, 2e-13, 2e-12});
        }
}

TEST(Methods, LeadingTermsMatchQuadrature)
{
    using namespace velmar::cmp::detail;
    for (double nm : {1e14, 1e16, 1e17, 1e19})
        for (double nu : {0.5, 1.0, 7.0}) {
            Params p = classify(nu * std::log(nm / nu), nu);
            const LeadingMoments r = leading(p);
            Norm n;
            Acc s;
            p.method = Method::quadrature;
            ASSERT_TRUE(full_sum(p, nullptr, &n, &s));
            const double i = 1.0 / s.s0, m1 = s.s1 * i;
            EXPECT_LE(rel(r.log_z, n.t_a + n.log_s), 2e-14);
            EXPECT_LE(rel(r.mean, n.origin + m1), 1e-14);
            EXPECT_LE(rel(r.var, s.s2 * i - m1 * m1), 1e-12);
            EXPECT_LE(rel(r.mean_lf, n.lf_origin + s.t1 * i), 1e-14);
        }
}

TEST(Methods, EulerMaclaurinTailsMatchDirectSums)
{
    using namespace velmar::cmp::detail;
    for (double mu : {1e6, 1e8, 1e10})
        for (double nu : {0.3, 1.0, 4.0}) {
            const double L = nu * std::log(mu), sd = std::sqrt(mu / nu);
            if (sd > 2e5 || sd < 1e3) /* the tails use it from 1e3 on */
                continue;
            const double a = mode(classify(L, nu));
            for (double k : {-30.0, -5.0, -1.0, 0.0, 1.0, 5.0, 30.0}) {
                const int dir = k < 0 ? -1 : +1;
                const double y = std::floor(a + k * sd), n = dir > 0 ? y + 1 : y;
                const double em = em_side_log_sum(L, nu, a, n, dir);
                const double direct = term_diff(L, nu, a + 1, n - a) + side_log_sum(L, nu, n, dir, nullptr);
                /* both carry the rounding of L - nu log(a + 1) times n - a,
                 * a tilt of the law by an ulp of L; beyond it they agree */
                EXPECT_LE(std::fabs(em - direct), 1e-15 * std::fabs(L) * (std::fabs(n - a) + sd))
                    << mu << " " << nu << " " << k;
            }
        }
}

/* The quick one-sided sums of the quantile search, against long double
 * sums of the terms (lgammal), over laws with slowly varying terms: modes
 * 0 (lambda < 1, near-geometric) and some thousands, sides from every part
 * of the law, within the 1e-10 that the search allows them and well inside
 * it (a few 1e-13). */
TEST(Methods, QuickSideSumsMatchLongDoubleSums)
{
    using namespace velmar::cmp::detail;
    if (LDBL_MANT_DIG <= DBL_MANT_DIG)
        GTEST_SKIP() << "long double no wider than double";
    const double cases[][2] = {{std::log(0.999), 1e-6}, {std::log(0.9995), 1e-4},
                               {std::log(0.99), 1e-3},  {0.05 * std::log(3e3 - 9.5), 0.05},
                               {0.02 * std::log(1e3 - 24.5), 0.02}, {std::log(1.2), 0.02}};
    for (const auto &c : cases) {
        const double L = c[0], nu = c[1];
        const double a = mode(classify(L, nu));
        /* log t_j - log t_a for j < jmax, the sum reaching e^-60 of the mode */
        std::vector<long double> lt;
        const long double lf_a = lgammal((long double) a + 1);
        for (long double j = 0;; j += 1) {
            lt.push_back(j * L - nu * lgammal(j + 1) - (a * L - nu * lf_a));
            if (j > a && lt.back() < -100)
                break;
        }
        const std::size_t n = lt.size();
        /* counts where both sides hold more than e^-40 of the mode term */
        std::size_t first = 0, last = n - 1;
        while (lt[first] < -40)
            first++;
        while (lt[last] < -40)
            last--;
        for (double q : {0.0, 0.02, 0.1, 0.3, 0.5, 0.7, 0.9, 0.98}) {
            const double y = std::floor(first + q * (last - first));
            long double lo = 0, up = 0;
            for (std::size_t j = 0; j < n; j++)
                (j <= y ? lo : up) += expl(lt[j]);
            const double qlo = quick_side_log_sum(L, nu, a, y, -1);
            const double qup = quick_side_log_sum(L, nu, a, y + 1, +1);
            EXPECT_LE(std::fabs(qlo - (double) logl(lo)), 1e-12) << L << " " << nu << " " << y;
            EXPECT_LE(std::fabs(qup - (double) logl(up)), 1e-12) << L << " " << nu << " " << y;
        }
    }
}

/* Both tails from below the mode to past the median, where the lower tail
 * is summed first and the upper one is its complement while the lower is
 * below 1/2, against long double sums of the terms: laws of small nu whose
 * upper side is long, and narrower ones. */
TEST(Tails, FromTheModeToTheMedian)
{
    if (LDBL_MANT_DIG <= DBL_MANT_DIG)
        GTEST_SKIP() << "long double no wider than double";
    const double cases[][2] = {{1.0, 0.05}, {10.0, 0.05}, {1000.0, 0.05}, {100.0, 0.3},
                               {50.0, 1.0}, {8.5, 20.0}};
    for (const auto &c : cases) {
        const double mu = c[0], nu = c[1], L = nu * std::log(mu);
        const double lz = cmp::log_z(L, nu);
        const double a = std::floor(mu);
        std::vector<long double> lt;
        long double top = -1e300L;
        for (long double j = 0;; j += 1) {
            lt.push_back(j * L - nu * lgammal(j + 1));
            top = lt.back() > top ? lt.back() : top;
            if (j > a && lt.back() < top - 120)
                break;
        }
        long double total = 0;
        for (long double t : lt)
            total += expl(t - top);
        const double sd = std::sqrt(mu / nu);
        const double hi = a + 1.0 / (3.0 * nu) + sd;
        long double lo = 0;
        for (std::size_t j = 0; (double) j <= hi; j++) {
            lo += expl(lt[j] - top);
            if ((double) j + 2.0 < a)
                continue;
            const cmp::Tails got = cmp::log_tails((double) j, L, nu, lz);
            const double want_lo = (double) logl(lo / total);
            const double want_up = (double) logl((total - lo) / total);
            EXPECT_LE(std::fabs(got.log_lower - want_lo), 1e-11) << mu << " " << nu << " " << j;
            EXPECT_LE(std::fabs(got.log_upper - want_up), 1e-11) << mu << " " << nu << " " << j;
        }
    }
}

TEST(Law, TailsOfVeryWideLaws)
{
    /* standard deviations of 1e6 and 3e6: no direct sum within its cap in
     * the bulk */
    for (double nu : {1.0, 1.0 / 12}) {
        const double L = nu * std::log(1e12); /* mu = 1e12 */
        const double lz = cmp::log_z(L, nu);
        const cmp::Moments m = cmp::moments(L, nu);
        double prev = -inf;
        for (double k : {-38.0, -10.0, -1.0, 0.0, 0.5, 3.0, 37.0}) {
            const double y = std::floor(m.mean + k * std::sqrt(m.var));
            const cmp::Tails t = cmp::log_tails(y, L, nu, lz);
            ASSERT_TRUE(std::isfinite(t.log_lower) && std::isfinite(t.log_upper)) << nu << " " << k;
            EXPECT_LE(std::fabs(std::exp(t.log_lower) + std::exp(t.log_upper) - 1), 1e-13);
            EXPECT_GT(t.log_lower, prev);
            prev = t.log_lower;
        }
        /* about half the mass on either side of the mean */
        const cmp::Tails mid = cmp::log_tails(std::floor(m.mean), L, nu, lz);
        EXPECT_NEAR(std::exp(mid.log_lower), 0.5, 1e-3);
    }
}

/* ------------------------------------------------- pmf, tails, quantile */

struct LawCase {
    double lambda, nu;
};

void PrintTo(const LawCase &c, std::ostream *os)
{
    *os << "lambda " << c.lambda << ", nu " << c.nu;
}

class Law : public ::testing::TestWithParam<LawCase> {};

/* log P(Y = y) for y = lo .. hi from the array form */
std::vector<double> log_pmf_range(double lo, double hi, double L, double nu)
{
    const size_t n = (size_t) (hi - lo) + 1;
    std::vector<double> y(n), Ls(n, L), nus(n, nu), out(n);
    for (size_t i = 0; i < n; i++)
        y[i] = lo + (double) i;
    cmp::log_pmf(n, y.data(), Ls.data(), nus.data(), out.data());
    return out;
}

/* The support that matters, from the tails themselves: below lo and above
 * hi the law has less than e^-800. */
void support(double L, double nu, double lz, double *lo, double *hi)
{
    const double mode = std::floor(std::exp(L / nu));
    double step = 16;
    *hi = mode;
    while (cmp::log_tails(*hi, L, nu, lz).log_upper > -800) {
        *hi += step;
        step *= 2;
    }
    step = 16;
    *lo = mode;
    while (*lo > 0 && cmp::log_tails(*lo - 1, L, nu, lz).log_lower > -800) {
        *lo = std::fmax(0.0, *lo - step);
        step *= 2;
    }
}

TEST_P(Law, PmfSumsToOneAndTailsAreItsPartialSums)
{
    const double L = std::log(GetParam().lambda), nu = GetParam().nu;
    const double lz = cmp::log_z(L, nu);
    double lo, hi;
    support(L, nu, lz, &lo, &hi);
    std::vector<double> lp = log_pmf_range(lo, hi, L, nu);
    std::vector<double> p(lp.size());
    for (size_t i = 0; i < p.size(); i++)
        p[i] = std::exp(lp[i]);
    long double total = 0;
    for (size_t i = p.size(); i-- > 0;)
        total += p[i];
    EXPECT_LE(std::fabs((double) (total - 1)), 1e-12);

    /* the tails at some 300 points against the running sums of the pmf */
    long double cum = 0, upper = total;
    double prev_lower = -inf, worst_lower = 0, worst_upper = 0;
    const size_t step = p.size() > 300 ? p.size() / 300 : 1;
    for (size_t i = 0; i < p.size(); i++) {
        cum += p[i];
        upper -= p[i];
        if (i % step)
            continue;
        const cmp::Tails t = cmp::log_tails(lo + (double) i, L, nu, lz);
        ASSERT_GE(t.log_lower, prev_lower) << lo + i;
        ASSERT_LE(t.log_lower, 0.0);
        ASSERT_LE(t.log_upper, 0.0);
        prev_lower = t.log_lower;
        EXPECT_LE(std::fabs(std::exp(t.log_lower) + std::exp(t.log_upper) - 1), 1e-14) << lo + i;
        if (cum > 1e-3L * total)
            worst_lower = std::fmax(worst_lower, rel(std::exp(t.log_lower), (double) cum));
        if (upper > 1e-3L * total)
            worst_upper = std::fmax(worst_upper, rel(std::exp(t.log_upper), (double) upper));
    }
    EXPECT_LE(worst_lower, 1e-12);
    EXPECT_LE(worst_upper, 1e-12);
}

TEST_P(Law, FarTailsMatchSumsOfThePmf)
{
    const double L = std::log(GetParam().lambda), nu = GetParam().nu;
    const double lz = cmp::log_z(L, nu);
    /* y where the upper tail is about 1e-100, 1e-200, 1e-290 */
    for (double target : {-230.0, -460.0, -668.0}) {
        double y = std::floor(std::exp(L / nu)) + 1, step = 1;
        while (cmp::log_tails(y, L, nu, lz).log_upper > target) {
            y += step;
            step *= 2;
        }
        /* sum of the pmf beyond y, relative to its first term */
        std::vector<double> lp = log_pmf_range(y + 1, y + 1 + 4096, L, nu);
        long double s = 0;
        size_t i = 0;
        for (; i < lp.size() && lp[i] - lp[0] > -60; i++)
            s += expl((long double) (lp[i] - lp[0]));
        if (i == lp.size())
            continue; /* a tail too long for this check */
        const double want = lp[0] + (double) logl(s);
        const double got = cmp::log_tails(y, L, nu, lz).log_upper;
        EXPECT_LE(std::fabs(got - want), 1e-12 * std::fabs(want)) << y;
    }
    /* and the far lower tail where there is one */
    const double mode = std::floor(std::exp(L / nu));
    if (mode > 100) {
        double y = mode - 1, step = 1;
        while (y > 0 && cmp::log_tails(y, L, nu, lz).log_lower > -460) {
            y = std::fmax(0.0, y - step);
            step *= 2;
        }
        const double top = y, bottom = std::fmax(0.0, y - 4096);
        std::vector<double> lp = log_pmf_range(bottom, top, L, nu);
        long double s = 0;
        for (size_t i = lp.size(); i-- > 0 && lp[i] - lp.back() > -60;)
            s += expl((long double) (lp[i] - lp.back()));
        const double want = lp.back() + (double) logl(s);
        EXPECT_LE(std::fabs(cmp::log_tails(top, L, nu, lz).log_lower - want), 1e-12 * std::fabs(want));
    }
}

TEST_P(Law, QuantileInvertsTheTails)
{
    const double L = std::log(GetParam().lambda), nu = GetParam().nu;
    const double lz = cmp::log_z(L, nu);
    for (double p : {1e-300, 1e-12, 0.001, 0.1, 0.5, 0.77, 0.999, 1 - 1e-12}) {
        const double lp = std::log(p);
        const double q = cmp::quantile(lp, true, L, nu, lz);
        ASSERT_TRUE(std::isfinite(q)) << p;
        EXPECT_GE(cmp::log_tails(q, L, nu, lz).log_lower, lp - 1e-13) << p;
        if (q > 0) {
            EXPECT_LT(cmp::log_tails(q - 1, L, nu, lz).log_lower, lp) << p;
        }
        const double qu = cmp::quantile(lp, false, L, nu, lz);
        EXPECT_LE(cmp::log_tails(qu, L, nu, lz).log_upper, lp + 1e-13) << p;
        if (qu > 0) {
            EXPECT_GT(cmp::log_tails(qu - 1, L, nu, lz).log_upper, lp) << p;
        }
    }
}

/* The array form of the quantile settles wide laws from quick sums of the
 * tails: the same answers as quantile() from the array form's log Z, at p
 * in the bulk and in the tails, and at p equal to the tails themselves
 * (where the exact tails decide). */
TEST(QuantileArray, WideLawsAsTheExactSearch)
{
    const double cases[][2] = {{0.05 * std::log(1e4 - 9.5), 0.05}, {std::log(0.999), 1e-6},
                               {std::log(0.9995), 1e-4},           {std::log(1.2), 0.02},
                               {0.2 * std::log(3e3 - 2.0), 0.2},   {0.5 * std::log(1e3 - 0.5), 0.5}};
    for (const auto &c : cases) {
        const double L = c[0], nu = c[1];
        std::vector<double> lp;
        for (double p : {1e-300, 1e-12, 0.001, 0.1, 0.37, 0.5, 0.77, 0.999, 1 - 1e-9})
            lp.push_back(std::log(p));
        const double lz = cmp::log_z(L, nu);
        for (double p : {0.01, 0.5, 0.99}) {
            const double k = cmp::quantile(std::log(p), true, L, nu, lz);
            lp.push_back(cmp::log_tails(k, L, nu, lz).log_lower);
            lp.push_back(cmp::log_tails(k, L, nu, lz).log_upper);
        }
        const std::size_t n = lp.size();
        const std::vector<double> Ls(n, L), nus(n, nu);
        std::vector<double> lzs(n), q(n);
        cmp::log_z(n, Ls.data(), nus.data(), lzs.data());
        for (bool lower : {true, false}) {
            cmp::quantile(n, lp.data(), lower, Ls.data(), nus.data(), q.data());
            for (std::size_t i = 0; i < n; i++)
                EXPECT_EQ(q[i], cmp::quantile(lp[i], lower, L, nu, lzs[i]))
                    << "L " << L << " nu " << nu << " log p " << lp[i] << " lower " << lower;
        }
    }
}

/* The array forms take log j! from a table where the scalar forms step
 * through log j, so the two agree to rounding, not bit for bit. */
TEST_P(Law, ArrayFormsAgreeWithTheScalarForms)
{
    const double L = std::log(GetParam().lambda), nu = GetParam().nu;
    std::vector<double> y = {0, 1, 2, 5, 17, 100, 3000}, Ls(y.size(), L), nus(y.size(), nu);
    Ls[3] = L + 0.1; /* breaks the run of equal pairs */
    std::vector<double> out(y.size()), z(y.size());
    std::vector<cmp::Tails> tl(y.size());
    std::vector<cmp::Moments> mo(y.size());
    cmp::log_z(y.size(), Ls.data(), nus.data(), z.data());
    cmp::log_pmf(y.size(), y.data(), Ls.data(), nus.data(), out.data());
    cmp::log_tails(y.size(), y.data(), Ls.data(), nus.data(), tl.data());
    cmp::moments(y.size(), Ls.data(), nus.data(), mo.data());
    auto close = [](double a, double b, double scale) {
        return same(a, b) || std::fabs(a - b) <= 1e-13 * std::fmax(scale, std::fabs(b));
    };
    for (size_t i = 0; i < y.size(); i++) {
        const double lzi = cmp::log_z(Ls[i], nu);
        EXPECT_TRUE(close(z[i], lzi, 1.0)) << y[i];
        EXPECT_TRUE(close(out[i], cmp::log_pmf(y[i], Ls[i], nu, lzi),
                          std::fmax(std::fabs(lzi), std::fabs(y[i] * Ls[i])))) << y[i];
        const cmp::Tails t = cmp::log_tails(y[i], Ls[i], nu, lzi);
        EXPECT_TRUE(close(tl[i].log_lower, t.log_lower, 1e-2)) << y[i];
        EXPECT_TRUE(close(tl[i].log_upper, t.log_upper, 1e-2)) << y[i];
        const cmp::Moments m = cmp::moments(Ls[i], nu);
        EXPECT_TRUE(close(mo[i].mean, m.mean, 0.0)) << y[i];
        EXPECT_TRUE(close(mo[i].var, m.var, 0.0)) << y[i];
        EXPECT_TRUE(close(mo[i].var_lf, m.var_lf, 0.0)) << y[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Regimes, Law, ::testing::Values(
    LawCase{2.0, 1.0}, LawCase{0.05, 0.5}, LawCase{8.0, 2.0}, LawCase{1e-300, 1.0},
    LawCase{30.0, 0.3}, LawCase{1e6, 10.0}, LawCase{10.0, 50.0}, LawCase{0.6, 0.0},
    LawCase{1.0005, 2e-4}, LawCase{1.0058, 7.48e-4}, LawCase{3.0, 0.12},
    LawCase{1e7, 1.0}, LawCase{3162.2776601683795, 0.5}));

/* Strongly over-dispersed laws (small nu, means in the thousands) in their
 * bulk. */
TEST(Law, OverDispersedLawsInTheirBulk)
{
    /* dcmp(9466, 3, 0.12), high-precision value */
    const double L = std::log(3.0), lz = cmp::log_z(L, 0.12);
    EXPECT_LE(std::fabs(cmp::log_pmf(9466, L, 0.12, lz) - -6.5566812519389321), 1e-11);

    /* lambda = 1.0058, nu = 7.48e-4: no jump in the distribution function
     * around 2855, where the median is (its step is the pmf there) */
    const double L2 = std::log(1.0058), nu2 = 7.48e-4, lz2 = cmp::log_z(L2, nu2);
    EXPECT_LE(std::fabs(cmp::log_pmf(2855, L2, nu2, lz2) - -8.3960573787212205), 1e-12);
    for (double y = 2830; y < 2880; y++) {
        const double d = std::exp(cmp::log_tails(y, L2, nu2, lz2).log_lower) -
                         std::exp(cmp::log_tails(y - 1, L2, nu2, lz2).log_lower);
        ASSERT_LE(rel(d, std::exp(cmp::log_pmf(y, L2, nu2, lz2))), 1e-9) << y;
    }
}

/* ------------------------------------------------------------ mean solve */

TEST(MeanSolve, RoundTrip)
{
    for (double mean : {1e-8, 0.01, 0.5, 1.0, 3.3, 20.0, 1e3, 2e4, 1e6, 1e9})
        for (double nu : {0.0, 1e-3, 0.05, 0.5, 1.0, 2.0, 10.0, 50.0}) {
            const double L = cmp::log_lambda_for_mean(mean, nu);
            ASSERT_TRUE(std::isfinite(L)) << mean << " " << nu;
            EXPECT_LE(rel(cmp::moments(L, nu).mean, mean), 1e-13) << mean << " " << nu;
        }
    /* nu = Inf: means in (0, 1) only */
    EXPECT_LE(rel(cmp::moments(cmp::log_lambda_for_mean(0.3, inf), inf).mean, 0.3), 1e-15);
    EXPECT_TRUE(std::isnan(cmp::log_lambda_for_mean(1.5, inf)));
    EXPECT_EQ(cmp::log_lambda_for_mean(0.0, 1.0), -inf);
    EXPECT_TRUE(std::isnan(cmp::log_lambda_for_mean(-1.0, 1.0)));
    EXPECT_TRUE(std::isnan(cmp::log_lambda_for_mean(nan, 1.0)));
    EXPECT_TRUE(std::isnan(cmp::log_lambda_for_mean(2.0, -1.0)));
}

/* A table of log factorials shared by many evaluations gives the same
 * moments to rounding, in every regime and kind: sums inside the table,
 * sums that run past its end, and methods that do not read it. */
TEST(Moments, FromASharedTableOfLogFactorials)
{
    const cmp::LogFactorials tab(64), one(1);
    const double cases[][2] = {{2.0, 1.0}, {0.3, 0.4}, {3.0, 0.12}, {40.0, 2.5}, {1.0005, 2e-4},
                               {0.5, 0.0}, {1e-6, 3.0}, {30.0, 0.5}, {2e5, 1.0}, {1e20, 30.0},
                               {0.0, 1.0}, {2.0, inf}, {nan, 1.0}};
    for (const auto &c : cases) {
        const double L = std::log(c[0]), nu = c[1];
        const cmp::Moments a = cmp::moments(L, nu);
        for (const cmp::LogFactorials *t : {&tab, &one}) {
            const cmp::Moments b = cmp::moments(L, nu, *t);
            const double got[] = {b.log_z, b.mean, b.var, b.mean_lf, b.cov_ylf, b.var_lf,
                                  b.k3_yyy, b.k3_yyl, b.k3_yll};
            const double want[] = {a.log_z, a.mean, a.var, a.mean_lf, a.cov_ylf, a.var_lf,
                                   a.k3_yyy, a.k3_yyl, a.k3_yll};
            for (int k = 0; k < 9; k++) {
                if (std::isnan(want[k])) {
                    EXPECT_TRUE(std::isnan(got[k])) << c[0] << " " << nu << " " << k;
                    continue;
                }
                EXPECT_LE(std::fabs(got[k] - want[k]),
                          1e-12 * std::fmax(1.0, std::fabs(want[k])) + 1e-10 * std::fabs(a.var))
                    << c[0] << " " << nu << " moment " << k << " table " << t->size();
            }
            const double lz = cmp::log_z(L, nu, *t);
            EXPECT_TRUE(same(lz, a.log_z) || rel(lz, a.log_z) <= 1e-13) << c[0] << " " << nu;
        }
    }
    /* its entries: log j and log j! */
    for (std::size_t j = 1; j < tab.size(); j++) {
        EXPECT_LE(rel(tab.logj()[j], std::log((double) j)), 1e-16) << j;
        EXPECT_LE(rel(tab.lgf()[j] + tab.lgf_lo()[j], std::lgamma(j + 1.0)), 4e-16) << j;
    }
    EXPECT_EQ(tab.logj()[0], -inf);
    EXPECT_EQ(tab.lgf()[0], 0.0);
}

/* -------------------------------------------------------- special values */

TEST(Special, PointMassAtZero)
{
    for (double nu : {0.0, 0.5, 1.0, inf}) {
        EXPECT_EQ(cmp::log_z(-inf, nu), 0.0);
        const cmp::Moments m = cmp::moments(-inf, nu);
        EXPECT_EQ(m.mean, 0.0);
        EXPECT_EQ(m.var, 0.0);
        EXPECT_EQ(cmp::log_pmf(0, -inf, nu, 0.0), 0.0);
        EXPECT_EQ(cmp::log_pmf(1, -inf, nu, 0.0), -inf);
        EXPECT_EQ(cmp::log_tails(0, -inf, nu, 0.0).log_upper, -inf);
        EXPECT_EQ(cmp::quantile(std::log(0.5), true, -inf, nu, 0.0), 0.0);
    }
}

TEST(Special, MassOnZeroAndOneAtInfiniteNu)
{
    const double L = std::log(3.0), lz = cmp::log_z(L, inf);
    EXPECT_DOUBLE_EQ(lz, std::log(4.0));
    EXPECT_DOUBLE_EQ(cmp::moments(L, inf).mean, 0.75);
    EXPECT_DOUBLE_EQ(cmp::log_pmf(1, L, inf, lz), std::log(0.75));
    EXPECT_EQ(cmp::log_pmf(2, L, inf, lz), -inf);
    EXPECT_DOUBLE_EQ(cmp::log_tails(0, L, inf, lz).log_lower, std::log(0.25));
    EXPECT_EQ(cmp::quantile(std::log(0.5), true, L, inf, lz), 1.0);
    EXPECT_EQ(cmp::quantile(0.0, true, L, inf, lz), 1.0);
}

/* log P(Y = 1) = -log(1 + 1/lambda) and log P(Y > 0), the same, keep their
 * own accuracy where they are near 0 (large lambda), as log1p gives them. */
TEST(Special, InfiniteNuNearlyAllMassAtOne)
{
    for (double lam : {0.3, 7.0, 1e5, 1e20, 1e300}) {
        const double L = std::log(lam), lz = cmp::log_z(L, inf);
        const double want = -std::log1p(1.0 / lam);
        EXPECT_LE(rel(cmp::log_pmf(1, L, inf, lz), want), 1e-13) << lam;
        EXPECT_LE(rel(cmp::log_tails(0, L, inf, lz).log_upper, want), 1e-13) << lam;
        EXPECT_LE(rel(cmp::log_tails(0, L, inf, lz).log_lower, -std::log1p(lam)), 1e-13) << lam;
    }
}

/* One classification of a pair for every caller, from log lambda or from
 * lambda itself. */
TEST(Special, KindOfEachPair)
{
    using K = cmp::Kind;
    struct Case {
        double lambda, nu;
        K kind;
    };
    const Case cases[] = {
        {nan, 1.0, K::missing},     {1.0, nan, K::missing},   {-1.0, 1.0, K::invalid},
        {2.0, -0.5, K::invalid},    {1.0, 0.0, K::invalid},   {inf, 0.0, K::invalid},
        {0.0, 0.0, K::point0},      {0.0, 2.0, K::point0},    {0.0, inf, K::point0},
        {inf, 1.0, K::infinite},    {inf, inf, K::infinite},  {0.5, 0.0, K::geometric},
        {2.0, inf, K::bernoulli},   {1e-300, 1.0, K::general}, {3.0, 1e-4, K::general},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cmp::kind_of_rate(c.lambda, c.nu), c.kind) << c.lambda << " " << c.nu;
        if (!(c.lambda < 0)) {
            EXPECT_EQ(cmp::kind(std::log(c.lambda), c.nu), c.kind) << c.lambda << " " << c.nu;
        }
    }
}

TEST(Special, GeometricNeedsLambdaBelowOne)
{
    EXPECT_TRUE(std::isnan(cmp::log_z(0.0, 0.0)));
    EXPECT_TRUE(std::isnan(cmp::log_z(0.1, 0.0)));
    EXPECT_TRUE(std::isnan(cmp::moments(0.1, 0.0).mean));
    const double L = std::log(0.5);
    EXPECT_DOUBLE_EQ(cmp::log_tails(3, L, 0.0, cmp::log_z(L, 0.0)).log_upper, 4 * L);
}

TEST(Special, InvalidAndInfiniteArguments)
{
    const double bad[][2] = {{nan, 1.0}, {1.0, nan}, {1.0, -0.5}, {1.0, -inf}};
    for (const auto &b : bad) {
        EXPECT_TRUE(std::isnan(cmp::log_z(b[0], b[1])));
        EXPECT_TRUE(std::isnan(cmp::moments(b[0], b[1]).mean));
        EXPECT_TRUE(std::isnan(cmp::log_pmf(1, b[0], b[1], 1.0)));
        EXPECT_TRUE(std::isnan(cmp::log_tails(1, b[0], b[1], 1.0).log_lower));
        EXPECT_TRUE(std::isnan(cmp::quantile(-1, true, b[0], b[1], 1.0)));
    }
    EXPECT_EQ(cmp::log_z(inf, 1.0), inf);
    EXPECT_TRUE(std::isnan(cmp::moments(inf, 1.0).mean));
    /* arguments of the pmf and tails */
    const double L = std::log(2.0), lz = cmp::log_z(L, 1.0);
    EXPECT_EQ(cmp::log_pmf(-1, L, 1.0, lz), -inf);
    EXPECT_EQ(cmp::log_pmf(1.5, L, 1.0, lz), -inf);
    EXPECT_EQ(cmp::log_pmf(inf, L, 1.0, lz), -inf);
    EXPECT_TRUE(std::isnan(cmp::log_pmf(nan, L, 1.0, lz)));
    EXPECT_EQ(cmp::log_tails(-1, L, 1.0, lz).log_lower, -inf);
    EXPECT_EQ(cmp::log_tails(-1, L, 1.0, lz).log_upper, 0.0);
    EXPECT_EQ(cmp::log_tails(inf, L, 1.0, lz).log_upper, -inf);
    EXPECT_EQ(cmp::log_tails(2.5, L, 1.0, lz).log_lower, cmp::log_tails(2, L, 1.0, lz).log_lower);
    EXPECT_TRUE(std::isnan(cmp::quantile(0.1, true, L, 1.0, lz)));
    EXPECT_EQ(cmp::quantile(0.0, true, L, 1.0, lz), inf);
    EXPECT_EQ(cmp::quantile(-inf, true, L, 1.0, lz), 0.0);
    EXPECT_EQ(cmp::quantile(-inf, false, L, 1.0, lz), inf);
}

TEST(Special, ExtremeButFiniteParameters)
{
    /* finite results wherever log Z is a finite double */
    for (double lam : {1e-300, 1e-30, 1.0, 1e30, 1e300})
        for (double nu : {1e-6, 1e-3, 0.1, 1.0, 10.0, 100.0, 1e4}) {
            const double L = std::log(lam);
            const double lz = cmp::log_z(L, nu);
            if (std::isnan(lz))
                continue; /* no method within the tolerance: said so */
            if (!std::isfinite(lz))
                continue;
            const cmp::Moments m = cmp::moments(L, nu);
            EXPECT_TRUE(std::isfinite(m.mean) || m.mean == inf) << lam << " " << nu;
            EXPECT_GE(m.var, 0.0) << lam << " " << nu;
        }
    /* nu down to 1e-6 with lambda near 1: the direct sum is long but done */
    EXPECT_TRUE(std::isfinite(cmp::log_z(std::log(1.00001), 1e-6)));
}

TEST(Special, LawsWhoseLogZOverflows)
{
    /* nu mu beyond the largest double: log Z = +Inf, and every count a double
     * can hold lies below the bulk, so its lower tail is 0 (log -Inf) */
    struct Case { double lambda, nu; };
    for (const Case c : {Case{1e300, 0.5}, Case{1e10, 1e-3}}) {
        const double L = std::log(c.lambda), nu = c.nu;
        const double lz = cmp::log_z(L, nu);
        ASSERT_EQ(lz, inf) << c.lambda << " " << nu;
        EXPECT_EQ(cmp::log_pmf(5.0, L, nu, lz), -inf);
        for (double y : {0.0, 5.0, 1e15}) {
            const cmp::Tails t = cmp::log_tails(y, L, nu, lz);
            EXPECT_EQ(t.log_lower, -inf) << c.lambda << " " << nu << " " << y;
            EXPECT_EQ(t.log_upper, 0.0) << c.lambda << " " << nu << " " << y;
        }
        const double y[1] = {5.0};
        cmp::Tails out[1];
        cmp::log_tails(1, y, &L, &nu, out);
        EXPECT_EQ(out[0].log_lower, -inf);
        EXPECT_EQ(out[0].log_upper, 0.0);
    }
}

/* -------------------------------------------------------- log factorial */

TEST(LogFactorial, AgreesWithLgamma)
{
    using velmar::cmp::detail::lgamma_diff;
    using velmar::cmp::detail::log_factorial;
    for (double x = 0; x < 200; x += 0.37)
        EXPECT_LE(std::fabs(log_factorial(x) - std::lgamma(x + 1)),
                  4e-16 * std::fmax(1.0, std::fabs(std::lgamma(x + 1))) + 1e-14)
            << x;
    for (double x : {1e3, 1e6, 1e9, 1e12, 1e15, 1e100})
        EXPECT_LE(rel(log_factorial(x), std::lgamma(x + 1)), 4e-16) << x;
    /* differences of large arguments against sums of logarithms */
    for (double A : {20.0, 1e4, 1e8, 1e12})
        for (int s : {-5, 1, 3, 100}) {
            long double want = 0;
            if (s > 0)
                for (int i = 0; i < s; i++)
                    want += logl((long double) A + i);
            else
                for (int i = 1; i <= -s; i++)
                    want -= logl((long double) A - i);
            EXPECT_LE(std::fabs(lgamma_diff(A, s) - (double) want),
                      2e-15 * std::fabs((double) want)) << A << " " << s;
        }
}

} // namespace
