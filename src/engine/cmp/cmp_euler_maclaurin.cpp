/*
 *  The Euler-Maclaurin forms of the Conway-Maxwell-Poisson engine
 *  (cmp_sum.h), for sums whose terms vary slowly: the one-sided sums of the
 *  tails of wide laws, and the rest of a long upper side of a direct sum by
 *  Gregory's form of the formula.  Both take the integral of the smooth
 *  extension of the terms by panels of 10-point Gauss-Legendre, each panel
 *  as wide as the terms allow, and the end corrections from the slope and
 *  curvature of the log terms: the polygamma functions at large arguments.
 */
#include <cmath>
#include <limits>

#include "engine/cmp/cmp_sum.h"
#include "engine/cmp/cmp_lgamma.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

/* psi(z) and its first two derivatives for z >= 1000 (asymptotic series,
 * the terms left out below 1e-20) */
double digamma_large(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return std::log(z) - 0.5 * r - r2 * (1.0 / 12 - r2 * (1.0 / 120 - r2 / 252));
}

double trigamma_large(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return r + r2 * (0.5 + r * (1.0 / 6 - r2 / 30));
}

double tetragamma_large(double z)
{
    const double r = 1.0 / z, r2 = r * r;
    return -r2 * (1.0 + r * (1.0 + r * 0.5));
}

/* 10-point Gauss-Legendre rule on [-1, 1] */
const double gl_x[5] = {0.1488743389816312108848, 0.4333953941292471907993,
                        0.6794095682990244062343, 0.8650633666889845107321,
                        0.9739065285171717200779};
const double gl_w[5] = {0.2955242247147528701739, 0.2692667193099963550912,
                        0.2190863625159820439955, 0.1494513491505805931458,
                        0.0666713443086881375936};

/* Panel width: half the shorter of the two scales on which log f changes
 * by about one, from its slope and its curvature at x. */
double panel_width(double L, double nu, double x)
{
    const double z = x + 1.0;
    const double slope = std::fabs(L - nu * digamma_large(z));
    const double by_slope = 1.0 / std::fmax(slope, 1e-300);
    const double by_curvature = 1.0 / std::sqrt(nu * trigamma_large(z));
    return 0.5 * std::fmin(by_slope, by_curvature);
}

} // namespace

/* The rest of an upper side, sum_{x >= j + 1} g(x) for the weighted terms
 * g of Acc, where the terms vary slowly: Gregory's form of the
 * Euler-Maclaurin formula,
 *
 *     sum_{x >= n} g(x) = int_n^Inf g + (1/2 - D/12 + D^2/24 - 19 D^3/720
 *                         + 3 D^4/160 - ...) g(n),
 *
 * D the forward difference, taken from the terms at n, ..., n + 4 themselves
 * (no derivatives of the moment weights are needed), and the integral by
 * panels of Gauss-Legendre as in em_side_log_sum.  The first term left out,
 * 863/60480 D^5 g(n), is about eps^5 g(n) with eps the larger of |phi'| and
 * sqrt|phi''| of phi = log f at n, and the sum is at least g(n) / eps, so
 * eps <= 2^-10 keeps the rest below 2^-62 of the side (the weights k^p l^q
 * add about 3 / k to eps, below 2^-12 from k >= 2^14 on).  d and ell are
 * the log term and the log factorial (relative to the origin's) at j, the
 * last index summed; sum is the side's sum so far.  false where the terms
 * vary too fast. */
bool gregory_rest(double L, double nu, double a, double j, double d, double ell, double d_first,
                  double sum, Acc &rest)
{
    const double z = j + 2.0;
    const double p1 = L - nu * digamma_large(z), p2 = nu * trigamma_large(z);
    const double eps = 0.0009765625; /* 2^-10 */
    if (!(p1 < 0) || !(-p1 <= eps) || !(p2 <= eps * eps))
        return false;
    static const double c[5] = {965.0 / 1440, -462.0 / 1440, 336.0 / 1440, -146.0 / 1440,
                                27.0 / 1440};
    const double A = j + 1.0;
    Acc r = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++) {
        const double dx = i + 1.0;
        add_term(r, c[i] * std::exp(d + term_diff(L, nu, A, dx)), (j + dx) - a,
                 ell + lgamma_diff(A, dx));
    }
    /* the integral from n = j + 1: past the mode f falls at least
     * geometrically with the panel steps, so what is left is below f(x)
     * times a few widths */
    double x = j + 1.0;
    for (int panel = 0;; panel++) {
        if (panel > 100000)
            return false;
        /* log x! among the weights is analytic up to x = -1: panels no
         * longer than x / 4 keep that singularity far enough from each
         * panel for the 10-point rule */
        const double width = std::fmin(panel_width(L, nu, x), 0.25 * x);
        const double mid = x + 0.5 * width, hw = 0.5 * width;
        for (int i = 0; i < 5; i++) {
            for (int side = -1; side <= 1; side += 2) {
                const double xi = mid + side * hw * gl_x[i];
                const double w = hw * gl_w[i] * std::exp(d + term_diff(L, nu, A, xi - j));
                add_term(r, w, xi - a, ell + lgamma_diff(A, xi - j));
            }
        }
        x += width;
        const double edge = d + term_diff(L, nu, A, x - j);
        if (edge < d_first - 60.0 &&
            std::exp(edge) * 4.0 * panel_width(L, nu, x) <= tol * (sum + r.s0))
            break;
    }
    rest = r;
    return true;
}

double em_side_log_sum(double L, double nu, double a, double n, int dir)
{
    /* f(x) = exp(t_x - t_a) for real x, phi = log f */
    const double A = a + 1.0;
    auto phi = [&](double x) { return term_diff(L, nu, A, x - a); };
    const double z = n + 1.0;
    if (!(z >= 1000.0) || !(a >= 999.0))
        return nan;
    const double p1 = L - nu * digamma_large(z);
    const double p2 = -nu * trigamma_large(z), p3 = -nu * tetragamma_large(z);
    /* the end corrections need a slowly varying f */
    if (!(std::fabs(p1) <= 0.05) || !(std::fabs(p2) <= 1e-3))
        return nan;
    const double phi_n = phi(n);

    /* the integral of f / f(n) from n outwards, panel by panel */
    double x = n, integral = 0.0;
    for (int panel = 0;; panel++) {
        if (panel > 100000)
            return nan;
        const double width = panel_width(L, nu, x);
        const double c = x + dir * 0.5 * width, hw = 0.5 * width;
        double s = 0.0;
        for (int i = 0; i < 5; i++) {
            const double fa = std::exp(phi(c - hw * gl_x[i]) - phi_n);
            const double fb = std::exp(phi(c + hw * gl_x[i]) - phi_n);
            s += gl_w[i] * (fa + fb);
        }
        integral += hw * s;
        x += dir * width;
        if (dir < 0 && x < 0.5 * a)
            return nan; /* would reach the lower end of the support */
        /* past the mode f falls at least geometrically with the panel
         * steps, so what is left is below f(x) times a few widths */
        const double edge = phi(x) - phi_n;
        if (edge < -60.0 && std::exp(edge) * 4.0 * panel_width(L, nu, x) <= tol * integral)
            break;
    }
    /* Euler-Maclaurin: sum_{j >= n} f(j) = int_n^Inf f + f(n)/2 - f'(n)/12
     * + f'''(n)/720 - ..., from below the odd terms change sign; the first
     * term left out is below f(n) |phi'|^5 / 30240 */
    const double d1 = p1, d3 = p1 * p1 * p1 + 3.0 * p1 * p2 + p3;
    const double corr = 0.5 - dir * d1 / 12.0 + dir * d3 / 720.0;
    return phi_n + std::log(integral + corr);
}

} // namespace detail
} // namespace cmp
} // namespace velmar
