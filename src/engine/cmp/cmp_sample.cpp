/*
 *  Exact random draws from the Conway-Maxwell-Poisson law (cmp_sample.h).
 *
 *  Special kinds first: the point mass at 0 gives 0; nu = 0 is geometric,
 *  floor(E / -log lambda) for an exponential E; nu = Inf puts mass
 *  lambda / (1 + lambda) on 1.  No law (NaN, outside the domain, lambda =
 *  Inf): NaN.
 *
 *  Otherwise rejection from an envelope built from the terms
 *  f(y) = exp(y L - nu log y!) alone, with no need of Z.  The ratio
 *  f(y + 1) / f(y) = lambda / (y + 1)^nu falls with y, so with a the mode and
 *  any l < a < r,
 *
 *      f(y) <= f(a)                          for l < y < r,
 *      f(y) <= f(r) rho_r^(y - r),           rho_r = lambda / (r + 1)^nu, y >= r,
 *      f(y) <= f(l) rho_l^(l - y),           rho_l = l^nu / lambda,       y <= l,
 *
 *  three pieces of known mass: a uniform count, and two geometric tails, one
 *  of them cut at 0 (draws below 0 are rejected).  A draw y from the
 *  envelope is kept with probability f(y) / envelope(y), the log ratio from
 *  term_diff() (cmp_lgamma.h) accurate to a few units in the last place.
 *  This is the discrete counterpart of the tangent envelopes of adaptive
 *  rejection sampling (Gilks and Wild, 1992, Appl. Statist. 41, 337-348),
 *  with three fixed pieces as in the log-concave generators of Devroye
 *  (1987, Computing 39, 87-91); it takes the place of the Poisson (nu >= 1)
 *  and geometric (nu < 1) envelopes of Benson and Friel (2021, Bayesian
 *  Analysis 16, 905-931, "Bayesian inference, model selection and likelihood
 *  estimation using fast rejection sampling: the Conway-Maxwell-Poisson
 *  distribution"), whose acceptance rate falls as 1 / sqrt(nu) for large nu
 *  and near lambda = 1 for small nu, and whose Poisson draws would need a
 *  sampler of their own.
 *
 *  The ends are chosen for the envelope's mass: with d the log ratio of the
 *  first step away from the mode (-d for the side) and kappa = nu / (a + 1)
 *  the fall of the log ratio per step, the side's mass beyond the flat piece
 *  is about k + exp(phi(k)) / h(k) with phi(k) = -d k - kappa k^2 / 2 and
 *  h = d + kappa k; its minimum solves phi(k) + log(1 + kappa / h^2) = 0,
 *  taken here in a closed form close to it (best_end).  For a normal-like
 *  law (d = 0) that is k = 1.1 standard deviations and the acceptance rate
 *  is about 0.79; for a geometric-like one (kappa = 0) k = 0 and the
 *  envelope is the law itself.  Any ends give exact draws: the choice only
 *  sets the acceptance rate.  log j and log j! of small counts come from a
 *  table built once per batch.  The setup of a pair costs a few table
 *  look-ups, one exponential for the mode and two for each geometric piece,
 *  so that distinct pairs cost little more than one: below a mode of 4 the
 *  mode comes from comparisons with nu log j alone.  The geometric pieces
 *  draw their exponential numbers as -log u from the uniforms (exp_draw),
 *  the generic exponential only for nu = 0.
 *
 *  The upper piece starts at least one past the mode; where its mass is
 *  large beside the mode (small nu, where kappa changes along the side) its
 *  start is moved out by doubling while the envelope's mass falls by a
 *  hundredth or more.  Below a mode of 4 (and nu <= 2) the flat piece is
 *  0..a and there is no lower piece.  Over a grid of nu from 1e-6 to 100 and means from 1e-3 to 1e9
 *  the acceptance rate is above 0.53.
 *
 *  Laws whose mode lies beyond 2^50, or whose envelope holds more than 2^40
 *  times the mode term (a standard deviation beyond about 1e11), are drawn
 *  by inversion of quantile() (cmp.cpp), where counts are no longer all
 *  doubles and the engine's tails take the normal form; where such a law is
 *  narrower than the spacing of the doubles at its mode, every draw is the
 *  one count its quantiles from either end agree on.
 */
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/cmp/cmp_sample.h"
#include "boundary/exp_kernel.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double max_mode = 1125899906842624.0;   /* 2^50 */
const double max_mass = 1099511627776.0;      /* 2^40 */
const double max_count = 9007199254740992.0;  /* 2^53 */
const double fine_above = 33554432.0;         /* 2^25 */
/* log j and log j! for the counts below table_cap, in a table per batch
 * that starts at table_start entries */
const std::size_t table_start = 1024;
const std::size_t table_cap = 1u << 17;
/* Far more tries than any envelope here needs (acceptance above 0.3): a
 * draw that has not ended by then has met a NaN. */
const int max_tries = 100000;

/* floor(x) for 0 <= x < 2^63, by a conversion to a whole number rather
 * than the library's floor, which the generic x86-64 build does not have
 * as one instruction */
inline double floor_small(double x)
{
    return (double) (long long) x;
}

/* floor(x) for x >= 0, NaN and +Inf kept */
inline double floor_nonneg(double x)
{
    return x < 4503599627370496.0 ? floor_small(x) : std::floor(x);
}

/* exp(x) for x <= 0 (the heights of the pieces relative to the mode term),
 * by the inline exponential of exp_kernel.h above -708, where it holds */
inline double exp_height(double x)
{
    return x >= -708.0 ? kernel::exp_nonpos(x) : std::exp(x);
}

/* log j for j = 0..4 */
const double log_small[5] = {-std::numeric_limits<double>::infinity(), 0.0,
                             0.69314718055994530942, 1.09861228866810969140,
                             1.38629436111989061883};

/* The side's distance k >= 0 of the geometric piece from the mode, for log
 * ratio -d <= 0 at the first step and its fall kappa > 0 per step: the
 * minimum of the side's mass is at k sqrt(kappa) = 1.1 for d = 0 and falls
 * with t = d / sqrt(kappa) about as 1.1 / (1 + t + t^2), which keeps the
 * acceptance rate within 0.74 and 0.79 of the best for every t; sk is
 * sqrt(kappa), or one near it (one root serves both sides of the mode). */
double best_end(double d, double kappa, double sk)
{
    if (!(kappa > 0))
        return 0.0;
    const double k = 1.1 * sk / (kappa + d * sk + d * d);
    return k < 4503599627370496.0 ? floor_small(k + 0.5) : 0.0;
}

/* log j and log j! for j < n, log j! as a compensated running sum (hi + lo),
 * so that differences of two entries are accurate to their own last place;
 * one per batch of draws, grown on demand up to table_cap entries. */
struct Table {
    std::vector<double> logj, lgf, lgf_lo;
    double n = 0.0;
    Table()
    {
        logj.push_back(-std::numeric_limits<double>::infinity());
        lgf.push_back(0.0);
        lgf_lo.push_back(0.0);
        n = 1.0;
        reach(table_start);
    }
    /* whether j is in the table, after growing it to twice its length (or
     * j + 1) where j is below the cap */
    bool reach(double j) { return j < n || grow(j); }
    /* out of line, so that reach() stays a comparison where it is called */
    __attribute__((noinline)) bool grow(double j)
    {
        if (!(j < (double) table_cap))
            return false;
        const std::size_t len = (std::size_t) std::fmin((double) table_cap, std::fmax(2.0 * n, j + 1.0));
        double sum = lgf.back(), comp = lgf_lo.back();
        for (std::size_t k = logj.size(); k < len; k++) {
            const double lj = std::log((double) k);
            logj.push_back(lj);
            const double t = sum + lj;
            comp += std::fabs(sum) >= lj ? (sum - t) + lj : (lj - t) + sum;
            sum = t;
            lgf.push_back(sum);
            lgf_lo.push_back(comp);
        }
        n = (double) len;
        return j < n;
    }
};

/* log j, from the table where it reaches. */
inline double log_of(double j, Table *tab)
{
    return tab != nullptr && tab->reach(j) ? tab->logj[(long long) j] : std::log(j);
}

/* log f(y) / f(a) beyond the table, or where it has to grow. */
__attribute__((noinline)) double log_ratio_far(const Sampler &s, double y, Table *tab)
{
    if (tab != nullptr && tab->reach(y) && tab->reach(s.a)) {
        const long long i = (long long) y, j = (long long) s.a;
        return (y - s.a) * s.L - s.nu * ((tab->lgf[i] - tab->lgf[j]) + (tab->lgf_lo[i] - tab->lgf_lo[j]));
    }
    return detail::term_diff(s.L, s.nu, s.a + 1.0, y - s.a);
}

/* log f(y) / f(a), from the table where both reach. */
inline double log_ratio(const Sampler &s, double y, Table *tab)
{
    if (y == s.a)
        return 0.0;
    if (tab != nullptr && y < tab->n && s.a < tab->n) {
        const long long i = (long long) y, j = (long long) s.a;
        return (y - s.a) * s.L - s.nu * ((tab->lgf[i] - tab->lgf[j]) + (tab->lgf_lo[i] - tab->lgf_lo[j]));
    }
    return log_ratio_far(s, y, tab);
}

/* A uniform draw on (0, 1) with 53 bits where the envelope is wide enough
 * for the generator's own resolution (32 bits for R's default) to show. */
double fine_uniform(Random &rng, bool fine)
{
    const double u = rng.uniform();
    if (!fine)
        return u;
    return (floor_small(u * 134217728.0) + rng.uniform()) * 7.450580596923828125e-9; /* 2^27 */
}

/* An exponential draw as -log u, u refined by a second uniform below 2^-6,
 * where the generator's own resolution (32 bits for R's default) would cut
 * the far tail of the geometric pieces: one uniform and a logarithm in most
 * draws, cheaper than an exponential generator's own. */
double exp_draw(Random &rng)
{
    double u = rng.uniform();
    if (u < 0.015625)
        u = (floor_small(u * 134217728.0) + rng.uniform()) * 7.450580596923828125e-9; /* 2^27 */
    return -std::log(u);
}

Sampler no_sampler(Sampler::How how, double L, double nu)
{
    Sampler s = {how, L, nu, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nan};
    return s;
}

/* The sampler of a pair, written in place (a batch keeps one). */
void make_sampler(Sampler &s, double L, double nu, Table *tab)
{
    /* the general kind at once (0 < nu < Inf, L finite), the others by kind() */
    const bool general = nu > 0 && nu < std::numeric_limits<double>::infinity() &&
                         std::fabs(L) < std::numeric_limits<double>::infinity();
    switch (general ? Kind::general : kind(L, nu)) {
    case Kind::missing:
    case Kind::invalid:
    case Kind::infinite:
        s = no_sampler(Sampler::How::none, L, nu);
        return;
    case Kind::point0:
        s = no_sampler(Sampler::How::zero, L, nu);
        return;
    case Kind::geometric:
        s = no_sampler(Sampler::How::geometric, L, nu);
        return;
    case Kind::bernoulli:
        s = no_sampler(Sampler::How::bernoulli, L, nu);
        return;
    default: break;
    }
    /* field by field: a copy of a whole Sampler through the stack costs
     * more than the rest of a small mode's setup */
    s.how = Sampler::How::envelope;
    s.L = L;
    s.nu = nu;
    s.g_l = s.ls = s.m_l = s.e_l = 0.0;
    s.log_z = nan;
    /* the mode floor(mu), mu = lambda^(1/nu), checked against the ratios
     * of the terms on either side (mu itself is rounded) */
    double a, log_a = 0.0, log_a1 = 0.0;
    if (L < nu * log_small[4]) {
        /* a small mode: the last j <= 3 with lambda >= j^nu, without mu,
         * as the count of j = 1, 2, 3 with L >= nu log j */
        a = (double) ((L >= 0) + (L >= nu * log_small[2]) + (L >= nu * log_small[3]));
    } else {
        const double mu = std::exp(L / nu);
        a = floor_nonneg(mu);
        if (!(a < max_mode)) {
            s.how = Sampler::How::inversion;
            s.log_z = log_z(L, nu);
            /* a law narrower than the spacing of the doubles at its mode
             * (a standard deviation of sqrt(mu / nu) below 2^-60 of mu):
             * where the quantiles at e^-700 from either end are the same
             * count, so is every quantile between, and each draw is that
             * count (a uniform is still taken, so that the stream of draws
             * does not depend on it) */
            if (0.5 * (L / nu - std::log(nu)) < L / nu - 60 * 0.69314718055994530942) {
                const double q_lo = quantile(-700.0, true, L, nu, s.log_z);
                const double q_hi = quantile(-700.0, false, L, nu, s.log_z);
                if (q_lo == q_hi && std::isfinite(q_lo)) {
                    s.how = Sampler::How::point;
                    s.a = q_lo;
                }
            }
            return;
        }
        log_a = log_of(a, tab);
        log_a1 = log_of(a + 1.0, tab);
        if (a >= 1 && L - nu * log_a < 0) {
            a -= 1.0;
            log_a1 = log_a;
            log_a = log_of(a, tab);
        } else if (L - nu * log_a1 > 0) {
            a += 1.0;
            log_a = log_a1;
            log_a1 = log_of(a + 1.0, tab);
        }
    }
    if (a < 4) {
        log_a = log_small[(int) a];
        log_a1 = log_small[(int) a + 1];
    }
    const bool lower_piece = a >= 4 || (a >= 1 && nu > 2);
    const double sk = lower_piece ? std::sqrt(nu / (a + 0.5)) : 0.0;
    s.a = a;
    /* upper piece: from r = a + k on, k >= 1 (the flat piece holds the
     * mode, whose ratio to the next term may be far from the ratios
     * beyond), ratio rho_r < 1 */
    double r = a + 1.0;
    if (a >= 4) {
        const double d_r = -(L - nu * log_a1);
        const double k = best_end(d_r > 0 ? d_r : 0.0, nu / (a + 1.0), sk);
        r = a + (k > 1 ? k : 1.0);
    }
    const double lr = L - nu * log_of(r + 1.0, tab);
    s.r = r;
    s.lr = lr;
    s.g_r = log_ratio(s, r, tab);
    s.e_r = exp_height(s.g_r);
    s.m_r = s.e_r / -std::expm1(lr);
    /* a law whose upper side is long beside its mode (nu small: the fall
     * kappa of the log ratio changes along it) is far from normal there:
     * the end by doubling its distance while the upper mass falls by a
     * hundredth or more */
    const bool long_side = s.m_r > a + 8.0;
    for (double k = 2.0 * (r - a); long_side && k < max_mode; k *= 2.0) {
        const double r2 = a + k, lr2 = L - nu * log_of(r2 + 1.0, tab);
        const double g2 = log_ratio(s, r2, tab);
        const double e2 = exp_height(g2);
        const double m2 = e2 / -std::expm1(lr2);
        if (!((r2 - r) + m2 < 0.99 * s.m_r))
            break;
        r = r2;
        s.r = r2;
        s.lr = lr2;
        s.g_r = g2;
        s.e_r = e2;
        s.m_r = m2;
    }
    /* lower piece: up to l = a - k, k >= 1; none where a < 4 and nu <= 2,
     * whose flat piece reaches 0 at little cost to the acceptance rate */
    double l = -1.0;
    if (lower_piece) {
        const double d_l = -(nu * log_a - L);
        const double k = best_end(d_l > 0 ? d_l : 0.0, nu / a, sk);
        l = a - (k < 1 ? 1.0 : k);
        if (l < 0)
            l = 0.0;
        s.g_l = log_ratio(s, l, tab);
        s.e_l = exp_height(s.g_l);
        if (l == 0) {
            s.ls = -std::numeric_limits<double>::infinity();
            s.m_l = s.e_l;
        } else {
            s.ls = nu * log_of(l, tab) - L;
            s.m_l = s.e_l / -std::expm1(s.ls);
        }
    }
    s.l = l;
    s.m_c = r - l - 1.0;
    s.m_all = (s.m_c + s.m_r) + s.m_l;
    if (!(s.lr < 0) || !(s.m_all <= max_mass)) {
        s.how = Sampler::How::inversion;
        s.log_z = log_z(L, nu);
    }
}

double draw_with(const Sampler &s, Random &rng, Table *tab)
{
    switch (s.how) {
    case Sampler::How::none: return nan;
    case Sampler::How::zero: return 0.0;
    case Sampler::How::geometric: return std::floor(rng.exponential() / -s.L);
    case Sampler::How::bernoulli:
        return rng.uniform() < 1.0 / (1.0 + std::exp(-s.L)) ? 1.0 : 0.0;
    case Sampler::How::inversion:
        return quantile(std::log(rng.uniform()), true, s.L, s.nu, s.log_z);
    case Sampler::How::point:
        rng.uniform();
        return s.a;
    default: break;
    }
    const bool fine = s.m_all > fine_above;
    for (int t = 0; t < max_tries; t++) {
        const double v = fine_uniform(rng, fine) * s.m_all;
        double y, h, u = -1.0;
        if (v < s.m_c) {
            const double c = floor_small(v);
            y = s.l + 1.0 + c;
            h = 0.0;
            /* a narrow envelope leaves 28 bits and more of the uniform in
             * the fraction of v, independent of the count: the uniform of
             * the test */
            if (s.m_all <= 16.0)
                u = v - c;
        } else if (v < s.m_c + s.m_r) {
            /* the first count r, where the envelope is the term itself */
            if (v < s.m_c + s.e_r)
                return s.r;
            /* beyond it, the geometric piece from r + 1: k + 1 >= 1 steps
             * of the piece's ratio, whose mass beyond r is rho / (1 - rho)
             * times e_r, as the steps from r drawn given k >= 1 */
            const double k = 1.0 + floor_nonneg(exp_draw(rng) / -s.lr);
            y = s.r + k;
            h = s.g_r + k * s.lr;
        } else {
            if (v < s.m_c + s.m_r + s.e_l)
                return s.l;
            const double k = 1.0 + floor_nonneg(exp_draw(rng) / -s.ls);
            if (k > s.l)
                continue;
            y = s.l - k;
            h = s.g_l + k * s.ls;
        }
        if (!(y < max_count))
            continue;
        const double x = log_ratio(s, y, tab) - h;
        if (std::isnan(x))
            return nan;
        /* for x <= 0, 1 + x + x^2/2 + x^3/6 <= exp(x) <= 1 + x + x^2/2:
         * most draws are kept or refused without the exponential */
        if (!(u > 0))
            u = rng.uniform();
        const double q = 1.0 + x * (1.0 + 0.5 * x);
        if (u <= q + x * x * x * (1.0 / 6.0))
            return y;
        if (u > q && x <= 0)
            continue;
        if (u <= std::exp(x))
            return y;
    }
    return nan;
}

} // namespace

Sampler sampler(double log_lambda, double nu)
{
    Sampler s;
    make_sampler(s, log_lambda, nu, nullptr);
    return s;
}

double draw(const Sampler &s, Random &rng)
{
    return draw_with(s, rng, nullptr);
}

void sample(std::size_t n, const double *log_lambda, const double *nu, double *out,
            Random &rng, const par::Pause *pause)
{
    Table tab;
    Sampler s = no_sampler(Sampler::How::none, nan, nan);
    for (std::size_t i = 0; i < n; i++) {
        if (pause != nullptr && i % 16 == 15 && !(*pause)())
            return;
        if (i == 0 || !(log_lambda[i] == log_lambda[i - 1] && nu[i] == nu[i - 1]))
            make_sampler(s, log_lambda[i], nu[i], &tab);
        out[i] = draw_with(s, rng, &tab);
    }
}

} // namespace cmp
} // namespace velmar
