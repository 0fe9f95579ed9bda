# pscl's two-part formula y ~ x | z: the count model ~ x and the zero model
# ~ z of a zero-inflated regression, as pscl::zeroinfl reads it.  A bar
# outside parentheses is the right-hand side's top call (| binds less
# tightly than every other operator of a formula); random-effect terms are
# bars inside parentheses, (1 | g), and are left to glm_mixed.R.

# The count formula and the zero-inflation formula of formula, or NULL where
# it has no bar outside parentheses.  A '.' in the zero part stands for the
# count model's terms (its random-effect terms left out), '.' in the count
# part for the columns of data, as in glm().  given: whether the call gives
# 'zi' or 'hurdle' as well, which is an error.
glm_two_part <- function(formula, given, data) {
  if (!inherits(formula, "formula") || length(formula) != 3L) return(NULL)
  rhs <- formula[[3L]]
  if (!is.call(rhs)) return(NULL)
  if (identical(rhs[[1L]], as.name("||")))
    stop(paste("'||' outside parentheses: random-effect terms are written in parentheses,",
               "(x || g), and a zero-inflation model as y ~ x | z or with 'zi ='"), call. = FALSE)
  if (!identical(rhs[[1L]], as.name("|"))) return(NULL)
  if (given)
    stop(paste("the formula y ~ x | z gives the zero-inflation model ~ z (as pscl::zeroinfl):",
               "give the zero model there or in 'zi =' (or a hurdle in 'hurdle ='), not both"),
         call. = FALSE)
  env <- environment(formula)
  count <- formula
  count[[3L]] <- rhs[[2L]]
  zpart <- rhs[[3L]]
  if (glmm_has_bars(call("~", quote(y), zpart)))
    stop("the zero model of y ~ x | z has no random-effect terms: they belong to the count model x",
         call. = FALSE)
  if ("." %in% all.names(zpart)) {
    if ("." %in% all.names(count[[3L]]) && !is.data.frame(data))
      stop("'.' in the formula needs a data frame in 'data'", call. = FALSE)
    tt <- if (is.data.frame(data)) stats::terms(count, data = data) else stats::terms(count)
    labs <- attr(tt, "term.labels")
    labs <- labs[!grepl("|", labs, fixed = TRUE)]
    dot <- if (length(labs)) call("(", str2lang(paste(labs, collapse = " + "))) else 1
    swap <- function(e) {
      if (identical(e, as.name("."))) return(dot)
      if (is.call(e)) for (i in seq_along(e)[-1L]) e[[i]] <- swap(e[[i]])
      e
    }
    zpart <- swap(zpart)
  }
  environment(count) <- env
  list(formula = count, zi = stats::as.formula(call("~", zpart), env = env))
}
