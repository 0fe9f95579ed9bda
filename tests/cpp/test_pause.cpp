/*
 *  The engine's pauses (parallel.h): the check a caller hands to the long
 *  loops, which the R bridge uses for interrupts and time limits.  It is
 *  called inside a long direct sum of the CMP law and between the draws and
 *  the blocks of a pass; returning false stops the work (a sum then fails,
 *  NaN), and an exception from it leaves the engine with nothing held.
 *  And the draws of a CMP law narrower than the spacing of the doubles at
 *  its mode, which are the one count its quantiles agree on.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_sample.h"
#include "engine/cmp/cmp_sum.h"
#include "engine/parallel.h"

namespace {

namespace cmp = velmar::cmp;
namespace par = velmar::par;

/* Counts its calls; after `allow` of them returns false, or throws. */
struct Counting {
    int calls = 0, allow = 0;
    bool throws = false;
    static bool check(void *self)
    {
        Counting *c = static_cast<Counting *>(self);
        if (++c->calls <= c->allow)
            return true;
        if (c->throws)
            throw std::runtime_error("stopped");
        return false;
    }
    par::Pause pause() { return par::Pause{check, this}; }
};

class Mt final : public cmp::Random {
public:
    explicit Mt(std::uint64_t seed) : g(seed) {}
    double uniform() override { return ((double) (g() >> 11) + 0.5) * 0x1p-53; }
    double exponential() override { return -std::log(uniform()); }

private:
    std::mt19937_64 g;
};

/* A law of millions of terms about its mode 1e7, nu 5e-6: the engine sums
 * it by the wide method; its direct sum, asked for here, is the long loop
 * that the pause must reach. */
const double nu_wide = 5e-6;
const double L_wide = nu_wide * std::log(1e7);

/* log Z by the direct sum, with the pause in its table */
bool direct_log_z(const cmp::LogFactorials &tab, const par::Pause *pause, double &log_z)
{
    cmp::detail::Params p = cmp::detail::classify(L_wide, nu_wide);
    p.method = cmp::detail::Method::direct;
    cmp::detail::LogTable lt{tab.logj(), tab.lgf(), tab.lgf_lo(), static_cast<double>(tab.size()), pause};
    cmp::detail::Norm norm;
    if (!cmp::detail::direct(p, &lt, &norm, nullptr))
        return false;
    log_z = norm.t_a + norm.log_s;
    return true;
}

TEST(Pause, LongDirectSumCallsItAndStopsWhereItSaysSo)
{
    const cmp::LogFactorials tab(4096);
    double plain = NAN;
    ASSERT_TRUE(direct_log_z(tab, nullptr, plain));
    /* the direct sum agrees with the engine's own method */
    EXPECT_NEAR(plain, cmp::log_z(L_wide, nu_wide), 1e-12 * std::fabs(plain));

    Counting go{0, 1 << 30, false};
    const par::Pause pg = go.pause();
    double with = NAN;
    ASSERT_TRUE(direct_log_z(tab, &pg, with));
    EXPECT_GT(go.calls, 10);
    EXPECT_EQ(with, plain);

    Counting stop{0, 3, false};
    const par::Pause ps = stop.pause();
    double stopped = NAN;
    EXPECT_FALSE(direct_log_z(tab, &ps, stopped));
    EXPECT_EQ(stop.calls, 4);

    Counting thrower{0, 2, true};
    const par::Pause pt = thrower.pause();
    double thrown = NAN;
    EXPECT_THROW(direct_log_z(tab, &pt, thrown), std::runtime_error);
}

TEST(Pause, BetweenTheBlocksOfAPassOnTheCallingThread)
{
    Counting c{0, 1 << 30, false};
    const par::Pause p = c.pause();
    std::vector<int> done(40, 0);
    EXPECT_TRUE(par::for_blocks(&p, done.size(), 1, [&](std::size_t b, int) { done[b] = 1; }));
    EXPECT_EQ(c.calls, 39);
    Counting s{0, 5, false};
    const par::Pause ps = s.pause();
    std::vector<int> some(40, 0);
    EXPECT_FALSE(par::for_blocks(&ps, some.size(), 1, [&](std::size_t b, int) { some[b] = 1; }));
    EXPECT_EQ(some[5], 1);
    EXPECT_EQ(some[6], 0);
}

TEST(Pause, DrawsStopWhereItSaysSo)
{
    std::vector<double> L(200, std::log(3.0)), nu(200, 1.0), out(200, -1.0);
    Counting c{0, 2, false};
    const par::Pause p = c.pause();
    Mt rng(1);
    cmp::sample(L.size(), L.data(), nu.data(), out.data(), rng, &p);
    EXPECT_GE(out[0], 0);
    EXPECT_EQ(out.back(), -1.0);
}

TEST(Sample, ALawNarrowerThanTheDoublesAtItsModeDrawsItsOneCount)
{
    const double L = std::log(std::numeric_limits<double>::max()), nu = 5.6;
    const double lz = cmp::log_z(L, nu);
    const double median = cmp::quantile(std::log(0.5), true, L, nu, lz);
    std::vector<double> Ls(50, L), nus(50, nu), out(50);
    Mt rng(2), twin(2);
    cmp::sample(out.size(), Ls.data(), nus.data(), out.data(), rng);
    for (double v : out)
        EXPECT_EQ(v, median);
    /* one uniform a draw, as inversion takes */
    for (int i = 0; i < 50; ++i)
        twin.uniform();
    EXPECT_EQ(rng.uniform(), twin.uniform());
}

} // namespace
