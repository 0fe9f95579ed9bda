# The mixed-model tests' small fixture: over-dispersed counts (negative
# binomial of size 4) in 12 groups of 20 with a random intercept and slope,
# and a crossed factor h of 4 levels.
mixed_fixture <- function() {
  set.seed(5)
  n <- 240
  g <- gl(12, 20)
  x <- rnorm(n)
  b0 <- rnorm(12, sd = 0.5)
  b1 <- rnorm(12, sd = 0.3)
  y <- rnbinom(n, mu = exp(0.8 + 0.4 * x + b0[g] + b1[g] * x), size = 4)
  data.frame(y = y, x = x, g = g, h = gl(4, 1, n))
}
