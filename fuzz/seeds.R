# Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/), one file
# per case, in the encoding of fuzz_input.h: a tag byte before every real
# (128 and the 8 big-endian bytes of the double are used here, so that each
# seed carries its values exactly), two big-endian bytes for a length.
#   Rscript fuzz/seeds.R            (from the top of the source tree)
#
# The log-sum, series, divergence and compound seeds are the inputs of the shared case
# tables tests/cases/*.tsv, one seed per case under the case's name (lengths
# clamped to the range each target decodes); the rest are written out below.
real <- function(x) c(as.raw(128), writeBin(as.double(x), raw(), size = 8, endian = "big"))
len <- function(n, lo) {
  u <- n - lo
  as.raw(c(u %/% 256, u %% 256))
}
byte <- function(b) as.raw(b)

read_cases <- function(table) {
  lines <- readLines(file.path("tests", "cases", table), encoding = "UTF-8")
  lines <- lines[nzchar(lines) & !startsWith(lines, "#")]
  fields <- strsplit(lines, "\t", fixed = TRUE)
  rows <- lapply(fields[-1], function(f) c(f, rep("", length(fields[[1]]) - length(f))))
  out <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  names(out) <- fields[[1]]
  out
}
given <- function(field) field != "-"
num <- function(field) as.numeric(field)
nums <- function(field) if (given(field)) as.numeric(strsplit(field, ",", fixed = TRUE)[[1]]) else double(0)
clamp <- function(n, lo, hi) min(max(n, lo), hi)
by_name <- function(cases, seed) stats::setNames(lapply(seq_len(nrow(cases)), function(i) seed(cases[i, ])), cases$name)

# fuzz_logsumexp: a, b
lse_seeds <- by_name(read_cases("logsumexp.tsv"), function(cs)
  c(real(num(cs$a)), real(num(cs$b))))
# fuzz_series: the routine's number, lambda, nu (and x)
routines <- c(z_ln = 0, zx_ln = 1, z = 2, mean = 3, m2 = 4)
series_seeds <- by_name(read_cases("series.tsv"), function(cs)
  c(byte(routines[[cs$routine]]), real(num(cs$lambda)), real(num(cs$nu)),
    if (cs$routine == "zx_ln") real(num(cs$x))))
# fuzz_jsd, raw reals: n in [-4, 4096], then log p_i and log q_i in turn
jsd_seeds <- by_name(read_cases("jsd.tsv"), function(cs) {
  p <- nums(cs$p); q <- nums(cs$q)
  n <- clamp(if (given(cs$n)) num(cs$n) else length(p), -4, 4096)
  c(byte(0), len(n, -4), unlist(lapply(seq_len(max(n, 0)), function(i)
    c(real(log(p[i])), real(log(q[i]))))))
})
# fuzz_compound, gpp: n in [-4, 512], theta, a, b
gpp_seeds <- by_name(read_cases("compound.tsv"), function(cs)
  c(byte(1), len(clamp(num(cs$n), -4, 512), -4), real(num(cs$theta)), real(num(cs$a)),
    real(num(cs$b))))

# fuzz_cmp_engine: what to check (0 log Z, 1 moments, 2 pmf, 3 tails,
# 4 and 5 quantiles, 6 the rate for a mean), log lambda, nu, then the count,
# log-probability or mean
cmp_case <- function(what, lambda, nu, x) c(byte(what), real(log(lambda)), real(nu), real(x))
cmp_seeds <- list(
  log_z_poisson = cmp_case(0, 2, 1, 0),
  log_z_nu_near_0 = cmp_case(0, 1.0005, 2e-4, 0),
  log_z_quadrature = cmp_case(0, 1e8, 1, 0),
  log_z_leading = cmp_case(0, 1e300, 1, 0),
  moments_mean_9466 = cmp_case(1, 3, 0.12, 0),
  moments_nu_50 = cmp_case(1, 1e300, 50, 0),
  moments_geometric = cmp_case(1, 0.6, 0, 0),
  pmf_9466 = cmp_case(2, 3, 0.12, 9466),
  pmf_bernoulli = cmp_case(2, 3, Inf, 1),
  tails_2855 = cmp_case(3, 1.0058, 7.48e-4, 2855),
  tails_far = cmp_case(3, 10, 1, 200),
  tails_lower = cmp_case(3, 1e4, 1, 9000),
  quantile_lower = cmp_case(4, 8, 2, log(0.3)),
  quantile_upper = cmp_case(5, 1e6, 0.7, -300),
  quantile_upper_beyond_2p53 = cmp_case(5, 0.022, 0.12, -1e296),
  mean_solve = cmp_case(6, 1, 0.1, 2e4),
  mean_solve_small = cmp_case(6, 1, 10, 1e-3)
)

seeds <- list(
  fuzz_cmp_engine = cmp_seeds,
  fuzz_logsumexp = lse_seeds,
  fuzz_jsd = c(jsd_seeds, list(
    non_finite = c(byte(0), len(3, -4), real(NaN), real(-Inf), real(Inf),
                   real(0), real(800), real(-1e308)),
    normalised = c(byte(1), len(5, 1), as.raw(c(1, 10, 1, 20, 0, 1, 30, 1, 40,
                                                 1, 5, 0, 1, 50, 1, 60, 1, 70)))
  )),
  fuzz_series = series_seeds,
  fuzz_compound = c(gpp_seeds, list(
    gppf_logarithmic = c(byte(0), real(2), real(0), real(2), len(10, -4),
                         real(1), real(2), real(0), real(2)),
    gppf_geometric = c(byte(0), real(3), real(1), real(2), len(20, -4),
                       real(0.5), real(7), real(1), real(2)),
    gppf_b_zero = c(byte(0), real(2), real(1), real(0), len(4, -4),
                    real(1), real(1), real(1), real(0)),
    gppf_one = c(byte(0), real(1), real(0.5), real(1), len(1, -4),
                 real(1), real(1), real(0.5), real(1)),
    gppf_empty = c(byte(0), real(1), real(0.5), real(1), len(0, -4),
                   real(1), real(1), real(0.5), real(1))
  ))
)

for (target in names(seeds)) {
  dir <- file.path("fuzz", "corpus", target)
  unlink(file.path(dir, list.files(dir)))
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  for (name in names(seeds[[target]]))
    writeBin(seeds[[target]][[name]], file.path(dir, name))
}
