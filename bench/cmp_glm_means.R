# Conway-Maxwell-Poisson regression on over-dispersed counts as the mean
# grows, beside MASS::glm.nb:
#
#   Rscript bench/cmp_glm_means.R OUTDIR [ROWS]
#
# writes OUTDIR/cmp_glm_means.md.  For each number of rows in ROWS (a
# comma-separated list, default 1e4,1e5) and each mean 3, 30, 300, 3e3, 3e4:
# negative binomial counts of size 2 with ten normal covariates (sd 0.1,
# coefficients 0.5; 11 coefficients with the intercept), from a fixed seed;
# cmp_glm(y ~ .) (mean parameterisation, one dispersion, one thread) and
# MASS::glm.nb on the same data, three runs of each taken in turn in this
# process (so that the machine's load falls on both alike), the least
# elapsed time of each, the time per row and the ratio.  Accuracy: the
# fit's log-likelihood against the sum of dcmp(y, lambda_i, nu, log = TRUE)
# at its fitted lambda and nu (the law's own sums, row by row), and log Z
# of the fit's law (-dcmp(0, ...)) against a direct sum in R of every term
# within e^-40 of the largest, over 100 of the rows.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
sizes <- if (length(args) >= 2) as.numeric(strsplit(args[[2]], ",")[[1]]) else c(1e4, 1e5)
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
options(velmar.threads = 1L)
have_mass <- requireNamespace("MASS", quietly = TRUE)
means <- c(3, 30, 300, 3e3, 3e4)

# log Z by the direct sum in R, every term within e^-40 of the largest
log_z_direct <- function(lambda, nu) {
  L <- log(lambda)
  mode <- floor(lambda^(1 / nu))
  t_mode <- mode * L - nu * lgamma(mode + 1)
  step <- max(64, ceiling(4 * sqrt(mode / nu + 1)))
  lo <- mode
  while (lo > 0 && lo * L - nu * lgamma(lo + 1) - t_mode > -40) lo <- max(0, lo - step)
  hi <- mode
  while ((hi * L - nu * lgamma(hi + 1)) - t_mode > -40) hi <- hi + step
  j <- lo:hi
  t <- j * L - nu * lgamma(j + 1) - t_mode
  t_mode + log(sum(exp(t)))
}

rows <- list()
invisible(cmp_glm(y ~ ., data = data.frame(y = rpois(200, 3), matrix(rnorm(2000), 200))))
for (n in sizes) {
  set.seed(20270104)
  X <- matrix(rnorm(n * 10, sd = 0.1), n, 10)
  for (m in means) {
    set.seed(round(m))
    y <- rnbinom(n, mu = exp(log(m) + X %*% rep(0.5, 10)), size = 2)
    d <- data.frame(y = y, X)
    tv <- tg <- numeric(3)
    for (k in 1:3) {
      tv[k] <- system.time(fit <- cmp_glm(y ~ ., data = d, control = list(threads = 1)))[["elapsed"]]
      if (have_mass)
        tg[k] <- system.time(suppressWarnings(MASS::glm.nb(y ~ ., data = d)))[["elapsed"]]
    }
    lam <- rep_len(fit$lambda, n)
    nu <- rep_len(fit$nu, n)
    ll_sums <- sum(dcmp(y, lam, nu, log = TRUE))
    sub <- unique(round(seq(1, n, length.out = 100)))
    lz_fit <- -dcmp(rep(0, length(sub)), lam[sub], nu[sub], log = TRUE)
    lz_direct <- mapply(log_z_direct, lam[sub], nu[sub])
    rows[[length(rows) + 1]] <- data.frame(
      n = n, mean = m, nu = nu[1], iterations = fit$iterations, cmp = min(tv),
      per_row = 1e6 * min(tv) / n, nb = if (have_mass) min(tg) else NA,
      nb_row = if (have_mass) 1e6 * min(tg) / n else NA,
      ratio = if (have_mass) min(tv) / min(tg) else NA, loglik = fit$loglik,
      dll = abs(fit$loglik - ll_sums) / abs(ll_sums),
      dlz = max(abs(lz_fit - lz_direct) / pmax(1, abs(lz_direct))))
    r <- rows[[length(rows)]]
    cat(sprintf("n %g mean %g: cmp_glm %.2f us/row (%d iterations), glm.nb %.2f us/row, ratio %.2f; log-likelihood to %.1e, log Z to %.1e\n",
                n, m, r$per_row, r$iterations, r$nb_row, r$ratio, r$dll, r$dlz))
  }
}
tab <- do.call(rbind, rows)
flat <- tapply(tab$per_row, tab$n, function(v) max(v) / min(v))

f2 <- function(x) ifelse(is.na(x), "–", sprintf("%.2f", x))
cpu <- tryCatch(sub("^model name\\s*:\\s*", "",
                    grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) NA_character_, warning = function(e) NA_character_)
load <- tryCatch(readLines("/proc/loadavg")[1], error = function(e) NA_character_,
                 warning = function(e) NA_character_)
lines <- c(
  "## cmp_glm on over-dispersed counts as the mean grows",
  "",
  "`bench/cmp_glm_means.R`.  `cmp_glm(y ~ .)` (mean parameterisation, one dispersion, `control = list(threads = 1)`) and `MASS::glm.nb` on negative binomial counts of size 2 with ten normal covariates (sd 0.1, coefficients 0.5: 11 coefficients), three runs of each in turn in one process, least elapsed time.  Log-likelihood: the fit's against the sum of `dcmp(y, lambda, nu, log = TRUE)` at its fitted law (relative difference); log Z: the fit's law against a direct sum in R of every term within e^-40 of the largest, over 100 rows (largest relative difference).  Targets: time per row flat in the mean within 2x, at most 2x glm.nb's at every mean, log-likelihood as the exact sums to 1e-9.",
  "",
  "| rows | mean | fitted nu | iterations | cmp_glm | per row | glm.nb | per row | cmp_glm / glm.nb | log-likelihood | vs sums | log Z vs direct sums |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %g | %.3g | %d | %.3f s | %.2f µs | %s | %s µs | %s | %.4f | %.1e | %.1e |",
          trimws(format(tab$n, big.mark = ",", scientific = FALSE)), tab$mean, tab$nu, tab$iterations,
          tab$cmp, tab$per_row, ifelse(is.na(tab$nb), "–", sprintf("%.3f s", tab$nb)),
          f2(tab$nb_row), f2(tab$ratio), tab$loglik, tab$dll, tab$dlz),
  "",
  paste0("Largest over smallest time per row across the means: ",
         paste(sprintf("%.2f at %s rows", flat, trimws(format(as.numeric(names(flat)),
                                                               big.mark = ",", scientific = FALSE))), collapse = ", "), "."),
  "",
  sprintf("Measured %s on %s (R %s%s; load average %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, getRversion(),
          if (have_mass) paste0(", MASS ", utils::packageVersion("MASS")) else "",
          if (is.na(load)) "unknown" else paste(strsplit(load, " ")[[1]][1:3], collapse = " ")),
  "")
writeLines(lines, file.path(outdir, "cmp_glm_means.md"))
cat(lines, sep = "\n")
