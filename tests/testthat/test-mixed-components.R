# Random-effect terms in the zero, nu and shape/scale models: beside
# glmmTMB's fits of the same models (its Poisson fit live, its slow compois
# fit by reference values written here with the call that produced them),
# the Laplace value of a nu model against a per-group computation in R, and
# the methods' names of the components.

skip_if_not_installed("lme4")
skip_if_not_installed("Matrix")

# absolute differences at most tol
expect_near <- function(a, b, tol) expect_lt(max(abs(unname(a) - unname(b))), tol)

test_that("zero-model random effects: the zero-inflated Poisson beside glmmTMB", {
  skip_if_not_installed("glmmTMB")
  data(Salamanders, package = "glmmTMB")
  f <- cmp_glm(count ~ mined + (1 | site), zi = ~ mined + (1 | site), data = Salamanders,
               nu = 1, control = list(tol = 1e-8))
  t <- glmmTMB::glmmTMB(count ~ mined + (1 | site), ziformula = ~ mined + (1 | site),
                        family = poisson, data = Salamanders)
  expect_near(f$loglik, as.numeric(logLik(t)), 1e-6)
  expect_near(lme4::fixef(f), unlist(glmmTMB::fixef(t)[c("cond", "zi")]), 1e-4)
  vt <- glmmTMB::VarCorr(t)
  expect_near(unname(f$re_theta), c(attr(vt$cond$site, "stddev"), attr(vt$zi$site, "stddev")), 1e-4)
  expect_named(lme4::VarCorr(f), c("cond.site", "zi.site"))
  expect_named(lme4::ranef(f), c("cond.site", "zi.site"))
  expect_equal(rownames(lme4::ranef(f)$zi.site), levels(Salamanders$site))
})

test_that("zero-model random effects: the zero-inflated CMP law beside glmmTMB's compois", {
  skip_if_not_installed("glmmTMB")
  data(Salamanders, package = "glmmTMB")
  f <- suppressWarnings(cmp_glm(count ~ mined + (1 | site), zi = ~ mined + (1 | site),
                                data = Salamanders))
  # glmmTMB 1.1.5 (five minutes):
  #   m <- glmmTMB(count ~ mined + (1 | site), ziformula = ~ mined + (1 | site),
  #                family = compois, data = Salamanders)
  #   logLik(m); fixef(m); VarCorr(m)   (its nu -> 0 too: fixef(m)$disp = 18.7)
  ll <- -857.011440490336
  cond <- c(-0.16641142, 1.09544825)
  zi <- c(0.84816882, -3.39981397)
  sds <- c(0.19582445, 1.17888223)
  expect_gte(f$loglik, ll - 1e-6)
  cf <- lme4::fixef(f)
  expect_near(cf[c("(Intercept)", "minedno")], cond, 1e-4)
  expect_near(cf[c("zi:(Intercept)", "zi:minedno")], zi, 2e-4)
  expect_near(unname(f$re_theta), sds, 1e-4)
  # the Laplace approximation at glmmTMB's estimates (its log nu = -18.7,
  # where the likelihood still rises towards nu -> 0 by some 1e-7) is its
  # log-likelihood: the two objectives are one
  re <- velmar:::glmm_parse_components(count ~ mined + (1 | site),
                                       list(nu = ~ 1, zi = ~ mined + (1 | site)), 1, list())$re
  setup <- list(mf = model.frame(~ mined + site, Salamanders), models = list(mean = 1, nu = 1, zi = 1))
  des <- velmar:::glmm_design_components(velmar:::glmm_terms_components(re, setup))
  X <- model.matrix(~ mined, Salamanders)
  phi <- c(-0.166411420015046, 1.095448254445917, -18.696841426876823, 0.848168819191599,
           -3.399813970541387, 0.195824452119522, 1.178882228348608)
  ev <- .Call(velmar:::E_velmar_cmp_glmm, as.double(Salamanders$count), NULL,
              list(X, matrix(1, nrow(X), 1L), X), list(NULL, NULL, NULL), c(1L, 1L), des, phi,
              list(eval_only = TRUE, gradient = 0))
  expect_near(ev$loglik, ll, 1e-8)
})

test_that("a random effect in the nu model: the Laplace value against a per-group solve in R", {
  d <- mixed_fixture()
  f <- suppressWarnings(cmp_glm(y ~ x, nu = ~ (1 | g), data = d))
  expect_named(lme4::VarCorr(f), "disp.g")
  eta <- f$linear.predictors
  gam <- lme4::fixef(f)[["nu:(Intercept)"]]
  th <- unname(f$re_theta)
  eta0 <- eta[, 1L]
  lap <- 0
  for (j in levels(d$g)) {
    i <- d$g == j
    fj <- function(u) sum(log(f$family$d(d$y[i], f$family$par(cbind(eta0[i], gam + th * u))))) - u^2 / 2
    u <- optimize(fj, c(-10, 10), maximum = TRUE, tol = 1e-12)$maximum
    h <- 1e-3
    d2 <- (-fj(u + 2 * h) + 16 * fj(u + h) - 30 * fj(u) + 16 * fj(u - h) - fj(u - 2 * h)) / (12 * h^2)
    lap <- lap + fj(u) - 0.5 * log(-d2)
  }
  expect_near(f$loglik, lap, 1e-6)
  # the fitted nu model carries each group's random effect
  nu <- f$par$nu
  expect_equal(log(nu), gam + th * f$re_u[as.integer(d$g)], tolerance = 1e-8)
})

test_that("terms in several models: the methods by component, the quadrature refused", {
  d <- mixed_fixture()
  f <- suppressWarnings(cmp_glm(y ~ x + (1 | g), hurdle = ~ (1 | h), data = d))
  expect_named(lme4::VarCorr(f), c("cond.g", "zi.h"))
  expect_output(print(f), "zi.h")
  expect_output(print(f), "Hurdle: ~(1 | h)", fixed = TRUE)
  expect_match(attr(anova(f, cmp_glm(y ~ x, data = d)), "heading")[2L], "~(1 | h)", fixed = TRUE)
  # the per-group coefficients are the mean's, by grouping factor as lme4's
  expect_named(coef(f), "g")
  expect_equal(coef(f)$g[["(Intercept)"]],
               unname(lme4::fixef(f)[["(Intercept)"]] + lme4::ranef(f)$cond.g[["(Intercept)"]]))
  expect_output(print(summary(f)), "cond.g \\(Intercept\\)")
  expect_equal(ncol(f$re_eta_models), 3L)
  # the population-level predictions drop every model's random effects
  p0 <- predict(f, re.form = NA, type = "link")
  expect_equal(unname(p0), unname(drop(model.matrix(f) %*% lme4::fixef(f)[1:2])), tolerance = 1e-12)
  expect_equal(predict(f, newdata = d), predict(f), tolerance = 1e-10)
  expect_equal(dim(simulate(f, 2, seed = 1)), c(nrow(d), 2L))
  # standard errors over every model's random effects (glmmTMB's, in
  # test-mixed-predict-components.R)
  se <- predict(f, type = "response", se.fit = TRUE)$se.fit
  expect_true(all(is.finite(se) & se > 0))
  expect_error(cmp_glm(y ~ x + (1 | g), zi = ~ (1 | g), data = d, nAGQ = 3), "single scalar")
  # a covariance structure is the mean model's alone: refused by name in
  # another model, and beside another model's terms
  expect_error(cmp_glm(y ~ x + (1 | g), zi = ~ diag(1 + x | g), data = d), "zi model has a diag\\(\\) term")
  expect_error(cmp_glm(y ~ x + diag(1 + x | g), zi = ~ (1 | g), data = d), "only the mean model has")
  # one scalar term in all, in the zero model: the quadrature, which with
  # nodes enough is the integral that the Laplace value approximates
  d$y0 <- ifelse(d$x > 1, 0, d$y)
  q <- sapply(c(1, 15, 25), function(k)
    suppressWarnings(cmp_glm(y0 ~ x, zi = ~ (1 | g), data = d, nu = 1, nAGQ = k))$loglik)
  expect_lt(abs(q[3] - q[2]), 1e-6)
  expect_gt(abs(q[2] - q[1]), 1e-5)
  # a shape model's term for the compound law
  gf <- suppressWarnings(gpp_glm(y ~ x, scale = ~ (1 | g), data = d))
  expect_named(lme4::VarCorr(gf), "scale.g")
  expect_true(is.finite(gf$loglik))
})
