# The whole cmp_glm call at many rows, on one thread and on all cores, and
# its memory:
#
#   Rscript bench/glm_call.R OUTDIR [ROWS]
#
# writes OUTDIR/glm_call.md.  The data of bench/threads.R (ROWS simulated
# rows, default 1e6, four continuous covariates and a four-level factor,
# over- and under-dispersed, from a fixed seed), fitted by cmp_glm (mean
# parameterisation, one dispersion) once on one thread and once on
# parallel::detectCores() threads: the elapsed seconds of the call (model
# frame, designs and their aliased columns, start, Newton fit, finished
# object), and where the system tells (Linux's /proc/self: the peak reset
# before the call) the call's peak resident memory above the memory before
# it, beside the size of the designs it fits (the mean model's and the
# dispersion model's).  Each call runs in an R process of its own, so that
# no memory of an earlier call is counted or reused; three calls of each,
# the median time and the largest peak.  The times depend on what else the
# machine runs.

args <- commandArgs(trailingOnly = TRUE)

simulated <- function(n, under) {
  set.seed(20261225)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 1), x3 = rnorm(n), x4 = runif(n),
                  f = factor(sample(c("a", "b", "c", "d"), n, TRUE)))
  mu <- exp(0.8 + 0.3 * d$x1 - 0.4 * d$x2 + 0.1 * d$x3 - 0.2 * d$x4 +
            c(0, 0.2, -0.3, 0.1)[d$f])
  d$y <- if (under) rbinom(n, 8, pmin(mu / 8, 0.95)) else rnbinom(n, mu = mu, size = 2)
  d
}

# resident memory now and at its peak (MB), NA where /proc/self is not there
status_mb <- function(key) {
  s <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  v <- grep(paste0("^", key, ":"), s, value = TRUE)
  if (!length(v)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", v)) / 1024
}
reset_peak <- function()
  isTRUE(tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE))

f <- y ~ x1 + x2 + x3 + x4 + f

if (length(args) >= 1 && args[[1]] == "--one") {
  # one call in this process: --one FILE UNDER THREADS ROWS; its figures and
  # coefficients saved in FILE
  suppressPackageStartupMessages(library(velmar))
  under <- as.logical(args[[3]])
  t <- as.numeric(args[[4]])
  d <- simulated(as.numeric(args[[5]]), under)
  designs <- (as.numeric(object.size(unname(model.matrix(f, d)))) + 8 * nrow(d)) / 2^20
  gc()
  ok <- reset_peak()
  before <- status_mb("VmRSS")
  time <- system.time(fit <- cmp_glm(f, data = d, control = list(threads = t)))[["elapsed"]]
  peak <- if (ok) status_mb("VmHWM") - before else NA_real_
  saveRDS(list(time = time, peak = peak, designs = designs, coef = coef(fit)), args[[2]])
  quit(save = "no")
}

outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
rows <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e6
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
cores <- parallel::detectCores()
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
one_call <- function(under, t) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(self), "--one", shQuote(file), under, t, rows))
  if (status != 0 || !file.exists(file)) stop("the measured call failed")
  readRDS(file)
}

# three calls of each, in turns so that both meet the same load of the
# machine: the median time, the largest peak
runs <- 3L
calls <- function(under) {
  r <- lapply(seq_len(runs), function(i) list(one = one_call(under, 1), all = one_call(under, cores)))
  pick <- function(k) {
    x <- lapply(r, `[[`, k)
    list(time = stats::median(vapply(x, `[[`, 1, "time")),
         peak = max(vapply(x, `[[`, 1, "peak")), designs = x[[1]]$designs,
         coef = x[[1]]$coef,
         same = all(vapply(x, function(v) identical(v$coef, x[[1]]$coef), NA)))
  }
  list(one = pick("one"), all = pick("all"))
}
out <- list()
for (under in c(FALSE, TRUE)) {
  what <- if (under) "under-dispersed" else "over-dispersed"
  r <- calls(under)
  one <- r$one
  all <- r$all
  for (m in list(list(1, one), list(cores, all)))
    cat(sprintf("cmp_glm, %g rows, %s, %2d thread%s: %6.2f s, peak memory +%.0f MB (designs %.0f MB)\n",
                rows, what, m[[1]], if (m[[1]] > 1) "s" else "", m[[2]]$time, m[[2]]$peak,
                m[[2]]$designs))
  out[[length(out) + 1L]] <- data.frame(
    data = what, one = one$time, all = all$time, peak_one = one$peak, peak_all = all$peak,
    designs = one$designs, same = identical(one$coef, all$coef) && one$same && all$same)
}

tab <- do.call(rbind, out)
md <- c("## The whole regression call",
        "",
        sprintf(paste("`cmp_glm` on %g simulated rows (bench/threads.R's data): elapsed seconds",
                      "of the whole call on one thread and on all %d cores, the median of %d",
                      "runs each, every run in a process of its own (so that it starts from no",
                      "memory an earlier call freed: its first writes to fresh pages are part of",
                      "its time), on a machine that may be running other work; and the largest",
                      "of the calls' peak resident memory above the memory before it (MB),",
                      "beside the size of the designs fitted."), rows, cores, runs),
        "",
        sprintf("| data | 1 thread (s) | %d threads (s) | speed-up | peak, 1 thread (MB) | peak, %d threads (MB) | designs (MB) | same coefficients |",
                cores, cores),
        "| :--- | ---: | ---: | ---: | ---: | ---: | ---: | :---: |",
        sprintf("| %s | %.2f | %.2f | %.1fx | %.0f | %.0f | %.0f | %s |", tab$data, tab$one,
                tab$all, tab$one / tab$all, tab$peak_one, tab$peak_all, tab$designs,
                ifelse(tab$same, "yes", "no")),
        "")
writeLines(md, file.path(outdir, "glm_call.md"))
