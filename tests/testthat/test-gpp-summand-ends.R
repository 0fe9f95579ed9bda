# The summand law at both ends of its shape: where a log(1 + b) > 709.78,
# (1 + b)^a overflows and f_1 is formed in logs, and where q a is below the
# smallest normal double, f_1 is the logarithmic law's q / log(1 + b).
#
# Truths.  At a log(1 + b) large the zero-truncation removes mass
# (1 + b)^-a, far below a double's precision, so the sum of K summands is
# negative binomial with size K a and probability 1 / (1 + b) and
# P(N = k) = sum_K dpois(K, theta) dnbinom(k, K a, 1 / (1 + b)) for k >= 1;
# high-precision recursions (Rmpfr) check the first values.  At a tiny the law
# is the negative binomial of a = 0, written with its mean so that
# size = theta / log(1 + b) may be 1e25.

mixture_pmf <- function(k, theta, a, b, Kmax = 60) {
  K <- 1:Kmax
  vapply(k, function(x) sum(dpois(K, theta) * dnbinom(x, K * a, 1 / (1 + b))), 0)
}
mixture_cdf <- function(k, theta, a, b, Kmax = 60)
  dpois(0, theta) + vapply(k, function(x)
    sum(dpois(1:Kmax, theta) * pnbinom(x, (1:Kmax) * a, 1 / (1 + b))), 0)

# log P(N = 0 .. K) by the recursion in 256-bit arithmetic
mpfr_gpp <- function(K, theta, a, b, prec = 256) {
  m <- function(x) Rmpfr::mpfr(x, prec)
  th <- m(theta); A <- m(a); B <- m(b)
  q <- B / (1 + B)
  j <- m(seq_len(K))
  f <- q * A / ((1 + B)^A - 1) * cumprod(c(m(1), ((j[-1] + A - 1) / j[-1]) * q))
  P <- exp(-th)
  for (i in seq_len(K))
    P <- c(P, th / i * sum(j[seq_len(i)] * f[seq_len(i)] * rev(P)))
  Rmpfr::asNumeric(log(P))
}

test_that("gpp keeps the mass of summands with a huge shape", {
  skip_if_not_installed("Rmpfr")
  # a log(1 + b) = 923, 762, 829: (1 + b)^a overflows in each
  for (p in list(c(1, 200, 100), c(2, 1100, 1), c(0.5, 60, 1e6))) {
    got <- gpp(13, p[1], p[2], p[3])
    want <- mpfr_gpp(12, p[1], p[2], p[3])
    expect_true(all(is.finite(got)), label = paste(p, collapse = ", "))
    expect_equal(got, want, tolerance = 1e-12, label = paste(p, collapse = ", "))
  }
  expect_equal(gpp(2, 1, 200, 100)[2],
               -1 + log(200 * 100 / 101) - 200 * log1p(100), tolerance = 1e-14)
})

test_that("dgpp and pgpp at a huge shape follow the Poisson mixture of negative binomials", {
  # a log(1 + b) = 762 and 722, with means 1100 and 7200 (the law of the
  # issue, theta = 1, a = 200, b = 100, has mean 2e4)
  k <- c(500, 1100, 2200, 3300)
  expect_equal(dgpp(k, 1, 1100, 1), mixture_pmf(k, 1, 1100, 1), tolerance = 1e-10)
  expect_equal(pgpp(k, 1, 1100, 1), mixture_cdf(k, 1, 1100, 1), tolerance = 1e-10)
  expect_equal(dgpp(1500, 1, 200, 36), mixture_pmf(1500, 1, 200, 36), tolerance = 1e-10)
})

test_that("gpp at a vanishing shape and scale is the negative binomial law", {
  # a log(1 + b) = 1e-325 rounds to 0: the direct ratio was 0 / 0
  for (p in list(c(1, 1e-300, 1e-25), c(3, 1e-310, 1), c(0.5, 1e-320, 1e-3))) {
    r <- p[1] / log1p(p[3])
    want <- dnbinom(0:5, size = r, mu = r * p[3], log = TRUE)
    expect_equal(gpp(6, p[1], p[2], p[3]), want, tolerance = 1e-13,
                 label = paste(p, collapse = ", "))
    expect_identical(gpp(6, p[1], p[2], p[3]), gpp(6, p[1], 0, p[3]))
  }
})
