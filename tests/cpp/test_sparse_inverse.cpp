/*
 *  The selected inverse against the dense inverse, on a matrix whose
 *  factor fills in; and the mixed models' pieces built on it, on a Poisson
 *  model with crossed grouping factors and a correlated random slope (an H
 *  that is not block diagonal): the Laplace gradient against central
 *  differences of the value, and the conditional covariance of b against
 *  Lambda^T H^-1 Lambda formed densely from the modes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

/* the engine's Eigen (vector code off, as in the engine's sources), before
 * any other inclusion of Eigen */
#include "engine/sparse_inverse.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "engine/glm.h"
#include "engine/mixed.h"
#include "poisson_family.h"

namespace g = velmar::glm;
namespace mx = velmar::mixed;

namespace {

typedef Eigen::SparseMatrix<double> Sparse;

/* the 5-point Laplacian of a k x k grid plus a diagonal that varies */
Sparse grid_matrix(int k)
{
    std::vector<Eigen::Triplet<double>> t;
    auto id = [k](int r, int c) { return r * k + c; };
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c) {
            t.emplace_back(id(r, c), id(r, c), 4.5 + std::sin(1.0 + id(r, c)));
            if (r + 1 < k) {
                t.emplace_back(id(r, c), id(r + 1, c), -1.0);
                t.emplace_back(id(r + 1, c), id(r, c), -1.0);
            }
            if (c + 1 < k) {
                t.emplace_back(id(r, c), id(r, c + 1), -0.7);
                t.emplace_back(id(r, c + 1), id(r, c), -0.7);
            }
        }
    Sparse a(k * k, k * k);
    a.setFromTriplets(t.begin(), t.end());
    return a;
}

using velmar_test::PoissonFamily;

/* y ~ x + (1 + x | g) + (1 | h): g with 5 levels, h with 4 crossed with
 * it; b ordered as lme4 orders it (g's pairs, then h's intercepts) */
struct Crossed {
    std::size_t n = 40, ng = 5, nh = 4, q = 2 * 5 + 4;
    std::vector<double> y, x;
    std::vector<int> gi, hi;
    g::Problem pr;
    mx::RandomDesign re;
    Crossed() {
        x.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            gi.push_back(static_cast<int>(i % ng));
            hi.push_back(static_cast<int>((i / 3) % nh));
            x[i] = 1;
            x[n + i] = std::cos(0.7 * static_cast<double>(i));
            y.push_back(static_cast<double>((i * 7 + 3) % 6));
        }
        pr.n = n;
        pr.y = y.data();
        g::Design d;
        d.x = x.data();
        d.p = 2;
        pr.designs = {d};
        re.q = q;
        re.n_theta = 4;   /* g: lower triangle of a 2 x 2 factor; h: one */
        re.zt_p.push_back(0);
        for (std::size_t i = 0; i < n; ++i) {
            /* rows in increasing order: g's pair, then h's level */
            re.zt_i.push_back(2 * gi[i]);
            re.zt_x.push_back(1.0);
            re.zt_i.push_back(2 * gi[i] + 1);
            re.zt_x.push_back(x[n + i]);
            re.zt_i.push_back(static_cast<int>(2 * ng) + hi[i]);
            re.zt_x.push_back(1.0);
            re.zt_p.push_back(static_cast<int>(re.zt_i.size()));
        }
        /* Lambdat: upper triangular 2 x 2 blocks (theta 0, 1; 2), then a
         * diagonal (theta 3) */
        re.lt_p.push_back(0);
        for (std::size_t j = 0; j < ng; ++j) {
            re.lt_i.push_back(static_cast<int>(2 * j));
            re.lind.push_back(0);
            re.lt_p.push_back(static_cast<int>(re.lt_i.size()));
            re.lt_i.push_back(static_cast<int>(2 * j));
            re.lind.push_back(1);
            re.lt_i.push_back(static_cast<int>(2 * j + 1));
            re.lind.push_back(2);
            re.lt_p.push_back(static_cast<int>(re.lt_i.size()));
        }
        for (std::size_t j = 0; j < nh; ++j) {
            re.lt_i.push_back(static_cast<int>(2 * ng + j));
            re.lind.push_back(3);
            re.lt_p.push_back(static_cast<int>(re.lt_i.size()));
        }
    }
    Sparse zt() const {
        return Eigen::Map<const Sparse>(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(n),
                                        static_cast<Eigen::Index>(re.zt_x.size()), re.zt_p.data(),
                                        re.zt_i.data(), re.zt_x.data());
    }
    Sparse lt(const double *theta) const {
        std::vector<double> v(re.lind.size());
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = theta[re.lind[k]];
        return Sparse(Eigen::Map<const Sparse>(static_cast<Eigen::Index>(q), static_cast<Eigen::Index>(q),
                                               static_cast<Eigen::Index>(v.size()), re.lt_p.data(),
                                               re.lt_i.data(), v.data()));
    }
};

} // namespace

TEST(SelectedInverse, EqualsTheDenseInverseOnThePattern) {
    const Sparse a = grid_matrix(9);
    Eigen::SimplicialLDLT<Sparse> f;
    f.compute(a);
    ASSERT_EQ(f.info(), Eigen::Success);
    velmar::sparse::SelectedInverse z;
    ASSERT_TRUE(z.compute(f));
    const Eigen::MatrixXd inv = Eigen::MatrixXd(a).inverse();
    int checked = 0;
    for (int j = 0; j < a.outerSize(); ++j)
        for (Sparse::InnerIterator it(a, j); it; ++it) {
            const int i = static_cast<int>(it.row());
            EXPECT_NEAR(z(i, j), inv(i, j), 1e-13 * std::fabs(inv(j, j))) << i << ", " << j;
            EXPECT_EQ(z(i, j), z(j, i));
            ++checked;
        }
    EXPECT_EQ(checked, a.nonZeros());
    /* the grid's factor fills in: its pattern holds far more than A's */
    EXPECT_GT(f.matrixL().nestedExpression().nonZeros(), (a.nonZeros() - a.rows()) / 2);
}

TEST(SelectedInverse, LaplaceGradientWithCrossedAndCorrelatedTerms) {
    Crossed fx;
    PoissonFamily fam;
    mx::Model model(fam, fx.pr, fx.re);
    const std::vector<double> phi = {0.4, -0.3, 0.8, 0.25, 0.5, 0.6};
    double v;
    std::vector<double> grad;
    ASSERT_TRUE(model.objective(phi.data(), 1, v, &grad));
    ASSERT_EQ(grad.size(), phi.size());
    for (std::size_t k = 0; k < phi.size(); ++k) {
        const double h = 1e-5;
        std::vector<double> p1 = phi, p2 = phi;
        p1[k] += h;
        p2[k] -= h;
        double v1, v2;
        ASSERT_TRUE(model.objective(p1.data(), 1, v1, nullptr));
        ASSERT_TRUE(model.objective(p2.data(), 1, v2, nullptr));
        EXPECT_NEAR(grad[k], (v1 - v2) / (2 * h), 1e-6 * (1 + std::fabs(grad[k]))) << "parameter " << k;
    }
}

TEST(SelectedInverse, ConditionalCovarianceOnTheGroupsBlocks) {
    Crossed fx;
    PoissonFamily fam;
    mx::Model model(fam, fx.pr, fx.re);
    const std::vector<double> phi = {0.4, -0.3, 0.8, 0.25, 0.5, 0.6};
    double v;
    ASSERT_TRUE(model.objective(phi.data(), 1, v, nullptr));
    const mx::SparseBlocks c = model.conditional_variance();
    ASSERT_EQ(c.p.size(), fx.q + 1);

    /* the dense reference: H = At W At^T + I at the modes */
    const Sparse lt = fx.lt(&phi[2]);
    const Eigen::MatrixXd At = Eigen::MatrixXd(lt * fx.zt());
    const std::vector<double> &u = model.modes();
    Eigen::VectorXd uu(static_cast<Eigen::Index>(fx.q));
    for (std::size_t j = 0; j < fx.q; ++j) uu[static_cast<Eigen::Index>(j)] = u[j];
    Eigen::MatrixXd H = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(fx.q), static_cast<Eigen::Index>(fx.q));
    for (std::size_t i = 0; i < fx.n; ++i) {
        const Eigen::Index ii = static_cast<Eigen::Index>(i);
        const double eta = phi[0] + phi[1] * fx.x[fx.n + i] + At.col(ii).dot(uu);
        H += std::exp(eta) * At.col(ii) * At.col(ii).transpose();
    }
    const Eigen::MatrixXd L = Eigen::MatrixXd(lt);
    const Eigen::MatrixXd C = L.transpose() * H.inverse() * L;

    /* g's 2 x 2 blocks and h's diagonal, nothing else */
    std::size_t stored = 0;
    for (std::size_t b = 0; b < fx.q; ++b)
        for (int k = c.p[b]; k < c.p[b + 1]; ++k, ++stored) {
            const std::size_t a = static_cast<std::size_t>(c.i[static_cast<std::size_t>(k)]);
            const bool same_block = a == b || (a < 2 * fx.ng && b < 2 * fx.ng && a / 2 == b / 2);
            EXPECT_TRUE(same_block) << a << ", " << b;
            EXPECT_NEAR(c.x[static_cast<std::size_t>(k)], C(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)),
                        1e-10)
                << a << ", " << b;
        }
    EXPECT_EQ(stored, 4 * fx.ng + fx.nh);
}
