# The Conway-Maxwell-Poisson law, P(Y = y) = lambda^y / ((y!)^nu Z(lambda, nu)),
# on the package's own engine (velmar_r.so): its d/p/q/r functions through the
# shared machinery of law.R, and its mean and variance.  The engine decides
# about every parameter pair, nu = Inf included; the .Call routines take the
# rate itself and pass its log to the engine, over arguments recycled here.

# The law's routines on a given number of threads (a double, checked).
cmp_law_on <- function(threads) list(
  name = "Conway-Maxwell-Poisson",
  pars = c("lambda", "nu"),
  # the engine's kind of each pair (a factor) as the machinery's codes
  kind = function(p) {
    k <- .Call(E_velmar_cmp_kind, p[[1L]], p[[2L]])
    code <- c(missing = NA_integer_, invalid = law_invalid, point0 = law_at_zero,
              infinite = law_at_inf, geometric = law_regular, bernoulli = law_regular,
              general = law_regular)
    unname(code[levels(k)])[unclass(k)]
  },
  log_pmf = function(x, p) .Call(E_velmar_cmp_log_density, x, p[[1L]], p[[2L]], threads),
  log_tail = function(k, lower, p)
    .Call(E_velmar_cmp_log_tail, k, p[[1L]], p[[2L]], lower, threads),
  quantile = function(log_p, lower, p)
    .Call(E_velmar_cmp_quantile, log_p, p[[1L]], p[[2L]], lower, threads)
)
cmp_law <- cmp_law_on(1)

# The plain law's d/p/q and moments in one threaded pass of the bridge, which
# reads double, integer and logical arguments as they are, recycles them by
# index, asks the engine for each pair's kind and follows the machinery's
# conventions (law.R) element by element; R checks the types and raises the
# warnings the pass reports, in law.R's order.  flags: log, or lower.tail
# and log.p, read by law_flag before the arguments are checked.
cmp_plain_arg <- function(x, what) {
  check_law_arg(x, what)
  x
}
cmp_plain_warn <- function(r) {
  for (v in r[[2L]]) warning(sprintf("non-integer x = %f", v), call. = FALSE)
  if (r[[3L]] > 0)
    warning(sprintf(paste("the %s law could not be evaluated to full accuracy",
                          "at %.0f of its arguments: NaN returned"),
                    cmp_law$name, r[[3L]]), call. = FALSE)
  if (r[[4L]])
    warning("NaNs produced", call. = FALSE)
  r[[1L]]
}
cmp_plain <- function(routine, x, what, lambda, nu, flags, threads) {
  force(flags)
  threads <- check_threads(threads)
  x <- cmp_plain_arg(x, what)
  lambda <- cmp_plain_arg(lambda, "lambda")
  nu <- cmp_plain_arg(nu, "nu")
  cmp_plain_warn(if (length(flags) == 1L) .Call(routine, x, lambda, nu, flags[[1L]], threads)
                 else .Call(routine, x, lambda, nu, flags[[1L]], flags[[2L]], threads))
}

# log Z and the moments of (Y, log Y!), as a matrix with columns log_z, mean,
# var, mean_lf, cov_ylf, var_lf, k3_yyy, k3_yyl, k3_yll (NaN outside the
# domain); log Z alone with moments = FALSE.  With log_lambda = TRUE the first
# argument is log(lambda), which may exceed the log of the largest double.
cmp_moments <- function(lambda, nu, moments = TRUE, log_lambda = FALSE, threads = 1) {
  a <- recycle_args(list(lambda, nu))
  .Call(E_velmar_cmp_moments, a[[1L]], a[[2L]], moments, log_lambda, threads)
}

# log(lambda) at which the law with dispersion nu has the given mean (NaN
# where there is none).
cmp_log_lambda_for_mean <- function(mean, nu) {
  a <- recycle_args(list(mean, nu))
  .Call(E_velmar_cmp_log_lambda_for_mean, a[[1L]], a[[2L]])
}

#' The Conway-Maxwell-Poisson distribution
#'
#' Density, distribution function, quantile function and random generation for
#' the Conway-Maxwell-Poisson (CMP) distribution with rate \code{lambda} and
#' dispersion \code{nu}, and its mean and variance:
#' \deqn{P(Y = y) = \frac{\lambda^y}{(y!)^\nu\, Z(\lambda, \nu)}, \quad Z(\lambda, \nu) = \sum_{j \ge 0} \frac{\lambda^j}{(j!)^\nu},}{P(Y = y) = lambda^y / ((y!)^nu Z(lambda, nu)),  Z(lambda, nu) = sum_{j >= 0} lambda^j / (j!)^nu,}
#' for \eqn{y = 0, 1, 2, \dots}{y = 0, 1, 2, ...}, \eqn{\lambda > 0}{lambda > 0}
#' and \eqn{\nu \ge 0}{nu >= 0}, with \eqn{\lambda < 1}{lambda < 1} when
#' \eqn{\nu = 0}{nu = 0}.  \eqn{\nu = 1}{nu = 1} is the Poisson law with mean
#' \eqn{\lambda}{lambda}; \eqn{\nu = 0}{nu = 0} is the geometric law
#' \code{dgeom(y, 1 - lambda)}; \eqn{\nu > 1}{nu > 1} is under-dispersed and
#' \eqn{\nu < 1}{nu < 1} over-dispersed relative to the Poisson law, and
#' \eqn{\nu = \infty}{nu = Inf} is the limit law on \eqn{\{0, 1\}}{{0, 1}}
#' with \eqn{P(1) = \lambda / (1 + \lambda)}{P(1) = lambda / (1 + lambda)}.
#' \eqn{\lambda = 0}{lambda = 0} is the point mass at 0, and an infinite
#' \eqn{\lambda}{lambda} puts all mass at infinity (as \code{dpois(x, Inf)}).
#'
#' The functions do not use the library's fixed series
#' (\code{\link{velmar_z_ln}} and its siblings) but the package's own
#' evaluation of the law, which keeps full accuracy in every regime: the terms
#' are summed in log space from the mode outwards in both directions until what
#' is left is below \eqn{2^{-60}}{2^-60} of the sum, and where that sum would
#' be long (a large mean or spread) a quadrature of the smooth extension of
#' the terms (for the wide laws of small \eqn{\nu}{nu}, with Gregory's end
#' correction to the counts) or, at very large
#' \eqn{\lambda^{1/\nu}}{lambda^(1/nu)}, an asymptotic expansion, each with
#' an error bound that meets the same tolerance, so that log Z and the
#' moments cost a bounded number of operations at any mean.  Nothing
#' is tabulated through the support: the tails \eqn{P(Y \le q)}{P(Y <= q)} and
#' \eqn{P(Y > q)} are summed from the same terms, each with full relative
#' accuracy where it is small, and the distribution function is monotone in
#' \code{q}.  Where no method meets the tolerance the value is \code{NaN}, with
#' a warning that says so.
#'
#' At very large means the log-probabilities are formed relative to the mode,
#' so that they are accurate to their own size, not to that of
#' \eqn{\log Z}{log Z}; counts beyond \eqn{2^{53}}{2^53} are evaluated as the
#' doubles they are.  What limits them there is the rounding of
#' \eqn{\log\lambda}{log(lambda)}: a change of one unit in its last place
#' tilts the law by a factor that grows with the distance from the mode, about
#' \eqn{10^{-16} |\log\lambda|}{1e-16 |log(lambda)|} per count, and about
#' \eqn{10^{-15}}{1e-15} per count in the deviance form below, which forms
#' the mode from \code{lambda} itself.  Where this
#' tilt makes a probability uncertain by more than \eqn{10^{-5}}{1e-5} of
#' itself (distribution functions near the median at \eqn{\nu \ne 1}{nu != 1}
#' and modes of about \eqn{10^{20}\nu}{1e20 nu} on) the value is \code{NaN} with the
#' warning; quantiles there, whose relative error the tilt keeps at about
#' \eqn{10^{-16} |\log\lambda| / \nu}{1e-16 |log(lambda)| / nu}, come from
#' the normal form of the law with its skewness term.  At \eqn{\nu = 1}{nu = 1}
#' the functions take the Poisson law from \code{lambda} itself, which that
#' rounding does not tilt: \code{dcmp} in its deviance form (as
#' \code{\link{dpois}}, Loader's Stirling error and deviance terms), and at
#' large means \code{pcmp} and \code{qcmp} from the form below, as
#' \code{\link{ppois}} and \code{\link{qpois}}.
#'
#' Where the mode \eqn{\mu = \lambda^{1/\nu}}{mu = lambda^(1/nu)} is large
#' (\eqn{\nu\mu \ge 200}{nu mu >= 200}, \eqn{\mu \ge 200}{mu >= 200} and
#' \eqn{\mu / \nu \ge 30}{mu / nu >= 30}) the law is taken in the deviance
#' form \eqn{\log P(Y = y) = \nu \log p(y; \mu) - \log W}{log P(Y = y) = nu
#' log dpois(y, mu) - log W}, \eqn{W = \sum_j p(j; \mu)^\nu}{W = sum_j
#' dpois(j, mu)^nu} with \eqn{p}{dpois} the Poisson probabilities, so that no
#' large terms cancel: \eqn{\log W}{log W} from its asymptotic series in
#' \eqn{1 / (\nu\mu)}{1 / (nu mu)}, and the tails from the incomplete Gaussian
#' moments in the deviance variable with the midpoint Euler-Maclaurin
#' correction at \eqn{q + 1/2}, each to about \eqn{10^{-13}}{1e-13} of
#' itself, at a cost per parameter pair that does not grow with the mean.
#' Tails further out than that form reaches are summed as above.
#'
#' \code{qcmp} returns the smallest \eqn{y} with
#' \eqn{P(Y \le y) \ge p}{P(Y <= y) >= p} (up to a fuzz of 64 times the machine
#' epsilon against rounding in \code{p}, as \code{\link{qpois}}), and
#' \code{rcmp} draws exactly from the law by rejection: the terms of the
#' law are log-concave, and an envelope of three pieces (a flat piece about
#' the mode and two geometric tails, tangent to the terms) is built from
#' them once for each parameter pair, without the normalizing constant; its
#' acceptance rate is above one half in every regime, so that a draw
#' costs about the same at any mean.  The uniform and exponential numbers
#' come from R's generator, so that \code{\link{set.seed}} reproduces the
#' draws (they are not the quantiles of \code{runif} draws).  Laws with a
#' mode beyond \eqn{2^{50}}{2^50} or a standard deviation beyond about
#' \eqn{10^{11}}{1e11} are drawn by inversion of \code{qcmp}.
#' \code{cmp_mean} and \code{cmp_var} give \eqn{E[Y]} and \eqn{Var[Y]}.
#'
#' The conventions are those of R's own distribution functions: arguments are
#' recycled to the longest; \code{NA} and \code{NaN} arguments give \code{NA}
#' and \code{NaN}; parameters outside the domain give \code{NaN} with the
#' warning \dQuote{NaNs produced} (\code{rcmp}: \code{NA} with \dQuote{NAs
#' produced}); a non-integer \code{x} has probability 0 with a warning, as in
#' \code{\link{dpois}}.  An infinite \code{lambda} gives an infinite mean and
#' variance.
#'
#' @param x,q vector of quantiles.
#' @param p vector of probabilities.
#' @param n number of observations; if \code{length(n) > 1}, the length is
#'   taken to be the number required.
#' @param lambda vector of rates, \eqn{\lambda \ge 0}{lambda >= 0}.
#' @param nu vector of dispersions, \eqn{\nu \ge 0}{nu >= 0}.
#' @param log,log.p logical; if \code{TRUE}, probabilities \eqn{p} are given as
#'   \eqn{\log p}{log(p)}.
#' @param zi vector of zero-inflation (or hurdle) probabilities,
#'   \eqn{0 \le \pi \le 1}{0 <= pi <= 1}: with \code{truncated = FALSE}
#'   \eqn{P(0) = \pi + (1 - \pi) f(0)}{P(0) = pi + (1 - pi) f(0)} and
#'   \eqn{P(y) = (1 - \pi) f(y)}{P(y) = (1 - pi) f(y)} for \eqn{y > 0};
#'   default 0, the law itself.
#' @param truncated \code{TRUE} for the zero-truncated law
#'   \eqn{f(y) / (1 - f(0))}{f(y) / (1 - f(0))}, \eqn{y > 0}, and with
#'   \code{zi} the hurdle law \eqn{P(0) = \pi}{P(0) = pi},
#'   \eqn{P(y) = (1 - \pi) f(y) / (1 - f(0))}{P(y) = (1 - pi) f(y) / (1 - f(0))};
#'   the law of \code{\link{cmp_glm}}'s \code{zi} and \code{hurdle} models.
#'   Truncating the point mass at 0 is outside the domain (\code{NaN}).
#' @param lower.tail logical; if \code{TRUE} (default), probabilities are
#'   \eqn{P(Y \le x)}{P(Y <= x)}, otherwise \eqn{P(Y > x)}.
#' @param threads the number of threads (a positive whole number; default
#'   the option \code{velmar.threads}, see \code{\link{velmar_default_threads}})
#'   over which the elements are shared, in fixed blocks: the results are the
#'   same bits for any number of threads.
#' @return \code{dcmp} gives the density, \code{pcmp} the distribution
#'   function, \code{qcmp} the quantile function (a numeric vector),
#'   \code{rcmp} random deviates (an integer vector, double where a draw
#'   exceeds the integer range) and \code{cmp_mean}, \code{cmp_var} the mean
#'   and variance.  The length of the result is \code{n} for \code{rcmp}, and
#'   the length of the longest argument for the others.
#' @seealso \code{\link{cmp_fit}}; \code{\link{dpois}} for the Poisson case;
#'   \code{\link{velmar_z_ln}} for the library's series.
#' @examples
#' dcmp(0:5, lambda = 2, nu = 1)        # the Poisson law
#' dpois(0:5, 2)
#' dcmp(0:5, lambda = 3, nu = 1.5)      # under-dispersed
#' pcmp(3, 3, 1.5)
#' qcmp(c(0.1, 0.5, 0.9), 3, 1.5)
#' cmp_mean(3, 1.5)
#' cmp_var(3, 1.5)
#' cmp_mean(2.6921126, 0.1)             # a mean of about 20000
#' pcmp(5e5, 5e5, 1)                    # as ppois(5e5, 5e5)
#' set.seed(1)
#' table(rcmp(1000, 0.8, 0.2))          # over-dispersed
#' @export
dcmp <- function(x, lambda, nu, log = FALSE, zi = 0, truncated = FALSE,
                 threads = getOption("velmar.threads", 1L)) {
  z <- law_with_zero(cmp_law_on(check_threads(threads)), list(lambda, nu), zi, truncated)
  out <- if (length(z$pars) == 2L)
    cmp_plain(E_velmar_cmp_density, x, "x", lambda, nu, list(law_flag(log)), threads)
  else law_d(z$law, x, z$pars, log)
  law_keep_attributes(out, x)
}

#' @rdname dcmp
#' @export
pcmp <- function(q, lambda, nu, lower.tail = TRUE, log.p = FALSE, zi = 0, truncated = FALSE,
                 threads = getOption("velmar.threads", 1L)) {
  z <- law_with_zero(cmp_law_on(check_threads(threads)), list(lambda, nu), zi, truncated)
  out <- if (length(z$pars) == 2L)
    cmp_plain(E_velmar_cmp_distribution, q, "q", lambda, nu,
              list(law_flag(lower.tail), law_flag(log.p)), threads)
  else law_p(z$law, q, z$pars, lower.tail, log.p)
  law_keep_attributes(out, q)
}

#' @rdname dcmp
#' @export
qcmp <- function(p, lambda, nu, lower.tail = TRUE, log.p = FALSE, zi = 0, truncated = FALSE,
                 threads = getOption("velmar.threads", 1L)) {
  z <- law_with_zero(cmp_law_on(check_threads(threads)), list(lambda, nu), zi, truncated)
  out <- if (length(z$pars) == 2L)
    cmp_plain(E_velmar_cmp_quantiles, p, "p", lambda, nu,
              list(law_flag(lower.tail), law_flag(log.p)), threads)
  else law_q(z$law, p, z$pars, lower.tail, log.p)
  law_keep_attributes(out, p)
}

#' @rdname dcmp
#' @export
rcmp <- function(n, lambda, nu, zi = 0, truncated = FALSE) {
  z <- law_with_zero(cmp_law, list(lambda, nu), zi, truncated)
  if (!identical(z$law, cmp_law))
    return(law_r(z$law, n, z$pars))
  n <- draw_count(n)
  check_law_arg(lambda, "lambda")
  check_law_arg(nu, "nu")
  if (n > 0 && (!length(lambda) || !length(nu))) {
    warning("NAs produced", call. = FALSE)
    return(rep(NA_integer_, n))
  }
  # the engine's exact sampler from R's generator: NA where a pair has no
  # law, NaN where the engine could not draw
  as_n <- function(p) if (is.double(p) && length(p) == n && is.null(attributes(p))) p
                      else rep_len(as.double(p), n)
  out <- .Call(E_velmar_cmp_sample, as_n(lambda), as_n(nu))
  big <- .Machine$integer.max
  if (anyNA(out)) {
    failed <- sum(is.nan(out))
    if (failed)
      warning(sprintf(paste("the %s law could not be evaluated to full accuracy",
                            "at %.0f of its arguments: NaN returned"),
                      cmp_law$name, as.double(failed)), call. = FALSE)
    warning("NAs produced", call. = FALSE)
    if (any(out > big, na.rm = TRUE)) out else as.integer(out)
  } else if (length(out) && max(out) > big) out else as.integer(out)
}

# Mean or variance with the machinery's conventions: the point mass at 0 has
# both 0, an infinite rate both Inf.
cmp_moment <- function(lambda, nu, which, threads) {
  threads <- check_threads(threads)
  lambda <- cmp_plain_arg(lambda, "lambda")
  nu <- cmp_plain_arg(nu, "nu")
  cmp_plain_warn(.Call(E_velmar_cmp_moment, lambda, nu,
                       if (which == "mean") 1L else 2L, threads))
}

#' @rdname dcmp
#' @export
cmp_mean <- function(lambda, nu, threads = getOption("velmar.threads", 1L))
  cmp_moment(lambda, nu, "mean", threads)

#' @rdname dcmp
#' @export
cmp_var <- function(lambda, nu, threads = getOption("velmar.threads", 1L))
  cmp_moment(lambda, nu, "var", threads)
