#!/usr/bin/env python3
"""What trend logs cost a running controller: CPU, memory, storage writes, sample jitter.

Starts two klx714 side by side on the same control program and configuration
(trend logs switched on): one with LOGS trend logs of 1000 records each, FAST of
them polled every second and the others every minute, the other without a
trend log. After a warm-up it measures both over MINUTES minutes and prints:
the idle CPU increase (share of one core), the RSS increase, the bytes written
per hour (write calls, from /proc/PID/io) beside the records' own size, and the
p99 of the 1 s logs' sample jitter (how far each interval between two records
is from 1 s, at the stamps' 10 ms resolution).

    nice python3 bench/trend_budget.py BUILD_DIR [MINUTES [LOGS [FAST]]]

Use a release build (build/release); the host should be otherwise quiet, or
both processes share its noise alike.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from datetime import datetime

from klx_run import configure, start as start_in

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
MINUTES = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
LOGS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
FAST = int(sys.argv[4]) if len(sys.argv) > 4 else 10
WARMUP_S = 30
RECORD_BYTES = 36          # a trend log record in the journal
TICK = os.sysconf("SC_CLK_TCK")


def setup(directory, logs):
    entries = [{"instance": n, "name": "AV1 %d" % n, "source": {"object": "analog-value:1"},
                "log_interval": 100 if n <= FAST else 6000, "buffer_size": 1000}
               for n in range(1, logs + 1)]
    return configure(BUILD, directory, entries if logs else None, 10000, 1000)


def start(directory):
    return start_in(BUILD, directory)


def sample(pid):
    """(CPU seconds, RSS kB, bytes passed to write calls, bytes sent to storage) of the process now."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    io = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            key, value = line.split(":")
            io[key] = int(value)
    return cpu, rss, io["wchar"], io["write_bytes"]


def stamps(port, instance):
    r = subprocess.run([os.path.join(BUILD, "bacnet"), "--port", str(port), "--json", "--timeout", "5000",
                        "trend", "trend-log:%d" % instance], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise RuntimeError("bacnet trend trend-log:%d: %s" % (instance, r.stderr))
    return [datetime.strptime(rec["time"], "%Y-%m-%dT%H:%M:%S.%f").timestamp()
            for rec in json.loads(r.stdout) if rec["kind"] == "value"]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))] if values else float("nan")


def main():
    with tempfile.TemporaryDirectory() as with_dir, tempfile.TemporaryDirectory() as without_dir:
        port = setup(with_dir, LOGS)
        setup(without_dir, 0)
        procs = [start(with_dir), start(without_dir)]
        try:
            time.sleep(WARMUP_S)
            t0 = time.time()
            before = [sample(p.pid) for p in procs]
            time.sleep(MINUTES * 60)
            after = [sample(p.pid) for p in procs]
            wall = time.time() - t0
            jitter = []
            for n in range(1, FAST + 1):
                s = stamps(port, n)
                jitter += [abs((b - a) - 1.0) for a, b in zip(s, s[1:])]
        finally:
            for p in procs:
                p.send_signal(signal.SIGTERM)
                p.wait()
    cpu = [(a[0] - b[0]) / wall for a, b in zip(after, before)]
    rss = [a[1] for a in after]
    per_hour = 3600.0 / wall
    wchar = [(a[2] - b[2]) * per_hour for a, b in zip(after, before)]
    disk = [(a[3] - b[3]) * per_hour for a, b in zip(after, before)]
    records_per_hour = FAST * 3600 + (LOGS - FAST) * 60
    own = records_per_hour * RECORD_BYTES
    print("trend logs: %d x 1000 records, %d at 1 s, %d at 60 s; measured %.0f s after %d s warm-up"
          % (LOGS, FAST, LOGS - FAST, wall, WARMUP_S))
    print("CPU: %.3f %% of a core with, %.3f %% without: increase %.3f %%"
          % (cpu[0] * 100, cpu[1] * 100, (cpu[0] - cpu[1]) * 100))
    print("RSS: %d kB with, %d kB without: increase %.2f MB" % (rss[0], rss[1], (rss[0] - rss[1]) / 1024.0))
    print("written per hour (write calls): %.2f MB with, %.2f MB without: trend logs %.2f MB;"
          " records' own size %.2f MB (%d records x %d bytes): ratio %.2f"
          % (wchar[0] / 1e6, wchar[1] / 1e6, (wchar[0] - wchar[1]) / 1e6, own / 1e6, records_per_hour,
             RECORD_BYTES, (wchar[0] - wchar[1]) / own))
    print("sent to storage per hour (write_bytes): %.2f MB with, %.2f MB without: ratio %.2f to the records"
          % (disk[0] / 1e6, disk[1] / 1e6, (disk[0] - disk[1]) / own))
    print("1 s sample jitter over %d intervals: p50 %.0f ms, p99 %.0f ms, max %.0f ms"
          % (len(jitter), percentile(jitter, 50) * 1000, percentile(jitter, 99) * 1000, max(jitter or [0]) * 1000))


if __name__ == "__main__":
    main()
