# Argument checks at the R boundary, shared by every exported function: each
# stops with a message naming the argument, before any native call.

# A numeric vector (the series and vector routines take no logicals).
check_numeric <- function(x, what) {
  if (!is.numeric(x))
    stop(sprintf("'%s' must be numeric", what), call. = FALSE)
}

# Arguments of the distribution functions: numbers, or logicals taken as 0/1
# as R's own distribution functions take them.
check_law_arg <- function(x, what) {
  if (!is.numeric(x) && !is.logical(x))
    stop(sprintf("'%s' must be numeric", what), call. = FALSE)
}

# A single number, as a double.
check_scalar <- function(x, what) {
  check_numeric(x, what)
  if (length(x) != 1L)
    stop(sprintf("'%s' must be a single number, not a vector of length %.0f",
                 what, as.double(length(x))), call. = FALSE)
  as.double(x)
}

# Logical NAs as double NAs, as R's arithmetic takes them; anything else
# unchanged.
na_as_double <- function(x) {
  if (is.logical(x) && length(x) && all(is.na(x))) as.double(x) else x
}

# A count of outputs: a single whole number from 0 up to what one R vector (and
# the library's int length) can hold.
check_count <- function(n, what = "n") {
  if (length(n) == 1L && is.atomic(n) && is.na(n))
    stop(sprintf("'%s' must not be NA", what), call. = FALSE)
  if (!is.numeric(n))
    stop(sprintf("'%s' must be numeric", what), call. = FALSE)
  if (length(n) != 1L)
    stop(sprintf("'%s' must be a single number, not a vector of length %.0f",
                 what, as.double(length(n))), call. = FALSE)
  if (n < 0)
    stop(sprintf("'%s' must be non-negative", what), call. = FALSE)
  if (n != floor(n))
    stop(sprintf("'%s' must be a whole number", what), call. = FALSE)
  if (n > .Machine$integer.max)
    stop(sprintf("'%s' = %g is too large: at most %d values can be computed",
                 what, n, .Machine$integer.max), call. = FALSE)
  as.integer(n)
}

# Number of draws as R's r* functions take it: a count, or the length of a
# vector of length > 1.
draw_count <- function(n) {
  if (length(n) > 1L) return(length(n))
  if (length(n) == 0L || !is.numeric(n) || is.na(n) || n < 0 || n > 4.5e15)
    stop("invalid arguments", call. = FALSE)
  floor(n)
}

# Counts for a fit or a regression: non-negative whole numbers, no NA, at
# most max; what names them in the errors ("'y'", "the response").
check_counts <- function(y, what = "'y'", max = Inf) {
  if (is.factor(y) || is.logical(y) || !is.numeric(y))
    stop(sprintf("%s must be numeric counts", what), call. = FALSE)
  if (is.matrix(y) && ncol(y) != 1L)
    stop(sprintf("%s must be a vector of counts, not a matrix", what), call. = FALSE)
  y <- as.vector(y)
  if (length(y) == 0L)
    stop(sprintf("%s is empty: at least one count is needed", what), call. = FALSE)
  some <- function(bad, kind) {
    k <- sum(bad)
    stop(sprintf("%s has %s (%d of them, the first %g)", what, kind, k, y[bad][1L]),
         call. = FALSE)
  }
  # (one pass in compiled code, no n-length temporaries where all is well)
  k <- .Call(E_velmar_count_faults, y, as.double(max))
  if (k[1L] > 0)
    stop(sprintf("%s has %d missing count%s (NA or NaN)", what, sum(is.na(y)),
                 if (sum(is.na(y)) > 1L) "s" else ""), call. = FALSE)
  if (k[2L] > 0) some(!is.finite(y), "infinite counts")
  if (k[3L] > 0) some(y < 0, "negative counts")
  if (k[4L] > 0) some(y != floor(y), "non-integer counts")
  if (k[5L] > 0) some(y > max, sprintf("counts above %.0f", max))
  as.double(y)
}

# The common length of recycled arguments of the series functions, with the
# warning R's arithmetic gives when a length is not a divisor of the longest.
recycled_length <- function(...) {
  lens <- lengths(list(...))
  if (any(lens == 0L)) return(0L)
  n <- max(lens)
  if (any(n %% lens != 0L))
    warning("longer object length is not a multiple of shorter object length",
            call. = FALSE)
  n
}

# Recycle the arguments of a d/p/q function to a common length, as R's own
# distribution functions do (silently); a zero length gives an empty result.
recycle_args <- function(args) {
  lens <- lengths(args)
  n <- if (any(lens == 0L)) 0L else max(lens)
  lapply(args, function(a) {
    if (length(a) == n && is.double(a) && is.null(attributes(a))) a
    else rep_len(as.double(a), n)
  })
}

# expr's value, or otherwise where it fails (a matrix that is singular or
# not positive definite, say).  R's time limits are errors too: they pass
# through, as R lifts a limit once it has fired and one taken here would be
# lost to the rest of the call.  (Interrupts are not errors.)
glm_try <- function(expr, otherwise = NULL) {
  tryCatch(expr, error = function(e) {
    if (conditionMessage(e) %in% c(gettext("reached elapsed time limit", domain = "R"),
                                   gettext("reached CPU time limit", domain = "R")))
      stop(e)
    otherwise
  })
}
