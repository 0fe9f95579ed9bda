# The compound Poisson law with zero-truncated negative binomial summands, with
# its log-probabilities from the library's recursion (gpp).  The recursion for
# values up to K takes about K^2/2 steps, so tables are kept short: each
# parameter set is computed once per call, up to the largest value needed.

gpp_max_terms <- 1e5

gpp_kind <- function(theta, a, b) {
  kind <- rep("law", length(theta))
  kind[theta == 0] <- "zero"
  kind[theta == Inf] <- "inf"
  kind[theta < 0 | a < 0 | b <= 0 | !is.finite(a) | !is.finite(b)] <- "bad"
  kind[is.na(theta) | is.na(a) | is.na(b)] <- NA
  kind
}

gpp_log_table <- function(K, theta, a, b) {
  if (K + 1 > gpp_max_terms)
    stop(sprintf("values beyond %.0f are too far out for the recursion",
                 gpp_max_terms - 1), call. = FALSE)
  gpp(K + 1, theta, a, b)
}

gpp_table_for <- function(theta, a, b) {
  function(i, K0) {
    law_table(function(K) gpp_log_table(K, theta[i], a[i], b[i]), K0,
              log_ratio_floor = log(b[i]) - log1p(b[i]),
              max_terms = gpp_max_terms)
  }
}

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
dgpp <- function(x, theta, a, b, log = FALSE) {
  check_law_arg(x, "x")
  check_law_arg(theta, "theta")
  check_law_arg(a, "a")
  check_law_arg(b, "b")
  v <- recycle_args(list(x, theta, a, b))
  kind <- gpp_kind(v[[2]], v[[3]], v[[4]])
  out <- law_d(v[[1]], kind, v[[1]] + v[[2]] + v[[3]] + v[[4]], log,
               function(i, y) {
    res <- numeric(length(i))
    for (g in param_groups(v[2:4], seq_along(i))) {
      j <- i[g[1L]]
      lp <- gpp_log_table(max(y[g]), v[[2]][j], v[[3]][j], v[[4]][j])
      res[g] <- lp[y[g] + 1]
    }
    res
  })
  if (length(x) == length(out)) attributes(out) <- attributes(x)
  out
}

# pgpp and qgpp: check and recycle the arguments, then hand the laws with
# proper parameters to the shared tail-sum (law_p) or inversion (law_q).
gpp_pq <- function(law_fun, x, what, theta, a, b, lower.tail, log.p) {
  check_law_arg(x, what)
  check_law_arg(theta, "theta")
  check_law_arg(a, "a")
  check_law_arg(b, "b")
  v <- recycle_args(list(x, theta, a, b))
  kind <- gpp_kind(v[[2]], v[[3]], v[[4]])
  groups <- param_groups(v[2:4], which(kind %in% "law"))
  law_fun(v[[1]], kind, v[[1]] + v[[2]] + v[[3]] + v[[4]], groups, lower.tail,
          log.p, gpp_table_for(v[[2]], v[[3]], v[[4]]))
}

#' @rdname dgpp
#' @export
pgpp <- function(q, theta, a, b, lower.tail = TRUE, log.p = FALSE)
  gpp_pq(law_p, q, "q", theta, a, b, lower.tail, log.p)

#' @rdname dgpp
#' @export
qgpp <- function(p, theta, a, b, lower.tail = TRUE, log.p = FALSE)
  gpp_pq(law_q, p, "p", theta, a, b, lower.tail, log.p)

#' @rdname dgpp
#' @export
rgpp <- function(n, theta, a, b) {
  n <- draw_count(n)
  check_law_arg(theta, "theta")
  check_law_arg(a, "a")
  check_law_arg(b, "b")
  if (n > 0 && (length(theta) == 0L || length(a) == 0L || length(b) == 0L))
    return(rep(NA_integer_, n))
  theta <- rep_len(as.double(theta), n)
  a <- rep_len(as.double(a), n)
  b <- rep_len(as.double(b), n)
  kind <- gpp_kind(theta, a, b)
  kind[kind %in% "inf"] <- "bad"
  groups <- param_groups(list(theta, a, b), which(kind %in% "law"))
  law_r(n, kind, groups, gpp_table_for(theta, a, b))
}
