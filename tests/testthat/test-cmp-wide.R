# Wide laws of small nu (over-dispersed counts of large mean) and laws about
# the thresholds between the engine's methods: the distribution functions
# and a regression's log-likelihood against direct sums in R of every term
# within e^-40 of the largest.

# log Z and the log terms j L - nu log j! - log Z over the support that
# matters, by a direct sum in R: the log terms relative to the mode's as
# running sums of the log ratios L - nu log j of neighbours, which keeps
# them accurate where j L and nu log j! are large
direct_law <- function(lambda, nu) {
  L <- log(lambda)
  mode <- floor(lambda^(1 / nu))
  w <- max(64, ceiling(4 * sqrt(mode / nu + 1)))
  repeat {
    up <- cumsum(L - nu * log(mode + seq_len(w)))
    k <- seq_len(min(w, mode))
    down <- cumsum(nu * log(mode - k + 1) - L)
    if (up[w] < -40 && (mode - w <= 0 || down[length(down)] < -40)) break
    w <- 2 * w
  }
  j <- c(rev(mode - k), mode, mode + seq_len(w))
  t <- c(rev(down), 0, up)
  t_mode <- mode * L - nu * lgamma(mode + 1)
  ls <- log(sum(exp(t)))
  list(j = j, log_p = t - ls, log_z = t_mode + ls, lo = j[1])
}

test_that("dcmp and pcmp with a pair per value match direct sums about the methods' thresholds", {
  # (mean-ish mu, nu): wide laws (nu mu from 0.01 to 50, modes below and
  # above 64), either side of nu mu = 55 and of the variances 100, 200
  # and 600, and the quadrature from a variance of 100 on
  cases <- rbind(c(3e4, 2 / 3e4), c(3e3, 1e-3), c(300, 0.01), c(60, 0.02),
                 c(20, 0.03), c(250, 0.2), c(290, 0.2), c(8, 0.04), c(48, 0.08),
                 c(1500, 0.05), c(2000, 1), c(3e4, 20), c(1e5, 0.3),
                 c(190, 2), c(210, 2))
  for (i in seq_len(nrow(cases))) {
    mu <- cases[i, 1]
    nu <- cases[i, 2]
    lambda <- mu^nu
    d <- direct_law(lambda, nu)
    # counts about the bulk and in both tails
    k <- unique(round(quantile(d$j, c(0, 0.01, 0.2, 0.5, 0.8, 0.99))))
    lp <- d$log_p[match(k, d$j)]
    # the same pair repeated would share one evaluation: perturb nothing,
    # but give every value its own pair by interleaving another law
    x <- as.vector(rbind(k, 1))
    lam <- as.vector(rbind(rep(lambda, length(k)), 2))
    nus <- as.vector(rbind(rep(nu, length(k)), 1))
    got <- dcmp(x, lam, nus, log = TRUE)[c(TRUE, FALSE)]
    expect_equal(got, lp, tolerance = 1e-12, info = sprintf("mu %g nu %g", mu, nu))
    # the lower tail at the median, where the direct sum holds it in full
    med <- k[4]
    cum <- if (d$lo == 0) sum(exp(d$log_p[d$j <= med])) else NA
    if (!is.na(cum))
      expect_equal(pcmp(c(med, 1), c(lambda, 2), c(nu, 1))[1], cum, tolerance = 1e-12,
                   info = sprintf("mu %g nu %g", mu, nu))
  }
})

test_that("cmp_glm on over-dispersed counts of mean 3000 has the log-likelihood of direct sums", {
  set.seed(3)
  n <- 120
  x <- rnorm(n, sd = 0.2)
  y <- rnbinom(n, mu = exp(log(3000) + 0.5 * x), size = 2)
  fit <- cmp_glm(y ~ x)
  expect_lt(fit$nu[1], 0.01)
  lam <- rep_len(fit$lambda, n)
  nu <- rep_len(fit$nu, n)
  ll <- sum(mapply(function(yi, l, v) yi * log(l) - v * lgamma(yi + 1) - direct_law(l, v)$log_z,
                   y, lam, nu))
  expect_equal(fit$loglik, ll, tolerance = 1e-9)
})
