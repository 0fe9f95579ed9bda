# Zero-inflated and hurdle regressions beside their peers:
#
#   Rscript bench/zero_models.R OUTDIR
#
# writes OUTDIR/zero_models.md.  cmp_glm(zi =) and cmp_glm(hurdle =) against
# glmmTMB's compois with ziformula and truncated_compois on
# glmmTMB::Salamanders (count ~ spp + mined, zero model ~ spp + mined) and
# cmp_glm(zi = ~ 1) on pscl::bioChemists (art ~ fem + mar + kid5 + phd +
# ment); gpp_glm(shape = 0, zi =, hurdle =) against glmmTMB's nbinom1 and
# truncated_nbinom1 on Salamanders; cmp_glm(nu = 1, zi =, hurdle =) against
# pscl's zeroinfl and hurdle with dist = "poisson" on bioChemists.  For each:
# the difference of the maximum log-likelihoods (velmar minus the peer), the
# largest difference of the coefficients that both have (glmmTMB's log
# dispersion is -log nu for compois and log b for nbinom1; pscl's hurdle
# zero model is that of a positive count, of opposite sign; coefficients
# that run to infinity on the boundary are left out), the largest relative
# difference of their standard errors, and the times, taken in turns so that
# both meet the same load of the machine: five rounds of a batch of velmar's
# runs (about a quarter of a second, its time per run) and one run of the
# peer's, and of each the median over the rounds.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[[1]] else "bench-results"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(velmar))
have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
have_pscl <- requireNamespace("pscl", quietly = TRUE)

sal <- if (have_tmb) glmmTMB::Salamanders
bio <- if (have_pscl) { e <- new.env(); utils::data("bioChemists", package = "pscl", envir = e); e$bioChemists }
f_sal <- count ~ spp + mined
f_bio <- art ~ fem + mar + kid5 + phd + ment

# velmar's coefficients and standard errors in the peer's order and sign
tmb_match <- function(fit, tmb, disp_sign) {
  fe <- glmmTMB::fixef(tmb)
  v <- vcov(tmb, full = TRUE)
  b_p <- c(fe$cond, fe$zi, disp_sign * fe$disp)
  se_p <- sqrt(diag(v))[c(seq_along(fe$cond), length(fe$cond) + seq_along(fe$zi),
                          length(fe$cond) + length(fe$zi) + seq_along(fe$disp))]
  cf <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  zero <- grepl("^(zi|hurdle):", names(cf))
  disp <- grepl("^(nu|b):", names(cf))
  keep <- !is.na(cf) & !grepl("^a:", names(cf))
  ord <- c(which(!zero & !disp & keep), which(zero & keep), which(disp & keep))
  list(b = cf[ord], se = se[ord], b_p = b_p, se_p = se_p)
}
pscl_match <- function(fit, peer, hurdle) {
  cf <- coef(fit)
  b_p <- coef(peer)
  if (hurdle) b_p[grepl("^zero_", names(b_p))] <- -b_p[grepl("^zero_", names(b_p))]
  list(b = cf, se = sqrt(diag(vcov(fit))), b_p = b_p, se_p = sqrt(diag(vcov(peer))))
}

cases <- list(
  list(name = "Salamanders, compois, zi = ~ spp + mined", needs = have_tmb,
       v = function() cmp_glm(f_sal, data = sal, zi = ~ spp + mined),
       p = function() glmmTMB::glmmTMB(f_sal, zi = ~ spp + mined, family = glmmTMB::compois, data = sal),
       match = function(v, p) tmb_match(v, p, -1), peer = "glmmTMB compois"),
  list(name = "Salamanders, compois hurdle = ~ spp + mined", needs = have_tmb,
       v = function() cmp_glm(f_sal, data = sal, hurdle = ~ spp + mined),
       p = function() glmmTMB::glmmTMB(f_sal, zi = ~ spp + mined, family = glmmTMB::truncated_compois, data = sal),
       match = function(v, p) tmb_match(v, p, -1), peer = "glmmTMB truncated_compois"),
  list(name = "bioChemists, compois, zi = ~ 1", needs = have_tmb && have_pscl,
       v = function() suppressWarnings(cmp_glm(f_bio, data = bio, zi = ~ 1)),
       p = function() glmmTMB::glmmTMB(f_bio, zi = ~ 1, family = glmmTMB::compois, data = bio),
       match = function(v, p) tmb_match(v, p, -1), peer = "glmmTMB compois"),
  list(name = "Salamanders, shape = 0, zi = ~ spp + mined", needs = have_tmb,
       v = function() suppressWarnings(gpp_glm(f_sal, data = sal, shape = 0, zi = ~ spp + mined)),
       p = function() glmmTMB::glmmTMB(f_sal, zi = ~ spp + mined, family = glmmTMB::nbinom1, data = sal),
       match = function(v, p) tmb_match(v, p, 1), peer = "glmmTMB nbinom1"),
  list(name = "Salamanders, shape = 0, hurdle = ~ spp + mined", needs = have_tmb,
       v = function() gpp_glm(f_sal, data = sal, shape = 0, hurdle = ~ spp + mined),
       p = function() glmmTMB::glmmTMB(f_sal, zi = ~ spp + mined, family = glmmTMB::truncated_nbinom1, data = sal),
       match = function(v, p) tmb_match(v, p, 1), peer = "glmmTMB truncated_nbinom1"),
  list(name = "bioChemists, nu = 1, zi = ~ all", needs = have_pscl,
       v = function() cmp_glm(f_bio, data = bio, nu = 1, zi = ~ fem + mar + kid5 + phd + ment),
       p = function() pscl::zeroinfl(art ~ fem + mar + kid5 + phd + ment, data = bio, dist = "poisson"),
       match = function(v, p) pscl_match(v, p, FALSE), peer = "pscl zeroinfl poisson"),
  list(name = "bioChemists, nu = 1, hurdle = ~ all", needs = have_pscl,
       v = function() cmp_glm(f_bio, data = bio, nu = 1, hurdle = ~ fem + mar + kid5 + phd + ment),
       p = function() pscl::hurdle(art ~ fem + mar + kid5 + phd + ment, data = bio, dist = "poisson"),
       match = function(v, p) pscl_match(v, p, TRUE), peer = "pscl hurdle poisson")
)

# elapsed seconds per run of v and of p, in rounds: a batch of v's runs
# (repeated until it takes `batch` seconds), then one run of p
paired_times <- function(v, p, rounds = 5, batch = 0.25) {
  t_v <- t_p <- numeric(rounds)
  for (r in seq_len(rounds)) {
    k <- 0L
    t0 <- proc.time()[["elapsed"]]
    repeat {
      v()
      k <- k + 1L
      el <- proc.time()[["elapsed"]] - t0
      if (el >= batch) break
    }
    t_v[r] <- el / k
    t_p[r] <- system.time(p())[["elapsed"]]
  }
  c(v = stats::median(t_v), p = stats::median(t_p))
}

rows <- list()
for (s in cases) {
  if (!isTRUE(s$needs)) next
  fit <- s$v()
  peer <- suppressWarnings(s$p())
  tm <- paired_times(function() suppressWarnings(s$v()), function() suppressWarnings(s$p()))
  m <- s$match(fit, peer)
  # coefficients on the boundary (|z| of a logit or log beyond 15) compare nothing
  fine <- abs(m$b) < 15 & abs(m$b_p) < 15
  row <- list(set = s$name, peer = s$peer, n = length(fit$y_fit), p = fit$rank,
              ll = fit$loglik, ll_diff = fit$loglik - as.numeric(logLik(peer)),
              coef_diff = max(abs(m$b - m$b_p)[fine]),
              se_diff = max(abs(m$se / m$se_p - 1)[fine]),
              left_out = sum(!fine), boundary = fit$boundary,
              iterations = fit$iterations, t_v = tm[["v"]], t_p = tm[["p"]])
  rows[[length(rows) + 1L]] <- row
  cat(sprintf("%s: logLik %.6f (diff %.2e), coef diff %.2e, SE diff %.2e, %.4f s vs %.3f s\n",
              row$set, row$ll, row$ll_diff, row$coef_diff, row$se_diff, row$t_v, row$t_p))
}

fmt_t <- function(x) if (is.na(x)) "–" else if (x >= 1) sprintf("%.2f s", x) else sprintf("%.1f ms", 1e3 * x)
fmt_e <- function(x) if (is.na(x)) "–" else sprintf("%.1e", x)

lines <- c(
  "## Zero-inflated and hurdle regressions beside glmmTMB and pscl",
  "",
  "`cmp_glm` and `gpp_glm` with `zi =` or `hurdle =` (and `nu = 1`, `shape = 0`",
  "held) against glmmTMB's `compois`, `truncated_compois`, `nbinom1` and",
  "`truncated_nbinom1` with `ziformula`, and pscl's `zeroinfl` and `hurdle`",
  "with `dist = \"poisson\"`, on the same data in one run.  Differences are",
  "velmar minus the peer: the maximum log-likelihood; the largest absolute",
  "difference of the coefficients both have (pscl's hurdle zero model, of a",
  "positive count, with its sign turned; coefficients beyond 15 in absolute",
  "value, on the way to a boundary, left out and counted); the largest",
  "relative difference of their standard errors.  Times are elapsed seconds",
  "per fit, taken in turns (five rounds of a batch of velmar's fits, about a",
  "quarter of a second, then one of the peer's), each the median over the",
  "rounds.",
  "",
  "| data and model | peer | rows | df | logLik difference | max coef. difference | max SE rel. difference | left out | velmar | peer | time ratio |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (r in rows)
  lines <- c(lines, sprintf("| %s | %s | %d | %d | %s | %s | %s | %d | %s | %s | 1/%.0f |",
    r$set, r$peer, r$n, r$p, fmt_e(r$ll_diff), fmt_e(r$coef_diff), fmt_e(r$se_diff),
    r$left_out, fmt_t(r$t_v), fmt_t(r$t_p), r$t_p / r$t_v))
lines <- c(lines, "",
  "Targets: logLik difference >= -1e-6 (within 1e-8 of pscl's Poisson fits,",
  "within 1e-6 of glmmTMB's nbinom1 ones), coefficients within 1e-3, standard",
  "errors within 1%, time at most 1/20 of glmmTMB's.",
  "",
  sprintf("Measured %s (R %s, glmmTMB %s, pscl %s with their default controls).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          if (have_tmb) as.character(utils::packageVersion("glmmTMB")) else "–",
          if (have_pscl) as.character(utils::packageVersion("pscl")) else "–"),
  "")
writeLines(lines, file.path(outdir, "zero_models.md"))
cat(lines, sep = "\n")
