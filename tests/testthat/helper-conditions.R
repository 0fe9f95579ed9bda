# Conditions of the fits, for the tests of their status words.

# the warnings of expression e, with its value
warnings_of <- function(e) {
  w <- character(0)
  v <- withCallingHandlers(e, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  list(value = v, warnings = w)
}
