# Maximum-likelihood fits of the two laws to a sample of counts.  Both
# likelihoods depend on the sample only through the frequencies of its
# distinct values, so each evaluation costs one log Z (CMP) or one recursion
# up to max(y) (compound law).  Parameters are optimised on the log scale,
# where they are unconstrained; the covariance from the Hessian there is
# carried back to the natural scale by the delta method.

check_counts <- function(y) {
  if (!is.numeric(y))
    stop("'y' must be a numeric vector of counts", call. = FALSE)
  if (length(y) == 0L)
    stop("'y' is empty: at least one count is needed", call. = FALSE)
  if (anyNA(y))
    stop("'y' contains NA or NaN counts", call. = FALSE)
  if (any(!is.finite(y)))
    stop("'y' contains infinite counts", call. = FALSE)
  if (any(y < 0))
    stop("'y' contains negative counts", call. = FALSE)
  if (any(y != floor(y)))
    stop("'y' contains non-integer counts", call. = FALSE)
  as.double(y)
}

# optim() twice, Nelder-Mead from the start and BFGS from its optimum, with
# the Hessian of the negative log-likelihood at the end.
fit_log_scale <- function(nll, start) {
  nm <- stats::optim(start, nll, method = "Nelder-Mead",
                     control = list(maxit = 2000, reltol = 1e-12))
  bf <- stats::optim(nm$par, nll, method = "BFGS", hessian = TRUE,
                     control = list(maxit = 500, reltol = 1e-14))
  if (bf$value > nm$value) {
    bf$par <- nm$par
    bf$value <- nm$value
    bf$hessian <- stats::optimHess(nm$par, nll)
  }
  bf
}

new_fit <- function(model, opt, names, y, call) {
  est <- exp(opt$par)
  names(est) <- names
  vlog <- tryCatch(solve(opt$hessian), error = function(e) NULL)
  if (is.null(vlog) || any(!is.finite(vlog)) || any(diag(vlog) < 0))
    vlog <- matrix(NA_real_, length(est), length(est))
  dimnames(vlog) <- list(paste0("log(", names, ")"), paste0("log(", names, ")"))
  jac <- diag(est, length(est))
  v <- jac %*% vlog %*% jac
  dimnames(v) <- list(names, names)
  structure(list(coefficients = est, vcov = v, vcov_log = vlog,
                 loglik = -opt$value, df = length(est), nobs = length(y),
                 convergence = opt$convergence, model = model, y = y,
                 call = call),
            class = c(paste0(model, "_fit"), "velmar_fit"))
}

#' Maximum-likelihood fits of the Conway-Maxwell-Poisson and compound Poisson laws
#'
#' \code{cmp_fit} fits the Conway-Maxwell-Poisson law (\code{\link{dcmp}}) and
#' \code{gpp_fit} the compound Poisson law with zero-truncated negative
#' binomial summands (\code{\link{dgpp}}) to a sample of counts by maximum
#' likelihood.
#'
#' The log-likelihood is maximised with \code{\link{optim}} over the logs of
#' the parameters (Nelder-Mead, then BFGS from its optimum).  The CMP
#' log-likelihood is
#' \eqn{\log\lambda \sum y_i - \nu \sum \log y_i! - n \log Z(\lambda, \nu)}{log(lambda) sum(y) - nu sum(log(y!)) - n log Z(lambda, nu)}
#' with \eqn{\log Z}{log Z} from \code{\link{velmar_z_ln}}, started from the
#' Poisson fit; the compound law's is the sum of the log-probabilities from
#' \code{\link{gpp}}, started from the moment fit of the Polya-Aeppli law
#' (\eqn{a = 1}).  \code{vcov()} is the inverse of the Hessian of the negative
#' log-likelihood on the log scale, carried to the natural scale by the delta
#' method, \eqn{J V J} with \eqn{J = \mathrm{diag}(\hat\theta)}{J = diag(estimates)};
#' the log-scale matrix is kept in the element \code{vcov_log}.  When the
#' optimum lies on the boundary of the parameter space (for example the
#' compound law's shape \eqn{a} going to 0, the negative binomial law), the
#' Hessian is singular and the covariances are \code{NA}.
#'
#' @param y a vector of non-negative whole numbers, without \code{NA}; for
#'   \code{gpp_fit} below 10000, since every evaluation of the likelihood runs
#'   the recursion, about \code{max(y)^2 / 2} steps, up to the largest count.
#' @param object,x a fit.
#' @param ... unused.
#' @return An object of class \code{"cmp_fit"} or \code{"gpp_fit"} (both
#'   inheriting from \code{"velmar_fit"}) with elements \code{coefficients}
#'   (\code{lambda}, \code{nu} or \code{theta}, \code{a}, \code{b}),
#'   \code{vcov}, \code{vcov_log}, \code{loglik}, \code{df}, \code{nobs},
#'   \code{convergence} (the code from \code{optim}), \code{model}, \code{y}
#'   and \code{call}.  Methods for \code{coef}, \code{vcov}, \code{logLik}
#'   (so that \code{AIC} and \code{BIC} work), \code{nobs}, \code{print} and
#'   \code{summary} are provided.
#' @seealso \code{\link{dcmp}}, \code{\link{dgpp}}.
#' @examples
#' fit <- cmp_fit(discoveries)
#' fit
#' summary(fit)
#' AIC(fit, glm(discoveries ~ 1, family = poisson))
#' \donttest{
#' summary(gpp_fit(discoveries))
#' }
#' @export
cmp_fit <- function(y) {
  y <- check_counts(y)
  n <- length(y)
  sy <- sum(y)
  slf <- sum(lgamma(y + 1))
  nll <- function(p) {
    lambda <- exp(p[1]); nu <- exp(p[2])
    lz <- velmar_z_ln(lambda, nu)
    v <- -(p[1] * sy - nu * slf - n * as.double(lz))
    if (is.finite(v)) v else 1e300
  }
  start <- c(log(max(mean(y), 0.1)), 0)
  new_fit("cmp", fit_log_scale(nll, start), c("lambda", "nu"), y, match.call())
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
    cat(sprintf("optim did not report convergence (code %d)\n", x$convergence))
  invisible(x)
}
