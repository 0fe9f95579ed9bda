# Mixed count models: random-effect terms in lme4's syntax in the mean (or
# rate) formula of cmp_glm and gpp_glm.  lme4 parses the terms, and the
# random-effect design is mkReTrms' (glmm_design.R builds the same objects
# for the common terms), so that Z, the order of the terms and
# the covariance parameters theta mean what they mean in lme4 and glmmTMB;
# the compiled engine maximises the Laplace approximation of the marginal
# likelihood (or, nAGQ > 1, adaptive Gauss-Hermite quadrature) over the
# fixed coefficients of every model and theta.  The object is a fit of the
# law's own class with the random effects added to its mean predictor, and
# class "velmar_glmm" in front.

#' Mixed count models
#'
#' Random-effect terms in the formula of \code{\link{cmp_glm}} and
#' \code{\link{gpp_glm}}, in the syntax and meaning of \pkg{lme4}:
#' \code{(1 | g)}, \code{(1 + x | g)} (correlated), \code{(x || g)}
#' (independent; \pkg{glmmTMB}'s \code{diag(x | g)} is read as the same,
#' the columns of a factor each independent, its \code{us(x | g)} as
#' \code{(x | g)}), \pkg{glmmTMB}'s structured covariances \code{cs()},
#' \code{ar1()}, \code{ou()}, \code{toep()} and \code{exp()} (see Details;
#' its others, \code{gau()}, \code{mat()}, \code{rr()}, ..., are refused),
#' nested \code{(1 | a/b)} and crossed \code{(1 | a) + (1 | b)}.
#' They enter the mean (or rate) predictor,
#' \eqn{\eta = X\beta + Zb}{eta = X beta + Z b}, \eqn{b = \Lambda_\theta u}{b = Lambda(theta) u},
#' \eqn{u \sim N(0, I)}{u ~ N(0, I)}, with \eqn{\theta}{theta} lme4's
#' Cholesky-factor parameters.  The same terms may stand in the formulas of
#' the other models (\code{nu} of \code{cmp_glm}, \code{shape} and
#' \code{scale} of \code{gpp_glm}, \code{zi} or \code{hurdle}), each
#' entering that model's predictor, as in \pkg{glmmTMB}: all the random
#' effects are stacked in one Laplace approximation with one sparse Hessian
#' (the terms of distinct models independent).  Where some term is outside
#' the mean, \code{VarCorr}, \code{ranef}, \code{summary}, \code{confint}
#' and \code{tidy} name each term by its component, as \pkg{glmmTMB}:
#' \code{"cond.g"} (the mean), \code{"zi.g"} (zero inflation or hurdle),
#' \code{"disp.g"} (\eqn{\nu}{nu}), \code{"shape.g"}, \code{"scale.g"};
#' \code{re.form} keeps a term in every model that has it; \code{coef}'s
#' per-group coefficients and \pkg{insight}'s random-effect variance are
#' the mean's; \code{predict}'s \code{se.fit} is not available.  The fit
#' maximises the Laplace approximation of the
#' marginal log-likelihood (the objective of \pkg{glmmTMB}) over all fixed
#' coefficients and \eqn{\theta}{theta}: the conditional modes by Newton's
#' method with a sparse Cholesky factorisation, the outer problem by a
#' quasi-Newton method on the gradient of the approximation (exact for the
#' CMP law, whose third derivatives come from its cumulants; by differences
#' of exact second derivatives for the compound law and the zero models)
#' and closing Newton steps; standard errors are from its Hessian (by
#' differences of the gradient).  With \code{nAGQ = k > 1} and a single
#' scalar random-effect term in all the models (in any one of them), the marginal likelihood is adaptive
#' Gauss-Hermite quadrature with \eqn{k} nodes per group, at the
#' conditional modes with the conditional standard deviations, as in
#' \pkg{lme4}, and its gradient is taken the same way; each group's integral
#' is formed on its own, the groups on \code{control$threads} threads, in
#' memory proportional to the number of groups whatever \eqn{k}.
#' \pkg{lme4} must be installed: its parser reads the terms, and the
#' random-effect design (\code{Zt}, \code{Lambdat}, ... in the fit's
#' \code{reTrms}) is \code{lme4::mkReTrms}' own, built by the package
#' for grouping factors (and their interactions, as nested terms write
#' them) with an intercept and numeric covariates, by \code{mkReTrms}
#' itself for other terms.
#'
#' Covariance structures: \code{cs(f + 0 | g)} (compound symmetry with a
#' standard deviation per column and one correlation), \code{ar1(f + 0 | g)}
#' (one standard deviation, correlation \eqn{\phi^{|i-j|}}{phi^|i-j|}
#' between columns \eqn{i} and \eqn{j}, taken as equally spaced times),
#' \code{ou(times + 0 | g)} (Ornstein-Uhlenbeck: correlation
#' \eqn{e^{-r |t_i - t_j|}}{exp(-r |t_i - t_j|)} at the times of the
#' factor's levels, numbers or \pkg{glmmTMB}'s \code{numFactor} levels
#' \code{"(t)"}), \code{exp(pos + 0 | g)} (exponential: correlation
#' \eqn{e^{-d/s}}{exp(-d/s)} at the Euclidean distances \eqn{d} of the
#' levels' coordinates, \code{"(x,y)"} as \code{numFactor} writes them) and
#' \code{toep(f + 0 | g)} (a standard deviation per column, a correlation
#' per lag).  Every group of the term has the same covariance, in
#' \pkg{glmmTMB}'s parameters (log standard deviations; cs's correlation
#' \eqn{(1 + a)\,\mathrm{plogis}(c) - a}{(1 + a) plogis(c) - a},
#' \eqn{a = 1/(n-1)}; ar1's and toep's \eqn{c / \sqrt{1 + c^2}}{c / sqrt(1 + c^2)};
#' ou's log rate; exp's log scale), so that fits and parameters compare
#' with \pkg{glmmTMB}'s entry by entry; \eqn{\Lambda}{Lambda} is the
#' Cholesky factor of the covariance, with its exact derivatives in the
#' parameters.  The structure's parameters and their covariance are
#' \code{re_cov$par} and \code{re_cov$vcov}; \code{re_theta},
#' \code{getME(fit, "theta")}, \code{VarCorr} and the methods that read
#' them give the Cholesky factor as \pkg{lme4}'s \eqn{\theta}{theta} (its
#' covariance carried by the factor's derivatives); \code{print(VarCorr())}
#' adds a line per structured term with its standard deviations and
#' correlation parameters.  A structured term needs two or more columns;
#' \code{ou()} and \code{exp()} need those of one factor, without an
#' intercept.
#'
#' A variance estimated at 0 or a correlation at \eqn{\pm 1}{+-1} (a
#' Cholesky diagonal below 1e-4, as \code{lme4::isSingular}), or a
#' covariance the data do not identify (the marginal likelihood flat in
#' the covariance parameters alone, its Hessian singular there, as for
#' \code{(1 + x | g)} with \code{x} constant within each group), is warned
#' as a singular fit and recorded (\code{singular}): the fit has reached its
#' maximum, and the standard errors are those the singular Hessian leaves
#' defined (its inverse on the parameters the data identify: the fixed
#' effects' and the identified covariance parameters'), \code{NA} for the
#' others.  A fit that did not converge is recorded too (\code{converged}).
#' A compound fit whose shape runs to \eqn{a \to 0}{a -> 0} (its shape
#' model an intercept alone) is compared with the fit from
#' \eqn{a = 10^4}{a = 1e4}: the better of the two is the fit (the
#' likelihood can fall as \eqn{a} rises from 0 and rise beyond, towards
#' \eqn{a \to \infty}{a -> infinity} with \eqn{b \to 0}{b -> 0}, warned as a
#' boundary as for fixed-effect fits); where the limit is the maximum it is
#' warned as the fixed-effect fits warn it, the shape's coefficient has no
#' standard error and the others have those of the model held at the limit.
#' A grouping factor with one level is an error.  One with as many levels as
#' observations (an observation-level random effect, for over-dispersion)
#' is allowed, as \code{glmer} allows it; where the curvature of the
#' marginal likelihood leaves its variance poorly determined beside the
#' law's own dispersion (\eqn{\nu}{nu}, a shape or scale estimated too: the
#' covariance of the estimates not finite, the standard error of its
#' \eqn{\theta}{theta} above \eqn{\theta}{theta} itself, or a correlation
#' above 0.95 with another coefficient) the fit warns.  Rows with a missing
#' grouping value are handled by
#' \code{na.action}.  \code{control$tol} (default 1e-6 here, the gradient
#' in standard-error units) and \code{control$maxit} (default 500) are
#' those of the outer optimiser.  Its passes over the observations (the
#' conditional modes' Newton steps, the Laplace gradient's sums) run on
#' \code{control$threads} threads, the same bits for any number of them;
#' the sparse Cholesky factor of the modes' Hessian is formed on one thread,
#' and nothing of the square of the number of random effects is formed: the
#' Laplace gradient reads the entries of the inverse on the factor's
#' pattern alone (the selected inverse), and the conditional variances of
#' \code{ranef(condVar = TRUE)} are each group's block;
#' \code{control$trace} traces its steps
#' (the marginal log-likelihood at each, as \code{\link{cmp_glm}} traces
#' Newton's method) after those of the fixed-effect fit that starts it.
#'
#' The methods are conditional on the modes of the random effects where
#' \pkg{lme4}'s are: \code{fitted}, \code{residuals} (of every type of
#' \code{\link{residuals.velmar_glm}}), \code{predict} by default, the
#' panels of \code{plot} (\code{\link{plot.velmar_glm}}); \code{simulate} draws new random effects by
#' default, as \pkg{lme4}'s and \pkg{glmmTMB}'s do.  \code{predict} (with
#' standard errors and \code{type = "prob"}), \code{simulate}, \code{coef}
#' (per-group coefficients), \code{sigma}, \code{refit}, the data-frame
#' forms of \code{ranef} and \code{VarCorr} and the parametric bootstrap
#' are described in \code{\link{velmar_glmm_methods}}.
#' \code{logLik}, \code{AIC}, \code{BIC}, \code{extractAIC},
#' \code{df.residual}, \code{glance} and \code{model_performance} count
#' the covariance parameters \eqn{\theta}{theta} among the parameters;
#' \code{anova} gives likelihood-ratio tests of nested fits, mixed or not
#' (the chi-squared reference is conservative for a variance tested at 0);
#' \code{deviance} is \eqn{-2} times the marginal log-likelihood (as in
#' \pkg{glmmTMB}).  \code{confint} gives, with \code{method = "profile"},
#' the profile intervals of \code{\link{velmar_glmm_profile}}, and by default
#' Wald intervals for the fixed
#' coefficients and, for the standard deviations of the random effects
#' (rows \code{"sd_(Intercept)|g"}), intervals by the delta method on the
#' log scale from the covariance of \eqn{\theta}{theta} (\code{NA} for a
#' deviation estimated at 0 and for correlations, rows
#' \code{"cor_x.(Intercept)|g"}).  \code{tidy} gives the rows of effect
#' \code{"fixed"} and \code{"ran_pars"} (terms \code{"sd__(Intercept)"},
#' \code{"cor__(Intercept).x"}, as \pkg{broom.mixed} names them).
#' \code{estfun}, \code{bread}, \code{vcovHC} (\pkg{sandwich}) and
#' \code{r2} (\pkg{performance}) are errors: the marginal likelihood has
#' no independent scores per observation, and the null model of
#' \code{r2} would drop the random effects (\code{performance::r2_nakagawa}
#' gives the marginal and conditional \eqn{R^2} of the variance
#' decomposition, with \code{performance::icc}; \code{lme4::getME},
#' \code{lme4::isSingular}, \pkg{insight}'s accessors and
#' \code{performance::check_singularity} read the fit too: see
#' \code{\link{velmar_glmm_interop}}).
#'
#' @param object,x a mixed fit (class \code{"velmar_glmm"}).
#' @param condVar attach the conditional variances of the random effects
#'   (attribute \code{"postVar"}, an array per grouping factor).
#' @param full \code{vcov}: the covariance of all fixed coefficients and of
#'   \eqn{\theta}{theta} together, instead of the fixed coefficients alone.
#' @param newdata optional new data for \code{augment}.
#' @param re.form for \code{augment}: \code{NULL} (with every random
#'   effect), \code{NA} or \code{~ 0} (the population level), or a formula
#'   naming some of the fit's random-effect terms, as for
#'   \code{\link[=predict.velmar_glmm]{predict}}.
#' @param allow.new.levels whether levels of a grouping factor absent from
#'   the fit are allowed in \code{newdata} (their random effects are then 0).
#' @param parm,level as in \code{\link{confint}}: names (or numbers) of the
#'   rows, and the level.
#' @param method for \code{confint}: \code{"wald"} (the default) or
#'   \code{"profile"}.
#' @param fit,scale,k for \code{extractAIC}: the fit, unused, the penalty.
#' @param effects for \code{tidy}: \code{"fixed"} and/or \code{"ran_pars"}.
#' @param conf.int,conf.level for \code{tidy}: add the intervals of
#'   \code{confint}.
#' @param data,type.predict,type.residuals for \code{augment}: the data to
#'   add columns to (default the model frame), the \code{predict} type of
#'   \code{.fitted} and the \code{residuals} type of \code{.resid}.
#' @param model,metrics for \code{model_performance}: the fit and the
#'   metrics (\code{"AIC"}, \code{"AICc"}, \code{"BIC"}, \code{"RMSE"}).
#' @param digits printed digits.
#' @param ... unused.
#' @return \code{cmp_glm} and \code{gpp_glm} return, with random-effect terms,
#'   an object of class \code{"velmar_glmm"} in front of the law's own classes: the
#'   fixed-effect fit's components (fitted values and predictors include the
#'   random effects) and \code{re_theta}, \code{re_u} (spherical modes),
#'   \code{re_b} (the random effects), \code{re_eta} (\eqn{Zb} of the mean),
#'   \code{re_eta_models} (where some term is outside the mean: every model's
#'   \eqn{Zb}, a matrix with a column per model), \code{vcov_theta}, \code{reTrms}, \code{nAGQ},
#'   \code{singular}, and with structured terms \code{re_cov}.  Methods:
#'   \code{fixef}, \code{ranef}, \code{VarCorr},
#'   \code{ngrps}, \code{print}, \code{summary}, \code{logLik} (and
#'   \code{AIC}, \code{BIC}), \code{nobs}, \code{fitted}, \code{residuals},
#'   \code{predict}, \code{simulate}, \code{anova}, \code{confint},
#'   \code{formula}, \code{model.frame}, \code{vcov}, \code{coef}, \code{sigma},
#'   \code{plot}, \code{extractAIC}, \code{deviance}, \code{tidy},
#'   \code{glance}, \code{augment}, \code{model_performance}.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE) &&
#'     requireNamespace("glmmTMB", quietly = TRUE)) {
#'   data(Salamanders, package = "glmmTMB")
#'   m <- cmp_glm(count ~ spp + mined + (1 | site), data = Salamanders)
#'   summary(m)
#'   lme4::VarCorr(m)
#'   head(lme4::ranef(m)$site)
#' }
#' @name velmar_glmm
NULL

# Whether formula f has random-effect terms (a call to | or ||).
glmm_has_bars <- function(f) {
  has <- function(e) {
    if (!is.call(e)) return(FALSE)
    if (identical(e[[1L]], as.name("|")) || identical(e[[1L]], as.name("||"))) return(TRUE)
    any(vapply(as.list(e)[-1L], has, NA))
  }
  length(f) == 3L && has(f[[3L]])
}

# The fixed-effect formula, the random-effect terms (lme4::findbars, with
# || expanded) and a one-sided formula of their variables; NULL without
# random-effect terms.
glmm_parse <- function(formula, nAGQ, control = list()) {
  if (!inherits(formula, "formula") || !glmm_has_bars(formula)) {
    if (!identical(nAGQ, 1) && !identical(nAGQ, 1L))
      stop("'nAGQ' applies to models with random-effect terms only", call. = FALSE)
    return(NULL)
  }
  # lme4 absent is said so; lme4 present is loaded as it is, so that an
  # error while it loads (a time limit, a user interrupt) stays R's own,
  # which requireNamespace() would turn into FALSE
  if (!nzchar(system.file(package = "lme4")))
    stop("random-effect terms need the lme4 package (install it, or drop the terms)",
         call. = FALSE)
  loadNamespace("lme4")
  if (!is.numeric(nAGQ) || length(nAGQ) != 1L || !is.finite(nAGQ) || nAGQ < 1 ||
      nAGQ != floor(nAGQ) || nAGQ > 100)
    stop("'nAGQ' must be a whole number from 1 to 100", call. = FALSE)
  env <- environment(formula)
  # glmmTMB's covariance structures in lme4's syntax, the structured terms
  # named (glm_covstruct.R)
  f <- glmm_structures(formula)
  structures <- attr(f, "structures")
  f <- lme4::expandDoubleVerts(f)
  bars <- lme4::findbars(f)
  fixed <- lme4::nobars(f)
  if (!inherits(fixed, "formula") || length(fixed) != 3L)
    fixed <- stats::as.formula(call("~", formula[[2L]], 1))
  environment(fixed) <- env
  vars <- unique(unlist(lapply(bars, all.vars)))
  fv <- stats::as.formula(paste("~", paste(vapply(vars, function(v) glm_deparse(as.name(v)), ""),
                                          collapse = " + ")), env = env)
  # the outer optimiser's tolerance (the gradient in standard-error units)
  # and iterations: control$tol and control$maxit where given
  ctl <- list(tol = 1e-6, max_iter = 500)
  if (is.list(control)) {
    if (!is.null(control$tol)) ctl$tol <- control$tol
    if (!is.null(control$maxit)) ctl$max_iter <- control$maxit
    ctl$trace <- glm_trace_level(control$trace)
  }
  # the passes over the observations on the regression's threads
  ctl$threads <- check_threads(if (is.list(control)) control$threads, "control$threads")
  list(fixed = fixed, bars = bars, vars = fv, nAGQ = as.integer(nAGQ), control = ctl,
       structures = structures)
}

# The deparsed random-effect terms, as mkReTrms names them.
glmm_bar_names <- function(bars)
  vapply(bars, function(b) paste(deparse(b, width.cutoff = 500L), collapse = " "), "")

# lme4's random-effect design over the fit's model frame (built by
# glmm_design.R where the terms are of its kinds, else by mkReTrms), with
# the checks of the grouping factors and of nAGQ.
glmm_terms <- function(re, mf) {
  rt <- glmm_design_terms(re$bars, mf, re$control$threads)
  if (is.null(rt))
    rt <- tryCatch(lme4::mkReTrms(re$bars, mf),
                   error = function(e) stop(sprintf("the random-effect terms cannot be built: %s",
                                                    conditionMessage(e)), call. = FALSE))
  for (k in seq_along(rt$flist)) {
    nl <- nlevels(rt$flist[[k]])
    nm <- names(rt$flist)[k]
    if (nl < 2L)
      stop(sprintf("the grouping factor '%s' has %d level: a random effect needs at least two groups",
                   nm, nl), call. = FALSE)
  }
  if (re$nAGQ > 1L && (length(rt$cnms) != 1L || length(rt$cnms[[1L]]) != 1L))
    stop("'nAGQ' > 1 needs a single scalar random-effect term, such as (1 | g)", call. = FALSE)
  rt
}

# The compressed-column arrays the engine reads.
glmm_design <- function(rt) {
  Zt <- rt$Zt
  Lt <- rt$Lambdat
  if (!inherits(Zt, "dgCMatrix") || !inherits(Lt, "dgCMatrix"))
    stop("lme4's random-effect design is not in compressed-column form", call. = FALSE)
  list(q = nrow(Zt), zt_p = as.integer(Zt@p), zt_i = as.integer(Zt@i), zt_x = as.double(Zt@x),
       lt_p = as.integer(Lt@p), lt_i = as.integer(Lt@i), lind = as.integer(rt$Lind - 1L),
       n_theta = length(rt$theta))
}

# Per term: the theta index matrix of its Cholesky factor (lower triangle,
# column-wise as lme4 stores it).
glmm_theta_index <- function(rt) {
  out <- list()
  pos <- 0L
  for (k in seq_along(rt$cnms)) {
    nc <- length(rt$cnms[[k]])
    L <- matrix(0L, nc, nc)
    L[lower.tri(L, diag = TRUE)] <- pos + seq_len(nc * (nc + 1L) / 2L)
    pos <- pos + nc * (nc + 1L) / 2L
    out[[k]] <- L
  }
  out
}

# The mixed fit from the fixed-effect fit res (start) and its setup: run(st,
# design, control) calls the law's registered routine.
glmm_fit <- function(res, setup, family, call, re, run, keep_model, keep_x, keep_y) {
  # the terms of every model, stacked (glm_mixed_components.R)
  rt <- glmm_terms_components(re, setup, if (is.null(re$predictors)) names(setup$models) else re$predictors)
  design <- glmm_design_components(rt)
  # the covariance parameters: lme4's theta, or a structure's (glm_covstruct.R)
  cmap <- glmm_cov_map(rt, re$structures, setup$mf, if (!is.null(rt$bars)) rt$bars else re$bars)
  design$lind <- cmap$lind
  design$n_theta <- cmap$n_par
  design$structured <- cmap$structured
  P <- length(res$coefficients)
  T <- cmap$n_par
  # the other models' coefficients from moderate values: a fixed-effect fit
  # that ran to a boundary (nu -> 0, the random effects' share of the
  # dispersion taken by the law) would hold the mixed fit there
  b0 <- res$coefficients
  p_mean <- ncol(setup$models[[1L]]$X_fit)
  if (P > p_mean) b0[-seq_len(p_mean)] <- pmin(pmax(b0[-seq_len(p_mean)], -5), 3)
  # the CMP law's nu from 1: the fixed-effect fit's nu has taken the spread
  # between the groups that the random effects take at the start (theta =
  # 1), and from there the first steps went to nu far from 1, where the
  # modes' Newton iterations are slow
  if (identical(family$name, "Conway-Maxwell-Poisson") && length(setup$models) >= 2L)
    b0[p_mean + seq_len(ncol(setup$models[[2L]]$X_fit))] <- 0
  st <- c(b0, cmap$start)
  ctl <- list(tol = as.double(re$control$tol), max_iter = as.double(re$control$max_iter),
              n_agq = 1L, threads = as.double(re$control$threads),
              trace = re$control$trace, progress = glm_progress_bar("Marginal likelihood"))
  r <- run(st, design, ctl)
  if (r$status == glm_status("invalid_start"))
    stop("the marginal likelihood is not finite at the start (the fixed-effect fit with theta = 1)",
         call. = FALSE)
  # the compound law's shape at a -> 0: the limit against a large shape
  # (glmm_singular.R)
  r <- glmm_shape_limit(r, family, setup, run, design, ctl)
  if (re$nAGQ > 1L)
    r <- run(c(r$beta, r$theta), design, replace(ctl, "n_agq", re$nAGQ))
  # the signs of a Cholesky factor's columns do not matter: diagonals >= 0
  theta <- r$theta
  flip <- rep(1, P + T)
  for (k in which(cmap$structure == "us")) for (c in seq_len(cmap$nc[k])) {
    L <- glmm_theta_index(rt)[[k]] - cmap$first_l[k] + cmap$first_e[k]
    if (theta[L[c, c]] < 0) {
      idx <- L[c:nrow(L), c]
      theta[idx] <- -theta[idx]
      flip[P + idx] <- -flip[P + idx]
    }
  }
  H <- if (length(r$hessian) == (P + T)^2) matrix(r$hessian, P + T) * outer(flip, flip) else
    matrix(NA_real_, P + T, P + T)
  # the covariance, on the identified parameters where H is singular
  # (glmm_singular.R): flat directions in the covariance parameters alone
  # are a singular fit at its maximum, not a failure to converge
  vc <- glmm_vcov(H, r$held_shape)
  V <- vc$V
  flat <- if (is.null(vc$flat)) logical(0) else vc$flat[P + seq_len(T)]
  flat_theta <- any(flat) && !any(vc$flat[seq_len(P)])
  if (flat_theta && r$status == glm_status("boundary")) {
    r$status <- glm_status("converged")
    r$message <- "converged"
  }
  # the structured terms' factors as lme4's theta, the covariance carried
  # to it by the factors' derivatives
  V_e <- V
  theta_e <- theta
  tl <- glmm_cov_lme4(theta_e, cmap)
  theta <- tl$theta
  G <- rbind(cbind(diag(P), matrix(0, P, T)), cbind(matrix(0, nrow(tl$J), P), tl$J))
  # (the parameters without a standard error NA again after the product)
  na <- G %*% (is.na(diag(V)) * 1) != 0
  V[is.na(V)] <- 0
  V <- G %*% V %*% t(G)
  V[na, ] <- NA_real_
  V[, na] <- NA_real_
  # modes and conditional variances at the reported parameters: a column of
  # a term's Cholesky factor negated negates the modes u of that column at
  # each level (b = Lambda u is the same), so the fit's own modes serve,
  # but where its Hessian could not be formed (its last evaluation may then
  # be elsewhere) or a structured term's parameters are not lme4's theta
  Lt <- rt$Lambdat
  Lt@x <- theta[rt$Lind]
  if (length(r$hessian) == (P + T)^2 && length(r$u) == design$q && all(cmap$structure == "us")) {
    u_flip <- rep(1, design$q)
    idx <- glmm_theta_index(rt)
    for (k in seq_along(idx)) {
      nc <- ncol(idx[[k]])
      for (c in seq_len(nc)) if (flip[P + idx[[k]][c, c]] < 0)
        u_flip[seq(rt$Gp[k] + c, rt$Gp[k + 1L], by = nc)] <- -1
    }
    ev <- list(u = r$u * u_flip, cond_var = r$cond_var)
  } else {
    ev <- run(c(r$beta, theta_e), design, list(eval_only = TRUE, n_agq = re$nAGQ, gradient = 0,
                                               threads = as.double(re$control$threads)))
  }
  u <- ev$u
  if (length(u) != design$q) {
    # the evaluation from zero modes failed where the fit's own, from its
    # last modes, did not (a law so narrow that the inner Newton iterations
    # need a warm start): the fit's modes, at its own signs of theta, and
    # its conditional variances (which the signs do not change)
    Lt@x <- glmm_cov_lme4(r$theta, cmap)$theta[rt$Lind]
    u <- r$u
    ev$cond_var <- r$cond_var
    if (length(u) != design$q)
      stop(sprintf(paste("the random effects' modes cannot be found at the fitted parameters",
                         "(%s): the Laplace approximation's inner Newton iterations fail there"),
                   ev$message), call. = FALSE)
  }
  b <- as.vector(Matrix::crossprod(Lt, u))
  sh <- glmm_component_offsets(setup, rt, b)
  setup2 <- sh$setup
  re_eta <- sh$re_eta
  # fixed coefficients along a flat direction (a shape at its limit) are
  # held: the others' standard errors are those of the model with them held
  held <- if (is.null(vc$flat)) logical(P) else vc$flat[seq_len(P)]
  if (!is.null(r$held_shape)) held[r$held_shape] <- TRUE
  vb <- V[seq_len(P), seq_len(P), drop = FALSE]
  hb <- matrix(NA_real_, P, P)
  hb[!held, !held] <- glm_try(-chol2inv(chol(vb[!held, !held, drop = FALSE])),
                              matrix(NA_real_, sum(!held), sum(!held)))
  fin <- list(coefficients = r$beta, loglik = r$loglik, gradient = r$gradient[seq_len(P)],
              hessian = hb, iterations = r$iterations, criterion = r$criterion,
              status = r$status, message = r$message, max_iter = re$control$max_iter,
              held = if (any(held)) held, boundary_message = r$boundary_message)
  threads <- re$control$threads
  if (identical(family$name, "Conway-Maxwell-Poisson") && identical(family$param, "mean") &&
      is.null(family$zero)) {
    # the law's lambda and variance per row on threads, at the predictors
    # glm_finish forms (family$par takes them from the fit's result)
    eta <- .Call(E_velmar_glm_predictors, setup2$y, lapply(setup2$models, `[[`, "X_fit"),
                 lapply(setup2$models, function(m) m$offset), as.double(r$beta), threads)
    pr <- .Call(E_velmar_cmp_glmm_par, glm_exp_column(eta, 1L, threads),
                glm_exp_column(eta, 2L, threads), threads)
    fin$lambda <- pr$lambda
    fin$var <- pr$var
    rm(eta, pr)
  }
  obj <- suppressWarnings(glm_finish(fin, setup2, family, call, keep_model = keep_model,
                                     keep_x = keep_x, keep_y = keep_y, threads = threads))
  # the status in the words of the fixed-effect fits (glm_finish.R)
  definite <- all(is.finite(hb[!held, !held])) && !is.null(glm_try(chol(-hb[!held, !held, drop = FALSE])))
  fs <- glm_fit_status(fin, family, obj$linear.predictors, sqrt(diag(obj$vcov)), definite)
  converged <- fs$converged
  obj$formula <- re$formula
  obj$fixed_formula <- re$fixed
  obj$comp_formulas <- re$comp_formulas
  obj$re_theta <- theta
  names(obj$re_theta) <- glmm_theta_names(rt)
  obj$re_u <- u
  obj$re_b <- b
  obj$re_eta <- re_eta
  obj$re_eta_models <- sh$re_eta_models
  # the conditional covariance of b on its groups' blocks (a sparse q x q)
  cv <- ev$cond_var
  obj$cond_var <- if (length(cv$p) == design$q + 1L && length(cv$x))
    Matrix::sparseMatrix(i = cv$i, p = cv$p, x = cv$x, dims = c(design$q, design$q),
                         index1 = FALSE) else NULL
  obj$vcov_full <- V
  obj$vcov_theta <- V[P + seq_along(theta), P + seq_along(theta), drop = FALSE]
  if (any(cmap$structure != "us"))
    obj$re_cov <- c(cmap[c("structure", "nc", "first_e", "n_e", "coords")],
                    list(par = stats::setNames(theta_e, cmap$names),
                         vcov = V_e[P + seq_len(T), P + seq_len(T), drop = FALSE]))
  obj$reTrms <- rt[intersect(c("Zt", "Lambdat", "Lind", "Gp", "flist", "cnms", "nl", "theta",
                                "comp", "term_model"), names(rt))]
  # the engine's map of theta and its parameters, for the held fits of
  # profiles (glmm_profile.R)
  obj$re_map <- c(cmap[c("lind", "n_par", "n_e", "structured", "structure", "nc", "names")],
                  list(theta = theta_e, control = re$control))
  # mkReTrms orders the terms by decreasing numbers of levels: the terms
  # kept in its order, that of cnms, Gp and theta
  ord <- match(names(rt$Ztlist), glmm_bar_names(re$bars))
  obj$bars <- if (!is.null(rt$bars)) rt$bars else
    if (length(ord) == length(re$bars) && !anyNA(ord)) re$bars[ord] else
    stop("the random-effect terms cannot be matched to lme4's design", call. = FALSE)
  obj$nAGQ <- re$nAGQ
  obj$df <- P + T
  obj$df.residual <- obj$nobs - obj$df
  obj$loglik <- r$loglik
  obj$converged <- converged
  obj$boundary <- fs$at_edge
  diag_idx <- unlist(lapply(glmm_theta_index(rt), diag))
  obj$singular <- any(theta[diag_idx] < 1e-4) || flat_theta
  glm_fit_warnings(fin, family, 0L, fs$at_edge, definite, converged, fs$which)
  if (flat_theta)
    warning(sprintf(paste("boundary (singular) fit: the likelihood is flat in the covariance",
                          "parameter%s %s (a variance at 0, a correlation at +-1, or a",
                          "covariance the data do not identify): %s no standard error%s"),
                    if (sum(flat) > 1) "s" else "",
                    paste(cmap$names[flat], collapse = ", "),
                    if (sum(flat) > 1) "they have" else "it has", if (sum(flat) > 1) "s" else ""),
            call. = FALSE)
  else if (obj$singular)
    warning("boundary (singular) fit: a random-effect variance is estimated at 0 or a correlation at +-1",
            call. = FALSE)
  glmm_check_obs_level(obj)
}

glmm_theta_names <- function(rt) {
  out <- character(0)
  for (k in seq_along(rt$cnms)) {
    cn <- rt$cnms[[k]]
    nc <- length(cn)
    g <- glmm_term_labels(rt)[k]
    for (c in seq_len(nc)) for (r in c:nc)
      out <- c(out, if (r == c) sprintf("%s.%s", g, cn[r]) else sprintf("%s.%s.%s", g, cn[r], cn[c]))
  }
  out
}

# Per term: its Cholesky factor and covariance matrix.
glmm_covariances <- function(object) {
  rt <- object$reTrms
  idx <- glmm_theta_index(rt)
  out <- vector("list", length(idx))
  for (k in seq_along(idx)) {
    L <- idx[[k]]
    M <- matrix(0, nrow(L), ncol(L))
    M[L > 0] <- object$re_theta[L[L > 0]]
    S <- M %*% t(M)
    dimnames(S) <- list(rt$cnms[[k]], rt$cnms[[k]])
    sd <- sqrt(diag(S))
    attr(S, "stddev") <- sd
    attr(S, "correlation") <- S / outer(sd, sd)
    out[[k]] <- S
  }
  names(out) <- glmm_term_labels(rt)
  out
}

fixef.velmar_glmm <- function(object, ...) {
  cf <- object$coefficients
  cf[!is.na(cf)]
}

ranef.velmar_glmm <- function(object, condVar = TRUE, ...) {
  rt <- object$reTrms
  out <- list()
  for (k in seq_along(rt$cnms)) {
    cn <- rt$cnms[[k]]
    nc <- length(cn)
    lev <- levels(rt$flist[[names(rt$cnms)[k]]])
    g <- glmm_term_labels(rt)[k]
    ix <- (rt$Gp[k] + 1L):rt$Gp[k + 1L]
    M <- matrix(object$re_b[ix], ncol = nc, byrow = TRUE, dimnames = list(lev, cn))
    df <- as.data.frame(M, check.names = FALSE)
    if (condVar && !is.null(object$cond_var)) {
      pv <- array(0, c(nc, nc, length(lev)))
      for (j in seq_along(lev)) {
        jj <- ix[(j - 1L) * nc + seq_len(nc)]
        pv[, , j] <- as.matrix(object$cond_var[jj, jj, drop = FALSE])
      }
      attr(df, "postVar") <- pv
    }
    # terms of one grouping factor are joined, as lme4 joins them
    out[[g]] <- if (is.null(out[[g]])) df else {
      prev <- out[[g]]
      res <- cbind(prev, df)
      if (!is.null(attr(prev, "postVar")) && !is.null(attr(df, "postVar"))) {
        a <- attr(prev, "postVar"); bb <- attr(df, "postVar")
        n1 <- dim(a)[1]; n2 <- dim(bb)[1]
        pv <- array(0, c(n1 + n2, n1 + n2, dim(a)[3]))
        pv[seq_len(n1), seq_len(n1), ] <- a
        pv[n1 + seq_len(n2), n1 + seq_len(n2), ] <- bb
        attr(res, "postVar") <- pv
      }
      res
    }
  }
  class(out) <- "ranef.velmar_glmm"
  out
}

print.ranef.velmar_glmm <- function(x, ...) {
  print(lapply(unclass(x), function(d) { attr(d, "postVar") <- NULL; d }), ...)
  invisible(x)
}

VarCorr.velmar_glmm <- function(x, ...) {
  out <- glmm_covariances(x)
  # a structured term's own parameters (glm_covstruct.R)
  for (k in seq_along(out)) attr(out[[k]], "cov_structure") <- glmm_cov_report(x, k)
  class(out) <- "VarCorr.velmar_glmm"
  out
}

print.VarCorr.velmar_glmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  rows <- list()
  for (k in seq_along(x)) {
    S <- x[[k]]
    sd <- attr(S, "stddev")
    cr <- attr(S, "correlation")
    for (i in seq_along(sd)) {
      corr <- if (i > 1L) paste(formatC(cr[i, seq_len(i - 1L)], digits = 2, format = "f"), collapse = " ") else ""
      rows[[length(rows) + 1L]] <- data.frame(Groups = if (i == 1L) names(x)[k] else "",
                                              Name = names(sd)[i],
                                              Variance = format(sd[i]^2, digits = digits),
                                              Std.Dev. = format(sd[i], digits = digits),
                                              Corr = corr, stringsAsFactors = FALSE)
    }
  }
  tab <- do.call(rbind, rows)
  if (all(tab$Corr == "")) tab$Corr <- NULL
  print(tab, row.names = FALSE, right = FALSE)
  glmm_cov_print(x, digits)
  invisible(x)
}

ngrps.velmar_glmm <- function(object, ...)
  vapply(object$reTrms$flist, nlevels, 1L)

logLik.velmar_glmm <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

vcov.velmar_glmm <- function(object, full = FALSE, ...) {
  if (full) return(object$vcov_full)
  V <- object$vcov
  est <- !is.na(object$coefficients)
  V[est, est, drop = FALSE]
}

formula.velmar_glmm <- function(x, ...) x$formula

# Which random-effect terms re.form keeps: NULL (or ~ .) all, NA none, a formula
# those it names (each one of the fit's terms; ~ 0 none).
glmm_re_select <- function(object, re.form) {
  K <- length(object$bars)
  if (is.null(re.form) || (inherits(re.form, "formula") && identical(re.form[[length(re.form)]], as.name("."))))
    return(rep(TRUE, K))
  if (length(re.form) == 1L && !is.language(re.form) && is.na(re.form)) return(rep(FALSE, K))
  if (!inherits(re.form, "formula"))
    stop("'re.form' must be NULL (every random effect), NA (none) or a formula naming some of the fit's random-effect terms",
         call. = FALSE)
  bars <- lme4::findbars(lme4::expandDoubleVerts(re.form))
  want <- glmm_bar_names(bars)
  have <- glmm_bar_names(object$bars)
  bad <- setdiff(want, have)
  if (length(bad))
    stop(sprintf("'re.form' names random-effect terms the fit does not have: %s (the fit's: %s)",
                 paste(bad, collapse = ", "), paste(have, collapse = ", ")), call. = FALSE)
  have %in% want
}

# Per entry of b, the random-effect term it belongs to.
glmm_b_term <- function(object) {
  Gp <- object$reTrms$Gp
  rep(seq_len(length(Gp) - 1L), diff(Gp))
}

# Lambda(theta)^T at the fit's theta.
glmm_lambdat <- function(object) {
  Lt <- object$reTrms$Lambdat
  Lt@x <- object$re_theta[object$reTrms$Lind]
  Lt
}

# Z b at the fitted rows for the random effects b (all of the fit's terms).
glmm_zb <- function(object, b) as.vector(Matrix::crossprod(object$reTrms$Zt, b))

# Z b at newdata for the terms of the fit kept by sel: by term, the model
# matrix of its left side times the random effects of each row's level.
glmm_re_at <- function(object, newdata, allow.new.levels, sel = rep(TRUE, length(object$bars))) {
  rt <- object$reTrms
  n <- nrow(newdata)
  out <- numeric(n)
  for (k in which(sel)) {
    bar <- object$bars[[k]]
    g <- names(rt$cnms)[k]
    cn <- rt$cnms[[k]]
    fac <- factor(eval(bar[[3L]], newdata, environment(object$formula)))
    lhs <- stats::as.formula(call("~", bar[[2L]]), env = environment(object$formula))
    X <- stats::model.matrix(lhs, stats::model.frame(lhs, newdata, na.action = stats::na.pass))
    X <- X[, cn, drop = FALSE]
    lev <- levels(rt$flist[[g]])
    ix <- (rt$Gp[k] + 1L):rt$Gp[k + 1L]
    M <- matrix(object$re_b[ix], ncol = length(cn), byrow = TRUE)
    j <- match(as.character(fac), lev)
    if (anyNA(j[!is.na(fac)]) && !allow.new.levels)
      stop(sprintf("new levels of '%s' in 'newdata': use allow.new.levels = TRUE to predict them at the population level",
                   g), call. = FALSE)
    contrib <- rowSums(X * M[ifelse(is.na(j), 1L, j), , drop = FALSE])
    contrib[is.na(j)] <- 0
    out <- out + contrib
  }
  out
}

# The standard deviations and correlations of the random effects, term by
# term, with the delta-method standard errors of the deviations from the
# covariance of theta: sd_i^2 = sum_c L[i, c]^2, d sd_i / d L[i, c] = L[i, c] / sd_i.
glmm_ran_pars <- function(object) {
  rt <- object$reTrms
  idx <- glmm_theta_index(rt)
  vt <- object$vcov_theta
  rows <- list()
  for (k in seq_along(idx)) {
    L <- idx[[k]]
    M <- matrix(0, nrow(L), ncol(L))
    M[L > 0] <- object$re_theta[L[L > 0]]
    S <- M %*% t(M)
    sd <- sqrt(diag(S))
    g <- glmm_term_labels(rt)[k]
    cn <- rt$cnms[[k]]
    for (i in seq_along(sd)) {
      gr <- numeric(length(object$re_theta))
      for (c in seq_len(i)) gr[L[i, c]] <- if (sd[i] > 0) M[i, c] / sd[i] else NA_real_
      se <- sqrt(drop(t(gr) %*% vt %*% gr))
      rows[[length(rows) + 1L]] <- data.frame(group = g, term = sprintf("sd__%s", cn[i]),
                                              name = sprintf("sd_%s|%s", cn[i], g),
                                              estimate = sd[i], std.error = se,
                                              stringsAsFactors = FALSE)
    }
    if (length(sd) > 1L) for (i in 2:length(sd)) for (j in seq_len(i - 1L))
      rows[[length(rows) + 1L]] <- data.frame(group = g, term = sprintf("cor__%s.%s", cn[j], cn[i]),
                                              name = sprintf("cor_%s.%s|%s", cn[i], cn[j], g),
                                              estimate = S[i, j] / (sd[i] * sd[j]),
                                              std.error = NA_real_, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# Wald intervals: the fixed coefficients on the link scale; the standard
# deviations by the delta method on the log scale (positive limits), NA at
# a deviation estimated at 0; the correlations NA.
confint.velmar_glmm <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  method <- match.arg(method)
  # profile intervals: glmm_profile.R
  if (method == "profile")
    return(if (missing(parm)) glmm_confint_profile(object, level = level) else
      glmm_confint_profile(object, parm, level))
  q <- stats::qnorm((1 + level) / 2)
  rp <- glmm_ran_pars(object)
  lo_r <- hi_r <- rep(NA_real_, nrow(rp))
  sdr <- startsWith(rp$term, "sd__") & rp$estimate > 1e-4 & is.finite(rp$std.error)
  se_log <- rp$std.error[sdr] / rp$estimate[sdr]
  lo_r[sdr] <- rp$estimate[sdr] * exp(-q * se_log)
  hi_r[sdr] <- rp$estimate[sdr] * exp(q * se_log)
  cf <- fixef.velmar_glmm(object)
  se <- sqrt(diag(vcov.velmar_glmm(object)))
  ci <- rbind(cbind(lo_r, hi_r), cbind(cf - q * se, cf + q * se))
  a <- (1 - level) / 2
  dimnames(ci) <- list(c(rp$name, names(cf)),
                       sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                                digits = 3)))
  if (!missing(parm)) {
    if (is.numeric(parm)) parm <- rownames(ci)[parm]
    bad <- setdiff(parm, rownames(ci))
    if (length(bad))
      stop(sprintf("unknown 'parm': %s (known: %s)", paste(bad, collapse = ", "),
                   paste(rownames(ci), collapse = ", ")), call. = FALSE)
    ci <- ci[parm, , drop = FALSE]
  }
  ci
}

# The information criteria count theta's entries among the parameters.
extractAIC.velmar_glmm <- function(fit, scale = 0, k = 2, ...)
  c(fit$df, -2 * fit$loglik + k * fit$df)

# As glmmTMB: -2 times the marginal log-likelihood.
deviance.velmar_glmm <- function(object, ...) -2 * object$loglik

tidy.velmar_glmm <- function(x, effects = c("ran_pars", "fixed"), conf.int = FALSE,
                             conf.level = 0.95, ...) {
  effects <- match.arg(effects, c("ran_pars", "fixed"), several.ok = TRUE)
  out <- list()
  ci <- if (conf.int) confint.velmar_glmm(x, level = conf.level) else NULL
  if ("fixed" %in% effects) {
    cf <- fixef.velmar_glmm(x)
    se <- sqrt(diag(vcov.velmar_glmm(x)))
    comp <- rep(names(x$models), vapply(x$models, function(m) sum(!m$aliased), 1L))
    f <- data.frame(effect = "fixed", component = comp, group = NA_character_,
                    term = names(cf), estimate = unname(cf), std.error = unname(se),
                    statistic = unname(cf / se), stringsAsFactors = FALSE)
    f$p.value <- 2 * stats::pnorm(-abs(f$statistic))
    if (conf.int) {
      f$conf.low <- unname(ci[names(cf), 1L])
      f$conf.high <- unname(ci[names(cf), 2L])
    }
    out$fixed <- f
  }
  if ("ran_pars" %in% effects) {
    rp <- glmm_ran_pars(x)
    tm <- x$reTrms$term_model
    rcomp <- if (is.null(tm)) names(x$models)[1L] else
      tm[match(rp$group, glmm_term_labels(x$reTrms))]
    r <- data.frame(effect = "ran_pars", component = rcomp, group = rp$group,
                    term = rp$term, estimate = rp$estimate, std.error = rp$std.error,
                    statistic = NA_real_, p.value = NA_real_, stringsAsFactors = FALSE)
    if (conf.int) {
      r$conf.low <- unname(ci[rp$name, 1L])
      r$conf.high <- unname(ci[rp$name, 2L])
    }
    out$ran_pars <- r
  }
  out <- do.call(rbind, out[intersect(c("fixed", "ran_pars"), effects)])
  rownames(out) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) out <- tibble::as_tibble(out)
  out
}

glance.velmar_glmm <- function(x, ...) {
  out <- data.frame(nobs = x$nobs, df = x$df, logLik = x$loglik,
                    AIC = -2 * x$loglik + 2 * x$df, BIC = -2 * x$loglik + log(x$nobs) * x$df,
                    deviance = -2 * x$loglik, df.residual = x$df.residual,
                    converged = x$converged, singular = isTRUE(x$singular))
  if (requireNamespace("tibble", quietly = TRUE)) out <- tibble::as_tibble(out)
  out
}

# The model frame with the conditional fitted values and residuals.
augment.velmar_glmm <- function(x, data = NULL, newdata = NULL, type.predict = c("link", "response"),
                                type.residuals = c("response", "pearson"), re.form = NULL,
                                allow.new.levels = FALSE, ...) {
  type.predict <- match.arg(type.predict)
  type.residuals <- match.arg(type.residuals)
  if (is.null(newdata)) {
    out <- if (is.null(data)) stats::model.frame(x) else data
    fit <- predict.velmar_glmm(x, type = type.predict, re.form = re.form)
    r <- stats::residuals(x, type = type.residuals)
    if (!is.null(x$na.action) && length(fit) != nrow(out)) {
      fit <- fit[-x$na.action]
      r <- r[-x$na.action]
    }
    if (nrow(out) != length(fit))
      stop(sprintf("'data' has %d rows for %d fitted observations", nrow(out), length(fit)),
           call. = FALSE)
    out$.fitted <- unname(fit)
    out$.resid <- unname(r)
  } else {
    out <- as.data.frame(newdata)
    out$.fitted <- unname(predict.velmar_glmm(x, newdata = newdata, type = type.predict,
                                              re.form = re.form,
                                              allow.new.levels = allow.new.levels))
  }
  if (requireNamespace("tibble", quietly = TRUE)) out <- tibble::as_tibble(out)
  out
}

glmm_refuse <- function(what, why)
  stop(sprintf("%s is not available for a mixed model: %s", what, why), call. = FALSE)

estfun.velmar_glmm <- function(x, ...)
  glmm_refuse("estfun", "the marginal likelihood does not split into independent observations' scores")

bread.velmar_glmm <- function(x, ...)
  glmm_refuse("bread", "the sandwich estimators assume independent observations")

vcovHC.velmar_glmm <- function(x, ...)
  glmm_refuse("vcovHC", "the sandwich estimators assume independent observations; use vcov()")

r2.velmar_glmm <- function(model, ...)
  glmm_refuse("r2", "the null model would drop the random effects (performance::r2_nakagawa gives the marginal and conditional R2)")

model_performance.velmar_glmm <- function(model, metrics = "all", ...) {
  n <- model$nobs
  p <- model$df
  w <- model$prior.weights
  all <- list(AIC = -2 * model$loglik + 2 * p,
              AICc = -2 * model$loglik + 2 * p * n / (n - p - 1),
              BIC = -2 * model$loglik + log(n) * p,
              RMSE = sqrt(sum(w * (model$y_fit - model$par$mean)^2) / sum(w)))
  keep <- if (identical(metrics, "all")) names(all) else
    names(all)[toupper(names(all)) %in% toupper(metrics)]
  out <- as.data.frame(all[keep])
  class(out) <- c("performance_model", "data.frame")
  out
}

# The heading of print and summary: the law and the approximation, the
# formula, the information criteria, the random effects and the groups.
glmm_print_head <- function(x, digits) {
  cat(sprintf("%s mixed model fit by %s\n", x$family$name,
              if (x$nAGQ > 1L) sprintf("adaptive Gauss-Hermite quadrature (nAGQ = %d)", x$nAGQ)
              else "the Laplace approximation"))
  cat("Formula: ", glm_deparse(x$formula), "\n", sep = "")
  glmm_print_comp_formulas(x)
  ll <- stats::logLik(x)
  cat(sprintf("     AIC      BIC   logLik\n%8.2f %8.2f %8.3f\n", stats::AIC(x), stats::BIC(x), as.double(ll)))
  cat("Random effects:\n")
  print(VarCorr.velmar_glmm(x), digits = digits)
  ng <- ngrps.velmar_glmm(x)
  cat(sprintf("Number of obs: %d, groups: %s\n", x$nobs,
              paste(sprintf("%s, %d", names(ng), ng), collapse = "; ")))
}

# The closing notes of print and summary.
glmm_print_notes <- function(x) {
  if (!x$converged) cat("(the fit did not converge)\n")
  if (isTRUE(x$singular)) cat("(singular fit)\n")
}

print.velmar_glmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  glmm_print_head(x, digits)
  cat("Fixed effects:\n")
  print(fixef.velmar_glmm(x), digits = digits)
  glmm_print_notes(x)
  invisible(x)
}

summary.velmar_glmm <- function(object, ...) {
  cf <- fixef.velmar_glmm(object)
  se <- sqrt(diag(vcov.velmar_glmm(object)))
  z <- cf / se
  tab <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  S <- glmm_covariances(object)
  # SEs of the variances by the delta method from theta's covariance
  vs <- object$vcov_theta
  se_var <- list()
  for (k in seq_along(S)) {
    L <- glmm_theta_index(object$reTrms)[[k]]
    M <- matrix(0, nrow(L), ncol(L))
    M[L > 0] <- object$re_theta[L[L > 0]]
    v <- numeric(nrow(L))
    for (i in seq_len(nrow(L))) {
      # var_i = sum_c M[i, c]^2
      gr <- numeric(length(object$re_theta))
      for (c in seq_len(i)) gr[L[i, c]] <- 2 * M[i, c]
      v[i] <- sqrt(drop(t(gr) %*% vs %*% gr))
    }
    se_var[[k]] <- v
  }
  structure(list(object = object, coefficients = tab, varcor = VarCorr.velmar_glmm(object),
                 se_var = se_var), class = "summary.velmar_glmm")
}

print.summary.velmar_glmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  o <- x$object
  # the heading of print, the fixed effects once, in the table with their
  # standard errors
  glmm_print_head(o, digits)
  cat("\nVariance components (standard errors by the delta method):\n")
  for (k in seq_along(x$varcor)) {
    sd <- attr(x$varcor[[k]], "stddev")
    cat(sprintf("  %s %s: variance %s (SE %s)\n", names(x$varcor)[k], names(sd),
                format(sd^2, digits = digits), format(x$se_var[[k]], digits = digits)), sep = "")
  }
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$coefficients, digits = digits)
  glmm_print_notes(o)
  invisible(x)
}
