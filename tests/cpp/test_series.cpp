/*
 *  Conway-Maxwell-Poisson series: velmar_z_ln, velmar_zx_ln, velmar_z,
 *  velmar_mean and velmar_m2, on every case of tests/cases/series.tsv.
 *
 *  A case may fix the result's bits and the stop index exactly, give an
 *  independent truth with a tolerance, and ask for the result to match the
 *  reference partial sum of exactly the terms its stop index stands for.
 *  The truths do not share the routines' recurrences: closed forms and MPFR
 *  sums written into the table, or ("ref") a reference sum in long double
 *  whose terms come from lgamma directly,
 *      log t_j = x log j + j log(lambda) - nu lgamma(j + 1),
 *  added with compensation after factoring out the largest term.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "velmar.h"

namespace {

/* What a series routine leaves in its two cells. */
struct Cells {
    double value, stop;
};

Cells call(const std::string &routine, double lambda, double nu, double x)
{
    if (routine == "z_ln")
        velmar_z_ln(&lambda, &nu);
    else if (routine == "zx_ln")
        velmar_zx_ln(&lambda, &nu, &x);
    else if (routine == "z")
        velmar_z(&lambda, &nu);
    else if (routine == "mean")
        velmar_mean(&lambda, &nu);
    else if (routine == "m2")
        velmar_m2(&lambda, &nu);
    else
        ADD_FAILURE() << "unknown routine " << routine;
    return {lambda, nu};
}

Cells call(const cases::Row &c)
{
    return call(c.text("routine"), c.real("lambda"), c.real("nu"),
                c.has("x") ? c.real("x") : 0.0);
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

bool log_space(const std::string &routine)
{
    return routine == "z_ln" || routine == "zx_ln";
}

/* The reference value of the whole series for a routine. */
double reference(const std::string &routine, double lambda, double nu, double x)
{
    if (routine == "z_ln")
        return (double) ref_ln_full(lambda, nu, 0, 0);
    if (routine == "zx_ln")
        return (double) ref_ln_full(lambda, nu, x, 1);
    if (routine == "z")
        return (double) std::exp(ref_ln_full(lambda, nu, 0, 0));
    return (double) ref_moment_full(lambda, nu, routine == "mean" ? 1 : 2);
}

/* The reference partial sum of the terms a stop index stands for: terms 0
 * (1 for log Zx) to the index in log space, 9999 at the cap of 10000; terms
 * 0 to the index for Z, 999 at its cap; for the moments the estimate at
 * index j is built from terms 0 to j - 2, 997 at the cap. */
double partial_reference(const std::string &routine, double lambda, double nu, double x,
                         double stop)
{
    if (routine == "z_ln")
        return (double) ref_ln(lambda, nu, 0, 0, stop == 10000 ? 9999 : (long) stop);
    if (routine == "zx_ln")
        return (double) ref_ln(lambda, nu, x, 1, stop == 10000 ? 9999 : (long) stop);
    if (routine == "z")
        return (double) std::exp(ref_ln(lambda, nu, 0, 0, stop == 1000 ? 999 : (long) stop));
    long last = stop == 1000 ? 997 : (long) stop - 2;
    return (double) ref_moment(lambda, nu, routine == "mean" ? 1 : 2, last);
}

const std::vector<cases::Row> &table()
{
    static const std::vector<cases::Row> rows = cases::read("series.tsv");
    return rows;
}

class SeriesTable : public ::testing::TestWithParam<cases::Row> {};

TEST_P(SeriesTable, Cells)
{
    const cases::Row &c = GetParam();
    const std::string routine = c.text("routine");
    const double lambda = c.real("lambda"), nu = c.real("nu"), x = c.has("x") ? c.real("x") : 0.0;
    const Cells got = call(c);

    if (c.has("value")) {
        EXPECT_TRUE(same(got.value, c.real("value")))
            << "value " << got.value << ", want " << c.text("value");
    }
    if (c.has("stop")) {
        EXPECT_EQ(got.stop, c.real("stop"));
    }
    if (c.has("truth")) {
        const double truth = c.text("truth") == "ref" ? reference(routine, lambda, nu, x)
                                                      : c.real("truth");
        const double tol = log_space(routine) ? c.real("tol") : c.real("tol") * std::fabs(truth);
        EXPECT_NEAR(got.value, truth, tol) << "against the truth " << c.text("truth");
    }
    if (c.has("partial")) {
        const double cap = log_space(routine) ? 10000 : 1000;
        ASSERT_GE(got.stop, routine == "mean" || routine == "m2" ? 3 : 2);
        ASSERT_LE(got.stop, cap);
        ASSERT_GT(lambda, 0);
        const double part = partial_reference(routine, lambda, nu, x, got.stop);
        const double scale = log_space(routine) ? std::max(1.0, std::fabs(got.value)) : std::fabs(part);
        EXPECT_NEAR(got.value, part, c.real("partial") * scale) << "against the partial sum";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SeriesTable, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<cases::Row> &info) {
                             return info.param.name();
                         });

/* x = 0 hands the whole call to log Z: the same two cells, on every input
 * of the table's log Z cases. */
TEST(SeriesZxLn, ZeroWeightIsLogZ)
{
    int n = 0;
    for (const cases::Row &c : cases::select(table(), "routine", {"z_ln"})) {
        Cells z = call("z_ln", c.real("lambda"), c.real("nu"), 0.0);
        Cells zx = call("zx_ln", c.real("lambda"), c.real("nu"), 0.0);
        EXPECT_TRUE(same(zx.value, z.value)) << c.name();
        EXPECT_TRUE(same(zx.stop, z.stop)) << c.name();
        n++;
    }
    EXPECT_GT(n, 0);
}

/* In the asymptotic branch log Zx is log Z plus x times the log of the
 * asymptotic mean lambda^(1/nu) - (nu - 1)/(2 nu). */
TEST(SeriesCap, LogZxAsymptoticIsLogZPlusXLogMean)
{
    const double cases_[][2] = {{100.0, 0.5}, {10.0, 0.2}};
    for (const auto &p : cases_) {
        const double lam = p[0], nu = p[1];
        const double lm = std::log(std::pow(lam, 1.0 / nu) - (nu - 1.0) * 0.5 / nu);
        Cells z = call("z_ln", lam, nu, 0), x1 = call("zx_ln", lam, nu, 1.0),
              x2 = call("zx_ln", lam, nu, 2.0);
        const double eps = std::numeric_limits<double>::epsilon();
        EXPECT_NEAR(x1.value - z.value, lm, 4 * eps * x1.value) << lam << ", " << nu;
        EXPECT_NEAR(x2.value - x1.value, lm, 4 * eps * x2.value) << lam << ", " << nu;
    }
}

} // namespace
