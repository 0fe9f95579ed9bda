# The law at large modes in the deviance form (engine/cmp/cmp_uniform.h):
# at nu = 1 against base R's dpois, ppois and qpois (Loader's deviance terms
# and pgamma's forms, which keep some 1e-14 of every value), elsewhere
# against sums of the whole series in 160-bit arithmetic (Rmpfr).

test_that("at nu = 1 the tails follow ppois to 1e-12 at modes up to 2^52", {
  z <- c(-30, -8, -3, -1, -0.2, 0, 0.2, 1, 3, 8, 30)
  for (m in c(1e3, 1e4, 1e6, 1e8, 1e10, 1e14, 4e15)) {
    x <- round(m + sqrt(m) * z)
    x <- x[x >= 0]
    for (lower in c(TRUE, FALSE)) {
      got <- pcmp(x, m, 1, lower.tail = lower, log.p = TRUE)
      want <- ppois(x, m, lower.tail = lower, log.p = TRUE)
      # relative error of P: the absolute error of log P, beside the
      # rounding of log P itself
      expect_lt(max(abs(got - want) - 4e-16 * abs(want)), 1e-11,
                label = sprintf("pcmp(x, %g, 1, lower.tail = %s)", m, lower))
      expect_lt(max(abs(exp(got[want > -700]) / exp(want[want > -700]) - 1)), 1e-12,
                label = sprintf("relative P at mean %g, lower.tail = %s", m, lower))
    }
    expect_lt(max(abs(dcmp(x, m, 1, log = TRUE) - dpois(x, m, log = TRUE)) /
                pmax(1, abs(dpois(x, m, log = TRUE)))), 1e-13)
  }
})

test_that("at nu = 1 qcmp is qpois at the decision boundaries", {
  # the smaller side's p just either side of P(Y <= k) or P(Y > k)
  p <- ppois(9997000000, 1e10) * (1 - 1e-9)
  expect_identical(qcmp(p, 1e10, 1), qpois(p, 1e10))
  expect_identical(qcmp(p, 1e10, 1), 9997000000)
  for (m in c(1e4, 1e8, 1e10, 1e14)) {
    for (z in c(-5, -3, -1, -0.3, 0)) {
      k <- round(m + z * sqrt(m))
      p <- ppois(k, m) * (1 + c(-1e-9, 1e-9, -1e-6, 1e-6))
      expect_identical(qcmp(p, m, 1), qpois(p, m), label = sprintf("qcmp at k = %.0f, mean %g", k, m))
    }
    for (z in c(0.3, 1, 3, 5)) {
      k <- round(m + z * sqrt(m))
      p <- ppois(k, m, lower.tail = FALSE) * (1 + c(-1e-9, 1e-9, -1e-6, 1e-6))
      expect_identical(qcmp(p, m, 1, lower.tail = FALSE), qpois(p, m, lower.tail = FALSE),
                       label = sprintf("upper qcmp at k = %.0f, mean %g", k, m))
    }
  }
})

test_that("Poisson tails far from the mean come from lambda itself", {
  m <- 1e300
  x <- c(2e300, 5e299, 1e300 - 1e151)
  expect_equal(pcmp(x, m, 1, log.p = TRUE), ppois(x, m, log.p = TRUE), tolerance = 1e-13)
  expect_equal(pcmp(x, m, 1, lower.tail = FALSE, log.p = TRUE),
               ppois(x, m, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-13)
  x <- c(0, 5, 50, 100, 130, 200, 400)
  expect_equal(pcmp(x, 60, 1, lower.tail = FALSE, log.p = TRUE),
               ppois(x, 60, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-13)
  expect_equal(pcmp(x, 1000, 1, log.p = TRUE), ppois(x, 1000, log.p = TRUE), tolerance = 1e-13)
})

test_that("at nu != 1 the deviance form agrees with high-precision sums", {
  skip_if_not_installed("Rmpfr")
  # (mu, nu) with nu mu >= 200 and mu / nu >= 30: the form's own regime; at the
  # last the rounding of log lambda alone would tilt the tails by 1e-11
  cases <- list(c(300, 0.7), c(1000, 3), c(2000, 0.2), c(700, 20), c(1.2e4, 0.05), c(3e4, 1.5),
                c(1e6, 2))
  for (cs in cases) {
    mu <- cs[1]; nu <- cs[2]; lambda <- mu^nu
    sd <- sqrt(mu / nu)
    # the counts within 22 standard deviations (the rest below e^-240 of
    # the sums), log j! from lgamma's value at the first and exact sums on
    j0 <- max(0, floor(mu - 22 * sd))
    j1 <- ceiling(mu + 22 * sd)
    prec <- 160
    j <- Rmpfr::mpfr(j0:j1, prec)
    lf <- Rmpfr::mpfr(lgamma(j0 + 1), prec) + c(Rmpfr::mpfr(0, prec), cumsum(log(j[-1])))
    lt <- j * log(Rmpfr::mpfr(lambda, prec)) - nu * lf
    top <- max(lt)
    w <- exp(lt - top)
    cw <- cumsum(w)
    s <- cw[length(cw)]
    x <- unique(pmax(0, round(mu + sd * c(-6, -3, -1, -0.2, 0, 0.4, 1, 3, 6))))
    lp <- as.numeric(lt[x - j0 + 1] - top - log(s))
    lo <- as.numeric(log(cw[x - j0 + 1] / s))
    up <- as.numeric(log((s - cw[x - j0 + 1]) / s))
    info <- sprintf("mu = %g, nu = %g", mu, nu)
    expect_lt(max(abs(dcmp(x, lambda, nu, log = TRUE) - lp)), 1e-12, label = paste("dcmp,", info))
    expect_lt(max(abs(pcmp(x, lambda, nu, log.p = TRUE) - lo)[lo <= up]), 1e-11,
              label = paste("lower tail,", info))
    expect_lt(max(abs(pcmp(x, lambda, nu, lower.tail = FALSE, log.p = TRUE) - up)[up < lo]), 1e-11,
              label = paste("upper tail,", info))
    expect_lt(max(abs(pcmp(x, lambda, nu) - exp(lo))), 1e-12 * 2, label = paste("P,", info))
    # quantiles just either side of the exact tails, by the smaller side's p:
    # the smallest y whose lower tail reaches p (whose upper tail is at most p)
    F <- as.numeric(cw / s)
    U <- as.numeric((s - cw) / s)
    lower_side <- lo <= up & exp(lo) > 1e-300
    ql <- c(exp(lo[lower_side]) * (1 - 1e-9), exp(lo[lower_side]) * (1 + 1e-9))
    expect_identical(qcmp(ql, lambda, nu), as.double(sapply(ql, function(p) j0 + sum(F < p))),
                     label = paste("qcmp,", info))
    upper_side <- up < lo & exp(up) > 1e-300
    qu <- c(exp(up[upper_side]) * (1 - 1e-9), exp(up[upper_side]) * (1 + 1e-9))
    expect_identical(qcmp(qu, lambda, nu, lower.tail = FALSE),
                     as.double(sapply(qu, function(p) j0 + sum(U > p))),
                     label = paste("upper qcmp,", info))
  }
})

test_that("laws whose mass lies beyond every double: quantiles +Inf, no NaN", {
  expect_identical(qcmp(c(0, 0.01, 0.5, 1), 2, 1e-12), c(0, Inf, Inf, Inf))
  expect_identical(qcmp(0.5, 1e300, 1e-3), Inf)
  expect_false(any(is.nan(pcmp(c(0, 1e10), 1e300, 1e-3))))
})
