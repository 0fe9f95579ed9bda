# Mixed count models beside glmmTMB and lme4:
#
#   Rscript bench/mixed_models.R OUTDIR
#
# writes OUTDIR/mixed_models.md.  cmp_glm with random-effect terms against
# glmmTMB's compois on glmmTMB::Salamanders (count ~ spp + mined + (1 | site))
# and lme4::grouseticks (TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) +
# (1 | LOCATION)): the difference of the log-likelihoods (velmar minus
# glmmTMB), the largest differences of the fixed effects, the largest
# relative differences of the variance components and of the fixed effects'
# standard errors, and the times; glmmTMB's nbinom2 fit of the same model
# for its time and log-likelihood; cmp_glm(nu = 1) against lme4::glmer(family
# = poisson) (Laplace, and nAGQ = 10 for the one-term model; lme4's
# log-likelihood with nAGQ > 1 is relative to the saturated model, which is
# added back; glmer runs with tolPwrss = 1e-14, see below); and a simulated CMP mixed model with 45,000 rows, 300 groups,
# a random intercept and slope and four covariates, for its time.
#
# glmmTMB's compois fits take minutes: each is run once and its result kept
# in MIXED_REF_DIR (default /tmp/mixed-ref) as an .rds file, which later runs
# read instead of fitting again.  velmar's times are the median of three
# runs, the peers' of one.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
have_lme4 <- requireNamespace("lme4", quietly = TRUE)
ref_dir <- Sys.getenv("MIXED_REF_DIR", "/tmp/mixed-ref")
dir.create(ref_dir, showWarnings = FALSE, recursive = TRUE)

lines <- c("## Mixed count models", "")
if (!have_lme4) {
  writeLines(c(lines, "lme4 is not installed: nothing measured."), file.path(outdir, "mixed_models.md"))
  quit(save = "no")
}

med_time <- function(f, k = 3L) {
  ts <- numeric(k)
  for (i in seq_len(k)) ts[i] <- system.time(r <- f())[["elapsed"]]
  list(value = r, time = stats::median(ts))
}

# glmmTMB's result, fitted once and kept
tmb_ref <- function(name, fit) {
  path <- file.path(ref_dir, paste0(name, ".rds"))
  if (file.exists(path)) return(readRDS(path))
  t <- system.time(m <- fit())[["elapsed"]]
  r <- list(time = t, logLik = as.numeric(stats::logLik(m)), fixef = glmmTMB::fixef(m)$cond,
            se = sqrt(diag(stats::vcov(m)$cond)),
            varcorr = unlist(lapply(glmmTMB::VarCorr(m)$cond, function(v) diag(v))),
            disp = glmmTMB::fixef(m)$disp)
  saveRDS(r, path)
  r
}

fmt <- function(x, d = 3) formatC(x, digits = d, format = "g")
# a formula in a table cell: its bars escaped for markdown
md <- function(x) gsub("|", "\\|", x, fixed = TRUE)
rows <- character(0)
cases <- list()
if (have_tmb) {
  sal <- glmmTMB::Salamanders
  cases$sal <- list(name = "Salamanders, count ~ spp + mined + (1 | site)", data = sal,
                    f = count ~ spp + mined + (1 | site), ref = "salamanders")
}
gt <- lme4::grouseticks
cases$grouse <- list(name = "grouseticks, TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION)",
                     data = gt, f = TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION),
                     ref = "grouseticks")

lines <- c(lines, "### compois beside glmmTMB", "",
           "| model | logLik velmar | logLik diff (velmar - glmmTMB) | max fixef diff | max var. comp. rel. diff | max SE rel. diff | velmar s | glmmTMB s | ratio | glmmTMB nbinom2 logLik, s |",
           "| :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for (cs in cases) {
  v <- med_time(function() cmp_glm(cs$f, data = cs$data))
  m <- v$value
  if (have_tmb) {
    env <- list2env(list(d = cs$data, f = cs$f))
    r <- tmb_ref(paste0(cs$ref, "_compois"), function()
      glmmTMB::glmmTMB(cs$f, family = glmmTMB::compois, data = cs$data))
    nb <- tmb_ref(paste0(cs$ref, "_nbinom2"), function()
      glmmTMB::glmmTMB(cs$f, family = glmmTMB::nbinom2, data = cs$data))
    fe <- lme4::fixef(m)
    fe <- fe[!grepl("^nu:", names(fe))]
    se <- sqrt(diag(vcov(m)))[names(fe)]
    vc <- vapply(lme4::VarCorr(m), function(s) diag(s)[1], 1)
    lines <- c(lines, sprintf("| %s | %.6f | %s | %s | %s | %s | %.3f | %.2f | %.0f | %.4f, %.2f |", cs$name,
                              m$loglik, fmt(m$loglik - r$logLik), fmt(max(abs(fe - r$fixef))),
                              fmt(max(abs(vc / r$varcorr - 1))), fmt(max(abs(se / r$se - 1))),
                              v$time, r$time, r$time / v$time, nb$logLik, nb$time))
    lines[length(lines)] <- sub(cs$name, md(cs$name), lines[length(lines)], fixed = TRUE)
  } else {
    lines <- c(lines, sprintf("| %s | %.6f | (glmmTMB absent) | | | | %.3f | | | |", md(cs$name), m$loglik, v$time))
  }
}

lines <- c(lines, "", "### nu = 1 beside lme4::glmer(family = poisson)", "",
           "| model | nAGQ | logLik velmar | logLik diff (velmar - lme4) | diff, lme4's factor refreshed | velmar s | lme4 s |",
           "| :--- | ---: | ---: | ---: | ---: | ---: | ---: |")
# lme4's PIRLS keeps the Cholesky factor of its last but one iterate, whose
# weights are one step, of order sqrt(tolPwrss * deviance), from the mode:
# at the default and at tolPwrss = 1e-12 its Laplace value is 3e-6 to 6e-6
# low on grouseticks.  With tolPwrss = 1e-14 (1e-15 makes PIRLS fail) the
# last step is small enough on these fits; the column after the difference
# compares with lme4's value with its own factor refreshed at the weights of
# its final modes, which is the Laplace approximation at lme4's estimates.
ctl <- lme4::glmerControl(tolPwrss = 1e-14)
glmer_laplace <- function(g) {
  pp <- g@pp$copy()
  pp$updateXwts(g@resp$sqrtWrkWt())
  pp$updateDecomp()
  as.numeric(stats::logLik(g)) + (g@pp$ldL2() - pp$ldL2()) / 2
}
pcases <- list(list(f = TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD), d = gt, k = 1L),
               list(f = TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD), d = gt, k = 10L),
               list(f = TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION), d = gt, k = 1L))
if (have_tmb) pcases <- c(pcases, list(list(f = count ~ spp + mined + (1 | site), d = sal, k = 1L),
                                       list(f = count ~ spp + mined + (1 | site), d = sal, k = 10L)))
for (pc in pcases) {
  v <- med_time(function() cmp_glm(pc$f, data = pc$d, nu = 1, nAGQ = pc$k))
  tl <- system.time(g <- lme4::glmer(pc$f, data = pc$d, family = stats::poisson, nAGQ = pc$k,
                                     control = ctl))[["elapsed"]]
  y <- stats::model.response(stats::model.frame(g))
  llg <- as.numeric(stats::logLik(g)) + if (pc$k > 1L) sum(stats::dpois(y, y, log = TRUE)) else 0
  refreshed <- if (pc$k == 1L) fmt(v$value$loglik - glmer_laplace(g)) else ""
  lines <- c(lines, sprintf("| %s | %d | %.6f | %s | %s | %.3f | %.3f |", md(paste(deparse(pc$f), collapse = "")),
                            pc$k, v$value$loglik, fmt(v$value$loglik - llg), refreshed, v$time, tl))
}

# 45,000 rows, 300 groups, random intercept and slope, four covariates,
# over-dispersed (nu = 0.6)
set.seed(2026)
n <- 45000
G <- 300
g <- factor(sample(seq_len(G), n, replace = TRUE))
X <- matrix(stats::rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
b0 <- stats::rnorm(G, sd = 0.4)
b1 <- stats::rnorm(G, sd = 0.2)
eta <- drop(0.5 + X %*% c(0.3, -0.2, 0.1, 0.05) + b0[g] + b1[g] * X[, 1])
nu <- 0.6
lam <- exp(velmar:::cmp_log_lambda_for_mean(exp(eta), rep(nu, n)))
sim <- data.frame(y = rcmp(n, lam, nu), X, g = g)
old_threads <- options(velmar.threads = 1L)
t_sim <- system.time(ms <- cmp_glm(y ~ x1 + x2 + x3 + x4 + (1 + x1 | g), data = sim))[["elapsed"]]
options(old_threads)
# glmmTMB on the same data, one core, stopped after an hour: run only where
# MIXED_TMB_45K=1 (it takes that hour), in a child process under timeout(1),
# and kept in MIXED_REF_DIR like the other compois fits
tmb45_path <- file.path(ref_dir, "sim45k_compois.rds")
if (!file.exists(tmb45_path) && have_tmb && identical(Sys.getenv("MIXED_TMB_45K"), "1")) {
  data_path <- tempfile(fileext = ".rds")
  saveRDS(sim, data_path)
  expr <- sprintf(paste0("sim <- readRDS('%s'); t <- system.time(m <- glmmTMB::glmmTMB(",
                         "y ~ x1 + x2 + x3 + x4 + (1 + x1 | g), data = sim, family = glmmTMB::compois, ",
                         "control = glmmTMB::glmmTMBControl(parallel = 1)))[['elapsed']]; ",
                         "saveRDS(list(finished = TRUE, time = t, logLik = as.numeric(logLik(m))), '%s')"),
                  data_path, tmb45_path)
  status <- system2("timeout", c("3600", file.path(R.home("bin"), "Rscript"), "-e", shQuote(expr)))
  if (!file.exists(tmb45_path))
    saveRDS(list(finished = FALSE, limit = 3600, status = status), tmb45_path)
}
tmb45 <- if (file.exists(tmb45_path)) readRDS(tmb45_path) else NULL
tmb45_text <- if (is.null(tmb45)) {
  "glmmTMB not run here (set MIXED_TMB_45K=1 to run it, for up to an hour; its issue 967 reports such fits unfinished after 12 hours)"
} else if (isTRUE(tmb45$finished)) {
  sprintf("glmmTMB compois (one core) %.0f s, logLik %.4f (velmar %.4f)", tmb45$time, tmb45$logLik, ms$loglik)
} else {
  sprintf("glmmTMB compois (one core) had not finished after %.0f minutes and was stopped", tmb45$limit / 60)
}
vc <- lme4::VarCorr(ms)$g
lines <- c(lines, "", "### A simulated CMP mixed model, 45,000 rows", "",
           sprintf("`y ~ x1 + x2 + x3 + x4 + (1 + x1 | g)`, 300 groups, nu = 0.6 (fitted %.3f), SDs 0.4 and 0.2 (fitted %.3f, %.3f): %.1f s on one thread, %s; %s.",
                   exp(lme4::fixef(ms)[["nu:(Intercept)"]]), sqrt(vc[1, 1]), sqrt(vc[2, 2]), t_sim,
                   if (ms$converged) "converged" else "NOT converged", tmb45_text),
           "", "Timings taken on a shared, loaded machine.")
writeLines(lines, file.path(outdir, "mixed_models.md"))
cat(lines, sep = "\n")
