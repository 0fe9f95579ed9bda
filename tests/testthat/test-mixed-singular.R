# Singular mixed fits and the compound law's shape at its limits: a
# covariance the data do not identify is a singular fit at its maximum,
# with the standard errors that stay defined (glmmTMB's); a shape running
# to a -> 0 is compared with a large shape before the limit is taken as
# the maximum, and the limit is reported as the fixed-effect fits report it.

test_that("an unidentified covariance is a singular fit with the fixed effects' standard errors", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  data(Salamanders, package = "glmmTMB")
  f <- count ~ spp + mined + (1 + mined | site)
  expect_warning(a <- cmp_glm(f, data = Salamanders, nu = 1),
                 "singular.*flat in the covariance parameters site.minedno.\\(Intercept\\), site.minedno")
  m <- glmmTMB::glmmTMB(f, data = Salamanders, family = poisson)
  expect_true(a$converged)
  expect_true(a$singular)
  expect_false(a$boundary)
  expect_equal(as.numeric(logLik(a)), as.numeric(logLik(m)), tolerance = 1e-8)
  cm <- summary(m)$coefficients$cond
  expect_equal(unname(sqrt(diag(vcov(a)))), unname(cm[, 2L]), tolerance = 1e-4)
  expect_equal(unname(lme4::fixef(a)), unname(cm[, 1L]), tolerance = 1e-5)
  # the identified deviation has its standard error (glmmTMB's, of log sd),
  # the others none
  se_t <- sqrt(diag(a$vcov_theta))
  expect_equal(unname(se_t[1L] / a$re_theta[1L]), unname(sqrt(diag(vcov(m, full = TRUE)))[9L]),
               tolerance = 1e-3)
  expect_true(all(is.na(se_t[2:3])))
  expect_output(print(a), "(singular fit)", fixed = TRUE)
})

test_that("a compound shape at a -> 0 is compared with a large shape; the limit as the fixed fits give it", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  # the likelihood falls from a = 0, then rises beyond a = 1 towards
  # a -> infinity: the fit goes there, above the fit holding a = 1e4
  epil <- MASS::epil
  f <- y ~ trt + lbase + lage + V4 + (1 | subject)
  expect_warning(e <- gpp_glm(f, data = epil), "a tending to infinity")
  big <- gpp_glm(f, data = epil, shape = 1e4)
  expect_true(e$converged)
  expect_gt(as.numeric(logLik(e)), as.numeric(logLik(big)) - 1e-6)
  expect_gt(as.numeric(logLik(e)), -636.109 + 0.4)
  # NB1 counts with a random intercept: the limit is the maximum, and its
  # standard errors are those of the fit holding a = 0
  set.seed(3)
  g <- gl(30, 6)
  x <- rnorm(180)
  mu <- exp(1 + 0.3 * x + rnorm(30, sd = 0.4)[g])
  d <- data.frame(y = rnbinom(180, mu = mu, size = mu / 3), x = x, g = g)
  expect_warning(l <- gpp_glm(y ~ x + (1 | g), data = d),
                 "the maximum is at the boundary a -> 0.*returns to it")
  h <- gpp_glm(y ~ x + (1 | g), data = d, shape = 0)
  expect_true(l$converged)
  expect_lt(l$coefficients[["a:(Intercept)"]], log(1e-6))
  expect_equal(as.numeric(logLik(l)), as.numeric(logLik(h)), tolerance = 1e-8)
  se <- sqrt(diag(vcov(l)))
  expect_true(is.na(se[["a:(Intercept)"]]))
  expect_equal(unname(se[c(1, 2, 4)]), unname(sqrt(diag(vcov(h)))), tolerance = 1e-5)
})
