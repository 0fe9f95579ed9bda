# Zero-modified regression models: the family object over any model's
# family (glm_finish.R describes both), and the checks and start of the
# zero model.  The fit is the compiled fitter's zero-modified family
# (src/engine/glm_zero.h), whose last linear predictor is logit pi:
#   zero inflation  P(0) = pi + (1 - pi) f(0), P(y) = (1 - pi) f(y), y > 0;
#   hurdle          P(0) = pi, P(y) = (1 - pi) f(y) / (1 - f(0)), y > 0.
# d, p and r of the modified law are the base law's with a zero-inflation
# probability and a truncation switch (law_zero, law.R), so that the shared
# methods (simulate, quantile residuals, the rootogram) follow it.

# The zero model a call asks for: list(kind = 0 none, 1 zero inflation, 2
# hurdle; formula; name).
glm_zero_model <- function(zi, hurdle) {
  none <- function(f, what) {
    if (!inherits(f, "formula") || length(f) != 2L)
      stop(sprintf("'%s' must be a one-sided formula such as ~ 1 or ~ x (~ 0: no zero model)",
                   what), call. = FALSE)
    tt <- stats::terms(f)
    attr(tt, "intercept") == 0L && length(attr(tt, "term.labels")) == 0L &&
      is.null(attr(tt, "offset"))
  }
  no_zi <- none(zi, "zi")
  no_hurdle <- none(hurdle, "hurdle")
  if (!no_zi && !no_hurdle)
    stop("give a zero-inflation model ('zi') or a hurdle ('hurdle'), not both", call. = FALSE)
  if (!no_hurdle) return(list(kind = 2L, formula = hurdle, name = "hurdle"))
  if (!no_zi) return(list(kind = 1L, formula = zi, name = "zi"))
  list(kind = 0L, formula = zi, name = "zi")
}

# The setup of a regression (glm_setup) whose extra linear predictors may be
# held at numbers and which may have a zero model: extra, the one-sided
# formulas by name; fixed, the held values by the same names (NULL: the
# formula is fitted); zero, from glm_zero_model.  A held predictor has no
# columns and its value's log as offset; a zero model on counts without
# zeros is left out.  Returns list(setup, zero).
glm_setup_models <- function(mf, formula, extra, fixed, zero, data, contrasts, env,
                             frame_vars = NULL) {
  held <- names(fixed)[!vapply(fixed, is.null, NA)]
  extra[held] <- list(~ 0)
  if (zero$kind) extra[[zero$name]] <- zero$formula
  setup <- glm_setup(mf, formula, extra, data, contrasts, env, frame_vars)
  for (nm in held) setup <- glm_hold_fixed(setup, match(nm, names(setup$models)), fixed[[nm]])
  zero <- glm_zero_drop(zero, setup$y, setup$weights)
  list(setup = glm_zero_strip(setup, zero), zero = zero)
}

# The setup without the zero model (the last one), where glm_zero_drop has
# left it out.
glm_zero_strip <- function(setup, zero) {
  if (zero$kind == 0L && !is.null(setup$models[[zero$name]]))
    setup$models[[zero$name]] <- NULL
  setup
}

# A zero model on counts without zeros has its maximum at pi = 0 (zero
# inflation; for a hurdle the zero part is then degenerate): warned, and the
# model fitted without it.
glm_zero_drop <- function(zero, y, w) {
  if (zero$kind == 0L) return(zero)
  if (!any(y[if (is.null(w)) TRUE else w > 0] == 0)) {
    warning(sprintf("no count is 0: the '%s' model is left out and the model fitted without it",
                    zero$name), call. = FALSE)
    zero$kind <- 0L
  }
  zero
}

# Start of the zero model: the logistic regression of the zeros on its
# design G (offset off_g); for zero inflation shifted by the share of the
# zeros the count law already gives (p0: P(0) per observation under the
# fit without inflation).
glm_zero_start <- function(y, w, G, off_g, kind, p0) {
  pw <- if (is.null(w)) rep(1, length(y)) else w
  z <- as.double(y == 0)
  lo <- suppressWarnings(stats::glm.fit(G, z, weights = pw,
                                        offset = if (is.null(off_g)) rep(0, length(y)) else off_g,
                                        family = stats::binomial()))
  b <- lo$coefficients
  b[is.na(b) | !is.finite(b)] <- 0
  b <- pmin(pmax(b, -10), 10)
  if (kind == 1L) {
    icpt <- which(colnames(G) == "(Intercept)")
    if (length(icpt) == 1L) {
      obs0 <- stats::weighted.mean(z, pw)
      fit0 <- stats::weighted.mean(p0, pw)
      excess <- (obs0 - fit0) / max(1 - fit0, 1e-8)
      # the inflation the count law leaves unexplained, at least a little
      b[icpt] <- b[icpt] - stats::qlogis(min(max(obs0, 1e-6), 1 - 1e-6)) +
        stats::qlogis(min(max(excess, 0.05), 0.95))
    }
  }
  as.double(b)
}

# The family of the zero-modified law over base (a family object whose
# eta_scores already evaluates the modified law: its registered routine is
# called with the zero model's code); kind 1 zero inflation, 2 hurdle.
glm_zero_family <- function(base, kind) {
  K <- length(base$models)
  prefix <- if (kind == 1L) "zi:" else "hurdle:"
  base_eta <- function(eta) eta[, seq_len(K), drop = FALSE]
  fam <- base
  fam$name <- paste(if (kind == 1L) "Zero-inflated" else "Hurdle", base$name)
  fam$zero <- kind
  fam$models <- c(base$models, if (kind == 1L) "zi" else "hurdle")
  fam$predictors <- c(base$predictors, "logit(pi)")
  fam$prefixes <- c(base$prefixes, prefix)
  fam$par <- function(eta, res = NULL) {
    bp <- base$par(base_eta(eta), res)
    pi <- stats::plogis(eta[, K + 1L])
    mu <- bp$mean
    v <- bp$var
    if (kind == 1L) {
      mean <- (1 - pi) * mu
      var <- (1 - pi) * (v + pi * mu^2)
    } else {
      l0 <- base$d(0, bp, log = TRUE)
      # E[Y | Y > 0] and E[Y^2 | Y > 0] of the truncated law
      tr <- exp(-law_log1mexp(l0))
      m1 <- mu * tr
      m2 <- (v + mu^2) * tr
      mean <- (1 - pi) * m1
      var <- (1 - pi) * m2 - mean^2
    }
    c(bp[setdiff(names(bp), c("mean", "var"))],
      list(count = mu, count_var = v, zero = pi, mean = mean, var = var))
  }
  # predict() types: the count law's mean (the first predictor is its log
  # under the mean parameterisation) and pi
  fam$types <- c(base$types, count = if (identical(base$param, "mean")) 1L else NA_integer_,
                 zero = NA_integer_)
  fam$response_link <- NA_integer_
  count_par <- function(par) {
    par$mean <- par$count
    par$var <- par$count_var
    par
  }
  # the modified law's d, p and r are the count law's with zi and the
  # truncation switch (law_zero in law.R)
  fam$d <- function(x, par, log = FALSE)
    base$d(x, count_par(par), log = log, zi = par$zero, truncated = kind == 2L)
  fam$p <- function(q, par) base$p(q, count_par(par), zi = par$zero, truncated = kind == 2L)
  fam$r <- function(n, par) base$r(n, count_par(par), zi = par$zero, truncated = kind == 2L)
  # saturated log-likelihood, pi held: at y = 0 the largest P(0) (1 under
  # inflation, as the count mean tends to 0; pi for the hurdle), at y > 0
  # log(1 - pi) plus the count law's (a lower bound under the hurdle, whose
  # truncation only adds)
  fam$loglik_sat <- function(y, par) {
    bp <- count_par(par)
    pi <- par$zero
    out <- log1p(-pi) + base$loglik_sat(y, bp)
    z <- y == 0
    out[z] <- if (kind == 1L) 0 else log(pi[z])
    out
  }
  # pi at 0 or 1 for every row, or a zero coefficient the likelihood leaves
  # undetermined (standard error above 100 on the logit scale: pi of some
  # rows tending to 0 or 1 with it); a covariate that takes pi near 0 in
  # some rows only is no boundary
  # (under a hurdle also the count law's mean, or rate, tending to 0, where
  # the truncated law has a limit of its own: the logarithmic series law
  # for the negative binomial, P(1 | Y > 0) -> 1 for the Poisson)
  fam$boundary <- function(eta, se, converged) {
    se_z <- se[startsWith(names(se), prefix)]
    isTRUE(base$boundary(base_eta(eta), se[!startsWith(names(se), prefix)], converged)) ||
      all(abs(eta[, K + 1L]) > 15) || any(!is.na(se_z) & se_z > 100) ||
      (kind == 2L && any(eta[, 1L] < log(1e-8)))
  }
  fam$boundary_what <- paste(base$boundary_what,
                             if (kind == 1L) "or pi tending to 0 or 1" else
                               "or pi tending to 0 or 1, or the count law's mean to 0",
                             sep = ", ")
  fam
}
