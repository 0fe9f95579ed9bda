# Calls every .Call routine that velmar_r.so registers, for memcheck and the
# sanitizers:
#
#   R -d "valgrind --error-exitcode=101 ..." --vanilla -f tests/valgrind/bridge-calls.R
#
# (make valgrind runs it against the package in the build tree, make
# sanitize against the package built with the sanitizers).  Ordinary
# arguments come from the package's own examples, which reach the routines
# as users do; hostile ones are handed to each routine directly: every
# argument in turn, and all at once, replaced by a value of the wrong type,
# length, sign or class, NA, NaN or an infinity.  Each call may end in an R
# error, which is caught; what must not happen is a read or write outside
# the objects R hands over, a use of uninitialised memory, undefined
# behaviour, or a block lost when an error leaves a routine, which memcheck
# or the sanitizers report.  Nothing here is random but the examples' draws,
# from a fixed seed.

suppressPackageStartupMessages(library(velmar))

ns <- asNamespace("velmar")
bridge <- Filter(function(d) d[["name"]] == "velmar_r", getLoadedDLLs())
stopifnot(length(bridge) == 1)
routines <- getDLLRegisteredRoutines(bridge[[1]])[[".Call"]]
stopifnot(length(routines) > 0)

# ordinary arguments: every help page's examples
set.seed(1)
db <- tools::Rd_db("velmar")
examples <- 0L
for (rd in names(db)) {
  file <- tempfile(fileext = ".R")
  tools::Rd2ex(db[[rd]], file)
  if (!file.exists(file)) next
  res <- try(suppressWarnings(sys.source(file, envir = new.env(parent = globalenv()))),
             silent = TRUE)
  if (inherits(res, "try-error"))
    stop("the examples of ", rd, " failed: ", conditionMessage(attr(res, "condition")))
  examples <- examples + 1L
  unlink(file)
}

# the regression evaluations with their per-observation scores, which the
# robust covariance and the deviance read: a design, an intercept, offsets
# and weights with zeros (rows not evaluated), for both laws
y <- c(0, 1, 3, 2, 7, 0, 4, 1)
X <- cbind(1, seq(-1, 1, length.out = 8))
w <- c(1, 0, 2, 1, 1, 0, 1, 3)
for (code in 1:2)
  str(.Call(ns$E_velmar_glm_fitter))
  str(.Call(ns$E_velmar_cmp_glm_eval, y, w, list(X, NULL), list(NULL, rep(0.1, 8)), code,
            c(0.5, 0.2, -0.3)))
str(.Call(ns$E_velmar_gpp_glm_eval, y, w, list(X, NULL, NULL), list(NULL, NULL, rep(0.1, 8)),
          c(1, 1, 0), c(0.5, 0.2, -0.3, 0.4)))
str(.Call(ns$E_velmar_gpp_glm_eval, y, NULL, list(NULL, NULL), list(rep(1, 8), NULL),
          c(1, 3, 0), c(0, 0.4)))
# the fit over shards: sums from an R function (two halves of the data
# here), one that fails, and one that returns the wrong shape
half <- function(i) list(y[i], w[i], list(X[i, , drop = FALSE], NULL), list(NULL, rep(0.1, 4)))
sums <- function(b, o) {
  a <- do.call(.Call, c(list(ns$E_velmar_cmp_glm_sums), half(1:4), list(1, b, 2)))
  z <- do.call(.Call, c(list(ns$E_velmar_cmp_glm_sums), half(5:8), list(1, b, 2)))
  list(a$loglik + z$loglik, a$gradient + z$gradient, a$hessian + z$hessian)
}
str(.Call(ns$E_velmar_glm_shard_fit, sums, c(0.5, 0.2, -0.3), list()))
str(tryCatch(.Call(ns$E_velmar_glm_shard_fit, function(b, o) stop("lost"), c(0.5, 0.2, -0.3),
                   list()), error = conditionMessage))
str(tryCatch(.Call(ns$E_velmar_glm_shard_fit, function(b, o) list(1, 2), c(0.5, 0.2, -0.3),
                   list()), error = conditionMessage))
# zero-inflated and hurdle models over both laws and the geometric one
# (param's last entry), a zero model's design last
for (zero in 1:2) {
  for (code in 1:4)
    str(.Call(ns$E_velmar_cmp_glm_eval, y, w, list(X, NULL, X),
              list(NULL, if (code > 2) rep(-Inf, 8) else rep(0.1, 8), NULL), c(code, zero),
              c(0.5, 0.2, -0.3, -1, 0.5)))
  str(.Call(ns$E_velmar_gpp_glm_eval, y, w, list(X, NULL, NULL, X),
            list(NULL, NULL, rep(0.1, 8), NULL), c(1, 1, 0, zero),
            c(0.5, 0.2, -0.3, 0.4, -1, 0.5)))
  str(.Call(ns$E_velmar_gpp_glm_eval, y, NULL, list(NULL, NULL, NULL), list(rep(1, 8), NULL, NULL),
            c(1, 3, 0, zero), c(0, 0.4, 0.1)))
}
fit <- cmp_glm(Days ~ Sex + Age, data = MASS::quine)
stopifnot(abs(sum(fit$family$eta_scores(fit$y_fit, fit$linear.predictors)$loglik) -
              fit$loglik) < 1e-8)

# hostile arguments, beside the plain value 1 in the other places
hostile <- list(NULL, numeric(0), NA_real_, NaN, Inf, -Inf, -1, 0, 0.5, 1e10,
                c(1, NA, 3), c(2, 1), "a", NA_character_, NA_integer_, 3L, TRUE, NA,
                list(1, "a"), list(), matrix(c(1, 2, 3, 4), 2), 1i, quote(x),
                function() 1, new.env())
calls <- 0L
attempt <- function(sym, args) {
  try(suppressWarnings(do.call(.Call, c(list(sym), args))), silent = TRUE)
  calls <<- calls + 1L
}
for (name in names(routines)) {
  sym <- get(paste0("E_", name), envir = ns)
  k <- routines[[name]]$numParameters
  for (v in hostile) {
    attempt(sym, rep(list(v), k))
    for (i in seq_len(k)) {
      args <- rep(list(1), k)
      args[i] <- list(v)
      attempt(sym, args)
    }
  }
  # a wrong number of arguments is refused by R before the routine runs
  attempt(sym, rep(list(1), k + 1))
}

cat(sprintf("bridge calls: %d routines, examples of %d help pages, %d hostile calls\n",
            length(routines), examples, calls))
