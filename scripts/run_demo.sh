#!/usr/bin/env bash
# Starts the controller in a demo working directory built from examples/demo.
set -euo pipefail
BUILD=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$BUILD" && pwd)
DEMO="$ROOT/build/demo"
mkdir -p "$DEMO" "$DEMO/log"
if [ ! -f "$DEMO/configuration.json" ]; then
    cp "$ROOT/examples/demo/configuration.json" "$DEMO/configuration.json"
fi
if [ ! -f "$DEMO/trendlogs.json" ]; then
    cp "$ROOT/examples/demo/trendlogs.json" "$DEMO/trendlogs.json"
fi
ARGS=()
if [ -x "$BUILD/qilasm" ] && [ -f "$ROOT/examples/demo/demo.qil" ]; then
    "$BUILD/qilasm" -o "$DEMO/demo.hex" "$ROOT/examples/demo/demo.qil"
    ARGS+=("$DEMO/demo.hex")
fi
cd "$DEMO"
echo "Working directory: $DEMO (Ctrl-C stops the controller)"
if [ ! -f "$DEMO/users.json" ]; then
    echo "Status page: https://127.0.0.1:8443/ once an account exists:"
    echo "  (cd $DEMO && $BUILD/klx714 --set-password admin)"
fi
export KLX_SIMULATED_CLOCK=1
# LED pins go to a folder of the demo, never to the host's sysfs GPIO.
mkdir -p "$DEMO/gpio"
export KLX_GPIO_ROOT="$DEMO/gpio"
exec "$BUILD/klx714" "${ARGS[@]}"
