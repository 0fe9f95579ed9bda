# Threads: fits and distribution functions give the same bits on any number
# of threads (the rows cut into fixed blocks of 4096), the option's default,
# and the errors for a malformed number of threads.

threads_data <- function(n = 9500) {
  set.seed(7)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 1),
                  f = factor(sample(c("a", "b", "c", "d"), n, TRUE)))
  mu <- exp(0.8 + 0.3 * d$x1 - 0.4 * d$x2 + c(0, 0.2, -0.3, 0.1)[d$f])
  d$y <- ifelse(seq_len(n) %% 2 == 0, rnbinom(n, mu = mu, size = 2), rpois(n, mu))
  d
}

test_that("regressions give the same bits on 1, 2 and 7 threads", {
  d <- threads_data()
  fits <- list(
    mean = function(t) cmp_glm(y ~ x1 + x2 + f, data = d, nu = ~ x1, control = list(threads = t)),
    rate = function(t) cmp_glm(y ~ x1 + f, data = d, param = "rate", control = list(threads = t)),
    # no zeros to spare: the zero part runs to its boundary, with a warning
    zi = function(t)
      suppressWarnings(cmp_glm(y ~ x1 + f, data = d, zi = ~ 1, control = list(threads = t))),
    hurdle = function(t) cmp_glm(y ~ x1 + f, data = d, hurdle = ~ 1, nu = 1,
                                 control = list(threads = t)),
    # a group per level, with members in every block; and a group per row
    compound = function(t) suppressWarnings(gpp_glm(y ~ f, data = d, control = list(threads = t))),
    compound_rows = function(t)
      suppressWarnings(gpp_glm(y ~ x1, data = d, control = list(threads = t)))
  )
  for (nm in names(fits)) {
    one <- fits[[nm]](1)
    for (t in c(2, 7)) {
      other <- fits[[nm]](t)
      expect_identical(coef(other), coef(one), label = paste(nm, t))
      expect_identical(logLik(other), logLik(one), label = paste(nm, t))
      expect_identical(vcov(other), vcov(one), label = paste(nm, t))
    }
  }
})

test_that("distribution functions give the same bits on 1, 2 and 7 threads", {
  set.seed(3)
  n <- 20000
  lambda <- exp(runif(n, -2, 4))
  nu <- exp(runif(n, -1.5, 1))
  x <- rpois(n, 3)
  p <- runif(n)
  for (t in c(2, 7)) {
    expect_identical(dcmp(x, lambda, nu, threads = t), dcmp(x, lambda, nu, threads = 1))
    expect_identical(pcmp(x, lambda, nu, threads = t), pcmp(x, lambda, nu, threads = 1))
    expect_identical(pcmp(x, lambda, nu, lower.tail = FALSE, log.p = TRUE, threads = t),
                     pcmp(x, lambda, nu, lower.tail = FALSE, log.p = TRUE, threads = 1))
    expect_identical(qcmp(p, lambda, nu, threads = t), qcmp(p, lambda, nu, threads = 1))
    expect_identical(cmp_mean(lambda, nu, threads = t), cmp_mean(lambda, nu, threads = 1))
    expect_identical(cmp_var(lambda, nu, threads = t), cmp_var(lambda, nu, threads = 1))
  }
  # NaN and its warning come back as on one thread
  expect_warning(v <- dcmp(c(1, 2), c(-1, 2), 1, threads = 4), "NaN")
  expect_identical(v, c(NaN, dpois(2, 2)))
})

test_that("the default number of threads respects the limits of the environment", {
  cases <- list(
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE", OMP_THREAD_LIMIT = ""), most = 2L),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "", OMP_THREAD_LIMIT = "1"), most = 1L),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = "3"), most = 3L)
  )
  for (cs in cases) {
    old <- Sys.getenv(names(cs$env), unset = NA, names = TRUE)
    do.call(Sys.setenv, as.list(cs$env))
    n <- velmar_default_threads()
    for (v in names(old))
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    expect_true(is.integer(n) && length(n) == 1L && n >= 1L && n <= cs$most)
  }
  cores <- parallel::detectCores()
  if (!is.na(cores) && cores >= 2) {
    old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
    Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
    expect_identical(velmar_default_threads(), 2L)
    if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else Sys.setenv(`_R_CHECK_LIMIT_CORES_` = old)
  }
  expect_true(is.numeric(getOption("velmar.threads")))
})

test_that("a malformed number of threads is an error in the package's words", {
  d <- threads_data(200)
  for (bad in list(0, -1, 1.5, NA, NaN, Inf, "2", c(1, 2), NULL)) {
    if (!is.null(bad))
      expect_error(dcmp(1, 2, 1, threads = bad), "'threads' must be a single positive whole number")
    expect_error(cmp_glm(y ~ x1, data = d, control = list(threads = if (is.null(bad)) "x" else bad)),
                 "'control\\$threads' must be a single positive whole number")
  }
  old <- options(velmar.threads = 0)
  on.exit(options(old))
  expect_error(qcmp(0.5, 2, 1), "'threads' must be a single positive whole number")
})
