# The starts of the regressions: the Poisson and logistic regressions by
# glm_irls's iterations with the engine's threaded sums reach glm_irls's
# iterates and glm()'s estimates, with the same bits on any number of threads.

start_data <- function(n = 9500) {
  set.seed(7)
  d <- data.frame(x = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)),
                  w = sample(0:3, n, TRUE), e = runif(n, 0.5, 2))
  d$y <- rnbinom(n, mu = exp(0.3 + 0.4 * d$x + c(0, 0.5, -0.2)[d$f]) * d$e, size = 1.5)
  d
}

test_that("the threaded starts are glm_irls's and glm()'s fits", {
  d <- start_data()
  X <- model.matrix(~ x + f, d)
  off <- log(d$e)
  z <- as.double(d$y == 0)
  cases <- list(
    list(y = d$y, w = NULL, off = NULL, family = "poisson", glm = poisson()),
    list(y = d$y, w = as.double(d$w), off = off, family = "poisson", glm = poisson()),
    list(y = z, w = as.double(d$w), off = NULL, family = "logistic", glm = binomial()),
    list(y = z, w = NULL, off = off, family = "logistic", glm = binomial()))
  for (cs in cases) {
    b1 <- velmar:::glm_start_fit(X, cs$y, cs$w, cs$off, cs$family, 1L)
    b4 <- velmar:::glm_start_fit(X, cs$y, cs$w, cs$off, cs$family, 4L)
    expect_identical(b1, b4)
    pw <- if (is.null(cs$w)) rep(1, nrow(d)) else cs$w
    ref <- velmar:::glm_irls(X, cs$y, pw, cs$off, if (cs$family == "poisson") "poisson" else "binomial")
    expect_equal(b1, ref$coefficients, tolerance = 1e-12)
    g <- suppressWarnings(glm.fit(X, cs$y, pw, offset = cs$off, family = cs$glm))
    expect_equal(b1, unname(coef(g)), tolerance = 1e-8)
  }
})

test_that("where glm_irls is needed as it is, the threaded start declines", {
  # a singular weighted design; logistic probabilities at the bounds
  X <- cbind(1, c(1, 1, 0, 0, 0, 0))
  expect_null(velmar:::glm_start_fit(X, c(0, 0, 1, 2, 0, 3), c(0, 0, 1, 1, 1, 1), NULL, "poisson"))
  X <- cbind(1, c(-3, -2, -1, 1, 2, 3))
  expect_null(velmar:::glm_start_fit(X, c(0, 0, 0, 1, 1, 1), NULL, NULL, "logistic"))
})

test_that("the Poisson start's sums are R's, the same bits on any number of threads", {
  d <- start_data()
  X <- model.matrix(~ x + f, d)
  b <- c(0.2, 0.4, 0.5, -0.2)
  off <- log(d$e)
  for (cs in list(list(w = NULL, off = NULL), list(w = as.double(d$w), off = off))) {
    pw <- if (is.null(cs$w)) rep(1, nrow(d)) else cs$w
    k <- pw > 0
    y <- d$y[k]
    pw <- pw[k]
    mu <- exp(drop(X %*% b) + if (is.null(cs$off)) 0 else cs$off)[k]
    mu0 <- y + 0.1
    pos <- y > 0
    want <- c(loglik_saturated = sum((pw * y * log(y))[pos]) - sum(pw * y) - sum(pw * lgamma(y + 1)),
              deviance_start = 2 * (sum((pw * y * log(y / mu0))[pos]) - sum(pw * (y - mu0))),
              pearson = sum(pw * (y - mu)^2 / mu), mean = sum(pw * mu), weight = sum(pw),
              positive = sum(k))
    s1 <- velmar:::glm_poisson_sums(d$y, cs$w, X, cs$off, b, 1)
    expect_equal(s1, want, tolerance = 1e-12)
    expect_identical(velmar:::glm_poisson_sums(d$y, cs$w, X, cs$off, b, 4), s1)
    # a design without columns: the same sums in R
    s0 <- velmar:::glm_poisson_sums(d$y, cs$w, X[, 0], drop(X %*% b) + if (is.null(cs$off)) 0 else cs$off,
                                    numeric(0))
    expect_equal(s0, want, tolerance = 1e-12)
  }
})
