# Conway-Maxwell-Poisson regression on a million rows beside MASS::glm.nb:
#
#   Rscript bench/cmp_glm_rows.R OUTDIR [ROWS]
#
# writes OUTDIR/cmp_glm_rows.md.  ROWS simulated rows (default 1e6, from a
# fixed seed) with five covariates, four of them continuous and one a factor
# of four levels, log-mean 0.8 + 0.3 x1 - 0.2 x2 + 0.1 x3 + 0.15 x4 + f; the
# counts over-dispersed (negative binomial, size 2.5) or under-dispersed
# (binomial with 8 trials and the same mean).  Each regime: one run of
# cmp_glm(y ~ x1 + x2 + x3 + x4 + f) (mean parameterisation, one
# dispersion, one thread) and one of MASS::glm.nb on the same formula, their
# elapsed times and the cost per row; the growth of the process's peak
# resident set (VmHWM, reset through /proc/self/clear_refs where the kernel
# allows) during each fit and R's allocations in a second run of cmp_glm
# (bench::bench_memory), beside the size of the mean model's design (rows x
# columns doubles).

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e6
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
# one thread, as the peers beside it run
options(velmar.threads = 1L)
have_mass <- requireNamespace("MASS", quietly = TRUE)

simulated <- function(n, regime) {
  set.seed(20261225)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 1), x3 = rnorm(n),
                  x4 = rbinom(n, 1, 0.4),
                  f = factor(sample(c("a", "b", "c", "d"), n, TRUE)))
  mu <- exp(0.8 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3 + 0.15 * d$x4 +
            c(0, 0.2, -0.3, 0.1)[d$f])
  d$y <- if (regime == "over") rnbinom(n, mu = mu, size = 2.5)
         else rbinom(n, 8, pmin(mu / 8, 1))
  d
}

# peak resident set in bytes, and whether it can be reset
vm_hwm <- function() {
  l <- tryCatch(grep("^VmHWM", readLines("/proc/self/status"), value = TRUE),
                error = function(e) character(), warning = function(e) character())
  if (!length(l)) return(NA_real_)
  1024 * as.numeric(sub("^VmHWM:\\s*([0-9]+).*", "\\1", l))
}
reset_hwm <- function()
  isTRUE(tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                  error = function(e) FALSE, warning = function(e) FALSE))

# one run: elapsed time and the growth of the peak resident set (bytes, NA
# where it cannot be reset); R's allocations of a second run (bench's
# bench_memory) where alloc is set
measure <- function(expr_fun, alloc = FALSE) {
  invisible(gc())
  rss0 <- if (reset_hwm()) vm_hwm() else NA_real_
  t <- system.time(value <- expr_fun())[["elapsed"]]
  rss <- vm_hwm() - rss0
  mem <- NA_real_
  if (alloc && requireNamespace("bench", quietly = TRUE))
    mem <- tryCatch(as.numeric(bench::bench_memory(expr_fun())$mem_alloc),
                    error = function(e) NA_real_)
  list(value = value, time = t, rss = rss, alloc = mem)
}

f <- y ~ x1 + x2 + x3 + x4 + f
rows <- list()
for (regime in c("over", "under")) {
  d <- simulated(n, regime)
  design_bytes <- 8 * n * 8 # the mean model's design: n x 8 doubles
  # first calls load code and namespaces: not part of what is measured
  small <- d[seq_len(min(n, 2000)), ]
  invisible(cmp_glm(f, data = small))
  if (have_mass) invisible(suppressWarnings(MASS::glm.nb(f, data = small)))
  v <- measure(function() cmp_glm(f, data = d), alloc = TRUE)
  m <- if (have_mass) measure(function() suppressWarnings(MASS::glm.nb(f, data = d)))
  rows[[regime]] <- list(regime = regime, v = v, m = m, design = design_bytes,
                         ll = v$value$loglik, it = v$value$iterations,
                         nu = v$value$nu[[1]])
  cat(sprintf("%s-dispersed: cmp_glm %.2f s (%.2f us/row, %d iterations, logLik %.6f), glm.nb %s\n",
              regime, v$time, 1e6 * v$time / n, v$value$iterations, v$value$loglik,
              if (is.null(m)) "-" else sprintf("%.2f s (%.2f us/row)", m$time, 1e6 * m$time / n)))
  rm(d, v, m)
  invisible(gc())
}

fmt_b <- function(x) if (is.null(x) || is.na(x)) "–" else sprintf("%.0f MB", x / 1e6)
fmt_t <- function(x) if (is.null(x)) "–" else sprintf("%.2f s", x)
fmt_r <- function(x) if (is.null(x)) "–" else sprintf("%.1f µs", 1e6 * x / n)

cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  sub("^model name\\s*:\\s*", "", l)
}, error = function(e) NA_character_, warning = function(e) NA_character_)

lines <- c(
  "## Conway-Maxwell-Poisson regression on many rows beside glm.nb",
  "",
  sprintf("`cmp_glm(y ~ x1 + x2 + x3 + x4 + f, data)` (mean parameterisation, one dispersion, one thread) and `MASS::glm.nb` on the same %s simulated rows, seed 20261225:", format(n, big.mark = ",", scientific = FALSE)),
  "x1, x3 normal, x2 uniform on (-1, 1), x4 Bernoulli(0.4), f a factor of four",
  "levels; log-mean 0.8 + 0.3 x1 - 0.2 x2 + 0.1 x3 + 0.15 x4 + f.  Over-dispersed:",
  "negative binomial counts of size 2.5; under-dispersed: binomial counts of 8",
  "trials with that mean.  One run of each fit (after a fit of 2,000 rows",
  "that loads their code), elapsed time.  Memory: the growth of the",
  "process's peak resident set during the fit (VmHWM, reset before it),",
  "which counts the engine's own storage, and the sum of R's allocations in",
  "a second run of cmp_glm (`bench::bench_memory`), beside the mean model's",
  "design (rows x 8 doubles).",
  "",
  "| counts | fitted nu | Newton iterations | cmp_glm | per row | glm.nb | per row | cmp_glm / glm.nb | cmp_glm RSS peak | cmp_glm R allocations | glm.nb RSS peak | design |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (r in rows) {
  ratio <- if (is.null(r$m)) "–" else sprintf("%.2f", r$v$time / r$m$time)
  lines <- c(lines, sprintf("| %s-dispersed | %.3f | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
    r$regime, r$nu, r$it, fmt_t(r$v$time), fmt_r(r$v$time),
    fmt_t(r$m$time), fmt_r(r$m$time), ratio,
    fmt_b(r$v$rss), fmt_b(r$v$alloc), fmt_b(r$m$rss), fmt_b(r$design)))
}
lines <- c(lines, "",
  "Target: cmp_glm no slower than glm.nb in both regimes (ratio at most 1).",
  if (!have_mass) "MASS is not installed here: no comparison." else NULL,
  "",
  sprintf("Measured %s on %s (%s, R %s, MASS %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, R.version$platform,
          getRversion(),
          if (have_mass) as.character(utils::packageVersion("MASS")) else "–"),
  "")
writeLines(lines, file.path(outdir, "cmp_glm_rows.md"))
cat(lines, sep = "\n")
