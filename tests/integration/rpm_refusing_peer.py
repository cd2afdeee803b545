#!/usr/bin/env python3
"""A BACnet/IP device that knows Read-Property but not Read-Property-Multiple.

Usage: rpm_refusing_peer.py DEVICE_INSTANCE COUNT
Holds analog values 1..COUNT named "Valore 1".. with present value 20 + n.
Answers Who-Is (I-Am), Who-Has by name (I-Have), Read-Property of a present
value, and every Read-Property-Multiple with a Reject (unrecognized service).
Prints one line per confirmed request ("RP n" / "RPM"), flushed, for the test.
Written from the standard's encoding rules; only what the test needs.
"""
import signal
import socket
import struct
import sys

PORT = 47808
ANALOG_VALUE = 2
DEVICE = 8
PRESENT_VALUE = 85


def object_id(kind, instance):
    return struct.pack(">I", (kind << 22) | instance)


def bvlc_unicast(npdu):
    return struct.pack(">BBH", 0x81, 0x0A, 4 + len(npdu)) + npdu


def npdu(apdu):
    return b"\x01\x00" + apdu


def skip_npdu(data):
    """Offset of the APDU in a BVLC frame, None for a network message."""
    if len(data) < 6 or data[0] != 0x81:
        return None
    pos = 4
    if data[1] == 0x04:  # Forwarded-NPDU: the originator's address
        pos += 6
    if pos + 2 > len(data) or data[pos] != 0x01:
        return None
    control = data[pos + 1]
    pos += 2
    if control & 0x80:
        return None
    if control & 0x20:  # DNET, DLEN, DADR
        pos += 3 + data[pos + 2]
    if control & 0x08:  # SNET, SLEN, SADR
        pos += 3 + data[pos + 2]
    if control & 0x20:  # hop count
        pos += 1
    return pos


def tags(data):
    """(tag number, context?, value bytes) of each element; opening/closing tags left out."""
    pos = 0
    while pos < len(data):
        first = data[pos]
        number, lvt = first >> 4, first & 0x07
        pos += 1
        if number == 0x0F:
            number = data[pos]
            pos += 1
        if (first & 0x08) and lvt in (6, 7):
            continue
        if lvt == 5:
            lvt = data[pos]
            pos += 1
            if lvt == 254:
                lvt = struct.unpack(">H", data[pos:pos + 2])[0]
                pos += 2
        yield number, bool(first & 0x08), data[pos:pos + lvt]
        pos += lvt


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    device, count = int(sys.argv[1]), int(sys.argv[2])
    names = {f"Valore {n}": n for n in range(1, count + 1)}
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", PORT))
    print("ready", flush=True)
    while True:
        data, sender = sock.recvfrom(2048)
        at = skip_npdu(data)
        if at is None or at >= len(data):
            continue
        apdu = data[at:]
        kind = apdu[0] & 0xF0
        reply = None
        if kind == 0x10 and len(apdu) >= 2 and apdu[1] == 0x08:  # Who-Is
            limits = [int.from_bytes(v, "big") for _, _, v in tags(apdu[2:])]
            if not limits or limits[0] <= device <= limits[1]:
                # max-APDU 1476, no segmentation, vendor 0
                reply = (b"\x10\x00\xC4" + object_id(DEVICE, device) + b"\x22\x05\xC4\x91\x03\x21\x00")
        elif kind == 0x10 and len(apdu) >= 2 and apdu[1] == 0x07:  # Who-Has
            fields = {number: value for number, context, value in tags(apdu[2:]) if context}
            name = fields.get(3, b"\x00")[1:].decode("latin-1")
            low, high = fields.get(0), fields.get(1)
            in_range = low is None or int.from_bytes(low, "big") <= device <= int.from_bytes(high, "big")
            if name in names and in_range:
                text = b"\x00" + name.encode()
                reply = (b"\x10\x01\xC4" + object_id(DEVICE, device) + b"\xC4" +
                         object_id(ANALOG_VALUE, names[name]) + b"\x75" + bytes([len(text)]) + text)
        elif kind == 0x00 and len(apdu) >= 4:
            invoke, service = apdu[2], apdu[3]
            if service == 14:
                print("RPM", flush=True)
                reply = bytes([0x60, invoke, 9])  # Reject: unrecognized service
            elif service == 12:
                fields = [(number, value) for number, context, value in tags(apdu[4:]) if context]
                oid = int.from_bytes(fields[0][1], "big") if fields else 0
                prop = int.from_bytes(fields[1][1], "big") if len(fields) > 1 else 0
                instance = oid & 0x3FFFFF
                print(f"RP {instance}", flush=True)
                if oid >> 22 == ANALOG_VALUE and 1 <= instance <= count and prop == PRESENT_VALUE:
                    reply = (bytes([0x30, invoke, 12, 0x0C]) + object_id(ANALOG_VALUE, instance) +
                             b"\x19\x55\x3E\x44" + struct.pack(">f", 20.0 + instance) + b"\x3F")
                else:  # Error: property, unknown-property
                    reply = bytes([0x50, invoke, 12, 0x91, 2, 0x91, 32])
            else:
                reply = bytes([0x60, invoke, 9])
        if reply is not None:
            sock.sendto(bvlc_unicast(npdu(reply)), sender)


if __name__ == "__main__":
    main()
