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
      suppressWarnings(gpp_glm(y ~ x1, data = d, control = list(threads = t))),
    # groups of large distinct counts, each count's inversion in a block of its own
    compound_large = function(t) {
      set.seed(5)
      dl <- data.frame(f = factor(rep(c("a", "b"), 150)))
      dl$y <- rnbinom(300, mu = 5e4 * c(1, 2)[dl$f], size = 3)
      suppressWarnings(gpp_glm(y ~ f, data = dl, control = list(threads = t)))
    },
    # random effects: the Laplace passes over rows in every block
    mixed = function(t) {
      skip_if_not_installed("lme4")
      set.seed(3)
      d$g <- factor(seq_len(nrow(d)) %% 40)
      d$y <- rpois(nrow(d), exp(0.5 + 0.3 * d$x1 + rnorm(40, 0, 0.5)[d$g]))
      cmp_glm(y ~ x1 + (1 | g), data = d, control = list(threads = t))
    },
    # the quadrature over 2000 groups (blocks of groups on threads), a
    # slope and a crossed design (the design built in a threaded pass)
    mixed_agq = function(t) {
      skip_if_not_installed("lme4")
      set.seed(4)
      d$g <- factor(sample(2000, nrow(d), TRUE))
      d$y <- rpois(nrow(d), exp(0.5 + 0.3 * d$x1 + rnorm(2000, 0, 0.5)[d$g]))
      cmp_glm(y ~ x1 + (1 | g), data = d, nu = 1, nAGQ = 5, control = list(threads = t))
    },
    mixed_design = function(t) {
      skip_if_not_installed("lme4")
      set.seed(5)
      d$g <- factor(sample(60, nrow(d), TRUE))
      d$h <- factor(sample(25, nrow(d), TRUE))
      d$y <- rpois(nrow(d), exp(0.5 + (0.3 + rnorm(60, 0, 0.2)[d$g]) * d$x1 +
                                  rnorm(60, 0, 0.5)[d$g] + rnorm(25, 0, 0.4)[d$h]))
      cmp_glm(y ~ x1 + (1 + x1 | g) + (1 | h), data = d, nu = 1, control = list(threads = t))
    }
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

test_that("gpp_fit on large counts gives the same bits on 1, 2 and 7 threads", {
  # (a sample whose maximum is inside the parameter space)
  set.seed(2)
  y <- rgpp(600, 30, 3, 1000)
  old <- options(velmar.threads = 1L)
  on.exit(options(old))
  one <- gpp_fit(y)
  for (t in c(2L, 7L)) {
    options(velmar.threads = t)
    other <- gpp_fit(y)
    expect_identical(coef(other), coef(one), label = paste(t))
    expect_identical(logLik(other), logLik(one), label = paste(t))
    expect_identical(vcov(other), vcov(one), label = paste(t))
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

test_that("the plain law's pass in the bridge gives the shared machinery's values and warnings", {
  # special values of every argument, recycled over unequal lengths across
  # several blocks of 4096, against law.R's element-by-element machinery
  x <- c(NA, NaN, -1, 0, 0.5, 1, 2, 3 + 1e-9, 2.7, 1e300, Inf, -Inf, 7, 5e6 + 0.5, 1e-8)
  p <- c(NA, NaN, -0.1, 0, 1e-300, 0.3, 0.5, 1 - 1e-15, 1, 1.2)
  lp <- c(NA, NaN, -Inf, -800, -1, -1e-17, 0, 0.5)
  lambda <- rep_len(c(NA, NaN, -1, 0, 0.5, 2, 5, Inf, 1e300, 3, 1.5), 4099)
  nu <- rep_len(c(NA, NaN, -1, 0, 1, 2.5, Inf, 0.3), 8195)
  law <- velmar:::cmp_law_on(1)
  caught <- function(expr) {
    w <- character()
    v <- withCallingHandlers(expr, warning = function(e) {
      w <<- c(w, conditionMessage(e))
      invokeRestart("muffleWarning")
    })
    list(value = v, warnings = w)
  }
  for (t in c(1, 7)) for (lg in c(FALSE, TRUE)) {
    expect_identical(caught(dcmp(x, lambda, nu, log = lg, threads = t)),
                     caught(velmar:::law_d(law, x, list(lambda, nu), lg)))
    for (lower in c(TRUE, FALSE)) {
      expect_identical(caught(pcmp(x, lambda, nu, lower, lg, threads = t)),
                       caught(velmar:::law_p(law, x, list(lambda, nu), lower, lg)))
      pr <- if (lg) lp else p
      expect_identical(caught(qcmp(pr, lambda, nu, lower, lg, threads = t)),
                       caught(velmar:::law_q(law, pr, list(lambda, nu), lower, lg)))
    }
  }
  # the moments: 0 at the point mass, Inf at an infinite rate, NaN with the
  # warning outside the domain, NA and NaN as R's arithmetic gives them
  expect_warning(m <- cmp_mean(c(0, Inf, NA, NaN, -1, 2), c(1, 1, NaN, NA, 1, 1), threads = 3),
                 "NaNs produced")
  expect_identical(m, c(0, Inf, NA, NaN, NaN, 2))
  expect_identical(cmp_var(2L, c(TRUE, NA)), c(cmp_var(2, 1), NA))
  # integer and logical arguments, and an empty one
  expect_identical(dcmp(0:3, 2L, TRUE), dcmp(as.double(0:3), 2, 1))
  expect_identical(pcmp(numeric(0), 1, 1:3), numeric(0))
  expect_identical(cmp_mean(1, numeric(0)), numeric(0))
})

test_that("integer and logical arguments of the plain law's pass are read as R's doubles", {
  expect_identical(dcmp(c(1L, NA, 3L), c(2L, 2L, NA), TRUE), dcmp(c(1, NA, 3), c(2, 2, NA), 1))
  expect_identical(qcmp(c(0.5, NA), c(2L, NA), c(NA, 1L)), qcmp(c(0.5, NA), c(2, NA), c(NA, 1)))
  expect_identical(pcmp(c(NA, 2L), NA, 1), c(NA_real_, NA_real_))
})
