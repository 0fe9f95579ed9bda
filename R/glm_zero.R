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
    # ('.', the mean model's terms, is read in glm_setup_models)
    if ("." %in% all.vars(f)) return(FALSE)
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
  glm_check_data(data)
  held <- names(fixed)[!vapply(fixed, is.null, NA)]
  extra[held] <- list(~ 0)
  if (zero$kind) extra[[zero$name]] <- zero$formula
  extra <- glm_expand_dot(extra, formula, data)
  setup <- glm_setup(mf, formula, extra, data, contrasts, env, cluster, frame_vars,
                     check_threads(threads))
  for (nm in held) setup <- glm_hold_fixed(setup, match(nm, names(setup$models)), fixed[[nm]])
  zero <- glm_zero_drop(zero, setup$y, setup$weights,
                        if (zero$kind) setup$models[[zero$name]]$X_fit)
  list(setup = glm_zero_strip(setup, zero), zero = zero)
}

# The setup without the zero model (the last one), where glm_zero_drop has
# left it out.
glm_zero_strip <- function(setup, zero) {
  if (zero$kind == 0L && !is.null(setup$models[[zero$name]]))
    setup$models[[zero$name]] <- NULL
  setup
}

# A zero model on counts without zeros has its supremum at pi = 0.  Under
# zero inflation that is the count law itself: warned, and the model fitted
# without it.  Under a hurdle it is the zero-truncated count law, with
# P(0) = pi at its limit 0: zero$limit is set, and the fit is that limit
# (glm_hurdle_limit), where the zero model has an intercept to take there;
# without one (and over shards) the zero model is left out, warned.
glm_zero_drop <- function(zero, y, w, G = NULL) {
  if (zero$kind == 0L) return(zero)
  any_zero <- if (glm_is_ref(y)) glm_ref(y, "any_zero") else any(y[if (is.null(w)) TRUE else w > 0] == 0)
  if (!any_zero) {
    if (zero$kind == 2L && !glm_is_ref(y) && !is.null(G) && "(Intercept)" %in% colnames(G)) {
      zero$limit <- TRUE
      return(zero)
    }
    warning(sprintf("no count is 0: the '%s' model is left out and the model fitted without it",
                    zero$name), call. = FALSE)
    zero$kind <- 0L
  }
  zero
}

# The hurdle's fit at its limit pi = 0 on counts without a zero: the
# zero-truncated count law, fitted with the hurdle family and logit pi held
# at -Inf (the engine's forms are exact there: log(1 - pi) = 0).  run(designs,
# offsets, start, max_iter) is the fit routine, designs and offsets those of
# all models (the zero model's last), start the count models'
# coefficients.  The zero model's intercept is -Inf and its other
# coefficients 0, all held: no gradient, Hessian or standard errors
# (NA), and the status is the boundary, with its own words.
glm_hurdle_limit <- function(run, designs, offsets, start, ctl) {
  M <- length(designs)
  G <- designs[[M]]
  n <- nrow(G)
  dd <- designs
  dd[[M]] <- G[, 0L, drop = FALSE]
  oo <- offsets
  oo[[M]] <- rep(-Inf, n)
  res <- run(dd, oo, start, ctl$max_iter)
  if (res$status == glm_status("invalid_start")) return(res)
  p <- length(res$coefficients)
  pg <- ncol(G)
  bz <- numeric(pg)
  bz[colnames(G) == "(Intercept)"] <- -Inf
  P <- p + pg
  hess <- matrix(NA_real_, P, P)
  hess[seq_len(p), seq_len(p)] <- res$hessian
  res$coefficients <- c(res$coefficients, bz)
  res$gradient <- c(res$gradient, rep(NA_real_, pg))
  res$hessian <- hess
  res$held <- seq_len(P) > p
  if (res$status == glm_status("converged")) {
    res$status <- glm_status("boundary")
    res$message <- "boundary"
    res$boundary_message <- paste(
      "no count is 0: the hurdle's maximum is at its limit P(0) = pi = 0, the zero-truncated",
      "count law (the zero model's intercept -Inf, its coefficients without standard errors)")
  }
  res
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
  fam$boundary_which <- function(eta, se) {
    e <- as.double(eta[, K + 1L])
    se_z <- se[startsWith(names(se), prefix)]
    far <- any(!is.na(se_z) & se_z > 100)
    c(if (is.function(base$boundary_which))
        base$boundary_which(base_eta(eta), se[!startsWith(names(se), prefix)]),
      if (all(e < -15)) "pi tending to 0" else if (all(e > 15)) "pi tending to 1" else
        if (far) sprintf("pi tending to %s for some rows",
                         if (all(e[abs(e) > 15] < 0)) "0" else if (all(e[abs(e) > 15] > 0)) "1" else "0 or 1"),
      if (kind == 2L && any(eta[, 1L] < log(1e-8))) "the count law's mean tending to 0")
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
    ch <- glm_try(chol(info))
    # (where the information is not definite, flat to rounding along the
    # way out, the fitter's Levenberg shift: tau I added, tau grown tenfold)
    tau <- 1e-8 * max(abs(diag(info)), 1)
    while (is.null(ch) && all(is.finite(info)) && tau < 1e8) {
      ch <- glm_try(chol(info + diag(tau, nrow(info))))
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
  ch <- glm_try(chol(-ev$hessian))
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

# The supremum of a zero-inflated likelihood beyond a fit's point, along the
# zero model's directions of recession.  Moving the zero coefficients by
# c d, c -> Inf, takes pi to 1 on the rows with G_i d > 0, to 0 on those
# with G_i d < 0 and leaves the others; where every row of a positive
# count has G_i d <= 0 the limit is finite, and the log-likelihood there
# exceeds the fit's by
#   gain(d) = sum_{G_i d > 0} -w_i l_i + sum_{G_i d < 0} w_i (lc_i - l_i),
# l_i the fit's log-likelihood of row i and lc_i the count law's alone
# (pi = 0).  A fit whose gain(d) is positive for some such d is no
# supremum, whatever its gradient says: the likelihood is not concave in the
# zero model (log(f0 + (1 - f0) pi) is convex in logit pi far below 0), and
# Newton's method from one start ends on one face, the rows of one
# hyperplane of the zero model's design at pi = 0 or 1, where another face
# may be higher.  Candidates d: for each distinct zero row of G (at most
# 500 of them, fewer over many rows, the farthest from the positive rows
# first), the residual of the
# non-negative least squares of G_i on the rows of positive counts, which is
# such a direction wherever G_i lies outside their cone (Farkas: G_i d > 0,
# G_j d <= 0 for every positive row j, the optimality conditions of the
# least squares).  Returns the best list(d, gain), or NULL where none gains
# more than tol.
glm_zero_recession <- function(y, w, G, l_fit, l_count, tol = 1e-6) {
  live <- if (is.null(w)) rep(TRUE, length(y)) else w > 0
  pw <- if (is.null(w)) rep(1, length(y)) else w
  pos <- live & y > 0
  zer <- which(live & y == 0)
  if (!length(zer) || !any(pos) || ncol(G) == 0L) return(NULL)
  A <- t(G[pos, , drop = FALSE])
  # (the distinct zero rows, at most 500: those farthest from the positive
  # rows' mean in their standard deviations, where a cone's edge is)
  cand <- zer[!duplicated(G[zer, , drop = FALSE])]
  # (each least squares is some p passes over the positive rows)
  n_cand <- max(20L, min(500L, floor(5e7 / (ncol(A) * nrow(A)))))
  if (length(cand) > n_cand) {
    m <- rowMeans(A)
    sdv <- sqrt(pmax(rowMeans((A - m)^2), 1e-300))
    far <- colSums(((t(G[cand, , drop = FALSE]) - m) / sdv)^2)
    cand <- cand[order(far, decreasing = TRUE)][seq_len(n_cand)]
  }
  best <- NULL
  for (i in cand) {
    d <- glm_nnls_residual(A, G[i, ])
    if (is.null(d)) next
    e <- drop(G %*% d)
    cut <- 1e-9 * max(abs(e), abs(G[i, ]) * sqrt(sum(d^2)))
    up <- live & e > cut
    down <- live & e < -cut
    # (a positive row above the hyperplane: no limit of this direction)
    if (!any(up) || any(up & pos)) next
    gain <- sum(-pw[up] * l_fit[up]) + sum(pw[down] * (l_count[down] - l_fit[down]))
    if (is.finite(gain) && gain > tol && (is.null(best) || gain > best$gain))
      best <- list(d = d, gain = gain, step = 30 / min(e[up]))
  }
  best
}

# The residual b - A x of the non-negative least squares min |b - A x|,
# x >= 0 (Lawson and Hanson's active set method), or NULL where b is in
# the cone of A's columns (to rounding).
glm_nnls_residual <- function(A, b, max_iter = 3L * nrow(A) + 10L) {
  n <- ncol(A)
  x <- numeric(n)
  act <- logical(n)
  scale <- max(abs(b), 1)
  r <- b
  wv <- drop(crossprod(A, r))
  for (it in seq_len(max_iter)) {
    if (!any(!act & wv > 1e-10 * scale * max(abs(A)))) break
    act[which.max(ifelse(act, -Inf, wv))] <- TRUE
    repeat {
      z <- numeric(n)
      cf <- qr.coef(qr(A[, act, drop = FALSE]), b)
      cf[is.na(cf)] <- 0
      z[act] <- cf
      if (all(z[act] > 0)) break
      q <- act & z <= 0
      alpha <- min(x[q] / (x[q] - z[q]))
      x <- x + alpha * (z - x)
      act <- act & x > 0
      x[!act] <- 0
    }
    x <- z
    r <- b - drop(A %*% x)
    wv <- drop(crossprod(A, r))
  }
  if (sqrt(sum(r^2)) <= 1e-8 * scale) NULL else r
}

# The zero-inflated fit res carried on beyond each direction of recession
# that gains (glm_zero_recession), at most three times: from its point with
# the zero coefficients moved by step d (the rows cut off at logit pi 30),
# the better fit kept.  run(start, max_iter) is the fit routine of all
# models; l_fit(b) and l_count(b) the rows' log-likelihoods of the
# zero-inflated and of the count law at coefficients b (the count models'
# first); used the Newton steps spent so far, which control$maxit bounds.
# Returns list(res, used).
glm_zero_beyond <- function(res, run, l_fit, l_count, y, w, G, ctl, used) {
  pg <- ncol(G)
  for (round in 1:3) {
    if (res$status == glm_status("invalid_start") || used >= ctl$max_iter || pg == 0L) break
    b <- res$coefficients
    if (!all(is.finite(b))) break
    iz <- length(b) - pg + seq_len(pg)
    rec <- glm_zero_recession(y, w, G, l_fit(b), l_count(b))
    if (is.null(rec)) break
    st <- b
    st[iz] <- st[iz] + rec$step * rec$d
    nxt <- run(st, ctl$max_iter - used)
    used <- used + nxt$iterations
    if (nxt$status == glm_status("invalid_start") ||
        !(nxt$loglik > res$loglik + 1e-9 * max(1, abs(res$loglik)))) break
    res <- nxt
  }
  res$iterations <- as.integer(used)
  list(res = res, used = used)
}
