# velmar_z_ln() from R over 10^5 (lambda, nu) pairs, with the bench package:
# the R side of the comparison with the C++ loop of bench_z_ln_loop.cpp over
# the same pairs.
#
#   Rscript bench/bench_z_ln.R OUTDIR
#
# (with R_LIBS naming the library the package is installed in) writes
# OUTDIR/bench_z_ln.rds; bench/report.R sets it beside the loop's timing,
# which make bench keeps in OUTDIR/bench_z_ln_loop.json.
#
# The pairs come from the Park-Miller generator (16807, 2^31 - 1, seed
# 20240601); its products stay below 2^53, so R and C++ compute the same
# doubles.  lambda is log-uniform on [0.5, 20], nu uniform on [0.3, 3].
library(velmar)

n_inputs <- 100000
park_miller <- function(n, seed) {
  u <- numeric(n)
  s <- seed
  for (i in seq_len(n)) {
    s <- (16807 * s) %% 2147483647
    u[i] <- s / 2147483647
  }
  u
}
u <- park_miller(2 * n_inputs, 20240601)
lambda <- exp(log(0.5) + u[c(TRUE, FALSE)] * (log(20) - log(0.5)))
nu <- 0.3 + 2.7 * u[c(FALSE, TRUE)]

z <- velmar_z_ln(lambda, nu)
cat(sprintf("inputs: %d pairs, sum of lambda %.6f, sum of log Z %.6f\n",
            n_inputs, sum(lambda), sum(z)))
stops <- attr(z, "stop")
cat(sprintf("stop index: median %d, max %d; %d pairs summed to the cap or asymptotic\n",
            as.integer(stats::median(stops)), max(stops), sum(stops %in% c(0L, 10000L))))

res <- bench::mark(velmar_z_ln(lambda, nu), iterations = 10, check = FALSE,
                   filter_gc = FALSE)
cat(sprintf("R velmar_z_ln over %d pairs: median %.1f ms (min %.1f ms), %d iterations\n",
            n_inputs, 1e3 * as.numeric(res$median), 1e3 * as.numeric(res$min), res$n_itr))

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args)) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
saveRDS(list(inputs = n_inputs, sum_lambda = sum(lambda), sum_z = sum(z),
             stop_median = as.integer(stats::median(stops)), stop_max = max(stops),
             stop_cap = sum(stops %in% c(0L, 10000L)),
             median = as.numeric(res$median), min = as.numeric(res$min),
             iterations = res$n_itr),
        file.path(outdir, "bench_z_ln.rds"))
