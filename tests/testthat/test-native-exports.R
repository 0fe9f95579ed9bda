# The shared object exports exactly the library's eleven routines: nothing
# from the C++ runtime, no helpers, no registration or load hooks.  Both
# builds are checked when both are at hand: the object named by VELMAR_SO
# (the CMake build) and the installed package's own (R's build, which is the
# only one under R CMD check).

expected_exports <- c("gpp", "gppf", "gppf1", "gppfk", "jsd", "logsumexp",
                      "velmar_m2", "velmar_mean", "velmar_z", "velmar_z_ln",
                      "velmar_zx_ln")

objects_under_test <- function() {
  paths <- native_so_path()
  own <- system.file("libs", paste0("velmar", .Platform$dynlib.ext), package = "velmar")
  if (nzchar(own)) paths <- c(paths, normalizePath(own))
  unique(paths)
}

# Names of the defined dynamic symbols, from lines "address type name".
# Absolute symbols (type A) name version-script nodes, not code or data.
defined_dynamic_symbols <- function(nm, path) {
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(path)),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0)
    stop("nm failed on ", path, ":\n", paste(out, collapse = "\n"))
  fields <- strsplit(trimws(out[nzchar(trimws(out))]), "[[:space:]]+")
  type <- vapply(fields, function(f) f[length(f) - 1], "")
  name <- vapply(fields, function(f) f[length(f)], "")
  sort(name[type != "A"])
}

test_that("the shared objects export exactly the eleven routines", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  for (path in objects_under_test()) {
    found <- defined_dynamic_symbols(nm, path)
    expect_identical(setdiff(found, expected_exports), character(0), label = path)
    expect_identical(found, sort(expected_exports), label = path)
  }
})
