# velmar: build, test and demonstrate the C++ library and its R package.
#
#   make check   install what is missing, build, run every test
#   make demo    install what is missing, build, run the R demonstration
#   make bench   install what is missing, build, run the benchmarks and write
#                docs/benchmarks.md (not part of check)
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

# Benchmarks: the Google Benchmark programs (median of 5 repetitions, JSON in
# $(BENCH_OUT)), the R benchmarks beside the peer packages, then the report
# docs/benchmarks.md with its plot docs/gpp_time.png.
DEPS_BENCH := libbenchmark-dev r-cran-bench r-cran-actuar r-cran-rmpfr r-cran-jsonlite
BENCH_OUT  := $(B)/bench-results

.PHONY: bench
bench:
	@sh tools/deps.sh $(DEPS_CORE) $(DEPS_BENCH)
	$(MAKE) lib rpkg
	mkdir -p $(BENCH_OUT)
	@for p in $(B)/bench/bench_*; do \
	    [ -f "$$p" ] && [ -x "$$p" ] || continue; \
	    echo "== $$p"; \
	    $$p --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	        --benchmark_out=$(BENCH_OUT)/$$(basename $$p).json \
	        --benchmark_out_format=json || exit 1; \
	done
	$(R_ENV) Rscript bench/bench_z_ln.R $(B)/bench/bench_z_ln_loop > $(BENCH_OUT)/bench_z_ln.txt
	@cat $(BENCH_OUT)/bench_z_ln.txt
	$(R_ENV) Rscript bench/peers.R $(BENCH_OUT)
	$(R_ENV) Rscript bench/report.R $(BENCH_OUT) docs

demo: deps
	$(MAKE) lib rpkg
	$(R_ENV) Rscript tools/demo.R

clean:
	rm -rf $(B)
