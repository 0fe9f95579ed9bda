# The engine on one thread and on all of the machine's cores:
#
#   Rscript bench/threads.R OUTDIR [ROWS] [ELEMENTS]
#
# writes OUTDIR/threads.md.  cmp_glm (mean parameterisation, one dispersion)
# on ROWS simulated rows (default 1e6) with four continuous covariates and a
# four-level factor, once over-dispersed (negative binomial counts, size 2)
# and once under-dispersed (binomial counts of 8 trials), from a fixed seed;
# and dcmp, pcmp, qcmp, cmp_mean on ELEMENTS (default 1e7) distinct (lambda, nu)
# pairs (log lambda uniform on (-1, 2.5), log nu on (-1, 0.7)).  Each is timed once (elapsed seconds) on one thread and on
# parallel::detectCores() threads, and the two results are compared bit for
# bit.  The times depend on what else the machine runs.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
rows <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e6
elements <- if (length(args) >= 3) as.numeric(args[[3]]) else 1e7
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
cores <- parallel::detectCores()

simulated <- function(n, under) {
  set.seed(20261225)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 1), x3 = rnorm(n), x4 = runif(n),
                  f = factor(sample(c("a", "b", "c", "d"), n, TRUE)))
  mu <- exp(0.8 + 0.3 * d$x1 - 0.4 * d$x2 + 0.1 * d$x3 - 0.2 * d$x4 +
            c(0, 0.2, -0.3, 0.1)[d$f])
  d$y <- if (under) rbinom(n, 8, pmin(mu / 8, 0.95)) else rnbinom(n, mu = mu, size = 2)
  d
}

timed <- function(f) {
  gc()
  t <- system.time(v <- f())[["elapsed"]]
  list(time = t, value = v)
}

rows_out <- list()
add <- function(task, one, all, same) {
  rows_out[[length(rows_out) + 1L]] <<- data.frame(
    task = task, one = one$time, all = all$time, speedup = one$time / all$time,
    same = if (same) "yes" else "no")
  cat(sprintf("%-48s %8.2f s %8.2f s %6.1fx  identical: %s\n", task, one$time, all$time,
              one$time / all$time, if (same) "yes" else "no"))
}

f <- y ~ x1 + x2 + x3 + x4 + f
for (under in c(FALSE, TRUE)) {
  d <- simulated(rows, under)
  fit <- function(t) cmp_glm(f, data = d, control = list(threads = t))
  one <- timed(function() fit(1))
  all <- timed(function() fit(cores))
  same <- identical(coef(one$value), coef(all$value)) &&
          identical(logLik(one$value), logLik(all$value))
  what <- if (under) "under-dispersed" else "over-dispersed"
  add(sprintf("cmp_glm, %g rows, %s", rows, what), one, all, same)
  # the Newton fit alone, in the engine, from the start cmp_glm takes: of
  # the rest of cmp_glm the Poisson start's passes run on the threads, the
  # model frame, designs and summaries in R on one thread
  X <- model.matrix(f, d)
  Z <- matrix(1, nrow(d), 1, dimnames = list(NULL, "(Intercept)"))
  y <- as.double(d$y)
  st <- velmar:::cmp_glm_start(y, NULL, X, Z, NULL, "mean")
  engine <- function(t)
    .Call(velmar:::E_velmar_cmp_glm_fit, y, NULL, list(X, Z), list(NULL, NULL), 1,
          as.double(st), list(tol = 1e-8, max_iter = 100, max_halving = 40, threads = t))
  e1 <- timed(function() engine(1))
  ea <- timed(function() engine(cores))
  add(sprintf("its Newton fit in the engine (%d iterations)", e1$value$iterations), e1, ea,
      identical(e1$value$coefficients, ea$value$coefficients) &&
        identical(e1$value$loglik, ea$value$loglik))
  rm(d, one, all, X, Z, y, e1, ea)
}

set.seed(20261226)
lambda <- exp(runif(elements, -1, 2.5))
nu <- exp(runif(elements, -1, 0.7))
x <- rpois(elements, 3)
p <- runif(elements)
laws <- list(
  dcmp = function(t) dcmp(x, lambda, nu, threads = t),
  pcmp = function(t) pcmp(x, lambda, nu, threads = t),
  qcmp = function(t) qcmp(p, lambda, nu, threads = t),
  cmp_mean = function(t) cmp_mean(lambda, nu, threads = t)
)
for (nm in names(laws)) {
  one <- timed(function() laws[[nm]](1))
  all <- timed(function() laws[[nm]](cores))
  add(sprintf("%s, %g distinct pairs", nm, elements), one, all, identical(one$value, all$value))
  rm(one, all)
}
# the engine's routine alone, without the checks and recycling of R's side
ns <- asNamespace("velmar")
xd <- as.double(x)
e1 <- timed(function() .Call(ns$E_velmar_cmp_log_density, xd, lambda, nu, 1))
ea <- timed(function() .Call(ns$E_velmar_cmp_log_density, xd, lambda, nu, as.double(cores)))
add("its routine in the bridge (log-probabilities)", e1, ea, identical(e1$value, ea$value))
e1 <- timed(function() .Call(ns$E_velmar_cmp_log_tail, xd, lambda, nu, TRUE, 1))
ea <- timed(function() .Call(ns$E_velmar_cmp_log_tail, xd, lambda, nu, TRUE, as.double(cores)))
add("its routine in the bridge (log lower tails)", e1, ea, identical(e1$value, ea$value))

tab <- do.call(rbind, rows_out)
md <- c("## Threads",
        "",
        sprintf(paste("Elapsed seconds of one run on one thread and on all %d cores",
                      "(`parallel::detectCores()`), with the results compared bit for bit;",
                      "one run each, on a machine that may be running other work."), cores),
        "",
        sprintf("| task | 1 thread (s) | %d threads (s) | speed-up | identical |", cores),
        "| :--- | ---: | ---: | ---: | :---: |",
        sprintf("| %s | %.2f | %.2f | %.1fx | %s |", tab$task, tab$one, tab$all, tab$speedup, tab$same),
        "")
writeLines(md, file.path(outdir, "threads.md"))
