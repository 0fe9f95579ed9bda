# velmar beside its peers, measured in one run with the 'bench' package.
#
#   Rscript bench/peers.R OUTDIR
#
# writes OUTDIR/peers.rds, which bench/report.R turns into docs/benchmarks.md.
# Peers that are not installed are skipped with a message; so are the parts
# that need them.
#
#  1. gpp() beside actuar's recursive compound distribution
#     (aggregateDist(method = "recursive", model.freq = "poisson",
#     model.sev = zero-truncated negative binomial probabilities)): time, and
#     the accuracy of both in the tail against a high-precision reference.
#     The reference is the compound Poisson recursion itself carried out in
#     MPFR arithmetic (128 bits) up to index 2999.  Beyond it, for n = 10000,
#     the reference is an independent series: with c = (1 + b)^a, the
#     probability generating function exp(theta (G(z) - 1)) of the compound
#     law is a Poisson mixture, over m, of negative binomial laws of size a m,
#
#        P_i = sum_{m >= 1} dpois(m, mu) dnbinom(i, a m, 1/(1 + b)),   i >= 1,
#        mu  = theta c / (c - 1),
#
#     summed in MPFR (192 bits) at sampled indices, and checked against the
#     recursion where both exist.
#  2. The range of theta in which the direct-space recursion cannot start,
#     because exp(-theta) underflows, while gpp() still returns finite
#     log-probabilities.
#  3. velmar_z_ln() beside a vectorized R sum of the same series, each at the
#     accuracy velmar reaches, and jsd() beside a vectorized base-R expression.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args)) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)

have <- function(pkg) {
  ok <- requireNamespace(pkg, quietly = TRUE)
  if (!ok) message(sprintf("package '%s' is not installed: the parts that need it are skipped", pkg))
  ok
}
if (!have("bench")) quit(status = 0)
has_actuar <- have("actuar")
has_rmpfr <- have("Rmpfr")
suppressPackageStartupMessages(library(velmar))

# Median time of each expression, in seconds, from one bench::mark call.
timed <- function(..., min_time = 1, min_iterations = 5) {
  m <- bench::mark(..., check = FALSE, memory = FALSE, filter_gc = FALSE,
                   min_time = min_time, min_iterations = min_iterations,
                   env = parent.frame())
  stats::setNames(as.numeric(m$median), names(list(...)))
}
say <- function(...) message(sprintf(...))

theta <- 2; a <- 0.5; b <- 2
ns_time <- c(100, 300, 1000, 3000, 10000)
ns_acc <- c(1000, 3000, 10000)
n_rec <- 3000

# Summand probabilities f_0 = 0, f_1, ..., f_(n-1) as actuar expects them.
sev <- function(n, a, b) {
  k <- seq_len(n - 1)
  f <- if (a == 0) actuar::dlogarithmic(k, prob = b / (1 + b))
       else actuar::dztnbinom(k, size = a, prob = 1 / (1 + b))
  c(0, f)
}
# actuar's recursion for exactly n probabilities: tol = 0 never stops it
# before maxit, whose warning is expected.
actuar_dist <- function(n, theta, fx)
  suppressWarnings(actuar::aggregateDist("recursive", model.freq = "poisson",
                                         model.sev = fx, lambda = theta,
                                         tol = 0, maxit = n - 1))
# What a user reads off it: the probabilities (diff) and the differences of
# the distribution function at its knots.
actuar_probs <- function(Fs) diff(Fs)
actuar_cdf_diffs <- function(Fs) diff(c(0, Fs(stats::knots(Fs))))

res <- list()
# The machine's facts are in machine.dcf, written by make bench before the
# runs (tools/bench-facts.sh); these are the versions of what this script calls.
res$meta <- list(
  packages = vapply(c("velmar", "bench", "actuar", "Rmpfr"), function(p)
    if (requireNamespace(p, quietly = TRUE)) as.character(utils::packageVersion(p))
    else NA_character_, ""),
  mpfr = if (has_rmpfr) as.character(Rmpfr::mpfrVersion()) else NA_character_,
  theta = theta, a = a, b = b)

## 1a. time against actuar -------------------------------------------------

if (has_actuar) {
  rows <- lapply(ns_time, function(n) {
    fx <- sev(n, a, b)
    stopifnot(length(actuar_probs(actuar_dist(n, theta, fx))) == n)
    t <- timed(gpp = gpp(n, theta, a, b), actuar = actuar_dist(n, theta, fx))
    say("gpp n = %5d: gpp %.3g s, actuar %.3g s", n, t[["gpp"]], t[["actuar"]])
    data.frame(n = n, gpp = t[["gpp"]], actuar = t[["actuar"]],
               ratio = t[["gpp"]] / t[["actuar"]])
  })
  res$gpp_time <- do.call(rbind, rows)
}

## 1b. tail accuracy against MPFR ------------------------------------------

# The recursion P_i = theta / i sum_{j=1..i} j f_j P_(i-j) in MPFR; returns
# log P_0, ..., log P_(n-1) rounded to double.
ref_recursion <- function(n, theta, a, b, prec = 128) {
  mp <- function(x) Rmpfr::mpfr(x, prec)
  th <- mp(theta); A <- mp(a); B <- mp(b)
  q <- B / (1 + B)
  f1 <- if (a == 0) q / log(1 + B) else q * A / ((1 + B)^A - 1)
  k <- mp(seq_len(n - 2) + 1)
  f <- cumprod(c(f1, (k + A - 1) / k * q))
  jf <- mp(seq_len(n - 1)) * f
  P <- mp(numeric(n))
  P[1] <- exp(-th)
  for (i in seq_len(n - 1))
    P[i + 1] <- th / i * sum(jf[seq_len(i)] * P[i:1])
  Rmpfr::asNumeric(log(P))
}

# The Poisson mixture of negative binomials (see the top of the file) at the
# indices idx >= 1, in MPFR; the number of mixture terms is doubled until the
# last is below 2^-200 of the sum.
ref_mixture <- function(idx, theta, a, b, prec = 192) {
  stopifnot(a > 0, all(idx >= 1))
  mp <- function(x) Rmpfr::mpfr(x, prec)
  th <- mp(theta); A <- mp(a); B <- mp(b)
  cc <- (1 + B)^A
  lmu <- log(th * cc / (cc - 1)); mu <- exp(lmu)
  lp <- -log(1 + B); lq <- log(B / (1 + B))
  vapply(idx, function(i) {
    M <- 256
    repeat {
      m <- mp(seq_len(M)); s <- A * m
      lt <- -mu + m * lmu - lgamma(m + 1) +
            lgamma(i + s) - lgamma(s) - lgamma(mp(i + 1)) + s * lp + i * lq
      top <- max(lt)
      if (Rmpfr::asNumeric(lt[M] - top) < -200 * log(2) &&
          Rmpfr::asNumeric(lt[M] - lt[M - 1]) < 0) break
      M <- 2 * M
    }
    Rmpfr::asNumeric(top + log(sum(exp(lt - top))))
  }, 0)
}

# Relative error of log-probabilities; -Inf where the reference is finite
# counts as infinitely wrong.
rel_log <- function(x, ref) ifelse(is.finite(x), abs(x - ref) / abs(ref), Inf)

if (has_rmpfr) {
  key <- sprintf("%a_%a_%a_%d", theta, a, b, n_rec)
  cache <- file.path(outdir, "ref_gpp_recursion.rds")
  ref_rec <- if (file.exists(cache) && identical(readRDS(cache)$key, key)) readRDS(cache)$lp
  if (is.null(ref_rec)) {
    say("MPFR recursion to n = %d (cached in %s afterwards)", n_rec, cache)
    t0 <- proc.time()[["elapsed"]]
    ref_rec <- ref_recursion(n_rec, theta, a, b)
    say("  %.0f s", proc.time()[["elapsed"]] - t0)
    saveRDS(list(key = key, lp = ref_rec), cache)
  }
  sampled <- c(seq(100, 9900, by = 100), 9999)
  ref_mix <- ref_mixture(sampled, theta, a, b)
  both <- sampled < n_rec
  res$ref_check <- list(indices = sum(both),
                        max_rel = max(abs(ref_mix[both] - ref_rec[sampled[both] + 1]) /
                                      abs(ref_rec[sampled[both] + 1])))
  say("reference check: recursion vs mixture at %d indices, max rel. diff %.2g",
      res$ref_check$indices, res$ref_check$max_rel)

  eps <- .Machine$double.eps
  rows <- list(); last <- list(); fails <- list()
  for (n in ns_acc) {
    if (n <= n_rec) {
      idx <- 0:(n - 1); ref <- ref_rec[idx + 1]; how <- "all"
    } else {
      idx <- sampled[sampled < n]; ref <- ref_mix; how <- "sampled every 100"
    }
    tail <- ref < log(eps)        # P below the spacing of doubles near 1
    idx <- idx[tail]; ref <- ref[tail]
    est <- list(gpp = gpp(n, theta, a, b))
    if (has_actuar) {
      Fs <- actuar_dist(n, theta, sev(n, a, b))
      est$actuar_probs <- log(actuar_probs(Fs))
      est$actuar_cdf <- log(actuar_cdf_diffs(Fs))
    }
    # the indices where a peer's value is 0 or wrong beyond 1e-12 relative
    peer_bad <- lapply(est[-1], function(v) {
      x <- v[idx + 1]; !is.finite(x) | abs(x - ref) > 1e-12
    })
    g <- rel_log(est$gpp[idx + 1], ref)
    for (m in names(peer_bad))
      fails[[length(fails) + 1]] <- data.frame(
        n = n, peer = m, points = sum(peer_bad[[m]]),
        gpp_max_rel_log = if (any(peer_bad[[m]])) max(g[peer_bad[[m]]]) else NA_real_)
    for (m in names(est)) {
      x <- est[[m]][idx + 1]
      r <- rel_log(x, ref)
      fin <- is.finite(x)
      rows[[length(rows) + 1]] <- data.frame(
        n = n, method = m, points = length(idx), which = how,
        first = min(idx), zero = sum(!fin),
        off = sum(!fin | abs(x - ref) > 1e-12),
        max_rel_log = if (any(fin)) max(r[fin]) else NA_real_,
        max_abs_log = if (any(fin)) max(abs(x - ref)[fin]) else NA_real_,
        all_ok = all(r <= 1e-12))
      last[[length(last) + 1]] <- data.frame(n = n, method = m, index = max(idx),
                                             value = x[length(x)], ref = ref[length(ref)])
    }
    say("accuracy n = %d done", n)
  }
  res$gpp_accuracy <- do.call(rbind, rows)
  res$gpp_last <- do.call(rbind, last)
  if (length(fails)) res$gpp_where_peer_fails <- do.call(rbind, fails)
}

## 2. where the direct-space recursion cannot start ------------------------

if (has_actuar) {
  starts <- function(th) {
    r <- tryCatch(actuar_dist(10, th, sev(10, a, b)), error = function(e) NULL)
    !is.null(r)
  }
  # bisection down to adjacent doubles
  lo <- 1; hi <- 1e4
  stopifnot(starts(lo), !starts(hi))
  repeat {
    mid <- (lo + hi) / 2
    if (mid <= lo || mid >= hi) break
    if (starts(mid)) lo <- mid else hi <- mid
  }
  res$actuar_limit <- c(last_ok = lo, first_fail = hi)
  say("actuar's recursion starts up to theta = %.10g", lo)
}

n_b <- 1000
finite_gpp <- function(th) all(is.finite(gpp(n_b, th, a, b)))
# At a = 0 the compound law is negative binomial: an independent check of the
# log-probabilities far beyond the underflow of exp(-theta).
nb_check <- function(th, lp) {
  ref <- stats::dnbinom(0:(length(lp) - 1), size = th / log1p(b), prob = 1 / (1 + b), log = TRUE)
  if (!all(is.finite(ref))) return(NA_real_)
  max(rel_log(lp, ref))
}
grid <- c(1, 10, 100, 700, 745, 746, 1e3, 1e4, 1e6, 1e10, 1e20, 1e50, 1e100,
          1e200, 1e300, .Machine$double.xmax)
rows <- lapply(grid, function(th) {
  g <- gpp(n_b, th, a, b); g0 <- gpp(n_b, th, 0, b)
  act <- if (has_actuar) {
    Fs <- tryCatch(actuar_dist(n_b, th, sev(n_b, 0, b)), error = function(e) NULL)
    if (is.null(Fs)) NA_real_ else nb_check(th, log(actuar_probs(Fs)))
  } else NA_real_
  data.frame(theta = th, exp_minus_theta = exp(-th),
             actuar_starts = if (has_actuar) starts(th) else NA,
             gpp_finite = all(is.finite(g)),
             gpp_nb_rel = nb_check(th, g0), actuar_nb_rel = act)
})
res$theta_grid <- do.call(rbind, rows)
res$theta_n <- n_b
# If gpp stops being finite somewhere on the grid, locate that point too.
ok <- res$theta_grid$gpp_finite
if (!all(ok) && ok[1]) {
  j <- which(!ok)[1]
  lo <- grid[j - 1]; hi <- grid[j]
  repeat {
    mid <- exp((log(lo) + log(hi)) / 2)
    if (mid <= lo || mid >= hi) break
    if (finite_gpp(mid)) lo <- mid else hi <- mid
  }
  res$gpp_limit <- c(last_ok = lo, first_fail = hi)
}

## 3. velmar_z_ln and jsd beside vectorized R --------------------------------

# log Z(lambda, nu) from terms 0..J in one vectorized expression.
z_ln_r <- function(lambda, nu, J) {
  j <- 0:J
  lt <- j * log(lambda) - nu * lfactorial(j)
  m <- max(lt)
  m + log(sum(exp(lt - m)))
}
if (has_rmpfr) {
  z_ref <- function(lambda, nu, J) {
    j <- Rmpfr::mpfr(0:J, 192)
    lt <- j * log(Rmpfr::mpfr(lambda, 192)) - nu * lgamma(j + 1)
    m <- max(lt)
    Rmpfr::asNumeric(m + log(sum(exp(lt - m))))
  }
  cases <- data.frame(regime = c("quick convergence", "thousands of terms",
                                 "cap, asymptotic value"),
                      lambda = c(2, 3000, 100), nu = c(1, 1, 0.5))
  rows <- lapply(seq_len(nrow(cases)), function(k) {
    l <- cases$lambda[k]; v <- cases$nu[k]
    J_ref <- ceiling(3 * l^(1 / v)) + 300
    ref <- z_ref(l, v, J_ref)
    vz <- velmar_z_ln(l, v)
    err_v <- abs(as.numeric(vz) - ref)
    # the fewest terms with which the R sum is as accurate as velmar (or as
    # accurate as it gets, if velmar is closer to the truth than R's rounding)
    j <- 0:J_ref
    lt <- j * log(l) - v * lfactorial(j)
    mx <- max(lt)
    cum <- abs(mx + log(cumsum(exp(lt - mx))) - ref)
    J <- which(cum <= max(err_v, cum[length(cum)]))[1] - 1
    err_r <- abs(z_ln_r(l, v, J) - ref)
    t <- timed(velmar = velmar_z_ln(l, v), r_sum = z_ln_r(l, v, J), min_time = 0.5)
    data.frame(regime = cases$regime[k], lambda = l, nu = v,
               stop = attr(vz, "stop"), terms_r = J + 1,
               err_velmar = err_v, err_r = err_r,
               velmar = t[["velmar"]], r_sum = t[["r_sum"]],
               ratio = t[["velmar"]] / t[["r_sum"]])
  })
  res$z_ln <- do.call(rbind, rows)
  say("velmar_z_ln done")
}

jsd_r <- function(logp, logq) {
  p <- exp(logp); q <- exp(logq); m <- (p + q) / 2
  xlogx <- function(w, lw) { k <- w > 0; sum(w[k] * lw[k]) }
  0.5 * xlogx(p, logp) + 0.5 * xlogx(q, logq) - xlogx(m, log(m))
}
# P proportional to 1/(i + 1), Q geometric with every tenth outcome impossible.
jsd_inputs <- function(n) {
  i <- 0:(n - 1)
  lp <- -log(i + 1); lp <- lp - log(sum(exp(lp)))
  lq <- ifelse(i %% 10 == 9, -Inf, -5 * i / n); lq <- lq - log(sum(exp(lq)))
  list(lp = lp, lq = lq)
}
rows <- lapply(c(1e3, 1e6), function(n) {
  x <- jsd_inputs(n)
  v <- jsd(x$lp, x$lq); r <- jsd_r(x$lp, x$lq)
  ref <- if (has_rmpfr && n <= 1e4) {
    lp <- Rmpfr::mpfr(x$lp, 128); lq <- Rmpfr::mpfr(x$lq, 128)
    p <- exp(lp); q <- exp(lq); m <- (p + q) / 2
    k <- is.finite(x$lq)
    Rmpfr::asNumeric(0.5 * sum(p * lp) + 0.5 * sum(q[k] * lq[k]) - sum(m * log(m)))
  } else NA_real_
  t <- timed(velmar = jsd(x$lp, x$lq), base_r = jsd_r(x$lp, x$lq), min_time = 0.5)
  data.frame(n = n, velmar = t[["velmar"]], base_r = t[["base_r"]],
             ratio = t[["velmar"]] / t[["base_r"]], value = v,
             diff = abs(v - r) / abs(r),
             err_velmar = abs(v - ref) / ref, err_r = abs(r - ref) / ref)
})
res$jsd <- do.call(rbind, rows)
say("jsd done")

saveRDS(res, file.path(outdir, "peers.rds"))
say("wrote %s", file.path(outdir, "peers.rds"))
