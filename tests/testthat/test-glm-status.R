# The regressions' status: a fit stopped by its iteration limit says so
# (not converged, the limit and the true count of Newton steps), a fit whose
# supremum is on a limit of the parameter space is converged and names the
# parameter, and mixed fits report both in the words of the fixed ones.

test_that("a fit stopped by its iteration limit is not converged and names the limit", {
  skip_if_not_installed("MASS")
  q <- MASS::quine
  f <- Days ~ Eth + Sex + Age + Lrn
  # (the call, its limit, whether its point is at a boundary: the compound
  # law's first run is that of the limit a = 0, the shape held there)
  cases <- list(
    list(quote(cmp_glm(f, data = q, control = list(maxit = 3))), 3L, FALSE),
    list(quote(cmp_glm(f, data = q, control = list(maxit = 1))), 1L, FALSE),
    list(quote(gpp_glm(f, data = q, control = list(maxit = 1))), 1L, TRUE),
    list(quote(gpp_glm(f, data = q, control = list(maxit = 4))), 4L, FALSE),
    list(quote(cmp_glm(f, data = q, zi = ~ 1, control = list(maxit = 3))), 3L, FALSE))
  for (cs in cases) {
    r <- warnings_of(eval(cs[[1L]]))
    fit <- r$value
    lab <- deparse(cs[[1L]])
    expect_false(fit$converged, label = lab)
    expect_identical(fit$boundary, cs[[3L]], label = lab)
    expect_identical(fit$iterations, cs[[2L]], label = lab)
    expect_length(r$warnings, 1L)
    expect_match(r$warnings, sprintf("did not converge: it stopped at its iteration limit \\(control\\$maxit = %d\\) after %d iterations",
                                     cs[[2L]], cs[[2L]]), label = lab)
    if (!cs[[3L]]) expect_no_match(r$warnings, "boundary", label = lab)
  }
  # with room enough the same fits converge inside the parameter space
  for (fit in list(cmp_glm(f, data = q), gpp_glm(f, data = q))) {
    expect_true(fit$converged)
    expect_false(fit$boundary)
    expect_lte(fit$iterations, 100L)
  }
})

test_that("a supremum on a limit of the parameter space is converged and names the parameter, fixed or mixed", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("glmmTMB")
  data("grouseticks", package = "lme4", envir = environment())
  sal <- glmmTMB::Salamanders
  # binomial counts, less dispersed than Poisson's: the compound law's limit b -> 0
  set.seed(7)
  ud <- data.frame(x = rnorm(300))
  ud$y <- rbinom(300, 5, plogis(0.3 * ud$x))
  cases <- list(
    list(quote(gpp_glm(TICKS ~ YEAR + HEIGHT, data = grouseticks)), "a -> 0"),
    list(quote(gpp_glm(y ~ x, data = ud)), "b -> 0"),
    list(quote(gpp_glm(y ~ x, data = ud, shape = 0)), "b -> 0"),
    list(quote(gpp_glm(TICKS ~ YEAR + HEIGHT + (1 | BROOD), data = grouseticks)), "a tending to 0"),
    list(quote(cmp_glm(count ~ mined, zi = ~ 1, data = sal)), "nu tending to 0"),
    list(quote(cmp_glm(count ~ mined + (1 | site), zi = ~ 1, data = sal)), "nu tending to 0"))
  for (cs in cases) {
    r <- warnings_of(eval(cs[[1L]]))
    fit <- r$value
    lab <- deparse(cs[[1L]])
    expect_true(fit$converged, label = lab)
    expect_true(fit$boundary, label = lab)
    expect_true(any(grepl(cs[[2L]], r$warnings, fixed = TRUE)), label = lab)
    expect_false(any(grepl("did not converge", r$warnings)), label = lab)
  }
})
