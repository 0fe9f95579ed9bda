# Profile intervals of mixed fits: lme4's profile intervals of glmer at
# nu = 1 (the same Laplace likelihood), each end a held fit whose
# likelihood has fallen by qchisq(level, 1) / 2, a deviation's lower end at
# 0 where the profile stays above the level down to it, and the
# structured parameters profiled.

test_that("profile intervals are glmer's at nu = 1", {
  skip_if_not_installed("lme4")
  gt <- lme4::grouseticks
  gt$cH <- (gt$HEIGHT - 462) / 20
  m <- cmp_glm(TICKS ~ YEAR + cH + (1 | BROOD), data = gt, nu = 1)
  g <- lme4::glmer(TICKS ~ YEAR + cH + (1 | BROOD), data = gt, family = poisson)
  ci <- confint(m, method = "profile")
  cg <- suppressMessages(confint(g, method = "profile"))
  expect_equal(rownames(ci), c("sd_(Intercept)|BROOD", names(lme4::fixef(g))))
  expect_lt(max(abs(ci - cg)), 1e-4)
  # the default stays Wald's
  expect_equal(confint(m), confint(m, method = "wald"))
  # each end: the likelihood held there is qchisq(0.95, 1) / 2 below the fit's
  pf <- velmar:::glmm_profile_fitter(m)
  # (phi: the 4 fixed coefficients, then theta; the rows: theta first)
  for (jr in list(c(2L, 3L), c(5L, 1L)))
    for (s in 1:2) {
      l <- pf$fit(jr[1L], ci[jr[2L], s], pf$phi)$loglik
      expect_equal(2 * (m$loglik - l), stats::qchisq(0.95, 1), tolerance = 1e-6)
    }
})

test_that("a deviation at 0 has lower end 0; a structure's parameters are profiled", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  set.seed(4)
  d <- data.frame(y = rpois(200, 3), x = rnorm(200), g = gl(20, 10))
  m <- suppressWarnings(cmp_glm(y ~ x + (1 | g), data = d, nu = 1))
  ci <- confint(m, parm = "sd_(Intercept)|g", method = "profile")
  expect_equal(ci[1L, 1L], 0)
  expect_gt(ci[1L, 2L], m$re_theta[[1L]])
  # ar1: the profile of its correlation parameter brackets the estimate, and
  # its ends are where the likelihood has fallen by qchisq(0.95, 1) / 2
  set.seed(1)
  S <- 0.7^2 * 0.6^abs(outer(1:4, 1:4, "-"))
  dd <- expand.grid(t = 1:4, rep = 1:2, g = 1:60)
  b <- MASS::mvrnorm(60, rep(0, 4), S)
  dd$y <- rpois(nrow(dd), exp(0.5 + b[cbind(dd$g, dd$t)]))
  dd$tf <- factor(dd$t)
  dd$g <- factor(dd$g)
  a <- cmp_glm(y ~ ar1(tf + 0 | g), data = dd, nu = 1)
  ci <- confint(a, parm = "g.ar1", method = "profile")
  est <- a$re_cov$par[["g.ar1"]]
  expect_lt(ci[1L, 1L], est)
  expect_gt(ci[1L, 2L], est)
  pf <- velmar:::glmm_profile_fitter(a)
  for (s in 1:2)
    expect_equal(2 * (a$loglik - pf$fit(3L, ci[1L, s], pf$phi)$loglik), stats::qchisq(0.95, 1),
                 tolerance = 1e-6)
})
