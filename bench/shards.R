# A regression over data shards on a four-worker local cluster beside the
# single-process fit on the bound data:
#
#   Rscript bench/shards.R OUTDIR
#
# writes OUTDIR/shards.md.  cmp_glm(y ~ x1 + x2 + x3 + x4 + g) with a
# four-level factor g on VELMAR_BENCH_SHARD_ROWS simulated rows (default
# 1e6; under-dispersed, nu = 1.5), cut into four shards.  Each shard is a
# function that simulates its rows from a seed of its own, called on its
# worker, so that the data never travel (as a query per shard would read
# them where they live); the single-process fit calls the same functions
# here and binds their rows.  Reported: the times (one run each, the
# cluster's start not counted), the Newton iterations, and the largest
# differences of the coefficients and of the log-likelihood.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))

rows <- as.numeric(Sys.getenv("VELMAR_BENCH_SHARD_ROWS", "1e6"))
n_shards <- 4L
shard <- function(i, n) {
  force(i); force(n)
  function() {
    set.seed(1000L + i)
    d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rbinom(n, 1, 0.4),
                    g = factor(sample(c("a", "b", "c", "d"), n, TRUE), levels = c("a", "b", "c", "d")))
    mu <- exp(0.8 + 0.3 * d$x1 - 0.2 * d$x2 + 0.4 * d$x3 + 0.2 * d$x4 + 0.25 * (d$g == "c"))
    d$y <- rcmp(n, lambda = mu^1.5, nu = 1.5)
    d
  }
}
sizes <- rep(floor(rows / n_shards), n_shards)
sizes[n_shards] <- rows - sum(sizes[-n_shards])
shards <- lapply(seq_len(n_shards), function(i) shard(i, sizes[i]))
f <- y ~ x1 + x2 + x3 + x4 + g

bound <- do.call(rbind, lapply(shards, function(s) s()))
t_single <- system.time(fit0 <- cmp_glm(f, data = bound, model = FALSE, y = FALSE))[["elapsed"]]
rm(bound)
invisible(gc())

cl <- tryCatch(parallel::makePSOCKcluster(n_shards), error = function(e) NULL)
lines <- c("## Regressions over data shards", "",
           sprintf(paste("`cmp_glm(%s)` on %s simulated under-dispersed rows (nu = 1.5), in %d",
                         "shards, each simulated on its worker from a seed of its own; the",
                         "single-process fit on the bound rows beside it (one run each, on a",
                         "shared, loaded machine; times in seconds)."),
                   deparse(f), format(rows, big.mark = ",", scientific = FALSE), n_shards), "")
row <- function(what, t, fit) {
  sprintf("| %s | %.2f | %d | %.2g | %.2g |", what, t, fit$iterations,
          max(abs(coef(fit) - coef(fit0))), abs(fit$loglik - fit0$loglik))
}
tab <- c("| fit | time (s) | Newton iterations | max coefficient difference | log-likelihood difference |",
         "| :--- | ---: | ---: | ---: | ---: |",
         row("single process, bound data", t_single, fit0))
if (!is.null(cl)) {
  parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())), normalizePath(.libPaths()))
  parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(velmar)))
  # the workers share this machine's cores: each sums its shard on its share
  worker_threads <- max(1L, parallel::detectCores() %/% n_shards)
  parallel::clusterCall(cl, function(k) options(velmar.threads = k), worker_threads)
  t_cl <- system.time(fit1 <- cmp_glm(f, data = shards, cluster = cl))[["elapsed"]]
  parallel::stopCluster(cl)
  tab <- c(tab, row(sprintf("%d shards on a %d-worker PSOCK cluster", n_shards, n_shards),
                    t_cl, fit1))
  cat(sprintf("cluster: %.2f s against %.2f s single process (ratio %.2f)\n", t_cl, t_single,
              t_cl / t_single))
} else {
  lines <- c(lines, "(no local cluster could be made: the shard fit was not run)", "")
}
lines <- c(lines, tab, "",
           paste("Both fits run the same Newton iterations from the same start; the cluster's",
                 "adds the shards' sums per iterate (only coefficients and P x P matrices",
                 "travel), each worker's sums on its share of the machine's cores",
                 sprintf("(%d threads; the single process on %d).", if (is.null(cl)) NA else worker_threads,
                         getOption("velmar.threads", 1L))), "")
writeLines(lines, file.path(outdir, "shards.md"))
cat(lines, sep = "\n")
