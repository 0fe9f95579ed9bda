# What the package's shared objects export, checked against the linker
# version scripts they were linked with (the one list of each object's
# names; the package installs copies of them in exports/).
#
# velmar.so exports exactly the library's routines: nothing from the C++
# runtime, no helpers, no registration or load hooks.  Both builds are
# checked when both are at hand: the object named by VELMAR_SO (the CMake
# build) and the installed package's own (R's build, the only one under
# R CMD check).  velmar_r.so exports R_init_velmar_r alone, which registers
# its .Call routines and turns lookup by name off.

version_script_names <- function(object) {
  path <- system.file("exports", paste0(object, ".map"), package = "velmar",
                      mustWork = TRUE)
  text <- paste(readLines(path), collapse = "\n")
  global <- sub("(?s).*global:(.*)local:.*", "\\1", text, perl = TRUE)
  sort(regmatches(global, gregexpr("[A-Za-z_][A-Za-z_0-9]*", global))[[1]])
}

installed_object <- function(object) {
  path <- system.file("libs", paste0(object, .Platform$dynlib.ext), package = "velmar")
  if (nzchar(path)) normalizePath(path) else character(0)
}

objects_under_test <- function() unique(c(native_so_path(), installed_object("velmar")))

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

test_that("the version scripts name every routine R calls and the bridge's init alone", {
  # the entry routines the namespace resolves in velmar.so (C_<name>)
  ns <- asNamespace("velmar")
  called <- Filter(function(x) inherits(get(x, envir = ns), "NativeSymbolInfo") &&
                     identical(get(x, envir = ns)$dll[["name"]], "velmar"),
                   ls(ns, all.names = TRUE, pattern = "^C_"))
  expect_gt(length(called), 0)
  expect_true(all(sub("^C_", "", called) %in% version_script_names("velmar")))
  expect_identical(version_script_names("velmar_r"), "R_init_velmar_r")
})

test_that("velmar.so exports exactly the names of its version script", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  expected <- version_script_names("velmar")
  for (path in objects_under_test())
    expect_identical(defined_dynamic_symbols(nm, path), expected, label = path)
})

test_that("velmar_r.so exports R_init_velmar_r alone", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  path <- installed_object("velmar_r")
  expect_true(length(path) == 1)
  expect_identical(defined_dynamic_symbols(nm, path), version_script_names("velmar_r"))
})

test_that("velmar.so registers nothing; velmar_r.so registers .Call routines and forces symbols", {
  # the package's own objects, by path: the tests may have loaded another
  # build of velmar.so beside them
  loaded <- function(object) {
    path <- installed_object(object)
    Filter(function(d) identical(normalizePath(d[["path"]], mustWork = FALSE), path),
           getLoadedDLLs())
  }
  expect_length(loaded("velmar"), 1)
  expect_length(loaded("velmar_r"), 1)

  lib <- loaded("velmar")[[1]]
  expect_true(lib[["dynamicLookup"]])
  expect_identical(lengths(getDLLRegisteredRoutines(lib)),
                   c(.C = 0L, .Call = 0L, .Fortran = 0L, .External = 0L))

  bridge <- loaded("velmar_r")[[1]]
  expect_false(bridge[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(bridge)
  expect_identical(lengths(routines)[c(".C", ".Fortran", ".External")],
                   c(.C = 0L, .Fortran = 0L, .External = 0L))
  calls <- routines[[".Call"]]
  expect_gt(length(calls), 0)

  ns <- asNamespace("velmar")
  for (name in names(calls)) {
    # each routine has its symbol object in the namespace, and is reached
    # through it only: lookup by name fails (R_forceSymbols)
    sym <- get(paste0("E_", name), envir = ns)
    expect_s3_class(sym, "NativeSymbolInfo")
    expect_identical(sym$dll[["name"]], "velmar_r")
    expect_identical(sym$numParameters, calls[[name]]$numParameters)
    expect_error(.Call(name, PACKAGE = "velmar_r"), label = name)
  }
})

test_that("velmar_r.so was built as C++17 against the R running it", {
  info <- .Call(asNamespace("velmar")$E_bridge_build_info)
  expect_named(info, c("cplusplus", "r_version"))
  expect_gte(info[["cplusplus"]], 201703L)
  running <- as.integer(c(R.version$major, strsplit(R.version$minor, ".", fixed = TRUE)[[1]]))
  expect_identical(info[["r_version"]] %/% 256L, running[1] * 256L + running[2])
})
