# Mixed models at the sizes of real studies, beside lme4::glmer:
#
#   Rscript bench/mixed_scale.R OUTDIR
#
# writes OUTDIR/mixed_scale.md.  Poisson data with Gaussian random effects
# (SD 0.5 for intercepts, 0.3 for slopes, 0.4 for a crossed factor), fitted
# by cmp_glm(nu = 1) and glmer(family = poisson) (Laplace, tolPwrss = 1e-14,
# where PIRLS fails there 1e-12, then lme4's default), and by cmp_glm with a
# free nu: the times on one thread and on all cores, each call in a process
# of its own (its peak resident set, VmHWM reset before the call, is the
# memory column), the log-likelihoods and the largest difference of the
# fixed effects.  glmmTMB's poisson fit is timed at the smaller sizes.
#
# Which optimum is right where the two differ: lme4's own Laplace deviance
# function (glmer(devFunOnly = TRUE)) is evaluated at both fits' estimates.

args <- commandArgs(trailingOnly = TRUE)

cases <- list(
  list(n = 1e4, G = 500), list(n = 1e4, G = 5000), list(n = 1e5, G = 5000),
  list(n = 1e4, G = 2000, slope = TRUE), list(n = 1e5, G = 5000, slope = TRUE),
  list(n = 1e5, G = 2000, crossed = 200), list(n = 1e5, G = 1e4, crossed = 500),
  list(n = 1e6, G = 1e4), list(n = 1e6, G = 1e5))

simulated <- function(cs) {
  set.seed(cs$n %% 9973 + cs$G)
  g <- factor(sample(seq_len(cs$G), cs$n, replace = TRUE))
  x <- stats::rnorm(cs$n)
  eta <- 0.5 + 0.3 * x + stats::rnorm(cs$G, 0, 0.5)[g]
  if (isTRUE(cs$slope)) eta <- eta + stats::rnorm(cs$G, 0, 0.3)[g] * x
  d <- data.frame(x = x, g = g)
  if (!is.null(cs$crossed)) {
    d$h <- factor(sample(seq_len(cs$crossed), cs$n, replace = TRUE))
    eta <- eta + stats::rnorm(cs$crossed, 0, 0.4)[d$h]
  }
  d$y <- stats::rpois(cs$n, exp(eta))
  d
}
model_formula <- function(cs)
  if (isTRUE(cs$slope)) y ~ x + (1 + x | g) else
    if (!is.null(cs$crossed)) y ~ x + (1 | g) + (1 | h) else y ~ x + (1 | g)
label <- function(cs)
  sprintf("%s rows, %s groups%s", format(cs$n, big.mark = ",", scientific = FALSE),
          format(cs$G, big.mark = ",", scientific = FALSE),
          if (isTRUE(cs$slope)) " × (1 + x)" else if (!is.null(cs$crossed))
            sprintf(" crossed with %d", cs$crossed) else "")

status_mb <- function(key) {
  s <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  v <- grep(paste0("^", key, ":"), s, value = TRUE)
  if (!length(v)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", v)) / 1024
}
reset_peak <- function()
  isTRUE(tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE))

glmer_fit <- function(f, d) {
  for (tol in c(1e-14, 1e-12, NA)) {
    ctl <- if (is.na(tol)) lme4::glmerControl() else lme4::glmerControl(tolPwrss = tol)
    m <- tryCatch(lme4::glmer(f, data = d, family = stats::poisson, control = ctl),
                  error = function(e) NULL)
    if (!is.null(m)) return(list(fit = m, tol = tol))
  }
  NULL
}

if (length(args) >= 1 && args[[1]] == "--one") {
  # --one FILE CASE WHAT THREADS: one fit in this process
  suppressPackageStartupMessages({ library(velmar); library(lme4) })
  cs <- cases[[as.integer(args[[3]])]]
  what <- args[[4]]
  threads <- as.numeric(args[[5]])
  d <- simulated(cs)
  f <- model_formula(cs)
  gc()
  ok <- reset_peak()
  before <- status_mb("VmRSS")
  time <- system.time(r <- switch(what,
    velmar = cmp_glm(f, data = d, nu = 1, control = list(threads = threads)),
    velmar_nu = cmp_glm(f, data = d, control = list(threads = threads)),
    glmer = glmer_fit(f, d),
    tmb = glmmTMB::glmmTMB(f, data = d, family = stats::poisson)))[["elapsed"]]
  peak <- if (ok) status_mb("VmHWM") - before else NA_real_
  out <- list(time = time, peak = peak)
  if (what %in% c("velmar", "velmar_nu")) {
    out$loglik <- r$loglik
    out$fixef <- lme4::fixef(r)[c("(Intercept)", "x")]
    out$theta <- r$re_theta
    out$converged <- r$converged
  } else if (what == "glmer") {
    out$loglik <- if (is.null(r)) NA_real_ else as.numeric(stats::logLik(r$fit))
    out$fixef <- if (!is.null(r)) lme4::fixef(r$fit)
    out$theta <- if (!is.null(r)) lme4::getME(r$fit, "theta")
    out$tol <- if (!is.null(r)) r$tol
  } else {
    out$loglik <- as.numeric(stats::logLik(r))
  }
  saveRDS(out, args[[2]])
  quit(save = "no")
}

outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
load_avg <- function() tryCatch(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                                error = function(e) rep("?", 3))
load_start <- load_avg()
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
cores <- parallel::detectCores()
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
one_call <- function(k, what, threads) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(self), "--one", shQuote(file), k, what, threads))
  if (status != 0 || !file.exists(file)) return(list(time = NA_real_, peak = NA_real_, loglik = NA_real_))
  readRDS(file)
}
have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
fmt <- function(x, d = 3) if (is.null(x) || is.na(x)) "–" else formatC(x, digits = d, format = "g")

lines <- c("## Mixed models at the size of real studies", "",
           paste("Poisson data, `cmp_glm(nu = 1)` beside `lme4::glmer(family = poisson)` (Laplace;",
                 "tolPwrss = 1e-14, or where its PIRLS fails there 1e-12, then lme4's default, as",
                 "the column says) and glmmTMB's poisson fit at the sizes below 1e6 rows; `cmp_glm`",
                 "with nu free on all cores. Each call runs in a process of its own: its time, and",
                 "its peak resident memory above the memory before the call (MB). Random intercepts",
                 "(SD 0.5), slopes (SD 0.3) and a crossed factor (SD 0.4) as the rows say."),
           "",
           sprintf("| model | velmar 1 thread s | velmar %d threads s | speed-up | glmer s | glmer tolPwrss | velmar / glmer (%d threads) | glmmTMB s | nu free s (%d threads) | nu free / nu = 1 | velmar MB | glmer MB | logLik velmar − glmer | max fixef diff |",
                   cores, cores, cores),
           "| :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for (k in seq_along(cases)) {
  cs <- cases[[k]]
  v1 <- one_call(k, "velmar", 1)
  va <- one_call(k, "velmar", cores)
  gl <- one_call(k, "glmer", 1)
  vn <- one_call(k, "velmar_nu", cores)
  tm <- if (have_tmb && cs$n < 1e6) one_call(k, "tmb", 1) else list(time = NA_real_)
  dfe <- if (!is.null(gl$fixef)) max(abs(va$fixef - gl$fixef[names(va$fixef)])) else NA_real_
  lines <- c(lines, sprintf("| %s | %.2f | %.2f | %.1f | %.2f | %s | %.2f | %s | %.2f | %.2f | %.0f | %.0f | %s | %s |",
                            gsub("|", "\\|", label(cs), fixed = TRUE), v1$time, va$time, v1$time / va$time,
                            gl$time, if (is.null(gl$tol)) "–" else if (is.na(gl$tol)) "default" else fmt(gl$tol),
                            va$time / gl$time, fmt(tm$time), vn$time, vn$time / va$time,
                            va$peak, gl$peak, fmt(va$loglik - gl$loglik), fmt(dfe)))
  cat(lines[length(lines)], "\n")
}

# lme4's own Laplace objective at both optima, on 1e4 rows and 5000 groups
suppressPackageStartupMessages({ library(velmar); library(lme4) })
cs <- cases[[2]]
d <- simulated(cs)
f <- model_formula(cs)
v <- cmp_glm(f, data = d, nu = 1)
g <- glmer_fit(f, d)
if (!is.null(g)) {
  dev <- lme4::glmer(f, data = d, family = stats::poisson, devFunOnly = TRUE,
                     control = if (is.na(g$tol)) lme4::glmerControl() else lme4::glmerControl(tolPwrss = g$tol))
  at_v <- -dev(c(v$re_theta, lme4::fixef(v)[c("(Intercept)", "x")])) / 2
  at_g <- -dev(c(lme4::getME(g$fit, "theta"), lme4::fixef(g$fit))) / 2
  lines <- c(lines, "",
             sprintf(paste("Which optimum: on %s, lme4's own Laplace log-likelihood (its deviance",
                           "function) is %.6f at velmar's estimates and %.6f at glmer's (difference %s);",
                           "velmar reports %.6f, glmer %.6f."),
                     label(cs), at_v, at_g, fmt(at_v - at_g), v$loglik, as.numeric(stats::logLik(g$fit))))
}
lines <- c(lines, "",
           sprintf(paste("Timings taken on %s on a shared machine (load average %s at the start, %s at",
                         "the end); each call's figures are from one run."),
                   format(Sys.Date()), paste(load_start, collapse = " "),
                   paste(load_avg(), collapse = " ")))
writeLines(lines, file.path(outdir, "mixed_scale.md"))
cat(lines, sep = "\n")
