# The regressions' designs: model.matrix's own matrix, values, names and
# attributes, whether it is filled from a few rows in the threaded pass
# (terms of one numeric variable or factor each, large frames) or made by
# model.matrix itself.

test_that("designs of large frames are model.matrix's, bit for bit", {
  set.seed(1)
  n <- 2e4
  d <- data.frame(x1 = rnorm(n), i = sample(1:9, n, TRUE),
                  f = factor(sample(c("b", "a", "c"), n, TRUE)),
                  o = factor(sample(c("lo", "mid", "hi"), n, TRUE), levels = c("lo", "mid", "hi"),
                             ordered = TRUE),
                  g = factor(sample(letters[1:6], n, TRUE)), y = rpois(n, 2))
  contrasts(d$g) <- contr.sum(6)
  d$u <- factor(sample(c("p", "q"), n, TRUE), levels = c("p", "q", "r"))  # an unused level
  d$m <- replace(d$x1, 7, NA)
  forms <- list(y ~ x1 + f, y ~ f + o + g + i, y ~ 0 + f + x1, y ~ -1 + g + f,
                y ~ log(i) + I(x1^2) + f, y ~ x1 * f, y ~ poly(x1, 2) + f, y ~ f:o,
                y ~ x1 + u, y ~ m + f)
  for (fo in forms) for (ca in if ("f" %in% all.vars(fo)) list(NULL, list(f = "contr.helmert"))
                               else list(NULL)) {
    mf <- model.frame(fo, d, na.action = na.pass)
    tt <- attr(mf, "terms")
    for (threads in c(1, 7))
      expect_identical(velmar:::glm_model_matrix(tt, mf, ca, threads),
                       model.matrix(tt, mf, contrasts.arg = ca),
                       info = paste(deparse(fo), threads))
  }
  # rows dropped by na.omit: their row names
  mf <- model.frame(y ~ m + f, d)
  expect_identical(velmar:::glm_model_matrix(attr(mf, "terms"), mf, NULL, 3),
                   model.matrix(attr(mf, "terms"), mf))
})

test_that("the design pass fills constants, variables and levels", {
  fill <- function(...) .Call(velmar:::E_velmar_design_fill, ...)
  x <- fill(5, list(NULL, c(0.5, 2, -3, 4, 1e300), c(3L, 1L, 4L, 1L, 5L),
                    list(c(2L, 1L, 3L, 3L, 9L), c(10, 20, 30))), 2)
  expect_identical(x, cbind(1, c(0.5, 2, -3, 4, 1e300), c(3, 1, 4, 1, 5), c(20, 10, 30, 30, NaN)))
  expect_identical(dim(fill(0, list(NULL), 1)), c(0L, 1L))
  expect_error(fill(5, list(1:4), 1), "column 1 must be")
  expect_identical(.Call(velmar:::E_velmar_first_codes, c(2L, 2L, 3L, NA, 1L), 4L), c(5L, 1L, 3L, NA))
})
