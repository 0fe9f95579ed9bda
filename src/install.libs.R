# Installs the package's two shared objects, as R does by default, and the
# linker version scripts that name what each exports (velmar.map for
# velmar.so, velmar_r.map for velmar_r.so), so that the installed package's
# tests check the objects against the very lists they were linked with.
files <- Sys.glob(paste0("*", SHLIB_EXT))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(files, dest, overwrite = TRUE)
exports <- file.path(R_PACKAGE_DIR, "exports")
dir.create(exports, recursive = TRUE, showWarnings = FALSE)
file.copy("Makevars.map", file.path(exports, "velmar.map"), overwrite = TRUE)
file.copy(file.path("rapi", "velmar_r.map"), file.path(exports, "velmar_r.map"),
          overwrite = TRUE)
