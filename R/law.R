# One description of a count law and one d/p/q/r machinery for every law of
# the package.
#
# A law is a list (written out in the law's own file, which may be collated
# before this one) with elements
#   name      its name, for messages;
#   pars      the names of its parameters, in the order of the d/p/q/r
#             arguments;
#   kind      function(pars) of the recycled parameter vectors, returning an
#             integer code per element: law_regular, law_at_zero (the point
#             mass at 0), law_at_inf (all mass at infinity, as dpois(x, Inf)),
#             law_invalid (outside the domain), or NA (an NA or NaN parameter);
#   log_pmf   function(x, pars) or function(x, pars, log): log P(X = x) for
#             whole x >= 0 (a law whose function takes log learns whether the
#             caller wants the logarithm, or only the probability);
#   log_tail  function(k, lower, pars) or function(k, lower, pars, log_p):
#             log P(X <= k) (lower) or log P(X > k) for whole k >= 0; a law
#             whose function takes log_p learns whether the caller wants the
#             logarithm (which near 0 asks more of a tail than the
#             probability does);
#   quantile  function(log_p, lower, pars): the smallest whole x with
#             log P(X <= x) >= log_p (lower) or log P(X > x) <= log_p, for
#             log_p strictly between -Inf and 0.
# The three evaluators see only regular parameters (pars holds them as
# double vectors as long as their first argument) and return a value per
# element; NaN from them means the law could not be evaluated there to its
# accuracy, which the machinery reports in a warning of its own.
#
# The machinery below gives every law R's conventions (those of dpois, ppois,
# qpois and rpois): recycling, NA and NaN propagation, NaN with the warning
# "NaNs produced" for invalid parameters, probability 0 with a warning at
# non-integer x, the boundaries of qpois and its fuzz against rounding in p,
# and random generation by inversion through the quantile function.  The
# flags log, lower.tail and log.p are read as R's own functions read them:
# FALSE (or 0) is false, and anything else, NA included, is true.

# A flag argument as R's distribution functions take it: its first element as
# an integer (asInteger, with R's coercion warning), and anything but 0 is
# true, NA included.
law_flag <- function(x) {
  v <- if (is.atomic(x) && length(x)) as.integer(x[[1L]]) else NA_integer_
  is.na(v) || v != 0L
}

law_regular <- 0L
law_at_zero <- 1L
law_at_inf <- 2L
law_invalid <- 3L

# Check and recycle the argument x (named what) and the parameters; returns
# list(x, pars, kind).
law_args <- function(law, x, what, pars) {
  check_law_arg(x, what)
  for (i in seq_along(pars)) check_law_arg(pars[[i]], law$pars[i])
  v <- recycle_args(c(list(x), pars))
  pv <- v[-1L]
  names(pv) <- law$pars
  list(x = v[[1L]], pars = pv, kind = law$kind(pv))
}

law_subset <- function(pars, i) lapply(pars, function(p) p[i])

# Evaluate one of the law's functions on the elements idx, with its failure
# warning.
law_eval <- function(law, idx, pars, f, ...) {
  all_of <- length(idx) == length(pars[[1L]])
  val <- f(..., if (all_of) pars else law_subset(pars, idx))
  if (anyNA(val))
    warning(sprintf(paste("the %s law could not be evaluated to full accuracy",
                          "at %.0f of its arguments: NaN returned"),
                    law$name, as.double(sum(is.na(val)))), call. = FALSE)
  val
}

# R's pending interrupt or time limit, between the parts of a long
# vectorised computation (R's evaluator looks for them between calls only,
# not inside one such as sprintf or findInterval over millions of elements).
law_check_interrupt <- function() invisible(.Call(E_velmar_check_interrupt))

# Elements of a part of law_eval_in_parts: some tenths of a second of work.
law_part <- 262144L

# law_eval(law, idx, pars, f, x, ...) with x and the elements idx taken a
# part at a time, R's interrupt checked between parts; one warning.
law_eval_in_parts <- function(law, idx, pars, f, x, ...) {
  n <- length(idx)
  if (n <= law_part) return(law_eval(law, idx, pars, f, x, ...))
  val <- numeric(n)
  for (from in seq.int(1L, n, by = law_part)) {
    i <- from:min(from + law_part - 1L, n)
    val[i] <- f(x[i], ..., law_subset(pars, idx[i]))
    law_check_interrupt()
  }
  if (anyNA(val))
    warning(sprintf(paste("the %s law could not be evaluated to full accuracy",
                          "at %.0f of its arguments: NaN returned"),
                    law$name, as.double(sum(is.na(val)))), call. = FALSE)
  val
}

# The value of an NA or NaN element, as R's arithmetic combines them (NA or
# NaN); invalid parameters give NaN with one warning.
law_na_invalid <- function(out, x, pars, kind, skip) {
  na <- which(!skip & is.na(kind))
  if (length(na))
    out[na] <- Reduce(`+`, lapply(c(list(x), pars), function(p) p[na]))
  bad <- which(!skip & kind %in% law_invalid)
  if (length(bad)) {
    out[bad] <- NaN
    warning("NaNs produced", call. = FALSE)
  }
  out
}

# Density.  Whole x (within R's 1e-7) is rounded; other x has probability 0
# with a warning, for every parameter R would evaluate.
law_d <- function(law, x, pars, log) {
  log <- law_flag(log)
  a <- law_args(law, x, "x", pars)
  x <- a$x; kind <- a$kind
  out <- rep(-Inf, length(x))
  nax <- is.na(x)
  frac <- which(x != floor(x))
  if (length(frac)) {
    xf <- x[frac]
    near <- abs(xf - round(xf)) <= 1e-7 * pmax(1, abs(xf))
    x[frac[near]] <- round(xf[near])
    far <- frac[!near]
    warn <- far[kind[far] %in% c(law_regular, law_at_zero, law_at_inf)]
    for (v in x[warn]) warning(sprintf("non-integer x = %f", v), call. = FALSE)
    x[far] <- -1
  }
  out[nax] <- x[nax]
  out[kind %in% law_at_zero & x == 0] <- 0
  live <- which(kind == law_regular & x >= 0 & x < Inf)
  if (length(live)) {
    pmf <- law$log_pmf
    if (length(formals(pmf)) >= 3L)
      pmf <- function(x, pars) law$log_pmf(x, pars, log)
    out[live] <- law_eval(law, live, a$pars, pmf, if (length(live) == length(x)) x else x[live])
  }
  out <- law_na_invalid(out, a$x, a$pars, kind, nax)
  if (log) out else exp(out)
}

# Distribution function.
law_p <- function(law, q, pars, lower.tail, log.p) {
  lower.tail <- law_flag(lower.tail)
  log.p <- law_flag(log.p)
  a <- law_args(law, q, "q", pars)
  q <- a$x; kind <- a$kind
  none <- if (lower.tail) -Inf else 0        # log P of no values / all values
  every <- if (lower.tail) 0 else -Inf
  out <- rep(NA_real_, length(q))
  nq <- is.na(q)
  out[nq] <- q[nq]
  fin <- !nq & q >= 0
  out[!nq & q < 0] <- none
  out[fin & kind %in% law_at_zero] <- every
  out[fin & q == Inf & kind %in% c(law_regular, law_at_inf)] <- every
  fin <- fin & q < Inf
  out[fin & kind %in% law_at_inf] <- none
  live <- which(fin & kind %in% law_regular)
  if (length(live)) {
    tail <- law$log_tail
    if (length(formals(tail)) >= 4L)
      tail <- function(k, lower, pars) law$log_tail(k, lower, pars, log.p)
    out[live] <- law_eval(law, live, a$pars, tail, floor(q[live] + 1e-7), lower.tail)
  }
  out <- law_na_invalid(out, q, a$pars, kind, nq)
  if (log.p) out else exp(out)
}

# Quantile function, with qpois's boundaries and its fuzz of 64 epsilon that
# keeps the function left-continuous against rounding in p.  fuzz = FALSE
# inverts the distribution function exactly (random generation).
law_q <- function(law, p, pars, lower.tail, log.p, fuzz = TRUE) {
  lower.tail <- law_flag(lower.tail)
  log.p <- law_flag(log.p)
  a <- law_args(law, p, "p", pars)
  p <- a$x; kind <- a$kind
  out <- rep(NA_real_, length(p))
  np <- is.na(p)
  out[np] <- p[np]
  bad_p <- !np & (if (log.p) p > 0 else (p < 0 | p > 1))
  kind[!np & !is.na(kind) & (bad_p | kind %in% law_at_inf)] <- law_invalid
  ok <- !np & kind %in% c(law_regular, law_at_zero)
  lp <- if (log.p) p else log(pmin(pmax(p, 0), 1))
  first <- ok & (kind %in% law_at_zero | lp == (if (lower.tail) -Inf else 0))
  out[first] <- 0
  out[ok & !first & lp == (if (lower.tail) 0 else -Inf)] <- Inf
  live <- which(ok & is.na(out))
  if (length(live)) {
    p <- p[live]
    if (fuzz) {
      e <- 64 * .Machine$double.eps
      if (log.p) {
        p <- if (lower.tail) ifelse(p > -.Machine$double.xmax, p * (1 + e), p)
             else p * (1 - e)
      } else {
        p <- if (lower.tail) p * (1 - e) else ifelse(1 - p > 32 * e, p * (1 + e), p)
      }
    }
    if (!log.p) p <- log(p)
    out[live] <- law_eval(law, live, a$pars, law$quantile, p, lower.tail)
  }
  law_na_invalid(out, a$x, a$pars, kind, np)
}

# Random generation by inversion: the quantile of a uniform draw.  Parameters
# outside the domain, NA or an infinite mean give NA with one warning.
law_r <- function(law, n, pars) {
  n <- draw_count(n)
  for (i in seq_along(pars)) check_law_arg(pars[[i]], law$pars[i])
  if (n > 0 && any(lengths(pars) == 0L)) {
    warning("NAs produced", call. = FALSE)
    return(rep(NA_integer_, n))
  }
  pars <- lapply(pars, function(p) rep_len(as.double(p), n))
  names(pars) <- law$pars
  kind <- law$kind(pars)
  u <- stats::runif(n)
  out <- rep(NA_real_, n)
  out[kind %in% law_at_zero] <- 0
  live <- which(kind %in% law_regular)
  if (length(live))
    out[live] <- law_eval_in_parts(law, live, pars, law$quantile, log(u[live]), TRUE)
  if (anyNA(out))
    warning("NAs produced", call. = FALSE)
  if (all(out <= .Machine$integer.max, na.rm = TRUE)) as.integer(out) else out
}

# Keep the attributes of x (names, dim) on a result of the same length, as
# R's distribution functions do.
law_keep_attributes <- function(out, x) {
  if (length(x) == length(out) && !is.null(attributes(x)))
    attributes(out) <- attributes(x)
  out
}

# log(1 - e^x) for x <= 0, accurate where e^x is near 1 and near 0, and
# log(e^a + e^b), elementwise.
law_log1mexp <- function(x) ifelse(x > -log(2), log(-expm1(x)), log1p(-exp(x)))
law_logaddexp <- function(a, b) {
  hi <- pmax(a, b)
  out <- hi + log1p(exp(pmin(a, b) - hi))
  out[hi == -Inf] <- -Inf
  out
}

# The zero-modified law over law, with the parameter zi after law's own
# (0 <= zi <= 1; f is law's probability function):
#   truncated FALSE  zero inflation, P(0) = zi + (1 - zi) f(0),
#                    P(x) = (1 - zi) f(x) for x > 0;
#   truncated TRUE   the hurdle, P(0) = zi, P(x) = (1 - zi) f(x) / (1 - f(0)),
#                    for zi = 0 the zero-truncated law.
# zi = 1 is the point mass at 0; truncating a point mass at 0 (f(0) = 1), or
# modifying all mass at infinity with 0 < zi < 1, is outside the domain.  The
# tails and quantiles come from law's own at levels shifted by the mass at 0,
# so that random generation by inversion follows the modified law too.
law_zero <- function(law, truncated) {
  m <- length(law$pars)
  base <- function(p) p[seq_len(m)]
  pmf <- if (length(formals(law$log_pmf)) >= 3L) function(x, p) law$log_pmf(x, p, TRUE) else
    law$log_pmf
  tail <- if (length(formals(law$log_tail)) >= 4L) function(k, lower, p) law$log_tail(k, lower, p, TRUE) else
    law$log_tail
  log0 <- function(p) pmf(rep(0, length(p[[1L]])), base(p))
  sub <- function(p, i) lapply(p, function(v) v[i])
  list(
    name = paste(if (truncated) "hurdle" else "zero-inflated", law$name),
    pars = c(law$pars, "zi"),
    kind = function(p) {
      k <- law$kind(base(p))
      zi <- p$zi
      k[is.na(zi) & !(k %in% law_invalid)] <- NA
      k[!is.na(zi) & (zi < 0 | zi > 1)] <- law_invalid
      live <- !is.na(zi) & zi >= 0 & zi <= 1 & k %in% c(law_regular, law_at_zero, law_at_inf)
      k[live & zi == 1] <- law_at_zero
      mid <- live & zi < 1
      if (truncated) k[mid & k %in% law_at_zero] <- law_invalid
      k[mid & zi > 0 & k %in% law_at_inf] <- law_invalid
      k
    },
    log_pmf = function(x, p) {
      lz <- log(p$zi)
      lq <- log1p(-p$zi)
      lx <- pmf(x, base(p))
      l0 <- log0(p)
      if (truncated) ifelse(x == 0, lz, lq + lx - law_log1mexp(l0))
      else ifelse(x == 0, law_logaddexp(lz, lq + l0), lq + lx)
    },
    log_tail = function(k, lower, p) {
      lz <- log(p$zi)
      lq <- log1p(-p$zi)
      lt <- tail(k, lower, base(p))
      if (!truncated && !lower) return(lq + lt)
      if (!truncated)
        return(law_zero_lower_by_upper(law_logaddexp(lz, lq + lt), k, base(p), lq, NULL,
                                       FALSE, tail))
      l0 <- log0(p)
      if (!lower) return(lq + lt - law_log1mexp(l0))
      # P(1 <= X <= k), without cancellation (law_zero_tails.R)
      lm <- law_zero_log_mass_from1(law, k, base(p), lt, l0, pmf, tail)
      law_zero_lower_by_upper(law_logaddexp(lz, lq + lm - law_log1mexp(l0)), k, base(p), lq,
                              l0, TRUE, tail)
    },
    quantile = function(log_p, lower, p) {
      lz <- log(p$zi)
      lq <- log1p(-p$zi)
      l0 <- log0(p)
      # the level of the count law's own quantile; NA where the answer is 0
      if (lower) {
        at0 <- if (truncated) log_p <= lz else log_p <= law_logaddexp(lz, lq + l0)
        # log(p - zi) - log(1 - zi), the share of the count law
        excess <- log_p + law_log1mexp(pmin(lz - log_p, 0)) - lq
        lev <- if (truncated) law_logaddexp(l0, excess + law_log1mexp(l0)) else excess
      } else {
        lev <- log_p - lq + if (truncated) law_log1mexp(l0) else 0
        at0 <- lev >= 0
      }
      out <- numeric(length(log_p))
      i <- which(!at0)
      if (length(i)) out[i] <- law$quantile(lev[i], lower, sub(base(p), i))
      out
    })
}

# The law and parameters of a d/p/q/r call with a zero-inflation or hurdle
# probability zi and a zero-truncation switch: the law itself where there is
# neither.
law_with_zero <- function(law, pars, zi, truncated) {
  if (!is.logical(truncated) || length(truncated) != 1L || is.na(truncated))
    stop("'truncated' must be TRUE or FALSE", call. = FALSE)
  check_law_arg(zi, "zi")
  if (!truncated && length(zi) == 1L && !is.na(zi) && zi == 0)
    return(list(law = law, pars = pars))
  list(law = law_zero(law, truncated), pars = c(pars, list(zi)))
}
