#!/usr/bin/env bash
# The Debian package of this build: it builds, unpacks into a scratch root with
# the four programs, the example configuration and the systemd unit in place,
# the status page and the shipped configuration with its HTTPS server and its
# command port on 127.0.0.1, and systemd accepts the unit. Exit 77 = cannot run here (skipped).
set -euo pipefail
SRC=$1
BUILD=$2
for tool in cpack dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap.sh test)"; exit 77; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

if ! cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
    cat "$WORK/cpack.log"
    fail "cpack could not build the package"
fi
DEB=$(ls "$WORK"/out/*.deb)
dpkg-deb --field "$DEB" Package | grep -qx klx714 || fail "package name"

ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
PREFIX=$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")
for program in klx714 qilasm klxctl bacnet; do
    [ -x "$ROOT$PREFIX/bin/$program" ] || fail "$PREFIX/bin/$program missing"
done
[ -f "$ROOT$PREFIX/share/klx714/configuration.json" ] || fail "example configuration missing"
for page in index.html app.js style.css; do
    [ -f "$ROOT$PREFIX/share/klx714/www/$page" ] || fail "status page file www/$page missing"
done
grep -q '"web"' "$ROOT$PREFIX/share/klx714/configuration.json" || fail "the shipped configuration has no web server"
grep -q '"bind": "127.0.0.1"' "$ROOT$PREFIX/share/klx714/configuration.json" || fail "web server not on 127.0.0.1"
# The configuration the service seeds its directory with keeps the unauthenticated command port local.
python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["il_conf"]["bsp_conf"].get("IPBind") != "127.0.0.1")' \
    "$ROOT$PREFIX/share/klx714/configuration.json" || fail "command port of the shipped configuration not on 127.0.0.1"
UNIT="$ROOT$PREFIX/lib/systemd/system/klx714.service"
[ -f "$UNIT" ] || fail "systemd unit missing"
grep -qx "ExecStart=$PREFIX/bin/klx714 \$KLX_PROGRAM" "$UNIT" || fail "ExecStart does not name $PREFIX/bin/klx714"
grep -qx "Restart=on-failure" "$UNIT" || fail "no Restart=on-failure"
grep -qx "WorkingDirectory=/var/lib/klx714" "$UNIT" || fail "working directory not under /var/lib"
grep -qx "DynamicUser=yes" "$UNIT" || fail "no dedicated user"
grep -q "^PrivateDevices=" "$UNIT" && fail "PrivateDevices would hide the serial port"

if ! command -v systemd-analyze >/dev/null; then
    echo "unit not verified: systemd-analyze is not installed (package systemd)"
    exit 77
fi
# The unit as installed, its programs looked up in the scratch root.
mkdir -p "$WORK/verify"
sed "s#$PREFIX/bin/#$ROOT$PREFIX/bin/#; s#$PREFIX/share/#$ROOT$PREFIX/share/#" "$UNIT" >"$WORK/verify/klx714.service"
# verify exits 0 on settings it ignores; those are reported as file:line.
if ! systemd-analyze verify --man=no "$WORK/verify/klx714.service" >"$WORK/verify.log" 2>&1 ||
   grep -q "klx714.service:[0-9]" "$WORK/verify.log"; then
    cat "$WORK/verify.log"
    fail "systemd-analyze verify rejects the unit"
fi
echo "package $(basename "$DEB") and its unit are fine"
