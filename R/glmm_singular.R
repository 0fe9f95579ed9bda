# Singular mixed fits: the covariance of the estimates where the Hessian of
# the marginal log-likelihood is singular.
#
# A covariance that the data do not identify (the effects of a covariate
# constant within each group, (1 + x | g): only the variances of the
# groups' sums are seen) leaves the likelihood flat along a ridge in the
# covariance parameters, and a variance at 0 or a correlation at +-1 leaves
# it flat (to second order) in the directions that cross the boundary.  The
# Hessian is then negative semi-definite, singular in those directions:
# its inverse on the subspace the data identify (the Moore-Penrose inverse,
# from the eigen-decomposition of -H scaled to unit diagonal) gives the
# covariance of every parameter orthogonal to the flat directions (the
# fixed effects, and the covariance parameters the data do identify); the
# others have no standard error (NA).  The flat directions are the
# eigenvalues below 1e-5 of the largest, the Hessian being differences of
# the exact gradient (relative error near 1e-7); a parameter lies along
# them where its squared components on their eigenvectors sum above 1e-4.
# A clearly negative eigenvalue (a saddle, not a maximum) gives no
# covariance at all.

# list(V, flat): V the covariance (NA rows and columns for the parameters
# along flat directions; all NA where H is not finite or not negative
# semi-definite), flat the logical vector of those parameters (NULL where
# -H is not semi-definite).  Parameters held (positions) are left out of H
# first: NA, and flat.
glmm_vcov <- function(H, held = NULL) {
  if (length(held)) {
    m <- nrow(H)
    keep <- setdiff(seq_len(m), held)
    v <- glmm_vcov(H[keep, keep, drop = FALSE])
    V <- matrix(NA_real_, m, m)
    V[keep, keep] <- v$V
    flat <- if (is.null(v$flat)) NULL else replace(rep(TRUE, m), keep, v$flat)
    return(list(V = V, flat = flat))
  }
  m <- nrow(H)
  none <- list(V = matrix(NA_real_, m, m), flat = NULL)
  if (!all(is.finite(H))) return(none)
  V <- glm_try(chol2inv(chol(-H)))
  if (!is.null(V)) return(list(V = V, flat = logical(m)))
  # (a diagonal near 0, a parameter along a flat direction, is scaled no
  # further than 1e-6 of the largest, so that rounding in its row is not
  # blown up into curvature)
  d <- sqrt(pmax(abs(diag(H)), 1e-6 * max(abs(diag(H)))))
  d[!(d > 0)] <- 1
  e <- eigen(-H / outer(d, d), symmetric = TRUE)
  tol <- 1e-5 * max(abs(e$values))
  if (any(e$values < -tol)) return(none)
  keep <- e$values > tol
  flat <- rowSums(e$vectors[, !keep, drop = FALSE]^2) > 1e-4
  E <- e$vectors[, keep, drop = FALSE]
  V <- (E %*% (t(E) / e$values[keep])) / outer(d, d)
  V[flat, ] <- NA_real_
  V[, flat] <- NA_real_
  list(V = V, flat = flat)
}

# The compound law's shape at its limit a -> 0 in a mixed fit (the shape
# model an intercept alone, free): the likelihood can fall as a rises from
# 0 and rise again beyond, so that the limit is a maximum but not the
# largest.  The fit r whose shape coefficient has run below log(1e-6) is
# compared with the fit from a large shape, a = 1e4 (run(start, design,
# control), the mixed fit's routine): the better of the two is the fit.  At
# the limit, the shape's coefficient is marked held (no standard error; the
# others' are those of the model with it held there, as the fixed-effect
# fits report that limit) and the warning says so.
glmm_shape_limit <- function(r, family, setup, run, design, ctl) {
  rec <- family$recipe
  if (!identical(rec$constructor, "gpp_glm_family") || !is.null(rec$args$a_fixed)) return(r)
  sh <- setup$models[[2L]]
  if (NCOL(sh$X_fit) != 1L || (!is.null(sh$offset) && any(sh$offset != 0))) return(r)
  k <- ncol(setup$models[[1L]]$X_fit) + 1L
  if (!(r$beta[k] < log(1e-6))) return(r)
  big <- run(c(replace(r$beta, k, log(1e4)), r$theta), design, ctl)
  fine <- is.finite(big$loglik) && big$status != glm_status("invalid_start")
  back <- fine && big$beta[k] < log(1e-6)
  if (fine && big$loglik > r$loglik) {
    if (!back) return(big)
    r <- big
  }
  # the limit: on the boundary, as the fixed-effect fits report it
  r$held_shape <- k
  r$status <- glm_status("boundary")
  r$message <- "boundary"
  r$boundary_message <- paste(
    "the maximum is at the boundary a -> 0 (a tending to 0: the likelihood falls as the shape rises from 0,",
    if (!fine) "and is not finite from a = 1e4):" else if (back)
      "and the fit from a = 1e4 returns to it):" else
        sprintf("and the fit from a = 1e4 ends %.4g lower):", r$loglik - big$loglik),
    "the fit is that limit, the negative binomial law with variance mu (1 + b) (NB1) with",
    "the random effects, and its standard errors are those of the limit model")
  r
}
