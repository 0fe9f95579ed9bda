# glmmTMB's covariance structures of a random-effect term, written as a call
# around the bar: diag(x | g), the uncorrelated effects, is lme4's
# (x || g); us(x | g), unstructured, is (x | g).  cs, ar1, ou, toep and exp
# are structured covariances, the same n x n Sigma(theta) for every group of
# the term, in glmmTMB's parameters (the engine's mixed_cov.h gives the
# maps): the term is built by lme4 as the unstructured (x | g), and the
# engine fills its Lambdat from the Cholesky factor of Sigma(theta).  The
# other structures glmmTMB has (gau, mat, rr, homdiag, hetar1, homcs,
# propto, equalto, ...) are not fitted and are refused.
#
# After the fit, each structured term's Cholesky factor is written as lme4's
# theta (its lower triangle by columns), and the covariance of the
# estimates carried to that theta by the derivatives of the factor, so that
# every method reading lme4's theta (VarCorr, getME, simulate, predict's
# standard errors, the intervals of the deviations) reads a structured fit
# as it reads an unstructured one; the structure's own parameters and their
# covariance are kept beside (re_cov).

# The structures fitted beside us and diag, with the engine's codes.
glmm_cov_codes <- c(cs = 1L, ar1 = 2L, ou = 3L, toep = 4L, exp = 5L, diag = 6L)

# The formula with each such call on the right-hand side rewritten in lme4's
# syntax (formula unchanged where it has none); attribute "structures": the
# structured terms, the name of each rewritten bar (as mkReTrms names its
# terms) to its structure.
glmm_structures <- function(formula) {
  is_bar <- function(e) is.call(e) && (identical(e[[1L]], as.name("|")) ||
                                         identical(e[[1L]], as.name("||")))
  bare <- function(e) {
    while (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L) e <- e[[2L]]
    e
  }
  structures <- character(0)
  walk <- function(e) {
    if (!is.call(e) || is_bar(e)) return(e)
    head <- e[[1L]]
    if (is.name(head) && !identical(head, as.name("(")) && length(e) >= 2L &&
        is_bar(bare(e[[2L]]))) {
      nm <- as.character(head)
      # (I() and offset() are a fixed term's, lme4's as they were)
      if (nm %in% c("I", "offset")) return(e)
      b <- bare(e[[2L]])
      if (length(e) > 2L && nm %in% c("us", names(glmm_cov_codes)))
        stop(sprintf("'%s()' of a random-effect term takes the term alone, as %s(x | g)", nm, nm),
             call. = FALSE)
      if (nm == "diag") {
        # lme4's split of (x || g), whose terms of one column are lme4's
        # own; a factor's columns stay one term, marked diagonal
        dv <- lme4::findbars(lme4::expandDoubleVerts(call("~", call("(", call("||", b[[2L]], b[[3L]])))))
        for (key in glmm_bar_names(dv)) structures[key] <<- "diag"
        return(call("(", call("||", b[[2L]], b[[3L]])))
      }
      if (nm == "us") return(call("(", call("|", b[[2L]], b[[3L]])))
      if (nm %in% setdiff(names(glmm_cov_codes), "diag")) {
        if (identical(b[[1L]], as.name("||")))
          stop(sprintf("'%s()' takes a term with one bar, as %s(x + 0 | g)", nm, nm), call. = FALSE)
        bar <- call("|", b[[2L]], b[[3L]])
        key <- glmm_bar_names(list(bar))
        if (!is.na(structures[key]) && structures[key] != nm)
          stop(sprintf("the random-effect term %s is given two covariance structures", key),
               call. = FALSE)
        structures[key] <<- nm
        return(call("(", bar))
      }
      stop(sprintf(paste("the covariance structure %s(...) of the random-effect term %s is not",
                         "fitted: give unstructured effects as (x | g) or us(x | g), uncorrelated",
                         "ones as (x || g) or diag(x | g), or one of the structures %s"),
                   nm, glm_deparse(e), paste0(names(glmm_cov_codes), "()", collapse = ", ")),
           call. = FALSE)
    }
    for (i in seq_along(e)[-1L]) e[[i]] <- walk(e[[i]])
    e
  }
  if (!inherits(formula, "formula") || length(formula) != 3L) return(formula)
  env <- environment(formula)
  formula[[3L]] <- walk(formula[[3L]])
  environment(formula) <- env
  attr(formula, "structures") <- structures
  formula
}

# The coordinates of a structured term's columns, for ou and exp: its left
# side a single factor with no intercept (f + 0), whose levels are numbers,
# or coordinates "(x, y, ...)" as glmmTMB's numFactor writes them; an
# n x dim matrix.
glmm_cov_coords <- function(bar, cn, mf, s) {
  v <- all.vars(bar[[2L]])
  f <- if (length(v) == 1L) mf[[v]] else NULL
  if (!is.factor(f) || !identical(cn, paste0(v, levels(f))))
    stop(sprintf(paste("%s(%s) needs the columns of one factor of times or coordinates, without",
                       "an intercept, as %s(times + 0 | g) with times a factor (glmmTMB's numFactor)"),
                 s, glm_deparse(bar), s), call. = FALSE)
  lev <- gsub("^\\(|\\)$", "", levels(f))
  parts <- strsplit(lev, ",", fixed = TRUE)
  dim <- unique(lengths(parts))
  xy <- suppressWarnings(as.numeric(unlist(parts)))
  if (length(dim) != 1L || anyNA(xy) || any(!is.finite(xy)))
    stop(sprintf(paste("the levels of '%s' in %s(%s) are not coordinates: give numbers, or",
                       "\"(x, y)\" as glmmTMB's numFactor writes them"), v, s, glm_deparse(bar)),
         call. = FALSE)
  xy <- matrix(xy, ncol = dim, byrow = TRUE)
  if (s == "ou" && dim != 1L)
    stop(sprintf("ou(%s) needs times of one coordinate: use exp() for distances in %d", glm_deparse(bar),
                 dim), call. = FALSE)
  if (anyDuplicated(xy))
    stop(sprintf("the levels of '%s' in %s(%s) give two columns the same coordinates", v, s,
                 glm_deparse(bar)), call. = FALSE)
  xy
}

# The covariance map of the fit's terms (in mkReTrms's order): per term
# its structure ("us" for lme4's own map), the engine's parameters and their
# start, the engine's Lind, and the structured terms as the engine reads
# them (re$structured).
glmm_cov_map <- function(rt, structures, mf, bars) {
  K <- length(rt$cnms)
  nc <- lengths(rt$cnms)
  n_l <- nc * (nc + 1L) / 2L
  first_l <- c(0L, cumsum(n_l))
  bn <- names(rt$Ztlist)
  if (is.null(structures)) structures <- character(0)
  s <- ifelse(is.na(structures[bn]), "us", structures[bn])
  s <- unname(s)
  s[s == "diag" & nc == 1L] <- "us"
  np <- n_l
  start <- vector("list", K)
  names_e <- vector("list", K)
  coords <- vector("list", K)
  eng <- list()
  for (k in seq_len(K)) {
    g <- names(rt$cnms)[k]
    cn <- rt$cnms[[k]]
    lt <- first_l[k] + seq_len(n_l[k])
    if (s[k] == "us") {
      start[[k]] <- rt$theta[lt]
      names_e[[k]] <- glmm_theta_names(rt)[lt]
      next
    }
    if (nc[k] < 2L)
      stop(sprintf("%s(%s) has one column: a covariance structure needs two or more (as %s(times + 0 | g))",
                   s[k], bn[k], s[k]), call. = FALSE)
    bar <- bars[[match(bn[k], glmm_bar_names(bars))]]
    if (s[k] %in% c("ou", "exp")) coords[[k]] <- glmm_cov_coords(bar, cn, mf, s[k])
    np[k] <- switch(s[k], cs = nc[k] + 1L, toep = 2L * nc[k] - 1L, diag = nc[k], 2L)
    het <- s[k] %in% c("cs", "toep", "diag")
    names_e[[k]] <- c(if (het) sprintf("%s.log_sd.%s", g, cn) else sprintf("%s.log_sd", g),
                      if (s[k] == "toep") sprintf("%s.toep%d", g, seq_len(nc[k] - 1L)) else
                        if (s[k] != "diag") sprintf("%s.%s", g, s[k]))
    # glmmTMB's start: SDs 1, the correlation parameters 0
    start[[k]] <- numeric(np[k])
  }
  first_e <- c(0L, cumsum(np))
  term_of <- rep(seq_len(K), n_l)
  lind <- rt$Lind - 1L
  kk <- term_of[rt$Lind]
  lind <- ifelse(s[kk] == "us", first_e[kk] + (lind - first_l[kk]), first_e[kk])
  for (k in which(s != "us"))
    eng[[length(eng) + 1L]] <- list(code = glmm_cov_codes[[s[k]]], first = as.double(rt$Gp[k]),
                                    nc = as.double(nc[k]), groups = as.double(rt$nl[k]),
                                    first_theta = as.double(first_e[k]),
                                    coords = if (is.null(coords[[k]])) NULL else
                                      matrix(as.double(coords[[k]]), nrow(coords[[k]])))
  list(structure = s, nc = nc, n_par = sum(np), first_e = first_e, first_l = first_l,
       n_e = np, n_l = n_l, start = unlist(start), lind = as.integer(lind),
       names = unlist(names_e), coords = coords,
       structured = if (length(eng)) eng else NULL)
}

# Sigma of one structured term at its parameters th, with its derivatives
# (a list, one n x n matrix per parameter): the maps of mixed_cov.h.
glmm_cov_sigma <- function(s, th, n, coords) {
  het <- s %in% c("cs", "toep", "diag")
  sd <- exp(if (het) th[seq_len(n)] else rep(th[1L], n))
  c1 <- th[if (het) n + 1L else 2L]
  lag <- abs(outer(seq_len(n), seq_len(n), "-"))
  dist <- if (is.null(coords)) NULL else as.matrix(stats::dist(coords))
  um <- function(c) c / sqrt(1 + c^2)
  umd <- function(c) 1 / (1 + c^2)^1.5
  dR <- list()
  if (s == "diag") {
    R <- diag(n)
  } else if (s == "cs") {
    a <- 1 / (n - 1)
    p <- stats::plogis(c1)
    R <- matrix((1 + a) * p - a, n, n)
    dR[[1L]] <- matrix((1 + a) * p * (1 - p), n, n)
  } else if (s == "ar1") {
    phi <- um(c1)
    R <- phi^lag
    dR[[1L]] <- ifelse(lag > 0, lag * phi^pmax(lag - 1, 0) * umd(c1), 0)
  } else if (s == "ou") {
    R <- exp(-exp(c1) * dist)
    dR[[1L]] <- -exp(c1) * dist * R
  } else if (s == "exp") {
    R <- exp(-exp(-c1) * dist)
    dR[[1L]] <- exp(-c1) * dist * R
  } else {
    r <- um(th[n + seq_len(n - 1L)])
    R <- matrix(1, n, n)
    R[lag > 0] <- r[lag[lag > 0]]
    for (l in seq_len(n - 1L)) dR[[l]] <- ifelse(lag == l, umd(th[n + l]), 0)
  }
  diag(R) <- 1
  S <- R * outer(sd, sd)
  dS <- list()
  if (het) {
    for (k in seq_len(n)) {
      m <- outer(seq_len(n) == k, rep(TRUE, n)) + outer(rep(TRUE, n), seq_len(n) == k)
      dS[[k]] <- m * S
    }
  } else {
    dS[[1L]] <- 2 * S
  }
  for (l in seq_along(dR)) {
    D <- dR[[l]] * outer(sd, sd)
    diag(D) <- 0
    dS[[length(dS) + 1L]] <- D
  }
  list(S = S, dS = dS)
}

# The engine's theta (th) as lme4's theta, with its Jacobian (lme4's entries
# by the engine's): the identity on the lme4 terms, the lower triangle of
# the Cholesky factor and its derivatives dL = L Phi(L^-1 dSigma L^-T)
# (Phi: the lower triangle, the diagonal halved) on the structured ones.
glmm_cov_lme4 <- function(th, cv) {
  nl <- sum(cv$n_l)
  theta <- numeric(nl)
  J <- matrix(0, nl, cv$n_par)
  for (k in seq_along(cv$structure)) {
    il <- cv$first_l[k] + seq_len(cv$n_l[k])
    ie <- cv$first_e[k] + seq_len(cv$n_e[k])
    if (cv$structure[k] == "us") {
      theta[il] <- th[ie]
      J[cbind(il, ie)] <- 1
      next
    }
    n <- unname(cv$nc[k])
    sg <- glmm_cov_sigma(cv$structure[k], th[ie], n, cv$coords[[k]])
    L <- t(chol(sg$S))
    Li <- backsolve(t(L), diag(n))
    Li <- t(Li)
    lo <- lower.tri(L, diag = TRUE)
    theta[il] <- L[lo]
    for (p in seq_along(sg$dS)) {
      X <- Li %*% sg$dS[[p]] %*% t(Li)
      Phi <- X * lower.tri(X)
      diag(Phi) <- diag(X) / 2
      J[il, ie[p]] <- (L %*% Phi)[lo]
    }
  }
  list(theta = theta, J = J)
}

# Per structured term of a fit, its structure's parameters on their own
# scales, as glmmTMB reports them: the standard deviations and the
# correlation parameters (cs: the common correlation; ar1: that of
# neighbouring times; ou: per unit of time, and its rate exp(c); toep: the
# correlation at each lag; exp: its scale exp(c)).
glmm_cov_report <- function(object, k) {
  cv <- object$re_cov
  if (is.null(cv) || cv$structure[k] == "us") return(NULL)
  s <- cv$structure[k]
  n <- unname(cv$nc[k])
  th <- unname(cv$par[cv$first_e[k] + seq_len(cv$n_e[k])])
  het <- s %in% c("cs", "toep", "diag")
  sd <- exp(if (het) th[seq_len(n)] else th[1L])
  c1 <- th[if (het) n + 1L else 2L]
  cor <- switch(s, diag = NULL, cs = c(rho = (1 + 1 / (n - 1)) * stats::plogis(c1) - 1 / (n - 1)),
                ar1 = c(phi = c1 / sqrt(1 + c1^2)),
                ou = c(`cor per unit time` = exp(-exp(c1)), rate = exp(c1)),
                exp = c(scale = exp(c1)),
                toep = stats::setNames(th[n + seq_len(n - 1L)] / sqrt(1 + th[n + seq_len(n - 1L)]^2),
                                       sprintf("lag %d", seq_len(n - 1L))))
  list(structure = s, sd = sd, cor = cor)
}

# The lines of print(VarCorr()) for the structured terms: the structure, its
# standard deviations and correlation parameters.
glmm_cov_print <- function(x, digits) {
  for (k in seq_along(x)) {
    r <- attr(x[[k]], "cov_structure")
    if (is.null(r)) next
    sd <- paste(format(r$sd, digits = digits), collapse = " ")
    cor <- if (length(r$cor)) paste0(", ", paste(sprintf("%s %s", names(r$cor), format(r$cor, digits = digits)),
                                                 collapse = ", ")) else ""
    cat(sprintf("%s: %s, Std.Dev. %s%s\n", names(x)[k], r$structure, sd, cor))
  }
}
