# cmp_glm with one dispersion over many rows: each row's log lambda and
# moments come from the interpolants of a table in log mu at the shared nu
# (from 1024 rows on), which must give the fits of the sums.

test_that("with nu held at 1 over many rows, cmp_glm is glm's Poisson regression", {
  # tiny to large means: the table's interpolants at nu = 1 against glm
  set.seed(11)
  n <- 3000
  d <- data.frame(x = rnorm(n), f = factor(sample(letters[1:3], n, TRUE)))
  for (b0 in c(log(0.05), log(3), log(3e4))) {
    d$y <- rpois(n, exp(b0 + 0.4 * d$x + c(0, 0.3, -0.2)[d$f]))
    fit <- cmp_glm(y ~ x + f, data = d, nu = 1)
    # (glm's deviance test at 1e-15 is beyond reach at the largest means)
    ref <- suppressWarnings(glm(y ~ x + f, family = poisson, data = d,
                                control = glm.control(epsilon = 1e-15, maxit = 100)))
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
    expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-8)
    # each row's y log lambda and log Z (3e5 at the largest means) are
    # rounded apart in the interpolants: some 1e-12 of the sum
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-11)
  }
})

test_that("over-dispersed fits over many rows: the log-likelihood of the sums at the fitted law, and the fit on the same rows in passes too short to interpolate", {
  set.seed(12)
  n <- 2048
  x <- rnorm(n, sd = 0.2)
  for (m in c(3, 300, 3e4)) {
    y <- rnbinom(n, mu = m * exp(x), size = 2)
    fit <- cmp_glm(y ~ x)
    expect_equal(fit$loglik, sum(dcmp(y, fit$lambda, fit$nu, log = TRUE)), tolerance = 1e-12)
    # the same model over shards of 512 rows, whose passes solve every root
    shards <- split(data.frame(y = y, x = x), rep(1:4, each = n / 4))
    ref <- cmp_glm(y ~ x, data = unname(shards))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
    expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref))), tolerance = 1e-7)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12)
  }
})
