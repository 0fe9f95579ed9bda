# The compound Poisson recursion gpp and the divergence jsd called through .C,
# as the package calls them, on every case of tests/cases/compound.tsv and
# tests/cases/jsd.tsv: R's build gives the tables' exact outputs and holds to
# their truths from base R (dnbinom, dpois, sums; the term-by-term recursion
# is the C++ tests'), and gives the same bits as CMake's build.

gpp_cases <- read_cases("compound.tsv")
jsd_cases <- read_cases("jsd.tsv")

native_gpp <- function(dll, n, theta, a, b, out = double(max(n, 0))) {
  .C(native_symbol("gpp", dll), host_int(n), as.double(theta), as.double(a),
     as.double(b), out = as.double(out), NAOK = TRUE)$out
}
gpp_row <- function(dll, cs, out = double(max(real(cs$n), 0)))
  native_gpp(dll, real(cs$n), real(cs$theta), real(cs$a), real(cs$b), out)

native_jsd <- function(dll, logp, logq, n = length(logp)) {
  .C(native_symbol("jsd", dll), host_int(n), as.double(logp), as.double(logq),
     result = double(1), NAOK = TRUE)$result
}
jsd_inputs <- function(cs) {
  p <- if (given(cs$p)) reals(cs$p) else double(0)
  q <- if (given(cs$q)) reals(cs$q) else double(0)
  list(p = p, q = q, n = if (given(cs$n)) real(cs$n) else length(p))
}
jsd_row <- function(dll, cs, swap = FALSE) {
  x <- jsd_inputs(cs)
  if (swap) native_jsd(dll, log(x$q), log(x$p), x$n) else native_jsd(dll, log(x$p), log(x$q), x$n)
}

# The law's log-probabilities of 0, ..., n - 1, for the laws of the table
# with a truth in base R.
law_values <- function(law, n, theta, a, b) {
  x <- seq_len(n) - 1
  switch(law,
    negbin = dnbinom(x, size = theta / log(1 + b), prob = 1 / (1 + b), log = TRUE),
    poisson = dpois(x, theta, log = TRUE),
    polya_aeppli = vapply(x, function(k) {
      # P(N = k) = e^-theta sum_j theta^j / j! C(k - 1, j - 1) p^j (1 - p)^(k - j)
      if (k == 0) return(-theta)
      p <- 1 / (1 + b)
      j <- seq_len(k)
      lt <- j * log(theta) - lgamma(j + 1) + lchoose(k - 1, j - 1) +
        j * log(p) + (k - j) * log1p(-p)
      m <- max(lt)
      -theta + m + log(sum(exp(lt - m)))
    }, 0),
    first_two = {
      f1 <- if (a == 0) (b / (1 + b)) / log(1 + b) else (b / (1 + b)) * a / ((1 + b)^a - 1)
      c(-theta, log(theta * exp(-theta) * f1))[seq_len(n)]
    })
}

test_that("R's build of gpp gives the table's outputs and holds to its laws", {
  for (i in seq_len(nrow(gpp_cases))) {
    cs <- gpp_cases[i, ]
    n <- real(cs$n)
    if (n <= 0) {
      # R hands over zero-length vectors; a longer buffer shows nothing is touched
      expect_identical(gpp_row(r_build(), cs, double(0)), double(0), label = cs$name)
      expect_identical(gpp_row(r_build(), cs, c(7, 8, 9)), c(7, 8, 9), label = cs$name)
      next
    }
    out <- gpp_row(r_build(), cs)
    fixed <- 0
    if (given(cs$head)) {
      head <- reals(cs$head)
      fixed <- length(head)
      for (k in seq_along(head))
        expect_true(same_value(out[k], head[k]), label = sprintf("%s[%d]", cs$name, k - 1))
    }
    if (given(cs$rest))
      expect_true(all(vapply(out[-seq_len(fixed)], same_value, TRUE, real(cs$rest))),
                  label = cs$name)
    law <- cs$law
    if (law %in% c("sum", "sum_below")) {
      s <- sum(exp(rev(out)))
      if (law == "sum") expect_lte(abs(s - 1), real(cs$tol), label = cs$name)
      else expect_lt(s, real(cs$tol), label = cs$name)
    } else if (law %in% c("negbin", "poisson", "polya_aeppli", "first_two")) {
      want <- law_values(law, n, real(cs$theta), real(cs$a), real(cs$b))
      expect_lte(max(abs(out - want) / pmax(1, abs(want))), real(cs$tol), label = cs$name)
    }
  }
})

test_that("R's build and CMake's build of gpp give the same bits on every case", {
  skip_if(is.null(cmake_build()), "VELMAR_SO is not set")
  for (i in seq_len(nrow(gpp_cases))) {
    cs <- gpp_cases[i, ]
    buf <- if (real(cs$n) <= 0) c(7, 8, 9) else double(real(cs$n))
    expect_true(same_bits(gpp_row(r_build(), cs, buf), gpp_row(cmake_build(), cs, buf)),
                label = cs$name)
  }
})

test_that("R's build of jsd gives the table's values and truths, symmetrically", {
  direct <- function(p, q) {
    h <- function(v) -sum(ifelse(v > 0, v * log(v), 0))
    h((p + q) / 2) - (h(p) + h(q)) / 2
  }
  for (i in seq_len(nrow(jsd_cases))) {
    cs <- jsd_cases[i, ]
    pq <- jsd_row(r_build(), cs)
    expect_true(same_bits(pq, jsd_row(r_build(), cs, swap = TRUE)), label = cs$name)
    if (given(cs$value))
      expect_true(same_value(pq, real(cs$value)), label = cs$name)
    if (given(cs$truth)) {
      x <- jsd_inputs(cs)
      truth <- if (cs$truth == "direct") direct(x$p, x$q) else real(cs$truth)
      expect_lte(abs(pq - truth), real(cs$tol), label = cs$name)
    }
  }
})

test_that("R's build and CMake's build of jsd give the same bits on every case", {
  skip_if(is.null(cmake_build()), "VELMAR_SO is not set")
  for (i in seq_len(nrow(jsd_cases))) {
    cs <- jsd_cases[i, ]
    expect_true(same_bits(jsd_row(r_build(), cs), jsd_row(cmake_build(), cs)), label = cs$name)
    expect_true(same_bits(jsd_row(r_build(), cs, TRUE), jsd_row(cmake_build(), cs, TRUE)),
                label = cs$name)
  }
})
