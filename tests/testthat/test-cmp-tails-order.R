# Tails at counts between the mode and about the median (the lower tail
# below 1/2): the lower tail by its own sum and the upper one as its
# complement, the long upper side of a law of small nu never summed;
# against sums of the whole series in 160-bit arithmetic (Rmpfr).

exact_cmp <- function(mu, nu) {
  lambda <- mu^nu
  # every count whose term is within e^-240 of the largest
  a <- floor(mu)
  t_of <- function(j) j * log(lambda) - nu * lgamma(j + 1)
  j1 <- a + 1
  while (t_of(j1) > t_of(a) - 240) j1 <- j1 + max(16, ceiling(0.5 * j1))
  prec <- 160
  j <- Rmpfr::mpfr(0:j1, prec)
  lf <- c(Rmpfr::mpfr(0, prec), cumsum(log(j[-1])))
  lt <- j * log(Rmpfr::mpfr(lambda, prec)) - nu * lf
  w <- exp(lt - max(lt))
  cw <- cumsum(w)
  s <- cw[length(cw)]
  list(lambda = lambda, lo = function(x) as.numeric(log(cw[x + 1] / s)),
       up = function(x) as.numeric(log((s - cw[x + 1]) / s)))
}

test_that("tails from the mode to the median agree with high-precision sums", {
  skip_if_not_installed("Rmpfr")
  # (mu, nu) below the deviance form's reach, small nu first; the counts
  # from below the mode to past the median, where the lower tail crosses
  # 1/2 and the order of the sums changes back
  cases <- list(c(1, 0.05), c(10, 0.05), c(100, 0.05), c(1000, 0.05), c(100, 0.3),
                c(50, 1), c(30, 3), c(8.5, 20), c(1000, 0.1))
  for (cs in cases) {
    mu <- cs[1]; nu <- cs[2]
    e <- exact_cmp(mu, nu)
    sd <- sqrt(mu / nu)
    a <- floor(mu)
    x <- unique(pmax(0, c(a - 1, a, a + 1, round(a + 1 / (3 * nu)) + (-2:2),
                          round(mu + sd * c(-1, -0.3, 0.3, 1, 3)))))
    lo <- e$lo(x)
    up <- e$up(x)
    info <- sprintf("mu = %g, nu = %g", mu, nu)
    got_lo <- pcmp(x, e$lambda, nu, log.p = TRUE)
    got_up <- pcmp(x, e$lambda, nu, lower.tail = FALSE, log.p = TRUE)
    # relative error of each tail: the absolute error of its log
    expect_lt(max(abs(got_lo - lo)), 1e-11, label = paste("lower tail,", info))
    expect_lt(max(abs(got_up - up)), 1e-11, label = paste("upper tail,", info))
    expect_lt(max(abs(pcmp(x, e$lambda, nu) / exp(lo) - 1)), 1e-12, label = paste("P,", info))
    # the distribution function monotone across the change of order
    y <- 0:max(x)
    expect_false(is.unsorted(pcmp(y, e$lambda, nu, log.p = TRUE)), label = paste("monotone,", info))
    expect_false(is.unsorted(-pcmp(y, e$lambda, nu, lower.tail = FALSE, log.p = TRUE)),
                 label = paste("upper monotone,", info))
  }
})
