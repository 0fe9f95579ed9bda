# Faults of the bridge that must leave R working: a time limit (or a user
# interrupt) during a long computation is R's own condition, caught by the
# caller's handlers within about a second, and a C++ exception (a size out
# of reach) is an R error that says what was too large.

# expr under setTimeLimit(elapsed = 1): the condition it ends with (NULL if
# none) and the wall time it took
under_time_limit <- function(expr, limit = 1) {
  t0 <- proc.time()[["elapsed"]]
  cond <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    force(expr)
    NULL
  }, error = function(e) e, interrupt = function(e) e)
  setTimeLimit()
  list(cond = cond, wall = proc.time()[["elapsed"]] - t0)
}

test_that("a time limit during a long regression returns control with R's condition", {
  set.seed(1)
  # a fit of many seconds on one thread, whatever the speed of the sums
  n <- 2e6
  d <- data.frame(y = c(rpois(n - 1, 3), 1e7), x = rnorm(n))
  # the limit falling in each stage of the fit (the model frame, the start's
  # iterations and matrix factors, Newton's method): none of them takes it
  for (limit in c(0.3, 0.6, 1, 1.5, 2.5)) {
    r <- under_time_limit(cmp_glm(y ~ x, data = d, control = list(threads = 1)), limit)
    expect_s3_class(r$cond, "error")
    expect_match(conditionMessage(r$cond), "time limit", label = limit)
    expect_lt(r$wall, limit + 4)
  }
  # the session goes on: a fit after it works, and agrees with glm at nu = 1
  small <- data.frame(y = c(0, 1, 3, 2, 5, 4, 2, 6), x = 1:8)
  fit <- cmp_glm(y ~ x, data = small, nu = 1)
  ref <- glm(y ~ x, poisson, small, control = glm.control(epsilon = 1e-15, maxit = 100))
  expect_equal(unname(coef(fit)[1:2]), unname(coef(ref)), tolerance = 1e-8)
})

test_that("a time limit during a long mixed fit returns control with R's condition", {
  skip_if_not_installed("lme4")
  # (where lme4 is not yet loaded, the limit may fall while it loads: still
  # R's time limit, not a missing package)
  set.seed(6)
  n <- 4e5
  d <- data.frame(x = rnorm(n), g = factor(sample(3000, n, TRUE)))
  d$y <- rpois(n, exp(0.5 + 0.3 * d$x + rnorm(3000, 0, 0.5)[d$g]))
  one <- list(threads = 1)
  for (fit in list(cmp = function() cmp_glm(y ~ x + (1 | g), data = d, control = one),
                   gpp = function() gpp_glm(y ~ x + (1 | g), data = d, control = one))) {
    r <- under_time_limit(fit())
    expect_match(conditionMessage(r$cond), "time limit")
    expect_lt(r$wall, 5)
  }
})

test_that("a mixed fit of 1e5 groups needs nothing of the square of their number", {
  skip_if_not_installed("lme4")
  # once a dense 1e5 x 1e5 inverse, a std::bad_alloc that ended the session
  set.seed(2)
  n <- 2e5
  d <- data.frame(g = factor(sample(1e5, n, TRUE)))
  d$y <- rpois(n, exp(0.5 + rnorm(1e5, 0, 0.5)[d$g]))
  fit <- cmp_glm(y ~ 1 + (1 | g), data = d, nu = 1)
  expect_true(is.finite(fit$loglik))
  expect_s4_class(fit$cond_var, "sparseMatrix")
  expect_equal(length(fit$cond_var@x), nlevels(d$g))
})

cluster_shards <- function() {
  set.seed(3)
  n <- 600
  d <- data.frame(x = runif(n, -1, 1))
  d$y <- rpois(n, exp(1 + 0.5 * d$x))
  unname(split(d, rep(1:3, length.out = n)))
}

test_that("a shard fit interrupted on a cluster leaves the cluster fit for the next", {
  cl <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
  if (is.null(cl)) skip("no local cluster could be made")
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())),
                        normalizePath(.libPaths()))
  sh <- cluster_shards()
  f0 <- cmp_glm(y ~ x, data = do.call(rbind, sh))
  # worker 1 slow at its third call of the fit (after the shards are
  # placed): the time limit is R's condition, here, while the workers still
  # owe their replies
  parallel::clusterCall(cl[1], function() {
    ns <- asNamespace("velmar")
    run <- get("glm_shard_run", envir = ns)
    calls <- 0
    utils::assignInNamespace("glm_shard_run", function(...) {
      calls <<- calls + 1
      if (calls == 3) Sys.sleep(3)
      run(...)
    }, "velmar")
    NULL
  })
  r <- under_time_limit(cmp_glm(y ~ x, data = sh, cluster = cl))
  expect_match(conditionMessage(r$cond), "time limit")
  expect_lt(r$wall, 5)
  f1 <- cmp_glm(y ~ x, data = sh, cluster = cl)
  expect_lt(max(abs(coef(f1) - coef(f0))), 1e-10)
  # a shard that fails on its worker, then a fit again
  bad <- c(sh[-3], list(function() stop("no such table")))
  expect_error(cmp_glm(y ~ x, data = bad, cluster = cl), "no such table")
  f2 <- cmp_glm(y ~ x, data = sh, cluster = cl)
  expect_lt(max(abs(coef(f2) - coef(f0))), 1e-10)
})

test_that("a worker of the cluster that has died is named as such", {
  cl <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) NULL)
  if (is.null(cl)) skip("no local cluster could be made")
  # the lost worker's socket is closed by hand: stopping it fails
  on.exit(for (j in seq_along(cl)) {
    try(parallel::stopCluster(cl[j]), silent = TRUE)
    try(close(cl[[j]]$con), silent = TRUE)
  })
  parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())),
                        normalizePath(.libPaths()))
  try(parallel::clusterCall(cl[1], function() quit(save = "no")), silent = TRUE)
  sh <- cluster_shards()
  expect_error(cmp_glm(y ~ x, data = sh, cluster = cl),
               "worker 1 of the cluster is not responding or has died")
  expect_error(cmp_glm(y ~ x, data = sh, cluster = cl),
               "worker 1 of the cluster is not responding or has died")
})

test_that("parameters in the domain give a value or an error that says what is out of reach", {
  e <- tryCatch(qgpp(0.5, 111, 1, 9e15), error = function(e) conditionMessage(e))
  expect_match(e, "quantile lies beyond 9007199254740992.*mean theta E\\[X\\] is 9.99e\\+17")
  # summands of 1 but for a chance below any level: Poisson's quantiles
  expect_equal(qgpp(c(1e-10, 0.5, 1 - 1e-10), 1e15, 10, 5e-324),
               qpois(c(1e-10, 0.5, 1 - 1e-10), 1e15))
  # a law the tables cannot hold: NaN with the package's warning, not an
  # error of R's if()
  expect_warning(v <- pgpp(100, 125, 13, .Machine$double.xmax, zi = 0.006, lower.tail = FALSE),
                 "could not be evaluated")
  expect_true(is.nan(v))
  # two groups of one and two rows, a nearly deterministic law: the fit's
  # own modes where the evaluation from zero modes fails
  d <- data.frame(y = c(3, 3, 2), x = c(1.89, 1.78, -1), g = c("e", "c", "c"))
  f <- suppressWarnings(cmp_glm(y ~ x + (1 | g), data = d))
  expect_true(all(is.finite(lme4::fixef(f))))
  expect_true(is.finite(as.numeric(logLik(f))))
})

test_that("draws of a CMP law narrower than the doubles at its mode are that count, at once", {
  set.seed(4)
  r <- under_time_limit(x <- rcmp(5000, .Machine$double.xmax, 5.6))
  expect_null(r$cond)
  expect_identical(unique(x), qcmp(0.5, .Machine$double.xmax, 5.6))
})

test_that("a time limit ends long distribution passes and draws within about a second", {
  # tails of laws of millions of terms about their modes: some tens of
  # milliseconds a pair; and passes over many distinct pairs
  lam <- exp(5e-6 * log(1e7)) * (1 + (1:400) * 1e-12)
  many <- exp(5e-6 * log(1e7)) * (1 + seq_len(2e7) * 1e-15)
  cases <- list(
    mean = function() cmp_mean(many, 5e-6, threads = 1),
    mean_threads = function() cmp_mean(many, 5e-6, threads = 4),
    density = function() dcmp(1e7, many, 5e-6, threads = 1),
    distribution = function() pcmp(1e7, lam, 5e-6, threads = 2),
    cmp_draws = function() rcmp(1e5, 1e300, 19),
    gpp_draws = function() rgpp(1e7, 2, 1, 0.5),
    gpp_draws_two_sets = function() rgpp(1e7, c(2, 3), 1, 0.5)
  )
  for (nm in names(cases)) {
    r <- under_time_limit(cases[[nm]]())
    expect_s3_class(r$cond, "error")
    expect_match(conditionMessage(r$cond), "time limit", label = nm)
    expect_lt(r$wall, 5, label = nm)
  }
  # and the same calls, short, still give their values
  expect_equal(cmp_mean(lam[1:2], 5e-6, threads = 1), cmp_mean(lam[1:2], 5e-6, threads = 2))
  set.seed(5); a <- rgpp(300, 2, 1, 0.5)
  set.seed(5); u <- runif(300)
  expect_identical(a, as.integer(qgpp(u, 2, 1, 0.5)))
})
