# Regressions over data shards: `data` a list of data frames (or of
# functions that return one), optionally with `cluster`, a cluster of the
# parallel package on whose workers the shards are placed and held for the
# whole fit.  The fit is the compiled fitter's Newton method itself
# (E_velmar_glm_shard_fit): at each iterate it calls an R function on the
# main thread that asks every shard for its log-likelihood, gradient and
# Hessian at the coefficients and adds them in shard order, so that only
# coefficient vectors and P x P matrices travel.
#
# The setup (glm_setup_shards) fixes once for all shards what glm_setup
# takes from the whole data: the factor levels (the union over the shards,
# in the order rbind() gives them, less those no shard uses), the contrasts,
# the aliased columns (from a pivoted QR of the stacked R factors of the
# shards' designs, whose columns have the norms of the bound design's).
# Terms whose construction depends on the data (poly(), ns(), scale(), ...)
# are refused: each shard would fit its own basis.  The start is the
# single-process one computed over the shards: glm.fit's iteratively
# reweighted least squares for the Poisson (and, for a zero model, the
# logistic) regression, each step from the shards' weighted cross-products.
#
# Inside the strategies of cmp_glm and gpp_glm the response, designs and
# offsets are references (class velmar_shard_ref) that stand for the
# shards' vectors and matrices: they have dimensions, column names and
# column subsets, and glm_fit_call, glm_eval_call, glm_poisson_start,
# glm_zero_start, glm_p0 and glm_finish read them over the shards.

# Whether data are shards: a list, not a data frame, of data frames or
# functions.
glm_is_shards <- function(data)
  is.list(data) && !is.data.frame(data) && length(data) > 0L &&
    all(vapply(data, function(d) is.data.frame(d) || is.function(d), NA))

# Per-process store of the shards a worker (or the main process) holds, by
# fit key.
glm_shard_store <- new.env(parent = emptyenv())

# On a worker (or here): hold shards (a list of list(index, source)) under
# key; each source is a data frame or a function returning one.
glm_shard_place <- function(shards, key) {
  held <- list()
  for (s in shards) {
    st <- new.env(parent = emptyenv())
    st$index <- s$index
    st$source <- s$source
    held[[as.character(s$index)]] <- st
  }
  assign(key, held, envir = glm_shard_store)
  names(held)
}

# On a worker: place its shards and run fun on them (glm_shard_run).
glm_shard_place_run <- function(shards, key, fun, ...) {
  glm_shard_place(shards, key)
  glm_shard_run(key, fun, ...)
}

# A function that calls this package's function name where it is run:
# what a call to a worker sends is these few words, not the function's
# body (messages of a few kilobytes and more take longer on a socket).
glm_shard_remote <- function(name) {
  f <- function(...) NULL
  body(f) <- bquote(get(.(name), envir = asNamespace(.(getNamespaceName(topenv()))),
                        mode = "function")(...))
  environment(f) <- baseenv()
  f
}

glm_shard_drop <- function(key) {
  if (exists(key, envir = glm_shard_store, inherits = FALSE))
    rm(list = key, envir = glm_shard_store)
  invisible(NULL)
}

# fun(state, ...) on each shard held under key, an error kept as its
# message: list by shard index.  fun is a function or the name of one of
# this package's (what travels to a worker: a name, not a function's body).
glm_shard_run <- function(key, fun, ...) {
  if (is.character(fun)) fun <- get(fun, mode = "function")
  held <- get(key, envir = glm_shard_store, inherits = FALSE)
  lapply(held, function(st)
    tryCatch(fun(st, ...), error = function(e)
      structure(list(message = conditionMessage(e)), class = "velmar_shard_error")))
}

# The shards of a fit: where they are (here, or on the workers of cluster)
# and how to run a function on each.  Returns an environment with apply(fun,
# ...) -> list in shard order, and release().
glm_shard_backend <- function(data, cluster) {
  sh <- new.env(parent = emptyenv())
  m <- length(data)
  sh$m <- m
  # a key of its own per fit, without drawing from the caller's random stream
  count <- if (exists(".fits", envir = glm_shard_store, inherits = FALSE))
    get(".fits", envir = glm_shard_store) + 1 else 1
  assign(".fits", count, envir = glm_shard_store)
  sh$key <- sprintf("fit_%d_%.0f", Sys.getpid(), count)
  sources <- lapply(seq_len(m), function(i) list(index = i, source = data[[i]]))
  sh$local <- is.null(cluster)
  if (is.null(cluster)) {
    glm_shard_place(sources, sh$key)
    sh$run <- function(fun, ...) glm_shard_run(sh$key, fun, ...)
    sh$release <- function() glm_shard_drop(sh$key)
  } else {
    nw <- length(cluster)
    worker <- (seq_len(m) - 1L) %% nw + 1L
    per <- lapply(seq_len(min(nw, m)), function(j) sources[worker == j])
    cl <- cluster[seq_along(per)]
    # the shards travel with the first call (the setup's first step), each
    # worker's own: one round trip less
    placed <- FALSE
    calls <- glm_shard_calls(cl)
    sh$run <- function(fun, ...) {
      out <- if (!placed)
        calls$each(glm_shard_remote("glm_shard_place_run"),
                   lapply(per, function(s) list(s, sh$key, fun, ...)),
                   "the shards could not be placed on the cluster's workers")
      else
        calls$each(glm_shard_remote("glm_shard_run"),
                   rep(list(list(sh$key, fun, ...)), length(cl)),
                   "a worker of the cluster failed or was lost")
      placed <<- TRUE
      unlist(out, recursive = FALSE)
    }
    sh$release <- function() {
      # what the workers still owe from an interrupted call first, then
      # the shards dropped worker by worker, a lost worker passed over
      calls$drain()
      drop <- glm_shard_remote("glm_shard_drop")
      for (j in seq_along(cl))
        if (!calls$lost[j])
          try(calls$each(drop, list(list(sh$key)), "", j), silent = TRUE)
      invisible(NULL)
    }
  }
  sh$apply <- function(fun, ...) {
    out <- sh$run(fun, ...)
    out <- out[as.character(seq_len(m))]
    for (i in seq_len(m)) {
      if (inherits(out[[i]], "velmar_shard_error"))
        stop(sprintf("shard %d: %s", i, out[[i]]$message), call. = FALSE)
    }
    unname(out)
  }
  sh
}

# Calls to the workers of a cluster of the parallel package (a socket
# cluster's nodes: parallel's sendCall and recvResult) that keep count of
# the replies each worker still owes: a call interrupted (a time limit, a
# user interrupt, an error) before its replies are read leaves them in the
# sockets, where the next call would take them for its own.  A message is
# written, and read once it has begun to arrive, with interrupts suspended,
# so that none is cut in the middle; the wait for it is interruptible.
# drain() reads what is owed (on.exit of a fit); each(fun, args, what, at)
# sends fun(args[[i]]) to worker at[i] and reads the replies in order,
# after draining; a worker whose connection fails is lost, and the error
# says which.
glm_shard_calls <- function(cl) {
  par_ns <- asNamespace("parallel")
  send <- get("sendCall", envir = par_ns)
  recv <- get("recvResult", envir = par_ns)
  calls <- new.env(parent = emptyenv())
  # what is owed is kept by connection in this process's store, so that a
  # fit whose draining was itself interrupted leaves it to the next
  key <- vapply(seq_along(cl), function(j) {
    con <- cl[[j]]$con
    if (!inherits(con, "connection")) return(NA_character_)
    suspendInterrupts(tryCatch(sprintf("%s_%d", summary(con)$description, as.integer(con)),
                               error = function(e) NA_character_))
  }, "")
  owed_store <- if (exists(".owed", envir = glm_shard_store, inherits = FALSE))
    get(".owed", envir = glm_shard_store) else character()
  calls$owed <- !is.na(key) & key %in% owed_store
  calls$lost <- rep(FALSE, length(cl))
  set_owed <- function(j, v) {
    calls$owed[j] <- v
    if (!is.na(key[j])) {
      o <- if (exists(".owed", envir = glm_shard_store, inherits = FALSE))
        get(".owed", envir = glm_shard_store) else character()
      assign(".owed", if (v) union(o, key[j]) else setdiff(o, key[j]), envir = glm_shard_store)
    }
  }
  lost_error <- function(j, e, what)
    stop(sprintf("%s: worker %d of the cluster is not responding or has died: %s",
                 what, j, conditionMessage(e)), call. = FALSE)
  # until worker j's reply begins to arrive (a socket node), interruptibly
  wait_for <- function(j) {
    con <- cl[[j]]$con
    if (!inherits(con, "sockconn")) return(invisible())
    # (a connection that is not open: the read says why).  No error is
    # caught while waiting, where one may be a time limit, which R raises
    # from socketSelect too
    if (!suspendInterrupts(tryCatch(isOpen(con), error = function(e) FALSE)))
      return(invisible())
    while (!isTRUE(socketSelect(list(con), FALSE, timeout = 0.1))) law_check_interrupt()
  }
  read_reply <- function(j) {
    wait_for(j)
    suspendInterrupts({
      r <- tryCatch(recv(cl[[j]]), error = function(e) e)
      set_owed(j, FALSE)
    })
    r
  }
  calls$drain <- function() {
    for (j in which(calls$owed)) {
      r <- read_reply(j)
      if (inherits(r, "error")) {
        set_owed(j, FALSE)
        calls$lost[j] <- TRUE
      }
    }
  }
  calls$each <- function(fun, args, what, at = seq_along(args)) {
    calls$drain()
    dead <- at[calls$lost[at]]
    if (length(dead))
      stop(sprintf("%s: worker %d of the cluster has died or was lost in an earlier call",
                   what, dead[1L]), call. = FALSE)
    for (i in seq_along(at)) {
      j <- at[i]
      sent <- suspendInterrupts({
        s <- tryCatch(send(cl[[j]], fun, args[[i]]), error = function(e) e)
        if (!inherits(s, "error")) set_owed(j, TRUE)
        s
      })
      if (inherits(sent, "error")) {
        calls$lost[j] <- TRUE
        lost_error(j, sent, what)
      }
    }
    out <- vector("list", length(at))
    for (i in seq_along(at)) {
      j <- at[i]
      r <- read_reply(j)
      if (inherits(r, "error")) {
        calls$lost[j] <- TRUE
        lost_error(j, r, what)
      }
      if (inherits(r, "try-error"))
        stop(sprintf("%s: worker %d: %s", what, j,
                     sub("\\n$", "", as.character(r))), call. = FALSE)
      out[[i]] <- r
    }
    out
  }
  calls
}

glm_shards_release <- function(setup) {
  if (!is.null(setup$shards)) setup$shards$release()
  invisible(NULL)
}

# A family object with what rebuilds it (the name of its constructor and
# the arguments): a family's closures serialize to tens of kilobytes, the
# recipe to a few words, so that a worker is sent the recipe.
glm_family_recipe <- function(family, constructor, args) {
  family$recipe <- structure(list(constructor = constructor, args = args),
                             class = "velmar_family_recipe")
  family
}

# The family as it travels to a shard (its recipe where it has one), and
# as the shard rebuilds it.
glm_family_message <- function(family)
  if (is.null(family$recipe)) family else family$recipe
glm_family_rebuild <- function(family) {
  if (!inherits(family, "velmar_family_recipe")) return(family)
  do.call(get(family$constructor, mode = "function"), family$args)
}

# --- references to the shards' vectors and matrices ---------------------

glm_shard_ref <- function(sh, kind, model = NA_integer_, value = NULL, n, p = 0L,
                          names = character(0), cols = NULL, extra = list())
  structure(c(list(shards = sh, kind = kind, model = model, value = value, n = n, p = p,
                   names = names, cols = cols), extra), class = "velmar_shard_ref")

glm_is_ref <- function(x) inherits(x, "velmar_shard_ref")
glm_ref <- function(x, field) unclass(x)[[field]]

#' @export
dim.velmar_shard_ref <- function(x) {
  if (glm_ref(x, "kind") != "design") return(NULL)
  c(glm_ref(x, "n"), length(glm_ref(x, "cols")))
}

#' @export
dimnames.velmar_shard_ref <- function(x) {
  if (glm_ref(x, "kind") != "design") return(NULL)
  list(NULL, glm_ref(x, "names")[glm_ref(x, "cols")])
}

#' @export
length.velmar_shard_ref <- function(x) glm_ref(x, "n")

#' @export
`[.velmar_shard_ref` <- function(x, i, j, drop = TRUE) {
  u <- unclass(x)
  if (u$kind == "design" && missing(i)) {
    u$cols <- u$cols[j]
    return(structure(u, class = "velmar_shard_ref"))
  }
  if (u$kind == "const") return(rep(u$value, length(i)))
  stop("the shards' vectors are held by the shards", call. = FALSE)
}

#' @export
Summary.velmar_shard_ref <- function(..., na.rm = FALSE) {
  x <- list(...)[[1L]]
  if (.Generic == "max" && glm_ref(x, "kind") == "y") return(glm_ref(x, "max"))
  stop("the shards' vectors are held by the shards", call. = FALSE)
}

# A constant offset with one entry per observation of y (a vector or a
# reference).
glm_rep <- function(value, y) {
  if (!glm_is_ref(y)) return(rep(value, length(y)))
  glm_shard_ref(glm_ref(y, "shards"), "const", value = value, n = glm_ref(y, "n"))
}

# What a shard needs to rebuild a reference: list(kind, model, cols, value).
glm_ref_handle <- function(x) {
  if (is.null(x)) return(NULL)
  if (!glm_is_ref(x)) stop("a design or offset is not the shards'", call. = FALSE)
  u <- unclass(x)
  list(kind = u$kind, model = u$model, cols = u$cols, value = u$value)
}

# On a shard: the matrix or vector a handle stands for.
glm_shard_resolve <- function(st, handle) {
  if (is.null(handle)) return(NULL)
  switch(handle$kind,
    design = {
      X <- st$X[[handle$model]]
      if (length(handle$cols) == ncol(X)) X else X[, handle$cols, drop = FALSE]
    },
    offset = st$offset[[handle$model]],
    const = rep(handle$value, st$n),
    y = st$y,
    stop("unknown shard reference"))
}

# --- the setup over the shards ------------------------------------------

# On a shard: its data, and what the setup needs of its columns.
glm_shard_schema <- function(st) {
  d <- if (is.function(st$source)) st$source() else st$source
  st$source <- NULL
  if (!is.data.frame(d))
    stop("the shard's function must return a data frame", call. = FALSE)
  if (nrow(d) == 0L) stop("the shard has no rows", call. = FALSE)
  st$data <- d
  lev <- lapply(d, function(v) if (is.factor(v)) levels(v) else if (is.character(v))
    sort(unique(v[!is.na(v)])) else NULL)
  list(names = names(d), classes = vapply(d, function(v) class(v)[1L], ""),
       levels = lev[!vapply(lev, is.null, NA)], proto = d[0L, , drop = FALSE])
}

# Factor or character v on the levels lev, as factor(as.character(v),
# levels = lev) gives it; a factor by its codes, without its values as
# strings.
glm_relevel <- function(v, lev) {
  if (!is.factor(v)) return(factor(as.character(v), levels = lev))
  # (a factor with those levels and no other attributes is that already)
  if (length(attributes(v)) == 2L && identical(class(v), "factor") && identical(levels(v), lev))
    return(v)
  code <- match(levels(v), lev)[unclass(v)]
  attributes(code) <- list(levels = lev, class = "factor")
  code
}

# A formula or terms object without its environment, as it travels
# between the shards and here.
glm_without_env <- function(f) {
  attr(f, ".Environment") <- NULL
  f
}

# On a shard: the model frame, with the factor and character columns of the
# data on the levels of all shards.
glm_shard_frame <- function(st, mfc, env, levels) {
  d <- st$data
  for (v in names(levels)) d[[v]] <- glm_relevel(d[[v]], levels[[v]])
  if (is.null(env)) env <- globalenv()
  # (kept for the designs' formulas, which travel without it)
  st$env <- env
  e <- new.env(parent = env)
  e$.velmar_shard_data <- d
  # (na.omit and na.exclude on a frame without NA leave it as it is, not
  # copied)
  mf <- glm_model_frame(mfc, d, e)
  st$mf <- mf
  st$data <- NULL
  tt <- attr(mf, "terms")
  pv <- vapply(as.list(attr(tt, "predvars"))[-1L], glm_deparse, "")
  vv <- vapply(as.list(attr(tt, "variables"))[-1L], glm_deparse, "")
  fac <- names(mf)[vapply(mf, is.factor, NA)]
  n <- nrow(mf)
  if (n && attr(tt, "response") == 0L)
    stop("'formula' has no response: use counts ~ covariates", call. = FALSE)
  w <- stats::model.weights(mf)
  list(n = n, data_dependent = vv[pv != vv],
       present = lapply(mf[fac], function(f) levels(f)[tabulate(f, nlevels(f)) > 0L]),
       has_weights = !is.null(w), has_offset = !is.null(mf[["(offset)"]]))
}

# On a shard: the response, weights (unit weights where unit_w and the
# shard has none) and designs (the frame's factors on the levels used),
# with the checks glm_setup makes; returns each design's column names and
# R factor (columns in the design's order), which models have an offset,
# and from the first shard the terms, levels and contrasts.
glm_shard_designs <- function(st, formulas, used, contrasts, proto, unit_w = FALSE) {
  first <- st$index == 1L
  mf <- st$mf
  for (v in names(used)) mf[[v]] <- glm_relevel(mf[[v]], used[[v]])
  n <- nrow(mf)
  st$n <- n
  if (n == 0L) stop("the shard has no rows left to fit (after 'subset' and 'na.action')",
                    call. = FALSE)
  # the response as model.response gives it, without the row names it
  # attaches (n strings made only to be dropped by check_counts)
  y <- check_counts(mf[[1L]], "the response", max = 2^53)
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    if (!is.numeric(w) || anyNA(w) || any(!is.finite(w)) || any(w < 0))
      stop("'weights' must be finite and non-negative, with no NA", call. = FALSE)
    w <- as.double(w)
  }
  off_arg <- mf[["(offset)"]]
  if (!is.null(off_arg) && (!is.numeric(off_arg) || anyNA(off_arg)))
    stop("'offset' must be numeric with one entry per observation, no NA", call. = FALSE)
  st$y <- y
  st$w <- w
  st$X <- list()
  st$offset <- list()
  out <- list()
  for (k in seq_along(formulas)) {
    f <- formulas[[k]]
    environment(f) <- st$env
    tt <- glm_model_terms(f, proto, mf)
    ctr <- contrasts[names(contrasts) %in% all.vars(f)]
    X <- stats::model.matrix(tt, mf, contrasts.arg = if (length(ctr)) ctr else NULL)
    if (!is.double(X)) storage.mode(X) <- "double"
    # a triangular factor R of the shard's design, R'R = X'X: the engine's
    # (R S, its columns scaled by powers of two, undone exactly), or R's
    # pivoted QR with its columns put back in order; the same passes find
    # the columns with values that are not finite
    fac <- if (ncol(X)) glm_design_factor(X, getOption("velmar.threads", 1L))
    bad <- if (ncol(X)) !is.finite(fac$max_abs) else logical(0)
    if (any(bad))
      stop(sprintf("the design of the %s model has values that are not finite (NA, NaN or Inf) in %s",
                   names(formulas)[k], paste(sQuote(colnames(X)[bad], FALSE), collapse = ", ")),
           call. = FALSE)
    off <- glm_term_offset(tt, mf)
    if (k == 1L && !is.null(off_arg)) off <- (if (is.null(off)) 0 else off) + as.double(off_arg)
    if (!is.null(off) && any(!is.finite(off)))
      stop(sprintf("the offset of the %s model is not finite everywhere", names(formulas)[k]),
           call. = FALSE)
    R <- if (!ncol(X)) {
      matrix(0, 0L, 0L)
    } else if (!is.null(fac$r) && all(is.finite(fac$r))) {
      sweep(fac$r, 2L, fac$scale, "/")
    } else {
      q <- qr(X, tol = 1e-11)
      qr.R(q)[, order(q$pivot), drop = FALSE]
    }
    out[[k]] <- list(names = colnames(X), R = R,
                     terms = if (first) glm_without_env(tt),
                     xlevels = if (first) stats::.getXlevels(tt, mf),
                     contrasts = if (first) attr(X, "contrasts"))
    # (the attributes dropped before X is held: later, on st$X[[k]], they
    # would copy it)
    attr(X, "assign") <- NULL
    attr(X, "contrasts") <- NULL
    st$X[[k]] <- X
    st$offset[k] <- list(if (is.null(off)) NULL else as.double(off))
  }
  st$mf <- NULL
  if (unit_w && is.null(w)) st$w <- rep(1, n)
  pos <- if (is.null(w)) TRUE else w > 0
  list(models = out, n = n, any_zero = any(y[pos] == 0), any_pos = any(y[pos] > 0),
       max = max(y), all_w_zero = !is.null(w) && all(w == 0),
       has_offset = vapply(st$offset, Negate(is.null), NA))
}

# On a shard: keep the non-aliased columns of each design.
glm_shard_keep <- function(st, aliased) {
  for (k in seq_along(aliased))
    if (any(aliased[[k]])) st$X[[k]] <- st$X[[k]][, !aliased[[k]], drop = FALSE]
  TRUE
}

# glm_setup over shards (see the top of this file); the same list, with
# references for y, weights, designs and offsets, and shards, the backend.
glm_setup_shards <- function(mf, formula, extra, data, contrasts, env, cluster) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as counts ~ x", call. = FALSE)
  for (nm in names(extra)) {
    f <- extra[[nm]]
    if (!inherits(f, "formula") || length(f) != 2L)
      stop(sprintf("'%s' must be a one-sided formula such as ~ 1 or ~ x", nm), call. = FALSE)
  }
  sh <- glm_shard_backend(data, cluster)
  ok <- FALSE
  on.exit(if (!ok) sh$release())
  m <- sh$m
  schema <- sh$apply("glm_shard_schema")
  s1 <- schema[[1L]]
  num <- c("numeric", "integer")
  for (i in seq_len(m)[-1L]) {
    si <- schema[[i]]
    if (!setequal(si$names, s1$names)) {
      miss <- setdiff(s1$names, si$names)
      more <- setdiff(si$names, s1$names)
      stop(sprintf("shard %d has other columns than shard 1 (%s)", i,
                   paste(c(if (length(miss)) paste("missing:", paste(miss, collapse = ", ")),
                           if (length(more)) paste("extra:", paste(more, collapse = ", "))),
                         collapse = "; ")), call. = FALSE)
    }
    c1 <- s1$classes[si$names]
    differ <- si$classes != c1 & !(si$classes %in% num & c1 %in% num)
    if (any(differ)) {
      v <- si$names[differ][1L]
      stop(sprintf("shard %d: column '%s' is of class %s where shard 1's is %s", i, v,
                   si$classes[[v]], c1[[v]]), call. = FALSE)
    }
  }
  # the levels of the bound data: a factor's in rbind()'s order (those of
  # the first shard, then new ones as they come), a character column's
  # sorted
  levels <- list()
  for (v in names(s1$levels)) {
    all <- lapply(schema, function(s) s$levels[[v]])
    levels[[v]] <- if (s1$classes[[v]] == "character") sort(unique(unlist(all))) else
      unique(unlist(all))
  }
  full <- formula
  rhs <- formula[[3L]]
  for (f in extra)
    if (length(all.vars(f)) || !is.null(attr(stats::terms(f), "offset")))
      rhs <- call("+", rhs, f[[2L]])
  full[[3L]] <- rhs
  if ("." %in% all.vars(formula[[3L]]))
    full <- stats::formula(stats::terms(full, data = s1$proto))
  k <- match(c("formula", "data", "subset", "weights", "na.action", "offset"), names(mf), 0L)
  mfc <- mf[c(1L, k)]
  mfc$formula <- full
  mfc$data <- quote(.velmar_shard_data)
  if (!is.null(mfc$na.action)) mfc$na.action <- eval(mfc$na.action, env)
  mfc$drop.unused.levels <- FALSE
  mfc[[1L]] <- quote(stats::model.frame)
  frames <- sh$apply("glm_shard_frame", mfc, environment(formula), levels)
  dd <- unique(unlist(lapply(frames, `[[`, "data_dependent")))
  if (length(dd))
    stop(sprintf(paste("terms whose construction depends on the data (%s) cannot be fitted",
                       "over shards, where each shard would fit its own: compute them before",
                       "sharding, or fix their parameters (e.g. poly(x, 2, coefs = ...),",
                       "scale(x, center = c, scale = s))"),
                 paste(sQuote(dd, FALSE), collapse = ", ")), call. = FALSE)
  fac <- unique(unlist(lapply(frames, function(f) names(f$present))))
  used <- list()
  for (v in fac) {
    pres <- unique(unlist(lapply(frames, function(f) f$present[[v]])))
    if (v %in% names(levels)) {
      used[[v]] <- levels[[v]][levels[[v]] %in% pres]
    } else {
      # a factor made in the formula (factor(x), interaction(...)): its
      # levels come from each shard's values
      l1 <- frames[[1L]]$present[[v]]
      for (i in seq_len(m)[-1L])
        if (!identical(frames[[i]]$present[[v]], l1))
          stop(sprintf(paste("shard %d: the factor '%s' made in the formula has other levels",
                             "than in shard 1: make it a factor column of the data"), i, v),
               call. = FALSE)
      used[[v]] <- l1
    }
  }
  formulas <- c(list(formula), extra)
  names(formulas)[1L] <- "mean"
  has_w <- vapply(frames, `[[`, NA, "has_weights")
  # the formulas' environment went to the shards with the model frame's
  # call: not again (it can be a caller's frame, with its data)
  des <- sh$apply("glm_shard_designs", lapply(formulas, glm_without_env), used, contrasts,
                  s1$proto, any(has_w))
  n_i <- vapply(des, `[[`, 1, "n")
  n <- sum(n_i)
  if (!any(vapply(des, `[[`, NA, "any_pos")))
    stop("all counts are 0: the likelihood has no maximum (it grows as the means tend to 0)",
         call. = FALSE)
  if (all(vapply(des, `[[`, NA, "all_w_zero")))
    stop("every weight is zero: there is nothing to fit", call. = FALSE)
  has_off <- frames[[1L]]$has_offset
  models <- vector("list", length(formulas))
  names(models) <- names(formulas)
  aliased <- list()
  for (k in seq_along(formulas)) {
    nm <- des[[1L]]$models[[k]]$names
    for (i in seq_len(m)[-1L])
      if (!identical(des[[i]]$models[[k]]$names, nm))
        stop(sprintf("shard %d: the design of the %s model has other columns than shard 1's",
                     i, names(formulas)[k]), call. = FALSE)
    al <- rep(FALSE, length(nm))
    if (length(nm)) {
      q <- qr(do.call(rbind, lapply(des, function(d) d$models[[k]]$R)), tol = 1e-11)
      keep <- sort(q$pivot[seq_len(q$rank)])
      al[-keep] <- TRUE
    }
    names(al) <- nm
    aliased[[k]] <- al
    d1 <- des[[1L]]$models[[k]]
    tt <- d1$terms
    attr(tt, ".Environment") <- environment(formulas[[k]])
    models[[k]] <- list(formula = formulas[[k]], terms = tt, X = NULL,
                        X_fit = glm_shard_ref(sh, "design", k, n = n, p = sum(!al),
                                              names = nm[!al], cols = seq_len(sum(!al))),
                        offset = NULL, aliased = al, xlevels = d1$xlevels,
                        contrasts = d1$contrasts, has_offset_arg = k == 1L && has_off,
                        columns = nm)
  }
  if (any(unlist(aliased))) sh$apply("glm_shard_keep", aliased)
  for (k in seq_along(formulas))
    if (any(vapply(des, function(d) d$has_offset[[k]], NA)))
      models[[k]]$offset <- glm_shard_ref(sh, "offset", k, n = n)
  y <- glm_shard_ref(sh, "y", n = n,
                     extra = list(max = max(vapply(des, `[[`, 1, "max")),
                                  any_zero = any(vapply(des, `[[`, NA, "any_zero"))))
  ok <- TRUE
  list(mf = NULL, y = y, weights = if (any(has_w)) glm_shard_ref(sh, "w", n = n) else NULL,
       models = models, n = n, formula = formula, full_formula = full, shards = sh,
       shard_rows = n_i)
}

# --- fits and sums over the shards --------------------------------------

glm_law_routines <- function(law)
  switch(law, cmp = list(fit = E_velmar_cmp_glm_fit, eval = E_velmar_cmp_glm_eval,
                         sums = E_velmar_cmp_glm_sums),
         gpp = list(fit = E_velmar_gpp_glm_fit, eval = E_velmar_gpp_glm_eval,
                    sums = E_velmar_gpp_glm_sums))

# On a shard: its sums at beta for designs and offsets given by handles,
# the pass on threads threads (NULL: this process's option velmar.threads,
# as on a cluster's worker).
glm_shard_sums <- function(st, law, designs, offsets, param, beta, threads = NULL) {
  r <- glm_law_routines(law)
  if (is.null(threads)) threads <- getOption("velmar.threads", 1L)
  .Call(r$sums, st$y, st$w, lapply(designs, glm_shard_resolve, st = st),
        lapply(offsets, glm_shard_resolve, st = st), param, beta, as.double(threads))
}

# The sums of all shards at beta, added in shard order.  Shards held here
# are summed on threads threads, those on a cluster's workers on each
# worker's own option velmar.threads.
glm_shards_sums <- function(sh, law, designs, offsets, param, beta, threads = NULL) {
  parts <- sh$apply("glm_shard_sums", law, designs, offsets, param, beta,
                    if (sh$local) threads else NULL)
  ll <- 0
  g <- 0
  h <- 0
  for (p in parts) {
    ll <- ll + p$loglik
    g <- g + p$gradient
    h <- h + p$hessian
  }
  list(loglik = if (is.na(ll)) NA_real_ else ll, gradient = as.double(g), hessian = h)
}

# The fit routine of law ("cmp", "gpp") on vectors, or over the shards
# where y is a reference.
glm_fit_call <- function(law, y, w, designs, offsets, param, start, ctl) {
  ctl$progress <- glm_progress_bar("Newton's method")
  if (!glm_is_ref(y))
    return(.Call(glm_law_routines(law)$fit, y, w, designs, offsets, param, start, ctl))
  sh <- glm_ref(y, "shards")
  ds <- lapply(designs, glm_ref_handle)
  os <- lapply(offsets, glm_ref_handle)
  res <- .Call(E_velmar_glm_shard_fit, function(beta, order)
    glm_shards_sums(sh, law, ds, os, param, beta, ctl$threads), as.double(start), ctl)
  attr(res, "recursions") <- NA_real_
  res
}

# The evaluation routine's sums (loglik, gradient, hessian), likewise.
glm_eval_call <- function(law, y, w, designs, offsets, param, beta) {
  if (!glm_is_ref(y))
    return(.Call(glm_law_routines(law)$eval, y, w, designs, offsets, param, beta))
  r <- glm_shards_sums(glm_ref(y, "shards"), law, lapply(designs, glm_ref_handle),
                       lapply(offsets, glm_ref_handle), param, as.double(beta))
  attr(r, "recursions") <- NA_real_
  r
}

# --- the start over the shards ------------------------------------------

# On a shard: one step of glm.fit's iteratively reweighted least squares
# for family fam ("poisson" or "binomial", the response y or its zeros): at
# beta (NULL: glm.fit's first step, from its mustart) the weighted
# cross-products, the deviance and the sums the starts read.
glm_shard_irls <- function(st, X, off, zeros, fam, beta, what = "step") {
  X <- glm_shard_resolve(st, X)
  off <- glm_shard_resolve(st, off)
  if (fam == "poisson" && !zeros && ncol(X))
    return(glm_shard_irls_poisson(st, X, off, beta, what))
  fam <- switch(fam, poisson = stats::poisson(), binomial = stats::binomial())
  if (is.null(off)) off <- rep(0, st$n)
  y <- if (zeros) as.double(st$y == 0) else st$y
  pw <- if (is.null(st$w)) rep(1, st$n) else st$w
  if (is.null(beta)) {
    mustart <- if (fam$family == "poisson") y + 0.1 else (pw * y + 0.5) / (pw + 1)
    eta <- fam$linkfun(mustart)
  } else {
    eta <- (if (ncol(X)) drop(X %*% beta) else 0) + off
  }
  mu <- fam$linkinv(eta)
  good <- pw > 0
  me <- fam$mu.eta(eta)
  good <- good & me != 0
  z <- (eta - off)[good] + (y - mu)[good] / me[good]
  ww <- pw[good] * me[good]^2 / fam$variance(mu)[good]
  Xg <- X[good, , drop = FALSE]
  list(xtwx = crossprod(Xg, Xg * ww), xtwz = drop(crossprod(Xg, ww * z)),
       dev = sum(fam$dev.resids(y, mu, pw)),
       pearson = sum(pw * (y - mu)^2 / fam$variance(mu)), sw_mu = sum(pw * mu),
       sw = sum(pw), n_pos = sum(pw > 0))
}

# The Poisson step of glm_shard_irls on the engine's threaded passes (this
# process's option velmar.threads), as glm_start_fit takes it, one pass a
# step: the first step's sums from glm.fit's mustart, with the saturated
# log-likelihood l_sat, the start's deviance and the weights' sums; later
# ones from the Poisson log-likelihood l, its gradient g and Hessian H at
# beta, whose weighted least squares are X'WX = -H and X'Wz = g - H beta
# (the deviance is 2 (l_sat - l) over all shards); what = "stats": the
# Pearson statistic and the sum of the means at beta.
glm_shard_irls_poisson <- function(st, X, off, beta, what) {
  thr <- as.double(getOption("velmar.threads", 1L))
  if (!is.double(X)) storage.mode(X) <- "double"
  y <- as.double(st$y)
  w <- if (is.null(st$w)) NULL else as.double(st$w)
  b <- if (is.null(beta)) numeric(ncol(X)) else as.double(beta)
  if (what == "stats") {
    stats <- glm_poisson_sums(y, w, X, off, b, thr)
    return(list(pearson = stats[["pearson"]], sw_mu = stats[["mean"]]))
  }
  od <- list(if (is.null(off)) NULL else as.double(off))
  s <- .Call(E_velmar_glm_start_sums, y, w, list(X), od,
             if (is.null(beta)) "poisson_first" else "poisson", b, thr)
  xtwx <- -s$hessian
  if (!is.null(beta))
    return(list(xtwx = xtwx, xtwz = s$gradient + drop(xtwx %*% b), loglik = s$loglik))
  stats <- glm_poisson_sums(y, w, X, off, b, thr)
  list(xtwx = xtwx, xtwz = s$gradient, dev = stats[["deviance_start"]],
       l_sat = stats[["loglik_saturated"]], sw = stats[["weight"]],
       n_pos = stats[["positive"]])
}

glm_shards_irls_sum <- function(sh, ...) {
  parts <- sh$apply("glm_shard_irls", ...)
  out <- parts[[1L]]
  for (p in parts[-1L]) for (nm in names(out)) out[[nm]] <- out[[nm]] + p[[nm]]
  out
}

# glm.fit's iterations over the shards (its defaults: epsilon 1e-8, 25
# iterations); the solve is by Cholesky of the summed cross-products where
# glm.fit takes a QR of the stacked rows, the same to rounding.  The
# Poisson steps' deviance is 2 (l_sat - l) from the shards' sums, as the
# single-process start takes it, and the Pearson statistic and the mean at
# the last beta come from one pass more.
glm_shards_irls <- function(y, X, off, zeros, fam) {
  sh <- glm_ref(y, "shards")
  Xs <- glm_ref_handle(X)
  os <- glm_ref_handle(off)
  fam <- fam$family
  s <- glm_shards_irls_sum(sh, Xs, os, zeros, fam, NULL)
  devold <- s$dev
  beta <- numeric(ncol(X))
  if (!ncol(X)) return(list(beta = beta, s = glm_shards_irls_sum(sh, Xs, os, zeros, fam, beta)))
  first <- s
  dev_of <- function(s) if (is.null(s$loglik)) s$dev else 2 * (first$l_sat - s$loglik)
  for (iter in seq_len(25L)) {
    beta <- tryCatch(drop(chol2inv(chol(s$xtwx)) %*% s$xtwz), error = function(e) beta)
    s <- glm_shards_irls_sum(sh, Xs, os, zeros, fam, beta)
    dev <- dev_of(s)
    if (!is.finite(dev)) break
    if (abs(dev - devold) / (abs(dev) + 0.1) < 1e-8) break
    devold <- dev
  }
  if (!is.null(first$l_sat)) {
    s <- c(glm_shards_irls_sum(sh, Xs, os, zeros, fam, beta, "stats"),
           first[c("sw", "n_pos")])
  }
  list(beta = beta, s = s)
}

# glm_poisson_start over the shards; mean_mu (the weighted mean of the
# fitted means) in place of mu.
glm_poisson_start_shards <- function(y, X, off_x) {
  r <- glm_shards_irls(y, X, off_x, FALSE, stats::poisson())
  df <- max(1, r$s$n_pos - ncol(X))
  list(coefficients = r$beta, mean_mu = r$s$sw_mu / r$s$sw, phi = r$s$pearson / df)
}

# On a shard: P(0) of the base law at coefficients b (list per model,
# designs and offsets as handles), summed with the weights, and the weighted
# zeros.
glm_shard_p0 <- function(st, base, designs, coefs, offsets) {
  base <- glm_family_rebuild(base)
  eta <- do.call(cbind, lapply(seq_along(designs), function(k) {
    X <- glm_shard_resolve(st, designs[[k]])
    off <- glm_shard_resolve(st, offsets[[k]])
    e <- if (is.null(X) || !ncol(X)) rep(0, st$n) else drop(X %*% coefs[[k]])
    if (is.null(off)) e else e + off
  }))
  p0 <- base$d(0, base$par(eta))
  pw <- if (is.null(st$w)) rep(1, st$n) else st$w
  c(p0 = sum(pw * p0), z = sum(pw * (st$y == 0)), sw = sum(pw))
}

# The weighted mean of P(0) under the base law, as a reference: a list that
# glm_zero_start reads.
glm_p0 <- function(base, designs, coefs, offsets) {
  if (!length(designs) || !any(vapply(designs, glm_is_ref, NA))) {
    eta0 <- do.call(cbind, lapply(seq_along(designs), function(k)
      if (is.null(designs[[k]])) offsets[[k]] else glm_eta(designs[[k]], coefs[[k]], offsets[[k]])))
    # P(0) per row, from the fit's evaluation routine at counts 0
    return(exp(base$eta_scores(numeric(nrow(eta0)), eta0)$loglik))
  }
  sh <- glm_ref(designs[[1L]], "shards")
  parts <- sh$apply("glm_shard_p0", glm_family_message(base), lapply(designs, glm_ref_handle),
                    coefs, lapply(offsets, glm_ref_handle))
  s <- Reduce(`+`, parts)
  structure(list(mean_p0 = s[["p0"]] / s[["sw"]], mean_z = s[["z"]] / s[["sw"]]),
            class = "velmar_shard_p0")
}

# glm_zero_start over the shards.
glm_zero_start_shards <- function(y, G, off_g, kind, p0) {
  r <- glm_shards_irls(y, G, off_g, TRUE, stats::binomial())
  b <- r$beta
  b[is.na(b) | !is.finite(b)] <- 0
  b <- pmin(pmax(b, -10), 10)
  if (kind == 1L) {
    icpt <- which(colnames(G) == "(Intercept)")
    if (length(icpt) == 1L) {
      obs0 <- p0$mean_z
      fit0 <- p0$mean_p0
      excess <- (obs0 - fit0) / max(1 - fit0, 1e-8)
      b[icpt] <- b[icpt] - stats::qlogis(min(max(obs0, 1e-6), 1 - 1e-6)) +
        stats::qlogis(min(max(excess, 0.05), 0.95))
    }
  }
  as.double(b)
}

# On a shard: the weighted mean and the largest of X b + off.
glm_shard_eta_summary <- function(st, X, b, off) {
  X <- glm_shard_resolve(st, X)
  off <- glm_shard_resolve(st, off)
  e <- glm_eta(X, b, off)
  pw <- if (is.null(st$w)) rep(1, st$n) else st$w
  c(swe = sum(pw * e), sw = sum(pw), max = max(e))
}

# The weighted mean and the largest of the linear predictor X b + off.
glm_eta_summary <- function(X, b, off, pw) {
  if (!glm_is_ref(X)) {
    e <- glm_eta(X, b, off)
    return(c(mean = stats::weighted.mean(e, pw), max = max(e)))
  }
  parts <- glm_ref(X, "shards")$apply("glm_shard_eta_summary", glm_ref_handle(X), b,
                                      glm_ref_handle(off))
  c(mean = sum(vapply(parts, `[[`, 1, "swe")) / sum(vapply(parts, `[[`, 1, "sw")),
    max = max(vapply(parts, `[[`, 1, "max")))
}

# --- the finished object ------------------------------------------------

# On a shard: at the fit's coefficients, the linear predictors' least,
# largest and smallest in absolute value per column (what the families'
# boundary rules read: any or all rows beyond a bound), the rows the zeros
# separate and the observations of weight not zero.
glm_shard_finish <- function(st, family, coefs, designs, offsets) {
  family <- glm_family_rebuild(family)
  w_pos <- if (is.null(st$w)) TRUE else st$w > 0
  # the law's parameters only at the zeros that count (at the other rows
  # they would cost a root for log lambda each, unused); the predictors
  # one at a time, only their rows at those zeros kept
  zeros <- which(w_pos & st$y == 0)
  K <- length(designs)
  lo <- hi <- small <- numeric(K)
  eta0 <- matrix(0, length(zeros), K)
  for (k in seq_len(K)) {
    e <- glm_eta(glm_shard_resolve(st, designs[[k]]), coefs[[k]],
                 glm_shard_resolve(st, offsets[[k]]))
    lo[k] <- min(e)
    hi[k] <- max(e)
    j <- which.min(abs(e))
    small[k] <- if (length(j)) e[j] else NA_real_
    eta0[, k] <- e[zeros]
  }
  par <- family$par(eta0)
  sep_mean <- if (is.null(par$count)) par$mean else par$count
  separated <- sum(sep_mean < 1e-10 & !identical(family$zero, 2L))
  list(lo = lo, hi = hi, small = small, separated = separated,
       nobs = if (is.null(st$w)) st$n else sum(st$w != 0))
}

# glm_finish for a fit over shards: the same coefficients, covariance,
# log-likelihood, convergence and boundary rules and warnings; no
# per-observation results (fitted values, residuals, the model frame), which
# stay with the shards.
glm_finish_shards <- function(res, setup, family, call) {
  models <- setup$models
  K <- length(models)
  sh <- setup$shards
  all_names <- character(0)
  est <- logical(0)
  coefs <- list()
  pos <- 0L
  for (k in seq_len(K)) {
    mk <- models[[k]]
    if (length(mk$columns)) all_names <- c(all_names, paste0(family$prefixes[k], mk$columns))
    est <- c(est, !mk$aliased)
    pk <- sum(!mk$aliased)
    coefs[[k]] <- res$coefficients[pos + seq_len(pk)]
    pos <- pos + pk
  }
  beta_fit <- res$coefficients
  cv <- glm_coef_vcov(res, all_names, est)
  coef <- cv$coef
  V <- cv$vcov
  definite <- cv$definite
  fit_names <- all_names[est]
  # a shape held at the limit (-Inf) is the offset of its predictor there
  designs <- lapply(models, function(m) glm_ref_handle(m$X_fit))
  offsets <- lapply(models, function(m) glm_ref_handle(m$offset))
  parts <- sh$apply("glm_shard_finish", glm_family_message(family), coefs, designs, offsets)
  eta_sum <- rbind(do.call(pmin, lapply(parts, `[[`, "lo")),
                   do.call(pmax, lapply(parts, `[[`, "hi")),
                   Reduce(function(a, b) ifelse(abs(a) <= abs(b), a, b),
                          lapply(parts, `[[`, "small")))
  colnames(eta_sum) <- family$models
  separated <- sum(vapply(parts, `[[`, 1, "separated"))
  fs <- glm_fit_status(res, family, eta_sum, stats::setNames(sqrt(diag(V)), all_names), definite)
  converged <- fs$converged
  at_edge <- fs$at_edge
  glm_fit_warnings(res, family, separated, at_edge, definite, converged, fs$which)
  nobs <- as.integer(sum(vapply(parts, `[[`, 1, "nobs")))
  rank <- length(beta_fit)
  hess <- res$hessian
  dimnames(hess) <- list(fit_names, fit_names)
  grad <- res$gradient
  names(grad) <- fit_names
  for (k in seq_len(K)) {
    models[[k]]$X_fit <- NULL
    models[[k]]$offset <- NULL
    models[[k]]$columns <- NULL
  }
  structure(list(
    coefficients = coef, vcov = V, loglik = res$loglik, rank = rank, nobs = nobs,
    df.residual = nobs - rank, fitted.values = NULL, linear.predictors = NULL,
    par = NULL, y = NULL, y_fit = glm_ref(setup$y, "max"), prior.weights = NULL,
    gradient = grad, hessian = hess, iterations = res$iterations,
    converged = converged, boundary = at_edge || separated > 0, status = res$status,
    message = res$message, criterion = res$criterion,
    call = call, formula = setup$formula, full_formula = setup$full_formula,
    model = NULL, na.action = NULL, models = models, family = family,
    shards = list(rows = setup$shard_rows, cluster = !is.null(setup$cluster))),
    class = "velmar_glm")
}

# The class a fit over shards adds before "velmar_glm", whose methods that
# need the rows say so.
glm_shards_class <- function(obj, cls) {
  class(obj) <- c(cls, if (!is.null(obj$shards)) "velmar_glm_shards", "velmar_glm")
  obj
}

glm_shards_unavailable <- function(what)
  stop(sprintf(paste("%s of a fit over shards: the rows stay with the shards (compute it",
                     "there, e.g. predict(fit, newdata = shard))"), what), call. = FALSE)

#' @export
fitted.velmar_glm_shards <- function(object, ...) glm_shards_unavailable("no fitted values")
#' @export
residuals.velmar_glm_shards <- function(object, ...) glm_shards_unavailable("no residuals")
#' @export
model.frame.velmar_glm_shards <- function(formula, ...) glm_shards_unavailable("no model frame")
#' @export
simulate.velmar_glm_shards <- function(object, ...) glm_shards_unavailable("no simulation")
#' @export
plot.velmar_glm_shards <- function(x, ...) glm_shards_unavailable("no rootogram")
#' @export
deviance.velmar_glm_shards <- function(object, ...) glm_shards_unavailable("no deviance")
#' @export
predict.velmar_glm_shards <- function(object, newdata = NULL, ...) {
  if (is.null(newdata)) glm_shards_unavailable("no predictions without 'newdata'")
  NextMethod()
}
#' @export
model.matrix.velmar_glm_shards <- function(object, ...) glm_shards_unavailable("no design")
#' @export
weights.velmar_glm_shards <- function(object, ...) glm_shards_unavailable("no weights")
#' @exportS3Method sandwich::estfun
estfun.velmar_glm_shards <- function(x, ...) glm_shards_unavailable("no score contributions")
#' @exportS3Method generics::augment
augment.velmar_glm_shards <- function(x, ...) glm_shards_unavailable("no augmented data")

