#!/usr/bin/env bash
# `make run` on a fresh build directory: it configures the four programs and
# no test, benchmark or fuzz target.
set -euo pipefail
SRC=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The configure command of the run target, as make would run it.
CONFIGURE=$(make -s -n -C "$SRC" run RUN_DIR="$WORK/build" | grep -m1 '^cmake -S') || fail "no configure step in make run"
(cd "$SRC" && eval "$CONFIGURE") >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log"; fail "configure"; }
ninja -C "$WORK/build" -t targets all | sed 's/:.*//' >"$WORK/targets"
for program in klx714 qilasm klxctl bacnet; do
    grep -qx "$program" "$WORK/targets" || fail "$program is not built"
done
if grep -E '(^|/)(unit_|integration_tests|klx_bench|klx_testsupport|fuzz_)' "$WORK/targets"; then
    fail "make run would build the test targets above"
fi
echo "make run builds: $(grep -xE 'klx714|qilasm|klxctl|bacnet' "$WORK/targets" | tr '\n' ' ')"
