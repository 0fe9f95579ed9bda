# The mixed fits as lme4's, insight's and performance's functions read
# mixed models: lme4's accessor getME (so that lme4::isSingular and the
# functions built on it work), insight's formula parts (the fixed and the
# random-effect terms, from which insight sees a mixed model) and its
# variance decomposition (behind performance's icc and r2_nakagawa), and
# performance's check of singularity.
#
# The decomposition is Nakagawa, Johnson & Schielzeth (2017) for a log link:
#   sigma2_f = var(X beta)                 (the fixed part of the mean predictor),
#   sigma2_r = sum over terms of mean_i(z_i' Sigma_k z_i)
#                                          (Johnson 2014; z_i the row of the term's own
#                                          design, 1 for an intercept-only term),
#   sigma2_d = log(1 + Var[Y] / E[Y]^2)    (the lognormal approximation),
# with E[Y] and Var[Y] of the fitted law at the intercept of the null model
# (the response on the random-effect terms alone, refitted with the same
# law) and at the random effects' mean 0, the other linear predictors
# (dispersion, zero model) at their means over the rows of the fit.  For the
# Poisson law (nu = 1) E[Y] = Var[Y] = exp(beta0_null), insight's value
# for glmer(family = poisson).

#' lme4, insight and performance functions on mixed fits
#'
#' Methods that let the functions of \pkg{lme4}, \pkg{insight} and
#' \pkg{performance} written for \code{glmer} and \code{glmmTMB} fits read
#' the mixed fits of \code{\link{cmp_glm}} and \code{\link{gpp_glm}} (class
#' \code{"velmar_glmm"}, see \code{\link{velmar_glmm}}).
#'
#' \code{getME} gives lme4's components: \code{"X"} (the mean model's
#' design, its estimated columns), \code{"Z"}, \code{"Zt"}, \code{"Ztlist"},
#' \code{"y"}, \code{"mu"} (the conditional means), \code{"u"}, \code{"b"},
#' \code{"Gp"}, \code{"Tp"}, \code{"Lambda"}, \code{"Lambdat"}, \code{"Lind"},
#' \code{"flist"}, \code{"cnms"}, \code{"fixef"} and \code{"beta"} (the mean
#' model's coefficients, those of \code{X}; \code{fixef()} gives all models'
#' coefficients), \code{"theta"}, \code{"lower"} (0 for the Cholesky
#' diagonals, \code{-Inf} elsewhere), \code{"ST"}, \code{"REML"},
#' \code{"is_REML"} (the fit maximises the marginal likelihood),
#' \code{"n_rtrms"}, \code{"n_rfacs"}, \code{"N"}, \code{"n"}, \code{"p"},
#' \code{"q"}, \code{"p_i"}, \code{"l_i"}, \code{"q_i"}, \code{"k"},
#' \code{"m_i"}, \code{"m"}, \code{"offset"} (the mean model's offset),
#' \code{"devcomp"} (\code{cmp}: \code{ussq}, the squared length of the
#' spherical modes, and \code{dev}, \eqn{-2} times the marginal
#' log-likelihood; \code{dims}) and \code{"ALL"} (a list of all of these).
#' lme4's \code{"L"}, \code{"A"}, \code{"RX"}, \code{"RZX"}, \code{"sigma"},
#' \code{"Tlist"}, \code{"mmList"}, \code{"devfun"} and
#' \code{"glmer.nb.theta"} belong to its own algorithm or families and are
#' errors.  \code{lme4::isSingular(fit)} is then the fit's \code{singular}
#' at its default tolerance.
#'
#' \code{insight::find_formula} gives the fixed part of the mean formula
#' (\code{conditional}) and the random-effect terms (\code{random}), so that
#' \code{insight::model_info(fit)$is_mixed}, \code{find_random},
#' \code{is_mixed_model} and \pkg{performance}'s mixed-model functions
#' recognise the fit.  The dispersion and zero models are not among its
#' parts.
#'
#' \code{insight::get_variance} is the variance decomposition behind
#' \code{performance::icc} and \code{performance::r2_nakagawa}, after
#' Nakagawa, Johnson and Schielzeth (2017) for a log link:
#' \code{var.fixed} is the variance of the fixed part of the mean predictor
#' over the rows; \code{var.random} the mean over the rows of
#' \eqn{z_i^\top \Sigma_k z_i}{z_i' Sigma_k z_i} summed over the
#' random-effect terms, with \eqn{z_i} the row of the term's own design
#' (the random slopes' covariates, whether or not they are fixed effects
#' too); \code{var.distribution} (= \code{var.residual}) the lognormal
#' approximation \eqn{\log(1 + \mathrm{Var}[Y]/E[Y]^2)}{log(1 + Var[Y] / E[Y]^2)},
#' with the mean and variance of the fitted law (zero model included) at
#' the intercept of the null model and the random effects at their mean 0,
#' the law's other linear predictors (\eqn{\nu}{nu}, the shape and scale,
#' the zero model) at their means over the rows; \code{var.dispersion} is 0.
#' The null model is the response on the random-effect terms alone (with
#' the offsets of the formula), refitted with the fit's call, law and
#' other models (it needs the fit's data where the call names them).  For
#' the Poisson law (\code{nu = 1}) this is
#' \eqn{\log(1 + 1/\mu_0)}{log(1 + 1/mu0)}, \eqn{\mu_0 = \exp(\beta_0)}{mu0 = exp(beta0)}
#' of the null model, and the numbers are those of \pkg{insight} for the
#' same \code{lme4::glmer(family = poisson)} fit (with one column per
#' random-effect term, where insight counts the terms of a grouping factor
#' only once, \code{(x || g)} differs).  As in \pkg{insight}, a fit with a
#' Cholesky diagonal below \code{tolerance} has no \code{var.random} (with a
#' warning), and \eqn{E[Y] < 6}{E[Y] < 6} is warned as a mean at which the
#' approximation may be unreliable.  \code{var.intercept}, \code{var.slope},
#' \code{cor.slope_intercept} and \code{cor.slopes} are the intercepts'
#' variances, the slopes' variances and the correlations per grouping
#' factor, named as \pkg{insight} names them.
#'
#' \code{performance::check_singularity} is \code{TRUE} when a Cholesky
#' diagonal of \eqn{\theta}{theta} is below \code{tolerance} (performance's
#' default 1e-5; the fit's \code{singular} and \code{lme4::isSingular} use
#' 1e-4).
#'
#' @param object,x a mixed fit (class \code{"velmar_glmm"}).
#' @param name for \code{getME}: one or more of the component names under Details,
#'   or \code{"ALL"}.
#' @param component for \code{get_variance}: \code{"all"} or one of
#'   \code{"fixed"}, \code{"random"}, \code{"residual"},
#'   \code{"distribution"}, \code{"dispersion"}, \code{"intercept"},
#'   \code{"slope"}, \code{"rho01"}, \code{"rho00"}.
#' @param verbose whether to warn (singular fit, small mean, the null
#'   model's fit).
#' @param tolerance the Cholesky diagonal below which a variance counts as 0.
#' @param ... unused (for \code{get_variance}, \pkg{performance}'s
#'   \code{name_full} names the quantity in the warnings).
#' @return \code{getME}: the component (a named list for several names);
#'   \code{find_formula}: a list of class \code{"insight_formula"};
#'   \code{get_variance}: a named list of the components asked for;
#'   \code{check_singularity}: \code{TRUE} or \code{FALSE}.
#' @references Nakagawa, S., Johnson, P. C. D. and Schielzeth, H. (2017).
#'   The coefficient of determination R2 and intra-class correlation
#'   coefficient from generalized linear mixed-effects models revisited and
#'   expanded.  \emph{Journal of the Royal Society Interface} 14, 20170213.
#' @examples
#' if (requireNamespace("lme4", quietly = TRUE)) {
#'   m <- cmp_glm(TICKS ~ YEAR + (1 | BROOD), data = lme4::grouseticks)
#'   lme4::isSingular(m)
#'   lme4::getME(m, "theta")
#'   if (requireNamespace("performance", quietly = TRUE)) {
#'     performance::icc(m)
#'     performance::r2_nakagawa(m)
#'   }
#' }
#' @name velmar_glmm_interop
NULL

# The names getME gives, in lme4's order.
glmm_getme_names <- c("X", "Z", "Zt", "Ztlist", "y", "mu", "u", "b", "Gp", "Tp", "Lambda",
                      "Lambdat", "Lind", "flist", "fixef", "beta", "theta", "ST", "REML",
                      "is_REML", "n_rtrms", "n_rfacs", "N", "n", "p", "q", "p_i", "l_i", "q_i",
                      "k", "m_i", "m", "cnms", "devcomp", "offset", "lower")

# lme4's components that belong to its penalised least-squares algorithm or
# to its own families.
glmm_getme_absent <- c("L", "A", "RX", "RZX", "sigma", "Tlist", "mmList", "devfun",
                       "glmer.nb.theta")

# The mean model's estimated coefficients and their design.
glmm_fixed_mean <- function(object) {
  k1 <- object$models[[1L]]
  beta <- object$coefficients[glm_model_index(object, 1L)][!k1$aliased]
  names(beta) <- names(k1$aliased)[!k1$aliased]
  X <- model.matrix.velmar_glm(object, model = 1L)[, !k1$aliased, drop = FALSE]
  list(beta = beta, X = X)
}

# Per term: its Cholesky factor block Lambda_k (lower triangular, nc x nc).
glmm_theta_blocks <- function(object) {
  lapply(glmm_theta_index(object$reTrms), function(L) {
    M <- matrix(0, nrow(L), ncol(L))
    M[L > 0] <- object$re_theta[L[L > 0]]
    M
  })
}

#' @rdname velmar_glmm_interop
#' @exportS3Method lme4::getME
getME.velmar_glmm <- function(object, name, ...) {
  if (missing(name) || !is.character(name) || !length(name) || anyNA(name))
    stop(sprintf("'name' must be one or more of %s, or \"ALL\"",
                 paste(dQuote(glmm_getme_names, FALSE), collapse = ", ")), call. = FALSE)
  if (identical(name, "ALL")) name <- glmm_getme_names
  if (length(name) > 1L)
    return(sapply(name, function(nm) getME.velmar_glmm(object, nm), simplify = FALSE))
  if (name %in% glmm_getme_absent)
    stop(sprintf("getME(, \"%s\") belongs to lme4's own algorithm or families: a velmar mixed fit has none",
                 name), call. = FALSE)
  if (!(name %in% glmm_getme_names))
    stop(sprintf("unknown component \"%s\" (known: %s)", name,
                 paste(glmm_getme_names, collapse = ", ")), call. = FALSE)
  rt <- object$reTrms
  bar_names <- glmm_bar_names(object$bars)
  p_i <- stats::setNames(lengths(rt$cnms), bar_names)
  l_i <- vapply(rt$flist[names(rt$cnms)], nlevels, 1L)
  m_i <- (p_i * (p_i + 1L)) %/% 2L
  fm <- if (name %in% c("X", "fixef", "beta", "p", "offset", "devcomp")) glmm_fixed_mean(object)
  switch(name,
    X = fm$X,
    Z = Matrix::t(rt$Zt),
    Zt = rt$Zt,
    # by variance component: the rows of each column of each term (a
    # term's rows run over its levels, its columns within each level)
    Ztlist = {
      out <- list()
      for (k in seq_along(rt$cnms)) for (c in seq_along(rt$cnms[[k]])) {
        rows <- rt$Gp[k] + seq(c, rt$Gp[k + 1L] - rt$Gp[k], by = p_i[[k]])
        out[[paste(names(rt$cnms)[k], rt$cnms[[k]][c], sep = ".")]] <- rt$Zt[rows, , drop = FALSE]
      }
      out
    },
    y = as.vector(object$y_fit),
    mu = as.vector(object$fitted.values),
    u = object$re_u,
    b = matrix(object$re_b, ncol = 1L),
    Gp = rt$Gp,
    Tp = stats::setNames(c(0L, cumsum(m_i)), c("beg__", names(rt$cnms))),
    Lambda = Matrix::t(glmm_lambdat(object)),
    Lambdat = glmm_lambdat(object),
    Lind = rt$Lind,
    flist = rt$flist,
    fixef = fm$beta,
    beta = unname(fm$beta),
    theta = object$re_theta,
    # lme4's ST: Lambda_k = T S with S diagonal and T unit lower triangular,
    # S on the diagonal and T below it
    ST = {
      out <- lapply(glmm_theta_blocks(object), function(M) {
        s <- diag(M)
        ST <- M %*% diag(ifelse(s > 0, 1 / s, 0), length(s))
        diag(ST) <- s
        ST
      })
      names(out) <- names(rt$cnms)
      out
    },
    REML = 0L,
    is_REML = FALSE,
    n_rtrms = length(rt$cnms),
    n_rfacs = length(rt$flist),
    N = , n = object$nobs,
    p = length(fm$beta),
    q = nrow(rt$Zt),
    p_i = p_i,
    l_i = l_i,
    q_i = p_i * unname(l_i),
    k = length(rt$cnms),
    m_i = m_i,
    m = sum(m_i),
    cnms = rt$cnms,
    devcomp = list(cmp = c(ussq = sum(object$re_u^2), dev = -2 * object$loglik),
                   dims = c(N = object$nobs, n = object$nobs, p = length(fm$beta),
                            nmp = object$nobs - length(fm$beta), nth = length(object$re_theta),
                            q = nrow(rt$Zt), nAGQ = object$nAGQ, useSc = 0L,
                            reTrms = 1L, REML = 0L, GLMM = 1L, NLMM = 0L)),
    # the mean predictor less its fixed and random parts
    offset = as.vector(object$linear.predictors[, 1L] - drop(fm$X %*% fm$beta) - object$re_eta),
    lower = {
      out <- unlist(lapply(glmm_theta_index(rt), function(L) {
        lo <- ifelse(row(L) == col(L), 0, -Inf)
        lo[lower.tri(L, diag = TRUE)]
      }))
      names(out) <- names(object$re_theta)
      out
    })
}

#' @rdname velmar_glmm_interop
#' @exportS3Method insight::find_formula
find_formula.velmar_glmm <- function(x, verbose = TRUE, ...) {
  random <- lapply(x$bars, function(b) stats::as.formula(call("~", b), env = environment(x$formula)))
  if (length(random) == 1L) random <- random[[1L]]
  structure(list(conditional = x$fixed_formula, random = random),
            class = c("insight_formula", "list"))
}

#' @rdname velmar_glmm_interop
#' @exportS3Method performance::check_singularity
check_singularity.velmar_glmm <- function(x, tolerance = 1e-5, ...) {
  diag_idx <- unlist(lapply(glmm_theta_index(x$reTrms), diag))
  any(abs(x$re_theta[diag_idx]) < tolerance)
}

# The null model: the response on the offsets of the mean formula and the
# random-effect terms, refitted by the fit's call in the formula's
# environment.
glmm_null_model <- function(x, verbose) {
  f <- x$fixed_formula
  tt <- stats::terms(f)
  vars <- as.list(attr(tt, "variables"))[-1L]
  offs <- vapply(vars[attr(tt, "offset")], glm_deparse, "")
  rhs <- c("1", offs, sprintf("(%s)", glmm_bar_names(x$bars)))
  nullform <- stats::as.formula(paste(glm_deparse(f[[2L]]), "~", paste(rhs, collapse = " + ")),
                                env = environment(x$formula))
  cl <- x$call
  cl[[1L]] <- if (inherits(x, "gpp_glm")) gpp_glm else cmp_glm
  cl$formula <- nullform
  fit <- function() eval(cl, environment(x$formula))
  tryCatch(if (verbose) fit() else suppressWarnings(fit()),
           error = function(e)
             stop(sprintf("the null model (%s) cannot be fitted: %s", glm_deparse(nullform),
                          conditionMessage(e)), call. = FALSE))
}

# E[Y] and Var[Y] of the fitted law at the null model's intercept and the
# random effects 0, the other linear predictors at their means over the
# fit's rows.
glmm_null_moments <- function(x, verbose) {
  null <- glmm_null_model(x, verbose)
  eta <- matrix(colMeans(x$linear.predictors), 1L,
                dimnames = list(NULL, colnames(x$linear.predictors)))
  eta[1L, 1L] <- unname(null$coefficients[glm_model_index(null, 1L)][1L])
  par <- x$family$par(eta)
  c(mean = unname(par$mean[1L]), var = unname(par$var[1L]))
}

#' @rdname velmar_glmm_interop
#' @exportS3Method insight::get_variance
get_variance.velmar_glmm <- function(x, component = c("all", "fixed", "random", "residual",
                                                      "distribution", "dispersion", "intercept",
                                                      "slope", "rho01", "rho00"),
                                     verbose = TRUE, tolerance = 1e-5, ...) {
  component <- match.arg(component)
  name_full <- list(...)$name_full
  if (is.null(name_full)) name_full <- "random effect variances"
  S <- glmm_covariances(x)
  g <- names(S)
  out <- list()
  want <- function(...) component %in% c("all", ...)
  if (want("fixed")) {
    fm <- glmm_fixed_mean(x)
    out$var.fixed <- stats::var(drop(fm$X %*% fm$beta))
  }
  if (want("random")) {
    if (check_singularity.velmar_glmm(x, tolerance)) {
      if (verbose)
        warning(sprintf("Can't compute %s: a random-effect variance is estimated at 0 (a singular fit; see lme4::isSingular and performance::check_singularity); a smaller 'tolerance' computes it",
                        name_full), call. = FALSE)
    } else {
      # sum_k mean_i z_i' Sigma_k z_i, z_i the row i of the term's own
      # design (its left side's model matrix)
      rt <- x$reTrms
      n <- x$nobs
      vr <- 0
      for (k in seq_along(S)) {
        # the mean's terms (as glmmTMB's conditional model)
        if (!glmm_in_mean(x, k)) next
        nc <- nrow(S[[k]])
        rows <- (rt$Gp[k] + 1L):rt$Gp[k + 1L]
        Zk <- Matrix::t(rt$Zt[rows, , drop = FALSE])
        # Zt's row (j - 1) nc + c is column c at level j, 0 off that
        # level's rows: the design's column c is their sum over j
        Zc <- sapply(seq_len(nc), function(c)
          as.vector(Matrix::rowSums(Zk[, seq(c, ncol(Zk), by = nc), drop = FALSE])))
        Zc <- matrix(Zc, nrow = n)
        vr <- vr + sum((Zc %*% S[[k]]) * Zc) / n
      }
      out$var.random <- vr
    }
  }
  if (want("residual", "distribution")) {
    mo <- glmm_null_moments(x, verbose)
    if (verbose && mo[["mean"]] < 6)
      warning(sprintf("mu of %0.1f is too close to zero, estimate of %s may be unreliable",
                      mo[["mean"]], name_full), call. = FALSE)
    vd <- log1p(mo[["var"]] / mo[["mean"]]^2)
    if (want("residual")) out$var.residual <- vd
    if (want("distribution")) out$var.distribution <- vd
  }
  if (want("dispersion")) out$var.dispersion <- 0
  icpt <- vapply(S, function(s) rownames(s)[1L] == "(Intercept)", NA)
  if (want("intercept") && any(icpt))
    out$var.intercept <- stats::setNames(vapply(S[icpt], function(s) s[1L, 1L], 0), g[icpt])
  if (want("slope")) {
    sl <- unlist(lapply(seq_along(S), function(k) {
      s <- S[[k]]
      keep <- rownames(s) != "(Intercept)"
      if (!any(keep)) return(NULL)
      stats::setNames(diag(s)[keep], paste0(g[k], ".", rownames(s)[keep]))
    }))
    if (length(sl)) out$var.slope <- sl
  }
  if (want("rho01")) {
    r <- unlist(lapply(seq_along(S), function(k) {
      cr <- attr(S[[k]], "correlation")
      if (nrow(cr) > 1L && rownames(cr)[1L] == "(Intercept)")
        stats::setNames(cr[-1L, 1L], rep(g[k], nrow(cr) - 1L))
    }))
    if (length(r)) out$cor.slope_intercept <- r
  }
  if (want("rho00")) {
    r <- unlist(lapply(seq_along(S), function(k) {
      cr <- attr(S[[k]], "correlation")
      cn <- rownames(cr)
      o <- NULL
      for (j in seq_along(cn)) for (i in seq_along(cn))
        if (i > j && cn[j] != "(Intercept)") o <- c(o, stats::setNames(cr[i, j], paste0(cn[j], "-", cn[i])))
      o
    }))
    if (length(r)) out$cor.slopes <- r
  }
  out
}
