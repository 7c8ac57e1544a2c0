#!/bin/sh
# Runs the fuzz targets built in BUILD_DIR, one after the other:
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Each target first replays its regression cases (fuzz/regressions/<target>),
# then fuzzes for SECONDS from its seed corpus (fuzz/corpus/<target>) and the
# inputs it found before (BUILD_DIR/fuzz-work/<target>/corpus). Crashing
# inputs are kept in BUILD_DIR/fuzz-work/<target>/ (crash-*, leak-*,
# timeout-*, slow-unit-*). Exits non-zero when any target failed.
# FUZZ_SEED, when set, is libFuzzer's random seed: the same seed mutates the
# same inputs in the same order, so a short round gives the same result on
# every run. Unset, each run starts from a fresh seed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=${*:-"address config route nodelist node_index message packet spool recovery flow attach"}

status=0
for t in $targets; do
    bin=$build/fuzz/fuzz_$t
    if [ ! -x "$bin" ]; then
        echo "fuzz: $bin is missing" >&2
        status=1
        continue
    fi
    work=$build/fuzz-work/$t
    mkdir -p "$work/corpus"
    regressions=$here/regressions/$t
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions" 2>/dev/null)" ]; then
        echo "== $t: replaying $(ls "$regressions" | wc -l) regression case(s)"
        if ! "$bin" -runs=1 "$regressions"/* >"$work/regressions.log" 2>&1; then
            echo "== $t: a regression case fails again:" >&2
            tail -n 40 "$work/regressions.log" >&2
            status=1
            continue
        fi
    fi
    echo "== $t: fuzzing for $seconds s${FUZZ_SEED:+ (seed $FUZZ_SEED)}"
    if "$bin" ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus" "$here/corpus/$t" >"$work/fuzz.log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$work/fuzz.log" | sed "s/^/   $t: /"
    else
        echo "== $t: FAILED, see $work/fuzz.log; input kept in $work/" >&2
        grep -E 'ERROR|kiv fuzz|SUMMARY|Test unit written' "$work/fuzz.log" | head -n 20 >&2
        status=1
    fi
done
exit $status
