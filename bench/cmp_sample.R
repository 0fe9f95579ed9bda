# Random draws and quantiles of the Conway-Maxwell-Poisson law in time, and
# the draws' law:
#
#   Rscript bench/cmp_sample.R OUTDIR [N]
#
# writes OUTDIR/cmp_sample.md.  Three measurements, in six regimes (small
# means, nu = 1, large means over- and under-dispersed, a near point mass,
# and near-geometric laws with lambda just below 1):
#   1. rcmp on N draws (default 1e7) with distinct (lambda, nu) pairs, the
#      means spread by 1% about the regime's mean (lambda from the mean's
#      expansion, lambda = (m + (nu - 1) / (2 nu))^nu), against rpois on the
#      same means; medians of bench::mark.  Target: within 3 times rpois.
#   2. A chi-square test of 1e6 draws at the regime's central pair against
#      dcmp (cells pooled from the right to at least 5 expected draws).
#   3. qcmp per value, on 1000 p uniform in (0, 1), with 1000 distinct pairs
#      (log Z once per pair) and at one pair.  Target: at most 10 µs a value.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
n_draws <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e7
# the chi-square sample: 1e6 draws, or N where it is smaller
n_gof <- min(1e6, n_draws)
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
# one thread, as the peers beside it run
options(velmar.threads = 1L)

med <- function(b) as.numeric(stats::median(b$time[[1]]))
timed <- function(expr, min_iterations = 3) {
  e <- substitute(expr)
  med(eval(bquote(bench::mark(.(e), min_iterations = .(min_iterations),
                              check = FALSE, filter_gc = FALSE)), parent.frame()))
}
fmt_t <- function(s) {
  if (is.na(s)) "–" else if (s < 1e-6) sprintf("%.0f ns", s * 1e9)
  else if (s < 1e-3) sprintf("%.1f µs", s * 1e6)
  else if (s < 1) sprintf("%.2f ms", s * 1e3) else sprintf("%.2f s", s)
}
ok <- function(x) if (isTRUE(x)) "yes" else "**no**"

# Chi-square goodness of fit of counts y against probabilities on 0..k-1,
# the last cell taking the whole upper tail.
gof <- function(y, probs) {
  k <- length(probs)
  obs <- tabulate(pmin(y, k - 1) + 1, nbins = k)
  expd <- length(y) * c(probs[-k], 1 - sum(probs[-k]))
  o <- e <- numeric(0); ao <- ae <- 0
  for (i in k:1) {
    ao <- ao + obs[i]; ae <- ae + expd[i]
    if (ae >= 5) { o <- c(ao, o); e <- c(ae, e); ao <- ae <- 0 }
  }
  o[1] <- o[1] + ao; e[1] <- e[1] + ae
  c(stat = sum((o - e)^2 / e), df = length(o) - 1,
    p = stats::pchisq(sum((o - e)^2 / e), length(o) - 1, lower.tail = FALSE))
}

# Each regime: its name, the central pair, and the distinct pairs with the
# means rpois is given for them.
lambda_for <- function(m, nu) (m + (nu - 1) / (2 * nu))^nu
regimes <- list(
  list(name = "mean 2, nu 0.5..2", nu = function(n) stats::runif(n, 0.5, 2), mean = 2),
  list(name = "mean 2, nu 1 (Poisson)", nu = function(n) rep(1, n), mean = 2),
  list(name = "mean 1e3, nu 0.5", nu = function(n) rep(0.5, n), mean = 1e3),
  list(name = "mean 1e4, nu 0.05", nu = function(n) rep(0.05, n), mean = 1e4),
  list(name = "mean 3, nu 50 (near a point mass)", nu = function(n) rep(50, n), mean = 3),
  list(name = "lambda 0.999, nu 1e-6 (near-geometric)", nu = function(n) rep(1e-6, n),
       lambda = 0.999))

set.seed(20261225)
rows <- list()
for (r in regimes) {
  n <- n_draws
  nu <- r$nu(n)
  if (is.null(r$lambda)) {
    m <- r$mean * stats::runif(n, 0.99, 1.01)
    lambda <- lambda_for(m, nu)
    lambda0 <- lambda_for(r$mean, nu[1])
  } else {
    lambda <- r$lambda * stats::runif(n, 1 - 1e-6, 1 + 1e-6)
    lambda0 <- r$lambda
    m <- rep(cmp_mean(lambda0, nu[1]), n)
  }
  nu0 <- if (r$name == "mean 2, nu 0.5..2") 1.3 else nu[1]
  if (r$name == "mean 2, nu 0.5..2") lambda0 <- lambda_for(2, nu0)
  t_rpois <- timed(stats::rpois(n, m))
  t_rcmp <- timed(rcmp(n, lambda, nu))
  y <- rcmp(n_gof, lambda0, nu0)
  top <- max(y) + 100
  g <- gof(y, dcmp(0:top, lambda0, nu0))
  p <- stats::runif(1000)
  idx <- seq_len(1000)
  t_q_distinct <- timed(qcmp(p, lambda[idx], nu[idx]), 1) / 1000
  t_q_one <- timed(qcmp(p, lambda0, nu0), 1) / 1000
  rows[[r$name]] <- list(name = r$name, t_rpois = t_rpois, t_rcmp = t_rcmp,
                         ratio = t_rcmp / t_rpois, g = g, lambda0 = lambda0, nu0 = nu0,
                         q_distinct = t_q_distinct, q_one = t_q_one)
  cat(sprintf("%s: rpois %s, rcmp %s (ratio %.2f); chi-square %.1f on %d df, p = %.3g; qcmp %s a value (distinct pairs), %s (one pair)\n",
              r$name, fmt_t(t_rpois), fmt_t(t_rcmp), t_rcmp / t_rpois, g[["stat"]],
              as.integer(g[["df"]]), g[["p"]], fmt_t(t_q_distinct), fmt_t(t_q_one)))
}

cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) NA)
lines <- c(
  "## Conway-Maxwell-Poisson random draws and quantiles",
  "",
  sprintf(paste("`bench/cmp_sample.R`.  `rcmp` on %s draws with distinct (lambda, nu)",
                "pairs in one call, the means spread by 1%% about the regime's mean,",
                "beside `rpois` on the same means; medians of `bench::mark`, on one thread.  Each",
                "regime's draws are tested against `dcmp` (chi-square, %s draws at",
                "its central pair).  `qcmp` per value on 1000 uniform p, with 1000",
                "distinct pairs and at one pair.  Targets: `rcmp` within 3 times",
                "`rpois`; `qcmp` at most 10 µs a value."), format(n_draws, big.mark = ","),
          format(n_gof, big.mark = ",")),
  "",
  "| regime | rpois | rcmp | ratio | within 3x | chi-square (df) | p | qcmp, distinct pairs | qcmp, one pair | within 10 µs |",
  "|---|---:|---:|---:|---|---:|---:|---:|---:|---|")
for (r in rows)
  lines <- c(lines, sprintf("| %s | %s | %s | %.2f | %s | %.1f (%d) | %.3g | %s | %s | %s |",
    r$name, fmt_t(r$t_rpois), fmt_t(r$t_rcmp), r$ratio, ok(r$ratio <= 3),
    r$g[["stat"]], as.integer(r$g[["df"]]), r$g[["p"]], fmt_t(r$q_distinct),
    fmt_t(r$q_one), ok(max(r$q_distinct, r$q_one) <= 1e-5)))
lines <- c(lines, "",
  sprintf("Measured %s on %s (%s, R %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, R.version$platform, getRversion()),
  "")
writeLines(lines, file.path(outdir, "cmp_sample.md"), useBytes = TRUE)
cat(lines, sep = "\n")
