# Four count models fitted to a real, over-dispersed sample: the days absent
# from school of 146 children in New South Wales (MASS::quine$Days).  Poisson
# and negative binomial fits by MASS::fitdistr, the Conway-Maxwell-Poisson and
# the compound Poisson law (zero-truncated negative binomial summands) by
# velmar.  Prints a table of estimates, log-likelihoods and AIC, and writes a
# PNG setting the observed frequencies beside each model's fitted ones.  Then
# regressions of the same counts on the children's covariates (Poisson,
# negative binomial and Conway-Maxwell-Poisson), their AIC side by side and
# their hanging rootograms in a second PNG, and the compound Poisson
# regression with its log-likelihood recomputed from gpp().
#
#   Rscript tools/demo.R [output.png]      (make demo writes it to the build tree)
options(width = 160)
suppressPackageStartupMessages({
  library(MASS)
  library(velmar)
})

args <- commandArgs(trailingOnly = TRUE)
out_png <- if (length(args)) args[1] else {
  so <- Sys.getenv("VELMAR_SO")
  file.path(if (nzchar(so)) dirname(so) else tempdir(), "demo-quine-days.png")
}

y <- quine$Days
cat(sprintf("Data: MASS::quine$Days, days absent from school, n = %d\n", length(y)))
cat(sprintf("      mean %.2f, variance %.2f, range %d to %d\n\n",
            mean(y), var(y), min(y), max(y)))

pois <- fitdistr(y, "Poisson")
nb <- suppressWarnings(fitdistr(y, "negative binomial"))
cmp <- cmp_fit(y)
cpd <- gpp_fit(y)

fmt <- function(est, se) paste(sprintf("%s = %.4g (%.2g)", names(est), est, se),
                               collapse = ", ")
models <- data.frame(
  model = c("Poisson", "negative binomial", "Conway-Maxwell-Poisson",
            "compound Poisson (ZTNB summands)"),
  df = c(1L, 2L, 2L, 3L),
  logLik = c(pois$loglik, nb$loglik, as.numeric(logLik(cmp)), as.numeric(logLik(cpd))),
  AIC = c(AIC(pois), AIC(nb), AIC(cmp), AIC(cpd)),
  estimates = c(fmt(pois$estimate, pois$sd), fmt(nb$estimate, nb$sd),
                fmt(coef(cmp), sqrt(diag(vcov(cmp)))),
                fmt(coef(cpd), sqrt(diag(vcov(cpd))))))
models$dAIC <- models$AIC - min(models$AIC)
cat("Maximum-likelihood fits (standard errors in parentheses):\n\n")
shown <- models[, c("model", "df", "logLik", "AIC", "dAIC", "estimates")]
shown$logLik <- sprintf("%.2f", shown$logLik)
shown$AIC <- sprintf("%.2f", shown$AIC)
shown$dAIC <- sprintf("%.2f", shown$dAIC)
print(shown, row.names = FALSE, right = FALSE)

# Observed and fitted frequencies in bins of 5 days, the last bin open.
width <- 5
top <- 60
breaks <- seq(0, top, by = width)
labels <- c(sprintf("%d-%d", breaks[-length(breaks)], breaks[-1] - 1),
            sprintf("%d+", top))
bin <- pmin(y %/% width, length(labels) - 1) + 1
observed <- tabulate(bin, nbins = length(labels))
support <- 0:(top - 1)
binned <- function(p) {
  f <- tapply(p, support %/% width, sum)
  length(y) * c(f, 1 - sum(p))
}
fitted <- rbind(
  observed = observed,
  Poisson = binned(dpois(support, pois$estimate)),
  `negative binomial` = binned(dnbinom(support, size = nb$estimate[["size"]],
                                       mu = nb$estimate[["mu"]])),
  CMP = binned(dcmp(support, coef(cmp)[["lambda"]], coef(cmp)[["nu"]])),
  `compound Poisson` = binned(dgpp(support, coef(cpd)[["theta"]],
                                   coef(cpd)[["a"]], coef(cpd)[["b"]])))
colnames(fitted) <- labels
cat("\nObserved and fitted frequencies:\n\n")
print(round(fitted, 1))

png(out_png, width = 1400, height = 800, res = 120, type = "cairo")
cols <- c("grey30", "#E69F00", "#56B4E9", "#009E73", "#CC79A7")
graphics::par(mar = c(5, 5, 4, 1))
graphics::barplot(fitted, beside = TRUE, col = cols, border = NA,
                  ylim = c(0, max(fitted) * 1.1), las = 2,
                  xlab = "", ylab = "number of children",
                  main = "Days absent from school (MASS::quine, n = 146): observed and fitted frequencies")
graphics::mtext("days absent", side = 1, line = 3.8)
graphics::legend("topright", bty = "n", fill = cols, border = NA,
                 legend = c("observed",
                            sprintf("%s  (AIC %.1f)", rownames(fitted)[-1], models$AIC)))
invisible(grDevices::dev.off())
cat(sprintf("\nPNG written to %s\n", normalizePath(out_png)))

# The series behind the CMP fit, with the index at which each sum stopped
# (0: closed form or asymptotic expansion; 10000 or 1000: the cap).
grid <- expand.grid(lambda = c(0.5, 2, 10, 100), nu = c(0.5, 1, 2))
lz <- velmar_z_ln(grid$lambda, grid$nu)
z <- velmar_z(grid$lambda, grid$nu)
m1 <- velmar_mean(grid$lambda, grid$nu)
m2 <- velmar_m2(grid$lambda, grid$nu)
series <- data.frame(grid, logZ = signif(as.double(lz), 8), stop = attr(lz, "stop"),
                     Z = signif(as.double(z), 6), stop.Z = attr(z, "stop"),
                     mean = signif(as.double(m1), 6), stop.mean = attr(m1, "stop"),
                     variance = signif(as.double(m2) - as.double(m1)^2, 6),
                     stop.m2 = attr(m2, "stop"))
cat("\nConway-Maxwell-Poisson normalizing constants and moments:\n\n")
print(series, row.names = FALSE)

# Regression of the same counts on the children's ethnicity, sex, age group
# and learner status: Poisson, negative binomial (MASS::glm.nb) and
# Conway-Maxwell-Poisson (velmar::cmp_glm), with their AIC side by side and
# hanging rootograms of observed against fitted frequencies.
f_reg <- Days ~ Eth + Sex + Age + Lrn
reg_pois <- glm(f_reg, family = poisson, data = quine)
reg_nb <- glm.nb(f_reg, data = quine)
reg_cmp <- cmp_glm(f_reg, data = quine)
cat("\nRegressions of Days on Eth + Sex + Age + Lrn:\n\n")
reg_tab <- data.frame(
  model = c("Poisson (glm)", "negative binomial (MASS::glm.nb)",
            "Conway-Maxwell-Poisson (velmar::cmp_glm)"),
  df = c(attr(logLik(reg_pois), "df"), attr(logLik(reg_nb), "df"),
         attr(logLik(reg_cmp), "df")),
  logLik = sprintf("%.2f", c(logLik(reg_pois), logLik(reg_nb), logLik(reg_cmp))),
  AIC = sprintf("%.2f", c(AIC(reg_pois), AIC(reg_nb), AIC(reg_cmp))),
  dispersion = c("-", sprintf("theta = %.3f", reg_nb$theta),
                 sprintf("nu = %.4f", exp(coef(reg_cmp)[["nu:(Intercept)"]]))))
print(reg_tab, row.names = FALSE, right = FALSE)
cat("\nCoefficients of the mean model, side by side:\n\n")
print(round(cbind(Poisson = coef(reg_pois), `neg. binomial` = coef(reg_nb),
                  CMP = coef(reg_cmp)[names(coef(reg_pois))]), 4))

# Expected frequencies of the counts 0..K summed over the children.
counts <- 0:max(y)
expected <- list(
  Poisson = vapply(counts, function(k) sum(dpois(k, fitted(reg_pois))), 1),
  `negative binomial` = vapply(counts, function(k)
    sum(dnbinom(k, size = reg_nb$theta, mu = fitted(reg_nb))), 1))
out_reg <- sub("\\.png$", "-regression-rootograms.png", out_png)
if (identical(out_reg, out_png)) out_reg <- paste0(out_png, "-regression-rootograms.png")
png(out_reg, width = 1500, height = 520, res = 110, type = "cairo")
graphics::par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1))
observed_k <- tabulate(y + 1, nbins = length(counts))
for (nm in names(expected)) {
  top <- sqrt(expected[[nm]])
  bottom <- top - sqrt(observed_k)
  graphics::plot(range(counts) + c(-0.5, 0.5), range(c(bottom, top, 0)), type = "n",
                 main = sprintf("%s (AIC %.1f)", nm, AIC(if (nm == "Poisson") reg_pois else reg_nb)),
                 xlab = "days absent", ylab = "sqrt(frequency)")
  graphics::rect(counts - 0.4, bottom, counts + 0.4, top, col = "grey80", border = "grey40")
  graphics::lines(counts, top, col = "firebrick", lwd = 2)
  graphics::abline(h = 0, lty = 2)
}
plot(reg_cmp, which = 1, main = sprintf("Conway-Maxwell-Poisson (AIC %.1f)", AIC(reg_cmp)),
     xlab = "days absent")
invisible(grDevices::dev.off())
cat(sprintf("\nRootograms written to %s\n", normalizePath(out_reg)))

# The same regression on the compound Poisson law with zero-truncated
# negative binomial summands (velmar::gpp_glm): log E[Days] on the covariates,
# the summands' shape a and scale b as further parameters, fitted by Newton's
# method on the exact derivatives of the recursion; its log-likelihood
# recomputed row by row from the fitted parameters with gpp().
t_gpp <- system.time(reg_gpp <- gpp_glm(f_reg, data = quine))[["elapsed"]]
ll_rows <- sum(mapply(function(k, th, a, b) gpp(k + 1, th, a, b)[k + 1], quine$Days,
                      reg_gpp$theta, reg_gpp$a, reg_gpp$b))
cat(sprintf(paste("\nCompound Poisson regression (velmar::gpp_glm): logLik %.4f on %d df,",
                  "AIC %.2f, a = %.4f, b = %.3f; %d iterations, %d recursions, %.2f s;",
                  "logLik recomputed with gpp(): %.4f (difference %.1e)\n"),
            reg_gpp$loglik, reg_gpp$rank, AIC(reg_gpp), reg_gpp$a[1], reg_gpp$b[1],
            reg_gpp$iterations, as.integer(reg_gpp$recursions), t_gpp, ll_rows,
            ll_rows - reg_gpp$loglik))
print(round(cbind(`neg. binomial` = coef(reg_nb),
                  `compound Poisson` = coef(reg_gpp)[names(coef(reg_nb))]), 4))

# A mixed model (random-effect terms in lme4's syntax): counts of salamanders
# at 23 sites, a random intercept per site, beside the fixed-effect fit and
# glmmTMB's negative binomial mixed model where glmmTMB is installed (its
# data); lme4's grouseticks otherwise.
if (requireNamespace("lme4", quietly = TRUE)) {
  if (requireNamespace("glmmTMB", quietly = TRUE)) {
    d_mix <- glmmTMB::Salamanders
    f_mix <- count ~ spp + mined + (1 | site)
  } else {
    d_mix <- lme4::grouseticks
    f_mix <- TICKS ~ YEAR + scale(HEIGHT) + (1 | BROOD) + (1 | LOCATION)
  }
  t_mix <- system.time(mix <- cmp_glm(f_mix, data = d_mix))[["elapsed"]]
  fix <- suppressWarnings(cmp_glm(lme4::nobars(f_mix), data = d_mix))
  cat(sprintf("\nConway-Maxwell-Poisson mixed model %s (Laplace, %.2f s):\n",
              paste(deparse(f_mix), collapse = ""), t_mix))
  print(mix)
  rows <- list(`CMP, fixed effects` = fix, `CMP, mixed` = mix)
  if (requireNamespace("glmmTMB", quietly = TRUE))
    rows$`glmmTMB nbinom2, mixed` <- glmmTMB::glmmTMB(f_mix, data = d_mix, family = glmmTMB::nbinom2)
  print(data.frame(logLik = vapply(rows, function(m) as.numeric(logLik(m)), 1),
                   df = vapply(rows, function(m) attr(logLik(m), "df"), 1),
                   AIC = vapply(rows, AIC, 1)))
}
