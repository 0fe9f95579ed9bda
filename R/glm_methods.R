# Regression models with several linear predictors fitted by the compiled
# Newton fitter: the model frame and designs (glm_setup), the finished object
# (glm_finish) and its methods, shared by every such model of the package.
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
#   fitted.values  par$mean; y, prior.weights, call, formula, model (frame),
#                  na.action;
#   models         per linear predictor: formula, terms, xlevels, contrasts,
#                  aliased (logical per column), prefix, has_offset_arg;
#   family         a list: name, param, models (names), predictors (labels),
#                  prefixes, par(eta, res = NULL) -> per-observation
#                  parameters (res: the fit routine's list), types
#                  (named: the predictor index each parameter is exp() of, or
#                  NA), d(x, par, log), p(q, par), r(n, par),
#                  boundary(eta, se, converged) (se: the standard errors of
#                  all coefficients, NA where aliased) -> TRUE at the boundary
#                  of the parameter space, boundary_what (what tends where
#                  there, for the warning), eta_scores(y, eta) and
#                  loglik_sat(y, par) for the methods of glm_ecosystem.R.

#' @importFrom stats coef vcov logLik nobs predict residuals fitted simulate
#'   anova confint model.frame formula terms df.residual
NULL

# Deparsed variable names as model.frame names its columns.
glm_deparse <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = " ")

glm_check_formula_vars <- function(f, data, what) {
  vars <- setdiff(all.vars(f), ".")
  in_data <- if (is.data.frame(data) || is.list(data)) vars %in% names(data) else
    vapply(vars, exists, NA, envir = data)
  env <- environment(f)
  if (is.null(env)) env <- globalenv()
  in_env <- vapply(vars, exists, NA, envir = env)
  absent <- vars[!in_data & !in_env]
  if (length(absent))
    stop(sprintf("the '%s' formula names %s found neither in 'data' nor in the formula's environment: %s",
                 what, if (length(absent) > 1L) "variables" else "a variable",
                 paste(sQuote(absent, FALSE), collapse = ", ")), call. = FALSE)
}

# The largest count a regression takes: every whole number up to 2^53 is a
# double.
glm_max_count <- 2^53

# The response: whole, non-negative, finite counts.
glm_check_response <- function(y) {
  if (is.null(y))
    stop("'formula' has no response: use counts ~ covariates", call. = FALSE)
  if (is.matrix(y) && ncol(y) != 1L)
    stop("the response must be a vector of counts, not a matrix", call. = FALSE)
  if (is.factor(y) || is.logical(y) || !is.numeric(y))
    stop("the response must be numeric counts", call. = FALSE)
  y <- as.vector(y)
  if (anyNA(y))
    stop(sprintf("the response has %d missing count%s (NA)", sum(is.na(y)),
                 if (sum(is.na(y)) > 1L) "s" else ""), call. = FALSE)
  if (any(!is.finite(y)))
    stop("the response has infinite counts", call. = FALSE)
  if (any(y < 0))
    stop(sprintf("the response has negative counts (%d of them, the first %g)",
                 sum(y < 0), y[y < 0][1L]), call. = FALSE)
  if (any(y != floor(y)))
    stop(sprintf("the response has non-integer counts (%d of them, the first %g)",
                 sum(y != floor(y)), y[y != floor(y)][1L]), call. = FALSE)
  if (any(y > glm_max_count))
    stop(sprintf("the response has counts above 2^53 = %.0f, which double precision does not hold exactly (the first %g)",
                 glm_max_count, y[y > glm_max_count][1L]), call. = FALSE)
  as.double(y)
}

glm_check_weights <- function(w, n) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w))
    stop("'weights' must be numeric", call. = FALSE)
  if (length(w) != n)
    stop(sprintf("'weights' has %d entries for %d observations", length(w), n), call. = FALSE)
  if (anyNA(w) || any(!is.finite(w)))
    stop("'weights' must be finite, with no NA", call. = FALSE)
  if (any(w < 0))
    stop("'weights' must be non-negative", call. = FALSE)
  if (all(w == 0))
    stop("every weight is zero: there is nothing to fit", call. = FALSE)
  as.double(w)
}

glm_control <- function(control) {
  if (!is.list(control))
    stop("'control' must be a list", call. = FALSE)
  known <- c("tol", "maxit", "max_halving")
  bad <- setdiff(names(control), known)
  if (length(bad))
    stop(sprintf("unknown 'control' entr%s: %s (known: %s)", if (length(bad) > 1L) "ies" else "y",
                 paste(bad, collapse = ", "), paste(known, collapse = ", ")), call. = FALSE)
  ctl <- list(tol = 1e-8, maxit = 100, max_halving = 40)
  ctl[names(control)] <- control
  v <- ctl$tol
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0)
    stop("'control$tol' must be a single positive finite number", call. = FALSE)
  # the counts are whole numbers in the compiled fitter's int range
  for (nm in c("maxit", "max_halving")) {
    v <- ctl[[nm]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1 || v != floor(v) ||
        v > .Machine$integer.max)
      stop(sprintf("'control$%s' must be a single whole number from 1 to %d", nm,
                   .Machine$integer.max), call. = FALSE)
  }
  list(tol = as.double(ctl$tol), max_iter = as.double(ctl$maxit),
       max_halving = as.double(ctl$max_halving))
}

# Sum of the offset() terms of terms object tt, from model frame mf; NULL if
# there are none.
glm_term_offset <- function(tt, mf) {
  off <- attr(tt, "offset")
  if (is.null(off)) return(NULL)
  vars <- attr(tt, "variables")
  s <- 0
  for (i in off) s <- s + as.double(mf[[glm_deparse(vars[[i + 1L]])]])
  s
}

# The terms of one linear predictor's formula f, with the prediction calls of
# its variables (predvars: poly(), ns(), scale() with the bases and centres
# fitted to the data) taken from the model frame mf of the full
# formula, so that model.frame() at new data rebuilds each variable as it was
# built for the fit, as predict.lm does.
glm_model_terms <- function(f, data, mf) {
  tt <- if (is.data.frame(data)) stats::terms(f, data = data) else stats::terms(f)
  full <- attr(mf, "terms")
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], glm_deparse, "")
  full_vars <- vapply(as.list(attr(full, "variables"))[-1L], glm_deparse, "")
  full_pred <- as.list(attr(full, "predvars"))[-1L]
  pv <- as.list(attr(tt, "variables"))
  i <- match(vars, full_vars)
  pv[-1L][!is.na(i)] <- full_pred[i[!is.na(i)]]
  attr(tt, "predvars") <- as.call(pv)
  attr(tt, "dataClasses") <- attr(full, "dataClasses")[intersect(vars, names(attr(full, "dataClasses")))]
  tt
}

# The model frame over the union of the variables of the main formula and of
# the extra one-sided formulas, and per linear predictor its design, its
# non-aliased columns (by a pivoted QR, as glm()) and its offset.
# mf is the caller's match.call(expand.dots = FALSE).
glm_setup <- function(mf, formula, extra, data, contrasts, env) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as counts ~ x", call. = FALSE)
  for (nm in names(extra)) {
    f <- extra[[nm]]
    if (!inherits(f, "formula") || length(f) != 2L)
      stop(sprintf("'%s' must be a one-sided formula such as ~ 1 or ~ x", nm), call. = FALSE)
    glm_check_formula_vars(f, data, nm)
  }
  glm_check_formula_vars(formula, data, "formula")
  full <- formula
  rhs <- formula[[3L]]
  for (f in extra) rhs <- call("+", rhs, f[[2L]])
  full[[3L]] <- rhs
  if (identical(all.vars(formula[[3L]]), ".") || "." %in% all.vars(formula[[3L]])) {
    if (!is.data.frame(data))
      stop("'.' in the formula needs a data frame in 'data'", call. = FALSE)
    full <- stats::formula(stats::terms(full, data = data))
  }
  m <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(mf), 0L)
  mf <- mf[c(1L, m)]
  mf$formula <- full
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- tryCatch(eval(mf, env), error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("(weights)", msg, fixed = TRUE))
      stop("'weights' must have one entry per observation (row of 'data')", call. = FALSE)
    if (grepl("(offset)", msg, fixed = TRUE))
      stop("'offset' must have one entry per observation (row of 'data')", call. = FALSE)
    stop(e)
  })
  n <- nrow(mf)
  if (n == 0L) stop("no observations to fit", call. = FALSE)
  y <- glm_check_response(stats::model.response(mf, "any"))
  w <- glm_check_weights(stats::model.weights(mf), n)
  if (all(y[if (is.null(w)) TRUE else w > 0] == 0))
    stop("all counts are 0: the likelihood has no maximum (it grows as the means tend to 0)",
         call. = FALSE)
  off_arg <- mf[["(offset)"]]
  if (!is.null(off_arg)) {
    if (!is.numeric(off_arg) || length(off_arg) != n || anyNA(off_arg))
      stop("'offset' must be numeric with one entry per observation, no NA", call. = FALSE)
  }

  formulas <- c(list(formula), extra)
  names(formulas)[1L] <- "mean"
  models <- vector("list", length(formulas))
  names(models) <- names(formulas)
  for (k in seq_along(formulas)) {
    f <- formulas[[k]]
    tt <- glm_model_terms(f, data, mf)
    ctr <- contrasts[names(contrasts) %in% all.vars(f)]
    X <- stats::model.matrix(tt, mf, contrasts.arg = if (length(ctr)) ctr else NULL)
    storage.mode(X) <- "double"
    bad <- colSums(!is.finite(X)) > 0
    if (any(bad))
      stop(sprintf("the design of the %s model has values that are not finite (NA, NaN or Inf) in %s",
                   names(formulas)[k], paste(sQuote(colnames(X)[bad], FALSE), collapse = ", ")),
           call. = FALSE)
    off <- glm_term_offset(tt, mf)
    if (k == 1L && !is.null(off_arg)) off <- (if (is.null(off)) 0 else off) + as.double(off_arg)
    if (!is.null(off) && any(!is.finite(off)))
      stop(sprintf("the offset of the %s model is not finite everywhere", names(formulas)[k]),
           call. = FALSE)
    aliased <- rep(FALSE, ncol(X))
    if (ncol(X) > 0L) {
      q <- qr(X, tol = 1e-11)
      keep <- sort(q$pivot[seq_len(q$rank)])
      aliased[-keep] <- TRUE
    }
    names(aliased) <- colnames(X)
    X_fit <- X[, !aliased, drop = FALSE]
    attr(X_fit, "assign") <- NULL
    attr(X_fit, "contrasts") <- NULL
    models[[k]] <- list(formula = f, terms = tt, X = X, X_fit = X_fit,
                        offset = if (is.null(off)) NULL else as.double(off),
                        aliased = aliased, xlevels = stats::.getXlevels(tt, mf),
                        contrasts = attr(X, "contrasts"),
                        has_offset_arg = k == 1L && !is.null(off_arg))
  }
  list(mf = mf, y = y, weights = w, models = models, n = n, formula = formula,
       full_formula = full)
}

# The Poisson regression of y on X (weights w, offset off_x, either NULL)
# that the fits start from: its coefficients (0 where aliased), fitted means,
# the weights used and the Pearson dispersion on the residual degrees of
# freedom (at least 1).
glm_poisson_start <- function(y, w, X, off_x) {
  pw <- if (is.null(w)) rep(1, length(y)) else w
  po <- suppressWarnings(stats::glm.fit(X, y, weights = pw,
                                        offset = if (is.null(off_x)) rep(0, length(y)) else off_x,
                                        family = stats::poisson()))
  b <- po$coefficients
  b[is.na(b)] <- 0
  mu <- po$fitted.values
  df <- max(1, sum(pw > 0) - ncol(X))
  list(coefficients = b, mu = mu, weights = pw, phi = sum(pw * (y - mu)^2 / mu) / df)
}

# A fit stopped by a user interrupt (status 5): the registered routine has
# taken the interrupt to leave its C++ frames cleanly, so it is raised again
# here, as R raises one: an interrupt condition, then back to the top level.
glm_check_interrupt <- function(res) {
  if (identical(res$status, 5L)) {
    signalCondition(structure(list(message = "interrupted", call = NULL),
                              class = c("interrupt", "condition")))
    invokeRestart("abort")
  }
  invisible(res)
}

# The object from the fitter's result (the list of the registered fit routine).
# At the boundary it warns once: with res$boundary_message where the caller
# has settled the fit there itself, else in the words of the family's
# boundary_what.
glm_finish <- function(res, setup, family, call, keep_model = TRUE, keep_x = FALSE,
                       keep_y = TRUE) {
  models <- setup$models
  K <- length(models)
  n <- setup$n
  all_names <- character(0)
  est <- logical(0)
  eta <- matrix(0, n, K, dimnames = list(rownames(setup$mf), family$models))
  beta_fit <- res$coefficients
  pos <- 0L
  for (k in seq_len(K)) {
    mk <- models[[k]]
    if (ncol(mk$X)) all_names <- c(all_names, paste0(family$prefixes[k], colnames(mk$X)))
    est <- c(est, !mk$aliased)
    pk <- ncol(mk$X_fit)
    bk <- beta_fit[pos + seq_len(pk)]
    pos <- pos + pk
    e <- if (pk > 0L) drop(mk$X_fit %*% bk) else rep(0, n)
    if (!is.null(mk$offset)) e <- e + mk$offset
    eta[, k] <- e
  }
  coef <- rep(NA_real_, length(all_names))
  names(coef) <- all_names
  coef[est] <- beta_fit
  fit_names <- all_names[est]

  # coefficients the caller has held on the boundary (res$held) have no
  # standard errors; the others have those of the model with them held there
  held <- if (is.null(res$held)) rep(FALSE, length(beta_fit)) else as.logical(res$held)
  info <- -res$hessian[!held, !held, drop = FALSE]
  definite <- nrow(info) == 0L ||
    (all(is.finite(info)) && !inherits(tryCatch(chol(info), error = function(e) e), "error"))
  V <- matrix(NA_real_, length(all_names), length(all_names),
              dimnames = list(all_names, all_names))
  if (definite && nrow(info)) {
    free <- which(est)[!held]
    V[free, free] <- chol2inv(chol(info))
  }

  converged <- res$status == 0L
  # a mean model separated by the zeros (a factor level, or a half-space of
  # a covariate, with zero counts only): the likelihood rises without bound
  # as some coefficients tend to -Inf, and the fit stops where the means of
  # those rows are zero to rounding
  w_pos <- if (is.null(setup$weights)) rep(TRUE, n) else setup$weights > 0
  par <- family$par(eta, res)
  separated <- w_pos & setup$y == 0 & par$mean < 1e-10
  at_edge <- res$status == 3L || !definite ||
    isTRUE(family$boundary(eta, stats::setNames(sqrt(diag(V)), all_names), converged))
  boundary <- at_edge || any(separated)
  if (any(separated))
    warning(sprintf(paste("fitted means numerically 0 for %d observation%s, all with count 0:",
                          "the zeros separate the mean model, some of its coefficients tend",
                          "to -Inf and their standard errors are meaningless"),
                    sum(separated), if (sum(separated) > 1L) "s" else ""), call. = FALSE)
  if (at_edge && !is.null(res$boundary_message)) {
    warning(res$boundary_message, call. = FALSE)
  } else if (at_edge) {
    warning(paste0(if (definite)
      sprintf("the fit ends near the boundary of the parameter space (%s): the standard errors are unreliable",
              family$boundary_what)
      else "the fit ends on the boundary of the parameter space (the information matrix is singular): no standard errors",
      if (!converged) sprintf(" (Newton's method stopped: %s after %d iterations)",
                              res$message, res$iterations) else ""),
      call. = FALSE)
  } else if (!converged) {
    warning(sprintf("the fit did not converge (%s after %d iterations): the estimates are not a maximum of the likelihood",
                    res$message, res$iterations), call. = FALSE)
  }

  w <- setup$weights
  nobs <- if (is.null(w)) n else sum(w != 0)
  rank <- length(beta_fit)
  hess <- res$hessian
  dimnames(hess) <- list(fit_names, fit_names)
  grad <- res$gradient
  names(grad) <- fit_names
  for (k in seq_len(K)) models[[k]]$X_fit <- NULL
  if (!keep_x) for (k in seq_len(K)) models[[k]]$X <- NULL
  fitted <- par$mean
  names(fitted) <- rownames(setup$mf)
  structure(list(
    coefficients = coef, vcov = V, loglik = res$loglik, rank = rank, nobs = nobs,
    df.residual = nobs - rank, fitted.values = fitted, linear.predictors = eta,
    par = par, y = if (keep_y) setup$y else NULL, y_fit = setup$y,
    prior.weights = if (is.null(w)) rep(1, n) else w,
    gradient = grad, hessian = hess, iterations = res$iterations,
    converged = converged, boundary = boundary, status = res$status,
    message = res$message, criterion = res$criterion,
    call = call, formula = setup$formula, full_formula = setup$full_formula,
    model = if (keep_model) setup$mf else NULL,
    na.action = attr(setup$mf, "na.action"), models = models, family = family),
    class = "velmar_glm")
}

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
  sprintf("%s model (%s)", if (nm == "mean") {
    if (identical(object$family$param, "rate")) "Rate" else "Mean"
  } else nm, lab)
}

#' Methods for Conway-Maxwell-Poisson (and other velmar) regression fits
#'
#' Methods for the objects of \code{\link{cmp_glm}} (class
#' \code{"velmar_glm"}), as R users know them from \code{glm}.
#' \code{coef} lists the mean (or rate) model's coefficients, named as
#' \code{glm} names them, then the \eqn{\nu}{nu} model's with the prefix
#' \code{"nu:"}; \code{vcov} is the inverse of the exact observed information
#' at the optimum; \code{logLik} has as many degrees of freedom as estimated
#' coefficients, and \code{nobs} counts the observations with non-zero weight
#' (the frequency weights are not added up), as \code{glm} does.
#'
#' @param object,x,formula a fit of \code{\link{cmp_glm}} or
#'   \code{\link{gpp_glm}}.
#' @param model which linear predictor, by name (\code{"mean"}, \code{"nu"})
#'   or number; for \code{r2} and \code{model_performance}, the fit.
#' @param type for \code{residuals}: \code{"response"} (\eqn{y - \mu}{y - mu}),
#'   \code{"pearson"} (divided by the law's standard deviation, per
#'   observation, not multiplied by the weights), \code{"quantile"}
#'   (randomized quantile residuals: \eqn{\Phi^{-1}(u)}{qnorm(u)} for \eqn{u}
#'   uniform between \eqn{F(y - 1)} and \eqn{F(y)}, standard normal under the
#'   model), \code{"deviance"} or \code{"working"} (see the section on the
#'   deviance).  For \code{weights}: \code{"prior"} or \code{"working"}.  For
#'   \code{vcovHC}: \code{"HC0"} or \code{"HC1"}.  For \code{predict}: \code{"link"} (the first linear predictor),
#'   \code{"response"} (the mean), \code{"lambda"} or \code{"nu"} (the law's
#'   parameters).
#' @param newdata optional data frame to predict at.
#' @param se.fit standard errors, on the scale of the linear predictor the
#'   prediction is exp() of (\code{"link"} and \code{"response"}: the first
#'   predictor; \code{"nu"}: log nu; \code{"lambda"}: log lambda under the rate
#'   parameterisation, \code{NA} under the mean one).
#' @param na.action for \code{newdata}.
#' @param nsim,seed number of simulated responses and the random seed, as in
#'   \code{\link{simulate}}.
#' @param parm,level as in \code{\link{confint}}: Wald intervals on the link
#'   scale.
#' @param complete for \code{vcov}: with rows and columns of \code{NA} for
#'   aliased coefficients.
#' @param max_count for \code{plot}: the largest count shown.
#' @param conf.int,conf.level for \code{tidy}: add Wald confidence limits.
#' @param ... further fits (\code{anova}: of this package or any other with
#'   \code{logLik} and \code{nobs} methods) or unused.
#' @return The usual values of these generics; \code{plot} draws a hanging
#'   rootogram (bars of the square roots of the observed frequencies hanging
#'   from the curve of the square roots of the expected ones, so that the
#'   misfit shows against the zero line) and returns the frequencies
#'   invisibly; \code{anova} returns likelihood-ratio tests of nested fits in
#'   the order of their degrees of freedom; \code{estfun} the n x p matrix of
#'   score contributions, \code{bread}, \code{vcovHC} p x p matrices;
#'   \code{augment} the data with the added columns; \code{r2} and
#'   \code{model_performance} the objects of \pkg{performance}.
#' @name velmar_glm_methods
#' @examples
#' data(quine, package = "MASS")
#' fit <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine)
#' coef(fit)
#' confint(fit)
#' head(residuals(fit, type = "pearson"))
#' predict(fit, newdata = quine[1:3, ], type = "nu", se.fit = TRUE)
#' fit0 <- cmp_glm(Days ~ Eth + Sex + Age, data = quine)
#' anova(fit0, fit)
#' simulate(fit, nsim = 2, seed = 1)[1:5, ]
NULL

#' @rdname velmar_glm_methods
#' @export
print.velmar_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$family$name, "regression\n\nCall:\n")
  print(x$call)
  for (k in seq_along(x$models)) {
    cat("\n", glm_model_title(x, k), " coefficients:\n", sep = "")
    cf <- x$coefficients[glm_model_index(x, k)]
    names(cf) <- substring(names(cf), nchar(x$family$prefixes[k]) + 1L)
    print.default(format(cf, digits = digits), print.gap = 2L, quote = FALSE)
  }
  cat(sprintf("\nlog-likelihood %s on %d df, AIC %s; %d observations\n",
              format(x$loglik, digits = digits + 3L), x$rank,
              format(-2 * x$loglik + 2 * x$rank, digits = digits + 3L), x$nobs))
  if (!x$converged) cat("The fit did not converge:", x$message, "\n")
  if (x$boundary) cat("The fit ends at the boundary of the parameter space.\n")
  invisible(x)
}

#' @rdname velmar_glm_methods
#' @export
summary.velmar_glm <- function(object, ...) {
  se <- sqrt(diag(object$vcov))
  z <- object$coefficients / se
  p <- 2 * stats::pnorm(-abs(z))
  tables <- lapply(seq_along(object$models), function(k) {
    i <- glm_model_index(object, k)
    tab <- cbind(Estimate = object$coefficients[i], `Std. Error` = se[i],
                 `z value` = z[i], `Pr(>|z|)` = p[i])
    rownames(tab) <- substring(rownames(tab), nchar(object$family$prefixes[k]) + 1L)
    tab
  })
  names(tables) <- names(object$models)
  structure(list(call = object$call, family = object$family, models = object$models,
                 titles = vapply(seq_along(object$models),
                                 function(k) glm_model_title(object, k), ""),
                 coefficients = tables, loglik = object$loglik, rank = object$rank,
                 nobs = object$nobs, aic = -2 * object$loglik + 2 * object$rank,
                 df.residual = object$df.residual, iterations = object$iterations,
                 converged = object$converged, boundary = object$boundary,
                 message = object$message),
            class = "summary.velmar_glm")
}

#' @rdname velmar_glm_methods
#' @param digits,signif.stars as in \code{\link{printCoefmat}}.
#' @export
print.summary.velmar_glm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     signif.stars = getOption("show.signif.stars"), ...) {
  cat(x$family$name, "regression\n\nCall:\n")
  print(x$call)
  for (k in seq_along(x$coefficients)) {
    cat("\n", x$titles[k], ":\n", sep = "")
    tab <- x$coefficients[[k]]
    if (nrow(tab) == 0L) {
      cat("(no coefficients)\n")
    } else if (!any(is.finite(tab[, 1:2])) && any(is.infinite(tab[, 1L]))) {
      # printCoefmat leaves the estimates blank when none of them and none
      # of the standard errors is finite (a coefficient at -Inf on the
      # boundary, without covariances)
      print(noquote(format(tab, digits = digits)), right = TRUE)
    } else {
      stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                          na.print = "NA", ...)
    }
  }
  nal <- sum(vapply(x$coefficients, function(t) sum(is.na(t[, 1L])), 1L))
  if (nal) cat(sprintf("(%d coefficient%s not defined because of singularities)\n",
                       nal, if (nal > 1L) "s" else ""))
  cat(sprintf("\nlog-likelihood: %s on %d df   AIC: %s\n",
              format(x$loglik, digits = digits + 3L), x$rank,
              format(x$aic, digits = digits + 3L)))
  cat(sprintf("%d observations, %d residual df; Newton's method: %d iterations, %s\n",
              x$nobs, x$df.residual, x$iterations, x$message))
  if (x$boundary) cat("The fit ends at the boundary of the parameter space.\n")
  invisible(x)
}

#' @rdname velmar_glm_methods
#' @export
coef.velmar_glm <- function(object, ...) object$coefficients

#' @rdname velmar_glm_methods
#' @export
vcov.velmar_glm <- function(object, complete = TRUE, ...) {
  if (complete) return(object$vcov)
  keep <- !is.na(object$coefficients)
  object$vcov[keep, keep, drop = FALSE]
}

#' @rdname velmar_glm_methods
#' @export
logLik.velmar_glm <- function(object, ...)
  structure(object$loglik, df = object$rank, nobs = object$nobs, class = "logLik")

#' @rdname velmar_glm_methods
#' @export
nobs.velmar_glm <- function(object, ...) object$nobs

#' @rdname velmar_glm_methods
#' @export
df.residual.velmar_glm <- function(object, ...) object$df.residual

#' @rdname velmar_glm_methods
#' @export
fitted.velmar_glm <- function(object, ...)
  stats::napredict(object$na.action, object$fitted.values)

#' @rdname velmar_glm_methods
#' @export
residuals.velmar_glm <- function(object, type = c("response", "pearson", "quantile",
                                                 "deviance", "working"), ...) {
  type <- match.arg(type)
  y <- object$y_fit
  mu <- object$par$mean
  r <- switch(type,
    deviance = , working = glm_residuals_extra(object, type),
    response = y - mu,
    pearson = (y - mu) / sqrt(object$par$var),
    quantile = {
      lo <- object$family$p(y - 1, object$par)
      hi <- object$family$p(y, object$par)
      stats::qnorm(lo + stats::runif(length(y)) * (hi - lo))
    })
  names(r) <- names(object$fitted.values)
  stats::naresid(object$na.action, r)
}

#' @rdname velmar_glm_methods
#' @export
formula.velmar_glm <- function(x, ...) x$formula

#' @rdname velmar_glm_methods
#' @export
terms.velmar_glm <- function(x, model = 1L, ...) x$models[[glm_resolve_model(x, model)]]$terms

#' @rdname velmar_glm_methods
#' @export
model.frame.velmar_glm <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  fcall <- formula$call
  m <- match(c("data", "subset", "weights", "na.action", "offset"), names(fcall), 0L)
  fcall <- fcall[c(1L, m)]
  fcall$formula <- formula$full_formula
  fcall$drop.unused.levels <- TRUE
  fcall[[1L]] <- quote(stats::model.frame)
  eval(fcall, environment(formula$formula))
}

# Design of model k and its offset, at newdata or at the fitted data.
glm_design_at <- function(object, k, newdata, na.action) {
  mk <- object$models[[k]]
  tt <- stats::delete.response(mk$terms)
  if (is.null(newdata)) {
    mf <- stats::model.frame(object)
    X <- stats::model.matrix(tt, mf, contrasts.arg = mk$contrasts)
    off <- glm_term_offset(tt, mf)
    if (mk$has_offset_arg) off <- (if (is.null(off)) 0 else off) + mf[["(offset)"]]
  } else {
    mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = mk$xlevels)
    X <- stats::model.matrix(tt, mf, contrasts.arg = mk$contrasts)
    off <- glm_term_offset(tt, mf)
    if (mk$has_offset_arg) {
      oa <- eval(object$call$offset, newdata, environment(object$formula))
      off <- (if (is.null(off)) 0 else off) + oa
    }
  }
  list(X = X, offset = if (is.null(off)) rep(0, nrow(X)) else as.double(off))
}

#' @rdname velmar_glm_methods
#' @export
predict.velmar_glm <- function(object, newdata = NULL, type = "link", se.fit = FALSE,
                               na.action = stats::na.pass, ...) {
  types <- c("link", "response", names(object$family$types))
  type <- match.arg(type, types)
  K <- length(object$models)
  if (is.null(newdata) && !se.fit) {
    eta <- object$linear.predictors
    par <- object$par
    X_list <- NULL
  } else {
    d <- lapply(seq_len(K), function(k) glm_design_at(object, k, newdata, na.action))
    n <- nrow(d[[1L]]$X)
    eta <- matrix(0, n, K, dimnames = list(rownames(d[[1L]]$X), names(object$models)))
    for (k in seq_len(K)) {
      b <- object$coefficients[glm_model_index(object, k)]
      b[is.na(b)] <- 0
      eta[, k] <- drop(d[[k]]$X %*% b) + d[[k]]$offset
    }
    par <- object$family$par(eta)
    X_list <- lapply(d, `[[`, "X")
  }
  k_se <- switch(type, link = 1L, response = 1L, object$family$types[[type]])
  fit <- switch(type,
    link = eta[, 1L],
    response = par$mean,
    if (!is.na(k_se)) exp(eta[, k_se]) else par[[type]])
  fit <- as.vector(fit)
  names(fit) <- rownames(eta)
  if (is.null(newdata)) fit <- stats::napredict(object$na.action, fit)
  if (!se.fit) return(fit)
  se <- rep(NA_real_, nrow(eta))
  if (!is.na(k_se)) {
    i <- glm_model_index(object, k_se)
    keep <- !is.na(object$coefficients[i])
    Xk <- X_list[[k_se]][, keep, drop = FALSE]
    Vk <- object$vcov[i[keep], i[keep], drop = FALSE]
    se <- sqrt(rowSums((Xk %*% Vk) * Xk))
  }
  if (is.null(newdata)) se <- stats::napredict(object$na.action, se)
  names(se) <- names(fit)
  list(fit = fit, se.fit = se)
}

#' @rdname velmar_glm_methods
#' @export
simulate.velmar_glm <- function(object, nsim = 1, seed = NULL, ...) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    set.seed(seed)
  }
  n <- length(object$fitted.values)
  sims <- lapply(seq_len(nsim), function(i) object$family$r(n, object$par))
  out <- as.data.frame(sims, col.names = paste0("sim_", seq_len(nsim)))
  rownames(out) <- names(object$fitted.values)
  attr(out, "seed") <- rng_state
  out
}

#' @rdname velmar_glm_methods
#' @export
anova.velmar_glm <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("anova() compares nested fits: give at least two of them", call. = FALSE)
  lls <- lapply(fits, function(f) tryCatch(stats::logLik(f), error = function(e) NULL))
  nob <- vapply(fits, function(f) tryCatch(as.double(stats::nobs(f)), error = function(e) NA), 1)
  if (any(vapply(lls, is.null, NA)) || anyNA(nob))
    stop("every argument must be a fit with logLik() and nobs() methods", call. = FALSE)
  if (length(unique(nob)) > 1L)
    stop("the fits are to different numbers of observations", call. = FALSE)
  glm_check_same_response(fits)
  df <- vapply(lls, function(l) as.double(attr(l, "df")), 1)
  ord <- order(df)
  fits <- fits[ord]
  df <- df[ord]
  ll <- vapply(lls[ord], as.double, 1)
  ddf <- c(NA, diff(df))
  lr <- c(NA, 2 * diff(ll))
  p <- ifelse(is.na(ddf) | ddf <= 0, NA_real_, stats::pchisq(lr, ddf, lower.tail = FALSE))
  tab <- data.frame(`Resid. Df` = nob[1L] - df, `logLik` = ll, Df = ddf,
                    `LR stat` = lr, `Pr(>Chi)` = p, check.names = FALSE)
  rownames(tab) <- seq_along(fits)
  desc <- vapply(fits, function(f) {
    if (!inherits(f, "velmar_glm"))
      return(sprintf("%s [%s]", glm_deparse(stats::formula(f)), glm_fit_label(f)))
    parts <- vapply(seq_along(f$models), function(k)
      glm_deparse(f$models[[k]]$formula), "")
    paste(paste(parts, collapse = ", "), if (!is.null(f$family$param))
      sprintf("[%s]", f$family$param) else "")
  }, "")
  structure(tab, heading = c("Likelihood-ratio tests of nested fits\n",
                             paste0("Model ", seq_along(fits), ": ", desc, collapse = "\n")),
            class = c("anova", "data.frame"))
}

#' @rdname velmar_glm_methods
#' @export
confint.velmar_glm <- function(object, parm, level = 0.95, ...)
  stats::confint.default(object, parm, level, ...)

#' @rdname velmar_glm_methods
#' @param main,xlab,ylab plot titles.
#' @export
plot.velmar_glm <- function(x, max_count = NULL, main = "Hanging rootogram",
                            xlab = "count", ylab = "sqrt(frequency)", ...) {
  y <- x$y_fit
  w <- x$prior.weights
  if (is.null(max_count)) max_count <- max(y)
  k <- 0:max_count
  obs <- vapply(k, function(j) sum(w[y == j]), 1)
  expd <- vapply(k, function(j) sum(w * x$family$d(j, x$par)), 1)
  top <- sqrt(expd)
  bottom <- top - sqrt(obs)
  graphics::plot(range(k) + c(-0.5, 0.5), range(c(bottom, top, 0)), type = "n",
                 main = main, xlab = xlab, ylab = ylab, ...)
  graphics::rect(k - 0.4, bottom, k + 0.4, top, col = "grey80", border = "grey40")
  graphics::lines(k, top, col = "firebrick", lwd = 2)
  graphics::points(k, top, col = "firebrick", pch = 19, cex = 0.6)
  graphics::abline(h = 0, lty = 2)
  invisible(data.frame(count = k, observed = obs, expected = expd))
}

#' @rdname velmar_glm_methods
#' @exportS3Method generics::tidy
tidy.velmar_glm <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  se <- sqrt(diag(x$vcov))
  comp <- rep(names(x$models), vapply(x$models, function(m) length(m$aliased), 1L))
  out <- data.frame(component = comp, term = names(x$coefficients),
                    estimate = unname(x$coefficients), std.error = unname(se),
                    statistic = unname(x$coefficients / se), stringsAsFactors = FALSE)
  out$p.value <- 2 * stats::pnorm(-abs(out$statistic))
  if (conf.int) {
    q <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  rownames(out) <- NULL
  out
}

#' @rdname velmar_glm_methods
#' @exportS3Method generics::glance
glance.velmar_glm <- function(x, ...) {
  data.frame(nobs = x$nobs, df = x$rank, logLik = x$loglik,
             AIC = -2 * x$loglik + 2 * x$rank,
             BIC = -2 * x$loglik + log(x$nobs) * x$rank,
             df.residual = x$df.residual, converged = x$converged,
             boundary = x$boundary)
}
