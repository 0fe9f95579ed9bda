# The cost of one evaluation of the Conway-Maxwell-Poisson law as its mean
# and spread grow:
#
#   Rscript bench/cmp_law_cost.R OUTDIR [ROWS]
#
# writes OUTDIR/cmp_law_cost.md.  Two tables:
#
# - cmp_glm(y ~ .) (mean parameterisation, one dispersion, one thread) on
#   ROWS (default 1e4) negative binomial counts of size 2 with ten normal
#   covariates (sd 0.1, coefficients 0.5; 11 coefficients with the
#   intercept) at means 3, 30, 300, 3e3 and 3e4, from a fixed seed, beside
#   MASS::glm.nb on the same data: the least of three elapsed times of each,
#   the time per row and their ratio, and the largest relative difference of
#   log Z between the fit's evaluation (dcmp at the fitted lambda and nu)
#   and a direct sum in R of every term within e^-40 of the largest, over
#   100 of the rows;
# - dcmp, pcmp and qcmp with a different (lambda, nu) pair for each of 2e5
#   values (means spread by 10% about the cell's mean, nu by 10% about its
#   nu, or nu = 1 exactly; at the rounded mean, p uniform), beside dpois,
#   ppois and qpois on the same means, each peer timed right after velmar's
#   function in the same process: the least of three elapsed times per value
#   and the ratio;
# - the accuracy of pcmp at nu = 1 beside ppois (which keeps some 1e-14 of
#   each value) at modes up to 2^52, on the counts mean + z sqrt(mean) for z
#   from -30 to 30: the largest relative error of P and of the upper tail;
#   and whether qcmp is qpois at p = ppois(k, mean) (1 +- 1e-9) on either
#   side (the smaller tail's p) at k = mean + z sqrt(mean), |z| <= 5.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
n <- if (length(args) >= 2) as.numeric(args[[2]]) else 1e4
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
options(velmar.threads = 1L)
have_mass <- requireNamespace("MASS", quietly = TRUE)

best_of <- function(k, f) {
  t <- numeric(k)
  for (i in seq_len(k)) t[i] <- system.time(v <- f())[["elapsed"]]
  list(time = min(t), value = v)
}

# log Z by the direct sum in R, every term within e^-40 of the largest
log_z_direct <- function(lambda, nu) {
  L <- log(lambda)
  mode <- floor(lambda^(1 / nu))
  t_mode <- mode * L - nu * lgamma(mode + 1)
  step <- max(64, ceiling(4 * sqrt(mode / nu + 1)))
  lo <- mode
  while (lo > 0 && lo * L - nu * lgamma(lo + 1) - t_mode > -40) lo <- max(0, lo - step)
  hi <- mode
  while ((hi * L - nu * lgamma(hi + 1)) - t_mode > -40) hi <- hi + step
  j <- lo:hi
  t <- j * L - nu * lgamma(j + 1) - t_mode
  t_mode + log(sum(exp(t)))
}

glm_rows <- list()
set.seed(20270104)
X <- matrix(rnorm(n * 10, sd = 0.1), n, 10)
invisible(cmp_glm(y ~ ., data = data.frame(y = rpois(200, 3), X[1:200, ])))
for (m in c(3, 30, 300, 3e3, 3e4)) {
  set.seed(round(m))
  y <- rnbinom(n, mu = exp(log(m) + X %*% rep(0.5, 10)), size = 2)
  d <- data.frame(y = y, X)
  v <- best_of(3, function() cmp_glm(y ~ ., data = d, control = list(threads = 1)))
  g <- if (have_mass) best_of(3, function() suppressWarnings(MASS::glm.nb(y ~ ., data = d)))
  fit <- v$value
  lam <- rep_len(fit$lambda, n)
  nu <- rep_len(fit$nu, n)
  rows <- unique(round(seq(1, n, length.out = 100)))
  # log Z as the fit evaluates it: log P(Y = 0) = -log Z
  lz_fit <- -dcmp(rep(0, length(rows)), lam[rows], nu[rows], log = TRUE)
  lz_direct <- mapply(log_z_direct, lam[rows], nu[rows])
  glm_rows[[length(glm_rows) + 1]] <- data.frame(
    mean = m, nu = nu[1], iterations = fit$iterations, cmp = v$time,
    per_row = 1e6 * v$time / n, nb = if (is.null(g)) NA else g$time,
    nb_row = if (is.null(g)) NA else 1e6 * g$time / n,
    ratio = if (is.null(g)) NA else v$time / g$time,
    loglik = fit$loglik, dlz = max(abs(lz_fit - lz_direct) / pmax(1, abs(lz_direct))))
  cat(sprintf("mean %g: cmp_glm %.1f us/row (%d iterations), glm.nb %.1f us/row, log Z to %.1e\n",
              m, 1e6 * v$time / n, fit$iterations, if (is.null(g)) NA else 1e6 * g$time / n,
              tail(glm_rows, 1)[[1]]$dlz))
}
glm_rows <- do.call(rbind, glm_rows)

nv <- 2e5
dist_rows <- list()
for (m in c(1, 10, 1e2, 1e3, 1e4, 1e5, 1e6)) for (nu0 in c(0.05, 0.3, 1, 0, 3, 20)) {
  set.seed(7)
  mu_i <- m * exp(runif(nv, -0.1, 0.1))
  # nu0 = 0 stands for nu = 1 exactly, the Poisson law
  nu_i <- if (nu0 == 0) rep(1, nv) else nu0 * exp(runif(nv, -0.1, 0.1))
  lam <- mu_i^nu_i
  x <- round(mu_i)
  p <- runif(nv)
  dc <- best_of(3, function() dcmp(x, lam, nu_i, log = TRUE))
  dp <- best_of(3, function() dpois(x, mu_i, log = TRUE))
  pc <- best_of(3, function() pcmp(x, lam, nu_i))
  pp <- best_of(3, function() ppois(x, mu_i))
  qc <- best_of(3, function() qcmp(p, lam, nu_i))
  qp <- best_of(3, function() qpois(p, mu_i))
  dist_rows[[length(dist_rows) + 1]] <- data.frame(
    mean = m, nu = if (nu0 == 0) "1 exactly" else format(nu0),
    dcmp = 1e6 * dc$time / nv, dpois = 1e6 * dp$time / nv,
    pcmp = 1e6 * pc$time / nv, ppois = 1e6 * pp$time / nv,
    qcmp = 1e6 * qc$time / nv, qpois = 1e6 * qp$time / nv,
    nan = sum(is.na(dc$value)) + sum(is.na(pc$value)) + sum(is.na(qc$value)))
}
dist_rows <- do.call(rbind, dist_rows)

acc_rows <- list()
for (m in c(1e3, 1e4, 1e6, 1e8, 1e10, 1e12, 1e14, 4e15)) {
  z <- c(-30, -8, -5, -3, -2, -1, -0.5, -0.2, 0, 0.2, 0.5, 1, 2, 3, 5, 8, 30)
  x <- round(m + sqrt(m) * z)
  x <- x[x >= 0]
  rel <- function(a, b) max(abs(a - b) - 4e-16 * abs(b))
  lo <- rel(pcmp(x, m, 1, log.p = TRUE), ppois(x, m, log.p = TRUE))
  up <- rel(pcmp(x, m, 1, lower.tail = FALSE, log.p = TRUE),
            ppois(x, m, lower.tail = FALSE, log.p = TRUE))
  same <- 0; exact <- 0; all <- 0
  for (zk in c(-5, -3, -1, -0.3, 0, 0.3, 1, 3, 5)) {
    k <- round(m + zk * sqrt(m))
    lower <- zk <= 0
    pk <- ppois(k, m, lower.tail = lower) * (1 + c(-1e-9, 1e-9))
    q <- qcmp(pk, m, 1, lower.tail = lower)
    same <- same + sum(q == qpois(pk, m, lower.tail = lower))
    # the decision itself, by ppois at q and q - 1 (qpois's fuzz of 64 eps)
    f <- if (lower) pk * (1 - 64 * .Machine$double.eps) else pk * (1 + 64 * .Machine$double.eps)
    at <- ppois(q, m, lower.tail = lower); before <- ppois(q - 1, m, lower.tail = lower)
    exact <- exact + sum(if (lower) at >= f & before < f else at <= f & before > f)
    all <- all + length(pk)
  }
  acc_rows[[length(acc_rows) + 1]] <- data.frame(mean = m, lower = lo, upper = up,
                                                 q = sprintf("%d of %d", same, all),
                                                 qe = sprintf("%d of %d", exact, all))
}
acc_rows <- do.call(rbind, acc_rows)

f1 <- function(x) ifelse(is.na(x), "–", sprintf("%.1f", x))
f2 <- function(x) ifelse(is.na(x), "–", sprintf("%.2f", x))
f3 <- function(x) ifelse(is.na(x), "–", sprintf("%.3f", x))
cpu <- tryCatch(sub("^model name\\s*:\\s*", "",
                    grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                error = function(e) NA_character_, warning = function(e) NA_character_)
lines <- c(
  "## Conway-Maxwell-Poisson law: cost as the mean grows",
  "",
  sprintf("`bench/cmp_law_cost.R`.  `cmp_glm(y ~ .)` (mean parameterisation, one dispersion, `control = list(threads = 1)`) on %s negative binomial counts of size 2, ten normal covariates (11 coefficients), beside `MASS::glm.nb`; least of three elapsed times.  log Z: the largest relative difference between the fit's law (`dcmp` at the fitted lambda and nu) and a direct sum in R of every term within e^-40 of the largest, over 100 rows.  Targets: time per row flat in the mean within 2x and at most 2x glm.nb's; log Z as the exact sums to 1e-9.",
          format(n, big.mark = ",", scientific = FALSE)),
  "",
  "| mean | fitted nu | iterations | cmp_glm | per row | glm.nb | per row | cmp_glm / glm.nb | log-likelihood | log Z vs direct sums |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %g | %.3g | %d | %.3f s | %s µs | %s | %s µs | %s | %.4f | %.1e |",
          glm_rows$mean, glm_rows$nu, glm_rows$iterations, glm_rows$cmp, f1(glm_rows$per_row),
          ifelse(is.na(glm_rows$nb), "–", sprintf("%.3f s", glm_rows$nb)), f1(glm_rows$nb_row),
          f2(glm_rows$ratio), glm_rows$loglik, glm_rows$dlz),
  "",
  sprintf("Per value, a different (lambda, nu) pair for each of %s values (mean and nu spread by 10%% about the cell's, or nu = 1 exactly), at the rounded mean, p uniform for the quantiles; least of three elapsed times, each peer right after velmar's function, one thread.  Targets: dcmp at most 5x dpois, pcmp at most 10x ppois, qcmp at most 10x qpois.",
          format(nv, big.mark = ",", scientific = FALSE)),
  "",
  "| mean | nu | dcmp | dpois | dcmp / dpois | pcmp | ppois | pcmp / ppois | qcmp | qpois | qcmp / qpois | NaN |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %g | %s | %s µs | %s µs | %s | %s µs | %s µs | %s | %s µs | %s µs | %s | %d |",
          dist_rows$mean, dist_rows$nu, f3(dist_rows$dcmp), f3(dist_rows$dpois),
          f1(dist_rows$dcmp / dist_rows$dpois), f3(dist_rows$pcmp), f3(dist_rows$ppois),
          f1(dist_rows$pcmp / dist_rows$ppois), f3(dist_rows$qcmp), f3(dist_rows$qpois),
          f1(dist_rows$qcmp / dist_rows$qpois), dist_rows$nan),
  "",
  "Accuracy at nu = 1 beside `ppois` (Loader's and pgamma's forms, some 1e-14 of each value): the largest error of log P (the relative error of P) beyond the rounding of log P itself, over the counts mean + z sqrt(mean), z from -30 to 30, for P(Y <= x) and P(Y > x); and how many of the quantiles at p = ppois(k, mean) (1 +- 1e-9), the smaller tail's p at k = mean + z sqrt(mean) for |z| <= 5, are those of `qpois`, and how many are the smallest count whose tail `ppois` puts past p (with qpois's fuzz of 64 eps; from about 1e15 on qpois's own search ends at steps of some 1e-15 of the count, a few counts).  Targets: 1e-12 for P, 1e-11 for the tails; qcmp as qpois at every boundary.",
  "",
  "| mean | lower tail | upper tail | qcmp = qpois | qcmp's decision by ppois |",
  "|---:|---:|---:|---:|---:|",
  sprintf("| %g | %.1e | %.1e | %s | %s |", acc_rows$mean, pmax(acc_rows$lower, 0),
          pmax(acc_rows$upper, 0), acc_rows$q, acc_rows$qe),
  "",
  sprintf("Measured %s on %s (R %s%s).", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          if (is.na(cpu)) R.version$platform else cpu, getRversion(),
          if (have_mass) paste0(", MASS ", utils::packageVersion("MASS")) else ""),
  "")
writeLines(lines, file.path(outdir, "cmp_law_cost.md"))
cat(lines, sep = "\n")
