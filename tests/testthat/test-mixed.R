# Mixed count models: lme4's Poisson fits at nu = 1 (Laplace and adaptive
# quadrature), glmmTMB's compois fit pinned, the reported log-likelihood
# against the Laplace approximation recomputed here with dense matrices and
# base R's series, the methods and the errors.

skip_if_not_installed("lme4")
skip_if_not_installed("Matrix")
grouse <- lme4::grouseticks

# the small fixture of helper-mixed.R
mix_data <- mixed_fixture()

# The Laplace approximation from the fit's own parameters and modes, with
# dense matrices: L = sum l_i - |u|^2 / 2 - log det(I + Lambda' Z' W Z Lambda) / 2
# for the rows' log-densities l and W = -d2l/deta^2 given here.
laplace_dense <- function(fit, l, W) {
  rt <- fit$reTrms
  Zt <- as.matrix(rt$Zt)
  Lt <- as.matrix(rt$Lambdat)
  Lt[Lt != 0] <- 0
  Lt_s <- rt$Lambdat
  Lt_s@x <- fit$re_theta[rt$Lind]
  Lt <- as.matrix(Lt_s)
  A <- t(Zt) %*% t(Lt)
  H <- diag(nrow(Zt)) + t(A) %*% (W * A)
  sum(l) - sum(fit$re_u^2) / 2 - as.numeric(determinant(H, logarithm = TRUE)$modulus) / 2
}

# lme4's PIRLS stops once the penalised deviance changes by less than
# tolPwrss relative to itself and keeps the Cholesky factor of the last but
# one iterate: its log determinant is that of weights one step (of order
# sqrt(tolPwrss * deviance)) from the mode.  At lme4's default and at 1e-12
# that leaves its Laplace value 1e-6 to 1e-5 below the one at the mode, so
# the comparisons run glmer with tolPwrss = 1e-14 (1e-15 makes PIRLS fail
# to reduce the deviance), where the last step is small enough on most fits;
# and glmer_laplace() gives lme4's value with lme4's own factor refreshed at
# the weights of its final modes, which is the Laplace approximation at
# lme4's estimates on every fit.
glmer_ctl <- function() lme4::glmerControl(tolPwrss = 1e-14)
glmer_laplace <- function(g) {
  pp <- g@pp$copy()
  pp$updateXwts(g@resp$sqrtWrkWt())
  pp$updateDecomp()
  as.numeric(logLik(g)) + (g@pp$ldL2() - pp$ldL2()) / 2
}

test_that("with nu = 1 the fit is lme4's Poisson GLMM (Laplace and nAGQ = 10)", {
  ctl <- glmer_ctl()
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  m1 <- cmp_glm(count ~ spp + mined + (1 | site), data = sal, nu = 1)
  g1 <- lme4::glmer(count ~ spp + mined + (1 | site), data = sal, family = poisson, control = ctl)
  expect_true(m1$converged)
  expect_lt(abs(as.numeric(logLik(m1)) - as.numeric(logLik(g1))), 1e-6)
  expect_lt(abs(as.numeric(logLik(m1)) - glmer_laplace(g1)), 1e-6)
  expect_equal(unname(lme4::fixef(m1)), unname(lme4::fixef(g1)), tolerance = 1e-4)
  expect_equal(attr(logLik(m1), "df"), attr(logLik(g1), "df"))
  # small groups, where lme4's lagged factor matters most
  m0 <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = grouse, nu = 1)
  g0 <- lme4::glmer(TICKS ~ YEAR + (1 | BROOD), data = grouse, family = poisson, control = ctl)
  expect_lt(abs(as.numeric(logLik(m0)) - as.numeric(logLik(g0))), 1e-6)
  expect_lt(abs(as.numeric(logLik(m0)) - glmer_laplace(g0)), 1e-6)
  expect_equal(unname(m0$re_theta), unname(lme4::getME(g0, "theta")), tolerance = 1e-4)
  m10 <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = grouse, nu = 1, nAGQ = 10)
  g10 <- lme4::glmer(TICKS ~ YEAR + (1 | BROOD), data = grouse, family = poisson, nAGQ = 10,
                     control = ctl)
  # lme4's log-likelihood with nAGQ > 1 is relative to the saturated model
  # (from its deviance residuals): the saturated log-likelihood added back
  sat <- sum(dpois(grouse$TICKS, grouse$TICKS, log = TRUE))
  expect_lt(abs(as.numeric(logLik(m10)) - (as.numeric(logLik(g10)) + sat)), 1e-6)
  expect_equal(m10$nAGQ, 10L)
  # a vector-valued term and crossed terms, Laplace
  m2 <- cmp_glm(y ~ x + (1 + x | g), data = mix_data, nu = 1)
  g2 <- lme4::glmer(y ~ x + (1 + x | g), data = mix_data, family = poisson, control = ctl)
  expect_lt(abs(as.numeric(logLik(m2)) - as.numeric(logLik(g2))), 1e-6)
  expect_lt(abs(as.numeric(logLik(m2)) - glmer_laplace(g2)), 1e-6)
  # the benchmark's crossed model
  m4 <- cmp_glm(TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION), data = grouse, nu = 1)
  g4 <- lme4::glmer(TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION), data = grouse,
                    family = poisson, control = ctl)
  expect_lt(abs(as.numeric(logLik(m4)) - as.numeric(logLik(g4))), 1e-6)
  expect_lt(abs(as.numeric(logLik(m4)) - glmer_laplace(g4)), 1e-6)
  # here lme4's last PIRLS step is still of order 1e-5 at tolPwrss = 1e-14:
  # its reported value is 1.2e-6 low, the refreshed one agrees
  m3 <- cmp_glm(TICKS ~ YEAR + (1 | BROOD) + (1 | LOCATION), data = grouse, nu = 1)
  g3 <- lme4::glmer(TICKS ~ YEAR + (1 | BROOD) + (1 | LOCATION), data = grouse,
                    family = poisson, control = ctl)
  d3 <- as.numeric(logLik(m3)) - as.numeric(logLik(g3))
  expect_true(d3 > -1e-8 && d3 < 1e-5)
  expect_lt(abs(as.numeric(logLik(m3)) - glmer_laplace(g3)), 1e-6)
  expect_equal(unname(m3$re_theta), unname(lme4::getME(g3, "theta")), tolerance = 1e-4)
})

test_that("the compois fit of glmmTMB is matched on Salamanders", {
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  m <- cmp_glm(count ~ spp + mined + (1 | site), data = sal)
  # glmmTMB 1.1.5, glmmTMB(count ~ spp + mined + (1 | site), family = compois,
  # data = Salamanders), run once (93 s here): logLik -826.2481365, site variance
  # 0.2965654, log nu = -4.44112 (glmmTMB reports -log nu as the dispersion)
  expect_true(m$converged)
  expect_gt(as.numeric(logLik(m)), -826.2481365 - 1e-5)
  expect_lt(as.numeric(logLik(m)), -826.2481365 + 1e-5)
  expect_equal(unname(lme4::VarCorr(m)$site[1, 1]), 0.2965654, tolerance = 1e-3)
})

test_that("the reported log-likelihood is the Laplace approximation at the fit's modes", {
  # nu = 1: Poisson log-densities, W = mu
  m <- cmp_glm(y ~ x + (1 + x | g), data = mix_data, nu = 1)
  mu <- fitted(m)
  expect_lt(abs(m$loglik - laplace_dense(m, dpois(mix_data$y, mu, log = TRUE), mu)), 1e-8)
  # the rate parameterisation with nu free: the log-density and W = Var[Y] by
  # the series of the law, summed here
  r <- cmp_glm(y ~ x + (1 | g), data = mix_data, param = "rate")
  lam <- r$lambda
  nu <- r$nu
  j <- 0:400
  terms <- outer(log(lam), j) - outer(nu, lgamma(j + 1))
  mx <- apply(terms, 1, max)
  p <- exp(terms - mx)
  logZ <- mx + log(rowSums(p))
  p <- p / rowSums(p)
  m1 <- drop(p %*% j)
  v <- drop(p %*% j^2) - m1^2
  l <- mix_data$y * log(lam) - nu * lgamma(mix_data$y + 1) - logZ
  expect_lt(abs(r$loglik - laplace_dense(r, l, v)), 1e-8)
})

test_that("with nu free, adaptive quadrature gives the marginal likelihood at the fit", {
  # 25 nodes against integrate() over each group's random intercept, the
  # law's log-densities from dcmp
  r <- cmp_glm(y ~ x + (1 | g), data = mix_data, param = "rate", nAGQ = 25)
  expect_true(r$converged)
  fe <- lme4::fixef(r)
  eta <- drop(model.matrix(~ x, mix_data) %*% fe[1:2])
  nu <- exp(fe[["nu:(Intercept)"]])
  th <- r$re_theta[[1]]
  total <- 0
  for (j in levels(mix_data$g)) {
    i <- mix_data$g == j
    lf <- function(b) vapply(b, function(bb)
      sum(dcmp(mix_data$y[i], exp(eta[i] + th * bb), nu, log = TRUE)), 0)
    c0 <- lf(0)
    total <- total + c0 + log(integrate(function(b) exp(lf(b) - c0) * dnorm(b), -Inf, Inf,
                                        rel.tol = 1e-12)$value)
  }
  expect_lt(abs(r$loglik - total), 1e-8)
})

test_that("the methods give lme4's shapes", {
  m <- cmp_glm(y ~ x + (1 + x | g) + (1 | h), data = mix_data)
  expect_s3_class(m, c("velmar_glmm", "cmp_glm", "velmar_glm"))
  re <- lme4::ranef(m)
  expect_named(re, c("g", "h"))
  expect_equal(dim(re$g), c(12L, 2L))
  expect_equal(dim(attr(re$g, "postVar")), c(2L, 2L, 12L))
  expect_equal(unname(lme4::ngrps(m)), c(12L, 4L))
  vc <- lme4::VarCorr(m)
  expect_equal(dim(vc$g), c(2L, 2L))
  expect_true(abs(attr(vc$g, "correlation")[1, 2]) <= 1)
  expect_equal(nobs(m), 240L)
  expect_equal(AIC(m), -2 * m$loglik + 2 * (length(lme4::fixef(m)) + 4))
  # population level and conditional predictions, at the data and new data
  p0 <- predict(m, re.form = NA)
  X <- model.matrix(~ x, mix_data)
  expect_equal(unname(p0), unname(drop(X %*% lme4::fixef(m)[1:2])), tolerance = 1e-12)
  expect_equal(unname(predict(m, newdata = mix_data)), unname(predict(m)), tolerance = 1e-10)
  nd <- data.frame(x = 0.5, g = factor("99"), h = factor("1"))
  expect_error(predict(m, newdata = nd), "allow.new.levels")
  expect_silent(predict(m, newdata = nd, allow.new.levels = TRUE))
  expect_output(print(m), "Random effects")
  expect_output(print(summary(m)), "Variance components")
  expect_true(inherits(formula(m), "formula") && length(lme4::findbars(formula(m))) == 2L)
  expect_equal(nrow(model.frame(m)), 240L)
  # independent terms: (x || g) is (1 | g) + (0 + x | g)
  mi <- cmp_glm(y ~ x + (x || g), data = mix_data, nu = 1)
  expect_length(mi$re_theta, 2L)
  # nested terms
  mn <- cmp_glm(TICKS ~ YEAR + (1 | LOCATION/BROOD), data = grouse, nu = 1)
  expect_length(mn$re_theta, 2L)
})

test_that("the compound law takes random-effect terms: shape = 0 is glmmTMB's nbinom1", {
  m <- gpp_glm(y ~ x + (1 | g), data = mix_data, shape = 0)
  expect_s3_class(m, c("velmar_glmm", "gpp_glm"))
  f <- gpp_glm(y ~ x, data = mix_data, shape = 0)
  expect_gt(m$loglik, f$loglik - 1e-6)
  skip_if_not_installed("glmmTMB")
  tmb <- glmmTMB::glmmTMB(y ~ x + (1 | g), data = mix_data, family = glmmTMB::nbinom1)
  expect_lt(abs(m$loglik - as.numeric(logLik(tmb))), 1e-6)
  expect_equal(unname(lme4::fixef(m)[1:2]), unname(glmmTMB::fixef(tmb)$cond), tolerance = 1e-4)
})

test_that("bad random-effect terms end in clear errors", {
  d <- mix_data
  d$one <- factor("a")
  expect_error(cmp_glm(y ~ x + (1 | one), data = d), "one|1 level")
  expect_error(cmp_glm(y ~ x + (1 | nowhere), data = d), "nowhere")
  expect_error(cmp_glm(y ~ x + (nowhere | g), data = d), "nowhere")
  expect_error(gpp_glm(y ~ x + (1 | nowhere), data = d), "nowhere")
  expect_error(cmp_glm(y ~ x + (1 | g) + (1 | h), data = d, nAGQ = 3), "single scalar")
  expect_error(gpp_glm(y ~ x + (x || g), data = d, nAGQ = 3), "single scalar")
  expect_error(cmp_glm(y ~ x + (1 + x | g), data = d, nAGQ = 5), "single scalar")
  expect_error(cmp_glm(y ~ x, data = d, nAGQ = 5), "random-effect terms")
  # missing grouping values are dropped by na.action
  d$g2 <- d$g
  d$g2[1:3] <- NA
  m <- cmp_glm(y ~ x + (1 | g2), data = d, nu = 1)
  expect_equal(nobs(m), nrow(d) - 3L)
  expect_equal(length(fitted(m)), nrow(d) - 3L)
  me <- cmp_glm(y ~ x + (1 | g2), data = d, nu = 1, na.action = na.exclude)
  expect_equal(me$loglik, m$loglik)
  expect_equal(length(fitted(me)), nrow(d))
  expect_true(all(is.na(predict(me)[1:3])))
  expect_error(cmp_glm(y ~ x + (1 | g2), data = d, nu = 1, na.action = na.fail), "missing")
  # a grouping factor left with one level once the missing rows are dropped
  d$g3 <- factor(ifelse(d$g == "1", "a", NA))
  expect_error(cmp_glm(y ~ x + (1 | g3), data = d), "1 level")
})

test_that("a variance estimated at 0 is warned as a singular fit and recorded", {
  # every group has the same counts: no between-group variation at all
  set.seed(3)
  y0 <- rpois(15, 3)
  d <- data.frame(y = rep(y0, 6), x = rep(rnorm(15), 6), g = gl(6, 15))
  expect_warning(m <- cmp_glm(y ~ x + (1 | g), data = d, nu = 1), "singular")
  expect_true(m$singular)
  expect_lt(unname(m$re_theta), 1e-4)
  # the fixed effects are then those of the Poisson regression
  expect_equal(unname(lme4::fixef(m)), unname(coef(glm(y ~ x, poisson, d))), tolerance = 1e-6)
})

test_that("predict, simulate, fitted and residuals follow re.form", {
  m <- cmp_glm(TICKS ~ YEAR + (1 | LOCATION) + (1 | BROOD), data = grouse, nu = 1)
  # mkReTrms puts BROOD (118 levels) before LOCATION (63): terms by name
  re <- lme4::ranef(m)
  pop <- predict(m, re.form = NA)
  pb <- predict(m, re.form = ~ (1 | BROOD))
  pl <- predict(m, re.form = ~ (1 | LOCATION))
  expect_equal(unname(pb - pop), re$BROOD[as.character(grouse$BROOD), 1], tolerance = 1e-12)
  expect_equal(unname(pl - pop), re$LOCATION[as.character(grouse$LOCATION), 1], tolerance = 1e-12)
  expect_equal(pb + pl - pop, predict(m), tolerance = 1e-12)
  expect_equal(predict(m, newdata = grouse[1:20, ], re.form = ~ (1 | LOCATION)), pl[1:20],
               tolerance = 1e-10)
  expect_equal(predict(m, newdata = grouse[1:20, ]), predict(m)[1:20], tolerance = 1e-10)
  expect_equal(predict(m, re.form = ~ 0), pop)
  expect_error(predict(m, re.form = ~ (1 | YEAR)), "does not have")
  # fitted values and residuals are conditional on the modes
  mu <- exp(predict(m))
  expect_equal(unname(fitted(m)), unname(mu), tolerance = 1e-10)
  expect_equal(unname(residuals(m)), grouse$TICKS - unname(mu), tolerance = 1e-8)
  expect_equal(unname(residuals(m, type = "pearson")), (grouse$TICKS - unname(mu)) / sqrt(unname(mu)),
               tolerance = 1e-8)
  # the rootogram's expected frequencies are those of the conditional law
  pdf(NULL)
  rg <- plot(m, max_count = 5)
  dev.off()
  expect_equal(rg$expected, vapply(0:5, function(k) sum(dpois(k, mu)), 1), tolerance = 1e-8)
  # simulate: conditional on the modes with re.form = NULL; re.form = NA (the
  # default) draws new effects from N(0, Sigma), so the spread across
  # simulations of a group's mean is the law's plus the random effect's
  s1 <- simulate(m, nsim = 400, seed = 1, re.form = NULL)
  expect_equal(dim(s1), c(nrow(grouse), 400L))
  expect_equal(unname(rowMeans(s1))[1:50], unname(mu)[1:50], tolerance = 0.15)
  expect_identical(simulate(m, nsim = 2, seed = 9), simulate(m, nsim = 2, seed = 9))
  s0 <- simulate(m, nsim = 400, seed = 2, re.form = NA)
  vb <- sum(vapply(lme4::VarCorr(m), function(S) S[1, 1], 1))
  # log of the row means across many simulations: E over b of exp(eta + b)
  expect_equal(unname(rowMeans(s0))[1:50], unname(exp(pop + vb / 2))[1:50], tolerance = 0.2)
  # the spread of the log of per-simulation means of one brood's rows: the
  # brood effect is drawn afresh in each simulation
  ib <- which(grouse$BROOD == grouse$BROOD[1])
  sc <- simulate(m, nsim = 300, seed = 3, re.form = ~ (1 | LOCATION))
  expect_gt(var(colMeans(as.matrix(sc[ib, ]))), 3 * var(colMeans(as.matrix(s1[ib, 1:300]))))
})

test_that("anova, confint, AIC, tidy and glance count the covariance parameters", {
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  m <- cmp_glm(count ~ spp + mined + (1 | site), data = sal, nu = 1)
  f <- cmp_glm(count ~ spp + mined, data = sal, nu = 1)
  m2 <- cmp_glm(count ~ spp + (1 | site), data = sal, nu = 1)
  a <- anova(f, m)
  expect_equal(a$Df[2], 1)
  expect_equal(a$`LR stat`[2], 2 * (m$loglik - f$loglik), tolerance = 1e-10)
  expect_match(attr(a, "heading")[2], "(1 | site)", fixed = TRUE)
  a2 <- anova(m, m2)
  expect_equal(a2$Df[2], 1)
  expect_equal(a2$`LR stat`[2], 2 * (m$loglik - m2$loglik), tolerance = 1e-10)
  expect_equal(df.residual(m), nrow(sal) - 9L)
  expect_equal(extractAIC(m), c(9, AIC(m)))
  expect_equal(deviance(m), -2 * m$loglik)
  # glmmTMB's Poisson fit: the SE of log sd from its own Hessian
  tmb <- glmmTMB::glmmTMB(count ~ spp + mined + (1 | site), data = sal, family = poisson)
  ci <- confint(m)
  expect_equal(rownames(ci)[1], "sd_(Intercept)|site")
  sd <- unname(sqrt(lme4::VarCorr(m)$site[1, 1]))
  se_log <- unname(sqrt(diag(vcov(tmb, full = TRUE)))["theta_1|site.1"])
  expect_equal(unname(ci[1, ]), sd * exp(c(-1, 1) * qnorm(0.975) * se_log), tolerance = 2e-3)
  cf <- lme4::fixef(m)
  se <- sqrt(diag(vcov(m)))
  expect_equal(unname(ci[-1, ]), unname(cbind(cf - qnorm(0.975) * se, cf + qnorm(0.975) * se)))
  expect_equal(unname(se), unname(sqrt(diag(vcov(tmb)$cond))), tolerance = 2e-3)
  expect_equal(dim(confint(m, "minedno", level = 0.9)), c(1L, 2L))
  td <- generics::tidy(m, conf.int = TRUE)
  expect_equal(td$effect, c(rep("fixed", 8), "ran_pars"))
  expect_equal(td$term[9], "sd__(Intercept)")
  expect_equal(td$group[9], "site")
  expect_equal(td$estimate[9], sd)
  expect_equal(nrow(generics::tidy(m, effects = "fixed")), 8L)
  au <- generics::augment(m, type.predict = "response")
  expect_equal(au$.fitted, unname(fitted(m)))
  expect_equal(au$.resid, unname(residuals(m)))
  gl <- generics::glance(m)
  expect_equal(gl$df, 9)
  expect_equal(gl$AIC, AIC(m))
  expect_equal(gl$BIC, BIC(m))
  # a correlated term: the correlation named as broom.mixed names it, NA interval
  r <- cmp_glm(y ~ x + (1 + x | g), data = mix_data, nu = 1)
  tr <- generics::tidy(r, effects = "ran_pars")
  expect_equal(tr$term, c("sd__(Intercept)", "sd__x", "cor__(Intercept).x"))
  expect_equal(tr$estimate[3], unname(attr(lme4::VarCorr(r)$g, "correlation")[2, 1]))
  expect_true(all(is.na(confint(r, "cor_x.(Intercept)|g"))))
  # methods that would give fixed-effect answers refuse
  skip_if_not_installed("sandwich")
  expect_error(sandwich::estfun(m), "mixed model")
  expect_error(sandwich::vcovHC(m), "mixed model")
  skip_if_not_installed("performance")
  expect_error(performance::r2(m), "mixed model")
  expect_equal(performance::model_performance(m)$AIC, AIC(m))
})

test_that("control reaches the mixed optimiser; non-convergence is recorded and warned", {
  expect_warning(m <- cmp_glm(y ~ x + (1 | g), data = mix_data, control = list(maxit = 2)),
                 "did not converge")
  expect_false(m$converged)
  expect_lte(m$iterations, 2L)
  expect_output(print(m), "did not converge")
  expect_false(generics::glance(m)$converged)
  m1 <- cmp_glm(y ~ x + (1 | g), data = mix_data, control = list(tol = 1e-3))
  m2 <- cmp_glm(y ~ x + (1 | g), data = mix_data)
  expect_true(m1$converged && m2$converged)
  expect_lte(m1$iterations, m2$iterations)
  expect_lt(abs(m1$loglik - m2$loglik), 1e-3)
})
