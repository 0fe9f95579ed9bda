# Chi-square goodness of fit of a sample of counts against a law given by its
# probabilities on 0, 1, ...: cells are merged from the right until each
# expects at least 5 draws, the last cell taking the whole upper tail.
gof_pvalue <- function(y, probs) {
  n <- length(y)
  k <- length(probs)
  obs <- tabulate(pmin(y, k - 1) + 1, nbins = k)
  expd <- n * c(probs[-k], 1 - sum(probs[-k]))
  cells <- integer(0); o <- numeric(0); e <- numeric(0)
  acc_o <- 0; acc_e <- 0
  for (i in k:1) {
    acc_o <- acc_o + obs[i]; acc_e <- acc_e + expd[i]
    if (acc_e >= 5) { o <- c(acc_o, o); e <- c(acc_e, e); acc_o <- 0; acc_e <- 0 }
  }
  o[1] <- o[1] + acc_o; e[1] <- e[1] + acc_e
  stats::pchisq(sum((o - e)^2 / e), df = length(o) - 1, lower.tail = FALSE)
}

# Malformed samples for the fits, with a word of the error each must raise.
malformed_counts <- list(list(numeric(0), "empty"), list(c(1, NA), "NA"),
                         list(c(1, NaN), "NA"), list(c(2, -1), "negative"),
                         list(c(1, 2.5), "non-integer"), list(c(1, Inf), "infinite"),
                         list("3", "numeric"), list(list(1, 2), "numeric"))

# Runs code (a string, after library(velmar)) in a separate R process, sends
# it SIGINT once it has started, and returns what it printed: "INTERRUPTED"
# where the code stopped with an interrupt condition, "RETURNED" where it
# returned a value.  The code must run for some seconds uninterrupted.
run_interrupted <- function(code, delay = 1) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  started <- file.path(dir, "started")
  out <- file.path(dir, "out")
  script <- file.path(dir, "run.R")
  writeLines(c("library(velmar)",
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(started)),
               sprintf("r <- tryCatch({ %s; 'RETURNED' }, interrupt = function(e) 'INTERRUPTED')", code),
               sprintf("writeLines(r, %s)", deparse(out))), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          stdout = FALSE, stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  wait_for <- function(path, seconds) {
    t0 <- Sys.time()
    while (!file.exists(path) && difftime(Sys.time(), t0, units = "secs") < seconds)
      Sys.sleep(0.05)
    file.exists(path)
  }
  if (!wait_for(started, 60)) return("NOT STARTED")
  Sys.sleep(0.2)
  pid <- as.integer(readLines(started))
  Sys.sleep(delay)
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for(out, 120)) {
    tools::pskill(pid, tools::SIGKILL)
    return("NO ANSWER")
  }
  readLines(out)
}
