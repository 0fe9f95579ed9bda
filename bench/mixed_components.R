# Random effects in the zero and nu models beside glmmTMB:
#
#   Rscript bench/mixed_components.R OUTDIR
#
# writes OUTDIR/mixed_components.md.  On glmmTMB::Salamanders, count ~ mined
# + (1 | site) with the zero-inflation model ~ mined + (1 | site): cmp_glm
# against glmmTMB's compois, cmp_glm(nu = 1) against glmmTMB's poisson, and
# the hurdle form against its truncated_poisson; the difference of the
# log-likelihoods (velmar minus glmmTMB), the largest differences of the
# fixed effects (nu's left out: both fits run to nu -> 0, where the
# likelihood is flat in it) and of the random effects' standard deviations,
# and the times; velmar's Laplace approximation at glmmTMB's compois
# estimates; a random intercept in the nu model of simulated CMP data for
# its time and estimate (glmmTMB 1.1.5 has no random effects in its
# dispersion model).
#
# glmmTMB's compois fit takes minutes: it is run once and its result kept in
# MIXED_REF_DIR (default /tmp/mixed-ref) as an .rds file, which later runs
# read instead of fitting again.  velmar's times, and the Poisson peer's, are
# medians of three runs, interleaved in one process.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
out_file <- file.path(outdir, "mixed_components.md")
lines <- c("## Random effects in the zero and nu models", "")
if (!requireNamespace("lme4", quietly = TRUE) || !requireNamespace("glmmTMB", quietly = TRUE)) {
  writeLines(c(lines, "lme4 or glmmTMB is not installed: nothing measured."), out_file)
  quit(save = "no")
}
ref_dir <- Sys.getenv("MIXED_REF_DIR", "/tmp/mixed-ref")
dir.create(ref_dir, showWarnings = FALSE, recursive = TRUE)
data(Salamanders, package = "glmmTMB")

tmb_summary <- function(m, t) {
  vc <- glmmTMB::VarCorr(m)
  list(time = t, logLik = as.numeric(stats::logLik(m)),
       fixef = c(glmmTMB::fixef(m)$cond, glmmTMB::fixef(m)$zi),
       sd = c(attr(vc$cond$site, "stddev"), attr(vc$zi$site, "stddev")))
}
tmb_cached <- function(name, fit) {
  path <- file.path(ref_dir, paste0(name, ".rds"))
  if (file.exists(path)) return(readRDS(path))
  t <- system.time(m <- fit())[["elapsed"]]
  r <- tmb_summary(m, t)
  # glmmTMB's parameters in velmar's order: cond, log nu (= -disp), zi, sds
  r$par <- c(r$fixef[seq_along(glmmTMB::fixef(m)$cond)], -glmmTMB::fixef(m)$disp,
             r$fixef[-seq_along(glmmTMB::fixef(m)$cond)], r$sd)
  saveRDS(r, path)
  r
}
# velmar and (where given) the peer, three times each, interleaved
interleaved <- function(fv, fp = NULL, k = 3L) {
  tv <- tp <- numeric(k)
  for (i in seq_len(k)) {
    tv[i] <- system.time(v <- fv())[["elapsed"]]
    if (!is.null(fp)) tp[i] <- system.time(p <- fp())[["elapsed"]]
  }
  list(v = v, tv = stats::median(tv), p = if (!is.null(fp)) p, tp = stats::median(tp))
}
fmt <- function(x, d = 3) formatC(x, digits = d, format = "g")
row <- function(what, v, r, tv, tp) {
  cf <- v$coefficients[!grepl("^nu:", names(v$coefficients))]
  sprintf("| %s | %s | %s | %s | %s | %s | %s |", what, fmt(v$loglik - r$logLik, 2),
          fmt(max(abs(cf - r$fixef)), 3), fmt(max(abs(v$re_theta - r$sd)), 2),
          fmt(tv), fmt(tp), fmt(tp / tv))
}

zi_f <- ~ mined + (1 | site)
cmp <- tmb_cached("components_cmp_zi", function()
  glmmTMB::glmmTMB(count ~ mined + (1 | site), ziformula = zi_f, family = glmmTMB::compois,
                   data = Salamanders))
v_cmp <- interleaved(function() suppressWarnings(cmp_glm(count ~ mined + (1 | site), zi = zi_f,
                                                          data = Salamanders)))
pois <- interleaved(function() cmp_glm(count ~ mined + (1 | site), zi = zi_f, data = Salamanders,
                                       nu = 1),
                    function() glmmTMB::glmmTMB(count ~ mined + (1 | site), ziformula = zi_f,
                                                family = stats::poisson, data = Salamanders))
hur <- interleaved(function() cmp_glm(count ~ mined + (1 | site), hurdle = zi_f, data = Salamanders,
                                      nu = 1),
                   function() glmmTMB::glmmTMB(count ~ mined + (1 | site), ziformula = zi_f,
                                               family = glmmTMB::truncated_poisson,
                                               data = Salamanders))
# velmar's Laplace approximation at glmmTMB's compois estimates (nu at its
# exp(-disp)), beside glmmTMB's own log-likelihood there
at_peer <- NA_real_
if (!is.null(cmp$par)) {
  re <- velmar:::glmm_parse_components(count ~ mined + (1 | site), list(nu = ~ 1, zi = zi_f), 1,
                                       list())$re
  setup <- list(mf = stats::model.frame(~ mined + site, Salamanders),
                models = list(mean = 1, nu = 1, zi = 1))
  des <- velmar:::glmm_design_components(velmar:::glmm_terms_components(re, setup))
  X <- stats::model.matrix(~ mined, Salamanders)
  ev <- .Call(velmar:::E_velmar_cmp_glmm, as.double(Salamanders$count), NULL,
              list(X, matrix(1, nrow(X), 1L), X), list(NULL, NULL, NULL), c(1L, 1L), des,
              as.double(cmp$par), list(eval_only = TRUE, gradient = 0))
  at_peer <- ev$loglik - cmp$logLik
}
# nu varying by group: CMP draws with log nu = 0.2 + b_g, b_g ~ N(0, 0.5^2), 40
# groups of 30 (on Salamanders the nu model's random intercept runs to nu ->
# 0 in some sites, a boundary)
set.seed(3)
sim <- data.frame(x = stats::rnorm(1200), g = gl(40, 30))
b_nu <- stats::rnorm(40, sd = 0.5)
sim$y <- rcmp(1200, lambda = exp(1.5 + 0.3 * sim$x), nu = exp(0.2 + b_nu[sim$g]))
nu_m <- interleaved(function() cmp_glm(y ~ x, nu = ~ (1 | g), data = sim, param = "rate"))
nu_0 <- cmp_glm(y ~ x, data = sim, param = "rate")

lines <- c(lines,
  "glmmTMB::Salamanders (644 rows, 23 sites): `count ~ mined + (1 | site)` with the zero-inflation",
  "model `~ mined + (1 | site)`, one Laplace approximation over both models' random effects.",
  "Differences are velmar minus glmmTMB (fixed effects without nu's, which both fits take to",
  "nu -> 0, where the likelihood is flat in it; sd: the random intercepts' standard deviations).",
  "glmmTMB's compois time is that of its one cached fit.", "",
  "| model | logLik diff | max fixef diff | max sd diff | velmar s | glmmTMB s | ratio |",
  "| :--- | ---: | ---: | ---: | ---: | ---: | ---: |",
  row("zero-inflated CMP (compois)", v_cmp$v, cmp, v_cmp$tv, cmp$time),
  row("zero-inflated Poisson (cmp_glm nu = 1)", pois$v, tmb_summary(pois$p, pois$tp), pois$tv, pois$tp),
  row("Poisson hurdle (truncated_poisson)", hur$v, tmb_summary(hur$p, hur$tp), hur$tv, hur$tp),
  "",
  sprintf(paste("velmar's Laplace approximation at glmmTMB's compois estimates minus glmmTMB's",
                "log-likelihood: %s (the objectives are one; velmar's optimum is higher by the",
                "logLik diff, nearly all of it glmmTMB's log nu = %.1f not yet at the limit)."),
          fmt(at_peer, 2), if (is.null(cmp$par)) NA else cmp$par[[3L]]),
  "",
  sprintf(paste("A random intercept in the nu model, `cmp_glm(y ~ x, nu = ~ (1 | g), param = \"rate\")`",
                "on 1,200 CMP draws in 40 groups whose log nu has a random intercept of SD 0.5:",
                "%s s, its SD estimated at %s, the log-likelihood %.1f above the fit without it",
                "(glmmTMB %s refuses random effects in its dispersion model, so there is no peer)."),
          fmt(nu_m$tv), fmt(unname(nu_m$v$re_theta)), nu_m$v$loglik - nu_0$loglik,
          as.character(utils::packageVersion("glmmTMB"))),
  "",
  sprintf("Measured on %s, one thread, with a load average of %s on the shared machine.",
          format(Sys.Date()), if (file.exists("/proc/loadavg"))
            strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L] else "(unknown)"),
  "")
writeLines(lines, out_file)
