# Reports of long computations as they run: the trace of the fits
# (control$trace, printed by the bridge, src/rapi/trace.cpp) and progress
# bars of the cli package, for the fits and for the distribution functions'
# passes that run longer than a few seconds.  The bars are shown in
# interactive sessions, or wherever the option velmar.progress is TRUE, and
# never where it is FALSE; without cli there are none.  A fit's bar is moved
# by the bridge at each iterate of Newton's method (each outer step of a
# mixed fit), a pass's at its checks for an interrupt; each update runs
# with interrupts suspended, so that an interrupt waits for the check that
# follows, and an update that fails ends that bar.  Where the bars are off
# the bridge is given no function and asks nothing of R.

# The trace level of control$trace: FALSE or 0 (none), TRUE or 1 (a line per
# iterate), 2 (with the coefficients).
glm_trace_level <- function(x, what = "control$trace") {
  if (is.null(x)) return(0)
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(as.double(x))
  if (is.numeric(x) && length(x) == 1L && is.finite(x) && x >= 0 && x == floor(x) && x <= 2)
    return(as.double(x))
  stop(sprintf("'%s' must be TRUE, FALSE or a level 0, 1 or 2", what), call. = FALSE)
}

# Whether progress bars are shown: the option velmar.progress (TRUE, FALSE;
# unset: in interactive sessions), and cli installed.
velmar_progress_on <- function() {
  on <- getOption("velmar.progress")
  if (is.null(on)) on <- interactive()
  isTRUE(on) && requireNamespace("cli", quietly = TRUE)
}

# An update of a bar, that neither fails nor takes an interrupt.
progress_guard <- function(expr)
  suspendInterrupts(tryCatch({
    expr
    TRUE
  }, error = function(e) FALSE))

# The progress function of a fit, function(iteration, loglik), for the
# control list's entry progress; NULL where bars are off.  The bar belongs
# to the frame envir (the caller's) and ends with it.
glm_progress_bar <- function(what, envir = parent.frame()) {
  if (!velmar_progress_on()) return(NULL)
  id <- cli::cli_progress_bar(
    what, total = NA, status = "",
    format = "{cli::pb_spin} {cli::pb_name}iteration {cli::pb_current}, {cli::pb_status}[{cli::pb_elapsed}]",
    .envir = envir)
  function(iteration, loglik) progress_guard(
    cli::cli_progress_update(id = id, set = iteration, .envir = envir,
                             status = sprintf("log-likelihood %.10g ", loglik)))
}

# The progress function of a distribution pass of total blocks, called by
# the bridge (src/rapi/pass_progress.h) once the pass has run for a few
# seconds: function(done) with the number of blocks done, and -(done + 1)
# at the end; NULL where bars are off.
law_progress_bar <- function(total) {
  if (!velmar_progress_on()) return(NULL)
  env <- new.env()
  id <- NULL
  # (shown at once: the pass has run for the bridge's few seconds already)
  op <- options(cli.progress_show_after = 0)
  on.exit(options(op))
  # (no ETA: the bar starts when the pass has run for a while already)
  made <- progress_guard(id <- cli::cli_progress_bar(
    "Evaluating the law", total = total, .auto_close = FALSE, .envir = env,
    format = "{cli::pb_spin} {cli::pb_name}{cli::pb_bar} {cli::pb_percent}"))
  if (!made) return(NULL)
  function(done) progress_guard({
    if (done < 0) {
      cli::cli_progress_update(id = id, set = -done - 1, force = TRUE, .envir = env)
      cli::cli_progress_done(id = id, .envir = env)
    } else {
      cli::cli_progress_update(id = id, set = done, .envir = env)
    }
  })
}
