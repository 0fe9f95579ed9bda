# gpp_glm: compound Poisson regression on the Newton fitter.  The
# log-likelihood against per-row sums of the library's gpp(), the exact
# gradient against differences of those sums, recovery of known
# coefficients, the negative binomial boundary and the shared methods (the
# intercept-only model against gpp_fit is in test-gpp-fit.R).

# sum_i w_i log P(y_i) with P from gpp(), row by row
rows_loglik <- function(y, theta, a, b, w = rep(1, length(y)))
  sum(w * mapply(function(yi, th, ai, bi) gpp(yi + 1, th, ai, bi)[yi + 1], y, theta, a, b))

sim_gpp_reg <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n)
  g <- rbinom(n, 1, 0.5)
  mu <- exp(0.8 + 0.4 * x)
  a <- exp(0.3 * g)            # shape 1 or 1.35
  b <- rep(1.5, n)
  ex <- a * b / -expm1(-a * log1p(b))
  y <- vapply(seq_len(n), function(i) rgpp(1, mu[i] / ex[i], a[i], b[i]), 0)
  data.frame(y = y, x = x, g = g)
}

test_that("gpp_glm recovers known coefficients and its likelihood is that of gpp()", {
  d <- sim_gpp_reg(2000, 31)
  fit <- gpp_glm(y ~ x, data = d, shape = ~ g)
  expect_true(fit$converged)
  truth <- c("(Intercept)" = 0.8, x = 0.4, "a:(Intercept)" = 0, "a:g" = 0.3,
             "b:(Intercept)" = log(1.5))
  se <- sqrt(diag(vcov(fit)))
  expect_named(coef(fit), names(truth))
  expect_true(all(abs(coef(fit) - truth) < 4 * se))
  expect_lte(abs(fit$loglik - rows_loglik(d$y, fit$theta, fit$a, fit$b)), 1e-8)
  expect_equal(unname(fitted(fit)), unname(fit$theta * fit$a * fit$b /
                                             -expm1(-fit$a * log1p(fit$b))), tolerance = 1e-12)
})

test_that("the exact gradient and Hessian agree with differences of per-row gpp()", {
  d <- sim_gpp_reg(150, 32)
  X <- cbind(1, d$x)
  Z <- cbind(1, d$g)
  U <- matrix(1, nrow(d), 1)
  w <- rep(c(1, 2, 0.5), length.out = nrow(d))
  ll <- function(beta) {
    mu <- exp(drop(X %*% beta[1:2]))
    a <- exp(drop(Z %*% beta[3:4]))
    b <- exp(drop(U %*% beta[5]))
    rows_loglik(d$y, mu / (a * b / -expm1(-a * log1p(b))), a, b, w)
  }
  beta <- c(0.7, 0.35, 0.1, 0.2, 0.3)
  ev <- .Call(velmar:::E_velmar_gpp_glm_eval, as.double(d$y), w, list(X, Z, U),
              list(NULL, NULL, NULL), c(1, 1, 0), beta)
  expect_equal(ev$loglik, ll(beta), tolerance = 1e-10)
  h <- 1e-5
  g <- vapply(1:5, function(k) {
    e <- replace(numeric(5), k, h)
    (ll(beta + e) - ll(beta - e)) / (2 * h)
  }, 0)
  expect_equal(ev$gradient, g, tolerance = 1e-6)
  hs <- vapply(1:5, function(k) {
    e <- replace(numeric(5), k, h)
    gp <- .Call(velmar:::E_velmar_gpp_glm_eval, as.double(d$y), w, list(X, Z, U),
                list(NULL, NULL, NULL), c(1, 1, 0), beta + e)$gradient
    gm <- .Call(velmar:::E_velmar_gpp_glm_eval, as.double(d$y), w, list(X, Z, U),
                list(NULL, NULL, NULL), c(1, 1, 0), beta - e)$gradient
    (gp - gm) / (2 * h)
  }, numeric(5))
  expect_equal(ev$hessian, hs, tolerance = 1e-6)
})

test_that("at the negative binomial limit gpp_glm warns and has the limit model's covariances", {
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  # one warning, in this law's words
  msgs <- character(0)
  fit <- withCallingHandlers(
    gpp_glm(art ~ fem + mar + kid5 + phd + ment, data = bioChemists),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(msgs, 1L)
  expect_match(msgs, "a -> 0 .*negative binomial law with variance mu \\(1 \\+ b\\) \\(NB1\\)")
  expect_identical(coef(fit)[["a:(Intercept)"]], -Inf)
  expect_identical(summary(fit)$coefficients$shape[["(Intercept)", "Estimate"]], -Inf)
  expect_output(print(summary(fit)), "\\(Intercept\\) +-Inf +NA +NA +NA")
  expect_true(all(fit$a == 0))
  expect_true(fit$boundary)
  # the shape intercept alone has no standard error; the rest are those of
  # the limit model, glmmTMB's nbinom1 (log b its log dispersion)
  V <- vcov(fit)
  expect_true(all(is.na(V["a:(Intercept)", ])) && all(is.na(V[, "a:(Intercept)"])))
  keep <- rownames(V) != "a:(Intercept)"
  expect_true(all(is.finite(V[keep, keep])))
  if (requireNamespace("glmmTMB", quietly = TRUE)) {
    g <- glmmTMB::glmmTMB(art ~ fem + mar + kid5 + phd + ment, data = bioChemists,
                          family = glmmTMB::nbinom1)
    expect_equal(fit$loglik, as.numeric(logLik(g)), tolerance = 1e-8)
    expect_equal(unname(sqrt(diag(V[keep, keep]))),
                 unname(sqrt(diag(vcov(g, full = TRUE)))), tolerance = 1e-4)
  }
  y <- bioChemists$art
  expect_lte(abs(fit$loglik - rows_loglik(y, fit$theta, fit$a, fit$b)), 1e-8)
  # at a = 0 the law is the negative binomial with size theta / log(1 + b)
  expect_equal(fit$loglik, sum(dnbinom(y, size = fit$theta / log1p(fit$b),
                                       prob = 1 / (1 + fit$b), log = TRUE)), tolerance = 1e-10)
  # and the likelihood does rise with a from there: the derivative at a = 0
  X <- model.matrix(~ fem + mar + kid5 + phd + ment, bioChemists)
  b <- coef(fit)
  ev <- .Call(velmar:::E_velmar_gpp_glm_eval, as.double(y), NULL,
              list(X, matrix(1, nrow(X), 1), matrix(1, nrow(X), 1)), list(NULL, NULL, NULL),
              c(1, 2, 0), as.double(c(b[1:6], 0, b[8])))
  expect_lte(ev$gradient[7], 0)
})

test_that("gpp_glm objects have the regression methods", {
  d <- sim_gpp_reg(400, 35)
  fit <- gpp_glm(y ~ x, data = d)
  expect_s3_class(fit, c("gpp_glm", "velmar_glm"))
  expect_identical(nobs(fit), 400L)
  expect_equal(attr(logLik(fit), "df"), 4)
  expect_output(print(summary(fit)), "shape model")
  p <- predict(fit, newdata = d[1:3, ], type = "response")
  expect_equal(unname(p), unname(fitted(fit)[1:3]), tolerance = 1e-12)
  expect_equal(unname(predict(fit, newdata = d[1:3, ], type = "a")), unname(fit$a[1:3]),
               tolerance = 1e-12)
  expect_equal(unname(predict(fit, newdata = d[1:3, ], type = "theta")), unname(fit$theta[1:3]),
               tolerance = 1e-12)
  expect_length(residuals(fit, type = "pearson"), 400L)
  expect_identical(dim(simulate(fit, nsim = 2, seed = 1)), c(400L, 2L))
})

test_that("gpp_glm with shape 0 at counts beyond the recursion is the NB1 regression", {
  # a = 0 with a constant scale b: size mu / b, a negative binomial law whose
  # variance is mu (1 + b); its maximum by optim over dnbinom
  set.seed(72)
  x <- runif(400)
  y <- rnbinom(400, size = 50, mu = exp(log(1e5) + x))
  expect_gt(max(y), 1e5)
  fit <- suppressWarnings(gpp_glm(y ~ x, shape = 0))
  cf <- unname(coef(fit))
  nb1 <- function(p) {
    mu <- exp(p[1] + p[2] * x)
    -sum(dnbinom(y, size = mu / exp(p[3]), mu = mu, log = TRUE))
  }
  expect_equal(as.numeric(logLik(fit)), -nb1(cf), tolerance = 1e-10)
  o <- optim(cf, nb1, method = "BFGS", control = list(reltol = 1e-15))
  expect_gt(as.numeric(logLik(fit)), -o$value - 1e-8)
})

test_that("gpp_glm refuses counts beyond its reach and a wrong start", {
  d <- data.frame(y = c(0, 3, 2^60), x = 1:3)
  expect_error(gpp_glm(y ~ x, data = d), "counts above")
  d <- sim_gpp_reg(50, 36)
  expect_error(gpp_glm(y ~ x, data = d, start = c(0, 0)), "'start' must be numeric with 4")
  # a start where the law cannot be evaluated is not returned as a fit
  expect_error(gpp_glm(y ~ x, data = d, start = c(0, 0, 800, 0)), "not finite at 'start'")
})

test_that("per-row log-probabilities group equal parameters and agree with gpp()", {
  set.seed(37)
  y <- as.double(rpois(40, 6))
  theta <- rep(c(2, 3.5), 20)
  a <- rep(c(0, 0.5, 0.5, 2), 10)
  b <- rep(1.5, 40)
  got <- .Call(velmar:::E_velmar_gpp_rows, y, theta, a, b)
  want <- mapply(function(k, th, aa, bb) gpp(k + 1, th, aa, bb)[k + 1], y, theta, a, b)
  expect_equal(got, want, tolerance = 1e-12)
  expect_error(.Call(velmar:::E_velmar_gpp_rows, y, theta[-1], a, b), "as long as y")
  expect_true(is.na(.Call(velmar:::E_velmar_gpp_rows, 3, 2, -1, 1)))
})

test_that("an interrupt stops gpp_fit and gpp_glm with an interrupt condition, no object", {
  skip_on_os("windows")
  # fits of some seconds: many distinct counts from 1000 on, each its own
  # single-count evaluation
  fixture <- "set.seed(1); y <- rgpp(2e4, 100, 0.5, 185)"
  expect_identical(run_interrupted(paste(fixture, "; gpp_fit(y)")), "INTERRUPTED")
  expect_identical(run_interrupted(paste(fixture, "; gpp_glm(y ~ x, data.frame(y = y, x = rnorm(2e4)))")),
                   "INTERRUPTED")
})
