# The diagnostic plots of the regressions: the randomized quantile residuals
# against the Poisson law of glm() at nu = 1 (their u between F(y - 1) and
# F(y), standard normal under the model, finite far in the upper tail), and
# every panel drawn for the laws, the zero models and a mixed fit.

quine <- MASS::quine
f_quine <- Days ~ Eth + Sex + Age + Lrn

# Poisson counts with a covariate, and glm's fit of them.
set.seed(20)
pois_data <- data.frame(x = runif(3000))
pois_data$y <- rpois(3000, exp(0.5 + 1.2 * pois_data$x))
pois_glm <- glm(y ~ x, family = poisson, data = pois_data,
                control = glm.control(epsilon = 1e-15, maxit = 100))
pois_fit <- cmp_glm(y ~ x, data = pois_data, nu = 1)

test_that("at nu = 1 the quantile residuals are those of glm's Poisson law", {
  mu <- fitted(pois_glm)
  y <- pois_data$y
  set.seed(7)
  q <- glm_quantile_residuals(pois_fit)
  expect_equal(q$lower, ppois(y - 1, mu), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(q$upper, ppois(y, mu), tolerance = 1e-8, ignore_attr = TRUE)
  # each u is in [F(y - 1), F(y)] of the Poisson law, and the residual is its
  # normal quantile, whichever tail it was formed from
  expect_true(all(q$u >= ppois(y - 1, mu) - 1e-9 & q$u <= ppois(y, mu) + 1e-9))
  expect_true(any(q$lower > 0.5) && any(q$lower < 0.5))
  expect_equal(pnorm(q$residuals), q$u, tolerance = 1e-12, ignore_attr = TRUE)
  # under the model: standard normal
  r <- q$residuals
  expect_gt(ks.test(r, "pnorm")$p.value, 0.01)
  expect_lt(abs(mean(r)), 0.06)
  expect_lt(abs(sd(r) - 1), 0.05)
  # one draw of R's generator: the same after the same seed, and those of
  # residuals(type = "quantile")
  set.seed(7)
  expect_identical(glm_quantile_residuals(pois_fit), q)
  set.seed(7)
  expect_equal(residuals(pois_fit, type = "quantile"), q$residuals, tolerance = 1e-10)
  expect_false(identical(glm_quantile_residuals(pois_fit)$residuals, q$residuals))
})

test_that("a count far in the upper tail keeps a finite quantile residual", {
  fit <- pois_fit
  i <- which.min(fit$par$mean)
  fit$y_fit[i] <- 60
  mu <- fit$par$mean[[i]]
  # 1 - P(Y >= 60) rounds to 1: qnorm(u) of the lower tails is Inf there
  expect_equal(ppois(59, mu), 1)
  set.seed(3)
  r <- glm_quantile_residuals(fit)$residuals[[i]]
  expect_true(is.finite(r))
  bounds <- qnorm(ppois(c(59, 60), mu, lower.tail = FALSE), lower.tail = FALSE)
  expect_gte(r, bounds[1] - 1e-10)
  expect_lte(r, bounds[2] + 1e-10)
  # residuals(type = "quantile") are the same draw
  set.seed(3)
  expect_identical(residuals(fit, type = "quantile")[[i]], r)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, which = 2:4))
})

test_that("the residuals of a zero-inflated fit follow the zero-modified law", {
  skip_if_not_installed("pscl")
  bio <- pscl::bioChemists
  f <- cmp_glm(art ~ fem + mar + kid5 + phd + ment, data = bio, zi = ~ kid5 + ment)
  pi <- f$par$zero
  lo <- pcmp(bio$art - 1, f$lambda, f$nu, zi = pi)
  hi <- pcmp(bio$art, f$lambda, f$nu, zi = pi)
  set.seed(4)
  q <- glm_quantile_residuals(f)
  expect_true(all(q$u >= lo - 1e-12 & q$u <= hi + 1e-12))
  expect_equal(q$lower[bio$art == 0], rep(0, sum(bio$art == 0)))
  # a zero: u between 0 and P(0) = pi + (1 - pi) f(0)
  z <- which(bio$art == 0)[1]
  expect_equal(q$upper[z], pi[z] + (1 - pi[z]) * dcmp(0, f$lambda[z], f$nu[z]),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("every panel draws, for each law, zero model and a mixed fit", {
  fits <- list(cmp = cmp_glm(f_quine, data = quine),
               gpp = gpp_glm(Days ~ Sex + Age, data = quine),
               hurdle = cmp_glm(Days ~ Sex + Age, data = quine, hurdle = ~ 1),
               weighted = cmp_glm(Days ~ Sex + Age, data = quine,
                                  weights = rep(0:2, length.out = nrow(quine))))
  if (requireNamespace("lme4", quietly = TRUE))
    fits$mixed <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = lme4::grouseticks, nu = 1)
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(grDevices::dev.off())
  for (nm in names(fits)) {
    f <- fits[[nm]]
    for (k in 1:4) expect_silent(plot(f, which = k))
    # the residual panel shows the residuals of the same draw
    set.seed(2)
    plot(f, which = 2)
    usr <- graphics::par("usr")
    set.seed(2)
    w <- f$prior.weights
    r <- glm_quantile_residuals(f)$residuals[w != 0]
    expect_equal(usr[3:4], range(r) + c(-1, 1) * 0.04 * diff(range(r)), tolerance = 1e-10,
                 label = nm)
    # the default: the four panels on one page, the rootogram's frequencies
    op <- graphics::par(mfrow = c(2, 2))
    rg <- plot(f)
    graphics::par(op)
    expect_equal(rg$count, 0:max(f$y_fit))
    expect_equal(sum(rg$observed), sum(w))
  }
  expect_null(plot(fits$cmp, which = 3))
  expect_error(plot(fits$cmp, which = 6), "'which' must be in 1:5")
  expect_error(plot(fits$cmp, which = 1, max_count = -1), "'max_count'")
})

test_that("Cook's distances are drawn from the fit's cooks.distance() method", {
  skip_if(is.null(utils::getS3method("cooks.distance", "velmar_glm", optional = TRUE)),
          "no cooks.distance() method for the regressions")
  fit <- cmp_glm(f_quine, data = quine)
  cd <- stats::cooks.distance(fit)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, which = 5))
  expect_equal(graphics::par("usr")[4], 1.04 * max(cd, na.rm = TRUE), tolerance = 1e-10)
})

test_that("without a cooks.distance() method the Cook's panel says so", {
  skip_if(!is.null(utils::getS3method("cooks.distance", "velmar_glm", optional = TRUE)),
          "the regressions have a cooks.distance() method")
  fit <- cmp_glm(Days ~ Sex, data = quine)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, which = 5), "Cook's distances are not available")
})
