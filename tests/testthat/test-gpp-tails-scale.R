# The compound law's tails at scales far from 1, at a = 0 and as a table.
# Truths: pnbinom in its mu form at a = 0 (R's incomplete beta, TOMS 708, is
# given 1 / (1 + b) and b / (1 + b) each exactly there, where prob = 1 / (1 +
# b) loses b's digits at small b), and at a > 0 the Poisson mixture of
# negative binomial tails, sum_j dpois(j, c) pnbinom(y, j a, mu = j a b),
# summed in R (the package's own continued fraction is not used).

nb_log_tail <- function(y, theta, b, lower) {
  s <- theta / log1p(b)
  pnbinom(y, s, mu = s * b, lower.tail = lower, log.p = TRUE)
}

mix_log_tail <- function(y, theta, a, b, lower) {
  cc <- theta / -expm1(-a * log1p(b))
  j <- max(1, floor(cc - 20 * sqrt(cc) - 30)):ceiling(cc + 20 * sqrt(cc) + 30)
  t <- dpois(j, cc, log = TRUE) + pnbinom(y, j * a, mu = j * a * b, lower.tail = lower, log.p = TRUE)
  if (lower) t <- c(-cc, t)
  m <- max(t)
  m + log(sum(exp(t - m)))
}

test_that("tails at large and small scales keep 1e-10 of themselves", {
  # theta, a, b, y, lower tail
  cases <- rbind(
    c(1e4, 100, 1e6, 1e12, 1), c(1e4, 100, 1e6, 1e12, 0),   # P(N <= y) = 0.500674835464
    c(0.1, 0, 1e6, 1e7, 0), c(0.1, 0, 1e6, 1e7, 1),         # pnbinom's -17.297680368437
    c(1e-3, 0, 1e6, 316228, 1), c(1e-3, 0, 1e6, 316228, 0), # upper tail 6e-5: its own fraction
    c(1e-3, 0, 1e6, 1e6, 1), c(1e-3, 0, 1e3, 3000, 0),
    c(3, 0, 1e9, 1e9, 0), c(1000, 0, 1e-6, 1100, 0), c(1000, 0, 1e-6, 900, 1),
    c(1, 0.5, 1e6, 3e6, 0), c(1, 0.5, 1e6, 3e6, 1), c(10, 2, 1e6, 1e5, 1))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    lower <- cs[5] == 1
    want <- if (cs[2] == 0) nb_log_tail(cs[4], cs[1], cs[3], lower)
            else mix_log_tail(cs[4], cs[1], cs[2], cs[3], lower)
    got <- pgpp(cs[4], cs[1], cs[2], cs[3], lower.tail = lower, log.p = TRUE)
    expect_lt(abs(expm1(got - want)), 1e-10, label = paste(cs, collapse = ", "))
  }
  expect_equal(pgpp(1e12, 1e4, 100, 1e6), 0.500674835464, tolerance = 1e-11)
})

test_that("at a = 0 every tail is the negative binomial's, on a grid of counts", {
  for (cs in list(c(0.1, 1e6), c(1e-3, 1e4), c(3, 2), c(50, 1e-3), c(1e5, 0.5))) {
    s <- cs[1] / log1p(cs[2])
    mu <- s * cs[2]
    y <- unique(round(c(0:5, mu * c(1e-3, 0.1, 0.5, 1, 2, 10, 100), 10^(1:7))))
    for (lower in c(TRUE, FALSE)) {
      want <- pnbinom(y, s, mu = mu, lower.tail = lower, log.p = TRUE)
      got <- pgpp(y, cs[1], 0, cs[2], lower.tail = lower, log.p = TRUE)
      keep <- want > log(1e-300)
      expect_false(anyNA(got))
      expect_lt(max(abs(expm1(got[keep] - want[keep]))), 1e-10,
                label = paste(c(cs, lower), collapse = ", "))
    }
  }
})

test_that("a table of the distribution function agrees with single counts and with actuar", {
  for (cs in list(c(2, 0.5, 2), c(40, 1, 0.5), c(0.3, 3, 20))) {
    y <- 0:999
    for (lower in c(TRUE, FALSE)) {
      tab <- pgpp(y, cs[1], cs[2], cs[3], lower.tail = lower, log.p = TRUE)
      one <- pgpp(y, rep(cs[1], length(y)), cs[2], cs[3], lower.tail = lower, log.p = TRUE)
      keep <- one > log(1e-300)
      expect_lt(max(abs(expm1(tab[keep] - one[keep]))), 1e-10,
                label = paste(c(cs, lower), collapse = ", "))
    }
  }
  skip_if_not_installed("actuar")
  n <- 1000
  fx <- c(0, actuar::dztnbinom(1:(n - 1), size = 0.5, prob = 1 / 3))
  Fs <- suppressWarnings(actuar::aggregateDist("recursive", model.freq = "poisson", model.sev = fx,
                                               lambda = 2, tol = 0, maxit = n - 1))
  expect_equal(pgpp(0:(n - 1), 2, 0.5, 2), Fs(0:(n - 1)), tolerance = 1e-13)
})

test_that("far tails where R's pnbinom fails in log scale agree with Rmpfr sums", {
  skip_if_not_installed("Rmpfr")
  prec <- 200
  m <- function(x) Rmpfr::mpfr(x, prec)
  lse <- function(lt) { mx <- max(lt); as.numeric(mx + log(sum(exp(lt - mx)))) }
  # negative binomial terms k of size s = theta / log(1 + b)
  nb_terms <- function(k, theta, b) {
    S <- m(theta) / log1p(m(b)); B <- m(b); K <- m(k)
    lgamma(K + S) - lgamma(S) - lgamma(K + 1) - S * log1p(B) + K * (log(B) - log1p(B))
  }
  # a = 0, b = 1e-6: P(N <= 25), pnbinom gives e^-561.03
  expect_equal(pgpp(25, 1000, 0, 1e-6, log.p = TRUE), lse(nb_terms(0:25, 1000, 1e-6)),
               tolerance = 1e-12)
  # a = 0, size 39.5, b = 1e3: P(N > 1e6), pnbinom gives e^-586.9 (the terms
  # beyond 1e6 + 8e4 are below e^-80 of the first)
  th <- 39.5 * log1p(1e3)
  expect_equal(pgpp(1e6, th, 0, 1e3, lower.tail = FALSE, log.p = TRUE),
               lse(nb_terms(1e6 + 1:80000, th, 1e3)), tolerance = 1e-12)
  # a lower tail far below the bulk at theta = 1e5 (NaN before): the
  # recursion in high precision
  theta <- 1e5; a <- 1000; b <- 0.1; K <- 316
  q <- m(b) / (1 + m(b)); A <- m(a)
  f1 <- q * A / expm1(A * log1p(m(b)))
  f <- c(f1, f1 * cumprod((m(2:K) + A - 1) / m(2:K) * q))
  jf <- f * m(seq_len(K))
  p <- m(numeric(K + 1)); p[1] <- exp(-m(theta))
  for (i in seq_len(K)) p[i + 1] <- m(theta) / i * sum(jf[1:i] * p[i:1])
  expect_equal(pgpp(K, theta, a, b, log.p = TRUE), as.numeric(log(sum(p))), tolerance = 1e-12)
})
