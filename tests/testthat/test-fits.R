# Maximum-likelihood fits: recovery of known parameters from seeded samples,
# the standard model-object methods, and refusal of malformed counts.

test_that("cmp_fit recovers known parameters within a few standard errors", {
  set.seed(11)
  for (p in list(c(3, 1.5), c(0.7, 0.3))) {
    fit <- cmp_fit(rcmp(3000, p[1], p[2]))
    expect_equal(fit$convergence, 0L)
    se <- sqrt(diag(vcov(fit)))
    expect_true(all(abs(coef(fit) - p) < 4 * se), info = paste(p, collapse = ", "))
  }
})

test_that("cmp_fit with nu = 1 reaches the Poisson likelihood", {
  set.seed(12)
  y <- rpois(500, 4)
  fit <- cmp_fit(y)
  pois <- sum(dpois(y, mean(y), log = TRUE))
  expect_gte(as.numeric(logLik(fit)), pois - 1e-6)
})

test_that("gpp_fit recovers known parameters within a few standard errors", {
  set.seed(13)
  p <- c(theta = 1.5, a = 1, b = 2)
  fit <- gpp_fit(rgpp(3000, p[1], p[2], p[3]))
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(coef(fit) - p) < 4 * se))
  expect_named(coef(fit), c("theta", "a", "b"))
})

test_that("fits behave as R model objects", {
  set.seed(14)
  y <- rcmp(300, 2, 0.8)
  fit <- cmp_fit(y)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 2L)
  expect_identical(attr(ll, "nobs"), 300L)
  expect_equal(as.numeric(ll),
               sum(dcmp(y, coef(fit)[["lambda"]], coef(fit)[["nu"]], log = TRUE)))
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 4)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + 2 * log(300))
  expect_identical(nobs(fit), 300L)
  expect_identical(dim(vcov(fit)), c(2L, 2L))
  expect_output(print(fit), "Conway-Maxwell-Poisson")
  expect_output(print(summary(fit)), "Std. Error")
  g <- gpp_fit(y)
  expect_identical(attr(logLik(g), "df"), 3L)
  expect_true(is.finite(AIC(g)))
  expect_output(print(summary(g)), "AIC")
})

test_that("malformed counts are refused", {
  cases <- list(list(numeric(0), "empty"), list(c(1, NA), "NA"),
                list(c(1, NaN), "NA"), list(c(2, -1), "negative"),
                list(c(1, 2.5), "non-integer"), list(c(1, Inf), "infinite"),
                list("3", "numeric"), list(list(1, 2), "numeric"))
  for (cs in cases) {
    expect_error(cmp_fit(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
    expect_error(gpp_fit(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  }
})

test_that("gpp_fit refuses counts whose recursion would not finish", {
  expect_error(gpp_fit(c(0, 1e4)), "out of reach")
  expect_error(gpp_fit(c(0, 1e9)), "out of reach")
})
