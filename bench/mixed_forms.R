# Mixed count models in the forms users write, beside glmmTMB and lme4:
#
#   Rscript bench/mixed_forms.R OUTDIR
#
# writes OUTDIR/mixed_forms.md.  In one run, each model beside glmmTMB's
# fit of the same model (and lme4::glmer's at nu = 1): the difference of the
# log-likelihoods (velmar minus the peer), the largest difference of the
# estimates (fixed effects, the random effects' standard deviations, log nu
# or log b where free), the times and their ratio:
#   - observation-level random effects, (1 | obs) on MASS::epil and
#     (1 | INDEX) on lme4::grouseticks, at nu = 1 (glmer with tolPwrss =
#     1e-14, glmmTMB poisson) and with nu free (glmmTMB compois);
#   - each covariance structure (diag, cs, ar1, ou, toep) on Poisson data
#     simulated from a known covariance, beside glmmTMB's same structure,
#     with the largest error against the truth;
#   - an unidentified covariance, (1 + mined | site) on glmmTMB::Salamanders
#     (mined is constant within each site): singular, with the standard
#     errors that stay defined;
#   - gpp_glm with its shape free on epil (its limit, see R/glmm_singular.R),
#     beside glmmTMB's nbinom1 (the shape's limit a -> 0) and nbinom2.
#
# glmmTMB's compois fits take minutes: each is run once and its result kept
# in MIXED_REF_DIR (default /tmp/mixed-ref) as an .rds file with the time it
# was made, which later runs read instead of fitting again.  Other times are
# medians of three runs, velmar and the peers interleaved in one process.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
out_file <- file.path(outdir, "mixed_forms.md")
lines <- c("## Mixed models in every form users write", "")
if (!requireNamespace("lme4", quietly = TRUE) || !requireNamespace("glmmTMB", quietly = TRUE) ||
    !requireNamespace("MASS", quietly = TRUE)) {
  writeLines(c(lines, "lme4, glmmTMB or MASS is not installed: nothing measured."), out_file)
  quit(save = "no")
}
ref_dir <- Sys.getenv("MIXED_REF_DIR", "/tmp/mixed-ref")
dir.create(ref_dir, showWarnings = FALSE, recursive = TRUE)

# glmmTMB's estimates: the mean's fixed effects, the dispersion parameter
# and the random effects' standard deviations, named as velmar's re_theta
tmb_summary <- function(m, t) {
  vc <- glmmTMB::VarCorr(m)$cond
  list(time = t, logLik = as.numeric(stats::logLik(m)), fixef = glmmTMB::fixef(m)$cond,
       disp = glmmTMB::fixef(m)$disp,
       sd = unlist(lapply(vc, function(v) attr(v, "stddev"))), when = Sys.time(),
       version = as.character(utils::packageVersion("glmmTMB")))
}
cached <- character(0)
tmb_cached <- function(name, fit) {
  path <- file.path(ref_dir, paste0(name, ".rds"))
  if (file.exists(path)) {
    r <- readRDS(path)
    cached[[name]] <<- format(r$when, "%Y-%m-%d %H:%M UTC", tz = "UTC")
    return(r)
  }
  t <- system.time(m <- fit())[["elapsed"]]
  r <- tmb_summary(m, t)
  saveRDS(r, path)
  r
}
glmer_summary <- function(m, t) {
  vc <- lme4::VarCorr(m)
  list(time = t, logLik = as.numeric(stats::logLik(m)), fixef = lme4::fixef(m),
       sd = unlist(lapply(vc, function(v) attr(v, "stddev"))))
}
# velmar and the peers, three times each, interleaved
interleaved <- function(fv, fps = list(), k = 3L) {
  tv <- numeric(k)
  tp <- matrix(0, k, length(fps))
  p <- vector("list", length(fps))
  for (i in seq_len(k)) {
    tv[i] <- system.time(v <- fv())[["elapsed"]]
    for (j in seq_along(fps)) tp[i, j] <- system.time(p[[j]] <- fps[[j]]())[["elapsed"]]
  }
  list(v = v, tv = stats::median(tv), p = p, tp = apply(tp, 2L, stats::median))
}
quiet <- function(expr) {
  w <- character(0)
  val <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  attr(val, "warnings") <- w
  val
}
fmt <- function(x, d = 3) formatC(x, digits = d, format = "g")
md <- function(x) gsub("|", "\\|", x, fixed = TRUE)
# velmar's estimates against a peer's: the mean's fixed effects, the
# standard deviations by name and, where given, the difference of the
# dispersions (log nu against -disp for compois, log b against disp for
# nbinom1)
est_diff <- function(v, r, disp = NULL)
  max(abs(c(v$coefficients[names(r$fixef)] - r$fixef, v$re_theta[names(r$sd)] - r$sd, disp)))
# every row's figures, for the summary against the targets (target: "cmp",
# "fast" or "none")
tally <- data.frame(what = character(0), peer = character(0), ll = numeric(0), est = numeric(0),
                    ratio = numeric(0), target = character(0))
row <- function(what, peer, v, r, tv, tp, disp = NULL, target = "fast") {
  tally[nrow(tally) + 1L, ] <<- list(what, peer, v$loglik - r$logLik, est_diff(v, r, disp), tp / tv,
                                     target)
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", what, peer, fmt(v$loglik - r$logLik, 2),
          fmt(est_diff(v, r, disp), 2), fmt(tv), fmt(tp), fmt(tp / tv))
}
head_rows <- c("| model | peer | logLik diff | max estimate diff | velmar s | peer s | peer / velmar |",
               "| :--- | :--- | ---: | ---: | ---: | ---: | ---: |")

# 1. observation-level random effects
epil <- MASS::epil
epil$obs <- factor(seq_len(nrow(epil)))
gt <- lme4::grouseticks
olre <- list(
  epil = list(name = md("epil, `y ~ trt + lbase + lage + V4 + (1 | subject) + (1 | obs)`"), data = epil,
              f = y ~ trt + lbase + lage + V4 + (1 | subject) + (1 | obs)),
  grouse = list(name = md("grouseticks, `TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | INDEX) + (1 | LOCATION)`"),
                data = gt, f = TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | INDEX) + (1 | LOCATION)))
# glmer's Laplace value is that of the weights one PIRLS step from the mode,
# of order sqrt(tolPwrss * deviance): at the default, 0.003 low on epil
# (see bench/mixed_models.R); 1e-14 takes it to within 1e-6
glmer_ctl <- lme4::glmerControl(tolPwrss = 1e-14)
olre_rows <- character(0)
olre_warn <- character(0)
for (nm in names(olre)) {
  cs <- olre[[nm]]
  env <- list2env(list(d = cs$data, f = cs$f))
  p <- interleaved(function() quiet(cmp_glm(cs$f, data = cs$data, nu = 1)),
                   list(function() lme4::glmer(cs$f, data = cs$data, family = stats::poisson,
                                               control = glmer_ctl),
                        function() glmmTMB::glmmTMB(cs$f, data = cs$data, family = stats::poisson)))
  olre_warn <- c(olre_warn, attr(p$v, "warnings"))
  r <- tmb_cached(paste0("forms_", nm, "_olre_compois"), function()
    glmmTMB::glmmTMB(cs$f, data = cs$data, family = glmmTMB::compois))
  v <- interleaved(function() quiet(cmp_glm(cs$f, data = cs$data)))
  olre_warn <- c(olre_warn, attr(v$v, "warnings"))
  lnu <- v$v$coefficients[["nu:(Intercept)"]]
  olre_rows <- c(olre_rows,
    row(paste(cs$name, "nu = 1"), "glmer poisson", p$v, glmer_summary(p$p[[1L]], p$tp[1L]), p$tv,
        p$tp[1L]),
    row(paste(cs$name, "nu = 1"), "glmmTMB poisson", p$v, tmb_summary(p$p[[2L]], p$tp[2L]), p$tv,
        p$tp[2L]),
    row(paste(cs$name, "nu free"), "glmmTMB compois (cached)", v$v, r, v$tv, r$time,
        disp = lnu + r$disp, target = "cmp"))
}

# 2. covariance structures on simulated Poisson data: 150 groups, 4 times,
# two replicates at each, a random effect per time with covariance S
sim_structured <- function(S, times, ng = 150, seed = 1) {
  set.seed(seed)
  nt <- nrow(S)
  d <- expand.grid(t = seq_len(nt), rep = 1:2, g = seq_len(ng))
  b <- MASS::mvrnorm(ng, rep(0, nt), S)
  d$x <- stats::rnorm(nrow(d))
  d$y <- stats::rpois(nrow(d), exp(0.5 + 0.3 * d$x + b[cbind(d$g, d$t)]))
  d$tf <- factor(d$t)
  d$tn <- factor(sprintf("(%g)", times[d$t]), levels = sprintf("(%g)", times))
  d$g <- factor(d$g)
  d
}
lag <- abs(outer(1:4, 1:4, "-"))
times <- c(0, 0.5, 1.5, 3)
sds <- c(0.5, 0.8, 0.6, 0.7)
toep_cor <- matrix(c(1, 0.5, 0.3, 0.1)[lag + 1L], 4)
structs <- list(
  diag = diag(sds^2),
  cs = outer(sds, sds) * ifelse(lag == 0, 1, 0.5),
  ar1 = 0.7^2 * 0.6^lag,
  ou = 0.7^2 * exp(-0.5 * abs(outer(times, times, "-"))),
  toep = 0.7^2 * toep_cor)
cov_rows <- character(0)
for (s in names(structs)) {
  S <- structs[[s]]
  d <- sim_structured(S, times)
  f <- stats::as.formula(sprintf("y ~ x + %s(%s + 0 | g)", s, if (s == "ou") "tn" else "tf"))
  p <- interleaved(function() cmp_glm(f, data = d, nu = 1),
                   list(function() glmmTMB::glmmTMB(f, data = d, family = stats::poisson)))
  a <- p$v
  m <- p$p[[1L]]
  va <- lme4::VarCorr(a)[[1L]]
  vm <- glmmTMB::VarCorr(m)$cond[[1L]]
  est_a <- c(lme4::fixef(a)[1:2], attr(va, "stddev"), attr(va, "correlation"))
  est_m <- c(glmmTMB::fixef(m)$cond, attr(vm, "stddev"), attr(vm, "correlation"))
  truth <- c(0.5, 0.3, sqrt(diag(S)), stats::cov2cor(S))
  tally[nrow(tally) + 1L, ] <- list(s, "glmmTMB poisson",
                                    as.numeric(stats::logLik(a)) - as.numeric(stats::logLik(m)),
                                    max(abs(unname(est_a) - unname(est_m))), p$tp / p$tv, "fast")
  cov_rows <- c(cov_rows, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", s,
    fmt(as.numeric(stats::logLik(a)) - as.numeric(stats::logLik(m)), 2),
    fmt(max(abs(unname(est_a) - unname(est_m))), 2), fmt(max(abs(unname(est_a) - truth)), 2),
    if (isTRUE(a$converged) && !isTRUE(a$singular)) "yes" else "no",
    fmt(p$tv), fmt(p$tp), fmt(p$tp / p$tv)))
}

# 3. an unidentified covariance: mined is constant within each site
sal <- glmmTMB::Salamanders
fs <- count ~ spp + mined + (1 + mined | site)
sg <- interleaved(function() quiet(cmp_glm(fs, data = sal, nu = 1)),
                  list(function() glmmTMB::glmmTMB(fs, data = sal, family = stats::poisson)))
a <- sg$v
m <- sg$p[[1L]]
cm <- summary(m)$coefficients$cond
se_a <- sqrt(diag(stats::vcov(a)))
se_t <- sqrt(diag(a$vcov_theta))
sing_line <- sprintf(paste(
  "`count ~ spp + mined + (1 + mined | site)` on glmmTMB::Salamanders at nu = 1 (mined is constant",
  "within each site, so only the variance of each site's sum is seen): velmar singular = %s,",
  "logLik diff %s, max fixed-effect diff %s, max relative difference of the fixed effects' standard",
  "errors %s; of the three covariance parameters, %d have a standard error (the identified",
  "deviation's, %s relative to glmmTMB's of log sd), the others NA; glmmTMB's fit %s; times velmar %s s,",
  "glmmTMB %s s (ratio %s)."),
  a$singular, fmt(as.numeric(stats::logLik(a)) - as.numeric(stats::logLik(m)), 2),
  fmt(max(abs(lme4::fixef(a) - cm[, 1L])), 2), fmt(max(abs(se_a / cm[, 2L] - 1)), 2),
  sum(!is.na(se_t)), fmt(abs(se_t[1L] / a$re_theta[1L] / sqrt(diag(stats::vcov(m, full = TRUE)))[[9L]] - 1), 2),
  if (isTRUE(m$sdr$pdHess)) "has a positive-definite Hessian" else "reports a non-positive-definite Hessian",
  fmt(sg$tv), fmt(sg$tp), fmt(sg$tp / sg$tv))

# 4. the compound law's shape free on epil, beside the negative binomials
fe <- y ~ trt + lbase + lage + V4 + (1 | subject)
gp <- interleaved(function() quiet(gpp_glm(fe, data = epil)),
                  list(function() glmmTMB::glmmTMB(fe, data = epil, family = glmmTMB::nbinom1),
                       function() glmmTMB::glmmTMB(fe, data = epil, family = glmmTMB::nbinom2)))
g0 <- interleaved(function() gpp_glm(fe, data = epil, shape = 0))
nb1 <- tmb_summary(gp$p[[1L]], gp$tp[1L])
nb2 <- tmb_summary(gp$p[[2L]], gp$tp[2L])
gpp_rows <- c(
  row("gpp_glm, shape free", "glmmTMB nbinom1", gp$v, nb1, gp$tv, gp$tp[1L], target = "none"),
  row("gpp_glm, shape free", "glmmTMB nbinom2", gp$v, nb2, gp$tv, gp$tp[2L], target = "none"),
  row("gpp_glm(shape = 0), the limit a -> 0 (NB1)", "glmmTMB nbinom1", g0$v, nb1, g0$tv, gp$tp[1L],
      disp = g0$v$coefficients[["b:(Intercept)"]] - nb1$disp))
gpp_warn <- attr(gp$v, "warnings")
a_free <- exp(gp$v$coefficients[["a:(Intercept)"]])

load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L] else "(unknown)"
cache_note <- if (length(cached))
  paste0("glmmTMB's compois figures (logLik, estimates, time) came from the cache ", ref_dir, ": ",
         paste(sprintf("%s made %s", names(cached), cached), collapse = "; "), ".") else
  "glmmTMB's compois fits were run in this run (one fit each) and cached for later runs."
tg <- tally[tally$target != "none", ]
miss <- function(ok, what) {
  bad <- tg[!ok, ]
  if (!nrow(bad)) return(sprintf("%s: met by every row.", what))
  sprintf("%s: missed by %s.", what, paste(sprintf("%s beside %s", bad$what, bad$peer), collapse = "; "))
}
verdict <- c(
  miss(tg$ll >= -1e-6, "logLik at least the peer's - 1e-6"),
  miss(tg$est <= 1e-4, "estimates within 1e-4"),
  miss(tg$target != "cmp" | tg$ratio >= 50, "CMP at least 50x faster than glmmTMB's compois"),
  miss(tg$target != "fast" | tg$ratio >= 1, "Poisson and NB1 at most glmmTMB's (and glmer's) time"))
lines <- c(lines,
  "Each model beside glmmTMB's fit of the same model (and lme4::glmer's at nu = 1). logLik diff is",
  "velmar minus the peer; the estimates are the mean's fixed effects, the random effects' standard",
  "deviations and, where free, log nu (compois: -disp) or log b (nbinom1: disp). Times are medians of",
  "three runs, velmar and the peers interleaved in one process, except glmmTMB's compois (one cached",
  "fit). MASS::epil's own lbase and lage are used: log(base/4) and log(age), each centred. glmer",
  "runs with `glmerControl(tolPwrss = 1e-14)` (at the default its Laplace value on epil is 0.003",
  "below its own maximum, one PIRLS step from the mode).", "",
  "### Observation-level random effects", "",
  head_rows, olre_rows, "",
  sprintf("velmar's warnings on these fits: %s.", if (length(olre_warn))
    paste(unique(sprintf("\"%s\"", olre_warn)), collapse = "; ") else "none"),
  "", cache_note, "",
  "### Covariance structures (Poisson, known truth)", "",
  paste("1,200 rows: 150 groups, 4 times, 2 replicates; `y ~ x + s(tf + 0 | g)` (ou on the times",
        "0, 0.5, 1.5, 3) with truth intercept 0.5, slope 0.3 and the covariance below; truth error",
        "is the largest of |estimate - truth| over the fixed effects, deviations and correlations",
        "(the sampling error of 150 groups; glmmTMB's estimates are as far, within the estimate",
        "diff). diag: SDs 0.5, 0.8, 0.6, 0.7; cs: those with",
        "correlation 0.5; ar1: SD 0.7, phi 0.6; ou: SD 0.7, rate 0.5; toep: SD 0.7, correlations",
        "0.5, 0.3, 0.1 by lag."), "",
  "| structure | logLik diff | max estimate diff | truth error | regular fit | velmar s | glmmTMB s | ratio |",
  "| :--- | ---: | ---: | ---: | :---: | ---: | ---: | ---: |", cov_rows, "",
  "### An unidentified covariance", "", sing_line, "",
  "### The compound law's shape at its limit", "",
  paste("`gpp_glm(y ~ trt + lbase + lage + V4 + (1 | subject), data = epil)` with the shape free",
        sprintf("ends at a = %s; its warning: \"%s\". nbinom1 is the law at a -> 0 (gpp_glm(shape = 0),",
                fmt(a_free), paste(gpp_warn, collapse = "; ")),
        "compared with it exactly below); nbinom2 is no limit of the compound law, shown for its",
        "log-likelihood."), "",
  head_rows, gpp_rows, "",
  "### Against the targets", "",
  paste("Over the rows with a peer fitting the same law (all but gpp_glm's free shape):",
        paste(verdict, collapse = " ")), "",
  sprintf("Measured on %s, one thread, with a load average of %s on the shared machine (glmmTMB %s, lme4 %s).",
          format(Sys.Date()), load, as.character(utils::packageVersion("glmmTMB")),
          as.character(utils::packageVersion("lme4"))),
  "")
writeLines(lines, out_file)
