# Conway-Maxwell-Poisson regression.  The model frame, designs and start are
# built here, in R, as glm() builds them; the fit itself is Newton's method in
# the package's compiled engine (one pass over the data per iteration, exact
# scores and information from the law's moments), and the object is finished
# by the shared regression code in glm_finish.R.

#' Conway-Maxwell-Poisson regression
#'
#' Fits the Conway-Maxwell-Poisson law (\code{\link{dcmp}}) with covariates by
#' maximum likelihood: log-linear models for the mean (or the rate
#' \eqn{\lambda}{lambda}) and for the dispersion \eqn{\nu}{nu},
#' \deqn{\log E[Y_i] = x_i^T\beta \;(\code{param = "mean"}), \quad \log\lambda_i = x_i^T\beta \;(\code{param = "rate"}), \quad \log\nu_i = z_i^T\gamma.}{log E[Y_i] = x_i' beta (param = "mean") or log lambda_i = x_i' beta (param = "rate"), log nu_i = z_i' gamma.}
#' \eqn{\nu < 1}{nu < 1} is over-dispersion, \eqn{\nu > 1}{nu > 1}
#' under-dispersion and \eqn{\nu = 1}{nu = 1} the Poisson regression.
#'
#' The fit is Newton's method with the exact gradient and Hessian: the scores
#' and the information come from the law's moments \eqn{E[Y]},
#' \eqn{Var[Y]}, \eqn{E[\log Y!]}{E[log Y!]}, their covariances and, under
#' the mean parameterisation (where \eqn{\lambda_i}{lambda_i} solves
#' \eqn{E[Y_i] = \mu_i}{E[Y_i] = mu_i}), the third cumulants by implicit
#' differentiation.  Steps are shortened until the log-likelihood increases,
#' and the fit has converged when every component of the gradient, measured in
#' units of the coefficient's standard error, is below \code{control$tol}.
#' The start is the Poisson regression for \eqn{\beta}{beta} and, for the
#' intercept of the \eqn{\nu}{nu} model, minus the log of the Pearson
#' dispersion of that Poisson fit.
#'
#' Aliased columns of either design are dropped, as \code{\link{glm}} drops
#' them: their coefficients are \code{NA}.  A fit that does not converge, or
#' that ends at the boundary (\eqn{\nu}{nu} tending to 0 or to infinity, or a
#' singular information matrix), gives a warning and is marked in the object
#' (\code{converged}, \code{boundary}): a fit stopped by its iteration limit
#' (\code{control$maxit}, which bounds the Newton steps of all the runs of a
#' fit together, \code{iterations} counting them all) has not converged and
#' its warning names the limit; one whose supremum is on a limit of the
#' parameter space has converged there, and its warning names the parameter
#' and the way it tends.  So is a mean model that the zeros
#' separate (a factor level, or a range of a covariate, with zero counts
#' only), where some coefficients tend to \code{-Inf}: the fit stops where
#' the means of those rows are below 1e-10.  Counts must be whole numbers up
#' to \eqn{2^{53}}{2^53}, covariates finite.  Rows with missing values are handled
#' by \code{na.action}, as in \code{glm}; missing counts left in the response
#' (\code{na.action = na.pass}) are an error.
#'
#' With a zero model (\code{zi} or \code{hurdle}) the fit is the same
#' Newton's method on all linear predictors together, the exact derivatives
#' of the zero-modified law from those of the count law at \eqn{y} and at 0
#' (the truncation's \eqn{\log(1 - f(0))}{log(1 - f(0))} in forms exact
#' where \eqn{f(0)} is near 0 or 1).  It starts from the fit without the
#' zero model and the logistic regression of the zeros.  The
#' zero-inflated likelihood is not concave in the zero model, and its
#' supremum may lie on a face where \eqn{\pi}{pi} tends to 1 on some zeros
#' that a hyperplane of the zero model's design cuts off from every positive
#' count (and to 0 beyond it): the fit is carried on along each such
#' direction whose limit is higher than its end (found by non-negative least
#' squares of the zeros' rows on the positive counts' rows), until none is.
#' The zero model's
#' coefficients are named with the prefix \code{"zi:"} (or
#' \code{"hurdle:"}).  A zero-inflation model on counts without a zero is
#' left out, with a warning (its maximum, \eqn{\pi = 0}{pi = 0}, is the count
#' law); a hurdle there is fitted at its supremum, the limit \eqn{P(0) =
#' \pi = 0}{P(0) = pi = 0} with the zero-truncated count law (the zero
#' model's intercept \code{-Inf}, its coefficients held, without standard
#' errors), warned as that boundary; it needs an intercept in the zero
#' model (without one it is left out too).  \eqn{\pi}{pi} tending to 0 or
#' 1 is warned as a boundary, in the words of what tends where.
#' The fitted means are those of the modified law;
#' \code{predict(type = "count")} is the count law's mean,
#' \code{"zero"} \eqn{\pi}{pi} and \code{"prob"} the matrix of
#' \eqn{P(Y = k)}, \eqn{k = 0, \dots, \max y}{k = 0..max(y)}.
#'
#' @param formula a two-sided model formula for the mean (or rate) model, as
#'   in \code{\link{glm}}; \code{offset()} terms are allowed.  As in
#'   \code{pscl::zeroinfl}, \code{y ~ x | z} is the count model
#'   \code{y ~ x} with the zero-inflation model \code{zi = ~ z} (a
#'   \code{.} in \code{z} stands for the count model's terms, so that
#'   \code{y ~ x | .} inflates with the same covariates); \code{zi} and
#'   \code{hurdle} cannot be given with it.  Random-effect terms are bars
#'   inside parentheses, \code{(1 | g)} (see \code{\link{velmar_glmm}}).
#' @param data a data frame with the variables of \code{formula}, \code{nu}
#'   and the zero model (a list of them, or an environment; a matrix is
#'   refused: convert it with \code{as.data.frame()}); or a list of shards,
#'   data frames or functions that return one (see \sQuote{Data in shards}).
#'   In \code{nu}, \code{zi} and \code{hurdle} (and \code{gpp_glm}'s
#'   \code{shape} and \code{scale}), \code{.} stands for the terms of the
#'   mean model, as \code{update()} reads it (\code{y ~ ., zi = ~ .} is
#'   \pkg{pscl}'s \code{y ~ . | .}; \code{~ . - x} is all but \code{x});
#'   its offsets are not included.
#' @param nu a one-sided formula for \eqn{\log\nu}{log nu}, over the same data
#'   (default \code{~ 1}: one dispersion for all observations), or a number
#'   at which \eqn{\nu}{nu} is held for every row: \code{nu = 1} is the
#'   Poisson regression, \code{nu = 0} the geometric one.  A held parameter
#'   has no coefficient, no standard error and no degree of freedom.
#' @param zi a one-sided formula for the zero-inflation probability,
#'   \eqn{\mathrm{logit}\,\pi = g^T\delta}{logit pi = g' delta}: the
#'   law is \eqn{P(0) = \pi + (1 - \pi) f(0)}{P(0) = pi + (1 - pi) f(0)},
#'   \eqn{P(y) = (1 - \pi) f(y)}{P(y) = (1 - pi) f(y)} for \eqn{y > 0};
#'   \code{~ 0} (the default) is no inflation.  With a zero part and a
#'   single \eqn{\nu}{nu} intercept, the limit \eqn{\nu \to 0}{nu -> 0} (the
#'   geometric law with the same zero part) is fitted as well, and a warning
#'   says where its likelihood is above the fit's, a local maximum then;
#'   \code{nu = 0} fits that limit.
#' @param hurdle a one-sided formula for the probability of a zero in a
#'   hurdle model, \eqn{P(0) = \pi}{P(0) = pi},
#'   \eqn{P(y) = (1 - \pi) f(y) / (1 - f(0))}{P(y) = (1 - pi) f(y) / (1 - f(0))}
#'   for \eqn{y > 0} (the counts a zero-truncated law), with
#'   \code{logit(pi)} linear as for \code{zi}; \code{~ 0} (the default) is
#'   none.  This is \eqn{\mathrm{logit}\, P(Y = 0)}{logit P(Y = 0)}, with its
#'   offset: \code{pscl::hurdle}'s zero part models \eqn{\mathrm{logit}\,
#'   P(Y > 0)}{logit P(Y > 0)}, so that its coefficients and its offset have
#'   the opposite signs, and its \code{predict(type = "zero")} is a ratio
#'   where this one is \eqn{P(Y = 0)} (see \sQuote{pscl} in
#'   \code{\link{velmar_glm_methods}}).  \code{zi} and \code{hurdle} exclude each other.
#' @param weights prior frequency weights: non-negative, one per observation.
#' @param offset an offset for the mean (or rate) model, added to the
#'   \code{offset()} terms of \code{formula}.
#' @param subset,na.action as in \code{\link{glm}}.
#' @param param \code{"mean"} (default) models \eqn{\log E[Y]}{log E[Y]},
#'   \code{"rate"} models \eqn{\log\lambda}{log lambda}.
#' @param start optional start: the coefficients of both models, in the order
#'   of \code{coef()} (mean or rate model, then the \eqn{\nu}{nu} model), for
#'   the non-aliased columns.
#' @param control a list: \code{tol} (1e-8, the convergence tolerance in
#'   standard-error units), \code{maxit} (100 Newton iterations),
#'   \code{max_halving} (40 step halvings); the last two are whole
#' numbers from 1 to \code{.Machine$integer.max}; \code{threads}
#'   (default the option \code{velmar.threads}, see
#'   \code{\link{velmar_default_threads}}), the number of threads of each pass
#'   over the observations, whose sums are formed in fixed blocks of rows so
#'   that the fit is the same bits for any number of threads; \code{trace}
#' (\code{FALSE}, the default; \code{TRUE} or 1 prints a line per Newton
#' iterate with its log-likelihood, the fraction of the Newton step that led
#' to it and its largest gradient component, and the fitter's verdict at the
#' end of each run; 2 adds the coefficients of each iterate; the fit is the
#' same bits with or without it).  In interactive sessions (or with
#' \code{options(velmar.progress = TRUE)}; \code{FALSE} turns it off) a fit
#' that runs longer than a couple of seconds shows a progress indicator of
#' the \pkg{cli} package, where installed.
#' @param contrasts an optional list of contrasts, as in \code{glm}.
#' @param model keep the model frame in the object (needed by
#'   \code{model.frame()} without the data).
#' @param x,y keep the design matrices and the response in the object.
#' @param cluster \code{NULL}, or a cluster of the \pkg{parallel} package on
#' whose workers the shards of \code{data} are placed and read (see
#' \sQuote{Data in shards}).
#' @param nAGQ with random-effect terms in \code{formula} (lme4's syntax,
#'   \code{(1 | g)}, \code{(1 + x | g)}, ...: a mixed model, see
#'   \code{\link{velmar_glmm}}), the number of adaptive Gauss-Hermite nodes
#'   per group: 1 (the default) is the Laplace approximation; more needs a
#'   single scalar random-effect term in all (random-effect terms may stand
#'   in the other models' formulas too: see \code{\link{velmar_glmm}}).
#' @return An object of class \code{c("cmp_glm", "velmar_glm")}: a list with
#'   \code{coefficients}, \code{vcov}, \code{loglik}, \code{fitted.values}
#'   (the means), \code{lambda} and \code{nu} per observation,
#'   \code{linear.predictors} (a matrix, one column per model), \code{y},
#'   \code{prior.weights}, \code{converged}, \code{boundary},
#'   \code{iterations}, \code{gradient}, \code{call}, the model frame and the
#'   terms of both models.  Methods: \code{print}, \code{summary},
#'   \code{coef}, \code{vcov}, \code{logLik} (hence \code{AIC} and
#'   \code{BIC}), \code{nobs}, \code{fitted}, \code{residuals},
#'   \code{predict}, \code{simulate}, \code{anova}, \code{confint},
#'   \code{model.frame}, \code{formula}, \code{terms}, \code{df.residual},
#'   \code{plot} (a hanging rootogram and panels of quantile residuals,
#'   \code{\link{plot.velmar_glm}}), \code{deviance}, \code{extractAIC}
#'   (hence \code{drop1}, \code{add1}, \code{step}), \code{family},
#'   \code{weights}, \code{model.matrix}, \code{tidy}, \code{glance} and
#'   \code{augment} for the \pkg{generics} package, and methods for
#'   \pkg{sandwich}, \pkg{lmtest}, \pkg{emmeans} and \pkg{performance}
#'   (see \code{\link{velmar_glm_methods}}).
#' @seealso \code{\link{dcmp}}, \code{\link{cmp_fit}} for a single sample,
#'   \code{\link{predict.velmar_glm}} and the other methods.
#' @section Data in shards:
#' \code{data} may be a list of shards: data frames with the same columns
#' (numeric and integer columns mix), or functions of no argument that each
#' return one, such as a database query.  With \code{cluster}, a cluster of
#' the \pkg{parallel} package (\code{parallel::makePSOCKcluster(hosts)}, on one
#' machine or several), shard \eqn{i} is placed on worker
#' \eqn{(i - 1) \bmod w + 1}{((i - 1) mod w) + 1} of the \eqn{w} workers and held
#' there for the whole fit: a data frame travels once, a function is called on
#' its worker, so that data read where they live never travel at all.
#' Without \code{cluster} the shards are held in this process (functions are
#' called here) and summed on \code{control$threads} threads; on a cluster
#' each worker sums its shards on its own option \code{velmar.threads}, so
#' that workers sharing a machine should share its cores, for example
#' \code{parallel::clusterEvalQ(cl, options(velmar.threads = 4))}; the
#' results are the same bits for any number of threads.  The workers need this package installed (for example
#' \code{parallel::clusterCall(cl, .libPaths, lib)} where it is in a library
#' of its own).  \code{weights}, \code{offset} and \code{subset} are
#' evaluated in each shard's data, so they must name its columns.
#'
#' The fit is the same Newton's method as on the bound data
#' (\code{do.call(rbind, data)}): each worker builds its shards' designs,
#' returns their log-likelihood, gradient and Hessian sums at each iterate,
#' and these are added in shard order; only coefficient vectors and
#' \eqn{P \times P}{P x P} matrices travel.  The factor levels are those of
#' the bound data (the union over the shards, in the order \code{rbind}
#' gives them: a factor's levels as they first appear, a character column's
#' sorted, less those no shard uses), and the aliased columns are found from
#' the shards' QR factors together.  The start is the one on the bound data,
#' computed over the shards: the iteratively reweighted least squares of the
#' Poisson (and for a zero model, the logistic) regression of
#' \code{\link{glm.fit}}, each step from the shards' weighted cross-products.
#' The coefficients agree with the single-process fit to rounding (within
#' 1e-10 in the tests, the log-likelihood within 1e-8), as long as the
#' maximum is well determined.
#'
#' Terms whose construction depends on all the data (\code{poly()},
#' \code{splines::ns()}, \code{scale()} without their parameters) are refused
#' with an error: compute them before sharding, or give their parameters
#' (\code{poly(x, 2, coefs = ...)}, \code{scale(x, center = 10, scale = 2)}).
#' A factor made in the formula (\code{factor(x)}) must have the same levels
#' in every shard.  Shards whose columns or column classes differ, a shard
#' without rows, a shard whose function fails and a worker that fails or is
#' lost end in errors that name the shard.
#'
#' The result has the usual coefficients, \code{summary}, \code{vcov},
#' \code{logLik}, \code{AIC}, \code{confint}, \code{anova} and
#' \code{predict(newdata = )}; the per-observation results (fitted values,
#' residuals, the model frame, \code{predict} without \code{newdata},
#' \code{simulate}, the rootogram, the deviance) stay with the shards and are
#' errors: compute them on a shard with \code{predict(fit, newdata = shard)}.
#' Where the data do not fit in one machine's memory, give one function per
#' shard that reads it where it lives, for example
#' \preformatted{
#' reader <- function(i) function() {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), "/data/counts.sqlite")
#'   on.exit(DBI::dbDisconnect(con))
#'   DBI::dbGetQuery(con, sprintf("SELECT * FROM counts WHERE shard = \%d", i))
#' }
#' cl <- parallel::makePSOCKcluster(c("node1", "node2", "node3", "node4"))
#' fit <- cmp_glm(y ~ x + g, data = lapply(1:16, reader), cluster = cl)
#' parallel::stopCluster(cl)
#' }
#' (the function's environment travels with it: keep it small, as here; so
#' does the formula's, once to each worker, where the functions that it names
#' are found).
#' @examples
#' data(quine, package = "MASS")
#' fit <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine)
#' summary(fit)
#' exp(coef(fit)["nu:(Intercept)"])           # nu well below 1: over-dispersed
#' AIC(fit, glm(Days ~ Eth + Sex + Age + Lrn, family = poisson, data = quine))
#' # dispersion varying with a covariate, rate parameterisation
#' fit2 <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = quine, nu = ~ Eth,
#'                 param = "rate")
#' anova(update(fit, param = "rate"), fit2)
#' head(predict(fit, type = "response"))
#' plot(fit)
#' # the same fit over three shards (held here; with cluster = cl on the
#' # workers of a parallel cluster, see 'Data in shards')
#' shards <- unname(split(quine, rep(1:3, length.out = nrow(quine))))
#' fs <- cmp_glm(Days ~ Eth + Sex + Age + Lrn, data = shards)
#' all.equal(coef(fs), coef(fit), tolerance = 1e-10)
#' # Poisson and zero-inflated regressions: nu held at 1, then free
#' if (requireNamespace("pscl", quietly = TRUE)) {
#'   data(bioChemists, package = "pscl")
#'   zp <- cmp_glm(art ~ fem + mar + kid5 + phd + ment, data = bioChemists,
#'                 nu = 1, zi = ~ kid5 + ment)
#'   zc <- cmp_glm(art ~ fem + mar + kid5 + phd + ment, data = bioChemists,
#'                 hurdle = ~ kid5 + ment)
#'   AIC(zp, zc)
#'   head(predict(zc, type = "prob")[, 1:4])
#' }
#' @export
cmp_glm <- function(formula, data, nu = ~ 1, zi = ~ 0, hurdle = ~ 0, weights, offset, subset,
                    na.action, param = c("mean", "rate"), start = NULL, control = list(),
                    contrasts = NULL, model = TRUE, x = FALSE, y = TRUE, cluster = NULL,
                    nAGQ = 1) {
  call <- match.call()
  param <- match.arg(param)
  if (missing(data)) data <- environment(formula)
  mf <- match.call(expand.dots = FALSE)
  nu_fixed <- glm_fixed_value(nu, "nu", closed = TRUE)
  # pscl's y ~ x | z: zero inflation with the zero model ~ z (glm_twopart.R)
  tp <- glm_two_part(formula, !missing(zi) || !missing(hurdle), data)
  if (!is.null(tp)) {
    formula <- tp$formula
    zi <- tp$zi
  }
  # random-effect terms (glm_mixed.R), in any model (glm_mixed_components.R):
  # the fixed parts are fitted first
  pc <- glmm_parse_components(formula, list(nu = nu, zi = zi, hurdle = hurdle), nAGQ, control)
  re <- pc$re
  nu <- pc$comps$nu
  zi <- pc$comps$zi
  hurdle <- pc$comps$hurdle
  if (!is.null(re)) {
    re$formula <- formula
    formula <- re$fixed
  }
  ctl <- glm_control(control)
  sm <- glm_setup_models(mf, formula, list(nu = nu), list(nu = nu_fixed),
                         glm_zero_model(zi, hurdle), data, contrasts, parent.frame(), cluster,
                         frame_vars = re$vars, threads = ctl$threads)
  setup <- sm$setup
  on.exit(glm_shards_release(setup))
  zero <- sm$zero

  yy <- setup$y
  w <- setup$weights
  X <- setup$models[[1]]$X_fit
  Z <- setup$models[[2]]$X_fit
  G <- if (zero$kind) setup$models[[3]]$X_fit else NULL
  off_x <- setup$models[[1]]$offset
  off_z <- setup$models[[2]]$offset
  off_g <- if (zero$kind) setup$models[[3]]$offset else NULL
  # codes 3 and 4: the same with nu held at 0, the geometric law
  code <- (if (param == "mean") 1L else 2L) + if (identical(nu_fixed, 0)) 2L else 0L
  run <- function(designs, offsets, kind, st, max_iter = ctl$max_iter)
    glm_fit_call("cmp", yy, w, designs, offsets, c(code, kind),
                 as.double(st), replace(ctl, "max_iter", max_iter))

  p_base <- ncol(X) + ncol(Z)
  p_fit <- p_base + if (zero$kind) ncol(G) else 0L
  user_start <- !is.null(start)
  if (user_start) {
    if (!is.numeric(start) || length(start) != p_fit || anyNA(start))
      stop(sprintf("'start' must be numeric with %d entries: the coefficients of the non-aliased columns of %s",
                   p_fit, if (zero$kind) "the three models" else "both models"), call. = FALSE)
    start <- as.double(start)
  }
  if (!user_start || zero$kind == 0L) {
    # the model without a zero part (from the caller's start if there is no zero part)
    st <- if (user_start) start else cmp_glm_start(yy, w, X, Z, off_x, param, off_z, ctl$threads)
    # only the start of a zero-modified fit: one step is enough (further
    # on, where the zeros take the fit towards nu -> 0, the start is only
    # worse: a zero-inflated fit on Salamanders takes 7 steps from the
    # first, 14 from the tenth)
    it0 <- if (zero$kind) min(ctl$max_iter, 1) else ctl$max_iter
    res <- run(list(X, Z), list(off_x, off_z), 0L, st, it0)
    if (res$status == glm_status("invalid_start") && !user_start && is.null(nu_fixed)) {
      # the moment-based start for nu is outside the law's reach: from nu = 1
      st[ncol(X) + seq_len(ncol(Z))] <- 0
      if (param == "rate") st[seq_len(ncol(X))] <- cmp_glm_start(yy, w, X, Z, off_x, "mean", threads = ctl$threads)[seq_len(ncol(X))]
      res <- run(list(X, Z), list(off_x, off_z), 0L, st, it0)
    }
  }
  if (isTRUE(zero$limit)) {
    # a hurdle on counts without a zero: its limit, the zero-truncated law
    b <- if (user_start) start[seq_len(p_base)] else res$coefficients
    used <- if (user_start) 0 else res$iterations
    i_nu <- ncol(X) + seq_len(ncol(Z))
    b[i_nu] <- pmin(pmax(b[i_nu], -5), 3)
    res <- glm_hurdle_limit(function(dd, oo, s, it) run(dd, oo, zero$kind, s, it),
                            list(X, Z, G), list(off_x, off_z, off_g), b,
                            replace(ctl, "max_iter", max(1, ctl$max_iter - used)))
    res$iterations <- as.integer(used + res$iterations)
  } else if (zero$kind) {
    if (!user_start) {
      if (res$status == glm_status("invalid_start"))
        stop("the log-likelihood of the model without its zero part is not finite at the start: give 'start' values",
             call. = FALSE)
      base <- cmp_glm_family(param, 0L, nu_fixed)
      p0 <- glm_p0(base, list(X, Z), list(res$coefficients[seq_len(ncol(X))],
                                          res$coefficients[ncol(X) + seq_len(ncol(Z))]),
                   list(off_x, off_z))
      # a fit without the zero part that ran to nu -> 0 or infinity starts
      # the full one from the nearest moderate dispersion (the zeros it
      # had to explain now have a model of their own)
      b <- res$coefficients
      i_nu <- ncol(X) + seq_len(ncol(Z))
      b[i_nu] <- pmin(pmax(b[i_nu], -5), 3)
      start <- c(b, glm_zero_start(yy, w, G, off_g, zero$kind, p0, ctl$threads))
    }
    # control$maxit bounds the Newton steps of all the runs together (those
    # of the start's fit without the zero part too)
    used <- if (user_start) 0 else res$iterations
    res <- glm_zero_fit(function(dd, oo, s, it) run(dd, oo, zero$kind, s, it),
                        function(dd, oo, s) .Call(E_velmar_cmp_glm_eval, yy, w, dd, oo,
                                                  c(code, zero$kind), as.double(s)),
                        list(X, Z, G), list(off_x, off_z, off_g), start,
                        replace(ctl, "max_iter", max(1, ctl$max_iter - used)), w, first = 8)
    used <- used + res$iterations
    res$iterations <- as.integer(used)
    if (!user_start && ncol(Z) && res$status != glm_status("converged") &&
        used < ctl$max_iter) {
      # stopped on the way to a boundary: once more from nu = 1, the better kept
      alt <- run(list(X, Z, G), list(off_x, off_z, off_g), zero$kind,
                 replace(start, ncol(X) + seq_len(ncol(Z)), 0), ctl$max_iter - used)
      used <- used + alt$iterations
      if (alt$status != glm_status("invalid_start") && alt$loglik > res$loglik) res <- alt
      res$iterations <- as.integer(used)
    }
    # a zero-inflated fit that a direction of recession of the zero model
    # leads beyond: on from there, until none does (glm_zero_recession)
    if (zero$kind == 1L && !glm_is_ref(yy)) {
      ev <- function(b, kind, dd, oo)
        .Call(E_velmar_cmp_glm_eval, yy, w, dd, oo, c(code, kind), as.double(b))$loglik_obs
      rec <- glm_zero_beyond(
        res, function(s, it) run(list(X, Z, G), list(off_x, off_z, off_g), zero$kind, s, it),
        function(b) ev(b, zero$kind, list(X, Z, G), list(off_x, off_z, off_g)),
        function(b) ev(b[seq_len(p_base)], 0L, list(X, Z), list(off_x, off_z)),
        yy, w, G, ctl, used)
      res <- rec$res
      used <- rec$used
    }
    # with a zero part the likelihood can have an interior maximum and still
    # rise towards nu -> 0: the limit, the geometric law with the same zero
    # part, is fitted too, and a higher likelihood there is reported (a few
    # Newton steps, each raising the likelihood, tell that much)
    icpt_only <- ncol(Z) == 1L && identical(colnames(Z), "(Intercept)") && is.null(off_z)
    if (!user_start && is.null(nu_fixed) && icpt_only &&
        res$status != glm_status("invalid_start")) {
      geo_run <- function(b, it)
        glm_fit_call("cmp", yy, w,
                     list(X, Z[, 0L, drop = FALSE], G),
                     list(off_x, glm_rep(-Inf, yy), off_g),
                     c(code + 2L, zero$kind), as.double(b),
                     replace(ctl, "max_iter", it))
      above <- function(g) g$status != glm_status("invalid_start") && is.finite(g$loglik) &&
        g$loglik > res$loglik + 1e-6
      b <- res$coefficients[-(ncol(X) + 1L)]
      if (zero$kind == 1L && param == "mean" && !glm_is_ref(yy)) {
        # the zero model started where it keeps each row's P(0) as the fit
        # has it: pi' + (1 - pi') f0' = pi + (1 - pi) f0, f0' geometric
        ix <- seq_len(ncol(X))
        e_x <- glm_eta(X, b[ix], off_x)
        e_g <- glm_eta(G, b[-ix], off_g)
        f0 <- exp(cmp_glm_family(param)$log_f0(cbind(e_x, res$coefficients[ncol(X) + 1L])))
        f0g <- exp(cmp_glm_family(param, 0L, 0)$log_f0(cbind(e_x, -Inf)))
        pi0 <- stats::plogis(e_g)
        pig <- (pi0 + (1 - pi0) * f0 - f0g) / (1 - f0g)
        lg <- stats::qlogis(pmin(pmax(pig, 1e-4), 1 - 1e-4)) - (if (is.null(off_g)) 0 else off_g)
        ok <- if (is.null(w)) TRUE else w > 0
        bg <- glm_try(qr.coef(qr(G[ok, , drop = FALSE]), lg[ok]))
        if (!is.null(bg) && all(is.finite(bg))) b[-ix] <- bg
      }
      # in two rounds: the first steps often tell already
      it1 <- min(ctl$max_iter, 8)
      geo <- geo_run(b, it1)
      if (!above(geo) && geo$status == glm_status("iteration_limit") && ctl$max_iter > it1)
        geo <- geo_run(geo$coefficients, min(ctl$max_iter, 12) - it1)
      if (above(geo))
        warning(sprintf(paste("the likelihood rises towards nu -> 0, the geometric law with",
                              "the same zero part (log-likelihood at least %.7g), beyond",
                              "this local maximum (%.7g): nu = 0 fits that limit"),
                        geo$loglik, res$loglik), call. = FALSE)
    }
  }
  if (res$status == glm_status("invalid_start"))
    stop(if (user_start) "the log-likelihood is not finite at 'start'" else
      "the log-likelihood is not finite at the start: give 'start' values", call. = FALSE)

  res$max_iter <- ctl$max_iter
  family <- cmp_glm_family(param, zero$kind, nu_fixed)
  if (!is.null(re)) {
    designs <- if (zero$kind) list(X, Z, G) else list(X, Z)
    offsets <- if (zero$kind) list(off_x, off_z, off_g) else list(off_x, off_z)
    run_re <- function(st, design, c2)
      .Call(E_velmar_cmp_glmm, yy, w, designs, offsets, c(code, zero$kind),
            design, as.double(st), c2)
    obj <- glmm_fit(res, setup, family, call, re, run_re, model, x, y)
  } else {
    obj <- glm_finish(res, setup, family, call, keep_model = model, keep_x = x, keep_y = y,
                      threads = ctl$threads)
  }
  obj$param <- param
  obj$lambda <- obj$par$lambda
  obj$nu <- obj$par$nu
  if (zero$kind) obj$zero <- obj$par$zero
  obj <- glm_shards_class(obj, "cmp_glm")
  if (!is.null(re)) class(obj) <- c("velmar_glmm", class(obj))
  obj
}

# Poisson regression for the mean (or rate) coefficients and the log of the
# inverse Pearson dispersion for the intercept of the nu model: the CMP law
# with nu near that value has about the observed variance to mean ratio.
cmp_glm_start <- function(y, w, X, Z, off_x, param, off_z = NULL,
                          threads = getOption("velmar.threads", 1L)) {
  po <- glm_poisson_start(y, w, X, off_x, threads)
  b <- po$coefficients
  pw <- po$weights
  phi <- po$phi
  lnu <- if (is.finite(phi) && phi > 0) min(3, max(-12, -log(phi))) else 0
  g <- numeric(ncol(Z))
  icpt <- which(colnames(Z) == "(Intercept)")
  if (length(icpt) == 1L) g[icpt] <- lnu else lnu <- 0
  # nu held fixed (no columns): its value
  if (ncol(Z) == 0L && !is.null(off_z)) lnu <- off_z[1L]
  if (param == "rate" && lnu == -Inf) {
    # nu held at 0, the geometric law: lambda = mu / (1 + mu) < 1, so that
    # d log lambda / d log mu = 1 / (1 + mu); the intercept keeps every
    # start's lambda below 1
    m0 <- po$mean_mu
    b <- b / (1 + m0)
    k <- which(colnames(X) == "(Intercept)")
    if (is.null(pw) && !glm_is_ref(y)) pw <- rep(1, length(y))
    e <- glm_eta_summary(X, b, off_x, pw)
    shift <- log(m0 / (1 + m0)) - e[["mean"]]
    shift <- min(shift, -0.1 - e[["max"]])
    if (length(k) == 1L) b[k] <- b[k] + shift
  } else if (param == "rate") {
    # log lambda is about nu log(mu + (nu - 1) / (2 nu)) for large means; to
    # first order in the coefficients, nu times the Poisson ones
    nu0 <- exp(lnu)
    b <- nu0 * b
    m0 <- po$mean_mu
    k <- which(colnames(X) == "(Intercept)")
    if (length(k) == 1L)
      b[k] <- b[k] + nu0 * (log(max(m0 + (nu0 - 1) / (2 * nu0), 0.1)) - log(m0))
  }
  as.double(c(b, g))
}

# The family description the shared regression methods work from; eta is the
# n x 2 matrix of linear predictors.
cmp_glm_family <- function(param, zero = 0L, nu_fixed = NULL) {
  code <- (if (param == "mean") 1L else 2L) + if (identical(nu_fixed, 0)) 2L else 0L
  fam <- list(
    name = "Conway-Maxwell-Poisson",
    param = param,
    models = c("mean", "nu"),
    predictors = c(if (param == "mean") "log(mu)" else "log(lambda)", "log(nu)"),
    prefixes = c("", "nu:"),
    # per-observation parameters, means and variances
    # res: the fit routine's list, whose lambda and var (mean
    # parameterisation) are those of its last evaluation, at the optimum
    par = function(eta, res = NULL) {
      n <- nrow(eta)
      nu <- glm_exp_column(eta, 2L)
      if (param == "rate") {
        log_lambda <- as.double(eta[, 1])
        mom <- cmp_moments(log_lambda, nu, log_lambda = TRUE,
                           threads = check_threads(NULL))[, c("mean", "var"), drop = FALSE]
        mean <- mom[, 1]
        names(mean) <- rownames(eta)
        return(list(lambda = exp(log_lambda), nu = nu, mean = mean, var = mom[, 2]))
      }
      at_fit <- !is.null(res$lambda) && length(res$lambda) == n
      lambda <- if (at_fit) res$lambda else rep(NA_real_, n)
      v <- if (at_fit) res$var else rep(NA_real_, n)
      mean <- glm_exp_column(eta, 1L)
      # (named here, where it is not shared, for the fit's fitted.values)
      names(mean) <- rownames(eta)
      if (anyNA(lambda)) {
        todo <- which(is.na(lambda))
        log_lambda <- cmp_log_lambda_for_mean(mean[todo], nu[todo])
        lambda[todo] <- exp(log_lambda)
        v[todo] <- cmp_moments(log_lambda, nu[todo], log_lambda = TRUE,
                               threads = check_threads(NULL))[, "var"]
      }
      list(lambda = lambda, nu = nu, mean = mean, var = v)
    },
    # the parameters that predict() returns by name, and the predictor each is
    # exp() of (NA: none)
    types = c(lambda = if (param == "rate") 1L else NA_integer_, nu = 2L),
    # (zi, truncated: the zero-modified law, for glm_zero_family)
    d = function(x, par, log = FALSE, zi = 0, truncated = FALSE)
      dcmp(x, par$lambda, par$nu, log = log, zi = zi, truncated = truncated),
    p = function(q, par, zi = 0, truncated = FALSE, lower.tail = TRUE)
      pcmp(q, par$lambda, par$nu, lower.tail = lower.tail, zi = zi, truncated = truncated),
    r = function(n, par, zi = 0, truncated = FALSE)
      rcmp(n, par$lambda, par$nu, zi = zi, truncated = truncated),
    # per observation, unweighted: l_i, dl_i/deta_ik at eta (n x 2) and the
    # Hessians d2l_i/deta_ik deta_il (n x 4, column (k - 1) * 2 + l), from
    # the fit's evaluation routine with the predictors as offsets
    # (of the zero-modified law for zero 1 or 2, eta then n x 3)
    eta_scores = function(y, eta, zero_law = zero) {
      K <- ncol(eta)
      ev <- .Call(E_velmar_cmp_glm_eval, as.double(y), NULL, rep(list(NULL), K),
                  lapply(seq_len(K), function(k) as.double(eta[, k])),
                  c(code, zero_law), numeric(K))
      list(loglik = ev$loglik_obs, scores = ev$scores, hessians = ev$hessians)
    },
    # log f(0) per row of the count law at its predictors eta (n x 2)
    log_f0 = function(eta) fam$eta_scores(numeric(nrow(eta)), eta, 0L)$loglik,
    # saturated log-likelihood, nu held: with nu fixed the law is an
    # exponential family in log lambda with statistic y, so its maximum over
    # lambda is where the mean is y (lambda -> 0 and P(0) -> 1 at y = 0)
    loglik_sat = function(y, par) {
      out <- numeric(length(y))
      pos <- y > 0
      if (any(pos)) {
        ll <- cmp_log_lambda_for_mean(y[pos], par$nu[pos])
        out[pos] <- dcmp(y[pos], exp(ll), par$nu[pos], log = TRUE)
      }
      out
    },
    # boundary of the parameter space, nu towards 0 or infinity: log nu
    # beyond any law the data can tell apart, or a nu coefficient left
    # undetermined by the likelihood (standard error above 100 on the log
    # scale: counts concentrated on one or two values, whose likelihood
    # rises towards nu = infinity until it is flat to rounding), or a fit
    # stopped short, its line search failing, on its way to nu far from 1
    # (under the rate parameterisation that way is a ridge, lambda and nu
    # growing together) (nu held by the caller is no boundary)
    boundary = function(eta, se, converged) {
      if (!is.null(nu_fixed)) return(FALSE)
      se_nu <- se[startsWith(names(se), "nu:")]
      # (not range(), whose c() would make the n row names as strings)
      big <- glm_max_abs_column(eta, 2L)
      big > 15 || any(!is.na(se_nu) & se_nu > 100) || (!converged && big > 3)
    },
    boundary_what = "nu tending to 0 or infinity",
    # which way: the side log nu is on, beyond 3 (else no words of its own)
    boundary_which = function(eta, se) {
      if (!is.null(nu_fixed)) return(character(0))
      r <- range(as.double(eta[, 2L]))
      c(if (r[1L] < -3) "nu tending to 0", if (r[2L] > 3) "nu tending to infinity")
    }
  )
  glm_family_recipe(if (zero) glm_zero_family(fam, zero) else fam, "cmp_glm_family", list(param = param, zero = zero, nu_fixed = nu_fixed))
}
