# The five series entry routines called through .C, as the package calls
# them, on every case of tests/cases/series.tsv: R's build gives the table's
# exact bits, stop indices and closed-form truths, and gives the same bits as
# CMake's build (which the C++ tests check against the reference sums).

series_cases <- read_cases("series.tsv")

series_row <- function(dll, cs) {
  native_series(dll, cs$routine, real(cs$lambda), real(cs$nu),
                if (given(cs$x)) real(cs$x))
}

test_that("R's build gives the table's bits, stop indices and truths", {
  for (i in seq_len(nrow(series_cases))) {
    cs <- series_cases[i, ]
    r <- series_row(r_build(), cs)
    if (given(cs$value))
      expect_true(same_value(r[["value"]], real(cs$value)), label = cs$name)
    if (given(cs$stop))
      expect_identical(r[["stop"]], real(cs$stop), label = cs$name)
    if (given(cs$truth) && cs$truth != "ref") {
      truth <- real(cs$truth)
      tol <- real(cs$tol) * if (cs$routine %in% c("z_ln", "zx_ln")) 1 else abs(truth)
      expect_lte(abs(r[["value"]] - truth), tol, label = cs$name)
    }
  }
})

test_that("R's build and CMake's build give the same bits on every case", {
  skip_if(is.null(cmake_build()), "VELMAR_SO is not set")
  for (i in seq_len(nrow(series_cases))) {
    cs <- series_cases[i, ]
    r <- series_row(r_build(), cs)
    cm <- series_row(cmake_build(), cs)
    expect_true(same_bits(r, cm), label = cs$name)
  }
})

test_that("R's NA (a NaN with a payload) goes through the series and out again", {
  expect_true(is.na(native_series(r_build(), "z_ln", NA, 1)[["value"]]))
})
