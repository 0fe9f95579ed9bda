# Accuracy of the Conway-Maxwell-Poisson distribution functions, regime by
# regime, against truths of their own:
#
#   Rscript bench/cmp_accuracy.R OUTDIR
#
# writes OUTDIR/cmp_accuracy.md (with R_LIBS naming the library the package
# is installed in).
#
# Truths:
#   - closed forms, through base R: nu = 1 the Poisson law (dpois, ppois,
#     mean = var = lambda), nu = 2 log Z = log I0(2 sqrt(lambda)) (besselI,
#     exponentially scaled), nu = 0 the geometric law (dgeom, pgeom);
#   - elsewhere sums in 128-bit arithmetic (Rmpfr) over every term within
#     e^-760 of the largest: log Z, mean, variance, and each tail from the
#     cumulative sums taken from its own end.
# lambda enters as L = log(lambda) rounded to double, as the package computes
# it, so that the errors are those of the evaluation and not of the rounding
# of lambda.
#
# Measured, with the targets:
#   log-density   |error| / max(1, |y log lambda|, |log Z|)   1e-12
#                 at counts across the support, out to the far tails;
#   mean, var     relative error of cmp_mean, cmp_var          1e-10;
#   log upper tail  relative error of log P(Y > y), at y where the tail is
#                 about 1e-10, 1e-100, 1e-300 (and, beside it, the absolute
#                 error of the log, i.e. the relative error of the tail)  1e-8;
#   sum of dcmp   |sum over the support - 1|, where the support is short
#                 enough to list                                 1e-12.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages({
  library(velmar)
  library(Rmpfr)
})

prec <- 128

# Range of j holding every term within e^-depth of the largest (double).
term_range <- function(L, nu, depth = 760) {
  t <- function(j) j * L - nu * lgamma(j + 1)
  mu <- if (nu > 0) exp(L / nu) else 0
  a <- if (mu < 1) 0 else floor(mu)
  ta <- max(t(a), t(a + 1))
  sd <- sqrt(max(mu, 1) / max(nu, 1e-3))
  hi <- a
  step <- max(1, floor(sd))
  while (t(hi) > ta - depth) {
    hi <- hi + step
    step <- step * 2
  }
  lo <- a
  step <- max(1, floor(sd))
  while (lo > 0 && t(lo) > ta - depth) {
    lo <- max(0, lo - step)
    step <- step * 2
  }
  c(lo, hi)
}

# Truth in 128 bits: log Z, mean, variance and, for the counts ys, the log
# upper tails.
mpfr_truth <- function(lambda, nu, ys) {
  L <- log(lambda)
  r <- term_range(L, nu)
  j <- seq(r[1], r[2])
  jm <- mpfr(j, prec)
  t <- jm * mpfr(L, prec) - nu * lgamma(jm + 1)
  m <- max(t)
  w <- exp(t - m)
  S <- sum(w)
  mean <- sum(w * jm) / S
  var <- sum(w * (jm - mean)^2) / S
  upper <- rev(cumsum(rev(w)))        # sum over j' >= j
  up <- vapply(ys, function(y) {
    k <- which(j == y + 1)
    if (length(k) == 0) NA_real_ else asNumeric(log(upper[k] / S))
  }, 0)
  list(L = L, range = r, log_z = asNumeric(m + log(S)), mean = asNumeric(mean),
       var = asNumeric(var), log_upper = up)
}

# Counts across the support: the mode, near the quartiles and out to where
# the tails are about 1e-10, 1e-100 and 1e-300.
tail_points <- function(lambda, nu, log_z) {
  L <- log(lambda)
  q <- function(lp) qcmp(lp, lambda, nu, lower.tail = FALSE, log.p = TRUE)
  c(up10 = q(log(1e-10)), up100 = q(log(1e-100)), up300 = q(log(1e-300)))
}

density_points <- function(lambda, nu) {
  qs <- qcmp(c(1e-300, 1e-100, 1e-10, 0.25, 0.5, 0.75), lambda, nu)
  qu <- qcmp(c(1e-10, 1e-100, 1e-300), lambda, nu, lower.tail = FALSE)
  unique(stats::na.omit(c(qs, qu)))
}

log_density_error <- function(y, lambda, nu, log_z_true) {
  L <- log(lambda)
  got <- dcmp(y, lambda, nu, log = TRUE)
  want <- vapply(y, function(yy) asNumeric(yy * mpfr(L, prec) - nu * lgamma(mpfr(yy, prec) + 1) -
                                             mpfr(log_z_true, prec)), 0)
  max(abs(got - want) / pmax(1, abs(y * L), abs(log_z_true)))
}

rows <- list()
add_row <- function(regime, label, dens = NA, mean = NA, var = NA, tail_rel = NA,
                    tail_abs = NA, sum1 = NA) {
  rows[[length(rows) + 1]] <<- list(regime = regime, label = label, dens = dens, mean = mean,
                                    var = var, tail_rel = tail_rel, tail_abs = tail_abs,
                                    sum1 = sum1)
}
rel <- function(got, want) abs(got - want) / abs(want)
sum_error <- function(lambda, nu, r) {
  if (r[2] - r[1] > 2e6) return(NA)
  lp <- dcmp(seq(r[1], r[2]), lambda, nu, log = TRUE)
  p <- sort(exp(lp))                  # small ones first
  abs(sum(p) - 1)
}

## Rmpfr truths in the hard regimes ------------------------------------------
hard <- list(
  list("large mu = lambda^(1/nu)", 100, 0.5),          # mu 1e4
  list("large mu = lambda^(1/nu)", 3, 0.12),           # mean 9466
  list("large mu = lambda^(1/nu)", 2.6921126, 0.1),    # mean 2e4
  list("large mu = lambda^(1/nu)", 1e6, 1.5),          # mu 1e4, under-dispersed
  list("large mu = lambda^(1/nu)", 1e12, 2),           # mu 1e6
  list("large mu = lambda^(1/nu)", 1e21, 3),           # mu 1e7 (quadrature)
  list("nu near 0, lambda near 1", 1.0005, 2e-4),
  list("nu near 0, lambda near 1", 1.0002, 1e-4),
  list("nu near 0, lambda near 1", 1.0058, 7.48e-4),
  list("nu near 0, lambda near 1", 0.999, 1e-3),
  list("strong under-dispersion", 1e300, 50),
  list("strong under-dispersion", 1e100, 20),
  list("strong under-dispersion", 1e300, 100),
  list("strong under-dispersion", 10, 50),
  list("tiny lambda", 1e-300, 1),
  list("tiny lambda", 1e-300, 1e-6),
  list("tiny lambda", 1e-10, 0.1),
  list("tiny lambda", 1e-100, 0.01)
)
for (h in hard) {
  lambda <- h[[2]]
  nu <- h[[3]]
  cat(sprintf("%s: lambda = %g, nu = %g\n", h[[1]], lambda, nu))
  yt <- tail_points(lambda, nu)
  tr <- mpfr_truth(lambda, nu, yt)
  got_up <- pcmp(yt, lambda, nu, lower.tail = FALSE, log.p = TRUE)
  ok <- !is.na(tr$log_upper) & is.finite(tr$log_upper)
  add_row(h[[1]], sprintf("lambda = %g, nu = %g", lambda, nu),
          dens = log_density_error(density_points(lambda, nu), lambda, nu, tr$log_z),
          mean = rel(cmp_mean(lambda, nu), tr$mean), var = rel(cmp_var(lambda, nu), tr$var),
          tail_rel = if (any(ok)) max(rel(got_up[ok], tr$log_upper[ok])) else NA,
          tail_abs = if (any(ok)) max(abs(got_up[ok] - tr$log_upper[ok])) else NA,
          sum1 = sum_error(lambda, nu, tr$range))
}

## Closed forms ---------------------------------------------------------------
for (lambda in c(1e-300, 1e-8, 0.5, 3, 100, 1e4, 1e6, 1e8, 1e10, 1e12)) {
  lam <- exp(log(lambda))
  y <- unique(c(0, 1, floor(lam), qpois(c(1e-300, 1e-10, 0.5, 1 - 1e-10), lam),
                qpois(log(c(1e-10, 1e-100, 1e-300)), lam, lower.tail = FALSE, log.p = TRUE)))
  want <- dpois(y, lam, log = TRUE)
  dens <- max(abs(dcmp(y, lambda, 1, log = TRUE) - want) / pmax(1, abs(y * log(lambda)), lam))
  yt <- qpois(log(c(1e-10, 1e-100, 1e-300)), lam, lower.tail = FALSE, log.p = TRUE)
  got_up <- pcmp(yt, lambda, 1, lower.tail = FALSE, log.p = TRUE)
  want_up <- ppois(yt, lam, lower.tail = FALSE, log.p = TRUE)
  okt <- is.finite(want_up) & want_up < 0
  add_row("nu = 1 (Poisson)", sprintf("lambda = %g", lambda), dens = dens,
          mean = rel(cmp_mean(lambda, 1), lam), var = rel(cmp_var(lambda, 1), lam),
          tail_rel = if (any(okt)) max(rel(got_up[okt], want_up[okt])) else NA,
          tail_abs = if (any(okt)) max(abs(got_up[okt] - want_up[okt])) else NA,
          sum1 = if (lam < 1e7) sum_error(lambda, 1, c(0, qpois(1e-300, lam, lower.tail = FALSE) + 50)) else NA)
}
# log I0(x) and I1(x) / I0(x): besselI up to 1e5, beyond it the asymptotic
# series (terms to x^-8, below 1e-40 of the first there)
log_i0 <- function(x) {
  if (x <= 1e5) return(log(besselI(x, 0, expon.scaled = TRUE)) + x)
  k <- 1:8
  x - 0.5 * log(2 * pi * x) + log(1 + sum(cumprod((2 * k - 1)^2 / (8 * k * x))))
}
i1_over_i0 <- function(x) {
  if (x <= 1e5) return(besselI(x, 1, expon.scaled = TRUE) / besselI(x, 0, expon.scaled = TRUE))
  k <- 1:8
  s0 <- 1 + sum(cumprod((2 * k - 1)^2 / (8 * k * x)))
  s1 <- 1 + sum(cumprod(((2 * k - 1)^2 - 4) / (8 * k * x)))
  s1 / s0
}
for (lambda in c(1e-10, 0.5, 4, 100, 1e4, 1e6, 1e8, 1e12)) {
  lam <- exp(log(lambda))
  x <- 2 * sqrt(lam)
  log_z <- log_i0(x)
  mean_true <- sqrt(lam) * i1_over_i0(x)
  m <- sqrt(lam)
  y <- unique(pmax(0, floor(c(0, 1, m, m - 10 * sqrt(m / 2), m + 10 * sqrt(m / 2)))))
  want <- y * log(lam) - 2 * lgamma(y + 1) - log_z
  dens <- max(abs(dcmp(y, lambda, 2, log = TRUE) - want) / pmax(1, abs(y * log(lambda)), abs(log_z)))
  add_row("nu = 2 (log I0(2 sqrt(lambda)))", sprintf("lambda = %g", lambda), dens = dens,
          mean = rel(cmp_mean(lambda, 2), mean_true))
}
# geometric: log P(Y = y) = y L + log(1 - lambda), in closed form from L
# itself (dgeom would take 1 - lambda rounded)
for (lambda in c(1e-300, 1e-5, 0.5, 0.9, 0.999, 1 - 1e-6)) {
  lam <- exp(log(lambda))
  y <- unique(c(0, 1, 10, qgeom(c(0.5, 1 - 1e-10), 1 - lam)))
  want <- y * log(lambda) + log(-expm1(log(lambda)))
  dens <- max(abs(dcmp(y, lambda, 0, log = TRUE) - want) /
                pmax(1, abs(y * log(lambda)), abs(log1p(-lam))))
  yt <- floor(log(c(1e-10, 1e-100, 1e-300)) / log(lam))
  yt <- yt[is.finite(yt) & yt < 1e15]
  got_up <- pcmp(yt, lambda, 0, lower.tail = FALSE, log.p = TRUE)
  want_up <- (yt + 1) * log(lam)
  add_row("nu = 0 (geometric)", sprintf("lambda = %g", lambda), dens = dens,
          mean = rel(cmp_mean(lambda, 0), lam / (1 - lam)),
          var = rel(cmp_var(lambda, 0), lam / (1 - lam)^2),
          tail_rel = if (length(yt)) max(rel(got_up, want_up)) else NA,
          tail_abs = if (length(yt)) max(abs(got_up - want_up)) else NA)
}

## Report ---------------------------------------------------------------------
fmt <- function(x) if (is.na(x)) "–" else if (x == 0) "0" else sprintf("%.1e", x)
targets <- c(dens = 1e-12, mean = 1e-10, var = 1e-10, tail_rel = 1e-8, sum1 = 1e-12)
regimes <- unique(vapply(rows, `[[`, "", "regime"))
worst <- function(rs, f) {
  v <- vapply(rs, function(r) as.numeric(r[[f]]), 0)
  if (all(is.na(v))) NA else max(v, na.rm = TRUE)
}
meets <- function(rs) {
  all(vapply(names(targets), function(f) {
    w <- worst(rs, f)
    is.na(w) || w <= targets[[f]]
  }, TRUE))
}

lines <- c("## Conway-Maxwell-Poisson accuracy", "",
  paste("Worst errors per regime of `dcmp` (log), `cmp_mean`, `cmp_var`, `pcmp`",
        "(log upper tail) and the sum of `dcmp` over the support, against",
        "closed forms through base R (Poisson, log I0 via `besselI`, geometric) and",
        "128-bit sums (Rmpfr) over every term within e^-760 of the largest.",
        "Log-density error relative to max(1, |y log lambda|, |log Z|); tail error",
        "relative to |log P(Y > y)| at tails of about 1e-10, 1e-100 and 1e-300,",
        "with the absolute error of the log (the relative error of the tail)",
        "beside it.  Regenerate with `Rscript bench/cmp_accuracy.R OUTDIR`."),
  "",
  "| regime | log-density | mean | var | log upper tail | (abs. in log) | sum - 1 | targets met |",
  "|---|---:|---:|---:|---:|---:|---:|---|",
  sprintf("| target | %s | %s | %s | %s | | %s | |", fmt(1e-12), fmt(1e-10), fmt(1e-10),
          fmt(1e-8), fmt(1e-12)))
for (g in regimes) {
  rs <- Filter(function(r) r$regime == g, rows)
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", g,
    fmt(worst(rs, "dens")), fmt(worst(rs, "mean")), fmt(worst(rs, "var")),
    fmt(worst(rs, "tail_rel")), fmt(worst(rs, "tail_abs")), fmt(worst(rs, "sum1")),
    if (meets(rs)) "yes" else "**no**"))
}
lines <- c(lines, "", "Per case:", "",
  "| regime | case | log-density | mean | var | log upper tail | (abs.) | sum - 1 |",
  "|---|---|---:|---:|---:|---:|---:|---:|")
for (r in rows)
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", r$regime, r$label,
    fmt(r$dens), fmt(r$mean), fmt(r$var), fmt(r$tail_rel), fmt(r$tail_abs), fmt(r$sum1)))
cpu <- tryCatch(sub("^model name[[:space:]]*:[[:space:]]*", "",
                    grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) NA)
lines <- c(lines, "",
  sprintf("Measured %s on %s (%s, R %s, Rmpfr %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, R.version$platform, getRversion(),
          utils::packageVersion("Rmpfr")),
  "")
writeLines(lines, file.path(outdir, "cmp_accuracy.md"), useBytes = TRUE)
cat(lines, sep = "\n")
