# glmmTMB's covariance structures of a random-effect term, written as a call
# around the bar: diag(x | g), the uncorrelated effects, is lme4's
# (x || g); us(x | g), unstructured, is (x | g).  The other structures
# glmmTMB has (cs, ar1, ou, exp, gau, mat, toep, rr, homdiag, hetar1,
# homcs, propto, equalto, ...) are not fitted and are refused.

# The formula with each such call on the right-hand side rewritten in lme4's
# syntax (formula unchanged where it has none).
glmm_structures <- function(formula) {
  is_bar <- function(e) is.call(e) && (identical(e[[1L]], as.name("|")) ||
                                         identical(e[[1L]], as.name("||")))
  bare <- function(e) {
    while (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L) e <- e[[2L]]
    e
  }
  walk <- function(e) {
    if (!is.call(e) || is_bar(e)) return(e)
    head <- e[[1L]]
    if (is.name(head) && !identical(head, as.name("(")) && length(e) >= 2L &&
        is_bar(bare(e[[2L]]))) {
      nm <- as.character(head)
      # (I() and offset() are a fixed term's, lme4's as they were)
      if (nm %in% c("I", "offset")) return(e)
      b <- bare(e[[2L]])
      if (length(e) > 2L && nm %in% c("diag", "us"))
        stop(sprintf("'%s()' of a random-effect term takes the term alone, as %s(x | g)", nm, nm),
             call. = FALSE)
      if (nm == "diag") return(call("(", call("||", b[[2L]], b[[3L]])))
      if (nm == "us") return(call("(", call("|", b[[2L]], b[[3L]])))
      stop(sprintf(paste("the covariance structure %s(...) of the random-effect term %s is not",
                         "fitted: give unstructured effects as (x | g) or us(x | g), uncorrelated",
                         "ones as (x || g) or diag(x | g)"),
                   nm, glm_deparse(e)), call. = FALSE)
    }
    for (i in seq_along(e)[-1L]) e[[i]] <- walk(e[[i]])
    e
  }
  if (!inherits(formula, "formula") || length(formula) != 3L) return(formula)
  env <- environment(formula)
  formula[[3L]] <- walk(formula[[3L]])
  environment(formula) <- env
  formula
}
