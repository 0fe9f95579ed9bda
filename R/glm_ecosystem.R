# The methods through which other packages and base R's model tools work
# with the regression fits (class velmar_glm): model selection (extractAIC,
# hence drop1, add1 and step), the deviance against the saturated model of
# the same law, family(), weights(), the design, the robust covariance of
# sandwich, estimated marginal means of emmeans, broom's augment and the
# performance checks.  They work from the family object of each model
# (glm_finish.R), through three of its entries:
#   eta_scores(y, eta)   per observation, unweighted: list(loglik, scores,
#                        hessians), l_i, the n x K matrix dl_i/deta_ik at the
#                        linear predictors eta and the n x K^2 matrix of
#                        d2l_i/deta_ik deta_il (the engine's evaluation
#                        routine; the hessians for glm_influence.R);
#   loglik_sat(y, par)   per observation, the log-likelihood of the saturated
#                        model: the mean free per row, the law's other
#                        parameters held at par;
#   r, d, p              as for the other methods.

#' @section Model selection, deviance and family:
#' \code{extractAIC} returns the number of estimated coefficients and
#' \eqn{-2 \log L + k p}{-2 log L + k p}, so that \code{\link{drop1}},
#' \code{\link{add1}} and \code{\link{step}} work on the terms of the mean (or
#' rate) model, refitting with \code{update()}; \code{test = "LRT"} (or
#' its synonym \code{"Chisq"}, as for \code{glm}) gives their
#' likelihood-ratio tests.  \code{deviance} is
#' \deqn{D = \sum_i 2 w_i (l_i^{sat} - l_i),}{D = sum_i 2 w_i (l_i^sat - l_i),}
#' where \eqn{l_i^{sat}}{l_i^sat} is the log-likelihood of observation \eqn{i}
#' under the saturated model of the same law: its mean free, the law's other
#' parameters (\eqn{\nu}{nu}; \eqn{a} and \eqn{b}) held at their fitted values
#' for that row, as \code{MASS::glm.nb} holds its \eqn{\theta}{theta}.  With
#' \eqn{\nu}{nu} held, the Conway-Maxwell-Poisson law is an exponential family
#' in \eqn{\log\lambda}{log lambda}, whose maximum is where the mean is
#' \eqn{y_i}; for the compound law the maximum over \eqn{\theta}{theta} lies in
#' \eqn{[1, y_i]} (it is the expected number of summands given \eqn{y_i}) and is
#' found by a grid and golden sections, some 60 recursions up to \eqn{y_i} per
#' row.  Since the dispersion parameters differ between fits, differences of
#' deviances are not likelihood-ratio statistics: \code{anova} and
#' \code{drop1(test = "Chisq")} work from the log-likelihoods.
#' \code{residuals(type = "deviance")} are
#' \eqn{\mathrm{sign}(y_i - \mu_i) \sqrt{2 w_i (l_i^{sat} - l_i)}}{sign(y_i - mu_i) sqrt(2 w_i (l_i^sat - l_i))},
#' whose squares add up to the deviance, as for \code{glm}; \code{type =
#' "working"} gives \eqn{(y - \mu) / \mu}{(y - mu) / mu}, the residual on the
#' scale of the log-linear mean model.  \code{weights} gives the prior weights,
#' and with \code{type = "working"} \eqn{w_i \mu_i^2 / Var[Y_i]}{w_i mu_i^2 /
#' Var[Y_i]}: for the Conway-Maxwell-Poisson law the information in
#' \eqn{\log\mu}{log mu} with \eqn{\nu}{nu} held, for other laws the
#' quasi-likelihood weight of the log link.  \code{family} returns an object of
#' class \code{"family"} with the law's name and the log link of the mean
#' (\code{linkfun}, \code{linkinv}, \code{mu.eta}); it has no variance
#' function, since these laws' variance is not a function of the mean alone.
#' \code{model.matrix} gives the design of one linear predictor
#' (\code{model}).  \code{anova} compares fits of this package with each other
#' and with any fit to the same counts that has \code{logLik} and \code{nobs}
#' methods (\code{glm}, \code{MASS::glm.nb}, \pkg{glmmTMB}); give the fit of
#' this package first, since \code{anova(glm_fit, ...)} goes to the method for
#' \code{glm}.  Whether the fits are nested is for the user to judge.  A
#' held parameter is labelled by its value (\code{nu = 1}).  \code{anova} of
#' a single fit gives the sequential table of \code{anova.glm}: the terms of
#' the mean model added one at a time, in order, from the intercept alone
#' (its offsets kept), each a refit of the fit's rows with the other models
#' (\eqn{\nu}{nu}, shape, scale, zero model) as fitted and held parameters
#' held; \code{LR stat} is twice the rise of the log-likelihood, with its
#' \eqn{\chi^2}{chi^2} test for \code{test = "Chisq"} (the default) or
#' \code{"LRT"}; at \eqn{\nu = 1}{nu = 1} it is \code{glm}'s table, the
#' deviances being these statistics.
#'
#' @section Robust covariance (sandwich, lmtest):
#' \code{estfun} gives the score contributions
#' \eqn{w_i \sum_k (\partial l_i / \partial\eta_{ik}) x_{ik}}{w_i sum_k (dl_i / deta_ik) x_ik},
#' one row per observation and one column per estimated coefficient, from the
#' exact derivatives of the package's engine (their column sums are the
#' gradient at the fit, zero at the optimum); \code{bread} is \eqn{n} times
#' \code{vcov} (\eqn{n} rows), so that \code{sandwich::sandwich(fit)} is
#' \eqn{V (\sum_i s_i s_i^T) V}{V (sum_i s_i s_i') V}.  \code{vcovHC}
#' gives \eqn{V (\sum_i \omega_i s_i s_i^T) V}{V (sum_i omega_i s_i s_i') V}
#' with \pkg{sandwich}'s types, \code{"HC3"} the default as for \code{glm}:
#' \code{"HC0"} (\eqn{\omega_i = 1}{omega_i = 1}, the sandwich), \code{"HC1"}
#' (\eqn{n / (n - p)}), \code{"HC2"} to \code{"HC5"} (powers of
#' \eqn{1 / (1 - h_i)}{1 / (1 - h_i)} in the hat values \eqn{h_i} of
#' \code{\link[=hatvalues.velmar_glm]{hatvalues}}, as
#' \code{sandwich::meatHC} forms them).  For a fit of one linear predictor
#' that is a generalized linear model (the Conway-Maxwell-Poisson law with
#' \eqn{\nu}{nu} held, no zero model) the hat values are glm's, and at
#' \eqn{\nu = 1}{nu = 1} each type is that of \code{glm(family = poisson)};
#' for every other fit they are the generalized leverages of the observed
#' information (see \code{\link{velmar_glm_influence}}), which weight each
#' row's score vector.  \code{"const"}, the model-based covariance
#' \eqn{\sum_i r_i^2 / (n - p)}{sum_i r_i^2 / (n - p)} times \eqn{(X'X)^{-1}},
#' needs one residual per row and is for fits of one linear predictor.  \code{lmtest::coeftest(fit, vcov = sandwich)} gives z tests with
#' the robust standard errors.  Where a parameter ends on the boundary of its
#' space (the compound law's \eqn{a = 0}) the scores are not defined and
#' \code{estfun} stops.
#'
#' @section Estimated marginal means (emmeans):
#' \code{recover_data} and \code{emm_basis} cover the mean (first) linear
#' predictor: \code{emmeans(fit, ~ f, type = "response")} gives the marginal
#' means of the mean model back-transformed by \code{exp}, with asymptotic (z)
#' intervals.  Under \code{param = "rate"} the first predictor is
#' \eqn{\log\lambda}{log lambda} and the response scale is \eqn{\lambda}{lambda},
#' not the mean.  The other linear predictors are not covered.
#'
#' @section broom:
#' \code{augment} adds to the model frame (or \code{data}) the columns
#' \code{.fitted} (\code{predict} of \code{type.predict}), \code{.resid}
#' (\code{residuals} of \code{type.residuals}, default \code{"deviance"}) and,
#' with \code{se_fit = TRUE}, \code{.se.fit}; with \code{newdata}, \code{.fitted}
#' at the new rows and, where their response is there, \code{.resid} \eqn{= y -
#' \mu}{= y - mu}.  With \code{se_fit = TRUE} and \code{type.predict =
#' "response"}, \code{.se.fit} is the response's standard error, as
#' \code{predict} gives it.  \code{tidy} gives one row per coefficient,
#' with \code{exponentiate = TRUE} \code{exp()} of the estimates and limits.
#' Both return a tibble where \pkg{tibble} is installed, else a data frame.
#'
#' @section performance:
#' \code{check_overdispersion} compares the Pearson statistic with the fitted
#' law's own variance, \eqn{\sum_i w_i (y_i - \mu_i)^2 / Var[Y_i]}{sum_i w_i
#' (y_i - mu_i)^2 / Var[Y_i]} on the residual degrees of freedom: a ratio near 1
#' says that the law accounts for the spread of the counts (the test of
#' \pkg{performance} for Poisson fits divides by \eqn{\mu}{mu}, which would be
#' wrong for laws with a dispersion of their own).  \code{r2} gives Nagelkerke's
#' \eqn{R^2}, \eqn{(1 - e^{2 (l_0 - l) / n}) / (1 - e^{2 l_0 / n})}{(1 -
#' exp(2 (l0 - l) / n)) / (1 - exp(-D0 / n))}, Cox and Snell's \eqn{R^2} over
#' its largest value, reached by the saturated model, with \eqn{D_0}{D0} the
#' null model's \code{deviance}, as \pkg{performance} computes it for
#' \code{glm} (at \eqn{\nu = 1}{nu = 1}, that of \code{glm}'s Poisson fit).  The null model is the
#' fit's law refitted on the fit's rows, weights and offsets (the
#' \code{offset} argument and the \code{offset()} terms of every model) with
#' each fitted linear predictor reduced to its intercept (to its offsets
#' alone where it has none), a zero model to a constant \eqn{\pi}{pi} of the
#' same kind (inflation or hurdle), and the parameters the fit held
#' (\code{nu = 1}, \code{shape = 0}, ...) held at the same values: the null
#' model of a zero-inflated Poisson fit is \pkg{pscl}'s \code{y ~ 1 | 1}.
#' Over data shards, whose rows stay with the shards, the null model is
#' the call refitted with those formulas, and the largest value
#' \eqn{1 - e^{2 l_0 / n}}{1 - exp(2 l0 / n)} (Nagelkerke's first form).
#' Nakagawa's \eqn{R^2} is for mixed models and is not given.
#' \code{model_performance} gives AIC, AICc, BIC, that \eqn{R^2} and the RMSE of
#' the response residuals, \code{performance_aicc} the AICc.
#' \code{check_zeroinflation} compares the observed zeros (of non-zero
#' weight) with the rounded sum of the fitted law's \eqn{P(Y_i = 0)}, the
#' first column of \code{predict(type = "prob")}, in \pkg{performance}'s
#' object of class \code{"check_zi"}; where \code{check_zeroinflation} of
#' \pkg{performance} is an S3 generic it calls this method, while in versions
#' where it is a plain function (0.10.2, the one of Debian 12) it counts
#' Poisson zeros of \code{fitted()}, and the method is called by its name,
#' \code{check_zeroinflation.velmar_glm(fit)}.  \code{check_model} returns
#' \pkg{performance}'s \code{"check_model"} object with the checks that apply
#' to these laws, each on the law's own scale: \code{QQ} (sorted randomized
#' quantile residuals, standard normal under the model, and fitted means),
#' \code{HOMOGENEITY} (the root absolute Pearson residuals against the
#' means), \code{PP_CHECK} (\code{check_predictions}, from
#' \code{simulate}) and \code{OVERDISPERSION} (the squared residuals with the
#' law's variance); printing or plotting it needs the \pkg{see} package, not
#' in Debian, while the checks themselves are the list's data frames.  The
#' collinearity, outlier and influence checks are not given.
#' \code{insight::model_info} describes the fits as count models (neither
#' negative binomial nor zero-truncated: the compound law's summands are),
#' zero-inflated or hurdle ones by their zero model; \code{get_statistic}
#' gives the z statistics of all coefficients, \code{get_df} and
#' \code{get_loglikelihood} the degrees of freedom and the log-likelihood.
#' \code{parameters::model_parameters} gives the coefficients of every model
#' with Wald intervals, z tests and the models as components
#' (\code{exponentiate} as for \code{tidy}).  \code{compare_performance},
#' and the other functions of \pkg{performance} that check \pkg{insight}'s
#' fixed list of supported model classes (0.10.2), leave these fits out (with
#' a warning, or an error when no model remains): no method can add a class
#' to that list.  Compare them with \code{AIC}, \code{BIC}, \code{anova} or
#' the \code{model_performance} of each fit.
#'
#' @section pscl:
#' \code{pscl::predprob} is \code{predict(type = "prob")}, so that
#' \code{pscl::vuong} compares these fits with each other and with those of
#' \pkg{pscl} (give it fits to the same counts, whose \code{at} columns then
#' agree).  The zero models follow their own conventions, which differ from
#' \pkg{pscl}'s for hurdles: the hurdle model here is \eqn{\mathrm{logit}\,
#' P(Y = 0) = g^T\delta + o}{logit P(Y = 0) = g' delta + o}, where
#' \code{pscl::hurdle}'s binomial zero part is \eqn{\mathrm{logit}\, P(Y > 0)
#' = g^T\gamma + o}{logit P(Y > 0) = g' gamma + o}: the coefficients have the
#' opposite signs, and an offset \eqn{o} of the zero part enters with the
#' opposite sign (\code{hurdle = ~ x + offset(o)} here is \code{| x +
#' offset(-o)} there).  \code{predict(type = "zero")} of a hurdle fit is
#' \eqn{\pi = P(Y = 0)}{pi = P(Y = 0)}, where \pkg{pscl}'s \code{type =
#' "zero"} is the ratio \eqn{P(Y > 0) / (1 - f(0))}{P(Y > 0) / (1 - f(0))} of
#' the hurdle's probability of a positive count to the count law's.  Zero
#' inflation has \pkg{pscl}'s conventions: \eqn{\mathrm{logit}\,\pi}{logit pi}
#' with \eqn{\pi}{pi} the probability of the structural zeros, and
#' \code{"zero"} that \eqn{\pi}{pi}.
#' @rdname velmar_glm_methods
NULL

# Design of linear predictor k at the fitted data, the non-aliased columns.
glm_fit_design <- function(object, k) {
  mk <- object$models[[k]]
  mf <- stats::model.frame(object)
  X <- stats::model.matrix(stats::delete.response(mk$terms), mf, contrasts.arg = mk$contrasts)
  X[, !mk$aliased, drop = FALSE]
}

# Per-observation log-likelihoods (unweighted) and their saturated values.
glm_obs_loglik <- function(object) {
  y <- object$y_fit
  l <- object$family$d(y, object$par, log = TRUE)
  list(l = l, sat = object$family$loglik_sat(y, object$par))
}

# The response of a fit of any class, or NULL where it cannot be had.
glm_any_response <- function(f) {
  if (inherits(f, "velmar_glm")) return(f$y_fit)
  y <- tryCatch(stats::model.response(stats::model.frame(f)), error = function(e) NULL)
  if (is.numeric(y) && is.null(dim(y))) as.double(y) else NULL
}

# anova() compares fits to the same counts only.
glm_check_same_response <- function(fits) {
  ys <- Filter(Negate(is.null), lapply(fits, glm_any_response))
  for (y in ys[-1L])
    if (length(y) != length(ys[[1L]]) || any(y != ys[[1L]]))
      stop("the fits are to different responses", call. = FALSE)
}

# What anova() prints for a fit of another package: its family, else class.
glm_fit_label <- function(f) {
  fam <- tryCatch(stats::family(f)$family, error = function(e) NULL)
  if (is.character(fam) && length(fam) == 1L) fam else class(f)[1L]
}

#' @rdname velmar_glm_methods
#' @param fit,scale,k for \code{extractAIC}: the fit, an unused scale (these
#'   laws have no free dispersion outside their parameters) and the penalty
#'   per coefficient (also of \code{drop1} and \code{add1}).
#' @importFrom stats extractAIC
#' @export
extractAIC.velmar_glm <- function(fit, scale = 0, k = 2, ...)
  c(fit$rank, -2 * fit$loglik + k * fit$rank)

#' @rdname velmar_glm_methods
#' @importFrom stats deviance
#' @export
deviance.velmar_glm <- function(object, ...) {
  ll <- glm_obs_loglik(object)
  w <- object$prior.weights
  d <- ifelse(w == 0, 0, w * 2 * pmax(ll$sat - ll$l, 0))
  sum(d)
}

#' @rdname velmar_glm_methods
#' @importFrom stats family
#' @export
family.velmar_glm <- function(object, ...) {
  lk <- stats::make.link("log")
  structure(list(family = object$family$name, link = "log", linkfun = lk$linkfun,
                 linkinv = lk$linkinv, mu.eta = lk$mu.eta, valideta = lk$valideta,
                 predictors = object$family$predictors),
            class = "family")
}

#' @rdname velmar_glm_methods
#' @importFrom stats weights
#' @export
weights.velmar_glm <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  w <- object$prior.weights
  if (type == "working") w <- w * object$par$mean^2 / object$par$var
  names(w) <- names(object$fitted.values)
  stats::naresid(object$na.action, w)
}

#' @rdname velmar_glm_methods
#' @importFrom stats model.matrix
#' @export
model.matrix.velmar_glm <- function(object, model = 1L, ...) {
  k <- glm_resolve_model(object, model)
  mk <- object$models[[k]]
  mf <- stats::model.frame(object)
  stats::model.matrix(stats::delete.response(mk$terms), mf, contrasts.arg = mk$contrasts)
}

# Residuals of the types that need the saturated model or the working scale
# (residuals.velmar_glm).
glm_residuals_extra <- function(object, type) {
  y <- object$y_fit
  mu <- object$par$mean
  if (type == "working") return((y - mu) / mu)
  ll <- glm_obs_loglik(object)
  sign(y - mu) * sqrt(object$prior.weights * 2 * pmax(ll$sat - ll$l, 0))
}

# ---- sandwich -------------------------------------------------------------

# Unweighted dl_i/deta_ik at the fit, n x K.
glm_eta_scores <- function(object) {
  s <- object$family$eta_scores(object$y_fit, object$linear.predictors)$scores
  if (is.null(s) || anyNA(s[object$prior.weights != 0, ]))
    stop("the scores of this fit are not defined (a parameter on the boundary of its space)",
         call. = FALSE)
  s
}

#' @rdname velmar_glm_methods
#' @exportS3Method sandwich::estfun
estfun.velmar_glm <- function(x, ...) {
  s <- glm_eta_scores(x)
  w <- x$prior.weights
  blocks <- lapply(seq_along(x$models), function(k) {
    X <- glm_fit_design(x, k)
    X * ifelse(w == 0, 0, w * s[, k])
  })
  ef <- do.call(cbind, blocks)
  colnames(ef) <- names(x$coefficients)[!is.na(x$coefficients)]
  rownames(ef) <- names(x$fitted.values)
  ef
}

#' @rdname velmar_glm_methods
#' @exportS3Method sandwich::bread
bread.velmar_glm <- function(x, ...)
  vcov.velmar_glm(x, complete = FALSE) * length(x$y_fit)

#' @rdname velmar_glm_methods
#' @param omega,sandwich for \code{vcovHC}: weights of the squared scores
#'   (one per observation, in place of those of \code{type}), or a function
#'   of \code{(residuals, diaghat, df)} that gives them, as in
#'   \pkg{sandwich}; with \code{sandwich = FALSE} the meat alone.
#' @exportS3Method sandwich::vcovHC
vcovHC.velmar_glm <- function(x, type = c("HC3", "const", "HC", "HC0", "HC1", "HC2", "HC4",
                                          "HC4m", "HC5"),
                              omega = NULL, sandwich = TRUE, ...) {
  type <- match.arg(type)
  if (type == "HC") type <- "HC0"
  ef <- estfun.velmar_glm(x)
  n <- nrow(ef)
  df <- n - ncol(ef)
  meat <- glm_meat_hc(x, ef, type, omega, df)
  if (!sandwich) return(meat)
  b <- bread.velmar_glm(x)
  b %*% meat %*% b / n
}

#' @rdname velmar_glm_methods
#' @param vcov.,df for \code{coeftest}: a covariance (or a function giving
#'   one) and the degrees of freedom (\code{Inf}: z tests, as for \code{glm}).
#' @exportS3Method lmtest::coeftest
coeftest.velmar_glm <- function(x, vcov. = NULL, df = Inf, ...) {
  y <- x
  y$coefficients <- x$coefficients[!is.na(x$coefficients)]
  y$vcov <- vcov.velmar_glm(x, complete = FALSE)
  if (is.function(vcov.)) vcov. <- vcov.(x, ...)
  lmtest::coeftest.default(y, vcov. = vcov., df = df, ...)
}

# ---- emmeans --------------------------------------------------------------

#' @rdname velmar_glm_methods
#' @exportS3Method emmeans::recover_data
recover_data.velmar_glm <- function(object, ...) {
  trms <- stats::delete.response(object$models[[1L]]$terms)
  emmeans::recover_data(object$call, trms, object$na.action,
                        frame = stats::model.frame(object), ...)
}

#' @rdname velmar_glm_methods
#' @param trms,xlev,grid for \code{emm_basis}: as in \pkg{emmeans}.
#' @exportS3Method emmeans::emm_basis
emm_basis.velmar_glm <- function(object, trms, xlev, grid, ...) {
  mk <- object$models[[1L]]
  m <- suppressWarnings(stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev))
  X <- stats::model.matrix(trms, m, contrasts.arg = mk$contrasts)
  i <- glm_model_index(object, 1L)
  bhat <- unname(object$coefficients[i])
  keep <- !is.na(bhat)
  V <- object$vcov[i[keep], i[keep], drop = FALSE]
  nbasis <- matrix(NA_real_, 1L, 1L)
  if (!all(keep)) {
    # the null space of the design: linear functions of the aliased
    # coefficients that the data cannot estimate
    X0 <- glm_fit_design(object, 1L)
    Xa <- stats::model.matrix(stats::delete.response(mk$terms), stats::model.frame(object),
                              contrasts.arg = mk$contrasts)
    s <- svd(Xa)
    nbasis <- s$v[, s$d <= max(s$d) * 1e-9 * max(dim(Xa)), drop = FALSE]
    if (ncol(X0) + ncol(nbasis) != ncol(Xa)) nbasis <- matrix(NA_real_, 1L, 1L)
  }
  rate <- identical(object$family$param, "rate")
  list(X = X, bhat = bhat, nbasis = nbasis, V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(),
       misc = list(tran = "log", inv.lbl = if (rate) "lambda" else "rate"))
}

# ---- broom ----------------------------------------------------------------

#' @rdname velmar_glm_methods
#' @param data,type.predict,type.residuals,se_fit for \code{augment}: the data
#'   to add columns to (default the model frame), the \code{predict} type of
#'   \code{.fitted}, the \code{residuals} type of \code{.resid}, and whether
#'   to add \code{.se.fit}.
#' @exportS3Method generics::augment
augment.velmar_glm <- function(x, data = NULL, newdata = NULL,
                               type.predict = c("link", "response"),
                               type.residuals = c("deviance", "response", "pearson", "working"),
                               se_fit = FALSE, ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (is.null(newdata)) {
    out <- if (is.null(data)) stats::model.frame(x) else data
    p <- predict.velmar_glm(x, type = type.predict, se.fit = TRUE)
    r <- residuals.velmar_glm(x, type = type.residuals)
    # the model frame has no rows for the observations that na.exclude pads
    excl <- x$na.action
    unpad <- function(v) if (inherits(excl, "exclude") && length(v) == nrow(out) + length(excl))
      v[-excl] else v
    fit <- unpad(p$fit)
    if (nrow(out) != length(fit))
      stop(sprintf("'data' has %d rows for %d fitted observations", nrow(out), length(fit)),
           call. = FALSE)
    out$.fitted <- unname(fit)
    if (se_fit) out$.se.fit <- unname(unpad(p$se.fit))
    out$.resid <- unname(unpad(r))
  } else {
    out <- as.data.frame(newdata)
    p <- predict.velmar_glm(x, newdata = newdata, type = type.predict, se.fit = se_fit)
    fit <- if (se_fit) p$fit else p
    out$.fitted <- unname(fit)
    if (se_fit) out$.se.fit <- unname(p$se.fit)
    yname <- all.vars(x$formula[[2L]])
    if (length(yname) == 1L && yname %in% names(out)) {
      mu <- if (type.predict == "response") fit else
        predict.velmar_glm(x, newdata = newdata, type = "response")
      out$.resid <- unname(out[[yname]] - mu)
    }
  }
  if (requireNamespace("tibble", quietly = TRUE)) out <- tibble::as_tibble(out)
  out
}

# ---- performance ----------------------------------------------------------

#' @rdname velmar_glm_methods
#' @exportS3Method performance::check_overdispersion
check_overdispersion.velmar_glm <- function(x, ...) {
  w <- x$prior.weights
  z2 <- w * (x$y_fit - x$par$mean)^2 / x$par$var
  chisq <- sum(z2[w != 0])
  df <- x$df.residual
  out <- list(chisq_statistic = chisq, dispersion_ratio = chisq / df, residual_df = df,
              p_value = stats::pchisq(chisq, df, lower.tail = FALSE))
  class(out) <- c("check_overdisp", "see_check_overdisp")
  attr(out, "object_name") <- deparse(substitute(x))
  out
}

#' @rdname velmar_glm_methods
#' @exportS3Method performance::r2
r2.velmar_glm <- function(model, ...) {
  null <- glm_null_fit(model)
  n <- model$nobs
  # Cox and Snell's R2 over its largest value, reached where the fit is the
  # saturated model: 1 - exp(-D0 / n), D0 the null model's deviance (as
  # performance computes it for glm); over shards, whose rows and so
  # deviances stay with them, 1 - exp(2 l0 / n)
  cs <- 1 - exp(2 / n * (null$loglik - model$loglik))
  top <- if (inherits(null, "velmar_glm_shards")) 1 - exp(2 / n * null$loglik) else
    1 - exp(-deviance.velmar_glm(null) / n)
  out <- list(R2_Nagelkerke = c(`Nagelkerke's R2` = cs / top))
  attr(out, "model_type") <- model$family$name
  class(out) <- c("r2_pseudo", "list")
  out
}

#' @rdname velmar_glm_methods
#' @param metrics for \code{model_performance}: \code{"all"} or some of
#'   \code{"AIC"}, \code{"AICc"}, \code{"BIC"}, \code{"R2"}, \code{"RMSE"}.
#' @exportS3Method performance::model_performance
model_performance.velmar_glm <- function(model, metrics = "all", ...) {
  n <- model$nobs
  p <- model$rank
  w <- model$prior.weights
  all <- list(AIC = -2 * model$loglik + 2 * p,
              AICc = -2 * model$loglik + 2 * p * n / (n - p - 1),
              BIC = -2 * model$loglik + log(n) * p,
              R2_Nagelkerke = function() unname(r2.velmar_glm(model)$R2_Nagelkerke),
              RMSE = sqrt(sum(w * (model$y_fit - model$par$mean)^2) / sum(w)))
  keep <- if (identical(metrics, "all")) names(all) else
    names(all)[toupper(sub("_Nagelkerke", "", names(all))) %in% toupper(metrics)]
  out <- lapply(all[keep], function(v) if (is.function(v)) v() else v)
  out <- as.data.frame(out)
  class(out) <- c("performance_model", "data.frame")
  out
}
