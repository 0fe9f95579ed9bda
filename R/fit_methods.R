# The fit objects of the single-sample fits (cmp_fit, gpp_fit): the
# constructor new_fit(), which takes the optimum on the log scale of the
# parameters and the Hessian of the negative log-likelihood there and
# carries the covariance to the natural scale by the delta method, the
# frequencies of a sample, and the methods.

# A fit object.  opt: list(par = estimates on the log scale, value = the
# negative log-likelihood, hessian = its Hessian on the log scale,
# convergence = 0 when the optimiser converged).  boundary: FALSE, or TRUE or
# a description of the boundary (such as "nu = 0") when the optimum lies on
# the boundary of the parameter space; then the covariances are NA and a
# warning says so.  A singular or indefinite Hessian also gives NA
# covariances.
new_fit <- function(model, opt, names, y, call, boundary = FALSE) {
  est <- exp(opt$par)
  names(est) <- names
  k <- length(est)
  at_boundary <- !isFALSE(boundary)
  vlog <- if (at_boundary) NULL
          else glm_try(solve(opt$hessian))
  if (is.null(vlog) || any(!is.finite(vlog)) || any(diag(vlog) < 0))
    vlog <- matrix(NA_real_, k, k)
  if (at_boundary)
    warning(sprintf(paste("the maximum of the likelihood lies on the boundary",
                          "of the parameter space%s: covariances are NA"),
                    if (is.character(boundary)) paste0(" (", boundary, ")") else ""),
            call. = FALSE)
  dimnames(vlog) <- list(paste0("log(", names, ")"), paste0("log(", names, ")"))
  jac <- diag(est, k)
  v <- jac %*% vlog %*% jac
  dimnames(v) <- list(names, names)
  structure(list(coefficients = est, vcov = v, vcov_log = vlog,
                 loglik = -opt$value, df = k, nobs = length(y),
                 convergence = opt$convergence, boundary = at_boundary,
                 model = model, y = y, call = call),
            class = c(paste0(model, "_fit"), "velmar_fit"))
}

# The distinct counts of a sample and their frequencies.  y is a vector of
# counts or a one-way table of frequencies whose names are the counts (as
# table() gives it).  Returns list(values, weights, y) with y the sample as a
# vector of counts.
count_frequencies <- function(y) {
  if (is.table(y) || inherits(y, "table")) {
    if (length(dim(y)) > 1L)
      stop("'y' must be a one-way table of frequencies", call. = FALSE)
    values <- suppressWarnings(as.numeric(names(y)))
    if (is.null(names(y)) || anyNA(values))
      stop("the names of the table 'y' must be the counts", call. = FALSE)
    values <- check_counts(values, "the table 'y' (in its names)")
    weights <- check_counts(as.vector(unclass(y)), "the frequency table 'y'")
    if (anyDuplicated(values))
      stop("the names of the table 'y' repeat a count", call. = FALSE)
    keep <- weights > 0
    if (!any(keep))
      stop("'y' is empty: at least one count is needed", call. = FALSE)
    values <- values[keep]
    weights <- weights[keep]
    return(list(values = values, weights = weights, y = rep(values, weights)))
  }
  y <- check_counts(y)
  values <- sort(unique(y))
  list(values = values, weights = tabulate(match(y, values), length(values)),
       y = y)
}

#' @rdname cmp_fit
#' @export
coef.velmar_fit <- function(object, ...) object$coefficients

#' @rdname cmp_fit
#' @export
vcov.velmar_fit <- function(object, ...) object$vcov

#' @rdname cmp_fit
#' @export
logLik.velmar_fit <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

#' @rdname cmp_fit
#' @export
nobs.velmar_fit <- function(object, ...) object$nobs

model_title <- function(model)
  switch(model,
         cmp = "Conway-Maxwell-Poisson fit",
         gpp = "Compound Poisson fit (zero-truncated negative binomial summands)")

#' @rdname cmp_fit
#' @export
print.velmar_fit <- function(x, ...) {
  cat(model_title(x$model), "\n\n", sep = "")
  print(coef(x), ...)
  cat(sprintf("\nlog-likelihood %.4f (df = %d), n = %d\n", x$loglik, x$df,
              x$nobs))
  invisible(x)
}

#' @rdname cmp_fit
#' @export
summary.velmar_fit <- function(object, ...) {
  est <- coef(object)
  se <- sqrt(diag(vcov(object)))
  tab <- cbind(Estimate = est, `Std. Error` = se,
               `log Estimate` = log(est),
               `log Std. Error` = sqrt(diag(object$vcov_log)))
  rownames(tab) <- names(est)
  structure(list(model = object$model, call = object$call, coefficients = tab,
                 loglik = object$loglik, df = object$df, nobs = object$nobs,
                 aic = stats::AIC(object), bic = stats::BIC(object),
                 convergence = object$convergence),
            class = "summary.velmar_fit")
}

#' @rdname cmp_fit
#' @export
print.summary.velmar_fit <- function(x, ...) {
  cat(model_title(x$model), "\n\nCall:\n", sep = "")
  print(x$call)
  cat("\nCoefficients (standard errors by the delta method from the log scale):\n")
  print(x$coefficients, ...)
  cat(sprintf("\nlog-likelihood %.4f on %d df, n = %d;  AIC %.2f,  BIC %.2f\n",
              x$loglik, x$df, x$nobs, x$aic, x$bic))
  if (x$convergence != 0)
    cat(sprintf("the optimiser did not report convergence (code %d)\n", x$convergence))
  invisible(x)
}
