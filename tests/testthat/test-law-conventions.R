# Both count laws follow base R's conventions through one machinery: each
# case below is run for the Conway-Maxwell-Poisson and the compound Poisson
# functions and compared with the same call of R's Poisson functions at a
# parameter of the same kind (regular, the point mass at 0, all mass at
# infinity, outside the domain, NA, NaN).

laws <- list(
  cmp = list(d = dcmp, p = pcmp, q = qcmp, r = rcmp,
             pars = list(regular = list(2, 1), zero = list(0, 1.3),
                         inf = list(Inf, 0.7), invalid = list(2, -1),
                         na = list(NA, 1), nan = list(NaN, 1))),
  gpp = list(d = dgpp, p = pgpp, q = qgpp, r = rgpp,
             pars = list(regular = list(1.5, 1, 2), zero = list(0, 1, 2),
                         inf = list(Inf, 1, 2), invalid = list(1.5, 1, -2),
                         na = list(1.5, NA, 2), nan = list(1.5, 1, NaN))))
pois_par <- list(regular = 2, zero = 0, inf = Inf, invalid = -1, na = NA, nan = NaN)

# The value and the warnings of a call.
value_and_warnings <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

expect_same_as_pois <- function(got, want, label, values = TRUE) {
  expect_identical(got$warnings, want$warnings, label = label)
  expect_identical(is.na(got$value), is.na(want$value), label = label)
  expect_identical(is.nan(got$value), is.nan(want$value), label = label)
  if (values) expect_identical(got$value, want$value, label = label)
}

test_that("degenerate, invalid and missing parameters give what R's Poisson functions give", {
  x <- c(-1, 0, 1, 2.5, Inf, NA)
  p <- c(0, 0.25, 1, NA)
  for (law in names(laws)) for (kind in setdiff(names(pois_par), "regular")) {
    L <- laws[[law]]
    pars <- L$pars[[kind]]
    lam <- pois_par[[kind]]
    label <- sprintf("%s, %s parameters", law, kind)
    for (lg in c(FALSE, TRUE)) {
      expect_same_as_pois(value_and_warnings(do.call(L$d, c(list(x), pars, log = lg))),
                          value_and_warnings(dpois(x, lam, log = lg)),
                          paste(label, "d"), values = kind != "nan")
      for (lt in c(TRUE, FALSE)) {
        expect_same_as_pois(
          value_and_warnings(do.call(L$p, c(list(x), pars, lower.tail = lt, log.p = lg))),
          value_and_warnings(ppois(x, lam, lower.tail = lt, log.p = lg)),
          paste(label, "p"), values = kind != "nan")
        pp <- if (lg) log(p) else p
        expect_same_as_pois(
          value_and_warnings(do.call(L$q, c(list(pp), pars, lower.tail = lt, log.p = lg))),
          value_and_warnings(qpois(pp, lam, lower.tail = lt, log.p = lg)),
          paste(label, "q"), values = kind != "nan")
      }
    }
    set.seed(1)
    got <- value_and_warnings(do.call(L$r, c(list(3), pars)))
    set.seed(1)
    want <- value_and_warnings(rpois(3, lam))
    expect_identical(got$warnings, want$warnings, label = paste(label, "r"))
    expect_identical(is.na(got$value), is.na(want$value), label = paste(label, "r"))
  }
})

test_that("regular parameters: R's edges of x and p, recycling and attributes", {
  for (law in names(laws)) {
    L <- laws[[law]]
    pars <- L$pars$regular
    label <- law
    expect_identical(do.call(L$d, c(list(c(-1, Inf, -Inf, NA)), pars)),
                     dpois(c(-1, Inf, -Inf, NA), 2), label = label)
    expect_identical(do.call(L$p, c(list(c(-1, Inf, -Inf, NA)), pars)),
                     ppois(c(-1, Inf, -Inf, NA), 2), label = label)
    for (lt in c(TRUE, FALSE)) for (lg in c(FALSE, TRUE)) {
      p <- c(0, 1, NA, NaN)
      if (lg) p <- log(p)
      expect_identical(do.call(L$q, c(list(p), pars, lower.tail = lt, log.p = lg)),
                       qpois(p, 2, lower.tail = lt, log.p = lg), label = label)
    }
    r <- value_and_warnings(do.call(L$d, c(list(c(1.5, 2)), pars)))
    expect_identical(r$warnings, "non-integer x = 1.500000", label = label)
    expect_identical(r$value[1], 0, label = label)
    expect_identical(do.call(L$d, c(list(2 + 1e-9), pars)),
                     do.call(L$d, c(list(2), pars)), label = label)
    # recycling to the longest argument, attributes of x kept
    d <- do.call(L$d, c(list(matrix(0:5, 2)), pars))
    expect_identical(dim(d), c(2L, 3L), label = label)
    expect_length(do.call(L$p, c(list(0:6), lapply(pars, rep, 2))), 7L)
    expect_length(do.call(L$d, c(list(numeric(0)), pars)), 0L)
    # random draws: integers, a vector n counts its elements
    set.seed(3)
    y <- do.call(L$r, c(list(c(9, 9, 9, 9)), pars))
    expect_type(y, "integer")
    expect_length(y, 4L)
    expect_error(do.call(L$r, c(list(-1), pars)), "invalid arguments")
  }
})

test_that("random draws are the quantiles of uniform draws", {
  # rcmp draws by rejection from R's generator (test-cmp.R checks its law and
  # that set.seed reproduces it)
  for (law in setdiff(names(laws), "cmp")) {
    L <- laws[[law]]
    pars <- L$pars$regular
    set.seed(5)
    y <- do.call(L$r, c(list(50), pars))
    set.seed(5)
    u <- runif(50)
    x <- do.call(L$q, c(list(u), pars))
    # the quantile function's fuzz moves a draw only within 64 epsilon of a
    # value of the distribution function
    expect_identical(as.double(y), x, label = law)
  }
})

test_that("a value the law cannot give to its accuracy is NaN with a warning that says so", {
  # a law whose evaluators fail at parameter 2: the machinery reports it in a
  # warning of its own, apart from R's "NaNs produced" for invalid parameters
  fail_at_2 <- function(v, p) ifelse(p[[1]] == 2, NaN, v)
  law <- list(name = "test", pars = "m",
              kind = function(p) ifelse(is.na(p[[1]]), NA_integer_,
                                        ifelse(p[[1]] < 0, 3L, 0L)),
              log_pmf = function(x, p) fail_at_2(dpois(x, p[[1]], log = TRUE), p),
              log_tail = function(k, lower, p)
                fail_at_2(ppois(k, p[[1]], lower, log.p = TRUE), p),
              quantile = function(lp, lower, p)
                fail_at_2(qpois(lp, p[[1]], lower, log.p = TRUE), p))
  m <- c(1, 2, -1)
  calls <- list(
    d = function() velmar:::law_d(law, 1, list(m), FALSE),
    p = function() velmar:::law_p(law, 1, list(m), TRUE, FALSE),
    q = function() velmar:::law_q(law, 0.5, list(m), TRUE, FALSE),
    r = function() velmar:::law_r(law, 3, list(m)))
  for (f in names(calls)) {
    r <- value_and_warnings(calls[[f]]())
    expect_match(r$warnings[1], "the test law could not be evaluated to full accuracy at 1 of its arguments",
                 label = f)
    expect_identical(is.na(r$value), c(FALSE, TRUE, TRUE), label = f)
    expect_identical(r$warnings[2], if (f == "r") "NAs produced" else "NaNs produced",
                     label = f)
  }
})
