# The library's shared objects and the shared case tables, for the tests that
# call the entry routines through .C exactly as the package does.
#
# Two builds of velmar.so exist: R's (the installed package's own, always at
# hand) and CMake's (named by VELMAR_SO; make rtest sets it, R CMD check does
# not).  Both are called velmar, so routines are resolved by name in a given
# library rather than by package.

# The object the export test reads: VELMAR_SO's, or else the installed one.
native_so_path <- function() {
  so <- Sys.getenv("VELMAR_SO")
  if (nzchar(so)) return(normalizePath(so, mustWork = TRUE))
  installed_so_path()
}

installed_so_path <- function() {
  normalizePath(system.file("libs", paste0("velmar", .Platform$dynlib.ext),
                            package = "velmar", mustWork = TRUE))
}

# The loaded library at a path, loading it (locally) when it is not yet.
dll_at <- function(path) {
  loaded <- Filter(function(d) identical(normalizePath(d[["path"]], mustWork = FALSE), path),
                   getLoadedDLLs())
  if (length(loaded)) loaded[[1]] else dyn.load(path, local = TRUE)
}

# R's build, and CMake's build (NULL when VELMAR_SO is unset).
r_build <- function() dll_at(installed_so_path())
cmake_build <- function() {
  so <- Sys.getenv("VELMAR_SO")
  if (nzchar(so)) dll_at(normalizePath(so, mustWork = TRUE))
}

# The cases of a table in tests/cases/, as a data frame of character fields
# (see the head of each table); "-" marks an absent field.
read_cases <- function(table) {
  lines <- readLines(test_path("..", "cases", table), encoding = "UTF-8")
  lines <- lines[nzchar(lines) & !startsWith(lines, "#")]
  fields <- strsplit(lines, "\t", fixed = TRUE)
  names <- fields[[1]]
  rows <- lapply(fields[-1], function(f) c(f, rep("", length(names) - length(f))))
  out <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  names(out) <- names
  out
}
given <- function(field) field != "-"
real <- function(field) as.numeric(field)
reals <- function(field) as.numeric(strsplit(field, ",", fixed = TRUE)[[1]])

# The same doubles bit for bit (NaN payloads, the sign of zero).
same_bits <- function(a, b) {
  length(a) == length(b) && identical(writeBin(as.double(a), raw()), writeBin(as.double(b), raw()))
}
# The table's exact value: the same bits, or any NaN for NaN.
same_value <- function(got, want) if (is.nan(want)) is.nan(got) else same_bits(got, want)

# A series routine on one (lambda, nu) pair (and x for zx_ln) in a library:
# c(value, stop) as read back from the two cells.
native_series <- function(dll, routine, lambda, nu, x = NULL) {
  args <- list(getNativeSymbolInfo(paste0("velmar_", routine), dll),
               as.double(lambda), as.double(nu))
  if (routine == "zx_ln") args <- c(args, list(as.double(x)))
  r <- do.call(.C, c(args, list(NAOK = TRUE)))
  c(value = r[[1]], stop = r[[2]])
}

# A routine of a library, R's build by default.
native_symbol <- function(name, dll = r_build()) getNativeSymbolInfo(name, dll)

# A table's length as a host integer: R's NA_integer_ is the bit pattern of
# the smallest 32-bit integer, which as.integer() would not give.
host_int <- function(x) if (x == -2^31) NA_integer_ else as.integer(x)
