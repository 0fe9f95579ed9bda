#!/bin/sh
# Runs every libFuzzer target of fuzz/ (one per fuzz/fuzz_*.cpp) from its
# seed corpus in fuzz/corpus/<target> (when it has one), one after the
# other, and stops at the first that fails.
#
#   tools/fuzz-run.sh DIR NAME FLAG...      (from the top of the source tree)
#
# DIR holds the built targets (DIR/<target>).  Inputs a run finds go to
# DIR/NAME/<target>, failing inputs to DIR/<target>-crash-*, the log to
# DIR/<target>.log; the FLAGs go to libFuzzer (-runs=N -seed=S for a fixed
# smoke run, -max_total_time=T for a timed one).
set -e
dir=$1
name=$2
shift 2
for src in fuzz/fuzz_*.cpp; do
    t=$(basename "$src" .cpp)
    mkdir -p "$dir/$name/$t"
    seeds=
    [ -d "fuzz/corpus/$t" ] && seeds="fuzz/corpus/$t"
    if "$dir/$t" "$@" -print_final_stats=1 -artifact_prefix="$dir/$t-" \
        "$dir/$name/$t" $seeds > "$dir/$t.log" 2>&1; then
        echo "$t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$t.log") runs, no failure"
    else
        tail -n 40 "$dir/$t.log"
        echo "$t failed: see $dir/$t.log" >&2
        exit 1
    fi
done
