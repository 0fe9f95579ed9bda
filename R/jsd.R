# The Jensen-Shannon divergence of two log-probability vectors, on the
# library's routine.  The library trusts the length it is given, so it is
# taken from the vectors R hands over, never from the caller.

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
  # the routine's address: see the note on the shared objects in velmar-package.R
  .C(C_jsd$address, as.integer(n), as.double(logp), as.double(logq), result = double(1),
     NAOK = TRUE)$result
}
