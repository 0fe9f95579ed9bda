# Writes the benchmark report, docs/benchmarks.md, and its plot,
# docs/gpp_time.png, from what `make bench` measured:
#
#   Rscript bench/report.R RESULTS DOCS
#
# RESULTS holds what make bench wrote there: machine.dcf, the machine's
# facts taken before the runs (tools/bench-facts.sh); the Google Benchmark
# JSON files (bench_*.json, median aggregates of repeated runs); peers.rds
# from bench/peers.R and bench_z_ln.rds from bench/bench_z_ln.R; and one
# markdown fragment <topic>.md from each topic script bench/<topic>.R.  The
# page is the sections built here, then the fragments in the order of
# `topics` below (any others after them, by name).

args <- commandArgs(trailingOnly = TRUE)
resdir <- if (length(args) >= 1) args[[1]] else "bench-results"
docdir <- if (length(args) >= 2) args[[2]] else "docs"
dir.create(docdir, showWarnings = FALSE, recursive = TRUE)

read_rds <- function(name) {
  f <- file.path(resdir, name)
  if (file.exists(f)) readRDS(f)
}
peers <- read_rds("peers.rds")
zloop <- read_rds("bench_z_ln.rds")
facts <- if (file.exists(file.path(resdir, "machine.dcf")))
  as.list(read.dcf(file.path(resdir, "machine.dcf"))[1, ]) else list()
fact <- function(k) if (!is.null(facts[[k]]) && nzchar(facts[[k]])) facts[[k]] else "–"
topics <- c("cmp_accuracy", "cmp_dist", "cmp_glm", "cmp_glm_rows", "cmp_law_cost", "cmp_glm_means", "zero_models", "mixed_models", "mixed_scale", "mixed_components", "mixed_forms",
            "gpp_fit", "gpp_saddle", "gpp_fit_large", "threads", "glm_call", "shards")

# Median real time (seconds) of every benchmark of one Google Benchmark JSON
# file, with its counters; NULL when the file is missing.
read_gbench <- function(name) {
  f <- file.path(resdir, paste0(name, ".json"))
  if (!file.exists(f) || !requireNamespace("jsonlite", quietly = TRUE)) return(NULL)
  # the only JSON reader of the benchmarks.  The coefficient of variation of a constant counter is 0/0, which Google
  # Benchmark writes as a bare NaN: not JSON
  txt <- gsub(":\\s*-?(nan|NaN|inf|Infinity)\\b", ": null", readLines(f, warn = FALSE))
  j <- jsonlite::fromJSON(paste(txt, collapse = "\n"))
  b <- j$benchmarks
  if ("aggregate_name" %in% names(b) && any(b$aggregate_name %in% "median"))
    b <- b[b$aggregate_name %in% "median", ]
  unit <- c(ns = 1e-9, us = 1e-6, ms = 1e-3, s = 1)[b$time_unit]
  out <- data.frame(name = if ("run_name" %in% names(b)) b$run_name else b$name,
                    seconds = b$real_time * unit, stringsAsFactors = FALSE)
  for (k in c("stop", "n", "iterations", "repetitions"))
    if (k %in% names(b)) out[[k]] <- b[[k]]
  attr(out, "context") <- j$context
  out
}
routines <- read_gbench("bench_routines")
gppcpp <- read_gbench("bench_gpp")
zloopcpp <- read_gbench("bench_z_ln_loop")

fmt_time <- function(s) {
  vapply(s, function(x) {
    if (is.na(x)) return("–")
    if (x >= 1) sprintf("%.3g s", x)
    else if (x >= 1e-3) sprintf("%.3g ms", x * 1e3)
    else if (x >= 1e-6) sprintf("%.3g µs", x * 1e6)
    else sprintf("%.3g ns", x * 1e9)
  }, "")
}
fmt_ratio <- function(r) ifelse(is.na(r), "–", sprintf("%.2f", r))
fmt_err <- function(e) ifelse(is.na(e), "–", ifelse(is.infinite(e), "∞", sprintf("%.1e", e)))
fmt_n <- function(n) formatC(n, format = "d", big.mark = ",")
md_table <- function(df, align = NULL) {
  if (is.null(align)) align <- rep("r", ncol(df))
  rule <- ifelse(align == "l", ":---", "---:")
  df[] <- lapply(df, function(col) trimws(as.character(col)))
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rule, collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")), "")
}

L <- character()
add <- function(...) L <<- c(L, ...)
yes_no <- function(ok) if (isTRUE(ok)) "met" else "not met"

add("# velmar benchmarks", "",
    "velmar measured beside the alternatives a user would reach for, side by side",
    "in the same run. Every figure below comes from one run of `make bench`",
    "(see the end of this page). **Ratios** are the figures to read; absolute",
    "times are **this machine's** and will differ elsewhere.", "")

## machine ---------------------------------------------------------------
m <- peers$meta
ctx <- attr(routines, "context")
add("## Machine and versions", "")
rows <- rbind(
  c("Date", fact("Date")),
  c("CPU", sprintf("%s, %s cores%s, AVX2: %s", fact("CPU"), fact("Cores"),
                   if (!is.null(ctx)) sprintf(", %d MHz", as.integer(ctx$mhz_per_cpu)) else "",
                   fact("AVX2"))),
  c("System", fact("System")),
  c("R", fact("R")),
  c("R packages", if (!is.null(m))
      paste(sprintf("%s %s", names(m$packages), ifelse(is.na(m$packages), "(absent)", m$packages)),
            collapse = ", ") else "–"),
  c("MPFR (through Rmpfr)", if (!is.null(m) && !is.na(m$mpfr)) m$mpfr else "–"),
  c("R package compiled with", if (fact("RFlags") != "–") sprintf("`%s`", fact("RFlags")) else "–"),
  c("C++ benchmarks", sprintf("Google Benchmark, library built by %s, CMake `%s`%s",
                              fact("Compiler"), fact("BuildType"),
                              if (!is.null(ctx)) sprintf(", %s load average at start %s", ctx$host_name,
                                paste(sprintf("%.2f", unlist(ctx$load_avg)), collapse = " / ")) else "")),
  c("Source", sprintf("commit %s", fact("Commit"))))
add(md_table(data.frame(Item = rows[, 1], Value = rows[, 2]), c("l", "l")))

## targets -----------------------------------------------------------------
tt <- peers$gpp_time
r3000 <- if (!is.null(tt)) tt$ratio[tt$n == 3000] else NA
lit <- NULL
if (!is.null(gppcpp)) {
  sz <- as.integer(sub(".*/", "", gppcpp$name))
  base <- sub("/.*", "", gppcpp$name)
  lit <- merge(data.frame(n = sz[base == "BM_gpp"], shipped = gppcpp$seconds[base == "BM_gpp"]),
               data.frame(n = sz[base == "BM_gpp_literal"], literal = gppcpp$seconds[base == "BM_gpp_literal"]))
  lit$speedup <- lit$literal / lit$shipped
}
l3000 <- if (!is.null(lit)) lit$speedup[lit$n == 3000] else NA
wf <- peers$gpp_where_peer_fails
worst_fail <- if (!is.null(wf)) suppressWarnings(max(wf$gpp_max_rel_log, na.rm = TRUE)) else NA

add("## Targets", "")
add(md_table(data.frame(
  Target = c("`gpp()` at n = 3000: time / actuar's time below 1 (stretch: below 0.5)",
             "`gpp()` tail log-probabilities within 1e-12 relative where actuar's are 0 or off by more than 1e-12",
             "`gpp` (C++) at n = 3000 at least 5× faster than the literal recursion"),
  Measured = c(fmt_ratio(r3000), fmt_err(worst_fail),
               if (is.na(l3000)) "–" else sprintf("%.1f×", l3000)),
  Result = c(if (is.na(r3000)) "not measured" else
               sprintf("%s%s", yes_no(r3000 < 1), if (r3000 < 0.5) " (stretch met)" else ""),
             if (is.na(worst_fail)) "not measured" else yes_no(worst_fail <= 1e-12),
             if (is.na(l3000)) "not measured" else yes_no(l3000 >= 5))),
  c("l", "r", "l")))

## gpp vs actuar -----------------------------------------------------------
if (!is.null(m))
  add(sprintf("All compound Poisson figures use θ = %g, a = %g, b = %g (summands zero-truncated negative binomial).",
              m$theta, m$a, m$b), "")
add("## `gpp()` beside actuar's recursion", "")
if (!is.null(tt)) {
  add("`gpp(n, theta, a, b)` from R against",
      "`actuar::aggregateDist(\"recursive\", model.freq = \"poisson\", model.sev = fx, lambda = theta, tol = 0, maxit = n - 1)`",
      "with `fx = c(0, actuar::dztnbinom(1:(n - 1), size = a, prob = 1/(1 + b)))` built beforehand",
      "(not timed). `tol = 0` makes actuar compute exactly n probabilities. Medians of",
      "`bench::mark`; ratio = gpp / actuar, below 1 means `gpp()` is faster.", "")
  add(md_table(data.frame(n = fmt_n(tt$n), `gpp()` = fmt_time(tt$gpp),
                          `actuar` = fmt_time(tt$actuar), ratio = fmt_ratio(tt$ratio),
                          check.names = FALSE)))
  add("![time against n, gpp() and actuar](gpp_time.png)", "")
} else add("actuar or bench was not installed: not measured.", "")

has_avx2 <- identical(facts$AVX2, "yes")
if (!is.null(lit)) {
  add("### `gpp` beside the literal log-space recursion (C++)", "",
      "Google Benchmark (`bench/bench_gpp.cpp`): the shipped `gpp` against the",
      "recursion written out literally, one `logsumexp` and one `log j` per term",
      "(`reference/reference_gpp.h`). Medians of 5 repetitions.",
      if (has_avx2) paste("The shipped kernel's AVX2 copy ran here; on processors",
                          "without AVX2 its SSE2 copy runs, with the same results",
                          "bit for bit, more slowly.")
      else "This processor has no AVX2: the shipped kernel's SSE2 copy ran.", "")
  add(md_table(data.frame(n = fmt_n(lit$n), shipped = fmt_time(lit$shipped),
                          literal = fmt_time(lit$literal),
                          `literal / shipped` = sprintf("%.1f×", lit$speedup),
                          check.names = FALSE)))
}

## accuracy ------------------------------------------------------------------
acc <- peers$gpp_accuracy
if (!is.null(acc)) {
  add("## Accuracy in the tail", "",
      "Errors against a high-precision reference: the same recursion carried out in",
      "MPFR arithmetic (Rmpfr, 128 bits) for indices 0 to 2999, and for n = 10000 an",
      "independent series, the Poisson mixture of negative binomial laws that the",
      "compound law is, summed in MPFR (192 bits) at every 100th index.")
  if (!is.null(peers$ref_check))
    add(if (peers$ref_check$max_rel == 0)
          sprintf("The two references agree to the last bit of log P, rounded to double, at the %d indices below 3000 where both exist.",
                  peers$ref_check$indices)
        else sprintf("The two references agree at the %d indices below 3000 where both exist to %s relative in log P.",
                     peers$ref_check$indices, fmt_err(peers$ref_check$max_rel)))
  add("",
      "The tail is every index with P below 2^-52 ≈ 2.2e-16, where a difference of",
      "the distribution function (which is near 1 there) has no correct digit left.",
      "*actuar, probabilities* are the values actuar keeps (`diff()` of the",
      "result); *actuar, F differences* are differences of its distribution",
      "function at the knots. Relative error of log P: |log P − log P_ref| / |log P_ref|;",
      "absolute error of log P is the relative error of P itself.", "")
  lbl <- c(gpp = "`gpp()`", actuar_probs = "actuar, probabilities", actuar_cdf = "actuar, F differences")
  add(md_table(data.frame(
    n = fmt_n(acc$n), method = lbl[acc$method],
    `tail indices` = sprintf("%s (%s, from %d)", fmt_n(acc$points), acc$which, acc$first),
    `zero (log −∞)` = fmt_n(acc$zero),
    `off by > 1e-12 in log P` = fmt_n(acc$off),
    `max rel. error of log P (nonzero values)` = fmt_err(acc$max_rel_log),
    `max abs. error of log P (nonzero values)` = fmt_err(acc$max_abs_log),
    check.names = FALSE), c("r", "l", "l", "r", "r", "r", "r")))
  if (!is.null(wf)) {
    add("Accuracy of `gpp()` exactly where actuar's values are 0 or off by more than 1e-12:", "")
    add(md_table(data.frame(n = fmt_n(wf$n), `peer's values` = lbl[wf$peer],
                            `indices where the peer fails` = fmt_n(wf$points),
                            `gpp() max rel. error of log P there` = fmt_err(wf$gpp_max_rel_log),
                            check.names = FALSE), c("r", "l", "r", "r")))
  }
  gl <- peers$gpp_last
  add("The last index of each run:", "")
  add(md_table(data.frame(n = fmt_n(gl$n), method = lbl[gl$method], index = gl$index,
                          `log P` = sprintf("%.10g", gl$value), reference = sprintf("%.10g", gl$ref),
                          check.names = FALSE), c("r", "l", "r", "r", "r")))
}

## theta boundary ---------------------------------------------------------------
tg <- peers$theta_grid
if (!is.null(tg)) {
  add("## Large θ: where the direct-space recursion cannot start", "",
      "The direct-space recursion starts from P_0 = e^(−θ). When that underflows the",
      "recursion has nothing to start from; actuar then stops with \"Pr[S = 0] is",
      "numerically equal to 0; impossible to start the recursion\".")
  if (!is.null(peers$actuar_limit))
    add(sprintf("Measured by bisection to adjacent doubles: actuar starts up to θ = %.17g and refuses from θ = %.17g on (e^(−θ) is the smallest subnormal, 4.9e-324, just below it).",
                peers$actuar_limit[["last_ok"]], peers$actuar_limit[["first_fail"]]))
  fin_all <- all(tg$gpp_finite)
  add(if (fin_all)
        sprintf("`gpp()` returned %d finite log-probabilities at every θ of the grid below, up to the largest double, %.4g: no upper limit in θ was found.",
                peers$theta_n, max(tg$theta))
      else if (!is.null(peers$gpp_limit))
        sprintf("`gpp()` returned finite log-probabilities up to θ = %.6g and not from θ = %.6g on.",
                peers$gpp_limit[["last_ok"]], peers$gpp_limit[["first_fail"]])
      else "`gpp()` did not return finite values at the smallest θ of the grid.")
  add("", sprintf(paste("Accuracy at a = 0, where the compound law is negative binomial with size θ/log(1 + b)",
                        "and probability 1/(1 + b): largest relative error of log P over the first %d values",
                        "against `dnbinom(log = TRUE)`, for `gpp()` and for actuar (logarithmic summands).",
                        "Near the limit actuar starts from a subnormal P_0 and loses digits."), peers$theta_n), "")
  add(md_table(data.frame(
    θ = sprintf("%.4g", tg$theta), `e^(−θ)` = sprintf("%.3g", tg$exp_minus_theta),
    `actuar starts` = ifelse(tg$actuar_starts, "yes", "no"),
    `gpp() all finite (a = 0.5)` = ifelse(tg$gpp_finite, "yes", "no"),
    `gpp() rel. error (a = 0)` = fmt_err(tg$gpp_nb_rel),
    `actuar rel. error (a = 0)` = fmt_err(tg$actuar_nb_rel),
    check.names = FALSE)))
}

## z_ln and jsd --------------------------------------------------------------
z <- peers$z_ln
if (!is.null(z)) {
  add("## `velmar_z_ln()` beside a vectorized R sum", "",
      "The R sum: `j <- 0:J; lt <- j*log(lambda) - nu*lfactorial(j); m <- max(lt); m + log(sum(exp(lt - m)))`,",
      "with J the fewest terms that make it as accurate as `velmar_z_ln()` (which it",
      "does not know in advance: this favours the R sum). Errors are absolute errors",
      "of log Z (relative errors of Z) against an MPFR sum of the series; ratio =",
      "velmar / R, below 1 means velmar is faster. One (λ, ν) per call, so the",
      "R-level argument checks of `velmar_z_ln()` weigh on the quick case.", "")
  add(md_table(data.frame(regime = z$regime, λ = z$lambda, ν = z$nu,
                          `velmar stop` = z$stop, `R terms` = fmt_n(z$terms_r),
                          `velmar error` = fmt_err(z$err_velmar), `R error` = fmt_err(z$err_r),
                          velmar = fmt_time(z$velmar), `R sum` = fmt_time(z$r_sum),
                          ratio = fmt_ratio(z$ratio), check.names = FALSE),
               c("l", rep("r", 9))))
}
js <- peers$jsd
if (!is.null(js)) {
  add("## `jsd()` beside a vectorized base-R expression", "",
      "Base R: `p <- exp(lp); q <- exp(lq); m <- (p + q)/2` and the three sums",
      "`sum(w[w > 0] * log w[w > 0])`. P ∝ 1/(i + 1), Q geometric with every tenth",
      "outcome impossible. Relative errors against MPFR (128 bits) at n = 1000; at",
      "n = 10^6 only the relative difference of the two results is shown.", "")
  add(md_table(data.frame(n = fmt_n(js$n), `jsd()` = fmt_time(js$velmar),
                          `base R` = fmt_time(js$base_r), ratio = fmt_ratio(js$ratio),
                          `rel. difference` = fmt_err(js$diff),
                          `jsd() error` = fmt_err(js$err_velmar), `base R error` = fmt_err(js$err_r),
                          check.names = FALSE)))
}

if (!is.null(zloop)) {
  add("## `velmar_z_ln()` over many inputs beside a C++ loop", "",
      sprintf(paste("`bench/bench_z_ln.R`: the R function over %s (λ, ν) pairs, λ log-uniform on",
                    "[0.5, 20], ν uniform on [0.3, 3] (sum of λ %.6f, sum of log Z %.6f; stop",
                    "index median %d, largest %d; %d pairs at the cap or asymptotic), timed with",
                    "`bench::mark` over %d iterations, against the C++ loop of",
                    "`bench/bench_z_ln_loop.cpp` over the same pairs (Google Benchmark, median of",
                    "5 repetitions)."),
              fmt_n(zloop$inputs), zloop$sum_lambda, zloop$sum_z, zloop$stop_median,
              zloop$stop_max, zloop$stop_cap, zloop$iterations), "")
  cpp <- if (!is.null(zloopcpp)) zloopcpp$seconds[1] else NA_real_
  add(md_table(data.frame(`R velmar_z_ln()` = fmt_time(zloop$median),
                          `C++ loop` = fmt_time(cpp),
                          `ratio R / C++` = fmt_ratio(zloop$median / cpp),
                          check.names = FALSE)))
}

## C++ routines ----------------------------------------------------------------
if (!is.null(routines)) {
  add("## Every routine in C++", "",
      "Google Benchmark (`bench/bench_routines.cpp`), median of 5 repetitions, one",
      "call per iteration. The stop index shows the regime each input reaches.", "")
  nm <- sub("^series(_x)?/", "", sub("^bm_", "", routines$name))
  add(md_table(data.frame(benchmark = sprintf("`%s`", nm),
                          `time per call` = fmt_time(routines$seconds),
                          stop = if ("stop" %in% names(routines))
                            ifelse(is.na(routines$stop), "", sprintf("%.0f", routines$stop)) else "",
                          check.names = FALSE), c("l", "r", "r")))
}

## topic fragments ---------------------------------------------------------
frags <- sub("\\.md$", "", list.files(resdir, pattern = "\\.md$"))
for (t in c(intersect(topics, frags), sort(setdiff(frags, topics))))
  add(readLines(file.path(resdir, paste0(t, ".md")), warn = FALSE, encoding = "UTF-8"), "")

add("## Reproducing", "",
    "    make bench BUILD=/tmp/build-bench", "",
    "installs what is missing (Debian packages libbenchmark-dev, r-cran-bench,",
    "r-cran-actuar, r-cran-rmpfr, r-cran-jsonlite and the peers the topic scripts",
    "call), builds the library, the C++ benchmarks and the R package in the build",
    "tree, records the machine's facts (`tools/bench-facts.sh`), runs",
    "`bench/bench_*` (JSON in `BUILD/bench-results`), `bench/bench_z_ln.R`,",
    "`bench/peers.R` and every topic script `bench/<topic>.R`, then this report's",
    "generator, `bench/report.R`. The MPFR recursion (about a minute) is cached in",
    "the build tree. `make check` does not run the benchmarks.", "")

writeLines(L, file.path(docdir, "benchmarks.md"), useBytes = TRUE)

## plot ----------------------------------------------------------------------
if (!is.null(tt)) {
  grDevices::png(file.path(docdir, "gpp_time.png"), width = 1600, height = 1000, res = 200)
  op <- graphics::par(mar = c(3.8, 5.2, 3.4, 1), mgp = c(3, 0.7, 0))
  ms <- 1e3
  series <- list(`velmar gpp() from R` = list(x = tt$n, y = tt$gpp * ms, col = "#1b6fb0", pch = 19, lty = 1),
                 `actuar aggregateDist("recursive") from R` = list(x = tt$n, y = tt$actuar * ms, col = "#c4461b", pch = 17, lty = 1))
  if (!is.null(lit))
    series$`literal log-space recursion (C++, no R call)` <- list(x = lit$n, y = lit$literal * ms,
                                                      col = "grey45", pch = 1, lty = 2)
  yr <- range(unlist(lapply(series, `[[`, "y")))
  graphics::plot(NA, xlim = range(tt$n), ylim = yr, log = "xy", xlab = "", ylab = "", axes = FALSE)
  graphics::title(main = sprintf("Compound Poisson probabilities: time against n (θ = %g, a = %g, b = %g)",
                                 m$theta, m$a, m$b), cex.main = 0.95, line = 1.8)
  graphics::title(xlab = "n (number of probabilities)", line = 2.4)
  graphics::title(ylab = "median time per call (ms, log scale)", line = 3.6)
  graphics::axis(1, at = tt$n, labels = fmt_n(tt$n))
  yt <- 10^(floor(log10(yr[1])):ceiling(log10(yr[2])))
  graphics::axis(2, at = yt, labels = format(yt, scientific = FALSE, drop0trailing = TRUE), las = 1)
  graphics::abline(h = yt, v = tt$n, col = "grey90")
  graphics::box()
  for (s in series) graphics::lines(s$x, s$y, type = "o", col = s$col, pch = s$pch, lty = s$lty, lwd = 2)
  graphics::legend("topleft", legend = names(series), col = vapply(series, `[[`, "", "col"),
                   pch = vapply(series, `[[`, 0, "pch"), lty = vapply(series, `[[`, 0, "lty"),
                   lwd = 2, bty = "n")
  graphics::mtext(sprintf("this machine's times (%s), measured in one run", fact("CPU")), side = 3, line = 0.5, cex = 0.75)
  graphics::par(op)
  invisible(grDevices::dev.off())
}
message("wrote ", file.path(docdir, "benchmarks.md"))
