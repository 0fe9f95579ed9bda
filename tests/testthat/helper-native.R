# The shared object under test: the one named by VELMAR_SO (the CMake build),
# or else the installed package's own.  Tests call its entry routines through
# .C exactly as the package does, resolving each routine by name in that
# library (both builds are called velmar, so a package name would be ambiguous).
native_so_path <- function() {
  so <- Sys.getenv("VELMAR_SO")
  if (nzchar(so)) return(normalizePath(so, mustWork = TRUE))
  system.file("libs", paste0("velmar", .Platform$dynlib.ext), package = "velmar",
              mustWork = TRUE)
}

native_dll <- local({
  dll <- NULL
  function() {
    if (is.null(dll)) {
      path <- native_so_path()
      loaded <- Filter(function(d) identical(normalizePath(d[["path"]], mustWork = FALSE), path),
                       getLoadedDLLs())
      dll <<- if (length(loaded)) loaded[[1]] else dyn.load(path, local = TRUE)
    }
    dll
  }
})

native_symbol <- function(name) getNativeSymbolInfo(name, native_dll())

# Call a series routine on one (lambda, nu) pair (and x for velmar_zx_ln);
# returns c(value, stop) as read back from the two cells.
native_series <- function(name, lambda, nu, x = NULL) {
  args <- list(native_symbol(name), as.double(lambda), as.double(nu))
  if (!is.null(x)) args <- c(args, list(as.double(x)))
  r <- do.call(.C, c(args, list(NAOK = TRUE)))
  c(value = r[[1]], stop = r[[2]])
}
