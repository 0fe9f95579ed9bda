# The methods of the regression objects of glm_finish.R, shared by every
# model of the package through its family object (glm_finish.R describes
# both); the methods for other packages' generics are in glm_ecosystem.R.

#' @importFrom stats coef vcov logLik nobs predict residuals fitted simulate
#'   anova confint model.frame formula terms df.residual
NULL

#' Methods for Conway-Maxwell-Poisson (and other velmar) regression fits
#'
#' Methods for the objects of \code{\link{cmp_glm}} (class
#' \code{"velmar_glm"}), as R users know them from \code{glm}.
#' \code{coef} lists the mean (or rate) model's coefficients, named as
#' \code{glm} names them, then the \eqn{\nu}{nu} model's with the prefix
#' \code{"nu:"} (a zero model's with \code{"zi:"} or \code{"hurdle:"});
#' \code{vcov} is the inverse of the exact observed information
#' at the optimum; \code{logLik} has as many degrees of freedom as estimated
#' coefficients, and \code{nobs} counts the observations with non-zero weight
#' (the frequency weights are not added up), as \code{glm} does.
#'
#' @param object,x,formula a fit of \code{\link{cmp_glm}} or
#'   \code{\link{gpp_glm}}.
#' @param model which linear predictor, by name (\code{"mean"}, \code{"nu"})
#'   or number; for \code{r2}, \code{model_performance},
#'   \code{model_parameters} and \code{degrees_of_freedom}, the fit.
#' @param type for \code{residuals}: \code{"response"} (\eqn{y - \mu}{y - mu}),
#'   \code{"pearson"} (divided by the law's standard deviation, per
#'   observation, not multiplied by the weights), \code{"quantile"}
#'   (randomized quantile residuals: \eqn{\Phi^{-1}(u)}{qnorm(u)} for \eqn{u}
#'   uniform between \eqn{F(y - 1)} and \eqn{F(y)}, standard normal under the
#'   model), \code{"deviance"} or \code{"working"} (see the section on the
#'   deviance).  For \code{weights}: \code{"prior"} or \code{"working"}.  For
#'   \code{vcovHC}: one of \pkg{sandwich}'s types (see the section on the robust covariance).  For \code{predict}: \code{"link"} (the first linear predictor),
#'   \code{"response"} (the mean), \code{"prob"} (the matrix of
#'   \eqn{P(Y = k)} for \eqn{k} in \code{at}, one row
#'   per observation), \code{"lambda"} or \code{"nu"} (the law's
#'   parameters; \code{"theta"}, \code{"a"}, \code{"b"} for
#'   \code{\link{gpp_glm}}), and for zero-inflated and hurdle fits
#'   \code{"count"} (the count law's mean) and \code{"zero"}
#'   (\eqn{\pi}{pi}, which for a hurdle is \eqn{P(Y = 0)} itself: see
#'   \sQuote{pscl} below); simulations, quantile residuals and the rootogram
#'   follow the zero-modified law.  For \code{get_df}: \code{"residual"}
#'   (\code{df.residual}), \code{"model"} (the number of estimated
#'   coefficients), else \code{Inf} (the z tests').
#' @param newdata optional data frame to predict at.
#' @param se.fit standard errors on the scale of the prediction, by the delta
#'   method from the covariance of all coefficients, as \code{predict.glm}
#'   gives them: for \code{"link"} that of the first linear predictor; for
#'   \code{"response"}, \code{"count"}, \code{"zero"} and the law's
#'   parameters (\code{"lambda"}, \code{"nu"}; \code{"theta"}, \code{"a"},
#'   \code{"b"}) that of the value itself, \eqn{\sqrt{d^T V d}}{sqrt(d' V d)}
#'   with \eqn{d} the derivative of the prediction in the coefficients (exact
#'   where the prediction is \code{exp()} or \code{plogis()} of one predictor,
#'   so that at \eqn{\nu = 1}{nu = 1} the response's equals \code{glm}'s;
#'   central differences in the linear predictors, step 1e-5, where it depends
#'   on several: the mean under \code{param = "rate"} or of a zero-modified
#'   law, \code{"lambda"} under the mean parameterisation, \code{"theta"}).
#'   \code{"prob"} has none: its matrix is returned alone.
#' @param na.action for \code{newdata}.
#' @param at for \code{predict(type = "prob")} and \code{predprob}: the
#'   counts \eqn{k} (non-negative whole numbers) whose probabilities are the
#'   columns, named by them; default \code{0:max(y)} of the fitted counts.
#' @param nsim,seed number of simulated responses and the random seed, as in
#'   \code{\link{simulate}}.
#' @param complete for \code{vcov}: with rows and columns of \code{NA} for
#'   aliased coefficients.
#' @param conf.int,conf.level for \code{tidy}: add Wald confidence limits.
#' @param exponentiate for \code{tidy} and \code{model_parameters}:
#'   \code{exp()} of the estimates and of the confidence limits (every linear
#'   predictor is a log or a logit: rate ratios, ratios of \eqn{\nu}{nu}, odds
#'   ratios of \eqn{\pi}{pi}); the standard errors stay on the link scale, as
#'   \pkg{broom}'s tidier for \code{glm} leaves them.
#' @param ... further fits (\code{anova}: of this package or any other with
#'   \code{logLik} and \code{nobs} methods) or unused.
#' @return The usual values of these generics (\code{plot}: see
#'   \code{\link{plot.velmar_glm}}); \code{anova} returns likelihood-ratio tests of nested
#'   fits in the order of their degrees of freedom, or of one fit the sequential
#'   table of its mean model's terms; \code{estfun} the n x p matrix of
#'   score contributions, \code{bread}, \code{vcovHC} p x p matrices;
#'   \code{augment} the data with the added columns; \code{r2} and
#'   \code{model_performance} the objects of \pkg{performance}.
#' @name velmar_glm_methods
#' @examples
#' data(quine, package = "MASS")
#' fit <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine)
#' coef(fit)
#' confint(fit)
#' head(residuals(fit, type = "pearson"))
#' predict(fit, newdata = quine[1:3, ], type = "nu", se.fit = TRUE)
#' fit0 <- cmp_glm(Days ~ Eth + Sex + Age, data = quine)
#' anova(fit0, fit)
#' anova(fit)                                  # terms added in order
#' predict(fit, newdata = quine[1:3, ], type = "response", se.fit = TRUE)
#' simulate(fit, nsim = 2, seed = 1)[1:5, ]
NULL

#' @rdname velmar_glm_methods
#' @export
print.velmar_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$family$name, "regression\n\nCall:\n")
  print(x$call)
  for (k in seq_along(x$models)) {
    cf <- x$coefficients[glm_model_index(x, k)]
    if (!length(cf)) {
      cat("\n", glm_model_title(x, k), ": no coefficients\n", sep = "")
      next
    }
    cat("\n", glm_model_title(x, k), " coefficients:\n", sep = "")
    names(cf) <- substring(names(cf), nchar(x$family$prefixes[k]) + 1L)
    print.default(format(cf, digits = digits), print.gap = 2L, quote = FALSE)
  }
  cat(sprintf("\nlog-likelihood %s on %d df, AIC %s; %d observations\n",
              format(x$loglik, digits = digits + 3L), x$rank,
              format(-2 * x$loglik + 2 * x$rank, digits = digits + 3L), x$nobs))
  if (!x$converged) cat("The fit did not converge:", x$message, "\n")
  if (x$boundary) cat("The fit ends at the boundary of the parameter space.\n")
  invisible(x)
}

#' @rdname velmar_glm_methods
#' @export
summary.velmar_glm <- function(object, ...) {
  se <- sqrt(diag(object$vcov))
  z <- object$coefficients / se
  p <- 2 * stats::pnorm(-abs(z))
  tables <- lapply(seq_along(object$models), function(k) {
    i <- glm_model_index(object, k)
    tab <- cbind(Estimate = object$coefficients[i], `Std. Error` = se[i],
                 `z value` = z[i], `Pr(>|z|)` = p[i])
    rownames(tab) <- substring(rownames(tab), nchar(object$family$prefixes[k]) + 1L)
    tab
  })
  names(tables) <- names(object$models)
  structure(list(call = object$call, family = object$family, models = object$models,
                 titles = vapply(seq_along(object$models),
                                 function(k) glm_model_title(object, k), ""),
                 coefficients = tables, loglik = object$loglik, rank = object$rank,
                 nobs = object$nobs, aic = -2 * object$loglik + 2 * object$rank,
                 df.residual = object$df.residual, iterations = object$iterations,
                 converged = object$converged, boundary = object$boundary,
                 message = object$message),
            class = "summary.velmar_glm")
}

#' @rdname velmar_glm_methods
#' @param digits,signif.stars as in \code{\link{printCoefmat}}.
#' @export
print.summary.velmar_glm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     signif.stars = getOption("show.signif.stars"), ...) {
  cat(x$family$name, "regression\n\nCall:\n")
  print(x$call)
  for (k in seq_along(x$coefficients)) {
    cat("\n", x$titles[k], ":\n", sep = "")
    tab <- x$coefficients[[k]]
    if (nrow(tab) == 0L) {
      cat("(no coefficients)\n")
    } else if (!any(is.finite(tab[, 1:2])) && any(is.infinite(tab[, 1L]))) {
      # printCoefmat leaves the estimates blank when none of them and none
      # of the standard errors is finite (a coefficient at -Inf on the
      # boundary, without covariances)
      print(noquote(format(tab, digits = digits)), right = TRUE)
    } else {
      stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                          na.print = "NA", ...)
    }
  }
  nal <- sum(vapply(x$coefficients, function(t) sum(is.na(t[, 1L])), 1L))
  if (nal) cat(sprintf("(%d coefficient%s not defined because of singularities)\n",
                       nal, if (nal > 1L) "s" else ""))
  cat(sprintf("\nlog-likelihood: %s on %d df   AIC: %s\n",
              format(x$loglik, digits = digits + 3L), x$rank,
              format(x$aic, digits = digits + 3L)))
  cat(sprintf("%d observations, %d residual df; Newton's method: %d iterations, %s\n",
              x$nobs, x$df.residual, x$iterations, x$message))
  if (x$boundary) cat("The fit ends at the boundary of the parameter space.\n")
  invisible(x)
}

#' @rdname velmar_glm_methods
#' @export
coef.velmar_glm <- function(object, ...) object$coefficients

#' @rdname velmar_glm_methods
#' @export
vcov.velmar_glm <- function(object, complete = TRUE, ...) {
  if (complete) return(object$vcov)
  keep <- !is.na(object$coefficients)
  object$vcov[keep, keep, drop = FALSE]
}

#' @rdname velmar_glm_methods
#' @export
logLik.velmar_glm <- function(object, ...)
  structure(object$loglik, df = object$rank, nobs = object$nobs, class = "logLik")

#' @rdname velmar_glm_methods
#' @export
nobs.velmar_glm <- function(object, ...) object$nobs

#' @rdname velmar_glm_methods
#' @export
df.residual.velmar_glm <- function(object, ...) object$df.residual

#' @rdname velmar_glm_methods
#' @export
fitted.velmar_glm <- function(object, ...)
  stats::napredict(object$na.action, object$fitted.values)

#' @rdname velmar_glm_methods
#' @export
residuals.velmar_glm <- function(object, type = c("response", "pearson", "quantile",
                                                 "deviance", "working"), ...) {
  type <- match.arg(type)
  y <- object$y_fit
  mu <- object$par$mean
  r <- switch(type,
    deviance = , working = glm_residuals_extra(object, type),
    response = y - mu,
    pearson = (y - mu) / sqrt(object$par$var),
    quantile = glm_quantile_residuals(object)$residuals)
  names(r) <- names(object$fitted.values)
  stats::naresid(object$na.action, r)
}

#' @rdname velmar_glm_methods
#' @export
formula.velmar_glm <- function(x, ...) x$formula

#' @rdname velmar_glm_methods
#' @export
terms.velmar_glm <- function(x, model = 1L, ...) x$models[[glm_resolve_model(x, model)]]$terms

#' @rdname velmar_glm_methods
#' @export
model.frame.velmar_glm <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  fcall <- formula$call
  m <- match(c("data", "subset", "weights", "na.action", "offset"), names(fcall), 0L)
  fcall <- fcall[c(1L, m)]
  fcall$formula <- formula$full_formula
  fcall$drop.unused.levels <- TRUE
  fcall[[1L]] <- quote(stats::model.frame)
  eval(fcall, environment(formula$formula))
}

# Design of model k and its offset, at newdata or at the fitted data.
glm_design_at <- function(object, k, newdata, na.action) {
  mk <- object$models[[k]]
  tt <- stats::delete.response(mk$terms)
  if (is.null(newdata)) {
    mf <- stats::model.frame(object)
    X <- stats::model.matrix(tt, mf, contrasts.arg = mk$contrasts)
    off <- glm_term_offset(tt, mf)
    if (mk$has_offset_arg) off <- (if (is.null(off)) 0 else off) + mf[["(offset)"]]
  } else {
    mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = mk$xlevels)
    X <- stats::model.matrix(tt, mf, contrasts.arg = mk$contrasts)
    off <- glm_term_offset(tt, mf)
    if (mk$has_offset_arg) {
      oa <- eval(object$call$offset, newdata, environment(object$formula))
      off <- (if (is.null(off)) 0 else off) + oa
    }
  }
  if (!is.null(mk$fixed)) off <- (if (is.null(off)) 0 else off) + mk$fixed
  off <- if (is.null(off)) rep(0, nrow(X)) else rep_len(as.double(off), nrow(X))
  list(X = X, offset = off)
}

#' @rdname velmar_glm_methods
#' @export
predict.velmar_glm <- function(object, newdata = NULL, type = "link", se.fit = FALSE,
                               na.action = stats::na.pass, at = NULL, ...) {
  types <- c("link", "response", "prob", names(object$family$types))
  type <- match.arg(type, types)
  K <- length(object$models)
  if (is.null(newdata) && !se.fit) {
    eta <- object$linear.predictors
    par <- object$par
    X_list <- NULL
  } else {
    d <- lapply(seq_len(K), function(k) glm_design_at(object, k, newdata, na.action))
    n <- nrow(d[[1L]]$X)
    eta <- matrix(0, n, K, dimnames = list(rownames(d[[1L]]$X), names(object$models)))
    for (k in seq_len(K)) {
      b <- object$coefficients[glm_model_index(object, k)]
      b[is.na(b)] <- 0
      eta[, k] <- drop(d[[k]]$X %*% b) + d[[k]]$offset
    }
    par <- object$family$par(eta)
    X_list <- lapply(d, `[[`, "X")
  }
  if (type == "prob") {
    # P(Y = k), k in at (default 0..max of the fitted counts), one row per
    # observation
    k <- glm_prob_at(object, at)
    pr <- vapply(k, function(j) object$family$d(j, par), numeric(nrow(eta)))
    pr <- matrix(pr, nrow(eta), dimnames = list(rownames(eta), k))
    if (is.null(newdata)) pr <- stats::napredict(object$na.action, pr)
    return(pr)
  }
  k_exp <- switch(type, link = 1L, response = 1L, object$family$types[[type]])
  fit <- switch(type,
    link = eta[, 1L],
    response = par$mean,
    if (!is.na(k_exp)) exp(eta[, k_exp]) else par[[type]])
  fit <- as.vector(fit)
  names(fit) <- rownames(eta)
  # (the delta method on the scale of the prediction, glm_interop.R)
  se <- if (se.fit) glm_predict_se(object, type, eta, X_list, fit)
  if (is.null(newdata)) fit <- stats::napredict(object$na.action, fit)
  if (!se.fit) return(fit)
  if (is.null(newdata)) se <- stats::napredict(object$na.action, se)
  names(se) <- names(fit)
  list(fit = fit, se.fit = se)
}

# The seed attribute of simulate()'s value, as stats' simulate.lm sets it:
# R's generator state before the draws, or seed itself, set here and the
# generator's state restored when the caller (envir) returns.
glm_simulation_seed <- function(seed, envir = parent.frame()) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(get(".Random.seed", envir = globalenv()))
  saved <- get(".Random.seed", envir = globalenv())
  do.call(on.exit, list(call("assign", ".Random.seed", saved, envir = globalenv()), add = TRUE),
          envir = envir)
  set.seed(seed)
  structure(seed, kind = as.list(RNGkind()))
}

#' @rdname velmar_glm_methods
#' @export
simulate.velmar_glm <- function(object, nsim = 1, seed = NULL, ...) {
  rng_state <- glm_simulation_seed(seed)
  n <- length(object$fitted.values)
  sims <- lapply(seq_len(nsim), function(i) object$family$r(n, object$par))
  out <- as.data.frame(sims, col.names = paste0("sim_", seq_len(nsim)))
  rownames(out) <- names(object$fitted.values)
  attr(out, "seed") <- rng_state
  out
}

#' @rdname velmar_glm_methods
#' @export
anova.velmar_glm <- function(object, ..., test = "Chisq") {
  test <- match.arg(test, c("Chisq", "LRT", "none"))
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) return(glm_anova_sequential(object, test))
  lls <- lapply(fits, function(f) tryCatch(stats::logLik(f), error = function(e) NULL))
  nob <- vapply(fits, function(f) tryCatch(as.double(stats::nobs(f)), error = function(e) NA), 1)
  if (any(vapply(lls, is.null, NA)) || anyNA(nob))
    stop("every argument must be a fit with logLik() and nobs() methods", call. = FALSE)
  if (length(unique(nob)) > 1L)
    stop("the fits are to different numbers of observations", call. = FALSE)
  glm_check_same_response(fits)
  df <- vapply(lls, function(l) as.double(attr(l, "df")), 1)
  ord <- order(df)
  fits <- fits[ord]
  df <- df[ord]
  ll <- vapply(lls[ord], as.double, 1)
  ddf <- c(NA, diff(df))
  lr <- c(NA, 2 * diff(ll))
  p <- ifelse(is.na(ddf) | ddf <= 0, NA_real_, stats::pchisq(lr, ddf, lower.tail = FALSE))
  tab <- data.frame(`Resid. Df` = nob[1L] - df, `logLik` = ll, Df = ddf,
                    `LR stat` = lr, `Pr(>Chi)` = p, check.names = FALSE)
  if (test == "none") tab$`Pr(>Chi)` <- NULL
  rownames(tab) <- seq_along(fits)
  desc <- vapply(fits, function(f) {
    if (!inherits(f, "velmar_glm"))
      return(sprintf("%s [%s]", glm_deparse(stats::formula(f)), glm_fit_label(f)))
    glm_anova_label(f)
  }, "")
  structure(tab, heading = c("Likelihood-ratio tests of nested fits\n",
                             paste0("Model ", seq_along(fits), ": ", desc, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# (confint: glm_profile.R, profile intervals by default)

#' @rdname velmar_glm_methods
#' @exportS3Method generics::tidy
tidy.velmar_glm <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
  se <- sqrt(diag(x$vcov))
  comp <- rep(names(x$models), vapply(x$models, function(m) length(m$aliased), 1L))
  out <- data.frame(component = comp, term = names(x$coefficients),
                    estimate = unname(x$coefficients), std.error = unname(se),
                    statistic = unname(x$coefficients / se), stringsAsFactors = FALSE)
  out$p.value <- 2 * stats::pnorm(-abs(out$statistic))
  if (conf.int) {
    q <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * out$std.error
    out$conf.high <- out$estimate + q * out$std.error
  }
  if (exponentiate) {
    # every linear predictor is a log or a logit: exp() of the estimates
    # and of the limits, the standard errors left on the link scale, as
    # broom's tidier for glm leaves them
    cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[cols] <- lapply(out[cols], exp)
  }
  rownames(out) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) out <- tibble::as_tibble(out)
  out
}

#' @rdname velmar_glm_methods
#' @exportS3Method generics::glance
glance.velmar_glm <- function(x, ...) {
  data.frame(nobs = x$nobs, df = x$rank, logLik = x$loglik,
             AIC = -2 * x$loglik + 2 * x$rank,
             BIC = -2 * x$loglik + log(x$nobs) * x$rank,
             df.residual = x$df.residual, converged = x$converged,
             boundary = x$boundary)
}
