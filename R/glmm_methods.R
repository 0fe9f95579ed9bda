# What lme4's and glmmTMB's users ask of a mixed fit after it: simulate
# (new random effects by default, lme4's re.form = NA), the per-group
# coefficients of coef (lme4's "coef.mer"), sigma (glmmTMB's dispersion),
# predict with the fitted law's probabilities and with standard errors,
# lme4's data-frame layouts of ranef and VarCorr, refit with a new
# response and the parametric bootstrap.
#
# The standard errors of predict are glmmTMB's (TMB's sdreport, the
# generalised delta method of Kass and Steffey, 1989).  With phi = (beta,
# theta), u^(phi) the conditional modes and H = I + At W At^T (At = Lambdat
# Zt, W_i = -w_i d2l_i/deta_i0^2) the Hessian of f(u) = sum_i w_i l_i -
# |u|^2/2 at them, a prediction eta = x^T beta + z^T Lambda(theta)^T u^ has
#
#   Var = G V G^T + a^T H^-1 a,   a = Lambdat z,   G = d eta / d phi (total),
#
# V the covariance of phi from the Hessian of the Laplace objective.  By the
# implicit function theorem, H du^/dphi = d g / d phi for the gradient
# g(u, phi) = At (w * dl/deta0) - u:
#
#   d g / d beta_k  = -At diag(C_k) X_k,   C_k = -w d2l/deta0 deta_k,
#   d g / d theta_j = D_j Zt (w * dl/deta0) - At diag(C_0) Zt^T D_j^T u,
#
# D_j = dLambdat/dtheta_j (the entries of Lambdat that theta_j fills, 1).
# The second derivatives are central differences of the family's exact
# scores in eta0; H is factored once by CHOLMOD (Matrix::Cholesky).  A row
# meets one group of each term: a^T H^-1 a needs H^-1 on that group's block
# of each term (for the largest term, the fit's conditional covariance of
# b) and between the terms (the columns of H^-1 at the other terms' random
# effects, by solves with the factor), so that nothing of size q x q is
# formed.

#' Mixed fits after the fit: simulation, coefficients, standard errors of
#' predictions, refits and the parametric bootstrap
#'
#' Methods for the mixed fits of \code{\link{cmp_glm}} and
#' \code{\link{gpp_glm}} (class \code{"velmar_glmm"}, see
#' \code{\link{velmar_glmm}}) that answer as \pkg{lme4}'s and
#' \pkg{glmmTMB}'s do.
#'
#' \code{simulate} draws, by default, new random effects from their fitted
#' law \eqn{N(0, \Sigma)}{N(0, Sigma)} in each simulation and then the
#' responses from the law given them: \pkg{lme4}'s default
#' (\code{use.u = FALSE}, \code{re.form = NA}) and \pkg{glmmTMB}'s.
#' \code{re.form = NULL}, \code{~ .} or \code{use.u = TRUE} simulate
#' conditional on the modes of the random effects; a formula naming some
#' of the fit's terms keeps those at their modes and draws the others.
#'
#' \code{coef} gives \pkg{lme4}'s per-group coefficients: a list by
#' grouping factor of data frames, one row per level, the mean (or rate)
#' model's fixed effects plus the level's random effects (class
#' \code{"coef.mer"}, as \code{lme4::coef}; \pkg{glmmTMB} gives the same
#' numbers for its conditional model).  The fixed effects of every model are
#' \code{fixef()}; \code{vcov}, \code{summary}, \code{confint},
#' \code{predict}, \code{tidy}, \code{emmeans} and \code{lmtest::coeftest}
#' use them.
#'
#' \code{sigma} is \pkg{glmmTMB}'s dispersion: for the CMP law
#' \eqn{1/\nu}{1/nu} (as \pkg{glmmTMB}'s \code{compois} family; 1 at
#' \code{nu = 1}, as \code{glmer(family = poisson)}), for the compound law
#' \eqn{b(1 + a)}{b (1 + a)}, the \eqn{\phi}{phi} of
#' \eqn{\mathrm{Var}[Y] = \mu(1 + \phi)}{Var[Y] = mu (1 + phi)} of
#' \pkg{glmmTMB}'s \code{nbinom1} family, its closest, which it equals at
#' \eqn{a = 0}.  It is \code{NA} where that value differs between
#' observations (a dispersion model with covariates), as \pkg{glmmTMB}'s.
#'
#' \code{predict} gives the linear predictor, the mean or a parameter as
#' \code{\link{predict.velmar_glm}}, at the conditional modes of the random
#' effects of the terms \code{re.form} keeps (default all of them; new
#' levels in \code{newdata} at 0 with \code{allow.new.levels = TRUE}).
#' \code{type = "prob"} gives the fitted law's probabilities
#' \eqn{P(Y = k)}{P(Y = k)}, \eqn{k = 0, \ldots,} the largest count of the
#' fit, one row per observation.  \code{se.fit = TRUE} gives the standard
#' errors on the scale of the prediction, as for fixed fits and
#' \pkg{glmmTMB}: for \code{"link"} those of the linear predictor, for a
#' prediction that is exp() of one predictor (\code{"response"} of a mean
#' model without a zero part, the law's parameters) those of that
#' predictor times the prediction, by the delta method (\code{NA} for the
#' others, as the mean under \code{param = "rate"} or of a zero-modified
#' law); their parts:
#' with \code{re.form = NA}, from the covariance of the
#' fixed effects alone (\eqn{x^\top V_\beta x}{x' V x}); with random
#' effects, as \pkg{glmmTMB}'s (TMB's \code{sdreport}): the variance of
#' \eqn{x^\top\beta + z^\top\hat b}{x' beta + z' b^} is
#' \eqn{G V G^\top + a^\top H^{-1} a}{G V G' + a' H^-1 a}, with \eqn{V} the
#' covariance of the fixed coefficients and \eqn{\theta}{theta},
#' \eqn{G} the derivative of the prediction in them through the
#' conditional modes, and \eqn{a^\top H^{-1} a}{a' H^-1 a} the conditional
#' variance of \eqn{z^\top b}{z' b} given the data (the inverse of the
#' Hessian of the Laplace objective in the spherical random effects, at
#' the estimates): within a group's block of the term with the most random
#' effects, the conditional covariance of \code{ranef(condVar = TRUE)};
#' between terms and within the others, the columns of the inverse at
#' those other terms' random effects, by solves with the sparse Cholesky
#' factor of the Hessian, read at the rows' own entries.  Nothing of the
#' square of the number of random effects is formed; the cost grows with
#' the number of random effects outside the largest term.  The second derivatives in
#' the predictors are central differences of the law's exact scores (a
#' relative error near 1e-8).  With \code{nAGQ > 1}, \eqn{V} is that of the
#' quadrature and the rest is the Laplace approximation's.
#' With random-effect terms in the nu, shape or zero models as well, the
#' same variance is taken over every linear predictor the prediction depends
#' on: \eqn{H} is then the joint precision of all the models' random
#' effects (the curvature across the predictors included), \eqn{G} and
#' \eqn{a} sum the predictors' parts weighted by the derivative of the
#' prediction in each (for \code{"response"}, and for a parameter that is
#' not exp() of one predictor, central differences of the law's map from the
#' predictors), so that the mean of a zero-inflated law, say, takes the zero
#' model's predictor and its random effects too, as \pkg{glmmTMB}'s; the
#' conditional variance is \eqn{|L^{-1} P a|^2}{|L^-1 P a|^2} by sparse
#' solves with the factor of \eqn{H}.
#'
#' \code{as.data.frame} of \code{ranef()} and of \code{VarCorr()} give
#' \pkg{lme4}'s layouts: columns \code{grpvar}, \code{term}, \code{grp},
#' \code{condval}, \code{condsd} (the conditional standard deviations); and
#' \code{grp}, \code{var1}, \code{var2}, \code{vcov}, \code{sdcor} (the
#' variances, then the covariances, with standard deviations and
#' correlations; no residual row, as for \code{glmer}'s Poisson fits).
#'
#' \code{refit} (\pkg{lme4}'s generic) fits the same model to a new
#' response: a vector with one value per observation of the fit (or per row
#' of the data before \code{na.action}), or a one-column data frame such as
#' a column of \code{simulate()}.  It evaluates the fit's call again, with
#' the data of its \code{data} argument.  \code{lme4::bootMer} then works
#' on a mixed fit (serially: its \code{"snow"} workers would need the
#' package and the data themselves); \code{velmar_bootstrap} is the
#' parametric bootstrap with the refits on a \pkg{parallel} cluster:
#' \code{nsim} responses simulated with new random effects (seeded, in this
#' session), each refitted and \code{FUN} applied, on \code{cluster}
#' (\code{parallel::clusterApply}, the data sent with the fit; each worker
#' loads the package) or serially, with the same numbers either way.  Its
#' result has the components of \code{lme4::bootMer}'s, classes
#' \code{"bootMer"} and \code{"boot"}: \code{t0}, \code{t} (one row per
#' simulation, \code{NA} where a refit failed, counted in attribute
#' \code{"bootFail"} with a warning), \code{R}, \code{seed}, \code{mle},
#' \code{sim}, \code{statistic}, \code{data}, \code{call}.
#' \code{isLMM}, \code{isGLMM}, \code{isNLMM} answer \code{FALSE},
#' \code{TRUE}, \code{FALSE}.
#'
#' @param object,x a mixed fit (class \code{"velmar_glmm"}); for the
#'   \code{as.data.frame} methods, the result of \code{ranef()} or
#'   \code{VarCorr()}.
#' @param nsim,seed the number of simulations and the seed (as in
#'   \code{\link{simulate}}).
#' @param use.u for \code{simulate}: \code{TRUE} conditions on the modes
#'   (as \code{re.form = NULL}); give \code{use.u} or \code{re.form}, not
#'   both.
#' @param re.form \code{NULL} or \code{~ .} (every random effect at its
#'   conditional mode), \code{NA} or \code{~ 0} (none: the population level
#'   for \code{predict}, all drawn anew for \code{simulate}), or a formula
#'   naming some of the fit's random-effect terms, such as \code{~ (1 | g)}.
#'   Default \code{NULL} for \code{predict}, \code{NA} for \code{simulate}.
#' @param newdata optional new data for \code{predict}.
#' @param type \code{"link"}, \code{"response"}, \code{"prob"} or a
#'   parameter name, as for \code{\link{predict.velmar_glm}}.
#' @param allow.new.levels whether levels of a grouping factor absent from
#'   the fit are allowed in \code{newdata} (their random effects are then 0,
#'   with no conditional variance).
#' @param se.fit whether to add standard errors (not with \code{"prob"}).
#' @param newresp for \code{refit}: the new response.
#' @param fit a mixed fit, for \code{velmar_bootstrap}.
#' @param FUN for \code{velmar_bootstrap}: a function of a fit returning a
#'   numeric vector (such as \code{fixef}).
#' @param cluster \code{NULL} (serial) or a cluster of
#'   \code{parallel::makeCluster}.
#' @param row.names,optional unused (as in \code{as.data.frame}).
#' @param vcov.,df for \code{lmtest::coeftest}: a covariance of the fixed
#'   effects (or a function of the fit giving one; default \code{vcov()})
#'   and the degrees of freedom (default \code{Inf}: z tests).
#' @param ... unused (\code{simulate} accepts and ignores \pkg{lme4}'s
#'   \code{na.action}; \code{refit} its \code{control}).
#' @return \code{simulate}: a data frame with one column per simulation
#'   and attribute \code{"seed"}.  \code{coef}: a list of class
#'   \code{"coef.mer"}.  \code{sigma}: a number.  \code{predict}: a vector,
#'   a matrix for \code{"prob"}, or \code{list(fit, se.fit)}.
#'   \code{refit}: the new fit.  \code{velmar_bootstrap}: see Details.
#' @references Kass, R. E. and Steffey, D. (1989).  Approximate Bayesian
#'   inference in conditionally independent hierarchical models (parametric
#'   empirical Bayes models).  \emph{Journal of the American Statistical
#'   Association} 84, 717--726.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   m <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = lme4::grouseticks, nu = 1)
#'   head(coef(m)$BROOD)
#'   sigma(m)
#'   head(as.data.frame(lme4::ranef(m)))
#'   p <- predict(m, se.fit = TRUE)
#'   head(cbind(p$fit, p$se.fit))
#'   s <- simulate(m, nsim = 2, seed = 1)
#'   b <- velmar_bootstrap(m, lme4::fixef, nsim = 3, seed = 1)
#'   b$t
#' }
#' @name velmar_glmm_methods
NULL

#' @rdname velmar_glmm_methods
#' @export
simulate.velmar_glmm <- function(object, nsim = 1, seed = NULL, use.u = FALSE, re.form = NA, ...) {
  if (!missing(use.u) && !missing(re.form))
    stop("give 'use.u' or 're.form', not both", call. = FALSE)
  if (!is.logical(use.u) || length(use.u) != 1L || is.na(use.u))
    stop("'use.u' must be TRUE or FALSE", call. = FALSE)
  if (missing(re.form) && use.u) re.form <- NULL
  sel <- glmm_re_select(object, re.form)
  rng_state <- glm_simulation_seed(seed)
  n <- length(object$fitted.values)
  keep <- glmm_b_term(object) %in% which(sel)
  eta0 <- object$linear.predictors
  eta0 <- eta0 - glmm_re_eta_all(object)
  Lt <- glmm_lambdat(object)
  sims <- lapply(seq_len(nsim), function(i) {
    if (all(sel)) return(object$family$r(n, object$par))
    b <- as.vector(Matrix::crossprod(Lt, stats::rnorm(nrow(Lt))))
    b[keep] <- object$re_b[keep]
    eta <- eta0
    eta <- eta + glmm_zb_models(object, b)
    object$family$r(n, object$family$par(eta))
  })
  out <- as.data.frame(sims, col.names = paste0("sim_", seq_len(nsim)))
  rownames(out) <- names(object$fitted.values)
  attr(out, "seed") <- rng_state
  out
}

#' @rdname velmar_glmm_methods
#' @export
coef.velmar_glmm <- function(object, ...) {
  fef <- data.frame(rbind(glmm_fixed_mean(object)$beta), check.names = FALSE)
  ref <- glmm_mean_ranef(object, ranef.velmar_glmm(object, condVar = FALSE))
  miss <- setdiff(unlist(lapply(ref, colnames)), names(fef))
  if (length(miss))
    fef <- cbind(stats::setNames(data.frame(rbind(rep(0, length(miss)))), miss), fef)
  val <- lapply(unclass(ref), function(r) {
    v <- fef[rep.int(1L, nrow(r)), , drop = FALSE]
    row.names(v) <- row.names(r)
    for (nm in colnames(r)) v[[nm]] <- v[[nm]] + r[[nm]]
    v
  })
  class(val) <- "coef.mer"
  val
}

#' @rdname velmar_glmm_methods
#' @importFrom stats sigma
#' @export
sigma.velmar_glmm <- function(object, ...) {
  par <- object$par
  v <- if (inherits(object, "gpp_glm")) par$b * (1 + par$a) else 1 / par$nu
  if (!length(v) || !all(is.finite(v))) return(NA_real_)
  if (all(abs(v - v[1L]) <= 1e-12 * abs(v[1L]))) unname(v[1L]) else NA_real_
}

#' @rdname velmar_glmm_methods
#' @export
predict.velmar_glmm <- function(object, newdata = NULL, type = "link", re.form = NULL,
                                allow.new.levels = FALSE, se.fit = FALSE, ...) {
  types <- c("link", "response", "prob", names(object$family$types))
  type <- match.arg(type, types)
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
    stop("'se.fit' must be TRUE or FALSE", call. = FALSE)
  if (se.fit && type == "prob")
    stop("'se.fit' is not available for type = \"prob\"", call. = FALSE)
  sel <- glmm_re_select(object, re.form)
  K <- length(object$models)
  d <- NULL
  if (is.null(newdata)) {
    eta <- object$linear.predictors
    if (!all(sel)) {
      b <- object$re_b
      b[!(glmm_b_term(object) %in% which(sel))] <- 0
      eta <- eta - glmm_re_eta_all(object) + glmm_zb_models(object, b)
    }
  } else {
    d <- lapply(seq_len(K), function(k) glm_design_at(object, k, newdata, stats::na.pass))
    eta <- matrix(0, nrow(d[[1L]]$X), K, dimnames = list(rownames(d[[1L]]$X), names(object$models)))
    for (k in seq_len(K)) {
      bk <- object$coefficients[glm_model_index(object, k)]
      bk[is.na(bk)] <- 0
      eta[, k] <- drop(d[[k]]$X %*% bk) + d[[k]]$offset
    }
    if (any(sel)) eta <- eta + glmm_re_at_models(object, newdata, allow.new.levels, sel)
  }
  if (type == "prob") {
    par <- object$family$par(eta)
    k <- 0:max(object$y_fit)
    pr <- vapply(k, function(j) object$family$d(j, par), numeric(nrow(eta)))
    pr <- matrix(pr, nrow(eta), dimnames = list(rownames(eta), k))
    if (is.null(newdata)) pr <- stats::napredict(object$na.action, pr)
    return(pr)
  }
  if (type == "link") {
    fit <- eta[, 1L]
  } else {
    par <- object$family$par(eta)
    k <- if (type == "response") NA else object$family$types[[type]]
    fit <- if (type == "response") par$mean else if (!is.na(k)) exp(eta[, k]) else par[[type]]
  }
  fit <- as.vector(fit)
  names(fit) <- rownames(eta)
  fit_rows <- fit
  if (is.null(newdata)) fit <- stats::napredict(object$na.action, fit)
  if (!se.fit) return(fit)
  if (!is.null(object$reTrms$term_model)) {
    if (is.null(d)) d <- lapply(seq_len(K), function(k) glm_design_at(object, k, NULL, stats::na.pass))
    se <- glmm_se_components(object, d, newdata, sel, allow.new.levels,
                             glmm_pred_weights(object, eta, type, fit_rows))
    if (is.null(newdata)) se <- stats::napredict(object$na.action, se)
    names(se) <- names(fit)
    return(list(fit = fit, se.fit = se))
  }
  # the predictor whose exp() the prediction is, as for fixed fits
  resp <- if (is.null(object$family$response_link)) 1L else object$family$response_link
  k_se <- switch(type, link = 1L, response = resp, object$family$types[[type]])
  se <- rep(NA_real_, nrow(eta))
  if (!is.na(k_se)) {
    if (is.null(d)) d <- lapply(seq_len(K), function(k) glm_design_at(object, k, NULL, stats::na.pass))
    se <- if (k_se == 1L) glmm_se_mean(object, d, newdata, sel, allow.new.levels) else {
      i <- glm_model_index(object, k_se)
      keep <- !is.na(object$coefficients[i])
      Xk <- d[[k_se]]$X[, keep, drop = FALSE]
      Vk <- object$vcov[i[keep], i[keep], drop = FALSE]
      sqrt(rowSums((Xk %*% Vk) * Xk))
    }
    # on the scale of the prediction, exp() of that predictor: the delta
    # method, as glm's (and glmmTMB's) response-scale errors
    if (type != "link") se <- se * fit_rows
  }
  if (is.null(newdata)) se <- stats::napredict(object$na.action, se)
  names(se) <- names(fit)
  list(fit = fit, se.fit = se)
}

# Zt at newdata (q x rows) for the terms sel keeps: the entry of column c of
# term k at level j is at row Gp[k] + (j - 1) nc + c, as mkReTrms orders
# them; rows of new levels (allowed) have none.
glmm_zt_at <- function(object, newdata, allow.new.levels, sel) {
  rt <- object$reTrms
  n <- nrow(newdata)
  ii <- jj <- integer(0)
  xx <- numeric(0)
  for (k in which(sel)) {
    bar <- object$bars[[k]]
    g <- names(rt$cnms)[k]
    cn <- rt$cnms[[k]]
    nc <- length(cn)
    fac <- factor(eval(bar[[3L]], newdata, environment(object$formula)))
    lhs <- stats::as.formula(call("~", bar[[2L]]), env = environment(object$formula))
    X <- stats::model.matrix(lhs, stats::model.frame(lhs, newdata, na.action = stats::na.pass))
    X <- X[, cn, drop = FALSE]
    j <- match(as.character(fac), levels(rt$flist[[g]]))
    if (anyNA(j[!is.na(fac)]) && !allow.new.levels)
      stop(sprintf("new levels of '%s' in 'newdata': use allow.new.levels = TRUE to predict them at the population level",
                   g), call. = FALSE)
    ok <- which(!is.na(j))
    for (c in seq_len(nc)) {
      ii <- c(ii, rt$Gp[k] + (j[ok] - 1L) * nc + c)
      jj <- c(jj, ok)
      xx <- c(xx, X[ok, c])
    }
  }
  Matrix::sparseMatrix(i = ii, j = jj, x = xx, dims = c(nrow(rt$Zt), n))
}

# The second derivatives -w_i d2l_i/deta_i0 deta_ik at the fit (n x K), by
# central differences of the family's exact scores in eta_i0.
glmm_eta_curvature <- function(object) {
  eta <- object$linear.predictors
  h <- 1e-4 * pmax(1, abs(eta[, 1L]))
  up <- dn <- eta
  up[, 1L] <- eta[, 1L] + h
  dn[, 1L] <- eta[, 1L] - h
  su <- object$family$eta_scores(object$y_fit, up)$scores
  sd <- object$family$eta_scores(object$y_fit, dn)$scores
  -object$prior.weights * (su - sd) / (2 * h)
}

# Standard errors of the mean model's predictor (see the top of the file):
# G V G^T + a^T H^-1 a at the rows of d (the fit's or newdata's).
glmm_se_mean <- function(object, d, newdata, sel, allow.new.levels) {
  est <- !is.na(object$coefficients)
  P <- sum(est)
  T <- length(object$re_theta)
  V <- object$vcov_full
  Xm <- lapply(seq_along(d), function(k) {
    i <- glm_model_index(object, k)
    d[[k]]$X[, !is.na(object$coefficients[i]), drop = FALSE]
  })
  X1 <- Xm[[1L]]
  if (!any(sel)) {
    # the fixed part alone
    i <- glm_model_index(object, 1L)
    Vb <- object$vcov[i[est[i]], i[est[i]], drop = FALSE]
    return(sqrt(rowSums((X1 %*% Vb) * X1)))
  }
  if (is.null(V) || nrow(V) != P + T || anyNA(V)) return(rep(NA_real_, nrow(X1)))
  rt <- object$reTrms
  Lt <- glmm_lambdat(object)
  Zt <- rt$Zt
  At <- Lt %*% Zt
  q <- nrow(Zt)
  u <- object$re_u
  C <- glmm_eta_curvature(object)
  s0 <- object$prior.weights * object$family$eta_scores(object$y_fit, object$linear.predictors)$scores[, 1L]
  H <- Matrix::forceSymmetric(Matrix::tcrossprod(At %*% Matrix::Diagonal(x = C[, 1L]), At) +
                                Matrix::Diagonal(q))
  ch <- Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, super = FALSE)
  # d g / d phi, q x (P + T), beta model by model, then theta
  Xf <- lapply(seq_along(d), function(k) {
    i <- glm_model_index(object, k)
    Xk <- model.matrix.velmar_glm(object, model = k)
    Xk[, !is.na(object$coefficients[i]), drop = FALSE]
  })
  dg <- matrix(0, q, P + T)
  col <- 0L
  for (k in seq_along(Xf)) {
    nk <- ncol(Xf[[k]])
    if (nk) dg[, col + seq_len(nk)] <- -as.matrix(At %*% (C[, k] * Xf[[k]]))
    col <- col + nk
  }
  Dt <- lapply(seq_len(T), function(j) {
    D <- Lt
    D@x <- as.double(rt$Lind == j)
    D
  })
  zs <- as.vector(Zt %*% s0)
  for (j in seq_len(T)) {
    Dj <- Dt[[j]]
    dg[, P + j] <- as.vector(Dj %*% zs) -
      as.vector(At %*% (C[, 1L] * as.vector(Matrix::crossprod(Zt, Matrix::crossprod(Dj, u)))))
  }
  dudphi <- as.matrix(Matrix::solve(ch, dg, system = "A"))
  # the rows' z (terms kept) and a = Lambdat z
  keep_b <- glmm_b_term(object) %in% which(sel)
  Zr <- if (is.null(newdata)) Matrix::Diagonal(x = as.double(keep_b)) %*% Zt else
    glmm_zt_at(object, newdata, allow.new.levels, sel)
  Ar <- Lt %*% Zr
  G <- as.matrix(Matrix::crossprod(Ar, dudphi))
  G[, seq_len(ncol(X1))] <- G[, seq_len(ncol(X1))] + X1
  for (j in seq_len(T))
    G[, P + j] <- G[, P + j] + as.vector(Matrix::crossprod(Zr, Matrix::crossprod(Dt[[j]], u)))
  v_fix <- rowSums((G %*% V) * G)
  sqrt(v_fix + glmm_cond_quad(object, ch, Zr, Ar, sel))
}

# a_i^T H^-1 a_i for the columns a_i of Ar = Lambdat Zr.  Of the terms kept,
# the one with the most random effects (big) takes its within-group part
# from the fit's conditional covariance of b on each group's block (z^T
# Cov(b) z: a row meets one group of a term); the other terms' entries of
# H^-1, their cross terms with big included, come from the columns of H^-1
# at those terms' entries (solves with the factor, in blocks of columns),
# read only where a row has entries:
#   a_i^T H^-1 a_i = sum_{c, c' in C} a_ic H^-1_cc' a_ic'
#                    + 2 sum_{c in C, j in big} a_ic H^-1_cj a_ij + a_i,big^T H^-1_big a_i,big.
# Without the conditional covariance, |L^-1 P a_i|^2 by sparse solves.
glmm_cond_quad <- function(object, ch, Zr, Ar, sel) {
  m <- ncol(Ar)
  cv <- object$cond_var
  tb <- glmm_b_term(object)
  if (is.null(cv)) {
    v <- numeric(m)
    for (s in seq(1L, m, by = 256L)) {
      idx <- s:min(m, s + 255L)
      y <- Matrix::solve(ch, Matrix::solve(ch, Ar[, idx, drop = FALSE], system = "P"), system = "L")
      v[idx] <- Matrix::colSums(y^2)
    }
    return(v)
  }
  kept <- which(sel)
  big <- kept[which.max(tabulate(tb, length(sel))[kept])]
  on_big <- as.double(tb == big)
  Zb <- Matrix::Diagonal(x = on_big) %*% Zr
  v <- Matrix::colSums(Zb * (cv %*% Zb))
  C <- which(tb %in% setdiff(kept, big))
  if (!length(C)) return(as.vector(v))
  # the rows' entries: (entry, row, value) of Ar, and those in C
  Ar <- Matrix::drop0(Ar)
  all_e <- data.frame(e = Ar@i + 1L, row = rep.int(seq_len(m), diff(Ar@p)), x = Ar@x)
  c_e <- all_e[all_e$e %in% C, ]
  pairs <- merge(c_e, all_e, by = "row", suffixes = c("_c", ""))
  q <- nrow(Ar)
  for (s in seq(1L, length(C), by = 256L)) {
    cc <- C[s:min(length(C), s + 255L)]
    here <- pairs$e_c %in% cc
    if (!any(here)) next
    E <- Matrix::sparseMatrix(i = cc, j = seq_along(cc), x = 1, dims = c(q, length(cc)))
    X <- as.matrix(Matrix::solve(ch, E, system = "A"))
    p <- pairs[here, ]
    # a pair of an entry in C with one of big stands for both its orders
    contrib <- p$x_c * p$x * X[cbind(p$e, match(p$e_c, cc))] * ifelse(on_big[p$e] > 0, 2, 1)
    add <- rowsum(contrib, p$row)
    at <- as.integer(rownames(add))
    v[at] <- v[at] + add[, 1L]
  }
  as.vector(v)
}

#' @rdname velmar_glmm_methods
#' @export
as.data.frame.ranef.velmar_glmm <- function(x, row.names = NULL, optional = FALSE, ...) {
  parts <- lapply(names(x), function(nx) {
    xt <- x[[nx]]
    ss <- data.frame(values = unlist(xt, use.names = FALSE),
                     ind = factor(rep(colnames(xt), each = nrow(xt)), levels = colnames(xt)))
    ss$.nn <- rep.int(stats::reorder(factor(rownames(xt)), xt[[1L]], FUN = mean), ncol(xt))
    pv <- attr(xt, "postVar")
    if (!is.null(pv))
      ss$se <- unlist(lapply(seq_len(dim(pv)[1L]), function(i) sqrt(pv[i, i, ])))
    ss$id <- nx
    ss
  })
  xD <- do.call(rbind, parts)
  names(xD) <- c(values = "condval", ind = "term", .nn = "grp", se = "condsd",
                 id = "grpvar")[names(xD)]
  xD[intersect(c("grpvar", "term", "grp", "condval", "condsd"), names(xD))]
}

#' @rdname velmar_glmm_methods
#' @export
as.data.frame.VarCorr.velmar_glmm <- function(x, row.names = NULL, optional = FALSE, ...) {
  parts <- lapply(names(x), function(g) {
    v <- x[[g]]
    lt <- lower.tri(v)
    nm <- rownames(v)
    n <- nrow(v)
    data.frame(grp = g, var1 = nm[c(seq_len(n), col(v)[lt])],
               var2 = c(rep(NA_character_, n), nm[row(v)[lt]]),
               vcov = c(diag(v), v[lt]),
               sdcor = c(attr(v, "stddev"), attr(v, "correlation")[lt]),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

#' @rdname velmar_glmm_methods
#' @exportS3Method lme4::refit
refit.velmar_glmm <- function(object, newresp, ...) {
  if (missing(newresp) || is.null(newresp))
    stop("'newresp' must be the new response", call. = FALSE)
  if (is.list(newresp)) {
    if (length(newresp) != 1L)
      stop("'newresp' must be a vector or a one-column data frame", call. = FALSE)
    newresp <- newresp[[1L]]
  }
  y <- as.vector(newresp)
  if (!is.numeric(y)) stop("'newresp' must be numeric", call. = FALSE)
  rows <- names(object$fitted.values)
  na <- object$na.action
  if (!is.null(na) && length(y) == length(rows) + length(na)) y <- y[-na]
  if (length(y) != length(rows))
    stop(sprintf("'newresp' has %d values for %d observations", length(y), length(rows)),
         call. = FALSE)
  cl <- object$call
  env <- environment(object$formula)
  data <- if (!is.null(cl$data)) eval(cl$data, env)
  # the response on the data's rows (NA off the fit's, which the call's
  # subset and na.action drop again)
  rn <- if (is.null(data)) as.character(seq_along(eval(object$formula[[2L]], env))) else
    rownames(data)
  at <- match(rows, rn)
  if (anyNA(at))
    stop("the fit's rows cannot be found in its data: refit needs the data the fit was made from",
         call. = FALSE)
  full <- rep(NA_real_, length(rn))
  full[at] <- y
  e <- new.env(parent = env)
  assign(".velmar_refit_y", full, envir = e)
  f <- object$formula
  f[[2L]] <- as.name(".velmar_refit_y")
  environment(f) <- e
  cl$formula <- f
  if (!is.null(data)) cl$data <- data
  cl[[1L]] <- if (inherits(object, "gpp_glm")) gpp_glm else cmp_glm
  out <- eval(cl, e)
  out$call <- object$call
  out
}

#' @rdname velmar_glmm_methods
#' @exportS3Method lme4::isLMM
isLMM.velmar_glmm <- function(x, ...) FALSE

#' @rdname velmar_glmm_methods
#' @exportS3Method lme4::isGLMM
isGLMM.velmar_glmm <- function(x, ...) TRUE

#' @rdname velmar_glmm_methods
#' @exportS3Method lme4::isNLMM
isNLMM.velmar_glmm <- function(x, ...) FALSE

#' @rdname velmar_glmm_methods
#' @export
velmar_bootstrap <- function(fit, FUN, nsim = 100, seed = NULL, cluster = NULL) {
  if (!inherits(fit, "velmar_glmm"))
    stop("'fit' must be a mixed fit of cmp_glm or gpp_glm", call. = FALSE)
  FUN <- match.fun(FUN)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 || nsim != floor(nsim))
    stop("'nsim' must be a whole number >= 1", call. = FALSE)
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    stop("'cluster' must be NULL or a cluster of parallel::makeCluster", call. = FALSE)
  t0 <- FUN(fit)
  if (!is.numeric(t0)) stop("'FUN' must return a numeric vector", call. = FALSE)
  if (!is.null(seed)) set.seed(seed)
  ss <- simulate.velmar_glmm(fit, nsim = nsim)
  seed_state <- get(".Random.seed", envir = globalenv())
  # the data travel with the fit, so that a worker needs nothing else
  if (!is.null(fit$call$data)) fit$call$data <- eval(fit$call$data, environment(fit$formula))
  res <- if (is.null(cluster)) {
    lapply(ss, glmm_boot_one, fit = fit, stat = FUN, len = length(t0))
  } else {
    parallel::clusterApply(cluster, as.list(ss), glmm_boot_one, fit = fit, stat = FUN,
                           len = length(t0))
  }
  tt <- matrix(unlist(res), nsim, length(t0), byrow = TRUE, dimnames = list(NULL, names(t0)))
  fails <- sum(!stats::complete.cases(tt))
  if (fails) warning(sprintf("some bootstrap refits failed (%d/%d)", fails, nsim), call. = FALSE)
  structure(list(t0 = t0, t = tt, R = as.integer(nsim), data = stats::model.frame(fit),
                 seed = seed_state, statistic = FUN, sim = "parametric", call = match.call(),
                 ran.gen = "simulate(<velmar_glmm>, 1, *)",
                 mle = list(beta = fixef.velmar_glmm(fit), theta = fit$re_theta)),
            class = c("bootMer", "boot"), bootFail = fails)
}

# One bootstrap refit and its statistic (NA where the refit fails).  A
# function of the namespace: a cluster's worker that receives it loads the
# package to run it.
glmm_boot_one <- function(y, fit, stat, len) {
  r <- tryCatch(suppressWarnings(stat(refit.velmar_glmm(fit, y))), error = function(e) NULL)
  if (is.numeric(r) && length(r) == len) as.double(r) else rep(NA_real_, len)
}

#' @rdname velmar_glmm_methods
#' @exportS3Method lmtest::coeftest
coeftest.velmar_glmm <- function(x, vcov. = NULL, df = Inf, ...) {
  y <- list(coefficients = fixef.velmar_glmm(x), vcov = vcov.velmar_glmm(x))
  class(y) <- "velmar_glmm_coefs"
  if (is.function(vcov.)) vcov. <- vcov.(x, ...)
  if (is.null(vcov.)) vcov. <- y$vcov
  lmtest::coeftest.default(y, vcov. = vcov., df = df, ...)
}

# An observation-level random effect (a grouping factor with a level per
# observation) is told from the law's own dispersion by the curvature of
# the marginal likelihood alone: a warning where that leaves its variance
# poorly determined (the covariance of the estimates not finite, a
# standard error of its theta above theta, or a correlation above 0.95
# with another parameter).
glmm_check_obs_level <- function(obj) {
  rt <- obj$reTrms
  n <- length(obj$fitted.values)
  idx <- glmm_theta_index(rt)
  V <- obj$vcov_full
  P <- nrow(V) - length(obj$re_theta)
  for (k in seq_along(rt$cnms)) {
    g <- names(rt$cnms)[k]
    if (nlevels(rt$flist[[g]]) < n) next
    j <- P + idx[[k]][lower.tri(idx[[k]], diag = TRUE)]
    th <- abs(obj$re_theta[j - P])
    se <- sqrt(diag(V)[j])
    R <- suppressWarnings(stats::cov2cor(V))
    cr <- R[j, -j, drop = FALSE]
    if (anyNA(V) || any(!is.finite(se)) || any(se > th) || any(abs(cr) > 0.95))
      warning(sprintf("the grouping factor '%s' has as many levels as observations (%d): the curvature of the marginal likelihood leaves its variance poorly determined beside the law's own dispersion",
                      g, n), call. = FALSE)
  }
  invisible(obj)
}
