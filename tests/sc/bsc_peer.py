#!/usr/bin/env python3
"""Independent BACnet/SC test peer: the BVLC-SC messages, a hub and a node on
TLS 1.3 WebSockets (python3-websockets, ssl), and the test certificates.

Run as a program it is a hub of its own (for tests that kill and restart it):
    bsc_peer.py hub PORT CERT KEY CA KEYLOG [--nak-first-connect]
It prints one JSON line per event: {"ev": "listening"}, {"ev": "rx", ...},
{"ev": "connected", "vmac": ...}, {"ev": "closed", "vmac": ..., "code": ...}.
"""

import asyncio
import json
import os
import ssl
import struct
import subprocess
import sys

import websockets

HUB_PROTOCOL = "hub.bsc.bacnet.org"
DC_PROTOCOL = "dc.bsc.bacnet.org"
BROADCAST = b"\xff" * 6

(RESULT, ENCAPSULATED_NPDU, ADDRESS_RESOLUTION, ADDRESS_RESOLUTION_ACK, ADVERTISEMENT,
 ADVERTISEMENT_SOLICITATION, CONNECT_REQUEST, CONNECT_ACCEPT, DISCONNECT_REQUEST, DISCONNECT_ACK,
 HEARTBEAT_REQUEST, HEARTBEAT_ACK, PROPRIETARY_MESSAGE) = range(13)

ERROR_CLASS_COMMUNICATION = 7
HEADER_NOT_UNDERSTOOD = 146
NODE_DUPLICATE_VMAC = 151


# --- BVLC-SC messages --------------------------------------------------------

def option(opt_type, must_understand=False, data=None):
    """One header option without the more flag (encode_options sets it)."""
    marker = opt_type & 0x1F
    if must_understand:
        marker |= 0x40
    if data is None:
        return bytes([marker])
    return bytes([marker | 0x20]) + struct.pack(">H", len(data)) + data


def encode_options(options):
    out = b""
    for i, opt in enumerate(options):
        marker = opt[0] | (0x80 if i + 1 < len(options) else 0)
        out += bytes([marker]) + opt[1:]
    return out


def encode(function, msg_id, payload=b"", orig=None, dest=None, dest_options=(), data_options=()):
    control = (0x08 if orig else 0) | (0x04 if dest else 0)
    control |= (0x02 if dest_options else 0) | (0x01 if data_options else 0)
    out = struct.pack(">BBH", function, control, msg_id)
    out += (orig or b"") + (dest or b"")
    out += encode_options(list(dest_options)) + encode_options(list(data_options))
    return out + payload


def connect_payload(vmac, uuid, max_bvlc=1600, max_npdu=1497):
    return vmac + uuid + struct.pack(">HH", max_bvlc, max_npdu)


def nak_payload(function, error_code, marker=0):
    return struct.pack(">BBBHH", function, 1, marker, ERROR_CLASS_COMMUNICATION, error_code)


def _options(data, pos):
    opts = []
    while True:
        marker = data[pos]
        pos += 1
        body = None
        if marker & 0x20:
            (n,) = struct.unpack_from(">H", data, pos)
            body = data[pos + 2:pos + 2 + n]
            pos += 2 + n
        opts.append((marker, body))
        if not marker & 0x80:
            return opts, pos


def decode(data):
    function, control, msg_id = struct.unpack_from(">BBH", data, 0)
    pos = 4
    m = {"function": function, "id": msg_id, "orig": None, "dest": None, "dest_options": [], "data_options": []}
    if control & 0x08:
        m["orig"] = data[pos:pos + 6]
        pos += 6
    if control & 0x04:
        m["dest"] = data[pos:pos + 6]
        pos += 6
    if control & 0x02:
        m["dest_options"], pos = _options(data, pos)
    if control & 0x01:
        m["data_options"], pos = _options(data, pos)
    m["payload"] = data[pos:]
    p = m["payload"]
    if function in (CONNECT_REQUEST, CONNECT_ACCEPT):
        m["vmac"], m["uuid"] = p[:6], p[6:22]
        m["max_bvlc"], m["max_npdu"] = struct.unpack_from(">HH", p, 22)
    if function == RESULT:
        m["for"], m["code"] = p[0], p[1]
        if m["code"] == 1:
            m["marker"] = p[2]
            m["error_class"], m["error_code"] = struct.unpack_from(">HH", p, 3)
    return m


# --- TLS ---------------------------------------------------------------------

def tls_context(server, cert, key, ca, keylog=None, tls12_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    version = ssl.TLSVersion.TLSv1_2 if tls12_only else ssl.TLSVersion.TLSv1_3
    ctx.minimum_version = version
    ctx.maximum_version = version
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    if not server:
        ctx.check_hostname = False
    if keylog:
        ctx.keylog_filename = keylog
    return ctx


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(folder):
    """Two CAs and their certificates, made now (never stored with the sources).
    Returns {name: (cert, key)} and {ca name: ca cert}."""
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    certs, cas = {}, {}
    for ca in ("ca", "ca2"):
        d = os.path.join(folder, ca)
        os.makedirs(os.path.join(d, "new"), exist_ok=True)
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write(f"""[ ca ]
default_ca = tca
[ tca ]
dir = {d}
database = {d}/index.txt
new_certs_dir = {d}/new
serial = {d}/serial
default_md = sha256
policy = pol
unique_subject = no
x509_extensions = ext
[ pol ]
commonName = supplied
[ ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth, clientAuth
""")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", f"/CN=SC test {ca}", cwd=d)
        cas[ca] = os.path.join(d, "ca.pem")

    def issue(name, ca="ca", start=None, end=None):
        d = os.path.join(folder, ca)
        key = os.path.join(folder, name + ".key")
        csr = os.path.join(folder, name + ".csr")
        pem = os.path.join(folder, name + ".pem")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", f"/CN={name}", cwd=folder)
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
        _openssl("ca", "-batch", "-notext", "-config", os.path.join(d, "ca.cnf"), "-cert", cas[ca],
                 "-keyfile", os.path.join(d, "ca.key"), "-in", csr, "-out", pem, *dates, cwd=folder)
        certs[name] = (pem, key)

    for name in ("hub", "node1", "node2", "peer", "peer2", "peer3"):
        issue(name)
    issue("foreign", ca="ca2")
    issue("expired", start="20200101000000Z", end="20210101000000Z")
    issue("not_yet_valid", start="20990101000000Z", end="20991231000000Z")
    return certs, cas


# --- Peers -------------------------------------------------------------------

class Node:
    """A node on a hub (or a direct connection) speaking BVLC-SC from this file."""

    def __init__(self, vmac, uuid):
        self.vmac, self.uuid = vmac, uuid
        self.ws = None
        self.next_id = 1

    async def open(self, uri, ctx, protocol=HUB_PROTOCOL):
        self.ws = await websockets.connect(uri, ssl=ctx, subprotocols=[protocol], ping_interval=None,
                                           open_timeout=10, close_timeout=5)
        return self.ws

    def new_id(self):
        self.next_id += 1
        return self.next_id

    async def send(self, data):
        await self.ws.send(data)

    async def recv(self, timeout=5.0):
        data = await asyncio.wait_for(self.ws.recv(), timeout)
        return decode(data)

    async def recv_function(self, function, timeout=5.0):
        """Next message of this function; others (heartbeats answered) are skipped."""
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while True:
            m = await self.recv(max(0.05, end - loop.time()))
            if m["function"] == function:
                return m
            if m["function"] == HEARTBEAT_REQUEST:
                await self.send(encode(HEARTBEAT_ACK, m["id"]))

    async def connect(self, uri, ctx, protocol=HUB_PROTOCOL):
        await self.open(uri, ctx, protocol)
        await self.send(encode(CONNECT_REQUEST, self.new_id(), connect_payload(self.vmac, self.uuid)))
        m = await self.recv()
        return m

    async def close(self):
        if self.ws:
            await self.ws.close()


class Hub:
    """A hub: accepts nodes, forwards by VMAC, answers heartbeats and disconnects.
    Every event goes to the events list and, when given, to report()."""

    def __init__(self, vmac=b"\x52\x00\x00\x00\x00\x01", uuid=b"\x11" * 16, report=None, nak_first_connect=False):
        self.vmac, self.uuid = vmac, uuid
        self.nodes = {}
        self.events = []
        self.report = report
        self.nak_first_connect = nak_first_connect
        self.server = None

    def event(self, **ev):
        self.events.append(ev)
        if self.report:
            self.report(ev)

    async def start(self, port, ctx):
        self.server = await websockets.serve(self.handler, "127.0.0.1", port, ssl=ctx, subprotocols=[HUB_PROTOCOL],
                                             ping_interval=None, close_timeout=5)

    async def stop(self):
        self.server.close()
        # Its connections close within close_timeout; never wait past that much longer.
        await asyncio.wait_for(self.server.wait_closed(), 15)

    async def handler(self, ws, path=None):
        vmac = None
        try:
            async for data in ws:
                if isinstance(data, str):
                    await ws.close(1003)
                    return
                m = decode(data)
                self.event(ev="rx", function=m["function"], id=m["id"], orig=(m["orig"] or b"").hex(),
                           dest=(m["dest"] or b"").hex(), payload=m["payload"].hex(), vmac=(vmac or b"").hex())
                f = m["function"]
                if f == CONNECT_REQUEST:
                    if self.nak_first_connect:
                        self.nak_first_connect = False
                        await ws.send(encode(RESULT, m["id"], nak_payload(f, NODE_DUPLICATE_VMAC)))
                        continue
                    vmac = m["vmac"]
                    self.nodes[vmac] = ws
                    await ws.send(encode(CONNECT_ACCEPT, m["id"], connect_payload(self.vmac, self.uuid)))
                    self.event(ev="connected", vmac=vmac.hex())
                elif f == HEARTBEAT_REQUEST:
                    await ws.send(encode(HEARTBEAT_ACK, m["id"]))
                elif f == DISCONNECT_REQUEST:
                    await ws.send(encode(DISCONNECT_ACK, m["id"]))
                elif vmac and m["dest"]:
                    out = encode(f, m["id"], m["payload"], orig=vmac,
                                 dest=BROADCAST if m["dest"] == BROADCAST else None)
                    targets = [w for v, w in self.nodes.items() if v != vmac] if m["dest"] == BROADCAST \
                        else [self.nodes[m["dest"]]] if m["dest"] in self.nodes else []
                    for w in targets:
                        await w.send(out)
        except websockets.ConnectionClosed:
            pass
        finally:
            if vmac and self.nodes.get(vmac) is ws:
                del self.nodes[vmac]
            self.event(ev="closed", vmac=(vmac or b"").hex(), code=ws.close_code)


async def _hub_main(args):
    port, cert, key, ca, keylog = int(args[0]), args[1], args[2], args[3], args[4]

    def report(ev):
        print(json.dumps(ev), flush=True)

    hub = Hub(report=report, nak_first_connect="--nak-first-connect" in args)
    await hub.start(port, tls_context(True, cert, key, ca, keylog))
    report({"ev": "listening"})
    await asyncio.Event().wait()


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "hub":
        asyncio.run(_hub_main(sys.argv[2:]))
    else:
        print(__doc__)
        sys.exit(2)
