# The regression fits in base R's model tools and in other packages:
# extractAIC with drop1 and step, the deviance against the saturated law,
# family, weights and the residual types, anova with fits of other packages,
# the robust covariance of sandwich from the engine's exact scores, emmeans,
# broom's augment and the performance checks.  Independent truths: the
# Poisson regression of glm (the CMP law at nu = 1) with sandwich's methods
# for glm, glm's working-weight identity for the scores, the saturated
# Poisson and geometric laws, a brute-force maximum of the compound law, and
# predict() on emmeans' reference grid.

nmes <- function() {
  skip_if_not_installed("AER")
  e <- new.env()
  utils::data("NMES1988", package = "AER", envir = e)
  d <- e$NMES1988[1:1000, c("visits", "chronic", "health", "gender")]
  # health carries contrasts of its own (base "average"), which model.frame
  # drops with a warning on new data: the default contrasts, base "poor"
  attr(d$health, "contrasts") <- NULL
  d
}

# The CMP fit of the brief's NMES subset: nu heads to its boundary 0 (the
# counts are over-dispersed beyond the geometric law), which the mean model
# and every method here take in their stride.
nmes_fit <- function(d, f = visits ~ chronic + health + gender)
  suppressWarnings(cmp_glm(f, data = d))

quine <- MASS::quine

test_that("the engine's per-observation scores add up to the fit's gradient", {
  fits <- list(cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine),
               cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine, nu = ~ Eth, param = "rate"),
               gpp_glm(Days ~ Sex + Age, data = quine))
  for (fit in fits) {
    sc <- fit$family$eta_scores(fit$y_fit, fit$linear.predictors)
    expect_equal(sum(sc$loglik), fit$loglik, tolerance = 1e-12)
    expect_equal(sc$loglik, fit$family$d(fit$y_fit, fit$par, log = TRUE), tolerance = 1e-10)
    g <- unlist(lapply(seq_along(fit$models), function(k)
      colSums(velmar:::glm_fit_design(fit, k) * sc$scores[, k])))
    expect_equal(unname(g), unname(fit$gradient), tolerance = 1e-8)
  }
  # against the derivative of the law in log mu by central differences
  fit <- fits[[1]]
  e <- fit$linear.predictors[1:5, ]
  h <- 1e-5
  num <- (dcmp(quine$Days[1:5], exp(velmar:::cmp_log_lambda_for_mean(exp(e[, 1] + h), exp(e[, 2]))),
               exp(e[, 2]), log = TRUE) -
          dcmp(quine$Days[1:5], exp(velmar:::cmp_log_lambda_for_mean(exp(e[, 1] - h), exp(e[, 2]))),
               exp(e[, 2]), log = TRUE)) / (2 * h)
  expect_equal(unname(fit$family$eta_scores(quine$Days[1:5], e)$scores[, 1]), unname(num),
               tolerance = 1e-6)
  # observations of weight zero are not evaluated, as in the fit
  X <- model.matrix(~ Sex, quine)
  ev <- .Call(velmar:::E_velmar_cmp_glm_eval, as.double(quine$Days), rep(c(0, 1), 73),
              list(X, NULL), list(NULL, NULL), 1L, c(2, 0, -1))
  expect_true(all(is.na(ev$loglik_obs[c(TRUE, FALSE)])))
  expect_equal(sum(ev$loglik_obs, na.rm = TRUE), ev$loglik)
  expect_equal(dim(ev$scores), c(146L, 2L))
})

test_that("extractAIC, drop1 and step on the NMES fit agree with the refits by hand", {
  d <- nmes()
  fit <- nmes_fit(d)
  expect_equal(extractAIC(fit), c(fit$rank, AIC(fit)))
  expect_equal(extractAIC(fit, k = log(nobs(fit)))[2], BIC(fit))
  dr <- suppressWarnings(drop1(fit, test = "Chisq"))
  for (term in c("chronic", "health", "gender")) {
    f0 <- nmes_fit(d, update(visits ~ chronic + health + gender, paste("~ . -", term)))
    expect_equal(dr[term, "AIC"], AIC(f0), tolerance = 1e-10)
    expect_equal(dr[term, "LRT"], 2 * (fit$loglik - f0$loglik), tolerance = 1e-8)
    expect_equal(dr[term, "Df"], fit$rank - f0$rank)
  }
  st <- suppressWarnings(step(fit, trace = 0))
  expect_s3_class(st, "cmp_glm")
  expect_lte(AIC(st), AIC(fit))
  expect_lte(AIC(st), min(dr[, "AIC"]) + 1e-8)
})

test_that("the deviance is against the saturated law, the dispersion held", {
  y <- c(0, 1, 2, 5, 17, 40)
  fam <- cmp_glm(Days ~ 1, data = quine)$family
  # at nu = 1 the saturated law is the Poisson law with mean y
  expect_equal(fam$loglik_sat(y, list(nu = rep(1, 6))), dpois(y, y, log = TRUE),
               tolerance = 1e-10)
  # towards nu = 0 it is the geometric law with mean y
  expect_equal(fam$loglik_sat(y, list(nu = rep(1e-9, 6))),
               dgeom(y, 1 / (1 + y), log = TRUE), tolerance = 1e-6)

  fit <- cmp_glm(Days ~ Sex + Age, data = quine)
  l <- dcmp(quine$Days, fit$lambda, fit$nu, log = TRUE)
  sat <- fam$loglik_sat(quine$Days, fit$par)
  expect_true(all(sat >= l))
  expect_equal(deviance(fit), sum(2 * (sat - l)), tolerance = 1e-10)
  expect_equal(sum(residuals(fit, type = "deviance")^2), deviance(fit), tolerance = 1e-10)
  expect_equal(sign(residuals(fit, type = "deviance")), sign(quine$Days - fitted(fit)))
  # frequency weights count as repeated rows
  w <- rep(1:2, 73)
  fw <- cmp_glm(Days ~ Sex + Age, data = quine, weights = w)
  fd <- cmp_glm(Days ~ Sex + Age, data = quine[rep(seq_len(146), w), ])
  expect_equal(deviance(fw), deviance(fd), tolerance = 1e-7)
  # at nu = 1 it is glm's Poisson deviance
  po <- glm(Days ~ Sex + Age, family = poisson, data = quine,
            control = glm.control(epsilon = 1e-14, maxit = 100))
  f1 <- cmp_glm(Days ~ Sex + Age, data = quine, nu = ~ 0)
  expect_equal(deviance(f1), deviance(po), tolerance = 1e-8)
  expect_equal(residuals(f1, type = "deviance"), residuals(po, type = "deviance"),
               tolerance = 1e-6)
  expect_equal(residuals(f1, type = "working"), residuals(po, type = "working"),
               tolerance = 1e-6)
  expect_equal(weights(f1, type = "working"), weights(po, type = "working"), tolerance = 1e-6)

  # the compound law: a brute-force maximum over theta
  g <- gpp_glm(Days ~ Sex + Age, data = quine)
  rows <- c(which.max(g$y_fit), which(g$y_fit == 1)[1], which(g$y_fit == 0)[1], 1:4)
  sat_g <- g$family$loglik_sat(g$y_fit[rows], lapply(g$par, `[`, rows))
  brute <- vapply(rows, function(j) {
    if (g$y_fit[j] == 0) return(0)
    optimize(function(t) dgpp(g$y_fit[j], exp(t), g$par$a[j], g$par$b[j], log = TRUE),
             c(-3, log(g$y_fit[j]) + 2), maximum = TRUE, tol = 1e-10)$objective
  }, 1)
  expect_equal(sat_g, brute, tolerance = 1e-9)
  expect_equal(sum(residuals(g, type = "deviance")^2), deviance(g), tolerance = 1e-10)
})

test_that("family and weights describe the fit as glm's do", {
  fit <- cmp_glm(Days ~ Sex + Age, data = quine, weights = rep(1:2, 73))
  fam <- family(fit)
  expect_s3_class(fam, "family")
  expect_identical(fam$link, "log")
  expect_equal(fam$linkinv(predict(fit)), fitted(fit))
  expect_equal(unname(weights(fit)), rep(1:2, 73))
  expect_equal(unname(weights(fit, "working")), unname(rep(1:2, 73) * fit$par$mean^2 / fit$par$var))
  expect_equal(model.matrix(fit), model.matrix(~ Sex + Age, quine), ignore_attr = TRUE)
  expect_equal(ncol(model.matrix(fit, model = "nu")), 1L)
  skip_if_not_installed("insight")
  expect_true(insight::model_info(fit)$is_count)
})

test_that("anova compares a fit with nested fits of glm, MASS and glmmTMB", {
  po <- glm(Days ~ Sex + Age, family = poisson, data = quine)
  nb <- MASS::glm.nb(Days ~ Sex + Age, data = quine)
  fit <- cmp_glm(Days ~ Sex + Age, data = quine)
  a <- anova(fit, po)
  expect_equal(a$Df[2], 1)
  expect_equal(a$`LR stat`[2], 2 * (fit$loglik - as.numeric(logLik(po))), tolerance = 1e-10)
  expect_equal(a$`Pr(>Chi)`[2], pchisq(a$`LR stat`[2], 1, lower.tail = FALSE))
  expect_match(attr(a, "heading")[2], "poisson")
  # the negative binomial regression with a shape model of the compound law
  g <- gpp_glm(Days ~ Sex + Age, data = quine)
  a2 <- anova(g, nb, po)
  expect_equal(a2$logLik, c(as.numeric(logLik(po)), as.numeric(logLik(nb)), g$loglik))
  if (requireNamespace("glmmTMB", quietly = TRUE)) {
    tmb <- glmmTMB::glmmTMB(Days ~ Sex + Age, family = glmmTMB::nbinom2, data = quine)
    a3 <- anova(fit, tmb)
    expect_equal(sort(a3$logLik), sort(c(fit$loglik, as.numeric(logLik(tmb)))))
    expect_equal(a3$Df[2], 0)
  }
  expect_error(anova(fit, glm(I(Days + 1) ~ Sex + Age, family = poisson, data = quine)),
               "different responses")
  expect_error(anova(fit, 1), "logLik\\(\\) and nobs\\(\\)")
})

test_that("sandwich's robust covariance comes from the exact scores", {
  skip_if_not_installed("sandwich")
  d <- nmes()
  fit <- nmes_fit(d)
  ef <- sandwich::estfun(fit)
  expect_equal(dim(ef), c(1000L, 6L))
  expect_equal(colSums(ef), fit$gradient, tolerance = 1e-6)
  expect_lt(max(abs(colSums(ef))), 1e-6)
  V <- vcov(fit)
  expect_equal(sandwich::bread(fit), 1000 * V)
  S <- V %*% crossprod(ef) %*% V
  expect_equal(sandwich::sandwich(fit), S, tolerance = 1e-10)
  expect_equal(sandwich::vcovHC(fit, type = "HC0"), S, tolerance = 1e-10)
  expect_equal(sandwich::vcovHC(fit, type = "HC1"), S * 1000 / (1000 - 6), tolerance = 1e-10)
  # HC3, the default, through the generalized leverages
  h <- hatvalues(fit)
  expect_equal(sandwich::vcovHC(fit), V %*% crossprod(ef / (1 - h)) %*% V, tolerance = 1e-10)
  # the mean model's scores are glm's: working weight times working residual
  X <- model.matrix(fit)
  expect_equal(unname(ef[, 1:5]), unname(X * weights(fit, "working") *
                                           residuals(fit, type = "working")),
               tolerance = 1e-8, ignore_attr = TRUE)
  skip_if_not_installed("lmtest")
  ct <- lmtest::coeftest(fit, vcov = sandwich::sandwich)
  expect_equal(unname(ct[, 2]), unname(sqrt(diag(S))), tolerance = 1e-10)
  expect_equal(unname(ct[, 4]), unname(2 * pnorm(-abs(coef(fit) / sqrt(diag(S))))),
               tolerance = 1e-10)

  # at nu = 1: sandwich's own methods for glm's Poisson regression
  f1 <- cmp_glm(visits ~ chronic + health + gender, data = d, nu = ~ 0)
  po <- glm(visits ~ chronic + health + gender, family = poisson, data = d,
            control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(sandwich::sandwich(f1), sandwich::sandwich(po), tolerance = 1e-6,
               ignore_attr = TRUE)
  expect_equal(sandwich::vcovHC(f1, type = "HC0"), sandwich::vcovHC(po, type = "HC0"),
               tolerance = 1e-6, ignore_attr = TRUE)

  # the compound law's three linear predictors
  g <- gpp_glm(Days ~ Sex + Age, data = quine)
  eg <- sandwich::estfun(g)
  expect_equal(colSums(eg), g$gradient, tolerance = 1e-6)
  expect_equal(sandwich::sandwich(g), vcov(g) %*% crossprod(eg) %*% vcov(g), tolerance = 1e-10)
})

test_that("emmeans of the mean model are predict() on the reference grid", {
  skip_if_not_installed("emmeans")
  d <- nmes()
  fit <- nmes_fit(d, visits ~ health + chronic)
  em <- summary(emmeans::emmeans(fit, ~ health, type = "response"))
  grid <- data.frame(health = levels(d$health), chronic = mean(d$chronic))
  p <- predict(fit, newdata = grid, type = "response")
  expect_equal(em$rate, unname(p), tolerance = 1e-10)
  pl <- predict(fit, newdata = grid, se.fit = TRUE)
  eml <- summary(emmeans::emmeans(fit, ~ health))
  expect_equal(eml$emmean, unname(pl$fit), tolerance = 1e-10)
  expect_equal(eml$SE, unname(pl$se.fit), tolerance = 1e-10)
  expect_true(all(is.infinite(eml$df)))
  # averaged over a second factor, as emmeans averages glm's predictions
  fit2 <- nmes_fit(d)
  em2 <- summary(emmeans::emmeans(fit2, ~ health))
  g2 <- expand.grid(health = levels(d$health), chronic = mean(d$chronic),
                    gender = levels(d$gender))
  expect_equal(em2$emmean, as.vector(tapply(predict(fit2, newdata = g2), g2$health, mean)),
               tolerance = 1e-10)
  # the compound law's mean model
  g <- gpp_glm(Days ~ Sex + Age, data = quine)
  eg <- summary(emmeans::emmeans(g, ~ Sex, type = "response"))
  gg <- expand.grid(Sex = levels(quine$Sex), Age = levels(quine$Age))
  expect_equal(eg$rate, as.vector(exp(tapply(predict(g, newdata = gg), gg$Sex, mean))),
               tolerance = 1e-10)
})

test_that("broom's augment adds the fitted values and the residuals", {
  skip_if_not_installed("broom")
  d <- nmes()
  fit <- nmes_fit(d)
  a <- broom::augment(fit)
  expect_equal(nrow(a), 1000L)
  expect_equal(a$.fitted, unname(predict(fit)))
  expect_equal(a$.resid, unname(residuals(fit, type = "deviance")))
  a2 <- broom::augment(fit, type.predict = "response", type.residuals = "pearson", se_fit = TRUE)
  expect_equal(a2$.fitted, unname(fitted(fit)))
  expect_equal(a2$.resid, unname(residuals(fit, type = "pearson")))
  expect_equal(a2$.se.fit, unname(predict(fit, type = "response", se.fit = TRUE)$se.fit))
  nd <- d[1:7, ]
  a3 <- broom::augment(fit, newdata = nd, type.predict = "response")
  expect_equal(a3$.fitted, unname(predict(fit, newdata = nd, type = "response")))
  expect_equal(a3$.resid, nd$visits - a3$.fitted)
})

test_that("performance: the dispersion check, Nagelkerke's R2 and the indices by hand", {
  skip_if_not_installed("performance")
  d <- nmes()
  fit <- nmes_fit(d)
  od <- performance::check_overdispersion(fit)
  chi <- sum((d$visits - fitted(fit))^2 / fit$par$var)
  expect_equal(od$chisq_statistic, chi)
  expect_equal(od$dispersion_ratio, chi / (1000 - 6))
  expect_equal(od$p_value, pchisq(chi, 994, lower.tail = FALSE))
  f0 <- nmes_fit(d, visits ~ 1)
  r2 <- performance::r2(fit)
  expect_equal(unname(r2$R2_Nagelkerke),
               (1 - exp(2 / 1000 * (f0$loglik - fit$loglik))) / (1 - exp(-deviance(f0) / 1000)),
               tolerance = 1e-8)
  mp <- performance::model_performance(fit)
  expect_equal(mp$AIC, AIC(fit))
  expect_equal(mp$BIC, BIC(fit))
  expect_equal(mp$AICc, AIC(fit) + 2 * 6 * 7 / (1000 - 7))
  expect_equal(mp$RMSE, sqrt(mean((d$visits - fitted(fit))^2)))
  # at nu = 1 the ratio is that of performance's test for glm's Poisson fit
  f1 <- cmp_glm(visits ~ chronic + health + gender, data = d, nu = ~ 0)
  po <- glm(visits ~ chronic + health + gender, family = poisson, data = d,
            control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(performance::check_overdispersion(f1)$dispersion_ratio,
               performance::check_overdispersion(po)$dispersion_ratio, tolerance = 1e-6)
})

test_that("augment, residuals and weights keep the rows that na.exclude pads", {
  skip_if_not_installed("broom")
  q <- quine
  q$Days[c(3, 10)] <- NA
  fit <- cmp_glm(Days ~ Sex + Age, data = q, na.action = na.exclude)
  expect_length(residuals(fit, type = "deviance"), 146L)
  expect_true(all(is.na(residuals(fit, type = "working")[c(3, 10)])))
  expect_length(weights(fit), 146L)
  a <- broom::augment(fit)
  expect_equal(nrow(a), 144L)
  expect_equal(a$.resid, unname(residuals(fit, type = "deviance")[-c(3, 10)]))
  expect_equal(nrow(broom::augment(fit, data = q)), 146L)
  a2 <- broom::augment(fit, se_fit = TRUE)
  expect_equal(a2$.se.fit, unname(predict(fit, se.fit = TRUE)$se.fit[-c(3, 10)]))
  expect_true(all(is.na(predict(fit, se.fit = TRUE)$se.fit[c(3, 10)])))
  skip_if_not_installed("sandwich")
  expect_equal(nrow(sandwich::estfun(fit)), 144L)
  expect_error(sandwich::vcovHC(fit, omega = -1), "omega")
})
