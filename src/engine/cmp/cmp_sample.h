/*
 *  Random draws from the Conway-Maxwell-Poisson law (cmp.h), exact in every
 *  regime, from uniform and exponential draws that the caller supplies (the
 *  R bridge hands in R's generator, so that set.seed reproduces the draws).
 *
 *  The law is log-concave, and its terms are known up to the constant Z:
 *  draws come by rejection from an envelope of three pieces built from the
 *  terms alone, without log Z (cmp_sample.cpp).  Laws whose mode lies
 *  beyond 2^50 or whose envelope is wider than 2^40 are drawn by inversion
 *  of the quantile function instead, as the rest of the engine evaluates
 *  them there.
 */
#ifndef VELMAR_ENGINE_CMP_SAMPLE_H
#define VELMAR_ENGINE_CMP_SAMPLE_H

#include <cstddef>

#include "engine/cmp/cmp.h"

namespace velmar {
namespace cmp {

/* The caller's random numbers: uniform() on (0, 1) (either end excluded),
 * exponential() with mean 1. */
class Random {
public:
    virtual double uniform() = 0;
    virtual double exponential() = 0;

protected:
    ~Random() = default;
};

/* What a draw from one parameter pair needs, computed once for the pair. */
struct Sampler {
    enum class How { none, zero, geometric, bernoulli, envelope, inversion, point };
    How how;
    double L, nu;
    /* envelope: mode a; the flat piece on l < y < r, the geometric pieces
     * on y <= l and y >= r with log ratios ls (downwards) and lr (upwards),
     * their log heights g_l, g_r at l and r relative to the mode term, and
     * the masses of the three pieces relative to it; e_l, e_r those of the
     * geometric pieces' first counts l and r, which the envelope meets */
    double a, l, r, g_l, g_r, ls, lr;
    double m_c, m_r, m_l, m_all, e_l, e_r;
    /* inversion: log Z; point: the one count, in a */
    double log_z;
};

Sampler sampler(double log_lambda, double nu);

/* One draw; NaN where the pair has no law (kind() missing, invalid or
 * infinite) or where the quantile that inversion needs cannot be
 * evaluated. */
double draw(const Sampler &s, Random &rng);

/* n draws, one per parameter pair, the sampler set up once for a run of
 * equal consecutive pairs.  pause, where given, is called every few draws
 * (a draw by inversion costs some milliseconds): false ends the draws
 * there, the rest of out left as it was; it may also throw. */
void sample(std::size_t n, const double *log_lambda, const double *nu, double *out,
            Random &rng, const par::Pause *pause = nullptr);

} // namespace cmp
} // namespace velmar

#endif /* VELMAR_ENGINE_CMP_SAMPLE_H */
