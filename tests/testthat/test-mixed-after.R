# What users of lme4 and glmmTMB ask of a mixed fit after it, against
# lme4's and glmmTMB's same methods: simulate's new random effects,
# per-group coef, sigma, predict's standard errors and probabilities, the
# data-frame layouts, refit and the bootstrap, observation-level effects.

skip_if_not_installed("lme4")
skip_if_not_installed("Matrix")

# the small fixture of helper-mixed.R
after_data <- mixed_fixture()

# glmmTMB's compois fit to its Owls data (half a minute), made once
owls_formula <- SiblingNegotiation ~ FoodTreatment * SexParent + offset(log(BroodSize)) + (1 | Nest)
owls_tmb <- local({
  fit <- NULL
  function() {
    if (is.null(fit))
      fit <<- glmmTMB::glmmTMB(owls_formula, data = glmmTMB::Owls, family = glmmTMB::compois)
    fit
  }
})

tight_glmer <- function(f, data)
  lme4::glmer(f, data = data, family = poisson,
              control = lme4::glmerControl(tolPwrss = 1e-14, optimizer = "bobyqa",
                                           optCtrl = list(rhoend = 1e-10)))

test_that("simulate draws new random effects by default; re.form = NULL or use.u conditions on the modes", {
  skip_if_not_installed("glmmTMB")
  owls <- glmmTMB::Owls
  m <- cmp_glm(owls_formula, data = owls)
  tmb <- owls_tmb()
  # the variance of the total count under glmmTMB's fitted model, by
  # quadrature over each nest's effect: E_b[sum Var(Y | b)] + sum over nests
  # Var_b(sum E[Y | b]), the law's moments at glmmTMB's means and nu
  eta <- predict(tmb, re.form = NA)
  sd_b <- attr(glmmTMB::VarCorr(tmb)$cond$Nest, "stddev")
  z <- seq(-7, 7, length.out = 141)
  w <- dnorm(z) / sum(dnorm(z))
  M <- V <- matrix(0, length(eta), length(z))
  for (k in seq_along(z)) {
    p <- m$family$par(cbind(eta + sd_b * z[k], log(1 / sigma(tmb))))
    M[, k] <- p$mean
    V[, k] <- p$var
  }
  S <- rowsum(M, owls$Nest)
  v_tmb <- sum(V %*% w) + sum(S^2 %*% w - (S %*% w)^2)
  s <- simulate(m, nsim = 3000, seed = 1)
  expect_equal(var(colSums(s)), v_tmb, tolerance = 0.1)
  # the default is re.form = NA (and ~ 0)
  expect_identical(simulate(m, nsim = 3, seed = 4), simulate(m, nsim = 3, seed = 4, re.form = NA))
  expect_identical(simulate(m, nsim = 3, seed = 4), simulate(m, nsim = 3, seed = 4, re.form = ~ 0))
  # conditional on the modes: the totals' variance is the law's sum of
  # variances at the conditional means
  sc <- simulate(m, nsim = 2000, seed = 2, re.form = NULL)
  expect_equal(var(colSums(sc)), sum(m$par$var), tolerance = 0.1)
  expect_identical(simulate(m, nsim = 3, seed = 5, use.u = TRUE), simulate(m, nsim = 3, seed = 5, re.form = NULL))
  expect_identical(simulate(m, nsim = 3, seed = 5, re.form = ~ .), simulate(m, nsim = 3, seed = 5, re.form = NULL))
  expect_error(simulate(m, use.u = TRUE, re.form = NA), "not both")
})

test_that("coef gives lme4's per-group coefficients; the other methods keep the fixed effects", {
  f <- y ~ x + (1 + x | g) + (1 | h)
  m <- cmp_glm(f, data = after_data, nu = 1)
  g <- tight_glmer(f, after_data)
  cm <- coef(m)
  expect_s3_class(cm, "coef.mer")
  expect_equal(unclass(cm), unclass(coef(g)), tolerance = 1e-5)
  cf <- lme4::fixef(m)
  expect_equal(summary(m)$coefficients[, "Estimate"], cf)
  expect_equal(rownames(vcov(m)), names(cf))
  expect_equal(unname(rowMeans(confint(m)[names(cf), ])), unname(cf), tolerance = 1e-12)
  skip_if_not_installed("lmtest")
  ct <- lmtest::coeftest(m)
  expect_equal(ct[, 1], cf)
  expect_equal(ct[, 2], sqrt(diag(vcov(m))))
  skip_if_not_installed("emmeans")
  em <- summary(emmeans::emmeans(m, ~ 1, at = list(x = 0)))
  expect_equal(em$emmean, unname(cf[1]), tolerance = 1e-10)
})

test_that("sigma is glmmTMB's dispersion: 1/nu for the CMP law, the NB1 dispersion for the compound law", {
  m1 <- cmp_glm(y ~ x + (1 | g), data = after_data, nu = 1)
  expect_identical(sigma(m1), sigma(tight_glmer(y ~ x + (1 | g), after_data)))
  expect_true(is.na(sigma(cmp_glm(y ~ x + (1 | g), nu = ~ x, data = after_data))))
  skip_if_not_installed("glmmTMB")
  expect_equal(sigma(cmp_glm(owls_formula, data = glmmTMB::Owls)), sigma(owls_tmb()), tolerance = 1e-4)
  mg <- suppressWarnings(gpp_glm(y ~ x + (1 | g), data = after_data, shape = 0))
  tmb <- glmmTMB::glmmTMB(y ~ x + (1 | g), data = after_data, family = glmmTMB::nbinom1)
  expect_equal(sigma(mg), sigma(tmb), tolerance = 1e-4)
})

test_that("predict's standard errors are glmmTMB's, with and without the random effects", {
  skip_if_not_installed("glmmTMB")
  nd <- after_data[c(1, 50, 100, 239), ]
  # one term, a term with a slope, crossed and nested terms: the cross terms
  # between terms come from the inverse Hessian's columns
  for (f in list(y ~ x + (1 | g), y ~ x + (1 + x | g), y ~ x + (1 | g) + (1 | h),
                 y ~ x + (1 + x | g) + (1 | h), y ~ x + (1 | h/g))) {
    m <- cmp_glm(f, data = after_data, nu = 1)
    tmb <- glmmTMB::glmmTMB(f, data = after_data, family = poisson)
    for (rf in list(NULL, NA)) {
      pm <- predict(m, se.fit = TRUE, re.form = rf)
      pt <- predict(tmb, se.fit = TRUE, re.form = rf)
      expect_equal(unname(pm$fit), unname(pt$fit), tolerance = 1e-5)
      expect_equal(unname(pm$se.fit), unname(pt$se.fit), tolerance = 1e-4)
    }
    pm <- predict(m, newdata = nd, se.fit = TRUE)
    pt <- predict(tmb, newdata = nd, se.fit = TRUE)
    expect_equal(unname(pm$se.fit), unname(pt$se.fit), tolerance = 1e-4)
    # the response's standard errors on the response scale, as glmmTMB's
    expect_equal(unname(predict(m, type = "response", se.fit = TRUE)$se.fit),
                 unname(predict(tmb, type = "response", se.fit = TRUE)$se.fit), tolerance = 1e-4)
  }
  # the CMP law with nu free, beside glmmTMB's compois (its standard errors
  # take a minute: those of the fixed part)
  pm <- predict(cmp_glm(owls_formula, data = glmmTMB::Owls), se.fit = TRUE, re.form = NA)
  pt <- predict(owls_tmb(), se.fit = TRUE, re.form = NA)
  expect_equal(unname(pm$se.fit), unname(pt$se.fit), tolerance = 1e-4)
  # a new level has no conditional variance: the fixed part's error
  nd2 <- data.frame(x = 0.3, g = "new")
  m <- cmp_glm(y ~ x + (1 | g), data = after_data, nu = 1)
  expect_equal(predict(m, newdata = nd2, se.fit = TRUE, allow.new.levels = TRUE)$se.fit,
               predict(m, newdata = nd2, se.fit = TRUE, re.form = NA)$se.fit)
  expect_error(predict(m, type = "prob", se.fit = TRUE), "prob")
})

test_that("predict(type = \"prob\") gives the law's probabilities at the conditional means", {
  m <- cmp_glm(y ~ x + (1 | g), data = after_data, nu = 1)
  pr <- predict(m, type = "prob")
  k <- 0:max(after_data$y)
  expect_equal(dim(pr), c(nrow(after_data), length(k)))
  expect_equal(unname(pr), outer(unname(fitted(m)), k, function(mu, j) dpois(j, mu)),
               tolerance = 1e-10)
  p0 <- predict(m, type = "prob", re.form = NA)
  expect_equal(unname(p0[, 1]), dpois(0, exp(unname(predict(m, re.form = NA)))), tolerance = 1e-10)
  pn <- predict(m, type = "prob", newdata = after_data[5:6, ])
  expect_equal(unname(pn), unname(pr[5:6, ]), tolerance = 1e-10)
})

test_that("as.data.frame of ranef and VarCorr are lme4's layouts", {
  f <- y ~ x + (1 + x | g) + (1 | h)
  m <- cmp_glm(f, data = after_data, nu = 1)
  g <- tight_glmer(f, after_data)
  expect_equal(as.data.frame(lme4::ranef(m)), as.data.frame(lme4::ranef(g)), tolerance = 1e-5)
  expect_equal(as.data.frame(lme4::VarCorr(m)), as.data.frame(lme4::VarCorr(g)), tolerance = 1e-5)
})

test_that("refit fits a new response; bootMer and velmar_bootstrap run the parametric bootstrap", {
  m <- cmp_glm(y ~ x + (1 | g), data = after_data, nu = 1)
  s <- simulate(m, nsim = 1, seed = 3)
  d2 <- after_data
  d2$y <- s$sim_1
  r <- lme4::refit(m, s)
  expect_equal(lme4::fixef(r), lme4::fixef(cmp_glm(y ~ x + (1 | g), data = d2, nu = 1)))
  expect_equal(lme4::fixef(lme4::refit(m, s$sim_1)), lme4::fixef(r))
  expect_error(lme4::refit(m, 1:3), "3 values")
  bm <- lme4::bootMer(m, lme4::fixef, nsim = 3, seed = 2)
  vb <- velmar_bootstrap(m, lme4::fixef, nsim = 3, seed = 2)
  expect_s3_class(vb, "bootMer")
  expect_equal(vb$t0, lme4::fixef(m))
  expect_equal(vb$t, bm$t)
  # each row is the refit of one simulated response
  set.seed(2)
  ss <- simulate(m, nsim = 3)
  expect_equal(vb$t[3, ], lme4::fixef(lme4::refit(m, ss[[3]])))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # the workers find the package where this session does
  parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths())
  expect_identical(velmar_bootstrap(m, lme4::fixef, nsim = 3, seed = 2, cluster = cl)$t, vb$t)
})

test_that("observation-level random effects are fitted as glmer fits them", {
  skip_if_not_installed("MASS")
  epil <- MASS::epil
  epil$obs <- factor(seq_len(nrow(epil)))
  epil$lbase <- log(epil$base / 4)
  epil$lage <- log(epil$age)
  f <- y ~ trt + lbase + lage + V4 + (1 | subject) + (1 | obs)
  g <- suppressWarnings(lme4::glmer(f, data = epil, family = poisson))
  expect_silent(m <- cmp_glm(f, data = epil, nu = 1))
  expect_gt(m$loglik, as.numeric(logLik(g)) - 1e-6)
  expect_equal(unname(m$re_theta), unname(lme4::getME(g, "theta")), tolerance = 1e-2)
  # beside the compound law's free shape and scale the variance is not
  # determined: a warning
  msgs <- character(0)
  withCallingHandlers(gpp_glm(f, data = epil), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("'obs' has as many levels as observations \\(236\\).*poorly determined", msgs)))
})
