# velmar: build, test and demonstrate the C++ library and its R package.
#
#   make check   install what the tests need, build, run every test
#   make demo    install what the demonstration needs, build the R package,
#                run the R demonstration
#   make bench   install what the benchmarks need, build, run the benchmarks
#                and write docs/benchmarks.md (not part of check)
#
# BUILD names the build tree (default build/); everything is written there.

BUILD   ?= build
B       := $(abspath $(BUILD))
RLIB    := $(B)/Rlib
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(B)/velmar_$(VERSION).tar.gz
R_ENV   := R_LIBS=$(RLIB) VELMAR_SO=$(B)/velmar.so

# Debian packages, by what needs them.  The demonstration builds and runs the
# R package only: R, a C++ compiler, the Eigen headers its build links to
# (RcppEigen) and what tools/demo.R calls.
DEPS_DEMO  := make g++ r-base-core r-cran-mass r-cran-rcppeigen r-cran-lme4
# The tests: CMake and GoogleTest for the C++ suite; testthat and every
# package the R tests and R CMD check ask for (R CMD check wants all of
# Suggests; knitr, rmarkdown and pandoc build the vignette); clang with libFuzzer and its sanitizer runtimes, and valgrind,
# for the hardening runs (g++ brings gcc's own sanitizer runtimes).
DEPS_CHECK := make cmake g++ binutils libgtest-dev r-base-core r-base-dev \
              r-cran-testthat r-cran-mass r-cran-bench r-cran-actuar r-cran-rmpfr \
              r-cran-glmmtmb r-cran-pscl r-cran-generics r-cran-sandwich r-cran-lmtest \
              r-cran-emmeans r-cran-broom r-cran-tibble r-cran-performance r-cran-insight r-cran-parameters \
              r-cran-aer r-cran-dbi r-cran-rsqlite r-cran-lme4 r-cran-matrix r-cran-rcppeigen \
              r-cran-cli r-cran-knitr r-cran-rmarkdown pandoc \
              libeigen3-dev clang libclang-rt-14-dev valgrind
# The benchmarks: Google Benchmark, the bench package, the peers they time
# and the packages the report's references and its JSON reading use.
DEPS_BENCH := make cmake g++ libgtest-dev libbenchmark-dev r-base-core r-base-dev \
              r-cran-bench r-cran-jsonlite r-cran-actuar r-cran-rmpfr r-cran-mass \
              r-cran-glmmtmb r-cran-pscl r-cran-generics r-cran-lme4 r-cran-matrix \
              r-cran-rcppeigen libeigen3-dev

ASAN_ENV     := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZ_RUNS    ?= 20000
FUZZ_TIME    ?= 60

.PHONY: all check demo deps deps-demo deps-bench lib ctest rpkg rtest rcheck clean \
        sanitize valgrind fuzz-build fuzz-smoke fuzz

all: lib

deps:
	@sh tools/deps.sh $(DEPS_CHECK)

deps-demo:
	@sh tools/deps.sh $(DEPS_DEMO)

deps-bench:
	@sh tools/deps.sh $(DEPS_BENCH)

lib:
	cmake -S . -B $(B) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(B) -j $(JOBS)

ctest: lib
	ctest --test-dir $(B) --output-on-failure -j $(JOBS)

# The R package is built from a source tarball, so that R compiles in a copy
# and the working tree stays clean.  It is built and installed once for as
# long as none of its files changes (the installed DESCRIPTION stands for the
# installation), and compiled in parallel.
PKG_FILES := DESCRIPTION NAMESPACE .Rbuildignore \
             $(shell find R man src include tests/testthat tests/cases tests/valgrind \
                     tests/testthat.R vignettes -type f 2>/dev/null)
RPKG_STAMP := $(RLIB)/velmar/DESCRIPTION
rpkg: $(RPKG_STAMP)
$(RPKG_STAMP): $(PKG_FILES)
	mkdir -p $(RLIB)
	cd $(B) && R CMD build --no-build-vignettes --no-manual $(CURDIR)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-multiarch --library=$(RLIB) $(TARBALL)

rtest: rpkg lib
	$(R_ENV) Rscript tools/run-tests.R

# R CMD check, in the build tree, of a source tarball of its own built with
# the vignette (rpkg leaves it out, to stay quick): R CMD build installs the
# package in a temporary library to knit it, and the tarball must hold the
# vignette's HTML (inst/doc), which the check then builds again.  It exits
# 0 on WARNINGs, so its log is read as well: any ERROR or WARNING fails.
CHECK_TARBALL := $(B)/check/velmar_$(VERSION).tar.gz
rcheck: rpkg
	mkdir -p $(B)/check
	cd $(B)/check && MAKEFLAGS=-j$(JOBS) R_LIBS=$(RLIB) R CMD build --no-manual $(CURDIR)
	@tar tzf $(CHECK_TARBALL) | grep -qx 'velmar/inst/doc/velmar.html' || \
	    { echo "R CMD build: no vignette in $(CHECK_TARBALL)" >&2; exit 1; }
	cd $(B) && MAKEFLAGS=-j$(JOBS) R_LIBS=$(RLIB) R CMD check --no-manual $(CHECK_TARBALL)
	@if grep -E '^Status:.*(ERROR|WARNING)' $(B)/velmar.Rcheck/00check.log; then \
	    echo "R CMD check: see $(B)/velmar.Rcheck/00check.log" >&2; exit 1; fi

# The GoogleTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a tree of its own; then R calling every routine of the R bridge
# (tests/valgrind/bridge-calls.R) in the package built by R with the same
# instrumentation, in $(B)/asan/Rlib.  R itself is not instrumented, so the
# runtime is preloaded; as the preload reaches R's helper programs too, leaks
# are left to memcheck there.  The first report stops the run.
ASAN_RLIB := $(B)/asan/Rlib
sanitize: rpkg
	cmake -S . -B $(B)/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_SANITIZE=ON -DVELMAR_BENCH=OFF
	cmake --build $(B)/asan -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(B)/asan --output-on-failure -j $(JOBS)
	mkdir -p $(ASAN_RLIB)
	printf '%s\n' 'CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all' \
	    'LDFLAGS = -fsanitize=address,undefined' > $(B)/asan/Makevars.user
	R_MAKEVARS_USER=$(B)/asan/Makevars.user R CMD INSTALL --no-multiarch --no-test-load \
	    --library=$(ASAN_RLIB) $(TARBALL)
	LD_PRELOAD=$$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 \
	    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    R_LIBS=$(ASAN_RLIB) R --vanilla --no-echo -f tests/valgrind/bridge-calls.R

# Under memcheck: the GoogleTest binary (library and engine), where any
# memory error, lost block or crash fails; then R calling every routine of
# the R bridge (tests/valgrind/bridge-calls.R), where any memory error or
# definitely lost block fails (R keeps its own memory reachable until exit).
# Memcheck computes long double in double precision, so the tests' long
# double references do not hold under it: failed assertions there (exit
# status 1) are listed, not fatal, as ctest checks them on the hardware;
# memcheck's own findings exit with 101.
VALGRIND := valgrind --tool=memcheck --error-exitcode=101 --leak-check=full
valgrind: lib rpkg
	@$(VALGRIND) --errors-for-leak-kinds=definite,indirect \
	    $(B)/tests/cpp/velmar_tests --gtest_brief=1; rc=$$?; \
	if [ $$rc -eq 1 ]; then echo "valgrind: assertions above fail under memcheck only (long double)"; \
	elif [ $$rc -ne 0 ]; then exit $$rc; fi
	R_LIBS=$(RLIB) R -d "$(VALGRIND) --errors-for-leak-kinds=definite" \
	    --vanilla --no-echo -f tests/valgrind/bridge-calls.R

# The fuzz targets, built by the main project with clang++ in a tree of their
# own: $(B)/fuzz/<target>.
fuzz-build:
	cmake -S . -B $(B)/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVELMAR_FUZZ=ON
	cmake --build $(B)/fuzz -j $(JOBS)

# Each fuzz target from its seed corpus in fuzz/corpus (tools/fuzz-run.sh):
# fuzz-smoke runs a fixed number of inputs from the seeds alone, with a fixed
# random seed; fuzz runs for a fixed time per target and keeps what it finds
# in $(B)/fuzz/corpus for the next run.
fuzz-smoke: fuzz-build
	@rm -rf $(B)/fuzz/smoke
	@sh tools/fuzz-run.sh $(B)/fuzz smoke -runs=$(FUZZ_RUNS) -seed=1

# The seed corpus of the fuzz targets, fuzz/corpus, rewritten from the case
# tables of tests/cases and the seeds of fuzz/seeds.R.
.PHONY: seeds
seeds: deps-demo
	Rscript fuzz/seeds.R

fuzz: fuzz-build
	@sh tools/fuzz-run.sh $(B)/fuzz corpus -max_total_time=$(FUZZ_TIME)

check: deps
	$(MAKE) ctest
	$(MAKE) rtest
	$(MAKE) rcheck
	$(MAKE) sanitize
	$(MAKE) valgrind
	$(MAKE) fuzz-smoke

# Benchmarks: the machine's facts first, then the Google Benchmark programs
# (median of 5 repetitions, JSON in $(BENCH_OUT)), the R benchmarks beside the
# peer packages, every topic script bench/<topic>.R (each writes
# $(BENCH_OUT)/<topic>.md), then the report docs/benchmarks.md with its plot
# docs/gpp_time.png.
BENCH_OUT    := $(B)/bench-results
BENCH_TOPICS := $(filter-out bench/report.R bench/peers.R bench/bench_%.R,$(wildcard bench/*.R))

.PHONY: bench
bench: deps-bench
	$(MAKE) lib rpkg
	mkdir -p $(BENCH_OUT)
	sh tools/bench-facts.sh $(B) $(BENCH_OUT)
	@for p in $(B)/bench/bench_*; do \
	    [ -f "$$p" ] && [ -x "$$p" ] || continue; \
	    echo "== $$p"; \
	    $$p --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	        --benchmark_out=$(BENCH_OUT)/$$(basename $$p).json \
	        --benchmark_out_format=json || exit 1; \
	done
	$(R_ENV) Rscript bench/bench_z_ln.R $(BENCH_OUT)
	$(R_ENV) Rscript bench/peers.R $(BENCH_OUT)
	@for s in $(BENCH_TOPICS); do \
	    echo "== $$s"; \
	    $(R_ENV) Rscript $$s $(BENCH_OUT) || exit 1; \
	done
	$(R_ENV) Rscript bench/report.R $(BENCH_OUT) docs

# The demonstration needs the R package alone, not the CMake build.
demo: deps-demo
	$(MAKE) rpkg
	R_LIBS=$(RLIB) Rscript tools/demo.R $(B)/demo-quine-days.png

clean:
	rm -rf $(B)
