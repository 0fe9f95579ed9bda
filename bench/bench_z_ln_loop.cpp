// The C++ baseline for the R benchmark bench_z_ln.R: velmar_z_ln over the
// same 10^5 (lambda, nu) pairs, in a plain loop.  The pairs come from the
// Park-Miller generator (multiplier 16807, modulus 2^31 - 1, seed 20240601),
// whose products stay below 2^53 and so are exact in double arithmetic: the
// R script computes the very same doubles.  lambda is log-uniform on
// [0.5, 20] and nu uniform on [0.3, 3].
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "velmar.h"

namespace {

const int n_inputs = 100000;

struct inputs {
    std::vector<double> lambda, nu;
};

inputs make_inputs()
{
    const double m = 2147483647.0, a = 16807.0;
    double s = 20240601.0;
    inputs in;
    in.lambda.resize(n_inputs);
    in.nu.resize(n_inputs);
    for (int i = 0; i < n_inputs; i++) {
        s = std::fmod(a * s, m);
        double u1 = s / m;
        s = std::fmod(a * s, m);
        double u2 = s / m;
        in.lambda[i] = std::exp(std::log(0.5) + u1 * (std::log(20.0) - std::log(0.5)));
        in.nu[i] = 0.3 + 2.7 * u2;
    }
    return in;
}

void BM_z_ln_loop(benchmark::State &state)
{
    const inputs in = make_inputs();
    std::vector<double> value(n_inputs), stop(n_inputs);
    for (auto _ : state) {
        for (int i = 0; i < n_inputs; i++) {
            double l = in.lambda[i], v = in.nu[i];
            velmar_z_ln(&l, &v);
            value[i] = l;
            stop[i] = v;
        }
        benchmark::DoNotOptimize(value.data());
        benchmark::DoNotOptimize(stop.data());
        benchmark::ClobberMemory();
    }
    double sl = 0, sv = 0;
    for (int i = 0; i < n_inputs; i++) {
        sl += in.lambda[i];
        sv += value[i];
    }
    state.counters["sum_lambda"] = sl;
    state.counters["sum_log_z"] = sv;
    state.SetItemsProcessed(state.iterations() * n_inputs);
}

} // namespace

BENCHMARK(BM_z_ln_loop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
