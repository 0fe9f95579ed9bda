# predict(se.fit = TRUE) of a mixed fit with random effects in the zero
# model: the delta method over the fixed effects, the covariance parameters
# and the modes of both models' random effects, beside glmmTMB's sdreport.

# max |a / b - 1|
max_rel <- function(a, b) max(abs(as.numeric(a) / as.numeric(b) - 1))

test_that("standard errors with zero-model random effects are glmmTMB's", {
  skip_if_not_installed("glmmTMB")
  data(Salamanders, package = "glmmTMB")
  zi_f <- ~ mined + (1 | site)
  a <- cmp_glm(count ~ mined + (1 | site), zi = zi_f, data = Salamanders, nu = 1)
  m <- glmmTMB::glmmTMB(count ~ mined + (1 | site), ziformula = zi_f, family = poisson,
                        data = Salamanders)
  # the mean's predictor, and the mean (1 - pi) mu, whose errors take the
  # zero model's predictor and its random effects
  for (type in c("link", "response")) {
    pa <- predict(a, type = type, se.fit = TRUE)
    pm <- predict(m, type = type, se.fit = TRUE)
    expect_lt(max_rel(pa$fit, pm$fit), 1e-4)
    expect_lt(max_rel(pa$se.fit, pm$se.fit), 1e-5)
  }
  pa <- predict(a, type = "link", se.fit = TRUE, re.form = NA)
  pm <- predict(m, type = "link", se.fit = TRUE, re.form = NA)
  expect_lt(max_rel(pa$se.fit, pm$se.fit), 1e-5)
  # the fixed part of the mean (glmmTMB 1.1.5 keeps the zero model's random
  # effects under re.form = NA): the delta method on exp(x b) (1 - plogis(z g))
  X <- model.matrix(~ mined, Salamanders)
  cf <- a$coefficients
  mu <- exp(drop(X %*% cf[1:2]))
  pz <- plogis(drop(X %*% cf[3:4]))
  J <- cbind(mu * (1 - pz) * X, -mu * pz * (1 - pz) * X)
  se <- sqrt(rowSums((J %*% vcov(a)) * J))
  pa <- predict(a, type = "response", se.fit = TRUE, re.form = NA)
  expect_equal(unname(pa$fit), unname(mu * (1 - pz)), tolerance = 1e-12)
  expect_equal(unname(pa$se.fit), unname(se), tolerance = 1e-6)
  # newdata at fitted rows gives the fitted rows' errors
  i <- c(1, 50, 300)
  pn <- predict(a, newdata = Salamanders[i, ], type = "response", se.fit = TRUE)
  expect_equal(unname(pn$se.fit), unname(predict(a, type = "response", se.fit = TRUE)$se.fit[i]),
               tolerance = 1e-10)
})
