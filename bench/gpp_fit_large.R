# The compound law's fits at large counts (gpp_fit, gpp_glm), where the
# rows' log-probabilities and their derivatives come from the inversion at
# the saddlepoint or the Poisson mixture of negative binomial laws:
#
#   Rscript bench/gpp_fit_large.R OUTDIR
#
# writes OUTDIR/gpp_fit_large.md.  gpp_fit on 1000 negative binomial draws
# with mean 1e5 and variance 1e9, and on 1000 draws of the compound law at
# mean 1e4 (a = 0 and a = 0.5), each with the log-likelihood a further
# optimisation of dgpp's sum (optim, BFGS from the fit) finds above the
# fit's, and the first beside MASS::glm.nb's (the limit a = 0); gpp_glm with
# shape 0 on 1e4 rows with counts up to about 1e6 beside the NB1 likelihood
# by dnbinom (optim from the fit), on one thread and on four, and with the
# shape free beside the shape-0 fit.  One run each.  Then gpp_fit on 1e4
# draws of mean 1e5 (negative binomial and compound laws), on the default
# threads and on one, its log-likelihood beside dgpp's sum at its estimate;
# and gpp_glm on 1e6 under-dispersed rows (binomial counts, the data of
# bench/cmp_glm_rows.R) beside MASS::glm.nb, on one thread, the two run in
# turns in this process (the median of 3 runs each), with the Poisson
# regression's log-likelihood, the limit b -> 0 where the fit stops.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))

lines <- c("## Compound Poisson fits at large counts", "",
           "Machine loaded by other work: times are indicative.", "",
           "| fit | rows | max count | time (s) | log-likelihood | reference | difference |",
           "| :--- | ---: | ---: | ---: | ---: | ---: | ---: |")
row <- function(what, n, mx, tt, ll, ref)
  sprintf("| %s | %d | %.0f | %.2f | %.6f | %.6f | %.2e |", what, n, mx, tt, ll, ref, ll - ref)
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- suppressWarnings(expr)
  list(value = v, time = proc.time()[["elapsed"]] - t0)
}

# the log-likelihood a further optimisation of dgpp's sum (optim, BFGS from
# the fit, its shape away from 0) finds, or the fit's where that is higher
refined <- function(y, fit) {
  cf <- coef(fit)
  nll <- function(p) -sum(dgpp(y, exp(p[1]), exp(p[2]), exp(p[3]), log = TRUE))
  o <- optim(log(pmax(cf, 1e-6)), nll, method = "BFGS", control = list(reltol = 1e-15))
  max(-o$value, as.numeric(logLik(fit)))
}

set.seed(20)
mu <- 1e5; v <- 1e9
y <- rnbinom(1000, size = mu^2 / (v - mu), mu = mu)
f <- timed(gpp_fit(y))
nb <- suppressWarnings(MASS::glm.nb(y ~ 1))
lines <- c(lines, row("gpp_fit, NB draws mean 1e5 var 1e9", length(y), max(y), f$time,
                      as.numeric(logLik(f$value)), refined(y, f$value)),
           row("  the same beside MASS::glm.nb (a = 0)", length(y), max(y), NA,
               as.numeric(logLik(f$value)), as.numeric(logLik(nb))))

for (a in c(0, 0.5)) {
  mx <- function(lb) if (a == 0) exp(lb) / log1p(exp(lb)) else a * exp(lb) / -expm1(-a * log1p(exp(lb)))
  lb <- uniroot(function(lb) mx(lb) - 100, c(-5, 20))$root
  y <- rgpp(1000, 100, a, exp(lb))
  f <- timed(gpp_fit(y))
  lines <- c(lines, row(sprintf("gpp_fit, compound law mean 1e4, a = %g", a), length(y), max(y),
                        f$time, as.numeric(logLik(f$value)), refined(y, f$value)))
}

# rows of the negative binomial law with variance mu (1 + b), b fixed: the
# compound law at a = 0 with a constant scale (NB1); the reference is its
# likelihood by dnbinom, maximised further by optim from the fit
n <- 1e4
x <- runif(n)
mu <- exp(log(1e5) + 2 * x)
y <- rnbinom(n, size = mu / 20, mu = mu)
nb1 <- function(p) {
  m <- exp(p[1] + p[2] * x)
  -sum(dnbinom(y, size = m / exp(p[3]), mu = m, log = TRUE))
}
for (th in c(1, 4)) {
  g <- timed(gpp_glm(y ~ x, shape = 0, control = list(threads = th)))
  o <- optim(unname(coef(g$value)), nb1, method = "BFGS", control = list(reltol = 1e-15))
  lines <- c(lines, row(sprintf("gpp_glm shape = 0, NB1 rows, %d thread%s", th, if (th > 1) "s" else ""),
                        n, max(y), g$time, as.numeric(logLik(g$value)),
                        max(-o$value, as.numeric(logLik(g$value)))))
}

# the same rows with the shape free: the likelihood rises towards a -> Inf,
# b -> 0 with a b fixed (zero-truncated Poisson summands); the reference is
# the shape-0 fit's
g0 <- suppressWarnings(gpp_glm(y ~ x, shape = 0))
g <- timed(gpp_glm(y ~ x))
lines <- c(lines, row(sprintf("gpp_glm free shape, NB1 rows (status %d, a = %.3g)", g$value$status,
                              exp(coef(g$value)[[3]])),
                      n, max(y), g$time, as.numeric(logLik(g$value)), as.numeric(logLik(g0))))

# ---- gpp_fit on 1e4 draws of mean 1e5 -----------------------------------
lines <- c(lines, "", "### gpp_fit on 1e4 draws of mean 1e5", "",
           sprintf("Time of one run on the default threads (%d) and on one thread.",
                   as.integer(getOption("velmar.threads", 1L))), "",
           "| sample | max count | time (s) | 1 thread (s) | log-likelihood | dgpp's sum at the estimate | difference | a | target (1 s) met |",
           "| :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | :---: |")
samples <- list(list("negative binomial, variance 1e9", function() {
  set.seed(20)
  rnbinom(1e4, size = 1e10 / (1e9 - 1e5), mu = 1e5)
}))
for (th in c(100, 1000)) for (a in c(0.5, 2)) local({
  th <- th; a <- a
  samples[[length(samples) + 1L]] <<- list(sprintf("compound, theta = %g, a = %g", th, a), function() {
    lb <- uniroot(function(lb) a * exp(lb) / -expm1(-a * log1p(exp(lb))) - 1e5 / th, c(-5, 25))$root
    set.seed(21)
    rgpp(1e4, th, a, exp(lb))
  })
})
for (sm in samples) {
  y <- sm[[2]]()
  f <- timed(gpp_fit(y))
  old <- options(velmar.threads = 1L)
  f1 <- timed(gpp_fit(y))
  options(old)
  cf <- coef(f$value)
  ll <- as.numeric(logLik(f$value))
  ref <- sum(dgpp(y, cf[[1]], cf[[2]], cf[[3]], log = TRUE))
  lines <- c(lines, sprintf("| %s | %.0f | %.2f | %.2f | %.6f | %.6f | %.2e | %.3g | %s |", sm[[1]],
                            max(y), f$time, f1$time, ll, ref, ll - ref, cf[[2]],
                            if (f$time <= 1) "yes" else "no"))
}

# ---- gpp_glm on 1e6 under-dispersed rows beside glm.nb --------------------
nr <- 1e6
set.seed(20261225)
d <- data.frame(x1 = rnorm(nr), x2 = runif(nr, -1, 1), x3 = rnorm(nr), x4 = rbinom(nr, 1, 0.4),
                f = factor(sample(c("a", "b", "c", "d"), nr, TRUE)))
mu <- exp(0.8 + 0.3 * d$x1 - 0.2 * d$x2 + 0.1 * d$x3 + 0.15 * d$x4 + c(0, 0.2, -0.3, 0.1)[d$f])
d$y <- rbinom(nr, 8, pmin(mu / 8, 1))
fm <- y ~ x1 + x2 + x3 + x4 + f
old <- options(velmar.threads = 1L)
invisible(suppressWarnings(gpp_glm(fm, data = d[1:2000, ])))
invisible(suppressWarnings(MASS::glm.nb(fm, data = d[1:2000, ])))
tg <- tn <- numeric(0)
for (r in 1:3) {
  g <- timed(gpp_glm(fm, data = d))
  nb <- timed(MASS::glm.nb(fm, data = d))
  tg <- c(tg, g$time)
  tn <- c(tn, nb$time)
}
options(old)
po <- glm(fm, data = d, family = poisson, control = glm.control(epsilon = 1e-15, maxit = 100))
gv <- g$value
lines <- c(lines, "", "### gpp_glm on 1e6 under-dispersed rows beside glm.nb", "",
           paste("Binomial counts (8 trials; bench/cmp_glm_rows.R's data), y ~ x1 + x2 + x3 + x4 + f,",
                 "one thread; median of 3 runs each, gpp_glm and glm.nb in turns.  Reference: the",
                 "Poisson regression's log-likelihood (glm, epsilon 1e-15), the limit b -> 0."), "",
           "| fit | time (s) | per row (us) | iterations | status | log-likelihood | minus Poisson's |",
           "| :--- | ---: | ---: | ---: | :--- | ---: | ---: |",
           sprintf("| gpp_glm | %.2f | %.2f | %d | %s | %.6f | %.2e |", median(tg), 1e6 * median(tg) / nr,
                   gv$iterations, if (gv$status == velmar:::glm_status("boundary")) "boundary b -> 0"
                   else as.character(gv$status), gv$loglik, gv$loglik - as.numeric(logLik(po))),
           sprintf("| MASS::glm.nb | %.2f | %.2f | %d | theta %.3g | %.6f | %.2e |", median(tn),
                   1e6 * median(tn) / nr, as.integer(nb$value$iter), nb$value$theta,
                   as.numeric(logLik(nb$value)), as.numeric(logLik(nb$value)) - as.numeric(logLik(po))),
           "", sprintf("gpp_glm / glm.nb: %.2f (target at most 1.5: %s).  Load average when run: %s.",
                       median(tg) / median(tn), if (median(tg) / median(tn) <= 1.5) "met" else "not met",
                       paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

writeLines(lines, file.path(outdir, "gpp_fit_large.md"))
cat(lines, sep = "\n")
