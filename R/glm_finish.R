# Regression models with several linear predictors fitted by the compiled
# Newton fitter: the finished object (glm_finish), made from the fit
# routine's result, and the helpers its methods share.
#
# A fit is a list of class c("<model>_glm", "velmar_glm") with
#   coefficients   all coefficients, model by model, NA where aliased; names
#                  as glm() gives them, prefixed by the model's prefix;
#   vcov           their covariance from the exact Hessian (NA where aliased
#                  or where the information is singular);
#   loglik, rank, nobs, df.residual, iterations, converged, boundary, status;
#   linear.predictors  n x K matrix, one column per model;
#   par            the family's per-observation parameters (a list, with at
#                  least mean and var);
#   fitted.values  par$mean (the same vector, named by the rows); y,
#                  prior.weights, call, formula, model (frame),
#                  na.action;
#   models         per linear predictor: formula, terms, xlevels, contrasts,
#                  aliased (logical per column), prefix, has_offset_arg;
#   family         a list: name, param, models (names), predictors (labels),
#                  prefixes, par(eta, res = NULL) -> per-observation
#                  parameters (res: the fit routine's list), types
#                  (named: the predictor index each parameter is exp() of, or
#                  NA), d(x, par, log), p(q, par, lower.tail), r(n, par),
#                  boundary(eta, se, converged) (se: the standard errors of
#                  all coefficients, NA where aliased; converged FALSE where
#                  the fit stopped short, its line search failing) -> TRUE
#                  at the boundary of the parameter space, boundary_what
#                  (what may tend where there, for the warning),
#                  boundary_which(eta, se) (optional: the words of what
#                  tends where at this fit), eta_scores(y, eta) and
#                  loglik_sat(y, par) for the methods of glm_ecosystem.R;
#                  for a zero-modified law (glm_zero.R) also zero (1
#                  inflation, 2 hurdle) and response_link (NA: the mean is
#                  not exp() of a predictor), its par adding count,
#                  count_var and zero (pi).
#   A model held fixed (nu = 1, say) has no columns, and its models entry
#   has fixed, the value of its linear predictor on every row.

# The fitter's status codes, named by their keys ("converged",
# "iteration_limit", "line_search_failed", "boundary", "invalid_start",
# "interrupted"), and its control defaults (tol, max_iter, max_halving),
# from the engine.
glm_fitter <- function() .Call(E_velmar_glm_fitter)
glm_status <- function(key) glm_fitter()$status[[key]]

# The object from the fitter's result (the list of the registered fit routine);
# its passes over the rows on threads threads (NULL: the option
# velmar.threads).
# At the boundary it warns once: with res$boundary_message where the caller
# has settled the fit there itself, else in the words of the family's
# boundary_what.
glm_finish <- function(res, setup, family, call, keep_model = TRUE, keep_x = FALSE,
                       keep_y = TRUE, threads = NULL) {
  if (!is.null(setup$shards)) return(glm_finish_shards(res, setup, family, call))
  models <- setup$models
  K <- length(models)
  n <- setup$n
  all_names <- character(0)
  est <- logical(0)
  # (the row names once: automatic ones are made as n strings at each call)
  row_names <- rownames(setup$mf)
  beta_fit <- res$coefficients
  for (k in seq_len(K)) {
    mk <- models[[k]]
    if (ncol(mk$X)) all_names <- c(all_names, paste0(family$prefixes[k], colnames(mk$X)))
    est <- c(est, !mk$aliased)
  }
  # the linear predictors X_k b_k + offset_k, as X %*% b + offset forms them,
  # in one threaded pass
  eta <- .Call(E_velmar_glm_predictors, setup$y, lapply(models, `[[`, "X_fit"),
               lapply(models, function(m) m$offset), as.double(beta_fit),
               check_threads(threads))
  dimnames(eta) <- list(row_names, family$models)
  cv <- glm_coef_vcov(res, all_names, est)
  coef <- cv$coef
  V <- cv$vcov
  definite <- cv$definite
  fit_names <- all_names[est]

  # a mean model separated by the zeros (a factor level, or a half-space of
  # a covariate, with zero counts only): the likelihood rises without bound
  # as some coefficients tend to -Inf, and the fit stops where the means of
  # those rows are zero to rounding
  par <- family$par(eta, res)
  # (the count law's mean under zero inflation; under a hurdle the zeros do
  # not reach the count law)
  sep_mean <- if (is.null(par$count)) par$mean else par$count
  # (as.double() would copy the named means, and make their names)
  if (!is.double(sep_mean)) sep_mean <- as.double(sep_mean)
  n_separated <- if (identical(family$zero, 2L)) 0L else
    as.integer(.Call(E_velmar_glm_separated, setup$y, setup$weights, sep_mean))
  fs <- glm_fit_status(res, family, eta, stats::setNames(sqrt(diag(V)), all_names), definite)
  converged <- fs$converged
  at_edge <- fs$at_edge
  boundary <- at_edge || n_separated > 0
  glm_fit_warnings(res, family, n_separated, at_edge, definite, converged, fs$which)

  w <- setup$weights
  nobs <- if (is.null(w)) n else sum(w != 0)
  rank <- length(beta_fit)
  hess <- res$hessian
  dimnames(hess) <- list(fit_names, fit_names)
  grad <- res$gradient
  names(grad) <- fit_names
  for (k in seq_len(K)) models[[k]]$X_fit <- NULL
  if (!keep_x) for (k in seq_len(K)) models[[k]]$X <- NULL
  # fitted.values is par$mean itself, named by the rows (a family's par
  # names it where it is made, which costs no copy of n values)
  if (is.null(names(par$mean))) names(par$mean) <- row_names
  fitted <- par$mean
  structure(list(
    coefficients = coef, vcov = V, loglik = res$loglik, rank = rank, nobs = nobs,
    df.residual = nobs - rank, fitted.values = fitted, linear.predictors = eta,
    par = par, y = if (keep_y) setup$y else NULL, y_fit = setup$y,
    prior.weights = if (is.null(w)) glm_ones(n, threads) else w,
    gradient = grad, hessian = hess, iterations = res$iterations,
    converged = converged, boundary = boundary, status = res$status,
    message = res$message, criterion = res$criterion,
    call = call, formula = setup$formula, full_formula = setup$full_formula,
    model = if (keep_model) setup$mf else NULL,
    na.action = attr(setup$mf, "na.action"), models = models, family = family),
    class = "velmar_glm")
}

# exp() of x, or of its column k, and the largest |x| there, in the
# engine's passes (without the copy of the column that x[, k] makes).
glm_exp_column <- function(x, k = 0L, threads = NULL)
  .Call(E_velmar_glm_column, x, as.integer(k), "exp", check_threads(threads))
# rep(1, n), its pages first written by the threads of the pass
glm_ones <- function(n, threads = NULL) {
  x <- .Call(E_velmar_design_fill, as.double(n), list(NULL), check_threads(threads))
  dim(x) <- NULL
  x
}
glm_max_abs_column <- function(x, k = 0L)
  .Call(E_velmar_glm_column, x, as.integer(k), "max_abs", 1)

# Coefficient positions of model k within coef().
glm_model_index <- function(object, k) {
  sizes <- vapply(object$models, function(m) length(m$aliased), 1L)
  start <- c(0L, cumsum(sizes))
  start[k] + seq_len(sizes[k])
}

glm_resolve_model <- function(object, model) {
  if (is.numeric(model)) {
    if (length(model) != 1L || !(model %in% seq_along(object$models)))
      stop(sprintf("'model' must be one of 1..%d", length(object$models)), call. = FALSE)
    return(as.integer(model))
  }
  k <- match(model, names(object$models))
  if (length(k) != 1L || is.na(k))
    stop(sprintf("'model' must be one of %s",
                 paste(sQuote(names(object$models), FALSE), collapse = ", ")), call. = FALSE)
  k
}

glm_model_title <- function(object, k) {
  nm <- names(object$models)[k]
  lab <- object$family$predictors[k]
  fixed <- object$models[[k]]$fixed
  sprintf("%s model (%s)%s", if (nm == "mean") {
    if (identical(object$family$param, "rate")) "Rate" else "Mean"
  } else if (nm == "zi") "Zero-inflation" else if (nm == "hurdle") "Hurdle (zero)" else nm, lab,
  if (is.null(fixed)) "" else sprintf(", held at %s = %s", lab, format(fixed)))
}

# The coefficients (NA where aliased: est FALSE) and their covariance, the
# inverse information.  Coefficients the caller has held on the boundary
# (res$held) have no standard errors; the others have those of the model
# with them held there.  definite: whether that information is positive
# definite.
glm_coef_vcov <- function(res, all_names, est) {
  beta_fit <- res$coefficients
  coef <- rep(NA_real_, length(all_names))
  names(coef) <- all_names
  coef[est] <- beta_fit
  held <- if (is.null(res$held)) rep(FALSE, length(beta_fit)) else as.logical(res$held)
  info <- -res$hessian[!held, !held, drop = FALSE]
  definite <- nrow(info) == 0L ||
    (all(is.finite(info)) && !is.null(glm_try(chol(info))))
  V <- matrix(NA_real_, length(all_names), length(all_names),
              dimnames = list(all_names, all_names))
  if (definite && nrow(info)) {
    free <- which(est)[!held]
    V[free, free] <- chol2inv(chol(info))
  }
  list(coef = coef, vcov = V, definite = definite)
}

# What the fitter's status and the fit's point say: converged (the status
# "converged", or "boundary": the likelihood's supremum reached to
# rounding on a limit of the parameter space); at_edge (that status, a
# singular information matrix, or the family's own boundary test on the
# linear predictors eta, or on their summary rows, and the standard errors
# se); which, the words of what tends where there (the family's
# boundary_which, else its boundary_what).  A fit stopped by its iteration
# limit has not converged, whatever its point, and is on its way to a
# boundary only where the family's test finds its parameters there (the
# test's rule for a fit stopped short far from the middle of the parameter
# space is asked only where the line search failed).
glm_fit_status <- function(res, family, eta, se, definite) {
  on_boundary <- res$status == glm_status("boundary")
  converged <- res$status == glm_status("converged") || on_boundary
  stalled <- res$status == glm_status("line_search_failed")
  at_edge <- on_boundary || !definite || isTRUE(family$boundary(eta, se, !stalled))
  which <- if (at_edge && is.function(family$boundary_which)) family$boundary_which(eta, se) else
    character(0)
  which <- if (length(which)) paste(which, collapse = " and ") else family$boundary_what
  list(converged = converged, at_edge = at_edge, which = which)
}

# The warnings of a finished fit: separated rows (n_separated of them), a
# fit that ends at the boundary of the parameter space (at_edge; with or
# without a definite information matrix; which: what tends where there),
# one that did not converge (stopped at its iteration limit, res$max_iter
# where the caller has set it, or short of it).
glm_fit_warnings <- function(res, family, n_separated, at_edge, definite, converged,
                             which = family$boundary_what) {
  if (n_separated > 0)
    warning(sprintf(paste("fitted means numerically 0 for %d observation%s, all with count 0:",
                          "the zeros separate the mean model, some of its coefficients tend",
                          "to -Inf and their standard errors are meaningless"),
                    n_separated, if (n_separated > 1) "s" else ""), call. = FALSE)
  if (!converged && res$status == glm_status("iteration_limit")) {
    limit <- if (is.null(res$max_iter)) res$iterations else res$max_iter
    warning(sprintf(paste0("the fit did not converge: it stopped at its iteration limit",
                           " (control$maxit = %d) after %d iterations%s, and the estimates",
                           " are not a maximum of the likelihood"),
                    as.integer(limit), as.integer(res$iterations),
                    if (at_edge) sprintf(", on its way to the boundary (%s)", which) else ""),
            call. = FALSE)
  } else if (at_edge && converged && !is.null(res$boundary_message)) {
    warning(res$boundary_message, call. = FALSE)
  } else if (at_edge) {
    warning(paste0(if (definite)
      sprintf("the fit ends near the boundary of the parameter space (%s): the standard errors are unreliable",
              which)
      else sprintf("the fit ends on the boundary of the parameter space (%s; the information matrix is singular): no standard errors",
                   which),
      if (!converged) sprintf(" (Newton's method stopped: %s after %d iterations)",
                              res$message, res$iterations) else ""),
      call. = FALSE)
  } else if (!converged) {
    warning(sprintf("the fit did not converge (%s after %d iterations): the estimates are not a maximum of the likelihood",
                    res$message, res$iterations), call. = FALSE)
  }
}
