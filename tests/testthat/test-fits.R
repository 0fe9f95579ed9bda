# Maximum-likelihood fit of the Conway-Maxwell-Poisson law: at its optimum
# (checked by the moment equations of the exponential family, with the law's
# moments summed from dcmp), its standard errors from the exact information,
# its boundary and its refusals; the standard model-object methods, and
# refusal of malformed counts.

# At the maximum of the CMP likelihood the law's means of Y and log Y! equal
# the sample's; both are summed here from dcmp over the support.
expect_cmp_optimum <- function(fit, tol = 1e-9, label = "") {
  y <- fit$y
  cf <- coef(fit)
  x <- 0:qcmp(1e-18, cf[["lambda"]], cf[["nu"]], lower.tail = FALSE)
  d <- dcmp(x, cf[["lambda"]], cf[["nu"]])
  expect_equal(sum(x * d), mean(y), tolerance = tol, label = paste(label, "E[Y]"))
  expect_equal(sum(lgamma(x + 1) * d), mean(lgamma(y + 1)), tolerance = tol,
               label = paste(label, "E[log Y!]"))
  expect_equal(fit$loglik, sum(dcmp(y, cf[["lambda"]], cf[["nu"]], log = TRUE)),
               tolerance = 1e-10, label = paste(label, "logLik"))
}

# The inverse of the information n Cov[(Y, -log Y!)] on the scale
# (log lambda, log nu), with the covariances summed from dcmp.
cmp_vcov_log_by_sums <- function(fit) {
  cf <- coef(fit)
  x <- 0:qcmp(1e-18, cf[["lambda"]], cf[["nu"]], lower.tail = FALSE)
  d <- dcmp(x, cf[["lambda"]], cf[["nu"]])
  lf <- lgamma(x + 1)
  my <- sum(x * d)
  ml <- sum(lf * d)
  cyl <- sum((x - my) * (lf - ml) * d)
  cv <- matrix(c(sum((x - my)^2 * d), -cyl, -cyl, sum((lf - ml)^2 * d)), 2)
  jac <- diag(c(1, cf[["nu"]]))
  solve(fit$nobs * jac %*% cv %*% jac)
}

test_that("cmp_fit recovers known parameters within a few standard errors", {
  set.seed(11)
  for (p in list(c(3, 1.5), c(0.7, 0.3))) {
    fit <- cmp_fit(rcmp(3000, p[1], p[2]))
    expect_identical(fit$convergence, 0L)
    se <- sqrt(diag(vcov(fit)))
    expect_true(all(abs(coef(fit) - p) < 4 * se), info = paste(p, collapse = ", "))
    expect_cmp_optimum(fit, label = paste(p, collapse = ", "))
  }
})

test_that("cmp_fit reaches the optimum along the ridge of large means", {
  # under-dispersed, mean 2000 (optimum nu = 9.928 for this sample), and
  # mean 2e4 with nu = 10
  set.seed(2)
  fit <- cmp_fit(rcmp(1e4, 2000.45^10, 10))
  expect_identical(fit$convergence, 0L)
  expect_equal(coef(fit)[["nu"]], 9.928, tolerance = 1e-3)
  expect_cmp_optimum(fit, label = "mean 2000, nu 10")
  set.seed(3)
  fit <- cmp_fit(rcmp(1e4, 20000.45^10, 10))
  expect_identical(fit$convergence, 0L)
  expect_lt(abs(coef(fit)[["nu"]] - 10), 4 * sqrt(vcov(fit)[2, 2]))
  expect_cmp_optimum(fit, label = "mean 2e4, nu 10")
  # over-dispersed: mean 2000, variance 1000 times the mean
  set.seed(4)
  y <- rnbinom(1000, mu = 2000, size = 2000 / 999)
  fit <- cmp_fit(y)
  expect_identical(fit$convergence, 0L)
  expect_cmp_optimum(fit, label = "over-dispersed")
  nll <- function(p) -sum(dcmp(y, exp(p[1]), exp(p[2]), log = TRUE))
  for (step in list(c(1e-4, 0), c(-1e-4, 0), c(0, 1e-4), c(0, -1e-4)))
    expect_lte(-fit$loglik, nll(log(coef(fit)) + step))
})

test_that("cmp_fit's standard errors come from the exact information", {
  # mean 3000, nu = 0.3: a finite-difference Hessian gave errors 31% too large
  set.seed(5)
  fit <- cmp_fit(rcmp(1e4, (3000 - 7 / 6)^0.3, 0.3))
  expect_equal(fit$vcov_log, cmp_vcov_log_by_sums(fit), tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(vcov(fit), diag(coef(fit)) %*% fit$vcov_log %*% diag(coef(fit)),
               ignore_attr = TRUE)
  fit <- cmp_fit(discoveries)
  expect_equal(fit$vcov_log, cmp_vcov_log_by_sums(fit), tolerance = 1e-8,
               ignore_attr = TRUE)
})

test_that("cmp_fit reaches the optimum on real data sets", {
  skip_if_not_installed("MASS")
  sets <- list(quine = MASS::quine$Days, discoveries = as.numeric(discoveries),
               insects = InsectSprays$count, breaks = warpbreaks$breaks)
  for (s in names(sets)) {
    fit <- cmp_fit(sets[[s]])
    expect_identical(fit$convergence, 0L, label = s)
    expect_cmp_optimum(fit, label = s)
  }
})

test_that("cmp_fit on the boundary nu = 0 warns and gives NA covariances", {
  skip_if_not_installed("MASS")
  y <- MASS::epil$y
  expect_warning(fit <- cmp_fit(y), "boundary .*nu = 0.*covariances are NA")
  expect_identical(coef(fit)[["nu"]], 0)
  expect_equal(coef(fit)[["lambda"]], mean(y) / (1 + mean(y)))
  expect_equal(fit$loglik, sum(dgeom(y, 1 / (1 + mean(y)), log = TRUE)))
  # the likelihood falls as nu rises from 0
  expect_lt(sum(dcmp(y, coef(fit)[["lambda"]], 1e-4, log = TRUE)), fit$loglik)
  expect_true(all(is.na(vcov(fit))))
  expect_true(fit$boundary)
  expect_output(print(summary(fit)), "NA")
})

test_that("cmp_fit takes a table as frequencies and refuses samples without an optimum", {
  y <- c(0, 0, 1, 2, 2, 5)
  a <- cmp_fit(table(y))
  b <- cmp_fit(y)
  expect_equal(coef(a), coef(b))
  expect_equal(a$loglik, b$loglik)
  expect_identical(nobs(a), 6L)
  expect_equal(coef(cmp_fit(table(discoveries))), coef(cmp_fit(discoveries)))
  expect_error(cmp_fit(c(0, 0, 0)), "all counts are 0")
  expect_error(cmp_fit(table(c(0, 0))), "all counts are 0")
  expect_error(cmp_fit(c(3, 4, 4)), "only the values 3 and 4")
  expect_error(cmp_fit(c(0, 1, 0, 1)), "nu -> Inf")
  expect_error(cmp_fit(table(c("a", "b"))), "names of the table")
  expect_error(cmp_fit(table(c(1, 2), c(1, 2))), "one-way table")
})

test_that("cmp_fit with nu = 1 reaches the Poisson likelihood", {
  set.seed(12)
  y <- rpois(500, 4)
  fit <- cmp_fit(y)
  pois <- sum(dpois(y, mean(y), log = TRUE))
  expect_gte(as.numeric(logLik(fit)), pois - 1e-6)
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
})

test_that("malformed counts are refused", {
  for (cs in malformed_counts) {
    expect_error(cmp_fit(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  }
  # tables: their names are the counts, their entries the frequencies
  tables <- list(list(table(c(-1, 2, 2)), "negative"), list(table(c(1.5, 2)), "non-integer"),
                 list(table(c(1, NA), useNA = "always"), "names of the table"),
                 list(table(factor(c(1, 3), levels = c(1, 2, 3))), NA))
  for (cs in tables) {
    if (is.na(cs[[2]])) expect_no_error(cmp_fit(cs[[1]]))
    else expect_error(cmp_fit(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  }
})
