# The number of threads of the engine's passes over observations and
# elements: the option velmar.threads, set when the package is loaded.

#' Threads of the engine
#'
#' The regressions (\code{cmp_glm}, \code{gpp_glm}, through
#' \code{control = list(threads = )}) and the distribution functions
#' \code{dcmp}, \code{pcmp}, \code{qcmp}, \code{dgpp}, \code{pgpp} (argument \code{threads}) run their
#' loops over observations or elements on several threads.  The work is cut
#' into fixed blocks of 4096 rows, whatever the number of threads; each block
#' is summed in order on one thread and the blocks' sums are added in block
#' order, so that results are the same bits for any number of threads.  The
#' threads are standard C++ threads started for each pass and joined at its
#' end (no OpenMP, no pool that outlives a call, so a forked process inherits
#' none); R itself is only called from R's own thread, which also checks for
#' a user interrupt or a time limit (\code{\link{setTimeLimit}}) between
#' iterations of a fit, between blocks of an array and inside the laws'
#' long sums, some tenths of a second apart at most: the call then ends with
#' R's own condition, which the caller's handlers and \code{on.exit} see.
#'
#' @details
#' The default number of threads is \code{getOption("velmar.threads")}.
#' When the package is loaded, where that option is not set, it is set to
#' \code{velmar_default_threads()}: the machine's cores
#' (\code{parallel::detectCores()}, 1 where that is unknown), at most
#' \code{OMP_THREAD_LIMIT} where that environment variable is a positive
#' whole number, and at most 2 where \code{_R_CHECK_LIMIT_CORES_} is set (to
#' anything but \code{"false"}), as \code{R CMD check} asks of packages.  A
#' value of 1 gives the single-threaded code paths.
#'
#' @return \code{velmar_default_threads()}: a positive whole number.
#' @examples
#' velmar_default_threads()
#' getOption("velmar.threads")
#' @export
velmar_default_threads <- function() {
  n <- suppressWarnings(as.integer(parallel::detectCores()))
  if (length(n) != 1L || is.na(n) || n < 1L) n <- 1L
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (length(limit) == 1L && !is.na(limit) && is.finite(limit) && limit >= 1 && limit == floor(limit))
    n <- min(n, as.integer(min(limit, .Machine$integer.max)))
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(check) && !identical(tolower(check), "false")) n <- min(n, 2L)
  as.integer(n)
}

# threads checked at the R boundary: a positive whole number (as a double
# for the bridge); NULL takes the option.
check_threads <- function(threads, what = "threads") {
  if (is.null(threads)) threads <- getOption("velmar.threads", 1L)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || !is.finite(threads) ||
      threads < 1 || threads != floor(threads) || threads > .Machine$integer.max)
    stop(sprintf("'%s' must be a single positive whole number", what), call. = FALSE)
  as.double(threads)
}

.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("velmar.threads")))
    options(velmar.threads = velmar_default_threads())
  invisible()
}
