#!/bin/sh
# Records the facts of the machine the benchmarks run on, at the time they
# run, so that the report states where its figures were taken rather than
# where it was written.
#
#   tools/bench-facts.sh BUILD OUTDIR
#
# writes OUTDIR/machine.dcf (one "Field: value" line each, read in R with
# read.dcf): date, processor model, whether it has AVX2 (which copy of the
# gpp log-sum kernel runs), cores, system, the C++ compiler of the CMake
# build in BUILD, the flags R compiles packages with, and R's version.
set -e
build=$1
out=$2
mkdir -p "$out"

cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n 1)
if grep -qw avx2 /proc/cpuinfo; then avx2=yes; else avx2=no; fi
os=$(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ -n "$cxx" ] || cxx=c++
cxx_version=$("$cxx" --version 2>/dev/null | head -n 1)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
r_version=$(Rscript -e 'cat(R.version.string)')
r_flags=$(R CMD config CXX17FLAGS | sed 's/ -ffile-prefix-map=[^ ]*//')
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)

{
    echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "CPU: $cpu"
    echo "AVX2: $avx2"
    echo "Cores: $(nproc)"
    echo "System: $os"
    echo "Compiler: $cxx_version"
    echo "BuildType: $build_type"
    echo "RFlags: $r_flags"
    echo "R: $r_version"
    echo "Commit: $commit"
} > "$out/machine.dcf"
cat "$out/machine.dcf"
