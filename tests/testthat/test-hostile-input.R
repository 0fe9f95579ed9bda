# Hostile input to every exported function: wrong types, NA of every type,
# empty and mismatched vectors, impossible counts, non-finite and extreme
# parameters.  The library trusts its lengths and validates nothing, so the R
# side is what stands between such input and memory it must not touch.  Every
# call here has to end in an R error or in the documented NA/NaN or special
# value; a crash would take the whole test process down with it.

# A valid call of every exported function, argument by argument.
good_calls <- list(
  velmar_z_ln  = list(lambda = 2, nu = 1),
  velmar_zx_ln = list(lambda = 2, nu = 1, x = 1),
  velmar_z     = list(lambda = 2, nu = 1),
  velmar_mean  = list(lambda = 2, nu = 1),
  velmar_m2    = list(lambda = 2, nu = 1),
  jsd          = list(logp = log(c(0.5, 0.5)), logq = log(c(0.25, 0.75))),
  gpp          = list(n = 4, theta = 1.5, a = 1, b = 2),
  dcmp = list(x = 1, lambda = 2, nu = 1),
  pcmp = list(q = 1, lambda = 2, nu = 1),
  qcmp = list(p = 0.5, lambda = 2, nu = 1),
  rcmp = list(n = 2, lambda = 2, nu = 1),
  cmp_mean = list(lambda = 2, nu = 1),
  cmp_var = list(lambda = 2, nu = 1),
  dgpp = list(x = 1, theta = 1.5, a = 1, b = 2),
  pgpp = list(q = 1, theta = 1.5, a = 1, b = 2),
  qgpp = list(p = 0.5, theta = 1.5, a = 1, b = 2),
  rgpp = list(n = 2, theta = 1.5, a = 1, b = 2),
  cmp_fit = list(y = c(0, 1, 1, 2, 3, 5)),
  gpp_fit = list(y = c(0, 1, 1, 2, 3, 5))
)
series_funs <- c("velmar_z_ln", "velmar_zx_ln", "velmar_z", "velmar_mean", "velmar_m2")
law_funs <- c("dcmp", "pcmp", "qcmp", "rcmp", "dgpp", "pgpp", "qgpp", "rgpp",
              "cmp_mean", "cmp_var")
fit_funs <- c("cmp_fit", "gpp_fit")

call_fun <- function(fun, args) do.call(getExportedValue("velmar", fun), args)

# The call of `fun` with argument `arg` replaced by `value`.
call_with <- function(fun, arg, value) {
  args <- good_calls[[fun]]
  args[arg] <- list(value)
  call_fun(fun, args)
}

quietly <- function(expr) suppressWarnings(expr)

# The value of expr and the messages of the warnings it gave.
with_warnings <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# Where summation may stop, per routine (0 for special cases and asymptotics).
stop_set <- list(
  velmar_z_ln = c(0, 2:10000), velmar_zx_ln = c(0, 2:10000),
  velmar_z = 2:1000, velmar_mean = c(0, 3:1000), velmar_m2 = c(0, 3:1000))

expect_series_result <- function(z, fun, n, label) {
  expect_type(z, "double")
  expect_length(z, n)
  s <- attr(z, "stop")
  expect_type(s, "integer")
  expect_length(s, n)
  expect_true(all(s %in% stop_set[[fun]]), label = label)
}

test_that("the valid calls work, so that each failure below is the input's", {
  for (fun in names(good_calls))
    expect_no_error(call_fun(fun, good_calls[[fun]]))
})

test_that("values that are not numbers are refused with an R error", {
  not_numbers <- list(list = list(1), factor = factor("1"), character = "1",
                      complex = 1i, raw = as.raw(1), null = NULL,
                      date = Sys.Date(), environment = new.env(),
                      symbol = quote(x), closure = sum, na_character = NA_character_,
                      data_frame = data.frame(x = 1))
  for (fun in names(good_calls))
    for (arg in names(good_calls[[fun]]))
      for (kind in names(not_numbers))
        expect_error(call_with(fun, arg, not_numbers[[kind]]),
                     label = sprintf("%s(%s = <%s>)", fun, arg, kind))
})

test_that("logicals are refused, except by the distribution functions", {
  for (fun in c(series_funs, "jsd", "gpp", fit_funs))
    for (arg in names(good_calls[[fun]]))
      expect_error(call_with(fun, arg, TRUE), label = sprintf("%s(%s = TRUE)", fun, arg))
  # as R's own d/p/q functions do, TRUE is 1
  expect_identical(dcmp(TRUE, 2, TRUE), dcmp(1, 2, 1))
  expect_identical(pgpp(TRUE, 1.5, TRUE, 2), pgpp(1, 1.5, 1, 2))
})

test_that("NA of every type gives NA or an error, never a value", {
  nas <- list(integer = NA_integer_, double = NA_real_, nan = NaN)
  for (v in nas) {
    for (fun in series_funs)
      for (arg in names(good_calls[[fun]])) {
        z <- call_with(fun, arg, v)
        expect_series_result(z, fun, 1L, fun)
        expect_true(is.na(z), label = sprintf("%s(%s = NA)", fun, arg))
      }
    # gpp: out[0] = -theta, NaN from out[1] on for a NaN theta, a or b
    expect_error(gpp(v, 1.5, 1, 2))
    expect_true(all(is.na(gpp(4, v, 1, 2))))
    expect_identical(gpp(4, 1.5, v, 2)[1], -1.5)
    expect_true(all(is.na(gpp(4, 1.5, v, 2)[-1])))
    expect_true(all(is.na(gpp(4, 1.5, 1, v)[-1])))
    for (fun in fit_funs)
      expect_error(call_fun(fun, list(y = c(0, 1, v, 2))))
  }
  for (v in c(nas, list(logical = NA)))
    for (fun in law_funs)
      for (arg in names(good_calls[[fun]])) {
        if (arg == "n") {
          expect_error(call_with(fun, arg, v), label = sprintf("%s(n = NA)", fun))
        } else {
          expect_true(all(is.na(quietly(call_with(fun, arg, v)))),
                      label = sprintf("%s(%s = NA)", fun, arg))
        }
      }
  # a NaN entry of a log-probability vector adds nothing to its sums
  for (v in nas)
    expect_equal(jsd(c(v, log(0.5)), c(log(0.5), v)), 0.5 * log(0.5))
  expect_identical(jsd(c(NaN, NaN), c(NA_real_, NA_real_)), 0)
})

test_that("empty vectors give empty results, or an error where one value is needed", {
  for (fun in series_funs)
    for (arg in names(good_calls[[fun]])) {
      z <- call_with(fun, arg, numeric(0))
      expect_series_result(z, fun, 0L, fun)
    }
  expect_identical(jsd(numeric(0), numeric(0)), 0)
  expect_error(jsd(numeric(0), 0))
  for (arg in names(good_calls$gpp))
    expect_error(call_with("gpp", arg, numeric(0)), label = sprintf("gpp(%s = numeric(0))", arg))
  expect_identical(gpp(0, 1.5, 1, 2), numeric(0))
  for (fun in setdiff(law_funs, c("rcmp", "rgpp")))
    for (arg in names(good_calls[[fun]]))
      expect_length(call_with(fun, arg, numeric(0)), 0L)
  for (fun in c("rcmp", "rgpp")) {
    expect_error(call_with(fun, "n", numeric(0)))
    expect_length(call_with(fun, "n", 0), 0L)
    for (arg in setdiff(names(good_calls[[fun]]), "n"))
      expect_warning(expect_identical(call_with(fun, arg, numeric(0)),
                                      c(NA_integer_, NA_integer_)), "NAs produced")
  }
  for (fun in fit_funs)
    expect_error(call_fun(fun, list(y = numeric(0))))
})

test_that("impossible and huge counts are refused before the library sees them", {
  bad_n <- list(-1, -Inf, Inf, 2.5, 1e10, .Machine$integer.max + 1, 2^53,
                c(3, 4), -.Machine$integer.max - 1)
  for (n in bad_n)
    expect_error(gpp(n, 1.5, 1, 2), label = sprintf("gpp(n = %s)", deparse(n)))
  for (fun in c("rcmp", "rgpp"))
    for (n in list(-1, -Inf, Inf, 1e16, NaN))
      expect_error(call_with(fun, "n", n), label = sprintf("%s(n = %s)", fun, deparse(n)))
  # a vector n counts its elements, as in R's r* functions
  expect_length(rcmp(c(7, 7, 7), 2, 1), 3L)
  for (y in list(-1, 1.5, Inf, -Inf, c(0, 1, -2)))
    for (fun in fit_funs)
      expect_error(call_fun(fun, list(y = y)), label = sprintf("%s(%s)", fun, deparse(y)))
  # laws that reach far out are summed from the mode, never tabulated
  expect_equal(pcmp(5e5, 5e5, 1), ppois(5e5, 5e5), tolerance = 1e-12)
})

test_that("extreme parameters give a value, or NaN with a warning that says why", {
  lambdas <- c(5e-324, 1e-300, 1e-10, 0.5, 1, 1.0005, 2, 1e10, 1e300, .Machine$double.xmax)
  nus <- c(5e-324, 1e-6, 1e-3, 0.5, 1, 2, 50, 100, 1e300)
  grid <- expand.grid(lambda = lambdas, nu = nus)
  known <- c("NaNs produced", "could not be evaluated to full accuracy")
  calls <- list(
    d = function(l, v) dcmp(c(0, 1, 10, 1e6), l, v, log = TRUE),
    p = function(l, v) pcmp(c(0, 10, 1e6), l, v, log.p = TRUE),
    q = function(l, v) qcmp(c(1e-300, 0.5), l, v),
    m = function(l, v) c(cmp_mean(l, v), cmp_var(l, v)))
  for (i in seq_len(nrow(grid))) for (f in names(calls)) {
    r <- with_warnings(calls[[f]](grid$lambda[i], grid$nu[i]))
    label <- sprintf("%s(lambda = %g, nu = %g)", f, grid$lambda[i], grid$nu[i])
    expect_type(r$value, "double")
    expect_false(anyNA(r$value) && !length(r$warnings), label = label)
    for (w in r$warnings)
      expect_true(any(vapply(known, grepl, TRUE, w, fixed = TRUE)), label = label)
  }
})

test_that("mismatched lengths are an error or recycle as R's arithmetic does", {
  expect_error(jsd(log(c(0.5, 0.5)), log(c(0.2, 0.3, 0.5))), "same length")
  for (fun in series_funs) {
    args <- good_calls[[fun]]
    args$lambda <- c(1, 2, 3)
    args$nu <- c(1, 2)
    r <- with_warnings(call_fun(fun, args))
    expect_match(r$warnings, "not a multiple", all = TRUE)
    expect_series_result(r$value, fun, 3L, fun)
  }
  for (arg in c("theta", "a", "b"))
    expect_error(call_with("gpp", arg, c(1, 2)), "single number")
  expect_length(dcmp(0:5, c(1, 2), 1), 6L)
  expect_length(pgpp(0:4, c(1, 2, 3), 1, 2), 5L)
})

test_that("non-finite and extreme values run through the series without harm", {
  v <- c(-Inf, -1e308, -1, -5e-324, -0, 0, 5e-324, 1e-300, 0.5, 1, 2, 1e300, Inf, NaN)
  grid <- expand.grid(lambda = v, nu = v)
  for (fun in setdiff(series_funs, "velmar_zx_ln"))
    expect_series_result(call_fun(fun, list(grid$lambda, grid$nu)), fun, nrow(grid), fun)
  grid3 <- expand.grid(lambda = v, nu = v, x = c(-Inf, -1, 0, 1, 2, 1e300, NaN))
  expect_series_result(velmar_zx_ln(grid3$lambda, grid3$nu, grid3$x), "velmar_zx_ln",
                       nrow(grid3), "velmar_zx_ln")
  # documented special cases among them
  expect_identical(as.double(velmar_z_ln(-Inf, 1)), -Inf)
  expect_identical(attr(velmar_z_ln(NaN, 1), "stop"), 10000L)
  expect_true(is.nan(velmar_zx_ln(-1, 1, 1)))
  expect_identical(as.double(velmar_zx_ln(0, NaN, 1)), -Inf)
})

test_that("non-finite entries and parameters reach jsd and gpp without harm", {
  v <- c(-Inf, -1e308, -5e-324, 0, 5e-324, 800, 1e308, Inf, NaN)
  p <- rep(v, each = length(v))
  q <- rep(v, times = length(v))
  d <- jsd(p, q)
  expect_type(d, "double")
  expect_length(d, 1L)
  expect_identical(d, jsd(q, p))
  expect_identical(mapply(jsd, p, q), mapply(jsd, q, p))
  w <- c(-Inf, -1, -0, 0, 5e-324, 1e-300, 1, 1e300, Inf, NaN)
  grid <- expand.grid(theta = w, a = w, b = w)
  out <- mapply(gpp, 6, grid$theta, grid$a, grid$b)
  expect_type(out, "double")
  expect_identical(dim(out), c(6L, nrow(grid)))
  expect_identical(out[1, ], -grid$theta)
})

test_that("the distribution functions give R's NaN, 0 and 1 at the edges of the domain", {
  nan_cases <- list(
    quote(dcmp(1, -1, 1)), quote(dcmp(1, 2, -Inf)), quote(dcmp(1, 2, 0)),
    quote(pcmp(1, 2, -1)), quote(qcmp(2, 2, 1)), quote(qcmp(-0.5, 2, 1)),
    quote(dgpp(1, -1, 1, 2)), quote(dgpp(1, 1.5, Inf, 2)), quote(dgpp(1, 1.5, 1, Inf)),
    quote(dgpp(1, 1.5, 1, 0)), quote(pgpp(1, 1.5, -1, 2)), quote(qgpp(1.5, 1.5, 1, 2)))
  for (e in nan_cases) {
    r <- with_warnings(eval(e))
    expect_identical(r$warnings, "NaNs produced", label = deparse(e))
    expect_true(is.nan(r$value), label = deparse(e))
  }
  for (e in list(quote(rcmp(2, -1, 1)), quote(rcmp(2, Inf, 1)), quote(rgpp(2, 1.5, 1, -2)))) {
    r <- with_warnings(eval(e))
    expect_identical(r$warnings, "NAs produced", label = deparse(e))
    expect_identical(r$value, c(NA_integer_, NA_integer_), label = deparse(e))
  }
  # an infinite rate or mean puts all mass at infinity; infinite quantiles
  expect_identical(dcmp(c(0, 1, 1e9), Inf, 1), c(0, 0, 0))
  expect_identical(dgpp(c(0, 1), Inf, 1, 2), c(0, 0))
  expect_identical(pcmp(c(-Inf, Inf), 2, 1), c(0, 1))
  expect_identical(pgpp(c(-Inf, Inf), 1.5, 1, 2), c(0, 1))
  expect_identical(qcmp(c(0, 1), 2, 1), c(0, Inf))
  expect_identical(dcmp(c(-1, Inf, -Inf), 2, 1), c(0, 0, 0))
})
