# The compound law's dgpp and pgpp in one pass of the bridge: the same bits
# on any number of threads, R's conventions element by element, and the
# tails of few summands of a large scale from the Poisson mixture of
# negative binomial tails.  Truths: pnbinom (a = 0, and term by term for the
# mixture at a > 0), dnbinom.

# log P(N <= k) or log P(N > k) as sum_j Pois(j; c) P(NB(j a, b) <= k or > k),
# j = 0 (all mass at 0) in the lower tail, from pnbinom's own log tails
mixture_log_tail <- function(k, theta, a, b, lower) {
  cc <- theta / -expm1(-a * log1p(b))
  j <- seq_len(qpois(1e-18, cc, lower.tail = FALSE))
  j <- c(j, max(j) + 1:50)
  vapply(k, function(x) {
    lt <- dpois(j, cc, log = TRUE) + pnbinom(x, j * a, 1 / (1 + b), lower.tail = lower, log.p = TRUE)
    if (lower) lt <- c(-cc, lt)
    m <- max(lt)
    m + log(sum(exp(lt - m)))
  }, 0)
}

test_that("dgpp and pgpp give the same bits on 1, 2 and 7 threads", {
  set.seed(11)
  n <- 9000
  theta <- exp(runif(n, log(0.05), log(300)))
  a <- ifelse(seq_len(n) %% 5 == 0, 0, exp(runif(n, -3, 2)))
  b <- exp(runif(n, -2, 7))
  x <- ceiling(runif(n) * theta * b * 3)
  at <- seq(1, n, 97)
  x[at] <- rep_len(c(NA, NaN, 2.5, -1, Inf), length(at))
  at <- seq(3, n, 1001)
  theta[at] <- rep_len(c(-1, 0, Inf, NA), length(at))
  one_d <- suppressWarnings(dgpp(x, theta, a, b, log = TRUE, threads = 1))
  i <- seq(1, n, 7)
  one_p <- suppressWarnings(pgpp(x[i], theta[i], a[i], b[i], lower.tail = FALSE, threads = 1))
  for (t in c(2, 7)) {
    expect_identical(suppressWarnings(dgpp(x, theta, a, b, log = TRUE, threads = t)), one_d)
    expect_identical(suppressWarnings(pgpp(x[i], theta[i], a[i], b[i], lower.tail = FALSE,
                                           threads = t)), one_p)
  }
  # the warnings come back as on one thread, in law.R's order
  w <- character()
  v <- withCallingHandlers(dgpp(c(2.5, 1, 3), c(1, -1, 1), 1, 1, threads = 7),
                           warning = function(e) {
                             w <<- c(w, conditionMessage(e))
                             invokeRestart("muffleWarning")
                           })
  expect_identical(w, c("non-integer x = 2.500000", "NaNs produced"))
  expect_identical(v, c(0, NaN, dgpp(3, 1, 1, 1)))
  expect_error(dgpp(1, 1, 1, 1, threads = 0), "'threads' must be")
  expect_error(pgpp(1, 1, 1, 1, threads = NA), "'threads' must be")
})

test_that("recycling, NA and flags follow R's own distribution functions", {
  expect_equal(dgpp(0:5, c(1, 2), 0, 1), dnbinom(0:5, c(1, 2) / log(2), 0.5), tolerance = 1e-12)
  expect_identical(dgpp(integer(0), 1, 1, 1), numeric(0))
  expect_identical(pgpp(1:3, 1, numeric(0), 1), numeric(0))
  expect_identical(dgpp(1L, 1L, TRUE, 2L), dgpp(1, 1, 1, 2))
  expect_identical(pgpp(NA_integer_, 1, 1, 1), NA_real_)
  expect_identical(dgpp(matrix(0:3, 2), 1, 1, 1), matrix(dgpp(0:3, 1, 1, 1), 2))
})

test_that("at a = 0 the tails of few summands of a large scale are pnbinom's", {
  cases <- list(c(1, 1e6), c(0.05, 1e4), c(0.5, 1e3), c(3, 1e5), c(1, 1e9))
  for (cs in cases) {
    size <- cs[1] / log1p(cs[2])
    pr <- 1 / (1 + cs[2])
    k <- unique(round(c(1, 70, 1e3, 1e5 + 1, 2e5, 1e6, 1e7) * cs[1]))
    for (lower in c(TRUE, FALSE)) {
      want <- pnbinom(k, size, pr, lower.tail = lower, log.p = TRUE)
      got <- pgpp(k, cs[1], 0, cs[2], lower.tail = lower, log.p = TRUE)
      expect_equal(got, want, tolerance = 1e-10, label = paste(c(cs, lower), collapse = ", "))
    }
  }
})

test_that("at a > 0 the mixture's tails agree with the sum of pnbinom's", {
  cases <- list(c(1, 0.5, 1e4), c(0.2, 2, 1e5), c(2, 0.1, 1e6))
  for (cs in cases) {
    mu <- cs[1] * cs[2] * cs[3] / -expm1(-cs[2] * log1p(cs[3]))
    k <- round(mu * c(0.01, 0.5, 3, 30))
    for (lower in c(TRUE, FALSE))
      expect_equal(pgpp(k, cs[1], cs[2], cs[3], lower.tail = lower, log.p = TRUE),
                   mixture_log_tail(k, cs[1], cs[2], cs[3], lower), tolerance = 1e-10,
                   label = paste(c(cs, lower), collapse = ", "))
  }
})

test_that("the tails are monotone in the count", {
  for (cs in list(c(1, 0, 1e6), c(0.2, 2, 1e5), c(100, 0.5, 2000))) {
    k <- round(seq(1e5, 3e6, length.out = 300))
    expect_false(is.unsorted(pgpp(k, cs[1], cs[2], cs[3], log.p = TRUE)))
    expect_false(is.unsorted(-pgpp(k, cs[1], cs[2], cs[3], lower.tail = FALSE, log.p = TRUE)))
  }
})
