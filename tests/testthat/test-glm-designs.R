# Passes over a regression's designs outside its fit.  The aliased columns
# of a design: those that R's pivoted QR (qr(), dqrdc2 with glm.fit's
# tolerance) moves beyond the rank, found from the design's triangular
# factor (formed by blocks of 4096 rows on threads), the factor the same
# bits on any number of threads.  The linear predictors at given
# coefficients: X %*% b + offset, on threads.

test_that("the aliased columns are those qr() of the design drops", {
  set.seed(3)
  n <- 40000  # ten blocks of rows: two levels of factors stacked
  x1 <- rnorm(n)
  x2 <- runif(n)
  f <- factor(sample(letters[1:4], n, TRUE))
  g <- factor(sample(1:3, n, TRUE))
  g[f == "a"] <- "1"  # empty cells of f:g
  cases <- list(
    duplicate = cbind(1, x1, x1),
    combination = cbind(1, x1, x2, x1 + 2 * x2),
    zero_column = cbind(1, 0, x1),
    collinear_to_rounding = cbind(1, x1, x1 + 1e-13 * rnorm(n)),
    nearly_collinear = cbind(1, x1, x1 + 1e-6 * rnorm(n)),
    all_dummies = cbind(1, model.matrix(~ f - 1)),
    empty_cells = model.matrix(~ f * g),
    scales = cbind(1, 1e8 * x1, 1e-8 * x2, x1 * x2),
    several = cbind(1, x1, x1, x2, x1 + x2, x2, 0, x1 * x2),
    one_column = cbind(2 * x1),
    ones = cbind(rep(1, n)),
    zero_only = cbind(0 * x1),
    tiny_and_huge = cbind(1, 1e-300 * x1, 1e300 * x2, 1e-300 * (x1 + x2)),
    no_intercept = cbind(x1, x2, x1 - x2)
  )
  for (nm in names(cases)) {
    X <- cases[[nm]]
    storage.mode(X) <- "double"
    for (m in c(n, 5000, 60, 3)) {
      Xm <- X[seq_len(m), , drop = FALSE]
      q <- qr(Xm, tol = 1e-11)
      want <- rep(TRUE, ncol(Xm))
      want[q$pivot[seq_len(q$rank)]] <- FALSE
      lab <- sprintf("%s, %d rows", nm, m)
      expect_identical(unname(velmar:::glm_aliased(Xm, 1)), want, label = lab)
      f1 <- velmar:::glm_design_factor(Xm, 1)
      expect_identical(velmar:::glm_design_factor(Xm, 4), f1, label = lab)
      R1 <- f1$r
      expect_identical(dim(R1), as.integer(c(min(m, ncol(Xm)), ncol(Xm))), label = lab)
      expect_identical(f1$max_abs, unname(apply(abs(Xm), 2, max)), label = lab)
      # the scaled columns' largest values in [1/2, 1); R^T R is S X^T X S
      sx <- sweep(Xm, 2, f1$scale, `*`)
      expect_true(all(f1$scale == 2^round(log2(f1$scale))), label = lab)
      top <- apply(abs(sx), 2, max)
      expect_true(all(top == 0 | (top >= 0.5 & top < 1)), label = lab)
      expect_equal(crossprod(R1), unname(crossprod(sx)), tolerance = 1e-10, label = lab)
    }
  }
})

test_that("the factor's pass finds the columns with values that are not finite", {
  X <- cbind(1, c(1, NA, 3, 4), c(1, 2, Inf, 4), c(NaN, 1, -Inf, 2))
  f <- velmar:::glm_design_factor(X, 2)
  expect_null(f$r)
  expect_identical(is.finite(f$max_abs), c(TRUE, FALSE, FALSE, FALSE))
  expect_true(is.nan(f$max_abs[4]))
  d <- data.frame(y = 1:4, x = c(1, 2, Inf, 4))
  expect_error(cmp_glm(y ~ x, data = d), "not finite .* in 'x'")
})

test_that("the linear predictors are X %*% b + offset on any number of threads", {
  set.seed(4)
  n <- 9000
  X <- cbind(1, rnorm(n), runif(n))
  Z <- cbind(1, rnorm(n))
  off <- rnorm(n)
  b <- c(0.3, -1.2, 2.5, 0.7, -0.1)
  y <- as.double(rpois(n, 2))
  cases <- list(
    two = list(list(X, Z), list(off, NULL), b),
    held = list(list(X, Z[, 0, drop = FALSE]), list(NULL, off), b[1:3]),
    intercept = list(list(NULL), list(off), 0.5))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    e1 <- .Call(velmar:::E_velmar_glm_predictors, y, cs[[1]], cs[[2]], cs[[3]], 1)
    pos <- 0
    want <- vapply(seq_along(cs[[1]]), function(k) {
      Xk <- cs[[1]][[k]]
      if (is.null(Xk)) Xk <- matrix(1, n, 1)
      bk <- cs[[3]][pos + seq_len(ncol(Xk))]
      pos <<- pos + ncol(Xk)
      e <- if (ncol(Xk)) c(Xk %*% bk) else rep(0, n)
      if (is.null(cs[[2]][[k]])) e else e + cs[[2]][[k]]
    }, numeric(n))
    expect_equal(e1, matrix(want, n), tolerance = 1e-14, label = nm)
    expect_identical(.Call(velmar:::E_velmar_glm_predictors, y, cs[[1]], cs[[2]], cs[[3]], 4),
                     e1, label = nm)
  }
})

test_that("a design of rank 0 has every column aliased, as in glm", {
  set.seed(1)
  d <- data.frame(y = rpois(50, 2), z = 0)
  fit <- expect_silent(cmp_glm(y ~ 0 + z, data = d))
  g <- glm(y ~ 0 + z, family = poisson, data = d)
  expect_identical(is.na(coef(fit)[["z"]]), is.na(coef(g)[["z"]]))
  expect_true(is.na(coef(fit)[["z"]]))
  expect_true(fit$converged)
})
