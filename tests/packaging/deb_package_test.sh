#!/usr/bin/env bash
# The Debian package of this build: it builds, lintian finds no error in it, it
# unpacks into a scratch root with the four programs and their manual pages,
# the site configuration as a conffile (HTTPS server and command port on
# 127.0.0.1, no capture), copyright and changelog, the status page and the
# systemd unit; the maintainer scripts enable, start, stop and purge, and do
# so for real in a throwaway root (dpkg --root -i, -r, -P); systemd
# accepts the unit. Exit 77 = cannot run here (skipped).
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

if command -v lintian >/dev/null; then
    # Errors fail; warnings must be fixed or overridden (lintian-overrides).
    lintian --fail-on error,warning "$DEB" >"$WORK/lintian.log" 2>&1 || { cat "$WORK/lintian.log"; fail "lintian"; }
else
    echo "lintian not run: it is not installed (scripts/bootstrap.sh test)"
fi

ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
PREFIX=/usr
for program in klx714 qilasm klxctl bacnet; do
    [ -x "$ROOT$PREFIX/bin/$program" ] || fail "$PREFIX/bin/$program missing"
done
if grep -q '^KLX_HELP2MAN:FILEPATH=/' "$BUILD/CMakeCache.txt"; then
    for page in man8/klx714.8 man1/bacnet.1 man1/klxctl.1 man1/qilasm.1; do
        zcat "$ROOT$PREFIX/share/man/$page.gz" 2>/dev/null | grep -q '^\.SH SYNOPSIS' ||
            fail "manual page $page.gz missing or without synopsis"
    done
else
    echo "manual pages not checked: help2man was not there when the build was configured"
fi
DOC="$ROOT$PREFIX/share/doc/klx714"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$DOC/copyright" ||
    fail "copyright missing or not machine-readable"
zcat "$DOC/changelog.Debian.gz" | head -1 | grep -q "^klx714 ($(dpkg-deb --field "$DEB" Version)) " ||
    fail "changelog.Debian.gz missing or not of this version"
for page in index.html app.js style.css; do
    [ -f "$ROOT$PREFIX/share/klx714/www/$page" ] || fail "status page file www/$page missing"
done

# The site configuration: a conffile the administrator edits before the first start.
CONF=/etc/klx714/configuration.json
mkdir "$WORK/control"
dpkg-deb --control "$DEB" "$WORK/control"
grep -qx "$CONF" "$WORK/control/conffiles" || fail "$CONF is not a conffile"
[ -f "$ROOT$CONF" ] || fail "$CONF missing"
# Checked as the controller reads it: // comments allowed.
python3 - "$ROOT$CONF" <<'PY' || fail "site configuration"
import json, re, sys
text = open(sys.argv[1]).read()
conf = json.loads(re.sub(r'^\s*//.*$', '', text, flags=re.M))
il, bac = conf["il_conf"], conf["bacnet_conf"]
checks = {
    "command port not on 127.0.0.1": il["bsp_conf"].get("IPBind") == "127.0.0.1",
    "web server missing or not on 127.0.0.1": il.get("web", {}).get("bind") == "127.0.0.1",
    "MS/TP capture on": "mstp_capture" not in il,
    "interface is loopback": bac["bip_conf"]["iface_name"] != "lo",
    "the demo's password": bac["dcc_password"] != "quendral",
    "the demo's name": bac["device_name"] != "KLX 714 Demo",
}
for what in ("iface_name", "device_instance", "device_name", "mstp_net", "ip_net", "dcc_password"):
    checks["no EDIT note before " + what] = re.search(r'// EDIT[^\n]*\n(\s*//[^\n]*\n)*\s*"' + what, text) is not None
bad = [what for what, ok in checks.items() if not ok]
if bad:
    sys.exit("\n".join(bad))
PY

# Maintainer scripts as dh_installsystemd makes them.
for script in postinst prerm postrm; do
    [ -x "$WORK/control/$script" ] || fail "$script missing or not executable"
    sh -n "$WORK/control/$script" || fail "$script is not valid sh"
done
grep -q 'systemctl --system daemon-reload' "$WORK/control/postinst" || fail "postinst: no daemon-reload"
grep -q "deb-systemd-helper enable 'klx714.service'" "$WORK/control/postinst" || fail "postinst: no enable"
grep -q 'action=start' "$WORK/control/postinst" && grep -q 'deb-systemd-invoke "$action"' "$WORK/control/postinst" ||
    fail "postinst: no start"
grep -q "deb-systemd-invoke stop 'klx714.service'" "$WORK/control/prerm" || fail "prerm: no stop"
grep -q 'systemctl --system daemon-reload' "$WORK/control/postrm" || fail "postrm: no daemon-reload"
# Installed, removed and purged for real in a throwaway root: the scripts run
# on the host with DPKG_ROOT, which keeps systemctl and deb-systemd-invoke out
# and points deb-systemd-helper (1.65 and later) and the purge into that root.
DSH=$(dpkg-query -W -f='${Version}' init-system-helpers 2>/dev/null || true)
if [ "$(id -u)" != 0 ] || [ -z "$DSH" ] || ! dpkg --compare-versions "$DSH" ge 1.65; then
    echo "install cycle not run: needs root and init-system-helpers 1.65 or later"
else
    R="$WORK/dpkgroot"
    mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers"
    touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
    DPKG=(dpkg --root="$R" --force-depends --force-script-chrootless)
    "${DPKG[@]}" -i "$DEB" >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; fail "dpkg -i into a scratch root"; }
    [ -L "$R/etc/systemd/system/multi-user.target.wants/klx714.service" ] || fail "postinst did not enable the service"
    # What the service's first start leaves (DynamicUser: behind a symlink).
    mkdir -p "$R/var/lib/private/klx714"
    ln -s private/klx714 "$R/var/lib/klx714"
    touch "$R/var/lib/private/klx714/eeprom.bin"
    "${DPKG[@]}" -r klx714 >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; fail "dpkg -r"; }
    [ -e "$R/var/lib/klx714/eeprom.bin" ] || fail "remove deleted the state directory"
    [ -f "$R$CONF" ] || fail "remove deleted the conffile"
    "${DPKG[@]}" -P klx714 >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; fail "dpkg -P"; }
    for gone in /var/lib/klx714 /var/lib/private/klx714 "$CONF"; do
        [ -e "$R$gone" ] || [ -L "$R$gone" ] && fail "purge left $gone"
    done
    [ -e "$R/etc/systemd/system/multi-user.target.wants/klx714.service" ] && fail "purge left the service enabled"
fi

UNIT="$ROOT$PREFIX/lib/systemd/system/klx714.service"
[ -f "$UNIT" ] || fail "systemd unit missing"
grep -qx "ExecStart=$PREFIX/bin/klx714 \$KLX_PROGRAM" "$UNIT" || fail "ExecStart does not name $PREFIX/bin/klx714"
grep -q "cp $CONF configuration.json" "$UNIT" || fail "the unit does not seed the state directory from $CONF"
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
