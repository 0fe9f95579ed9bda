# The compound Poisson distribution functions: the negative binomial law at
# a = 0, the actuar package's compound Poisson recursion as a second opinion,
# inversion, sampling and base R's conventions.

test_that("a = 0 is the negative binomial law", {
  x <- 0:80
  for (p in list(c(2, 1), c(0.4, 3), c(7, 0.2)))
    expect_equal(dgpp(x, p[1], 0, p[2]),
                 dnbinom(x, size = p[1] / log(1 + p[2]), prob = 1 / (1 + p[2])),
                 tolerance = 1e-10)
})

test_that("dgpp agrees with actuar's compound Poisson recursion", {
  skip_if_not_installed("actuar")
  for (p in list(c(1.5, 1, 2), c(3, 0.5, 0.7), c(0.8, 2.5, 4))) {
    q <- p[3] / (1 + p[3])
    k <- 1:200
    f <- dnbinom(k, p[2], 1 - q) / (1 - dnbinom(0, p[2], 1 - q))
    ref <- actuar::aggregateDist("recursive", model.freq = "poisson",
                                 model.sev = c(0, f), lambda = p[1],
                                 maxit = 2000, x.scale = 1, tol = 1e-12)
    cdf <- ref(0:40)
    expect_equal(pgpp(0:40, p[1], p[2], p[3]), cdf, tolerance = 1e-8)
  }
})

test_that("pgpp sums dgpp and qgpp inverts it", {
  d <- dgpp(0:300, 1.5, 1, 2)
  expect_equal(pgpp(0:40, 1.5, 1, 2), cumsum(d)[1:41], tolerance = 1e-10)
  expect_equal(pgpp(0:40, 1.5, 1, 2, lower.tail = FALSE),
               rev(cumsum(rev(d)))[2:42], tolerance = 1e-8)
  x <- 0:30
  for (lt in c(TRUE, FALSE)) for (lg in c(TRUE, FALSE))
    expect_identical(qgpp(pgpp(x, 1.5, 1, 2, lt, lg), 1.5, 1, 2, lt, lg),
                     as.double(x))
  expect_identical(qgpp(c(0, 1), 1.5, 1, 2), c(0, Inf))
  expect_identical(qgpp(c(0, 1), 1.5, 1, 2, lower.tail = FALSE), c(Inf, 0))
  expect_identical(qgpp(c(-Inf, 0), 1.5, 1, 2, log.p = TRUE), c(0, Inf))
})

test_that("rgpp samples follow the law", {
  set.seed(7)
  for (p in list(c(1.5, 1, 2), c(3, 0, 0.7), c(0.8, 2.5, 4))) {
    y <- rgpp(4000, p[1], p[2], p[3])
    expect_type(y, "integer")
    expect_gt(gof_pvalue(y, dgpp(0:400, p[1], p[2], p[3])), 1e-3)
  }
})

test_that("degenerate, invalid and missing parameters follow base R", {
  expect_identical(dgpp(0:4, 0, 1, 2), c(1, 0, 0, 0, 0))
  expect_identical(pgpp(0:2, 0, 1, 2), c(1, 1, 1))
  expect_identical(dgpp(3, Inf, 1, 2), 0)
  for (bad in list(c(-1, 1, 1), c(1, -1, 1), c(1, 1, 0), c(1, Inf, 1))) {
    expect_warning(v <- dgpp(2, bad[1], bad[2], bad[3]), "NaNs produced")
    expect_identical(v, NaN)
  }
  expect_warning(qgpp(0.5, Inf, 1, 1), "NaNs produced")
  expect_identical(dgpp(1, c(NA, NaN), 1, 1), dpois(1, c(NA, NaN)))
  expect_identical(pgpp(1, 1, c(NA, NaN), 1), ppois(1, c(NA, NaN)))
  expect_warning(d <- dgpp(2.5, 1, 1, 1), "non-integer x = 2.500000")
  expect_identical(d, 0)
  expect_warning(y <- rgpp(2, c(1, -1), 1, 1), "NAs produced")
  expect_identical(is.na(y), c(FALSE, TRUE))
  # beyond the recursion's limit: the probability underflows, its logarithm
  # is the Polya-Aeppli law's, e^-1 2^-n sum_k choose(n - 1, k - 1) / k!
  expect_identical(dgpp(2e5, 1, 1, 1), 0)
  k <- 1:5000
  lt <- lchoose(2e5 - 1, k - 1) - lfactorial(k)
  expect_equal(dgpp(2e5, 1, 1, 1, log = TRUE),
               -1 - 2e5 * log(2) + max(lt) + log(sum(exp(lt - max(lt)))), tolerance = 1e-13)
  expect_error(dgpp(1, 1, 1, "1"), "'b' must be numeric")
})
