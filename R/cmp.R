# The Conway-Maxwell-Poisson law, P(Y = y) = lambda^y / ((y!)^nu Z(lambda, nu)),
# with log Z from the library.  Densities need one log Z per distinct
# parameter pair; the other functions sum the log-probability table.

cmp_kind <- function(lambda, nu) {
  kind <- rep("law", length(lambda))
  kind[lambda == 0] <- "zero"
  kind[lambda == Inf] <- "inf"
  kind[lambda < 0 | nu < 0 | (nu == 0 & lambda >= 1)] <- "bad"
  kind[is.na(lambda) | is.na(nu)] <- NA
  kind
}

# log(lambda^y / (y!)^nu); y = 0 and y = 1 carry no factorial weight, which
# keeps nu = Inf (the limit law on {0, 1}) exact.
cmp_log_terms <- function(y, lambda, nu) {
  lg <- lgamma(y + 1)
  ifelse(y == 0, 0, y * log(lambda)) - ifelse(lg == 0, 0, nu * lg)
}

cmp_log_z <- function(lambda, nu) {
  key <- paste(sprintf("%a", lambda), sprintf("%a", nu))
  first <- !duplicated(key)
  lz <- velmar_z_ln(lambda[first], nu[first])
  as.double(lz)[match(key, key[first])]
}

cmp_table_for <- function(lambda, nu) {
  function(i, K0) {
    lz <- cmp_log_z(lambda[i], nu[i])
    law_table(function(K) cmp_log_terms(0:K, lambda[i], nu[i]) - lz, K0)
  }
}

#' The Conway-Maxwell-Poisson distribution
#'
#' Density, distribution function, quantile function and random generation for
#' the Conway-Maxwell-Poisson (CMP) distribution with rate \code{lambda} and
#' dispersion \code{nu}:
#' \deqn{P(Y = y) = \frac{\lambda^y}{(y!)^\nu\, Z(\lambda, \nu)}, \quad Z(\lambda, \nu) = \sum_{j \ge 0} \frac{\lambda^j}{(j!)^\nu},}{P(Y = y) = lambda^y / ((y!)^nu Z(lambda, nu)),  Z(lambda, nu) = sum_{j >= 0} lambda^j / (j!)^nu,}
#' for \eqn{y = 0, 1, 2, \dots}{y = 0, 1, 2, ...}, \eqn{\lambda > 0}{lambda > 0}
#' and \eqn{\nu \ge 0}{nu >= 0}, with \eqn{\lambda < 1}{lambda < 1} when
#' \eqn{\nu = 0}{nu = 0}.  \eqn{\nu = 1}{nu = 1} is the Poisson law with mean
#' \eqn{\lambda}{lambda}; \eqn{\nu = 0}{nu = 0} is the geometric law
#' \code{dgeom(y, 1 - lambda)}; \eqn{\nu > 1}{nu > 1} is under-dispersed and
#' \eqn{\nu < 1}{nu < 1} over-dispersed relative to the Poisson law, and
#' \eqn{\nu \to \infty}{nu -> Inf} tends to the law on \eqn{\{0, 1\}}{{0, 1}}
#' with \eqn{P(1) = \lambda / (1 + \lambda)}{P(1) = lambda / (1 + lambda)}.
#' \eqn{\lambda = 0}{lambda = 0} is the point mass at 0, and an infinite
#' \eqn{\lambda}{lambda} puts all mass at infinity (as \code{dpois(x, Inf)}).
#'
#' \eqn{\log Z}{log Z} is computed by \code{\link{velmar_z_ln}}: its series is
#' summed to a relative tail below \eqn{10^{-10}}{1e-10}, except where it needs
#' more than 10000 terms with \eqn{\lambda^{1/\nu} > 10}{lambda^(1/nu) > 10};
#' there the asymptotic expansion is used, whose relative error is of order
#' \eqn{\lambda^{-1/\nu}}{lambda^(-1/nu)}, and the probabilities then sum to 1
#' only to that accuracy.
#'
#' \code{pcmp} sums the probabilities of \code{dcmp}.  Below the median the
#' lower tail is summed and the upper tail is its complement, above it the
#' other way round, so that each tail keeps its relative accuracy where it is
#' small.  \code{qcmp} returns the smallest \eqn{y} with
#' \eqn{P(Y \le y) \ge p}{P(Y <= y) >= p} (up to a fuzz of 64 times the machine
#' epsilon against rounding in \code{p}, as \code{\link{qpois}}), and
#' \code{rcmp} draws by inversion of the distribution function.  These three
#' build the table of probabilities up to the far tail, which needs about
#' \eqn{\lambda^{1/\nu}}{lambda^(1/nu)} entries, and stop with an error beyond
#' \eqn{10^7}{1e7}.
#'
#' The conventions are those of R's own distribution functions: arguments are
#' recycled to the longest; \code{NA} and \code{NaN} arguments give \code{NA}
#' and \code{NaN}; parameters outside the domain give \code{NaN} with the
#' warning \dQuote{NaNs produced} (\code{rcmp}: \code{NA} with \dQuote{NAs
#' produced}); a non-integer \code{x} has probability 0 with a warning, as in
#' \code{\link{dpois}}.
#'
#' @param x,q vector of quantiles.
#' @param p vector of probabilities.
#' @param n number of observations; if \code{length(n) > 1}, the length is
#'   taken to be the number required.
#' @param lambda vector of rates, \eqn{\lambda \ge 0}{lambda >= 0}.
#' @param nu vector of dispersions, \eqn{\nu \ge 0}{nu >= 0}.
#' @param log,log.p logical; if \code{TRUE}, probabilities \eqn{p} are given as
#'   \eqn{\log p}{log(p)}.
#' @param lower.tail logical; if \code{TRUE} (default), probabilities are
#'   \eqn{P(Y \le x)}{P(Y <= x)}, otherwise \eqn{P(Y > x)}.
#' @return \code{dcmp} gives the density, \code{pcmp} the distribution
#'   function, \code{qcmp} the quantile function (a numeric vector) and
#'   \code{rcmp} random deviates (an integer vector).  The length of the result
#'   is \code{n} for \code{rcmp}, and the length of the longest argument for
#'   the others.
#' @seealso \code{\link{velmar_z_ln}}, \code{\link{cmp_fit}}; \code{\link{dpois}}
#'   for the Poisson case.
#' @examples
#' dcmp(0:5, lambda = 2, nu = 1)        # the Poisson law
#' dpois(0:5, 2)
#' dcmp(0:5, lambda = 3, nu = 1.5)      # under-dispersed
#' pcmp(3, 3, 1.5)
#' qcmp(c(0.1, 0.5, 0.9), 3, 1.5)
#' set.seed(1)
#' table(rcmp(1000, 0.8, 0.2))          # over-dispersed
#' @export
dcmp <- function(x, lambda, nu, log = FALSE) {
  check_law_arg(x, "x")
  check_law_arg(lambda, "lambda")
  check_law_arg(nu, "nu")
  a <- recycle_args(list(x, lambda, nu))
  kind <- cmp_kind(a[[2]], a[[3]])
  out <- law_d(a[[1]], kind, a[[1]] + a[[2]] + a[[3]], log, function(i, y) {
    cmp_log_terms(y, a[[2]][i], a[[3]][i]) - cmp_log_z(a[[2]][i], a[[3]][i])
  })
  if (length(x) == length(out)) attributes(out) <- attributes(x)
  out
}

# pcmp and qcmp: check and recycle the arguments, then hand the laws with
# proper parameters to the shared tail-sum (law_p) or inversion (law_q).
cmp_pq <- function(law_fun, x, what, lambda, nu, lower.tail, log.p) {
  check_law_arg(x, what)
  check_law_arg(lambda, "lambda")
  check_law_arg(nu, "nu")
  a <- recycle_args(list(x, lambda, nu))
  kind <- cmp_kind(a[[2]], a[[3]])
  groups <- param_groups(a[2:3], which(kind %in% "law"))
  law_fun(a[[1]], kind, a[[1]] + a[[2]] + a[[3]], groups, lower.tail, log.p,
          cmp_table_for(a[[2]], a[[3]]))
}

#' @rdname dcmp
#' @export
pcmp <- function(q, lambda, nu, lower.tail = TRUE, log.p = FALSE)
  cmp_pq(law_p, q, "q", lambda, nu, lower.tail, log.p)

#' @rdname dcmp
#' @export
qcmp <- function(p, lambda, nu, lower.tail = TRUE, log.p = FALSE)
  cmp_pq(law_q, p, "p", lambda, nu, lower.tail, log.p)

#' @rdname dcmp
#' @export
rcmp <- function(n, lambda, nu) {
  n <- draw_count(n)
  check_law_arg(lambda, "lambda")
  check_law_arg(nu, "nu")
  if (n > 0 && (length(lambda) == 0L || length(nu) == 0L))
    return(rep(NA_integer_, n))
  lambda <- rep_len(as.double(lambda), n)
  nu <- rep_len(as.double(nu), n)
  kind <- cmp_kind(lambda, nu)
  kind[kind %in% "inf"] <- "bad"
  groups <- param_groups(list(lambda, nu), which(kind %in% "law"))
  law_r(n, kind, groups, cmp_table_for(lambda, nu))
}
