/*
 *  Structured covariances of random-effect terms: Sigma(theta), its lower
 *  Cholesky factor and the factor's derivatives, and Lambdat's values from
 *  theta (mixed_cov.h).  The blocks are small (the columns of one term), so
 *  the factor and its derivatives are formed densely, once per evaluation
 *  for each term, whatever its number of groups.
 */
#include "engine/mixed_cov.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "boundary/fp_exact.h"
#include "engine/mixed.h"

namespace velmar {
namespace mixed {

// The count fixes the layout that cov_sigma reads: log standard deviations first, then what shapes
// the correlations. For n = 3, cs has 3 + 1 = 4 entries, toep 3 + 2 = 5 (one per lag), and ar1, ou
// and exp share one deviation and add one parameter.
std::size_t cov_parameters(CovStructure s, std::size_t n)
{
    // Below two columns there is no correlation to model, and cs would divide by n - 1 = 0;
    // LambdaMap::init takes the 0 as its reason to refuse the term.
    if (n < 2) return 0;
    switch (s) {
    case CovStructure::cs: return n + 1;
    case CovStructure::toep: return 2 * n - 1;
    case CovStructure::diag: return n;
    case CovStructure::ar1:
    case CovStructure::ou:
    case CovStructure::exp: return 2;
    }
    return 0;
}

namespace {

/* the distance between columns i and j of a term's coordinates */
double distance(const CovTerm &t, std::size_t i, std::size_t j)
{
    // Coordinates lie point after point, dim values for each column, so with dim = 1 the index is
    // the column itself and no root is needed.
    if (t.dim == 1) return std::fabs(t.coords[i] - t.coords[j]);
    double s = 0;
    for (std::size_t k = 0; k < t.dim; ++k) {
        const double d = t.coords[i * t.dim + k] - t.coords[j * t.dim + k];
        s += d * d;
    }
    return std::sqrt(s);
}

/* c / sqrt(1 + c^2), glmmTMB's map of the real line onto (-1, 1), and its
 * derivative (1 + c^2)^-3/2 */
double unit_map(double c) { return c / std::sqrt(1 + c * c); }
double unit_map_d(double c) { return 1 / ((1 + c * c) * std::sqrt(1 + c * c)); }

} // namespace

// Builds Sigma_ij = s_i s_j R_ij, column-major, and on request one n x n derivative block per
// parameter, block p starting at p * n * n. Positive definiteness is not checked here; cov_factor
// finds out when it factorises.
void cov_sigma(const CovTerm &t, const double *theta, std::vector<double> &sigma,
               std::vector<double> *dsigma)
{
    const std::size_t n = t.nc;
    const std::size_t np = cov_parameters(t.structure, n);
    const bool diag = t.structure == CovStructure::diag;
    // Heteroscedastic structures have a log standard deviation for each column, so their
    // correlation parameters start at theta[n]; the others share theta[0] and keep theirs in
    // theta[1].
    const bool hetero = t.structure == CovStructure::cs || t.structure == CovStructure::toep || diag;
    std::vector<double> s(n), R(n * n, 0.0), dR(n * n, 0.0);
    // The exponential keeps s positive for moderate theta of either sign, and makes ds/dtheta = s,
    // which the derivative blocks below rely on.
    for (std::size_t i = 0; i < n; ++i) s[i] = std::exp(theta[hetero ? i : 0]);
    /* R and, for the one-correlation structures, dR/dc */
    const double c = diag ? 0 : theta[hetero ? n : 1];
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            double r = 1, dr = 0;
            const double lag = i > j ? double(i - j) : double(j - i);
            if (i != j) switch (t.structure) {
                case CovStructure::cs: {
                    // Equal correlations among n columns give a positive definite R only above -1
                    // / (n - 1), so the logistic p is stretched onto (-a, 1). For n = 3 and c = 0:
                    // a = 0.5, p = 0.5, r = 1.5 * 0.5 - 0.5 = 0.25.
                    const double a = 1 / (n - 1.0);
                    // pc equals 1 - p, but computed on its own it keeps its digits when c is large
                    // and p rounds to 1.
                    const double p = 1 / (1 + std::exp(-c)), pc = 1 / (1 + std::exp(c));
                    r = (1 + a) * p - a;
                    dr = (1 + a) * p * pc;
                    break;
                }
                case CovStructure::ar1: {
                    const double phi = unit_map(c);
                    r = std::pow(phi, lag);
                    // Off the diagonal lag is at least 1, so the exponent never goes negative: at
                    // c = 0 and lag 1, pow(0, 0) = 1 gives dr = 1 although r = 0.
                    dr = lag * std::pow(phi, lag - 1) * unit_map_d(c);
                    break;
                }
                case CovStructure::ou: {
                    // Here exp(c) is the decay rate, so raising c lowers the correlation and dr is
                    // negative.
                    const double d = distance(t, i, j), k = std::exp(c);
                    r = std::exp(-k * d);
                    dr = -k * d * r;
                    break;
                }
                case CovStructure::exp: {
                    // Here exp(c) is the range, the inverse of the rate k; dk/dc = -k turns the
                    // sign of dr against the ou case.
                    const double d = distance(t, i, j), k = std::exp(-c);
                    r = std::exp(-k * d);
                    dr = k * d * r;
                    break;
                }
                case CovStructure::diag:
                    r = 0;
                    break;
                case CovStructure::toep: {
                    const std::size_t l = static_cast<std::size_t>(lag);
                    // Each lag has its own parameter: for n = 3, theta[3] serves lag 1 and
                    // theta[4] lag 2. Bounding them one by one to (-1, 1) does not make R positive
                    // definite, so some theta are rejected later by cov_factor.
                    r = unit_map(theta[n + l - 1]);
                    dr = unit_map_d(theta[n + l - 1]);
                    break;
                }
                }
            R[j * n + i] = r;
            dR[j * n + i] = dr;
        }
    sigma.assign(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) sigma[j * n + i] = s[i] * s[j] * R[j * n + i];
    if (!dsigma) return;
    dsigma->assign(np * n * n, 0.0);
    double *d = dsigma->data();
    const std::size_t nsd = hetero ? n : 1;
    for (std::size_t k = 0; k < nsd; ++k) {
        double *dk = d + k * n * n;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                // Sigma_ij holds s_k once for each of i and j equal to k, so its derivative in log
                // s_k is Sigma_ij times 2, 1 or 0. A shared deviation enters both factors, hence 2
                // throughout.
                const double m = hetero ? (i == k) + (j == k) : 2.0;
                dk[j * n + i] = m * sigma[j * n + i];
            }
    }
    for (std::size_t j = 0; j < n && !diag; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            // The diagonal of R is fixed at 1, so the correlation parameters leave the variances
            // alone.
            if (i == j) continue;
            const double v = s[i] * s[j] * dR[j * n + i];
            if (t.structure == CovStructure::toep) {
                const std::size_t l = i > j ? i - j : j - i;
                // A lag's block receives just the entries at that lag; the rest keep the zeros
                // assigned above.
                d[(n + l - 1) * n * n + j * n + i] = v;
            } else {
                d[nsd * n * n + j * n + i] = v;
            }
        }
}

// Column-by-column Cholesky, L_ij at L[j * n + i] with zeros above the diagonal. On false, L and
// dL may be partly filled and must not be used.
bool cov_factor(const CovTerm &t, const double *theta, std::vector<double> &L,
                std::vector<double> *dL)
{
    const std::size_t n = t.nc;
    std::vector<double> S, dS;
    cov_sigma(t, theta, S, dL ? &dS : nullptr);
    L.assign(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        double v = S[j * n + j];
        for (std::size_t k = 0; k < j; ++k) v -= L[k * n + j] * L[k * n + j];
        // Written as !(v > 0) so that a NaN pivot fails along with zero and negative ones; the
        // second test stops an overflowed Sigma.
        if (!(v > 0) || !std::isfinite(v)) return false;
        const double ljj = std::sqrt(v);
        L[j * n + j] = ljj;
        for (std::size_t i = j + 1; i < n; ++i) {
            double w = S[j * n + i];
            for (std::size_t k = 0; k < j; ++k) w -= L[k * n + i] * L[k * n + j];
            L[j * n + i] = w / ljj;
        }
    }
    if (!dL) return true;
    const std::size_t np = cov_parameters(t.structure, n);
    dL->assign(np * n * n, 0.0);
    /* forward substitution: out = L^-1 in, column by column */
    auto solve_lower = [&](const std::vector<double> &in, std::vector<double> &out) {
        // Clearing out first means in and out must be different vectors. Rows then go in ascending
        // order, as each uses the entries of out already solved above it.
        out.assign(n * n, 0.0);
        for (std::size_t c = 0; c < n; ++c)
            for (std::size_t i = 0; i < n; ++i) {
                double v = in[c * n + i];
                for (std::size_t k = 0; k < i; ++k) v -= L[k * n + i] * out[c * n + k];
                out[c * n + i] = v / L[i * n + i];
            }
    };
    std::vector<double> D(n * n), Y, Yt(n * n), X;
    // Differentiating Sigma = L L^T gives dL = L Phi(X), where Phi keeps the lower triangle and
    // halves the diagonal. Check on the first entry: Sigma_00 = s^2 has derivative 2 s^2 in log s,
    // so X_00 = 2, half of it is 1, and dL_00 = s, as it should be for L_00 = s.
    for (std::size_t p = 0; p < np; ++p) {
        for (std::size_t k = 0; k < n * n; ++k) D[k] = dS[p * n * n + k];
        /* X = L^-1 dSigma L^-T = L^-1 (L^-1 dSigma)^T, dSigma symmetric */
        solve_lower(D, Y);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) Yt[j * n + i] = Y[i * n + j];
        solve_lower(Yt, X);
        double *out = dL->data() + p * n * n;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = j; i < n; ++i) {
                /* (L Phi(X))_ij = sum_{k = j}^{i} L_ik Phi_kj */
                double v = 0;
                for (std::size_t k = j; k <= i; ++k)
                    v += L[k * n + i] * (k == j ? 0.5 * X[j * n + k] : X[j * n + k]);
                out[j * n + i] = v;
            }
    }
    // A finite factor can still have overflowed derivatives, and these fail the evaluation too.
    for (double v : *dL)
        if (!std::isfinite(v)) return false;
    return true;
}

// Checks the structured terms and records where each stored entry of Lambdat takes its value;
// returns null on success, otherwise the message. It keeps pointers into re, which must therefore
// outlive the map with its lind and structured vectors left in place.
const char *LambdaMap::init(const RandomDesign &re)
{
    lind_ = &re.lind;
    terms_.clear();
    for (const CovTerm &t : re.structured) terms_.push_back(&t);
    const std::size_t nnz = re.lt_i.size();
    // -1 marks an ordinary entry, read straight from theta through lind.
    term_of_.assign(nnz, -1);
    pos_.assign(nnz, 0);
    L_.assign(terms_.size(), {});
    dL_.assign(terms_.size(), {});
    for (std::size_t m = 0; m < terms_.size(); ++m) {
        const CovTerm &t = *terms_[m];
        // This must come before the loop over the entries, which divides by nc.
        if (cov_parameters(t.structure, t.nc) == 0) return "a structured term needs at least two columns";
        // fill offsets theta by first_theta without a further check, so the range has to be
        // settled here.
        if (t.first + t.nc * t.groups > re.q || t.first_theta + cov_parameters(t.structure, t.nc) > re.n_theta)
            return "a structured term lies outside the design";
        if ((t.structure == CovStructure::ou || t.structure == CovStructure::exp) &&
            (t.dim < 1 || t.coords.size() != t.nc * t.dim))
            return "a structured term's coordinates do not match its columns";
    }
    for (std::size_t col = 0; col < re.q; ++col)
        for (int k = re.lt_p[col]; k < re.lt_p[col + 1]; ++k) {
            const std::size_t row = static_cast<std::size_t>(re.lt_i[static_cast<std::size_t>(k)]);
            for (std::size_t m = 0; m < terms_.size(); ++m) {
                const CovTerm &t = *terms_[m];
                const bool in_row = row >= t.first && row < t.first + t.nc * t.groups;
                const bool in_col = col >= t.first && col < t.first + t.nc * t.groups;
                if (!in_row && !in_col) continue;
                /* Lambdat_{row, col} = L_{b, a}, a = row's place in its
                 * group, b = col's, a <= b */
                if (!in_row || !in_col || (row - t.first) / t.nc != (col - t.first) / t.nc)
                    return "an entry of a structured term's Lambdat leaves its group's block";
                const std::size_t a = (row - t.first) % t.nc, b = (col - t.first) % t.nc;
                if (a > b) return "an entry of a structured term's Lambdat lies below its diagonal";
                term_of_[static_cast<std::size_t>(k)] = static_cast<int>(m);
                // L is column-major, so L_{b, a} sits at a * nc + b. With first = 4 and nc = 3,
                // row 8 and column 9 both fall in group 1, with a = 1 and b = 2, giving position
                // 5.
                pos_[static_cast<std::size_t>(k)] = static_cast<int>(a * t.nc + b);
            }
        }
    return nullptr;
}

// Factorises each term once, then copies its entries to all its groups. If a factorisation fails,
// x is left untouched, but the stored factors may be a mix of old and new theta.
bool LambdaMap::fill(const double *theta, double *x)
{
    for (std::size_t m = 0; m < terms_.size(); ++m)
        if (!cov_factor(*terms_[m], theta + terms_[m]->first_theta, L_[m], &dL_[m])) return false;
    const std::vector<int> &lind = *lind_;
    for (std::size_t k = 0; k < lind.size(); ++k) {
        const int m = terms_.empty() ? -1 : term_of_[k];
        x[k] = m < 0 ? theta[lind[k]] : L_[static_cast<std::size_t>(m)][static_cast<std::size_t>(pos_[k])];
    }
    return true;
}

// Derivative of the k-th stored entry in theta[j], at the theta last given to fill; it needs a
// successful fill first, since it reads the blocks stored there.
double LambdaMap::derivative(std::size_t k, std::size_t j) const
{
    const int m = terms_.empty() ? -1 : term_of_[k];
    if (m < 0) return (*lind_)[k] == static_cast<int>(j) ? 1.0 : 0.0;
    const CovTerm &t = *terms_[static_cast<std::size_t>(m)];
    const std::size_t np = cov_parameters(t.structure, t.nc);
    // A structured entry depends on its own term's parameters alone, and this test also keeps the
    // unsigned subtraction below from wrapping.
    if (j < t.first_theta || j >= t.first_theta + np) return 0.0;
    return dL_[static_cast<std::size_t>(m)][(j - t.first_theta) * t.nc * t.nc + static_cast<std::size_t>(pos_[k])];
}

} // namespace mixed
} // namespace velmar
