# The regression fits (class velmar_glm) in the model tools of base R and of
# other packages, beyond glm_ecosystem.R: refits of the same rows on columns
# of the fit's designs (the null model of r2, the sequential table of
# anova), the delta-method standard errors of predict(), drop1 and add1
# with glm's names of the likelihood-ratio test, the zero check of
# performance from the fitted law's P(0), pscl's predprob, and what insight
# (hence parameters and performance) asks of a model.
#
# A refit works on a data frame made from the fit itself: the response,
# the prior weights, each linear predictor's offset and the chosen columns
# of its design, so that it has the fit's rows (those that na.action and
# subset kept), weights and offsets whatever the formulas and data were.
# Held parameters (nu = 1, shape = 0, ...) stay held at the fit's values.

# A column of a refit's data, named for its place.
glm_refit_name <- function(k, j) sprintf(".v%d_%d", k, j)

# The value a held model was held at: the call's number where it evaluates
# to one with that logarithm (no rounding of exp(log(v))), else exp() of the
# offset kept in the fit.
glm_held_value <- function(object, k) {
  mk <- object$models[[k]]
  v <- tryCatch(eval(object$call[[names(object$models)[k]]], environment(object$formula)),
                error = function(e) NULL)
  if (is.numeric(v) && length(v) == 1L && isTRUE(log(v) == mk$fixed)) return(as.double(v))
  exp(mk$fixed)
}

# The fit refitted on the columns cols[[k]] (logical, one per column of
# model k's full design, aliased ones included) of each fitted model, its
# offsets, weights and held values kept; with zero_intercept, the zero
# model reduced to a constant pi (its offset kept) whether or not it had an
# intercept column.
glm_refit <- function(object, cols, zero_intercept = FALSE) {
  if (inherits(object, "velmar_glmm") || glm_is_ref(object$y_fit))
    stop("refits need the fit's own rows: not available for mixed models or data in shards",
         call. = FALSE)
  K <- length(object$models)
  nms <- names(object$models)
  d <- list(.y = as.double(object$y_fit), .w = as.double(object$prior.weights))
  args <- list()
  for (k in seq_len(K)) {
    mk <- object$models[[k]]
    if (!is.null(mk$fixed)) {
      args[[nms[k]]] <- glm_held_value(object, k)
      next
    }
    X <- model.matrix.velmar_glm(object, model = k)
    icpt <- colnames(X) == "(Intercept)"
    keep <- cols[[k]]
    is_zero <- k == K && !is.null(object$family$zero)
    rhs <- if (any(keep & icpt) || (is_zero && zero_intercept)) "1" else "0"
    for (j in which(keep & !icpt)) {
      d[[glm_refit_name(k, j)]] <- as.double(X[, j])
      rhs <- c(rhs, glm_refit_name(k, j))
    }
    if (!is.null(mk$offset)) {
      d[[sprintf(".o%d", k)]] <- as.double(mk$offset)
      rhs <- c(rhs, sprintf("offset(.o%d)", k))
    }
    f <- stats::as.formula(paste(if (k == 1L) ".y", "~", paste(rhs, collapse = " + ")),
                           env = environment(glm_refit))
    args[[if (k == 1L) "formula" else nms[k]]] <- f
  }
  args$data <- as.data.frame(d)
  args$weights <- quote(.w)
  if (!is.null(object$param)) args$param <- object$param
  ctl <- tryCatch(eval(object$call$control, environment(object$formula)),
                  error = function(e) NULL)
  if (is.list(ctl)) args$control <- ctl
  fun <- if (inherits(object, "gpp_glm")) gpp_glm else cmp_glm
  suppressWarnings(do.call(fun, args))
}

# The null model of a fit: every fitted linear predictor reduced to its
# intercept (to its offset alone where it has none), the zero model to a
# constant pi, the held parameters, offsets and weights kept, refitted.
glm_null_fit <- function(object) {
  if (inherits(object, "velmar_glm_shards")) return(glm_null_call(object))
  cols <- lapply(seq_along(object$models), function(k) {
    a <- object$models[[k]]$aliased
    names(a) == "(Intercept)"
  })
  glm_refit(object, cols, zero_intercept = TRUE)
}

# The null model of a fit over data shards, whose rows stay with the
# shards: the call refitted with every fitted model's formula reduced to
# its intercept and its offset() terms (the offset argument, weights,
# subset and na.action as called), the held parameters as called.
glm_null_call <- function(object) {
  one <- function(f, two_sided) {
    tt <- stats::terms(f)
    off <- attr(tt, "offset")
    rhs <- c("1", vapply(off, function(i) glm_deparse(attr(tt, "variables")[[i + 1L]]), ""))
    stats::as.formula(paste(if (two_sided) glm_deparse(f[[2L]]) else "", "~",
                            paste(rhs, collapse = " + ")), env = environment(f))
  }
  cl <- object$call
  cl$formula <- one(object$models[[1L]]$formula, TRUE)
  for (k in seq_along(object$models)[-1L])
    if (is.null(object$models[[k]]$fixed))
      cl[[names(object$models)[k]]] <- one(object$models[[k]]$formula, FALSE)
  cl$start <- NULL
  suppressWarnings(eval(cl, environment(object$formula)))
}

# ---- anova of one fit: the sequential table ------------------------------

# The terms of the mean model added one at a time (the other models as
# fitted), as anova.glm adds them: the log-likelihood of each refit, its
# degrees of freedom, and the likelihood-ratio statistic of each step.
glm_anova_sequential <- function(object, test) {
  mk <- object$models[[1L]]
  X <- model.matrix.velmar_glm(object, model = 1L)
  asgn <- attr(X, "assign")
  labels <- attr(mk$terms, "term.labels")
  full <- lapply(object$models, function(m) rep(TRUE, length(m$aliased)))
  steps <- c(0L, seq_along(labels))
  ll <- df <- numeric(length(steps))
  for (s in seq_along(steps)) {
    if (steps[s] == length(labels)) {
      f <- object
    } else {
      cols <- full
      cols[[1L]] <- asgn <= steps[s]
      f <- glm_refit(object, cols)
    }
    ll[s] <- f$loglik
    df[s] <- f$rank
  }
  n <- object$nobs
  tab <- data.frame(Df = c(NA, diff(df)), `LR stat` = c(NA, 2 * diff(ll)),
                    `Resid. Df` = n - df, logLik = ll, check.names = FALSE)
  if (test != "none")
    tab$`Pr(>Chi)` <- ifelse(is.na(tab$Df) | tab$Df <= 0, NA_real_,
                             stats::pchisq(tab$`LR stat`, tab$Df, lower.tail = FALSE))
  rownames(tab) <- c("NULL", labels)
  structure(tab, heading = c(
    sprintf("Analysis of log-likelihood: %s regression, terms added sequentially (first to last)\n",
            object$family$name),
    paste0("Response: ", glm_deparse(object$formula[[2L]]), "\n",
           paste0(glm_anova_label(object), collapse = ""))),
    class = c("anova", "data.frame"))
}

# What anova() prints for a fit of this package: the formulas of its
# models, a held parameter as its value.
glm_anova_label <- function(f) {
  parts <- vapply(seq_along(f$models), function(k) {
    mk <- f$models[[k]]
    if (!is.null(mk$fixed))
      return(sprintf("%s = %s", names(f$models)[k], format(glm_held_value(f, k))))
    nm <- names(f$models)[k]
    glm_deparse(if (k == 1L && inherits(f, "velmar_glmm")) f$formula else
      if (!is.null(f$comp_formulas[[nm]])) f$comp_formulas[[nm]] else mk$formula)
  }, "")
  paste(paste(parts, collapse = ", "),
        if (!is.null(f$family$param)) sprintf("[%s]", f$family$param) else "")
}

# ---- predict: delta-method standard errors --------------------------------

# The standard errors of predictions fit of type type at linear predictors
# eta (designs X_list): for g(eta_i) the delta method,
#   se_i^2 = d_i^T V d_i,  d_i = sum_k (dg / deta_ik) x_ik,
# V the covariance of all estimated coefficients.  The derivative is exact
# where g is eta_1 (link), exp() of a predictor (the mean under the mean
# parameterisation, nu, a, b, ...) or plogis() of the zero model's (pi);
# else (the mean under the rate parameterisation or of a zero-modified law,
# lambda under the mean one, theta) central differences in each fitted
# predictor, step 1e-5, through the family's parameters.
glm_predict_se <- function(object, type, eta, X_list, fit) {
  K <- ncol(eta)
  n <- nrow(eta)
  fam <- object$family
  resp <- if (is.null(fam$response_link)) {
    if (identical(fam$param, "rate")) NA_integer_ else 1L
  } else fam$response_link
  k_exp <- switch(type, link = NA_integer_, response = resp, fam$types[[type]])
  value <- function(e) {
    par <- fam$par(e)
    as.vector(if (type == "response") par$mean else par[[type]])
  }
  D <- matrix(0, n, K)
  fitted_k <- which(vapply(object$models, function(m) is.null(m$fixed), NA))
  if (type == "link") {
    D[, 1L] <- 1
  } else if (!is.na(k_exp)) {
    D[, k_exp] <- fit
  } else if (type == "zero") {
    D[, K] <- fit * (1 - fit)
  } else {
    h <- 1e-5
    for (k in fitted_k) {
      up <- dn <- eta
      up[, k] <- eta[, k] + h
      dn[, k] <- eta[, k] - h
      D[, k] <- (value(up) - value(dn)) / (2 * h)
    }
  }
  blocks <- lapply(seq_len(K), function(k) {
    keep <- !is.na(object$coefficients[glm_model_index(object, k)])
    X_list[[k]][, keep, drop = FALSE] * D[, k]
  })
  G <- do.call(cbind, blocks)
  V <- vcov.velmar_glm(object, complete = FALSE)
  if (!ncol(G)) return(rep(0, n))
  sqrt(rowSums((G %*% V) * G))
}

# The counts at which predict(type = "prob") gives P(Y = k).
glm_prob_at <- function(object, at) {
  if (is.null(at)) return(0:max(object$y_fit))
  if (!is.numeric(at) || !length(at) || anyNA(at) || any(!is.finite(at)) || any(at < 0) ||
      any(at != floor(at)))
    stop("'at' must be non-negative whole numbers (the counts whose probabilities are wanted)",
         call. = FALSE)
  as.double(at)
}

# ---- drop1 and add1: glm's names of the likelihood-ratio test ------------

# The test names of drop1.glm: "LRT" and "Chisq" are the same
# likelihood-ratio test (from the log-likelihoods: these laws have no free
# dispersion outside their parameters); "Rao" and "F" are not given.
glm_lrt_test <- function(test) {
  test <- match.arg(test, c("none", "Rao", "LRT", "Chisq", "F"))
  if (test %in% c("Rao", "F"))
    stop(sprintf("test = \"%s\" is not available for these fits: use \"LRT\" (or \"Chisq\")", test),
         call. = FALSE)
  if (test == "LRT") "Chisq" else test
}

#' @rdname velmar_glm_methods
#' @param scope,test for \code{drop1} and \code{add1}: as in
#'   \code{\link{drop1.glm}}; \code{test = "LRT"} and \code{"Chisq"} are the
#'   same likelihood-ratio test, \code{"Rao"} and \code{"F"} are not
#'   available.  For \code{anova}: \code{"Chisq"} (the default) or
#'   \code{"LRT"}, the likelihood-ratio test, or \code{"none"} (no
#'   p-values).
#' @importFrom stats drop1 add1
#' @export
drop1.velmar_glm <- function(object, scope, test = c("none", "Rao", "LRT", "Chisq", "F"), k = 2,
                             ...) {
  test <- glm_lrt_test(if (missing(test)) "none" else test)
  NextMethod()
}

#' @rdname velmar_glm_methods
#' @export
add1.velmar_glm <- function(object, scope, test = c("none", "Rao", "LRT", "Chisq", "F"), k = 2,
                            ...) {
  test <- glm_lrt_test(if (missing(test)) "none" else test)
  NextMethod()
}

# ---- performance: zeros, AICc, check_model --------------------------------

#' @rdname velmar_glm_methods
#' @param tolerance for \code{check_zeroinflation}: as in \pkg{performance}.
#' @exportS3Method performance::check_zeroinflation
#' @export check_zeroinflation.velmar_glm
check_zeroinflation.velmar_glm <- function(x, tolerance = 0.05, ...) {
  w <- x$prior.weights
  live <- w != 0
  obs <- sum((x$y_fit == 0)[live])
  if (obs == 0) {
    message("Model has no observed zeros in the response variable.")
    return(NULL)
  }
  pred <- round(sum(x$family$d(0, x$par)[live]))
  structure(list(predicted.zeros = pred, observed.zeros = obs, ratio = pred / obs,
                 tolerance = tolerance), class = "check_zi")
}

#' @rdname velmar_glm_methods
#' @exportS3Method performance::performance_aicc
performance_aicc.velmar_glm <- function(x, ...) {
  n <- x$nobs
  p <- x$rank
  -2 * x$loglik + 2 * p * n / (n - p - 1)
}

#' @rdname velmar_glm_methods
#' @exportS3Method performance::check_model
check_model.velmar_glm <- function(x, ...) {
  live <- x$prior.weights != 0
  mu <- x$par$mean[live]
  r <- x$y_fit[live] - mu
  pearson <- r / sqrt(x$par$var[live])
  out <- list(
    # randomized quantile residuals, standard normal under the model
    QQ = data.frame(x = sort(mu), y = sort(residuals.velmar_glm(x, type = "quantile")[live])),
    HOMOGENEITY = data.frame(x = mu, y = sqrt(abs(pearson))),
    PP_CHECK = tryCatch(performance::check_predictions(x), error = function(e) NULL),
    # the law's own variance in place of the Poisson or negative binomial one
    OVERDISPERSION = data.frame(Predicted = mu, Residuals = r, Res2 = r^2,
                                V = x$par$var[live], StdRes = pearson))
  out <- out[!vapply(out, is.null, NA)]
  attr(out, "model_info") <- insight::model_info(x)
  class(out) <- c("check_model", "see_check_model")
  out
}

#' @rdname velmar_glm_methods
#' @param ci for \code{model_parameters}: the level of the Wald intervals.
#' @exportS3Method parameters::model_parameters
model_parameters.velmar_glm <- function(model, ci = 0.95, exponentiate = FALSE, ...) {
  b <- model$coefficients
  se <- sqrt(diag(model$vcov))
  q <- stats::qnorm((1 + ci) / 2)
  comp <- rep(vapply(seq_along(model$models), function(k) glm_model_title(model, k), ""),
              vapply(model$models, function(m) length(m$aliased), 1L))
  out <- data.frame(Parameter = names(b), Coefficient = unname(b), SE = unname(se), CI = ci,
                    CI_low = unname(b - q * se), CI_high = unname(b + q * se),
                    z = unname(b / se), df_error = Inf, p = unname(2 * stats::pnorm(-abs(b / se))),
                    Component = comp, stringsAsFactors = FALSE)
  if (exponentiate) out[c("Coefficient", "CI_low", "CI_high")] <-
    lapply(out[c("Coefficient", "CI_low", "CI_high")], exp)
  attr(out, "ci") <- ci
  attr(out, "exponentiate") <- exponentiate
  attr(out, "model_class") <- class(model)
  attr(out, "object_name") <- deparse(substitute(model), width.cutoff = 500L)[1L]
  class(out) <- c("parameters_model", "see_parameters_model", "data.frame")
  out
}

#' @rdname velmar_glm_methods
#' @param method for \code{degrees_of_freedom}: \code{"residual"}, else
#'   the z tests' \code{Inf}.
#' @exportS3Method parameters::degrees_of_freedom
degrees_of_freedom.velmar_glm <- function(model, method = "analytical", ...)
  if (identical(method, "residual")) model$df.residual else Inf

# ---- pscl -----------------------------------------------------------------

#' @rdname velmar_glm_methods
#' @param obj for \code{predprob}: the fit.
#' @exportS3Method pscl::predprob
predprob.velmar_glm <- function(obj, newdata = NULL, at = NULL, ...)
  predict.velmar_glm(obj, newdata = newdata, type = "prob", at = at, ...)

# ---- insight (hence parameters and performance) --------------------------

#' @rdname velmar_glm_methods
#' @exportS3Method insight::model_info
model_info.velmar_glm <- function(x, ...) {
  # (insight reads the law from the family's name: "negative binomial" and
  # "zero-truncated" in the compound law's are the summands', not the
  # count law's)
  zero <- if (is.null(x$family$zero)) 0L else x$family$zero
  mi <- NextMethod()
  mi$is_count <- TRUE
  mi$is_poisson <- !inherits(x, "gpp_glm")
  mi$is_negbin <- FALSE
  mi$is_zero_inflated <- mi$is_zeroinf <- zero == 1L
  mi$is_hurdle <- zero == 2L
  mi$is_truncated <- FALSE
  mi
}

#' @rdname velmar_glm_methods
#' @param component for \code{get_statistic}: unused (every model's
#'   coefficients are given, named as \code{coef} names them).
#' @exportS3Method insight::get_statistic
get_statistic.velmar_glm <- function(x, component = "all", ...) {
  se <- sqrt(diag(x$vcov))
  out <- data.frame(Parameter = names(x$coefficients),
                    Statistic = unname(x$coefficients / se), stringsAsFactors = FALSE)
  attr(out, "statistic") <- "z-statistic"
  out
}

#' @rdname velmar_glm_methods
#' @exportS3Method insight::get_df
get_df.velmar_glm <- function(x, type = "residual", ...) {
  if (type %in% c("residual", "model")) return(if (type == "model") x$rank else x$df.residual)
  Inf
}

#' @rdname velmar_glm_methods
#' @exportS3Method insight::get_loglikelihood
get_loglikelihood.velmar_glm <- function(x, ...) {
  ll <- logLik.velmar_glm(x)
  attr(ll, "estimator") <- "ML"
  ll
}

# ---- the call's data and '.' in the other models' formulas ---------------

# data must be something model.frame() can read variables from (a list of
# shards is a list).
glm_check_data <- function(data) {
  if (!(is.data.frame(data) || is.list(data) || is.environment(data)))
    stop(sprintf(paste("'data' must be a data frame, a list (of variables, or of shards)",
                       "or an environment, not %s: convert a matrix with as.data.frame()"),
                 if (is.matrix(data)) "a matrix" else sprintf("an object of class '%s'",
                                                             class(data)[1L])),
         call. = FALSE)
  invisible(data)
}

# The one-sided formulas of the other models (nu, shape, scale, zi,
# hurdle) with '.' taken as the mean model's terms, as update() reads it
# (~ . is those terms, ~ . - x all but x, ~ . + z one more); the mean
# model's own '.' is the columns of data less the response, as in glm().
# The mean model's offset() terms are not part of '.'.
glm_expand_dot <- function(extra, formula, data) {
  has_dot <- vapply(extra, function(f) inherits(f, "formula") && "." %in% all.vars(f), NA)
  if (!any(has_dot)) return(extra)
  if ("." %in% all.vars(formula[[3L]]) && !is.data.frame(data))
    stop("'.' in the formula needs a data frame in 'data'", call. = FALSE)
  tt <- if (is.data.frame(data)) stats::terms(formula, data = data) else stats::terms(formula)
  labels <- attr(tt, "term.labels")
  rhs <- paste(c(if (attr(tt, "intercept")) "1" else "0", labels), collapse = " + ")
  mean_rhs <- stats::as.formula(paste("~", rhs), env = environment(formula))
  for (nm in names(extra)[has_dot]) {
    f <- extra[[nm]]
    g <- stats::update.formula(mean_rhs, f)
    environment(g) <- environment(f)
    extra[[nm]] <- g
  }
  extra
}
