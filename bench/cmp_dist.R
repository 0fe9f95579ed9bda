# The Conway-Maxwell-Poisson distribution functions and fit in time:
#
#   Rscript bench/cmp_dist.R OUTDIR
#
# writes OUTDIR/cmp_dist.md.  Two measurements:
#   1. dcmp on 1e5 distinct (lambda, nu) pairs, means uniform on 2..20 and nu
#      uniform on 0.5..2 (lambda set from the mean by the engine), against
#      dpois on the same counts with the same means, in one run each, medians
#      of bench::mark; also pcmp, qcmp and rcmp on the same pairs.  Target:
#      dcmp within 5 times dpois.
#   2. cmp_fit on real data sets against the fit it replaced (optim on the
#      library's log Z, Nelder-Mead then BFGS with a finite-difference
#      Hessian), read from the package's history at the commit named below and
#      run in a namespace of its own over the installed package; both times
#      are medians of bench::mark, with the log-likelihood each reaches at its
#      estimates (the new fit's, exact) and their difference, also on three
#      simulated samples where the previous fit stopped short of the optimum
#      (seeds 2, 3, 4).  Target: no slower than the previous fit.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
# one thread, as the peers beside it run
options(velmar.threads = 1L)

# The last commit with the optim-based cmp_fit in R/fit.R.
previous_commit <- "81e5430"

med <- function(b) as.numeric(stats::median(b$time[[1]]))
timed <- function(expr, min_iterations = 5) {
  e <- substitute(expr)
  med(eval(bquote(bench::mark(.(e), min_iterations = .(min_iterations),
                              check = FALSE, filter_gc = FALSE)), parent.frame()))
}
fmt_t <- function(s) {
  if (is.na(s)) "–" else if (s < 1e-3) sprintf("%.0f µs", s * 1e6)
  else if (s < 1) sprintf("%.2f ms", s * 1e3) else sprintf("%.2f s", s)
}
ok <- function(x) if (isTRUE(x)) "yes" else "**no**"

## 1. dcmp against dpois ----------------------------------------------------

set.seed(20261222)
n <- 1e5
mu <- stats::runif(n, 2, 20)
nu <- stats::runif(n, 0.5, 2)
lambda <- exp(.Call(velmar:::E_velmar_cmp_log_lambda_for_mean, mu, nu))
x <- as.double(stats::rpois(n, mu))
p <- stats::runif(n)
t_dpois <- timed(stats::dpois(x, mu))
t_dcmp <- timed(dcmp(x, lambda, nu))
t_ppois <- timed(stats::ppois(x, mu))
t_pcmp <- timed(pcmp(x, lambda, nu), 3)
t_qpois <- timed(stats::qpois(p, mu))
t_qcmp <- timed(qcmp(p, lambda, nu), 3)
t_rpois <- timed(stats::rpois(n, mu))
t_rcmp <- timed(rcmp(n, lambda, nu), 3)
dist_rows <- list(
  list("density", "dpois", t_dpois, "dcmp", t_dcmp, 5),
  list("distribution function", "ppois", t_ppois, "pcmp", t_pcmp, NA),
  list("quantile", "qpois", t_qpois, "qcmp", t_qcmp, NA),
  list("random generation", "rpois", t_rpois, "rcmp", t_rcmp, NA))
for (r in dist_rows)
  cat(sprintf("%s: %s %s, %s %s, ratio %.1f\n", r[[1]], r[[2]], fmt_t(r[[3]]),
              r[[4]], fmt_t(r[[5]]), r[[5]] / r[[3]]))

## 2. cmp_fit against the previous fit --------------------------------------

previous_fit <- local({
  src <- tryCatch(suppressWarnings(system2("git", c("show", paste0(previous_commit, ":R/fit.R")),
                                           stdout = TRUE, stderr = FALSE)),
                  error = function(e) character(0))
  if (!length(src) || !is.null(attr(src, "status"))) NULL else {
    env <- new.env(parent = asNamespace("velmar"))
    eval(parse(text = src), envir = env)
    env$cmp_fit
  }
})

data_sets <- list(
  "MASS::quine$Days" = function() MASS::quine$Days,
  "discoveries" = function() as.numeric(datasets::discoveries),
  "MASS::epil$y" = function() MASS::epil$y,
  "InsectSprays$count" = function() datasets::InsectSprays$count,
  "warpbreaks$breaks" = function() datasets::warpbreaks$breaks,
  "MASS::Insurance$Claims" = function() MASS::Insurance$Claims,
  "simulated: mean 2000, nu 10, n 1e4" = function() { set.seed(2); rcmp(1e4, 2000.45^10, 10) },
  "simulated: mean 2e4, nu 10, n 1e4" = function() { set.seed(3); rcmp(1e4, 20000.45^10, 10) },
  "simulated: mean 2000, variance 1000 mean, n 1000" = function() {
    set.seed(4); stats::rnbinom(1000, mu = 2000, size = 2000 / 999) })
have_mass <- requireNamespace("MASS", quietly = TRUE)

exact_loglik <- function(y, cf) sum(dcmp(y, cf[["lambda"]], cf[["nu"]], log = TRUE))
fit_rows <- list()
for (nm in names(data_sets)) {
  if (!have_mass && startsWith(nm, "MASS::")) next
  y <- data_sets[[nm]]()
  new <- suppressWarnings(cmp_fit(y))
  t_new <- timed(suppressWarnings(cmp_fit(y)), 10)
  old <- if (!is.null(previous_fit)) suppressWarnings(previous_fit(y))
  t_old <- if (!is.null(previous_fit)) timed(suppressWarnings(previous_fit(y)), 10) else NA
  ll_old <- if (!is.null(old)) exact_loglik(y, coef(old)) else NA
  fit_rows[[nm]] <- list(set = nm, n = length(y), new = new, t_new = t_new,
                         t_old = t_old, ll_new = new$loglik, ll_old = ll_old,
                         old = old)
  cat(sprintf("%s: cmp_fit %s, previous %s, logLik %.4f (previous at its estimates %.4f)\n",
              nm, fmt_t(t_new), fmt_t(t_old), new$loglik, ll_old))
}

## report --------------------------------------------------------------------

cpu <- tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) NA)
lines <- c(
  "## Conway-Maxwell-Poisson distribution functions and fit",
  "",
  "`bench/cmp_dist.R`.  The distribution functions on 100,000 distinct",
  "parameter pairs in one call each: means uniform on 2..20, nu uniform on",
  "0.5..2 (lambda from the mean by the engine), the counts drawn from the",
  "Poisson law with those means, p uniform; base R's Poisson functions on",
  "the same counts and means.  Times are medians of `bench::mark`, on one thread.",
  "",
  "| function | base R | time | velmar | time | ratio | target |",
  "|---|---|---:|---|---:|---:|---|")
for (r in dist_rows) {
  ratio <- r[[5]] / r[[3]]
  lines <- c(lines, sprintf("| %s | `%s` | %s | `%s` | %s | %.1f | %s |", r[[1]], r[[2]],
    fmt_t(r[[3]]), r[[4]], fmt_t(r[[5]]), ratio,
    if (is.na(r[[6]])) "–" else sprintf("within %gx: %s", r[[6]], ok(ratio <= r[[6]]))))
}
lines <- c(lines, "",
  sprintf(paste("`cmp_fit` (Newton's method with the exact information) beside the fit",
                "it replaced (optim on the library's log Z, from commit %s), on",
                "real data sets; medians of `bench::mark`.  The log-likelihoods",
                "are exact (`dcmp`) at each fit's estimates; the new fit's",
                "standard errors come from the exact information.  Target: no",
                "slower than the previous fit."), previous_commit),
  "",
  "| data | n | cmp_fit | previous | logLik | previous logLik | gain | nu | boundary | no slower |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---|---|")
for (r in fit_rows) {
  lines <- c(lines, sprintf("| %s | %d | %s | %s | %.4f | %s | %s | %.4g | %s | %s |",
    r$set, r$n, fmt_t(r$t_new), fmt_t(r$t_old), r$ll_new,
    if (is.na(r$ll_old)) "–" else sprintf("%.4f", r$ll_old),
    if (is.na(r$ll_old)) "–" else sprintf("%.2g", r$ll_new - r$ll_old),
    coef(r$new)[["nu"]], if (r$new$boundary) "nu = 0" else "no",
    if (is.na(r$t_old)) "–" else ok(r$t_new <= r$t_old)))
}
lines <- c(lines, "",
  if (is.null(previous_fit)) "The previous fit could not be read from the history (no git): no comparison." else NULL,
  sprintf("Measured %s on %s (%s, R %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, R.version$platform, getRversion()),
  "")
writeLines(lines, file.path(outdir, "cmp_dist.md"), useBytes = TRUE)
cat(lines, sep = "\n")
