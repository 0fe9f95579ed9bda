# Zero inflation beyond the face Newton's method ends on: the likelihood is
# not concave in the zero model, and its supremum may lie along a direction
# that takes pi to 1 on some zeros cut off by a hyperplane from every
# positive count.  pscl's fits (BFGS) are a lower bound of the supremum.

test_that("a zero-inflated fit that reports convergence is not below pscl's", {
  skip_if_not_installed("pscl")
  bio <- pscl::bioChemists
  X <- model.matrix(~ fem + mar + kid5 + phd + ment, bio)
  y <- bio$art
  # (velmar's nu, pscl's law, the count law's log-density at the mean)
  cases <- list(
    list(0, "geometric", function(y, mu) dnbinom(y, size = 1, mu = mu, log = TRUE)),
    list(1, "poisson", function(y, mu) dpois(y, mu, log = TRUE)))
  for (cs in cases) {
    fit <- suppressWarnings(cmp_glm(art ~ fem + mar + kid5 + phd + ment,
                                    zi = ~ fem + mar + kid5 + phd + ment, data = bio,
                                    nu = cs[[1L]]))
    ref <- pscl::zeroinfl(art ~ . | ., data = bio, dist = cs[[2L]])
    lab <- cs[[2L]]
    expect_true(fit$converged, label = lab)
    expect_gt(fit$loglik, as.numeric(logLik(ref)) - 1e-6, label = lab)
    # the reported log-likelihood is that of the reported coefficients
    b <- coef(fit)
    lf <- cs[[3L]](y, exp(drop(X %*% b[1:6])))
    pz <- plogis(drop(X %*% b[7:12]))
    ll <- sum(ifelse(y == 0, log(pz + (1 - pz) * exp(lf)), log1p(-pz) + lf))
    expect_equal(fit$loglik, ll, tolerance = 1e-9, label = lab)
  }
})
