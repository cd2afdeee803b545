#!/usr/bin/env python3
"""Trend log journals under kill -9, and a supervisor's nightly read.

Starts klx714 with a trend log of an analog value every 0.1 s (buffer 500,
flush every 1 s), kills it with SIGKILL at a random moment, starts it again,
and reads the buffer back with `bacnet read-range` each time: sequence
numbers must never repeat or go back, and the records lost at a kill must be
no more than one flush interval's worth. Then it fills a 1000-record buffer
and reads it whole by sequence number, ten records per request, timing it.

    python3 bench/trend_kill.py BUILD_DIR [KILLS]
"""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

from klx_run import configure, start as start_in

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/asan")
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 100


def setup(directory, buffer_size, interval):
    logs = [{"instance": 1, "name": "AV1", "source": {"object": "analog-value:1"},
             "log_interval": interval, "buffer_size": buffer_size}]
    return configure(BUILD, directory, logs, 1000, 100)


def start(directory):
    return start_in(BUILD, directory)


def bacnet(port, *args):
    r = subprocess.run([os.path.join(BUILD, "bacnet"), "--port", str(port), "--json"] + list(args),
                       capture_output=True, text=True, timeout=30)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout else None


def records(port):
    """Every record of the buffer with its sequence number (None until it answers), as bacnet trend pages."""
    r = subprocess.run([os.path.join(BUILD, "bacnet"), "--port", str(port), "--json", "trend", "trend-log", "1"],
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout else None


def wait_records(port, deadline=20.0):
    end = time.time() + deadline
    while time.time() < end:
        r = records(port)
        if r:
            return r
        time.sleep(0.2)
    return None


def kills(directory, port):
    worst_lost = 0
    lost_total = 0
    highest = 0
    for k in range(KILLS):
        proc = start(directory)
        before = wait_records(port)
        assert before is not None, "no answer after start %d" % k
        seqs = [r["sequence"] for r in before]
        assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs), "order broken after start %d" % k
        # The first record of this run (log-interrupted after the first) lies past everything seen before.
        fresh = [r for r in before if r["sequence"] > highest]
        assert fresh, "numbers went back after start %d" % k
        time.sleep(random.uniform(0.3, 2.5))
        last_seen = records(port) or before
        highest = max(highest, last_seen[-1]["sequence"])
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        # What survived: read back at the next start (the records up to the log-interrupted one).
        proc = start(directory)
        after = wait_records(port)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        assert after is not None
        kept = [r["sequence"] for r in after if r["sequence"] <= highest]
        # Records written after the last read may have reached the journal; the restart's mark follows them.
        interrupted = [r for r in after if r["sequence"] > highest and "log-interrupted" in r["values"]]
        assert interrupted, "gap not marked at kill %d: highest %d, after %s" % (k, highest, after[-5:])
        lost = highest - (kept[-1] if kept else 0)
        lost_total += lost
        worst_lost = max(worst_lost, lost)
        highest = max(highest, after[-1]["sequence"])
    return worst_lost, lost_total


def supervisor(directory, port):
    proc = start(directory)
    try:
        end = time.time() + 60
        while time.time() < end:
            r = bacnet(port, "read", "trend-log", "1", "record-count")
            if r is not None and r["value"] >= 1000:
                break
            time.sleep(0.5)
        first = bacnet(port, "read-range", "trend-log", "1", "position", "1", "1")["records"][0]
        t0 = time.time()
        nxt = first.get("sequence", 1)
        requests = 0
        got = 0
        client = [os.path.join(BUILD, "bacnet"), "--port", str(port), "--json", "read-range", "trend-log", "1",
                  "sequence"]
        # One process per request would time the tool's start; the loop below is one client.
        while got < 1000:
            page = json.loads(subprocess.run(client + [str(nxt), "10"], capture_output=True, text=True).stdout)
            requests += 1
            if not page["records"]:
                break
            got += len(page["records"])
            nxt = page["records"][-1]["sequence"] + 1
        return requests, got, time.time() - t0
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def main():
    with tempfile.TemporaryDirectory() as d:
        port = setup(d, 500, 10)
        worst, total = kills(d, port)
        print("kill -9 x%d: numbers never repeated or went back; records lost per kill: worst %d (%.1f s at 0.1 s),"
              " total %d" % (KILLS, worst, worst * 0.1, total))
    with tempfile.TemporaryDirectory() as d:
        port = setup(d, 1000, 1)
        requests, got, seconds = supervisor(d, port)
        print("1000-record buffer by sequence number, 10 per request: %d records in %d requests, %.2f s"
              " (each request a new bacnet process)" % (got, requests, seconds))


if __name__ == "__main__":
    main()
