# The random-effect design of the mixed fits, as lme4::mkReTrms builds it
# (Zt, Lambdat, Lind, theta, lower, Gp, flist, cnms, nl), for the common
# terms: a grouping factor (a variable of the model frame, or an
# interaction a:b of such, as lme4's findbars writes a nested a/b) with an
# intercept and numeric covariates on the left of the bar.  The factors'
# levels and the terms' order are formed here as mkReTrms forms them; Zt,
# the one object the size of the data, is filled by the engine's threaded
# pass (src/engine/mixed_design.h).  Any other term (a factor, a
# transformation or an interaction on the left, a grouping expression that
# is not a variable, missing values) is left to mkReTrms itself.  Ztlist,
# which the fit reads only for the names of the terms, holds those names
# (each entry NULL).

# The grouping factor e (a variable, or a:b) over the frame mf, as lme4's
# mkBlist makes it (its unused levels dropped; a:b the observed pairs, in
# the order of a's and then b's levels, labelled "a:b"): list(codes, levels,
# ordered), or NULL for what this builder leaves to mkReTrms.
glmm_design_factor <- function(e, mf) {
  if (is.name(e)) {
    v <- mf[[as.character(e)]]
    if (is.null(v) || !is.null(dim(v)) || !is.null(names(v)) || anyNA(v)) return(NULL)
    if (!is.factor(v)) {
      if (is.object(v) || !(is.character(v) || is.numeric(v) || is.logical(v))) return(NULL)
      v <- factor(v)
    }
    lev <- levels(v)
    if (anyNA(lev)) return(NULL)
    codes <- as.integer(unclass(v))
    attributes(codes) <- NULL
    used <- tabulate(codes, length(lev)) > 0L
    if (!all(used)) {
      codes <- cumsum(used)[codes]
      lev <- lev[used]
    }
    return(list(codes = codes, levels = lev, ordered = is.ordered(v)))
  }
  if (is.call(e) && identical(e[[1L]], as.name(":")) && length(e) == 3L) {
    a <- glmm_design_factor(e[[2L]], mf)
    b <- if (!is.null(a)) glmm_design_factor(e[[3L]], mf)
    if (is.null(b)) return(NULL)
    na <- length(a$levels)
    nb <- length(b$levels)
    if (as.double(na) * nb > .Machine$integer.max) return(NULL)
    key <- (a$codes - 1L) * nb + b$codes
    seen <- if (as.double(na) * nb <= 4 * length(key) + 65536)
      which(tabulate(key, na * nb) > 0L) else sort(unique(key))
    codes <- match(key, seen)
    lev <- paste(a$levels[(seen - 1L) %/% nb + 1L], b$levels[(seen - 1L) %% nb + 1L], sep = ":")
    # (lme4 joins the pairs by their labels: labels that coincide are its own)
    if (anyDuplicated(lev)) return(NULL)
    return(list(codes = codes, levels = lev, ordered = FALSE))
  }
  NULL
}

# The left side of a bar as model.matrix names its columns: an intercept
# and numeric variables of mf (list(names, columns), NULL for the intercept),
# or NULL for anything else.
glmm_design_columns <- function(lhs, mf, group_vars) {
  tt <- stats::terms(stats::as.formula(call("~", lhs), env = baseenv()))
  labs <- attr(tt, "term.labels")
  if (!is.null(attr(tt, "offset")) || any(attr(tt, "order") != 1L) ||
      any(labs %in% group_vars)) return(NULL)
  cols <- list()
  for (lab in labs) {
    v <- mf[[lab]]
    if (is.null(v) || !is.numeric(v) || is.object(v) || !is.null(dim(v)) || anyNA(v) ||
        any(!is.finite(v))) return(NULL)
    cols[[length(cols) + 1L]] <- as.double(v)
  }
  icpt <- attr(tt, "intercept") == 1L
  if (!icpt && !length(labs)) return(NULL)
  list(names = c(if (icpt) "(Intercept)", labs),
       columns = c(if (icpt) list(NULL), cols))
}

# mkReTrms(bars, mf) for the terms described above, its Zt filled on
# threads threads; NULL where some term is not of that kind.
glmm_design_terms <- function(bars, mf, threads) {
  if (!length(bars) || !is.data.frame(mf) || !nrow(mf)) return(NULL)
  n <- nrow(mf)
  bar_names <- vapply(bars, function(b) paste(deparse(b[[3L]], width.cutoff = 500L), collapse = " "), "")
  term_names <- vapply(bars, function(b) paste(deparse(b, width.cutoff = 500L), collapse = " "), "")
  blist <- vector("list", length(bars))
  for (k in seq_along(bars)) {
    b <- bars[[k]]
    if (!is.call(b) || !identical(b[[1L]], as.name("|")) || length(b) != 3L) return(NULL)
    ff <- glmm_design_factor(b[[3L]], mf)
    if (is.null(ff)) return(NULL)
    cc <- glmm_design_columns(b[[2L]], mf, all.vars(b[[3L]]))
    if (is.null(cc)) return(NULL)
    blist[[k]] <- list(ff = ff, cols = cc, nl = length(ff$levels))
  }
  names(blist) <- bar_names
  # mkReTrms' order: by decreasing numbers of levels where they are not so
  nl <- vapply(blist, `[[`, 0L, "nl")
  if (any(diff(nl) > 0)) {
    ord <- rev(order(nl))
    blist <- blist[ord]
    nl <- nl[ord]
    term_names <- term_names[ord]
  }
  cnms <- lapply(blist, function(b) b$cols$names)
  nc <- lengths(cnms)
  nth <- as.integer((nc * (nc + 1)) / 2)
  nb <- nc * nl
  q <- sum(nb)
  if (q > .Machine$integer.max) return(NULL)
  z <- .Call(E_velmar_glmm_zt, as.double(n),
             lapply(blist, function(b) list(b$ff$codes, b$nl, b$cols$columns)), threads)
  rn <- unlist(lapply(blist, function(b) rep(b$ff$levels, each = length(b$cols$names))),
               use.names = FALSE)
  Zt <- Matrix::sparseMatrix(i = z$i, p = z$p, x = z$x, dims = c(q, n),
                             dimnames = list(rn, rownames(mf)), index1 = FALSE)
  # Lambdat: per level of term k the transpose of an nc x nc lower
  # triangle, column a holding rows 0..a, the entry (a, b) of the triangle
  # theta's number b nc - b (b - 1) / 2 + a - b + 1 (by columns) after the
  # earlier terms' parameters
  boff <- cumsum(c(0L, nb))
  thoff <- cumsum(c(0L, nth))
  lp <- list()
  li <- list()
  lx <- list()
  for (k in seq_along(blist)) {
    m <- nc[k]
    a <- rep(seq_len(m) - 1L, seq_len(m))
    bb <- sequence(seq_len(m)) - 1L
    idx <- bb * m - bb * (bb - 1L) / 2 + a - bb + 1 + thoff[k]
    starts <- boff[k] + (seq_len(nl[k]) - 1L) * m
    li[[k]] <- rep(bb, nl[k]) + rep(starts, each = length(bb))
    lx[[k]] <- rep(idx, nl[k])
    lp[[k]] <- rep(seq_len(m), nl[k])
  }
  Lind <- as.integer(unlist(lx))
  diag_idx <- unlist(lapply(seq_along(blist), function(k) {
    m <- nc[k]
    j <- seq_len(m) - 1L
    j * m - j * (j - 1L) / 2 + 1 + thoff[k]
  }))
  lower <- rep(-Inf, sum(nth))
  lower[diag_idx] <- 0
  theta <- as.double(is.finite(lower))
  Lambdat <- Matrix::sparseMatrix(i = as.integer(unlist(li)),
                                  p = c(0L, as.integer(cumsum(unlist(lp)))), x = theta[Lind],
                                  dims = c(q, q), index1 = FALSE)
  fl <- lapply(blist, function(b)
    structure(b$ff$codes, levels = b$ff$levels,
              class = if (b$ff$ordered) c("ordered", "factor") else "factor"))
  fnms <- names(fl)
  ufn <- unique(fnms)
  if (length(fnms) > length(ufn)) {
    fl <- fl[match(ufn, fnms)]
    asgn <- match(fnms, ufn)
  } else asgn <- seq_along(fl)
  names(fl) <- ufn
  attr(fl, "assign") <- asgn
  list(Zt = Zt, theta = theta, Lind = Lind, Gp = unname(c(0L, cumsum(nb))), lower = lower,
       Lambdat = Lambdat, flist = fl, cnms = cnms,
       Ztlist = stats::setNames(vector("list", length(term_names)), term_names), nl = nl)
}
