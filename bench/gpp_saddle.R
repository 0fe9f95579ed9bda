# The compound law's single probabilities at any count (dgpp):
#
#   Rscript bench/gpp_saddle.R OUTDIR
#
# writes OUTDIR/gpp_saddle.md.  Accuracy: dgpp's log-probabilities against
# the recursion in 128-bit arithmetic (Rmpfr, direct space) on a grid of
# theta, a and b for counts up to 400 (largest relative error of P, and
# near the mode); at large counts against dnbinom (a = 0) and the Poisson
# mixture of negative binomial laws written out in R; far tails (pgpp)
# against pnbinom at a = 0.  Times: one
# log-density at y = 1e6 (the bridge routine alone, and dgpp) and one log
# tail (pgpp), dgpp on 1e5 distinct rows with counts up to 1e7 (medians of
# repeated runs, one thread), and dgpp and pgpp on 1e6 such rows on one
# thread and on the option velmar.threads' number.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
have_mpfr <- requireNamespace("Rmpfr", quietly = TRUE)

# log P_0 .. log P_{n-1} by the recursion in 128 bits
mpfr_gpp <- function(n, theta, a, b) {
  prec <- 128
  th <- Rmpfr::mpfr(theta, prec); bb <- Rmpfr::mpfr(b, prec); aa <- Rmpfr::mpfr(a, prec)
  q <- bb / (1 + bb); L <- log1p(bb)
  f1 <- if (a == 0) q / L else q * aa / expm1(aa * L)
  k <- 2:(n - 1)
  ratio <- (Rmpfr::mpfr(k, prec) + aa - 1) / k * q
  f <- c(f1, f1 * cumprod(ratio))
  jf <- f * seq_len(n - 1)
  p <- Rmpfr::mpfr(numeric(n), prec)
  p[1] <- exp(-th)
  for (i in seq_len(n - 1))
    p[i + 1] <- th / i * sum(jf[1:i] * p[i:1])
  as.numeric(log(p))
}

lines <- c("## The compound law at any count (dgpp)", "",
           "Machine loaded by other work: times are indicative.", "")

if (have_mpfr) {
  grid <- expand.grid(theta = c(1e-2, 1, 100, 1e4), a = c(0, 1, 1e3), b = c(1e-6, 1, 1e6))
  rows <- list()
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    n <- 400
    ref <- mpfr_gpp(n, g$theta, g$a, g$b)
    y <- c(1:100, seq(101, n - 1, by = 3))
    ok <- is.finite(ref[y + 1]) & ref[y + 1] > -7e5
    if (!any(ok)) next
    y <- y[ok]
    lp <- suppressWarnings(dgpp(y, g$theta, g$a, g$b, log = TRUE))
    err <- abs(expm1(lp - ref[y + 1]))
    mode <- y[which.max(ref[y + 1])]
    near <- abs(y - mode) <= max(20, 0.01 * mode)
    rows[[length(rows) + 1]] <- data.frame(theta = g$theta, a = g$a, b = g$b,
      counts = length(y), nan = sum(is.na(lp)), max_rel = max(err, na.rm = TRUE),
      near_mode = max(err[near], na.rm = TRUE))
  }
  tab <- do.call(rbind, rows)
  lines <- c(lines, "Largest relative error of P(N = y) against the 128-bit recursion, y up to 400:", "",
             "| theta | a | b | counts | NaN | max rel. error | near the largest P checked |",
             "| ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
             sprintf("| %g | %g | %g | %d | %d | %.2e | %.2e |", tab$theta, tab$a, tab$b, tab$counts,
                     tab$nan, tab$max_rel, tab$near_mode), "")
}

# large counts
mix <- function(y, theta, a, b) {
  c <- theta / -expm1(-a * log1p(b))
  j <- 1:20000
  lt <- dpois(j, c, log = TRUE) + dnbinom(y, j * a, 1 / (1 + b), log = TRUE)
  m <- max(lt)
  m + log(sum(exp(lt - m)))
}
big <- data.frame(y = c(1e5, 1e6, 1e7, 1e6, 1e6, 2e5, 5e6),
                  theta = c(1e3, 1e3, 1e4, 50, 1e3, 20, 5),
                  a = c(0, 0, 0, 0.5, 2, 1, 2), b = c(100, 1e3, 1e3, 2e4, 500, 1e4, 4e5))
big$truth <- mapply(function(y, th, a, b)
  if (a == 0) dnbinom(y, th / log1p(b), 1 / (1 + b), log = TRUE) else mix(y, th, a, b),
  big$y, big$theta, big$a, big$b)
big$dgpp <- mapply(function(y, th, a, b) dgpp(y, th, a, b, log = TRUE), big$y, big$theta, big$a, big$b)
lines <- c(lines, "Large counts against dnbinom (a = 0) and the mixture sum in R:", "",
           "| y | theta | a | b | log P | rel. error |", "| ---: | ---: | ---: | ---: | ---: | ---: |",
           sprintf("| %g | %g | %g | %g | %.10g | %.2e |", big$y, big$theta, big$a, big$b, big$dgpp,
                   abs(expm1(big$dgpp - big$truth))), "")

# tails beyond the recursion's reach against pnbinom (a = 0)
# (the last three: few summands of a large scale, from the negative binomial
# tails where the inversion does not concentrate)
tl <- data.frame(y = c(2e5, 1e6, 1e6, 3e6, 2e5, 1e5 + 1, 1e6),
                 theta = c(300, 300, 1e3, 1e3, 1, 1, 2), b = c(1e3, 1e3, 1e3, 1e3, 1e6, 1e4, 3),
                 lower = c(FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE))
tl$pgpp <- mapply(function(y, th, b, lo) pgpp(y, th, 0, b, lower.tail = lo, log.p = TRUE),
                  tl$y, tl$theta, tl$b, tl$lower)
tl$pnbinom <- mapply(function(y, th, b, lo) pnbinom(y, th / log1p(b), 1 / (1 + b), lower.tail = lo,
                                                    log.p = TRUE), tl$y, tl$theta, tl$b, tl$lower)
lines <- c(lines, "Log tails beyond the recursion's reach (a = 0) against pnbinom:", "",
           "| y | theta | b | tail | log tail | rel. difference of the tail |",
           "| ---: | ---: | ---: | :--- | ---: | ---: |",
           sprintf("| %g | %g | %g | %s | %.10g | %.2e |", tl$y, tl$theta, tl$b,
                   ifelse(tl$lower, "lower", "upper"), tl$pgpp, abs(expm1(tl$pgpp - tl$pnbinom))), "")

med <- function(f, reps) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
one_call <- med(function() for (i in 1:1000)
  .Call(velmar:::E_velmar_gpp_log_prob, 1e6, 1e3, 0.5, 1e3), 5) / 1000
one_dgpp <- med(function() for (i in 1:1e4) dgpp(1e6, 1e3, 0.5, 1e3, log = TRUE, threads = 1), 5) / 1e4
one_pgpp <- med(function() for (i in 1:1e3) pgpp(1e6, 1e3, 0.5, 1e3, log.p = TRUE, threads = 1), 5) / 1e3
rows_of <- function(n) {
  set.seed(1)
  y <- round(10^runif(n, 0, 7)); th <- 10^runif(n, 0, 3); a <- runif(n, 0, 3)
  b <- y / (th * pmax(a, 0.5)) * exp(rnorm(n, 0, 0.3))
  list(y = y, th = th, a = a, b = b)
}
r5 <- rows_of(1e5)
rows_t <- med(function() suppressWarnings(dgpp(r5$y, r5$th, r5$a, r5$b, log = TRUE, threads = 1)), 3)
d <- suppressWarnings(dgpp(r5$y, r5$th, r5$a, r5$b, log = TRUE, threads = 1))
# 1e6 rows on one thread and on all of them (the option's default)
all_threads <- getOption("velmar.threads", 1L)
r6 <- rows_of(1e6)
on_rows <- function(f, t) system.time(suppressWarnings(f(r6, t)))[["elapsed"]]
d_rows <- function(r, t) dgpp(r$y, r$th, r$a, r$b, log = TRUE, threads = t)
p_rows <- function(r, t) pgpp(r$y, r$th, r$a, r$b, lower.tail = FALSE, log.p = TRUE, threads = t)
d1 <- on_rows(d_rows, 1); dn <- on_rows(d_rows, all_threads)
p1 <- on_rows(p_rows, 1); pn <- on_rows(p_rows, all_threads)
lines <- c(lines, "Times:", "",
           "| what | time |", "| :--- | ---: |",
           sprintf("| one log-density at y = 1e6 (bridge routine) | %.1f us |", 1e6 * one_call),
           sprintf("| one log-density at y = 1e6 (dgpp, a loop of 1e4 calls) | %.1f us |", 1e6 * one_dgpp),
           sprintf("| one log tail at y = 1e6 (pgpp, a loop of 1e3 calls) | %.1f us |", 1e6 * one_pgpp),
           sprintf("| dgpp on 1e5 distinct rows, y up to 1e7, one thread (%d NaN) | %.2f s |",
                   sum(is.na(d)), rows_t),
           sprintf("| dgpp on 1e6 distinct rows, y up to 1e7: 1 thread / %d threads | %.2f s / %.2f s (%.1fx) |",
                   all_threads, d1, dn, d1 / dn),
           sprintf("| pgpp (upper, log) on 1e6 distinct rows: 1 thread / %d threads | %.2f s / %.2f s (%.1fx) |",
                   all_threads, p1, pn, p1 / pn),
           "")
writeLines(lines, file.path(outdir, "gpp_saddle.md"))
cat(lines, sep = "\n")
