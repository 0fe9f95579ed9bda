# A regression over data shards on a four-worker local cluster beside the
# single-process fit on the bound data:
#
#   Rscript bench/shards.R OUTDIR
#
# writes OUTDIR/shards.md.  cmp_glm(y ~ x1 + x2 + x3 + x4 + g) with a
# four-level factor g on VELMAR_BENCH_SHARD_ROWS simulated rows (default
# 1e6; under-dispersed, nu = 1.5), cut into four shards, each simulated
# from a seed of its own.  Both fits are timed on data already in memory
# where they are fitted: the single-process fit on the bound rows of this
# process, the cluster's on rows that each worker simulated and holds
# before the timed call, its shard a function that returns them there (as
# a query would read its rows where they live; the rows never travel).
# The cluster's workers are started and load velmar before any timing.
# Reported: the median time of three runs of each, taken in turns so that
# both meet the same load of the machine, and its split into the setup
# (model frames, designs, aliased columns), the start (the Poisson
# regression), the Newton iterations and the finish; the Newton
# iterations, and the largest differences of the coefficients and of the
# log-likelihood.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))

rows <- as.numeric(Sys.getenv("VELMAR_BENCH_SHARD_ROWS", "1e6"))
n_shards <- 4L
runs <- 3L
simulate_shard <- function(i, n) {
  set.seed(1000L + i)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rbinom(n, 1, 0.4),
                  g = factor(sample(c("a", "b", "c", "d"), n, TRUE), levels = c("a", "b", "c", "d")))
  mu <- exp(0.8 + 0.3 * d$x1 - 0.2 * d$x2 + 0.4 * d$x3 + 0.2 * d$x4 + 0.25 * (d$g == "c"))
  d$y <- velmar::rcmp(n, lambda = mu^1.5, nu = 1.5)
  d
}
sizes <- rep(floor(rows / n_shards), n_shards)
sizes[n_shards] <- rows - sum(sizes[-n_shards])
f <- y ~ x1 + x2 + x3 + x4 + g

# the time of each phase of the last fit: the setup, the start, the
# Newton iterations (every run of the fitter) and the finish, by tracing
# the functions of the package that cmp_glm calls for them
ns <- asNamespace("velmar")
phase_time <- new.env(parent = emptyenv())
phase_get <- function(key) get0(key, envir = phase_time, inherits = FALSE, ifnotfound = 0)
phases <- c(setup = "glm_setup_models", start = "cmp_glm_start", newton = "glm_fit_call",
            finish = "glm_finish")
for (ph in names(phases)) {
  t0 <- paste0(ph, "_t0")
  enter <- bquote(assign(.(t0), proc.time()[["elapsed"]], envir = .(phase_time)))
  leave <- bquote(assign(.(ph), .(phase_get)(.(ph)) + proc.time()[["elapsed"]] -
                           .(phase_get)(.(t0)), envir = .(phase_time)))
  suppressMessages(trace(phases[[ph]], tracer = enter, exit = leave, where = ns, print = FALSE))
}
timed <- function(expr) {
  rm(list = ls(phase_time), envir = phase_time)
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, time = t, split = vapply(names(phases), phase_get, 1))
}

bound <- do.call(rbind, lapply(seq_len(n_shards), function(i) simulate_shard(i, sizes[i])))
single <- function() timed(cmp_glm(f, data = bound, model = FALSE, y = FALSE))

cl <- tryCatch(parallel::makePSOCKcluster(n_shards), error = function(e) NULL)
if (!is.null(cl)) {
  parallel::clusterCall(cl, function(p) .libPaths(c(p, .libPaths())), normalizePath(.libPaths()))
  parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(velmar)))
  # the workers share this machine's cores: each sums its shard on its share
  worker_threads <- max(1L, parallel::detectCores() %/% n_shards)
  parallel::clusterCall(cl, function(k) options(velmar.threads = k), worker_threads)
  # shard i is placed on worker i: it simulates and holds the shard's rows
  # now, and the shard is a function that returns them there
  parallel::clusterApply(cl, seq_len(n_shards), function(i, n, make) {
    assign(".velmar_bench_shard", make(i, n[[i]]), envir = globalenv())
    NULL
  }, sizes, simulate_shard)
  resident <- lapply(seq_len(n_shards), function(i)
    function() get(".velmar_bench_shard", envir = globalenv()))
  sharded <- function() timed(cmp_glm(f, data = resident, cluster = cl))
}

res_single <- list()
res_cl <- list()
for (r in seq_len(runs)) {
  res_single[[r]] <- single()
  if (!is.null(cl)) res_cl[[r]] <- sharded()
}
if (!is.null(cl)) parallel::stopCluster(cl)
median_run <- function(res) {
  times <- vapply(res, `[[`, 1, "time")
  res[[order(times)[(length(times) + 1L) %/% 2L]]]
}
m_single <- median_run(res_single)
fit0 <- m_single$value

lines <- c("## Regressions over data shards", "",
           sprintf(paste("`cmp_glm(%s)` on %s simulated under-dispersed rows (nu = 1.5), in %d",
                         "shards on a %d-worker local PSOCK cluster, each shard's rows simulated",
                         "and held by its worker before the timed call (the shard a function",
                         "returning them there); the single-process fit on the bound rows,",
                         "in memory, beside it.  The median of %d runs of each, taken in turns",
                         "(on a shared, loaded machine; times in seconds; the cluster's start",
                         "not counted)."),
                   deparse(f), format(rows, big.mark = ",", scientific = FALSE), n_shards,
                   n_shards, runs), "")
row <- function(what, m) {
  fit <- m$value
  sprintf("| %s | %.2f | %d | %.2g | %.2g |", what, m$time, fit$iterations,
          max(abs(coef(fit) - coef(fit0))), abs(fit$loglik - fit0$loglik))
}
split_row <- function(what, m)
  sprintf("| %s | %.2f | %.2f | %.2f | %.2f |", what, m$split[["setup"]], m$split[["start"]],
          m$split[["newton"]], m$split[["finish"]])
tab <- c("| fit | time (s) | Newton iterations | max coefficient difference | log-likelihood difference |",
         "| :--- | ---: | ---: | ---: | ---: |",
         row("single process, bound data", m_single))
split <- c("| fit | setup | start | Newton | finish |", "| :--- | ---: | ---: | ---: | ---: |",
           split_row("single process, bound data", m_single))
if (!is.null(cl)) {
  m_cl <- median_run(res_cl)
  what <- sprintf("%d shards on a %d-worker PSOCK cluster", n_shards, n_shards)
  tab <- c(tab, row(what, m_cl))
  split <- c(split, split_row(what, m_cl))
  cat(sprintf("cluster: %.2f s against %.2f s single process (ratio %.2f)\n", m_cl$time,
              m_single$time, m_cl$time / m_single$time))
} else {
  lines <- c(lines, "(no local cluster could be made: the shard fit was not run)", "")
}
lines <- c(lines, tab, "",
           paste("The same runs' times by phase (seconds; setup: model frames, designs, aliased",
                 "columns; start: the Poisson regression; finish: the fitted object):"),
           "", split, "",
           paste("Both fits run the same Newton iterations from the same start; the cluster's",
                 "adds the shards' sums per iterate (only coefficients and P x P matrices",
                 "travel), each worker's sums on its share of the machine's cores",
                 sprintf("(%d threads; the single process on %d).", if (is.null(cl)) NA else worker_threads,
                         getOption("velmar.threads", 1L))), "")
writeLines(lines, file.path(outdir, "shards.md"))
cat(lines, sep = "\n")
