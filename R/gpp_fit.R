# Maximum-likelihood fit of the compound Poisson law to a sample of counts;
# the shared fit machinery and methods are in fit.R.
#
# The log-likelihood, sum_y w_y log P(y), with its exact gradient and Hessian
# comes from one run of the engine's recursion up to max(y), which carries
# the derivatives in (log theta, log a, log b) along with the values.  The
# fit is Newton's method on the package's compiled fitter, in three steps:
#   1. the negative binomial limit a = 0 (two parameters, log theta and log b;
#      the engine evaluates a = 0 exactly);
#   2. the derivative of the log-likelihood in a at that fit: if it is not
#      positive, the likelihood falls as a rises from 0 and the limit is the
#      maximum, on the boundary of the parameter space;
#   3. otherwise the full fit, in a itself, from the Newton step of the
#      three parameters at the limit; a fit that has not converged after 20
#      steps there (a large shape) goes on in log a.
# A sample whose variance does not exceed its mean (every law of the family
# has a variance above its mean) has its maximum at b -> 0, the Poisson law.
# The third edge of the parameter space is a -> Inf, b -> 0 with a b fixed,
# where the summands tend to the zero-truncated Poisson law; the fitter
# follows it until the gradient vanishes, and the fit says so.

# The recursion for counts up to K costs about K^2 / 2 terms per run and a fit
# takes about ten runs: at this bound a fit takes about a minute.
gpp_fit_max_count <- 5e4

gpp_fit_control <- list(tol = 1e-8, max_iter = 100, max_halving = 40)

# One fit on the compiled fitter with intercepts only; the distinct counts
# are the observations and their frequencies the weights.  shape: 1 log a,
# 2 a itself, 3 a fixed at 0.
gpp_fit_run <- function(values, weights, shape, start, max_iter = gpp_fit_control$max_iter) {
  k <- if (shape == 3) 2L else 3L
  ctl <- gpp_fit_control
  ctl$max_iter <- max_iter
  res <- glm_check_interrupt(.Call(E_velmar_gpp_glm_fit, values, weights, vector("list", k),
                                   vector("list", k), c(2, shape, 0), as.double(start), ctl))
  res$recursions <- attr(res, "recursions")
  res
}

# A fit in (log theta, a, log b) carried to (log theta, log a, log b): with
# alpha = log a, dl/dalpha = a dl/da, d2l/dalpha2 = a^2 d2l/da2 + a dl/da and
# d2l/dalpha du = a d2l/da du.
gpp_fit_log_shape <- function(res) {
  a <- res$coefficients[2]
  j <- c(1, a, 1)
  res$hessian <- res$hessian * outer(j, j)
  res$hessian[2, 2] <- res$hessian[2, 2] + a * res$gradient[2]
  res$gradient <- res$gradient * j
  res$coefficients[2] <- log(a)
  res
}

#' @rdname cmp_fit
#' @export
gpp_fit <- function(y) {
  call <- match.call()
  fr <- count_frequencies(y)
  v <- fr$values
  w <- as.double(fr$weights)
  if (max(v) > gpp_fit_max_count)
    stop(sprintf(paste("counts above %.0f are out of reach: every likelihood",
                       "evaluation runs the recursion, about max(y)^2 / 2 steps,",
                       "up to the largest count"), gpp_fit_max_count), call. = FALSE)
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

  # 1. the negative binomial limit, from its moment fit: var / mean = 1 + b
  b0 <- max(s2 / m - 1, 1e-3)
  nb <- gpp_fit_run(v, w, 3, c(log(m * log1p(b0) / b0), log(b0)))
  runs <- nb$recursions
  if (nb$status == 4L)
    stop("the log-likelihood is not finite at the start of the fit", call. = FALSE)
  th_nb <- exp(nb$coefficients[1])
  b_nb <- exp(nb$coefficients[2])

  # 2. the derivative in a at a = 0
  at0 <- .Call(E_velmar_gpp_loglik, v, w, c(th_nb, 0, b_nb), 2L, FALSE)
  runs <- runs + 1
  da <- at0$gradient[2]

  best <- NULL
  if (is.finite(da) && da > 0) {
    # 3. the full fit, in a itself (smooth through a = 0, so that Newton's
    # method reaches a small optimum in a few steps), from the Newton step of
    # the three parameters at the limit
    h <- at0$hessian
    step <- tryCatch(-solve(h, at0$gradient), error = function(e) NULL)
    start <- c(nb$coefficients[1], 0, nb$coefficients[2])
    if (!is.null(step) && all(is.finite(step)) && step[2] > 0) {
      start <- start + step
      start[2] <- min(step[2], 10)
    } else {
      start[2] <- min(max(da / max(-h[2, 2], 1e-12), 1e-6), 10)
    }
    full <- gpp_fit_run(v, w, 2, start, max_iter = 20)
    runs <- runs + full$recursions
    if (full$status != 0L && full$status != 4L && full$coefficients[2] > 0) {
      # not there after 20 steps: a large shape, better followed in log a
      st <- full$coefficients
      st[2] <- log(st[2])
      full <- gpp_fit_run(v, w, 1, st)
      runs <- runs + full$recursions
    } else if (full$status != 4L) {
      full <- gpp_fit_log_shape(full)
    }
    if (full$status != 4L && is.finite(full$loglik) && full$loglik >= nb$loglik &&
        is.finite(full$coefficients[2]))
      best <- full
  }

  if (is.null(best)) {
    opt <- list(par = c(nb$coefficients[1], -Inf, nb$coefficients[2]), value = -nb$loglik,
                hessian = matrix(NA_real_, 3, 3), convergence = if (nb$status == 0L) 0L else nb$status)
    boundary <- "a -> 0, the negative binomial law"
  } else {
    opt <- list(par = best$coefficients, value = -best$loglik, hessian = -best$hessian,
                convergence = if (best$status == 0L) 0L else best$status)
    boundary <- FALSE
    la <- best$coefficients[2]
    lb <- best$coefficients[3]
    if (lb < log(1e-8) && la > -log(1e-8))
      boundary <- paste("a -> Inf and b -> 0 with a b fixed: zero-truncated Poisson",
                        "summands, the Neyman type A law")
    else if (lb < log(1e-8))
      boundary <- "b -> 0, the Poisson law"
    else if (la < log(1e-8))
      boundary <- "a -> 0, the negative binomial law"
    else if (best$status == 3L)
      boundary <- TRUE
    else if (best$status != 0L)
      warning(sprintf("gpp_fit: Newton's method stopped before convergence (%s)",
                      best$message), call. = FALSE)
  }
  fit <- new_fit("gpp", opt, names, fr$y, call, boundary)
  fit$recursions <- runs
  fit
}
