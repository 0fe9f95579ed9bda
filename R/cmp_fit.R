# Maximum-likelihood fit of the Conway-Maxwell-Poisson law to a sample of
# counts; the fit objects' constructor and methods, shared with gpp_fit, are
# in fit_methods.R.  The likelihood depends on the sample only through the
# frequencies of its distinct values.
#
# cmp_fit: the Conway-Maxwell-Poisson law is an exponential family in
# (log lambda, nu) with sufficient statistics (Y, -log Y!), so its
# log-likelihood per observation,
#     l(L, nu) = L mean(y) - nu mean(log y!) - log Z(L, nu),
# is concave there, its gradient is the difference between the sample means
# and the law's means of (Y, -log Y!), and its Hessian is minus their
# covariance matrix, all from one call of the engine's moments.  Newton's
# method with that exact Hessian and a backtracking line search reaches the
# optimum from anywhere, along the narrow ridge of large means too; the steps
# keep nu > 0, and the boundary nu = 0 (the geometric law) is tested first,
# by the sign of the derivative in nu at the best geometric law.

#' Maximum-likelihood fits of the Conway-Maxwell-Poisson and compound Poisson laws
#'
#' \code{cmp_fit} fits the Conway-Maxwell-Poisson law (\code{\link{dcmp}}) and
#' \code{gpp_fit} the compound Poisson law with zero-truncated negative
#' binomial summands (\code{\link{dgpp}}) to a sample of counts by maximum
#' likelihood.
#'
#' The CMP log-likelihood is
#' \eqn{\log\lambda \sum y_i - \nu \sum \log y_i! - n \log Z(\lambda, \nu)}{log(lambda) sum(y) - nu sum(log(y!)) - n log Z(lambda, nu)},
#' with \eqn{\log Z}{log Z} from the package's own evaluation of the law (as
#' \code{\link{dcmp}}).  The law is an exponential family in
#' \eqn{(\log\lambda, \nu)}{(log(lambda), nu)}: the gradient is \eqn{n} times
#' the difference between the sample means of \eqn{(y, -\log y!)}{(y, -log(y!))}
#' and their expectations, and the Hessian is \eqn{-n} times their covariance
#' matrix under the law, both exact.  \code{cmp_fit} maximises the
#' log-likelihood by Newton's method with that Hessian and a backtracking line
#' search, from a start matched to the sample's mean and dispersion, and stops
#' when the predicted gain of a further step is below \eqn{10^{-24}}{1e-24}
#' log-likelihood units per observation, or has reached the rounding floor of
#' the gradient (\code{convergence} 0; otherwise, with a warning, 1 when 100
#' iterations do not get there, 2 when the information matrix is singular, 3
#' when the line search cannot raise the likelihood).  Its standard errors come from the exact
#' (expected, here equal to the observed) information.  When the best
#' geometric law (\eqn{\nu = 0}{nu = 0}, \eqn{\lambda = \bar y / (1 + \bar y)}{lambda = mean(y) / (1 + mean(y))})
#' is the maximum, because the likelihood falls as \eqn{\nu}{nu} rises from 0,
#' that law is returned with a warning and \code{NA} covariances.  Samples
#' that carry no information on a finite optimum are refused with an error:
#' all counts 0, or counts taking at most two adjacent values (the likelihood
#' then grows without a maximum as \eqn{\nu \to \infty}{nu -> Inf}).
#'
#' \code{gpp_fit} maximises the sum of the log-probabilities of the
#' compound law by Newton's method with the exact gradient and Hessian, which
#' one run of the recursion up to \code{max(y)} gives along with the values
#' (and, for counts from 1000 on, one inversion or mixture sum per distinct
#' count, on the threads of the option \code{velmar.threads}), over the logs
#' of the mean \eqn{\theta E[X]}{theta E[X]}, of \eqn{a} and of \eqn{b}, in
#' which the mean is nearly orthogonal to the summands' law, the estimate
#' then carried to \eqn{\theta}{theta}.  It fits the negative binomial limit
#' \eqn{a = 0} first; when the likelihood falls as \eqn{a} rises from 0, that
#' limit is the maximum and is returned with a warning and \code{NA}
#' covariances, and otherwise the full law is fitted from there, in \eqn{a}
#' itself, which Newton's method takes through small values in a few steps
#' (in all about five runs of the recursion at the limit, ten otherwise).
#' Samples whose variance does not exceed their mean have their maximum at
#' \eqn{b \to 0}{b -> 0}, the Poisson law,
#' and samples close to zero-truncated Poisson summands at
#' \eqn{a \to \infty}{a -> Inf} with \eqn{b \to 0}{b -> 0}; both are returned
#' with a warning and \code{NA} covariances.  The element \code{recursions}
#' counts the runs.
#'
#' \code{vcov()} is the inverse of the information on the log scale of the
#' parameters, carried to the natural scale by the delta method,
#' \eqn{J V J} with \eqn{J = \mathrm{diag}(\hat\theta)}{J = diag(estimates)};
#' the log-scale matrix is kept in the element \code{vcov_log}.  When the
#' optimum lies on the boundary of the parameter space (for example the
#' compound law's shape \eqn{a} going to 0, the negative binomial law), the
#' covariances are \code{NA}.
#'
#' @param y a vector of non-negative whole numbers, without \code{NA}, or a
#'   one-way \code{\link{table}} of their frequencies whose names are the
#'   counts (as \code{table(y)} gives it); for
#'   \code{gpp_fit} at most \eqn{2^{53}}{2^53}: every evaluation of the
#'   likelihood runs the compound law's recursion up to the largest count
#'   below 1000 (about \code{1000^2 / 2} steps at most) and takes each
#'   distinct count from 1000 on, with its derivatives, from the inversion at
#'   the saddlepoint (see \code{\link{dgpp}}) or, where few summands make
#'   the law, from its sum as a Poisson mixture of negative binomial laws, at
#'   a cost that does not grow with the count (all counts below 2048 take one
#'   recursion).
#' @param object,x a fit.
#' @param ... unused.
#' @return An object of class \code{"cmp_fit"} or \code{"gpp_fit"} (both
#'   inheriting from \code{"velmar_fit"}) with elements \code{coefficients}
#'   (\code{lambda}, \code{nu} or \code{theta}, \code{a}, \code{b}),
#'   \code{vcov}, \code{vcov_log}, \code{loglik}, \code{df}, \code{nobs},
#'   \code{convergence} (0 when the optimiser converged), \code{boundary}
#'   (\code{TRUE} for an optimum on the boundary), \code{model}, \code{y}
#'   and \code{call}.  Methods for \code{coef}, \code{vcov}, \code{logLik}
#'   (so that \code{AIC} and \code{BIC} work), \code{nobs}, \code{print} and
#'   \code{summary} are provided.
#' @seealso \code{\link{dcmp}}, \code{\link{dgpp}}.
#' @examples
#' fit <- cmp_fit(discoveries)
#' cmp_fit(table(discoveries))    # the same fit from the frequencies
#' fit
#' summary(fit)
#' AIC(fit, glm(discoveries ~ 1, family = poisson))
#' \donttest{
#' summary(gpp_fit(discoveries))
#' }
#' @export
cmp_fit <- function(y) {
  fr <- count_frequencies(y)
  v <- fr$values
  w <- fr$weights
  n <- sum(w)
  if (all(v == 0))
    stop(paste("all counts are 0: the likelihood has no maximum (it grows as",
               "lambda -> 0)"), call. = FALSE)
  if (max(v) - min(v) <= 1)
    stop(sprintf(paste("the counts take only the values %s: the likelihood has",
                       "no maximum (it grows as nu -> Inf)"),
                 paste(unique(c(min(v), max(v))), collapse = " and ")),
         call. = FALSE)
  sy <- sum(w * v)
  slf <- sum(w * lgamma(v + 1))
  ybar <- sy / n
  lfbar <- slf / n
  # log-likelihood per observation at theta = (log lambda, nu)
  loglik1 <- function(th) th[1] * ybar - th[2] * lfbar -
    cmp_moments(th[1], th[2], moments = FALSE, log_lambda = TRUE)
  info <- function(m) matrix(c(m[, "var"], -m[, "cov_ylf"], -m[, "cov_ylf"],
                               m[, "var_lf"]), 2L)
  boundary <- FALSE
  lambda0 <- ybar / (1 + ybar)
  m0 <- cmp_moments(lambda0, 0)
  if (is.finite(m0[, "mean_lf"]) && m0[, "mean_lf"] - lfbar <= 0) {
    th <- c(log(lambda0), 0)
    conv <- 0L
    boundary <- "nu = 0"
  } else {
    r <- cmp_newton(ybar, lfbar, sum(w * (v - ybar)^2) / max(n - 1, 1),
                    loglik1, info)
    th <- r$theta
    conv <- r$convergence
    if (conv != 0L)
      warning(sprintf("cmp_fit: Newton's method stopped short of convergence: %s",
                      switch(conv, "100 iterations were not enough",
                             "the information matrix is singular or not finite",
                             "the line search could not raise the likelihood")),
              call. = FALSE)
  }
  m <- cmp_moments(th[1], th[2], log_lambda = TRUE)
  # the log-likelihood from the log-probabilities themselves, each accurate
  # to its own size (relative to the mode where log Z is large), not as
  # log(lambda) sum(y) - nu sum(log y!) - n log Z, whose terms cancel to
  # some 1e-10 of the value at large means
  ll <- if (th[2] > 0 && is.finite(th[2])) sum(w * dcmp(v, exp(th[1]), th[2], log = TRUE))
        else th[1] * sy - th[2] * slf - n * m[[1L, "log_z"]]
  # information on the scale (log lambda, log nu)
  jac <- diag(c(1, th[2]))
  opt <- list(par = c(th[1], log(th[2])), value = -ll,
              hessian = n * (jac %*% info(m) %*% jac), convergence = conv)
  new_fit("cmp", opt, c("lambda", "nu"), fr$y, match.call(), boundary)
}

# Newton's method on the concave log-likelihood per observation, from a
# start matched to the sample's mean and variance (var ~ mean / nu).  Steps
# are cut to keep nu > 0 and backtracked until the log-likelihood rises by a
# fair share of the predicted gain g' H^-1 g / 2; near the optimum, where that
# gain is below the rounding of the log-likelihood itself, full steps are
# taken.  Converged when the predicted gain is below 1e-24, or below 1e-10 and
# no longer falling tenfold a step (the rounding floor of the gradient, which
# on the ridge of large means lies above 1e-24).
cmp_newton <- function(ybar, lfbar, s2, loglik1, info, maxit = 100L) {
  nu <- min(max(ybar / max(s2, 1e-8), 0.05), 50)
  L <- cmp_log_lambda_for_mean(ybar, nu)
  if (!is.finite(L)) { nu <- 1; L <- log(ybar) }
  th <- c(L, nu)
  f <- loglik1(th)
  last_gain <- Inf
  for (it in seq_len(maxit)) {
    m <- cmp_moments(th[1], th[2], log_lambda = TRUE)
    g <- c(ybar - m[, "mean"], m[, "mean_lf"] - lfbar)
    d <- glm_try(solve(info(m), g))
    if (is.null(d) || any(!is.finite(d)))
      return(list(theta = th, convergence = 2L))
    gain <- sum(g * d) / 2
    if (gain < 1e-24 || (gain < 1e-10 && gain > last_gain / 10))
      return(list(theta = th, convergence = 0L))
    last_gain <- gain
    t <- if (d[2] < 0) min(1, 0.9 * th[2] / -d[2]) else 1
    if (gain > 1e-9) {
      repeat {
        f_new <- loglik1(th + t * d)
        if (is.finite(f_new) && f_new >= f + 1e-4 * t * gain) break
        t <- t / 2
        if (t < 1e-10) return(list(theta = th, convergence = 3L))
      }
    }
    th <- th + t * d
    f <- loglik1(th)
  }
  list(theta = th, convergence = 1L)
}
