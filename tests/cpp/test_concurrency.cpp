/*
 *  Every routine called from many threads at once, each thread with inputs
 *  of its own, must give the bits of the same calls made one after another:
 *  the routines keep nothing between calls and share nothing.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmar.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

const int n_threads = 16;
const int n_rounds = 3;

/* One call of every routine on inputs derived from the thread number t,
 * with all results (values and stop cells) appended to one vector. */
std::vector<double> run_all(int t)
{
    std::vector<double> r;
    const double s = 1.0 + 0.125 * t;

    r.push_back(logsumexp(s, -s));
    r.push_back(logsumexp(-inf, t % 2 ? -inf : s));

    /* series: a converging case, a capped one, and the special branches */
    const double series_in[][3] = {
        {s, 1.0, 1.0}, {0.5 * s, 1.5, 2.0}, {10.0 * s, 0.5, 3.0},
        {1.0 - 1e-4, 1e-6, 1.0}, {0.5, 0.0, 1.0 + t % 3}, {t % 2 ? nan : -s, 1.0, 0.0},
    };
    for (const auto &c : series_in) {
        void (*const two[])(double *, double *) = {velmar_z_ln, velmar_z, velmar_mean, velmar_m2};
        for (auto f : two) {
            double l = c[0], v = c[1];
            f(&l, &v);
            r.push_back(l);
            r.push_back(v);
        }
        double l = c[0], v = c[1], x = c[2];
        velmar_zx_ln(&l, &v, &x);
        r.push_back(l);
        r.push_back(v);
    }

    /* divergence of two vectors whose length and contents depend on t */
    int n = 50 + 7 * t;
    std::vector<double> lp(n), lq(n);
    for (int i = 0; i < n; i++) {
        lp[i] = -0.01 * (i + t) * s;
        lq[i] = i % 5 == 0 ? -inf : -0.02 * i;
    }
    double d = nan;
    jsd(&n, lp.data(), lq.data(), &d);
    r.push_back(d);

    /* summand law and compound probabilities */
    const double a = 0.25 * (t % 4), b = 0.5 + 0.1 * t, theta = 0.5 * s;
    r.push_back(gppf1(a, b));
    r.push_back(gppfk(3.0 + t, a, b));
    int m = 40 + 3 * t;
    double *table = gppf(m, theta, a, b);
    r.insert(r.end(), table, table + m);
    std::free(table);
    std::vector<double> out(m);
    double th = theta, aa = a, bb = b;
    gpp(&m, &th, &aa, &bb, out.data());
    r.insert(r.end(), out.begin(), out.end());
    return r;
}

bool same_bits(const std::vector<double> &x, const std::vector<double> &y)
{
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

} // namespace

TEST(Concurrency, EveryRoutineFromManyThreadsGivesTheSequentialBits)
{
    std::vector<std::vector<double>> want(n_threads);
    for (int t = 0; t < n_threads; t++)
        want[t] = run_all(t);

    /* the threads start together, so that their calls overlap */
    std::atomic<int> waiting(n_threads);
    std::vector<int> mismatches(n_threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < n_threads; t++)
        pool.emplace_back([t, &waiting, &mismatches, &want] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int k = 0; k < n_rounds; k++)
                if (!same_bits(run_all(t), want[t]))
                    mismatches[t]++;
        });
    for (auto &th : pool)
        th.join();

    for (int t = 0; t < n_threads; t++)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
