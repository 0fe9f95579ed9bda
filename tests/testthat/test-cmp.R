# The Conway-Maxwell-Poisson distribution functions, mean and variance against
# independent truths: the Poisson law at nu = 1, the geometric law at nu = 0,
# Bessel functions at nu = 2, high-precision sums of the series (Rmpfr) in the
# hard regimes, and base R's conventions.

# log Z(lambda, nu) and the log-probabilities of x by a sum of the whole
# series in 160-bit arithmetic, over 0..jmax.
mpfr_log_pmf <- function(x, lambda, nu, jmax) {
  prec <- 160
  j <- Rmpfr::mpfr(0:jmax, prec)
  lf <- c(Rmpfr::mpfr(0, prec), cumsum(log(j[-1])))
  lt <- j * log(Rmpfr::mpfr(lambda, prec)) - nu * lf
  m <- max(lt)
  lz <- m + log(sum(exp(lt - m)))
  list(log_z = as.numeric(lz), log_pmf = as.numeric(lt[x + 1] - lz),
       lt = lt, lz = lz)
}

test_that("the closed forms: Poisson at nu = 1, geometric at nu = 0, Bessel at nu = 2", {
  x <- 0:80
  # log-densities to 1e-14 of the scale of their terms
  expect_log_close <- function(got, want, scale, info)
    expect_lt(max(abs(got - want) / scale), 1e-14, label = info)
  for (lambda in c(1e-8, 0.3, 2, 17.5, 60)) {
    scale <- pmax(1, abs(x * log(lambda)), lambda)
    expect_log_close(dcmp(x, lambda, 1, log = TRUE), dpois(x, lambda, log = TRUE),
                     scale, sprintf("dcmp(x, %g, 1)", lambda))
    expect_equal(dcmp(0:10, lambda, 1), dpois(0:10, lambda), tolerance = 1e-14)
    expect_equal(cmp_mean(lambda, 1), lambda, tolerance = 1e-14)
    expect_equal(cmp_var(lambda, 1), lambda, tolerance = 1e-14)
  }
  for (lambda in c(1e-6, 0.1, 0.5, 0.95)) {
    # P(Y = x) = lambda^x (1 - lambda); dgeom(x, 1 - lambda) would round 1 - lambda
    expect_log_close(dcmp(x, lambda, 0, log = TRUE), x * log(lambda) + log1p(-lambda),
                     pmax(1, abs(x * log(lambda))), sprintf("dcmp(x, %g, 0)", lambda))
    expect_equal(pcmp(x, lambda, 0, lower.tail = FALSE, log.p = TRUE),
                 (x + 1) * log(lambda), tolerance = 1e-14)
    expect_equal(cmp_mean(lambda, 0), lambda / (1 - lambda), tolerance = 1e-13)
    expect_equal(cmp_var(lambda, 0), lambda / (1 - lambda)^2, tolerance = 1e-13)
  }
  for (lambda in c(0.5, 4, 90, 2500)) {
    z <- 2 * sqrt(lambda)
    log_i0 <- log(besselI(z, 0, expon.scaled = TRUE)) + z
    r <- besselI(z, 1, expon.scaled = TRUE) / besselI(z, 0, expon.scaled = TRUE)
    expect_log_close(dcmp(x, lambda, 2, log = TRUE),
                     x * log(lambda) - 2 * lgamma(x + 1) - log_i0,
                     pmax(1, abs(x * log(lambda)), log_i0), sprintf("dcmp(x, %g, 2)", lambda))
    expect_equal(cmp_mean(lambda, 2), sqrt(lambda) * r, tolerance = 1e-13)
    expect_equal(cmp_var(lambda, 2), lambda * (1 - r^2), tolerance = 1e-12)
  }
})

test_that("log-densities agree with high-precision sums in the hard regimes", {
  skip_if_not_installed("Rmpfr")
  cases <- list(
    list(lambda = 3, nu = 1.5, x = 0:20, jmax = 200),
    list(lambda = 0.8, nu = 0.2, x = c(0:20, 100), jmax = 3000),
    list(lambda = 3, nu = 0.12, x = c(0, 9466, 12000), jmax = 15000),
    list(lambda = 100, nu = 0.5, x = c(0, 10001, 10500), jmax = 13000),
    list(lambda = 1.0005, nu = 2e-4, x = c(0, 1000, 20000), jmax = 70000),
    list(lambda = 1e6, nu = 30, x = c(0, 1, 2, 3, 10), jmax = 60),
    list(lambda = 1e-300, nu = 3, x = 0:3, jmax = 10))
  for (cs in cases) {
    ref <- mpfr_log_pmf(cs$x, cs$lambda, cs$nu, cs$jmax)
    got <- dcmp(cs$x, cs$lambda, cs$nu, log = TRUE)
    scale <- pmax(1, abs(cs$x * log(cs$lambda)), abs(ref$log_z))
    expect_lt(max(abs(got - ref$log_pmf) / scale), 1e-12,
              label = sprintf("dcmp(lambda = %g, nu = %g)", cs$lambda, cs$nu))
  }
})

test_that("the probabilities sum to 1 where the library's series do not", {
  # the library's asymptotic formula gives log Z 6.43 here, against 7.15
  d <- dcmp(0:3e5, 1.0005, 2e-4)
  expect_equal(sum(d), 1, tolerance = 1e-12)
  expect_equal(sum(dcmp(0:400, 3, 1.5)), 1, tolerance = 1e-14)
})

test_that("pcmp is the sum of dcmp in both tails, and monotone", {
  for (p in list(c(3, 1.5), c(0.8, 0.2), c(12, 0.9), c(1e4, 3))) {
    d <- dcmp(0:600, p[1], p[2])
    expect_equal(pcmp(0:60, p[1], p[2]), pmin(cumsum(d)[1:61], 1),
                 tolerance = 1e-12)
    expect_equal(pcmp(0:60, p[1], p[2], lower.tail = FALSE),
                 rev(cumsum(rev(d)))[2:62], tolerance = 1e-10)
  }
  expect_equal(pcmp(200, 2, 1, lower.tail = FALSE, log.p = TRUE),
               ppois(200, 2, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-10)
  expect_equal(pcmp(0, 900, 1, log.p = TRUE), -900, tolerance = 1e-14)
  expect_equal(pcmp(c(-1, 2.5, Inf), 3, 1), c(0, ppois(2, 3), 1))
  # a strongly over-dispersed law around its median, 2855: the distribution
  # function rises there by the probabilities themselves, with no step where
  # the smaller tail changes from the lower to the upper side
  x <- c(0:40, 2800:2900, seq(3000, 9000, by = 500))
  cdf <- pcmp(x, 1.0058, 7.48e-4)
  expect_true(all(diff(cdf) >= 0))
  step <- diff(x) == 1
  expect_equal(diff(cdf)[step], dcmp(x[-1][step], 1.0058, 7.48e-4), tolerance = 1e-8)
  expect_equal(pcmp(2855, 1.0058, 7.48e-4) - pcmp(2854, 1.0058, 7.48e-4),
               dcmp(2855, 1.0058, 7.48e-4), tolerance = 1e-8)
})

test_that("large means need no table: Poisson at 5e5, lambda = 1e4 with nu = 0.7", {
  for (q in c(4e5, 5e5, 5.01e5, 6e5))
    for (lt in c(TRUE, FALSE))
      expect_equal(pcmp(q, 5e5, 1, lower.tail = lt, log.p = TRUE),
                   ppois(q, 5e5, lower.tail = lt, log.p = TRUE), tolerance = 1e-10,
                   label = sprintf("pcmp(%g, 5e5, 1, %s)", q, lt))
  expect_equal(pcmp(5e5, 5e5, 1), ppois(5e5, 5e5), tolerance = 1e-12)
  m <- cmp_mean(1e4, 0.7)
  expect_gt(m, 4e5)
  med <- qcmp(0.5, 1e4, 0.7)
  expect_gte(pcmp(med, 1e4, 0.7), 0.5)
  expect_lt(pcmp(med - 1, 1e4, 0.7), 0.5)
  expect_lt(abs(med - m), 3 * sqrt(cmp_var(1e4, 0.7)))
  expect_equal(pcmp(med, 1e4, 0.7) + pcmp(med, 1e4, 0.7, lower.tail = FALSE), 1,
               tolerance = 1e-14)
})

test_that("laws beyond every count a double holds: log Z overflows, lower tails are 0", {
  # nu * lambda^(1/nu) > 1.8e308, as dpois(5, Inf) is 0
  for (par in list(c(1e300, 0.5), c(1e10, 1e-3))) {
    expect_silent(lo <- pcmp(c(0, 5, 1e6), par[1], par[2], log.p = TRUE))
    expect_equal(lo, rep(-Inf, 3))
    expect_equal(pcmp(5, par[1], par[2], lower.tail = FALSE), 1)
    expect_equal(dcmp(5, par[1], par[2]), 0)
  }
})

test_that("qcmp inverts pcmp, with base R's boundaries", {
  x <- 0:12     # beyond, P(Y <= x) rounds to 1 as it does for ppois
  for (lt in c(TRUE, FALSE)) for (lg in c(TRUE, FALSE)) {
    expect_identical(qcmp(pcmp(x, 3, 1.5, lt, lg), 3, 1.5, lt, lg), as.double(x))
    p <- c(0, 1e-300, 0.01, 0.3, 0.5, 0.77, 0.999, 1)
    if (lg) p <- log(p)
    expect_identical(qcmp(p, 4, 1, lt, lg), qpois(p, 4, lt, lg))
  }
  for (p in list(c(0.8, 0.2), c(1.0058, 7.48e-4), c(40, 2.5), c(2.6921126, 0.1))) {
    x <- qcmp(c(1e-10, 0.05, 0.5, 0.95), p[1], p[2])
    x <- unique(c(x, x + 3))
    expect_identical(qcmp(pcmp(x, p[1], p[2], log.p = TRUE), p[1], p[2],
                          log.p = TRUE), x)
    expect_identical(qcmp(pcmp(x, p[1], p[2], FALSE, TRUE), p[1], p[2],
                          FALSE, TRUE), x)
  }
  expect_warning(q <- qcmp(c(-0.1, 1.1), 3, 1.5), "NaNs produced")
  expect_identical(q, c(NaN, NaN))
  expect_warning(expect_identical(qcmp(0.5, 3, 1.5, log.p = TRUE), NaN))
})

test_that("rcmp samples follow the law", {
  set.seed(20240401)
  for (p in list(c(3, 1.5), c(0.8, 0.2), c(2, 1), c(2, Inf))) {
    y <- rcmp(4000, p[1], p[2])
    expect_type(y, "integer")
    expect_gt(gof_pvalue(y, dcmp(0:200, p[1], p[2])), 1e-3)
  }
  # 3.8% of the draws landed on the jump at 2855 where P(Y = 2855) = 2.26e-4
  y <- rcmp(1000, 1.0058, 7.48e-4)
  expect_lt(mean(y == 2855), 0.005)
  expect_gt(gof_pvalue(y, dcmp(0:20000, 1.0058, 7.48e-4)), 1e-3)
  expect_identical(rcmp(5, 0, 2), rep(0L, 5))
  expect_length(rcmp(c(7, 8, 9), 2, 1), 3)
  expect_warning(y <- rcmp(3, c(1, -1, NA), 1), "NAs produced")
  expect_identical(is.na(y), c(FALSE, TRUE, TRUE))
  expect_error(rcmp(-1, 1, 1), "invalid arguments")
})

test_that("rcmp draws the law in every regime, reproducibly", {
  # lambda, nu, counts to test on: small and huge means, near-geometric,
  # near-point masses and ties of the mode, nu = 0 and nu = Inf
  cases <- list(c(2, 1, 40), c(0.05, 1, 20), c(3, 1.5, 40), c(3^50, 50, 10),
                c(2.3^40, 40, 10), c(1e-3, 3, 10), c(sqrt(1000.5), 0.5, 2000),
                c(10000.5^0.05 * 1.0001, 0.05, 40000), c(0.999, 1e-6, 20000),
                c(0.6, 0, 60), c(0.7, Inf, 3), c(2e5^2, 2, 2e5 + 2000))
  set.seed(1)
  for (p in cases) {
    y <- rcmp(5000, p[1], p[2])
    expect_gt(gof_pvalue(y, dcmp(0:p[3], p[1], p[2])), 1e-3,
              label = paste(p[1:2], collapse = ", "))
  }
  # nu = 1 is the Poisson law, and the draws follow it
  y <- rcmp(5000, 7.5, 1)
  expect_gt(gof_pvalue(y, dpois(0:60, 7.5)), 1e-3)
  # distinct pairs in one call: each draw from its own pair
  mu <- rep(c(1, 50, 400), 3000)
  y <- rcmp(length(mu), mu, 1)
  for (m in c(1, 50, 400))
    expect_gt(gof_pvalue(y[mu == m], dpois(0:1000, m)), 1e-3)
  # set.seed reproduces the draws, and they advance R's generator
  set.seed(9); a <- rcmp(20, 3, 0.7); u1 <- runif(1)
  set.seed(9); b <- rcmp(20, 3, 0.7); u2 <- runif(1)
  set.seed(9); u3 <- runif(1)
  expect_identical(a, b)
  expect_identical(u1, u2)
  expect_false(identical(u1, u3))
  # invalid and missing pairs among valid ones: NA with R's warning
  expect_warning(y <- rcmp(6, c(2, NaN, 2, Inf, 0, 0.5), c(1, 1, -1, 1, 1, 0)), "NAs produced")
  expect_identical(is.na(y), c(FALSE, TRUE, TRUE, TRUE, FALSE, FALSE))
  expect_identical(y[5], 0L)
  # past the first block of draws: a count beyond the integers, or an NA,
  # leaves the draws before it as they were
  set.seed(3); b <- rcmp(70000, 2, 1)
  set.seed(3); a <- rcmp(70001, c(rep(2, 70000), 3e9), 1)
  expect_type(a, "double")
  expect_identical(a[1:70000], as.double(b))
  expect_equal(a[70001], 3e9, tolerance = 1e-3)
  set.seed(3); expect_warning(d <- rcmp(70002, c(rep(2, 70000), NA, 2), 1), "NAs produced")
  expect_type(d, "integer")
  expect_identical(d[1:70000], b)
  expect_identical(is.na(d[70001:70002]), c(TRUE, FALSE))
})

test_that("cmp_mean and cmp_var reach large means and agree with sums", {
  expect_equal(cmp_mean(9000, 1), 9000, tolerance = 1e-14)
  expect_equal(cmp_var(9000, 1), 9000, tolerance = 1e-13)
  for (p in list(c(3, 1.5), c(0.8, 0.2), c(40, 2.5))) {
    x <- 0:3000
    d <- dcmp(x, p[1], p[2])
    m <- sum(x * d)
    expect_equal(cmp_mean(p[1], p[2]), m, tolerance = 1e-12)
    expect_equal(cmp_var(p[1], p[2]), sum((x - m)^2 * d), tolerance = 1e-11)
  }
  expect_equal(cmp_mean(c(2, 3), c(1, 1.5)), c(2, cmp_mean(3, 1.5)))
  expect_identical(cmp_mean(0, 1), 0)
  expect_identical(cmp_var(Inf, 1), Inf)
  expect_equal(cmp_mean(2, Inf), 2 / 3)
  expect_warning(v <- cmp_var(c(1, -1), 1), "NaNs produced")
  expect_identical(is.nan(v), c(FALSE, TRUE))
  expect_identical(cmp_mean(c(NA, NaN), 1), c(NA, NaN) + 1)
  expect_length(cmp_mean(numeric(0), 1), 0)
  expect_error(cmp_var("1", 1), "'lambda' must be numeric")
})

test_that("cmp_mean is right where the library's series overflow or stop", {
  skip_if_not_installed("Rmpfr")
  # velmar_mean gives 994 here (its cap of 1000 terms)
  ref <- mpfr_log_pmf(0, 2.6921126, 0.1, 30000)
  j <- Rmpfr::mpfr(0:30000, 160)
  w <- exp(ref$lt - ref$lz)
  m <- sum(j * w)
  expect_equal(cmp_mean(2.6921126, 0.1), as.numeric(m), tolerance = 1e-10)
  expect_equal(cmp_var(2.6921126, 0.1), as.numeric(sum((j - m)^2 * w)),
               tolerance = 1e-10)
})

test_that("invalid and missing parameters follow dpois", {
  expect_warning(v <- dcmp(1, c(-1, 1.5), c(1, 0)), "NaNs produced")
  expect_identical(v, c(NaN, NaN))
  expect_warning(pcmp(1, 2, -1), "NaNs produced")
  expect_identical(dcmp(1, c(NA, NaN), 1), dpois(1, c(NA, NaN)))
  expect_identical(pcmp(1, c(NA, NaN), 1), ppois(1, c(NA, NaN)))
  expect_identical(qcmp(0.5, c(NA, NaN), 1), qpois(0.5, c(NA, NaN)))
  expect_identical(dcmp(NA, 1, 1), NA_real_)
  expect_equal(dcmp(TRUE, 2, 1), dpois(TRUE, 2), tolerance = 1e-14)
  expect_warning(d <- dcmp(c(1.5, 2), 2, 1), "non-integer x = 1.500000")
  expect_identical(d, c(0, dcmp(2, 2, 1)))
  expect_identical(dcmp(2 + 1e-9, 2, 1), dcmp(2, 2, 1))
  expect_identical(dcmp(c(-1, Inf), 2, 1.3), c(0, 0))
  expect_identical(dcmp(0:2, 0, 1.3), c(1, 0, 0))
  expect_equal(dcmp(0:2, 2, Inf), c(1, 2, 0) / 3)
  expect_equal(pcmp(0:1, 2, Inf), c(1 / 3, 1))
  expect_identical(qcmp(c(0.3, 0.4), 2, Inf), c(0, 1))
  # at nu = Inf, log P(Y = 1) = log P(Y > 0) = -log1p(1 / lambda), to its own
  # accuracy where it is near 0
  expect_equal(dcmp(1, c(7, 1e20), Inf, log = TRUE), -log1p(1 / c(7, 1e20)), tolerance = 1e-13)
  expect_equal(pcmp(0, 1e20, Inf, lower.tail = FALSE, log.p = TRUE), -1e-20, tolerance = 1e-13)
  expect_equal(dcmp(1:3, c(1, 2), 1), dpois(1:3, c(1, 2)), tolerance = 1e-14)
  expect_identical(names(dcmp(c(a = 1, b = 2), 2, 1)), c("a", "b"))
  expect_length(dcmp(numeric(0), 1, 1), 0)
  expect_error(dcmp("1", 1, 1), "'x' must be numeric")
  expect_error(pcmp(1, "1", 1), "'lambda' must be numeric")
})

test_that("counts beyond 2^53 and means beyond 1e15: values accurate to themselves", {
  # tails far above a small mode, against ppois and pgeom; names of q kept
  expect_identical(pcmp(c(a = 2^53 - 1, b = 1e300), 2, 1), ppois(c(a = 2^53 - 1, b = 1e300), 2))
  expect_equal(pcmp(2^53 - 1, 2, 1, lower.tail = FALSE, log.p = TRUE),
               ppois(2^53 - 1, 2, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-13)
  expect_equal(pcmp(2^60, 0.5, 0, lower.tail = FALSE, log.p = TRUE),
               pgeom(2^60, 0.5, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-15)
  # the pmf near the mode of Poisson laws with huge means: the issue's values
  for (m in c(1e16, 1e17, 1e20)) {
    x <- m + c(0, 1, -1) * sqrt(m) / 4
    expect_equal(dcmp(x, m, 1, log = TRUE), dpois(x, m, log = TRUE), tolerance = 1e-6,
                 label = sprintf("dcmp(x, %g, 1)", m))
  }
  expect_equal(dcmp(1e17, 1e17, 1, log = TRUE), dpois(1e17, 1e17, log = TRUE), tolerance = 1e-12)
  # tails and quantiles across 2^53
  for (m in c(1e15, 2^53, 1e16)) {
    q <- m + c(-2, 0, 2) * sqrt(m)
    expect_equal(pcmp(q, m, 1), ppois(q, m), tolerance = 1e-6, label = sprintf("pcmp(q, %g, 1)", m))
    expect_equal(qcmp(c(0.1, 0.5, 0.9), m, 1), qpois(c(0.1, 0.5, 0.9), m), tolerance = 1e-14)
  }
  # at nu = 1 the tails come from lambda itself, which no rounding of log
  # lambda tilts; elsewhere, where that rounding leaves a tail inaccurate:
  # NaN with the warning, quantiles and draws from the normal form
  expect_equal(pcmp(1e20, 1e20, 1), ppois(1e20, 1e20), tolerance = 1e-9)
  expect_warning(p <- pcmp(1e22, 1e33, 1.5), "could not be evaluated")
  expect_true(is.nan(p))
  expect_equal(qcmp(c(0.01, 0.5, 0.99), 1e20, 1), qpois(c(0.01, 0.5, 0.99), 1e20), tolerance = 1e-14)
  set.seed(1)
  expect_silent(r <- rcmp(2, 1e300, 1))
  expect_equal(r, c(1e300, 1e300), tolerance = 1e-12)
})

test_that("long upper sides by Gregory's formula agree with the direct sums", {
  # nu near 0 at large means: mode 0 or near it and a side of 1e5 to 1e6 terms
  direct <- function(L, nu, J) {
    j <- 0:J; lf <- lgamma(j + 1); t <- j * L - nu * lf; w <- exp(t - max(t)); s <- sum(w)
    M <- sum(w * j) / s; El <- sum(w * lf) / s
    c(log_z = max(t) + log(s), mean = M, var = sum(w * (j - M)^2) / s, mean_lf = El,
      cov_ylf = sum(w * (j - M) * (lf - El)) / s, var_lf = sum(w * (lf - El)^2) / s,
      k3_yyy = sum(w * (j - M)^3) / s)
  }
  for (pr in list(c(-1e-4, 1e-16), c(-1e-4, 1e-6), c(-2e-4, 1e-2), c(1e-5, 1e-5))) {
    e <- velmar:::cmp_moments(pr[1], pr[2], log_lambda = TRUE)[1, 1:7]
    expect_equal(e, direct(pr[1], pr[2], 2e6), tolerance = 2e-13,
                 label = sprintf("moments at log lambda = %g, nu = %g", pr[1], pr[2]))
  }
  # and the fit that heads for nu -> 0 on such counts
  set.seed(15)
  d <- data.frame(x = rnorm(60))
  d$y <- round(1e4 * exp(rnorm(60)))
  fit <- suppressWarnings(cmp_glm(y ~ x, d))
  expect_lt(coef(fit)[["nu:(Intercept)"]], -20)
  expect_equal(as.numeric(logLik(fit)), -638.0443, tolerance = 1e-6)
})
