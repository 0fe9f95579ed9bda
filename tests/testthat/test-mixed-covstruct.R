# glmmTMB's covariance structures of a random-effect term: each fit against
# glmmTMB's fit of the same structure (Poisson, nu = 1) on data simulated
# from that structure, and against the truth; the structure's parameters in
# print(VarCorr()); the terms refused.

# |a - b| below tol in every entry
expect_near <- function(a, b, tol) expect_lt(max(abs(as.numeric(a) - as.numeric(b))), tol)

sim_structured <- function(S, times, ng = 150, seed = 1) {
  set.seed(seed)
  nt <- nrow(S)
  d <- expand.grid(t = seq_len(nt), rep = 1:2, g = seq_len(ng))
  b <- MASS::mvrnorm(ng, rep(0, nt), S)
  d$x <- rnorm(nrow(d))
  d$y <- rpois(nrow(d), exp(0.5 + 0.3 * d$x + b[cbind(d$g, d$t)]))
  d$tf <- factor(d$t)
  d$tn <- factor(sprintf("(%g)", times[d$t]), levels = sprintf("(%g)", times))
  d$g <- factor(d$g)
  d
}

test_that("cs, ar1, ou and diag fits are glmmTMB's, and recover the truth", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  skip_if_not_installed("MASS")
  lag <- abs(outer(1:4, 1:4, "-"))
  times <- c(0, 0.5, 1.5, 3)
  sds <- c(0.5, 0.8, 0.6, 0.7)
  cases <- list(
    diag = list(S = diag(sds^2), sd = sds, cor = diag(4)),
    cs = list(S = outer(sds, sds) * ifelse(lag == 0, 1, 0.5), sd = sds,
              cor = ifelse(lag == 0, 1, 0.5)),
    ar1 = list(S = 0.7^2 * 0.6^lag, sd = rep(0.7, 4), cor = 0.6^lag),
    ou = list(S = 0.7^2 * exp(-0.5 * abs(outer(times, times, "-"))), sd = rep(0.7, 4),
              cor = exp(-0.5 * abs(outer(times, times, "-")))))
  for (s in names(cases)) {
    cc <- cases[[s]]
    d <- sim_structured(cc$S, times)
    f <- as.formula(sprintf("y ~ x + %s(%s + 0 | g)", s, if (s == "ou") "tn" else "tf"))
    m <- glmmTMB::glmmTMB(f, data = d, family = poisson)
    a <- cmp_glm(f, data = d, nu = 1)
    expect_true(a$converged)
    expect_false(a$singular)
    expect_near(logLik(a), logLik(m), 1e-6)
    expect_near(unname(lme4::fixef(a)[1:2]), unname(glmmTMB::fixef(m)$cond), 1e-4)
    vm <- glmmTMB::VarCorr(m)$cond[[1L]]
    va <- lme4::VarCorr(a)[[1L]]
    expect_near(unname(attr(va, "stddev")), unname(attr(vm, "stddev")), 1e-4)
    expect_near(unname(attr(va, "correlation")), unname(attr(vm, "correlation")), 1e-4)
    # the structure's parameters and their standard errors are glmmTMB's
    if (s != "diag") {
      expect_near(unname(a$re_cov$par), unname(m$fit$par[-(1:2)]), 1e-3)
      se_m <- sqrt(diag(glmmTMB:::vcov.glmmTMB(m, full = TRUE)))[-(1:2)]
      expect_equal(unname(sqrt(diag(a$re_cov$vcov))), unname(se_m), tolerance = 1e-3)
    }
    # the truth, within the sampling error of 150 groups
    expect_near(unname(lme4::fixef(a)[1:2]), c(0.5, 0.3), 0.1)
    expect_near(unname(attr(va, "stddev")), cc$sd, 0.2)
    expect_near(unname(attr(va, "correlation")), cc$cor, 0.15)
  }
})

test_that("print(VarCorr()) gives a structure's deviations and correlation; toep and exp fit", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  times <- c(1, 2, 3, 4)
  d <- sim_structured(0.7^2 * 0.6^abs(outer(1:4, 1:4, "-")), times, ng = 80)
  a <- cmp_glm(y ~ x + ar1(tf + 0 | g), data = d, nu = 1)
  phi <- lme4::VarCorr(a)$g[1L, 2L] / lme4::VarCorr(a)$g[1L, 1L]
  expect_output(print(lme4::VarCorr(a)), sprintf("g: ar1, Std.Dev. %s, phi %s",
                                           format(attr(lme4::VarCorr(a)$g, "stddev")[1L], digits = 4),
                                           format(phi, digits = 4)), fixed = TRUE)
  expect_output(print(summary(a)), "g: ar1")
  expect_equal(a$df, 4L)
  # ou with equally spaced times is ar1 with phi = exp(-rate)
  o <- cmp_glm(y ~ x + ou(tn + 0 | g), data = d, nu = 1)
  e <- cmp_glm(y ~ x + exp(tn + 0 | g), data = d, nu = 1)
  expect_equal(as.numeric(logLik(o)), as.numeric(logLik(a)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(e)), as.numeric(logLik(a)), tolerance = 1e-8)
  expect_equal(lme4::VarCorr(o)$g, lme4::VarCorr(a)$g, tolerance = 1e-4, ignore_attr = TRUE)
  tp <- cmp_glm(y ~ x + toep(tf + 0 | g), data = d, nu = 1)
  expect_true(tp$converged)
  expect_equal(tp$df, 2L + 7L)
  expect_gte(as.numeric(logLik(tp)), as.numeric(logLik(a)) - 1e-6)
  # the methods that read lme4's theta read the structured factor
  Lt <- as.matrix(lme4::getME(a, "Lambdat")[1:4, 1:4])
  expect_equal(crossprod(Lt), unclass(lme4::VarCorr(a)$g)[1:4, 1:4], tolerance = 1e-10,
               ignore_attr = TRUE)
})

test_that("structured terms that cannot be fitted are refused by name", {
  skip_if_not_installed("lme4")
  d <- sim_structured(diag(4) * 0.3, 1:4, ng = 20)
  d$z <- rnorm(nrow(d))
  expect_error(cmp_glm(y ~ x + ou(1 + z | g), data = d, nu = 1),
               "ou\\(1 \\+ z \\| g\\) needs the columns of one factor")
  expect_error(cmp_glm(y ~ x + ar1(z + 0 | g), data = d, nu = 1),
               "has one column: a covariance structure needs two or more")
  expect_error(cmp_glm(y ~ x + cs(tf + 0 || g), data = d, nu = 1), "one bar")
  for (s in c("gau", "mat", "homdiag", "rr"))
    expect_error(cmp_glm(as.formula(sprintf("y ~ x + %s(tf + 0 | g)", s)), data = d, nu = 1),
                 sprintf("covariance structure %s\\(\\.\\.\\.\\)", s))
})
