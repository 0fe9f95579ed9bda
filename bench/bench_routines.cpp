/*
 *  Timings of the library's routines on representative inputs.
 *
 *  The series routines are timed in their regimes: quick convergence (a few
 *  tens of terms), long sums (thousands of terms for the log-space series,
 *  hundreds for the direct ones, whose cap is 999), and the iteration cap,
 *  where velmar_z_ln and velmar_zx_ln either switch to the asymptotic
 *  expansion or return the partial sum.  Every series benchmark reports the
 *  stop index of its input as the counter "stop", so the output shows which
 *  regime was measured.  jsd is timed at n = 10^3 and 10^6.
 *
 *  gpp is timed against the literal recursion in bench_gpp, not here.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "velmar.h"

namespace {

/* Inputs are read from volatile copies so that the compiler cannot fold
 * the calls, and results go to a volatile sink.  (DoNotOptimize on a
 * modifiable double is not used: with GCC, Google Benchmark 1.7 may pass it
 * through an integer register and change its value.) */

/* One call of a two-cell series routine; the cells are reset every
 * iteration because the routine overwrites them. */
void series(benchmark::State &state, void (*routine)(double *, double *),
            double lambda, double nu)
{
    volatile double lambda_in = lambda, nu_in = nu, sink = 0.0;
    double stop = 0.0;
    for (auto _ : state) {
        double l = lambda_in, v = nu_in;
        routine(&l, &v);
        sink = l;
        stop = v;
    }
    (void) sink;
    state.counters["stop"] = stop;
}

void series_x(benchmark::State &state, double lambda, double nu, double x)
{
    volatile double lambda_in = lambda, nu_in = nu, sink = 0.0;
    double stop = 0.0;
    for (auto _ : state) {
        double l = lambda_in, v = nu_in, w = x;
        velmar_zx_ln(&l, &v, &w);
        sink = l;
        stop = v;
    }
    (void) sink;
    state.counters["stop"] = stop;
}

/* log Z: Poisson (nu = 1, log Z = lambda) for quick and long sums;
 * lambda^(1/nu) = 10^4 > 10 at the cap takes the asymptotic value, and
 * lambda just below 1 with nu near 0 runs to the cap and keeps the sum. */
BENCHMARK_CAPTURE(series, z_ln/quick, velmar_z_ln, 2.0, 1.0);
BENCHMARK_CAPTURE(series, z_ln/thousands, velmar_z_ln, 3000.0, 1.0);
BENCHMARK_CAPTURE(series, z_ln/cap_asymptotic, velmar_z_ln, 100.0, 0.5);
BENCHMARK_CAPTURE(series, z_ln/cap_partial, velmar_z_ln, 1.0 - 1e-4, 1e-6);

BENCHMARK_CAPTURE(series_x, zx_ln/quick, 2.0, 1.0, 1.0);
BENCHMARK_CAPTURE(series_x, zx_ln/thousands, 3000.0, 1.0, 1.0);
BENCHMARK_CAPTURE(series_x, zx_ln/cap_asymptotic, 100.0, 0.5, 1.0);

/* Direct space: Z(500, 1) = e^500 is still finite; the caps are at 999. */
BENCHMARK_CAPTURE(series, z/quick, velmar_z, 2.0, 1.0);
BENCHMARK_CAPTURE(series, z/hundreds, velmar_z, 500.0, 1.0);
BENCHMARK_CAPTURE(series, z/cap, velmar_z, 0.99, 1e-3);

BENCHMARK_CAPTURE(series, mean/quick, velmar_mean, 2.0, 1.0);
BENCHMARK_CAPTURE(series, mean/hundreds, velmar_mean, 500.0, 1.0);
BENCHMARK_CAPTURE(series, mean/cap, velmar_mean, 1.0 - 1e-3, 1e-3);

BENCHMARK_CAPTURE(series, m2/quick, velmar_m2, 2.0, 1.0);
BENCHMARK_CAPTURE(series, m2/hundreds, velmar_m2, 500.0, 1.0);
BENCHMARK_CAPTURE(series, m2/cap, velmar_m2, 1.0 - 1e-3, 1e-3);

/* Two normalised log-probability vectors of length n: P proportional to
 * 1/(i + 1), Q geometric; every tenth outcome of Q has probability zero so
 * that the skipped-term path is exercised as well. */
void jsd_inputs(int n, std::vector<double> &logp, std::vector<double> &logq)
{
    logp.resize(n);
    logq.resize(n);
    double sp = 0.0, sq = 0.0;
    for (int i = 0; i < n; i++) {
        sp += 1.0 / (i + 1.0);
        if (i % 10 != 9)
            sq += std::exp(-5.0 * i / n);
    }
    for (int i = 0; i < n; i++) {
        logp[i] = -std::log(i + 1.0) - std::log(sp);
        logq[i] = (i % 10 != 9) ? -5.0 * i / n - std::log(sq) : -INFINITY;
    }
}

void bm_jsd(benchmark::State &state)
{
    int n = (int) state.range(0);
    std::vector<double> logp, logq;
    jsd_inputs(n, logp, logq);
    double result = 0.0;
    for (auto _ : state) {
        int nn = n;
        jsd(&nn, logp.data(), logq.data(), &result);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t) n);
}
BENCHMARK(bm_jsd)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void bm_logsumexp(benchmark::State &state)
{
    volatile double a = -1.25, b = -3.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(logsumexp(a, b));
    }
}
BENCHMARK(bm_logsumexp);

void bm_gppf1(benchmark::State &state)
{
    volatile double a = 0.5, b = 2.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gppf1(a, b));
    }
}
BENCHMARK(bm_gppf1);

void bm_gppfk(benchmark::State &state)
{
    volatile double k = 37.0, a = 0.5, b = 2.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gppfk(k, a, b));
    }
}
BENCHMARK(bm_gppfk);

/* The summand table gpp builds first: one log per entry. */
void bm_gppf(benchmark::State &state)
{
    int n = (int) state.range(0);
    for (auto _ : state) {
        double *table = gppf(n, 2.0, 0.5, 2.0);
        benchmark::DoNotOptimize(table);
        std::free(table);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t) n);
}
BENCHMARK(bm_gppf)->Arg(3000);

} // namespace

BENCHMARK_MAIN();
