# The compound Poisson law with zero-truncated negative binomial summands:
# gpp(), the library's log-space recursion, and the law's d/p/q/r functions on
# the shared machinery of law.R.  The recursion for values up to K takes about
# K^2 / 2 steps, so the evaluators work on tables: one per distinct parameter
# set and call, as long as the largest value needed, extended by doubling
# until the law beyond the table is negligible (law_table).

# log(cumsum(exp(lp))) without losing terms far below the largest.
log_cumsum_exp <- function(lp) {
  if (!length(lp)) return(lp)
  m <- max(lp)
  if (is.na(m)) return(rep(NaN, length(lp)))
  if (m == -Inf) return(lp)
  cs <- cumsum(exp(lp - m))
  out <- m + log(cs)
  low <- which(cs < 1e-280)
  if (length(low)) {
    j <- max(low)
    out[seq_len(j)] <- log_cumsum_exp(lp[seq_len(j)])
  }
  out
}

# Table of a law on 0..K, K >= K0, from logpmf(K), the log-probabilities of
# 0..K.  The table is doubled until the law beyond it is below 1e-17 of the
# upper tail at K0 (the tail being bounded by the geometric series with the
# last ratio of consecutive terms, or the law's limiting ratio
# log_ratio_floor when that is larger) and until covers(table) holds.  Both
# tails come from the same probabilities: below the median the lower tail is
# summed and the upper tail is its complement, above it the other way round,
# so that each keeps its relative accuracy where it is small.  Returns the
# log-probabilities lp and the log tails lower = P(X <= k), upper = P(X > k).
law_table <- function(logpmf, K0, log_ratio_floor = -Inf,
                      max_terms = gpp_max_terms, covers = function(tab) TRUE) {
  K <- max(as.double(K0), law_table_start)
  repeat {
    if (K + 1 > max_terms)
      stop(sprintf(paste("the law has mass beyond %.0f: too far out for a",
                         "probability table"), max_terms - 1), call. = FALSE)
    lp <- logpmf(K)
    n <- length(lp)
    lr <- max(lp[n] - lp[n - 1L], log_ratio_floor)
    if (lp[n] == -Inf && lp[n - 1L] == -Inf)     # the law has ended
      lr <- -Inf
    if (anyNA(lp) || is.na(lr))
      return(NULL)
    if (lr < 0) {
      log_beyond <- lp[n] + lr - log1p(-exp(lr))
      rs <- rev(log_cumsum_exp(rev(lp)))
      log_upper <- c(rs[-1L], log_beyond)
      if (log_beyond < log_upper[K0 + 1] + log(1e-17) || log_beyond == -Inf) {
        log_lower <- log_cumsum_exp(lp)
        direct <- log_lower <= log(0.5)
        lower <- log_lower
        upper <- log_upper
        upper[direct] <- log1p(-exp(log_lower[direct]))
        lower[!direct] <- log1p(-exp(pmin(log_upper[!direct], 0)))
        tab <- list(lp = lp, lower = pmin(lower, 0), upper = pmin(upper, 0))
        if (covers(tab)) return(tab)
      }
    }
    K <- 2 * K
  }
}

# Apply f(idx, pars of the group) to the groups of elements with the same
# parameter set (exact keys, as hexadecimal doubles) and collect the results.
by_parameter_set <- function(pars, f) {
  n <- length(pars[[1L]])
  key <- do.call(paste, lapply(pars, function(p) sprintf("%a", p)))
  out <- numeric(n)
  for (g in split(seq_len(n), factor(key, levels = unique(key))))
    out[g] <- f(g, vapply(pars, function(p) p[g[1L]], 0))
  out
}

gpp_table <- function(K0, p, covers = function(tab) TRUE)
  law_table(function(K) gpp_log_table(K, p[1], p[2], p[3]), K0,
            log_ratio_floor = log(p[3]) - log1p(p[3]), covers = covers)

gpp_log_table <- function(K, theta, a, b) {
  if (K + 1 > gpp_max_terms)
    stop(sprintf("values beyond %.0f are too far out for the recursion",
                 gpp_max_terms - 1), call. = FALSE)
  gpp(K + 1, theta, a, b)
}

gpp_law <- list(
  name = "compound Poisson",
  pars = c("theta", "a", "b"),
  kind = function(p) {
    theta <- p[[1L]]; a <- p[[2L]]; b <- p[[3L]]
    kind <- rep(law_regular, length(theta))
    kind[theta == 0] <- law_at_zero
    kind[theta == Inf] <- law_at_inf
    kind[theta < 0 | a < 0 | b <= 0 | !is.finite(a) | !is.finite(b)] <- law_invalid
    kind[is.na(theta) | is.na(a) | is.na(b)] <- NA_integer_
    kind
  },
  log_pmf = function(x, pars) by_parameter_set(pars, function(g, p)
    gpp_log_table(max(x[g]), p[1], p[2], p[3])[x[g] + 1]),
  log_tail = function(k, lower, pars) by_parameter_set(pars, function(g, p) {
    tab <- gpp_table(max(k[g]), p)
    if (is.null(tab)) return(NaN)
    (if (lower) tab$lower else tab$upper)[k[g] + 1]
  }),
  quantile = function(log_p, lower, pars) by_parameter_set(pars, function(g, p) {
    lp <- log_p[g]
    covers <- if (lower) function(tab) tab$lower[length(tab$lower)] >= max(lp)
              else function(tab) tab$upper[length(tab$upper)] <= min(lp)
    tab <- gpp_table(0, p, covers)
    if (is.null(tab)) return(NaN)
    if (lower) findInterval(lp, cummax(tab$lower), left.open = TRUE)
    else findInterval(-lp, -cummin(tab$upper), left.open = TRUE)
  })
)

#' The compound Poisson distribution with negative binomial summands
#'
#' Density, distribution function, quantile function and random generation for
#' the compound Poisson count \eqn{N = X_1 + \dots + X_K}{N = X_1 + ... + X_K}
#' where \eqn{K} is Poisson with mean \code{theta} and the summands are
#' independent, zero-truncated negative binomial on \eqn{1, 2, \dots}{1, 2, ...}
#' with shape \code{a} and scale \code{b}:
#' \deqn{f_k \propto \frac{\Gamma(k + a)}{\Gamma(a)\, k!} \left(\frac{b}{1 + b}\right)^k, \quad k \ge 1}{f_k proportional to Gamma(k + a) / (Gamma(a) k!) (b / (1 + b))^k,  k >= 1}
#' (logarithmic at \eqn{a = 0}).  The probabilities satisfy the Panjer
#' recursion
#' \deqn{P(N = 0) = e^{-\theta}, \quad P(N = i) = \frac{\theta}{i} \sum_{j=1}^{i} j f_j P(N = i - j),}{P(N = 0) = exp(-theta),  P(N = i) = theta / i sum_{j=1..i} j f_j P(N = i - j),}
#' which \code{\link{gpp}} evaluates in log space.  The mean is
#' \eqn{\theta\, E[X]}{theta E[X]} with
#' \eqn{E[X] = a b / (1 - (1 + b)^{-a})}{E[X] = a b / (1 - (1 + b)^(-a))}
#' (\eqn{b / \log(1 + b)}{b / log(1 + b)} at \eqn{a = 0}).  Special members:
#' \eqn{a = 0} gives the negative binomial law with size
#' \eqn{\theta / \log(1 + b)}{theta / log(1 + b)} and probability
#' \eqn{1 / (1 + b)}, \eqn{a = 1} the Polya-Aeppli law (geometric summands);
#' \eqn{\theta = 0}{theta = 0} is the point mass at 0 and an infinite
#' \code{theta} puts all mass at infinity.  The parameter domain is
#' \eqn{\theta \ge 0}{theta >= 0}, finite \eqn{a \ge 0}{a >= 0} and finite
#' \eqn{b > 0}.
#'
#' \code{pgpp} sums the probabilities of \code{dgpp}, the lower tail directly
#' below the median and the upper tail directly above it, each tail being the
#' complement of the other on the other side.  \code{qgpp} returns the smallest
#' \eqn{x} with \eqn{P(N \le x) \ge p}{P(N <= x) >= p} (with the fuzz of
#' \code{\link{qpois}}), and \code{rgpp} draws by inversion of the distribution
#' function.  Values up to \eqn{x} cost about \eqn{x^2/2} steps of the
#' recursion; values beyond \eqn{10^5}{1e5} are refused with an error.
#'
#' The conventions are those of R's own distribution functions: recycling to
#' the longest argument; \code{NA}/\code{NaN} arguments give \code{NA}/\code{NaN};
#' parameters outside the domain give \code{NaN} with the warning
#' \dQuote{NaNs produced} (\code{rgpp}: \code{NA} with \dQuote{NAs produced});
#' a non-integer \code{x} has probability 0 with a warning.
#'
#' @inheritParams dcmp
#' @param theta vector of Poisson means of the number of summands,
#'   \eqn{\theta \ge 0}{theta >= 0}.
#' @param a vector of summand shapes, \eqn{a \ge 0}{a >= 0}.
#' @param b vector of summand scales, \eqn{b > 0}.
#' @return \code{dgpp} gives the density, \code{pgpp} the distribution
#'   function, \code{qgpp} the quantile function (a numeric vector) and
#'   \code{rgpp} random deviates (an integer vector).
#' @seealso \code{\link{gpp}}, \code{\link{gpp_fit}}.
#' @examples
#' dgpp(0:6, theta = 1.5, a = 1, b = 2)
#' # a = 0: negative binomial
#' dgpp(0:4, 2, 0, 1)
#' dnbinom(0:4, size = 2 / log(2), prob = 1 / 2)
#' pgpp(5, 1.5, 1, 2)
#' qgpp(c(0.25, 0.5, 0.75), 1.5, 1, 2)
#' set.seed(1)
#' mean(rgpp(1000, 1.5, 1, 2))   # theta (1 + b) = 4.5
#' @export
dgpp <- function(x, theta, a, b, log = FALSE)
  law_keep_attributes(law_d(gpp_law, x, list(theta, a, b), log), x)

#' @rdname dgpp
#' @export
pgpp <- function(q, theta, a, b, lower.tail = TRUE, log.p = FALSE)
  law_p(gpp_law, q, list(theta, a, b), lower.tail, log.p)

#' @rdname dgpp
#' @export
qgpp <- function(p, theta, a, b, lower.tail = TRUE, log.p = FALSE)
  law_q(gpp_law, p, list(theta, a, b), lower.tail, log.p)

#' @rdname dgpp
#' @export
rgpp <- function(n, theta, a, b)
  law_r(gpp_law, n, list(theta, a, b))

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
  # the routine's address: see the note on the shared objects in velmar-package.R
  .C(C_gpp$address, n, theta, a, b, out = out, NAOK = TRUE)$out
}
