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
# shape free beside the shape-0 fit.  One run each.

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

writeLines(lines, file.path(outdir, "gpp_fit_large.md"))
cat(lines, sep = "\n")
