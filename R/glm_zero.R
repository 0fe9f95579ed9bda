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
# zeros is left out; threads (NULL: the option velmar.threads) is the
# number of threads of the designs' QR factors.  Returns list(setup, zero).
glm_setup_models <- function(mf, formula, extra, fixed, zero, data, contrasts, env,
                             cluster = NULL, frame_vars = NULL, threads = NULL) {
  held <- names(fixed)[!vapply(fixed, is.null, NA)]
  extra[held] <- list(~ 0)
  if (zero$kind) extra[[zero$name]] <- zero$formula
  setup <- glm_setup(mf, formula, extra, data, contrasts, env, cluster, frame_vars,
                     check_threads(threads))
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
  any_zero <- if (glm_is_ref(y)) glm_ref(y, "any_zero") else any(y[if (is.null(w)) TRUE else w > 0] == 0)
  if (!any_zero) {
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
glm_zero_start <- function(y, w, G, off_g, kind, p0, threads = getOption("velmar.threads", 1L)) {
  if (glm_is_ref(y)) return(glm_zero_start_shards(y, G, off_g, kind, p0))
  pw <- if (is.null(w)) rep(1, length(y)) else w
  z <- as.double(y == 0)
  b <- glm_start_fit(G, z, w, off_g, "logistic", threads)
  if (is.null(b)) b <- glm_irls(G, z, pw, off_g, "binomial")$coefficients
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
      # log f(0) per row: from the fit's evaluation routine where every
      # predictor is a number, else from the law's density
      e0 <- base_eta(eta)
      l0 <- if (!is.null(base$log_f0) && !anyNA(e0) && all(e0 < Inf))
        base$log_f0(e0) else base$d(0, bp, log = TRUE)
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
  fam$p <- function(q, par, lower.tail = TRUE)
    base$p(q, count_par(par), zi = par$zero, truncated = kind == 2L, lower.tail = lower.tail)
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

# The zero-modified fit from start, with zero-model coefficients that run to
# the boundary held there.  A coefficient whose rows' pi tends to 0 (or 1)
# climbs about one unit of logit per Newton step and stops only where its
# gradient is lost in rounding, some 25 steps on.  After the first steps,
# a zero coefficient that the Newton step still moves outwards by more than
# a half, with a standard error above 5 and all of its rows' logit pi on
# the side it moves to, is taken to where those rows' |logit pi| is at
# least 30 (pi below 1e-13: the likelihood there equals its supremum to
# rounding) and held there while the other coefficients converge.  Where
# none is that far yet but some zero coefficient still moves by more than a
# half with a standard error above 2, the test is made again after as many
# steps (three tests at most).  The finished fit has the gradient and
# Hessian of all coefficients at that point, so that the held
# coefficients' standard errors (some 10^5 and more) tell the boundary as
# any other.  Where the held fit ends below the likelihood before the hold,
# or a held coefficient's Newton step turns inwards at its end, the fit
# goes on without holds.
# run(designs, offsets, start, max_iter) and evaluate(designs, offsets,
# beta) (list(loglik, gradient, hessian)) are the fit and evaluation
# routines; the last design is the zero model's; w the prior weights;
# first the number of steps before each test (each new call of the fit
# routine starts its family afresh, which costs the CMP law's a step or
# two: it asks for more).  Over data shards the fit runs without holds, to
# where the coefficients' gradient is lost in rounding.
glm_zero_fit <- function(run, evaluate, designs, offsets, start, ctl, w = NULL, first = 6) {
  # over shards the rows stay where they are: the fit runs without holds
  if (any(vapply(designs, glm_is_ref, NA))) return(run(designs, offsets, start, ctl$max_iter))
  M <- length(designs)
  G <- designs[[M]]
  pg <- ncol(G)
  off_g <- if (is.null(offsets[[M]])) numeric(nrow(G)) else offsets[[M]]
  live <- if (is.null(w)) rep(TRUE, nrow(G)) else w > 0
  done <- 0
  # the fit's runs count their iterations from the start
  run_on <- function(dd, oo, s, it) {
    r <- run(dd, oo, s, it)
    r$iterations <- done + r$iterations
    r
  }
  b <- start
  for (test in 1:3) {
    it1 <- min(ctl$max_iter - done, first)
    res <- run_on(designs, offsets, b, it1)
    done <- res$iterations
    if (res$status != glm_status("iteration_limit") || ctl$max_iter <= done || pg == 0L)
      return(res)
    b <- res$coefficients
    P <- length(b)
    iz <- P - pg + seq_len(pg)
    info <- -res$hessian
    ch <- tryCatch(chol(info), error = function(e) NULL)
    # (where the information is not definite, flat to rounding along the
    # way out, the fitter's Levenberg shift: tau I added, tau grown tenfold)
    tau <- 1e-8 * max(abs(diag(info)), 1)
    while (is.null(ch) && all(is.finite(info)) && tau < 1e8) {
      ch <- tryCatch(chol(info + diag(tau, nrow(info))), error = function(e) NULL)
      tau <- 10 * tau
    }
    if (is.null(ch)) return(run_on(designs, offsets, b, ctl$max_iter - done))
    step <- drop(backsolve(ch, forwardsolve(t(ch), res$gradient)))
    se <- sqrt(diag(chol2inv(ch)))
    # the jump of each candidate
    jump <- numeric(P)
    eta <- drop(G %*% b[iz]) + off_g
    for (j in seq_len(pg)) {
      k <- iz[j]
      if (!(abs(step[k]) > 0.5 && se[k] > 5)) next
      rows <- live & G[, j] != 0
      if (!any(rows)) next
      sg <- sign(step[k] * G[rows, j])
      if (!all(sg == sg[1L]) || !all(sg[1L] * eta[rows] > 0)) next
      jump[k] <- sign(step[k]) * max(0, (30 - sg[1L] * eta[rows]) / abs(G[rows, j]))
    }
    if (any(jump != 0)) break
    moving <- any(abs(step[iz]) > 0.5 & se[iz] > 2)
    if (!moving || test == 3L) return(run_on(designs, offsets, b, ctl$max_iter - done))
  }
  held <- jump != 0
  dirn <- sign(jump)
  b <- b + jump
  hz <- held[iz]
  dd <- designs
  dd[[M]] <- G[, !hz, drop = FALSE]
  oo <- offsets
  oo[[M]] <- off_g + drop(G[, hz, drop = FALSE] %*% b[iz][hz])
  res2 <- run_on(dd, oo, b[!held], ctl$max_iter - done)
  # (a hold that lowers the likelihood is no limit of it)
  if (res2$status == glm_status("invalid_start") || !(res2$loglik >= res$loglik))
    return(run_on(designs, offsets, res$coefficients, ctl$max_iter - done))
  b[!held] <- res2$coefficients
  ev <- evaluate(designs, offsets, b)
  ch <- tryCatch(chol(-ev$hessian), error = function(e) NULL)
  back <- !is.null(ch) &&
    any((drop(backsolve(ch, forwardsolve(t(ch), ev$gradient))) * dirn)[held] < -1)
  if (back) {
    done <- res2$iterations
    return(run_on(designs, offsets, b, max(1, ctl$max_iter - done)))
  }
  res2$coefficients <- b
  res2$loglik <- ev$loglik
  res2$gradient <- ev$gradient
  res2$hessian <- ev$hessian
  if (is.null(ch)) {
    # the information with the held coefficients singular to rounding:
    # the others keep the standard errors of the model with them held
    res2$held <- held
    res2$status <- glm_status("boundary")
    res2$boundary_message <- paste(
      "the zero model's maximum is on the boundary, pi tending to 0 or 1 for some rows:",
      "the coefficients that take it there are held far out and have no standard errors")
  }
  res2
}
