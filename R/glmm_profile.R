# Profile likelihoods of mixed fits and the intervals from them.
#
# The parameters profiled are the fixed coefficients of every model and the
# covariance parameters the engine fits: lme4's theta for unstructured
# terms (for a scalar term (1 | g), theta is the standard deviation, the
# quantity lme4's profile calls .sig01; rows "sd_(Intercept)|g"), a
# structure's own parameters for structured terms (re_cov$par).  Each point
# of a profile is the engine's mixed fit with that parameter held at the
# point (control$held), from the previous point's estimates; the points run
# serially, each fit's passes on the fit's threads.  The table and the
# intervals are those of profile.velmar_glm (glm_profile.R): the signed root
# z of twice the fall of the log-likelihood, on MASS's grid; the ends are
# the roots of z = qnorm(a) found by uniroot on z itself.  A standard
# deviation is profiled on [0, Inf): where z has not reached the level at
# 0, the lower end is 0, as in lme4.

# The held fits of a mixed fit: list(phi, names, se, sd, fit(j, b, start)),
# phi the parameters (fixed coefficients, then the engine's theta), se their
# standard errors (NA where undefined), sd the positions that are a
# standard deviation (bounded below by 0), fit giving list(loglik, phi,
# status) with phi[j] held at b from start.
glmm_profile_fitter <- function(object) {
  rm <- object$re_map
  if (is.null(rm))
    stop("this mixed fit carries no covariance map: refit it with this version of the package",
         call. = FALSE)
  rec <- object$family$recipe
  law <- switch(rec$constructor, cmp_glm_family = "cmp", gpp_glm_family = "gpp",
                stop("no profile for this family", call. = FALSE))
  zero <- if (is.null(object$family$zero)) 0L else object$family$zero
  K <- length(object$models)
  keep <- seq_len(K)
  if (law == "cmp") {
    code <- (if (rec$args$param == "mean") 1L else 2L) +
      if (identical(rec$args$nu_fixed, 0)) 2L else 0L
    param <- c(code, zero)
    routine <- E_velmar_cmp_glmm
  } else {
    held <- !is.null(rec$args$a_fixed)
    param <- as.double(c(1, if (held) 3 else 1, if (held) rec$args$a_fixed else 0, zero))
    if (held) keep <- setdiff(keep, 2L)
    routine <- E_velmar_gpp_glmm
  }
  designs <- lapply(keep, function(k) glm_fit_design(object, k))
  offsets <- lapply(object$models[keep], function(m) m$offset)
  # the mean model's offset holds the fit's Z b
  offsets[[1L]] <- offsets[[1L]] - object$re_eta
  if (all(offsets[[1L]] == 0)) offsets[1L] <- list(NULL)
  y <- object$y_fit
  w <- if (all(object$prior.weights == 1)) NULL else object$prior.weights
  design <- glmm_design(object$reTrms)
  design$lind <- rm$lind
  design$n_theta <- rm$n_par
  design$structured <- rm$structured
  beta <- fixef.velmar_glmm(object)
  P <- length(beta)
  phi <- c(beta, rm$theta)
  V_t <- if (is.null(object$re_cov)) object$vcov_theta else object$re_cov$vcov
  se <- c(sqrt(diag(vcov.velmar_glmm(object))), sqrt(diag(V_t)))
  # the names: sd_<column>|<group> for the scalar unstructured terms' theta
  nm <- rm$names
  sd <- integer(0)
  pos <- 0L
  for (k in seq_along(rm$structure)) {
    if (rm$structure[k] == "us" && rm$nc[k] == 1L) {
      sd <- c(sd, P + pos + 1L)
      nm[pos + 1L] <- sprintf("sd_%s|%s", object$reTrms$cnms[[k]], names(object$reTrms$cnms)[k])
    }
    pos <- pos + rm$n_e[k]
  }
  names(phi) <- c(names(beta), nm)
  theta_rows <- P + seq_along(rm$theta)
  ctl <- list(tol = as.double(rm$control$tol), max_iter = as.double(rm$control$max_iter),
              n_agq = as.integer(object$nAGQ), threads = as.double(rm$control$threads))
  fit <- function(j, b, start) {
    st <- start
    st[j] <- b
    r <- .Call(routine, y, w, designs, offsets, param, design, as.double(st),
               c(ctl, list(held = as.integer(j))))
    p <- c(r$beta, r$theta)
    # the signs of a scalar term's theta do not matter
    p[sd] <- abs(p[sd])
    list(loglik = r$loglik, phi = p, status = r$status)
  }
  list(phi = phi, se = se, sd = sd, theta_rows = theta_rows, fit = fit)
}

# Positions in the fitter's phi of the parameters named or numbered by which
# (NULL: all; numbers count the covariance parameters first, then the fixed
# coefficients, as the rows of confint).
glmm_profile_which <- function(pf, which) {
  nm <- names(pf$phi)
  P <- length(pf$phi) - length(pf$theta_rows)
  rows <- c(pf$theta_rows, seq_len(P))
  if (is.null(which)) return(rows)
  if (is.character(which)) {
    i <- match(which, nm)
    if (anyNA(i))
      stop(sprintf("no parameter %s (known: %s)", paste(sQuote(which[is.na(i)], FALSE), collapse = ", "),
                   paste(nm[rows], collapse = ", ")), call. = FALSE)
    return(i)
  }
  if (!is.numeric(which) || anyNA(which) || any(which < 1 | which > length(nm) | which != floor(which)))
    stop(sprintf("'which' must name parameters or give their positions, 1..%d", length(nm)),
         call. = FALSE)
  rows[as.integer(which)]
}

#' Profile likelihoods of mixed fits
#'
#' The profiles of a mixed fit of \code{\link{cmp_glm}} or
#' \code{\link{gpp_glm}} (\code{\link{velmar_glmm}}) and the intervals
#' from them: every fixed coefficient and every covariance parameter the
#' fit estimates, as \code{\link{velmar_glm_profile}} gives them for fits
#' without random effects.
#'
#' The covariance parameters are profiled on the scale the engine fits
#' them: \pkg{lme4}'s \eqn{\theta}{theta} for unstructured terms, which
#' for a scalar term \code{(1 | g)} is the standard deviation of its
#' random effect (row \code{"sd_(Intercept)|g"}, \pkg{lme4}'s
#' \code{.sig01}, profiled on \eqn{[0, \infty)}{[0, Inf)}: where the
#' profile has not reached the level at 0 the lower end is 0, as in
#' \pkg{lme4}), the entries of the Cholesky factor for a term with
#' several columns (rows named as in \code{getME(fit, "theta")}), and the
#' structure's own parameters for \code{cs()}, \code{ar1()}, ... (rows
#' named as in \code{fit$re_cov$par}: log standard deviations and
#' glmmTMB's correlation parameters).  Each point of a profile is the mixed
#' fit with the parameter held there (the package's fitter, from the
#' previous point's estimates, its passes on \code{control$threads}
#' threads of the fit); the points run one after another.  \code{confint}
#' gives the roots of \eqn{z = \Phi^{-1}(a)}{z = qnorm(a)}, found by
#' \code{\link{uniroot}} on the profile itself between the points of its
#' table that bracket them.  With \code{nAGQ > 1} the profiles are of
#' the quadrature's likelihood.
#'
#' @param fitted,object a mixed fit; for \code{confint.profile.velmar_glmm}
#'   the result of \code{profile}.
#' @param which the parameters to profile, by name or position among the
#'   rows of \code{confint} (the covariance parameters first; default: all).
#' @param alpha,maxsteps,del,trace as in \code{\link{velmar_glm_profile}}.
#' @param parm,level the parameters and the confidence level.
#' @param ... unused.
#' @return \code{profile}: a list of class \code{c("profile.velmar_glmm",
#'   "profile.velmar_glm", "profile")} with one data frame per parameter
#'   (\code{z} and the matrix \code{par.vals} of all parameters along the
#'   profile), the fit as attribute \code{"original.fit"};
#'   \code{confint}: a matrix, one row per parameter.
#' @seealso \code{\link{velmar_glmm}} (\code{confint(fit, method =
#'   "profile")}).
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   m <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = lme4::grouseticks, nu = 1)
#'   confint(profile(m, which = "sd_(Intercept)|BROOD"))
#' }
#' @name velmar_glmm_profile
NULL

#' @rdname velmar_glmm_profile
#' @export
profile.velmar_glmm <- function(fitted, which = NULL, alpha = 0.01, maxsteps = 10,
                                del = zmax / 5, trace = FALSE, ...) {
  pf <- glmm_profile_fitter(fitted)
  which <- glmm_profile_which(pf, which)
  # zmax before del is forced: del's default is zmax / 5
  zmax <- glm_profile_zmax(alpha)
  glm_profile_steps(maxsteps, del)
  nm <- names(pf$phi)
  l0 <- fitted$loglik
  prof <- list()
  for (j in which) {
    se <- pf$se[j]
    if (!is.finite(se) || !(se > 0)) se <- 0.1 * max(1, abs(pf$phi[j]))
    zi <- 0
    pvi <- matrix(pf$phi, 1L, dimnames = list(NULL, nm))
    for (sgn in c(-1, 1)) {
      step <- 0
      z <- 0
      start <- pf$phi
      while ((step <- step + 1) < maxsteps && abs(z) < zmax) {
        bj <- pf$phi[j] + sgn * step * del * se
        at_zero <- j %in% pf$sd && bj <= 0
        if (at_zero) bj <- 0
        r <- pf$fit(j, bj, start)
        if (!is.finite(r$loglik)) break
        z <- glm_profile_z(l0, r$loglik, sgn)
        if (trace) message(sprintf("%s = %.6g: z = %.6g", nm[j], bj, z))
        start <- r$phi
        zi <- c(zi, z)
        pvi <- rbind(pvi, r$phi)
        if (at_zero) break
      }
    }
    o <- order(zi)
    d <- data.frame(z = zi[o])
    d$par.vals <- pvi[o, , drop = FALSE]
    prof[[nm[j]]] <- d
  }
  structure(prof, original.fit = fitted, class = c("profile.velmar_glmm", "profile.velmar_glm", "profile"))
}

#' @rdname velmar_glmm_profile
#' @export
confint.profile.velmar_glmm <- function(object, parm, level = 0.95, ...) {
  of <- attr(object, "original.fit")
  glm_check_level(level)
  pf <- glmm_profile_fitter(of)
  nm <- names(pf$phi)
  parm <- if (missing(parm)) match(names(object), nm) else glmm_profile_which(pf, parm)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  ci <- array(NA_real_, dim = c(length(parm), 2L),
              dimnames = list(nm[parm], paste(format(100 * a, trim = TRUE, scientific = FALSE,
                                                     digits = 3), "%")))
  for (r in seq_along(parm)) {
    j <- parm[r]
    pro <- object[[nm[j]]]
    if (is.null(pro)) next
    b <- pro$par.vals[, j]
    z <- pro$z
    b0 <- pf$phi[j]
    for (s in 1:2) {
      cut <- stats::qnorm(a[s])
      side <- if (cut < 0) which(z <= 0) else which(z >= 0)
      k <- which(diff(sign(z[side] - cut)) != 0)
      if (!length(k)) {
        # a deviation whose profile stays above the level down to 0
        if (cut < 0 && j %in% pf$sd && min(b) == 0) ci[r, s] <- 0
        next
      }
      k <- if (cut < 0) max(k) else min(k)
      lo <- side[k]
      hi <- side[k + 1L]
      pv <- pro$par.vals
      f <- function(x) {
        t <- (x - b[lo]) / (b[hi] - b[lo])
        st <- (1 - t) * pv[lo, ] + t * pv[hi, ]
        glm_profile_z(of$loglik, pf$fit(j, x, st)$loglik, sign(x - b0)) - cut
      }
      ci[r, s] <- stats::uniroot(f, c(b[lo], b[hi]), f.lower = z[lo] - cut, f.upper = z[hi] - cut,
                                 tol = 1e-10 * max(1, abs(b0)), maxiter = 200)$root
    }
  }
  ci
}

# confint(fit, method = "profile") of a mixed fit.
glmm_confint_profile <- function(object, parm, level) {
  glm_check_level(level)
  which <- if (missing(parm)) NULL else parm
  pr <- profile.velmar_glmm(object, which = which, alpha = (1 - level) / 4)
  confint.profile.velmar_glmm(pr, level = level)
}
