# The regression fits in the tools of base R, performance, insight,
# parameters, broom and pscl: the null model of R2 and the sequential anova
# (refits of the fit's own rows), delta-method standard errors of predict,
# drop1's test names, the zero check from the fitted law, predprob and '.'
# in the other models' formulas.  Independent truths: glm's Poisson
# regression (the CMP law at nu = 1, glm fitted to epsilon 1e-15) through
# the same tools, pscl's zero-inflated fits, dnbinom for the compound law at
# shape 0 (the negative binomial law of variance mu (1 + b)), and
# derivatives by differences of predict() in the coefficients.

quine <- MASS::quine
f_q <- Days ~ Eth + Sex + Age + Lrn
ctl <- glm.control(epsilon = 1e-15, maxit = 100)
po <- glm(f_q, family = poisson, data = quine, control = ctl)
f1 <- cmp_glm(f_q, data = quine, nu = 1)

# Nagelkerke's R2 by hand from a null fit: Cox and Snell's over 1 - exp(-D0 / n)
r2_by_hand <- function(fit, null)
  (1 - exp(2 / fit$nobs * (null$loglik - fit$loglik))) / (1 - exp(-deviance(null) / fit$nobs))

test_that("R2's null model keeps the held parameters, offsets, weights and rows", {
  skip_if_not_installed("performance")
  q <- quine
  q$t <- 1 + (seq_len(nrow(q)) %% 3)
  q$w <- rep(c(1, 2, 1, 0), length.out = nrow(q))
  q$Age[c(4, 9)] <- NA
  ow <- glm(Days ~ Eth + Sex + Age + offset(log(t)), family = poisson, data = q, weights = w,
            control = ctl)
  fw <- cmp_glm(Days ~ Eth + Sex + Age + offset(log(t)), data = q, weights = w, nu = 1)
  r2 <- function(f) unname(performance::r2(f)$R2_Nagelkerke)
  # at nu = 1 performance's R2 of glm's fit
  expect_equal(r2(f1), r2(po), tolerance = 1e-8)
  expect_equal(r2(fw), r2(ow), tolerance = 1e-8)
  expect_equal(r2(f1), 0.9243025, tolerance = 1e-6)
  # nu held elsewhere: the null model holds it too
  f5 <- cmp_glm(f_q, data = quine, nu = 0.5)
  expect_equal(r2(f5), r2_by_hand(f5, cmp_glm(Days ~ 1, data = quine, nu = 0.5)), tolerance = 1e-8)
  expect_equal(r2(f5), 0.7362789, tolerance = 1e-6)
  g0 <- suppressWarnings(gpp_glm(Days ~ Sex + Age, data = quine, shape = 0))
  expect_equal(r2(g0), r2_by_hand(g0, suppressWarnings(gpp_glm(Days ~ 1, data = quine, shape = 0))),
               tolerance = 1e-7)
  expect_equal(performance::model_performance(f5)$R2_Nagelkerke, r2(f5))
  # over shards the null model is the call's, nu still held
  fs <- cmp_glm(f_q, data = unname(split(quine, rep(1:3, length.out = nrow(quine)))), nu = 1)
  l0 <- as.numeric(logLik(glm(Days ~ 1, family = poisson, data = quine)))
  expect_equal(r2(fs), (1 - exp(2 / 146 * (l0 - fs$loglik))) / (1 - exp(2 / 146 * l0)),
               tolerance = 1e-8)
  # a zero-inflated Poisson fit: the null model is pscl's Days ~ 1 | 1
  skip_if_not_installed("pscl")
  z <- cmp_glm(f_q, data = quine, nu = 1, zi = ~ Sex)
  z0 <- velmar:::glm_null_fit(z)
  pz0 <- pscl::zeroinfl(Days ~ 1 | 1, data = quine)
  expect_equal(z0$loglik, as.numeric(logLik(pz0)), tolerance = 1e-8)
  expect_identical(names(coef(z0)), c("(Intercept)", "zi:(Intercept)"))
  expect_equal(r2(z), r2_by_hand(z, z0))
  expect_gt(r2(z), 0.5)
})

test_that("check_zeroinflation counts the zeros of the fitted law", {
  skip_if_not_installed("performance")
  generic <- any(grepl("UseMethod", deparse(performance::check_zeroinflation)))
  cz <- if (generic) performance::check_zeroinflation else velmar::check_zeroinflation.velmar_glm
  g0 <- suppressWarnings(gpp_glm(f_q, data = quine, shape = 0))
  cases <- list(
    list(fit = cmp_glm(f_q, data = quine), p0 = NULL),
    list(fit = g0, p0 = dnbinom(0, size = g0$par$mean / g0$par$b, mu = g0$par$mean)),
    list(fit = f1, p0 = dpois(0, fitted(po))))
  for (cs in cases) {
    p0 <- if (is.null(cs$p0)) predict(cs$fit, type = "prob")[, 1] else cs$p0
    out <- cz(cs$fit)
    expect_s3_class(out, "check_zi")
    expect_identical(names(out), c("predicted.zeros", "observed.zeros", "ratio", "tolerance"))
    expect_equal(out$predicted.zeros, round(sum(p0)))
    expect_equal(out$observed.zeros, sum(quine$Days == 0))
  }
  expect_equal(cz(cases[[1]]$fit)$predicted.zeros, 7)
  expect_equal(cz(g0)$predicted.zeros, 8)
  # at nu = 1 performance's own check of glm's fit
  expect_equal(unclass(cz(f1)), unclass(performance::check_zeroinflation(po)))
})

# The delta-method standard error of predict(fit, nd, type) by central
# differences of predict() itself in each coefficient.
se_by_differences <- function(fit, nd, type, h = 1e-6) {
  b <- coef(fit)
  est <- which(!is.na(b))
  J <- vapply(est, function(j) {
    up <- dn <- fit
    up$coefficients[j] <- b[j] + h
    dn$coefficients[j] <- b[j] - h
    (predict(up, newdata = nd, type = type) - predict(dn, newdata = nd, type = type)) / (2 * h)
  }, numeric(nrow(nd)))
  J <- matrix(J, nrow(nd))
  sqrt(rowSums((J %*% vcov(fit, complete = FALSE)) * J))
}

test_that("predict's standard errors are on the scale of the prediction", {
  nd <- quine[c(1, 40, 90, 146), ]
  pg <- predict(po, newdata = nd, type = "response", se.fit = TRUE)$se.fit
  expect_equal(predict(f1, newdata = nd, type = "response", se.fit = TRUE)$se.fit, pg,
               tolerance = 1e-8)
  expect_equal(predict(cmp_glm(f_q, data = quine), newdata = quine[1, ], type = "response",
                       se.fit = TRUE)$se.fit, c(`1` = 6.23), tolerance = 1e-3)
  fr <- cmp_glm(f_q, data = quine, nu = 1, param = "rate")
  expect_equal(predict(fr, newdata = nd, type = "response", se.fit = TRUE)$se.fit, pg,
               tolerance = 1e-8)
  expect_equal(predict(f1, type = "response", se.fit = TRUE)$se.fit,
               predict(po, type = "response", se.fit = TRUE)$se.fit, tolerance = 1e-8)
  # every type with a standard error, against differences of predict()
  fit <- cmp_glm(f_q, data = quine, nu = ~ Sex)
  z <- cmp_glm(Days ~ Eth + Sex, data = quine, zi = ~ 1)
  hz <- cmp_glm(Days ~ Eth + Sex, data = quine, hurdle = ~ Eth)
  g <- gpp_glm(Days ~ Sex, data = quine)
  cases <- list(list(fit, "response"), list(fit, "nu"), list(fit, "lambda"), list(fit, "link"),
                list(z, "response"), list(z, "zero"), list(z, "count"),
                list(hz, "response"), list(hz, "zero"),
                list(g, "response"), list(g, "a"), list(g, "theta"))
  for (cs in cases) {
    p <- predict(cs[[1]], newdata = nd, type = cs[[2]], se.fit = TRUE)
    expect_equal(p$fit, predict(cs[[1]], newdata = nd, type = cs[[2]]))
    expect_equal(unname(p$se.fit), se_by_differences(cs[[1]], nd, cs[[2]]), tolerance = 1e-5,
                 label = paste(class(cs[[1]])[1], cs[[2]]))
  }
  skip_if_not_installed("broom")
  a <- broom::augment(f1, se_fit = TRUE, type.predict = "response")
  expect_equal(a$.se.fit, broom::augment(po, se_fit = TRUE, type.predict = "response")$.se.fit,
               tolerance = 1e-8)
})

test_that("tidy exponentiates the estimates and limits and returns a tibble", {
  skip_if_not_installed("generics")
  skip_if_not_installed("tibble")
  td <- generics::tidy(f1, exponentiate = TRUE, conf.int = TRUE)
  expect_s3_class(td, "tbl_df")
  se <- sqrt(diag(vcov(po)))
  expect_equal(td$estimate, unname(exp(coef(po))), tolerance = 1e-8)
  expect_equal(td$std.error, unname(se), tolerance = 1e-7)
  expect_equal(td$conf.low, unname(exp(coef(po) - qnorm(0.975) * se)), tolerance = 1e-7)
  expect_equal(td$conf.high, unname(exp(coef(po) + qnorm(0.975) * se)), tolerance = 1e-7)
  skip_if_not_installed("broom")
  bg <- broom::tidy(po, exponentiate = TRUE)
  expect_equal(td$estimate, bg$estimate, tolerance = 1e-8)
  expect_equal(td$std.error, bg$std.error, tolerance = 1e-7)
  expect_s3_class(generics::tidy(f1), "tbl_df")
})

test_that("drop1 takes test = 'LRT'; anova of one fit is glm's sequential table", {
  d1 <- drop1(f1, test = "LRT")
  dg <- drop1(po, test = "LRT")
  expect_equal(d1$LRT, dg$LRT, tolerance = 1e-7)
  expect_equal(d1$`Pr(>Chi)`, dg$`Pr(>Chi)`, tolerance = 1e-6)
  expect_equal(drop1(f1, test = "Chisq")$LRT, d1$LRT)
  expect_error(drop1(f1, test = "F"), "LRT")
  a1 <- add1(cmp_glm(Days ~ Eth, data = quine, nu = 1), ~ . + Sex + Age, test = "LRT")
  ag <- add1(glm(Days ~ Eth, family = poisson, data = quine, control = ctl), ~ . + Sex + Age,
             test = "LRT")
  expect_equal(a1$LRT, ag$LRT, tolerance = 1e-7)
  for (test in c("Chisq", "LRT")) {
    a <- anova(f1, test = test)
    ag <- anova(po, test = test)
    expect_s3_class(a, "anova")
    expect_identical(rownames(a), rownames(ag))
    expect_equal(a$`LR stat`, ag$Deviance, tolerance = 1e-7)
    expect_equal(a$`Resid. Df`, ag$`Resid. Df`)
    expect_equal(a$Df, ag$Df)
    expect_equal(a$`Pr(>Chi)`, ag$`Pr(>Chi)`, tolerance = 1e-6)
  }
  expect_null(anova(f1, test = "none")$`Pr(>Chi)`)
  # the last row is the fit itself; a nu model stays as fitted
  fit <- cmp_glm(Days ~ Eth + Age, data = quine, nu = ~ Lrn)
  a <- anova(fit)
  expect_equal(a$logLik[3], fit$loglik)
  expect_equal(a$logLik[1], suppressWarnings(cmp_glm(Days ~ 1, data = quine, nu = ~ Lrn))$loglik,
               tolerance = 1e-9)
  # held values are printed as such
  h <- attr(anova(f1, cmp_glm(f_q, data = quine)), "heading")
  expect_match(h[2], "nu = 1", fixed = TRUE)
  expect_false(grepl("~0", h[2], fixed = TRUE))
  expect_match(attr(a, "heading")[2], "Days ~ Eth + Age, ~Lrn", fixed = TRUE)
})

test_that("predprob, predict(type = 'prob', at) and '.' in the zero and nu models", {
  skip_if_not_installed("pscl")
  p <- predict(f1, type = "prob", at = c(0, 3, 10))
  expect_identical(colnames(p), c("0", "3", "10"))
  expect_equal(unname(p), outer(fitted(po), c(0, 3, 10), function(m, k) dpois(k, m)), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_error(predict(f1, type = "prob", at = -1), "'at'")
  expect_error(predict(f1, type = "prob", at = 1.5), "'at'")
  expect_equal(pscl::predprob(f1), pscl::predprob(po), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(pscl::predprob(f1, newdata = quine[1:3, ], at = 0:2),
               predict(f1, newdata = quine[1:3, ], type = "prob", at = 0:2))
  # '.' in zi: the mean model's terms, as pscl reads y ~ . | .
  z <- cmp_glm(Days ~ ., data = quine, nu = 1, zi = ~ .)
  pz <- pscl::zeroinfl(Days ~ . | ., data = quine)
  expect_equal(z$loglik, as.numeric(logLik(pz)), tolerance = 1e-8)
  expect_equal(unname(coef(z)), unname(coef(pz)), tolerance = 1e-3)
  z2 <- cmp_glm(f_q, data = quine, nu = 1, zi = ~ . - Lrn)
  expect_identical(attr(terms(z2, "zi"), "term.labels"), c("Eth", "Sex", "Age"))
  n2 <- cmp_glm(Days ~ Lrn + Age, data = quine, nu = ~ . - Age)
  expect_equal(coef(n2), coef(cmp_glm(Days ~ Lrn + Age, data = quine, nu = ~ Lrn)))
  expect_equal(pscl::predprob(z), predict(z, type = "prob"))
  expect_equal(pscl::predprob(z), pscl::predprob(pz), tolerance = 1e-3, ignore_attr = TRUE)
  out <- capture.output(pscl::vuong(f1, z))
  expect_true(any(grepl("Vuong z-statistic", out)))
})

test_that("a hurdle's zero part against pscl's: logit P(0) and P(0)", {
  skip_if_not_installed("pscl")
  q <- quine
  q$o <- seq(-0.5, 0.5, length.out = nrow(q))
  h <- cmp_glm(Days ~ Eth + Sex, data = q, nu = 1, hurdle = ~ Sex + offset(o))
  ph <- pscl::hurdle(Days ~ Eth + Sex | Sex + offset(-o), data = q)
  expect_equal(h$loglik, as.numeric(logLik(ph)), tolerance = 1e-8)
  expect_equal(unname(coef(h)[4:5]), -unname(coef(ph)[4:5]), tolerance = 1e-5)
  expect_equal(unname(predict(h, type = "zero")), unname(predict(ph, type = "prob")[, 1]),
               tolerance = 1e-6)
})

test_that("data must be a data frame, a list or an environment", {
  m <- as.matrix(quine)
  expect_error(cmp_glm(Days ~ Sex, data = m), "'data' must be a data frame, a list")
  expect_error(gpp_glm(Days ~ Sex, data = m), "not a matrix")
  expect_error(cmp_glm(Days ~ Sex, data = 1:3), "'data' must be a data frame")
  e <- list2env(list(y = quine$Days, x = quine$Sex))
  expect_equal(coef(cmp_glm(y ~ x, data = e)), coef(cmp_glm(Days ~ Sex, data = quine)),
               ignore_attr = TRUE)
})

test_that("gpp_glm's help speaks of its own models", {
  rd <- tools::Rd_db("velmar")[["gpp_glm.Rd"]]
  args <- Filter(function(x) identical(attr(x, "Rd_tag"), "\\arguments"), rd)[[1]]
  txt <- paste(unlist(args), collapse = "")
  expect_false(grepl("'nu'|\\bnu\\b", txt))
  expect_false(grepl("mean (or rate)", txt, fixed = TRUE))
  expect_match(txt, "shape")
})

test_that("insight, parameters and performance read the fits", {
  skip_if_not_installed("insight")
  skip_if_not_installed("performance")
  fit <- cmp_glm(f_q, data = quine)
  st <- insight::get_statistic(fit)
  expect_equal(st$Statistic, unname(coef(fit) / sqrt(diag(vcov(fit)))))
  expect_identical(st$Parameter, names(coef(fit)))
  expect_equal(insight::get_df(fit, type = "residual"), df.residual(fit))
  expect_equal(as.numeric(insight::get_loglikelihood(fit)), fit$loglik)
  expect_equal(performance::performance_aicc(f1), performance::performance_aicc(po),
               tolerance = 1e-10)
  mi <- insight::model_info(suppressWarnings(gpp_glm(Days ~ Sex, data = quine, shape = 0)))
  expect_true(mi$is_count)
  expect_false(mi$is_negbin || mi$is_hurdle || mi$is_zero_inflated)
  mz <- insight::model_info(cmp_glm(Days ~ Sex, data = quine, zi = ~ 1))
  expect_true(mz$is_zero_inflated && !mz$is_hurdle)
  expect_true(insight::model_info(cmp_glm(Days ~ Sex, data = quine, hurdle = ~ 1))$is_hurdle)
  cm <- performance::check_model(fit)
  expect_s3_class(cm, "check_model")
  expect_equal(cm$OVERDISPERSION$V, unname(fit$par$var))
  expect_equal(nrow(cm$QQ), nrow(quine))
  skip_if_not_installed("parameters")
  mp <- parameters::model_parameters(fit)
  expect_s3_class(mp, "parameters_model")
  expect_equal(mp$Coefficient, unname(coef(fit)))
  expect_equal(mp$SE, unname(sqrt(diag(vcov(fit)))))
  expect_equal(mp$p, 2 * pnorm(-abs(mp$z)))
  me <- parameters::model_parameters(fit, exponentiate = TRUE)
  expect_equal(me$Coefficient, unname(exp(coef(fit))))
  expect_equal(me$CI_low, unname(exp(confint(fit, method = "wald")[, 1])))
  expect_true(any(grepl("nu:(Intercept)", capture.output(print(mp)), fixed = TRUE)))
})
