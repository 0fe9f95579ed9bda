/*
 *  velmar: exact numerics for count-data models.
 *
 *  The one public header.  Every routine has C linkage and is safe to call
 *  from any thread at any time: nothing is kept between calls.
 *
 *  Entry routines take only pointers into the caller's storage (the layout R's
 *  .C interface hands over) and write their results back into it:
 *
 *    velmar_z_ln, velmar_zx_ln, velmar_z, velmar_mean, velmar_m2
 *        read lambda from the first cell and nu from the second, then
 *        overwrite the first with the result and the second with the stop
 *        index (where summation stopped; 0 for closed forms and asymptotics);
 *    jsd  writes the divergence to its last argument;
 *    gpp  writes n log-probabilities to out[0..n-1].
 *
 *  Value routines take and return plain values.  gppf returns a table from
 *  malloc that the caller releases with free.
 *
 *  No routine validates its arguments: lengths are trusted and out-of-domain
 *  reals follow IEEE arithmetic to infinities or NaN.
 */
#ifndef VELMAR_H
#define VELMAR_H

#if defined(__GNUC__) || defined(__clang__)
#define VELMAR_API __attribute__((visibility("default")))
#else
#define VELMAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* log(exp(a) + exp(b)) */
VELMAR_API double logsumexp(double a, double b);

/* Jensen-Shannon divergence (nats) of two log-probability vectors of length *n */
VELMAR_API void jsd(int *n, double *logp, double *logq, double *result);

/* Conway-Maxwell-Poisson series: log Z, log Zx (weights j^x), Z, E[Y], E[Y^2] */
VELMAR_API void velmar_z_ln(double *lambda, double *nu);
VELMAR_API void velmar_zx_ln(double *lambda, double *nu, double *x);
VELMAR_API void velmar_z(double *lambda, double *nu);
VELMAR_API void velmar_mean(double *lambda, double *nu);
VELMAR_API void velmar_m2(double *lambda, double *nu);

/* zero-truncated negative binomial summands (logarithmic at a = 0) */
VELMAR_API double gppf1(double a, double b);
VELMAR_API double gppfk(double k, double a, double b);
VELMAR_API double *gppf(int n, double theta, double a, double b);

/* compound Poisson log-probabilities log P(N = 0), ..., log P(N = n - 1) */
VELMAR_API void gpp(int *n, double *theta, double *a, double *b, double *out);

#ifdef __cplusplus
}
#endif

#endif /* VELMAR_H */
