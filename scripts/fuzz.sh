#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time.
#   scripts/fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
# FUZZ_RUNS=N in the environment runs N executions per target instead of
# SECONDS (the long runs by hand).
# Seeds come from tests/fuzz/corpus/<name>/; the run works on a copy so the
# checked-in corpus only changes by hand. A finding (crash, leak, timeout)
# leaves its input in BUILD_DIR/fuzz-findings/<name>/ and fails the run.
set -euo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-30}
shift $(( $# >= 2 ? 2 : 1 ))
# Absolute: each target runs inside its own scratch directory.
build="$(cd "$build" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$root"/tests/fuzz/*.cpp; do
        targets+=("$(basename "$f" .cpp)")
    done
fi

failed=()
for name in "${targets[@]}"; do
    bin="$build/fuzz_$name"
    [ -x "$bin" ] || { echo "missing $bin"; failed+=("$name"); continue; }
    work="$build/fuzz-work/$name"
    findings="$build/fuzz-findings/$name"
    rm -rf "$work"; mkdir -p "$work" "$findings"
    if [ -d "$root/tests/fuzz/corpus/$name" ]; then
        cp -r "$root/tests/fuzz/corpus/$name/." "$work/"
    fi
    dict=()
    [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-dict="$root/tests/fuzz/$name.dict")
    echo "== fuzz_$name for ${FUZZ_RUNS:+$FUZZ_RUNS runs}${FUZZ_RUNS:-${seconds}s}"
    # Targets that touch files run inside a scratch directory.
    # Targets that save files run much faster in memory (fsync), when there is one.
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        scratch=$(mktemp -d -p /dev/shm)
    else
        scratch=$(mktemp -d)
    fi
    if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS"); else limit=(-max_total_time="$seconds"); fi
    if (cd "$scratch" && "$bin" "$work" "${dict[@]}" "${limit[@]}" \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$findings/" >"$build/fuzz-work/$name.log" 2>&1); then
        grep -E "stat::number_of_executed_units|cov:" "$build/fuzz-work/$name.log" | tail -2 || true
    else
        echo "FINDING in fuzz_$name (log: $build/fuzz-work/$name.log)"
        tail -40 "$build/fuzz-work/$name.log"
        failed+=("$name")
    fi
    rm -rf "$scratch"
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz failures: ${failed[*]}"
    exit 1
fi
echo "all fuzz targets clean"
