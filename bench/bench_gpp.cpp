/*
 *  gpp against the literal recursion (one logsumexp and one log j per term),
 *  at theta = 2, a = 0.5, b = 2 and n = 100, 1000, 3000, 10000.
 *
 *  Each benchmark reports the time of one call; the counter "n" carries the
 *  size, so that the two rows of the same n can be paired from the JSON
 *  output (--benchmark_format=json).  With --ratio (our own flag, given
 *  before any benchmark flags) the console output is plain text followed by
 *  a table of literal / shipped time per n, from the same run.
 */
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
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

/* Collects the real time per iteration of every run, by name, for the ratio table. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns[r.benchmark_name()] = r.GetAdjustedRealTime()
                                         * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond)
                                         / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    bool ratio = argc > 1 && std::strcmp(argv[1], "--ratio") == 0;
    if (ratio) {
        argv[1] = argv[0];
        argc--;
        argv++;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!ratio) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        RatioReporter rep;
        benchmark::RunSpecifiedBenchmarks(&rep);
        std::printf("\n%8s %14s %14s %8s\n", "n", "gpp (ms)", "literal (ms)", "ratio");
        for (int n : {100, 1000, 3000, 10000}) {
            std::string k = "/" + std::to_string(n);
            auto f = rep.ns.find("BM_gpp" + k), l = rep.ns.find("BM_gpp_literal" + k);
            if (f != rep.ns.end() && l != rep.ns.end())
                std::printf("%8d %14.4f %14.4f %8.2f\n", n, f->second / 1e6, l->second / 1e6,
                            l->second / f->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
