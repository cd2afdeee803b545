#!/usr/bin/env python3
"""Writes the seed corpora of the network fuzz targets (bvlc, npdu, apdu,
codec, mstp) into tests/fuzz/corpus/<name>/: the requests and frames the
integration tests send, in each target's input layout. Run it again after a
change of layout; the files are checked in."""

import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")

# --- BACnet encoding --------------------------------------------------------


def tag(number, context, length):
    first = (number << 4) if number < 15 else 0xF0
    first |= 0x08 if context else 0
    ext = b"" if number < 15 else bytes([number])
    if length < 5:
        return bytes([first | length]) + ext
    if length < 254:
        return bytes([first | 5]) + ext + bytes([length])
    return bytes([first | 5]) + ext + bytes([254]) + struct.pack(">H", length)


def unsigned_bytes(v):
    n = 1
    while v >= 1 << (8 * n):
        n += 1
    return v.to_bytes(n, "big")


def ctx_unsigned(n, v):
    b = unsigned_bytes(v)
    return tag(n, True, len(b)) + b


def app_unsigned(v):
    b = unsigned_bytes(v)
    return tag(2, False, len(b)) + b


def app_signed(v):
    for n in range(1, 5):
        if -(1 << (8 * n - 1)) <= v < 1 << (8 * n - 1):
            return tag(3, False, n) + v.to_bytes(n, "big", signed=True)


def app_enum(v):
    b = unsigned_bytes(v)
    return tag(9, False, len(b)) + b


def objid(t, i):
    return struct.pack(">I", (t << 22) | i)


def ctx_objid(n, t, i):
    return tag(n, True, 4) + objid(t, i)


def app_objid(t, i):
    return tag(12, False, 4) + objid(t, i)


def app_real(v):
    return tag(4, False, 4) + struct.pack(">f", v)


def app_double(v):
    return tag(5, False, 8) + struct.pack(">d", v)


def app_bool(v):
    return bytes([0x11 if v else 0x10])


def app_null():
    return b"\x00"


def charstr(text):
    return b"\x00" + text.encode()


def app_charstr(text):
    b = charstr(text)
    return tag(7, False, len(b)) + b


def ctx_charstr(n, text):
    b = charstr(text)
    return tag(n, True, len(b)) + b


def app_octets(b):
    return tag(6, False, len(b)) + b


def app_bits(unused, b):
    return tag(8, False, len(b) + 1) + bytes([unused]) + b


def app_date(y, m, d, wd):
    return tag(10, False, 4) + bytes([y - 1900, m, d, wd])


def app_time(h, mi, s, hu):
    return tag(11, False, 4) + bytes([h, mi, s, hu])


def opening(n):
    return bytes([(n << 4) | 0x0E])


def closing(n):
    return bytes([(n << 4) | 0x0F])


# Object types and properties used below.
AI, AO, AV, BI, BO, BV, CAL, DEV, FILE, MSI, MSO, NC, SCH, MSV = 0, 1, 2, 3, 4, 5, 6, 8, 10, 13, 14, 15, 17, 19
IMPEXP, SEASON, ENAALARM = 132, 133, 134
P_ALL, P_REQUIRED, P_OPTIONAL = 8, 105, 80
P_NAME, P_PV, P_OBJLIST, P_DESC, P_PRIO, P_RECIPIENTS = 77, 85, 76, 28, 87, 102
P_DATELIST, P_EXCEPTIONS, P_WEEKLY, P_EVENTSTATE, P_UNITS, P_FILESIZE = 23, 38, 123, 36, 117, 42
P_LIST_OF_REFS, P_STATE_TEXT, P_ACKED, P_EVENT_ENABLE, P_PRIORITY = 54, 110, 0, 35, 86
DEVICE = 1234


def confirmed(service, body, invoke=7, max_apdu=5):
    return bytes([0x00, max_apdu, invoke, service]) + body


def unconfirmed(service, body):
    return bytes([0x10, service]) + body


def rp(t, i, p, index=None):
    body = ctx_objid(0, t, i) + ctx_unsigned(1, p)
    if index is not None:
        body += ctx_unsigned(2, index)
    return confirmed(12, body)


def rpm(specs):
    body = b""
    for t, i, props in specs:
        body += ctx_objid(0, t, i) + opening(1)
        for p in props:
            body += ctx_unsigned(0, p)
        body += closing(1)
    return confirmed(14, body)


def wp(t, i, p, value, priority=None, index=None):
    body = ctx_objid(0, t, i) + ctx_unsigned(1, p)
    if index is not None:
        body += ctx_unsigned(2, index)
    body += opening(3) + value + closing(3)
    if priority is not None:
        body += ctx_unsigned(4, priority)
    return confirmed(15, body)


def wpm(specs):
    body = b""
    for t, i, writes in specs:
        body += ctx_objid(0, t, i) + opening(1)
        for p, value, priority in writes:
            body += ctx_unsigned(0, p) + opening(2) + value + closing(2)
            if priority is not None:
                body += ctx_unsigned(3, priority)
        body += closing(1)
    return confirmed(16, body)


def dcc(state, password, minutes=None):
    body = b"" if minutes is None else ctx_unsigned(0, minutes)
    body += ctx_unsigned(1, state)
    if password is not None:
        body += ctx_charstr(2, password)
    return confirmed(17, body)


def ack_alarm(t, i, state, seq=1):
    body = ctx_unsigned(0, 1) + ctx_objid(1, t, i) + ctx_unsigned(2, state)
    body += opening(3) + ctx_unsigned(1, seq) + closing(3)
    body += ctx_charstr(4, "operatore")
    body += opening(5) + ctx_unsigned(1, seq + 1) + closing(5)
    return confirmed(0, body)


def who_is(low=None, high=None):
    body = b"" if low is None else ctx_unsigned(0, low) + ctx_unsigned(1, high)
    return unconfirmed(8, body)


def who_has_name(name, low=None, high=None):
    body = b"" if low is None else ctx_unsigned(0, low) + ctx_unsigned(1, high)
    return unconfirmed(7, body + ctx_charstr(3, name))


def who_has_id(t, i):
    return unconfirmed(7, ctx_objid(2, t, i))


def i_am(device, max_apdu=1476, vendor=5):
    return unconfirmed(0, app_objid(DEV, device) + app_unsigned(max_apdu) + app_enum(3) + app_unsigned(vendor))


def i_have(device, t, i, name):
    return unconfirmed(1, app_objid(DEV, device) + app_objid(t, i) + app_charstr(name))


def read_file(instance, start, count, record=False):
    n = 1 if record else 0
    return confirmed(6, app_objid(FILE, instance) + opening(n) + app_signed(start) + app_unsigned(count) + closing(n))


def write_file(instance, start, data):
    return confirmed(7, app_objid(FILE, instance) + opening(0) + app_signed(start) + app_octets(data) + closing(0))


def list_element(service, t, i, p, elements):
    return confirmed(service, ctx_objid(0, t, i) + ctx_unsigned(1, p) + opening(3) + elements + closing(3))


def destination(device=None, process=1, confirmed_notify=False):
    recipient = ctx_objid(0, DEV, device) if device is not None else (
        opening(1) + app_unsigned(0) + app_octets(bytes([10, 0, 0, 9, 0xBA, 0xC0])) + closing(1))
    return (app_bits(1, b"\xfe") + app_time(0, 0, 0, 0) + app_time(23, 59, 59, 99) + recipient +
            app_unsigned(process) + app_bool(confirmed_notify) + app_bits(5, b"\xe0"))


def subscribe_cov(t, i, process=1, confirmed_notify=None, lifetime=None, prop=None, increment=None):
    body = ctx_unsigned(0, process) + ctx_objid(1, t, i)
    if confirmed_notify is not None:
        body += tag(2, True, 1) + bytes([1 if confirmed_notify else 0])
    if lifetime is not None:
        body += ctx_unsigned(3, lifetime)
    if prop is None:
        return confirmed(5, body)
    body += opening(4) + ctx_unsigned(0, prop) + closing(4)
    if increment is not None:
        body += tag(5, True, 4) + struct.pack(">f", increment)
    return confirmed(28, body)


def read_range(t, i, by=None, ref=0, count=1, max_apdu=5):
    body = ctx_objid(0, t, i) + ctx_unsigned(1, 131)
    if by == "position":
        body += opening(3) + app_unsigned(ref) + app_signed(count) + closing(3)
    elif by == "sequence":
        body += opening(6) + app_unsigned(ref) + app_signed(count) + closing(6)
    elif by == "time":
        body += opening(7) + app_date(2026, 12, 14, 1) + app_time(12, 0, 0, 0) + app_signed(count) + closing(7)
    return confirmed(26, body, max_apdu=max_apdu)


def calendar_date(y, m, d):
    return tag(0, True, 4) + bytes([y - 1900, m, d, 255])


APDUS = {
    "rp_device_name": rp(DEV, DEVICE, P_NAME),
    "rp_device_wildcard": rp(DEV, 0x3FFFFF, P_OBJLIST),
    "rp_object_list_index": rp(DEV, DEVICE, P_OBJLIST, 0),
    "rp_ai_pv": rp(AI, 1, P_PV),
    "rp_ao_priority": rp(AO, 1, P_PRIO, 16),
    "rp_msv_state_text": rp(MSV, 1, P_STATE_TEXT),
    "rp_nc_recipients": rp(NC, 1, P_RECIPIENTS),
    "rp_calendar_dates": rp(CAL, 1, P_DATELIST),
    "rp_schedule_weekly": rp(SCH, 1, P_WEEKLY, 2),
    "rp_schedule_exceptions": rp(SCH, 1, P_EXCEPTIONS),
    "rp_file_size": rp(FILE, 0, P_FILESIZE),
    "rp_unknown_object": rp(AV, 99, P_PV),
    "rpm_all": rpm([(AI, 1, [P_ALL]), (BO, 2, [P_REQUIRED]), (MSI, 1, [P_OPTIONAL])]),
    "rpm_device": rpm([(DEV, DEVICE, [P_NAME, P_OBJLIST, 9999])]),
    "rpm_objects": rpm([(SCH, 1, [P_ALL]), (NC, 2, [P_ALL]), (IMPEXP, 1, [P_ALL]), (SEASON, 1, [P_ALL]),
                        (ENAALARM, 1, [P_ALL]), (CAL, 2, [P_ALL])]),
    "wp_av_pv": wp(AV, 1, P_PV, app_real(21.5), 8),
    "wp_ao_relinquish": wp(AO, 1, P_PV, app_null(), 8),
    "wp_bv_pv": wp(BV, 1, P_PV, app_enum(1), 16),
    "wp_msv_pv": wp(MSV, 2, P_PV, app_unsigned(3)),
    "wp_description": wp(AI, 2, P_DESC, app_charstr("nuova descrizione")),
    "wp_device_name": wp(DEV, DEVICE, P_NAME, app_charstr("Centrale")),
    "wp_weekly": wp(SCH, 1, P_WEEKLY, opening(0) + app_time(6, 30, 0, 0) + app_real(21.0) + closing(0), None, 1),
    "wp_date_list": wp(CAL, 1, P_DATELIST, calendar_date(2026, 12, 25)),
    "wp_event_enable": wp(BI, 1, P_EVENT_ENABLE, app_bits(5, b"\xe0")),
    "wpm_two": wpm([(AV, 1, [(P_PV, app_real(19.0), 10), (P_DESC, app_charstr("x"), None)]),
                    (BO, 1, [(P_PV, app_enum(0), 5)])]),
    "dcc_disable": dcc(1, "admin", 5),
    "dcc_enable": dcc(0, "admin"),
    "dcc_no_password": dcc(2, None),
    "ack_alarm_ai": ack_alarm(AI, 1, 3),
    "ack_alarm_bi": ack_alarm(BI, 1, 0),
    "who_is": who_is(),
    "who_is_range": who_is(1000, 2000),
    "who_has_name": who_has_name("AI_1"),
    "who_has_id": who_has_id(SCH, 1),
    "i_am": i_am(4000),
    "i_have": i_have(4000, AI, 7, "AI_REMOTO"),
    "read_file_stream": read_file(0, 0, 200),
    "read_file_record": read_file(1, 0, 2, True),
    "write_file": write_file(1, 0, b"\x3a\x31\x30\x30\x30" * 8),
    "add_recipient": list_element(8, NC, 1, P_RECIPIENTS, destination(4000) + destination(None, 2, True)),
    "remove_recipient": list_element(9, NC, 1, P_RECIPIENTS, destination(4000)),
    "add_date": list_element(8, CAL, 1, P_DATELIST, calendar_date(2026, 8, 15)),
    "remove_date": list_element(9, CAL, 2, P_DATELIST, calendar_date(2155, 12, 25)),
    "segmented": bytes([0x08, 0x05, 7, 0, 1, 12]) + ctx_objid(0, DEV, DEVICE) + ctx_unsigned(1, P_NAME),
    "small_max_apdu": confirmed(14, rpm([(DEV, DEVICE, [P_ALL])])[4:], max_apdu=0),
    "subscribe_cov_av": subscribe_cov(AV, 1, 1, False, 0),
    "subscribe_cov_cancel": subscribe_cov(BO, 1, 2),
    "subscribe_cov_property_ai": subscribe_cov(AI, 1, 3, True, 60, P_PV, 0.5),
    "simple_ack": bytes([0x20, 1, 15]),
    "complex_ack_rp": bytes([0x30, 1, 12]) + ctx_objid(0, AI, 7) + ctx_unsigned(1, P_PV) + opening(3) + app_real(3.0) + closing(3),
    "error": bytes([0x50, 1, 12, 0x91, 1, 0x91, 31]),
    "reject": bytes([0x60, 1, 9]),
    "abort": bytes([0x71, 1, 4]),
}

# --- per-target layouts -------------------------------------------------------


def record(payload):
    return struct.pack(">H", len(payload)) + payload


def npdu(apdu, expecting_reply=False, dnet=None, dadr=b"", snet=None, sadr=b"", hop=255):
    control = 0x04 if expecting_reply else 0
    head = b""
    if dnet is not None:
        control |= 0x20
        head += struct.pack(">H", dnet) + bytes([len(dadr)]) + dadr
    if snet is not None:
        control |= 0x08
        head += struct.pack(">H", snet) + bytes([len(sadr)]) + sadr
    if dnet is not None:
        head += bytes([hop])
    return bytes([1, control]) + head + apdu


def network_message(mtype, data=b"", dnet=None):
    control = 0x80 | (0x20 if dnet is not None else 0)
    head = b"" if dnet is None else struct.pack(">H", dnet) + b"\x00\xff"
    return bytes([1, control]) + head + bytes([mtype]) + data


def bvlc(function, data=b""):
    return bytes([0x81, function]) + struct.pack(">H", len(data) + 4) + data


def bdt_entry(a, b, c, d, port, mask=b"\xff\xff\xff\xff"):
    return bytes([a, b, c, d]) + struct.pack(">H", port) + mask


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    # apdu: flags (bit 0 service mode, bits 1-2 requester, bit 3 COV on), then length-prefixed APDUs.
    for name, apdu in APDUS.items():
        write("apdu", name, b"\x00" + record(apdu))
    write("apdu", "mstp_requester", b"\x02" + record(APDUS["rpm_all"]))
    write("apdu", "routed_requester", b"\x04" + record(APDUS["rp_ai_pv"]))
    write("apdu", "service_mode_files", b"\x01" + record(APDUS["write_file"]) + record(APDUS["read_file_stream"]) +
          record(APDUS["rp_file_size"]))
    write("apdu", "add_then_remove", b"\x00" + record(APDUS["add_recipient"]) + record(APDUS["rp_nc_recipients"]) +
          record(APDUS["remove_recipient"]))
    write("apdu", "write_then_read", b"\x00" + record(APDUS["wp_av_pv"]) + record(APDUS["rpm_all"]))
    # bit 3: change-of-value subscriptions on.
    write("apdu", "cov_subscribe_then_change", b"\x08" + record(APDUS["subscribe_cov_av"]) +
          record(APDUS["subscribe_cov_property_ai"]) + record(APDUS["wp_av_pv"]) + record(APDUS["subscribe_cov_cancel"]))
    write("apdu", "cov_routed_subscriber", b"\x0c" + record(APDUS["subscribe_cov_av"]) + record(APDUS["wp_av_pv"]))
    # bit 3 also loads a trend log 1 and a trend log multiple 1 (types 20 and 27) with records.
    write("apdu", "read_range_forms", b"\x08" + record(read_range(20, 1)) + record(read_range(20, 1, "position", 1, 3)) +
          record(read_range(20, 1, "position", 8, -20)) + record(read_range(20, 1, "sequence", 5, 4)) +
          record(read_range(27, 1, "sequence", 0xFFFFFFFF, -2)) + record(read_range(27, 1, "time", 0, 5)) +
          record(read_range(20, 1, "position", 1, 100, max_apdu=0)))
    write("apdu", "read_range_refused", b"\x08" + record(read_range(20, 9, "position", 1, 1)) +
          record(read_range(2, 1)) + record(read_range(20, 1, "position", 1, 0)) +
          record(rp(20, 1, 131)) + record(ack_alarm(20, 1, 0)))

    # npdu: sender octet (bit 0 MS/TP), length-prefixed NPDU.
    rpd = APDUS["rp_device_name"]
    npdus = {
        "local_rp": (0x12, npdu(rpd, True)),
        "local_who_is": (0x12, npdu(APDUS["who_is"])),
        "global_who_is": (0x12, npdu(APDUS["who_is"], dnet=0xFFFF)),
        "mstp_who_is": (0x0B, npdu(APDUS["who_is"])),
        "to_mstp_net": (0x12, npdu(rpd, True, dnet=2000, dadr=b"\x05")),
        "to_mstp_broadcast": (0x12, npdu(APDUS["who_is"], dnet=2000)),
        "from_mstp_to_ip": (0x0B, npdu(rpd, True, dnet=20, dadr=bytes([10, 0, 0, 9, 0xBA, 0xC0]))),
        "from_remote": (0x12, npdu(rpd, True, snet=5, sadr=b"\x21")),
        "to_remote_unknown": (0x12, npdu(rpd, True, dnet=77, dadr=b"\x01", hop=2)),
        "to_me_routed": (0x0B, npdu(rpd, True, dnet=20, dadr=bytes([10, 0, 0, 2, 0xBA, 0xC0]))),
        "who_is_router": (0x12, network_message(0)),
        "who_is_router_net": (0x12, network_message(0, struct.pack(">H", 2000))),
        "i_am_router": (0x12, network_message(1, struct.pack(">HHH", 5, 6, 7))),
        "i_am_router_mstp": (0x0B, network_message(1, struct.pack(">H", 3000))),
        "reject_to_network": (0x12, network_message(3, b"\x01" + struct.pack(">H", 9))),
        "network_msg_forward": (0x12, network_message(4, struct.pack(">H", 9), dnet=2000)),
        "vendor_message": (0x12, bytes([1, 0x80, 0x80, 0x01, 0x02])),
    }
    for name, (pick, data) in npdus.items():
        write("npdu", name, bytes([pick]) + record(data))
    write("npdu", "learn_then_route", b"\x12" + record(npdus["i_am_router"][1]) + b"\x0B" +
          record(npdu(rpd, True, dnet=5, dadr=b"\x09")))

    # bvlc: flags (bit 0 NAT), then sender, seconds, length-prefixed datagram.
    def dg(who, data, secs=0):
        return bytes([who, secs]) + record(data)
    unicast = bvlc(10, npdu(rpd, True))
    bcast = bvlc(11, npdu(APDUS["who_is"]))
    fwd = bvlc(4, bytes([10, 0, 0, 50, 0xBA, 0xC0]) + npdu(APDUS["who_is"]))
    reg = bvlc(5, struct.pack(">H", 60))
    dist = bvlc(9, npdu(APDUS["who_is"]))
    wbdt = bvlc(1, bdt_entry(10, 0, 0, 2, 47808) + bdt_entry(10, 0, 1, 2, 47808) +
                bdt_entry(192, 168, 5, 0, 47808, b"\xff\xff\xff\x00"))
    datagrams = {
        "unicast_rp": dg(9, unicast),
        "broadcast_who_is": dg(9, bcast),
        "own_broadcast": dg(0, bcast),
        "forwarded": dg(0x89, fwd),
        "register_fd": dg(20, reg),
        "register_then_distribute": dg(20, reg) + dg(20, dist, 5),
        "distribute_unregistered": dg(21, dist),
        "write_bdt": dg(9, wbdt),
        "write_bdt_then_broadcast": dg(9, wbdt) + dg(9, bcast),
        "read_bdt": dg(9, bvlc(2)),
        "read_fdt": dg(20, reg) + dg(9, bvlc(6)),
        "delete_fdt": dg(20, reg) + dg(9, bvlc(8, bytes([10, 0, 0, 20, 0xBA, 0xC0]))),
        "fd_expires": dg(20, reg) + dg(20, dist, 255),
        "result": dg(9, bvlc(0, b"\x00\x30")),
        "length_too_long": dg(9, bytes([0x81, 10, 0x05, 0x00]) + npdu(rpd)),
        "unicast_global_broadcast": dg(9, bvlc(10, npdu(APDUS["who_is"], dnet=0xFFFF))),
        "i_am_router": dg(9, bvlc(11, network_message(1, struct.pack(">H", 5)))),
    }
    for name, data in datagrams.items():
        write("bvlc", name, b"\x00" + data)
    write("bvlc", "nat_broadcast", b"\x01" + dg(9, bcast) + dg(20, reg) + dg(20, dist))

    # codec: application values, context values, references, constructed values, any-value texts.
    values = {
        "null": app_null(), "bool": app_bool(True), "unsigned": app_unsigned(70000),
        "signed": app_signed(-300), "real": app_real(21.5), "double": app_double(-1.25),
        "octets": app_octets(b"\x01\x02\x03"), "charstr": app_charstr("Sonda esterna"),
        "charstr_ucs2": tag(7, False, 5) + b"\x04\x00A\x00B", "bits": app_bits(3, b"\xa0"),
        "enum": app_enum(62), "date": app_date(2026, 6, 15, 1), "time": app_time(10, 30, 0, 0),
        "objid": app_objid(AI, 7), "sequence": app_real(1.0) + app_unsigned(2) + app_charstr("x") + app_null(),
        "long_octets": app_octets(bytes(range(256)) * 2),
        "ctx_unsigned": bytes([2]) + ctx_unsigned(1, 300), "ctx_objid": bytes([12]) + ctx_objid(0, SCH, 1),
        "ctx_bool": bytes([1, 0x29, 1]), "ctx_charstr": bytes([7]) + ctx_charstr(4, "operatore"),
        "prop_ref": ctx_objid(0, AI, 1) + ctx_unsigned(1, P_PV) + ctx_unsigned(2, 3) + ctx_objid(3, DEV, 4000),
        "constructed": opening(3) + app_real(1.0) + opening(0) + app_unsigned(1) + closing(0) + closing(3),
        "any_real": b"r21.50", "any_unsigned": b"u12", "any_bool": b"b1", "any_signed": b"s-5",
        "any_enum": b"e3", "any_null": b"n", "any_piped": b"r16.00|x",
    }
    for name, data in values.items():
        write("codec", name, data)

    # mstp: steps (0 raw bytes, 1 time, 2 queued PDU, 3 frame).
    def frame(ftype, dest, src, data=b""):
        return bytes([3, ftype, dest, src, len(data)]) + data

    def wait(n, long_units=False):
        return bytes([5 if long_units else 1, n])

    npdu_rp = npdu(rpd, True)
    steps = {
        "token_to_me": frame(0, 3, 5),
        "poll_for_master": frame(1, 3, 5),
        "der_then_silence": frame(5, 3, 5, npdu_rp) + wait(255, True),
        "der_then_reply": frame(5, 3, 5, npdu_rp) + bytes([2, 5, 8]) + npdu(bytes([0x30, 7, 12]) + b"\x0c\x02\x00\x04\xd2"),
        "data_not_expecting": frame(6, 255, 5, npdu(APDUS["who_is"])),
        "test_request": frame(3, 3, 5, b"\x01\x02\x03"),
        "token_with_pending": bytes([6, 5, 4]) + npdu(APDUS["who_is"]) + frame(0, 3, 5) + wait(20),
        "sole_master": wait(255, True) + wait(255, True) + wait(255, True),
        "reply_to_poll": wait(255, True) + frame(2, 3, 7) + wait(50),
        "raw_garbage_preamble": bytes([0, 6, 0x55, 0x55, 0xFF, 0x55, 0xFF, 0x00]),
        "raw_bad_crc": bytes([0, 8, 0x55, 0xFF, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00]) + wait(20),
        "token_pass_round": frame(0, 3, 2) + wait(5) + frame(0, 3, 2) + wait(5) + frame(1, 3, 2),
        "postponed": frame(5, 3, 5, npdu_rp) + wait(70) + frame(0, 3, 5),
    }
    for name, data in steps.items():
        write("mstp", name, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
