# Faults of the bridge that must leave R working: a time limit (or a user
# interrupt) during a long computation is R's own condition, caught by the
# caller's handlers within about a second, and a C++ exception (a size out
# of reach) is an R error that says what was too large.

# expr under setTimeLimit(elapsed = 1): the condition it ends with (NULL if
# none) and the wall time it took
under_time_limit <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  cond <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    force(expr)
    NULL
  }, error = function(e) e, interrupt = function(e) e)
  setTimeLimit()
  list(cond = cond, wall = proc.time()[["elapsed"]] - t0)
}

test_that("a time limit during a long regression returns control with R's condition", {
  set.seed(1)
  d <- data.frame(y = c(rpois(99, 3), 1e7), x = rnorm(100))
  r <- under_time_limit(cmp_glm(y ~ x, data = d))
  expect_s3_class(r$cond, "error")
  expect_match(conditionMessage(r$cond), "time limit")
  expect_lt(r$wall, 5)
  # the session goes on: a fit after it works, and agrees with glm at nu = 1
  small <- data.frame(y = c(0, 1, 3, 2, 5, 4, 2, 6), x = 1:8)
  fit <- cmp_glm(y ~ x, data = small, nu = 1)
  ref <- glm(y ~ x, poisson, small, control = glm.control(epsilon = 1e-15, maxit = 100))
  expect_equal(unname(coef(fit)[1:2]), unname(coef(ref)), tolerance = 1e-8)
})

test_that("a C++ allocation out of reach in a fit is an R error that says what it was", {
  set.seed(2)
  n <- 2e5
  d <- data.frame(y = rpois(n, 2), g = factor(sample(1e5, n, TRUE)))
  e <- tryCatch(cmp_glm(y ~ 1 + (1 | g), data = d), error = function(e) e)
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "dense .* inverse Hessian needs .* GB")
})
