# Chi-square goodness of fit of a sample of counts against a law given by its
# probabilities on 0, 1, ...: cells are merged from the right until each
# expects at least 5 draws, the last cell taking the whole upper tail.
gof_pvalue <- function(y, probs) {
  n <- length(y)
  k <- length(probs)
  obs <- tabulate(pmin(y, k - 1) + 1, nbins = k)
  expd <- n * c(probs[-k], 1 - sum(probs[-k]))
  cells <- integer(0); o <- numeric(0); e <- numeric(0)
  acc_o <- 0; acc_e <- 0
  for (i in k:1) {
    acc_o <- acc_o + obs[i]; acc_e <- acc_e + expd[i]
    if (acc_e >= 5) { o <- c(acc_o, o); e <- c(acc_e, e); acc_o <- 0; acc_e <- 0 }
  }
  o[1] <- o[1] + acc_o; e[1] <- e[1] + acc_e
  stats::pchisq(sum((o - e)^2 / e), df = length(o) - 1, lower.tail = FALSE)
}

# Malformed samples for the fits, with a word of the error each must raise.
malformed_counts <- list(list(numeric(0), "empty"), list(c(1, NA), "NA"),
                         list(c(1, NaN), "NA"), list(c(2, -1), "negative"),
                         list(c(1, 2.5), "non-integer"), list(c(1, Inf), "infinite"),
                         list("3", "numeric"), list(list(1, 2), "numeric"))
