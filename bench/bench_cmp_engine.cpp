/*
 *  The Conway-Maxwell-Poisson engine: the array forms on 1e5 distinct
 *  (lambda, nu) pairs with means from 2 to 20 and nu from 0.5 to 2 (the
 *  pairs of a regression), beside the Poisson log-probability of the same
 *  counts written the way a vectorised dpois would be; and the scalar forms
 *  in the hard regimes (large mu = lambda^(1/nu), nu near 0, strong
 *  under-dispersion).
 *
 *  Each array benchmark reports the time of one call on the whole batch and
 *  the counter ns_per_pair.
 */
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/cmp/cmp.h"

namespace {

namespace cmp = velmar::cmp;

struct Batch {
    std::vector<double> y, L, nu, mean;
};

/* pairs of a regression: means 2..20, nu 0.5..2, counts near each mean */
const Batch &batch()
{
    static const Batch b = [] {
        const size_t n = 100000;
        Batch r;
        std::mt19937_64 gen(42);
        std::uniform_real_distribution<double> um(2.0, 20.0), un(0.5, 2.0);
        for (size_t i = 0; i < n; i++) {
            const double m = um(gen), v = un(gen);
            r.mean.push_back(m);
            r.nu.push_back(v);
            r.L.push_back(cmp::log_lambda_for_mean(m, v));
            std::poisson_distribution<int> pd(m);
            r.y.push_back(pd(gen));
        }
        return r;
    }();
    return b;
}

void per_pair(benchmark::State &state, size_t n)
{
    state.counters["ns_per_pair"] = benchmark::Counter(
        (double) (n * state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_log_z_array(benchmark::State &state)
{
    const Batch &b = batch();
    std::vector<double> out(b.L.size());
    for (auto _ : state) {
        cmp::log_z(b.L.size(), b.L.data(), b.nu.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    per_pair(state, b.L.size());
}

void BM_log_pmf_array(benchmark::State &state)
{
    const Batch &b = batch();
    std::vector<double> out(b.L.size());
    for (auto _ : state) {
        cmp::log_pmf(b.L.size(), b.y.data(), b.L.data(), b.nu.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    per_pair(state, b.L.size());
}

void BM_moments_array(benchmark::State &state)
{
    const Batch &b = batch();
    std::vector<cmp::Moments> out(b.L.size());
    for (auto _ : state) {
        cmp::moments(b.L.size(), b.L.data(), b.nu.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    per_pair(state, b.L.size());
}

/* the Poisson log-probability of the same counts, y log m - m - log y! */
void BM_poisson_log_pmf(benchmark::State &state)
{
    const Batch &b = batch();
    std::vector<double> out(b.L.size());
    for (auto _ : state) {
        for (size_t i = 0; i < b.y.size(); i++)
            out[i] = b.y[i] * std::log(b.mean[i]) - b.mean[i] - std::lgamma(b.y[i] + 1);
        benchmark::DoNotOptimize(out.data());
    }
    per_pair(state, b.L.size());
}

BENCHMARK(BM_log_z_array)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_log_pmf_array)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_moments_array)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_poisson_log_pmf)->Unit(benchmark::kMillisecond);

/* scalar forms: (lambda, nu) by regime */
struct Regime {
    const char *name;
    double lambda, nu;
};

const Regime regimes[] = {
    {"mean_10_nu_1", 10.0, 1.0},
    {"mu_1e4_nu_0.5", 100.0, 0.5},
    {"mu_1e6_nu_1", 1e6, 1.0},
    {"mu_1e8_nu_1_quadrature", 1e8, 1.0},
    {"mu_1e12_nu_1_quadrature", 1e12, 1.0},
    {"nu_2e-4_lambda_1.0005", 1.0005, 2e-4},
    {"nu_50_lambda_1e300", 1e300, 50.0},
    {"mean_9466_nu_0.12", 3.0, 0.12},
};

void BM_log_z(benchmark::State &state)
{
    const Regime &r = regimes[state.range(0)];
    state.SetLabel(r.name);
    const double L = std::log(r.lambda);
    for (auto _ : state)
        benchmark::DoNotOptimize(cmp::log_z(L, r.nu));
}

void BM_moments(benchmark::State &state)
{
    const Regime &r = regimes[state.range(0)];
    state.SetLabel(r.name);
    const double L = std::log(r.lambda);
    for (auto _ : state)
        benchmark::DoNotOptimize(cmp::moments(L, r.nu));
}

/* the upper tail some four standard deviations above the mean */
void BM_log_upper_tail(benchmark::State &state)
{
    const Regime &r = regimes[state.range(0)];
    state.SetLabel(r.name);
    const double L = std::log(r.lambda);
    const cmp::Moments m = cmp::moments(L, r.nu);
    const double y = std::floor(m.mean + 4 * std::sqrt(m.var));
    for (auto _ : state)
        benchmark::DoNotOptimize(cmp::log_tails(y, L, r.nu, m.log_z));
}

void BM_log_lambda_for_mean(benchmark::State &state)
{
    const Regime &r = regimes[state.range(0)];
    state.SetLabel(r.name);
    const double mean = cmp::moments(std::log(r.lambda), r.nu).mean;
    for (auto _ : state)
        benchmark::DoNotOptimize(cmp::log_lambda_for_mean(mean, r.nu));
}

BENCHMARK(BM_log_z)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_moments)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_log_upper_tail)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_log_lambda_for_mean)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
