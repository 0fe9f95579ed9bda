# Conway-Maxwell-Poisson regression on huge, very over-dispersed counts:
#
#   Rscript bench/cmp_glm_wide.R OUTDIR [SCALES]
#
# writes OUTDIR/cmp_glm_wide.md.  60 rows of y = round(s exp(N(0, 1))) with
# y ~ x, x standard normal, from a fixed seed, for s = 1e2, 1e4 and 1e5 (by
# default; max(y) about 1.3e3, 1.3e5 and 1.3e6), where the fit heads to nu
# near 0: the mean parameterisation's time per fit, its log nu and its
# warnings.  SCALES, a comma-separated list, replaces the scales.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
scales <- if (length(args) >= 2) as.numeric(strsplit(args[[2]], ",")[[1]]) else c(1e2, 1e4, 1e5)
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))

wide_counts <- function(s) {
  set.seed(15)
  x <- rnorm(60)
  data.frame(x = x, y = round(s * exp(rnorm(60))))
}

rows <- lapply(scales, function(s) {
  d <- wide_counts(s)
  warn <- character()
  t <- system.time(fit <- withCallingHandlers(
    tryCatch(cmp_glm(y ~ x, d), error = function(e) e),
    warning = function(w) { warn <<- c(warn, conditionMessage(w)); invokeRestart("muffleWarning") }
  ))[["elapsed"]]
  ok <- !inherits(fit, "error")
  data.frame(s = s, max_y = max(d$y), seconds = t,
             log_nu = if (ok) unname(coef(fit)["nu:(Intercept)"]) else NA_real_,
             loglik = if (ok) as.numeric(logLik(fit)) else NA_real_,
             note = paste(c(if (!ok) conditionMessage(fit), warn), collapse = "; "))
})
tab <- do.call(rbind, rows)
print(tab)
md <- c("## cmp_glm on huge over-dispersed counts", "",
        "60 rows of `round(s * exp(rnorm(60)))` with `y ~ x` (bench/cmp_glm_wide.R).", "",
        "| s | max(y) | seconds | log nu | log-likelihood | warnings |",
        "|---:|---:|---:|---:|---:|:---|",
        sprintf("| %g | %g | %.2f | %.4f | %.4f | %s |", tab$s, tab$max_y, tab$seconds,
                tab$log_nu, tab$loglik, tab$note))
writeLines(md, file.path(outdir, "cmp_glm_wide.md"))
