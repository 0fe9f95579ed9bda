# velmar: build, test and demonstrate the C++ library and its R package.
#
#   make check   install what is missing, build, run every test
#   make demo    install what is missing, build, run the R demonstration
#
# BUILD names the build tree (default build/); everything is written there.

BUILD   ?= build
B       := $(abspath $(BUILD))
RLIB    := $(B)/Rlib
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(B)/velmar_$(VERSION).tar.gz
R_ENV   := R_LIBS=$(RLIB) VELMAR_SO=$(B)/velmar.so

DEPS_CORE := make cmake g++ binutils libgtest-dev r-base-core r-base-dev \
             r-cran-testthat r-cran-mass r-cran-bench r-cran-actuar r-cran-rmpfr

.PHONY: all check demo deps lib ctest rpkg rtest rcheck clean

all: lib

deps:
	@sh tools/deps.sh $(DEPS_CORE)

lib:
	cmake -S . -B $(B) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(B) -j $(JOBS)

ctest: lib
	ctest --test-dir $(B) --output-on-failure -j $(JOBS)

# The R package is built from a source tarball, so that R compiles in a copy
# and the working tree stays clean.
rpkg:
	mkdir -p $(RLIB)
	cd $(B) && R CMD build --no-build-vignettes --no-manual $(CURDIR)
	R CMD INSTALL --no-multiarch --library=$(RLIB) $(TARBALL)

rtest: rpkg lib
	$(R_ENV) Rscript tools/run-tests.R

# R CMD check of the source tarball, in the build tree.  It exits 0 on
# WARNINGs, so its log is read as well: any ERROR or WARNING fails.
rcheck: rpkg
	cd $(B) && R_LIBS=$(RLIB) R CMD check --no-manual $(TARBALL)
	@if grep -E '^Status:.*(ERROR|WARNING)' $(B)/velmar.Rcheck/00check.log; then \
	    echo "R CMD check: see $(B)/velmar.Rcheck/00check.log" >&2; exit 1; fi

check: deps
	$(MAKE) ctest
	$(MAKE) rtest
	$(MAKE) rcheck

demo: deps
	$(MAKE) lib rpkg
	$(R_ENV) Rscript tools/demo.R

clean:
	rm -rf $(B)
