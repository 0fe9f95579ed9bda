# The compound law's small tails and far quantiles against independent
# truths: the Panjer recursion in 200-bit arithmetic (Rmpfr), the negative
# binomial law at a = 0 (dnbinom, pnbinom, qnbinom), the summand law itself
# as theta -> 0, and Chernoff's bounds where a tail is beyond double range.

# P(N = 0..K) by the Panjer recursion in high precision.
gpp_mpfr_probs <- function(K, theta, a, b, prec = 200) {
  m <- function(x) Rmpfr::mpfr(x, prec)
  th <- m(theta); A <- m(a); B <- m(b)
  k <- m(1:K)
  # zero-truncated negative binomial summands, f_k = nb(k; a, b) / (1 - nb(0))
  lnb <- lgamma(k + A) - lgamma(A) - lgamma(k + 1) - A * log1p(B) + k * log(B / (1 + B))
  f <- exp(lnb) / (1 - (1 + B)^(-A))
  p <- c(exp(-th), m(rep(0, K)))
  for (i in 1:K) p[i + 1] <- th / i * sum((1:i) * f[1:i] * p[i:1])
  p
}

test_that("zero-truncated lower tails are the mass on 1..k, without cancellation", {
  skip_if_not_installed("Rmpfr")
  # theta, a, b, k: P(0) is all but the whole of F(k) in each
  cases <- list(c(0.09496, 63.40, 12.755, 3), c(0.031059, 71.134, 1.7358, 2),
                c(1e-12, 2, 0.5, 4), c(3, 200, 0.1, 5))
  for (cs in cases) {
    k <- cs[4]
    p <- gpp_mpfr_probs(k, cs[1], cs[2], cs[3])
    tail_true <- cumsum(p[-1]) / (1 - p[1])
    got <- pgpp(0:k, cs[1], cs[2], cs[3], truncated = TRUE)
    expect_identical(got[1], 0, label = paste(cs, collapse = ", "))
    expect_equal(got[-1], as.numeric(tail_true), tolerance = 1e-9,
                 label = paste(cs, collapse = ", "))
    expect_equal(pgpp(1:k, cs[1], cs[2], cs[3], truncated = TRUE, log.p = TRUE),
                 as.numeric(log(tail_true)), tolerance = 1e-11,
                 label = paste(cs, collapse = ", "))
    # the hurdle law: zi + (1 - zi) times the same
    expect_equal(pgpp(1:k, cs[1], cs[2], cs[3], zi = 1e-80, truncated = TRUE),
                 as.numeric(1e-80 + (1 - 1e-80) * tail_true), tolerance = 1e-9)
  }
})

test_that("upper-tail quantiles at a = 0 are qnbinom's down to 1e-300, each by its own level", {
  lv <- 10^-c(1, 2, 5, 10, 16, 20, 50, 100, 200, 300)
  for (theta in c(0.5, 5, 50, 500)) {
    size <- theta / log(2)
    truth <- qnbinom(lv, size, 0.5, lower.tail = FALSE)
    expect_identical(qgpp(lv, theta, 0, 1, lower.tail = FALSE), truth)
    expect_identical(vapply(lv, function(l) qgpp(l, theta, 0, 1, lower.tail = FALSE), 0), truth)
    expect_identical(qgpp(log(lv), theta, 0, 1, lower.tail = FALSE, log.p = TRUE), truth)
    expect_identical(qgpp(rev(lv), theta, 0, 1, lower.tail = FALSE), rev(truth))
    # the zero-inflated and zero-truncated laws: levels shifted by the mass at 0
    expect_identical(qgpp(lv, theta, 0, 1, lower.tail = FALSE, zi = 0.2),
                     qnbinom(lv / 0.8, size, 0.5, lower.tail = FALSE))
    expect_identical(qgpp(lv, theta, 0, 1, lower.tail = FALSE, truncated = TRUE),
                     qnbinom(lv * pnbinom(0, size, 0.5, lower.tail = FALSE), size, 0.5,
                             lower.tail = FALSE))
  }
  expect_identical(qgpp(c(1e-20, 1e-16), 50, 0, 1, lower.tail = FALSE), c(228, 206))
})

test_that("quantiles and draws of laws beyond the recursion come from pgpp's tails", {
  lv <- c(1e-10, 0.1, 0.5, 0.9, 1 - 1e-10)
  # a = 0 with its bulk beyond the recursion's limit: the negative binomial law
  size <- 1e5 / log(2)
  expect_identical(qgpp(lv, 1e5, 0, 1), qnbinom(lv, size, 0.5))
  # and elsewhere the smallest count whose tail reaches the level (within
  # qpois's fuzz of 64 epsilon)
  e <- 64 * .Machine$double.eps
  for (lower in c(TRUE, FALSE)) {
    q <- qgpp(lv, 1e6, 1, 1, lower.tail = lower)
    expect_false(anyNA(q))
    at <- pgpp(q, 1e6, 1, 1, lower.tail = lower)
    before <- pgpp(q - 1, 1e6, 1, 1, lower.tail = lower)
    if (lower) expect_true(all(at >= lv * (1 - e) & before < lv))
    else expect_true(all(at <= lv * (1 + e) & before > lv))
  }
  set.seed(3)
  y <- rgpp(2, 1e6, 1, 1)
  expect_false(anyNA(y))
  expect_true(all(abs(y - 2e6) < 10 * sqrt(6e6)))
})

test_that("zero-truncated quantiles at small theta are those of one summand", {
  # theta -> 0: the truncated law is the zero-truncated negative binomial law
  # of one summand, to within theta
  p0 <- dnbinom(0, 0.5, 0.5)
  lv <- c(0.5, 0.9, 0.99, 1 - 1e-10)
  truth <- qnbinom((1 - lv) * (1 - p0), 0.5, 0.5, lower.tail = FALSE)
  for (theta in c(1e-9, 1e-7)) {
    expect_identical(qgpp(lv, theta, 0.5, 1, truncated = TRUE), truth)
    expect_identical(vapply(lv, function(l) qgpp(l, theta, 0.5, 1, truncated = TRUE), 0), truth)
  }
})

test_that("tails known to round to 0 or 1 are not NaN", {
  # the bulk near 1e7: the lower tail at 1000 is below e^-1e6 (Chernoff)
  expect_identical(pgpp(1000, 1e5, 100, 1, lower.tail = FALSE), 1)
  expect_identical(pgpp(1000, 1e5, 100, 1), 0)
  expect_identical(pgpp(1000, 1e5, 100, 1, lower.tail = FALSE, log.p = TRUE), 0)
  # the lower tail 40 standard deviations below the mean
  expect_identical(pgpp(1.5e6, 1e6, 1, 1), 0)
})

# The law as a Poisson(c) number of negative binomial summands (zeros
# included) of size a each, c = theta / (1 - (1 + b)^-a), by R's dpois,
# dnbinom and pnbinom: log P(N = y) and log P(N > k).
mixture_log <- function(theta, a, b, f) {
  c <- theta / -expm1(-a * log1p(b))
  j <- max(1, floor(c - 12 * sqrt(c))):ceiling(c + 12 * sqrt(c))
  lt <- dpois(j, c, log = TRUE) + f(j * a, 1 / (1 + b))
  m <- max(lt)
  m + log(sum(exp(lt - m)))
}

test_that("a vanishing shape: densities by the mixture, tails by the recursion or their limits", {
  for (y in c(1e4, 1e5, 1e6))
    expect_equal(dgpp(y, 1, 1e-6, 1, log = TRUE),
                 mixture_log(1, 1e-6, 1, function(s, p) dnbinom(y, s, p, log = TRUE)),
                 tolerance = 1e-12)
  for (k in c(100, 200, 500, 1000)) {
    lu <- mixture_log(0.1, 1e-6, 1, function(s, p) pnbinom(k, s, p, lower.tail = FALSE,
                                                            log.p = TRUE))
    expect_equal(pgpp(k, 0.1, 1e-6, 1, lower.tail = FALSE, log.p = TRUE), lu, tolerance = 1e-10)
    expect_equal(pgpp(k, 0.1, 1e-6, 1, log.p = TRUE), -exp(lu), tolerance = 1e-9)
  }
  # beyond the recursion's reach, Chernoff's bound puts the upper tail below
  # 1e-300: its limits
  expect_identical(pgpp(5000, 0.1, 1e-6, 1, log.p = TRUE), 0)
  expect_identical(pgpp(5000, 0.1, 1e-6, 1, lower.tail = FALSE), 0)
})
