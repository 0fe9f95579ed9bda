# Influence measures, sandwich's HC types and profile intervals of the
# regression fits: glm's Poisson regression at nu = 1, and for the fits of
# several linear predictors the identities that define them.

quine <- MASS::quine
ctl15 <- glm.control(epsilon = 1e-15, maxit = 100)

# fits at nu = 1 beside glm's: plain, frequency weights, the rate
# parameterisation with an offset
nu1_cases <- function() {
  w <- rep(1:3, length.out = nrow(quine))
  off <- log(rep(c(1, 2), length.out = nrow(quine)))
  list(
    plain = list(cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine, nu = 1),
                 glm(Days ~ Eth + Sex + Age + Lrn, family = poisson, data = quine,
                     control = ctl15)),
    weights = list(cmp_glm(Days ~ Eth + Age, data = quine, nu = 1, weights = w),
                   glm(Days ~ Eth + Age, family = poisson, data = quine, weights = w,
                       control = ctl15)),
    rate_offset = list(cmp_glm(Days ~ Sex + Lrn, data = quine, nu = 1, offset = off,
                               param = "rate"),
                       glm(Days ~ Sex + Lrn, family = poisson, data = quine, offset = off,
                           control = ctl15)))
}

test_that("at nu = 1 the influence measures are glm's", {
  for (nm in names(cases <- nu1_cases())) {
    f <- cases[[nm]][[1]]
    po <- cases[[nm]][[2]]
    info <- paste("case", nm)
    expect_equal(hatvalues(f), hatvalues(po), tolerance = 1e-8, info = info)
    expect_equal(cooks.distance(f), cooks.distance(po), tolerance = 1e-8, info = info)
    expect_equal(rstandard(f), rstandard(po), tolerance = 1e-8, info = info)
    expect_equal(rstandard(f, type = "pearson"), rstandard(po, type = "pearson"),
                 tolerance = 1e-8, info = info)
    expect_equal(rstudent(f), rstudent(po), tolerance = 1e-8, info = info)
    expect_equal(dfbeta(f), dfbeta(po), tolerance = 1e-8, info = info)
    expect_equal(dfbetas(f), dfbetas(po), tolerance = 1e-8, info = info)
    i1 <- influence(f)
    i2 <- influence(po)
    expect_named(i1, names(i2))
    for (el in names(i2)) expect_equal(i1[[el]], i2[[el]], tolerance = 1e-8, info = paste(info, el))
  }
})

test_that("at nu = 1 each of sandwich's types is glm's, HC3 the default", {
  skip_if_not_installed("sandwich")
  for (nm in names(cases <- nu1_cases())) {
    f <- cases[[nm]][[1]]
    po <- cases[[nm]][[2]]
    for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC4m", "HC5", "const"))
      expect_equal(sandwich::vcovHC(f, type = type), sandwich::vcovHC(po, type = type),
                   tolerance = 1e-8, ignore_attr = TRUE, info = paste(nm, type))
    expect_equal(sandwich::vcovHC(f), sandwich::vcovHC(po), tolerance = 1e-8,
                 ignore_attr = TRUE, info = nm)
  }
})

# fits of several linear predictors: nu free, zero-inflated and hurdle fits,
# the compound law's three models
multi_cases <- function() {
  data(bioChemists, package = "pscl", envir = environment())
  f_bc <- art ~ fem + mar + kid5 + phd + ment
  list(nu = cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine, nu = ~ Sex),
       zi = cmp_glm(f_bc, data = bioChemists, nu = 1, zi = ~ kid5 + ment),
       hurdle = cmp_glm(f_bc, data = bioChemists, hurdle = ~ kid5 + ment),
       gpp = gpp_glm(Days ~ Sex + Age, data = quine))
}

test_that("the generalized leverages add up to the coefficients, dfbeta is the Newton step without the row", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("pscl")
  for (nm in names(cases <- multi_cases())) {
    f <- cases[[nm]]
    h <- hatvalues(f)
    expect_equal(sum(h), length(coef(f)), tolerance = 1e-8, info = nm)
    # Cook's distance from dfbeta and the information
    db <- dfbeta(f)
    I <- solve(vcov(f))
    expect_equal(unname(cooks.distance(f)), unname(rowSums((db %*% I) * db) / ncol(db)),
                 tolerance = 1e-8, info = nm)
    # HC types weight each row's score vector by sandwich's factors in h
    ef <- sandwich::estfun(f)
    V <- vcov(f)
    expect_equal(sandwich::vcovHC(f, type = "HC0"), sandwich::sandwich(f), tolerance = 1e-10,
                 info = nm)
    expect_equal(sandwich::vcovHC(f), V %*% crossprod(ef / (1 - h)) %*% V, tolerance = 1e-10,
                 ignore_attr = TRUE, info = nm)
    expect_equal(sandwich::vcovHC(f, type = "HC2"), V %*% crossprod(ef / sqrt(1 - h)) %*% V,
                 tolerance = 1e-10, ignore_attr = TRUE, info = nm)
    expect_error(sandwich::vcovHC(f, type = "const"), "several linear predictors")
  }
  # the change of dropping a row: the fitter's first Newton step from the
  # fit, that row's weight 0 (a row of median leverage, whose full step the
  # line search keeps)
  f <- cases$nu
  h <- hatvalues(f)
  i <- order(h)[length(h) %/% 2]
  w <- rep(1, nrow(quine))
  w[i] <- 0
  f1 <- suppressWarnings(cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine, nu = ~ Sex,
                                 weights = w, start = unname(coef(f)),
                                 control = list(maxit = 1)))
  # (to the gradient the fit leaves, 1e-8 standard errors)
  expect_equal(coef(f) - coef(f1), dfbeta(f)[i, ], tolerance = 1e-5)
})

test_that("profile intervals at nu = 1 are glm's: the exact roots of its signed root deviance", {
  f <- cmp_glm(Days ~ Eth + Sex + Age, data = quine, nu = 1)
  po <- glm(Days ~ Eth + Sex + Age, family = poisson, data = quine, control = ctl15)
  ci <- confint(f)
  X <- model.matrix(po)
  dev0 <- deviance(po)
  for (j in seq_len(ncol(X))) {
    z <- function(b) {
      m <- glm.fit(X[, -j, drop = FALSE], quine$Days, family = poisson(),
                   offset = b * X[, j], control = ctl15)
      sign(b - coef(po)[[j]]) * sqrt(max(m$deviance - dev0, 0))
    }
    se <- sqrt(diag(vcov(po)))[[j]]
    lo <- uniroot(function(b) z(b) - qnorm(0.025), coef(po)[[j]] + c(-4, 0) * se, tol = 1e-13)$root
    hi <- uniroot(function(b) z(b) - qnorm(0.975), coef(po)[[j]] + c(0, 4) * se, tol = 1e-13)$root
    expect_equal(unname(ci[j, ]), c(lo, hi), tolerance = 1e-8, info = colnames(X)[j])
  }
  # MASS interpolates a spline through its table: equal to its precision
  expect_equal(ci, suppressMessages(MASS:::confint.glm(po)), tolerance = 1e-5)
  expect_equal(confint(f, method = "wald"), confint.default(f))
  expect_equal(confint(f, "SexM", level = 0.9), confint(f, 3, level = 0.9))
})

test_that("profiles cover every linear predictor: the ends are where the held fit's likelihood falls by qnorm^2 / 2", {
  g <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine)
  pr <- profile(g)
  expect_s3_class(pr, c("profile.velmar_glm", "profile"))
  expect_named(pr, names(coef(g)))
  expect_true(all(diff(pr[["nu:(Intercept)"]]$z) > 0))
  ci <- confint(pr)
  # nu held at an end of its interval by the user's argument: the
  # likelihood there is qnorm(0.975)^2 / 2 below the fit's (the lower end
  # lies beyond the profile's table, the likelihood flattening towards nu = 0)
  for (s in 1:2) {
    l <- logLik(cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine,
                        nu = exp(ci["nu:(Intercept)", s])))
    expect_equal(2 * (g$loglik - as.numeric(l)), qnorm(0.975)^2, tolerance = 1e-8)
  }
  # a zero model's coefficient held through an offset
  skip_if_not_installed("pscl")
  data(bioChemists, package = "pscl", envir = environment())
  d <- bioChemists
  z <- cmp_glm(art ~ fem + mar + kid5 + phd + ment, data = d, nu = 1, zi = ~ kid5 + ment)
  cz <- confint(z, "zi:kid5")
  for (s in 1:2) {
    d$o <- cz[1, s] * d$kid5
    lz <- cmp_glm(art ~ fem + mar + kid5 + phd + ment, data = d, nu = 1,
                  zi = ~ ment + offset(o))$loglik
    expect_equal(2 * (z$loglik - lz), qnorm(0.975)^2, tolerance = 1e-8)
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_null(plot(profile(z, which = c("kid5", "zi:kid5"))))
})

test_that("aliased and boundary coefficients have no interval; the others are profiled holding them", {
  d <- quine
  d$Eth2 <- d$Eth
  f <- cmp_glm(Days ~ Eth + Eth2 + Sex, data = d, nu = 1)
  ci <- confint(f)
  expect_true(all(is.na(ci["Eth2N", ])))
  po <- glm(Days ~ Eth + Sex, family = poisson, data = d, control = ctl15)
  expect_equal(ci[c(1, 2, 4), ], suppressMessages(MASS:::confint.glm(po)), tolerance = 1e-5)
  expect_equal(hatvalues(f), hatvalues(po), tolerance = 1e-8)
  expect_equal(dim(dfbeta(f)), c(nrow(d), 3L))
  expect_error(profile(f, which = "nope"), "no coefficient")
  expect_error(confint(f, level = 2), "level")
})
