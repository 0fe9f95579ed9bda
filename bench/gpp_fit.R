# The compound Poisson law at small shape and scale, the cost of gpp_fit and
# gpp_glm:
#
#   Rscript bench/gpp_fit.R OUTDIR
#
# writes OUTDIR/gpp_fit.md.
#
# 1. Accuracy towards the negative binomial limit: gpp(n, theta, a, b) for
#    small shapes a against the limit's log-probabilities, written as
#    -theta + sum_{i<x} log((r + i) q) - log x! with r = theta / log(1 + b) and
#    q = b / (1 + b) (accurate for any b), the largest error relative to
#    max(1, |log P|), and how far the probabilities' sum is from 1.  Beside
#    them the same figures for the former first summand
#    f_1 = q a / ((1 + b)^a - 1), evaluated with the recursion written out in
#    R (the library now forms (1 + b)^a - 1 as expm1(a log1p(b))).
# 2. gpp_fit on 1000 negative binomial counts up to about 10^4 (fixed seed):
#    its runs of the recursion, its time, and its time in units of one run of
#    the library's gpp() up to max(y); beside it the former fit (Nelder-Mead
#    then BFGS of optim() on the log scale, every likelihood evaluation one
#    gpp() run), run here, with the same counts.
# 3. gpp_glm on real and simulated data: time (median of repeated runs) and
#    the difference between its log-likelihood and the one recomputed row by
#    row from its fitted parameters with gpp().

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
have_pscl <- requireNamespace("pscl", quietly = TRUE)

fmt_e <- function(x) ifelse(is.na(x), "–", ifelse(is.infinite(x), as.character(x), sprintf("%.2g", x)))
fmt_t <- function(s) if (is.na(s)) "–" else if (s >= 1) sprintf("%.2f s", s) else sprintf("%.1f ms", 1e3 * s)
ok <- function(x) if (isTRUE(x)) "yes" else "**no**"
median_time <- function(f, times = 3) median(vapply(seq_len(times), function(i)
  system.time(f())[["elapsed"]], 0))

# ---- 1. accuracy at small shape -------------------------------------------

nb_limit <- function(n, theta, b) {
  r <- theta / log1p(b)
  q <- b / (1 + b)
  x <- seq_len(n) - 1
  -theta + c(0, cumsum(log((r + x[-n]) * q))) - lgamma(x + 1)
}
rel_err <- function(got, want) max(abs(got - want) / pmax(1, abs(want)))

# the recursion in R with the former f_1 (log-sum with the largest term out)
former_gpp <- function(n, theta, a, b) {
  q <- b / (1 + b)
  f1 <- if (a == 0) q / log(1 + b) else q * a / ((1 + b)^a - 1)
  k <- seq_len(n - 1)
  lf <- log(f1) + c(0, cumsum(log(((k[-1] + a) - 1) / k[-1] * q)))
  cj <- log(k) + lf
  out <- numeric(n)
  out[1] <- -theta
  for (i in seq_len(n - 1)) {
    t <- cj[seq_len(i)] + out[i:1]
    m <- max(t)
    out[i + 1] <- log(theta) - log(i) + if (is.finite(m)) m + log(sum(exp(t - m))) else m
  }
  out
}

acc <- expand.grid(a = c(1e-17, 1e-15, 1e-12, 1e-9), b = c(1e-3, 1, 100))
acc$n <- 5000
acc$theta <- 5
for (i in seq_len(nrow(acc))) {
  r <- acc[i, ]
  want <- nb_limit(r$n, r$theta, r$b)
  now <- gpp(r$n, r$theta, r$a, r$b)
  old <- former_gpp(r$n, r$theta, r$a, r$b)
  acc$err[i] <- rel_err(now, want)
  acc$sum[i] <- abs(sum(exp(now)) - 1)
  acc$err_old[i] <- rel_err(old, want)
  acc$sum_old[i] <- abs(sum(exp(old)) - 1)
}
acc$target <- ifelse(acc$a <= 1e-17, 1e-12, ifelse(acc$a <= 1e-15, 1e-9, NA))
three <- gpp(3, 5, 1e-17, 1)
three_want <- dnbinom(0:2, 5 / log(2), 1 / 2, log = TRUE)
three_old <- former_gpp(3, 5, 1e-17, 1)
big <- gpp(5000, 1000, 1e-9, 1e-3)
big_old <- former_gpp(5000, 1000, 1e-9, 1e-3)

# ---- 2. gpp_fit cost -------------------------------------------------------

set.seed(20261222)
y <- rnbinom(1000, size = 0.9, mu = 1200)
ymax <- max(y)
t_run <- median_time(function() gpp(ymax + 1, 2, 0.5, 100), 5)
t_deriv <- median_time(function()
  .Call(velmar:::E_velmar_gpp_loglik, as.double(ymax), 1, c(2, 0.5, 100), 2L, TRUE), 5)

t_new <- median_time(function() suppressWarnings(gpp_fit(y)), 3)
fit_new <- suppressWarnings(gpp_fit(y))

former_fit <- function(y) {
  counts <- tabulate(y + 1, nbins = max(y) + 1)
  seen <- which(counts > 0)
  runs <- 0
  nll <- function(p) {
    runs <<- runs + 1
    lp <- gpp(length(counts), exp(p[1]), exp(p[2]), exp(p[3]))
    v <- -sum(counts[seen] * lp[seen])
    if (is.finite(v)) v else 1e300
  }
  m <- mean(y)
  s2 <- stats::var(y)
  b <- max((s2 / max(m, 1e-3) - 1) / 2, 0.05)
  start <- log(c(max(m, 0.1) / (1 + b), 1, b))
  nm <- stats::optim(start, nll, method = "Nelder-Mead", control = list(maxit = 2000, reltol = 1e-12))
  bf <- stats::optim(nm$par, nll, method = "BFGS", hessian = TRUE,
                     control = list(maxit = 500, reltol = 1e-14))
  list(loglik = -min(nm$value, bf$value), runs = runs)
}
t_old <- system.time(fit_old <- former_fit(y))[["elapsed"]]

cost_new <- t_new / t_run
cost_old <- t_old / t_run

# ---- 3. gpp_glm --------------------------------------------------------------

rows_loglik <- function(y, theta, a, b)
  sum(mapply(function(k, th, aa, bb) gpp(k + 1, th, aa, bb)[k + 1], y, theta, a, b))

simulated <- function() {
  set.seed(20261223)
  n <- 5000
  d <- data.frame(x1 = rnorm(n), f = factor(sample(c("u", "v", "w"), n, TRUE)))
  mu <- exp(1.5 + 0.4 * d$x1 + c(0, 0.3, -0.2)[d$f])
  a <- 0.8
  b <- 2
  ex <- a * b / -expm1(-a * log1p(b))
  d$y <- vapply(mu / ex, function(th) rgpp(1, th, a, b), 0)
  d
}
sets <- list(
  list(name = "MASS::quine", formula = Days ~ Eth + Sex + Age + Lrn,
       data = function() MASS::quine),
  list(name = "pscl::bioChemists", formula = art ~ fem + mar + kid5 + phd + ment,
       data = function() { e <- new.env(); utils::data("bioChemists", package = "pscl", envir = e); e$bioChemists },
       needs = "pscl"),
  list(name = "simulated (a = 0.8, b = 2)", formula = y ~ x1 + f, data = simulated))
glm_rows <- list()
for (s in sets) {
  if (!is.null(s$needs) && !requireNamespace(s$needs, quietly = TRUE)) next
  d <- s$data()
  fit <- suppressWarnings(gpp_glm(s$formula, data = d))
  tm <- median_time(function() suppressWarnings(gpp_glm(s$formula, data = d)), 3)
  yy <- stats::model.response(stats::model.frame(s$formula, d))
  ll <- rows_loglik(yy, fit$theta, fit$a, fit$b)
  glm_rows[[length(glm_rows) + 1]] <- list(set = s$name, n = nrow(d), max = max(yy),
    p = sum(!is.na(coef(fit))), it = fit$iterations, rec = fit$recursions,
    boundary = fit$boundary, t = tm, diff = fit$loglik - ll)
}

# ---- report ------------------------------------------------------------------

cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)[1]
  trimws(sub("^[^:]*:", "", l))
}, error = function(e) NA, warning = function(w) NA)

lines <- c("## Compound Poisson law: small shape, gpp_fit and gpp_glm", "",
  "### Towards the negative binomial limit (a -> 0)", "",
  "`gpp(5000, 5, a, b)` against the limit's log-probabilities",
  "(-theta + sum_{i<x} log((r + i) q) - log x!, r = theta / log(1 + b),",
  "q = b / (1 + b)): the largest error relative to max(1, |log P|), and",
  "abs(sum of the probabilities - 1).  At shape a the law itself differs from",
  "the limit by about a per unit of log P, so only a <= 1e-15 measures the",
  "rounding alone.  \"Former\" is the first summand as it was,",
  "q a / ((1 + b)^a - 1), with the recursion written out in R; now",
  "(1 + b)^a - 1 is formed as expm1(a log1p(b)) and log(1 + b) as log1p(b).",
  "",
  "| a | b | max rel. error | target | former | abs(sum - 1) | former | targets met |",
  "|---:|---:|---:|---:|---:|---:|---:|---|")
for (i in seq_len(nrow(acc))) {
  r <- acc[i, ]
  met <- c(if (!is.na(r$target)) r$err <= r$target, r$sum <= 1e-11)
  lines <- c(lines, sprintf("| %g | %g | %s | %s | %s | %s | %s | %s |", r$a, r$b,
    fmt_e(r$err), if (is.na(r$target)) "–" else fmt_e(r$target), fmt_e(r$err_old),
    fmt_e(r$sum), fmt_e(r$sum_old), ok(all(met))))
}
lines <- c(lines, "",
  sprintf("`gpp(3, 5, 1e-17, 1)` = %s (former %s); `dnbinom(0:2, 5 / log 2, 1/2, log = TRUE)` = %s.",
          paste(sprintf("%.6f", three), collapse = ", "),
          paste(sprintf("%.6g", three_old), collapse = ", "),
          paste(sprintf("%.6f", three_want), collapse = ", ")),
  sprintf("`sum(exp(gpp(5000, 1000, 1e-9, 1e-3)))` - 1 = %s (former %s; target within 1e-11: %s).",
          fmt_e(sum(exp(big)) - 1), fmt_e(sum(exp(big_old)) - 1),
          ok(abs(sum(exp(big)) - 1) <= 1e-11)),
  "",
  "### gpp_fit", "",
  sprintf(paste("1000 negative binomial counts (size 0.9, mean 1200, seed 20261222), the",
                "largest %d.  One run of `gpp()` up to max(y) takes %s here.  The fit",
                "runs the engine's recursion with exact first and second derivatives,",
                "%s a run (%.1f runs of `gpp()`); cost is the fit's time in units of",
                "one `gpp()` run.  The former fit is optim() (Nelder-Mead, then BFGS",
                "with a numerical Hessian), every evaluation one `gpp()` run."),
          ymax, fmt_t(t_run), fmt_t(t_deriv), t_deriv / t_run),
  "",
  "| fit | recursions run | time | cost in gpp() runs | logLik | a | targets met |",
  "|---|---:|---:|---:|---:|---:|---|",
  sprintf("| gpp_fit (Newton, exact derivatives) | %d | %s | %.1f (target <= %.1f) | %.4f | %.3g | %s |",
          as.integer(fit_new$recursions), fmt_t(t_new), cost_new, min(cost_old, 673) / 10,
          fit_new$loglik, coef(fit_new)[["a"]],
          ok(cost_new <= min(cost_old, 673) / 10 && fit_new$recursions <= fit_old$runs / 10 &&
               fit_new$loglik >= fit_old$loglik - 1e-8)),
  sprintf("| former (optim) | %d | %s | %.1f | %.4f | | |", as.integer(fit_old$runs),
          fmt_t(t_old), cost_old, fit_old$loglik),
  "",
  "Targets: at most a tenth of the former cost, in runs and in time (and at",
  "most 67.3 runs' time, a tenth of the 673 the former fit took on the",
  "sample this was first measured on, largest count 9498), with a",
  "log-likelihood no lower than the former one.",
  "",
  "### gpp_glm", "",
  "`gpp_glm(formula, data)` (log-mean model, one shape and one scale).  Time:",
  "median of three runs.  Difference: the fit's log-likelihood minus the one",
  "recomputed row by row from its fitted parameters with `gpp()`.",
  "",
  "| data | rows | largest count | coef. | iterations | recursions | boundary | time | logLik difference | targets met |",
  "|---|---:|---:|---:|---:|---:|---|---:|---:|---|")
for (r in glm_rows)
  lines <- c(lines, sprintf("| %s | %d | %d | %d | %d | %d | %s | %s | %s | %s |", r$set, r$n,
    as.integer(r$max), r$p, r$it, as.integer(r$rec), if (r$boundary) "a -> 0" else "no",
    fmt_t(r$t), fmt_e(r$diff), ok(abs(r$diff) <= 1e-8 && (r$n < 1000 || r$t <= 10))))
lines <- c(lines, "",
  "Targets: a few thousand rows in seconds (10 s at most here); logLik",
  "difference within 1e-8.",
  if (!have_pscl) "pscl is not installed here: bioChemists left out." else NULL,
  "",
  sprintf("Measured %s on %s (%s, R %s; one thread).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, R.version$platform, getRversion()),
  "")
writeLines(lines, file.path(outdir, "gpp_fit.md"))
cat(lines, sep = "\n")
