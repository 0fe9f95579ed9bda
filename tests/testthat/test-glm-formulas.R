# The formulas of the regressions beyond glm()'s: pscl's two-part y ~ x | z
# (zero inflation with the zero model ~ z) and glmmTMB's covariance
# structures of a random-effect term, diag() and us().

test_that("y ~ x | z is pscl's zero-inflated model, '.' the count model's terms", {
  skip_if_not_installed("pscl")
  bio <- pscl::bioChemists
  ctl <- pscl::zeroinfl.control(reltol = 1e-13)
  # (velmar's formula, pscl's, the zero model's coefficients)
  cases <- list(
    list(art ~ fem + ment | ment, art ~ fem + ment | ment, c("(Intercept)", "ment")),
    list(art ~ fem + ment | ., art ~ fem + ment | fem + ment, c("(Intercept)", "femWomen", "ment")),
    list(art ~ . | ., art ~ . | ., c("(Intercept)", "femWomen", "marMarried", "kid5", "phd", "ment")),
    list(art ~ fem + kid5 | 1, art ~ fem + kid5 | 1, "(Intercept)"))
  for (cs in cases) {
    fit <- cmp_glm(cs[[1L]], data = bio, nu = 1)
    ref <- pscl::zeroinfl(cs[[2L]], data = bio, control = ctl)
    lab <- deparse(cs[[1L]])
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(ref))), 1e-6, label = lab)
    expect_identical(names(coef(fit))[startsWith(names(coef(fit)), "zi:")],
                     paste0("zi:", cs[[3L]]), label = lab)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-4, label = lab)
  }
  # the compound law's regression reads it the same way
  g <- gpp_glm(art ~ fem + ment | ment, data = bio, shape = 0)
  expect_identical(tail(names(coef(g)), 2L), c("zi:(Intercept)", "zi:ment"))
  # with zi or hurdle as well, or a bar of the wrong kind, it is refused
  for (e in list(quote(cmp_glm(art ~ fem | ment, zi = ~ 1, data = bio)),
                 quote(cmp_glm(art ~ fem | ment, hurdle = ~ ment, data = bio)),
                 quote(gpp_glm(art ~ fem | ment, zi = ~ ment, data = bio))))
    expect_error(eval(e), "'zi =' \\(or a hurdle in 'hurdle ='\\), not both")
  expect_error(cmp_glm(art ~ fem || ment, data = bio), "outside parentheses")
  expect_error(cmp_glm(art ~ fem | (1 | phd), data = bio), "no random-effect terms")
})

test_that("glmmTMB's diag() and us() are read, the structures not fitted refused", {
  skip_if_not_installed("lme4")
  set.seed(3)
  n <- 200
  g <- gl(10, 20)
  x <- rnorm(n)
  d <- data.frame(y = rpois(n, exp(0.5 + 0.3 * x + rnorm(10, sd = 0.4)[g] + rnorm(10, sd = 0.3)[g] * x)),
                  x = x, g = g)
  pairs <- list(list(y ~ x + diag(1 + x | g), y ~ x + (1 + x || g), 2L),
                list(y ~ x + diag(x | g), y ~ x + (x || g), 2L),
                list(y ~ x + us(1 + x | g), y ~ x + (1 + x | g), 3L))
  for (p in pairs) {
    a <- cmp_glm(p[[1L]], data = d, nu = 1)
    b <- cmp_glm(p[[2L]], data = d, nu = 1)
    expect_length(a$re_theta, p[[3L]])
    expect_equal(a$re_theta, b$re_theta)
    expect_equal(logLik(a), logLik(b))
  }
  for (s in c("gau", "mat", "homdiag", "rr"))
    expect_error(cmp_glm(as.formula(sprintf("y ~ x + %s(1 + x | g)", s)), data = d, nu = 1),
                 sprintf("covariance structure %s\\(\\.\\.\\.\\).*us\\(x \\| g\\).*diag\\(x \\| g\\)", s))
})
