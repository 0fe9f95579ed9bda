# The mass of a count law on 1..k, log P(1 <= X <= k), for the lower tail of
# its zero-truncated (and hurdle) law,
#   P(X <= k | X > 0) = (F(k) - f(0)) / (1 - f(0)).
# F(k) - f(0) = F(k) (1 - f(0) / F(k)) keeps its relative accuracy while
# f(0) is at most half of F(k); beyond, the difference cancels (down to
# nothing where f(0) is all but the whole of F(k)), and the mass on 1..k is
# taken instead
#   - as the sum of the probabilities at 1..k, in log space, from the law's
#     log_pmf_run(K, p) (log P(0..K) for one parameter set, where the law
#     has one) or its log_pmf, for k up to law_zero_sum_max;
#   - else as P(X > 0) - P(X > k) = P(X > 0) (1 - P(X > k) / P(X > 0)),
#     where that ratio is at most 1/2;
#   - else by the quotient form above, which is the best left.
# lt, l0: log F(k) and log f(0); pmf(x, pars), tail(k, lower, pars): the
# law's functions with their logarithms asked for.

law_zero_sum_max <- 1e5

law_zero_log_mass_from1 <- function(law, k, pars, lt, l0, pmf, tail) {
  out <- lt + law_log1mexp(pmin(l0 - lt, 0))
  out[k == 0] <- -Inf
  bad <- which(k >= 1 & l0 - lt > -log(2) & !is.na(lt) & !is.na(l0))
  if (!length(bad)) return(out)
  sub <- function(i) lapply(pars, function(v) v[i])
  sum_at <- bad[k[bad] <= law_zero_sum_max]
  if (length(sum_at))
    out[sum_at] <- by_parameter_set(sub(sum_at), function(g, p) {
      kg <- k[sum_at[g]]
      K <- max(kg)
      lp <- if (!is.null(law$log_pmf_run)) law$log_pmf_run(K, p)
            else pmf(as.double(seq(0, K)), lapply(p, rep, K + 1))
      log_cumsum_exp(lp[-1L])[kg]
    })
  far <- setdiff(bad, sum_at)
  if (length(far)) {
    pf <- sub(far)
    u0 <- tail(rep(0, length(far)), FALSE, pf)
    uk <- tail(k[far], FALSE, pf)
    ok <- !is.na(u0) & !is.na(uk) & uk - u0 <= -log(2)
    out[far[ok]] <- u0[ok] + law_log1mexp(uk[ok] - u0[ok])
  }
  out
}

# The log lower tail of a zero-modified law where it is above 1/2, as
# log(1 - upper): its logarithm is then of the size of the upper tail, which
# the lower tail itself holds only to its own rounding.  lower: the log
# lower tails as formed; lq = log(1 - zi), l0 = log f(0).
law_zero_lower_by_upper <- function(lower, k, pars, lq, l0, truncated, tail) {
  near1 <- which(!is.na(lower) & lower > -log(2))
  if (!length(near1)) return(lower)
  pn <- lapply(pars, function(v) v[near1])
  up <- lq[near1] + tail(k[near1], FALSE, pn)
  if (truncated) up <- up - law_log1mexp(l0[near1])
  ok <- !is.na(up)
  lower[near1[ok]] <- law_log1mexp(pmin(up[ok], 0))
  lower
}
