# Quantiles of wide laws (standard deviations of some hundreds and more),
# which the quantile search settles from Euler-Maclaurin sums of both tails
# and the exact tails where a decision is close: the answers against a
# search on the cumulative sums of dcmp over the whole support and against
# pcmp's decisions next to them, and against a 120-bit sum of the series.

lambda_for <- function(m, nu) (m + (nu - 1) / (2 * nu))^nu

test_that("qcmp of wide laws is the exact search on pcmp, at random p and at p = pcmp(k)", {
  cases <- list(
    list(lambda = lambda_for(1e4, 0.05), nu = 0.05, top = 14000),   # over-dispersed, sd 450
    list(lambda = lambda_for(3e3, 0.2), nu = 0.2, top = 5000),      # sd 120
    list(lambda = 0.999, nu = 1e-6, top = 60000),                   # near-geometric, sd 1000
    list(lambda = 0.9995, nu = 1e-4, top = 60000),                  # geometric with a slow fall
    list(lambda = 1.2, nu = 0.02, top = 30000))                     # mode 9, sd about 2000
  set.seed(20261225)
  for (cs in cases) {
    info <- sprintf("lambda %g, nu %g", cs$lambda, cs$nu)
    d <- dcmp(0:cs$top, cs$lambda, cs$nu)
    # the grid holds the law
    expect_lt(abs(sum(d) - 1), 1e-11, label = info)
    f_lo <- cumsum(d)
    f_up <- pmax(rev(cumsum(rev(d)))[-1], 0)
    p <- c(stats::runif(100), 1e-6, 1e-3, 0.999, 1 - 1e-6)
    for (lower in c(TRUE, FALSE)) {
      q <- qcmp(p, cs$lambda, cs$nu, lower.tail = lower)
      # the search on the cumulative sums of dcmp ...
      want <- vapply(p, function(pi)
        (if (lower) which(f_lo >= pi) else which(c(f_up, 0) <= pi))[1] - 1, 0)
      expect_identical(q, want, label = paste(info, "lower", lower))
      # ... and the decision of pcmp on either side of each answer
      at <- pcmp(q, cs$lambda, cs$nu, lower.tail = lower)
      below <- pcmp(q - 1, cs$lambda, cs$nu, lower.tail = lower)
      if (lower)
        expect_true(all(at >= p & (q == 0 | below < p)), label = info)
      else
        expect_true(all(at <= p & (q == 0 | below > p)), label = info)
      # a p at the distribution function itself: the decision at a
      # threshold, which the exact tails make
      k <- as.double(unique(round(stats::quantile(q, c(0.1, 0.5, 0.9)))))
      expect_identical(qcmp(pcmp(k, cs$lambda, cs$nu, lower.tail = lower), cs$lambda, cs$nu,
                            lower.tail = lower), k, label = paste(info, "at pcmp, lower", lower))
    }
    # distinct pairs in one call: each value its own pair's answer
    lam <- cs$lambda * (1 + 1e-7 * (seq_len(20) - 10))
    pp <- stats::runif(20)
    expect_identical(qcmp(pp, lam, cs$nu),
                     vapply(seq_len(20), function(i) qcmp(pp[i], lam[i], cs$nu), 0), label = info)
  }
})

test_that("qcmp of a wide law against the quantiles of a 160-bit sum of its series", {
  skip_if_not_installed("Rmpfr")
  lambda <- 0.999; nu <- 1e-6; jmax <- 45000
  prec <- 120
  j <- Rmpfr::mpfr(0:jmax, prec)
  lt <- j * log(Rmpfr::mpfr(lambda, prec)) - nu * Rmpfr::mpfr(lgamma(0:jmax + 1), prec)
  w <- exp(lt - max(lt))
  cum <- as.numeric(cumsum(w) / sum(w))
  p <- c(0.01, 0.2, 0.5, 0.8, 0.99)
  want <- vapply(p, function(pi) which(cum >= pi)[1] - 1, 0)
  expect_identical(qcmp(p, lambda, nu), want)
})
