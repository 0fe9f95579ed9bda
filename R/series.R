# Host side of the Conway-Maxwell-Poisson series routines.  Each routine takes
# one (lambda, nu) pair in two one-element cells and overwrites them with the
# result and the stop index, so vectors are walked one .C call per element.
# Arguments are checked and recycled once, before the loop; the routines were
# looked up when the namespace was loaded (C_velmar_z_ln and so on), so the loop
# itself only indexes, calls and stores.

# One .C call per element of the recycled arguments (lambda, nu and, for
# velmar_zx_ln, x); the routine leaves the value in its first cell and the stop
# index in its second.
series_call <- function(f, ...) {
  args <- list(...)
  n <- do.call(recycled_length, args)
  args <- lapply(args, function(v) rep_len(as.double(v), n))
  lambda <- args[[1L]]
  nu <- args[[2L]]
  x <- if (length(args) > 2L) args[[3L]]
  value <- numeric(n)
  stops <- numeric(n)
  for (i in seq_len(n)) {
    r <- if (is.null(x)) .C(f, lambda[i], nu[i], NAOK = TRUE)
         else .C(f, lambda[i], nu[i], x[i], NAOK = TRUE)
    value[i] <- r[[1L]]
    stops[i] <- r[[2L]]
  }
  attr(value, "stop") <- as.integer(stops)
  value
}

#' Conway-Maxwell-Poisson normalizing constant in log space
#'
#' \code{velmar_z_ln} computes \eqn{\log Z(\lambda, \nu)}{log Z(lambda, nu)},
#' the log of the Conway-Maxwell-Poisson normalizing constant
#' \deqn{Z(\lambda, \nu) = \sum_{j \ge 0} \frac{\lambda^j}{(j!)^\nu},}{Z(lambda, nu) = sum_{j >= 0} lambda^j / (j!)^nu,}
#' and \code{velmar_zx_ln} the log of the same series weighted by \eqn{j^x},
#' \deqn{Z_x(\lambda, \nu) = \sum_{j \ge 1} j^x \frac{\lambda^j}{(j!)^\nu},}{Zx(lambda, nu) = sum_{j >= 1} j^x lambda^j / (j!)^nu,}
#' so that \eqn{Z_x / Z}{Zx / Z} is the \eqn{x}-th raw moment of the law.
#'
#' The series is summed in log space from term 2 on (terms 0 and 1 are 1 and
#' \eqn{\lambda}{lambda}).  Once the terms shrink, the rest of the series is
#' bounded by the geometric series with the current ratio of consecutive terms,
#' and summation stops when that bound falls below \eqn{10^{-10}}{1e-10} of the
#' partial sum.  Terms up to index 9999 are summed at most.  When that cap is
#' reached and \eqn{\lambda^{1/\nu} > 10}{lambda^(1/nu) > 10}, the partial sum is
#' replaced by the asymptotic expansion
#' \deqn{A(\lambda, \nu) = \nu \lambda^{1/\nu} - \frac{\nu - 1}{2\nu} \log\lambda - \frac{\nu - 1}{2} \log(2\pi) - \frac{1}{2}\log\nu,}{A(lambda, nu) = nu lambda^(1/nu) - (nu - 1)/(2 nu) log(lambda) - (nu - 1)/2 log(2 pi) - log(nu)/2,}
#' and for \code{velmar_zx_ln} by
#' \eqn{A(\lambda, \nu) + x \log(\lambda^{1/\nu} - (\nu - 1)/(2\nu))}{A(lambda, nu) + x log(lambda^(1/nu) - (nu - 1)/(2 nu))},
#' the log of the asymptotic mean raised to the power \eqn{x}; the relative
#' error of the expansion is of order \eqn{\lambda^{-1/\nu}}{lambda^(-1/nu)}.
#'
#' Special cases, tested in this order:
#' \tabular{lll}{
#'   \bold{condition} \tab \bold{value} \tab \bold{stop} \cr
#'   \code{velmar_z_ln}, \eqn{\lambda \le 0}{lambda <= 0} \tab \code{lambda} itself (\eqn{\log Z(0, \nu) = 0}{log Z(0, nu) = 0}) \tab 0 \cr
#'   \code{velmar_z_ln}, \eqn{\nu = 0} \tab \eqn{-\log(1 - \lambda)}{-log(1 - lambda)} (geometric series; \code{Inf} at \eqn{\lambda = 1}{lambda = 1}, \code{NaN} above) \tab 0 \cr
#'   \code{velmar_zx_ln}, \eqn{x = 0} \tab as \code{velmar_z_ln} \tab as \code{velmar_z_ln} \cr
#'   \code{velmar_zx_ln}, \eqn{\lambda = 0}{lambda = 0} \tab \code{-Inf} \tab 0 \cr
#'   \code{velmar_zx_ln}, \eqn{\nu = 0, x = 1} \tab \eqn{\log(\lambda / (1 - \lambda)^2)}{log(lambda / (1 - lambda)^2)} \tab 0 \cr
#'   \code{velmar_zx_ln}, \eqn{\nu = 0, x = 2} \tab \eqn{\log(\lambda (1 + \lambda) / (1 - \lambda)^3)}{log(lambda (1 + lambda) / (1 - lambda)^3)} \tab 0 \cr
#' }
#' A negative \code{lambda} in \code{velmar_zx_ln} (with \eqn{x \ne 0}) gives
#' \code{NaN}; a \code{NaN} \code{lambda} gives \code{NaN}, with stop 10000
#' when the series is entered.
#'
#' @param lambda rate \eqn{\lambda \ge 0}{lambda >= 0}; numeric vector.
#' @param nu dispersion \eqn{\nu \ge 0}{nu >= 0}; numeric vector
#'   (\eqn{\nu = 1}{nu = 1} is the Poisson law, \eqn{\nu = 0}{nu = 0} with
#'   \eqn{\lambda < 1}{lambda < 1} the geometric law).
#' @param x weight exponent; numeric vector.
#' @return A numeric vector of log sums, the length of the longest argument
#'   (arguments are recycled as in R's arithmetic, with its warning when a
#'   length does not divide the longest), with an integer attribute
#'   \code{"stop"} giving, for each element, where summation stopped:
#'   \itemize{
#'     \item \eqn{j} (2 to 9999): the tail bound passed after term \eqn{j}, so
#'       terms 0 to \eqn{j} (1 to \eqn{j} for \code{velmar_zx_ln}) are in the sum;
#'     \item 10000: the cap was reached with
#'       \eqn{\lambda^{1/\nu} \le 10}{lambda^(1/nu) <= 10} (or \code{NaN}), and
#'       the partial sum up to term 9999 is returned;
#'     \item 0: a closed form, a degenerate \code{lambda} or the asymptotic
#'       expansion gave the value.
#'   }
#' @seealso \code{\link{velmar_z}} for \eqn{Z} in direct space,
#'   \code{\link{dcmp}} for the distribution.
#' @examples
#' velmar_z_ln(2, 1)              # Poisson: log Z = lambda, stop 17
#' velmar_z_ln(c(0.5, 2, 10), c(0, 1, 2))
#' velmar_z_ln(100, 0.5)          # asymptotic expansion, stop 0
#' exp(velmar_zx_ln(2, 1, 1) - velmar_z_ln(2, 1))   # Poisson mean, 2
#' @export
velmar_z_ln <- function(lambda, nu) {
  check_numeric(lambda, "lambda")
  check_numeric(nu, "nu")
  series_call(C_velmar_z_ln, lambda, nu)
}

#' @rdname velmar_z_ln
#' @export
velmar_zx_ln <- function(lambda, nu, x) {
  check_numeric(lambda, "lambda")
  check_numeric(nu, "nu")
  check_numeric(x, "x")
  series_call(C_velmar_zx_ln, lambda, nu, x)
}

#' Conway-Maxwell-Poisson normalizing constant in direct space
#'
#' Computes
#' \eqn{Z(\lambda, \nu) = \sum_{j \ge 0} \lambda^j / (j!)^\nu}{Z(lambda, nu) = sum_{j >= 0} lambda^j / (j!)^nu}
#' directly, term by term with the ratio
#' \eqn{t_j / t_{j-1} = \lambda / j^\nu}{t_j / t_(j-1) = lambda / j^nu}.  Once
#' the ratio is below 1, the rest of the series is bounded by the geometric
#' series \eqn{t_j / (1 - r)}, and summation stops when that bound is below
#' \eqn{10^{-8}}{1e-8} of the partial sum.  Terms up to index 999 are summed at
#' most.  There are no special cases and no asymptotic fallback: large sums
#' overflow to \code{Inf} (use \code{\link{velmar_z_ln}} instead), and
#' \eqn{\nu = 0}{nu = 0} is summed as any other series.  A negative
#' \code{lambda} is not screened: the terms alternate in sign.
#'
#' @inheritParams velmar_z_ln
#' @return A numeric vector of sums (arguments recycled as in R's arithmetic)
#'   with an integer attribute \code{"stop"}: \eqn{j} (2 to 999) when the tail
#'   bound passed after adding term \eqn{j} (so \eqn{\lambda = 0}{lambda = 0}
#'   gives 1 with stop 2), or 1000 when the cap was reached, with terms 0 to
#'   999 in the sum.
#' @examples
#' velmar_z(2, 1)       # exp(2), stop 15
#' velmar_z(0.5, 0)     # geometric series, just under 2, stop 27
#' velmar_z(50, 0.3)    # overflows: Inf, stop 1000
#' @export
velmar_z <- function(lambda, nu) {
  check_numeric(lambda, "lambda")
  check_numeric(nu, "nu")
  series_call(C_velmar_z, lambda, nu)
}

#' Conway-Maxwell-Poisson mean and second raw moment
#'
#' \code{velmar_mean} computes \eqn{E[Y]} and \code{velmar_m2} computes
#' \eqn{E[Y^2]} for the Conway-Maxwell-Poisson law (see \code{\link{dcmp}}), as
#' \eqn{N / D} with \eqn{D = \sum_j t_j}, \eqn{N = \sum_j j^k t_j} and
#' \eqn{t_j = \lambda^j / (j!)^\nu}{t_j = lambda^j / (j!)^nu}, the two series
#' summed side by side in direct space.  Once both series decrease, geometric
#' bounds on both tails bracket the ratio between a lower bound \eqn{B} and an
#' upper bound \eqn{U}; summation stops when \eqn{(U - B) / M < 10^{-8}}{(U - B) / M < 1e-8}
#' for the current estimate \eqn{M}, the ratio of the partial sums.  The value
#' returned is \eqn{M}, not the midpoint of the bracket.  Overflowing terms give
#' \code{Inf} or \code{NaN}.
#'
#' @inheritParams velmar_z_ln
#' @return A numeric vector of moments (arguments recycled as in R's
#'   arithmetic) with an integer attribute \code{"stop"}: \eqn{j} (3 to 999)
#'   when the bracket became narrow enough at index \eqn{j}, the estimate being
#'   built from terms 0 to \eqn{j - 2}; 1000 when the cap was reached, the
#'   estimate being built from terms 0 to 997; 0 for
#'   \eqn{\lambda = 0}{lambda = 0}, whose moments are 0.
#' @examples
#' velmar_mean(2, 1)                    # Poisson mean 2, stop 17
#' velmar_m2(2, 1)                      # lambda + lambda^2 = 6, stop 18
#' velmar_m2(3, 1.5) - velmar_mean(3, 1.5)^2   # variance, under-dispersed
#' @export
velmar_mean <- function(lambda, nu) {
  check_numeric(lambda, "lambda")
  check_numeric(nu, "nu")
  series_call(C_velmar_mean, lambda, nu)
}

#' @rdname velmar_mean
#' @export
velmar_m2 <- function(lambda, nu) {
  check_numeric(lambda, "lambda")
  check_numeric(nu, "nu")
  series_call(C_velmar_m2, lambda, nu)
}
