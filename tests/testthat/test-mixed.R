# Mixed count models: lme4's Poisson fits at nu = 1 (Laplace and adaptive
# quadrature), glmmTMB's compois fit pinned, the reported log-likelihood
# against the Laplace approximation recomputed here with dense matrices and
# base R's series, the methods and the errors.

skip_if_not_installed("lme4")
skip_if_not_installed("Matrix")
grouse <- lme4::grouseticks

# a small fixture: CMP-like over-dispersed counts in 12 groups with a slope
mix_data <- local({
  set.seed(5)
  n <- 240
  g <- gl(12, 20)
  x <- rnorm(n)
  b0 <- rnorm(12, sd = 0.5)
  b1 <- rnorm(12, sd = 0.3)
  y <- rnbinom(n, mu = exp(0.8 + 0.4 * x + b0[g] + b1[g] * x), size = 4)
  data.frame(y = y, x = x, g = g, h = gl(4, 1, n))
})

# The Laplace approximation from the fit's own parameters and modes, with
# dense matrices: L = sum l_i - |u|^2 / 2 - log det(I + Lambda' Z' W Z Lambda) / 2
# for the rows' log-densities l and W = -d2l/deta^2 given here.
laplace_dense <- function(fit, l, W) {
  rt <- fit$reTrms
  Zt <- as.matrix(rt$Zt)
  Lt <- as.matrix(rt$Lambdat)
  Lt[Lt != 0] <- 0
  Lt_s <- rt$Lambdat
  Lt_s@x <- fit$re_theta[rt$Lind]
  Lt <- as.matrix(Lt_s)
  A <- t(Zt) %*% t(Lt)
  H <- diag(nrow(Zt)) + t(A) %*% (W * A)
  sum(l) - sum(fit$re_u^2) / 2 - as.numeric(determinant(H, logarithm = TRUE)$modulus) / 2
}

test_that("with nu = 1 the fit is lme4's Poisson GLMM (Laplace and nAGQ = 10)", {
  ctl <- lme4::glmerControl(tolPwrss = 1e-12)
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  m1 <- cmp_glm(count ~ spp + mined + (1 | site), data = sal, nu = 1)
  g1 <- lme4::glmer(count ~ spp + mined + (1 | site), data = sal, family = poisson, control = ctl)
  expect_true(m1$converged)
  expect_lt(abs(as.numeric(logLik(m1)) - as.numeric(logLik(g1))), 1e-6)
  expect_equal(unname(lme4::fixef(m1)), unname(lme4::fixef(g1)), tolerance = 1e-4)
  expect_equal(attr(logLik(m1), "df"), attr(logLik(g1), "df"))
  # where groups are small, lme4's Laplace value is a little low: its log
  # determinant is that of the factor from the weights of the last but one
  # PIRLS iterate (at lme4's own parameters and modes, the determinant of
  # I + A' diag(mu) A in base R gives the value reported here); the
  # parameters agree and the value is higher by at most 1e-5
  m0 <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = grouse, nu = 1)
  g0 <- lme4::glmer(TICKS ~ YEAR + (1 | BROOD), data = grouse, family = poisson, control = ctl)
  d0 <- as.numeric(logLik(m0)) - as.numeric(logLik(g0))
  expect_true(d0 > -1e-8 && d0 < 1e-5)
  expect_equal(unname(m0$re_theta), unname(lme4::getME(g0, "theta")), tolerance = 1e-4)
  m10 <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = grouse, nu = 1, nAGQ = 10)
  g10 <- lme4::glmer(TICKS ~ YEAR + (1 | BROOD), data = grouse, family = poisson, nAGQ = 10,
                     control = ctl)
  # lme4's log-likelihood with nAGQ > 1 is relative to the saturated model
  # (from its deviance residuals): the saturated log-likelihood added back
  sat <- sum(dpois(grouse$TICKS, grouse$TICKS, log = TRUE))
  expect_lt(abs(as.numeric(logLik(m10)) - (as.numeric(logLik(g10)) + sat)), 1e-6)
  expect_equal(m10$nAGQ, 10L)
  # a vector-valued term and crossed terms, Laplace
  m2 <- cmp_glm(y ~ x + (1 + x | g), data = mix_data, nu = 1)
  g2 <- lme4::glmer(y ~ x + (1 + x | g), data = mix_data, family = poisson, control = ctl)
  expect_lt(abs(as.numeric(logLik(m2)) - as.numeric(logLik(g2))), 1e-6)
  m3 <- cmp_glm(TICKS ~ YEAR + (1 | BROOD) + (1 | LOCATION), data = grouse, nu = 1)
  g3 <- lme4::glmer(TICKS ~ YEAR + (1 | BROOD) + (1 | LOCATION), data = grouse,
                    family = poisson, control = ctl)
  d3 <- as.numeric(logLik(m3)) - as.numeric(logLik(g3))
  expect_true(d3 > -1e-8 && d3 < 1e-5)
  expect_equal(unname(m3$re_theta), unname(lme4::getME(g3, "theta")), tolerance = 1e-4)
})

test_that("the compois fit of glmmTMB is matched on Salamanders", {
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  m <- cmp_glm(count ~ spp + mined + (1 | site), data = sal)
  # glmmTMB 1.1.5, glmmTMB(count ~ spp + mined + (1 | site), family = compois,
  # data = Salamanders), run once (93 s here): logLik -826.2481365, site variance
  # 0.2965654, log nu = -4.44112 (glmmTMB reports -log nu as the dispersion)
  expect_true(m$converged)
  expect_gt(as.numeric(logLik(m)), -826.2481365 - 1e-5)
  expect_lt(as.numeric(logLik(m)), -826.2481365 + 1e-5)
  expect_equal(unname(lme4::VarCorr(m)$site[1, 1]), 0.2965654, tolerance = 1e-3)
})

test_that("the reported log-likelihood is the Laplace approximation at the fit's modes", {
  # nu = 1: Poisson log-densities, W = mu
  m <- cmp_glm(y ~ x + (1 + x | g), data = mix_data, nu = 1)
  mu <- fitted(m)
  expect_lt(abs(m$loglik - laplace_dense(m, dpois(mix_data$y, mu, log = TRUE), mu)), 1e-8)
  # the rate parameterisation with nu free: the log-density and W = Var[Y] by
  # the series of the law, summed here
  r <- cmp_glm(y ~ x + (1 | g), data = mix_data, param = "rate")
  lam <- r$lambda
  nu <- r$nu
  j <- 0:400
  terms <- outer(log(lam), j) - outer(nu, lgamma(j + 1))
  mx <- apply(terms, 1, max)
  p <- exp(terms - mx)
  logZ <- mx + log(rowSums(p))
  p <- p / rowSums(p)
  m1 <- drop(p %*% j)
  v <- drop(p %*% j^2) - m1^2
  l <- mix_data$y * log(lam) - nu * lgamma(mix_data$y + 1) - logZ
  expect_lt(abs(r$loglik - laplace_dense(r, l, v)), 1e-8)
})

test_that("the methods give lme4's shapes", {
  m <- cmp_glm(y ~ x + (1 + x | g) + (1 | h), data = mix_data)
  expect_s3_class(m, c("velmar_glmm", "cmp_glm", "velmar_glm"))
  re <- lme4::ranef(m)
  expect_named(re, c("g", "h"))
  expect_equal(dim(re$g), c(12L, 2L))
  expect_equal(dim(attr(re$g, "postVar")), c(2L, 2L, 12L))
  expect_equal(unname(lme4::ngrps(m)), c(12L, 4L))
  vc <- lme4::VarCorr(m)
  expect_equal(dim(vc$g), c(2L, 2L))
  expect_true(abs(attr(vc$g, "correlation")[1, 2]) <= 1)
  expect_equal(nobs(m), 240L)
  expect_equal(AIC(m), -2 * m$loglik + 2 * (length(lme4::fixef(m)) + 4))
  # population level and conditional predictions, at the data and new data
  p0 <- predict(m, re.form = NA)
  X <- model.matrix(~ x, mix_data)
  expect_equal(unname(p0), unname(drop(X %*% lme4::fixef(m)[1:2])), tolerance = 1e-12)
  expect_equal(unname(predict(m, newdata = mix_data)), unname(predict(m)), tolerance = 1e-10)
  nd <- data.frame(x = 0.5, g = factor("99"), h = factor("1"))
  expect_error(predict(m, newdata = nd), "allow.new.levels")
  expect_silent(predict(m, newdata = nd, allow.new.levels = TRUE))
  expect_output(print(m), "Random effects")
  expect_output(print(summary(m)), "Variance components")
  expect_true(inherits(formula(m), "formula") && length(lme4::findbars(formula(m))) == 2L)
  expect_equal(nrow(model.frame(m)), 240L)
  # independent terms: (x || g) is (1 | g) + (0 + x | g)
  mi <- cmp_glm(y ~ x + (x || g), data = mix_data, nu = 1)
  expect_length(mi$re_theta, 2L)
  # nested terms
  mn <- cmp_glm(TICKS ~ YEAR + (1 | LOCATION/BROOD), data = grouse, nu = 1)
  expect_length(mn$re_theta, 2L)
})

test_that("the compound law takes random-effect terms: shape = 0 is glmmTMB's nbinom1", {
  m <- gpp_glm(y ~ x + (1 | g), data = mix_data, shape = 0)
  expect_s3_class(m, c("velmar_glmm", "gpp_glm"))
  f <- gpp_glm(y ~ x, data = mix_data, shape = 0)
  expect_gt(m$loglik, f$loglik - 1e-6)
  skip_if_not_installed("glmmTMB")
  tmb <- glmmTMB::glmmTMB(y ~ x + (1 | g), data = mix_data, family = glmmTMB::nbinom1)
  expect_lt(abs(m$loglik - as.numeric(logLik(tmb))), 1e-6)
  expect_equal(unname(lme4::fixef(m)[1:2]), unname(glmmTMB::fixef(tmb)$cond), tolerance = 1e-4)
})

test_that("bad random-effect terms end in clear errors", {
  d <- mix_data
  d$one <- factor("a")
  d$each <- factor(seq_len(nrow(d)))
  expect_error(cmp_glm(y ~ x + (1 | one), data = d), "one|1 level")
  expect_error(cmp_glm(y ~ x + (1 | each), data = d), "as many levels as observations")
  expect_error(cmp_glm(y ~ x + (1 | nowhere), data = d), "nowhere")
  expect_error(cmp_glm(y ~ x + (1 + x | g), data = d, nAGQ = 5), "single scalar")
  expect_error(cmp_glm(y ~ x, data = d, nAGQ = 5), "random-effect terms")
  # missing grouping values are dropped by na.action
  d$g2 <- d$g
  d$g2[1:3] <- NA
  m <- cmp_glm(y ~ x + (1 | g2), data = d, nu = 1)
  expect_equal(nobs(m), nrow(d) - 3L)
})

test_that("a variance estimated at 0 is warned as a singular fit and recorded", {
  # every group has the same counts: no between-group variation at all
  set.seed(3)
  y0 <- rpois(15, 3)
  d <- data.frame(y = rep(y0, 6), x = rep(rnorm(15), 6), g = gl(6, 15))
  expect_warning(m <- cmp_glm(y ~ x + (1 | g), data = d, nu = 1), "singular")
  expect_true(m$singular)
  expect_lt(unname(m$re_theta), 1e-4)
  # the fixed effects are then those of the Poisson regression
  expect_equal(unname(lme4::fixef(m)), unname(coef(glm(y ~ x, poisson, d))), tolerance = 1e-6)
})
