# Maximum-likelihood fit of the compound Poisson law to a sample of counts;
# the shared fit machinery and methods are in fit.R.

# The recursion is quadratic in the largest count and runs once per likelihood
# evaluation; beyond this an optimisation takes hours.
gpp_fit_max_count <- 1e4

#' @rdname cmp_fit
#' @export
gpp_fit <- function(y) {
  y <- check_counts(y)
  if (max(y) >= gpp_fit_max_count)
    stop(sprintf(paste("counts of %.0f or more are out of reach: each likelihood",
                       "evaluation runs the recursion up to max(y)"),
                 gpp_fit_max_count), call. = FALSE)
  counts <- tabulate(y + 1, nbins = max(y) + 1)
  seen <- which(counts > 0)
  nll <- function(p) {
    lp <- gpp(length(counts), exp(p[1]), exp(p[2]), exp(p[3]))
    v <- -sum(counts[seen] * lp[seen])
    if (is.finite(v)) v else 1e300
  }
  m <- mean(y)
  s2 <- if (length(y) > 1) stats::var(y) else m
  b <- max((s2 / max(m, 1e-3) - 1) / 2, 0.05)
  start <- log(c(max(m, 0.1) / (1 + b), 1, b))
  new_fit("gpp", fit_log_scale(nll, start), c("theta", "a", "b"), y,
          match.call())
}
