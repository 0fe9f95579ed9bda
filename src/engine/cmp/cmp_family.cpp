/*
 *  Conway-Maxwell-Poisson families (see cmp_family.h).  Notation for one
 *  observation: L = log lambda, s = log nu, f(y) = log y!, and the moments of
 *  the law at (L, nu): M = E[Y], V = Var[Y], C = Cov[Y, f(Y)],
 *  W = Var[f(Y)], and the third central cross moments k3_yyy, k3_yyl, k3_yll.
 *
 *  log Z is the cumulant function of the statistics T = (Y, -f(Y)) in the
 *  natural parameters (L, nu), so the derivatives of any moment are the
 *  next cumulants:
 *      dV/dL = k3_yyy,   dV/dnu = -k3_yyl,
 *      dC/dL = k3_yyl,   dC/dnu = -k3_yll.
 *  With l(L, nu) = y L - nu f(y) - log Z:
 *      l_L = y - M, l_nu = E f - f(y), l_LL = -V, l_Lnu = C, l_nunu = -W.
 *  The third derivatives l_LLL = -k3_yyy, l_LLnu = k3_yyl; under the mean
 *  parameterisation they need the fourth cumulants k4_yyyy = dk3_yyy/dL and
 *  k4_yyyl = -dk3_yyy/dnu (see CmpMeanFamily::third).
 */
#include "engine/cmp/cmp_family.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/cmp/cmp.h"
#include "engine/cmp/cmp_lgamma.h"
#include "engine/parallel.h"
#include "boundary/fp_exact.h"

namespace velmar {
namespace glm {

namespace {

bool valid_count(double y) {
    return y >= 0 && std::isfinite(y) && y == std::floor(y);
}

bool finite_moments(const cmp::Moments &m, bool third) {
    bool ok = std::isfinite(m.log_z) && std::isfinite(m.mean) && std::isfinite(m.var) &&
              std::isfinite(m.mean_lf) && std::isfinite(m.cov_ylf) && std::isfinite(m.var_lf) &&
              m.var > 0;
    if (third)
        ok = ok && std::isfinite(m.k3_yyy) && std::isfinite(m.k3_yyl) && std::isfinite(m.k3_yll);
    return ok;
}

/* log y! for a valid count y, from the table where it reaches */
double log_factorial_of(double y, const cmp::LogFactorials &tab) {
    if (y < static_cast<double>(tab.size())) {
        const std::size_t j = static_cast<std::size_t>(y);
        return tab.lgf()[j] + tab.lgf_lo()[j];
    }
    return cmp::detail::log_factorial(y);
}

} // namespace

CmpMomentCache::Key CmpMomentCache::key_of(const double *eta) {
    Key k;
    std::memcpy(&k.a, &eta[0], sizeof k.a);
    std::memcpy(&k.b, &eta[1], sizeof k.b);
    return k;
}

bool CmpMomentCache::active() { return skip_ == 0; }

const CmpMomentCache::Entry *CmpMomentCache::find(const double *eta) {
    /* a tenth of a block of rows */
    const std::size_t window = 400;
    auto it = map_.find(key_of(eta));
    const bool hit = it != map_.end();
    hits_ += hit;
    if (++lookups_ == window) {
        const bool off = 4 * hits_ < window;
        lookups_ = hits_ = 0;
        if (off) {
            skip_ = 1;
            map_.clear();
            return nullptr;
        }
    }
    return hit ? &it->second : nullptr;
}

void CmpMomentCache::insert(const double *eta, const Entry &e) {
    if (skip_ > 0) return;
    if (map_.size() >= (1u << 16)) map_.clear();
    map_[key_of(eta)] = e;
}

namespace {

/* The scratch of the worker doing observation i's block; outside a pass
 * (eval called by itself) worker 0's. */
template <class T>
T &of_block(std::vector<T> &per_worker, const std::vector<int> &worker, std::size_t i) {
    if (per_worker.empty()) per_worker.resize(1);
    const std::size_t b = i / par::block_size;
    return per_worker[b < worker.size() ? static_cast<std::size_t>(worker[b]) : 0];
}

} // namespace

void CmpRateFamily::begin_pass(std::size_t n, int workers) {
    if (cache_.size() < static_cast<std::size_t>(workers)) cache_.resize(static_cast<std::size_t>(workers));
    worker_.assign(par::blocks_of(n), 0);
}

void CmpRateFamily::begin_block(std::size_t block, int worker) {
    worker_[block] = worker;
    cache_[static_cast<std::size_t>(worker)].clear();
}

CmpMomentCache &CmpRateFamily::cache_of(std::size_t i) { return of_block(cache_, worker_, i); }

void CmpMeanFamily::begin_pass(std::size_t n, int workers) {
    n_ = n;
    if (cache_.size() < static_cast<std::size_t>(workers)) cache_.resize(static_cast<std::size_t>(workers));
    worker_.assign(par::blocks_of(n), 0);
    if (shared_) {
        if (tables_.size() < static_cast<std::size_t>(workers))
            tables_.resize(static_cast<std::size_t>(workers));
    } else if (roots_.size() < n) {
        roots_.resize(n, Root{0, 0, NAN, 0, 0, 0, 0, 0});
    }
}

void CmpMeanFamily::begin_block(std::size_t block, int worker) {
    worker_[block] = worker;
    cache_[static_cast<std::size_t>(worker)].clear();
    if (rec_lambda_) {
        const std::size_t first = block * par::block_size;
        const std::size_t last = std::min(n_, first + par::block_size);
        if (first < last) {
            std::fill(rec_lambda_ + first, rec_lambda_ + last, NAN);
            std::fill(rec_var_ + first, rec_var_ + last, NAN);
        }
    }
}

CmpMomentCache &CmpMeanFamily::cache_of(std::size_t i) { return of_block(cache_, worker_, i); }

/* The moments at eta, from the cache where they are there. */
bool CmpRateFamily::moments_at(std::size_t i, const double *eta, cmp::Moments &m) {
    const double L = eta[0], nu = std::exp(eta[1]);
    if (!std::isfinite(L) || !(nu > 0) || !std::isfinite(nu)) return false;
    CmpMomentCache &cache = cache_of(i);
    const bool cached = cache.active();
    const CmpMomentCache::Entry *e = cached ? cache.find(eta) : nullptr;
    if (e) {
        m = e->moments;
    } else {
        m = cmp::moments(L, nu, tab_, pause_);
        if (cached) cache.insert(eta, CmpMomentCache::Entry{L, m});
    }
    return true;
}

bool CmpRateFamily::eval(std::size_t i, double y, const double *eta, int order,
                         FamilyOutput &out) {
    const double L = eta[0], nu = std::exp(eta[1]);
    if (!valid_count(y)) return false;
    const double fy = log_factorial_of(y, tab_);
    cmp::Moments m;
    if (!moments_at(i, eta, m) || !finite_moments(m, false)) return false;
    out.loglik = y * L - nu * fy - m.log_z;
    if (order < 2) return std::isfinite(out.loglik);
    const double l_nu = m.mean_lf - fy;
    out.grad[0] = y - m.mean;
    out.grad[1] = nu * l_nu;
    out.hess[0] = -m.var;
    out.hess[1] = out.hess[2] = nu * m.cov_ylf;
    out.hess[3] = -nu * nu * m.var_lf + nu * l_nu;
    return std::isfinite(out.loglik);
}

/* l_LL = -V: its derivative in L is -k3_yyy, in s = log nu -nu dV/dnu =
 * nu k3_yyl. */
bool CmpRateFamily::third(std::size_t i, double y, const double *eta, double *t) {
    cmp::Moments m;
    if (!valid_count(y) || !moments_at(i, eta, m) || !finite_moments(m, true)) return false;
    const double nu = std::exp(eta[1]);
    t[0] = -m.k3_yyy;
    t[1] = nu * m.k3_yyl;
    return std::isfinite(t[0]) && std::isfinite(t[1]);
}

/*  With L = L(m, nu) the root of M(L, nu) = mu = e^m:
 *      L_m = mu / V,  L_nu = C / V,
 *      L_mm = mu / V - mu^2 k3_yyy / V^3,
 *      L_mnu = -(mu / V^2) (k3_yyy C / V - k3_yyl),
 *      L_nunu = (C' V - C V') / V^2, with C' = k3_yyl C / V - k3_yll and
 *               V' = k3_yyy C / V - k3_yyl (total derivatives in nu at fixed m).
 *  Then for l(m, nu) = l(L(m, nu), nu), with r = y - M:
 *      l_m = r L_m,  l_nu = r L_nu + (E f - f(y)),
 *      l_mm = -V L_m^2 + r L_mm = -mu^2 / V + r L_mm,
 *      l_mnu = -V L_m L_nu + C L_m + r L_mnu = r L_mnu,
 *      l_nunu = -V L_nu^2 + 2 C L_nu - W + r L_nunu = C^2 / V - W + r L_nunu,
 *  and the chain rule to s = log nu.  r is taken from the computed M rather
 *  than mu so that the gradient is that of the log-likelihood as evaluated. */
namespace {

/* A root's start where nothing nearer is known.  E[Y] = mu' - (nu - 1) /
 * (2 nu) + O(1 / mu') for mu' = lambda^(1/nu) large; for small means,
 * between the geometric law's rate mean / (1 + mean) and the Poisson
 * law's, mean. */
double first_guess(double log_mu, double nu) {
    const double mean = std::exp(log_mu), shifted = mean + (nu - 1.0) / (2.0 * nu);
    if (mean >= 1 && shifted >= 1) return nu * std::log(shifted);
    if (nu < 1) return -std::log1p(1.0 / mean) * (1.0 - nu) + nu * log_mu;
    return log_mu;
}

} // namespace

CmpMeanFamily::NodeTable &CmpMeanFamily::table_of(std::size_t i) {
    return of_block(tables_, worker_, i);
}

/* Node k of table t (nu its nu), computed here the first time it is asked
 * for: the root at log mu = k h from the first guess, as any root without
 * a prediction is found, and with_moments the moments summed afresh there
 * (those of a root's last Halley step carry k3_yll to first order in its
 * residual), so that its values depend on k and nu alone. */
CmpMeanFamily::Node CmpMeanFamily::node(NodeTable &t, std::int64_t k, double nu,
                                        bool with_moments) {
    const Node unset{NAN, NAN, {}, false};
    if (t.nodes.empty()) {
        t.k0 = k - 32;
        t.nodes.assign(64, unset);
        t.cells.assign(64, 0);
    }
    const std::int64_t size = static_cast<std::int64_t>(t.nodes.size());
    if (k < t.k0) {
        const std::int64_t add = std::max(t.k0 - k, size);
        t.nodes.insert(t.nodes.begin(), static_cast<std::size_t>(add), unset);
        t.cells.insert(t.cells.begin(), static_cast<std::size_t>(add), 0);
        t.k0 -= add;
    } else if (k >= t.k0 + size) {
        const std::int64_t add = std::max(k - (t.k0 + size) + 1, size);
        t.nodes.resize(static_cast<std::size_t>(size + add), unset);
        t.cells.resize(static_cast<std::size_t>(size + add), 0);
    }
    Node &n = t.nodes[static_cast<std::size_t>(k - t.k0)];
    if (std::isnan(n.L)) {
        const double log_mu = static_cast<double>(k) * node_step;
        double L = first_guess(log_mu, nu);
        cmp::Moments m;
        if (std::isfinite(L) && halley(log_mu, nu, L, m) && std::isfinite(L) && m.var > 0)
            n = Node{L, std::exp(log_mu) / m.var, {}, false};
        else
            n = Node{-INFINITY, 0, {}, false};
    }
    if (with_moments && !n.has_q && std::isfinite(n.L)) {
        const cmp::Moments m = cmp::moments(n.L, nu, tab_, pause_);
        const double q[n_node_values] = {m.log_z,  m.mean,   m.var,    m.mean_lf, m.cov_ylf,
                                         m.var_lf, m.k3_yyy, m.k3_yyl, m.k3_yll};
        const bool ok = finite_moments(m, true);
        for (int v = 0; v < n_node_values; ++v) n.q[v] = ok ? q[v] : NAN;
        n.has_q = true;
    }
    return n;
}

CmpMeanFamily::NodeTable &CmpMeanFamily::table_at(std::size_t i, double log_nu) {
    NodeTable &t = table_of(i);
    std::uint64_t bits;
    std::memcpy(&bits, &log_nu, sizeof bits);
    if (!t.set || t.nu_bits != bits) {
        t.set = true;
        t.nu_bits = bits;
        t.nodes.clear();
        t.cells.clear();
    }
    return t;
}

/* The start of a root at (log mu, log nu) from the table of that nu. */
bool CmpMeanFamily::predict_shared(std::size_t i, double log_mu, double log_nu, double nu,
                                   double &L) {
    NodeTable &t = table_at(i, log_nu);
    const double x = log_mu / node_step;
    /* (log mu beyond the doubles' exponents has no root anyway) */
    if (!(std::fabs(x) < 1e6)) return false;
    const double kf = std::floor(x);
    const std::int64_t k = static_cast<std::int64_t>(kf);
    const Node a = node(t, k, nu), b = node(t, k + 1, nu);
    if (!std::isfinite(a.L) || !std::isfinite(b.L)) return false;
    const double u = x - kf, u2 = u * u, u3 = u2 * u;
    L = (2 * u3 - 3 * u2 + 1) * a.L + (u3 - 2 * u2 + u) * node_step * a.Lm +
        (3 * u2 - 2 * u3) * b.L + (u3 - u2) * node_step * b.Lm;
    return std::isfinite(L);
}

/* The root L of G(L) = log E[Y](L, nu) - log mu from the prediction of the
 * previous root of observation i (or, with a shared nu, from the table),
 * or from the first guess where there is none. */
bool CmpMeanFamily::solve(std::size_t i, double log_mu, double log_nu, double &L,
                          cmp::Moments &mom) {
    const double nu = std::exp(log_nu);
    bool predicted = false;
    if (shared_) {
        if (n_ >= interpolate_rows && interpolate(table_at(i, log_nu), log_mu, nu, L, mom))
            return true;
        predicted = predict_shared(i, log_mu, log_nu, nu, L);
    } else {
        if (i >= roots_.size()) roots_.resize(i + 1, Root{0, 0, NAN, 0, 0, 0, 0, 0});
        const Root &r = roots_[i];
        const double dm = log_mu - r.m, ds = log_nu - r.s;
        /* far from the last root the expansion is no guide */
        predicted = std::isfinite(r.L) && std::fabs(dm) <= 0.5 && std::fabs(ds) <= 0.5;
        if (predicted)
            L = r.L + r.Lm * dm + r.Ls * ds +
                0.5 * (r.Lmm * dm * dm + 2 * r.Lms * dm * ds + r.Lss * ds * ds);
    }
    if (!predicted) L = first_guess(log_mu, nu);
    if (!std::isfinite(L)) return false;
    return halley(log_mu, nu, L, mom);
}

/* Halley's method on G from L, whose slopes G' = V / M and G'' = k3_yyy / M
 * - (V / M)^2 are at hand with every evaluation of the moments (the
 * engine's bracketed solver where that strays).  Once the residual is below
 * 1e-7 the last step is taken without another evaluation (see below); the
 * moments at the root come back in mom. */
bool CmpMeanFamily::halley(double log_mu, double nu, double &L, cmp::Moments &mom) {
    for (int it = 0; it < 30; ++it) {
        mom = cmp::moments(L, nu, tab_, pause_);
        if (!std::isfinite(mom.mean) || !(mom.mean > 0) || !(mom.var > 0)) break;
        const double g = std::log(mom.mean) - log_mu;
        if (std::fabs(g) <= 4e-16) return true;
        const double g1 = mom.var / mom.mean;
        const double g2 = mom.k3_yyy / mom.mean - g1 * g1;
        const double dn = -g / g1;
        const double c = 0.5 * dn * g2 / g1;
        /* Halley's step where its correction to Newton's is moderate */
        const double d = std::fabs(c) < 0.5 ? dn / (1.0 + c) : dn;
        if (!std::isfinite(d)) break;
        if (std::fabs(g) < 1e-7) {
            /* Halley's step d leaves an error of order g^3 in L; the
             * moments at L + d by their Taylor series in L, whose
             * coefficients are the next cumulants (log Z to third order, the
             * means to second, the second moments and k3_yyy, k3_yyl to
             * first: errors of order g^4, g^3 and g^2; k3_yll and the fourth
             * cumulants, which the Hessian and the third derivatives need
             * only beside those, are left with an error of order g) */
            const double d2 = d * d;
            mom.log_z += mom.mean * d + 0.5 * mom.var * d2 + mom.k3_yyy * d2 * d / 6;
            mom.mean += mom.var * d + 0.5 * mom.k3_yyy * d2;
            mom.mean_lf += mom.cov_ylf * d + 0.5 * mom.k3_yyl * d2;
            mom.var += mom.k3_yyy * d;
            mom.cov_ylf += mom.k3_yyl * d;
            mom.var_lf += mom.k3_yll * d;
            mom.k3_yyy += mom.k4_yyyy * d;
            mom.k3_yyl += mom.k4_yyyl * d;
            L += d;
            return std::isfinite(mom.log_z) && mom.var > 0;
        }
        L += d;
    }
    /* Halley strayed: the engine's bracketed solver */
    L = cmp::log_lambda_for_mean(std::exp(log_mu), nu, pause_);
    if (!std::isfinite(L)) return false;
    mom = cmp::moments(L, nu, tab_, pause_);
    return true;
}

/* The root and the moments there, from the cache where they are there. */
bool CmpMeanFamily::root_at(std::size_t i, const double *eta, double &L, cmp::Moments &m) {
    const double mu = std::exp(eta[0]), nu = std::exp(eta[1]);
    if (!(mu > 0) || !std::isfinite(mu) || !(nu > 0) || !std::isfinite(nu)) return false;
    CmpMomentCache &cache = cache_of(i);
    const bool cached = cache.active();
    const CmpMomentCache::Entry *e = cached ? cache.find(eta) : nullptr;
    if (e) {
        L = e->log_lambda;
        m = e->moments;
    } else {
        if (!solve(i, eta[0], eta[1], L, m)) return false;
        if (cached) cache.insert(eta, CmpMomentCache::Entry{L, m});
    }
    return true;
}

bool CmpMeanFamily::eval(std::size_t i, double y, const double *eta, int order,
                         FamilyOutput &out) {
    const double mu = std::exp(eta[0]), nu = std::exp(eta[1]);
    double L;
    cmp::Moments m;
    if (!valid_count(y) || !root_at(i, eta, L, m)) return false;
    const double fy = log_factorial_of(y, tab_);
    if (!finite_moments(m, order >= 2)) return false;
    out.loglik = y * L - nu * fy - m.log_z;
    if (order < 2) return std::isfinite(out.loglik);
    const double V = m.var, C = m.cov_ylf, r = y - m.mean;
    const double Lm = mu / V, Lnu = C / V;
    const double Lmm = mu / V - mu * mu * m.k3_yyy / (V * V * V);
    const double Lmnu = -(mu / (V * V)) * (m.k3_yyy * C / V - m.k3_yyl);
    const double dC = m.k3_yyl * C / V - m.k3_yll;
    const double dV = m.k3_yyy * C / V - m.k3_yyl;
    const double Lnunu = (dC * V - C * dV) / (V * V);
    const double l_nu = r * Lnu + (m.mean_lf - fy);
    out.grad[0] = r * Lm;
    out.grad[1] = nu * l_nu;
    out.hess[0] = -mu * mu / V + r * Lmm;
    out.hess[1] = out.hess[2] = nu * r * Lmnu;
    out.hess[3] = nu * nu * (C * C / V - m.var_lf + r * Lnunu) + nu * l_nu;
    /* the root and its derivatives in (log mu, log nu) for the next call */
    if (!shared_) {
        if (i >= roots_.size()) roots_.resize(i + 1, Root{0, 0, NAN, 0, 0, 0, 0, 0});
        roots_[i] = Root{eta[0], eta[1], L, Lm, nu * Lnu, Lmm, nu * Lmnu,
                         nu * nu * Lnunu + nu * Lnu};
    }
    if (rec_lambda_) {
        rec_lambda_[i] = std::exp(L);
        rec_var_[i] = V;
    }
    return std::isfinite(out.loglik);
}

/*  Third derivatives in (m, s).  With a = L_m = mu / V, the identities
 *  M(L(m, nu), nu) = e^m differentiated in m give
 *      V a = mu,  k3 a^2 + V L_mm = mu,  k4 a^3 + 3 k3 a L_mm + V L_mmm = mu
 *  (k3 = k3_yyy, k4 = k4_yyyy), and with l_mm = -V a^2 + r L_mm, dr/dm = -mu:
 *      l_mmm = -k3 a^3 - 3 V a L_mm + r L_mmm.
 *  In nu at fixed m (D, with D g(L, nu) = g_L L_nu + g_nu, L_nu = C / V),
 *  M stays mu, so D r = 0, and D a = -a DV / V:
 *      D l_mm = DV a^2 + r D L_mm,
 *      D L_mm = -(Dk3 a^2 + 2 k3 a D a + DV L_mm) / V,
 *  with DV = k3 L_nu - k3_yyl and Dk3 = k4 L_nu - k4_yyyl; l_mms = nu D l_mm.
 *  The root is that of the evaluation at eta (the cache or the same
 *  solve); the moments are summed afresh there, since those of a root's
 *  last Halley step carry the fourth cumulants with an error of the order
 *  of its residual. */
bool CmpMeanFamily::third(std::size_t i, double y, const double *eta, double *t) {
    double L;
    cmp::Moments m;
    if (!valid_count(y) || !root_at(i, eta, L, m)) return false;
    const double mu = std::exp(eta[0]), nu = std::exp(eta[1]);
    m = cmp::moments(L, nu, tab_, pause_);
    if (!finite_moments(m, true) || !std::isfinite(m.k4_yyyy) || !std::isfinite(m.k4_yyyl))
        return false;
    const double V = m.var, k3 = m.k3_yyy, r = y - m.mean;
    const double a = mu / V, Lnu = m.cov_ylf / V;
    const double Lmm = (mu - k3 * a * a) / V;
    const double Lmmm = (mu - m.k4_yyyy * a * a * a - 3 * k3 * a * Lmm) / V;
    t[0] = -k3 * a * a * a - 3 * V * a * Lmm + r * Lmmm;
    const double dV = k3 * Lnu - m.k3_yyl, dk3 = m.k4_yyyy * Lnu - m.k4_yyyl;
    const double da = -a * dV / V;
    const double dLmm = -(dk3 * a * a + 2 * k3 * a * da + dV * Lmm) / V;
    t[1] = nu * (dV * a * a + r * dLmm);
    return std::isfinite(t[0]) && std::isfinite(t[1]);
}

} // namespace glm
} // namespace velmar
