# The Conway-Maxwell-Poisson distribution functions against independent truths:
# the Poisson law at nu = 1, the geometric law at nu = 0, high-precision sums.

test_that("nu = 1 is the Poisson law and nu = 0 the geometric law", {
  x <- 0:60
  for (lambda in c(0.3, 2, 17.5)) {
    expect_equal(dcmp(x, lambda, 1), dpois(x, lambda), tolerance = 1e-10)
    expect_equal(dcmp(x, lambda, 1, log = TRUE), dpois(x, lambda, log = TRUE),
                 tolerance = 1e-10)
  }
  for (lambda in c(0.1, 0.5, 0.95))
    expect_equal(dcmp(x, lambda, 0), dgeom(x, 1 - lambda), tolerance = 1e-12)
})

test_that("dcmp agrees with a high-precision sum of the series", {
  skip_if_not_installed("Rmpfr")
  for (p in list(c(3, 1.5), c(0.8, 0.2), c(40, 2.5))) {
    j <- Rmpfr::mpfr(0:3000, 200)
    lt <- j * log(Rmpfr::mpfr(p[1], 200)) - p[2] * lgamma(j + 1)
    lz <- as.numeric(log(sum(exp(lt))))
    expect_equal(dcmp(0:20, p[1], p[2], log = TRUE),
                 0:20 * log(p[1]) - p[2] * lgamma(0:20 + 1) - lz,
                 tolerance = 1e-10, info = paste(p, collapse = ", "))
  }
})

test_that("pcmp is the cumulative sum of dcmp in both tails", {
  for (p in list(c(3, 1.5), c(0.8, 0.2), c(12, 0.9))) {
    d <- dcmp(0:400, p[1], p[2])
    expect_equal(pcmp(0:60, p[1], p[2]), pmin(cumsum(d)[1:61], 1),
                 tolerance = 1e-9)
    expect_equal(pcmp(0:60, p[1], p[2], lower.tail = FALSE),
                 rev(cumsum(rev(d)))[2:62], tolerance = 1e-8)
  }
  expect_equal(pcmp(200, 2, 1, lower.tail = FALSE, log.p = TRUE),
               ppois(200, 2, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-10)
  expect_equal(pcmp(0, 900, 1, log.p = TRUE), -900, tolerance = 1e-10)
  expect_equal(pcmp(c(-1, 2.5, Inf), 3, 1), c(0, ppois(2, 3), 1))
})

test_that("qcmp inverts pcmp, with base R's boundaries", {
  x <- 0:12     # beyond, P(Y <= x) rounds to 1 as it does for ppois
  for (lt in c(TRUE, FALSE)) for (lg in c(TRUE, FALSE)) {
    expect_identical(qcmp(pcmp(x, 3, 1.5, lt, lg), 3, 1.5, lt, lg), as.double(x))
    p <- c(0, 1e-300, 0.01, 0.3, 0.5, 0.77, 0.999, 1)
    if (lg) p <- log(p)
    expect_identical(qcmp(p, 4, 1, lt, lg), qpois(p, 4, lt, lg))
  }
  expect_warning(q <- qcmp(c(-0.1, 1.1), 3, 1.5), "NaNs produced")
  expect_identical(q, c(NaN, NaN))
  expect_warning(expect_identical(qcmp(0.5, 3, 1.5, log.p = TRUE), NaN))
})

test_that("rcmp samples follow the law", {
  set.seed(20240401)
  for (p in list(c(3, 1.5), c(0.8, 0.2), c(2, 1))) {
    y <- rcmp(4000, p[1], p[2])
    expect_type(y, "integer")
    expect_gt(gof_pvalue(y, dcmp(0:200, p[1], p[2])), 1e-3)
  }
  expect_identical(rcmp(5, 0, 2), rep(0L, 5))
  expect_length(rcmp(c(7, 8, 9), 2, 1), 3)
  expect_warning(y <- rcmp(3, c(1, -1, NA), 1), "NAs produced")
  expect_identical(is.na(y), c(FALSE, TRUE, TRUE))
  expect_error(rcmp(-1, 1, 1), "invalid arguments")
})

test_that("invalid and missing parameters follow dpois", {
  expect_warning(v <- dcmp(1, c(-1, 1.5), c(1, 0)), "NaNs produced")
  expect_identical(v, c(NaN, NaN))
  expect_warning(pcmp(1, 2, -1), "NaNs produced")
  expect_identical(dcmp(1, c(NA, NaN), 1), dpois(1, c(NA, NaN)))
  expect_identical(pcmp(1, c(NA, NaN), 1), ppois(1, c(NA, NaN)))
  expect_identical(qcmp(0.5, c(NA, NaN), 1), qpois(0.5, c(NA, NaN)))
  expect_identical(dcmp(NA, 1, 1), NA_real_)
  expect_equal(dcmp(TRUE, 2, 1), dpois(TRUE, 2), tolerance = 1e-10)
  expect_warning(d <- dcmp(c(1.5, 2), 2, 1), "non-integer x = 1.500000")
  expect_identical(d, c(0, dcmp(2, 2, 1)))
  expect_identical(dcmp(c(-1, Inf), 2, 1.3), c(0, 0))
  expect_identical(dcmp(0:2, 0, 1.3), c(1, 0, 0))
  expect_equal(dcmp(0:2, 2, Inf), c(1, 2, 0) / 3)
  expect_equal(dcmp(1:3, c(1, 2), 1), dpois(1:3, c(1, 2)), tolerance = 1e-10)
  expect_length(dcmp(numeric(0), 1, 1), 0)
  expect_error(dcmp("1", 1, 1), "'x' must be numeric")
  expect_error(pcmp(1, "1", 1), "'lambda' must be numeric")
})
