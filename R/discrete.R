# Common machinery of the distribution functions of the two count laws.
#
# A law is given, for one parameter set, by a function logpmf(K) returning the
# log-probabilities of 0, ..., K.  Distribution and quantile functions work on
# such a table, extended until the rest of the law beyond it is negligible: the
# log-probabilities must be falling at the end of the table, and the tail is
# bounded by the geometric series with the last ratio of consecutive terms (or
# a law's known limiting ratio, when that is larger).
#
# Lower and upper tails are sums of the same probabilities.  Below the median
# the lower tail is summed directly and the upper tail is its complement;
# above it the upper tail is summed directly and the lower tail is the
# complement.  So both tails keep full relative accuracy where they are small,
# they add up to 1, and the quantile functions invert exactly what the
# distribution functions return.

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

# Table of a law on 0..K with K >= K0, extended (by doubling) until the tail
# beyond it is below 1e-17 of the upper tail at K0.  Returns the log
# probabilities and the log lower and upper tails P(X <= k), P(X > k).
law_table <- function(logpmf, K0, log_ratio_floor = -Inf, max_terms = 1e7) {
  K <- max(as.double(K0), 16)
  repeat {
    if (K + 1 > max_terms)
      stop(sprintf(paste("the law has mass beyond %.0f: too far out for a",
                         "probability table"), max_terms), call. = FALSE)
    lp <- logpmf(K)
    n <- length(lp)
    lr <- max(lp[n] - lp[n - 1L], log_ratio_floor)
    if (lp[n] == -Inf && lp[n - 1L] == -Inf)     # the law has ended
      lr <- -Inf
    if (!is.na(lr) && lr < 0) {
      log_beyond <- lp[n] + lr - log1p(-exp(lr))
      rs <- rev(log_cumsum_exp(rev(lp)))
      log_upper <- c(rs[-1L], log_beyond)
      if (log_beyond < log_upper[K0 + 1] + log(1e-17) || log_beyond == -Inf)
        break
    } else if (anyNA(lp)) {
      stop("the probabilities could not be computed", call. = FALSE)
    }
    K <- 2 * K
  }
  log_lower <- log_cumsum_exp(lp)
  direct <- log_lower <= log(0.5)
  lower <- log_lower
  upper <- log_upper
  upper[direct] <- log1p(-exp(log_lower[direct]))
  lower[!direct] <- log1p(-exp(pmin(log_upper[!direct], 0)))
  list(lp = lp, lower = pmin(lower, 0), upper = pmin(upper, 0))
}

# Arguments of the distribution functions: numbers, or logicals taken as 0/1
# as R's own distribution functions take them.
check_law_arg <- function(x, what) {
  if (!is.numeric(x) && !is.logical(x))
    stop(sprintf("'%s' must be numeric", what), call. = FALSE)
}

# Recycle the arguments of a d/p/q function to a common length, as R's own
# distribution functions do (silently); a zero length gives an empty result.
recycle_args <- function(args) {
  lens <- lengths(args)
  n <- if (any(lens == 0L)) 0L else max(lens)
  lapply(args, function(a) rep_len(as.double(a), n))
}

# Group indices by parameter set; the key is exact (hexadecimal doubles).
param_groups <- function(pars, which) {
  key <- do.call(paste, lapply(pars, function(p) sprintf("%a", p[which])))
  split(which, factor(key, levels = unique(key)))
}

# Degenerate laws: "zero" is the point mass at 0, "inf" puts all mass at
# infinity (an infinite rate, as dpois(x, Inf)).  Otherwise "law".
# kind: character vector, one per element; NA for NA/NaN parameters, "bad" for
# parameters outside the domain.

# Density of a law.  logpmf_at(idx, x) returns log-probabilities for the
# elements idx (all with valid, non-degenerate parameters and whole x >= 0).
law_d <- function(x, kind, naval, log, logpmf_at) {
  n <- length(x)
  out <- rep(-Inf, n)
  nax <- is.na(x)
  out[nax] <- x[nax]
  nonint <- !nax & is.finite(x) & abs(x - round(x)) > 1e-7 * pmax(1, abs(x))
  for (v in x[nonint & kind %in% c("law", "zero", "inf")])
    warning(sprintf("non-integer x = %f", v), call. = FALSE)
  ok <- !nax & !nonint & x >= 0 & is.finite(x)
  x <- round(x)
  out[ok & kind %in% "zero" & x == 0] <- 0
  live <- which(ok & kind %in% "law")
  if (length(live)) out[live] <- logpmf_at(live, x[live])
  out <- finish_na(out, kind, naval, nax)
  if (log) out else exp(out)
}

# NA/NaN parameters propagate (naval: their sum, NA or NaN as in R); invalid
# ones give NaN with R's warning.  skip marks elements whose argument is NA.
finish_na <- function(out, kind, naval, skip) {
  na <- is.na(kind) & !skip
  out[na] <- naval[na]
  bad <- kind %in% "bad" & !skip
  if (any(bad)) {
    out[bad] <- NaN
    warning("NaNs produced", call. = FALSE)
  }
  out
}

# Distribution function.  table_for(i) returns law_table() for the parameter
# set of element i, covering at least K0.
law_p <- function(q, kind, naval, groups, lower.tail, log.p, table_for) {
  n <- length(q)
  out <- rep(NA_real_, n)
  nq <- is.na(q)
  out[nq] <- q[nq]
  low <- if (lower.tail) -Inf else 0        # log P of "nothing" / "everything"
  high <- if (lower.tail) 0 else -Inf
  k <- floor(q + 1e-7 * pmax(1, abs(q)))
  out[!nq & q < 0] <- low
  out[!nq & q == Inf] <- high
  fin <- !nq & q >= 0 & is.finite(q)
  out[fin & kind %in% "zero"] <- high
  out[fin & kind %in% "inf"] <- low
  for (g in groups) {
    g <- g[fin[g]]
    if (!length(g)) next
    tab <- table_for(g[1L], max(k[g]))
    out[g] <- (if (lower.tail) tab$lower else tab$upper)[k[g] + 1]
  }
  out <- finish_na(out, kind, naval, nq)
  if (log.p) out else exp(out)
}

# Quantile function: the smallest x whose distribution function (as law_p
# computes it) reaches p, with R's fuzz of 64 epsilon against rounding in p.
law_q <- function(p, kind, naval, groups, lower.tail, log.p, table_for) {
  n <- length(p)
  out <- rep(NA_real_, n)
  np <- is.na(p)
  out[np] <- p[np]
  lp <- if (log.p) p else log(pmin(pmax(p, 0), 1))
  bad_p <- !np & (if (log.p) p > 0 else (p < 0 | p > 1))
  kind[bad_p & !is.na(kind)] <- "bad"
  kind[kind %in% "inf"] <- "bad"
  ok <- !np & !bad_p
  lo <- ok & lp == -Inf
  hi <- ok & lp == 0
  out[lo] <- if (lower.tail) 0 else Inf
  out[hi] <- if (lower.tail) Inf else 0
  inner <- ok & !lo & !hi
  out[inner & kind %in% "zero"] <- 0
  fuzz <- 64 * .Machine$double.eps
  target <- if (lower.tail) lp + log1p(-fuzz) else lp + log1p(fuzz)
  for (g in groups) {
    g <- g[inner[g]]
    if (!length(g)) next
    K <- 16
    repeat {
      tab <- table_for(g[1L], K)
      if (lower.tail) {
        cdf <- cummax(tab$lower)
        if (cdf[length(cdf)] >= max(target[g])) {
          out[g] <- findInterval(target[g], cdf, left.open = TRUE)
          break
        }
      } else {
        sf <- -cummin(tab$upper)
        if (-sf[length(sf)] <= min(target[g])) {
          out[g] <- findInterval(-target[g], sf, left.open = TRUE)
          break
        }
      }
      K <- 2 * length(tab$lp)
    }
  }
  finish_na(out, kind, naval, np)
}

# Random generation by inversion of the distribution function.
law_r <- function(n, kind, groups, table_for) {
  u <- stats::runif(n)
  out <- rep(NA_real_, n)
  good <- kind %in% c("law", "zero")
  out[kind %in% "zero"] <- 0
  for (g in groups) {
    g <- g[kind[g] %in% "law"]
    if (!length(g)) next
    target <- log(u[g])
    K <- 16
    repeat {
      tab <- table_for(g[1L], K)
      cdf <- cummax(tab$lower)
      if (cdf[length(cdf)] >= max(target)) break
      K <- 2 * length(tab$lp)
    }
    out[g] <- findInterval(target, cdf, left.open = TRUE)
  }
  if (any(!good))
    warning("NAs produced", call. = FALSE)
  if (all(out[good] <= .Machine$integer.max)) as.integer(out) else out
}

# Number of draws as R's r* functions take it: a count, or the length of a
# vector of length > 1.
draw_count <- function(n) {
  if (length(n) > 1L) return(length(n))
  if (length(n) == 0L || !is.numeric(n) || is.na(n) || n < 0 || n > 4.5e15)
    stop("invalid arguments", call. = FALSE)
  floor(n)
}
