# gpp_glm at the limit b -> 0, where every summand is 1 and the compound law
# is the Poisson law: counts no more dispersed than Poisson's stop there at
# once, with the Poisson regression's fit, the boundary status and one
# warning in the words of the other limits, and the fit's methods work at it.

# binomial counts, under-dispersed, with a covariate and a factor
under_dispersed <- function(n = 400, seed = 7) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), g = factor(sample(letters[1:3], n, TRUE)))
  d$y <- rbinom(n, 6, plogis(-0.5 + 0.4 * d$x + c(0, 0.3, -0.2)[d$g]))
  d
}

test_that("under-dispersed counts stop at the Poisson limit with the Poisson regression's fit", {
  d <- under_dispersed()
  po <- glm(y ~ x + g, data = d, family = poisson,
            control = glm.control(epsilon = 1e-15, maxit = 100))
  # (the shape free, or held: the limit is the same law)
  for (sh in list(~ 1, 0, 2)) {
    lab <- paste("shape =", format(sh))
    r <- warnings_of(gpp_glm(y ~ x + g, data = d, shape = sh))
    fit <- r$value
    # before, Newton's method ran 27 iterations towards b -> 0
    expect_lte(fit$iterations, 2L, label = lab)
    expect_identical(fit$status, velmar:::glm_status("boundary"), label = lab)
    expect_true(fit$converged, label = lab)
    expect_true(fit$boundary, label = lab)
    expect_length(r$warnings, 1L)
    expect_match(r$warnings, "the maximum is at the boundary b -> 0", fixed = TRUE, label = lab)
    expect_match(r$warnings, "the Poisson law", fixed = TRUE, label = lab)
    expect_equal(fit$loglik, as.numeric(logLik(po)), tolerance = 1e-10, label = lab)
    cf <- coef(fit)
    expect_equal(unname(cf[names(coef(po))]), unname(coef(po)), tolerance = 1e-8, label = lab)
    expect_identical(cf[["b:(Intercept)"]], -Inf, label = lab)
    expect_identical(unname(fit$b), rep(0, nrow(d)), label = lab)
    # standard errors of the mean model: those of the Poisson regression
    se <- sqrt(diag(vcov(fit)))[names(coef(po))]
    expect_equal(unname(se), unname(sqrt(diag(vcov(po)))), tolerance = 1e-6, label = lab)
    expect_true(is.na(vcov(fit)["b:(Intercept)", "b:(Intercept)"]), label = lab)
  }
})

test_that("the Poisson limit's likelihood is at least what Newton's iterations reach towards it", {
  d <- under_dispersed(600, 8)
  fit <- suppressWarnings(gpp_glm(y ~ x + g, data = d))
  # from a start in the interior the fitter runs towards b -> 0 itself
  it <- suppressWarnings(gpp_glm(y ~ x + g, data = d,
                                 start = c(coef(fit)[1:4], log(0.5), log(0.2))))
  expect_gt(it$iterations, 5L)
  expect_lt(it$b[1], 1e-6)
  expect_gte(fit$loglik, it$loglik - 1e-9)
})

test_that("the fit's methods work at the Poisson limit, as the Poisson regression's", {
  d <- under_dispersed()
  po <- glm(y ~ x + g, data = d, family = poisson,
            control = glm.control(epsilon = 1e-15, maxit = 100))
  fit <- suppressWarnings(gpp_glm(y ~ x + g, data = d))
  expect_equal(unname(predict(fit, type = "theta")), unname(fitted(po)), tolerance = 1e-8)
  expect_equal(unname(residuals(fit, type = "pearson")), unname(residuals(po, type = "pearson")),
               tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(po), tolerance = 1e-8)
  expect_equal(unname(hatvalues(fit)), unname(hatvalues(po)), tolerance = 1e-6)
  # the law's functions at b = 0: Poisson's
  par <- fit$family$par(fit$linear.predictors[1:3, , drop = FALSE])
  expect_equal(fit$family$d(0:2, par, log = TRUE), dpois(0:2, par$theta, log = TRUE))
  expect_equal(fit$family$p(0:2, par, lower.tail = FALSE), ppois(0:2, par$theta, lower.tail = FALSE))
  expect_equal(fit$family$d(0:2, par, truncated = TRUE),
               c(0, dpois(1:2, par$theta[2:3]) / -expm1(-par$theta[2:3])))
  sim <- simulate(fit, nsim = 2, seed = 1)
  expect_true(all(is.finite(as.matrix(sim))) && all(as.matrix(sim) >= 0))
})

test_that("over-dispersed counts and a scale model with covariates leave the limit alone", {
  skip_if_not_installed("MASS")
  q <- MASS::quine
  fit <- gpp_glm(Days ~ Eth + Sex + Age + Lrn, data = q)
  expect_false(fit$boundary)
  expect_true(is.finite(coef(fit)[["b:(Intercept)"]]))
  d <- under_dispersed()
  # (the first-order test holds for one scale only: the fitter goes on)
  sc <- suppressWarnings(gpp_glm(y ~ x + g, data = d, scale = ~ x))
  expect_gt(sc$iterations, 2L)
})
