# Conway-Maxwell-Poisson regression: Poisson regression at nu = 1, the two
# parameterisations, the reported figures against the law recomputed from the
# fitted parameters, glm's naming and aliasing, weights and offsets, errors,
# the methods, and glmmTMB's compois fits as a peer.

quine <- MASS::quine
f_quine <- Days ~ Eth + Sex + Age + Lrn

# The law by direct summation in log space, independent of the package.
cmp_direct <- function(lambda, nu, kmax = 20000) {
  k <- 0:kmax
  t(mapply(function(l, n) {
    lt <- k * log(l) - n * lgamma(k + 1)
    m <- max(lt)
    p <- exp(lt - m)
    s <- sum(p)
    mean <- sum(k * p) / s
    c(log_z = m + log(s), mean = mean)
  }, lambda, nu))
}

test_that("with nu fixed at 1 the fit is glm's Poisson regression", {
  # glm's own convergence tightened, so that its covariance is at its optimum
  po <- glm(f_quine, family = poisson, data = quine,
            control = glm.control(epsilon = 1e-14, maxit = 100))
  for (param in c("mean", "rate")) {
    fit <- cmp_glm(f_quine, data = quine, nu = ~ 0, param = param)
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(po), tolerance = 1e-9)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(po)), tolerance = 1e-10)
    expect_equal(attr(logLik(fit), "df"), attr(logLik(po), "df"))
    expect_equal(vcov(fit), vcov(po), tolerance = 1e-6)
    expect_equal(fitted(fit), fitted(po), tolerance = 1e-9)
    expect_equal(AIC(fit), AIC(po), tolerance = 1e-10)
  }
  # a fixed nu other than 1 through an offset of the nu model
  fit2 <- cmp_glm(f_quine, data = quine, nu = ~ 0 + offset(rep(log(0.5), 146)))
  expect_equal(unname(fit2$nu), rep(0.5, 146))
})

test_that("Poisson counts give nu near 1 and glm's coefficients", {
  set.seed(11)
  n <- 4000
  d <- data.frame(x = runif(n), g = factor(sample(letters[1:3], n, TRUE)))
  d$y <- rpois(n, exp(0.5 + d$x - 0.3 * (d$g == "b")))
  fit <- cmp_glm(y ~ x + g, data = d)
  po <- glm(y ~ x + g, family = poisson, data = d)
  se_nu <- sqrt(vcov(fit)["nu:(Intercept)", "nu:(Intercept)"])
  expect_lt(abs(coef(fit)[["nu:(Intercept)"]]), 4 * se_nu)
  expect_equal(coef(fit)[1:4], coef(po), tolerance = 0.02)
  expect_gte(as.numeric(logLik(fit)), as.numeric(logLik(po)) - 1e-9)
})

test_that("mean and rate parameterisations reach the same maximum where they are the same model", {
  # a one-way layout: a free mean or a free rate per group, one nu
  for (f in list(Days ~ Age, Days ~ 1)) {
    fm <- cmp_glm(f, data = quine, param = "mean")
    fr <- cmp_glm(f, data = quine, param = "rate")
    expect_true(fm$converged && fr$converged)
    expect_lt(abs(fm$loglik - fr$loglik), 1e-8)
    expect_equal(coef(fm)[["nu:(Intercept)"]], coef(fr)[["nu:(Intercept)"]], tolerance = 1e-6)
    expect_equal(fitted(fm), fitted(fr), tolerance = 1e-6)
  }
})

test_that("the reported log-likelihood and means are those of the fitted laws", {
  for (param in c("mean", "rate")) {
    fit <- cmp_glm(f_quine, data = quine, nu = ~ Eth, param = param)
    expect_length(fit$lambda, nrow(quine))
    expect_length(fit$nu, nrow(quine))
    expect_lt(abs(sum(dcmp(quine$Days, fit$lambda, fit$nu, log = TRUE)) - fit$loglik), 1e-6)
    dd <- cmp_direct(fit$lambda, fit$nu)
    lp <- quine$Days * log(fit$lambda) - fit$nu * lgamma(quine$Days + 1) - dd[, "log_z"]
    expect_lt(abs(sum(lp) - fit$loglik), 1e-8)
    expect_lt(max(abs(fitted(fit) - dd[, "mean"])), 1e-8)
    if (exists("cmp_mean", envir = asNamespace("velmar")))
      expect_lt(max(abs(fitted(fit) -
                        get("cmp_mean", asNamespace("velmar"))(fit$lambda, fit$nu))), 1e-8)
    # the gradient at the reported optimum is zero in standard-error units
    expect_lt(max(abs(fit$gradient) * sqrt(diag(vcov(fit)))), 1e-6)
  }
})

test_that("coefficients are named as glm names them; aliased ones are NA", {
  fit <- cmp_glm(f_quine, data = quine, nu = ~ Sex)
  po <- glm(f_quine, family = poisson, data = quine)
  expect_identical(names(coef(fit)), c(names(coef(po)), "nu:(Intercept)", "nu:SexM"))
  q2 <- quine
  q2$Eth2 <- q2$Eth
  q2$half <- as.numeric(q2$Sex == "M") / 2
  fa <- cmp_glm(Days ~ Eth + Sex + Eth2 + half + Age, data = q2, nu = ~ Sex + half)
  pa <- glm(Days ~ Eth + Sex + Eth2 + half + Age, family = poisson, data = q2)
  expect_identical(names(coef(fa))[1:length(coef(pa))], names(coef(pa)))
  expect_identical(is.na(coef(fa))[1:length(coef(pa))], is.na(coef(pa)))
  expect_true(is.na(coef(fa)[["nu:half"]]))
  expect_equal(fa$rank, sum(!is.na(coef(fa))))
  # the same fit as without the aliased columns
  fb <- cmp_glm(Days ~ Eth + Sex + Age, data = q2, nu = ~ Sex)
  expect_equal(fa$loglik, fb$loglik, tolerance = 1e-10)
  expect_equal(unname(coef(fa)[!is.na(coef(fa))]), unname(coef(fb)), tolerance = 1e-7)
  expect_true(all(is.na(vcov(fa)["Eth2N", ])))
  expect_equal(dim(vcov(fa, complete = FALSE)), c(fa$rank, fa$rank))
  expect_output(print(summary(fa)), "not defined because of singularities")
})

test_that("frequency weights count observations; offsets enter the mean model", {
  set.seed(3)
  q <- quine
  q$w <- sample(0:3, nrow(q), replace = TRUE)
  fw <- cmp_glm(f_quine, data = q, weights = w)
  rep_rows <- q[rep(seq_len(nrow(q)), q$w), ]
  fr <- cmp_glm(f_quine, data = rep_rows)
  expect_equal(fw$loglik, fr$loglik, tolerance = 1e-9)
  expect_equal(coef(fw), coef(fr), tolerance = 1e-7)
  expect_equal(vcov(fw), vcov(fr), tolerance = 1e-6)
  expect_equal(nobs(fw), sum(q$w > 0))

  q$t <- seq(1, 2, length.out = nrow(q))
  fo1 <- cmp_glm(Days ~ Eth + Sex + offset(log(t)), data = q)
  fo2 <- cmp_glm(Days ~ Eth + Sex, data = q, offset = log(t))
  expect_equal(coef(fo1), coef(fo2), tolerance = 1e-10)
  expect_equal(unname(fitted(fo1)),
               unname(exp(model.matrix(~ Eth + Sex, q) %*% coef(fo1)[1:3] + log(q$t))[, 1]),
               tolerance = 1e-10)
  expect_equal(predict(fo1, newdata = q[1:5, ], type = "response"), fitted(fo1)[1:5],
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(predict(fo2, newdata = q[1:5, ], type = "response"), fitted(fo2)[1:5],
               tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("subset and na.action work as in glm", {
  fs <- cmp_glm(f_quine, data = quine, subset = Age != "F3")
  fd <- cmp_glm(f_quine, data = droplevels(quine[quine$Age != "F3", ]))
  expect_equal(coef(fs), coef(fd), tolerance = 1e-10)
  expect_equal(nobs(fs), sum(quine$Age != "F3"))
  q <- quine
  q$Days[c(2, 7)] <- NA
  fe <- cmp_glm(f_quine, data = q, na.action = na.exclude)
  expect_length(fitted(fe), nrow(q))
  expect_true(all(is.na(fitted(fe)[c(2, 7)])))
  expect_length(residuals(fe, "pearson"), nrow(q))
  expect_equal(nobs(fe), nrow(q) - 2)
})

test_that("malformed calls end in errors that name the problem", {
  q <- quine
  bad <- list(
    list(function(d) { d$Days[3] <- -1; d }, "negative counts"),
    list(function(d) { d$Days[3] <- 2.5; d }, "non-integer counts"),
    list(function(d) { d$Days[3] <- Inf; d }, "infinite counts")
  )
  for (b in bad)
    expect_error(cmp_glm(f_quine, data = b[[1]](q)), b[[2]])
  qn <- q
  qn$Days[5] <- NA
  expect_error(cmp_glm(f_quine, data = qn, na.action = na.pass), "missing count")
  expect_error(cmp_glm(f_quine, data = qn, na.action = na.fail), "missing values")
  # the default drops the row, as glm does
  expect_equal(nobs(cmp_glm(f_quine, data = qn)), 145)
  expect_error(cmp_glm(f_quine, data = q, nu = ~ nosuchvar), "nosuchvar")
  expect_error(cmp_glm(f_quine, data = q, nu = Sex ~ Eth), "one-sided formula")
  expect_error(cmp_glm(f_quine, data = q, nu = "Eth"), "one-sided formula")
  expect_error(cmp_glm(f_quine, data = q, weights = rep(1, 10)), "'weights'")
  expect_error(cmp_glm(f_quine, data = q, weights = rep(-1, 146)), "non-negative")
  expect_error(cmp_glm(~ Eth, data = q), "two-sided")
  expect_error(cmp_glm(Eth ~ Sex, data = q), "numeric counts")
  expect_error(cmp_glm(f_quine, data = q, control = list(tolerance = 1)), "unknown 'control'")
  expect_error(cmp_glm(f_quine, data = q, start = c(1, 2)), "'start'")
  expect_error(cmp_glm(f_quine, data = q, param = "log"), "should be one of")
  # all-zero counts (where the weights are positive) have no maximum, for
  # every law, as for the fits of a sample
  z <- data.frame(y = c(0, 0, 0, 4), x = 1:4)
  for (fit in list(cmp_glm, gpp_glm))
    expect_error(fit(y ~ x, data = z, weights = c(1, 1, 1, 0)), "all counts are 0")
})

test_that("a fit at the boundary warns and says so", {
  # counts on two adjacent values, or on one: the likelihood rises towards
  # nu = infinity
  for (y in list(rep(c(4, 5), 20), c(rep(0, 30), 1), rep(3, 30))) {
    d <- data.frame(y = y)
    for (param in c("mean", "rate")) {
      # (or on its way there when the iteration limit stops it, which it says)
      expect_warning(fit <- cmp_glm(y ~ 1, data = d, param = param), "boundary|iteration limit")
      expect_true(fit$boundary || (!fit$converged && fit$iterations == 100L))
      expect_gt(coef(fit)[["nu:(Intercept)"]], 3)
    }
  }
  # an interior optimum is not flagged
  set.seed(1)
  fit <- cmp_glm(y ~ 1, data = data.frame(y = rbinom(50, 10, 0.5)))
  expect_false(fit$boundary)
  expect_true(fit$converged)
})

test_that("the methods return what their generics promise", {
  fit <- cmp_glm(f_quine, data = quine, nu = ~ Sex)
  n <- nrow(quine)
  p <- length(coef(fit))
  expect_s3_class(fit, c("cmp_glm", "velmar_glm"))
  expect_output(print(fit), "Conway-Maxwell-Poisson")
  s <- summary(fit)
  expect_equal(dim(s$coefficients$mean), c(7L, 4L))
  expect_equal(dim(s$coefficients$nu), c(2L, 4L))
  expect_equal(s$coefficients$mean[, 2], sqrt(diag(vcov(fit)))[1:7], ignore_attr = TRUE)
  expect_output(print(s), "AIC")
  expect_equal(dim(vcov(fit)), c(p, p))
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
  expect_equal(nobs(fit), n)
  expect_equal(df.residual(fit), n - p)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * p)
  expect_equal(BIC(fit), -2 * fit$loglik + log(n) * p)
  expect_length(fitted(fit), n)
  for (type in c("response", "pearson", "quantile"))
    expect_length(residuals(fit, type = type), n)
  expect_equal(residuals(fit), quine$Days - fitted(fit), ignore_attr = TRUE)
  expect_equal(residuals(fit, "pearson"),
               (quine$Days - fitted(fit)) / sqrt(fit$par$var), ignore_attr = TRUE)
  # predictions at the data reproduce the fit
  expect_equal(predict(fit), fit$linear.predictors[, 1])
  expect_equal(predict(fit, newdata = quine, type = "response"), fitted(fit),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(predict(fit, newdata = quine[1:4, ], type = "lambda"), fit$lambda[1:4],
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(predict(fit, newdata = quine[1:4, ], type = "nu"), fit$nu[1:4],
               ignore_attr = TRUE)
  pr <- predict(fit, newdata = quine[1:4, ], se.fit = TRUE)
  X <- model.matrix(~ Eth + Sex + Age + Lrn, quine[1:4, ])
  expect_equal(pr$se.fit, sqrt(rowSums((X %*% vcov(fit)[1:7, 1:7]) * X)),
               tolerance = 1e-10, ignore_attr = TRUE)
  pn <- predict(fit, newdata = quine[1:4, ], type = "nu", se.fit = TRUE)
  expect_true(all(pn$se.fit > 0))
  # a factor level unseen in the data is an error, as in predict.glm
  nd <- quine[1:2, ]
  nd$Eth <- factor(c("A", "Z"))
  expect_error(predict(fit, newdata = nd))
  sim <- simulate(fit, nsim = 3, seed = 42)
  expect_equal(dim(sim), c(n, 3L))
  expect_identical(simulate(fit, nsim = 3, seed = 42), sim)
  expect_true(all(sim >= 0 & sim == floor(sim)))
  ci <- confint(fit, method = "wald")
  expect_equal(dim(ci), c(p, 2L))
  expect_equal(unname(ci[, 1]), unname(coef(fit) - qnorm(0.975) * sqrt(diag(vcov(fit)))))
  expect_s3_class(model.frame(fit), "data.frame")
  expect_equal(nrow(model.frame(fit)), n)
  expect_identical(formula(fit), f_quine)
  expect_identical(attr(terms(fit), "term.labels"), c("Eth", "Sex", "Age", "Lrn"))
  expect_identical(attr(terms(fit, "nu"), "term.labels"), "Sex")
  fit0 <- cmp_glm(Days ~ Eth + Sex + Age, data = quine, nu = ~ Sex)
  a <- anova(fit0, fit)
  expect_s3_class(a, "anova")
  expect_equal(a[2, "Df"], 1)
  expect_equal(a[2, "LR stat"], 2 * (fit$loglik - fit0$loglik))
  expect_equal(a[2, "Pr(>Chi)"], pchisq(2 * (fit$loglik - fit0$loglik), 1, lower.tail = FALSE))
  # one fit: the sequential table of its mean model's terms
  expect_identical(rownames(anova(fit)), c("NULL", "Eth", "Sex", "Age", "Lrn"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  rg <- plot(fit)
  expect_equal(rg$count, 0:max(quine$Days))
  expect_equal(sum(rg$observed), n)
  # the law's mass up to the largest count observed
  expect_lte(sum(rg$expected), n)
  expect_gt(sum(rg$expected), 0.98 * n)
})

test_that("randomized quantile residuals are standard normal under the model", {
  set.seed(5)
  fit <- cmp_glm(f_quine, data = quine)
  yy <- simulate(fit, seed = 9)[[1]]
  q <- quine
  q$Days <- yy
  f2 <- cmp_glm(f_quine, data = q)
  r <- residuals(f2, type = "quantile")
  expect_gt(shapiro.test(r)$p.value, 0.001)
  expect_lt(abs(mean(r)), 0.3)
})

test_that("tidy and glance", {
  skip_if_not_installed("generics")
  fit <- cmp_glm(f_quine, data = quine)
  td <- generics::tidy(fit, conf.int = TRUE)
  expect_equal(nrow(td), length(coef(fit)))
  expect_identical(td$term, names(coef(fit)))
  expect_identical(unique(td$component), c("mean", "nu"))
  expect_true(all(c("estimate", "std.error", "statistic", "p.value", "conf.low",
                    "conf.high") %in% names(td)))
  gl <- generics::glance(fit)
  expect_equal(nrow(gl), 1L)
  expect_equal(gl$AIC, AIC(fit))
  expect_equal(gl$logLik, fit$loglik)
})

test_that("the fits agree with glmmTMB's compois on MASS::quine", {
  skip_if_not_installed("glmmTMB")
  fit <- cmp_glm(f_quine, data = quine)
  tmb <- suppressWarnings(glmmTMB::glmmTMB(f_quine, data = quine, family = glmmTMB::compois))
  expect_gte(fit$loglik, as.numeric(logLik(tmb)) - 1e-6)
  expect_lt(max(abs(coef(fit)[1:7] - glmmTMB::fixef(tmb)$cond)), 1e-3)
  # glmmTMB's dispersion parameter is 1 / nu
  expect_equal(unname(exp(-coef(fit)[["nu:(Intercept)"]])), unname(sigma(tmb)),
               tolerance = 1e-3)
  se_tmb <- sqrt(diag(vcov(tmb)$cond))
  expect_equal(sqrt(diag(vcov(fit)))[1:7], se_tmb, tolerance = 0.01)
})

test_that("predict at new data rebuilds data-dependent terms from the fitted bases", {
  # poly(), ns() and scale() fitted to all the rows; a few rows alone have
  # other bases, centres and scales, which must not be refitted to them
  fits <- list(
    cmp_glm(Days ~ poly(as.numeric(Age), 2) + Sex, data = quine),
    cmp_glm(Days ~ scale(as.numeric(Age)) + Eth, data = quine, nu = ~ poly(as.numeric(Lrn), 1)),
    cmp_glm(Days ~ splines::ns(as.numeric(Age), 3) + Eth, data = quine, param = "rate"))
  for (fit in fits) {
    nd <- quine[c(1, 50, 100, 140), ]
    for (type in c("link", "response", "nu", "lambda"))
      expect_equal(unname(predict(fit, newdata = nd, type = type)),
                   unname(predict(fit, type = type)[c(1, 50, 100, 140)]), tolerance = 1e-10)
  }
})

test_that("zeros that separate the mean model give a warning", {
  set.seed(1)
  d <- data.frame(g = factor(rep(1:3, each = 20)), y = c(rpois(20, 3), rpois(20, 5), rep(0, 20)))
  expect_warning(fit <- cmp_glm(y ~ g, data = d), "separate the mean model")
  expect_true(fit$boundary)
  expect_lt(coef(fit)[["g3"]], -15)
  # the same counts without the all-zero level are an ordinary fit
  expect_no_warning(fit <- cmp_glm(y ~ g, data = d[1:40, ]))
  expect_false(fit$boundary)
})

test_that("control values, covariates and counts out of range are errors in the package's words", {
  for (ctl in list(list(maxit = Inf), list(maxit = NA), list(maxit = 1e300), list(maxit = 2.5),
                   list(max_halving = -Inf), list(max_halving = 0)))
    expect_error(cmp_glm(f_quine, data = quine, control = ctl), "whole number from 1 to")
  expect_error(cmp_glm(f_quine, data = quine, control = list(tol = Inf)), "positive finite")
  d <- data.frame(y = c(0, 1, 3, 2, 5), x = c(Inf, 1, 2, 3, 4))
  expect_error(cmp_glm(y ~ x, data = d), "mean model has values that are not finite .*'x'")
  expect_error(cmp_glm(y ~ 1, data = d, nu = ~ x), "nu model has values that are not finite")
  d$x[1] <- 0
  d$y[1] <- 1e300
  expect_error(cmp_glm(y ~ x, data = d), "counts above 9007199254740992")
})
