# Influence measures of the regression fits (class velmar_glm): leverages,
# leave-one-out coefficient changes, standardized and studentized residuals
# and Cook's distances, as influence.glm gives them for a glm.
#
# Two constructions, by the fit:
#  - A Conway-Maxwell-Poisson fit with nu held and no zero model is a
#    generalized linear model: with nu fixed the law is an exponential family
#    in log lambda, the mean model log mu = X beta has the working weights
#    w mu^2 / Var[Y] (weights(fit, "working")) and glm's quantities follow
#    from the weighted design sqrt(W) X, as lm.influence computes them on
#    glm's IRLS weights (its coefficient changes from the deviance
#    residuals, as glm's).
#  - Every other fit (nu free, the compound law's shape and scale, zero
#    models; a single predictor of the compound law too, whose law is not an
#    exponential family) has its log-likelihood sum_i w_i l_i(eta_i) in the
#    K linear predictors eta_i = X_i beta of row i (X_i: K x p, the rows of
#    the K designs, block-diagonal).  With the observed information
#    I = -d2l/dbeta dbeta' (the fit's Hessian) and per row
#    W_i = -w_i d2l_i/deta deta' (K x K) and g_i = w_i dl_i/deta, the
#    generalized hat matrix W^(1/2) X I^-1 X' W^(1/2) has the K x K diagonal
#    blocks W_i^(1/2) A_i W_i^(1/2), A_i = X_i I^-1 X_i', and the leverage of
#    row i is its trace, h_i = tr(W_i A_i): the sum over rows is the number
#    of coefficients, and at K = 1 it is lm's hat value on the weights W_i.
#    The coefficient change of deleting row i is the Newton step of the
#    likelihood without it from the fit, (I - X_i' W_i X_i)^-1 X_i' g_i =
#    I^-1 X_i' (I_K - W_i A_i)^-1 g_i (Woodbury's identity), lm's
#    I^-1 x_i g_i / (1 - h_i) at K = 1, and Cook's distance is
#    dfbeta_i' I dfbeta_i / p, glm's (r_P / (1 - h))^2 h / p at K = 1.

#' Influence measures of a regression fit
#'
#' Leverages, leave-one-out changes of the coefficients, standardized and
#' studentized residuals and Cook's distances of a fit of
#' \code{\link{cmp_glm}} or \code{\link{gpp_glm}}, the methods
#' \code{\link{influence.measures}} documents for \code{glm}.
#'
#' \strong{One linear predictor, a generalized linear model.}  A
#' Conway-Maxwell-Poisson fit with \eqn{\nu}{nu} held (\code{nu = 1}, the
#' Poisson regression, or any other number) and no zero model is a
#' generalized linear model: with \eqn{\nu}{nu} fixed the law is an
#' exponential family in \eqn{\log\lambda}{log lambda}, and the mean model
#' has the working weights \eqn{W_i = w_i \mu_i^2 / Var[Y_i]}{W_i = w_i mu_i^2
#' / Var[Y_i]} (\code{weights(fit, "working")}).  The measures are then
#' \code{glm}'s, from the hat matrix of \eqn{W^{1/2} X}{W^(1/2) X} as
#' \code{\link{lm.influence}} computes them on glm's IRLS weights:
#' \code{hatvalues} its diagonal; \code{dfbeta} (\code{influence()$coefficients})
#' \eqn{(X'WX)^{-1} x_i W_i^{1/2} r_{D,i} / (1 - h_i)}{(X'WX)^-1 x_i W_i^(1/2)
#' r_D,i / (1 - h_i)} with the deviance residual \eqn{r_D}{r_D}, as glm's; \code{sigma}
#' the leave-one-out root mean square of the deviance residuals; \code{dfbetas}
#' \code{dfbeta} divided by \code{sigma} and the square roots of the diagonal
#' of \eqn{(X'WX)^{-1}}{(X'WX)^-1}; \code{cooks.distance}
#' \eqn{(r_{P,i} / (1 - h_i))^2 h_i / p}{(r_P,i / (1 - h_i))^2 h_i / p} with the
#' Pearson residual \eqn{r_P = w^{1/2} (y - \mu) / Var[Y]^{1/2}}{r_P = w^(1/2)
#' (y - mu) / sd(Y)}, dispersion 1 as for the Poisson family.  At
#' \eqn{\nu = 1}{nu = 1} they are those of \code{glm(family = poisson)}.
#'
#' \strong{Several linear predictors, or a law that is no exponential family.}
#' For every other fit (\eqn{\nu}{nu} free, the compound law's shape and scale
#' models or a compound fit with both held, zero-inflation and hurdle models)
#' the log-likelihood is \eqn{\sum_i w_i l_i(\eta_i)}{sum_i w_i l_i(eta_i)} in
#' the \eqn{K} linear predictors \eqn{\eta_i = X_i \beta}{eta_i = X_i beta} of
#' row \eqn{i} (\eqn{X_i}: the \eqn{K \times p}{K x p} block-diagonal rows of the
#' designs).  With the exact observed information \eqn{I} of the fit
#' (\code{solve(vcov(fit))}), the row's information in its predictors
#' \eqn{W_i = -w_i \partial^2 l_i / \partial\eta\partial\eta'}{W_i = -w_i d2l_i /
#' deta deta'} and its score \eqn{g_i = w_i \partial l_i / \partial\eta}{g_i = w_i
#' dl_i / deta}, the leverage is the generalized leverage
#' \deqn{h_i = \mathrm{tr}(W_i A_i), \quad A_i = X_i I^{-1} X_i',}{h_i = tr(W_i A_i), A_i = X_i I^-1 X_i',}
#' the trace of the row's \eqn{K \times K}{K x K} diagonal block of the hat
#' matrix \eqn{W^{1/2} X I^{-1} X' W^{1/2}}{W^(1/2) X I^-1 X' W^(1/2)} of the
#' Newton step (the hat values add up to the number of coefficients; at
#' \eqn{K = 1}, lm's on the weights \eqn{W_i}).  This is the leverage of the
#' observed information, not the generalized leverage
#' \eqn{\partial\hat y / \partial y}{d yhat / dy} of Wei, Hu and Fung (1998),
#' which needs a derivative in the counts.  \code{dfbeta} is the one-step
#' change of the coefficients when row \eqn{i} is left out, the Newton step
#' from the fit for the likelihood without it:
#' \deqn{\hat\beta - \hat\beta_{(i)} \approx (I - X_i'W_iX_i)^{-1} X_i' g_i = I^{-1} X_i' (I_K - W_i A_i)^{-1} g_i,}{beta - beta_(i) ~ (I - X_i' W_i X_i)^-1 X_i' g_i = I^-1 X_i' (I_K - W_i A_i)^-1 g_i,}
#' which is \eqn{I^{-1} x_i g_i / (1 - h_i)}{I^-1 x_i g_i / (1 - h_i)}, lm's, at
#' \eqn{K = 1} (under a strongly curved likelihood, as that of \eqn{\log\nu}{log nu}
#' far from 1, this step can overshoot the refit without row \eqn{i} for rows of
#' high leverage); \code{cooks.distance} is \eqn{\mathrm{dfbeta}_i' I\,
#' \mathrm{dfbeta}_i / p}{dfbeta_i' I dfbeta_i / p}, which is glm's formula at
#' \eqn{K = 1}.  \code{sigma} and \code{dfbetas} are as above, with the
#' standard errors of \code{vcov}.  Where \eqn{W_i}{W_i} is not positive
#' semidefinite (the observed information of one row can be indefinite) a
#' leverage can be negative or above 1.
#'
#' For both: \code{rstandard} is the deviance (or Pearson) residual divided by
#' \eqn{\sqrt{1 - h_i}}{sqrt(1 - h_i)}, dispersion 1; \code{rstudent} is glm's
#' approximation for the Poisson family,
#' \eqn{\mathrm{sign}(r_D) \sqrt{r_D^2 + h r_P^2 / (1 - h)}}{sign(r_D) sqrt(r_D^2
#' + h r_P^2 / (1 - h))}.  Only estimated coefficients count: aliased ones and
#' those held on the boundary of the parameter space (the compound law's shape
#' at \eqn{a = 0}, with no standard error) are left out, and a model held at a
#' value has no coefficients.  As for \code{glm}, observations of weight zero
#' are left out, and those that \code{na.exclude} drops are padded (hat value
#' and coefficient changes 0).  Fits over shards and mixed models have no
#' influence measures.
#'
#' @param model a fit of \code{\link{cmp_glm}} or \code{\link{gpp_glm}}.
#' @param infl the result of \code{influence(model)}.
#' @param do.coef whether \code{influence} computes the coefficient changes.
#' @param type for \code{rstandard}: \code{"deviance"} or \code{"pearson"}.
#' @param ... unused.
#' @return \code{influence}: a list with \code{hat}, \code{coefficients} (the
#'   matrix of \code{dfbeta}), \code{sigma}, \code{dev.res} and
#'   \code{pear.res}, as \code{\link{influence.glm}} gives; the others a
#'   vector per observation (\code{dfbeta}, \code{dfbetas}: a matrix, one
#'   column per estimated coefficient).
#' @references Wei, B.-C., Hu, Y.-Q. and Fung, W.-K. (1998). Generalized
#'   leverage and its applications. \emph{Scandinavian Journal of
#'   Statistics} 25, 25--37.
#' @seealso \code{\link{velmar_glm_methods}}; \code{sandwich::vcovHC}, whose
#'   types HC2 to HC5 use these hat values.
#' @examples
#' quine <- MASS::quine
#' fit <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine, nu = 1)
#' po <- glm(Days ~ Eth + Sex + Age + Lrn, family = poisson, data = quine)
#' all.equal(hatvalues(fit), hatvalues(po))
#' free <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine)
#' sum(hatvalues(free))   # the number of coefficients
#' head(cooks.distance(free))
#' @name velmar_glm_influence
NULL

# The estimated coefficients of a fit: positions within coef(), and per
# linear predictor the columns of its non-aliased design that are estimated.
glm_free_coefs <- function(object) {
  est <- !is.na(object$coefficients)
  se_ok <- !is.na(diag(object$vcov))
  cols <- lapply(seq_along(object$models), function(k) {
    i <- glm_model_index(object, k)
    (se_ok[i])[est[i]]
  })
  list(index = which(est & se_ok), cols = cols)
}

# Whether a fit is the generalized linear model of one predictor: the
# Conway-Maxwell-Poisson law with nu held and no zero model.
glm_is_glm_case <- function(object) {
  fam <- object$family
  fam$name == "Conway-Maxwell-Poisson" && is.null(fam$zero) &&
    all(vapply(object$models[-1L], function(m) !is.null(m$fixed), NA))
}

glm_influence_check <- function(model, what) {
  if (inherits(model, "velmar_glmm"))
    stop(sprintf("%s of a mixed model are not available: its observations are not independent given the fixed effects",
                 what), call. = FALSE)
  if (inherits(model, "velmar_glm_shards")) glm_shards_unavailable(sprintf("no %s", what))
}

# Per row (all rows of the fit, zero weights included): hat values, leverage
# based coefficient changes, residuals and the matrices for dfbetas, in the
# construction of the fit (see the head of this file).  With coef = FALSE
# no coefficient changes.
glm_influence_rows <- function(object, coef = TRUE) {
  glm_influence_check(object, "influence measures")
  w <- object$prior.weights
  fr <- glm_free_coefs(object)
  p <- length(fr$index)
  n <- length(object$y_fit)
  mu <- object$par$mean
  pear <- sqrt(w) * (object$y_fit - mu) / sqrt(object$par$var)
  pear[w == 0] <- 0
  dev <- glm_residuals_extra(object, "deviance")
  designs <- lapply(seq_along(object$models), function(k)
    if (any(fr$cols[[k]])) glm_fit_design(object, k)[, fr$cols[[k]], drop = FALSE] else NULL)
  used <- which(!vapply(designs, is.null, NA))
  nm <- names(object$coefficients)[fr$index]
  out <- list(pear = pear, dev = dev, p = p, glm = glm_is_glm_case(object))
  if (p == 0L) {
    out$hat <- numeric(n)
    out$xxi <- matrix(0, 0, 0)
    out$dfbeta <- matrix(0, n, 0)
    out$cook <- numeric(n)
    return(out)
  }
  if (out$glm) {
    X <- designs[[1L]]
    W <- weights.velmar_glm(object, "working")
    W <- if (is.null(object$na.action)) W else W[!is.na(W)]
    qx <- qr(sqrt(W) * X)
    Q <- qr.Q(qx)
    R <- qr.R(qx)
    piv <- qx$pivot
    hat <- rowSums(Q^2)
    hat[w == 0] <- 0
    hat[hat > 1 - 10 * .Machine$double.eps] <- 1
    out$hat <- hat
    Rinv <- backsolve(R, diag(ncol(X)))
    xxi <- matrix(0, p, p)
    xxi[piv, piv] <- tcrossprod(Rinv)
    out$xxi <- xxi
    if (coef) {
      e <- dev
      ok <- w != 0
      e[abs(e) < 100 * .Machine$double.eps * stats::median(abs(e[ok]))] <- 0
      invRQtt <- matrix(0, n, p)
      invRQtt[, piv] <- Q %*% t(Rinv)
      out$dfbeta <- invRQtt * ifelse(hat == 1, 0, e / (1 - hat))
      out$dev_cut <- e
    }
    out$cook <- (pear / (1 - hat))^2 * hat / p
    return(out)
  }
  K <- length(used)
  sc <- object$family$eta_scores(object$y_fit, object$linear.predictors)
  Kall <- ncol(object$linear.predictors)
  g <- sc$scores[, used, drop = FALSE] * w
  Hk <- function(k, l) -w * sc$hessians[, (used[k] - 1L) * Kall + used[l]]
  ok <- w != 0
  if (anyNA(g[ok, ]) || is.null(sc$hessians))
    stop("the scores of this fit are not defined (a parameter on the boundary of its space)",
         call. = FALSE)
  g[!ok, ] <- 0
  V <- object$vcov[fr$index, fr$index, drop = FALSE]
  info <- -object$hessian[!is.na(diag(object$vcov))[!is.na(object$coefficients)],
                          !is.na(diag(object$vcov))[!is.na(object$coefficients)], drop = FALSE]
  # the coefficients of predictor k within the estimated ones
  ends <- cumsum(vapply(designs[used], ncol, 1L))
  blk <- lapply(seq_len(K), function(k) (ends[k] - ncol(designs[[used[k]]])) + seq_len(ncol(designs[[used[k]]])))
  XV <- lapply(seq_len(K), function(k) designs[[used[k]]] %*% V[blk[[k]], , drop = FALSE])
  A <- array(0, c(n, K, K))
  for (k in seq_len(K)) for (l in seq_len(K))
    A[, k, l] <- rowSums(XV[[k]][, blk[[l]], drop = FALSE] * designs[[used[l]]])
  Wm <- array(0, c(n, K, K))
  for (k in seq_len(K)) for (l in seq_len(K)) {
    v <- Hk(k, l)
    v[!ok] <- 0
    Wm[, k, l] <- v
  }
  # W_i A_i per row
  WA <- array(0, c(n, K, K))
  for (k in seq_len(K)) for (l in seq_len(K)) {
    s <- 0
    for (m in seq_len(K)) s <- s + Wm[, k, m] * A[, m, l]
    WA[, k, l] <- s
  }
  hat <- 0
  for (k in seq_len(K)) hat <- hat + WA[, k, k]
  out$hat <- hat
  out$xxi <- V
  # u_i = (I_K - W_i A_i)^-1 g_i, then dfbeta_i = I^-1 X_i' u_i
  u <- matrix(0, n, K)
  if (K == 1L) {
    u[, 1L] <- ifelse(WA[, 1L, 1L] == 1, 0, g[, 1L] / (1 - WA[, 1L, 1L]))
  } else {
    for (i in which(ok)) {
      M <- diag(K) - matrix(WA[i, , ], K, K)
      ui <- glm_try(solve(M, g[i, ]), rep(0, K))
      u[i, ] <- ui
    }
  }
  db <- 0
  for (k in seq_len(K)) db <- db + u[, k] * XV[[k]]
  if (!is.matrix(db)) db <- matrix(db, n, p)
  out$dfbeta <- db
  out$cook <- rowSums((db %*% info) * db) / p
  out
}

# What glm's influence() gives, from the rows (weight zero left out, rows
# that na.exclude drops padded as lm.influence pads them).
glm_influence_list <- function(object, do.coef = TRUE) {
  r <- glm_influence_rows(object, coef = TRUE)
  w <- object$prior.weights
  ok <- w != 0
  rn <- names(object$fitted.values)
  nm <- names(object$coefficients)[glm_free_coefs(object)$index]
  dev <- r$dev[ok]
  e <- if (is.null(r$dev_cut)) dev else r$dev_cut[ok]
  h <- r$hat[ok]
  n <- sum(ok)
  # lm.influence's leave-one-out sigma of the deviance residuals
  sigma <- sqrt((sum(e^2) - ifelse(h < 1, e^2 / (1 - h), 0)) / (n - r$p - 1))
  names(h) <- names(sigma) <- names(dev) <- rn[ok]
  pear <- r$pear[ok]
  names(pear) <- rn[ok]
  db <- r$dfbeta[ok, , drop = FALSE]
  dimnames(db) <- list(rn[ok], nm)
  na <- object$na.action
  pad <- function(x, fill) {
    x <- stats::naresid(na, x)
    x[is.na(x)] <- fill
    x
  }
  res <- list(hat = pad(h, 0), coefficients = if (do.coef) pad(db, 0),
              sigma = pad(sigma, sqrt(sum(dev^2) / (n - r$p))),
              dev.res = stats::naresid(na, dev), pear.res = stats::naresid(na, pear))
  if (!do.coef) res$coefficients <- NULL
  attr(res, "cook") <- stats::naresid(na, stats::setNames(r$cook[ok], rn[ok]))
  attr(res, "xxi") <- r$xxi
  res
}

#' @rdname velmar_glm_influence
#' @importFrom stats influence
#' @export
influence.velmar_glm <- function(model, do.coef = TRUE, ...) {
  res <- glm_influence_list(model, do.coef)
  attr(res, "cook") <- NULL
  attr(res, "xxi") <- NULL
  res
}

#' @rdname velmar_glm_influence
#' @importFrom stats hatvalues
#' @export
hatvalues.velmar_glm <- function(model, ...) glm_influence_list(model, FALSE)$hat

#' @rdname velmar_glm_influence
#' @importFrom stats rstandard
#' @export
rstandard.velmar_glm <- function(model, infl = influence(model, do.coef = FALSE),
                                 type = c("deviance", "pearson"), ...) {
  type <- match.arg(type)
  res <- switch(type, pearson = infl$pear.res, infl$dev.res)
  res <- res / sqrt(1 - infl$hat)
  res[is.infinite(res)] <- NaN
  res
}

#' @rdname velmar_glm_influence
#' @importFrom stats rstudent
#' @export
rstudent.velmar_glm <- function(model, infl = influence(model, do.coef = FALSE), ...) {
  r <- infl$dev.res
  r <- sign(r) * sqrt(r^2 + (infl$hat * infl$pear.res^2) / (1 - infl$hat))
  r[is.infinite(r)] <- NaN
  r
}

#' @rdname velmar_glm_influence
#' @importFrom stats cooks.distance
#' @export
cooks.distance.velmar_glm <- function(model, ...) {
  res <- attr(glm_influence_list(model, FALSE), "cook")
  res[is.infinite(res)] <- NaN
  res
}

#' @rdname velmar_glm_influence
#' @importFrom stats dfbeta
#' @export
dfbeta.velmar_glm <- function(model, infl = influence(model, do.coef = TRUE), ...)
  infl$coefficients

#' @rdname velmar_glm_influence
#' @importFrom stats dfbetas
#' @export
dfbetas.velmar_glm <- function(model, infl = NULL, ...) {
  full <- glm_influence_list(model, TRUE)
  if (is.null(infl)) infl <- full
  infl$coefficients / outer(infl$sigma, sqrt(diag(attr(full, "xxi"))))
}

# The hat values of every row of a fit, 0 at weight zero (vcovHC).
glm_hat_all <- function(object) glm_influence_rows(object, coef = FALSE)$hat

# The meat of vcovHC of a fit with score contributions ef (n x p, its rows'
# sums over the linear predictors): sum_i omega_i s_i s_i' / n with
# sandwich::meatHC's weights of type (or the caller's omega: numbers, or a
# function of the residuals, hat values and df).  For one linear
# predictor, ef = X * r with r_i the row's score in it, and omega_i is that
# of sandwich for the residual r_i, so that sqrt(omega) X is meatHC's; for
# several, the weights are those of unit residuals, in the generalized
# leverages.
glm_meat_hc <- function(x, ef, type, omega, df) {
  n <- nrow(ef)
  fr <- glm_free_coefs(x)
  single <- sum(vapply(fr$cols, any, NA)) == 1L
  hat_types <- c("HC2", "HC3", "HC4", "HC4m", "HC5")
  needs_hat <- is.function(omega) || (is.null(omega) && type %in% hat_types)
  diaghat <- if (needs_hat) glm_hat_all(x) else NULL
  if (needs_hat && is.null(omega)) {
    id <- which(diaghat > 1 - sqrt(.Machine$double.eps))
    if (length(id)) {
      id <- names(x$fitted.values)[id]
      if (length(id) > 10L) id <- c(id[1:10], "...")
      warning(sprintf("%s covariances become numerically unstable if hat values are close to 1 as for observations %s",
                      type, paste(id, collapse = ", ")), call. = FALSE)
    }
  }
  # the row's score in its single linear predictor (0 where the row has
  # none), else unit residuals
  res <- rep(1, n)
  k <- NA_integer_
  if (single) {
    k <- which(vapply(fr$cols, any, NA))
    s <- glm_eta_scores(x)[, k]
    w <- x$prior.weights
    res <- ifelse(w == 0, 0, w * s)
  }
  if (is.numeric(omega) || !is.null(omega) && !is.function(omega)) {
    if (!is.numeric(omega) || !(length(omega) %in% c(1L, n)) || anyNA(omega) || any(omega < 0))
      stop(sprintf("'omega' must be non-negative weights of the squared scores, one or %d of them, or a function",
                   n), call. = FALSE)
    return(crossprod(sqrt(omega) * ef) / n)
  }
  if (is.null(omega)) {
    if (type == "const" && !single)
      stop("type 'const' needs one residual per observation, which a fit of several linear predictors does not have: use one of 'HC0' to 'HC5'",
           call. = FALSE)
    omega <- switch(type,
      const = function(r, h, df) rep(1, length(r)) * sum(r^2) / df,
      HC0 = function(r, h, df) r^2,
      HC1 = function(r, h, df) r^2 * length(r) / df,
      HC2 = function(r, h, df) r^2 / (1 - h),
      HC3 = function(r, h, df) r^2 / (1 - h)^2,
      HC4 = function(r, h, df) {
        p <- as.integer(round(sum(h), digits = 0))
        r^2 / (1 - h)^pmin(4, length(r) * h / p)
      },
      HC4m = function(r, h, df) {
        p <- as.integer(round(sum(h), digits = 0))
        d <- pmin(1, length(r) * h / p) + pmin(1.5, length(r) * h / p)
        r^2 / (1 - h)^d
      },
      HC5 = function(r, h, df) {
        p <- as.integer(round(sum(h), digits = 0))
        d <- pmin(length(r) * h / p, pmax(4, length(r) * 0.7 * max(h) / p))
        r^2 / sqrt((1 - h)^d)
      })
  }
  omega <- omega(res, diaghat, df)
  if (!is.numeric(omega) || !(length(omega) %in% c(1L, n)) || anyNA(omega) || any(omega < 0))
    stop("'omega' must give non-negative weights of the squared scores", call. = FALSE)
  if (single) {
    # sqrt(omega) X with X the design of the single predictor, meatHC's
    X <- glm_fit_design(x, k)[, fr$cols[[k]], drop = FALSE]
    return(crossprod(sqrt(omega) * X) / n)
  }
  crossprod(sqrt(omega) * ef) / n
}
