# How far the compound law's recursion is run, and what the functions over it
# give at and beyond that limit.  gpp() runs the library's recursion in the
# bridge, in blocks with a check for a user interrupt between them, and
# gives the library's bits; every recursion of the package stops at one
# limit, the engine's, which the errors name; pgpp, qgpp and rgpp build
# tables only as long as what they are asked needs.  Truths: the library's
# gpp through .C, dpois, dnbinom, pnbinom, qnbinom (a = 0), ppois.

lib_gpp <- function(n, theta, a, b)
  .C(native_symbol("gpp", r_build()), as.integer(n), as.double(theta), as.double(a),
     as.double(b), out = double(n), NAOK = TRUE)$out

nb_size <- function(theta, b) theta / log1p(b)

test_that("gpp gives the library routine's bits, across blocks of the recursion", {
  # n = 6000 runs in three blocks; the rest in one
  cases <- list(c(1, 1.5, 1, 2), c(2, 1.5, 1, 2), c(40, 2, 0, 1), c(300, 0.7, 0.3, 5),
                c(6000, 3, 2.5, 0.5), c(500, 1, 200, 100), c(50, 1, 1e-300, 1e-25),
                c(20, 0, 1, 2), c(20, -1, 1, 2), c(20, 1, 1, 0), c(20, NaN, 1, 1),
                c(20, Inf, 1, 1), c(20, 1, Inf, 1), c(20, 1e-3, 1e-9, 1e6))
  for (cs in cases)
    expect_identical(gpp(cs[1], cs[2], cs[3], cs[4]), lib_gpp(cs[1], cs[2], cs[3], cs[4]),
                     label = paste(cs, collapse = ", "))
})

test_that("one limit on the recursion, named by every refusal", {
  lim <- velmar:::gpp_recursion_max_count()
  expect_identical(lim, 1e5)
  msg <- "run up to counts of 100000"
  expect_error(gpp(lim + 2, 1, 1, 1), msg)
  # single probabilities are not tables: dgpp goes beyond it
  expect_equal(dgpp(lim + 1, 1, 0, 1e4, log = TRUE),
               dnbinom(lim + 1, nb_size(1, 1e4), 1 / (1 + 1e4), log = TRUE), tolerance = 1e-12)
  # a tail beyond it, where the inversion cannot reach few summands of a
  # large scale: from the negative binomial tails
  expect_equal(pgpp(lim + 1, 1, 0, 1e4, lower.tail = FALSE),
               pnbinom(lim + 1, nb_size(1, 1e4), 1 / (1 + 1e4), lower.tail = FALSE),
               tolerance = 1e-11)
  # the bridge routines refuse what the R functions refuse
  expect_error(.Call(velmar:::E_velmar_gpp_log_probs, lim + 2, 1, 1, 1), "100001")
  expect_error(.Call(velmar:::E_velmar_gpp_loglik, c(0, lim + 1), c(1, 1), c(1, 1, 1), 0L,
                     FALSE), "100000")
  expect_error(.Call(velmar:::E_velmar_gpp_rows, lim + 1, 1, 1, 1), NA)
})

test_that("NA and NaN parameters of gpp give NA or NaN", {
  expect_true(all(is.na(gpp(3, NA, 1, 1))))
  expect_identical(gpp(3, 1, NA, 1)[1], -1)
  expect_true(all(is.na(gpp(3, 1, 1, NA)[-1])))
  expect_identical(is.na(gpp(3, NA, 1, 1)), is.na(gpp(3, NaN, 1, 1)))
  expect_error(gpp(3, c(NA, NA), 1, 1), "single number")
})

test_that("a lower tail needs the law up to its count only", {
  # P(N = 0) = e^-theta, with a tail heavy far beyond the limit
  expect_equal(pgpp(0, 1e-3, 1e-9, 1e6), dpois(0, 1e-3), tolerance = 1e-15)
  expect_equal(pgpp(0:3, 1, 0, 1e4),
               pnbinom(0:3, nb_size(1, 1e4), 1 / (1 + 1e4)), tolerance = 1e-12)
  expect_equal(pgpp(0:3, 1, 0, 1e4, lower.tail = FALSE),
               pnbinom(0:3, nb_size(1, 1e4), 1 / (1 + 1e4), lower.tail = FALSE),
               tolerance = 1e-12)
  expect_equal(pgpp(0:3, 1, 0, 1e4, log.p = TRUE),
               pnbinom(0:3, nb_size(1, 1e4), 1 / (1 + 1e4), log.p = TRUE), tolerance = 1e-12)
  # the upper tail at 0 is 1 - e^-theta, whatever lies beyond the limit;
  # further out, with a vanishing shape (c = 7.2e4 summands of the mixture)
  # neither the inversion nor the mixture is accurate: NaN with the warning
  expect_equal(pgpp(0, 1e-3, 1e-9, 1e6, lower.tail = FALSE), -expm1(-1e-3), tolerance = 1e-15)
  expect_warning(v <- pgpp(c(10, 1000), 1e-3, 1e-9, 1e6, lower.tail = FALSE), "at 1 of")
  expect_identical(is.nan(v), c(FALSE, TRUE))
})

test_that("beyond the limit the distribution function is 1 where the tail is negligible", {
  for (p in list(c(1, 1, 1), c(2, 0, 3), c(5, 2, 0.5))) {
    expect_identical(pgpp(1e6, p[1], p[2], p[3]), 1)
    expect_identical(pgpp(1e6, p[1], p[2], p[3], log.p = TRUE), 0)
    expect_identical(pgpp(1e6, p[1], p[2], p[3], lower.tail = FALSE), 0)
  }
  # the log of the far upper tail by inversion, against the sum of the
  # probabilities beyond (each by itself, their ratios about b / (1 + b));
  # at a = 0 with a size of 1.44 the tail's integrand does not concentrate
  for (p in list(c(1, 1, 1), c(5, 2, 0.5))) {
    lp <- dgpp(1e6 + 1:200, p[1], p[2], p[3], log = TRUE)
    expect_equal(pgpp(1e6, p[1], p[2], p[3], lower.tail = FALSE, log.p = TRUE),
                 max(lp) + log(sum(exp(lp - max(lp)))), tolerance = 1e-13)
  }
  expect_equal(pgpp(1e6, 2, 0, 3, lower.tail = FALSE, log.p = TRUE),
               pnbinom(1e6, nb_size(2, 3), 1 / 4, lower.tail = FALSE, log.p = TRUE),
               tolerance = 1e-12)
  expect_identical(pgpp(1e300, 1, 1, 1), 1)
  # a heavy tail at the limit, from the negative binomial law's tails
  expect_equal(pgpp(2e5, 1, 0, 1e6), pnbinom(2e5, nb_size(1, 1e6), 1 / (1 + 1e6)),
               tolerance = 1e-12)
  # Chernoff's bound holds: above the exact tails, and sharp for the geometric case
  k <- c(10, 40, 100)
  bound <- velmar:::gpp_tail_bound(k, c(1.5, 1, 2))
  exact <- pgpp(k, 1.5, 1, 2, lower.tail = FALSE, log.p = TRUE)
  expect_true(all(bound >= exact))
  expect_true(all(bound - exact < 0.1 * abs(exact) + 5))
})

test_that("a quantile needs the law up to where its level is reached", {
  r <- nb_size(1, 1e4)
  lev <- c(0.1, 0.3, 0.5, 0.7, 0.9, 0.99)
  expect_identical(qgpp(lev, 1, 0, 1e4), qnbinom(lev, r, 1 / (1 + 1e4)))
  expect_identical(qgpp(0.5, 1e-3, 1e-9, 1e6), 0)
  set.seed(7)
  u <- runif(200)
  set.seed(7)
  y <- rgpp(200, 1, 0, 1e4)
  expect_equal(y, qnbinom(u, r, 1 / (1 + 1e4)))
})

test_that("flags are read as R's own distribution functions read them", {
  # the truth of each flag as base R takes it (strings that are no number
  # are NA, with R's coercion warning, and NA is true)
  for (v in list(NA, 2, 0, 0.5, "0", "FALSE", "yes", NULL, c(FALSE, TRUE))) {
    suppressWarnings({
      lg <- !identical(dpois(1, 1, log = v), dpois(1, 1))
      lt <- identical(ppois(1, 1, lower.tail = v), ppois(1, 1))
      lp <- !identical(ppois(1, 1, log.p = v), ppois(1, 1))
      d <- dgpp(1, 1, 1, 1, log = v)
      p <- pgpp(1, 1, 1, 1, lower.tail = v)
      pl <- pgpp(1, 1, 1, 1, log.p = v)
      q <- qgpp(0.5, 1, 1, 1, lower.tail = v)
    })
    label <- deparse(v)
    expect_identical(d, dgpp(1, 1, 1, 1, log = lg), label = label)
    expect_identical(p, pgpp(1, 1, 1, 1, lower.tail = lt), label = label)
    expect_identical(pl, pgpp(1, 1, 1, 1, log.p = lp), label = label)
    expect_identical(q, qgpp(0.5, 1, 1, 1, lower.tail = lt), label = label)
  }
  expect_equal(dgpp(1, 1, 0, 1, log = NA), dnbinom(1, nb_size(1, 1), 0.5, log = NA),
               tolerance = 1e-14)
})

# A user interrupt stops a long recursion (run_interrupted: in a separate R,
# interrupted once the call has begun).
test_that("a long recursion can be interrupted", {
  skip_on_os("windows")
  expect_identical(run_interrupted("gpp(1e5, 1, 1, 1)"), "INTERRUPTED")
  # the derivative recursion of the fits, through its bridge routine
  expect_identical(run_interrupted(paste(".Call(velmar:::E_velmar_gpp_loglik, c(0, 9e4),",
                                         "c(1, 1), c(1, 1, 1), 2L, FALSE)")), "INTERRUPTED")
})
