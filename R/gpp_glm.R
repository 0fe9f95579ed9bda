# Regression on the compound Poisson law with zero-truncated negative
# binomial summands.  The model frame and designs come from glm_setup() and
# the object from glm_finish() (glm_finish.R), as for cmp_glm; the fit is
# Newton's method in the compiled fitter, with the family of
# src/engine/gpp/gpp_family.cpp: for each row the recursion up to its count
# gives log P(y) with exact derivatives, and rows with equal covariates share
# one recursion.
#
# Before it, where the scale is a single intercept, the Poisson limit b -> 0
# (gpp_poisson_limit): counts no more dispersed than Poisson's stop there.
# The fit strategy (gpp_fit_strategy, below, which gpp_fit shares): the
# negative binomial limit a = 0 is fitted first (the shape held at 0); the
# derivative of the log-likelihood in a at that fit decides whether the
# likelihood rises with a.  If it does not, and the shape model is a single
# intercept, the limit is the maximum, on the boundary; if it does, the full
# model is fitted in a itself and carried to log a.

#' Compound Poisson regression
#'
#' Fits the compound Poisson law with zero-truncated negative binomial
#' summands (\code{\link{dgpp}}) with covariates by maximum likelihood: a
#' log-linear model for the mean and log-linear models for the summands'
#' shape \eqn{a} and scale \eqn{b},
#' \deqn{\log E[N_i] = x_i^T\beta, \quad \log a_i = z_i^T\gamma, \quad \log b_i = u_i^T\delta,}{log E[N_i] = x_i' beta, log a_i = z_i' gamma, log b_i = u_i' delta,}
#' where \eqn{E[N] = \theta E[X]} with
#' \eqn{E[X] = a b / (1 - (1 + b)^{-a})}{E[X] = a b / (1 - (1 + b)^-a)}
#' (\eqn{b / \log(1 + b)}{b / log(1 + b)} at \eqn{a = 0}), so that
#' \eqn{\theta_i}{theta_i} follows from the mean and the summand law.  The
#' variance is \eqn{E[N] (1 + b (1 + a))}{E[N] (1 + b (1 + a))}.
#'
#' The fit is Newton's method with the exact gradient and Hessian: the
#' recursion for each row's probabilities up to its count carries the
#' derivatives in \eqn{(\log\theta, a, \log b)}{(log theta, a, log b)} along
#' with the values, and rows with the same covariates in all three models
#' share one recursion.  Where the scale model is an intercept only (and the
#' shape model one too, or the shape held), the fit first looks at the limit
#' \eqn{b \to 0}{b -> 0}, where every summand is 1 and the law is the Poisson
#' law whatever the shape: the Poisson regression is fitted, and at its means
#' \eqn{\mu_i}{mu_i} the derivative of the log-likelihood in \eqn{b} at
#' \eqn{b = 0}, \eqn{(1 + a)/2 \sum_i w_i ((y_i - \mu_i)^2 - y_i)/\mu_i}{(1 + a)/2 sum_i w_i ((y_i - mu_i)^2 - y_i) / mu_i},
#' is formed.  Where it is not positive (counts no more dispersed than
#' Poisson's) the likelihood falls as \eqn{b} rises from 0, and the fit stops
#' at that limit, with status \code{"boundary"} and a warning: the mean
#' coefficients and standard errors of the Poisson regression, the scale
#' intercept \code{-Inf} (\eqn{b = 0}) and, with the shape free, the shape
#' intercept \code{-Inf} (reported as \eqn{a = 0}), neither with a standard
#' error; the fit's \code{d}, \code{p} and \code{r} functions and its
#' residuals are then the Poisson law's.  This is not done with a zero model,
#' random effects or data in shards.  Otherwise it starts from the negative
#' binomial limit \eqn{a = 0}, the shape held there; when the log-likelihood falls as
#' \eqn{a} rises from 0 and the shape model is an intercept only, that limit
#' is the maximum: the fit is returned with \eqn{a = 0} (the intercept of the
#' shape model \code{-Inf}) and a warning.  That limit is the negative
#' binomial law with variance \eqn{\mu(1 + b)}{mu (1 + b)} (the NB1 of
#' \pkg{glmmTMB}'s \code{nbinom1}, with dispersion \eqn{b}), a regular model
#' whose standard errors the mean and scale coefficients keep; the shape
#' intercept has none (\code{NA}).  Otherwise
#' the full model is fitted from there.  Steps are shortened until the
#' log-likelihood increases, and the fit has converged when every component
#' of the gradient, in units of the coefficient's standard error, is below
#' \code{control$tol}.  The cost of one iteration is about
#' \eqn{\sum_g y_g^2 / 2}{sum of y_g^2 / 2} terms over the groups of equal
#' rows \eqn{g} with largest count \eqn{y_g} below 1000, and one inversion
#' at the saddlepoint (see \code{\link{dgpp}}), or one sum of the law as a
#' Poisson mixture of negative binomial laws where few summands make it, for
#' each distinct count from 1000 on in each group, whatever its size (a
#' group whose counts all lie below 2048 takes them from one recursion, some
#' milliseconds): a few thousand rows of
#' counts up to a few dozen fit in seconds.  Counts go up to
#' \eqn{2^{53}}{2^53}.
#'
#' @inheritParams cmp_glm
#' @param formula a two-sided model formula for the mean model, as
#'   in \code{\link{glm}}; \code{offset()} terms are allowed.  As in
#'   \code{pscl::zeroinfl}, \code{y ~ x | z} is the count model
#'   \code{y ~ x} with the zero-inflation model \code{zi = ~ z} (a
#'   \code{.} in \code{z} stands for the count model's terms, so that
#'   \code{y ~ x | .} inflates with the same covariates); \code{zi} and
#'   \code{hurdle} cannot be given with it.  Random-effect terms are bars
#'   inside parentheses, \code{(1 | g)} (see \code{\link{velmar_glmm}}).
#' @param data a data frame with the variables of \code{formula},
#'   \code{shape}, \code{scale} and the zero model (a list of them, or an
#'   environment); or a list of shards, data frames or functions that return
#'   one (see \sQuote{Data in shards}).
#' @param offset an offset for the mean model, added to the \code{offset()}
#'   terms of \code{formula}.
#' @param shape,scale one-sided formulas for \eqn{\log a}{log a} and
#'   \eqn{\log b}{log b}, over the same data (default \code{~ 1}), or
#'   numbers at which \eqn{a \ge 0}{a >= 0} and \eqn{b > 0} are held for
#'   every row (no coefficient, no standard error, no degree of freedom):
#'   \code{shape = 0} is the negative binomial law with variance
#'   \eqn{\mu(1 + b)}{mu (1 + b)}, \pkg{glmmTMB}'s \code{nbinom1}.
#' @param zi,hurdle one-sided formulas for a zero-inflation or a hurdle
#'   model, as in \code{\link{cmp_glm}} (default \code{~ 0}: none).
#' @param start optional start: the coefficients of the three models, in the
#'   order of \code{coef()}, for the non-aliased columns.
#' @return An object of class \code{c("gpp_glm", "velmar_glm")}, with the
#'   elements of \code{\link{cmp_glm}}'s objects (\code{theta}, \code{a} and
#'   \code{b} per observation in place of \code{lambda} and \code{nu}) and
#'   \code{recursions}, the number of recursions the fit ran; the methods of
#'   \code{\link{velmar_glm_methods}} apply (\code{predict} types
#'   \code{"theta"}, \code{"a"}, \code{"b"}).
#' @seealso \code{\link{dgpp}}, \code{\link{gpp_fit}} for a single sample,
#'   \code{\link{cmp_glm}}.
#' @section Data in shards:
#' \code{data} may be a list of shards, with \code{cluster} on the workers of
#' a cluster: see \sQuote{Data in shards} in \code{\link{cmp_glm}}, which
#' holds for this regression alike.
#' @examples
#' \donttest{
#' if (requireNamespace("pscl", quietly = TRUE)) {
#'   data(bioChemists, package = "pscl")
#'   fit <- gpp_glm(art ~ fem + mar + kid5 + phd + ment, data = bioChemists)
#'   summary(fit)
#'   AIC(fit, MASS::glm.nb(art ~ fem + mar + kid5 + phd + ment, data = bioChemists))
#' }
#' }
#' @export
gpp_glm <- function(formula, data, shape = ~ 1, scale = ~ 1, zi = ~ 0, hurdle = ~ 0, weights,
                    offset, subset, na.action, start = NULL, control = list(), contrasts = NULL,
                    model = TRUE, x = FALSE, y = TRUE, cluster = NULL,
                    nAGQ = 1) {
  call <- match.call()
  if (missing(data)) data <- environment(formula)
  mf <- match.call(expand.dots = FALSE)
  a_fixed <- glm_fixed_value(shape, "shape", closed = TRUE)
  # pscl's y ~ x | z: zero inflation with the zero model ~ z (glm_twopart.R)
  tp <- glm_two_part(formula, !missing(zi) || !missing(hurdle), data)
  if (!is.null(tp)) {
    formula <- tp$formula
    zi <- tp$zi
  }
  b_fixed <- glm_fixed_value(scale, "scale")
  # random-effect terms (glm_mixed.R), in any model (glm_mixed_components.R):
  # the fixed parts are fitted first
  pc <- glmm_parse_components(formula, list(shape = shape, scale = scale, zi = zi, hurdle = hurdle),
                              nAGQ, control)
  re <- pc$re
  shape <- pc$comps$shape
  scale <- pc$comps$scale
  zi <- pc$comps$zi
  hurdle <- pc$comps$hurdle
  if (!is.null(re)) {
    re$formula <- formula
    formula <- re$fixed
  }
  sm <- glm_setup_models(mf, formula, list(shape = shape, scale = scale),
                         list(shape = a_fixed, scale = b_fixed), glm_zero_model(zi, hurdle),
                         data, contrasts, parent.frame(), cluster,
                         frame_vars = re$vars)
  setup <- sm$setup
  on.exit(glm_shards_release(setup))
  zero <- sm$zero
  ctl <- glm_control(control)

  yy <- setup$y
  if (max(yy) > gpp_max_count())
    stop("the counts are out of reach of the fit: at most 2^53", call. = FALSE)
  w <- setup$weights
  X <- setup$models[[1]]$X_fit
  Z <- setup$models[[2]]$X_fit
  U <- setup$models[[3]]$X_fit
  G <- if (zero$kind) setup$models[[4]]$X_fit else NULL
  off <- lapply(setup$models, function(m) m$offset)
  px <- ncol(X); pz <- ncol(Z); pu <- ncol(U)
  p_base <- px + pz + pu
  p_fit <- p_base + if (zero$kind) ncol(G) else 0L
  fam <- gpp_glm_family(zero$kind, a_fixed, b_fixed)
  # the shape held fixed: the engine's family without the shape predictor
  held <- !is.null(a_fixed)
  a0 <- if (held) a_fixed else 0
  keep <- if (held) c(1L, 3L) else 1:3
  runs <- 0

  if (!is.null(start)) {
    if (!is.numeric(start) || length(start) != p_fit || anyNA(start))
      stop(sprintf("'start' must be numeric with %d entries: the coefficients of the non-aliased columns of the %s models",
                   p_fit, if (zero$kind) "four" else "three"), call. = FALSE)
    dd <- c(list(X, Z, U)[keep], if (zero$kind) list(G))
    if (isTRUE(zero$limit)) {
      # a hurdle on counts without a zero: its limit, the zero-truncated law
      res <- glm_hurdle_limit(function(dd, oo, s, it)
        gpp_run(yy, w, 1, if (held) 3 else 1, dd, oo, s, ctl, max_iter = it, fixed_a = a0,
                zero = zero$kind), dd, off[c(keep, 4L)], start[seq_len(p_fit - ncol(G))], ctl)
    } else {
      res <- gpp_run(yy, w, 1, if (held) 3 else 1, dd, off[c(keep, if (zero$kind) 4L)], start,
                     ctl, fixed_a = a0, zero = zero$kind)
    }
    runs <- res$recursions
    if (res$status == glm_status("invalid_start"))
      stop("the log-likelihood is not finite at 'start'", call. = FALSE)
  } else {
    st <- gpp_glm_start(yy, w, X, U, off[[1]])
    # counts no more dispersed than the Poisson law's: its limit b -> 0
    # first (gpp_poisson_limit), where the fit may stop
    res <- if (zero$kind == 0L && is.null(re))
      gpp_poisson_limit(yy, w, X, Z, U, off, st[seq_len(px)], ctl, a_fixed)
    if (!is.null(res)) {
      runs <- 0
    } else if (held) {
      res <- gpp_run(yy, w, 1, 3, list(X, U), off[c(1, 3)], st, ctl, fixed_a = a0)
    } else {
      res <- gpp_fit_strategy(yy, w, 1, list(X, Z, U), off[1:3], st, ctl)
    }
    runs <- res$recursions
    if (res$status == glm_status("invalid_start"))
      stop("the log-likelihood is not finite at the start: give 'start' values", call. = FALSE)
    if (zero$kind) {
      b <- res$coefficients
      # a shape at the limit a = 0 starts the zero-modified fit near it
      b[!is.finite(b)] <- log(0.01)
      base <- gpp_glm_family(0L, a_fixed, b_fixed)
      p0 <- glm_p0(base, list(X, if (held) NULL else Z, U),
                   list(b[seq_len(px)], if (held) NULL else b[px + seq_len(pz)],
                        b[px + pz + seq_len(pu)]), off[1:3])
      st <- c(b, if (!isTRUE(zero$limit)) glm_zero_start(yy, w, G, off[[4]], zero$kind, p0))
      sh <- if (held) 3 else 1
      zrun <- function(dd, oo, s, it) {
        r <- gpp_run(yy, w, 1, sh, dd, oo, s, ctl, max_iter = it, fixed_a = a0, zero = zero$kind)
        runs <<- runs + r$recursions
        r
      }
      zeval <- function(dd, oo, s) {
        ev <- glm_eval_call("gpp", yy, w, dd, oo, c(1, sh, a0, zero$kind), as.double(s))
        runs <<- runs + attr(ev, "recursions")
        ev
      }
      # (the steps of the fit without the zero model count towards control$maxit)
      it_base <- res$iterations
      zctl <- replace(ctl, "max_iter", max(1, ctl$max_iter - it_base))
      res <- if (isTRUE(zero$limit))
        # a hurdle on counts without a zero: its limit, the zero-truncated law
        glm_hurdle_limit(zrun, c(list(X, Z, U)[keep], list(G)), off[c(keep, 4L)],
                         st, zctl)
      else glm_zero_fit(zrun, zeval, c(list(X, Z, U)[keep], list(G)), off[c(keep, 4L)], st,
                        zctl, w)
      res$iterations <- as.integer(it_base + res$iterations)
      # a zero-inflated fit that a direction of recession of the zero model
      # leads beyond: on from there, until none does (glm_zero_recession)
      if (zero$kind == 1L && !isTRUE(zero$limit) && !glm_is_ref(yy)) {
        dz <- c(list(X, Z, U)[keep], list(G))
        oz <- off[c(keep, 4L)]
        ev <- function(b, kind, dd, oo)
          .Call(E_velmar_gpp_glm_eval, yy, w, dd, oo, c(1, sh, a0, kind), as.double(b))$loglik_obs
        rec <- glm_zero_beyond(res, function(s, it) zrun(dz, oz, s, it),
                               function(b) ev(b, zero$kind, dz, oz),
                               function(b) ev(b[seq_len(length(b) - ncol(G))], 0L, dz[-length(dz)],
                                              oz[-length(oz)]),
                               yy, w, G, ctl, res$iterations)
        res <- rec$res
      }
      if (res$status == glm_status("invalid_start"))
        stop("the log-likelihood is not finite at the start: give 'start' values", call. = FALSE)
    }
  }

  res$max_iter <- ctl$max_iter
  if (!is.null(re)) {
    designs <- c(list(X, Z, U)[keep], if (zero$kind) list(G))
    offsets <- off[c(keep, if (zero$kind) 4L)]
    run_re <- function(st, design, c2)
      .Call(E_velmar_gpp_glmm, yy, w, designs, offsets,
            as.double(c(1, if (held) 3 else 1, a0, zero$kind)), design,
            as.double(st), c2)
    # the engine's predictors: the setup's models but a shape held fixed
    re$predictors <- names(setup$models)[c(keep, if (zero$kind) 4L)]
    obj <- glmm_fit(res, setup, fam, call, re, run_re, model, x, y)
  } else {
    obj <- glm_finish(res, setup, fam, call, keep_model = model, keep_x = x, keep_y = y)
  }
  obj$theta <- obj$par$theta
  obj$a <- obj$par$a
  obj$b <- obj$par$b
  if (zero$kind) obj$zero <- obj$par$zero
  obj$recursions <- runs
  obj <- glm_shards_class(obj, "gpp_glm")
  if (!is.null(re)) class(obj) <- c("velmar_glmm", class(obj))
  obj
}

# One fit on the compiled fitter: param 1 models the mean, 2 log theta;
# shape 1 log a, 2 a itself, 3 a held at fixed_a (the shape model left out of
# designs and offsets); zero 1 or 2 adds a zero-inflation or hurdle model
# (the last design).  Interrupts are raised again here; the number of
# recursions run is in $recursions.
gpp_run <- function(y, w, param, shape, designs, offsets, start, ctl,
                    max_iter = ctl$max_iter, fixed_a = 0, zero = 0L) {
  r <- glm_fit_call("gpp", y, w, designs, offsets,
                    as.double(c(param, shape, fixed_a, zero)),
                    as.double(start), replace(ctl, "max_iter", max_iter))
  r$recursions <- attr(r, "recursions")
  r
}

# The log-likelihood with its gradient and Hessian in the coefficients
# (evaluation routine of the fitter's family, param as gpp_run's), its
# groups' single counts on threads threads (glm_eval_call for data in
# shards).
gpp_sums <- function(y, w, designs, offsets, param, beta, threads = 1L) {
  if (glm_is_ref(y)) return(glm_eval_call("gpp", y, w, designs, offsets, param, as.double(beta)))
  .Call(E_velmar_gpp_glm_sums, y, w, designs, offsets, as.double(c(param, 0)[1:4]),
        as.double(beta), as.double(threads))
}

# The compound law's fit, shared by gpp_glm (param 1) and gpp_fit (param 2,
# intercepts only: designs of NULL), from start values st of the mean (or
# theta) and scale coefficients:
#   1. the negative binomial limit a = 0, the shape held there;
#   2. the derivative of the log-likelihood in a at that fit, from the
#      identity link in a: the gradient entry of the shape intercept (with
#      no shape offset);
#   3. with the shape intercept alone: where that derivative is not
#      positive, the limit is the maximum, on the boundary (a regular model
#      of its own, the negative binomial law with variance mu (1 + b), whose
#      standard errors the mean and scale coefficients keep); else the full
#      model from the Newton step of all coefficients at the limit, in a
#      itself (smooth through a = 0, so that a small optimum is reached in a
#      few steps), on in log a where 20 steps do not reach it (a large
#      shape);
#   4. with a shape model of its own: the full model from the limit, its
#      intercept from a Newton step in a alone.
# Returns the fit routine's list, the shape in log a, with $recursions; at
# the limit also $held (the shape intercept) and $boundary_message; from the
# full fit of step 3 also $limit, the fit at the limit.
gpp_fit_strategy <- function(y, w, param, designs, off, st, ctl) {
  n_col <- function(d) if (is.null(d)) 1L else ncol(d)
  px <- n_col(designs[[1]]); pz <- n_col(designs[[2]]); pu <- n_col(designs[[3]])
  p_fit <- px + pz + pu
  runs <- 0
  # control$maxit bounds the Newton steps of all the runs together: each run
  # has what the earlier ones left, and reports the steps of all of them
  used <- 0
  run <- function(shape, dd, oo, s, max_iter = ctl$max_iter, ...) {
    r <- gpp_run(y, w, param, shape, dd, oo, s, ctl,
                 max_iter = min(max_iter, ctl$max_iter - used), ...)
    runs <<- runs + r$recursions
    used <<- used + r$iterations
    r$iterations <- used
    r
  }
  spent <- function(r) r$status == glm_status("iteration_limit") && used >= ctl$max_iter
  done <- function(r) {
    r$recursions <- runs
    r$iterations <- as.integer(used)
    r$max_iter <- ctl$max_iter
    r
  }
  nb <- run(3, designs[c(1, 3)], off[c(1, 3)], st)
  if (nb$status == glm_status("invalid_start")) return(done(nb))
  b_x <- nb$coefficients[seq_len(px)]
  b_u <- nb$coefficients[px + seq_len(pu)]
  icpt <- if (is.null(designs[[2]])) 1L else which(colnames(designs[[2]]) == "(Intercept)")
  only_icpt <- pz == 1L && length(icpt) == 1L && is.null(off[[2]])
  z0 <- numeric(pz)
  da <- NA_real_
  haa <- NA_real_
  if (length(icpt) == 1L) {
    ev <- gpp_sums(y, w, designs, list(off[[1]], NULL, off[[3]]),
                   c(param, 2, 0), c(b_x, z0, b_u), ctl$threads)
    runs <- runs + attr(ev, "recursions")
    da <- ev$gradient[px + icpt]
    haa <- ev$hessian[px + icpt, px + icpt]
  }
  at_limit <- function() {
    r <- nb
    r$coefficients <- c(b_x, -Inf, b_u)
    r$gradient <- c(nb$gradient[seq_len(px)], da, nb$gradient[px + seq_len(pu)])
    keep <- c(seq_len(px), px + 1L + seq_len(pu))
    r$hessian <- matrix(NA_real_, p_fit, p_fit)
    r$hessian[keep, keep] <- nb$hessian
    r$held <- seq_len(p_fit) == px + 1L
    r$limit_status <- nb$status
    r$status <- glm_status("boundary")
    r$message <- "boundary"
    r$boundary_message <- paste(
      "the maximum is at the boundary a -> 0 (the likelihood falls as the shape rises",
      "from 0): the fit is that limit, the negative binomial law with variance",
      "mu (1 + b) (NB1), and its standard errors are those of the limit model")
    r
  }
  # the limit's own fit stopped by the iteration limit: no further run
  unfinished <- function(r) {
    r$status <- glm_status("iteration_limit")
    r$message <- nb$message
    r$boundary_message <- NULL
    r
  }
  if (spent(nb)) return(done(unfinished(at_limit())))
  if (!only_icpt) {
    a0 <- if (is.finite(da) && is.finite(haa) && da > 0 && haa < 0)
      min(max(da / -haa, 1e-3), 10) else 0.1
    if (length(icpt) == 1L) z0[icpt] <- log(a0)
    return(done(run(1, designs, off, c(b_x, z0, b_u))))
  }
  if (is.finite(da) && da <= 0) return(done(at_limit()))
  k <- px + icpt
  st <- c(b_x, z0, b_u)
  step <- glm_try(-solve(ev$hessian, ev$gradient))
  if (!is.null(step) && all(is.finite(step)) && step[k] > 0) {
    st <- st + step
    st[k] <- min(step[k], 10)
  } else {
    st[k] <- if (is.finite(haa) && haa < 0) min(max(da / -haa, 1e-6), 10) else 0.1
  }
  # a fit in a, with its coefficient, gradient and Hessian in log a from
  # the engine, as every fit reports the shape
  in_log_a <- function(res) {
    b <- replace(res$coefficients, k, log(res$coefficients[k]))
    ev <- gpp_sums(y, w, designs, off, c(param, 1, 0), b, ctl$threads)
    runs <<- runs + attr(ev, "recursions")
    res$coefficients <- b
    res$gradient <- ev$gradient
    res$hessian <- ev$hessian
    res
  }
  res <- run(2, designs, off, st, max_iter = 20)
  if (spent(res)) {
    if (!(res$coefficients[k] > 0)) return(done(unfinished(at_limit())))
    res <- in_log_a(res)
    res$limit <- at_limit()
    return(done(res))
  }
  if (res$status == glm_status("invalid_start") || !(res$coefficients[k] > 0)) {
    res <- run(1, designs, off, replace(st, k, log(st[k])))
  } else if (res$status != glm_status("converged")) {
    res <- run(1, designs, off, replace(res$coefficients, k, log(res$coefficients[k])))
  } else {
    # converged in a
    res <- in_log_a(res)
  }
  res$limit <- at_limit()
  done(res)
}

# The limit b -> 0 of the regression, where every summand is 1 and the law
# is the Poisson law whatever the shape (the engine's family at log b =
# -Inf): with the scale a single intercept (no offset) and the shape a
# single intercept or held at a_fixed, the Poisson regression is fitted
# (from the start's coefficients st_x) and, at its means mu_i, the
# derivative of the log-likelihood in b at b = 0,
#   dl/db = (1 + a) / 2 sum_i w_i ((y_i - mu_i)^2 - y_i) / mu_i,
# the mean held (to first order in b the summands are 2 with chance
# (1 + a) b / 2, else 1).  Where it is not positive the likelihood falls
# as b rises from 0 for every shape: the fit stops at the limit, its scale
# intercept -Inf and, with the shape free, its shape intercept -Inf (a = 0,
# the limit of the fits at a = 0 towards b = 0), both held, with no
# standard errors; the mean coefficients keep the Poisson regression's.
# Returns NULL where the limit is not the maximum or the case is not one
# of these (data in shards included), else the fit routine's list with
# $held, $limit_status and $boundary_message, as gpp_fit_strategy's limit.
gpp_poisson_limit <- function(y, w, X, Z, U, off, st_x, ctl, a_fixed = NULL) {
  if (glm_is_ref(y) || !is.null(off[[3]]) || ncol(U) != 1L ||
      !identical(colnames(U), "(Intercept)"))
    return(NULL)
  free_a <- is.null(a_fixed)
  if (free_a && (ncol(Z) != 1L || !identical(colnames(Z), "(Intercept)") || !is.null(off[[2]])))
    return(NULL)
  px <- ncol(X)
  po <- gpp_run(y, w, 1, 3, list(X, U[, 0L, drop = FALSE]), list(off[[1]], glm_rep(-Inf, y)),
                st_x, ctl, fixed_a = if (free_a) 0 else a_fixed)
  if (po$status == glm_status("invalid_start")) return(NULL)
  mu <- exp(glm_eta(X, po$coefficients, off[[1]]))
  ok <- if (is.null(w)) rep(TRUE, length(y)) else w != 0
  pw <- if (is.null(w)) 1 else w[ok]
  a <- if (free_a) 0 else a_fixed
  db <- (1 + a) / 2 * sum(pw * ((y[ok] - mu[ok])^2 - y[ok]) / mu[ok])
  if (!is.finite(db) || db > 0) return(NULL)
  p_fit <- px + free_a + 1L
  r <- po
  r$coefficients <- c(po$coefficients, if (free_a) -Inf, -Inf)
  # (the derivatives in a and b at the limit: 0 and dl/db)
  r$gradient <- c(po$gradient, if (free_a) 0, db)
  r$hessian <- matrix(NA_real_, p_fit, p_fit)
  r$hessian[seq_len(px), seq_len(px)] <- po$hessian
  r$held <- seq_len(p_fit) > px
  r$limit_status <- po$status
  r$recursions <- 0
  if (po$status == glm_status("converged")) {
    r$status <- glm_status("boundary")
    r$message <- "boundary"
    r$boundary_message <- paste0(
      "the maximum is at the boundary b -> 0 (the likelihood falls as the scale rises from 0",
      if (free_a) ", whatever the shape" else "", "): the fit is that limit, the Poisson law",
      if (free_a) " (reported with a = 0)" else "",
      ", and its standard errors are those of the limit model")
  }
  r
}

# Poisson regression for the mean coefficients; for the intercept of the
# scale model the negative binomial moment relation var / mean = 1 + b at
# a = 0, with the Pearson dispersion of the Poisson fit.
gpp_glm_start <- function(y, w, X, U, off_x) {
  po <- glm_poisson_start(y, w, X, off_x)
  phi <- po$phi
  d <- numeric(ncol(U))
  icpt <- which(colnames(U) == "(Intercept)")
  if (length(icpt) == 1L)
    d[icpt] <- log(if (is.finite(phi)) min(max(phi - 1, 0.05), 1e3) else 1)
  as.double(c(po$coefficients, d))
}

# The family description the shared regression methods work from; eta is the
# n x 3 matrix of linear predictors.
gpp_glm_family <- function(zero = 0L, a_fixed = NULL, b_fixed = NULL) {
  fam <- list(
    name = "Compound Poisson (zero-truncated negative binomial summands)",
    param = "mean",
    models = c("mean", "shape", "scale"),
    predictors = c("log(mu)", "log(a)", "log(b)"),
    prefixes = c("", "a:", "b:"),
    par = function(eta, res = NULL) {
      a <- exp(eta[, 2])
      b <- exp(eta[, 3])
      mean <- exp(eta[, 1])
      list(theta = .Call(E_velmar_gpp_theta, as.double(eta[, 1]), as.double(a), as.double(b)),
           a = a, b = b, mean = mean,
           var = mean * (1 + b * (1 + a)))
    },
    types = c(theta = NA_integer_, a = 2L, b = 3L),
    # (zi, truncated: the zero-modified law, for glm_zero_family)
    # (at b = 0, the limit of gpp_poisson_limit, the Poisson law of mean theta)
    d = function(x, par, log = FALSE, zi = 0, truncated = FALSE)
      gpp_or_poisson(par, function(p) dgpp(x, p$theta, p$a, p$b, log = log, zi = zi,
                                           truncated = truncated),
                     function(th) gpp_poisson_d(x, th, log, zi, truncated)),
    p = function(q, par, zi = 0, truncated = FALSE, lower.tail = TRUE)
      gpp_or_poisson(par, function(p) pgpp(q, p$theta, p$a, p$b, lower.tail = lower.tail,
                                           zi = zi, truncated = truncated),
                     function(th) gpp_poisson_p(q, th, lower.tail, zi, truncated)),
    r = function(n, par, zi = 0, truncated = FALSE)
      gpp_or_poisson(par, function(p) rgpp(n, p$theta, p$a, p$b, zi = zi, truncated = truncated),
                     function(th) gpp_poisson_r(n, th, zi, truncated)),
    # per observation, unweighted: l_i and dl_i/deta_ik at eta (n x 3, with
    # the zero model's n x 4), from the fit's evaluation routine with the
    # predictors as offsets; with the shape held (at a fixed value, or at the
    # limit a = 0, log a = -Inf) the engine's family leaves it out: its column
    # is 0 for a value held by the caller (no coefficient), NA at the limit
    eta_scores = function(y, eta, zero_law = zero) {
      K <- ncol(eta)
      e <- lapply(seq_len(K), function(k) as.double(eta[, k]))
      held <- !is.null(a_fixed) || all(eta[, 2] == -Inf)
      cols <- if (held) setdiff(seq_len(K), 2L) else seq_len(K)
      ev <- .Call(E_velmar_gpp_glm_eval, as.double(y), NULL, rep(list(NULL), length(cols)),
                  e[cols], c(1, if (held) 3 else 1, if (is.null(a_fixed)) 0 else a_fixed, zero_law),
                  numeric(length(cols)))
      sc <- matrix(if (is.null(a_fixed)) NA_real_ else 0, length(y), K)
      sc[, cols] <- ev$scores
      # (the Hessians in eta likewise, column k*K + l for d2l/deta_k deta_l)
      hs <- matrix(if (is.null(a_fixed)) NA_real_ else 0, length(y), K * K)
      hs[, c(outer(cols, (cols - 1L) * K, `+`))] <- ev$hessians
      list(loglik = ev$loglik_obs, scores = sc, hessians = hs)
    },
    # log f(0) per row of the count law at its predictors eta (n x 3)
    log_f0 = function(eta) fam$eta_scores(numeric(nrow(eta)), eta, 0L)$loglik,
    # saturated log-likelihood, a and b held: the maximum over theta of
    # log P(y), at theta = E[K | N = y] for the number K of summands, within
    # [1, y] for y >= 1 since each summand is at least 1 (theta -> 0 and
    # P(0) -> 1 at y = 0); a grid in log theta, then golden sections about
    # its best point (at b = 0 the Poisson law's, at theta = y)
    loglik_sat = function(y, par)
      gpp_or_poisson(par, function(p) gpp_loglik_sat(y, p$a, p$b),
                     function(th) stats::dpois(y, y, log = TRUE)),
    # (a or b held by the caller is no boundary)
    boundary = function(eta, se = NULL, converged = TRUE)
      (is.null(a_fixed) && any(eta[, 2] < log(1e-8) | eta[, 2] > -log(1e-8))) ||
        (is.null(b_fixed) && any(eta[, 3] < log(1e-8))),
    boundary_what = "a or b tending to 0, or a to infinity with b to 0",
    boundary_which = function(eta, se) {
      la <- range(as.double(eta[, 2L]))
      lb <- min(as.double(eta[, 3L]))
      c(if (is.null(a_fixed) && la[1L] < log(1e-8)) "a tending to 0",
        if (is.null(a_fixed) && la[2L] > -log(1e-8))
          if (lb < log(1e-8)) "a tending to infinity with b to 0" else "a tending to infinity",
        if (is.null(b_fixed) && lb < log(1e-8) && !(la[2L] > -log(1e-8))) "b tending to 0")
    }
  )
  glm_family_recipe(if (zero) glm_zero_family(fam, zero) else fam, "gpp_glm_family", list(zero = zero, a_fixed = a_fixed, b_fixed = b_fixed))
}

# A distribution function of the fit's law at its per-row parameters par:
# law(par) where the scale is positive, pois(theta) at the limit b = 0 of
# gpp_poisson_limit (every row there), the Poisson law of mean theta.
gpp_or_poisson <- function(par, law, pois)
  if (length(par$b) && all(par$b == 0)) pois(par$theta) else law(par)

# The Poisson law of mean th, zero-inflated by zi or zero-truncated, as
# dgpp, pgpp and rgpp modify the compound law.
gpp_poisson_d <- function(x, th, log, zi, truncated) {
  f <- stats::dpois(x, th)
  if (truncated) f <- ifelse(x == 0, 0, f / -expm1(-th))
  f <- zi * (x == 0) + (1 - zi) * f
  if (log) base::log(f) else f
}
gpp_poisson_p <- function(q, th, lower.tail, zi, truncated) {
  up <- stats::ppois(q, th, lower.tail = FALSE)
  if (truncated) up <- ifelse(q < 0, 1, up / -expm1(-th))
  up <- ifelse(q < 0, 1, (1 - zi) * up)
  if (lower.tail) 1 - up else up
}
gpp_poisson_r <- function(n, th, zi, truncated) {
  th <- rep_len(th, n)
  u <- stats::runif(n)
  # (inversion of the truncated law from P(0) up)
  x <- if (truncated) stats::qpois(exp(-th) + u * -expm1(-th), th) else stats::rpois(n, th)
  zero <- stats::runif(n) < rep_len(zi, n)
  x[zero] <- 0
  x
}

# Per row, max over theta in [1, y] of log P(y; theta, a, b) (0 at y = 0).
gpp_loglik_sat <- function(y, a, b) {
  out <- numeric(length(y))
  pos <- which(y > 0)
  if (!length(pos)) return(out)
  y <- as.double(y[pos]); a <- as.double(a[pos]); b <- as.double(b[pos])
  f <- function(t) .Call(E_velmar_gpp_rows, y, exp(t), a, b)
  hi <- log(y)
  grid <- seq(0, 1, length.out = 17L)
  vals <- vapply(grid, function(g) f(g * hi), y)
  vals <- matrix(vals, nrow = length(y))
  j <- max.col(vals, ties.method = "first")
  best <- vals[cbind(seq_along(y), j)]
  lo <- pmax(grid[j] - grid[2L], 0) * hi
  up <- pmin(grid[j] + grid[2L], 1) * hi
  r <- (sqrt(5) - 1) / 2
  x1 <- up - r * (up - lo); x2 <- lo + r * (up - lo)
  f1 <- f(x1); f2 <- f(x2)
  for (it in seq_len(40L)) {
    left <- f1 >= f2
    up <- ifelse(left, x2, up); lo <- ifelse(left, lo, x1)
    x2n <- ifelse(left, x1, lo + r * (up - lo)); x1n <- ifelse(left, up - r * (up - lo), x2)
    fnew <- f(ifelse(left, x1n, x2n))
    f1o <- f1
    f1 <- ifelse(left, fnew, f2); f2 <- ifelse(left, f1o, fnew)
    x1 <- x1n; x2 <- x2n
  }
  out[pos] <- pmax(best, f1, f2)
  out
}
