# Zero-inflated and hurdle regressions and parameters held fixed: pscl's
# Poisson fits at nu = 1, glmmTMB's compois and nbinom1 counterparts, the
# reported log-likelihood against the package's own log-densities, the
# predictions, the methods that follow the modified law, and the errors.

skip_if_not_installed("pscl")
bio <- pscl::bioChemists
f_bio <- art ~ fem + mar + kid5 + phd + ment

# a small fixture with excess zeros: counts from a zero-inflated Poisson law
zi_data <- local({
  set.seed(11)
  n <- 300
  x <- rnorm(n)
  g <- gl(3, 100)
  pi <- plogis(-0.5 + 0.8 * x)
  y <- ifelse(runif(n) < pi, 0, rpois(n, exp(0.7 + 0.3 * x + 0.2 * (g == "2"))))
  data.frame(y = y, x = x, g = g)
})

test_that("with nu = 1 the fits are pscl's zero-inflated and hurdle Poisson regressions", {
  zi <- cmp_glm(f_bio, data = bio, nu = 1, zi = ~ fem + mar + kid5 + phd + ment)
  pz <- pscl::zeroinfl(art ~ fem + mar + kid5 + phd + ment, data = bio, dist = "poisson")
  expect_true(zi$converged)
  expect_lt(abs(zi$loglik - as.numeric(logLik(pz))), 1e-8)
  expect_equal(unname(coef(zi)), unname(coef(pz)), tolerance = 1e-4)
  expect_equal(attr(logLik(zi), "df"), attr(logLik(pz), "df"))
  # pscl's type "prob" and "zero"
  expect_equal(unname(predict(zi, type = "prob")), unname(predict(pz, type = "prob")),
               tolerance = 1e-5)
  expect_equal(unname(predict(zi, type = "zero")), unname(predict(pz, type = "zero")),
               tolerance = 1e-5)
  expect_equal(unname(predict(zi, type = "response")), unname(predict(pz, type = "response")),
               tolerance = 1e-5)

  hu <- cmp_glm(f_bio, data = bio, nu = 1, hurdle = ~ fem + mar + kid5 + phd + ment)
  ph <- pscl::hurdle(art ~ fem + mar + kid5 + phd + ment, data = bio, dist = "poisson")
  expect_lt(abs(hu$loglik - as.numeric(logLik(ph))), 1e-8)
  # pscl's zero model is that of a positive count: the signs are opposite
  k <- grep("^hurdle:", names(coef(hu)))
  expect_equal(unname(coef(hu)[k]), -unname(coef(ph)[k]), tolerance = 1e-4)
  expect_equal(unname(predict(hu, type = "response")), unname(predict(ph, type = "response")),
               tolerance = 1e-5)
  expect_equal(unname(predict(hu, type = "count")), unname(predict(ph, type = "count")),
               tolerance = 1e-5)
})

test_that("the reported log-likelihood is the sum of the fitted laws' log-densities", {
  fits <- list(
    cmp_glm(y ~ x + g, data = zi_data, zi = ~ x),
    cmp_glm(y ~ x + g, data = zi_data, hurdle = ~ x, param = "rate"),
    cmp_glm(y ~ x, data = zi_data, nu = 0, zi = ~ 1),
    suppressWarnings(gpp_glm(y ~ x, data = zi_data, shape = 0, hurdle = ~ x)),
    suppressWarnings(gpp_glm(y ~ x, data = zi_data, zi = ~ x)))
  for (f in fits) {
    l <- f$family$d(f$y, f$par, log = TRUE)
    expect_lt(abs(sum(l) - f$loglik), 1e-8)
    expect_lt(abs(sum(f$family$eta_scores(f$y, f$linear.predictors)$loglik) - f$loglik), 1e-8)
  }
  # the zero-inflated Poisson law in closed form at nu = 1
  f <- cmp_glm(y ~ x + g, data = zi_data, nu = 1, zi = ~ x)
  pi <- f$par$zero
  mu <- f$par$count
  y <- zi_data$y
  direct <- ifelse(y == 0, log(pi + (1 - pi) * dpois(0, mu)), log(1 - pi) + dpois(y, mu, log = TRUE))
  expect_lt(abs(sum(direct) - f$loglik), 1e-9)
  # the truncated law where f(0) is near 1: P(1 | Y > 0) = mu e^-mu / (1 - e^-mu)
  p <- f$par
  p$count <- rep(1e-4, length(y)); p$lambda <- p$count; p$zero <- rep(0.5, length(y))
  h <- velmar:::cmp_glm_family("mean", 2L, 1)
  expect_equal(h$d(1, p, log = TRUE)[1], log(0.5) + log(1e-4) - 1e-4 - log(-expm1(-1e-4)),
               tolerance = 1e-12)
})

test_that("zero models agree with glmmTMB's compois, truncated_compois and nbinom1 fits", {
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  f <- count ~ spp + mined
  # the interior maximum glmmTMB finds, and the word that the likelihood
  # rises beyond it towards nu -> 0 (the zero-inflated geometric law)
  expect_warning(zi <- cmp_glm(f, data = sal, zi = ~ spp + mined),
                 "rises towards nu -> 0.*beyond this local maximum \\(-821.2967\\)")
  expect_gt(suppressWarnings(cmp_glm(f, data = sal, zi = ~ spp + mined, nu = 0))$loglik,
            zi$loglik + 1)
  g <- glmmTMB::glmmTMB(f, zi = ~ spp + mined, family = glmmTMB::compois, data = sal)
  expect_gt(zi$loglik, as.numeric(logLik(g)) - 1e-6)
  expect_equal(unname(coef(zi)[1:8]), unname(glmmTMB::fixef(g)$cond), tolerance = 1e-3)
  hu <- cmp_glm(f, data = sal, hurdle = ~ spp + mined)
  g2 <- glmmTMB::glmmTMB(f, zi = ~ spp + mined, family = glmmTMB::truncated_compois, data = sal)
  expect_gt(hu$loglik, as.numeric(logLik(g2)) - 1e-6)
  expect_equal(unname(coef(hu)[1:8]), unname(glmmTMB::fixef(g2)$cond), tolerance = 1e-3)
  expect_equal(unname(coef(hu)[10:17]), unname(glmmTMB::fixef(g2)$zi), tolerance = 1e-3)

  # the compound law at shape 0 is glmmTMB's NB1
  a <- suppressWarnings(gpp_glm(f, data = sal, shape = 0, zi = ~ spp + mined))
  g3 <- glmmTMB::glmmTMB(f, zi = ~ spp + mined, family = glmmTMB::nbinom1, data = sal)
  expect_lt(abs(a$loglik - as.numeric(logLik(g3))), 1e-6)
  b <- gpp_glm(f, data = sal, shape = 0, hurdle = ~ spp + mined)
  g4 <- glmmTMB::glmmTMB(f, zi = ~ spp + mined, family = glmmTMB::truncated_nbinom1, data = sal)
  expect_lt(abs(b$loglik - as.numeric(logLik(g4))), 1e-6)
  expect_equal(unname(coef(b)[!is.na(coef(b))][1:8]), unname(glmmTMB::fixef(g4)$cond),
               tolerance = 1e-4)
  expect_equal(unname(sqrt(diag(vcov(b)))[1:8]),
               unname(sqrt(diag(vcov(g4)$cond))), tolerance = 1e-2)
})

test_that("parameters held at numbers have no coefficient, no standard error and no df", {
  quine <- MASS::quine
  po <- glm(Days ~ Eth + Sex, family = poisson, data = quine)
  f1 <- cmp_glm(Days ~ Eth + Sex, data = quine, nu = 1)
  expect_equal(as.numeric(logLik(f1)), as.numeric(logLik(po)), tolerance = 1e-10)
  expect_equal(attr(logLik(f1), "df"), 3)
  expect_false(any(startsWith(names(coef(f1)), "nu:")))
  expect_equal(unname(predict(f1, newdata = quine[1:2, ], type = "nu")), c(1, 1))
  # nu = 0: the geometric law, glm's negative binomial with size 1
  f0 <- cmp_glm(Days ~ Eth + Sex, data = quine, nu = 0)
  g0 <- glm(Days ~ Eth + Sex, family = MASS::negative.binomial(1), data = quine)
  expect_equal(as.numeric(logLik(f0)), as.numeric(logLik(g0)), tolerance = 1e-9)
  expect_false(f0$boundary)
  f2 <- cmp_glm(Days ~ Eth + Sex, data = quine, nu = 0.5)
  expect_equal(unname(f2$nu), rep(0.5, nrow(quine)))
  # the compound law's shape at 0 and a held scale
  s0 <- gpp_glm(Days ~ Eth, data = quine, shape = 0)
  expect_false(s0$boundary)
  expect_equal(names(coef(s0)), c("(Intercept)", "EthN", "b:(Intercept)"))
  sb <- gpp_glm(Days ~ Eth, data = quine, shape = 0, scale = 10)
  expect_equal(unname(sb$b), rep(10, nrow(quine)))
  expect_equal(sb$rank, 2)
  expect_lt(sb$loglik, s0$loglik)
  expect_error(cmp_glm(Days ~ Eth, data = quine, nu = -1), "'nu' must be")
  expect_error(gpp_glm(Days ~ Eth, data = quine, scale = 0), "'scale' must be")
})

test_that("predictions, summary, simulate, residuals and the rootogram follow the modified law", {
  f <- cmp_glm(y ~ x + g, data = zi_data, zi = ~ x)
  pi <- predict(f, type = "zero")
  mu <- predict(f, type = "count")
  expect_equal(predict(f, type = "response"), (1 - pi) * mu)
  pr <- predict(f, type = "prob")
  expect_equal(ncol(pr), max(zi_data$y) + 1)
  expect_equal(unname(pr[, 1]), unname(pi + (1 - pi) * dcmp(0, f$lambda, f$nu)))
  expect_true(all(rowSums(pr) <= 1 + 1e-12))
  nd <- zi_data[1:4, ]
  expect_equal(predict(f, newdata = nd, type = "zero"), pi[1:4], ignore_attr = TRUE)
  expect_true(all(c("zi:(Intercept)", "zi:x") %in% names(coef(f))))
  out <- capture.output(print(summary(f)))
  expect_true(any(grepl("Zero-inflation model", out)))
  # the expected zeros of the rootogram are the modified law's
  rg <- plot(f)
  expect_equal(rg$expected[1], sum(pr[, 1]))
  expect_equal(rg$observed[1], sum(zi_data$y == 0))
  # simulated zeros at the fitted rate; quantile residuals of the inflated law
  sims <- simulate(f, nsim = 50, seed = 3)
  expect_equal(mean(unlist(sims) == 0), mean(pr[, 1]), tolerance = 0.03)
  set.seed(2)
  r <- residuals(f, type = "quantile")
  expect_lt(abs(mean(r)), 0.2)
  expect_lt(abs(sd(r) - 1), 0.15)
  h <- cmp_glm(y ~ x + g, data = zi_data, hurdle = ~ x)
  expect_equal(unname(predict(h, type = "prob")[, 1]), unname(predict(h, type = "zero")))
  sims <- simulate(h, nsim = 20, seed = 4)
  expect_equal(mean(unlist(sims) == 0), mean(predict(h, type = "zero")), tolerance = 0.05)
  expect_true(is.finite(deviance(h)) && is.finite(deviance(f)))
  expect_equal(dim(sandwich::estfun(f)), c(nrow(zi_data), length(coef(f))))
})

test_that("bad zero models end in clear errors or warnings", {
  expect_error(cmp_glm(y ~ x, data = zi_data, zi = ~ x, hurdle = ~ 1), "not both")
  expect_error(cmp_glm(y ~ x, data = zi_data, zi = ~ nowhere), "nowhere")
  expect_error(gpp_glm(y ~ x, data = zi_data, hurdle = ~ nowhere), "nowhere")
  expect_error(cmp_glm(y ~ x, data = zi_data, zi = "x"), "one-sided formula")
  pos <- data.frame(y = c(1, 2, 3, 1, 5, 2), x = 1:6)
  expect_warning(f <- cmp_glm(y ~ x, data = pos, zi = ~ 1), "no count is 0")
  expect_equal(coef(f), coef(cmp_glm(y ~ x, data = pos)))
  expect_error(cmp_glm(y ~ 1, data = data.frame(y = c(0, 0, 0)), hurdle = ~ 1), "all counts are 0")
  # the same words from the compound law's regression
  expect_error(gpp_glm(y ~ x, data = zi_data, shape = 0, zi = ~ x, hurdle = ~ 1), "not both")
  expect_error(gpp_glm(nowhere ~ x, data = zi_data, zi = ~ 1), "nowhere")
  pos2 <- data.frame(y = c(1, 1, 2, 9, 1, 14, 3, 1, 22, 2, 1, 6), x = 1:12)
  # (a hurdle there is at its limit pi = 0, the zero-truncated law)
  expect_warning(f <- gpp_glm(y ~ x, data = pos2, shape = 0, hurdle = ~ x), "no count is 0")
  expect_identical(unname(coef(f)[c("hurdle:(Intercept)", "hurdle:x")]), c(-Inf, 0))
  expect_error(gpp_glm(y ~ 1, data = data.frame(y = c(0, 0, 0)), shape = 0, hurdle = ~ 1),
               "all counts are 0")
  # no excess zeros: pi runs to 0, which is warned as a boundary
  set.seed(5)
  po <- data.frame(y = rpois(200, 2))
  expect_warning(b <- cmp_glm(y ~ 1, data = po, nu = 1, zi = ~ 1), "pi tending to 0")
  expect_true(b$boundary)
  # a covariate that takes pi near 0 in some rows only is an interior fit
  skip_if_not_installed("pscl")
  data("bioChemists", package = "pscl", envir = environment())
  expect_no_warning(f <- cmp_glm(art ~ fem + kid5 + ment, data = bioChemists,
                                 zi = ~ kid5 + ment))
  expect_lt(min(predict(f, type = "zero")), 1e-15)
  expect_false(f$boundary)
})

test_that("the distribution functions take a zero-inflation probability and a truncation switch", {
  x <- 0:12
  for (zi in c(0, 0.3, 1)) {
    # nu = 1 is the Poisson law: closed forms of both modified laws
    p0 <- dpois(0, 2.5)
    zi_law <- ifelse(x == 0, zi + (1 - zi) * p0, (1 - zi) * dpois(x, 2.5))
    hu_law <- ifelse(x == 0, zi, (1 - zi) * dpois(x, 2.5) / (1 - p0))
    expect_equal(dcmp(x, 2.5, 1, zi = zi), zi_law, tolerance = 1e-13)
    expect_equal(dcmp(x, 2.5, 1, zi = zi, truncated = TRUE), hu_law, tolerance = 1e-13)
    expect_equal(pcmp(x, 2.5, 1, zi = zi), cumsum(zi_law), tolerance = 1e-13)
    expect_equal(pcmp(x, 2.5, 1, zi = zi, truncated = TRUE), cumsum(hu_law), tolerance = 1e-13)
    expect_equal(pcmp(x, 2.5, 1, zi = zi, truncated = TRUE, lower.tail = FALSE),
                 1 - cumsum(hu_law), tolerance = 1e-12)
    # a = 0 is the negative binomial law
    nb <- dgpp(x, 1.2, 0, 1.5)
    expect_equal(dgpp(x, 1.2, 0, 1.5, zi = zi),
                 ifelse(x == 0, zi + (1 - zi) * nb[1], (1 - zi) * nb), tolerance = 1e-12)
    expect_equal(pgpp(x, 1.2, 0, 1.5, zi = zi, truncated = TRUE),
                 cumsum(ifelse(x == 0, zi, (1 - zi) * nb / (1 - nb[1]))), tolerance = 1e-12)
  }
  # quantiles invert the distribution functions, on both tails
  pr <- c(0.05, 0.2, 0.31, 0.5, 0.77, 0.99)
  for (tr in c(FALSE, TRUE)) {
    q <- qcmp(pr, 3, 0.7, zi = 0.25, truncated = tr)
    expect_true(all(pcmp(q, 3, 0.7, zi = 0.25, truncated = tr) >= pr))
    expect_true(all(pcmp(q - 1, 3, 0.7, zi = 0.25, truncated = tr) < pr))
    qu <- qgpp(pr, 1.5, 1, 2, zi = 0.25, truncated = tr, lower.tail = FALSE)
    expect_true(all(pgpp(qu, 1.5, 1, 2, zi = 0.25, truncated = tr, lower.tail = FALSE) <= pr))
    expect_true(all(pgpp(qu - 1, 1.5, 1, 2, zi = 0.25, truncated = tr, lower.tail = FALSE) > pr))
  }
  # draws by inversion follow the modified law
  set.seed(8)
  r <- rcmp(4000, 2, 1, zi = 0.4)
  expect_equal(mean(r == 0), 0.4 + 0.6 * dpois(0, 2), tolerance = 0.05)
  expect_false(any(rgpp(500, 1, 1, 1, truncated = TRUE) == 0))
  # the zero-truncated law at a small rate, P(1 | Y > 0) near 1 (to the
  # absolute accuracy of log P(0), about 1e-16, relative to 1 - P(0))
  expect_lt(abs(dcmp(1, 1e-6, 1, log = TRUE, truncated = TRUE) -
                (log(1e-6) - 1e-6 - log(-expm1(-1e-6)))), 1e-9)
  # the domain: zi outside [0, 1] and a truncated point mass are NaN, NA propagates
  expect_warning(expect_true(is.nan(dcmp(0, 1, 1, zi = 1.5))), "NaNs produced")
  expect_warning(expect_true(is.nan(dcmp(1, 0, 1, truncated = TRUE))), "NaNs produced")
  expect_true(is.na(dcmp(0, 1, 1, zi = NA)))
  expect_equal(dcmp(0:2, 0, 1, zi = 0.5), c(1, 0, 0))
  expect_error(dcmp(0, 1, 1, truncated = NA), "'truncated' must be TRUE or FALSE")
  expect_identical(dcmp(0:3, 2, 0.5, zi = 0), dcmp(0:3, 2, 0.5))
})

test_that("zero coefficients that run to the boundary are held far out, and warned", {
  skip_if_not_installed("glmmTMB")
  sal <- glmmTMB::Salamanders
  # under NB1 the zeros of two species need no inflation: their zero
  # coefficients tend to -Inf
  expect_warning(a <- gpp_glm(count ~ spp + mined, data = sal, shape = 0, zi = ~ spp + mined),
                 "pi tending to 0")
  expect_true(a$boundary)
  # held after the first steps, not followed for some 28 Newton steps
  expect_lt(a$iterations, 15)
  cf <- coef(a)
  se <- sqrt(diag(vcov(a)))
  out <- names(cf) %in% c("zi:sppPR", "zi:sppDF")
  expect_true(all(cf[out] < -15) && all(se[out] > 100))
  expect_true(all(abs(cf[!out]) < 15) && all(se[!out] < 10))
  # the maximum: glmmTMB's log-likelihood and its finite coefficients
  g <- glmmTMB::glmmTMB(count ~ spp + mined, zi = ~ spp + mined, family = glmmTMB::nbinom1,
                        data = sal)
  expect_lt(abs(a$loglik - as.numeric(logLik(g))), 1e-6)
  fe <- glmmTMB::fixef(g)
  expect_equal(unname(cf[!out]), unname(c(fe$cond, fe$disp, fe$zi[!names(fe$zi) %in% c("sppPR", "sppDF")])),
               tolerance = 1e-3)
  expect_lt(abs(sum(a$family$d(a$y, a$par, log = TRUE)) - a$loglik), 1e-8)
  # the gradient of the held coefficients is nothing in their standard errors
  expect_lt(max(abs(a$gradient[out[!is.na(cf)]] * se[out])), 1e-3)
  # one that sets off later (the geometric law, zi:minedno) is caught at a
  # later test
  expect_warning(b <- cmp_glm(count ~ spp + mined, data = sal, nu = 0, zi = ~ spp + mined),
                 "pi tending to 0")
  expect_lt(b$iterations, 25)
  expect_lt(coef(b)[["zi:minedno"]], -15)
  expect_equal(b$loglik, -820.010664195, tolerance = 1e-11)
})
