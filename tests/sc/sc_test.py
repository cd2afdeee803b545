#!/usr/bin/env python3
"""Secure Connect link against the independent test peer, on loopback.

    sc_test.py SC_NODE_BINARY CASE

Each case runs the sc_node test program (the link modules) and peers from
bsc_peer.py, captures the loopback traffic with tshark and decodes every
frame with the TLS key logs of both sides: no frame may be malformed, except
the ones a case sends wrong on purpose (a text frame, an unknown function).
Certificates are made for each run; nothing secret is kept with the sources.
Waits poll with deadlines.
"""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bsc_peer as P  # noqa: E402

NPDU = bytes.fromhex("01001008")   # a Who-Is, local
SC_NODE = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


async def until(pred, timeout, what):
    """Polls pred (a function, may be async) until true or the deadline."""
    end = time.monotonic() + timeout
    while True:
        r = pred()
        if asyncio.iscoroutine(r):
            r = await r
        if r:
            return r
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        await asyncio.sleep(0.02)


class ScNode:
    """One sc_node process in its own folder."""

    def __init__(self, run, name, sc_conf, echo=False):
        self.run, self.name = run, name
        self.dir = os.path.join(run.dir, name)
        os.makedirs(self.dir)
        sc = {"network_number": 30, "identity_file": "identity", "heartbeat_timeout": 300,
              "minimum_reconnect_time": 2, "maximum_reconnect_time": 4, "connect_wait_timeout": 5,
              "disconnect_wait_timeout": 3, "ca_certificates": run.cas["ca"]}
        sc.update(sc_conf)
        with open(os.path.join(self.dir, "configuration.json"), "w") as f:
            json.dump({"il_conf": {"il_interval": 1000}, "bacnet_conf": {"sc_conf": sc}}, f)
        self.echo = echo
        self.lines = []
        self.proc = None

    async def start(self):
        env = dict(os.environ, SSLKEYLOGFILE=self.run.keylog(self.name))
        args = [SC_NODE, "configuration.json"] + (["--echo"] if self.echo else [])
        self.proc = await asyncio.create_subprocess_exec(*args, cwd=self.dir, env=env, stdin=subprocess.PIPE,
                                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = asyncio.ensure_future(self._read())
        self.run.cleanups.append(self.kill)
        self.run.nodes.append(self)

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            self.lines.append(line.decode(errors="replace").rstrip())

    def status(self):
        for line in reversed(self.lines):
            if line.startswith("status "):
                return dict(kv.split("=") for kv in line.split()[1:])
        return {}

    async def wait_status(self, what, timeout=10, **want):
        return await until(lambda: all(self.status().get(k) == str(v) for k, v in want.items()), timeout,
                           f"{self.name} {what} ({want}); last: {self.status()}")

    def received(self):
        return [line.split()[1:] for line in self.lines if line.startswith("rx ")]

    async def send(self, vmac, npdu):
        self.proc.stdin.write(f"send {vmac.hex() if vmac else '*'} {npdu.hex()}\n".encode())
        await self.proc.stdin.drain()

    async def stop(self, timeout=15):
        self.proc.stdin.write(b"quit\n")
        await self.proc.stdin.drain()
        rc = await asyncio.wait_for(self.proc.wait(), timeout)
        await asyncio.wait_for(self.reader, 5)
        check(rc == 0, f"{self.name} exit status {rc}")
        check("stopped" in self.lines, f"{self.name} did not stop in order")

    async def kill(self):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()

    def log(self):
        try:
            with open(os.path.join(self.dir, "sc_node.log")) as f:
                return f.read()
        except OSError:
            return ""

    def vmac(self):
        return bytes.fromhex(self.status()["vmac"])


class PeerHubProcess:
    """bsc_peer.py as a hub of its own (so that a test can kill it)."""

    def __init__(self, run, name, port, cert="hub", extra=()):
        self.run, self.name, self.port, self.cert, self.extra = run, name, port, cert, extra
        self.events = []

    async def start(self):
        pem, key = self.run.certs[self.cert]
        self.proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", os.path.join(HERE, "bsc_peer.py"), "hub", str(self.port), pem, key,
            self.run.cas["ca"], self.run.keylog(self.name), *self.extra, stdout=subprocess.PIPE)
        self.reader = asyncio.ensure_future(self._read())
        self.run.cleanups.append(self.kill)
        await until(lambda: any(e["ev"] == "listening" for e in self.events), 10, self.name + " listening")

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            self.events.append(json.loads(line))

    def rx(self, function):
        return [e for e in self.events if e["ev"] == "rx" and e["function"] == function]

    async def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


class Run:
    """Folder, certificates, key logs, capture and clean-up of one case."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sc_test_")
        self.certs, self.cas = P.make_pki(os.path.join(self.dir, "pki"))
        self.ports = []
        self.cleanups = []
        self.nodes = []         # sc_node processes, their output shown when a case fails
        self.expect_text = []   # lines tshark's full decode must hold
        self.capture = None

    def keylog(self, name):
        return os.path.join(self.dir, f"keys_{name}.log")

    def port(self):
        p = free_port()
        self.ports.append(p)
        return p

    def ctx(self, cert, server=False, tls12_only=False, name=None):
        pem, key = self.certs[cert]
        return P.tls_context(server, pem, key, self.cas["ca"], self.keylog(name or cert), tls12_only)

    async def start_capture(self):
        # The capture comes through a pipe: a probe datagram seen in it proves
        # that tshark captures (at the start) and that everything sent before
        # it is in (at the end).
        self.probe_port = free_port()
        flt = " or ".join(f"tcp port {p}" for p in self.ports) + f" or udp port {self.probe_port}"
        self.pcap = os.path.join(self.dir, "sc.pcap")
        self.capture = await asyncio.create_subprocess_exec(
            "tshark", "-n", "-q", "-i", "lo", "-f", flt, "-F", "pcap", "-w", "-",
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.captured = bytearray()

        async def read():
            while True:
                chunk = await self.capture.stdout.read(65536)
                if not chunk:
                    return
                self.captured.extend(chunk)

        self.capture_reader = asyncio.ensure_future(read())
        await self.probe(b"sc-capture-start")

    async def probe(self, mark):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            async def seen():
                s.sendto(mark, ("127.0.0.1", self.probe_port))
                await asyncio.sleep(0.05)
                return mark in self.captured
            await until(seen, 20, "the capture to see its probe")

    async def stop_capture(self):
        await self.probe(b"sc-capture-end")
        self.capture.send_signal(signal.SIGINT)
        await asyncio.wait_for(self.capture.wait(), 20)
        await self.capture_reader
        with open(self.pcap, "wb") as f:
            f.write(self.captured)

    def decode(self):
        keys = os.path.join(self.dir, "keys.log")
        with open(keys, "w") as out:
            for f in sorted(os.listdir(self.dir)):
                if f.startswith("keys_"):
                    with open(os.path.join(self.dir, f)) as k:
                        out.write(k.read())
        args = ["tshark", "-n", "-r", self.pcap, "-o", "tls.keylog_file:" + keys]
        for p in self.ports:
            args += ["-d", f"tcp.port=={p},tls"]

        def fields(flt, *names):
            cmd = args + ["-Y", flt, "-T", "fields"] + [x for n in names for x in ("-e", n)]
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
            return [line.split("\t") for line in out.splitlines() if line.strip()]

        # Frames sent wrong on purpose: text frames and an unknown function.
        bad = fields("(_ws.malformed || _ws.expert.severity >= error) && !(websocket.opcode == 1)"
                     " && !(bscvlc.function > 0x0c)", "frame.number", "_ws.expert.message")
        functions = [row[0] for row in fields("bscvlc", "bscvlc.function")]
        text = subprocess.run(args + ["-V"], capture_output=True, text=True, timeout=120).stdout
        missing = [t for t in self.expect_text if t not in text]
        return bad, functions, missing

    async def close(self):
        # Bounded, each of them: a peer stuck in its close must not hold up the
        # rest of the clean-up (nor ctest, which would only kill us at its time-out).
        for fn in reversed(self.cleanups):
            try:
                await asyncio.wait_for(fn(), 20)
            except Exception:
                pass
        for n in self.nodes:
            if n.proc and n.proc.returncode is None:
                n.proc.kill()
        if self.capture and self.capture.returncode is None:
            self.capture.kill()
            try:
                await asyncio.wait_for(self.capture.wait(), 10)
            except asyncio.TimeoutError:
                pass


# --- Cases --------------------------------------------------------------------------


async def case_connect_heartbeat_disconnect(run):
    port = run.port()
    hub = P.Hub()
    await hub.start(port, run.ctx("hub", server=True, name="pyhub"))
    run.cleanups.append(hub.stop)
    node = ScNode(run, "node", {"primary_hub_uri": f"wss://127.0.0.1:{port}", "heartbeat_timeout": 1,
                                "certificate": run.certs["node1"][0], "private_key": run.certs["node1"][1]})
    await run.start_capture()
    await node.start()
    await node.wait_status("connected to the primary hub", hub=1)
    connects = [e for e in hub.events if e["ev"] == "rx" and e["function"] == P.CONNECT_REQUEST]
    check(len(connects) == 1, "one Connect-Request")
    # Heartbeats while idle, every heartbeat time.
    await until(lambda: len([e for e in hub.events if e.get("function") == P.HEARTBEAT_REQUEST]) >= 2, 6,
                "two Heartbeat-Requests")
    await node.send(None, NPDU)
    await until(lambda: any(e.get("function") == P.ENCAPSULATED_NPDU for e in hub.events), 5, "a broadcast NPDU")
    await node.stop()
    check(any(e.get("function") == P.DISCONNECT_REQUEST for e in hub.events), "Disconnect-Request on stop")
    await until(lambda: any(e["ev"] == "closed" and e["code"] == 1000 for e in hub.events), 5,
                "WebSocket closed with 1000")
    return {P.CONNECT_REQUEST, P.CONNECT_ACCEPT, P.HEARTBEAT_REQUEST, P.HEARTBEAT_ACK, P.DISCONNECT_REQUEST,
            P.DISCONNECT_ACK, P.ENCAPSULATED_NPDU}


async def our_hub(run, port, **extra):
    conf = {"hub_function": {"enable": True, "bind": f"127.0.0.1:{port}"},
            "certificate": run.certs["hub"][0], "private_key": run.certs["hub"][1]}
    conf.update(extra)
    hub = ScNode(run, "hub", conf, echo=True)
    await hub.start()
    await hub.wait_status("own node on its hub", hub=1)
    return hub


async def case_hub_forwarding(run):
    port = run.port()
    await run.start_capture()
    hub = await our_hub(run, port)
    uri = f"wss://127.0.0.1:{port}"
    a = P.Node(bytes.fromhex("120000000001"), b"\xa1" * 16)
    b = P.Node(bytes.fromhex("120000000002"), b"\xb2" * 16)
    for n, cert in ((a, "peer"), (b, "peer2")):
        m = await n.connect(uri, run.ctx(cert))
        check(m["function"] == P.CONNECT_ACCEPT and m["vmac"] == hub.vmac(), "Connect-Accept with the hub's VMAC")
        run.cleanups.append(n.close)
    await hub.wait_status("two nodes", nodes=2)
    # Unicast A -> B: B sees A as origin and no destination.
    await a.send(P.encode(P.ENCAPSULATED_NPDU, 10, NPDU, dest=b.vmac))
    m = await b.recv_function(P.ENCAPSULATED_NPDU)
    check(m["orig"] == a.vmac and m["dest"] is None and m["payload"] == NPDU, f"unicast forwarded: {m}")
    # A burst several times the hub's receive buffer, sent without waiting: the
    # hub reads TLS ahead, so records wait in TLS that poll does not see; every
    # one is forwarded, in order.
    # (Each an Unconfirmed-Private-Transfer carrying 1,400 octets.)
    burst = [bytes.fromhex("01001004090719012e65fe0578") + bytes([i]) * 1400 + b"\x2f" for i in range(16)]
    for i, npdu in enumerate(burst):
        await a.send(P.encode(P.ENCAPSULATED_NPDU, 100 + i, npdu, dest=b.vmac))
    for i, npdu in enumerate(burst):
        m = await b.recv_function(P.ENCAPSULATED_NPDU)
        check(m["orig"] == a.vmac and m["payload"] == npdu, f"burst message {i} forwarded in order")
    # Broadcast from A: B gets it with the broadcast destination, our node gets it and echoes it to A.
    await a.send(P.encode(P.ENCAPSULATED_NPDU, 11, NPDU, dest=P.BROADCAST))
    m = await b.recv_function(P.ENCAPSULATED_NPDU)
    check(m["orig"] == a.vmac and m["dest"] == P.BROADCAST, f"broadcast forwarded: {m}")
    m = await a.recv_function(P.ENCAPSULATED_NPDU)
    check(m["orig"] == hub.vmac() and m["payload"] == NPDU, f"echo from the hub's own node: {m}")
    check([a.vmac.hex(), NPDU.hex()] in hub.received(), "our node received the broadcast")
    # Broadcast from our own node reaches both.
    await hub.send(None, NPDU)
    for n in (a, b):
        m = await n.recv_function(P.ENCAPSULATED_NPDU)
        check(m["orig"] == hub.vmac() and m["dest"] == P.BROADCAST, f"our broadcast: {m}")
    # Heartbeat and orderly disconnect of a node.
    await b.send(P.encode(P.HEARTBEAT_REQUEST, 12))
    check((await b.recv_function(P.HEARTBEAT_ACK))["id"] == 12, "Heartbeat-ACK")
    await b.send(P.encode(P.DISCONNECT_REQUEST, 13))
    check((await b.recv_function(P.DISCONNECT_ACK))["id"] == 13, "Disconnect-ACK")
    await b.close()
    await hub.wait_status("one node left", nodes=1)
    # A node that comes after one left takes its place (the connection slot
    # and, most likely, the socket number the hub waits on): it is served.
    c = P.Node(bytes.fromhex("120000000003"), b"\xc3" * 16)
    m = await c.connect(uri, run.ctx("peer2"))
    check(m["function"] == P.CONNECT_ACCEPT, "Connect-Accept for a node that came after one left")
    run.cleanups.append(c.close)
    await a.send(P.encode(P.ENCAPSULATED_NPDU, 14, NPDU, dest=c.vmac))
    m = await c.recv_function(P.ENCAPSULATED_NPDU)
    check(m["orig"] == a.vmac and m["payload"] == NPDU, f"unicast to the node that came after: {m}")
    await hub.stop()
    return {P.ENCAPSULATED_NPDU, P.HEARTBEAT_ACK, P.DISCONNECT_ACK, P.DISCONNECT_REQUEST}


async def case_duplicate_vmac_at_our_hub(run):
    port = run.port()
    await run.start_capture()
    hub = await our_hub(run, port)
    uri = f"wss://127.0.0.1:{port}"
    vmac = bytes.fromhex("320000000009")
    a = P.Node(vmac, b"\xa1" * 16)
    check((await a.connect(uri, run.ctx("peer")))["function"] == P.CONNECT_ACCEPT, "first node accepted")
    run.cleanups.append(a.close)
    # Another device with the same VMAC, and a node asking for the hub's own VMAC.
    for cert, v, uuid in (("peer2", vmac, b"\xc3" * 16), ("peer3", hub.vmac(), b"\xd4" * 16)):
        c = P.Node(v, uuid)
        m = await c.connect(uri, run.ctx(cert))
        check(m["function"] == P.RESULT and m["code"] == 1 and m["error_code"] == P.NODE_DUPLICATE_VMAC
              and m["for"] == P.CONNECT_REQUEST, f"NAK duplicate VMAC: {m}")
        await until(lambda: c.ws.closed, 5, "hub closes the refused connection")
        check(c.ws.close_code == 1000, f"close code {c.ws.close_code}")
    run.expect_text.append("Error Code: node-duplicate-vmac (151)")
    # The same device again (same UUID) replaces its stale connection.
    again = P.Node(vmac, b"\xa1" * 16)
    check((await again.connect(uri, run.ctx("peer")))["function"] == P.CONNECT_ACCEPT, "same UUID accepted")
    run.cleanups.append(again.close)
    await hub.wait_status("one node", nodes=1)
    await hub.stop()
    return {P.CONNECT_REQUEST, P.CONNECT_ACCEPT, P.RESULT}


async def case_duplicate_vmac_from_hub(run):
    port = run.port()
    await run.start_capture()
    hub = PeerHubProcess(run, "pyhub", port, extra=("--nak-first-connect",))
    await hub.start()
    node = ScNode(run, "node", {"primary_hub_uri": f"wss://127.0.0.1:{port}",
                                "certificate": run.certs["node1"][0], "private_key": run.certs["node1"][1]})
    await node.start()
    await node.wait_status("connected after a new VMAC", hub=1)
    second = node.status()["vmac"]
    connects = hub.rx(P.CONNECT_REQUEST)
    check(len(connects) == 2, f"two Connect-Requests, got {len(connects)}")
    first = connects[0]["payload"][:12]
    check(first != second and connects[1]["payload"][:12] == second, "second request with a new VMAC")
    with open(os.path.join(node.dir, "identity")) as f:
        check("vmac=" + second in f.read(), "new VMAC saved")
    check("in use on the hub" in node.log(), "duplicate logged")
    await node.stop()
    return {P.CONNECT_REQUEST, P.CONNECT_ACCEPT, P.RESULT}


async def case_failover(run):
    p1, p2 = run.port(), run.port()
    await run.start_capture()
    primary = PeerHubProcess(run, "primary", p1)
    failover = PeerHubProcess(run, "failover", p2)
    await primary.start()
    await failover.start()
    reconnect = 2
    node = ScNode(run, "node", {"primary_hub_uri": f"wss://127.0.0.1:{p1}",
                                "failover_hub_uri": f"wss://127.0.0.1:{p2}",
                                "minimum_reconnect_time": reconnect, "maximum_reconnect_time": 4,
                                "certificate": run.certs["node1"][0], "private_key": run.certs["node1"][1]})
    await node.start()
    await node.wait_status("on the primary", hub=1)
    await node.send(None, NPDU)
    await until(lambda: primary.rx(P.ENCAPSULATED_NPDU), 5, "traffic on the primary")

    # The primary dies: traffic reaches the failover within the reconnect time + 1 s.
    killed = time.monotonic()
    await primary.kill()

    async def sent_on_failover():
        await node.send(None, NPDU)
        return failover.rx(P.ENCAPSULATED_NPDU)

    await until(sent_on_failover, reconnect + 1, "traffic on the failover within the reconnect time + 1 s")
    took = time.monotonic() - killed
    await node.wait_status("on the failover", hub=2)

    # The primary returns: the node goes back and leaves the failover in order.
    primary = PeerHubProcess(run, "primary2", p1)
    await primary.start()
    await node.wait_status("back on the primary", timeout=3 * reconnect + 2, hub=1)
    await until(lambda: failover.rx(P.DISCONNECT_REQUEST), 5, "Disconnect-Request to the failover")
    await until(lambda: any(e["ev"] == "closed" and e["code"] == 1000 for e in failover.events), 5,
                "failover connection closed with 1000")
    count = len(primary.rx(P.ENCAPSULATED_NPDU))
    await node.send(None, NPDU)
    await until(lambda: len(primary.rx(P.ENCAPSULATED_NPDU)) > count, 5, "traffic on the primary again")
    await node.stop()
    print(f"failover: traffic on the failover {took:.2f} s after the primary died")
    return {P.CONNECT_REQUEST, P.CONNECT_ACCEPT, P.ENCAPSULATED_NPDU, P.DISCONNECT_REQUEST, P.DISCONNECT_ACK}


async def case_refused_tls(run):
    port, pyhub_port = run.port(), run.port()
    await run.start_capture()
    hub = await our_hub(run, port)
    uri = f"wss://127.0.0.1:{port}"
    cases = (("expired", False, "CERTIFICATE_EXPIRED", "certificate has expired"),
             ("not_yet_valid", False, "BAD_CERTIFICATE", "certificate is not yet valid"),
             ("foreign", False, "UNKNOWN_CA", "unable to get local issuer certificate"),
             ("peer", True, "PROTOCOL_VERSION", None))
    for cert, tls12, alert, logged in cases:
        n = P.Node(bytes.fromhex("420000000001"), b"\xe5" * 16)
        try:
            m = await n.connect(uri, run.ctx(cert, tls12_only=tls12, name=cert + ("12" if tls12 else "")))
            raise Failure(f"{cert}: accepted ({m})")
        except Failure:
            raise
        except Exception as e:
            chain, cause = [], e
            while cause is not None:   # websockets wraps the TLS alert
                chain.append(repr(cause))
                cause = cause.__cause__ or cause.__context__
            text = " ".join(chain)
            check(alert in text.upper().replace(" ", "_"), f"{cert}: refused with {alert}, got {text}")
        if logged:
            await until(lambda: logged in hub.log(), 5, f"'{logged}' in the log")
    check(hub.status().get("nodes") == "0", "no node connected")
    # Our node refuses a hub whose certificate has expired.
    pyhub = P.Hub()
    await pyhub.start(pyhub_port, run.ctx("expired", server=True, name="pyhub"))
    run.cleanups.append(pyhub.stop)
    node = ScNode(run, "node", {"primary_hub_uri": f"wss://127.0.0.1:{pyhub_port}",
                                "certificate": run.certs["node1"][0], "private_key": run.certs["node1"][1]})
    await node.start()
    await until(lambda: "certificate has expired" in node.log(), 10, "node logs the hub's expired certificate")
    await node.wait_status("not connected", hub=0)
    check(not any(e.get("function") == P.CONNECT_REQUEST for e in pyhub.events), "no Connect-Request")
    await node.stop()
    await hub.stop()
    return set()


async def hello_and_go(port, ctx):
    """Sends a TLS ClientHello on a plain socket and closes it at once."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    _, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(outgoing.read())
    await writer.drain()
    writer.close()
    await writer.wait_closed()


async def case_refused_frames(run):
    port = run.port()
    await run.start_capture()
    hub = await our_hub(run, port)
    uri = f"wss://127.0.0.1:{port}"
    a = P.Node(bytes.fromhex("520000000001"), b"\xf6" * 16)
    check((await a.connect(uri, run.ctx("peer")))["function"] == P.CONNECT_ACCEPT, "accepted")
    run.cleanups.append(a.close)
    # A must-understand option our node does not know: NAK header-not-understood naming it.
    opt = P.option(5, must_understand=True, data=b"\x01")
    await a.send(P.encode(P.ENCAPSULATED_NPDU, 20, NPDU, dest=hub.vmac(), dest_options=[opt]))
    m = await a.recv_function(P.RESULT)
    check(m["code"] == 1 and m["error_code"] == P.HEADER_NOT_UNDERSTOOD and m["marker"] == 0x65 and m["id"] == 20
          and m["orig"] == hub.vmac(), f"NAK header not understood: {m}")
    check(not hub.received(), "the NPDU was not handed up")
    # The same option without must-understand is ignored and the NPDU delivered.
    await a.send(P.encode(P.ENCAPSULATED_NPDU, 21, NPDU, dest=hub.vmac(), dest_options=[P.option(5, data=b"\x01")]))
    await until(lambda: hub.received(), 5, "NPDU with an optional option delivered")
    # An unknown function to the hub: NAK bvlc-function-unknown.
    await a.send(bytes([0x0D, 0x00, 0x00, 0x16]))
    m = await a.recv_function(P.RESULT)
    check(m["error_code"] == 143 and m["id"] == 0x16, f"NAK function unknown: {m}")
    # Wireshark names the codes the NAKs carry as the standard does.
    run.expect_text += ["Error Code: header-not-understood (146)", "Error Code: bvlc-function-unknown (143)"]
    # A text frame: closed with 1003.
    await a.ws.send("not binary")
    await until(lambda: a.ws.closed, 5, "closed after a text frame")
    check(a.ws.close_code == 1003, f"close code {a.ws.close_code}")
    await hub.wait_status("node gone", nodes=0)
    # A peer that sends its TLS hello and goes: the hub's answer meets a
    # reset socket, which must fail that connection, not end the process.
    for _ in range(3):
        try:
            await hello_and_go(port, run.ctx("peer"))
        except OSError as e:
            raise Failure(f"hub gone after a peer left mid-handshake: {e}")
    await asyncio.sleep(0.5)
    check(hub.proc.returncode is None, f"hub alive after peers that left mid-handshake (exit {hub.proc.returncode})")
    await hub.stop()
    return {P.RESULT}


async def case_direct_connection(run):
    hub_port, dc1, dc2 = run.port(), run.port(), run.port()
    await run.start_capture()
    hub = await our_hub(run, hub_port, direct_connect={"enable": True, "bind": f"127.0.0.1:{dc1}",
                                                       "uris": [f"wss://127.0.0.1:{dc1}"]})
    node = ScNode(run, "node", {"primary_hub_uri": f"wss://127.0.0.1:{hub_port}",
                                "direct_connect": {"enable": True, "bind": f"127.0.0.1:{dc2}",
                                                   "uris": [f"wss://127.0.0.1:{dc2}"]},
                                "certificate": run.certs["node1"][0], "private_key": run.certs["node1"][1]})
    await node.start()
    await node.wait_status("on the hub", hub=1)
    target = hub.vmac()
    await node.send(target, NPDU)   # through the hub; asks for the hub node's direct-connect URIs
    await node.wait_status("direct connection up", direct=1)
    await hub.wait_status("direct connection up", direct=1)
    for _ in range(3):
        await node.send(target, NPDU)
    await until(lambda: len(node.received()) >= 4, 5, "echoes of all four NPDUs")
    await node.stop()
    await hub.wait_status("direct connection closed", direct=0)
    await hub.stop()
    return {P.ADDRESS_RESOLUTION, P.ADDRESS_RESOLUTION_ACK, P.CONNECT_REQUEST, P.CONNECT_ACCEPT,
            P.ENCAPSULATED_NPDU}


async def case_direct_race(run):
    """Each side makes a direct connection to the other at the same moment:
    our node keeps the one the lower VMAC made and leaves the other in order
    (Disconnect-Request, its ACK, close 1000), whichever came up first. A
    direct connection whose Connect-Accept never comes times out; the unicast
    goes through the hub meanwhile and the next one tries again."""
    hub_port, our_dc, their_dc = run.port(), run.port(), run.port()
    await run.start_capture()
    hub = await our_hub(run, hub_port, connect_wait_timeout=2,
                        direct_connect={"enable": True, "bind": f"127.0.0.1:{our_dc}",
                                        "uris": [f"wss://127.0.0.1:{our_dc}"]})
    ours = hub.vmac()
    incoming = asyncio.Queue()   # (websocket, Connect-Request) our node made to the peer

    async def dc_handler(ws, path=None):
        m = decode_ws(await ws.recv())
        done = asyncio.get_running_loop().create_future()
        await incoming.put((ws, m, done))
        await done

    server = await P.websockets.serve(dc_handler, "127.0.0.1", their_dc, ssl=run.ctx("peer", server=True),
                                      subprotocols=[P.DC_PROTOCOL], ping_interval=None, close_timeout=5)

    async def stop_server():
        server.close()
        await server.wait_closed()
    run.cleanups.append(stop_server)

    async def resolve(node, n):
        """An NPDU to our node through the hub: its echo asks for our URIs."""
        await node.send(P.encode(P.ENCAPSULATED_NPDU, n, NPDU, dest=ours))
        m = await node.recv_function(P.ADDRESS_RESOLUTION)
        check(m["orig"] == ours, f"Address-Resolution from our node: {m}")
        await node.send(P.encode(P.ADDRESS_RESOLUTION_ACK, m["id"], f"wss://127.0.0.1:{their_dc}".encode(),
                                 dest=ours))

    async def leave(ws, was_up):
        """The side to go: closed with 1000, after a Disconnect-Request (answered) when it was up."""
        try:
            while was_up:
                m = decode_ws(await asyncio.wait_for(ws.recv(), 5))
                if m["function"] == P.DISCONNECT_REQUEST:
                    await ws.send(P.encode(P.DISCONNECT_ACK, m["id"]))
                    break
                check(m["function"] != P.CONNECT_ACCEPT, "no Connect-Accept on the side to go")
        except P.websockets.ConnectionClosed:
            raise Failure("closed without a Disconnect-Request")
        await until(lambda: ws.closed, 5, "the doubled connection closed")
        check(ws.close_code == 1000, f"close code {ws.close_code}")

    uuid = 0x40
    for first, pvmac in (("theirs", bytes.fromhex("000000000001")), ("ours", bytes.fromhex("000000000002")),
                         ("theirs", bytes.fromhex("fe0000000001")), ("ours", bytes.fromhex("fe0000000002"))):
        uuid += 1
        what = f"peer {'below' if pvmac < ours else 'above'} our VMAC, {first} up first"
        node = P.Node(pvmac, bytes([uuid]) * 16)
        check((await node.connect(f"wss://127.0.0.1:{hub_port}", run.ctx("peer")))["function"] == P.CONNECT_ACCEPT,
              "peer on the hub")
        await resolve(node, 1)
        made_by_us, req, done = await asyncio.wait_for(incoming.get(), 10)
        check(req["function"] == P.CONNECT_REQUEST and req["vmac"] == ours, f"{what}: our Connect-Request {req}")
        accept = P.encode(P.CONNECT_ACCEPT, req["id"], P.connect_payload(pvmac, node.uuid))
        if first == "ours":
            await made_by_us.send(accept)
            await hub.wait_status(what + ": our direct connection up", direct=1)
        made_by_them = P.Node(pvmac, node.uuid)
        m = await made_by_them.connect(f"wss://127.0.0.1:{our_dc}", run.ctx("peer"), P.DC_PROTOCOL)
        check(m["function"] == P.CONNECT_ACCEPT, f"{what}: our node accepts theirs: {m}")
        keep, drop = (made_by_them.ws, made_by_us) if pvmac < ours else (made_by_us, made_by_them.ws)
        # Theirs up while ours waits for its Connect-Accept: ours goes with a plain close if it loses.
        await leave(drop, was_up=first == "ours" or drop is made_by_them.ws)
        if first == "theirs" and keep is made_by_us:
            await made_by_us.send(accept)
        await hub.wait_status(what + ": one direct connection", direct=1)
        # The connection kept carries the traffic both ways.
        await keep.send(P.encode(P.ENCAPSULATED_NPDU, 7, NPDU))
        while True:
            m = decode_ws(await asyncio.wait_for(keep.recv(), 5))
            if m["function"] == P.ENCAPSULATED_NPDU:
                break
        check(m["payload"] == NPDU, f"{what}: echo on the connection kept")
        await keep.close()
        done.set_result(None)
        await node.close()
        await hub.wait_status(what + ": closed", direct=0, nodes=0)

    # A peer that never accepts: timed out, the echo goes through the hub, the next unicast tries again.
    node = P.Node(bytes.fromhex("000000000009"), b"\x49" * 16)
    check((await node.connect(f"wss://127.0.0.1:{hub_port}", run.ctx("peer")))["function"] == P.CONNECT_ACCEPT,
          "peer on the hub")
    run.cleanups.append(node.close)
    await resolve(node, 1)
    first_try = await asyncio.wait_for(incoming.get(), 10)
    check((await node.recv_function(P.ENCAPSULATED_NPDU))["orig"] == ours, "echo through the hub")
    await until(lambda: first_try[0].closed, 5, "the unanswered direct connection timed out")
    await until(lambda: "did not answer in time" in hub.log(), 5, "the time-out logged")
    await node.send(P.encode(P.ENCAPSULATED_NPDU, 2, NPDU, dest=ours))
    check((await node.recv_function(P.ENCAPSULATED_NPDU))["orig"] == ours, "next echo through the hub")
    second_try = await asyncio.wait_for(incoming.get(), 10)
    check(second_try[1]["function"] == P.CONNECT_REQUEST, "the next unicast tries the direct connection again")
    for _, _, done in (first_try, second_try):
        done.set_result(None)
    await hub.stop()
    return {P.ADDRESS_RESOLUTION, P.ADDRESS_RESOLUTION_ACK, P.CONNECT_REQUEST, P.CONNECT_ACCEPT,
            P.DISCONNECT_REQUEST, P.DISCONNECT_ACK, P.ENCAPSULATED_NPDU}


# --- The controller: the SC port routed to MS/TP ------------------------------------

MSTP_NET, SC_NET, STATION, CONTROLLER_MAC = 2000, 30, 5, 3


def reflected_crc(data, bits, poly):
    """The MS/TP header (8 bits, 0x81) and data (16 bits, 0x8408) CRCs, bitwise,
    stored as their ones' complement."""
    mask = (1 << bits) - 1
    crc = mask
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return ~crc & mask


def crc8(data):
    return reflected_crc(data, 8, 0x81)


def crc16(data):
    return reflected_crc(data, 16, 0x8408)


def mstp_frame(ftype, dest, src, data=b""):
    head = bytes([ftype, dest, src, len(data) >> 8, len(data) & 0xFF])
    out = b"\x55\xff" + head + bytes([crc8(head)])
    if data:
        crc = crc16(data)
        out += data + bytes([crc & 0xFF, crc >> 8])
    return out


class MstpSlave:
    """An MS/TP slave station on the far side of a pseudo-terminal: it answers a
    routed Read-Property (Data-Expecting-Reply) with a Complex-ACK to the
    requester's SNET/SADR. Every frame on the line is kept for tshark."""

    def __init__(self, mac):
        import tty
        self.mac = mac
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.buf = b""
        self.frames = []     # raw frames, both directions
        self.requests = []   # NPDUs of the requests to this station

    def start(self):
        asyncio.get_running_loop().add_reader(self.master, self._readable)

    def close(self):
        try:
            asyncio.get_running_loop().remove_reader(self.master)
        except Exception:
            pass
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def _readable(self):
        try:
            self.buf += os.read(self.master, 4096)
        except OSError:
            return
        while True:
            start = self.buf.find(b"\x55\xff")
            if start < 0 or len(self.buf) - start < 8:
                return
            self.buf = self.buf[start:]
            head = self.buf[2:7]
            if crc8(head) != self.buf[7]:
                self.buf = self.buf[1:]
                continue
            length = head[3] << 8 | head[4]
            total = 8 + (length + 2 if length else 0)
            if len(self.buf) < total:
                return
            frame, self.buf = self.buf[:total], self.buf[total:]
            self.frames.append(frame)
            if head[0] == 5 and head[1] == self.mac:
                self._answer(head[2], frame[8:8 + length])

    def _answer(self, to, npdu):
        self.requests.append(npdu)
        if len(npdu) < 12 or not npdu[1] & 0x08:
            return
        slen = npdu[4]
        invoke = npdu[5 + slen + 2]
        reply = bytes([0x01, 0x20, npdu[2], npdu[3], slen]) + npdu[5:5 + slen]
        reply += bytes([0xFF, 0x30, invoke, 0x0C, 0x0C, 0x02, 0x00, 0x00, self.mac, 0x19, 0x4D,
                        0x3E, 0x75, 0x02, 0x00, 0x41, 0x3F])
        frame = mstp_frame(6, to, self.mac, reply)
        self.frames.append(frame)
        os.write(self.master, frame)

    def pcap(self, path):
        """The line as a capture of MS/TP frames (link type 165)."""
        import struct
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 165))
            for i, fr in enumerate(self.frames):
                f.write(struct.pack("<IIII", i, 0, len(fr), len(fr)) + fr)


async def start_controller(run, sc_conf):
    """klx714 (beside sc_node) with the MS/TP line and the SC port; waits for its BACnet task."""
    binary = os.path.join(os.path.dirname(SC_NODE), "klx714")
    folder = os.path.join(run.dir, "controller")
    os.makedirs(folder)
    station = MstpSlave(STATION)
    station.start()
    run.cleanups.append(lambda: asyncio.sleep(0, station.close()))
    sc = {"network_number": SC_NET, "identity_file": "identity", "ca_certificates": run.cas["ca"],
          "certificate": run.certs["hub"][0], "private_key": run.certs["hub"][1]}
    sc.update(sc_conf)
    def other_port():   # none of the case's SC ports: the command port is TCP as well
        while True:
            p = free_port()
            if p not in run.ports:
                return p
    conf = {"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": "./log",
                        "bsp_conf": {"mstp_uart_name": station.path, "IPPort": other_port()}},
            "bacnet_conf": {"device_name": "SC router", "device_instance": 714,
                            "mstp_conf": {"mstp_bac_mac": CONTROLLER_MAC, "mstp_net": MSTP_NET,
                                          "mstp_max_masters": 7, "mstp_max_info_frames": 1,
                                          "mstp_uart_baud": 38400},
                            "bip_conf": {"iface_name": "lo", "bacnet_port": other_port(), "ip_net": 20,
                                         "nat_forward_enable": 0, "bbmd": []},
                            "extensions": {"network_port": True},
                            "sc_conf": sc}}
    with open(os.path.join(folder, "configuration.json"), "w") as f:
        json.dump(conf, f)
    env = dict(os.environ, KLX_SIMULATED_CLOCK="1", KLX_GPIO_ROOT=os.path.join(folder, "gpio"),
               SSLKEYLOGFILE=run.keylog("controller"))
    proc = await asyncio.create_subprocess_exec(binary, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = []

    async def read():
        while True:
            line = await proc.stdout.readline()
            if not line:
                return
            out.append(line.decode(errors="replace"))

    reader = asyncio.ensure_future(read())

    async def stop():
        if proc.returncode is None:
            proc.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(proc.wait(), 20)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()
        await reader
    run.cleanups.append(stop)
    await until(lambda: any("Task BACNET Inizializzato" in line for line in out), 30,
                "the controller's BACnet task")
    return station, proc, out, stop


async def case_routed_read_to_mstp(run):
    """A workstation on the SC network (the test peer, a node of the
    controller's own hub) reads an MS/TP station behind the controller:
    DNET = the MS/TP network on the way in, SNET = the SC network with the
    peer's VMAC on the line, and the Complex-ACK back over SC."""
    port = run.port()
    await run.start_capture()
    station, proc, out, stop = await start_controller(
        run, {"hub_function": {"enable": True, "bind": f"127.0.0.1:{port}"}})
    ws = P.Node(bytes.fromhex("620000000001"), b"\x62" * 16)

    async def joined():
        try:
            return (await ws.connect(f"wss://127.0.0.1:{port}", run.ctx("peer")))["function"] == P.CONNECT_ACCEPT
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
            return False
    await until(joined, 15, "the workstation on the controller's hub")
    run.cleanups.append(ws.close)
    accept_vmac = None
    # Read-Property object-name of device 5, to DNET 2000 / DADR 5.
    rp = bytes([0x01, 0x24, MSTP_NET >> 8, MSTP_NET & 0xFF, 0x01, STATION, 0xFF,
                0x00, 0x05, 0x21, 0x0C, 0x0C, 0x02, 0x00, 0x00, STATION, 0x19, 0x4D])
    # The controller's VMAC: whoever answers the broadcast Who-Is-Router.
    await ws.send(P.encode(P.ENCAPSULATED_NPDU, 1, bytes([0x01, 0x80, 0x00]), dest=P.BROADCAST))
    m = await ws.recv_function(P.ENCAPSULATED_NPDU, 10)
    accept_vmac = m["orig"]
    npdu, pos = m["payload"], 2
    if npdu[1] & 0x20:
        pos += 3 + npdu[pos + 2]
    if npdu[1] & 0x08:
        pos += 3 + npdu[pos + 2]
    pos += 1 if npdu[1] & 0x20 else 0
    nets = [int.from_bytes(npdu[i:i + 2], "big") for i in range(pos + 1, len(npdu) - 1, 2)]
    check(npdu[1] & 0x80 and npdu[pos] == 0x01 and MSTP_NET in nets and SC_NET not in nets,
          f"I-Am-Router-To-Network lists the MS/TP network, not the SC one: {npdu.hex()}")
    await ws.send(P.encode(P.ENCAPSULATED_NPDU, 2, rp, dest=accept_vmac))
    while True:
        m = await ws.recv_function(P.ENCAPSULATED_NPDU, 10)
        if len(m["payload"]) > 7 and m["payload"][6] == 0x30:
            break
    check(m["orig"] == accept_vmac, "the answer comes from the controller")
    check(m["payload"][:8] == bytes([0x01, 0x08, MSTP_NET >> 8, MSTP_NET & 0xFF, 0x01, STATION, 0x30, 0x21]),
          f"Complex-ACK with SNET {MSTP_NET} / SADR {STATION}: {m['payload'].hex()}")
    check(station.requests, "the station got the request")
    req = station.requests[0]
    check(req[:11] == bytes([0x01, 0x0C, SC_NET >> 8, SC_NET & 0xFF, 0x06]) + ws.vmac,
          f"on MS/TP: SNET {SC_NET} with the workstation's VMAC: {req.hex()}")
    # A burst of requests larger than the SC port's queues (63) in one TLS
    # record, so that one turn of the controller's link reads them all: every
    # one is answered (none dropped while its port thread serves them). Not
    # more: tshark dissects at most 500 layers of one frame, 3 per message.
    burst = 100

    def masked(payload):   # a client's binary frame, below 126 octets
        key = os.urandom(4)
        return bytes([0x82, 0x80 | len(payload)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    ws.ws.transport.write(b"".join(
        masked(P.encode(P.ENCAPSULATED_NPDU, 0x100 + invoke, bytes([0x01, 0x04, 0x00, 0x05, invoke, 0x0C, 0x0C,
                                                                    0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D]),
                        dest=accept_vmac)) for invoke in range(burst)))
    answered = set()
    while len(answered) < burst:
        try:
            m = await ws.recv_function(P.ENCAPSULATED_NPDU, 10)
        except asyncio.TimeoutError:
            break
        if m["orig"] == accept_vmac and m["payload"][2:3] == b"\x30" and m["payload"][4:5] == b"\x0c":
            answered.add(m["payload"][3])
    check(answered == set(range(burst)), f"every request of the burst answered: {burst - len(answered)} missing")
    # The controller's SC Network Port object (network_port on), read over SC.
    port_object = bytes([0x0C, 0x0E, 0x00, 0x00, 0x05])   # network-port 5
    for invoke, prop, value, name in ((0x40, bytes([0x1A, 0x01, 0xAB]), bytes([0x91, 11]), "network type"),
                                      (0x41, bytes([0x1C, 0x00, 0x40, 0x00, 0x0E]), bytes([0x91, 1]),
                                       "hub connector state: connected to the primary (its own hub)"),
                                      (0x42, bytes([0x1C, 0x00, 0x40, 0x00, 0x12]), bytes([0x11]),
                                       "hub function enable")):
        await ws.send(P.encode(P.ENCAPSULATED_NPDU, invoke, bytes([0x01, 0x04, 0x00, 0x05, invoke, 0x0C]) +
                               port_object + prop, dest=accept_vmac))
        while True:
            m = await ws.recv_function(P.ENCAPSULATED_NPDU, 10)
            if m["payload"][2:4] == bytes([0x30, invoke]) or m["payload"][2:4] == bytes([0x50, invoke]):
                break
        check(m["payload"].endswith(bytes([0x3E]) + value + bytes([0x3F])), f"{name}: {m['payload'].hex()}")
    run.expect_text += ["sc-hub-connector-state", "sc-hub-function-enable"]
    # All of the port in one Read-Property-Multiple: the connection-status
    # properties in the standard's encoding (tshark's decode finds no fault).
    rpm = bytes([0x01, 0x04, 0x00, 0x05, 0x43, 0x0E]) + port_object + bytes([0x1E, 0x09, 0x08, 0x1F])
    await ws.send(P.encode(P.ENCAPSULATED_NPDU, 0x43, rpm, dest=accept_vmac))
    while True:
        m = await ws.recv_function(P.ENCAPSULATED_NPDU, 10)
        if m["payload"][2:4] in (bytes([0x30, 0x43]), bytes([0x50, 0x43]), bytes([0x70, 0x43])):
            break
    check(m["payload"][2:5] == bytes([0x30, 0x43, 0x0E]), f"RPM ALL of the port answered: {m['payload'][:12].hex()}")
    for prop in (0x400014, 0x40000C, 0x400011, 0x400008, 0x40000B):   # the five status properties
        check(bytes([0x2B]) + prop.to_bytes(3, "big") in m["payload"], f"property {prop} in the RPM ALL answer")
    run.expect_text += ["sc-primary-hub-connection-status", "sc-failover-hub-connection-status",
                        "sc-hub-function-connection-status", "sc-direct-connect-connection-status",
                        "sc-failed-connection-request"]
    # The client tool as a node of the SC network: the controller by its VMAC,
    # the MS/TP station through it.
    tool = os.path.join(os.path.dirname(SC_NODE), "bacnet")
    pem, key = run.certs["peer2"]
    base = [tool, "--sc-hub", f"wss://127.0.0.1:{port}", "--cert", pem, "--key", key, "--ca", run.cas["ca"],
            "-H", accept_vmac.hex(), "-t", "5000"]
    env = dict(os.environ, SSLKEYLOGFILE=run.keylog("tool"))
    for extra, want in (([], "SC router"), (["-n", str(MSTP_NET), "-m", f"{STATION:02x}"], "A")):
        # A station starved on a loaded host misses its reply slot on the line
        # now and then: the tool does not retry, so the test does, as a user would.
        for _ in range(3):
            r = await asyncio.create_subprocess_exec(*base, *extra, "read", "device",
                                                     "714" if not extra else str(STATION), "object-name",
                                                     cwd=run.dir, env=env, stdout=subprocess.PIPE,
                                                     stderr=subprocess.PIPE)
            got, err = await asyncio.wait_for(r.communicate(), 30)
            if r.returncode == 0:
                break
        check(r.returncode == 0 and got.decode().strip() == want,
              f"bacnet --sc-hub read {extra}: {r.returncode} {got.decode()!r} {err.decode()!r}")
    r = await asyncio.create_subprocess_exec(tool, "--sc-hub", f"wss://127.0.0.1:{port}", "read", "device", "1",
                                             "object-name", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, err = await r.communicate()
    check(r.returncode != 0 and b"--cert" in err, f"--sc-hub without certificates refused: {err!r}")
    # The MS/TP line, decoded by tshark as well.
    pcap = os.path.join(run.dir, "mstp.pcap")
    station.pcap(pcap)
    bad = subprocess.run(["tshark", "-n", "-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= error",
                          "-T", "fields", "-e", "frame.number"], capture_output=True, text=True, timeout=60).stdout
    check(not bad.strip(), f"malformed MS/TP frames: {bad}")
    text = subprocess.run(["tshark", "-n", "-r", pcap, "-V"], capture_output=True, text=True, timeout=60).stdout
    for want in ("readProperty", "Source Network Address: 30", "Destination Network Address: 30"):
        check(want in text, f"'{want}' in tshark's decode of the MS/TP line")
    await stop()
    check(proc.returncode == 0, f"controller exit status {proc.returncode}: {''.join(out)[-2000:]}")
    run.expect_text += ["readProperty", "Destination Network Address: 2000", "Source Network Address: 2000"]
    return {P.ENCAPSULATED_NPDU, P.CONNECT_REQUEST, P.CONNECT_ACCEPT}


async def controller_vmac(folder):
    """The controller's VMAC from its identity file (written when its link starts)."""
    def read():
        try:
            with open(os.path.join(folder, "identity")) as f:
                return next((line[5:].strip() for line in f if line.startswith("vmac=")), None)
        except OSError:
            return None
    return await until(read, 10, "the controller's identity file")


async def run_tool(run, base, *args):
    r = await asyncio.create_subprocess_exec(*base, *args, cwd=run.dir, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE,
                                             env=dict(os.environ, SSLKEYLOGFILE=run.keylog("tool")))
    out, err = await asyncio.wait_for(r.communicate(), 30)
    return r.returncode, out.decode(), err.decode()


def openssl_out(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30)


async def case_certificate_files(run):
    """The SC port's certificates and the device's CSR as File objects, read
    back over SC with Atomic-Read-File and checked with OpenSSL; the private
    key is no File object, not even when the site keeps it in the
    certificate's own file."""
    port = run.port()
    pki = os.path.join(run.dir, "site")
    os.makedirs(pki)
    pem, key = run.certs["hub"]
    with open(pem) as f:
        cert_text = f.read()
    with open(key) as f:
        key_text = f.read()
    cas = []
    for name in ("ca", "ca2"):
        with open(run.cas[name]) as f:
            cas.append(f.read())
    # Certificate and key in one file, as some sites keep them; the CA file holds both CAs.
    paths = {n: os.path.join(pki, n) for n in ("op.pem", "op.key", "cas.pem")}
    for name, text in (("op.pem", cert_text + key_text), ("op.key", key_text), ("cas.pem", "".join(cas))):
        with open(paths[name], "w") as f:
            f.write(text)
    os.chmod(paths["op.key"], 0o600)
    await run.start_capture()
    _, _, _, stop = await start_controller(run, {"hub_function": {"enable": True, "bind": f"127.0.0.1:{port}"},
                                                 "certificate": paths["op.pem"], "private_key": paths["op.key"],
                                                 "ca_certificates": paths["cas.pem"]})
    vmac = await controller_vmac(os.path.join(run.dir, "controller"))
    peer_pem, peer_key = run.certs["peer2"]
    base = [os.path.join(os.path.dirname(SC_NODE), "bacnet"), "--sc-hub", f"wss://127.0.0.1:{port}", "--cert",
            peer_pem, "--key", peer_key, "--ca", run.cas["ca"], "-H", vmac, "-t", "5000"]
    # The port names its files; they are the only File objects of the device.
    for prop, want in (("operational-certificate-file", "201"), ("certificate-signing-request-file", "202"),
                       ("issuer-certificate-files", "203")):
        rc, out, err = await run_tool(run, base, "read", "network-port", "5", prop)
        check(rc == 0 and want in out, f"{prop}: {rc} {out!r} {err!r}")
    rc, out, err = await run_tool(run, base, "read", "network-port", "5", "issuer-certificate-files", "0")
    check(rc == 0 and out.strip() == "2", f"two issuer certificate files: {rc} {out!r} {err!r}")
    rc, out, err = await run_tool(run, base, "read", "device", "714", "object-list")
    files = sorted(int(x) for x in re.findall(r"file[ ,:(]+(\d+)", out))
    # The run mode's event log, then the SC port's files.
    check(rc == 0 and files == [4, 201, 202, 203, 204], f"File objects in the object-list: {files} {out!r} {err!r}")
    got = {}
    for instance in (201, 202, 203, 204):
        local = os.path.join(run.dir, f"file_{instance}")
        rc, out, err = await run_tool(run, base, "read-file", str(instance), local)
        check(rc == 0, f"read-file {instance}: {rc} {out!r} {err!r}")
        with open(local) as f:
            got[instance] = f.read()
        check("PRIVATE KEY" not in got[instance] and key_text.split("\n")[1] not in got[instance],
              f"file {instance} holds no key")
    check(got[201] == cert_text, "the operational certificate as issued")
    check([got[203], got[204]] == cas, "each CA certificate a file of its own")
    # The CSR the device made beside its key, for the key it holds.
    csr = os.path.join(pki, "op.csr")
    with open(csr) as f:
        check(f.read() == got[202], "CSR file beside the key served as it is")
    r = openssl_out("req", "-in", csr, "-noout", "-verify")
    check(r.returncode == 0 and "OK" in r.stdout + r.stderr, f"CSR signature: {r.stdout} {r.stderr}")
    req_key = openssl_out("req", "-in", csr, "-noout", "-pubkey").stdout
    cert_key = openssl_out("x509", "-in", os.path.join(run.dir, "file_201"), "-noout", "-pubkey").stdout
    check(req_key and req_key == cert_key, "CSR public key = operational certificate's")
    with open(os.path.join(run.dir, "controller", "identity")) as f:
        uuid = next(line[5:].strip() for line in f if line.startswith("uuid="))
    subject = openssl_out("req", "-in", csr, "-noout", "-subject").stdout
    check(uuid.lower() in subject.lower(), f"CSR named by the device UUID {uuid}: {subject}")
    r = openssl_out("verify", "-CAfile", os.path.join(run.dir, "file_203"), os.path.join(run.dir, "file_201"))
    check(r.returncode == 0, f"operational certificate chains to the served CA: {r.stdout} {r.stderr}")
    # No other instance answers, the files refuse writes.
    for instance in (200, 205, 211, 1000):
        rc, out, err = await run_tool(run, base, "read-file", str(instance), os.path.join(run.dir, "none"))
        check(rc != 0 and "unknown-object" in out + err, f"read-file {instance}: {rc} {out!r} {err!r}")
    rc, out, err = await run_tool(run, base, "write-file", "201", paths["op.key"])
    check(rc != 0, f"write-file to the certificate refused: {rc} {out!r} {err!r}")
    with open(paths["op.pem"]) as f:
        check(f.read() == cert_text + key_text, "certificate file untouched")
    await stop()
    run.expect_text += ["atomicReadFile", "operational-certificate-file"]
    return {P.ENCAPSULATED_NPDU, P.CONNECT_REQUEST, P.CONNECT_ACCEPT}


def bacnet_tags(data):
    """BACnet tagged data as a list of items: ("open"/"close", tag) or
    (tag or None for application data, application tag number, bytes)."""
    items, i = [], 0
    while i < len(data):
        b = data[i]
        i += 1
        number, context, lvt = b >> 4, b & 0x08, b & 0x07
        if number == 15:
            number, i = data[i], i + 1
        if context and lvt in (6, 7):
            items.append(("open" if lvt == 6 else "close", number))
            continue
        if not context and number == 1:   # application boolean: the value is in the header
            items.append((None, 1, bytes([lvt])))
            continue
        if lvt == 5:
            lvt, i = data[i], i + 1
            if lvt == 254:
                lvt, i = int.from_bytes(data[i:i + 2], "big"), i + 2
            elif lvt == 255:
                lvt, i = int.from_bytes(data[i:i + 4], "big"), i + 4
        items.append((number if context else None, None if context else number, data[i:i + lvt]))
        i += lvt
    return items


def sc_records(data):
    """A list of SC status records: each record a dict {context tag: value}
    of its top-level fields (bytes, or the items inside an opening tag); a
    record starts again where its first tag comes back."""
    records, depth, inner, first = [], 0, [], None
    for item in bacnet_tags(data):
        if depth:
            if item[0] == "open":
                depth += 1
            elif item[0] == "close":
                depth -= 1
            if depth:
                inner.append(item)
            else:
                records[-1][item[1]] = inner
            continue
        tag = item[1] if item[0] == "open" else item[0]
        if first is None:
            first = tag
        if tag == first:
            records.append({})
        if item[0] == "open":
            depth, inner = 1, []
        else:
            records[-1][tag] = item[2]
    return records


async def read_port_property(ws, vmac, prop, invoke):
    """Read-Property of the controller's SC Network Port (5) over SC: the property's value bytes."""
    rp = bytes([0x01, 0x04, 0x00, 0x05, invoke, 0x0C, 0x0C, 0x0E, 0x00, 0x00, 0x05, 0x1C]) + prop.to_bytes(4, "big")
    await ws.send(P.encode(P.ENCAPSULATED_NPDU, invoke, rp, dest=vmac))
    while True:
        m = await ws.recv_function(P.ENCAPSULATED_NPDU, 10)
        if m["payload"][2:4] in (bytes([0x30, invoke]), bytes([0x50, invoke])):
            break
    apdu = m["payload"][2:]
    check(apdu[0] == 0x30, f"property {prop:#x} read: {apdu.hex()}")
    start, end = apdu.index(0x3E, 3) + 1, len(apdu) - 1
    check(apdu[end] == 0x3F, f"property {prop:#x}: value closed: {apdu.hex()}")
    return apdu[start:end]


def error_of(record, tag):
    """(class, code) of a record's error field (two application enumerations)."""
    items = record.get(tag)
    if not items:
        return None
    return tuple(int.from_bytes(x[2], "big") for x in items)


async def case_status_records(run):
    """What the SC Network Port's connection-status properties hold, decoded
    here: the own node on its hub, a node of the hub function with its VMAC,
    UUID and address, a direct connection the controller made with the
    peer's URI, and refused requests with their error."""
    hub_port, dc1, dc2 = run.port(), run.port(), run.port()
    await run.start_capture()
    _, _, _, stop = await start_controller(run, {
        "hub_function": {"enable": True, "bind": f"127.0.0.1:{hub_port}"},
        "direct_connect": {"enable": True, "bind": f"127.0.0.1:{dc1}", "uris": [f"wss://127.0.0.1:{dc1}"]}})
    me = bytes.fromhex(await controller_vmac(os.path.join(run.dir, "controller")))
    uri = f"wss://127.0.0.1:{hub_port}"
    ws = P.Node(bytes.fromhex("720000000001"), bytes.fromhex("72" * 16))

    async def joined():
        try:
            return (await ws.connect(uri, run.ctx("peer")))["function"] == P.CONNECT_ACCEPT
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)
            return False
    await until(joined, 15, "the workstation on the controller's hub")
    run.cleanups.append(ws.close)
    # Refused: the same VMAC from another device, and a certificate of another CA.
    dup = P.Node(ws.vmac, bytes.fromhex("73" * 16))
    m = await dup.connect(uri, run.ctx("peer2"))
    check(m["function"] == P.RESULT and m["error_code"] == P.NODE_DUPLICATE_VMAC, f"duplicate refused: {m}")
    foreign = P.Node(bytes.fromhex("740000000001"), bytes.fromhex("74" * 16))
    try:
        await asyncio.wait_for(foreign.connect(uri, run.ctx("foreign")), 10)
        raise Failure("foreign certificate accepted")
    except Failure:
        raise
    except Exception:
        pass
    # A node that accepts direct connections: the controller's answer to its
    # broadcast request goes to it directly, over a connection the controller makes.
    node = ScNode(run, "node", {"primary_hub_uri": uri, "certificate": run.certs["node1"][0],
                                "private_key": run.certs["node1"][1],
                                "direct_connect": {"enable": True, "bind": f"127.0.0.1:{dc2}",
                                                   "uris": [f"wss://127.0.0.1:{dc2}"]}})
    await node.start()
    await node.wait_status("on the hub", hub=1)
    read_name = bytes([0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D])
    await node.send(None, read_name)
    await node.wait_status("direct connection from the controller", direct=1)
    with open(os.path.join(node.dir, "identity")) as f:
        node_uuid = bytes.fromhex(next(line[5:].strip() for line in f if line.startswith("uuid=")))
    node_vmac = node.vmac()

    invoke = iter(range(0x50, 0x80))

    async def records(prop):
        return sc_records(await read_port_property(ws, me, prop, next(invoke)))

    primary = (await records(0x400014))[0]   # sc-primary-hub-connection-status
    check(primary[0] == b"\x01", f"own node on its own hub: connected ({primary})")
    failover = (await records(0x40000C))[0]   # sc-failover-hub-connection-status
    check(failover[0] == b"\x00" and 3 not in failover, f"no failover: not connected, no error ({failover})")
    nodes = await records(0x400011)           # sc-hub-function-connection-status
    mine = [r for r in nodes if r.get(4) == ws.vmac]
    check(len(mine) == 1 and mine[0][0] == b"\x01" and mine[0][5] == ws.uuid and 6 not in mine[0],
          f"the workstation's record: connected, its VMAC and UUID, no error ({nodes})")
    host = mine[0][3]
    check(host[0] == ("open", 0) and (1, None, bytes([127, 0, 0, 1])) in host,
          f"the workstation's address 127.0.0.1: {host}")
    check(any(r.get(4) == node_vmac and r.get(5) == node_uuid and r[0] == b"\x01" for r in nodes),
          f"the SC node's record ({nodes})")
    direct = await records(0x400008)          # sc-direct-connect-connection-status
    dc = [r for r in direct if r.get(5) == node_vmac]
    check(len(dc) == 1 and dc[0][0] == f"\x00wss://127.0.0.1:{dc2}".encode() and dc[0][1] == b"\x01"
          and dc[0][6] == node_uuid and 7 not in dc[0],
          f"the direct connection: the peer's URI, connected, its VMAC and UUID ({direct})")
    failed = await records(0x40000B)          # sc-failed-connection-requests
    by_vmac = [r for r in failed if r.get(2) == ws.vmac]
    check(len(by_vmac) == 1 and by_vmac[0][3] == dup.uuid and error_of(by_vmac[0], 4) == (7, P.NODE_DUPLICATE_VMAC),
          f"the duplicate VMAC: its VMAC and UUID, error communication/node-duplicate-vmac ({failed})")
    tls = [r for r in failed if 2 not in r]
    check(len(tls) == 1 and error_of(tls[0], 4)[0] == 7 and error_of(tls[0], 4)[1] != 0 and tls[0].get(5, b"")[1:],
          f"the refused certificate: no VMAC, a communication error and its reason ({failed})")
    await node.stop()
    await stop()
    return {P.ENCAPSULATED_NPDU, P.CONNECT_REQUEST, P.CONNECT_ACCEPT, P.ADDRESS_RESOLUTION,
            P.ADDRESS_RESOLUTION_ACK, P.RESULT}


def decode_ws(data):
    check(isinstance(data, bytes), f"binary message expected, got {data!r}")
    return P.decode(data)


async def main(case):
    run = Run()
    ok = False
    try:
        expected = await asyncio.wait_for(globals()["case_" + case](run), 150)
        await run.stop_capture()
        bad, functions, missing = run.decode()
        check(not missing, f"not in tshark's decode: {missing}")
        seen = {int(f.split(",")[0], 16) for f in functions if f}
        check(functions or not expected, "tshark decoded no BVLC-SC frame")
        check(not bad, f"malformed frames: {bad}")
        check(expected <= seen, f"functions decoded {sorted(seen)}, expected {sorted(expected)}")
        print(f"{case}: {len(functions)} BVLC-SC frames decoded by tshark, 0 malformed")
        ok = True
    except Failure as e:
        print(f"FAIL {case}: {e}")
    finally:
        if not ok:
            for n in run.nodes:
                rc = n.proc.returncode if n.proc else None
                print(f"--- {n.name} (exit status {rc}), last output:")
                print("\n".join(n.lines[-40:]))
                print(f"--- {n.name} log:")
                print(n.log()[-4000:])
        await run.close()
        if ok:
            shutil.rmtree(run.dir, ignore_errors=True)
        else:
            print("kept for inspection:", run.dir)
    return ok


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    SC_NODE = os.path.abspath(sys.argv[1])
    if shutil.which("tshark") is None or os.geteuid() != 0:
        print("skipped: needs root and tshark for the loopback capture")
        sys.exit(77)
    good = asyncio.run(main(sys.argv[2]))
    print("1 passed, 0 failed" if good else "0 passed, 1 failed")
    sys.exit(0 if good else 1)
