#!/usr/bin/env bash
# `make run` on a fresh build directory: it configures the four programs and
# no test, benchmark or fuzz target.
set -euo pipefail
SRC=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The configure command of the run target, as make would run it.
# Whole output first: grep -m1 on a pipe may close it while make still writes,
# and pipefail turns make's SIGPIPE into a failure.
make -s -n -C "$SRC" run RUN_DIR="$WORK/build" >"$WORK/run.n" 2>&1 || { cat "$WORK/run.n"; fail "make -n run"; }
CONFIGURE=$(grep -m1 '^cmake -S' "$WORK/run.n") || { cat "$WORK/run.n"; fail "no configure step in make run"; }
(cd "$SRC" && eval "$CONFIGURE") >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log"; fail "configure"; }
ninja -C "$WORK/build" -t targets all | sed 's/:.*//' >"$WORK/targets"
for program in klx714 qilasm klxctl bacnet; do
    grep -qx "$program" "$WORK/targets" || fail "$program is not built"
done
if grep -E '(^|/)(unit_|integration_tests|klx_bench|klx_testsupport|fuzz_)' "$WORK/targets"; then
    fail "make run would build the test targets above"
fi
echo "make run builds: $(grep -xE 'klx714|qilasm|klxctl|bacnet' "$WORK/targets" | tr '\n' ' ')"
