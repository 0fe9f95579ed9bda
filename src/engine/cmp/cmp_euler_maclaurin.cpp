/*
 *  The Euler-Maclaurin forms of the Conway-Maxwell-Poisson engine
 *  (cmp_sum.h), for sums whose terms vary slowly: the one-sided sums of the
 *  tails of wide laws, and the rest of a long upper side of a direct sum by
 *  Gregory's form of the formula, and the quick one-sided sums of any law
 *  whose terms vary slowly, which the quantile search looks at first.  All
 *  take the integral of the smooth extension of the terms by panels of
 *  10-point Gauss-Legendre, each panel as wide as the terms allow, and the
 *  end corrections from the slope and curvature of the log terms: the
 *  polygamma functions (at large arguments, or shifted up to them).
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

/* log j for j = 1..64 (log_small[j - 1]) to the last place: the counts
 * below 64 of the quick sums, one by one, without a logarithm each */
const double log_small[64] = {
    0.0, 0.6931471805599453, 1.0986122886681098, 1.3862943611198906,
    1.6094379124341003, 1.791759469228055, 1.9459101490553132, 2.0794415416798357,
    2.1972245773362196, 2.302585092994046, 2.3978952727983707, 2.4849066497880004,
    2.5649493574615367, 2.6390573296152584, 2.70805020110221, 2.772588722239781,
    2.833213344056216, 2.8903717578961645, 2.9444389791664403, 2.995732273553991,
    3.044522437723423, 3.091042453358316, 3.1354942159291497, 3.1780538303479458,
    3.2188758248682006, 3.258096538021482, 3.295836866004329, 3.332204510175204,
    3.367295829986474, 3.4011973816621555, 3.4339872044851463, 3.4657359027997265,
    3.4965075614664802, 3.5263605246161616, 3.5553480614894135, 3.58351893845611,
    3.6109179126442243, 3.6375861597263857, 3.6635616461296463, 3.6888794541139363,
    3.713572066704308, 3.7376696182833684, 3.7612001156935624, 3.784189633918261,
    3.8066624897703196, 3.828641396489095, 3.8501476017100584, 3.871201010907891,
    3.8918202981106265, 3.912023005428146, 3.9318256327243257, 3.9512437185814275,
    3.970291913552122, 3.9889840465642745, 4.007333185232471, 4.02535169073515,
    4.04305126783455, 4.060443010546419, 4.07753744390572, 4.0943445622221,
    4.110873864173311, 4.127134385045092, 4.143134726391533, 4.1588830833596715};

double log_count(double j)
{
    return j <= 64.0 && j == std::floor(j) ? log_small[(int) j - 1] : std::log(j);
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

/* psi(z), psi'(z) and psi''(z) for z >= 1: the recurrence up past 20, then
 * the asymptotic series (the terms left out below 1e-15 there); for the end
 * corrections and the panel widths of quick_side_log_sum, which need no
 * more. */
void polygamma3(double z, double *p0, double *p1, double *p2)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (; z < 20.0; z += 1.0) {
        const double r = 1.0 / z;
        s0 += r;
        s1 += r * r;
        s2 += r * r * r;
    }
    const double r = 1.0 / z, r2 = r * r;
    *p0 = (std::log(z) - 0.5 * r - r2 * (1.0 / 12 - r2 * (1.0 / 120 - r2 * (1.0 / 252 - r2 / 240)))) - s0;
    *p1 = (r + r2 * (0.5 + r * (1.0 / 6 - r2 * (1.0 / 30 - r2 * (1.0 / 42 - r2 / 30))))) + s1;
    *p2 = (-r2 - r2 * r * (1.0 + r * (0.5 - r2 * (1.0 / 6 - r2 * (1.0 / 6 - r2 * 0.3))))) - 2.0 * s2;
}

/* The slope and curvature of log f, f(x) = exp(x L - nu log x!), at x >= 0. */
void log_term_slopes(double L, double nu, double x, double *p1, double *p2, double *p3)
{
    double q0, q1, q2;
    if (x >= 999.0) {
        q0 = digamma_large(x + 1.0);
        q1 = trigamma_large(x + 1.0);
        q2 = tetragamma_large(x + 1.0);
    } else {
        polygamma3(x + 1.0, &q0, &q1, &q2);
    }
    *p1 = L - nu * q0;
    *p2 = -nu * q1;
    *p3 = -nu * q2;
}

/* Panels of quick_side_log_sum: a 10-point rule is exact to the last place
 * of the double on an exponential that changes by e^8 over the panel and on
 * a normal curve over two standard deviations; no wider than keeps the pole
 * of log Gamma at x = -1 three half-widths from the panel's centre. */
double quick_width(double p1, double p2, double x, int dir)
{
    const double by_slope = 8.0 / std::fmax(std::fabs(p1), 1e-300);
    const double by_curvature = 2.0 / std::sqrt(std::fmax(-p2, 1e-300));
    const double by_pole = dir > 0 ? x + 1.0 : 0.5 * (x + 1.0);
    return std::fmin(std::fmin(by_slope, by_curvature), by_pole);
}

/* The end correction of the Euler-Maclaurin formula at a finite end e of a
 * sum from e upwards (lower = true: e is its lowest index) or downwards,
 * relative to f(e): 1/2 -+ D1/12 +- D3/720 -+ D5/30240 with Dk = f^(k) / f
 * from the derivatives p1, p2, p3 of phi = log f at e and p4, p5 from
 * their leading terms in 1 / z, z = e + 1 >= 65, and a bound on the terms
 * left out relative to f(e): g^7 / 1209600 with g = |p1| + 2 |p2|^(1/2) +
 * 2 |p3|^(1/3) the rate at which f changes there (the remainder of the
 * formula is 2 zeta(8) / (2 pi)^8 of the integral of |f^(8)|), and what
 * the leading terms of p4, p5 leave; false where g > 1/2, too fast a
 * change for the formula. */
bool end_correction(double p1, double p2, double p3, double nu, double z, bool lower, double *c,
                    double *err)
{
    const double g = std::fabs(p1) + 2.0 * std::sqrt(std::fabs(p2)) + 2.0 * std::cbrt(std::fabs(p3));
    if (!(g <= 0.5))
        return false;
    /* p4 and p5 from the leading terms of the polygamma functions */
    const double r = 1.0 / z, r3 = r * r * r;
    const double p4 = -nu * r3 * (2.0 + r * (3.0 + 2.0 * r));
    const double p5 = nu * r3 * r * (6.0 + r * (12.0 + 10.0 * r));
    const double q2 = p1 * p1;
    const double d3 = q2 * p1 + 3.0 * p1 * p2 + p3;
    const double d5 = q2 * q2 * p1 + 10.0 * q2 * p1 * p2 + 15.0 * p1 * p2 * p2 + 10.0 * q2 * p3 +
                      10.0 * p2 * p3 + 5.0 * p1 * p4 + p5;
    const double s = d3 / 720.0 - d5 / 30240.0;
    *c = lower ? 0.5 - p1 / 12.0 + s : 0.5 + p1 / 12.0 - s;
    const double g3 = g * g * g;
    *err = g3 * g3 * g / 1209600.0 + 100.0 * nu * r3 * r3 / 30240.0;
    return true;
}

/* log f(x) / f(a) of the terms for quick_side_log_sum, as term_diff() with
 * its constants taken once, and log1p(u) - u as the difference itself: its
 * error is then a unit in the last place of s (nu s ulp(1) in the log
 * term), well inside the quick sums' own. */
struct QuickPhi {
    double L, nu, a, A, c0, st_A, lf_a;
    QuickPhi(double L_, double nu_, double a_)
        : L(L_), nu(nu_), a(a_), A(a_ + 1.0), c0(L_ - nu_ * std::log(a_ + 1.0)),
          st_A(a_ + 1.0 >= 15.0 ? stirling_tail(a_ + 1.0) : 0.0),
          lf_a(a_ + 1.0 < 15.0 ? log_factorial(a_) : 0.0)
    {
    }
    double operator()(double x) const
    {
        const double s = x - a;
        if (A < 15.0 && x + 1.0 >= 15.0)
            return s * L - nu * (lgamma_large(x + 1.0) - lf_a);
        if (A < 15.0 || x + 1.0 < 15.0)
            return term_diff(L, nu, A, s);
        const double u = s / A, lp = std::log1p(u);
        return s * c0 - nu * ((A * (lp - u) + (s - 0.5) * lp) + (stirling_tail(x + 1.0) - st_A));
    }
};


} // namespace

double quick_side_log_sum(double L, double nu, double a, double n, int dir)
{
    /* phi(x) = log f(x) / f(a); the counts below `first`, where log x!
     * curves fast, term by term from phi(n) by the recurrence of the log
     * terms */
    const double first = 64.0;
    const QuickPhi phi(L, nu, a);
    if (!(n >= 0) || !(n < 4503599627370496.0))
        return nan;
    const double phi_n = phi(n);
    double total = 0.0; /* relative to f(n) */
    double x;           /* where the integral starts */
    if (n < first) {
        /* the counts n..first-1 (upwards) or n..0 (downwards) one by one */
        double d = 0.0, ed = 1.0, j = n; /* ed = exp(d), one exp a count */
        for (;;) {
            total += ed;
            if (dir < 0) {
                if (j == 0)
                    return phi_n + std::log(total);
                d += nu * log_count(j) - L;
                j -= 1.0;
                ed = std::exp(d);
            } else {
                const double lr = L - nu * log_count(j + 1.0);
                d += lr;
                j += 1.0;
                ed = std::exp(d);
                /* a falling run: the rest is below exp(d) / (1 - r) */
                if (lr < -0.05 && ed <= 1e-17 * total * -std::expm1(lr))
                    return phi_n + std::log(total);
                if (j >= first)
                    break;
            }
            if (!(std::fabs(d) < 700.0))
                return nan;
        }
        x = first;
    } else {
        x = n;
    }
    /* the integral from x outwards, panel by panel, with the correction at
     * its finite start */
    const double phi_x = x == n ? 0.0 : phi(x) - phi_n;
    double p1, p2, p3, corr, err;
    log_term_slopes(L, nu, x, &p1, &p2, &p3);
    if (!end_correction(p1, p2, p3, nu, x + 1.0, dir > 0, &corr, &err))
        return nan;
    const double f_x = std::exp(phi_x);
    double left_out = f_x * err;
    /* downwards the panels stop at first, where the terms are still slow
     * enough for the formula: the counts below it are summed one by one,
     * with the correction at that end */
    double integral = 0.0, stop_at = dir < 0 ? first : 0.0;
    bool reached = false;
    for (int panel = 0;; panel++) {
        if (panel > 10000)
            return nan;
        double width = quick_width(p1, p2, x, dir);
        if (dir < 0 && x - width <= stop_at) {
            width = x - stop_at;
            reached = true;
        }
        const double c = x + dir * 0.5 * width, hw = 0.5 * width;
        double s = 0.0;
        for (int i = 0; i < 5; i++) {
            const double fa = std::exp(phi(c - hw * gl_x[i]) - phi_n);
            const double fb = std::exp(phi(c + hw * gl_x[i]) - phi_n);
            s += gl_w[i] * (fa + fb);
        }
        integral += hw * s;
        x += dir * width;
        if (reached)
            break;
        log_term_slopes(L, nu, x, &p1, &p2, &p3);
        /* log-concave beyond the mode: what is left is below f(x) times the
         * next panel's width times a few */
        const double edge = phi(x) - phi_n;
        if (edge < -34.0 && std::exp(edge) * 4.0 * quick_width(p1, p2, x, dir) <= 1e-15 * integral)
            break;
        if (!(width > 0))
            return nan;
    }
    total += f_x * corr + integral;
    if (reached) {
        /* the end at first: its correction, and the counts below it */
        double c_end, err_end;
        log_term_slopes(L, nu, first, &p1, &p2, &p3);
        if (!end_correction(p1, p2, p3, nu, first + 1.0, true, &c_end, &err_end))
            return nan;
        const double d_end = phi(first) - phi_n;
        total += std::exp(d_end) * c_end;
        left_out += std::exp(d_end) * err_end;
        double d = d_end, j = first;
        while (j > 0) {
            d += nu * log_count(j) - L;
            j -= 1.0;
            total += std::exp(d);
        }
    }
    /* the ends' terms left out below 1e-13 of the side */
    if (!(left_out <= 1e-13 * total))
        return nan;
    return phi_n + std::log(total);
}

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
