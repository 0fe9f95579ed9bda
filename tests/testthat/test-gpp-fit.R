# gpp_fit: Newton's method on the exact derivatives of the recursion.
# Recovery of known parameters, the exact gradient and Hessian against
# differences of the library's own gpp(), the negative binomial and Poisson
# boundaries, frequency tables, the model-object methods and refusals.

# sum_y w log P(y) from the library routine, at (log theta, log a, log b)
gpp_loglik_lib <- function(p, v, w) {
  lp <- gpp(max(v) + 1, exp(p[1]), exp(p[2]), exp(p[3]))
  sum(w * lp[v + 1])
}

test_that("gpp_fit recovers known parameters within a few standard errors", {
  set.seed(13)
  p <- c(theta = 1.5, a = 1, b = 2)
  fit <- gpp_fit(rgpp(3000, p[1], p[2], p[3]))
  expect_identical(fit$convergence, 0L)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(coef(fit) - p) < 4 * se))
  expect_named(coef(fit), c("theta", "a", "b"))
  expect_equal(as.numeric(logLik(fit)),
               sum(dgpp(fit$y, coef(fit)[1], coef(fit)[2], coef(fit)[3], log = TRUE)),
               tolerance = 1e-10)
})

test_that("the exact gradient and Hessian agree with differences of gpp()", {
  set.seed(21)
  y <- rgpp(400, 3, 0.7, 1.5)
  v <- sort(unique(y))
  w <- as.double(tabulate(match(y, v)))
  for (p in list(c(1, -0.3, 0.4), c(0.2, 1, -1), c(2, -2, 1.5))) {
    ex <- .Call(velmar:::E_velmar_gpp_loglik, as.double(v), w, exp(p), 2L, TRUE)
    expect_equal(ex$loglik, gpp_loglik_lib(p, v, w), tolerance = 1e-12)
    h <- 1e-5
    g <- numeric(3)
    hs <- matrix(0, 3, 3)
    for (k in 1:3) {
      e <- replace(numeric(3), k, h)
      g[k] <- (gpp_loglik_lib(p + e, v, w) - gpp_loglik_lib(p - e, v, w)) / (2 * h)
      gp <- .Call(velmar:::E_velmar_gpp_loglik, as.double(v), w, exp(p + e), 1L, TRUE)$gradient
      gm <- .Call(velmar:::E_velmar_gpp_loglik, as.double(v), w, exp(p - e), 1L, TRUE)$gradient
      hs[, k] <- (gp - gm) / (2 * h)
    }
    expect_equal(ex$gradient, g, tolerance = 1e-6)
    expect_equal(ex$hessian, hs, tolerance = 1e-6)
    expect_equal(ex$hessian, t(ex$hessian), tolerance = 1e-12)
  }
})

test_that("at the negative binomial limit the fit warns and has no covariances", {
  skip_if_not_installed("MASS")
  set.seed(22)
  y <- rnbinom(1000, size = 0.8, mu = 60)
  expect_warning(fit <- gpp_fit(y), "negative binomial")
  expect_identical(coef(fit)[["a"]], 0)
  expect_true(fit$boundary)
  expect_true(all(is.na(vcov(fit))))
  # the limit is the negative binomial law with size theta / log(1 + b)
  nb <- suppressWarnings(MASS::fitdistr(y, "negative binomial"))
  expect_gte(as.numeric(logLik(fit)), nb$loglik - 1e-6)
  cf <- coef(fit)
  expect_equal(cf[["theta"]] / log1p(cf[["b"]]), nb$estimate[["size"]], tolerance = 1e-4)
  expect_equal(as.numeric(logLik(fit)),
               sum(dgpp(y, cf[["theta"]], 0, cf[["b"]], log = TRUE)), tolerance = 1e-10)
  # the example of a real sample whose maximum is at a = 0
  expect_warning(wb <- gpp_fit(warpbreaks$breaks), "boundary")
  expect_true(all(is.na(summary(wb)$coefficients[, "Std. Error"])))
})

test_that("a sample near zero-truncated Poisson summands ends on that edge", {
  # a -> Inf, b -> 0 with a b fixed: the Neyman type A law, whose likelihood
  # this sample prefers to any interior point
  set.seed(23)
  y <- rgpp(500, 2, 2, 0.5)
  expect_warning(fit <- gpp_fit(y), "Neyman type A")
  cf <- coef(fit)
  expect_true(all(is.na(vcov(fit))))
  expect_gt(cf[["a"]], 1e8)
  expect_equal(as.numeric(logLik(fit)),
               sum(dgpp(y, cf[["theta"]], cf[["a"]], cf[["b"]], log = TRUE)), tolerance = 1e-8)
})

test_that("a sample with variance at most its mean gives the Poisson limit", {
  y <- c(2, 3, 3, 4, 2, 3, 4, 3)
  expect_warning(fit <- gpp_fit(y), "Poisson")
  expect_equal(coef(fit)[["theta"]], mean(y))
  expect_identical(coef(fit)[["b"]], 0)
  expect_equal(as.numeric(logLik(fit)), sum(dpois(y, mean(y), log = TRUE)))
  expect_error(gpp_fit(c(0, 0, 0)), "all counts are 0")
})

test_that("gpp_fit reaches at least the likelihood of a general-purpose optimiser", {
  # Nelder-Mead then BFGS on the log scale, the likelihood from gpp()
  for (y in list(as.vector(discoveries), c(0, 0, 1, 1, 1, 2, 3, 5, 8, 13, 21, 2, 1, 0, 4))) {
    v <- sort(unique(y))
    w <- as.double(tabulate(match(y, v)))
    nll <- function(p) {
      r <- -gpp_loglik_lib(p, v, w)
      if (is.finite(r)) r else 1e300
    }
    b <- max((var(y) / mean(y) - 1) / 2, 0.05)
    nm <- optim(log(c(mean(y) / (1 + b), 1, b)), nll, control = list(maxit = 2000, reltol = 1e-12))
    bf <- optim(nm$par, nll, method = "BFGS", control = list(maxit = 500, reltol = 1e-14))
    fit <- suppressWarnings(gpp_fit(y))
    expect_gte(as.numeric(logLik(fit)), -min(nm$value, bf$value) - 1e-8)
  }
})

test_that("a table of frequencies gives the fit of the sample", {
  set.seed(23)
  y <- rgpp(500, 1.5, 1, 2)
  a <- gpp_fit(y)
  b <- gpp_fit(table(y))
  expect_equal(coef(b), coef(a))
  expect_equal(logLik(b), logLik(a))
  expect_identical(nobs(b), 500L)
  expect_equal(vcov(b), vcov(a))
})

test_that("gpp_fit objects behave as R model objects", {
  set.seed(14)
  y <- rgpp(300, 2, 1, 1)
  g <- gpp_fit(y)
  expect_s3_class(g, "gpp_fit")
  expect_identical(attr(logLik(g), "df"), 3L)
  expect_true(is.finite(AIC(g)))
  expect_output(print(g), "Compound Poisson")
  expect_output(print(summary(g)), "AIC")
})

test_that("gpp_fit refuses malformed counts and counts beyond its reach", {
  for (cs in malformed_counts)
    expect_error(gpp_fit(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # counts beyond the recursion are taken by inversion; beyond 2^53 none
  for (y in list(c(1, 2, 1e300), c(0, 2^60)))
    expect_error(gpp_fit(y), "out of reach", label = sprintf("gpp_fit(%s)", deparse(y)))
})

test_that("gpp_fit at counts far beyond the recursion: the negative binomial fit at a = 0 or above it", {
  skip_if_not_installed("MASS")
  set.seed(71)
  y <- rnbinom(300, size = 100, mu = 2e5)
  expect_gt(max(y), 1e5)
  fit <- suppressWarnings(gpp_fit(y))
  nb <- suppressWarnings(MASS::glm.nb(y ~ 1))
  cf <- coef(fit)
  expect_equal(as.numeric(logLik(fit)), sum(dgpp(y, cf[[1]], cf[[2]], cf[[3]], log = TRUE)),
               tolerance = 1e-10)
  expect_gt(as.numeric(logLik(fit)), as.numeric(logLik(nb)) - 1e-8)
  # the shape held at 0 with intercepts only is glm.nb's law
  g <- suppressWarnings(gpp_glm(y ~ 1, shape = 0))
  expect_equal(as.numeric(logLik(g)), as.numeric(logLik(nb)), tolerance = 1e-10)
})

test_that("gpp_glm with intercepts only is the fit of the sample", {
  set.seed(33)
  y <- rgpp(1500, 1.5, 1, 2)
  f <- gpp_fit(y)
  g <- gpp_glm(y ~ 1, data = data.frame(y = y))
  expect_equal(g$loglik, as.numeric(logLik(f)), tolerance = 1e-9)
  cf <- coef(f)
  expect_equal(unname(exp(coef(g)[c("a:(Intercept)", "b:(Intercept)")])), unname(cf[c("a", "b")]),
               tolerance = 1e-5)
  expect_equal(unname(g$theta[1]), cf[["theta"]], tolerance = 1e-5)
  # one group: one recursion per evaluation
  expect_lt(g$recursions, 60)
})

test_that("few summands of a large scale at large counts: the fit reaches dgpp's optimum", {
  # the inversion's integrand levels off there and needs thousands of nodes;
  # the mixture sum gives the values and derivatives
  set.seed(75)
  y <- rgpp(500, 100, 0.5, 185)
  expect_gt(min(y), 1000)
  fit <- gpp_fit(y)
  cf <- coef(fit)
  expect_gt(cf[["a"]], 0.1)
  nll <- function(p) -sum(dgpp(y, exp(p[1]), exp(p[2]), exp(p[3]), log = TRUE))
  expect_equal(as.numeric(logLik(fit)), -nll(log(cf)), tolerance = 1e-10)
  o <- optim(log(cf), nll, method = "BFGS", control = list(reltol = 1e-15))
  expect_gt(as.numeric(logLik(fit)), -o$value - 1e-8)
  # a shape held large with few summands of a scale of thousands: a finite
  # likelihood from the start
  g <- gpp_glm(y ~ 1, shape = 1000)
  expect_true(is.finite(logLik(g)))
  expect_equal(as.numeric(logLik(g)),
               sum(dgpp(y, g$theta, 1000, g$b, log = TRUE)), tolerance = 1e-10)
})

test_that("negative binomial draws of a large scale: the fit leaves the limit a = 0 where the likelihood rises", {
  skip_if_not_installed("MASS")
  # the likelihood is 0.75 higher at a near 0.37 than at the limit a = 0
  # (glm.nb's law), by dgpp as well
  set.seed(20)
  y <- rnbinom(1000, size = 1e10 / (1e9 - 1e5), mu = 1e5)
  fit <- suppressWarnings(gpp_fit(y))
  cf <- coef(fit)
  nb <- suppressWarnings(MASS::glm.nb(y ~ 1))
  expect_gt(as.numeric(logLik(fit)), as.numeric(logLik(nb)) + 0.5)
  nll <- function(p) -sum(dgpp(y, exp(p[1]), exp(p[2]), exp(p[3]), log = TRUE))
  expect_equal(as.numeric(logLik(fit)), -nll(log(cf)), tolerance = 1e-10)
  o <- optim(log(cf), nll, method = "BFGS", control = list(reltol = 1e-15))
  expect_gt(as.numeric(logLik(fit)), -o$value - 1e-8)
})
