#!/usr/bin/env python3
"""Writes the seed corpora of the Secure Connect fuzz targets (bvlc_sc,
websocket) into tests/fuzz/corpus/<name>/: every BVLC-SC function with and
without options, and WebSocket frames and upgrade heads as the link sees them.
Run it again after a change of layout; the files are checked in."""

import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")
A = bytes.fromhex("120000000001")
B = bytes.fromhex("320000000002")
NPDU = bytes.fromhex("01001008")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def bvlc(function, msg_id, payload=b"", orig=None, dest=None, dest_opts=b"", data_opts=b""):
    control = (8 if orig else 0) | (4 if dest else 0) | (2 if dest_opts else 0) | (1 if data_opts else 0)
    return struct.pack(">BBH", function, control, msg_id) + (orig or b"") + (dest or b"") + dest_opts + data_opts \
        + payload


CONNECT = A + b"\x5a" * 16 + struct.pack(">HH", 1600, 1497)
MESSAGES = {
    "result_ack": bvlc(0, 1, b"\x01\x00", dest=A),
    "result_nak": bvlc(0, 2, b"\x01\x01\x45\x00\x07\x00\xc0details", orig=B, dest=A),
    "npdu_unicast": bvlc(1, 3, NPDU, dest=B),
    "npdu_forwarded": bvlc(1, 4, NPDU, orig=A),
    "npdu_broadcast": bvlc(1, 5, NPDU, orig=A, dest=b"\xff" * 6),
    "npdu_options": bvlc(1, 6, NPDU, dest=B, dest_opts=b"\x9f\x00\x04\x01\x04\x07\x99\x45\x00\x01\x00",
                         data_opts=b"\x81\x3f\x00\x03\x00\x07\x01"),
    "npdu_must_understand": bvlc(1, 7, NPDU, dest=B, dest_opts=b"\x65\x00\x01\x01"),
    "address_resolution": bvlc(2, 8, dest=B),
    "address_resolution_ack": bvlc(3, 8, b"wss://127.0.0.1:4444 wss://[::1]:4444", orig=B, dest=A),
    "advertisement": bvlc(4, 9, b"\x01\x01\x06\x40\x05\xd9", orig=B),
    "advertisement_solicitation": bvlc(5, 10, dest=B),
    "connect_request": bvlc(6, 11, CONNECT),
    "connect_accept": bvlc(7, 11, CONNECT),
    "disconnect_request": bvlc(8, 12),
    "disconnect_ack": bvlc(9, 12),
    "heartbeat_request": bvlc(10, 13),
    "heartbeat_ack": bvlc(11, 13),
    "proprietary": bvlc(12, 14, b"\x01\x04\x07data", dest=B),
    "unknown_function": bvlc(13, 15),
}
for name, data in MESSAGES.items():
    write("bvlc_sc", name, data)


def frame(opcode, payload, mask=None, fin=True):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


M = b"\x12\x34\x56\x78"
big = bvlc(1, 16, b"\x01" + b"\x00" * 1500, dest=B)
write("websocket", "server_messages", b"\x00" + frame(2, MESSAGES["connect_accept"]) + frame(2, big))
write("websocket", "client_messages", b"\x01" + frame(2, MESSAGES["connect_request"], M) + frame(9, b"hi", M))
write("websocket", "fragments", b"\x01" + frame(2, big[:700], M, fin=False) + frame(0, big[700:], M))
write("websocket", "close_and_pong", b"\x00" + frame(10, b"") + frame(8, b"\x03\xe8"))
write("websocket", "text", b"\x01" + frame(1, b"hello", M))
write("websocket", "request", b"\x02" + b"GET / HTTP/1.1\r\nHost: 127.0.0.1:4443\r\nUpgrade: websocket\r\n"
      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      b"Sec-WebSocket-Protocol: hub.bsc.bacnet.org, dc.bsc.bacnet.org\r\n\r\n")
write("websocket", "response", b"\x02" + b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      b"Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      b"Sec-WebSocket-Protocol: hub.bsc.bacnet.org\r\n\r\n")
