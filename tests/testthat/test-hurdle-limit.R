# A hurdle on counts without a zero: its supremum is the limit P(0) = pi = 0
# with the zero-truncated count law, which the fit is; glmmTMB's truncated
# families are the reference.

# a small fixture: zero-truncated Poisson counts
pos_data <- local({
  set.seed(7)
  n <- 80
  x <- runif(n, -1, 1)
  lam <- exp(0.8 + 0.4 * x)
  y <- vapply(lam, function(l) { repeat { v <- rpois(1, l); if (v > 0) return(v) } }, 1)
  data.frame(y = y, x = x)
})

test_that("a hurdle on positive counts is the zero-truncated law at pi = 0", {
  skip_if_not_installed("glmmTMB")
  new <- data.frame(x = c(-0.5, 0, 0.7))
  # (velmar's call, glmmTMB's family, tolerance of the log-likelihood)
  cases <- list(
    list(quote(cmp_glm(y ~ x, data = pos_data, nu = 1, hurdle = ~ 1)), "truncated_poisson"),
    list(quote(cmp_glm(y ~ x, data = pos_data, nu = 1, hurdle = ~ x)), "truncated_poisson"),
    list(quote(cmp_glm(y ~ x, data = pos_data, hurdle = ~ 1)), "truncated_compois"),
    list(quote(gpp_glm(y ~ x, data = pos_data, shape = 0, scale = ~ 1, hurdle = ~ 1)),
         "truncated_poisson"))
  for (cs in cases) {
    lab <- deparse(cs[[1L]])
    w <- character(0)
    fit <- withCallingHandlers(eval(cs[[1L]]), warning = function(c) {
      w <<- c(w, conditionMessage(c))
      invokeRestart("muffleWarning")
    })
    ref <- suppressWarnings(glmmTMB::glmmTMB(y ~ x, data = pos_data,
                                             family = getExportedValue("glmmTMB", cs[[2L]])()))
    expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-6, label = lab)
    expect_equal(unname(coef(fit)[c("(Intercept)", "x")]), unname(glmmTMB::fixef(ref)$cond),
                 tolerance = 1e-4, label = lab)
    expect_false(any(grepl("left out", w)), label = lab)
    # (the boundary in the hurdle's words, or among others where the count
    # law is at a boundary too: b -> 0, the Poisson law, for the compound law)
    expect_true(any(grepl("P\\(0\\) = pi = 0|pi tending to 0", w)), label = lab)
    expect_true(fit$converged && fit$boundary, label = lab)
    expect_identical(unname(coef(fit)["hurdle:(Intercept)"]), -Inf, label = lab)
    # the predictions of the truncated law, at the data and at new rows
    expect_true(all(predict(fit, type = "zero") == 0), label = lab)
    expect_equal(unname(predict(fit, type = "response")), unname(predict(ref, type = "response")),
                 tolerance = 1e-4, label = lab)
    expect_equal(unname(predict(fit, new, type = "response")),
                 unname(predict(ref, new, type = "response")), tolerance = 1e-4, label = lab)
    expect_true(all(predict(fit, new, type = "zero") == 0), label = lab)
    pr <- predict(fit, new, type = "prob")
    expect_true(all(pr[, 1L] == 0), label = lab)
    expect_true(all(rowSums(pr) <= 1 + 1e-12 & rowSums(pr) > 0.9), label = lab)
  }
  # zero inflation on the same counts is the count law itself, as before
  expect_warning(z <- cmp_glm(y ~ x, data = pos_data, nu = 1, zi = ~ 1), "left out")
  expect_equal(z$loglik, as.numeric(logLik(glm(y ~ x, poisson, pos_data))), tolerance = 1e-8)
})
