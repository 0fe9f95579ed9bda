# velmar_z_ln() from R over 10^5 (lambda, nu) pairs against the C++ loop of
# bench_z_ln_loop.cpp over the same pairs, with the bench package.
#
#   Rscript bench/bench_z_ln.R [path/to/bench_z_ln_loop]
#
# (with R_LIBS naming the library the package is installed in).  Given the
# Google Benchmark program, it runs it too and prints the ratio of the R time
# to the C++ time, both medians.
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
r_median <- as.numeric(res$median)
cat(sprintf("R velmar_z_ln over %d pairs: median %.1f ms (min %.1f ms), %d iterations\n",
            n_inputs, 1e3 * r_median, 1e3 * as.numeric(res$min), res$n_itr))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && file.exists(args[1])) {
  out <- system2(args[1], c("--benchmark_repetitions=10",
                            "--benchmark_report_aggregates_only=true",
                            "--benchmark_format=json"), stdout = TRUE)
  js <- paste(out, collapse = "\n")
  med <- regmatches(js, regexpr('"name": "BM_z_ln_loop_median"[^}]*', js))
  ms <- as.numeric(sub('.*"real_time": ([0-9.e+-]+).*', "\\1", med))
  unit <- sub('.*"time_unit": "([a-z]+)".*', "\\1", med)
  cpp <- ms * c(ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)[[unit]]
  cat(sprintf("C++ loop over the same pairs: median %.1f ms\n", 1e3 * cpp))
  cat(sprintf("ratio R / C++: %.3f\n", r_median / cpp))
}
