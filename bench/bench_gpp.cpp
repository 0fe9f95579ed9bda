/*
 *  gpp against the literal recursion (one logsumexp and one log j per term),
 *  at theta = 2, a = 0.5, b = 2 and n = 100, 1000, 3000, 10000.
 *
 *  Each benchmark reports the time of one call; the counter "n" carries the
 *  size, so that the two rows of the same n can be paired from the JSON
 *  output that make bench keeps (bench/report.R reads it).
 */
#include <vector>

#include <benchmark/benchmark.h>

#include "reference_gpp.h"
#include "velmar.h"

namespace {

const double theta = 2.0, a_shape = 0.5, b_scale = 2.0;

void BM_gpp(benchmark::State &state)
{
    int n = (int) state.range(0);
    double th = theta, a = a_shape, b = b_scale;
    std::vector<double> out((size_t) n);
    for (auto _ : state) {
        gpp(&n, &th, &a, &b, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["n"] = n;
}

void BM_gpp_literal(benchmark::State &state)
{
    int n = (int) state.range(0);
    std::vector<double> out((size_t) n);
    for (auto _ : state) {
        reference_gpp(n, theta, a_shape, b_scale, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["n"] = n;
}

BENCHMARK(BM_gpp)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gpp_literal)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
