# Profile likelihoods of the coefficients of the regression fits (class
# velmar_glm) and the intervals from them, as MASS's profile.glm and
# confint.glm give them for a glm.
#
# The profile of coefficient j at b is the maximum of the log-likelihood
# with beta_j held at b: its column x_j leaves its design and b x_j joins
# the offset of its linear predictor, and the engine's fitter maximizes over
# the others from the previous point of the profile.  The signed root
# z(b) = sign(b - bhat) sqrt(2 (l(bhat) - l_j(b))) is tabulated on MASS's
# grid, steps of del standard errors each way until |z| reaches
# sqrt(qchisq(1 - alpha, 1)); the interval's ends are the roots of
# z(b) = qnorm(a), bracketed by that grid and found by uniroot on z itself
# (each value a held fit), not by interpolation.

# The held fits of a fit: list(free, est, fit(j, b, start)), free the
# positions in coef() of the profiled (estimated) coefficients, fit giving
# list(loglik, beta: the free coefficients with beta_j = b, status) for free
# coefficient j (1..length(free)) held at b, from start (the other free
# coefficients).
glm_profile_fitter <- function(object) {
  if (inherits(object, "velmar_glmm"))
    stop("profiles of a mixed model are not available here", call. = FALSE)
  if (inherits(object, "velmar_glm_shards"))
    glm_shards_unavailable("no profile")
  rec <- object$family$recipe
  law <- switch(rec$constructor, cmp_glm_family = "cmp", gpp_glm_family = "gpp",
                stop("no profile for this family", call. = FALSE))
  zero <- if (is.null(object$family$zero)) 0L else object$family$zero
  K <- length(object$models)
  fr <- glm_free_coefs(object)
  est <- which(!is.na(object$coefficients))
  keep_models <- seq_len(K)
  if (law == "cmp") {
    code <- (if (rec$args$param == "mean") 1L else 2L) +
      if (identical(rec$args$nu_fixed, 0)) 2L else 0L
    param <- c(code, zero)
  } else {
    # the shape held by the caller, or at the limit a = 0 of the fit: the
    # engine's family without the shape predictor
    held <- !is.null(rec$args$a_fixed) || all(object$linear.predictors[, 2L] == -Inf)
    a0 <- if (is.null(rec$args$a_fixed)) 0 else rec$args$a_fixed
    param <- as.double(c(1, if (held) 3 else 1, a0, zero))
    if (held) keep_models <- setdiff(keep_models, 2L)
  }
  designs <- lapply(seq_len(K), function(k) glm_fit_design(object, k))
  offsets <- lapply(object$models, function(m) m$offset)
  y <- object$y_fit
  w <- if (all(object$prior.weights == 1)) NULL else object$prior.weights
  beta <- object$coefficients
  # positions of the free coefficients within each design, and the
  # estimated coefficients that are not free (held by the fit): folded into
  # the offsets where finite
  pos <- list()
  start_k <- c(0L, cumsum(vapply(object$models, function(m) length(m$aliased), 1L)))
  for (k in seq_len(K)) {
    ik <- glm_model_index(object, k)
    ik <- ik[!is.na(beta[ik])]
    if (!(k %in% keep_models)) next
    fixed <- ik[!(ik %in% fr$index)]
    for (i in fixed) {
      if (!is.finite(beta[i]))
        stop(sprintf("coefficient '%s' is held at %g by the fit: no profiles", names(beta)[i],
                     beta[i]), call. = FALSE)
      col <- match(i, ik)
      offsets[[k]] <- (if (is.null(offsets[[k]])) 0 else offsets[[k]]) + beta[i] * designs[[k]][, col]
    }
    keepc <- ik %in% fr$index
    designs[[k]] <- designs[[k]][, keepc, drop = FALSE]
    pos[[k]] <- ik[keepc]
  }
  ctl <- glm_control(list(tol = 1e-10))
  free <- unlist(pos[keep_models], use.names = FALSE)
  model_of <- unlist(lapply(keep_models, function(k) rep(k, length(pos[[k]]))))
  col_of <- unlist(lapply(keep_models, function(k) seq_along(pos[[k]])))
  fit <- function(j, b, start) {
    k <- model_of[j]
    c <- col_of[j]
    dd <- designs
    oo <- offsets
    xj <- dd[[k]][, c]
    oo[[k]] <- (if (is.null(oo[[k]])) 0 else oo[[k]]) + b * xj
    dd[[k]] <- dd[[k]][, -c, drop = FALSE]
    res <- glm_fit_call(law, y, w, dd[keep_models], oo[keep_models], param,
                        as.double(start), ctl)
    bf <- numeric(length(free))
    bf[-j] <- res$coefficients
    bf[j] <- b
    list(loglik = res$loglik, beta = bf, status = res$status)
  }
  list(free = free, fit = fit)
}

#' Profile likelihoods and profile confidence intervals
#'
#' The profile of each coefficient of a fit of \code{\link{cmp_glm}} or
#' \code{\link{gpp_glm}}, of every linear predictor (mean, \eqn{\nu}{nu} or
#' shape and scale, zero models), and the intervals from it, as
#' \pkg{MASS}'s \code{profile.glm} and \code{confint.glm} give them for
#' \code{glm}.
#'
#' The profile of coefficient \eqn{\beta_j}{beta_j} at \eqn{b} is the
#' largest log-likelihood \eqn{l_j(b)} with \eqn{\beta_j = b}{beta_j = b} held:
#' its design column joins the offset of its linear predictor, times
#' \eqn{b}, and the package's fitter maximizes over the other coefficients
#' (from those of the previous point).  \code{profile} tabulates the signed
#' root \eqn{z(b) = \mathrm{sign}(b - \hat\beta_j) \sqrt{2 (l(\hat\beta) -
#' l_j(b))}}{z(b) = sign(b - betahat_j) sqrt(2 (l(betahat) - l_j(b)))} (the
#' dispersion is 1) at steps of \code{del} standard errors from the estimate,
#' each way, until \eqn{|z|} reaches \eqn{\sqrt{\chi^2_{1, 1 - \alpha}}}{sqrt(qchisq(1 - alpha, 1))}
#' or \code{maxsteps} steps are taken, as \code{MASS::profile.glm} does.
#' \code{confint} then gives the ends of the interval, the roots of
#' \eqn{z(b) = \Phi^{-1}(a)}{z(b) = qnorm(a)} for \eqn{a = (1 \pm
#' \mathrm{level})/2}{a = (1 -+ level)/2}: bracketed by the table and found by
#' \code{\link{uniroot}} on \eqn{z} itself (each value a fit), so that they are
#' exact to the fitter's convergence, where \pkg{MASS} interpolates a spline
#' through the table.  At \eqn{\nu = 1}{nu = 1} they are the profile
#' intervals of \code{glm(family = poisson)}.
#'
#' \code{confint} profiles by default (\code{method = "profile"}, as
#' \code{confint} of a \code{glm} does); \code{method = "wald"} gives the Wald
#' intervals \eqn{\hat\beta \pm z_{1 - a} se}{betahat -+ z se} of
#' \code{\link{confint.default}}.  An aliased coefficient (\code{NA}) has no
#' interval; one that the fit holds on the boundary of the parameter space
#' (the compound law's shape at \eqn{a = 0}, whose intercept is \code{-Inf}
#' with no standard error) has none either, and the profiles of the others
#' hold it there.  An end that the profile does not reach within
#' \code{maxsteps} steps (a likelihood that flattens towards a boundary) is
#' \code{NA}, as in \pkg{MASS}.  Fits over shards are not profiled; mixed
#' models have their own profiles (\code{\link{velmar_glmm_profile}}).
#'
#' @param fitted,object for \code{profile} and \code{confint}: a fit of
#'   \code{\link{cmp_glm}} or \code{\link{gpp_glm}}; for the methods of
#'   the profile, the result of \code{profile}.
#' @param which the coefficients to profile, by name or position in
#'   \code{coef()} (default: all).
#' @param alpha the profile reaches \eqn{|z| =
#'   \sqrt{\chi^2_{1, 1 - \alpha}}}{|z| = sqrt(qchisq(1 - alpha, 1))}.
#' @param maxsteps,del at most \code{maxsteps} steps of \code{del} standard
#'   errors each way.
#' @param trace print each profile point.
#' @param parm,level the coefficients (names or positions in \code{coef()})
#'   and the confidence level.
#' @param method \code{"profile"} or \code{"wald"}.
#' @param x for \code{plot}: the result of \code{profile}.
#' @param ... unused (\code{plot}: passed to \code{\link{plot.default}}).
#' @return \code{profile}: a list of class \code{c("profile.velmar_glm",
#'   "profile")} with one data frame per profiled coefficient, \code{z} and
#'   the matrix \code{par.vals} of all profiled coefficients along the
#'   profile (sorted by \code{z}), the fit as attribute \code{"original.fit"},
#'   as \code{MASS::profile.glm} returns; \code{confint}: a matrix with one
#'   row per coefficient and columns of the lower and upper limits;
#'   \code{plot}: \code{NULL}, drawing \eqn{z} against each coefficient with
#'   the levels \eqn{\pm\Phi^{-1}(0.975)}{+-qnorm(0.975)}.
#' @seealso \code{\link{velmar_glm_methods}}.
#' @examples
#' quine <- MASS::quine
#' fit <- cmp_glm(Days ~ Sex + Age, data = quine)
#' confint(fit)
#' confint(fit, method = "wald")
#' pr <- profile(fit, which = "nu:(Intercept)")
#' plot(pr)
#' @name velmar_glm_profile
NULL

# The profile's end, |z| at the level alpha, after checking alpha; and the
# checks of its steps (both profile methods).
glm_profile_zmax <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1L || !(alpha > 0 && alpha < 1))
    stop("'alpha' must be a single number in (0, 1)", call. = FALSE)
  sqrt(stats::qchisq(1 - alpha, 1))
}

glm_profile_steps <- function(maxsteps, del) {
  if (!is.numeric(maxsteps) || length(maxsteps) != 1L || !(maxsteps >= 1))
    stop("'maxsteps' must be a single number, at least 1", call. = FALSE)
  if (!is.numeric(del) || length(del) != 1L || !(del > 0) || !is.finite(del))
    stop("'del' must be a single positive number", call. = FALSE)
  invisible(NULL)
}

#' @rdname velmar_glm_profile
#' @importFrom stats profile
#' @export
profile.velmar_glm <- function(fitted, which = NULL, alpha = 0.01, maxsteps = 10,
                               del = zmax / 5, trace = FALSE, ...) {
  pf <- glm_profile_fitter(fitted)
  nm <- names(fitted$coefficients)
  which <- glm_profile_which(fitted, which)
  # zmax before del is forced: del's default is zmax / 5
  zmax <- glm_profile_zmax(alpha)
  glm_profile_steps(maxsteps, del)
  b0 <- fitted$coefficients[pf$free]
  se <- sqrt(diag(fitted$vcov))[pf$free]
  l0 <- fitted$loglik
  prof <- vector("list", length(which))
  names(prof) <- nm[which]
  for (p_i in which) {
    j <- match(p_i, pf$free)
    if (is.na(j)) next
    zi <- 0
    pvi <- matrix(b0, 1L, dimnames = list(NULL, nm[pf$free]))
    for (sgn in c(-1, 1)) {
      step <- 0
      z <- 0
      start <- b0[-j]
      while ((step <- step + 1) < maxsteps && abs(z) < zmax) {
        bi <- b0[j] + sgn * step * del * se[j]
        r <- pf$fit(j, bi, start)
        if (!is.finite(r$loglik)) break
        z <- glm_profile_z(l0, r$loglik, sgn)
        if (trace) message(sprintf("%s = %.6g: z = %.6g", nm[p_i], bi, z))
        start <- r$beta[-j]
        zi <- c(zi, z)
        pvi <- rbind(pvi, r$beta)
      }
    }
    o <- order(zi)
    d <- data.frame(z = zi[o])
    d$par.vals <- pvi[o, , drop = FALSE]
    prof[[nm[p_i]]] <- d
  }
  structure(prof, original.fit = fitted, class = c("profile.velmar_glm", "profile"))
}

# The signed root of twice the fall of the log-likelihood below the fit's
# (a held fit above it, beyond rounding, means the fit had not converged).
glm_profile_z <- function(l0, l, sgn) {
  zz <- 2 * (l0 - l)
  if (zz < -1e-3)
    stop("profiling has found a better solution, so the original fit had not converged",
         call. = FALSE)
  sgn * sqrt(max(zz, 0))
}

# Positions in coef() of the coefficients named or numbered by which (NULL:
# all).
glm_profile_which <- function(object, which) {
  nm <- names(object$coefficients)
  if (is.null(which)) return(seq_along(nm))
  if (is.character(which)) {
    i <- match(which, nm)
    if (anyNA(i))
      stop(sprintf("no coefficient %s", paste(sQuote(which[is.na(i)], FALSE), collapse = ", ")),
           call. = FALSE)
    return(i)
  }
  if (!is.numeric(which) || anyNA(which) || any(which < 1 | which > length(nm) | which != floor(which)))
    stop(sprintf("'which' must name coefficients or give their positions, 1..%d", length(nm)),
         call. = FALSE)
  as.integer(which)
}

#' @rdname velmar_glm_profile
#' @export
confint.profile.velmar_glm <- function(object, parm, level = 0.95, ...) {
  of <- attr(object, "original.fit")
  nm <- names(of$coefficients)
  parm <- if (missing(parm)) match(names(object), nm) else glm_profile_which(of, parm)
  glm_check_level(level)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  ci <- array(NA_real_, dim = c(length(parm), 2L),
              dimnames = list(nm[parm], paste(format(100 * a, trim = TRUE, scientific = FALSE,
                                                     digits = 3), "%")))
  pf <- NULL
  for (r in seq_along(parm)) {
    pro <- object[[nm[parm[r]]]]
    if (is.null(pro)) next
    if (is.null(pf)) pf <- glm_profile_fitter(of)
    j <- match(parm[r], pf$free)
    b <- pro$par.vals[, j]
    z <- pro$z
    b0 <- of$coefficients[parm[r]]
    for (s in 1:2) {
      cut <- stats::qnorm(a[s])
      # the bracket on this side of the estimate: consecutive points
      # of the table on either side of the cutoff
      side <- if (cut < 0) which(z <= 0) else which(z >= 0)
      zs <- z[side]
      k <- which(diff(sign(zs - cut)) != 0)
      pv <- pro$par.vals
      bb <- b
      zz <- z
      if (length(k)) {
        k <- if (cut < 0) max(k) else min(k)
        lo <- side[k]
        hi <- side[k + 1L]
      } else {
        # the table ends short of the level (a likelihood that flattens
        # towards a boundary): onwards from its last point in steps that
        # double, until the level is passed
        ext <- glm_profile_extend(pf, j, of, pro, cut)
        if (is.null(ext)) next
        pv <- ext$par.vals
        bb <- pv[, j]
        zz <- ext$z
        lo <- 1L
        hi <- 2L
      }
      f <- function(x) {
        t <- (x - bb[lo]) / (bb[hi] - bb[lo])
        st <- (1 - t) * pv[lo, -j] + t * pv[hi, -j]
        glm_profile_z(of$loglik, pf$fit(j, x, st)$loglik, sign(x - b0)) - cut
      }
      ci[r, s] <- stats::uniroot(f, c(bb[lo], bb[hi]), f.lower = zz[lo] - cut,
                                 f.upper = zz[hi] - cut,
                                 tol = 1e-12 * max(1, abs(b0)), maxiter = 200)$root
    }
  }
  ci
}

# Beyond the end of a profile's table on the side of cut (below the
# estimate for cut < 0): steps of half a standard error that double, at
# most 30 fits, until z passes cut; list(z, par.vals) of the two points that
# bracket it (in increasing order of the coefficient), NULL where none does.
glm_profile_extend <- function(pf, j, of, pro, cut) {
  se <- sqrt(diag(of$vcov))[pf$free[j]]
  i <- if (cut < 0) 1L else nrow(pro$par.vals)
  last <- pro$par.vals[i, ]
  zl <- pro$z[i]
  step <- 0.5 * se
  for (m in seq_len(30L)) {
    x <- last[j] + sign(cut) * step
    r <- pf$fit(j, x, last[-j])
    if (!is.finite(r$loglik) || r$status != glm_status("converged")) return(NULL)
    z <- glm_profile_z(of$loglik, r$loglik, sign(cut))
    if (sign(z - cut) != sign(zl - cut)) {
      pts <- rbind(last, r$beta)
      zs <- c(zl, z)
      o <- order(pts[, j])
      return(list(z = zs[o], par.vals = pts[o, , drop = FALSE]))
    }
    last <- r$beta
    zl <- z
    step <- 2 * step
  }
  NULL
}

glm_check_level <- function(level)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be a single number in (0, 1)", call. = FALSE)

#' @rdname velmar_glm_profile
#' @export
confint.velmar_glm <- function(object, parm, level = 0.95, method = c("profile", "wald"), ...) {
  method <- match.arg(method)
  if (method == "wald") return(stats::confint.default(object, parm, level, ...))
  glm_check_level(level)
  nm <- names(object$coefficients)
  parm <- if (missing(parm)) seq_along(nm) else glm_profile_which(object, parm)
  pr <- profile.velmar_glm(object, which = parm, alpha = (1 - level) / 4)
  confint.profile.velmar_glm(pr, parm = parm, level = level)
}

#' @rdname velmar_glm_profile
#' @export
plot.profile.velmar_glm <- function(x, ...) {
  x <- x[!vapply(x, is.null, NA)]
  if (!length(x)) return(invisible(NULL))
  nr <- ceiling(sqrt(length(x)))
  op <- graphics::par(mfrow = c(nr, ceiling(length(x) / nr)))
  on.exit(graphics::par(op))
  q <- stats::qnorm(0.975)
  for (nm in names(x)) {
    z <- x[[nm]]$z
    b <- x[[nm]]$par.vals[, nm]
    graphics::plot(b, z, xlab = nm, ylab = "z", type = "n", ...)
    graphics::abline(h = c(-q, 0, q), lty = c(3, 1, 3), col = "grey")
    graphics::points(b, z, pch = 20, cex = 0.6)
    if (length(b) > 1L) {
      sp <- stats::spline(b, z)
      graphics::lines(sp$x, sp$y)
    }
  }
  invisible(NULL)
}
