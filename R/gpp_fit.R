# Maximum-likelihood fit of the compound Poisson law to a sample of counts;
# the shared fit machinery and methods are in fit_methods.R.
#
# The log-likelihood, sum_y w_y log P(y), with its exact gradient and Hessian
# comes from one run of the engine's recursion up to the largest count below
# 1000, which carries the derivatives in (log theta, log a, log b) along with
# the values, and from the inversion at the saddlepoint or the Poisson
# mixture of negative binomial laws for each distinct count above (the
# engine's family, gpp_family.h; a sample whose counts all lie below 2048
# takes them from one recursion).  The
# fit is Newton's method on the package's compiled fitter, by the strategy
# of gpp_glm (gpp_fit_strategy: the negative binomial limit a = 0 first, the
# derivative in a there, then the full fit) with intercepts only; a full fit
# that ends below the limit's likelihood leaves the limit.
# A sample whose variance does not exceed its mean (every law of the family
# has a variance above its mean) has its maximum at b -> 0, the Poisson law.
# The third edge of the parameter space is a -> Inf, b -> 0 with a b fixed,
# where the summands tend to the zero-truncated Poisson law; the fitter
# follows it until the gradient vanishes, and the fit says so.

#' @rdname cmp_fit
#' @export
gpp_fit <- function(y) {
  call <- match.call()
  fr <- count_frequencies(y)
  v <- fr$values
  w <- as.double(fr$weights)
  if (max(v) > gpp_max_count())
    stop("the counts are out of reach of the fit: at most 2^53", call. = FALSE)
  if (all(v == 0))
    stop("all counts are 0: the likelihood has no maximum (it grows as theta -> 0)",
         call. = FALSE)
  n <- sum(w)
  m <- sum(w * v) / n
  s2 <- sum(w * (v - m)^2) / n
  names <- c("theta", "a", "b")

  if (s2 <= m) {
    # the Poisson limit b -> 0 (for any a): theta is the mean
    ll <- sum(w * stats::dpois(v, m, log = TRUE))
    opt <- list(par = c(log(m), -Inf, -Inf), value = -ll,
                hessian = matrix(NA_real_, 3, 3), convergence = 0L)
    fit <- new_fit("gpp", opt, names, fr$y, call,
                   "b -> 0, the Poisson law: the variance does not exceed the mean")
    fit$recursions <- 0
    return(fit)
  }

  # the strategy of gpp_glm, in its coordinates (log E[N], shape, log b),
  # from the negative binomial limit's moment fit: var / mean = 1 + b.  In
  # them the mean, which the sample fixes well, is nearly orthogonal to the
  # summands' law, where log theta = log E[N] - log E[X] is not: Newton's
  # method then takes a few steps, not dozens along the ridge of log theta
  # and log b
  b0 <- max(s2 / m - 1, 1e-3)
  res <- gpp_fit_strategy(v, w, 1, vector("list", 3), vector("list", 3),
                          c(log(m), log(b0)), glm_control(list()))
  if (res$status == glm_status("invalid_start") && is.null(res$limit))
    stop("the log-likelihood is not finite at the start of the fit", call. = FALSE)
  thr <- check_threads(NULL)
  res <- gpp_fit_in_theta(v, w, res, thr)
  if (!is.null(res[["limit"]])) res$limit <- gpp_fit_in_theta(v, w, res[["limit"]], thr)
  # the full fit, where it reached at least the limit's likelihood
  full <- is.null(res$held) && res$status != glm_status("invalid_start") &&
    is.finite(res$loglik) && all(is.finite(res$coefficients)) &&
    res$loglik >= res$limit$loglik
  if (!full) {
    if (is.null(res$held)) {
      runs <- res$recursions
      res <- res$limit
      res$recursions <- runs
    }
    opt <- list(par = res$coefficients, value = -res$loglik, hessian = matrix(NA_real_, 3, 3),
                convergence = if (res$limit_status == glm_status("converged")) 0L
                                  else res$limit_status)
    boundary <- "a -> 0, the negative binomial law"
  } else {
    opt <- list(par = res$coefficients, value = -res$loglik, hessian = -res$hessian,
                convergence = if (res$status == glm_status("converged")) 0L else res$status)
    boundary <- FALSE
    la <- res$coefficients[2]
    lb <- res$coefficients[3]
    if (lb < log(1e-8) && la > -log(1e-8))
      boundary <- paste("a -> Inf and b -> 0 with a b fixed: zero-truncated Poisson",
                        "summands, the Neyman type A law")
    else if (lb < log(1e-8))
      boundary <- "b -> 0, the Poisson law"
    else if (la < log(1e-8))
      boundary <- "a -> 0, the negative binomial law"
    else if (res$status == glm_status("boundary"))
      boundary <- TRUE
    else if (res$status != glm_status("converged"))
      warning(sprintf("gpp_fit: Newton's method stopped before convergence (%s)",
                      res$message), call. = FALSE)
  }
  runs <- res$recursions
  fit <- new_fit("gpp", opt, names, fr$y, call, boundary)
  fit$recursions <- runs
  fit
}

# A fit of gpp_fit_strategy in (log E[N], log a, log b) carried to
# (log theta, log a, log b), theta = E[N] / E[X]: the coefficients, and,
# where they are finite, the Hessian from the engine at them (one more
# evaluation, on threads threads; the recursions run are counted).
gpp_fit_in_theta <- function(v, w, res, threads = 1L) {
  cf <- res$coefficients
  if (length(cf) != 3L || anyNA(cf)) return(res)
  cf[1] <- log(.Call(E_velmar_gpp_theta, cf[1], exp(cf[2]), exp(cf[3])))
  res$coefficients <- cf
  if (all(is.finite(cf)) && is.null(res$held)) {
    ev <- gpp_sums(v, w, vector("list", 3), vector("list", 3), c(2, 1, 0), cf, threads)
    res$gradient <- ev$gradient
    res$hessian <- ev$hessian
    res$recursions <- res$recursions + attr(ev, "recursions")
  }
  res
}
