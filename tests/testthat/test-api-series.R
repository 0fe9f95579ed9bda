# The R functions over the series routines: vectorisation, recycling, the
# "stop" attribute, and values against closed forms.

test_that("series functions return values with an integer stop attribute", {
  z <- velmar_z_ln(c(2, 10, 0.5), c(1, 1, 2))
  expect_equal(as.double(z), c(2, 10, log(sum(0.5^(0:30) / factorial(0:30)^2))),
               tolerance = 1e-10)
  expect_identical(attr(z, "stop"), c(17L, 37L, 8L))
  for (f in list(velmar_z, velmar_mean, velmar_m2))
    expect_type(attr(f(2, 1), "stop"), "integer")
})

test_that("closed forms, caps and asymptotics come back from the library", {
  cases <- data.frame(
    lambda = c(0,  -1, 0.5, 100, 2),
    nu     = c(1,   1, 0,   0.5, 1),
    value  = c(0,  -1, log(2), NA, 2),
    stop   = c(0L, 0L, 0L,  0L, 17L))
  z <- velmar_z_ln(cases$lambda, cases$nu)
  expect_identical(attr(z, "stop"), cases$stop)
  known <- !is.na(cases$value)
  expect_equal(as.double(z)[known], cases$value[known], tolerance = 1e-10)
  p <- 100^2; h <- -0.25
  expect_equal(as.double(z)[4],
               p * 0.5 - (h / 0.5) * log(100) - h * log(2 * pi) - 0.5 * log(0.5))
})

test_that("velmar_zx_ln gives weighted sums, x = 0 being log Z", {
  zx <- velmar_zx_ln(2, 1, c(0, 1, 2))
  expect_equal(as.double(zx), c(2, 2 + log(2), log(6) + 2), tolerance = 1e-10)
  expect_identical(attr(zx, "stop"), c(17L, 18L, 19L))
  expect_equal(as.double(velmar_zx_ln(0.5, 0, 1:2)), log(c(2, 6)))
  expect_identical(as.double(velmar_zx_ln(0, 1, 1)), -Inf)
  # at the cap with lambda^(1/nu) > 10: log Z plus x log of the asymptotic mean
  capped <- velmar_zx_ln(100, 0.5, c(0, 1, 2))
  expect_identical(attr(capped, "stop"), c(0L, 0L, 0L))
  expect_equal(diff(as.double(capped)), rep(log(100^2 + 0.5), 2))
})

test_that("direct sums and moments agree with the Poisson law", {
  expect_equal(as.double(velmar_z(2, 1)), exp(2), tolerance = 1e-8)
  expect_equal(as.double(velmar_mean(c(2, 5), 1)), c(2, 5), tolerance = 1e-8)
  expect_equal(as.double(velmar_m2(c(2, 5), 1)), c(6, 30), tolerance = 1e-8)
  expect_identical(attr(velmar_mean(0, 1), "stop"), 0L)
})

test_that("arguments recycle as in R's arithmetic", {
  expect_length(velmar_z_ln(1:4, c(1, 2)), 4)
  expect_warning(z <- velmar_z_ln(1:3, 1:2), "multiple of shorter")
  expect_length(z, 3)
  expect_length(velmar_z_ln(numeric(0), 1), 0)
  expect_identical(attr(velmar_z(numeric(0), 1), "stop"), integer(0))
  expect_length(velmar_zx_ln(2, 1:2, c(0, 1, 2, 3)), 4)
})

test_that("NA, NaN and infinities reach the library", {
  z <- velmar_z_ln(c(NaN, NA), 1)
  expect_true(all(is.na(z)))
  expect_identical(attr(z, "stop"), c(10000L, 10000L))
  expect_identical(as.double(velmar_z_ln(1, 0)), Inf)
})

test_that("jsd compares log-probability vectors", {
  # the library's result on the cases of tests/cases/jsd.tsv that R can pass
  # (a length of its own), which test-native-compound.R holds to their truths
  cases <- read_cases("jsd.tsv")
  for (i in which(cases$n == "-" | cases$n == "0")) {
    lp <- log(if (given(cases$p[i])) reals(cases$p[i]) else double(0))
    lq <- log(if (given(cases$q[i])) reals(cases$q[i]) else double(0))
    native <- .C(native_symbol("jsd"), length(lp), lp, lq, result = double(1), NAOK = TRUE)$result
    expect_true(same_bits(jsd(lp, lq), native), label = cases$name[i])
  }
  p <- dpois(0:40, 2); q <- dpois(0:40, 3); m <- (p + q) / 2
  expect_equal(jsd(log(p), log(q)),
               sum(p * log(p) + q * log(q)) / 2 - sum(m * log(m)))
  expect_identical(jsd(log(p), log(q)), jsd(log(q), log(p)))
})

test_that("gpp returns n compound Poisson log-probabilities", {
  expect_identical(gpp(0, 1, 1, 1), numeric(0))
  expect_identical(gpp(1, 1.5, 1, 2), -1.5)
  expect_equal(gpp(30, 2, 0, 1), dnbinom(0:29, 2 / log(2), 0.5, log = TRUE))
  expect_identical(gpp(3L, 1.5, 1, 2), gpp(3, 1.5, 1, 2))
})

test_that("malformed arguments are refused before any native call", {
  cases <- list(
    list(quote(velmar_z_ln("1", 1)), "'lambda' must be numeric"),
    list(quote(velmar_z(1, TRUE)), "'nu' must be numeric"),
    list(quote(velmar_mean(NULL, 1)), "'lambda' must be numeric"),
    list(quote(velmar_m2(1, list(1))), "'nu' must be numeric"),
    list(quote(velmar_zx_ln(1, 1, "x")), "'x' must be numeric"),
    list(quote(jsd(1:3, 1:2)), "same length"),
    list(quote(jsd("a", 1)), "'logp' must be numeric"),
    list(quote(jsd(1, factor(1))), "'logq' must be numeric"),
    list(quote(gpp(theta = 1, a = 1, b = 1)), "'n' is missing"),
    list(quote(gpp(NA, 1, 1, 1)), "must not be NA"),
    list(quote(gpp(NA_real_, 1, 1, 1)), "must not be NA"),
    list(quote(gpp(-1, 1, 1, 1)), "non-negative"),
    list(quote(gpp(2.5, 1, 1, 1)), "whole number"),
    list(quote(gpp(c(2, 3), 1, 1, 1)), "single number"),
    list(quote(gpp(Inf, 1, 1, 1)), "too large"),
    list(quote(gpp(2^31, 1, 1, 1)), "too large"),
    list(quote(gpp("3", 1, 1, 1)), "'n' must be numeric"),
    list(quote(gpp(3, c(1, 2), 1, 1)), "'theta' must be a single number"),
    list(quote(gpp(3, 1, numeric(0), 1)), "'a' must be a single number"),
    list(quote(gpp(3, 1, 1, "b")), "'b' must be numeric"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
