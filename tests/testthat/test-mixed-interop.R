# The mixed fits through lme4's getME and isSingular, insight's formula
# parts and variance decomposition and performance's icc, r2_nakagawa and
# check_singularity: lme4's and glmmTMB's Poisson fits at nu = 1 as the
# oracle, the lognormal approximation recomputed from the laws' series
# elsewhere.

skip_if_not_installed("lme4")
skip_if_not_installed("Matrix")

# the small fixture of helper-mixed.R
interop_data <- mixed_fixture()

# Poisson counts without any group effect: the variance is estimated at 0
singular_data <- local({
  set.seed(5)
  d <- data.frame(g = gl(10, 12), x = rnorm(120))
  d$y <- rpois(120, exp(1 + 0.3 * d$x))
  d
})

# glmer run to its optimum closely enough for 1e-6 agreement; the data and
# the control are values in the call, so that insight can refit its null
# model (by update) from any frame
tight_glmer <- function(f, data)
  do.call(lme4::glmer, list(f, data = data, family = poisson,
                            control = lme4::glmerControl(tolPwrss = 1e-14, optimizer = "bobyqa",
                                                         optCtrl = list(rhoend = 1e-10))))

as_plain <- function(v) if (inherits(v, "Matrix")) as.matrix(v) else v

test_that("getME gives lme4's components and isSingular the fit's singular", {
  f <- y ~ x + (1 + x | g) + (1 | h)
  m <- cmp_glm(f, data = interop_data, nu = 1)
  g <- tight_glmer(f, interop_data)
  exact <- c("Z", "Zt", "y", "lower", "flist", "cnms", "n", "N", "p", "q", "Gp", "Lind",
             "n_rtrms", "n_rfacs", "p_i", "l_i", "q_i", "k", "m_i", "m", "Tp", "offset")
  for (nm in exact)
    expect_equal(as_plain(lme4::getME(m, nm)), as_plain(lme4::getME(g, nm)), info = nm)
  expect_equal(unname(lme4::getME(m, "X")), unname(lme4::getME(g, "X")), ignore_attr = TRUE)
  expect_equal(lapply(lme4::getME(m, "Ztlist"), as.matrix), lapply(lme4::getME(g, "Ztlist"), as.matrix))
  for (nm in c("theta", "beta", "fixef", "b", "u", "mu", "Lambda", "Lambdat", "ST"))
    expect_equal(as_plain(lme4::getME(m, nm)), as_plain(lme4::getME(g, nm)), tolerance = 1e-5,
                 info = nm)
  expect_equal(lme4::getME(m, "devcomp")$cmp[["dev"]], -2 * as.numeric(logLik(m)))
  expect_equal(lme4::getME(m, "devcomp")$dims[c("N", "p", "q", "nth")],
               lme4::getME(g, "devcomp")$dims[c("N", "p", "q", "nth")])
  # X b + Z b + offset is the mean predictor
  eta <- drop(lme4::getME(m, "X") %*% lme4::getME(m, "beta")) +
    as.vector(lme4::getME(m, "Z") %*% lme4::getME(m, "b"))
  expect_equal(unname(log(fitted(m))), unname(eta), tolerance = 1e-10)
  all <- lme4::getME(m, "ALL")
  expect_true(all(c("theta", "lower", "X", "Z", "devcomp") %in% names(all)))
  expect_identical(lme4::getME(m, c("n", "q")), list(n = 240L, q = nrow(lme4::getME(g, "Zt"))))
  expect_error(lme4::getME(m, "RX"), "lme4's own algorithm")
  expect_error(lme4::getME(m, "nonsense"), "unknown component")

  expect_false(lme4::isSingular(m))
  s <- suppressWarnings(cmp_glm(y ~ x + (1 | g), data = singular_data, nu = 1))
  gs <- suppressMessages(tight_glmer(y ~ x + (1 | g), singular_data))
  expect_true(s$singular)
  expect_true(lme4::isSingular(s))
  expect_identical(lme4::isSingular(s), lme4::isSingular(gs))
})

test_that("insight sees a mixed model; performance's singularity check reads theta", {
  skip_if_not_installed("insight")
  skip_if_not_installed("performance")
  m <- cmp_glm(y ~ x + (1 + x | g) + (1 | h), data = interop_data, nu = 1)
  mi <- insight::model_info(m)
  expect_true(mi$is_mixed)
  expect_true(mi$is_count)
  expect_true(insight::is_mixed_model(m))
  expect_equal(insight::find_random(m), list(random = c("g", "h")))
  expect_equal(insight::find_random_slopes(m), list(random = "x"))
  ff <- insight::find_formula(m)
  expect_equal(ff$conditional, y ~ x, ignore_attr = TRUE)
  expect_equal(lapply(ff$random, deparse), list("~1 + x | g", "~1 | h"))
  expect_false(performance::check_singularity(m))
  s <- suppressWarnings(cmp_glm(y ~ x + (1 | g), data = singular_data, nu = 1))
  gs <- suppressMessages(tight_glmer(y ~ x + (1 | g), singular_data))
  expect_true(performance::check_singularity(s))
  expect_identical(performance::check_singularity(s), performance::check_singularity(gs))
  # the tolerance is the caller's
  expect_false(performance::check_singularity(s, tolerance = 1e-12))
})

test_that("icc and r2_nakagawa at nu = 1 are performance's for glmer and glmmTMB", {
  skip_if_not_installed("performance")
  skip_if_not_installed("insight")
  cases <- list(y ~ x + (1 | g), y ~ x + (1 + x | g), y ~ x + (1 | g) + (1 | h))
  for (f in cases) {
    m <- cmp_glm(f, data = interop_data, nu = 1)
    g <- tight_glmer(f, interop_data)
    v <- suppressWarnings(insight::get_variance(m))
    vg <- suppressWarnings(insight::get_variance(g))
    expect_equal(names(v), names(vg), info = deparse(f))
    expect_equal(v, vg, tolerance = 1e-4, info = deparse(f))
    r <- suppressWarnings(performance::r2_nakagawa(m))
    rg <- suppressWarnings(performance::r2_nakagawa(g))
    expect_lt(max(abs(unlist(r) - unlist(rg))), 1e-6)
    i <- suppressWarnings(performance::icc(m))
    ig <- suppressWarnings(performance::icc(g))
    expect_lt(max(abs(unlist(i) - unlist(ig))), 1e-6)
  }
  skip_if_not_installed("glmmTMB")
  f <- y ~ x + (1 | g) + (1 | h)
  m <- cmp_glm(f, data = interop_data, nu = 1)
  t <- do.call(glmmTMB::glmmTMB, list(f, data = interop_data, family = poisson))
  r <- suppressWarnings(performance::r2_nakagawa(m))
  rt <- suppressWarnings(performance::r2_nakagawa(t))
  expect_lt(max(abs(unlist(r) - unlist(rt))), 1e-6)
  # a singular fit: no random-effect variance, as for glmer
  s <- suppressWarnings(cmp_glm(y ~ x + (1 | g), data = singular_data, nu = 1))
  gs <- suppressMessages(tight_glmer(y ~ x + (1 | g), singular_data))
  expect_warning(vs <- insight::get_variance(s, component = "random"), "singular")
  expect_null(vs$var.random)
  expect_identical(suppressWarnings(performance::icc(s)),
                   suppressMessages(suppressWarnings(performance::icc(gs))))
  expect_true(is.na(suppressWarnings(performance::icc(s))))
})

test_that("away from nu = 1 the distribution variance is the lognormal one of the fitted law", {
  skip_if_not_installed("performance")
  skip_if_not_installed("insight")
  # the law's mean and variance at the null model's intercept, by the series
  cmp_moments <- function(mu, nu) {
    lam <- uniroot(function(l) cmp_mean(exp(l), nu) - mu, c(-20, 20), tol = 1e-14)$root
    y <- 0:2000
    p <- dcmp(y, exp(lam), nu)
    c(mean = sum(y * p), var = sum((y - sum(y * p))^2 * p))
  }
  m <- cmp_glm(y ~ x + (1 | g), data = interop_data)
  expect_gt(abs(log(m$nu[1L])), 0.3)
  m0 <- cmp_glm(y ~ (1 | g), data = interop_data)
  mo <- cmp_moments(exp(m0$coefficients[["(Intercept)"]]), m$nu[1L])
  expect_warning(v <- insight::get_variance(m), "too close to zero")
  expect_equal(v$var.distribution, unname(log1p(mo[["var"]] / mo[["mean"]]^2)), tolerance = 1e-8)
  expect_equal(v$var.residual, v$var.distribution)
  expect_equal(v$var.fixed, var(drop(model.matrix(m) %*% lme4::fixef(m)[1:2])))
  expect_equal(v$var.random, unname(lme4::VarCorr(m)$g[1, 1]))
  r <- suppressWarnings(performance::r2_nakagawa(m))
  tot <- v$var.fixed + v$var.random + v$var.distribution
  expect_equal(unname(r$R2_marginal), v$var.fixed / tot)
  expect_equal(unname(r$R2_conditional), (v$var.fixed + v$var.random) / tot)
  i <- suppressWarnings(performance::icc(m))
  expect_equal(i$ICC_adjusted, v$var.random / (v$var.random + v$var.distribution))

  # the compound law: E and Var are theta times those of one summand's law
  set.seed(11)
  n <- 300
  g <- gl(15, 20)
  x <- rnorm(n)
  s1 <- sum((0:200) * dgpp(0:200, 1, 2, 0.5))
  d <- data.frame(y = rgpp(n, exp(1 + 0.3 * x + rnorm(15, sd = 0.4)[g]) / s1, 2, 0.5),
                  x = x, g = g)
  q <- gpp_glm(y ~ x + (1 | g), data = d)
  q0 <- gpp_glm(y ~ (1 | g), data = d)
  a <- exp(q$coefficients[["a:(Intercept)"]])
  b <- exp(q$coefficients[["b:(Intercept)"]])
  y <- 0:5000
  p1 <- dgpp(y, 1, a, b)
  e1 <- sum(y * p1)
  v1 <- sum((y - e1)^2 * p1)
  mu0 <- exp(q0$coefficients[["(Intercept)"]])
  vq <- suppressWarnings(insight::get_variance(q))
  expect_equal(vq$var.distribution, log1p((mu0 / e1) * v1 / mu0^2), tolerance = 1e-8)
})

test_that("the summary prints the fixed effects once, in the table", {
  m <- suppressWarnings(cmp_glm(y ~ x + (1 | g), data = singular_data, nu = 1))
  out <- capture.output(print(summary(m)))
  expect_equal(sum(grepl("^Fixed effects", out)), 1L)
  expect_true(any(grepl("Std. Error", out)))
  expect_true(any(grepl("Variance components", out)))
  expect_true(any(grepl("(singular fit)", out, fixed = TRUE)))
  p <- capture.output(print(m))
  expect_equal(sum(grepl("^Fixed effects", p)), 1L)
})
