# Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/), one file
# per case, in the encoding of fuzz_input.h: a tag byte before every real
# (128 and the 8 big-endian bytes of the double are used here, so that each
# seed carries its values exactly), two big-endian bytes for a length.
#   Rscript fuzz/seeds.R            (from the top of the source tree)
real <- function(x) c(as.raw(128), writeBin(as.double(x), raw(), size = 8, endian = "big"))
len <- function(n, lo) {
  u <- n - lo
  as.raw(c(u %/% 256, u %% 256))
}
byte <- function(b) as.raw(b)

seeds <- list(
  fuzz_logsumexp = list(
    equal = c(real(1), real(1)),
    neg_inf_left = c(real(-Inf), real(3.5)),
    both_neg_inf = c(real(-Inf), real(-Inf)),
    both_inf = c(real(Inf), real(Inf)),
    opposite_inf = c(real(Inf), real(-Inf)),
    nan = c(real(NaN), real(1)),
    large = c(real(1000), real(1000 - log(3))),
    subnormal = c(real(5e-324), real(-5e-324))
  ),
  fuzz_jsd = list(
    empty = c(byte(0), len(0, -4)),
    negative_n = c(byte(0), len(-3, -4)),
    identical = c(byte(0), len(3, -4), real(log(0.2)), real(log(0.2)),
                  real(log(0.3)), real(log(0.3)), real(log(0.5)), real(log(0.5))),
    disjoint = c(byte(0), len(2, -4), real(0), real(-Inf), real(-Inf), real(0)),
    one_sided_zero = c(byte(0), len(2, -4), real(log(0.5)), real(-Inf),
                       real(log(0.5)), real(0)),
    non_finite = c(byte(0), len(3, -4), real(NaN), real(-Inf), real(Inf),
                   real(0), real(800), real(-1e308)),
    normalised = c(byte(1), len(5, 1), as.raw(c(1, 10, 1, 20, 0, 1, 30, 1, 40,
                                                 1, 5, 0, 1, 50, 1, 60, 1, 70)))
  ),
  fuzz_series = list(
    z_ln_poisson_2 = c(byte(0), real(2), real(1)),
    z_ln_poisson_10 = c(byte(0), real(10), real(1)),
    z_ln_half_2 = c(byte(0), real(0.5), real(2)),
    z_ln_geometric = c(byte(0), real(0.5), real(0)),
    z_ln_asymptotic = c(byte(0), real(100), real(0.5)),
    z_ln_cap = c(byte(0), real(1 - 1e-4), real(1e-6)),
    z_ln_zero = c(byte(0), real(0), real(1)),
    z_ln_negative = c(byte(0), real(-1), real(1)),
    zx_ln_x1 = c(byte(1), real(2), real(1), real(1)),
    zx_ln_x2 = c(byte(1), real(2), real(1), real(2)),
    zx_ln_geometric_x1 = c(byte(1), real(0.5), real(0), real(1)),
    zx_ln_geometric_x3 = c(byte(1), real(0.5), real(0), real(3)),
    zx_ln_x0_zero = c(byte(1), real(0), real(1), real(0)),
    zx_ln_asymptotic = c(byte(1), real(100), real(0.5), real(2)),
    z_poisson = c(byte(2), real(2), real(1)),
    z_geometric = c(byte(2), real(0.5), real(0)),
    z_cap = c(byte(2), real(0.99), real(1e-3)),
    z_overflow = c(byte(2), real(50), real(0.3)),
    z_alternating = c(byte(2), real(-1), real(1)),
    z_zero = c(byte(2), real(0), real(1)),
    mean_poisson = c(byte(3), real(2), real(1)),
    mean_cmp = c(byte(3), real(3), real(1.5)),
    mean_cap = c(byte(3), real(1 - 1e-3), real(1e-3)),
    mean_zero = c(byte(3), real(0), real(1)),
    m2_poisson = c(byte(4), real(2), real(1)),
    m2_cmp = c(byte(4), real(3), real(1.5))
  ),
  fuzz_compound = list(
    gppf_logarithmic = c(byte(0), real(2), real(0), real(2), len(10, -4),
                         real(1), real(2), real(0), real(2)),
    gppf_geometric = c(byte(0), real(3), real(1), real(2), len(20, -4),
                       real(0.5), real(7), real(1), real(2)),
    gppf_b_zero = c(byte(0), real(2), real(1), real(0), len(4, -4),
                    real(1), real(1), real(1), real(0)),
    gppf_one = c(byte(0), real(1), real(0.5), real(1), len(1, -4),
                 real(1), real(1), real(0.5), real(1)),
    gppf_empty = c(byte(0), real(1), real(0.5), real(1), len(0, -4),
                   real(1), real(1), real(0.5), real(1)),
    gpp_one = c(byte(1), len(1, -4), real(1.5), real(0), real(2)),
    gpp_two = c(byte(1), len(2, -4), real(1.5), real(0), real(2)),
    gpp_negbin = c(byte(1), len(60, -4), real(2), real(0), real(2)),
    gpp_theta_zero = c(byte(1), len(8, -4), real(0), real(1), real(1)),
    gpp_theta_negative = c(byte(1), len(5, -4), real(-1), real(1), real(1)),
    gpp_empty = c(byte(1), len(0, -4), real(1), real(1), real(1))
  )
)

for (target in names(seeds)) {
  dir <- file.path("fuzz", "corpus", target)
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  for (name in names(seeds[[target]]))
    writeBin(seeds[[target]][[name]], file.path(dir, name))
}
