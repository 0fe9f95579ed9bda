# Host side of the two vector routines.  The library trusts the lengths it is
# given, so they are taken from the vectors R hands over, never from the caller.

#' Jensen-Shannon divergence of two log-probability vectors
#'
#' With \eqn{p = e^{\log p}}{p = exp(logp)}, \eqn{q = e^{\log q}}{q = exp(logq)}
#' and the mixture \eqn{m = (p + q)/2}, computes, in nats,
#' \deqn{JSD(P, Q) = \frac{1}{2}\sum_i p_i \log p_i + \frac{1}{2}\sum_i q_i \log q_i - \sum_i m_i \log m_i,}{JSD(P, Q) = (sum p log p + sum q log q) / 2 - sum m log m,}
#' that is \eqn{H(M) - (H(P) + H(Q))/2}.  The inputs are used as they stand:
#' they need not be normalised.  A term whose probability is zero
#' (\code{-Inf}) or \code{NaN} adds nothing to its sum, so an outcome that is
#' impossible under one law only still counts through the mixture.  For
#' normalised inputs the value lies between 0 (identical laws) and
#' \eqn{\log 2}{log 2} (disjoint supports); it is exactly symmetric in its two
#' arguments.
#'
#' @param logp,logq numeric vectors of the same length: natural logarithms of
#'   the probabilities of the same outcomes under \eqn{P} and \eqn{Q}.
#' @return A single number; 0 for empty vectors.
#' @examples
#' jsd(log(c(0.2, 0.3, 0.5)), log(c(0.2, 0.3, 0.5)))   # 0
#' jsd(c(0, -Inf), c(-Inf, 0))                          # log(2)
#' jsd(dpois(0:30, 2, log = TRUE), dpois(0:30, 3, log = TRUE))
#' @export
jsd <- function(logp, logq) {
  check_numeric(logp, "logp")
  check_numeric(logq, "logq")
  n <- length(logp)
  if (length(logq) != n)
    stop(sprintf("'logp' and 'logq' must have the same length (%.0f and %.0f)",
                 as.double(n), as.double(length(logq))), call. = FALSE)
  if (n > .Machine$integer.max)
    stop("'logp' and 'logq' are too long for the library", call. = FALSE)
  .C(C_jsd, as.integer(n), as.double(logp), as.double(logq), result = double(1),
     NAOK = TRUE)$result
}

# A count of outputs: a single whole number from 0 up to what one R vector (and
# the library's int length) can hold.
check_count <- function(n, what = "n") {
  if (length(n) == 1L && is.atomic(n) && is.na(n))
    stop(sprintf("'%s' must not be NA", what), call. = FALSE)
  if (!is.numeric(n))
    stop(sprintf("'%s' must be numeric", what), call. = FALSE)
  if (length(n) != 1L)
    stop(sprintf("'%s' must be a single number, not a vector of length %.0f",
                 what, as.double(length(n))), call. = FALSE)
  if (n < 0)
    stop(sprintf("'%s' must be non-negative", what), call. = FALSE)
  if (n != floor(n))
    stop(sprintf("'%s' must be a whole number", what), call. = FALSE)
  if (n > .Machine$integer.max)
    stop(sprintf("'%s' = %g is too large: at most %d values can be computed",
                 what, n, .Machine$integer.max), call. = FALSE)
  as.integer(n)
}

check_scalar <- function(x, what) {
  check_numeric(x, what)
  if (length(x) != 1L)
    stop(sprintf("'%s' must be a single number, not a vector of length %.0f",
                 what, as.double(length(x))), call. = FALSE)
  as.double(x)
}

#' Compound Poisson log-probabilities
#'
#' Log-probabilities \eqn{\log P(N = 0), \dots, \log P(N = n - 1)}{log P(N = 0), ..., log P(N = n - 1)}
#' of the compound Poisson count \eqn{N = X_1 + \dots + X_K}{N = X_1 + ... + X_K},
#' where \eqn{K} is Poisson with mean \eqn{\theta}{theta} and the summands
#' \eqn{X_i} are independent, zero-truncated negative binomial on
#' \eqn{1, 2, \dots}{1, 2, ...} with shape \eqn{a \ge 0}{a >= 0} and scale
#' \eqn{b > 0}:
#' \deqn{f_k \propto \frac{\Gamma(k + a)}{\Gamma(a)\, k!} q^k, \quad q = \frac{b}{1 + b},}{f_k proportional to Gamma(k + a) / (Gamma(a) k!) q^k,  q = b / (1 + b),}
#' so that \eqn{f_1 = q a / ((1 + b)^a - 1)} and
#' \eqn{f_k / f_{k-1} = q (k + a - 1)/k}{f_k / f_(k-1) = q (k + a - 1) / k};
#' at \eqn{a = 0} the summands are logarithmic,
#' \eqn{f_k = q^k / (k \log(1 + b))}{f_k = q^k / (k log(1 + b))}, and \eqn{N} is
#' negative binomial with size \eqn{\theta / \log(1 + b)}{theta / log(1 + b)}
#' and probability \eqn{1/(1 + b)}; at \eqn{a = 1} they are geometric (the
#' Polya-Aeppli law).  The probabilities follow the Panjer recursion
#' \deqn{P_0 = e^{-\theta}, \quad P_i = \frac{\theta}{i} \sum_{j=1}^{i} j f_j P_{i-j},}{P_0 = exp(-theta),  P_i = theta / i sum_{j=1..i} j f_j P_(i-j),}
#' evaluated in log space, which takes about \eqn{n^2/2} steps.
#'
#' Parameters are not checked beyond their type: values outside the domain give
#' whatever the recursion gives.  In particular \eqn{\theta = 0}{theta = 0}
#' gives the point mass at 0: \eqn{\log P_0 = 0}{log P_0 = 0} (as \code{-0})
#' and \code{-Inf} for every later value; a negative \eqn{\theta}{theta}
#' gives \code{NaN} from \eqn{P_1} on, and \eqn{b = 0} gives \code{NaN}.
#'
#' @param n number of log-probabilities wanted: a single non-negative whole
#'   number.
#' @param theta Poisson mean of the number of summands, \eqn{\theta > 0}{theta > 0}.
#' @param a shape of the summands, \eqn{a \ge 0}{a >= 0}.
#' @param b scale of the summands, \eqn{b > 0}.
#' @return A numeric vector of length \code{n}: element \eqn{i + 1} is
#'   \eqn{\log P(N = i)}{log P(N = i)}.
#' @seealso \code{\link{dgpp}} for the distribution functions.
#' @examples
#' exp(gpp(5, 1.5, 1, 2))
#' # a = 0: negative binomial
#' all.equal(gpp(10, 2, 0, 1), dnbinom(0:9, 2 / log(2), 0.5, log = TRUE))
#' @export
gpp <- function(n, theta, a, b) {
  if (missing(n))
    stop("argument 'n' is missing, with no default", call. = FALSE)
  n <- check_count(n)
  theta <- check_scalar(theta, "theta")
  a <- check_scalar(a, "a")
  b <- check_scalar(b, "b")
  out <- tryCatch(double(n), error = function(e)
    stop(sprintf("'n' = %d is too large: cannot allocate the result", n),
         call. = FALSE))
  if (n == 0L) return(out)
  .C(C_gpp, n, theta, a, b, out = out, NAOK = TRUE)$out
}
