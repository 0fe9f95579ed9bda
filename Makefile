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
# clang with libFuzzer and its sanitizer runtimes, valgrind (g++ brings
# gcc's own sanitizer runtimes)
DEPS_HARDEN := clang libclang-rt-14-dev valgrind

ASAN_ENV     := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
FUZZ_RUNS    ?= 20000
FUZZ_TIME    ?= 60

.PHONY: all check demo deps lib ctest rpkg rtest rcheck clean \
        sanitize valgrind fuzz-build fuzz-smoke fuzz

all: lib

deps:
	@sh tools/deps.sh $(DEPS_CORE) $(DEPS_HARDEN)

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

# The GoogleTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a tree of its own; the first report stops the run.
sanitize:
	cmake -S . -B $(B)/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_SANITIZE=ON -DVELMAR_BENCH=OFF
	cmake --build $(B)/asan -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(B)/asan --output-on-failure -j $(JOBS)

# The GoogleTest binary under memcheck: any error or lost block fails.
valgrind: lib
	valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
	    --errors-for-leak-kinds=definite,indirect $(B)/tests/cpp/velmar_tests --gtest_brief=1

fuzz-build:
	cmake -S fuzz -B $(B)/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(B)/fuzz -j $(JOBS)

# Each fuzz target from the seed corpus in fuzz/corpus; inputs it finds go to
# $(B)/fuzz/<dir>/<target>, failing inputs to $(B)/fuzz/<target>-crash-*, the
# log to $(B)/fuzz/<target>.log.  fuzz-smoke runs a fixed number of inputs
# from the seeds alone, with a fixed random seed; fuzz runs for a fixed time
# per target and keeps what it finds for the next run.
FUZZ_RUN = for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(B)/fuzz/$(2)/$$t; \
	    if $(B)/fuzz/$$t $(1) -print_final_stats=1 -artifact_prefix=$(B)/fuzz/$$t- \
	        $(B)/fuzz/$(2)/$$t fuzz/corpus/$$t > $(B)/fuzz/$$t.log 2>&1; then \
	        echo "$$t: $$(sed -n 's/^stat::number_of_executed_units: *//p' $(B)/fuzz/$$t.log) runs, no failure"; \
	    else tail -n 40 $(B)/fuzz/$$t.log; echo "$$t failed: see $(B)/fuzz/$$t.log" >&2; exit 1; fi; \
	done

fuzz-smoke: fuzz-build
	@rm -rf $(B)/fuzz/smoke
	@$(call FUZZ_RUN,-runs=$(FUZZ_RUNS) -seed=1,smoke)

fuzz: fuzz-build
	@$(call FUZZ_RUN,-max_total_time=$(FUZZ_TIME),corpus)

check: deps
	$(MAKE) ctest
	$(MAKE) rtest
	$(MAKE) rcheck
	$(MAKE) sanitize
	$(MAKE) valgrind
	$(MAKE) fuzz-smoke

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
