# Random-effect terms in every model of a mixed fit: the mean (or rate), nu
# (cmp_glm), shape and scale (gpp_glm) and the zero model (zi or hurdle).
# Each model's formula is split by lme4's parser (through glmm_parse, as the
# mean's) into its fixed part and its terms; each model's random-effect
# design is built by glmm_terms over the fit's model frame, as the mean's,
# and the designs are stacked as glmmTMB stacks them: Zt's rows one model
# after the other, Lambdat block-diagonal, theta concatenated (Lind shifted),
# Gp continued, the grouping factors joined by name, and per row of Zt the
# linear predictor it enters (the engine's comp).  A fit with terms in the
# mean alone is unchanged: the mean's design as it is, no component names.
# The terms of a model other than the mean are named by their component, as
# glmmTMB names them: "cond" (the mean), "zi" (zero inflation or hurdle),
# "disp" (nu), "shape" and "scale" (gpp_glm); in every term's name when
# some term is outside the mean ("cond.site", "zi.site").

# glmmTMB's name of the component of model nm.
glmm_component_label <- function(nm)
  switch(nm, mean = "cond", nu = "disp", zi = , hurdle = "zi", nm)

# Whether a model formula (one- or two-sided) has random-effect terms.
glmm_formula_has_bars <- function(f)
  inherits(f, "formula") && glmm_has_bars(call("~", quote(.y), f[[length(f)]]))

# The mean's parse (glmm_parse) and the other models' terms: comps is a named
# list of the other models' formulas (or numbers, for models held fixed).
# Returns list(re, comps): the models' formulas reduced to their fixed parts
# (one-sided, ~ 1 where only terms were given), and re, NULL without any
# term, with comp_bars the terms of each model beside the mean's (bars).
glmm_parse_components <- function(formula, comps, nAGQ, control) {
  has <- vapply(comps, glmm_formula_has_bars, NA)
  if (!any(has)) return(list(re = glmm_parse(formula, nAGQ, control), comps = comps))
  mean_bars <- inherits(formula, "formula") && glmm_has_bars(formula)
  bars <- forms <- list()
  vars <- character(0)
  first <- NULL
  for (nm in names(comps)[has]) {
    f <- comps[[nm]]
    env <- environment(f)
    p <- glmm_parse(stats::as.formula(call("~", quote(.y), f[[length(f)]]), env = env),
                    if (mean_bars) 1 else nAGQ, control)
    if (length(p$structures))
      stop(sprintf(paste("the %s model has a %s() term: covariance structures are fitted",
                         "in the mean model's terms only"), nm, p$structures[[1L]]), call. = FALSE)
    if (is.null(first)) first <- p
    comps[[nm]] <- stats::as.formula(call("~", p$fixed[[3L]]), env = env)
    bars[[nm]] <- p$bars
    forms[[nm]] <- f
    vars <- c(vars, all.vars(p$vars))
  }
  re <- if (mean_bars) glmm_parse(formula, nAGQ, control) else
    list(fixed = formula, bars = list(), vars = NULL, nAGQ = first$nAGQ, control = first$control)
  if (length(re$structures))
    stop(paste("covariance structures are fitted where only the mean model has random-effect terms:",
               "write the other models' terms without them, or drop their terms"), call. = FALSE)
  vars <- unique(c(if (!is.null(re$vars)) all.vars(re$vars), vars))
  re$vars <- stats::as.formula(paste("~", paste(vapply(vars, function(v) glm_deparse(as.name(v)), ""),
                                               collapse = " + ")), env = environment(formula))
  re$comp_bars <- bars
  re$comp_formulas <- forms
  list(re = re, comps = comps)
}

# The random-effect design of every model with terms, stacked: lme4's
# design (glmm_terms) for the mean's terms as it is where no other model has
# terms; otherwise one design per model, stacked, with per term its model
# (term_model), component name (comp) and term (bars, in the design's
# order), and per row of Zt the engine's linear predictor (row_pred,
# 0-based; predictors names the setup's models in the engine's order).
glmm_terms_components <- function(re, setup, predictors = names(setup$models)) {
  extra <- re$comp_bars[intersect(names(re$comp_bars), predictors)]
  if (!length(extra)) return(glmm_terms(re, setup$mf))
  parts <- c(if (length(re$bars)) list(mean = re$bars), extra)
  one <- list(nAGQ = 1L, control = re$control)
  rts <- lapply(parts, function(b) glmm_terms(replace(one, "bars", list(b)), setup$mf))
  Zt <- do.call(rbind, lapply(rts, function(r) r$Zt))
  # compressed-column, as mkReTrms's own (glmm_design checks it)
  Lt <- Matrix::bdiag(lapply(rts, function(r) r$Lambdat))
  nth <- vapply(rts, function(r) length(r$theta), 1L)
  shift <- c(0L, cumsum(nth))[seq_along(rts)]
  nq <- vapply(rts, function(r) nrow(r$Zt), 1L)
  qs <- c(0L, cumsum(nq))[seq_along(rts)]
  flist <- list()
  for (r in rts) for (g in names(r$flist)) if (is.null(flist[[g]])) flist[[g]] <- r$flist[[g]]
  bars <- list()
  for (k in seq_along(rts)) {
    r <- rts[[k]]
    ord <- match(names(r$Ztlist), glmm_bar_names(parts[[k]]))
    if (length(ord) != length(parts[[k]]) || anyNA(ord))
      stop("the random-effect terms cannot be matched to lme4's design", call. = FALSE)
    bars <- c(bars, parts[[k]][ord])
  }
  term_model <- rep(names(parts), vapply(rts, function(r) length(r$cnms), 1L))
  pred <- match(names(parts), predictors) - 1L
  out <- list(Zt = Zt, Lambdat = Lt,
              Lind = unlist(Map(function(r, s) r$Lind + s, rts, shift), use.names = FALSE),
              Gp = c(0L, unlist(Map(function(r, s) r$Gp[-1L] + s, rts, qs), use.names = FALSE)),
              flist = flist, cnms = unlist(unname(lapply(rts, function(r) r$cnms)), recursive = FALSE),
              nl = unlist(lapply(rts, function(r) r$nl)),
              theta = unlist(lapply(rts, function(r) r$theta), use.names = FALSE),
              Ztlist = unlist(unname(lapply(rts, function(r) r$Ztlist)), recursive = FALSE),
              comp = vapply(term_model, glmm_component_label, "", USE.NAMES = FALSE),
              term_model = term_model,
              row_pred = rep(pred, nq), bars = bars)
  if (re$nAGQ > 1L && (length(out$cnms) != 1L || length(out$cnms[[1L]]) != 1L))
    stop("'nAGQ' > 1 needs a single scalar random-effect term in all the models, such as (1 | g)",
         call. = FALSE)
  out
}

# The engine's design of rt, with the linear predictor of each random effect
# where some enters another than the mean's.
glmm_design_components <- function(rt) {
  d <- glmm_design(rt)
  if (!is.null(rt$row_pred)) d$comp <- as.integer(rt$row_pred)
  d
}

# The terms' names in VarCorr, ranef and summary: the grouping factors, with
# their component in front where some term is outside the mean.
glmm_term_labels <- function(rt)
  if (is.null(rt$comp)) names(rt$cnms) else paste(rt$comp, names(rt$cnms), sep = ".")

# Z b per model of the fit (columns as the linear predictors), for the
# random effects b of every term: a matrix of n rows; with terms in the mean
# alone, its first column.
glmm_zb_models <- function(object, b, models = names(object$models)) {
  rt <- object$reTrms
  out <- matrix(0, ncol(rt$Zt), length(models))
  tm <- glmm_b_model(object)
  for (k in unique(tm)) {
    rows <- which(tm == k)
    out[, match(k, models)] <- as.vector(Matrix::crossprod(rt$Zt[rows, , drop = FALSE], b[rows]))
  }
  out
}

# Per entry of b, the model whose predictor it enters.
glmm_b_model <- function(object) {
  tm <- object$reTrms$term_model
  if (is.null(tm)) tm <- rep(names(object$models)[1L], length(object$reTrms$cnms))
  tm[glmm_b_term(object)]
}

# The setup with each model's offset shifted by its random effects' Z b,
# and the mean's Z b (re_eta, zero where the mean has no term) and every
# model's (re_eta_models, where some term is outside the mean).
glmm_component_offsets <- function(setup, rt, b) {
  if (is.null(rt$term_model)) {
    re_eta <- as.vector(Matrix::crossprod(rt$Zt, b))
    off <- setup$models[[1L]]$offset
    setup$models[[1L]]$offset <- (if (is.null(off)) 0 else off) + re_eta
    return(list(setup = setup, re_eta = re_eta, re_eta_models = NULL))
  }
  obj <- list(reTrms = rt, models = setup$models)
  zb <- glmm_zb_models(obj, b)
  colnames(zb) <- names(setup$models)
  for (k in match(unique(rt$term_model), names(setup$models))) {
    off <- setup$models[[k]]$offset
    setup$models[[k]]$offset <- (if (is.null(off)) 0 else off) + zb[, k]
  }
  list(setup = setup, re_eta = zb[, 1L], re_eta_models = zb)
}

# Every model's Z b at the fitted rows (a matrix, columns as the linear
# predictors): the stored one, or the mean's alone.
glmm_re_eta_all <- function(object) {
  if (!is.null(object$re_eta_models)) return(object$re_eta_models)
  out <- matrix(0, length(object$re_eta), length(object$models))
  out[, 1L] <- object$re_eta
  out
}

# Z b at newdata per model, for the terms kept by sel (glmm_re_at term by
# term, each into its model's column).
glmm_re_at_models <- function(object, newdata, allow.new.levels, sel) {
  tm <- object$reTrms$term_model
  if (is.null(tm)) tm <- rep(names(object$models)[1L], length(sel))
  out <- matrix(0, nrow(newdata), length(object$models))
  for (k in which(sel)) {
    one <- rep(FALSE, length(sel))
    one[k] <- TRUE
    j <- match(tm[k], names(object$models))
    out[, j] <- out[, j] + glmm_re_at(object, newdata, allow.new.levels, one)
  }
  out
}

# Whether term k of the fit enters the mean.
glmm_in_mean <- function(object, k) {
  tm <- object$reTrms$term_model
  is.null(tm) || tm[k] == names(object$models)[1L]
}

# ranef's entries of the mean's terms, named by their grouping factors as
# lme4 names them (coef's per-group coefficients are the mean's).
glmm_mean_ranef <- function(object, ref) {
  rt <- object$reTrms
  if (is.null(rt$term_model)) return(ref)
  k <- which(rt$term_model == names(object$models)[1L])
  lab <- unique(glmm_term_labels(rt)[k])
  out <- unclass(ref)[lab]
  names(out) <- unique(names(rt$cnms)[k])
  class(out) <- class(ref)
  out
}

# print and summary: the formulas of the other models with random-effect
# terms, after the mean's.
glmm_print_comp_formulas <- function(x) {
  for (nm in names(x$comp_formulas))
    cat(sprintf("%s: %s\n", switch(nm, nu = "Nu model", zi = "Zero inflation", hurdle = "Hurdle",
                                   shape = "Shape model", scale = "Scale model", nm),
                glm_deparse(x$comp_formulas[[nm]])))
}
