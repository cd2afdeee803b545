#!/usr/bin/env bash
# Installs, from Debian's archive and only when missing, what a make target needs:
#   bootstrap.sh [run|test|bench|tsan|fuzz]   (no argument: everything)
set -euo pipefail

# libssl-dev: TLS, certificates and keys of the Secure Connect link and the
# HTTPS management server (and its password hashes); cpp-httplib: HTTP of that
# server; pkg-config finds the library's flags.
BUILD=(g++ cmake ninja-build make pkg-config nlohmann-json3-dev libssl-dev libcpp-httplib-dev)
# make test and make tsan also build the benchmarks (compile check).
# openssl, python3-websockets: test certificates, the Secure Connect test peer,
# the TLS version checks and the status page in Chromium over the DevTools protocol.
TESTS=(libgtest-dev libgmock-dev libbenchmark-dev tshark iproute2 openssl python3 python3-websockets chromium)
# Packaging checks of make test: the .deb, its systemd unit, its manual pages
# (made from --help by help2man) and lintian.
PACKAGING=(dpkg-dev systemd help2man lintian)
case "${1:-all}" in
    run)       PKGS=("${BUILD[@]}") ;;
    test)      PKGS=("${BUILD[@]}" "${TESTS[@]}" "${PACKAGING[@]}") ;;
    tsan)      PKGS=("${BUILD[@]}" "${TESTS[@]}") ;;
    bench)     PKGS=("${BUILD[@]}" libgtest-dev libgmock-dev libbenchmark-dev openssl) ;;
    fuzz)      PKGS=("${BUILD[@]}" clang libclang-rt-14-dev) ;;
    all)       PKGS=("${BUILD[@]}" "${TESTS[@]}" "${PACKAGING[@]}" libbenchmark-dev clang libclang-rt-14-dev) ;;
    *)         echo "bootstrap: unknown target '$1' (run, test, bench, tsan, fuzz)" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
