# The Conway-Maxwell-Poisson law near its limits against independent
# truths: the two-point law on {0, 1} at a huge nu, the near-geometric law
# as nu -> 0 at lambda near 1 (its series by the Euler-Maclaurin formula with
# R's integrate), and the Poisson law at tiny lambda (dpois, ppois).

test_that("a huge nu gives the two-point law, P(0) = 1 / (1 + lambda)", {
  cases <- list(c(3.1e238, 8.7e236), c(1e300, 1e290), c(5, 1e300), c(1e10, 1e12),
                c(0.3, 1e200))
  for (p in cases) {
    lab <- paste(p, collapse = ", ")
    expect_equal(pcmp(0, p[1], p[2]), 1 / (1 + p[1]), tolerance = 1e-12, label = lab)
    expect_equal(pcmp(0, p[1], p[2], log.p = TRUE), -log1p(p[1]), tolerance = 1e-14, label = lab)
    expect_equal(pcmp(0, p[1], p[2], lower.tail = FALSE), p[1] / (1 + p[1]),
                 tolerance = 1e-14, label = lab)
    expect_identical(pcmp(1, p[1], p[2]), 1, label = lab)
    expect_identical(qcmp(c(0.4, 0.6) * 2 / (1 + p[1]), p[1], p[2]), c(0, 1), label = lab)
  }
})

# log Z and E[Y] of a law whose terms vary slowly: the first J terms, then
# the integrals of the smooth extension f(x) = exp(x L - nu lgamma(x + 1))
# and of x f(x) from J (R's integrate, over doubling pieces) with the end
# corrections f(J) / 2 - f'(J) / 12 of the Euler-Maclaurin formula.
em_law <- function(lambda, nu, J = 1000) {
  L <- log(lambda)
  j <- 0:(J - 1)
  lt <- j * L - nu * lgamma(j + 1)
  m <- max(lt)
  f <- function(x) exp(x * L - nu * lgamma(x + 1) - m)
  xf <- function(x) x * f(x)
  s0 <- sum(exp(lt - m)); s1 <- sum(j * exp(lt - m))
  lo <- J
  repeat {
    i0 <- stats::integrate(f, lo, 2 * lo, rel.tol = 1e-12, subdivisions = 1000L)$value
    i1 <- stats::integrate(xf, lo, 2 * lo, rel.tol = 1e-12, subdivisions = 1000L)$value
    s0 <- s0 + i0; s1 <- s1 + i1
    lo <- 2 * lo
    if (i1 < 1e-18 * s1 && f(lo) < 1e-25) break
  }
  d1 <- L - nu * digamma(J + 1)
  s0 <- s0 + f(J) * (0.5 - d1 / 12)
  s1 <- s1 + J * f(J) * (0.5 - (d1 + 1 / J) / 12)
  list(log_z = m + log(s0), mean = s1 / s0)
}

test_that("as nu -> 0 at lambda near 1 the law is evaluated, not NaN", {
  for (nu in c(1e-8, 1e-10, 1e-12)) for (lambda in c(1 - 1e-6, 1, 1 + 1e-13)) {
    lab <- sprintf("lambda = %.15g, nu = %g", lambda, nu)
    em <- em_law(lambda, nu)
    expect_equal(dcmp(5, lambda, nu, log = TRUE),
                 5 * log(lambda) - nu * lgamma(6) - em$log_z, tolerance = 1e-12, label = lab)
    expect_equal(cmp_mean(lambda, nu), em$mean, tolerance = 1e-9, label = lab)
    j <- 0:10
    expect_equal(pcmp(10, lambda, nu, log.p = TRUE),
                 log(sum(exp(j * log(lambda) - nu * lgamma(j + 1)))) - em$log_z,
                 tolerance = 1e-12, label = lab)
  }
  expect_equal(unname(velmar:::cmp_moments(1, 1e-8)[, "log_z"]), 15.70671405, tolerance = 1e-9)
})

test_that("at tiny lambda log P(0) = -log Z keeps its digits, and so does the truncated law", {
  for (lambda in c(1e-5, 1e-10, 1e-20, 1e-300)) {
    expect_equal(dcmp(0, lambda, 1, log = TRUE), -lambda, tolerance = 1e-14)
    # P(Y <= k | Y > 0) = 1 - P(Y > k) / P(Y > 0)
    u0 <- ppois(0, lambda, lower.tail = FALSE)
    expect_equal(pcmp(1:3, lambda, 1, truncated = TRUE, log.p = TRUE),
                 log1p(-ppois(1:3, lambda, lower.tail = FALSE) / u0), tolerance = 1e-13)
    expect_equal(pcmp(1:3, lambda, 1, zi = 0.25, truncated = TRUE, log.p = TRUE),
                 log1p(-0.75 * ppois(1:3, lambda, lower.tail = FALSE) / u0), tolerance = 1e-13)
    expect_equal(dcmp(1, lambda, 1, truncated = TRUE),
                 dpois(1, lambda) / ppois(0, lambda, lower.tail = FALSE), tolerance = 1e-13)
  }
})

test_that("at nu = 1 dcmp keeps the digits dpois keeps, at any mode up to 2^53", {
  for (lambda in c(0.5, 30, 1e4, 1e10, 1e15, 1e16, 2^53)) {
    s <- sqrt(lambda)
    y <- unique(pmax(0, round(lambda + c(-30, -5, -1, 0, 1, 2, 5, 30) * s)))
    expect_equal(dcmp(y, lambda, 1, log = TRUE), dpois(y, lambda, log = TRUE),
                 tolerance = 1e-12 / 450, label = format(lambda))
  }
  # 2e8 past a mode of 1e16: the log-probability to its last digits
  expect_equal(dcmp(1e16 + 2e8, 1e16, 1, log = TRUE), dpois(1e16 + 2e8, 1e16, log = TRUE),
               tolerance = 1e-14)
  # the zero-modified laws take the same probabilities
  expect_equal(dcmp(1e16 + 2e8, 1e16, 1, zi = 0.5, log = TRUE),
               log(0.5) + dpois(1e16 + 2e8, 1e16, log = TRUE), tolerance = 1e-14)
})
