# The compound law at small summand shape and scale.  As a -> 0 it tends to
# the negative binomial law with size r = theta / log(1 + b) and success
# probability 1 / (1 + b), written here as
#   log P(x) = -theta + sum_{i < x} log((r + i) q) - log x!,  q = b / (1 + b),
# which stays accurate when b is tiny and r huge (dnbinom's prob = 1 / (1 + b)
# then rounds to 1).  At shape a the law differs from the limit by about a per
# unit of log P, hence the tolerance 1e-12 + 2 a relative to max(1, |log P|).

nb_limit <- function(n, theta, b) {
  r <- theta / log1p(b)
  q <- b / (1 + b)
  x <- seq_len(n) - 1
  -theta + c(0, cumsum(log((r + x[-n]) * q))) - lgamma(x + 1)
}

max_rel_err <- function(got, want) max(abs(got - want) / pmax(1, abs(want)))

test_that("gpp tends to the negative binomial law as the shape tends to 0", {
  cases <- expand.grid(a = c(1e-17, 1e-15, 1e-12, 1e-9), b = c(1e-3, 1, 100))
  for (i in seq_len(nrow(cases))) {
    a <- cases$a[i]
    b <- cases$b[i]
    expect_lte(max_rel_err(gpp(5000, 5, a, b), nb_limit(5000, 5, b)), 1e-12 + 2 * a,
               label = sprintf("a = %g, b = %g", a, b))
  }
})

test_that("gpp with a tiny scale is the nearly Poisson limit", {
  cases <- expand.grid(a = c(0, 1e-17, 1e-9), b = c(1e-12, 1e-300), theta = c(3, 200))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    expect_lte(max_rel_err(gpp(600, cs$theta, cs$a, cs$b), nb_limit(600, cs$theta, cs$b)),
               1e-12 + 2 * cs$a, label = paste(names(cs), cs, collapse = ", "))
  }
})

test_that("gpp near shape 0 agrees with dnbinom and sums to one", {
  expect_equal(gpp(3, 5, 1e-17, 1), dnbinom(0:2, 5 / log(2), 1 / 2, log = TRUE),
               tolerance = 1e-14)
  expect_lte(abs(sum(exp(gpp(5000, 1000, 1e-9, 1e-3))) - 1), 1e-11)
  expect_lte(abs(sum(exp(gpp(5000, 5, 1e-17, 1))) - 1), 1e-11)
})

test_that("gpp at small shape agrees with the recursion in 200-bit arithmetic", {
  skip_if_not_installed("Rmpfr")
  prec <- 200
  for (cs in list(c(theta = 2, a = 1e-6, b = 0.5), c(theta = 4, a = 1e-12, b = 3),
                  c(theta = 1, a = 1e-3, b = 1e-6))) {
    th <- Rmpfr::mpfr(cs[["theta"]], prec)
    a <- Rmpfr::mpfr(cs[["a"]], prec)
    b <- Rmpfr::mpfr(cs[["b"]], prec)
    n <- 60
    q <- b / (1 + b)
    k <- seq_len(n - 1)
    # f_k = f_1 prod_{m=2..k} (m + a - 1) / m q
    ratio <- c(Rmpfr::mpfr(1, prec), (k[-1] + a - 1) / k[-1] * q)
    f <- q * a / ((1 + b)^a - 1) * cumprod(ratio)
    p <- Rmpfr::mpfrArray(0, prec, dim = n)
    p[1] <- exp(-th)
    for (i in k) p[i + 1] <- th / i * sum(k[seq_len(i)] * f[seq_len(i)] * p[i - seq_len(i) + 1])
    want <- as.numeric(log(p))
    expect_lte(max_rel_err(gpp(n, cs[["theta"]], cs[["a"]], cs[["b"]]), want), 1e-13,
               label = paste(names(cs), cs, collapse = ", "))
  }
})
