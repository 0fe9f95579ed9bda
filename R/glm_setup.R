# Regression models with several linear predictors fitted by the compiled
# Newton fitter, shared by every such model of the package: the checks of a
# call's formulas, data, weights and control, the model frame and the
# designs of the linear predictors (glm_setup) and the Poisson regression the
# fits start from.  The object is made in glm_finish.R; its methods are in
# glm_methods.R and glm_ecosystem.R.

# Deparsed variable names as model.frame names its columns.
glm_deparse <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = " ")

glm_check_formula_vars <- function(f, data, what) {
  vars <- setdiff(all.vars(f), ".")
  in_data <- if (is.data.frame(data) || is.list(data)) vars %in% names(data) else
    vapply(vars, exists, NA, envir = data)
  env <- environment(f)
  if (is.null(env)) env <- globalenv()
  in_env <- vapply(vars, exists, NA, envir = env)
  absent <- vars[!in_data & !in_env]
  if (length(absent))
    stop(sprintf("the '%s' formula names %s found neither in 'data' nor in the formula's environment: %s",
                 what, if (length(absent) > 1L) "variables" else "a variable",
                 paste(sQuote(absent, FALSE), collapse = ", ")), call. = FALSE)
}

glm_check_weights <- function(w, n) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w))
    stop("'weights' must be numeric", call. = FALSE)
  if (length(w) != n)
    stop(sprintf("'weights' has %d entries for %d observations", length(w), n), call. = FALSE)
  if (anyNA(w) || any(!is.finite(w)))
    stop("'weights' must be finite, with no NA", call. = FALSE)
  if (any(w < 0))
    stop("'weights' must be non-negative", call. = FALSE)
  if (all(w == 0))
    stop("every weight is zero: there is nothing to fit", call. = FALSE)
  as.double(w)
}

glm_control <- function(control) {
  if (!is.list(control))
    stop("'control' must be a list", call. = FALSE)
  known <- c("tol", "maxit", "max_halving", "threads", "trace")
  bad <- setdiff(names(control), known)
  if (length(bad))
    stop(sprintf("unknown 'control' entr%s: %s (known: %s)", if (length(bad) > 1L) "ies" else "y",
                 paste(bad, collapse = ", "), paste(known, collapse = ", ")), call. = FALSE)
  d <- glm_fitter()$control
  ctl <- list(tol = d$tol, maxit = d$max_iter, max_halving = d$max_halving)
  ctl[names(control)] <- control
  v <- ctl$tol
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0)
    stop("'control$tol' must be a single positive finite number", call. = FALSE)
  # the counts are whole numbers in the compiled fitter's int range
  for (nm in c("maxit", "max_halving")) {
    v <- ctl[[nm]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1 || v != floor(v) ||
        v > .Machine$integer.max)
      stop(sprintf("'control$%s' must be a single whole number from 1 to %d", nm,
                   .Machine$integer.max), call. = FALSE)
  }
  list(tol = as.double(ctl$tol), max_iter = as.double(ctl$maxit),
       max_halving = as.double(ctl$max_halving),
       threads = check_threads(ctl$threads, "control$threads"),
       trace = glm_trace_level(ctl$trace))
}

# Sum of the offset() terms of terms object tt, from model frame mf; NULL if
# there are none.
glm_term_offset <- function(tt, mf) {
  off <- attr(tt, "offset")
  if (is.null(off)) return(NULL)
  vars <- attr(tt, "variables")
  s <- 0
  for (i in off) s <- s + as.double(mf[[glm_deparse(vars[[i + 1L]])]])
  s
}

# The terms of one linear predictor's formula f, with the prediction calls of
# its variables (predvars: poly(), ns(), scale() with the bases and centres
# fitted to the data) taken from the model frame mf of the full
# formula, so that model.frame() at new data rebuilds each variable as it was
# built for the fit, as predict.lm does.
# (full_vars: the deparsed variables of mf's terms, where the caller has
# them already)
glm_model_terms <- function(f, data, mf, full_vars = NULL) {
  tt <- if (is.data.frame(data)) stats::terms(f, data = data) else stats::terms(f)
  full <- attr(mf, "terms")
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], glm_deparse, "")
  if (is.null(full_vars))
    full_vars <- vapply(as.list(attr(full, "variables"))[-1L], glm_deparse, "")
  full_pred <- as.list(attr(full, "predvars"))[-1L]
  pv <- as.list(attr(tt, "variables"))
  i <- match(vars, full_vars)
  pv[-1L][!is.na(i)] <- full_pred[i[!is.na(i)]]
  attr(tt, "predvars") <- as.call(pv)
  attr(tt, "dataClasses") <- attr(full, "dataClasses")[intersect(vars, names(attr(full, "dataClasses")))]
  tt
}

# The model frame of call mf (to stats::model.frame, evaluated in env) with
# its na.action applied as model.frame applies it: na.action given in the
# call, else data's own, else getOption("na.action").  The frame is built
# with na.pass and the action run on it afterwards, except where it is
# na.omit or na.exclude and the frame has no missing value, where they
# return the frame unchanged: they would copy every column and row name of
# it (a third of a second at a million rows) to do so.  Levels unused after
# the action are dropped then, as model.frame drops them.
# Whether some column of model frame fr has a missing value (a factor's
# codes counted by tabulate, which skips NA: anyNA() of a factor makes
# is.na()'s n values).
glm_frame_has_na <- function(fr)
  any(vapply(fr, function(x) if (is.factor(x)) sum(tabulate(x, nlevels(x))) < length(x) else
    anyNA(x, recursive = TRUE), NA))

glm_model_frame <- function(mf, data, env) {
  naa <- if ("na.action" %in% names(mf)) {
    eval(mf$na.action, env)
  } else if (!is.null(d_naa <- attr(data, "na.action")) && mode(d_naa) != "numeric") {
    d_naa
  } else {
    getOption("na.action")
  }
  mf$na.action <- quote(stats::na.pass)
  # unused levels are dropped below, after the na.action, as model.frame
  # drops them after its own (without its n-length temporaries)
  drop <- isTRUE(mf$drop.unused.levels)
  mf$drop.unused.levels <- FALSE
  fr <- eval(mf, env)
  if (!is.null(naa)) {
    if (is.character(naa)) naa <- get(naa[[1L]], mode = "function", envir = env)
    if (!((identical(naa, stats::na.omit) || identical(naa, stats::na.exclude)) &&
          !glm_frame_has_na(fr))) {
      tt <- attr(fr, "terms")
      fr <- naa(fr)
      attr(fr, "terms") <- tt
    }
  }
  if (drop) {
    for (nm in names(fr)) {
      x <- fr[[nm]]
      # (tabulate counts the codes of a factor in place; NA is not counted)
      if (is.factor(x) && any(tabulate(x, nlevels(x)) == 0L)) {
        ctr <- attr(x, "contrasts")
        fr[[nm]] <- x[, drop = TRUE]
        if (!identical(attr(fr[[nm]], "contrasts"), ctr))
          warning(gettextf("contrasts dropped from factor %s due to missing levels", nm),
                  domain = NA, call. = FALSE)
      }
    }
  }
  fr
}

# The model frame over the union of the variables of the main formula and of
# the extra one-sided formulas, and per linear predictor its design, its
# non-aliased columns (by a pivoted QR, as glm()) and its offset.
# mf is the caller's match.call(expand.dots = FALSE).  frame_vars, a
# one-sided formula or NULL, names variables that join the model frame (and
# its handling of missing values) without a design of their own: the
# grouping factors and covariates of random-effect terms.  threads: the
# number of threads of the designs' QR factors (glm_aliased).
glm_setup <- function(mf, formula, extra, data, contrasts, env, cluster = NULL,
                      frame_vars = NULL, threads = 1L) {
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    stop("'cluster' must be a cluster of the parallel package (parallel::makeCluster())",
         call. = FALSE)
  if (glm_is_shards(data)) {
    if (!is.null(frame_vars))
      stop("random-effect terms need 'data' as one data frame, not a list of shards",
           call. = FALSE)
    return(glm_setup_shards(mf, formula, extra, data, contrasts, env, cluster))
  }
  if (!is.null(cluster))
    stop("'cluster' needs 'data' as a list of shards (data frames, or functions that return one)",
         call. = FALSE)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as counts ~ x", call. = FALSE)
  for (nm in names(extra)) {
    f <- extra[[nm]]
    if (!inherits(f, "formula") || length(f) != 2L)
      stop(sprintf("'%s' must be a one-sided formula such as ~ 1 or ~ x", nm), call. = FALSE)
    glm_check_formula_vars(f, data, nm)
  }
  glm_check_formula_vars(formula, data, "formula")
  if (!is.null(frame_vars)) glm_check_formula_vars(frame_vars, data, "random-effect terms")
  full <- formula
  rhs <- formula[[3L]]
  # formulas without variables (~ 0 of a parameter held fixed) add nothing
  for (f in extra)
    if (length(all.vars(f)) || !is.null(attr(stats::terms(f), "offset")))
      rhs <- call("+", rhs, f[[2L]])
  if (!is.null(frame_vars)) rhs <- call("+", rhs, frame_vars[[2L]])
  full[[3L]] <- rhs
  if (identical(all.vars(formula[[3L]]), ".") || "." %in% all.vars(formula[[3L]])) {
    if (!is.data.frame(data))
      stop("'.' in the formula needs a data frame in 'data'", call. = FALSE)
    full <- stats::formula(stats::terms(full, data = data))
  }
  m <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(mf), 0L)
  mf <- mf[c(1L, m)]
  mf$formula <- full
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- tryCatch(glm_model_frame(mf, data, env), error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("(weights)", msg, fixed = TRUE))
      stop("'weights' must have one entry per observation (row of 'data')", call. = FALSE)
    if (grepl("(offset)", msg, fixed = TRUE))
      stop("'offset' must have one entry per observation (row of 'data')", call. = FALSE)
    stop(e)
  })
  n <- nrow(mf)
  if (n == 0L) stop("no observations to fit", call. = FALSE)
  # the response as model.response gives it, without the row names it
  # attaches (n strings made only to be dropped by check_counts)
  y <- if (attr(attr(mf, "terms"), "response") > 0L) mf[[1L]] else NULL
  if (is.null(y))
    stop("'formula' has no response: use counts ~ covariates", call. = FALSE)
  # up to 2^53 every whole number is a double
  y <- check_counts(y, "the response", max = 2^53)
  w <- glm_check_weights(stats::model.weights(mf), n)
  # (the counts are non-negative: all 0 where the largest is)
  if (max(if (is.null(w)) y else y[w > 0]) == 0)
    stop("all counts are 0: the likelihood has no maximum (it grows as the means tend to 0)",
         call. = FALSE)
  off_arg <- mf[["(offset)"]]
  if (!is.null(off_arg)) {
    if (!is.numeric(off_arg) || length(off_arg) != n || anyNA(off_arg))
      stop("'offset' must be numeric with one entry per observation, no NA", call. = FALSE)
  }

  formulas <- c(list(formula), extra)
  names(formulas)[1L] <- "mean"
  models <- vector("list", length(formulas))
  names(models) <- names(formulas)
  full_vars <- vapply(as.list(attr(attr(mf, "terms"), "variables"))[-1L], glm_deparse, "")
  for (k in seq_along(formulas)) {
    f <- formulas[[k]]
    # a one-sided formula with the right-hand side of an earlier model (a
    # zero model ~ x beside counts ~ x, say) has that model's design
    same <- if (k > 1L) Position(function(g) identical(g[[length(g)]], f[[2L]]),
                                 formulas[seq_len(k - 1L)]) else NA
    tt <- glm_model_terms(f, data, mf, full_vars)
    if (!is.na(same)) {
      mk <- models[[same]]
      mk$formula <- f
      mk$terms <- tt
      if (mk$has_offset_arg) {
        off <- glm_term_offset(tt, mf)
        mk$offset <- if (is.null(off)) NULL else as.double(off)
        mk$has_offset_arg <- FALSE
      }
      models[[k]] <- mk
      next
    }
    ctr <- contrasts[names(contrasts) %in% all.vars(f)]
    X <- if (length(attr(tt, "term.labels")) == 0L) {
      # ~ 1 and ~ 0 (offsets aside): the design model.matrix would give
      # (its column of ones from the threaded pass)
      icpt <- attr(tt, "intercept")
      X1 <- .Call(E_velmar_design_fill, as.double(n), rep(list(NULL), icpt), as.double(threads))
      dimnames(X1) <- list(rownames(mf), if (icpt) "(Intercept)")
      structure(X1, assign = rep(0L, icpt))
    } else glm_model_matrix(tt, mf, if (length(ctr)) ctr else NULL, threads)
    # (storage.mode<- would copy the design even where it is double)
    if (!is.double(X)) storage.mode(X) <- "double"
    # the design's triangular factor for its aliased columns, from passes
    # that also find the columns with values that are not finite
    fx <- glm_design_factor(X, threads)
    bad <- !is.finite(fx$max_abs)
    if (any(bad))
      stop(sprintf("the design of the %s model has values that are not finite (NA, NaN or Inf) in %s",
                   names(formulas)[k], paste(sQuote(colnames(X)[bad], FALSE), collapse = ", ")),
           call. = FALSE)
    off <- glm_term_offset(tt, mf)
    if (k == 1L && !is.null(off_arg)) off <- (if (is.null(off)) 0 else off) + as.double(off_arg)
    if (!is.null(off) && any(!is.finite(off)))
      stop(sprintf("the offset of the %s model is not finite everywhere", names(formulas)[k]),
           call. = FALSE)
    aliased <- glm_aliased(X, threads, fx)
    # the design itself where no column is aliased (a copy of n rows saved;
    # the fitter reads only its values)
    X_fit <- X
    if (any(aliased)) {
      X_fit <- X[, !aliased, drop = FALSE]
      attr(X_fit, "assign") <- NULL
      attr(X_fit, "contrasts") <- NULL
    }
    models[[k]] <- list(formula = f, terms = tt, X = X, X_fit = X_fit,
                        offset = if (is.null(off)) NULL else as.double(off),
                        aliased = aliased, xlevels = stats::.getXlevels(tt, mf),
                        contrasts = attr(X, "contrasts"),
                        has_offset_arg = k == 1L && !is.null(off_arg))
  }
  list(mf = mf, y = y, weights = w, models = models, n = n, formula = formula,
       full_formula = full)
}

# The design of terms tt over model frame mf, model.matrix(tt, mf,
# contrasts.arg) itself.  Where every term is one variable, a numeric vector
# or a factor without missing values or unused levels, and the frame is
# large, model.matrix is run on a few rows only, the first row and the first
# of each level of each factor: its columns, names and attributes are those
# of the whole design (they depend on the terms, levels and contrasts
# alone), and each column is a constant, a variable, or a function of one
# factor's level that those rows give for every level.  The n rows are then
# filled in the engine's threaded pass, with the same values; anything else
# goes to model.matrix.
glm_model_matrix <- function(tt, mf, contrasts.arg = NULL, threads = 1L) {
  whole <- function() stats::model.matrix(tt, mf, contrasts.arg = contrasts.arg)
  n <- nrow(mf)
  fac <- attr(tt, "factors")
  if (n < 1e4 || !length(attr(tt, "term.labels")) || !is.matrix(fac) ||
      any(colSums(fac != 0) != 1L))
    return(whole())
  vars <- lapply(seq_len(ncol(fac)), function(k) mf[[rownames(fac)[fac[, k] != 0]]])
  simple <- function(x) {
    if (is.null(x) || !is.null(dim(x))) return(FALSE)
    if (is.factor(x)) {
      # (tabulate counts the codes in place and skips NA)
      k <- tabulate(x, nlevels(x))
      return(all(k > 0L) && sum(k) == length(x))
    }
    is.numeric(x) && !is.object(x) && !anyNA(x)
  }
  if (!all(vapply(vars, simple, NA))) return(whole())
  firsts <- lapply(vars, function(x)
    if (is.factor(x)) .Call(E_velmar_first_codes, x, nlevels(x)) else integer(0))
  rows <- sort(unique(c(1L, unlist(firsts))))
  small <- stats::model.matrix(tt, mf[rows, , drop = FALSE], contrasts.arg = contrasts.arg)
  assign <- attr(small, "assign")
  cols <- vector("list", ncol(small))
  for (j in seq_len(ncol(small))) {
    a <- assign[j]
    if (a == 0L) {
      if (!all(small[, j] == 1)) return(whole())
      next
    }
    x <- vars[[a]]
    if (is.factor(x)) {
      cols[[j]] <- list(x, as.double(small[match(firsts[[a]], rows), j]))
    } else {
      if (!identical(unname(small[, j]), as.double(x[rows]))) return(whole())
      cols[[j]] <- x
    }
  }
  X <- .Call(E_velmar_design_fill, as.double(n), cols, as.double(threads))
  dimnames(X) <- list(rownames(mf), colnames(small))
  attr(X, "assign") <- assign
  if (!is.null(attr(small, "contrasts"))) attr(X, "contrasts") <- attr(small, "contrasts")
  X
}

# The aliased columns of design X (logical, named by column), as glm.fit
# finds them: the columns that LINPACK's pivoted QR (dqrdc2, tolerance
# 1e-11, glm.fit's min(1e-7, epsilon / 1000)) moves beyond the rank.  The QR
# is that of the small triangular factor R S of X S (factor, from
# glm_design_factor: S scales each column by a power of two, so that no
# square overflows or underflows), which has the column norms of X S and
# the norms of every column's part orthogonal to the earlier ones, all that
# dqrdc2's decisions depend on, and those decisions are the same for X S
# as for X.  (qr() of X itself where that factor is not finite.)
glm_aliased <- function(X, threads = 1L, factor = glm_design_factor(X, threads)) {
  p <- ncol(X)
  aliased <- rep(FALSE, p)
  if (p) {
    R <- factor$r
    q <- if (!is.null(R) && all(is.finite(R))) qr(R, tol = 1e-11) else qr(X, tol = 1e-11)
    aliased <- !(seq_len(p) %in% q$pivot[seq_len(q$rank)])
  }
  names(aliased) <- colnames(X)
  aliased
}

# The triangular factor of design X's QR decomposition in the engine's
# passes on threads threads (list(r, scale, max_abs): R S, S's powers of
# two, each column's largest |x|, not finite where the column has a value
# that is not; r NULL then).
glm_design_factor <- function(X, threads = 1L)
  .Call(E_velmar_glm_qr_r, X, as.double(threads))

# A parameter given as a one-sided formula or held at a number: NULL for a
# formula, else the number (checked against the law's range, lower bound
# included where closed is TRUE).
glm_fixed_value <- function(v, what, closed = FALSE) {
  if (inherits(v, "formula")) return(NULL)
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 || (!closed && v == 0))
    stop(sprintf("'%s' must be a one-sided formula or a single %s number", what,
                 if (closed) "non-negative finite" else "positive finite"), call. = FALSE)
  as.double(v)
}

# Model k of a setup held fixed at log(value): no columns, the offset
# log(value) on every row (kept as $fixed, which predictions at new data
# add).
glm_hold_fixed <- function(setup, k, value) {
  m <- setup$models[[k]]
  m$fixed <- log(value)
  m$offset <- glm_rep(log(value), setup$y)
  setup$models[[k]] <- m
  setup
}

# Linear predictor X b + off (off NULL: none), without names (drop() would
# make the design's row names as strings, n of them).
glm_eta <- function(X, b, off) {
  e <- if (ncol(X)) c(X %*% b) else rep(0, nrow(X))
  if (is.null(off)) e else e + off
}

# The Poisson regression of y on X (weights w, offset off_x, either NULL)
# that the fits start from: its coefficients (0 where aliased), the weights
# (w), the Pearson dispersion on the residual degrees of freedom (at least
# 1) and the weighted mean of the means (over shards, see glm_shards.R,
# only the coefficients, the dispersion and that mean).  The passes over
# the data run on threads threads (glm_start_fit, glm_poisson_sums), in
# glm_irls where that declines.
glm_poisson_start <- function(y, w, X, off_x, threads = getOption("velmar.threads", 1L)) {
  if (glm_is_ref(y)) return(glm_poisson_start_shards(y, X, off_x))
  b <- glm_start_fit(X, y, w, off_x, "poisson", threads)
  if (is.null(b)) {
    po <- glm_irls(X, y, if (is.null(w)) rep(1, length(y)) else w, off_x, "poisson")
    b <- po$coefficients
    b[is.na(b)] <- 0
  }
  st <- glm_poisson_sums(y, w, X, off_x, b, threads)
  df <- max(1, st[["positive"]] - ncol(X))
  list(coefficients = b, weights = w, phi = st[["pearson"]] / df,
       mean_mu = st[["mean"]] / st[["weight"]])
}

# The sums of the Poisson regression of y on X (weights w, offset off,
# either NULL) at coefficients b, each term weighted, rows of weight 0 left
# out: the saturated log-likelihood, the deviance at glm.fit's start mu0 =
# y + 0.1, the Pearson statistic and the sum of the means at b, the sum of
# the weights and the number of rows of positive weight (named as such; in
# the engine's passes on threads threads).
glm_poisson_sums <- function(y, w, X, off, b, threads = 1L) {
  if (ncol(X)) {
    if (!is.double(X)) storage.mode(X) <- "double"
    return(.Call(E_velmar_glm_poisson_stats, as.double(y), if (is.null(w)) NULL else as.double(w),
                 list(X), list(if (is.null(off)) NULL else as.double(off)), as.double(b),
                 as.double(threads)))
  }
  keep <- if (is.null(w)) rep(TRUE, length(y)) else w != 0
  pw <- if (is.null(w)) rep(1, length(y)) else w
  y <- y[keep]
  pw <- pw[keep]
  mu <- exp(glm_eta(X, b, off))[keep]
  mu0 <- y + 0.1
  pos <- y > 0
  c(loglik_saturated = sum((pw * y * log(y))[pos]) - sum(pw * y) - sum(pw * lgamma(y + 1)),
    deviance_start = 2 * (sum((pw * y * log(y / mu0))[pos]) - sum(pw * (y - mu0))),
    pearson = sum(pw * (y - mu)^2 / mu), mean = sum(pw * mu), weight = sum(pw),
    positive = length(y))
}

# glm_irls (below) with its passes over the data on threads threads: its
# first step, from glm.fit's start, the weighted least squares of the
# working response (for the Poisson regression by the engine's first-step
# family, for the logistic one by its least-squares family); each later step
# the Newton step b + (-H)^{-1} g with the log-likelihood,
# gradient and Hessian of the engine's Poisson or logistic family
# (engine/glm_start.h), which on these canonical links is the same step, and
# the deviance from that log-likelihood (Poisson: 2 (l_saturated - l);
# logistic, y in {0, 1}: -2 l), for glm.fit's test.  So the iterates are
# glm_irls's to rounding.  NULL where glm_irls is needed as it is: a
# singular weighted design, a log-likelihood that is not finite, a logistic
# linear predictor beyond +-30 (where glm.fit bounds the probabilities).
glm_start_fit <- function(X, y, w, off, family, threads = 1L) {
  n <- length(y)
  if (ncol(X) == 0L) return(NULL)
  pois <- family == "poisson"
  # (storage.mode<- copies even a double matrix)
  if (!is.double(X)) storage.mode(X) <- "double"
  thr <- as.double(threads)
  yd <- as.double(y)
  wd <- if (is.null(w)) NULL else as.double(w)
  od <- list(if (is.null(off)) NULL else as.double(off))
  if (pois) {
    # the start's deviance and glm.fit's first step, without the working
    # response as a vector
    st <- glm_poisson_sums(yd, wd, X, off, numeric(ncol(X)), threads)
    dev <- st[["deviance_start"]]
    l_sat <- st[["loglik_saturated"]]
    s <- .Call(E_velmar_glm_start_sums, yd, wd, list(X), od, "poisson_first",
               numeric(ncol(X)), thr)
  } else {
    pw <- if (is.null(w)) rep(1, n) else w
    offv <- if (is.null(off)) 0 else off
    mu <- (pw * y + 0.5) / (pw + 1)
    eta <- log(mu / (1 - mu))
    pos <- y > 0
    dev <- -2 * (sum((pw * y)[pos] * log(mu[pos])) + sum((pw * log1p(-mu))[!pos]))
    v <- mu * (1 - mu)
    z <- eta - offv + (y - mu) / v
    # the weighted least squares of z: the Newton step of the least-squares
    # family, weights pw v, from 0
    s <- .Call(E_velmar_glm_start_sums, z, as.double(pw * v), list(X), list(NULL),
               "least_squares", numeric(ncol(X)), thr)
    rm(z, v, eta, mu)
    l_sat <- 0
  }
  if (!is.finite(s$loglik)) return(NULL)
  b <- numeric(ncol(X))
  for (it in seq_len(25L)) {
    ch <- glm_try(chol(-s$hessian))
    if (is.null(ch)) return(NULL)
    b <- b + drop(backsolve(ch, forwardsolve(t(ch), s$gradient)))
    if (!pois && max(abs(range(drop(X %*% b) + offv))) > 30) return(NULL)
    s <- .Call(E_velmar_glm_start_sums, yd, wd, list(X), od, family, b, thr)
    if (!is.finite(s$loglik)) return(NULL)
    dev_new <- if (pois) 2 * (l_sat - s$loglik) else -2 * s$loglik
    done <- abs(dev_new - dev) / (abs(dev_new) + 0.1) < 1e-8
    dev <- dev_new
    if (done) break
  }
  b
}

# Iteratively reweighted least squares of the Poisson (log link) or the
# binomial (logit link) regression of y on X (full column rank), weights pw,
# offset off (NULL: none): the iterations of glm.fit, from its start (mu =
# y + 0.1; (pw y + 1/2) / (pw + 1)) to its test (relative change of the
# deviance below 1e-8, at most 25 iterations), without its checks, for the
# starting values of the fits.  Returns coefficients (NA where the weighted
# design is singular) and mu.
glm_irls <- function(X, y, pw, off, family) {
  n <- length(y)
  if (is.null(off)) off <- rep(0, n)
  pois <- family == "poisson"
  mu <- if (pois) y + 0.1 else (pw * y + 0.5) / (pw + 1)
  eta <- if (pois) log(mu) else log(mu / (1 - mu))
  pos <- y > 0
  wy <- (pw * y)[pos]
  dev_of <- function(mu) if (pois) 2 * (sum(wy * log(y[pos] / mu[pos])) - sum(pw * (y - mu))) else
    -2 * (sum(wy * log(mu[pos])) + sum((pw * log1p(-mu))[!pos]))
  dev <- dev_of(mu)
  b <- rep(NA_real_, ncol(X))
  for (it in seq_len(25L)) {
    v <- if (pois) mu else mu * (1 - mu)
    z <- eta - off + (y - mu) / v
    sw <- sqrt(pw * v)
    XW <- X * sw
    # the normal equations, or a pivoted QR where they are singular
    ch <- glm_try(chol(crossprod(XW)))
    if (!is.null(ch)) {
      b <- drop(backsolve(ch, forwardsolve(t(ch), crossprod(XW, z * sw))))
    } else {
      fit <- stats::.lm.fit(XW, z * sw)
      # (in the pivoted order, aliased columns last)
      b <- rep(NA_real_, ncol(X))
      r <- seq_len(fit$rank)
      b[fit$pivot[r]] <- fit$coefficients[r]
    }
    b0 <- b
    b0[is.na(b0)] <- 0
    eta <- drop(X %*% b0) + off
    mu <- if (pois) exp(eta) else {
      eps <- .Machine$double.eps
      pmin(pmax(stats::plogis(eta), eps), 1 - eps)
    }
    dev_new <- dev_of(mu)
    if (!is.finite(dev_new)) break
    done <- abs(dev_new - dev) / (abs(dev_new) + 0.1) < 1e-8
    dev <- dev_new
    if (done) break
  }
  list(coefficients = b, mu = mu)
}
