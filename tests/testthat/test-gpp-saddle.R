# The compound law's single probabilities at any count: inversion at the
# saddlepoint, the Poisson mixture of negative binomial laws where few
# summands make the law, the recursion at small counts.  Truths: the
# recursion (gpp) where it runs, dnbinom at a = 0, the mixture sum written
# out in R; NaN with the package's warning where no method is accurate.

test_that("dgpp agrees with the recursion where both run", {
  cases <- list(c(3, 1, 2), c(200, 0.5, 3), c(0.05, 2, 40), c(1e3, 10, 0.01), c(40, 0, 5))
  for (p in cases) {
    y <- c(0:70, seq(80, 3000, by = 97))
    ref <- gpp(max(y) + 1, p[1], p[2], p[3])[y + 1]
    keep <- ref > -700
    expect_equal(dgpp(y[keep], p[1], p[2], p[3], log = TRUE), ref[keep], tolerance = 1e-10,
                 label = paste(p, collapse = ", "))
  }
})

test_that("at a = 0 dgpp is the negative binomial law at any count", {
  y <- c(1, 10, 1e3, 1e5, 1e6, 3e7)
  for (p in list(c(30, 2), c(1e3, 1e3), c(0.5, 1e5), c(1e4, 1e-2))) {
    size <- p[1] / log1p(p[2])
    ref <- dnbinom(y, size, 1 / (1 + p[2]), log = TRUE)
    keep <- ref > -1e4
    expect_equal(dgpp(y[keep], p[1], 0, p[2], log = TRUE), ref[keep], tolerance = 1e-11)
  }
})

test_that("large counts against the mixture sum written out", {
  mix <- function(y, theta, a, b) {
    c <- theta / -expm1(-a * log1p(b))
    j <- 1:4000
    lt <- dpois(j, c, log = TRUE) + dnbinom(y, j * a, 1 / (1 + b), log = TRUE)
    m <- max(lt)
    m + log(sum(exp(lt - m)))
  }
  for (cs in list(c(2e5, 20, 0.5, 1e4), c(1e6, 300, 1.5, 3e3), c(5e6, 5, 2, 4e5))) {
    expect_equal(dgpp(cs[1], cs[2], cs[3], cs[4], log = TRUE), mix(cs[1], cs[2], cs[3], cs[4]),
                 tolerance = 1e-10, label = paste(cs, collapse = ", "))
  }
})

test_that("where no method is accurate: NaN and the warning", {
  # c = 3e7 summands on average: beyond the mixture sum's reach, and the
  # inversion's integrand does not concentrate
  expect_warning(v <- dgpp(3e4, 3e7, 10, 1e3, log = TRUE), "full accuracy")
  expect_true(is.nan(v))
  # at c = 5e4 the mixture sum still serves (R's dpois and dnbinom)
  v <- dgpp(c(3000, 5), 5e4, 10, 1e3, log = TRUE)
  c5 <- 5e4 / -expm1(-10 * log1p(1e3))
  lt <- dpois(1:200, c5, log = TRUE) + dnbinom(3000, 10 * (1:200), 1 / 1001, log = TRUE)
  expect_equal(v[1], max(lt) + log(sum(exp(lt - max(lt)))), tolerance = 1e-12)
  expect_equal(v[2], gpp(6, 5e4, 10, 1e3)[6])
  expect_identical(velmar:::gpp_max_count(), 2^53)
})

test_that("tails, quantiles and draws of a law beyond the recursion's reach", {
  size <- 300 / log1p(1e3)
  y <- c(2e5, 1e6, 3e6)
  expect_equal(pgpp(y, 300, 0, 1e3, lower.tail = FALSE, log.p = TRUE),
               pnbinom(y, size, 1 / 1001, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-11)
  # a law whose bulk lies beyond the limit (mean 4.3e5)
  pr <- c(1e-12, 0.01, 0.5, 0.99, 1 - 1e-9)
  size <- 3000 / log1p(1e3)
  expect_identical(qgpp(pr, 3000, 0, 1e3), qnbinom(pr, size, 1 / 1001))
  expect_identical(qgpp(c(1e-20, 1e-3), 3000, 0, 1e3, lower.tail = FALSE),
                   qnbinom(c(1e-20, 1e-3), size, 1 / 1001, lower.tail = FALSE))
  # and one whose table would have to pass it
  expect_identical(qgpp(1e-20, 300, 0, 1e3, lower.tail = FALSE),
                   qnbinom(1e-20, 300 / log1p(1e3), 1 / 1001, lower.tail = FALSE))
  # a > 0: each quantile is the first count whose lower tail reaches the level
  x <- qgpp(c(0.1, 0.5, 0.9), 100, 0.5, 2000)
  expect_true(all(pgpp(x, 100, 0.5, 2000) >= c(0.1, 0.5, 0.9)))
  expect_true(all(pgpp(x - 1, 100, 0.5, 2000) < c(0.1, 0.5, 0.9)))
  # monotone tails
  k <- 2e5 + (0:50) * 1e3
  expect_false(is.unsorted(pgpp(k, 100, 0.5, 2000)))
  set.seed(3)
  r <- rgpp(200, 100, 0.5, 2000)
  expect_true(abs(mean(r) - 100 * 0.5 * 2000 / (1 - 2001^-0.5)) < 4 * sd(r) / sqrt(200))
})
