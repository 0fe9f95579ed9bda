# The random-effect design the package builds (R/glmm_design.R) is lme4's
# mkReTrms' own, object for object, over a table of terms; what it does not
# build goes to mkReTrms.

design_data <- function(n = 300) {
  set.seed(1)
  d <- data.frame(g = factor(sample(letters[1:12], n, TRUE), levels = letters[1:14]),
                  h = sample(1:7, n, TRUE), a = factor(sample(c("u", "v", "w"), n, TRUE)),
                  b = factor(sample(1:5, n, TRUE)), x = rnorm(n), z = round(rnorm(n)),
                  o = factor(sample(c("lo", "mid", "hi"), n, TRUE), levels = c("lo", "mid", "hi"),
                             ordered = TRUE),
                  s = sample(c("p", "q", "r", "s"), n, TRUE), stringsAsFactors = FALSE)
  d$z[1:5] <- 0
  d$y <- rpois(n, 2)
  d
}

design_pair <- function(f, d, threads = 2, lme4 = TRUE) {
  f <- lme4::expandDoubleVerts(f)
  bars <- lme4::findbars(f)
  # (the fit's frame: the variables of the terms)
  mf <- stats::model.frame(stats::reformulate(setdiff(all.vars(f), "y"), "y"), d)
  list(lme4 = if (lme4) lme4::mkReTrms(bars, mf), own = velmar:::glmm_design_terms(bars, mf, threads))
}

test_that("the random-effect design is mkReTrms' own for the common terms", {
  skip_if_not_installed("lme4")
  d <- design_data()
  forms <- list(y ~ (1 | g), y ~ (1 + x | g), y ~ (x || g), y ~ (0 + x | g), y ~ (1 | a/b),
                y ~ (1 | a:b), y ~ (1 | g) + (1 | h), y ~ (1 + z | h) + (1 | g),
                y ~ (x + z | g), y ~ (1 | o), y ~ (1 | s), y ~ (1 | a) + (1 | b) + (1 | g),
                y ~ (1 | a:b:g), y ~ (z | a:b), y ~ (1 | g) + (0 + x | g),
                y ~ (1 | h) + (1 | b) + (1 | a))
  parts <- c("Zt", "Lambdat", "Lind", "theta", "lower", "Gp", "flist", "cnms", "nl")
  for (f in forms) {
    r <- design_pair(f, d)
    lab <- paste(deparse(f), collapse = " ")
    expect_false(is.null(r$own), label = lab)
    for (k in parts) expect_identical(r$own[[k]], r$lme4[[k]], label = paste(lab, k))
    expect_identical(names(r$own$Ztlist), names(r$lme4$Ztlist), label = lab)
  }
  # the same on one thread as on several
  r1 <- design_pair(y ~ (1 + x | g) + (1 | a:b), d, 1)
  r7 <- design_pair(y ~ (1 + x | g) + (1 | a:b), d, 7)
  expect_identical(r1$own$Zt, r7$own$Zt)
})

test_that("terms of other kinds are left to mkReTrms, whose design the fit then has", {
  skip_if_not_installed("lme4")
  d <- design_data()
  for (f in list(y ~ (0 + a | g), y ~ (1 + log(h) | g), y ~ (1 | factor(h)), y ~ (1 + I(z^2) | g)))
    expect_null(design_pair(f, d, lme4 = FALSE)$own, label = paste(deparse(f), collapse = " "))
  m <- suppressWarnings(cmp_glm(y ~ (1 | factor(h)), data = d, nu = 1))
  expect_identical(m$reTrms$Zt, design_pair(y ~ (1 | factor(h)), d)$lme4$Zt)
})
