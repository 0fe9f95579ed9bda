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

/* A law whose direct sum has millions of terms: mode 1e7, nu 5e-6. */
const double nu_wide = 5e-6;
const double L_wide = nu_wide * std::log(1e7);

TEST(Pause, LongDirectSumCallsItAndStopsWhereItSaysSo)
{
    const cmp::LogFactorials tab(4096);
    const cmp::Moments plain = cmp::moments(L_wide, nu_wide, tab);
    ASSERT_TRUE(std::isfinite(plain.log_z));

    Counting go{0, 1 << 30, false};
    const par::Pause pg = go.pause();
    const cmp::Moments with = cmp::moments(L_wide, nu_wide, tab, &pg);
    EXPECT_GT(go.calls, 10);
    EXPECT_EQ(with.log_z, plain.log_z);
    EXPECT_EQ(with.mean, plain.mean);

    Counting stop{0, 3, false};
    const par::Pause ps = stop.pause();
    EXPECT_TRUE(std::isnan(cmp::moments(L_wide, nu_wide, tab, &ps).log_z));
    EXPECT_EQ(stop.calls, 4);

    Counting thrower{0, 2, true};
    const par::Pause pt = thrower.pause();
    EXPECT_THROW(cmp::log_z(L_wide, nu_wide, tab, &pt), std::runtime_error);
    double out[2];
    const double L[2] = {L_wide, L_wide * (1 + 1e-9)}, nu[2] = {nu_wide, nu_wide};
    thrower.calls = 0;
    EXPECT_THROW(cmp::log_z(2, L, nu, out, &pt), std::runtime_error);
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
