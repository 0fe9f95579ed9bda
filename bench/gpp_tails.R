# The compound law's tails (pgpp) over a grid of parameter sets, at a = 0
# beside pnbinom, and as a table of the distribution function beside
# actuar's recursion:
#
#   Rscript bench/gpp_tails.R OUTDIR            (VELMAR_GRID=quick: a coarse grid)
#
# writes OUTDIR/gpp_tails.md.  Accuracy: both log tails of pgpp (log.p =
# TRUE) at counts from 0 to 1e7 on a grid of theta 1e-3..1e5, a 0..1e3, b
# 1e-6..1e6, asked two ways: one count per element (theta recycled, the
# single-count methods) and the vector of one law (which may take a table
# of the recursion).  The reference: at a = 0 pnbinom with size theta /
# log(1 + b) and mean theta b / log(1 + b) (the mu form, whose incomplete
# beta is given both 1 / (1 + b) and b / (1 + b) exactly; prob = 1 / (1 + b)
# loses b's digits where b is small); else, where the mean number of summands c = theta / (1 - (1 +
# b)^-a) is at most 2e5, the Poisson mixture of negative binomial tails
# sum_j dpois(j, c) pnbinom(y, j a, mu = j a b) summed in R (R's incomplete
# beta, TOMS 708, not the package's continued fraction); else, where the law
# lies below 2e4, the library's recursion gpp() summed from either end.
# Relative error of each tail probability, |exp(log p - log p_ref) - 1|; a
# tail below 1e-300 by both pgpp and the reference counts as exact.
# NaN counts are pgpp's.  A reference below 1e-250 whose mu and prob forms
# of pnbinom differ by more than 1e-8 of it is dropped (R's incomplete beta
# in log scale fails there: P(NB(39.5, b = 1e3) > 1e6) is e^-838.348 by an
# Rmpfr sum, e^-586.9 and e^-585.0 by the two forms).  Times (medians of bench::mark, one thread,
# interleaved): pgpp at a = 0 beside pnbinom on 1e4 counts, and
# pgpp(0:(n - 1)) beside actuar::aggregateDist's recursion.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
quick <- identical(Sys.getenv("VELMAR_GRID"), "quick")

lse <- function(x) {
  m <- max(x)
  if (m == -Inf) m else m + log(sum(exp(x - m)))
}
lse2 <- function(u, v) if (max(u, v) == -Inf) -Inf else max(u, v) + log1p(exp(-abs(u - v)))
rev_lse <- function(lp) {            # log sum_{j > k} e^lp[j], k = 0..K
  out <- numeric(length(lp)); s <- -Inf
  for (i in rev(seq_along(lp))) { out[i] <- s; s <- lse2(s, lp[i]) }
  out
}
fwd_lse <- function(lp) {            # log sum_{j <= k} e^lp[j]
  out <- numeric(length(lp)); s <- -Inf
  for (i in seq_along(lp)) { s <- lse2(s, lp[i]); out[i] <- s }
  out
}

# pnbinom's log tail in its mu form, or in its prob form (a second opinion:
# R's incomplete beta in log scale can fail far in the tails, below about
# e^-500, and the two forms then disagree)
# Both are held to the geometric bounds of the tails where the terms fall
# away from y (P(X > y) <= nb(y + 1) / (1 - q (y + 1 + s) / (y + 2)), P(X <=
# y) <= nb(y) / (1 - y / (q (y - 1 + s))) at s >= 1), with dnbinom (Loader's form) for
# the terms: a tail above its bound by more than 1e-8 of it is NaN.
pnb <- function(y, s, b, lower, form) {
  v <- if (form == "mu") pnbinom(y, s, mu = s * b, lower.tail = lower, log.p = TRUE)
       else pnbinom(y, s, 1 / (1 + b), lower.tail = lower, log.p = TRUE)
  n <- max(length(y), length(s))
  y <- rep_len(y, n); s <- rep_len(s, n)
  q <- b / (1 + b)
  # the ratios of the terms fall away from y where s >= 1; below, those of
  # the upper tail rise towards q, and the lower tail is not checked
  r <- if (lower) ifelse(s >= 1, y / (q * (y - 1 + s)), NA)
       else ifelse(s >= 1, q * (y + 1 + s) / (y + 2), q)
  k <- if (lower) y else y + 1
  bound <- dnbinom(k, s, mu = s * b, log = TRUE) - log1p(-r)
  bad <- r < 1 & r > 0 & v > bound + 1e-8 * abs(bound)
  bad[is.na(bad)] <- FALSE
  v[bad] <- NaN
  v
}

# A reference below 1e-250 is in doubt where the two forms differ by more
# than 1e-8 of it: NA there
in_doubt <- function(r, r2) which(is.na(r) | (r < log(1e-250) & !(abs(r - r2) <= 1e-8 * abs(r))))

# Both log tails of the mixture at one count: the terms over j from the
# Poisson weights' bulk, widened until the end terms are below e^-50 of the
# largest
mix_tails <- function(y, theta, a, b, form = "mu") {
  L <- log1p(b); cc <- theta / -expm1(-a * L)
  lo_j <- max(1, floor(cc - 15 * sqrt(cc) - 30)); hi_j <- ceiling(cc + 15 * sqrt(cc) + 30)
  repeat {
    j <- lo_j:hi_j
    lw <- dpois(j, cc, log = TRUE)
    tl <- lw + pnb(y, j * a, b, TRUE, form)
    tu <- lw + pnb(y, j * a, b, FALSE, form)
    bad <- c(anyNA(tl), anyNA(tu))
    tl[is.na(tl)] <- -Inf; tu[is.na(tu)] <- -Inf
    m <- max(tl, tu)
    grow_lo <- lo_j > 1 && max(tl[1], tu[1]) > max(tl) - 50 && max(tl[1], tu[1]) > -Inf
    grow_hi <- tu[length(j)] > max(tu) - 50 && tu[length(j)] > -Inf
    if (!grow_lo && !grow_hi) break
    if (hi_j - lo_j > 2e6) return(c(NA, NA))
    if (grow_lo) lo_j <- max(1, lo_j - 2 * (hi_j - lo_j + 1))
    if (grow_hi) hi_j <- hi_j + 2 * (hi_j - lo_j + 1)
  }
  ifelse(bad, NA, c(lse(c(-cc, tl)), lse(tu)))
}

# Counts asked at one parameter set: the first counts, the bulk +- many
# standard deviations, and a log grid to 1e7
counts_of <- function(theta, a, b) {
  L <- log1p(b)
  ex <- if (a * L < 1e-300) b / L else a * b / -expm1(-a * L)
  ex2 <- ex * (1 + b + a * b)
  mu <- theta * ex; sd <- sqrt(theta * ex2)
  step <- if (quick) 2 else 0.5
  y <- c(0:10, mu + sd * seq(-10, 40, by = step), 10^seq(0, 7, by = if (quick) 0.5 else 0.1))
  y <- sort(unique(round(y)))
  y[y >= 0 & y <= 1e7]
}

reference <- function(y, theta, a, b) {
  if (a == 0) {
    s <- theta / log1p(b)
    lo <- pnb(y, s, b, TRUE, "mu"); up <- pnb(y, s, b, FALSE, "mu")
    lo[in_doubt(lo, pnb(y, s, b, TRUE, "prob"))] <- NA
    up[in_doubt(up, pnb(y, s, b, FALSE, "prob"))] <- NA
    return(list(kind = "pnbinom", lower = lo, upper = up))
  }
  cc <- theta / -expm1(-a * log1p(b))
  if (cc <= 2e5) {
    t <- vapply(y, mix_tails, c(0, 0), theta = theta, a = a, b = b)
    far <- which(t[1, ] < log(1e-250) | t[2, ] < log(1e-250))
    if (length(far)) {
      t2 <- vapply(y[far], mix_tails, c(0, 0), theta = theta, a = a, b = b, form = "prob")
      t[1, far][in_doubt(t[1, far], t2[1, ])] <- NA
      t[2, far][in_doubt(t[2, far], t2[2, ])] <- NA
    }
    return(list(kind = "mixture", lower = t[1, ], upper = t[2, ]))
  }
  K <- 20000
  lp <- gpp(K + 1, theta, a, b)
  lr <- lp[K + 1] - lp[K]
  beyond <- if (isTRUE(lr < 0)) lp[K + 1] + lr - log1p(-exp(lr)) else if (lp[K + 1] == -Inf) -Inf else Inf
  up <- rev_lse(lp); lo <- fwd_lse(lp)
  up <- vapply(up, function(u) lse(c(u, beyond)), 0)
  ok <- y <= K & up[pmin(y, K) + 1] > beyond + 40
  ok[is.na(ok)] <- FALSE
  lower <- upper <- rep(NA_real_, length(y))
  lower[ok] <- ifelse(lo[y[ok] + 1] <= log(0.5), lo[y[ok] + 1], log1p(-exp(up[y[ok] + 1])))
  upper[ok] <- ifelse(up[y[ok] + 1] <= log(0.5), up[y[ok] + 1], log1p(-exp(lo[y[ok] + 1])))
  list(kind = "recursion", lower = lower, upper = upper)
}

rel_err <- function(v, ref) {
  e <- abs(expm1(v - ref))
  e[v < log(1e-300) & ref < log(1e-300)] <- 0
  e[v == ref] <- 0
  e
}

grid <- expand.grid(theta = c(1e-3, 0.1, 1, 10, 100, 1e3, 1e5), a = c(0, 0.01, 0.5, 1, 10, 1e3),
                    b = c(1e-6, 1e-3, 0.1, 1, 10, 1e3, 1e4, 1e6))
only <- Sys.getenv("VELMAR_GRID_ROWS")
if (nzchar(only)) grid <- grid[eval(parse(text = only)), ]
rows <- vector("list", nrow(grid))
worst <- list()
t0 <- Sys.time()
for (r in seq_len(nrow(grid))) {
  g <- grid[r, ]
  y <- counts_of(g$theta, g$a, g$b)
  ref <- reference(y, g$theta, g$a, g$b)
  n <- length(y)
  one <- function(lower, th) suppressWarnings(pgpp(y, th, g$a, g$b, lower.tail = lower, log.p = TRUE))
  res <- list(single_lower = one(TRUE, rep(g$theta, n)), single_upper = one(FALSE, rep(g$theta, n)),
              vector_lower = one(TRUE, g$theta), vector_upper = one(FALSE, g$theta))
  has_ref <- !is.na(ref$lower) & !is.na(ref$upper)   # both tails (the counts reported)
  out <- data.frame(theta = g$theta, a = g$a, b = g$b, ref = ref$kind, counts = n,
                    with_ref = sum(has_ref))
  for (nm in names(res)) {
    v <- res[[nm]]
    rv <- if (grepl("lower", nm)) ref$lower else ref$upper
    e <- rel_err(v, rv)
    out[[paste0(nm, "_nan")]] <- sum(is.na(v))
    e[is.na(rv)] <- NA
    out[[paste0(nm, "_err")]] <- if (all(is.na(e))) NA else max(e, na.rm = TRUE)
    bad <- which(e > 1e-10)
    if (length(bad))
      worst[[length(worst) + 1]] <- data.frame(theta = g$theta, a = g$a, b = g$b, form = nm,
                                               y = y[bad], value = v[bad], ref = rv[bad], err = e[bad])
  }
  rows[[r]] <- out
}
tab <- do.call(rbind, rows)
worst <- if (length(worst)) do.call(rbind, worst) else NULL
grid_time <- as.numeric(Sys.time() - t0, units = "secs")
saveRDS(list(tab = tab, worst = worst), file.path(outdir, "gpp_tails_grid.rds"))

fmt <- function(x) ifelse(is.na(x), "–", sprintf("%.1e", x))
errs <- grep("_err$", names(tab), value = TRUE)
nans <- grep("_nan$", names(tab), value = TRUE)
lines <- c("## Compound law tails: a grid, a = 0 and tables (pgpp)", "",
           sprintf(paste("Both log tails of `pgpp` at %s counts (0 to 1e7: the first counts, the bulk",
                         "from -10 to +40 standard deviations, a log grid) of each of %d parameter",
                         "sets (θ in 1e-3..1e5, a in 0..1e3, b in 1e-6..1e6), %s of them with a",
                         "reference: pnbinom (its mu form) at a = 0; the Poisson mixture of negative binomial",
                         "tails summed in R with R's pnbinom (TOMS 708) where c ≤ 2e5; the",
                         "library's recursion `gpp()` summed from either end where the law lies",
                         "below 2e4. Relative error of the tail probability (from the logs); a",
                         "tail below 1e-300 by both counts as exact; a reference below 1e-250 whose",
                         "mu and prob forms of pnbinom differ by more than 1e-8 of it, or that breaks",
                         "the geometric bound of a negative binomial tail, is dropped",
                         "(R's incomplete beta in log scale fails far out: P(NB(39.5, b = 1e3) > 1e6)",
                         "is e^-838.348 by an Rmpfr sum and by pgpp, e^-586.9 by pnbinom).",
                         "*Single*: θ recycled, one count per element; *vector*: one law's",
                         "vector of counts (which takes a table of the recursion where one",
                         "serves). `bench/gpp_tails.R`; the grid took %.0f s."),
                   format(sum(tab$counts), big.mark = ","), nrow(tab),
                   format(sum(tab$with_ref), big.mark = ","), grid_time), "",
           "| form | worst rel. error | NaN | points above 1e-10 |",
           "| :--- | ---: | ---: | ---: |")
for (nm in sub("_err$", "", errs))
  lines <- c(lines, sprintf("| %s | %s | %d | %d |", sub("_", " ", nm),
                            fmt(max(tab[[paste0(nm, "_err")]], na.rm = TRUE)),
                            sum(tab[[paste0(nm, "_nan")]]),
                            if (is.null(worst)) 0L else sum(worst$form == nm)))
by_ref <- aggregate(cbind(counts, with_ref) ~ ref, tab, sum)
lines <- c(lines, "", "Points by reference:", "", "| reference | sets | counts | with a reference |",
           "| :--- | ---: | ---: | ---: |",
           sprintf("| %s | %d | %s | %s |", by_ref$ref, as.integer(table(tab$ref)[by_ref$ref]),
                   format(by_ref$counts, big.mark = ","), format(by_ref$with_ref, big.mark = ",")), "")
if (!is.null(worst)) {
  w <- worst[order(-worst$err), ][seq_len(min(10, nrow(worst))), ]
  lines <- c(lines, "The worst points:", "", "| θ | a | b | form | y | log p | reference | rel. error |",
             "| ---: | ---: | ---: | :--- | ---: | ---: | ---: | ---: |",
             sprintf("| %g | %g | %g | %s | %g | %.12g | %.12g | %.1e |", w$theta, w$a, w$b,
                     w$form, w$y, w$value, w$ref, w$err), "")
}

worst_err <- max(unlist(tab[errs]), na.rm = TRUE)
n_nan <- sum(unlist(tab[nans]))
ratio_nb <- ratio_tab <- numeric(0)

# times --------------------------------------------------------------------
if (requireNamespace("bench", quietly = TRUE)) {
  med <- function(...) {
    m <- bench::mark(..., check = FALSE, min_iterations = 20, time_unit = "s")
    setNames(as.numeric(m$median), names(list(...)))
  }
  set.seed(1)
  lines <- c(lines, "At a = 0 beside pnbinom (1e4 counts, the upper log tail; one thread):", "",
             "| θ | b | counts | pgpp | pnbinom | ratio |", "| ---: | ---: | :--- | ---: | ---: | ---: |")
  for (case in list(c(3, 2, 1e3), c(0.1, 1e6, 1e7), c(1e3, 1e-3, 2e3), c(50, 10, 1e5))) {
    th <- case[1]; b <- case[2]
    q <- round(runif(1e4, 0, case[3]))
    s <- th / log1p(b)
    t <- med(pgpp = pgpp(q, th, 0, b, lower.tail = FALSE, log.p = TRUE, threads = 1),
             pnbinom = pnbinom(q, s, 1 / (1 + b), lower.tail = FALSE, log.p = TRUE))
    ratio_nb <- c(ratio_nb, t[["pgpp"]] / t[["pnbinom"]])
    lines <- c(lines, sprintf("| %g | %g | uniform on 0..%g | %.3g ms | %.3g ms | %.2f |", th, b, case[3],
                              1e3 * t[["pgpp"]], 1e3 * t[["pnbinom"]], t[["pgpp"]] / t[["pnbinom"]]))
  }
  lines <- c(lines, "")
  if (requireNamespace("actuar", quietly = TRUE)) {
    th <- 2; a <- 0.5; b <- 2
    lines <- c(lines, sprintf(paste("The distribution function as a table, `pgpp(0:(n - 1), %g, %g, %g)`",
                                    "beside `actuar::aggregateDist(\"recursive\", ..., tol = 0, maxit = n - 1)`",
                                    "evaluated at 0..n - 1 (the summands' probabilities built beforehand, not timed):"),
                              th, a, b), "",
               "| n | pgpp | actuar | ratio | max rel. difference |", "| ---: | ---: | ---: | ---: | ---: |")
    for (n in c(100, 300, 1000, 3000, 8000)) {
      fx <- c(0, actuar::dztnbinom(1:(n - 1), size = a, prob = 1 / (1 + b)))
      act <- function() {
        Fs <- suppressWarnings(actuar::aggregateDist("recursive", model.freq = "poisson", model.sev = fx,
                                                     lambda = th, tol = 0, maxit = n - 1))
        Fs(0:(n - 1))
      }
      t <- med(pgpp = pgpp(0:(n - 1), th, a, b, threads = 1), actuar = act())
      d <- max(abs(pgpp(0:(n - 1), th, a, b) / act() - 1))
      ratio_tab <- c(ratio_tab, t[["pgpp"]] / t[["actuar"]])
      lines <- c(lines, sprintf("| %d | %.3g ms | %.3g ms | %.2f | %.1e |", n, 1e3 * t[["pgpp"]],
                                1e3 * t[["actuar"]], t[["pgpp"]] / t[["actuar"]], d))
    }
    lines <- c(lines, "")
  }
}
met <- function(ok) if (isTRUE(ok)) "met" else "not met"
lines <- c(lines, "Targets:", "", "| Target | Measured | Result |", "| :--- | ---: | :--- |",
           sprintf("| every tail within 1e-10 relative of its reference | %.1e | %s |", worst_err,
                   met(worst_err <= 1e-10)),
           sprintf("| NaN on none of the grid | %d | %s |", n_nan, met(n_nan == 0)))
if (length(ratio_nb))
  lines <- c(lines, sprintf("| a = 0: at most 2x pnbinom's time (worst case above) | %.2f | %s |",
                            max(ratio_nb), met(max(ratio_nb) <= 2)))
if (length(ratio_tab))
  lines <- c(lines, sprintf("| a table 0..n - 1: at most 2x actuar's recursion (worst n above) | %.2f | %s |",
                            max(ratio_tab), met(max(ratio_tab) <= 2)))
lines <- c(lines, "")
lines <- c(lines, sprintf("Measured %s at commit %s; load average at the end %s.",
                          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                          tryCatch(system("git rev-parse --short HEAD", intern = TRUE), error = function(e) "?"),
                          paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")), "")
writeLines(lines, file.path(outdir, "gpp_tails.md"))
cat(lines, sep = "\n")
