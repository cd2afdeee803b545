#!/usr/bin/env bash
# CPU used by an idle controller, as % of one core, from /proc/<pid>/stat
# (utime + stime) sampled over a period after start-up; threads listed too.
#
#   scripts/idle_cpu.sh [BUILD_DIR] [SCENARIO] [SECONDS]
#
# BUILD_DIR  build with klx714 (and qilasm for "demo", or QILASM=<path>); default build/release
# SCENARIO   appless  no program, no MS/TP line
#            demo     examples/demo/demo.qil assembled with qilasm, no MS/TP line
#            mstp     no program, a pseudo-terminal as MS/TP line, sole master
#            web      no program, the HTTPS server on (il_conf.web), nobody connected
#            all      the four in turn (default)
# SECONDS    sampling period, default 20
#
# Each run has its own temporary working directory (loopback BACnet/IP and
# command port on free ports, LED pins in a folder of it, simulated clock) and
# is stopped with SIGTERM afterwards.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
SCENARIO=${2:-all}
SECONDS_TO_SAMPLE=${3:-20}
HZ=$(getconf CLK_TCK)
QILASM=${QILASM:-$BUILD/qilasm}

[ -x "$BUILD/klx714" ] || { echo "no klx714 in $BUILD" >&2; exit 1; }

free_port() {
    python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
t = socket.socket(); t.bind(("127.0.0.1", s.getsockname()[1])); print(s.getsockname()[1])'
}

# utime + stime of a /proc stat file, in clock ticks (the name may hold spaces).
ticks() {
    local text
    text=$(cat "$1" 2>/dev/null) || { echo 0; return; }
    text=${text##*) }
    # shellcheck disable=SC2086
    set -- $text
    echo $(( ${12} + ${13} ))
}

write_configuration() {   # dir uart-path il_interval bacstats_interval [il_conf members]
    cat > "$1/configuration.json" <<EOF
{
    "il_conf": {
        "il_interval": $3,
        "bacstats_interval": $4,
        "default_log_path": "./log",
        "bsp_conf": { "mstp_uart_name": "$2", "IPPort": $(free_port) }${5:-}
    },
    "bacnet_conf": {
        "device_name": "Idle CPU",
        "device_instance": 714,
        "mstp_conf": { "mstp_bac_mac": 3, "mstp_uart_baud": 38400, "mstp_max_info_frames": 1,
                       "mstp_max_masters": 127, "mstp_net": 2000, "mstp_led_activity": 5,
                       "mstp_led_polarity": 1 },
        "bip_conf": { "iface_name": "lo", "bacnet_port": $(free_port), "ip_net": 20,
                      "nat_forward_enable": 0, "bbmd": [] }
    }
}
EOF
}

measure() {   # scenario
    local scenario=$1 dir args=() pty_pid="" pid status
    dir=$(mktemp -d)
    mkdir -p "$dir/log" "$dir/gpio/gpio5"
    local uart="$dir/no-line"
    local extra=""
    case $scenario in
    appless) ;;
    web) extra=", \"web\": { \"port\": $(free_port) }" ;;
    demo)
        [ -x "$QILASM" ] || { echo "demo: no qilasm ($QILASM)" >&2; rm -rf "$dir"; return 1; }
        "$QILASM" -o "$dir/demo.hex" "$ROOT/examples/demo/demo.qil" >/dev/null
        args=("$dir/demo.hex")
        ;;
    mstp)
        # The far end of the line: a pty whose master side is read and dropped.
        uart="$dir/ttyMSTP"
        python3 - "$uart" <<'EOF' &
import os, pty, sys, signal
master, slave = pty.openpty()
os.symlink(os.ttyname(slave), sys.argv[1])
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    os.read(master, 4096)
EOF
        pty_pid=$!
        for _ in $(seq 50); do [ -L "$uart" ] && break; sleep 0.1; done
        ;;
    *) echo "unknown scenario $scenario" >&2; rm -rf "$dir"; return 1 ;;
    esac
    local interval=1000 stats=0
    [ "$scenario" = demo ] && stats=2000
    write_configuration "$dir" "$uart" "$interval" "$stats" "$extra"

    (cd "$dir" && KLX_SIMULATED_CLOCK=1 KLX_GPIO_ROOT="$dir/gpio" exec "$BUILD/klx714" "${args[@]}" \
        > "$dir/console.txt" 2>&1) &
    pid=$!
    for _ in $(seq 300); do
        grep -q "Task BACNET Inizializzato" "$dir/console.txt" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -q "Task BACNET Inizializzato" "$dir/console.txt"; then
        echo "$scenario: the controller did not start" >&2
        tail -20 "$dir/console.txt" >&2
    fi
    sleep 2   # start-up announcements out of the way

    # klx714 may run under a shell of the subshell: find the process itself.
    local kpid
    kpid=$(pgrep -P "$pid" -x klx714 || echo "$pid")
    declare -A before
    local t name
    for t in /proc/"$kpid"/task/*; do before[$t]=$(ticks "$t/stat"); done
    local p0 start end
    p0=$(ticks /proc/"$kpid"/stat)
    start=$(date +%s.%N)
    sleep "$SECONDS_TO_SAMPLE"
    end=$(date +%s.%N)
    local p1
    p1=$(ticks /proc/"$kpid"/stat)
    local secs
    secs=$(echo "$end - $start" | bc -l)
    printf '%-8s %6.2f %% of one core over %.1f s\n' "$scenario" \
        "$(echo "100 * ($p1 - $p0) / $HZ / $secs" | bc -l)" "$secs"
    for t in /proc/"$kpid"/task/*; do
        name=$(cat "$t/comm" 2>/dev/null || echo "?")
        local d=$(( $(ticks "$t/stat") - ${before[$t]:-0} ))
        printf '         %-16s %6.2f %%\n' "$name" "$(echo "100 * $d / $HZ / $secs" | bc -l)"
    done

    kill -TERM "$kpid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || echo "$scenario: exit status $status" >&2
    if [ -n "$pty_pid" ]; then kill -TERM "$pty_pid" 2>/dev/null || true; wait "$pty_pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}

if [ "$SCENARIO" = all ]; then
    for s in appless demo mstp web; do measure "$s"; done
else
    measure "$SCENARIO"
fi
