/*
 *  The Conway-Maxwell-Poisson law at a large mode in the deviance form
 *  (cmp_uniform.h): log W by the asymptotic series of the Gaussian
 *  integral in zeta, the tails by its incomplete moments with the midpoint
 *  Euler-Maclaurin correction at y + 1/2.
 *
 *  The fixed series below are those of zeta -> t with zeta^2 / 2 =
 *  (1 + t) log(1 + t) - t (t = zeta + zeta^2 / 6 - zeta^3 / 72 + ...):
 *  t'(zeta), log(1 + t) and (1 + t)^-j for j = 1, 3, 5, 7 (Stirling's
 *  series of stirlerr to 1/x^7, whose rest at x >= 100 is below 1e-20),
 *  each to zeta^32, from exact rational arithmetic.
 */
#include "boundary/fp_exact.h"

#include <cmath>

#include "engine/cmp/cmp_uniform.h"
#include "engine/deviance.h"

namespace velmar {
namespace cmp {
namespace detail {

namespace {

constexpr double t_prime[33] = {
    1,
    0.33333333333333331,
    -0.041666666666666664,
    0.014814814814814815,
    -0.0066550925925925927,
    0.0033509700176366842,
    -0.0018063593106995885,
    0.0010190084264158339,
    -0.00059382458656366348,
    0.00035458774827773455,
    -0.00021578673571872104,
    0.00013332603821858508,
    -8.3405784693011651e-05,
    5.2719231934798666e-05,
    -3.3615656080132858e-05,
    2.1595822418914311e-05,
    -1.3964270682488421e-05,
    9.0809944875408195e-06,
    -5.93504347404004e-06,
    3.8962515864630346e-06,
    -2.5680192785519966e-06,
    1.6986506050539954e-06,
    -1.1272375912795779e-06,
    7.5024647010263947e-07,
    -5.0067719599992779e-07,
    3.3494945196838575e-07,
    -2.2458583131180995e-07,
    1.5090061783299658e-07,
    -1.0158689698402645e-07,
    6.851127929956603e-08,
    -4.6281786613839703e-08,
    3.1313613323738657e-08,
    -2.1217166261068313e-08,
};
constexpr double log1p_t[33] = {
    0,
    1,
    -0.33333333333333331,
    0.15277777777777779,
    -0.079629629629629634,
    0.044502314814814814,
    -0.025984714873603761,
    0.01563563253233392,
    -0.0096168920242994324,
    0.0060145432529561177,
    -0.0038112980348919993,
    0.0024408779911439826,
    -0.0015769303446867841,
    0.0010262633205076071,
    -0.0006720616311561362,
    0.00044247306181462089,
    -0.00029267722472962746,
    0.00019438727605453933,
    -0.00012957426685274883,
    8.6650358052081276e-05,
    -5.8113607504413817e-05,
    3.9076684867439049e-05,
    -2.63380647472311e-05,
    1.7790345805079586e-05,
    -1.2040352739559977e-05,
    8.1635319824966129e-06,
    -5.5442032085673588e-06,
    3.7710949611072535e-06,
    -2.5687050390550955e-06,
    1.7520067268263412e-06,
    -1.1964453089157258e-06,
    8.1799405652800347e-07,
    -5.598551881378796e-07,
};
constexpr double inv1[33] = {
    1,
    -1,
    0.83333333333333337,
    -0.65277777777777779,
    0.49629629629629629,
    -0.37089120370370371,
    0.27413286302175194,
    -0.20108123438418576,
    0.14668332353517538,
    -0.10655516044504901,
    0.077152959802479687,
    -0.055718458213668484,
    0.040153410245926634,
    -0.028885492427341848,
    0.020748766754119453,
    -0.014885219275485546,
    0.010667060601789354,
    -0.0076369969137973122,
    0.0054631045677474253,
    -0.0039051488149507373,
    0.0027896658913781265,
    -0.0019916510923428075,
    0.0014211710104362943,
    -0.0010136158919764834,
    0.00072262585795770712,
    -0.00051497147797073832,
    0.00036685713218742095,
    -0.0002612568339464764,
    0.00018599727113276557,
    -0.00013238042370006457,
    9.4195080875298512e-05,
    -6.7008205906560282e-05,
    4.7657395625787137e-05,
};
constexpr double inv3[33] = {
    1,
    -3,
    5.5,
    -7.958333333333333,
    9.9888888888888889,
    -11.396006944444444,
    12.139065255731923,
    -12.278789338073192,
    11.928718400940623,
    -11.219492375441556,
    10.276213435550885,
    -9.2063189076919514,
    8.0948336781256298,
    -7.0042486565491293,
    5.9769392196812392,
    -5.0386948606559585,
    4.2024668269260541,
    -3.4718326258128767,
    2.8439411605054303,
    -2.3118680584160485,
    1.866405537649678,
    -1.4973583364197984,
    1.1944345169223474,
    -0.94781986953452635,
    0.74851554270470422,
    -0.58850567820387178,
    0.4608083476877386,
    -0.35945063136594263,
    0.27939800709878138,
    -0.21645953758233166,
    0.16718356327978409,
    -0.12875349365754296,
    0.09888955280377891,
};
constexpr double inv5[33] = {
    1,
    -5,
    14.166666666666666,
    -29.930555555555557,
    52.481481481481481,
    -80.743344907407405,
    112.69165196942974,
    -145.82088236239713,
    177.60319909856946,
    -205.84400592012975,
    228.89913928460911,
    -245.75972553683837,
    256.03286727263941,
    -259.8535945008644,
    257.76137860568434,
    -250.56766213602037,
    239.23262464178592,
    -224.76176220469995,
    208.12674685603622,
    -190.21070378897267,
    171.77535758378218,
    -153.44613169836106,
    135.7108719558037,
    -118.92806934432971,
    103.34100927099861,
    -89.094974791607186,
    76.255347441571161,
    -64.825101709865237,
    54.760738197515124,
    -45.986133497578862,
    38.404106178747988,
    -31.905721585607065,
    26.37750106699816,
};
constexpr double inv7[33] = {
    1,
    -7,
    26.833333333333332,
    -74.569444444444443,
    167.97407407407408,
    -325.41290509259261,
    562.13930041152264,
    -886.99263808513376,
    1300.2690672153635,
    -1793.1094598328204,
    2348.3497106363129,
    -2942.4952793678613,
    3548.3449834591365,
    -4137.7812399251598,
    4684.3250771081484,
    -5165.1802228544066,
    5562.6246787051341,
    -5864.7255361943853,
    6065.4404171470096,
    -6164.2234113231307,
    6165.2777230044521,
    -6076.5978275199668,
    5908.9282898138154,
    -5674.7415851080113,
    5387.3090819346089,
    -5059.9120043455432,
    4705.2153371525847,
    -4334.8086188753659,
    3958.9037330566412,
    -3586.1708407063197,
    3223.6887851835686,
    -2876.9847642776085,
    2550.1389042113233,
};

/* (1 - 2^(1-2k)) B_2k / (2k)!, k = 1..9: the midpoint Euler-Maclaurin
 * weights of f^(2k-1) */
constexpr double em_midpoint[9] = {
    0.041666666666666664,   -0.0012152777777777778,  3.2035383597883595e-05,
    -8.2026083002645507e-07, 2.0835982071876168e-08, -5.281609967721337e-10,
    1.3380902920268335e-11, -3.389576851489321e-13,  8.5859965498229474e-15,
};

constexpr int max_terms = 33;

/* 1 / k, k < max_terms (a product in place of a quotient on the
 * coefficients' chain) */
constexpr double inv_k[33] = {
    0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8,
    1.0 / 9, 1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14, 1.0 / 15, 1.0 / 16,
    1.0 / 17, 1.0 / 18, 1.0 / 19, 1.0 / 20, 1.0 / 21, 1.0 / 22, 1.0 / 23, 1.0 / 24,
    1.0 / 25, 1.0 / 26, 1.0 / 27, 1.0 / 28, 1.0 / 29, 1.0 / 30, 1.0 / 31, 1.0 / 32,
};
constexpr double ln_2pi = 1.837877066409345483560659472811;
constexpr double sqrt_half_pi = 1.253314137315500251207882642406;
constexpr double stop = 1e-17;

/* erfc(x) exp(x^2) for x >= 0: from erfc itself with x^2 split into its
 * rounded value and rest below 10, from the asymptotic series of the
 * scaled function (terms (2k - 1)!! / (2 x^2)^k, twenty of them below
 * 1e-22) beyond */
double erfcx(double x)
{
    if (x < 10) {
        /* x^2 = x2 + lo exactly, by Veltkamp's split of x into halves */
        const double x2 = x * x, c = 134217729.0 * x, hi = c - (c - x), xl = x - hi;
        const double lo = ((hi * hi - x2) + 2.0 * hi * xl) + xl * xl;
        return std::erfc(x) * std::exp(x2) * (1.0 + lo);
    }
    const double r = 1.0 / (2.0 * x * x);
    double term = 1.0, s = 1.0;
    for (int k = 1; k <= 20; k++) {
        term *= -(2 * k - 1) * r;
        s += term;
    }
    return s / (x * 1.772453850905516027298167483341);
}

/* x log(x / mu) + mu - x for x = mu + d with |d| / (2 mu + d) <= 0.3, by
 * Loader's series in v = d / (2 mu + d): d v + 2 x sum_j v^(2j+1) / (2j+1) */
double bd0_of(double d, double mu)
{
    const double v = d / (2.0 * mu + d), v2 = v * v;
    double s = d * v, ej = 2.0 * (mu + d) * v;
    for (int j = 1; j < 40; j++) {
        ej *= v2;
        const double s1 = s + ej / (2 * j + 1);
        if (s1 == s)
            break;
        s = s1;
    }
    return s;
}

/* psi(x + 1) - log x for x >= 100 by its asymptotic series */
double psi_shift(double x)
{
    const double r = 1.0 / x, r2 = r * r;
    return r * (0.5 - r * (1.0 / 12 - r2 * (1.0 / 120 - r2 * (1.0 / 252 - r2 / 240))));
}

/* h_i = -nu psi^(i-1)(z) for 2 <= i < n at z >= 100, psi^(m)(z) =
 * (-1)^(m+1) (m-1)! z^-m [1 + m/(2z) + m(m+1)/(12 z^2) - m..(m+3)/(720 z^4)
 * + m..(m+5)/(30240 z^6)] (three Bernoulli terms: rest below 1e-13 of
 * it) */
void log_f_derivatives(double nu, double z, int n, double *h)
{
    const double r = 1.0 / z, r2 = r * r;
    double f = -nu, rm = 1.0; /* -nu (-1)^(m+1) (m-1)!, z^-m */
    for (int i = 2; i < n; i++) {
        const double m = i - 1;
        rm *= r;
        const double c = 1.0 + r * (m / 2 + r * (m * (m + 1) / 12 *
                         (1.0 - r2 * ((m + 2) * (m + 3) / 60 *
                         (1.0 - r2 * (m + 4) * (m + 5) / 42)))));
        h[i] = f * rm * c;
        f *= -m;
    }
}

/* q's coefficients up to n - 1 */
void extend(Uniform &u, int n)
{
    if (n > max_terms)
        n = max_terms;
    const double nu = u.nu, r = 1.0 / u.mu, r2 = r * r;
    const double c1 = nu * r / 12, c3 = -nu * r * r2 / 360, c5 = nu * r * r2 * r2 / 1260,
                 c7 = -nu * r * r2 * r2 * r2 / 1680;
    for (int k = u.n; k < n; k++) {
        if (k == 0) {
            u.s[0] = 0;
            u.e[0] = 1;
            u.q[0] = 1;
            continue;
        }
        u.s[k] = -0.5 * nu * log1p_t[k] - (((c1 * inv1[k] + c3 * inv3[k]) + c5 * inv5[k]) + c7 * inv7[k]);
        u.ks[k] = k * u.s[k];
        /* e_k = (1/k) sum_j j s_j e_(k-j) and q_k = e_k + sum_j t'_j e_(k-j)
         * in one pass, two independent sums */
        double e = 0, q = 0;
        for (int j = 1; j <= k; j++) {
            e += u.ks[j] * u.e[k - j];
            q += t_prime[j] * u.e[k - j];
        }
        u.e[k] = e * inv_k[k];
        u.q[k] = u.e[k] + q;
    }
    if (n > u.n)
        u.n = n;
}

} // namespace

void uniform_law(double mu, double lm, double nu, Uniform *u, double mu_lo)
{
    u->ok = false;
    u->n = 0;
    if (!(mu >= 200 && mu <= 1e307 && nu > 0 && nu * mu >= 200 && mu >= 30 * nu))
        return;
    u->nu = nu;
    u->mu = mu;
    u->mu_lo = mu_lo;
    u->lm = lm;
    u->A = nu * mu;
    u->rA = 1.0 / std::sqrt(u->A);
    /* the even moments: sum_k q_k (k - 1)!! A^-(k/2), until a term below
     * 1e-17 of it follows one below 1e-13 (the terms fall fast from the
     * first few on; a coefficient near 0 by chance does not end it) */
    const double rA2 = 1.0 / u->A;
    double sum = 1.0, w = 1.0; /* (k - 1)!! A^(-k/2) */
    double last = 1.0;
    bool done = false;
    for (int k = 2; k < max_terms && !done; k += 2) {
        extend(*u, k + 1);
        w *= (k - 1) * rA2;
        const double term = u->q[k] * w;
        sum += term;
        done = std::fabs(term) <= stop * std::fabs(sum) && std::fabs(last) <= 1e-13 * std::fabs(sum);
        last = term;
    }
    if (!done || !(sum > 0))
        return;
    const double log_sum = std::log(sum);
    u->log_d = 0.5 * ln_2pi + log_sum;
    u->log_w = 0.5 * (1.0 - nu) * (lm + ln_2pi) - 0.5 * std::log(nu) -
               nu * deviance::stirlerr(mu) + log_sum;
    u->ok = true;
}

double uniform_log_pmf(const Uniform &u, double y)
{
    /* log dpois(y; mu + mu_lo) by Loader's form, its deviance from y - mu
     * less mu_lo near the mode */
    if (y == 0)
        return -u.nu * (u.mu + u.mu_lo) - u.log_w;
    const double d = (y - u.mu) - u.mu_lo;
    const double bd = std::fabs(d) <= 0.3 * (2.0 * u.mu + d) ? bd0_of(d, u.mu)
                                                            : deviance::bd0(y, u.mu + u.mu_lo);
    return u.nu * ((-0.5 * (ln_2pi + std::log(y)) - deviance::stirlerr(y)) - bd) - u.log_w;
}

bool uniform_tails(Uniform &u, double y, double *log_lower, double *log_upper)
{
    const double mu = u.mu, nu = u.nu;
    const double d = ((y - mu) - u.mu_lo) + 0.5; /* x_b - mu, x_b = y + 1/2 */
    const double t = d / mu;
    if (!(std::fabs(t) <= 0.65))
        return false;
    const double bd = bd0_of(d, mu);
    const double zeta = std::sqrt(2.0 * bd / mu);
    if (!(zeta <= 0.5))
        return false;
    const double x = mu + d;
    /* log f changes by h1 a count at x_b: the Euler-Maclaurin series needs
     * |h1| <= 1 */
    const double lp = std::log1p(t);
    const double h1 = -nu * (lp + psi_shift(x));
    if (!(std::fabs(h1) <= 1.0))
        return false;
    const bool upper = d >= 0;
    const double sg = upper ? 1.0 : -1.0;

    /* sum_k (sg)^k q_k A^(-k/2) e^(c^2/2) J_k(c), c = zeta sqrt(A), from
     * K_k = A^(-k/2) e^(c^2/2) J_k(c): K_0 = sqrt(pi/2) erfcx(c / sqrt 2),
     * K_1 = A^(-1/2), K_k = A^(-1/2) zeta^(k-1) + (k - 1) K_(k-2) / A */
    const double c = zeta / u.rA;
    const double rA2 = u.rA * u.rA;
    double km2 = sqrt_half_pi * erfcx(c * 0.70710678118654752440), km1 = u.rA;
    double sum = km2 + sg * u.q[1] * km1;
    double zp = 1.0; /* zeta^(k - 2) */
    double sgk = sg, last = sum;
    bool done = false;
    for (int k = 2; k < max_terms && !done; k++) {
        if (k >= u.n)
            extend(u, k + 2);
        zp *= zeta;
        const double kk = u.rA * zp + (k - 1) * rA2 * km2;
        sgk *= sg;
        const double term = sgk * u.q[k] * kk;
        sum += term;
        /* as for W: a term below 1e-17 of the sum after one below 1e-13 */
        done = std::fabs(term) <= stop * std::fabs(sum) && std::fabs(last) <= 1e-13 * std::fabs(sum);
        last = term;
        km2 = km1;
        km1 = kk;
    }
    if (!done)
        return false;

    /* the Euler-Maclaurin terms sum_m w_m f^(2m-1)(x_b) relative to f:
     * the complete Bell polynomials Y_j of the derivatives h_i of log f,
     * h_1 above and h_i = -nu psi^(i-1)(x_b + 1).  Their k-th term is
     * about 2 (s / 2 pi)^(2k) of the sum with s the larger of |h_1| and
     * sqrt|h_2| (one over the standard deviation): as many as bring that
     * below 1e-18. */
    double h[18], Y[18];
    h[1] = h1;
    const double scale = std::fmax(std::fabs(h1), std::sqrt(nu / x)) * 0.15915494309189533577;
    int k_em = 1;
    for (double v = 2.0 * scale * scale; k_em < 9 && v > 1e-18; k_em++)
        v *= scale * scale;
    /* f(x_b) relative to the integral's scale: (1 / sigma) (1 + t)^(-nu/2)
     * exp(-nu (stirlerr(x_b) - stirlerr(mu))) */
    const double g = std::sqrt(nu / mu) *
                     std::exp(-0.5 * nu * lp - nu * (deviance::stirlerr(x) - deviance::stirlerr(mu)));
    double em = 0;
    for (;;) {
        /* where the last term kept is not below 1e-16 of the sum, all nine */
        const int top = 2 * k_em - 1;
        log_f_derivatives(nu, x + 1.0, top + 1, h);
        Y[0] = 1;
        for (int m = 0; m < top; m++) {
            double s = 0, binom = 1;
            for (int i = 0; i <= m; i++) {
                s += binom * Y[m - i] * h[i + 1];
                binom = binom * (m - i) / (i + 1);
            }
            Y[m + 1] = s;
        }
        em = 0;
        for (int m = 1; m <= k_em; m++)
            em += em_midpoint[m - 1] * Y[2 * m - 1];
        if (std::fabs(g * em_midpoint[k_em - 1] * Y[top]) <= 1e-16 * sum)
            break;
        if (k_em == 9)
            return false;
        k_em = 9;
    }
    const double total = sum + sg * g * em;
    if (!(total > 0))
        return false;
    double ls = -nu * bd + std::log(total) - u.log_d;
    if (ls > 0)
        ls = 0;
    const double other = ls > -0.69314718055994530942 ? std::log(-std::expm1(ls))
                                                       : std::log1p(-std::exp(ls));
    *log_lower = upper ? other : ls;
    *log_upper = upper ? ls : other;
    return true;
}

bool poisson_far_tails(double mu, double y, double *log_lower, double *log_upper)
{
    const bool upper = y >= mu;
    if (upper ? !(mu <= 0.7 * (y + 2.0)) : !(y <= 0.7 * mu))
        return false;
    /* upper: sum_{k >= 1} prod_{i <= k} mu / (y + i); lower: sum_{k >= 0}
     * prod_{i < k} (y - i) / mu, relative to P(Y = y) */
    double term = 1.0, sum = upper ? 0.0 : 1.0;
    for (int k = 1; k < 200; k++) {
        term *= upper ? mu / (y + k) : (y - (k - 1)) / mu;
        sum += term;
        if (term <= 1e-17 * sum)
            break;
    }
    double ls = deviance::poisson_log_pmf(y, mu) + std::log(sum);
    if (ls > 0)
        ls = 0;
    const double other = ls > -0.69314718055994530942 ? std::log(-std::expm1(ls))
                                                       : std::log1p(-std::exp(ls));
    *log_lower = upper ? other : ls;
    *log_upper = upper ? ls : other;
    return true;
}

} // namespace detail
} // namespace cmp
} // namespace velmar
