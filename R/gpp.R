# The compound Poisson law with zero-truncated negative binomial summands:
# gpp(), the library's log-space recursion, and the law's d/p/q/r functions.
# dgpp and pgpp of the plain law are one pass of the bridge over the engine,
# element by element (gpp_plain); the quantiles, the draws and the
# zero-modified laws go through the shared machinery of law.R with the law
# object below.  The recursion for values up to K takes about K^2 / 2 steps,
# and stops at gpp_recursion_max_count() (limits.R), so the law object's
# tails work on tables, one per distinct parameter set and call, only as long
# as what is asked needs:
#   - a lower tail P(N <= k) is the sum of the table up to k, accurate to its
#     own size; so is the upper tail 1 - P(N <= k) where that sum is at most
#     1/2.  Only an upper tail below 1/2 (or the log of a lower tail above
#     1/2) needs the law beyond k, from a table extended by doubling until
#     the law beyond it is negligible (law_table);
#   - a quantile needs the table up to where the sum reaches the level asked
#     for, unless the level is within 2^-10 of 1, where the complementary
#     tail decides and the table is extended as for a tail;
#   - beyond the recursion's limit, a Chernoff bound on the upper tail from
#     the law's cumulant generating function (the engine's) tells where the
#     distribution function is 1 to double precision, and elsewhere the
#     engine inverts the tail's generating function.

# log(cumsum(exp(lp))) without losing terms far below the largest.
log_cumsum_exp <- function(lp) {
  if (!length(lp)) return(lp)
  if (is.na(max(lp))) return(rep(NaN, length(lp)))
  # the sums relative to the largest term, and the prefix whose sums are
  # too small for that scale afresh relative to its own largest term, a
  # prefix at a time (a loop: a steep law has thousands of such prefixes)
  out <- lp
  end <- length(lp)
  while (end > 0L) {
    seg <- lp[seq_len(end)]
    m <- max(seg)
    if (m == -Inf) break
    cs <- cumsum(exp(seg - m))
    low <- which(cs < 1e-280)
    j <- if (length(low)) max(low) else 0L
    out[(j + 1L):end] <- m + log(cs[(j + 1L):end])
    end <- j
  }
  out
}

# Table of a law on 0..K, K0 <= K <= max_K, from logpmf(K), the
# log-probabilities of 0..K.  The table is doubled (the last step up to
# max_K) until the law beyond it is below 1e-17 of the upper tail at K0 (the
# tail being bounded by the geometric series with the last ratio of
# consecutive terms, or the law's limiting ratio log_ratio_floor when that
# is larger) and until covers(table) holds.  Both tails come from the same
# probabilities: below the median the lower tail is summed and the upper
# tail is its complement, above it the other way round, so that each keeps
# its relative accuracy where it is small.  Returns the log-probabilities lp
# and the log tails lower = P(X <= k), upper = P(X > k); NULL where the
# probabilities are NaN; an error naming the limit where the law beyond
# max_K is not negligible.  log_beyond_bound(K), if given, bounds log P(X > K)
# as well, and the smaller bound is used; start, if given, is the first
# length tried.
law_table <- function(logpmf, K0, log_ratio_floor = -Inf, max_K = gpp_recursion_max_count(),
                      covers = function(tab) TRUE, log_beyond_bound = function(K) 0,
                      start = law_table_start) {
  K <- min(max(as.double(K0), law_table_start, start), max_K)
  repeat {
    lp <- logpmf(K)
    n <- length(lp)
    lr <- max(lp[n] - lp[n - 1L], log_ratio_floor)
    if (lp[n] == -Inf && lp[n - 1L] == -Inf)     # the law has ended
      lr <- -Inf
    if (anyNA(lp) || is.na(lr))
      return(NULL)
    if (lr < 0) {
      log_beyond <- min(lp[n] + lr - log1p(-exp(lr)), log_beyond_bound(K))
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
    if (K >= max_K)
      gpp_limit_error(sprintf("the law has mass beyond %.0f that cannot be neglected", max_K))
    K <- min(2 * K, max_K)
  }
}

# Apply f(idx, pars of the group) to the groups of elements with the same
# parameter set (exact keys, as hexadecimal doubles) and collect the results.
by_parameter_set <- function(pars, f) {
  n <- length(pars[[1L]])
  # one set (the same bits, -0 apart from 0): no key to build
  same <- function(p) isTRUE(all(p == p[1L])) && (p[1L] != 0 || isTRUE(all(1 / p == 1 / p[1L])))
  if (n > 0L && all(vapply(pars, same, NA)))
    return(f(seq_len(n), vapply(pars, function(p) p[1L], 0)))
  key <- do.call(paste, lapply(pars, function(p) sprintf("%a", p)))
  law_check_interrupt()
  out <- numeric(n)
  for (g in split(seq_len(n), factor(key, levels = unique(key)))) {
    out[g] <- f(g, vapply(pars, function(p) p[g[1L]], 0))
    law_check_interrupt()
  }
  out
}

# The table starts where Chernoff's bound first puts the law beyond it
# below 1e-17 of the bound at K0 (found by bisection), so that it is
# seldom doubled.
gpp_table <- function(K0, p, covers = function(tab) TRUE) {
  lim <- gpp_recursion_max_count()
  want <- gpp_tail_bound(K0, p) + log(1e-17)
  lo <- K0
  hi <- lim
  if (isTRUE(gpp_tail_bound(hi, p) < want)) {
    while (hi - lo > 1) {
      mid <- floor((lo + hi) / 2)
      if (isTRUE(gpp_tail_bound(mid, p) < want)) hi <- mid else lo <- mid
    }
  }
  law_table(function(K) gpp_log_table(K, p[1], p[2], p[3]), K0,
            log_ratio_floor = log(p[3]) - log1p(p[3]), covers = covers,
            log_beyond_bound = function(K) gpp_tail_bound(K, p), start = hi)
}

# Chernoff's bound on log P(N > k), the engine's.
gpp_tail_bound <- function(k, p) {
  n <- length(k)
  .Call(E_velmar_gpp_log_tail_bound, as.double(k), rep(p[1], n), rep(p[2], n), rep(p[3], n))
}

# Whether a full table (law_table) can reach a tail of log size log_level
# within the recursion's limit: the law beyond the limit must be below
# 1e-17 of it.
gpp_table_reaches <- function(p, log_level)
  isTRUE(gpp_tail_bound(gpp_recursion_max_count(), p) < log_level + log(1e-17))

gpp_log_table <- function(K, theta, a, b) {
  if (K > gpp_recursion_max_count())
    gpp_limit_error(sprintf("values up to %.0f are out of reach", K))
  gpp(K + 1, theta, a, b)
}

# Log-probabilities at whole x >= 0, row by row, from the engine (the
# recursion at small counts, inversion at the saddlepoint elsewhere; NaN
# where neither is accurate, which law_eval reports); beyond the largest
# count the law is evaluated at, the probability (not its log) is 0 where
# Chernoff's bound puts P(N >= x) below 2^-1075, else NaN.
gpp_log_pmf <- function(x, pars, log) {
  out <- rep(NaN, length(x))
  far <- x > gpp_max_count()
  if (any(far)) {
    for (i in which(far)) {
      p <- c(pars[[1L]][i], pars[[2L]][i], pars[[3L]][i])
      if (!log && isTRUE(gpp_tail_bound(gpp_max_count(), p) < -746)) out[i] <- -Inf
    }
  }
  near <- which(!far)
  if (length(near))
    out[near] <- .Call(E_velmar_gpp_log_prob, as.double(x[near]), as.double(pars[[1L]][near]),
                       as.double(pars[[2L]][near]), as.double(pars[[3L]][near]))
  out
}

# Log tails at whole k >= 0 for one parameter set p (log_p: the caller wants
# the logarithm, which near 0 needs the complementary tail).
gpp_log_tail <- function(k, lower, p, log_p) {
  lim <- gpp_recursion_max_count()
  out <- rep(NaN, length(k))
  far <- which(k > lim)
  if (length(far)) {
    # P(N > k) <= exp(bound): 1 - P(N > k) rounds to 1 below 2^-54, and both
    # P(N > k) and log(1 - P(N > k)) round to 0 below 2^-1075
    bound <- gpp_tail_bound(k[far], p)
    known <- if (lower && !log_p) bound < -40 else if (lower || !log_p) bound < -746
             else bound == -Inf
    known[is.na(known)] <- FALSE
    out[far[known]] <- if (lower) 0 else -Inf
    # the rest by inversion (NaN where it is not accurate, or beyond the
    # largest count, reported by law_eval), made monotone in k against the
    # rounding of each
    rest <- far[!known & k[far] <= gpp_max_count()]
    if (length(rest)) {
      kf <- k[rest]
      v <- .Call(E_velmar_gpp_log_tail, as.double(kf), rep(p[1], length(kf)),
                 rep(p[2], length(kf)), rep(p[3], length(kf)), !lower)
      o <- order(kf)
      v[o] <- if (lower) cummax(v[o]) else cummin(v[o])
      out[rest] <- v
    }
  }
  near <- which(k <= lim)
  if (!length(near)) return(out)
  lp <- gpp_log_table(max(k[near]), p[1], p[2], p[3])
  if (anyNA(lp)) return(out)
  s <- log_cumsum_exp(lp)[k[near] + 1]
  direct <- s <= log(0.5) | (lower & !log_p)
  out[near[direct]] <- if (lower) pmin(s[direct], 0) else log1p(-exp(s[direct]))
  rest <- near[!direct]
  if (length(rest)) {
    kr <- max(k[rest])
    # the upper tail there, from the sums, or where they round to 1 the bound
    lu <- log1p(-exp(min(s[match(kr, k[near])], 0)))
    # NaN sums (a law the table cannot hold): NaN, reported by law_eval
    if (is.na(lu)) return(out)
    if (lu == -Inf) lu <- gpp_tail_bound(kr, p)
    if (!gpp_table_reaches(p, lu))
      gpp_limit_error(sprintf("the upper tail at %.0f needs the law beyond the limit", kr))
    tab <- gpp_table(kr, p)
    if (!is.null(tab))
      out[rest] <- (if (lower) tab$lower else tab$upper)[k[rest] + 1]
  }
  out
}

# A count x with P(N <= x) >= exp(ll) (ll < 0): Cantelli's inequality,
# P(N > mu + t sigma) <= 1 / (1 + t^2), with the law's mean and variance,
# E[N] = theta E[X] and Var N = theta E[X^2], E[X] = a b / (1 - (1 + b)^-a),
# E[X^2] = (a b (1 + b) + a^2 b^2) / (1 - (1 + b)^-a) (b / log(1 + b) and
# b (1 + b) / log(1 + b) at a = 0).
gpp_cantelli_count <- function(p, ll) {
  theta <- p[1]; a <- p[2]; b <- p[3]
  # b r = E[X] (b / log(1 + b) at a = 0), formed as one ratio: 1 / L and
  # b alone overflow and underflow where b is below 1 / .Machine$double.xmax
  L <- log1p(b)
  br <- if (a * L < 1e-300) b / L else a * b / -expm1(-a * L)
  mu <- theta * br
  v <- theta * ((1 + b) * br + a * b * br)
  ceiling(mu + sqrt(v / expm1(-ll)))
}

# Quantiles at log levels lp (lower or upper tail) for one parameter set p.
# Each level is decided by the tail that is small there: a lower tail above
# 1/2 (that is, an upper tail below 1/2) by the upper tails of a full table,
# which reaches until the law beyond it is below 1e-17 of the smallest such
# level; the others by the partial sums of a table doubled until they reach
# the highest level (each accurate to its own size).  Where the law's bulk lies
# beyond the recursion's limit, or a table would have to pass it, the tails
# of pgpp decide (gpp_quantile_far).  So each element's answer is that of
# its own level, whatever the rest of the vector holds.
gpp_quantile <- function(lp, lower, p) {
  pois <- gpp_poisson_quantile(lp, lower, p)
  if (!is.null(pois)) return(pois)
  if (gpp_far_law(p)) return(gpp_quantile_far(lp, lower, p))
  lu <- if (lower) law_log1mexp(lp) else lp     # the level as P(N > x) <= e^lu
  ll <- if (lower) lp else law_log1mexp(lp)     # and as P(N <= x) >= e^ll
  out <- rep(NaN, length(lp))
  high <- ll > log(0.5)
  for (h in c(TRUE, FALSE)) {
    i <- which(high == h)
    if (!length(i)) next
    out[i] <- tryCatch(if (h) gpp_quantile_upper(lu[i], p) else gpp_quantile_sums(ll[i], p),
                       gpp_limit_error = function(e) gpp_quantile_far(lp[i], lower, p))
  }
  out
}

# The smallest x with log P(N > x) <= lu from a full table.
gpp_quantile_upper <- function(lu, p) {
  want <- min(lu) + log(1e-17)
  if (!gpp_table_reaches(p, min(lu)))
    gpp_limit_error(sprintf("the upper tail %.17g needs the law beyond the limit", exp(min(lu))))
  tab <- gpp_table(0, p, function(tab) tab$upper[length(tab$upper)] <= want)
  if (is.null(tab)) return(rep(NaN, length(lu)))
  findInterval(-lu, -cummin(tab$upper), left.open = TRUE)
}

# The smallest x with log P(N <= x) >= ll from the partial sums of a table.
gpp_quantile_sums <- function(ll, p) {
  need <- max(ll)
  # doubled from the start, but never past a length that holds the level
  lim <- gpp_recursion_max_count()
  reach <- gpp_cantelli_count(p, need)
  top <- if (is.finite(reach) && reach >= law_table_start) min(reach, lim) else lim
  K <- min(law_table_start, lim)
  repeat {
    lpm <- gpp_log_table(K, p[1], p[2], p[3])
    if (anyNA(lpm)) return(rep(NaN, length(ll)))
    s <- cummax(log_cumsum_exp(lpm))
    if (s[K + 1] >= need) break
    if (K >= lim)
      gpp_limit_error(sprintf("the quantile at level %.17g is beyond %.0f", exp(need), lim))
    K <- if (K >= top) lim else min(2 * K, top)
  }
  findInterval(ll, s, left.open = TRUE)
}

# Whether the law's bulk reaches beyond the recursion's limit (its mean
# less than 4 standard deviations short of it), so that its quantiles are
# found from the tails by inversion; elsewhere they are, too, where the
# table would have to pass the limit.
# The law's mean theta E[X].
gpp_mean_of <- function(p) {
  L <- log1p(p[3])
  p[1] * (if (p[2] * L < 1e-300) p[3] / L else p[2] * p[3] / -expm1(-p[2] * L))
}

gpp_far_law <- function(p) {
  theta <- p[1]; a <- p[2]; b <- p[3]
  # b r = E[X] (b / log(1 + b) at a = 0), formed as one ratio: 1 / L and
  # b alone overflow and underflow where b is below 1 / .Machine$double.xmax
  L <- log1p(b)
  br <- if (a * L < 1e-300) b / L else a * b / -expm1(-a * L)
  mu <- theta * br
  v <- theta * ((1 + b) * br + a * b * br)
  isTRUE(mu + 4 * sqrt(v) > gpp_recursion_max_count())
}

# Where the summands are 1 but for a chance too small to move any level: N
# is the number of summands, Poisson(theta), but on an event of probability
# at most theta P(X >= 2) (each summand is at least 1).  With q = b / (1 + b),
# P(X >= 2) / P(X = 1) = sum_{k >= 2} (a + 1)...(a + k - 1) / k! q^(k - 1)
# <= (a + 1) q where q (a + 2) <= 1/2 (the terms fall at least by half), so
# that theta (a + 1) q bounds the distance between the two laws.  Where it is
# below 2^-60 of every level and of its complement, qpois's quantiles are
# the law's; NULL otherwise.
gpp_poisson_quantile <- function(lp, lower, p) {
  q <- p[3] / (1 + p[3])
  if (!(q * (p[2] + 2) <= 0.5)) return(NULL)
  tv <- p[1] * (p[2] + 1) * q
  small <- pmin(lp, law_log1mexp(lp))
  if (!all(is.finite(small)) || !all(log(tv) < small - 60 * log(2))) return(NULL)
  stats::qpois(lp, p[1], lower.tail = lower, log.p = TRUE)
}

# Quantiles from the tails of pgpp (log_distribution_at, the engine's): the
# smallest x with log P(N <= x) >= lp (lower) or log P(N > x) <= lp, by
# bisection on the whole numbers between -1 and a count that holds the
# level (Cantelli's, or where Chernoff's bound meets the level), all levels
# at once.  Where the log of the tail asked for is NaN, it is taken from
# its complement, or from either tail as a probability (which is known to
# round to 0 or 1 farther out than its log); NaN where none is known.
gpp_quantile_far <- function(lp, lower, p) {
  n <- length(lp)
  lo <- rep(-1, n)
  lu <- if (lower) law_log1mexp(lp) else lp
  ll <- if (lower) lp else law_log1mexp(lp)
  hi <- vapply(seq_len(n), function(i) {
    x <- max(1, gpp_cantelli_count(p, log(0.5)))
    top <- min(gpp_cantelli_count(p, ll[i]), gpp_max_count())
    while (x < top && !isTRUE(gpp_tail_bound(x, p) <= lu[i])) x <- min(2 * x, top)
    x
  }, 0)
  tails <- function(x, low, lg) .Call(E_velmar_gpp_distribution, as.double(x), p[1], p[2],
                                      p[3], low, lg, 1)[[1L]]
  tail_at <- function(x) {
    v <- tails(x, lower, TRUE)
    na <- which(is.na(v))
    if (length(na)) v[na] <- law_log1mexp(pmin(tails(x[na], !lower, TRUE), 0))
    na <- which(is.na(v))
    if (length(na)) v[na] <- log(tails(x[na], lower, FALSE))
    na <- which(is.na(v))
    if (length(na)) v[na] <- log1p(-tails(x[na], !lower, FALSE))
    v
  }
  # a level the law reaches only beyond the largest count it is evaluated
  # at: no double count would be exact there
  top <- gpp_max_count()
  tb <- gpp_tail_bound(top, p)
  beyond <- hi >= top & !is.na(tb) & tb > lu
  if (any(beyond) && gpp_mean_of(p) < top)
    stop(sprintf(paste("the quantile cannot be located: Chernoff's bound on the compound law's",
                       "upper tail does not fall below the level before %.0f, the largest count",
                       "it is evaluated at, though its mean theta E[X] is %.4g (theta = %.4g,",
                       "a = %.4g, b = %.4g)"),
                 top, gpp_mean_of(p), p[1], p[2], p[3]), call. = FALSE)
  if (any(beyond))
    stop(sprintf(paste("the quantile lies beyond %.0f, the largest count the compound law is",
                       "evaluated at: its mean theta E[X] is %.4g (theta = %.4g, a = %.4g,",
                       "b = %.4g)"),
                 top, gpp_mean_of(p), p[1], p[2], p[3]), call. = FALSE)
  bad <- rep(FALSE, n)
  repeat {
    open <- which(hi - lo > 1 & !bad)
    if (!length(open)) break
    mid <- floor((lo[open] + hi[open]) / 2)
    tl <- tail_at(mid)
    bad[open[is.na(tl)]] <- TRUE
    ok <- if (lower) tl >= lp[open] else tl <= lp[open]
    ok[is.na(ok)] <- FALSE
    hi[open[ok]] <- mid[ok]
    lo[open[!ok]] <- mid[!ok]
  }
  out <- hi
  out[bad] <- NaN
  out
}

# The plain law's d and p in one threaded pass of the bridge, which reads
# double, integer and logical arguments as they are, recycles them by index,
# asks the engine for each parameter set's kind and follows the machinery's
# conventions (law.R) element by element; R checks the types and raises the
# warnings the pass reports, in law.R's order.  flags: log, or lower.tail
# and log.p, read by law_flag before the arguments are checked.
gpp_plain <- function(routine, x, what, theta, a, b, flags, threads) {
  force(flags)
  threads <- check_threads(threads)
  check_law_arg(x, what)
  check_law_arg(theta, "theta")
  check_law_arg(a, "a")
  check_law_arg(b, "b")
  r <- if (length(flags) == 1L) .Call(routine, x, theta, a, b, flags[[1L]], threads)
       else .Call(routine, x, theta, a, b, flags[[1L]], flags[[2L]], threads)
  for (v in r[[2L]]) warning(sprintf("non-integer x = %f", v), call. = FALSE)
  if (r[[3L]] > 0)
    warning(sprintf(paste("the %s law could not be evaluated to full accuracy",
                          "at %.0f of its arguments: NaN returned"),
                    gpp_law$name, r[[3L]]), call. = FALSE)
  if (r[[4L]])
    warning("NaNs produced", call. = FALSE)
  r[[1L]]
}

gpp_law <- list(
  name = "compound Poisson",
  pars = c("theta", "a", "b"),
  # the engine's kind of each parameter set (a factor) as the machinery's codes
  kind = function(p) {
    k <- .Call(E_velmar_gpp_kind, as.double(p[[1L]]), as.double(p[[2L]]), as.double(p[[3L]]))
    code <- c(missing = NA_integer_, invalid = law_invalid, point0 = law_at_zero,
              infinite = law_at_inf, regular = law_regular)
    unname(code[levels(k)])[unclass(k)]
  },
  log_pmf = function(x, pars, log) gpp_log_pmf(x, pars, log),
  # log P(0..K) for one parameter set, by the recursion
  log_pmf_run = function(K, p) gpp_log_table(K, p[1], p[2], p[3]),
  log_tail = function(k, lower, pars, log_p) by_parameter_set(pars, function(g, p)
    gpp_log_tail(k[g], lower, p, log_p)),
  quantile = function(log_p, lower, pars) by_parameter_set(pars, function(g, p)
    gpp_quantile(log_p[g], lower, p))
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
#' \code{dgpp} evaluates each probability by itself, at any count up to
#' \eqn{2^{53}}: by the recursion below 64 (at \eqn{\theta \le 100}{theta <= 100}),
#' elsewhere by inversion of the law's generating function at the saddlepoint
#' (the trapezoidal rule on the tilted integrand, with a bound on its error),
#' and where that integrand does not concentrate (few summands of a large
#' scale) by the law's expansion as a Poisson mixture of negative binomial
#' laws; each is accurate to about \eqn{10^{-11}}{1e-11} relative.  Last, the
#' mixture sum is run at up to \eqn{c = 2.5 \times 10^7}{c = 2.5e7} mean
#' summands (\eqn{c} below), as at a vanishing shape.  Where none of them
#' reaches that accuracy the value is \code{NaN} with a warning.
#'
#' \code{pgpp} evaluates each tail by itself as well.  At \eqn{a = 0} the
#' tails are the negative binomial law's own, from the continued fraction of
#' the incomplete beta function (below).  At 0 the tails are
#' \eqn{e^{-\theta}}{exp(-theta)} and its complement; below 64 (at
#' \eqn{\theta \le 100}{theta <= 100}) the lower tail sums the recursion's
#' probabilities, and the upper tail is its complement where the lower is at
#' most 1/2; elsewhere Chernoff's bounds on either tail show where the
#' distribution function is 1 or 0 to double precision, and otherwise the tail's
#' generating function is inverted at a saddlepoint on the tail's own side of
#' the mean, the other tail being the complement.  Where that integrand does
#' not concentrate (few summands of a large scale) each tail is the Poisson
#' mixture of negative binomial tails,
#' \eqn{P(N > q) = \sum_j e^{-c} c^j / j!\, P(X_j > q)}{P(N > q) = sum_j exp(-c) c^j / j! P(X_j > q)}
#' with \eqn{X_j}{X_j} negative binomial of size \eqn{j a} and
#' \eqn{c = \theta / (1 - (1 + b)^{-a})}{c = theta / (1 - (1 + b)^-a)} (at
#' \eqn{a = 0} the one negative binomial law), a sum of positive terms whose
#' tails come from the continued fraction of the incomplete beta function
#' (its even part, with the terms that cancel near \eqn{b \to 0}{b -> 0} and
#' \eqn{b \to \infty}{b -> Inf} formed from \eqn{1/(1 + b)} and
#' \eqn{b/(1 + b)} each; a tail below \eqn{10^{-4}}{1e-4} from its own
#' fraction, the other being its complement); it serves up to
#' \eqn{c = 10^4}{c = 1e4}, and at any \eqn{c} for a lower tail that
#' Chernoff's bound puts below \eqn{10^{-300}}{1e-300}, whose terms fall from
#' the first few summands on.  Each tail is accurate to about
#' \eqn{10^{-10}}{1e-10} of itself; where no method reaches that (a mixture
#' beyond \eqn{c = 10^4}{c = 1e4}, as at a vanishing shape with small
#' \eqn{\theta}{theta}, or a negative binomial tail below \eqn{10^{-4}}{1e-4}
#' whose own fraction fails), an upper tail past the median
#' at counts up to 4096 is the recursion's own sum beyond the count (at
#' \eqn{\theta q \le 10^7}{theta q <= 1e7}); and where that fails too but the
#' bounds put a tail below \eqn{10^{-300}}{1e-300}, the plain limits are
#' returned (that tail 0, the other 1 and its logarithm 0).  Elsewhere the value
#' is \code{NaN} with a warning.  \code{qgpp} returns the smallest
#' \eqn{x} with \eqn{P(N \le x) \ge p}{P(N <= x) >= p} (with the fuzz of
#' \code{\link{qpois}}), and \code{rgpp} draws by inversion of the distribution
#' function.  Their tables up to \eqn{x} cost about \eqn{x^2/2} steps of the
#' recursion, which is run up to \eqn{x = 10^5}{x = 1e5} at most: each builds
#' its table only as far as it needs (a quantile the law up to where the level
#' is reached, a level above the median the upper tails of a table that
#' reaches past it, so that each level is decided by its own small tail,
#' whatever the rest of the vector holds); where the law's bulk lies beyond
#' that limit, or a table would pass it, quantiles (and so draws) come from
#' \code{pgpp}'s tails by bisection on the count; what else needs the law
#' beyond it is refused with an error naming it.  The zero-modified laws
#' (\code{zi}, \code{truncated}) take the tails from such tables too; the lower
#' tail of the zero-truncated law, \eqn{P(1 \le N \le q) / (1 - P(N = 0))}{P(1 <= N <= q) / (1 - P(N = 0))},
#' takes the mass on \eqn{1, \dots, q}{1, ..., q} as the sum of its
#' probabilities where \eqn{P(N = 0)}{P(N = 0)} is more than half of
#' \eqn{P(N \le q)}{P(N <= q)}, and a lower tail above 1/2 is the complement
#' of the upper, so that neither loses its digits to cancellation.
#'
#' Where \code{pgpp} is asked many counts of one parameter set (a table of
#' the distribution function, \code{pgpp(0:(n - 1), theta, a, b)}) and one
#' table of the recursion up to the largest costs less than the counts one
#' by one (at most \eqn{2^{13}}{2^13} counts, \eqn{\theta q \le 10^7}{theta q <= 1e7}),
#' the tails come from that table: the lower tail the running sum of its
#' probabilities, the upper tail past the median the sum beyond the count
#' added to the upper tail at the largest count, both sums of positive
#' terms.  These agree with the tails of single counts to the accuracy above,
#' not bit for bit.
#'
#' \code{dgpp} and \code{pgpp} recycle their arguments and evaluate every
#' element in one pass of the package's compiled code, shared over
#' \code{threads} threads in fixed blocks: the results are the same bits for
#' any number of threads.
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
#' @param zi,truncated a zero-inflation (or hurdle) probability and a
#'   zero-truncation switch, as for \code{\link{dcmp}}: the laws of
#'   \code{\link{gpp_glm}}'s \code{zi} and \code{hurdle} models.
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
dgpp <- function(x, theta, a, b, log = FALSE, zi = 0, truncated = FALSE,
                 threads = getOption("velmar.threads", 1L)) {
  z <- law_with_zero(gpp_law, list(theta, a, b), zi, truncated)
  out <- if (length(z$pars) == 3L)
    gpp_plain(E_velmar_gpp_density, x, "x", theta, a, b, list(law_flag(log)), threads)
  else law_d(z$law, x, z$pars, log)
  law_keep_attributes(out, x)
}

#' @rdname dgpp
#' @export
pgpp <- function(q, theta, a, b, lower.tail = TRUE, log.p = FALSE, zi = 0, truncated = FALSE,
                 threads = getOption("velmar.threads", 1L)) {
  z <- law_with_zero(gpp_law, list(theta, a, b), zi, truncated)
  if (length(z$pars) == 3L)
    gpp_plain(E_velmar_gpp_distribution, q, "q", theta, a, b,
              list(law_flag(lower.tail), law_flag(log.p)), threads)
  else law_p(z$law, q, z$pars, lower.tail, log.p)
}

#' @rdname dgpp
#' @export
qgpp <- function(p, theta, a, b, lower.tail = TRUE, log.p = FALSE, zi = 0, truncated = FALSE) {
  z <- law_with_zero(gpp_law, list(theta, a, b), zi, truncated)
  law_q(z$law, p, z$pars, lower.tail, log.p)
}

#' @rdname dgpp
#' @export
rgpp <- function(n, theta, a, b, zi = 0, truncated = FALSE) {
  z <- law_with_zero(gpp_law, list(theta, a, b), zi, truncated)
  law_r(z$law, n, z$pars)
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
#' evaluated in log space, which takes about \eqn{n^2/2} steps: \code{n} is at
#' most \eqn{10^5 + 1}{1e5 + 1} (the values up to \eqn{P(N = 10^5)}{P(N = 1e5)}),
#' and larger \code{n} is refused with an error naming that limit.  The
#' computation can be interrupted, and gives the same values, bit for bit, as
#' the library routine \code{gpp} of \code{velmar.so}.  The summand
#' probability \eqn{f_1} is formed in logs where \eqn{(1 + b)^a}{(1 + b)^a}
#' overflows, and as its logarithmic limit \eqn{q / \log(1 + b)}{q / log(1 + b)}
#' where \eqn{q a} is below the smallest normal double.
#'
#' Parameters are not checked beyond their type (a single number, or \code{NA}):
#' values outside the domain give whatever the recursion gives, and \code{NA} or
#' \code{NaN} give \code{NA} or \code{NaN}.  In particular \eqn{\theta = 0}{theta = 0}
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
  theta <- check_scalar(na_as_double(theta), "theta")
  a <- check_scalar(na_as_double(a), "a")
  b <- check_scalar(na_as_double(b), "b")
  if (n > gpp_recursion_max_count() + 1)
    gpp_limit_error(sprintf("'n' = %.0f asks for P(N = %.0f)", n, n - 1))
  # the library's recursion, run by the bridge in blocks with a check for a
  # user interrupt between them; the same bits as the library's gpp
  .Call(E_velmar_gpp_log_probs, as.double(n), theta, a, b)
}
