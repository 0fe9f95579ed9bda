# Conway-Maxwell-Poisson regression beside glmmTMB's compois family:
#
#   Rscript bench/cmp_glm.R OUTDIR
#
# writes OUTDIR/cmp_glm.md.  Three fits of the mean parameterisation with one
# dispersion: Days ~ Eth + Sex + Age + Lrn on MASS::quine, art ~ fem + mar +
# kid5 + phd + ment on pscl::bioChemists, and 45,000 simulated over-dispersed
# counts (negative binomial, size 2.5) with two continuous covariates and two
# factors, from a fixed seed.  For each: the difference of the maximum
# log-likelihoods, the largest difference of the coefficients (the mean
# model's and log nu, glmmTMB's dispersion parameter being 1/nu), the largest
# relative difference of their standard errors, and the times.  cmp_glm's
# time is the median of repeated runs (bench::mark); glmmTMB's is the median
# of three runs on the two small sets and one run on the large one, which
# takes minutes.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
have_pscl <- requireNamespace("pscl", quietly = TRUE)

simulated <- function() {
  set.seed(20261222)
  n <- 45000
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 1),
                  f1 = factor(sample(c("a", "b", "c"), n, TRUE)),
                  f2 = factor(sample(c("u", "v"), n, TRUE)))
  mu <- exp(1 + 0.3 * d$x1 - 0.4 * d$x2 + c(0, 0.2, -0.3)[d$f1] + c(0, 0.25)[d$f2])
  d$y <- rnbinom(n, mu = mu, size = 2.5)
  d
}

sets <- list(
  list(name = "MASS::quine", formula = Days ~ Eth + Sex + Age + Lrn,
       data = function() MASS::quine, tmb_runs = 3, target = 20),
  list(name = "pscl::bioChemists", formula = art ~ fem + mar + kid5 + phd + ment,
       data = function() { e <- new.env(); utils::data("bioChemists", package = "pscl", envir = e); e$bioChemists },
       tmb_runs = 3, target = 20, needs = "pscl"),
  list(name = "simulated, 45,000 rows", formula = y ~ x1 + x2 + f1 + f2,
       data = simulated, tmb_runs = 1, target = 100)
)

median_time <- function(expr_fun, runs) {
  t <- vapply(seq_len(runs), function(i) system.time(expr_fun())[["elapsed"]], 1)
  stats::median(t)
}

rows <- list()
for (s in sets) {
  if (!is.null(s$needs) && !requireNamespace(s$needs, quietly = TRUE)) next
  d <- s$data()
  f <- s$formula
  fit <- cmp_glm(f, data = d)
  bm <- bench::mark(cmp_glm(f, data = d), min_iterations = 5, max_iterations = 50,
                    time_unit = "s", check = FALSE, filter_gc = FALSE)
  t_v <- as.numeric(bm$median)
  row <- list(set = s$name, n = nrow(d), p = length(coef(fit)), ll = fit$loglik,
              iterations = fit$iterations, t_v = t_v, target = s$target,
              ll_diff = NA, coef_diff = NA, se_diff = NA, t_tmb = NA)
  if (have_tmb) {
    tmb <- NULL
    t_tmb <- median_time(function()
      tmb <<- suppressWarnings(glmmTMB::glmmTMB(f, data = d, family = glmmTMB::compois)),
      s$tmb_runs)
    # glmmTMB's dispersion parameter is 1/nu: its log is -log(nu)
    b_tmb <- c(glmmTMB::fixef(tmb)$cond, -glmmTMB::fixef(tmb)$disp)
    v_tmb <- vcov(tmb, full = TRUE)
    se_tmb <- sqrt(diag(v_tmb))
    b_v <- coef(fit)
    se_v <- sqrt(diag(vcov(fit)))
    row$ll_diff <- fit$loglik - as.numeric(logLik(tmb))
    row$coef_diff <- max(abs(b_v - b_tmb))
    row$se_diff <- max(abs(se_v / se_tmb - 1))
    row$t_tmb <- t_tmb
  }
  rows[[length(rows) + 1L]] <- row
  cat(sprintf("%s: logLik %.6f (diff %.2e), coef diff %.2e, SE diff %.2e, %.4f s vs %.3f s\n",
              row$set, row$ll, row$ll_diff, row$coef_diff, row$se_diff, row$t_v, row$t_tmb))
}

fmt_t <- function(x) if (is.na(x)) "–" else if (x >= 1) sprintf("%.2f s", x) else sprintf("%.1f ms", 1e3 * x)
fmt_e <- function(x) if (is.na(x)) "–" else sprintf("%.1e", x)
ok <- function(cond) if (is.na(cond)) "–" else if (cond) "yes" else "**no**"

cpu <- tryCatch({
  l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  sub("^model name\\s*:\\s*", "", l)
}, error = function(e) NA_character_, warning = function(e) NA_character_)

lines <- c(
  "## Conway-Maxwell-Poisson regression beside glmmTMB",
  "",
  "`cmp_glm(formula, data)` (mean parameterisation, one dispersion) against",
  "`glmmTMB(formula, data, family = compois)` on the same data in one run.",
  "Differences are velmar minus glmmTMB: the maximum log-likelihood; the",
  "largest absolute difference of all coefficients (the mean model's and",
  "log nu, glmmTMB's dispersion parameter being 1/nu); the largest relative",
  "difference of their standard errors.  Times are elapsed seconds: for",
  "cmp_glm the median of repeated runs (`bench::mark`), for glmmTMB the",
  "median of three runs (one on the 45,000 rows).  The simulated set is",
  "negative binomial (size 2.5) with log-mean 1 + 0.3 x1 - 0.4 x2 + f1 + f2,",
  "x1 normal, x2 uniform, f1 with three levels, f2 with two, seed 20261222.",
  "",
  "| data | rows | coef. | Newton iterations | logLik difference | max coef. difference | max SE rel. difference | cmp_glm | glmmTMB | time ratio | targets met |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for (r in rows) {
  ratio <- r$t_tmb / r$t_v
  met <- c(r$ll_diff >= -1e-6, r$coef_diff <= 1e-3, r$se_diff <= 0.01, ratio >= r$target)
  lines <- c(lines, sprintf("| %s | %d | %d | %d | %s | %s | %s | %s | %s | %s | %s |",
    r$set, r$n, r$p, r$iterations, fmt_e(r$ll_diff), fmt_e(r$coef_diff), fmt_e(r$se_diff),
    fmt_t(r$t_v), fmt_t(r$t_tmb),
    if (is.na(ratio)) "–" else sprintf("1/%.0f (target 1/%d)", ratio, r$target),
    if (anyNA(met)) "–" else ok(all(met))))
}
lines <- c(lines, "",
  "Targets: logLik difference >= -1e-6, coefficients within 1e-3, standard",
  "errors within 1%, time at most 1/20 of glmmTMB's (1/100 on the 45,000 rows).",
  if (!have_tmb) "glmmTMB is not installed here: no comparison." else NULL,
  "",
  sprintf("Measured %s on %s (%s, R %s, glmmTMB %s with its default control; cmp_glm in one thread).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, R.version$platform,
          getRversion(),
          if (have_tmb) as.character(utils::packageVersion("glmmTMB")) else "–"),
  "")
writeLines(lines, file.path(outdir, "cmp_glm.md"))
cat(lines, sep = "\n")
