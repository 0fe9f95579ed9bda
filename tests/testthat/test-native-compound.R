# The compound Poisson recursion gpp and the divergence jsd called through .C,
# as the package calls them, against truths from base R (dnbinom, dpois) and
# direct-space sums.

native_gpp <- function(n, theta, a, b, out = double(max(n, 0))) {
  .C(native_symbol("gpp"), as.integer(n), as.double(theta), as.double(a),
     as.double(b), out = as.double(out), NAOK = TRUE)$out
}

native_jsd <- function(logp, logq, n = length(logp)) {
  .C(native_symbol("jsd"), as.integer(n), as.double(logp), as.double(logq),
     result = double(1), NAOK = TRUE)$result
}

# |got - want| within tol relative to max(1, |want|), elementwise
expect_close <- function(got, want, tol) {
  expect_equal(length(got), length(want))
  expect_lte(max(abs(got - want) / pmax(1, abs(want))), tol)
}

test_that("gpp at shape 0 is the negative binomial law", {
  cases <- data.frame(n = c(200, 300, 400, 1500), theta = c(2, 0.3, 25, 5),
                      b = c(2, 0.5, 4, 0.05))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    x <- seq_len(cs$n) - 1
    want <- dnbinom(x, size = cs$theta / log(1 + cs$b), prob = 1 / (1 + cs$b), log = TRUE)
    expect_close(native_gpp(cs$n, cs$theta, 0, cs$b), want, 1e-11)
  }
})

test_that("gpp at shape 1 has geometric summands (Polya-Aeppli law)", {
  # P(N = x) = e^-theta sum_j theta^j / j! C(x - 1, j - 1) p^j (1 - p)^(x - j)
  polya_aeppli <- function(x, theta, p) {
    if (x == 0) return(-theta)
    j <- seq_len(x)
    lt <- j * log(theta) - lgamma(j + 1) + lchoose(x - 1, j - 1) +
      j * log(p) + (x - j) * log1p(-p)
    m <- max(lt)
    -theta + m + log(sum(exp(lt - m)))
  }
  for (cs in list(c(2, 2), c(0.5, 0.25), c(40, 1))) {
    want <- vapply(0:149, polya_aeppli, 0, theta = cs[1], p = 1 / (1 + cs[2]))
    expect_close(native_gpp(150, cs[1], 1, cs[2]), want, 1e-11)
  }
})

test_that("gpp with all summand mass on 1 is Poisson, far into the tail", {
  # a = -1 gives f_1 = 1 and f_2 = 0: every other term of each sum is -Inf
  out <- native_gpp(400, 4, -1, 2)
  expect_close(out, dpois(0:399, 4, log = TRUE), 1e-12)
  expect_lt(min(out), -700)
})

test_that("gpp probabilities sum to one up to the tail", {
  expect_equal(sum(exp(native_gpp(300, 2, 0.5, 2))), 1, tolerance = 1e-12)
  expect_equal(sum(exp(native_gpp(300, 10, 0, 1))), 1, tolerance = 1e-12)
  expect_lt(sum(exp(native_gpp(5, 2, 0.5, 2))), 0.9)
})

test_that("gpp edges: n = 1, n = 2, theta = 0, negative theta", {
  expect_identical(native_gpp(1, 1.5, 0.5, 2), -1.5)
  two <- native_gpp(2, 1.5, 0.5, 2)
  f1 <- (2 / 3 * 0.5) / (3^0.5 - 1)
  expect_equal(two, c(-1.5, log(1.5 * exp(-1.5) * f1)), tolerance = 1e-15)

  zero <- native_gpp(20, 0, 0.5, 2)
  expect_identical(zero[1], 0)
  expect_identical(1 / zero[1], -Inf)          # -0: its exponential is 1
  expect_identical(zero[-1], rep(-Inf, 19))

  neg <- native_gpp(10, -1, 0.5, 2)
  expect_identical(neg[1], 1)
  expect_true(all(is.nan(neg[-1])))
})

test_that("gpp with a non-positive count writes nothing", {
  # R hands over zero-length vectors; a longer buffer shows nothing is touched
  for (n in c(0L, -1L, -5L)) {
    expect_identical(native_gpp(n, 2, 0.5, 2, out = double(0)), double(0))
    expect_identical(native_gpp(n, 2, 0.5, 2, out = c(7, 8, 9)), c(7, 8, 9))
  }
})

test_that("jsd: empty input, identical and disjoint vectors", {
  expect_identical(native_jsd(double(0), double(0)), 0)
  expect_identical(native_jsd(c(0, 0), c(0, 0), n = -3), 0)
  p <- log(c(0.2, 0.3, 0.5))
  expect_identical(native_jsd(p, p), 0)
  expect_equal(native_jsd(c(0, -Inf), c(-Inf, 0)), log(2), tolerance = 1e-15)
})

test_that("jsd is symmetric and counts a zero in one vector through the mixture", {
  direct <- function(p, q) {
    h <- function(v) -sum(ifelse(v > 0, v * log(v), 0))
    h((p + q) / 2) - (h(p) + h(q)) / 2
  }
  cases <- list(list(c(0.2, 0.3, 0.5), c(0.25, 0.25, 0.5)),
                list(c(0.5, 0.5, 0), c(0.25, 0.25, 0.5)),
                list(c(0.1, 0.2, 0.3, 0.4), c(0, 0.5, 0, 0.5)),
                list(c(0.5, 0, 0.5), c(0.7, 0, 0.3)))
  for (cs in cases) {
    pq <- native_jsd(log(cs[[1]]), log(cs[[2]]))
    expect_identical(pq, native_jsd(log(cs[[2]]), log(cs[[1]])))
    expect_equal(pq, direct(cs[[1]], cs[[2]]), tolerance = 1e-14)
  }
})
