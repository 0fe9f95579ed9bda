# The five series entry routines called through .C, as the package calls
# them: values and stop indices read back from the two cells, against truths
# from base R (dpois, dgeom, exp, closed forms) and a log-space reference sum
# whose terms come straight from lgamma.

expect_near <- function(object, expected, tol) {
  expect_lte(abs(unname(object) - expected), tol)
}

expect_rel <- function(object, expected, tol) {
  expect_lte(abs(unname(object) - expected), tol * abs(expected))
}

# log sum_{j = from}^{to} j^x lambda^j / (j!)^nu, for lambda > 0
ref_log_series <- function(lambda, nu, x = 0, from = 0, to = 1000) {
  j <- from:to
  lt <- j * log(lambda) - nu * lgamma(j + 1)
  if (x != 0) lt <- lt + x * log(j)
  m <- max(lt)
  m + log(sum(exp(lt - m)))
}

ref_moment <- function(lambda, nu, k, to = 1000) {
  exp(ref_log_series(lambda, nu, k, 1, to) - ref_log_series(lambda, nu, 0, 0, to))
}

# The asymptotic log normalizing constant, in its order of evaluation, and
# the log of the asymptotic mean.
asym_ln <- function(lambda, nu) {
  p <- lambda^(1 / nu)
  h <- (nu - 1) * 0.5
  a <- p * nu - (h / nu) * log(lambda)
  a <- a - h * log(6.283185307179586)
  a - 0.5 * log(nu)
}
asym_log_mean <- function(lambda, nu) log(lambda^(1 / nu) - (nu - 1) * 0.5 / nu)

test_that("log Z at nu = 1 is lambda, with the fixed stop indices", {
  cases <- data.frame(lambda = c(2, 10, 0.3, 25), stop = c(17, 37, NA, NA))
  for (i in seq_len(nrow(cases))) {
    r <- native_series("velmar_z_ln", cases$lambda[i], 1)
    expect_near(r[["value"]], cases$lambda[i], 1e-10)
    if (!is.na(cases$stop[i])) expect_identical(r[["stop"]], cases$stop[i])
  }
})

test_that("log Z for other dispersions matches the reference sum", {
  cases <- data.frame(lambda = c(0.5, 3, 20, 1.5), nu = c(2, 1.5, 2.5, 0.7),
                      stop = c(8, NA, NA, NA))
  for (i in seq_len(nrow(cases))) {
    r <- native_series("velmar_z_ln", cases$lambda[i], cases$nu[i])
    expect_near(r[["value"]], ref_log_series(cases$lambda[i], cases$nu[i]), 1e-10)
    if (!is.na(cases$stop[i])) expect_identical(r[["stop"]], cases$stop[i])
    # the stop index j means terms 0 to j were summed
    expect_near(r[["value"]],
                ref_log_series(cases$lambda[i], cases$nu[i], 0, 0, r[["stop"]]), 1e-12)
  }
})

test_that("log Zx at nu = 1 is lambda + log E[Y^x] of the Poisson", {
  j <- 1:200
  cases <- data.frame(lambda = c(2, 2, 7, 7, 3), x = c(1, 2, 1, 3, 0.5),
                      stop = c(18, 19, NA, NA, NA))
  for (i in seq_len(nrow(cases))) {
    lam <- cases$lambda[i]
    x <- cases$x[i]
    r <- native_series("velmar_zx_ln", lam, 1, x)
    expect_near(r[["value"]], lam + log(sum(j^x * dpois(j, lam))), 1e-10)
    if (!is.na(cases$stop[i])) expect_identical(r[["stop"]], cases$stop[i])
  }
  # closed forms: lambda e^lambda and (lambda + lambda^2) e^lambda
  expect_near(native_series("velmar_zx_ln", 2, 1, 1)[["value"]], 2 + log(2), 1e-10)
  expect_near(native_series("velmar_zx_ln", 2, 1, 2)[["value"]], 2 + log(6), 1e-10)
})

test_that("nu = 0 is the geometric series", {
  # lambda^j = dgeom(j, 1 - lambda) / (1 - lambda)
  for (lam in c(0.5, 0.2, 0.9)) {
    r <- native_series("velmar_z_ln", lam, 0)
    expect_identical(unname(r), c(-log(1 - lam), 0))
    expect_near(r[["value"]], -log(dgeom(0, 1 - lam)), 1e-14)
    r1 <- native_series("velmar_zx_ln", lam, 0, 1)
    expect_identical(unname(r1), c(log(lam) - 2 * log(1 - lam), 0))
    expect_near(r1[["value"]], log(lam / (1 - lam)^2), 1e-13)
    r2 <- native_series("velmar_zx_ln", lam, 0, 2)
    expect_identical(unname(r2), c((log(lam) + log(1 + lam)) - 3 * log(1 - lam), 0))
    expect_near(r2[["value"]], log(lam * (1 + lam) / (1 - lam)^3), 1e-13)
  }
  expect_near(native_series("velmar_zx_ln", 0.5, 0, 1)[["value"]], log(2), 1e-15)
  expect_near(native_series("velmar_zx_ln", 0.5, 0, 2)[["value"]], log(6), 1e-15)
  # x = 3 has no closed form here and goes through the series
  r3 <- native_series("velmar_zx_ln", 0.5, 0, 3)
  expect_identical(r3[["stop"]], 47)
  j <- 0:400
  expect_near(r3[["value"]], log(sum(j^3 * dgeom(j, 0.5)) / 0.5), 1e-10)
  expect_near(r3[["value"]], log(26), 1e-10)
})

test_that("the special cases of log Z and log Zx, with NaN and infinities", {
  cases <- list(
    # routine, lambda, nu, x, value, stop
    list("velmar_z_ln", 0, 1, NULL, 0, 0),
    list("velmar_z_ln", -1, 1, NULL, -1, 0),
    list("velmar_z_ln", -Inf, 1, NULL, -Inf, 0),
    list("velmar_z_ln", -1, 0, NULL, -1, 0),
    list("velmar_z_ln", 1, 0, NULL, Inf, 0),
    list("velmar_z_ln", 2, 0, NULL, NaN, 0),
    list("velmar_z_ln", NaN, 0, NULL, NaN, 0),
    list("velmar_z_ln", NaN, 1, NULL, NaN, 10000),
    list("velmar_z_ln", 0.5, Inf, NULL, log(1.5), 2),
    list("velmar_zx_ln", 0, 1, 0, 0, 0),
    list("velmar_zx_ln", -1, 1, 0, -1, 0),
    list("velmar_zx_ln", 0, 1, 1, -Inf, 0),
    list("velmar_zx_ln", 0, 0, 2, -Inf, 0),
    list("velmar_zx_ln", -1, 1, 1, NaN, 10000),
    list("velmar_zx_ln", -1, 0, 1, NaN, 0),
    list("velmar_zx_ln", -1, 0, 2, NaN, 0),
    list("velmar_zx_ln", -100, 0.5, 1, NaN, 0),
    list("velmar_zx_ln", NaN, 1, 1, NaN, 10000),
    list("velmar_zx_ln", 2, 1, Inf, Inf, 10000),
    list("velmar_zx_ln", 0.5, Inf, 1, log(0.5), 2))
  for (cs in cases) {
    r <- native_series(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    label <- paste(cs[[1]], cs[[2]], cs[[3]], if (is.null(cs[[4]])) "" else cs[[4]])
    if (is.nan(cs[[5]])) {
      expect_true(is.nan(r[["value"]]), label = label)
    } else {
      expect_identical(r[["value"]], cs[[5]], label = label)
    }
    expect_identical(r[["stop"]], cs[[6]], label = label)
  }
  # R's NA (a NaN with a payload) goes through the series and out again
  expect_true(is.na(native_series("velmar_z_ln", NA, 1)[["value"]]))
})

test_that("x = 0 in log Zx is log Z", {
  pairs <- list(c(0, 1), c(-1, 1), c(0.5, 0), c(2, 1), c(3, 1.5), c(100, 0.5))
  for (p in pairs) {
    expect_identical(native_series("velmar_zx_ln", p[1], p[2], 0),
                     native_series("velmar_z_ln", p[1], p[2]))
  }
})

test_that("at the cap: the asymptotic expression, or the partial sum", {
  for (p in list(c(100, 0.5), c(10, 0.2))) {
    lam <- p[1]
    nu <- p[2]
    a <- asym_ln(lam, nu)
    lm <- asym_log_mean(lam, nu)
    z <- native_series("velmar_z_ln", lam, nu)
    x1 <- native_series("velmar_zx_ln", lam, nu, 1)
    x2 <- native_series("velmar_zx_ln", lam, nu, 2)
    expect_identical(unname(z), c(a, 0))
    expect_identical(unname(x1), c(a + lm, 0))
    expect_identical(unname(x2), c(a + 2 * lm, 0))
    expect_near(x2[["value"]] - x1[["value"]], lm, 4 * .Machine$double.eps * x2[["value"]])
    # and these are asymptotic to the true series
    to <- ceiling(4 * lam^(1 / nu))
    expect_near(z[["value"]], ref_log_series(lam, nu, 0, 0, to), 1e-4)
    expect_near(x1[["value"]], ref_log_series(lam, nu, 1, 1, to), 1e-4)
    expect_near(x2[["value"]], ref_log_series(lam, nu, 2, 1, to), 1e-3)
  }
  # lambda^(1/nu) far below 10: terms up to index 9999 and stop index 10000
  lam <- 1 - 1e-4
  nu <- 1e-6
  z <- native_series("velmar_z_ln", lam, nu)
  expect_identical(z[["stop"]], 10000)
  expect_near(z[["value"]], ref_log_series(lam, nu, 0, 0, 9999), 1e-11)
  x1 <- native_series("velmar_zx_ln", lam, nu, 1)
  expect_identical(x1[["stop"]], 10000)
  expect_near(x1[["value"]], ref_log_series(lam, nu, 1, 1, 9999), 1e-11)
})

test_that("Z in direct space", {
  r <- native_series("velmar_z", 2, 1)
  expect_rel(r[["value"]], exp(2), 1e-8)
  expect_identical(r[["stop"]], 15)
  for (lam in c(0.5, 12)) expect_rel(native_series("velmar_z", lam, 1)[["value"]], exp(lam), 1e-8)
  for (p in list(c(3, 1.5), c(0.5, 2), c(1.5, 0.7))) {
    r <- native_series("velmar_z", p[1], p[2])
    expect_rel(r[["value"]], exp(ref_log_series(p[1], p[2])), 1e-8)
    expect_rel(r[["value"]], exp(ref_log_series(p[1], p[2], 0, 0, r[["stop"]])), 1e-13)
  }
  # geometric: terms 0 to 27 of sum 0.5^j, exactly 2 - 2^-27
  expect_identical(unname(native_series("velmar_z", 0.5, 0)), c(sum(0.5^(0:27)), 27))
  expect_identical(sum(0.5^(0:27)), 2 - 2^-27)
  # no special cases
  expect_identical(unname(native_series("velmar_z", 0, 1)), c(1, 2))
  expect_identical(unname(native_series("velmar_z", 50, 0.3)), c(Inf, 1000))
  expect_identical(unname(native_series("velmar_z", 1, 0)), c(1000, 1000))
  expect_identical(unname(native_series("velmar_z", Inf, 1)), c(Inf, 1000))
  expect_identical(unname(native_series("velmar_z", 0.5, Inf)), c(1.5, 2))
  r <- native_series("velmar_z", -1, 1)
  expect_rel(r[["value"]], sum((-1)^(0:3) / factorial(0:3)), 1e-15)
  expect_identical(r[["stop"]], 3)
  r <- native_series("velmar_z", NaN, 1)
  expect_true(is.nan(r[["value"]]))
  expect_identical(r[["stop"]], 1000)
  # the cap: terms 0 to 999
  r <- native_series("velmar_z", 0.99, 1e-3)
  expect_identical(r[["stop"]], 1000)
  expect_rel(r[["value"]], exp(ref_log_series(0.99, 1e-3, 0, 0, 999)), 1e-12)
})

test_that("mean and second moment", {
  # At lambda = 2 the mean's numerator ratio at index 3 is exactly 1, an
  # infinite bound; summation must go on to stop index 17.
  j <- 0:200
  cases <- data.frame(lambda = c(2, 0.5, 15), mean_stop = c(17, NA, NA),
                      m2_stop = c(18, NA, NA))
  for (i in seq_len(nrow(cases))) {
    lam <- cases$lambda[i]
    m <- native_series("velmar_mean", lam, 1)
    m2 <- native_series("velmar_m2", lam, 1)
    expect_rel(m[["value"]], lam, 1e-8)
    expect_rel(m[["value"]], sum(j * dpois(j, lam)), 1e-8)
    expect_rel(m2[["value"]], lam + lam^2, 1e-8)
    expect_rel(m2[["value"]], sum(j^2 * dpois(j, lam)), 1e-8)
    if (!is.na(cases$mean_stop[i])) expect_identical(m[["stop"]], cases$mean_stop[i])
    if (!is.na(cases$m2_stop[i])) expect_identical(m2[["stop"]], cases$m2_stop[i])
  }
  for (lam in c(0.5, 0.8)) {
    jj <- 0:2000
    expect_rel(native_series("velmar_mean", lam, 0)[["value"]], sum(jj * dgeom(jj, 1 - lam)), 1e-8)
    expect_rel(native_series("velmar_m2", lam, 0)[["value"]], sum(jj^2 * dgeom(jj, 1 - lam)), 1e-8)
  }
  m <- native_series("velmar_mean", 3, 1.5)
  m2 <- native_series("velmar_m2", 3, 1.5)
  expect_identical(m[["stop"]], 14)
  expect_identical(m2[["stop"]], 15)
  expect_rel(m[["value"]], ref_moment(3, 1.5, 1), 1e-8)
  expect_rel(m2[["value"]], ref_moment(3, 1.5, 2), 1e-8)
  # the estimate at stop index j is built from terms 0 to j - 2
  expect_rel(m[["value"]], ref_moment(3, 1.5, 1, 12), 1e-13)
  expect_rel(m2[["value"]], ref_moment(3, 1.5, 2, 13), 1e-13)
  # point mass at 0
  expect_identical(unname(native_series("velmar_mean", 0, 1)), c(0, 0))
  expect_identical(unname(native_series("velmar_m2", 0, 1)), c(0, 0))
  # the cap: the estimate of the last step, from terms 0 to 997
  for (k in 1:2) {
    r <- native_series(c("velmar_mean", "velmar_m2")[k], 1 - 1e-3, 1e-3)
    expect_identical(r[["stop"]], 1000)
    expect_rel(r[["value"]], ref_moment(1 - 1e-3, 1e-3, k, 997), 1e-11)
  }
  r <- native_series("velmar_mean", NaN, 1)
  expect_true(is.nan(r[["value"]]))
  expect_identical(r[["stop"]], 1000)
})
