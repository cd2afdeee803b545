/*
 * Handles the BACnet/IP virtual link layer. It decodes each received BVLC frame, answers the BBMD
 * and foreign-device requests, forwards broadcasts between the local subnet, BDT peers and
 * registered foreign devices, and wraps outgoing NPDUs in the right BVLC function. bvlc_receive
 * waits on the socket and hands the datagram to bvlc_input, which leaves the NPDU at the start of
 * the buffer and its source in src. The broadcast distribution table and the foreign-device table
 * live in state and are touched only under table_mutex; the NAT settings, the last result code and
 * the output function are atomics. The table is also kept in a binary file and in the
 * configuration's BBMD slots: bvlc_write_bdt_local saves the file and then the configuration, and
 * bvlc_bdt_load_conf decides which of the two to load.
 */
#include "net/bvlc.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "net/bip.h"
#include "net/link_drops.h"
#include "net/npdu.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"
#include "platform/netfunc.h"
#include "settings/configuration.h"
#include "settings/file_replace.h"

namespace {

constexpr uint8_t BVLL_TYPE_BACNET_IP = 0x81;
constexpr unsigned BVLC_HEADER = 4;
constexpr unsigned BVLC_FORWARDED_HEADER = 10;   // header + originating address and port
constexpr unsigned BDT_ENTRY_SIZE = 10;          // address, port, mask
constexpr unsigned FDT_ENTRY_SIZE = 10;          // address, port, TTL, remaining
// The largest frame this file builds: a Forwarded-NPDU header plus MAX_NPDU bytes.
constexpr unsigned MAX_BVLC_FRAME = BVLC_FORWARDED_HEADER + MAX_NPDU;

// A foreign-device registration: the address as received, the TTL the device asked for, and the
// tick of the registration, from which the remaining time is computed.
struct FD_TABLE_ENTRY {
    uint8_t valid;
    uint32_t dest_address;     // network order
    uint16_t dest_port;        // network order
    uint16_t time_to_live;     // seconds, as registered
    uint64_t registered_tick;  // ms tick of the last registration
};

// An IPv4 endpoint, both fields in network order.
struct Endpoint {
    uint32_t address;
    uint16_t port;
    bool operator==(const Endpoint&) const = default;
};

static_assert(sizeof(FD_TABLE_ENTRY) <= LIMIT_FDT_ENTRY_BYTES);

struct BvlcState {
    // BDT and FDT: the UDP thread and the configuration code use them (table_mutex).
    std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES> BBMD_Table{};
    std::array<FD_TABLE_ENTRY, MAX_FD_ENTRIES> FD_Table{};

    // Once bvlc_set_global_address_for_nat sets this, forwarded frames carry the global address as
    // their origin, and that address is treated as this device.
    std::atomic<bool> BVLC_NAT_Handling{false};
    std::atomic<uint32_t> BVLC_Global_Address{0};
    // Holds the code of the last BVLC-Result received, from any sender.
    std::atomic<uint16_t> BVLC_Result_Code{0};
    // Installed by the link (or a test) before the UDP thread runs.
    std::atomic<bvlc_output_fn> BVLC_Output{bip_send_datagram};
};
BvlcState state;
void reset_bvlc();
KLX_MODULE_STATE(state, "net/bvlc", reset_bvlc);

// Guards BDT and FDT.
std::mutex table_mutex;

// Destroying and rebuilding restores every default, including BVLC_Output back to
// bip_send_datagram. The lock keeps table users from seeing a half-rebuilt state.
void reset_bvlc() {
    std::lock_guard lock(table_mutex);
    std::destroy_at(&state);
    std::construct_at(&state);
}

Endpoint my_endpoint() { return {bip_get_addr(), bip_get_port()}; }

// With NAT on, the global address together with this device's own port counts as this device, so
// frames to or from it are not looped.
bool is_nat_self(const Endpoint& e) {
    return state.BVLC_NAT_Handling && e.address == state.BVLC_Global_Address && e.port == bip_get_port();
}

// Big-endian, the order in which BVLC fields travel.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void encode_header(uint8_t* frame, uint8_t function, unsigned length) {
    frame[0] = BVLL_TYPE_BACNET_IP;
    frame[1] = function;
    put16(frame + 2, static_cast<uint16_t>(length));
}

// Address and port as they travel: 4 + 2 octets in network order.
void put_endpoint(uint8_t* p, const Endpoint& e) {
    // Copied byte for byte without swapping, because Endpoint already holds network order.
    std::memcpy(p, &e.address, 4);
    std::memcpy(p + 4, &e.port, 2);
}

Endpoint get_endpoint(const uint8_t* p) {
    Endpoint e{};
    std::memcpy(&e.address, p, 4);
    std::memcpy(&e.port, p + 4, 2);
    return e;
}

int send_frame(const Endpoint& to, const uint8_t* frame, unsigned length) {
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    // Both fields are already in network order, so they go into sockaddr_in unchanged. The output
    // function's result is returned, and the read handlers treat 0 or less as a failed send.
    sin.sin_addr.s_addr = to.address;
    sin.sin_port = to.port;
    return state.BVLC_Output.load()(frame, length, &sin);
}

// Counts the drop and returns 0, bvlc_input's "no NPDU" value, so a caller can write return
// drop(...).
uint16_t drop(LINK_DROP_REASON reason) {
    link_drops_inc(DROP_PATH_BVLC, reason);
    return 0;
}

void send_result(const Endpoint& to, uint16_t code) {
    uint8_t frame[6];
    encode_header(frame, BVLC_RESULT, sizeof frame);
    put16(frame + 4, code);
    send_frame(to, frame, sizeof frame);
}

bool same_peer(const BBMD_TABLE_ENTRY& a, const BBMD_TABLE_ENTRY& b) {
    return a.dest_address.s_addr == b.dest_address.s_addr && a.dest_port == b.dest_port &&
           a.broadcast_mask.s_addr == b.broadcast_mask.s_addr;
}

// Counts valid entries from the start up to the first invalid one; valid entries after a gap are
// not counted.
int leading_valid(const std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES>& table) {
    int count = 0;
    while (count < MAX_BBMD_ENTRIES && table[count].valid) ++count;
    return count;
}

// Stored record: valid, keep, 0, 0, address[4], port[2], 0, 0, mask[4]; network order as kept.
void encode_bdt_record(const BBMD_TABLE_ENTRY& e, uint8_t* out) {
    std::memset(out, 0, BVLC_BDT_RECORD_SIZE);
    out[0] = e.valid ? 1 : 0;
    out[1] = e.keep_present ? 1 : 0;
    std::memcpy(out + 4, &e.dest_address.s_addr, 4);
    std::memcpy(out + 8, &e.dest_port, 2);
    std::memcpy(out + 12, &e.broadcast_mask.s_addr, 4);
}

BBMD_TABLE_ENTRY decode_bdt_record(const uint8_t* in) {
    BBMD_TABLE_ENTRY e{};
    e.valid = in[0] != 0;
    e.keep_present = in[1] != 0;
    std::memcpy(&e.dest_address.s_addr, in + 4, 4);
    std::memcpy(&e.dest_port, in + 8, 2);
    std::memcpy(&e.broadcast_mask.s_addr, in + 12, 4);
    return e;
}

// --- foreign devices (table_mutex held) ---------------------------------------

uint64_t fd_lifetime_ms(const FD_TABLE_ENTRY& fd) {
    // For example, a TTL of 60 s lasts (60 + BVLC_FD_GRACE_SECONDS) × 1000 ms from the
    // registration tick.
    return (static_cast<uint64_t>(fd.time_to_live) + BVLC_FD_GRACE_SECONDS) * 1000;
}

// Entries leave the table once their time-to-live plus grace has run out.
void fd_expire() {
    // Called under table_mutex before each read of the table, so lapsed registrations are never
    // reported or forwarded to.
    for (auto& fd : state.FD_Table)
        if (fd.valid && Time_getElapsed(fd.registered_tick) > fd_lifetime_ms(fd)) fd.valid = 0;
}

uint16_t fd_seconds_remaining(const FD_TABLE_ENTRY& fd) {
    const uint64_t elapsed = Time_getElapsed(fd.registered_tick);
    const uint64_t life = fd_lifetime_ms(fd);
    // Rounds up, so 88500 ms left reports 89 s and only an expired entry reports 0. The result is
    // capped at 65535 to fit the 2-octet field.
    const uint64_t left = elapsed >= life ? 0 : (life - elapsed + 999) / 1000;
    return static_cast<uint16_t>(std::min<uint64_t>(left, 0xFFFF));
}

bool fd_register(const Endpoint& who, uint16_t ttl) {
    std::lock_guard lock(table_mutex);
    // Expiring first frees the slots of lapsed entries for this registration.
    fd_expire();
    FD_TABLE_ENTRY* slot = nullptr;
    // A device that registers again keeps its slot and has its TTL and tick refreshed, rather than
    // getting a second entry.
    for (auto& fd : state.FD_Table)
        if (fd.valid && fd.dest_address == who.address && fd.dest_port == who.port) slot = &fd;
    for (auto it = state.FD_Table.begin(); slot == nullptr && it != state.FD_Table.end(); ++it)
        if (!it->valid) slot = &*it;
    // The table is full, and the caller answers with a NAK.
    if (slot == nullptr) return false;
    *slot = FD_TABLE_ENTRY{1, who.address, who.port, ttl, Time_getTimer()};
    return true;
}

bool fd_is_registered(const Endpoint& who) {
    std::lock_guard lock(table_mutex);
    fd_expire();
    return std::any_of(state.FD_Table.begin(), state.FD_Table.end(), [&](const FD_TABLE_ENTRY& fd) {
        return fd.valid && fd.dest_address == who.address && fd.dest_port == who.port;
    });
}

// --- forwarding ---------------------------------------------------------------

// Builds a Forwarded-NPDU frame; returns its length (0 when it cannot fit).
unsigned build_forwarded(uint8_t* frame, const Endpoint& origin, const uint8_t* npdu, unsigned npdu_len) {
    // For example, an NPDU of exactly MAX_NPDU bytes gives a frame of MAX_BVLC_FRAME. One byte
    // more returns 0, and the frame is not forwarded.
    if (npdu_len > MAX_BVLC_FRAME - BVLC_FORWARDED_HEADER) return 0;
    const unsigned length = BVLC_FORWARDED_HEADER + npdu_len;
    encode_header(frame, BVLC_FORWARDED_NPDU, length);
    put_endpoint(frame + 4, origin);
    std::memmove(frame + BVLC_FORWARDED_HEADER, npdu, npdu_len);
    return length;
}

void forward_to_bdt_peers(const uint8_t* frame, unsigned length) {
    const Endpoint me = my_endpoint();
    const Endpoint my_bcast{bip_get_broadcast_addr(), bip_get_port()};
    std::lock_guard lock(table_mutex);
    for (const auto& peer : state.BBMD_Table) {
        if (!peer.valid) continue;
        const Endpoint to{peer.dest_address.s_addr | ~peer.broadcast_mask.s_addr, peer.dest_port};
        // This device's own entry is skipped, whether it appears as its address, its subnet
        // broadcast or its NAT global address, so frames are not sent back to itself.
        if (to == my_bcast || to == me || is_nat_self(to)) continue;
        send_frame(to, frame, length);
    }
}

void forward_to_foreign_devices(const uint8_t* frame, unsigned length, const Endpoint& sender) {
    const Endpoint me = my_endpoint();
    std::lock_guard lock(table_mutex);
    fd_expire();
    for (const auto& fd : state.FD_Table) {
        if (!fd.valid) continue;
        const Endpoint to{fd.dest_address, fd.dest_port};
        // The sender gets no copy of its own broadcast. With NAT on, every entry at the global
        // address is skipped, whatever its port.
        if (to == me || to == sender || (state.BVLC_NAT_Handling && to.address == state.BVLC_Global_Address)) continue;
        send_frame(to, frame, length);
    }
}

// A peer with an all-ones mask receives forwarded frames by unicast, so a frame from such a peer
// has to be broadcast on this subnet by bvlc_input.
bool is_unicast_peer(const Endpoint& who) {
    std::lock_guard lock(table_mutex);
    return std::any_of(state.BBMD_Table.begin(), state.BBMD_Table.end(), [&](const BBMD_TABLE_ENTRY& e) {
        return e.valid && e.dest_address.s_addr == who.address && e.dest_port == who.port &&
               e.broadcast_mask.s_addr == INADDR_BROADCAST;
    });
}

// --- BBMD functions ---------------------------------------------------------------

void handle_write_bdt(const Endpoint& sender, const uint8_t* data, unsigned data_len) {
    // Each entry is 10 octets, and a trailing partial entry is ignored. The uncut count is passed
    // on, so MAX_BBMD_ENTRIES + 1 entries makes bvlc_write_bdt_local refuse the whole write, and
    // the sender gets a NAK.
    const unsigned entries = data_len / BDT_ENTRY_SIZE;
    std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES> table{};
    for (unsigned i = 0; i < std::min<std::size_t>(entries, table.size()); ++i) {
        const uint8_t* p = data + i * BDT_ENTRY_SIZE;
        std::memcpy(&table[i].dest_address.s_addr, p, 4);
        std::memcpy(&table[i].dest_port, p + 4, 2);
        std::memcpy(&table[i].broadcast_mask.s_addr, p + 6, 4);
    }
    // Success is answered only when the new table was also saved.
    send_result(sender, bvlc_write_bdt_local(table.data(), entries) ? BVLC_RESULT_SUCCESSFUL_COMPLETION
                                                                    : BVLC_RESULT_WRITE_BROADCAST_DISTRIBUTION_TABLE_NAK);
}

void handle_read_bdt(const Endpoint& sender) {
    uint8_t frame[BVLC_HEADER + MAX_BBMD_ENTRIES * BDT_ENTRY_SIZE];
    unsigned length = BVLC_HEADER;
    {
        std::lock_guard lock(table_mutex);
        for (const auto& e : state.BBMD_Table) {
            if (!e.valid) continue;
            if (length + BDT_ENTRY_SIZE > sizeof frame) break;
            std::memcpy(frame + length, &e.dest_address.s_addr, 4);
            std::memcpy(frame + length + 4, &e.dest_port, 2);
            std::memcpy(frame + length + 6, &e.broadcast_mask.s_addr, 4);
            length += BDT_ENTRY_SIZE;
        }
    }
    encode_header(frame, BVLC_READ_BROADCAST_DIST_TABLE_ACK, length);
    // When the ACK cannot be sent, a NAK is tried instead.
    if (send_frame(sender, frame, length) <= 0)
        send_result(sender, BVLC_RESULT_READ_BROADCAST_DISTRIBUTION_TABLE_NAK);
}

void handle_read_fdt(const Endpoint& sender) {
    uint8_t frame[BVLC_HEADER + MAX_FD_ENTRIES * FDT_ENTRY_SIZE];
    unsigned length = BVLC_HEADER;
    {
        std::lock_guard lock(table_mutex);
        fd_expire();
        for (const auto& fd : state.FD_Table) {
            if (!fd.valid) continue;
            put_endpoint(frame + length, {fd.dest_address, fd.dest_port});
            put16(frame + length + 6, fd.time_to_live);
            put16(frame + length + 8, fd_seconds_remaining(fd));
            length += FDT_ENTRY_SIZE;
        }
    }
    encode_header(frame, BVLC_READ_FOREIGN_DEVICE_TABLE_ACK, length);
    if (send_frame(sender, frame, length) <= 0)
        send_result(sender, BVLC_RESULT_READ_FOREIGN_DEVICE_TABLE_NAK);
}

void handle_delete_fdt_entry(const Endpoint& sender, const uint8_t* data, unsigned data_len) {
    bool deleted = false;
    // Data shorter than an address and port is answered with a NAK.
    if (data_len >= 6) {
        const Endpoint who = get_endpoint(data);
        std::lock_guard lock(table_mutex);
        // Every matching entry is cleared, though fd_register keeps only one per endpoint.
        for (auto& fd : state.FD_Table) {
            if (fd.valid && fd.dest_address == who.address && fd.dest_port == who.port) {
                fd.valid = 0;
                deleted = true;
            }
        }
    }
    send_result(sender, deleted ? BVLC_RESULT_SUCCESSFUL_COMPLETION
                                : BVLC_RESULT_DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK);
}

// Choice of BVLC function and UDP destination for an outgoing PDU.
struct Route {
    uint8_t function;
    Endpoint to;
    bool ok;
};

Route route_for(const BACNET_ADDRESS* dest) {
    const Endpoint local_bcast{bip_get_broadcast_addr(), bip_get_port()};
    uint32_t addr = 0;
    uint16_t port = 0;
    bip_decode_mac(dest->mac, &addr, &port);
    // A 6-octet MAC with a real network goes unicast when the target is on the local network or is
    // a station routed by address. A broadcast on a remote network (len 0) goes as a broadcast
    // frame to the router's 6-octet MAC, or to the local broadcast address when the MAC has
    // another length.
    if (dest->net < BACNET_BROADCAST_NETWORK && dest->mac_len != 0) {
        if (dest->net == 0 || dest->len != 0) {
            // A unicast target whose MAC is not 6 octets cannot be routed, and the send fails with
            // -1.
            if (dest->mac_len != 6) return {0, {}, false};
            return {BVLC_ORIGINAL_UNICAST_NPDU, {addr, port}, true};
        }
        // A broadcast on a remote network goes to its router.
        if (dest->mac_len == 6) return {BVLC_ORIGINAL_BROADCAST_NPDU, {addr, port}, true};
        return {BVLC_ORIGINAL_BROADCAST_NPDU, local_bcast, true};
    }
    // A global broadcast, or an empty MAC, goes to the local broadcast address when the decoded
    // port is 0; otherwise it goes to the decoded endpoint, still as a broadcast function.
    if (port == 0) return {BVLC_ORIGINAL_BROADCAST_NPDU, local_bcast, true};
    return {BVLC_ORIGINAL_BROADCAST_NPDU, {addr, port}, true};
}

int send_pdu_to(const Route& route, const uint8_t* pdu, unsigned pdu_len) {
    // A PDU larger than MAX_NPDU is refused before it is copied into the fixed buffer.
    if (pdu_len > MAX_NPDU) return -1;
    uint8_t frame[BVLC_HEADER + MAX_NPDU];
    encode_header(frame, route.function, pdu_len + BVLC_HEADER);
    std::memcpy(frame + BVLC_HEADER, pdu, pdu_len);
    return send_frame(route.to, frame, pdu_len + BVLC_HEADER);
}

}  // namespace

// ---------------------------------------------------------------------------------

uint16_t bvlc_receive(BACNET_ADDRESS* src, uint8_t* npdu, uint16_t max_npdu, unsigned timeout) {
    const int sock = bip_socket();
    // A buffer shorter than a Forwarded-NPDU header is refused before anything is read.
    if (sock < 0 || src == nullptr || npdu == nullptr || max_npdu < BVLC_FORWARDED_HEADER) return 0;
    struct pollfd pfd {sock, POLLIN, 0};
    // poll takes timeout in milliseconds. A timeout or a poll error returns 0, the same as an
    // empty read.
    if (poll(&pfd, 1, static_cast<int>(timeout)) <= 0 || !(pfd.revents & POLLIN)) return 0;
    struct sockaddr_in sin {};
    const int received = bip_receive(npdu, max_npdu, &sin);
    if (received < 0) return 0;
    return bvlc_input(npdu, static_cast<uint16_t>(received), &sin, src);
}

// A null output restores the default datagram sender.
void bvlc_set_output(bvlc_output_fn output) { state.BVLC_Output = output != nullptr ? output : bip_send_datagram; }

uint16_t bvlc_input(uint8_t* npdu, uint16_t received, const struct sockaddr_in* sin, BACNET_ADDRESS* src) {
    if (npdu == nullptr || sin == nullptr || src == nullptr) return 0;
    if (received < BVLC_HEADER) return drop(DROP_SHORT_FRAME);
    if (npdu[0] != BVLL_TYPE_BACNET_IP) return drop(DROP_BAD_HEADER);
    const unsigned length = get16(npdu + 2);
    // The length field must describe bytes that actually arrived.
    if (length < BVLC_HEADER || length > received) return drop(DROP_BAD_LENGTH);

    const Endpoint sender{sin->sin_addr.s_addr, sin->sin_port};
    const Endpoint me = my_endpoint();
    const uint8_t function = npdu[1];
    const uint8_t* data = npdu + BVLC_HEADER;
    const unsigned data_len = length - BVLC_HEADER;
    unsigned npdu_offset = 0;
    unsigned npdu_len = 0;
    // For most functions the source is the UDP sender; a Forwarded-NPDU replaces it with the
    // originator carried in the frame.
    Endpoint source = sender;
    // Frames are built here, apart from npdu, because npdu is still forwarded or read after a
    // frame is built.
    uint8_t frame[MAX_BVLC_FRAME];

    switch (function) {
    case BVLC_RESULT:
        if (data_len < 2) return drop(DROP_SHORT_FRAME);
        // The code is only stored, since a result carries no NPDU.
        state.BVLC_Result_Code = get16(data);
        return 0;
    case BVLC_WRITE_BROADCAST_DISTRIBUTION_TABLE:
        handle_write_bdt(sender, data, data_len);
        return 0;
    case BVLC_READ_BROADCAST_DIST_TABLE:
        handle_read_bdt(sender);
        return 0;
    case BVLC_FORWARDED_NPDU: {
        if (data_len < 6) return drop(DROP_SHORT_FRAME);
        // Our own re-broadcast coming back: already handled when it was sent.
        if (sender == me) return 0;
        // The original source is read before npdu is resent, and the frame is resent unchanged,
        // still naming that source.
        source = get_endpoint(data);
        if (is_unicast_peer(sender)) send_frame({bip_get_broadcast_addr(), bip_get_port()}, npdu, length);
        // Registered foreign devices also get the frame, except one at the sender's own endpoint.
        forward_to_foreign_devices(npdu, length, sender);
        npdu_offset = BVLC_FORWARDED_HEADER;
        // The NPDU follows the 6-octet originating address.
        npdu_len = data_len - 6;
        break;
    }
    case BVLC_REGISTER_FOREIGN_DEVICE:
        // No time-to-live: refused, so that the sender does not wait for an answer.
        send_result(sender, data_len >= 2 && fd_register(sender, get16(data)) ? BVLC_RESULT_SUCCESSFUL_COMPLETION
                                                                               : BVLC_RESULT_REGISTER_FOREIGN_DEVICE_NAK);
        return 0;
    case BVLC_READ_FOREIGN_DEVICE_TABLE:
        handle_read_fdt(sender);
        return 0;
    case BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY:
        handle_delete_fdt_entry(sender, data, data_len);
        return 0;
    case BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK: {
        if (sender == me) return 0;
        // Only a registered foreign device may have its broadcasts distributed.
        if (!fd_is_registered(sender)) {
            send_result(sender, BVLC_RESULT_DISTRIBUTE_BROADCAST_TO_NETWORK_NAK);
            return 0;
        }
        // The broadcast is wrapped as a Forwarded-NPDU naming the foreign device. It is sent to
        // the local subnet, every BDT peer and every other foreign device, and then also processed
        // here.
        const unsigned flen = build_forwarded(frame, sender, data, data_len);
        if (flen == 0) return 0;
        send_frame({bip_get_broadcast_addr(), bip_get_port()}, frame, flen);
        forward_to_bdt_peers(frame, flen);
        forward_to_foreign_devices(frame, flen, sender);
        npdu_offset = BVLC_HEADER;
        npdu_len = data_len;
        break;
    }
    case BVLC_ORIGINAL_UNICAST_NPDU: {
        if (sender == me || is_nat_self(sender)) return 0;
        npdu_offset = BVLC_HEADER;
        npdu_len = data_len;
        // A unicast NPDU that npdu_check_broadcast_unconfirmed accepts is also forwarded to peers
        // and foreign devices, as a broadcast would be.
        if (npdu_check_broadcast_unconfirmed(nullptr, data, static_cast<uint16_t>(data_len))) {
            // With NAT on, the origin is the global address with the sender's port.
            const Endpoint origin = state.BVLC_NAT_Handling ? Endpoint{state.BVLC_Global_Address, sender.port} : sender;
            const unsigned flen = build_forwarded(frame, origin, data, data_len);
            if (flen != 0) {
                forward_to_bdt_peers(frame, flen);
                forward_to_foreign_devices(frame, flen, sender);
            }
        }
        break;
    }
    case BVLC_ORIGINAL_BROADCAST_NPDU: {
        // Forwarding happens before the self check, so this device's own broadcasts still reach
        // the peers and foreign devices.
        const Endpoint origin = state.BVLC_NAT_Handling ? Endpoint{state.BVLC_Global_Address, sender.port} : sender;
        const unsigned flen = build_forwarded(frame, origin, data, data_len);
        if (flen != 0) {
            forward_to_bdt_peers(frame, flen);
            forward_to_foreign_devices(frame, flen, sender);
        }
        // Our own broadcast looping back reaches peers and foreign devices
        // above, but is not processed again by this device.
        if (sender == me) return 0;
        npdu_offset = BVLC_HEADER;
        npdu_len = data_len;
        break;
    }
    case BVLC_READ_BROADCAST_DIST_TABLE_ACK:
    case BVLC_READ_FOREIGN_DEVICE_TABLE_ACK:
        return 0;   // answers to requests this device never sends
    default:
        return drop(DROP_UNKNOWN_FUNCTION);
    }

    *src = BACNET_ADDRESS{};
    src->mac_len = 6;
    bip_encode_mac(src->mac, source.address, source.port);
    std::memmove(npdu, npdu + npdu_offset, npdu_len);
    return static_cast<uint16_t>(npdu_len);
}

int bvlc_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned pdu_len) {
    (void)npdu_data;
    if (dest == nullptr || pdu == nullptr) return -1;
    const Route route = route_for(dest);
    if (!route.ok) return -1;
    return send_pdu_to(route, pdu, pdu_len);
}

int bvlc_send_pdu_nat(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned pdu_len) {
    // The normal send always happens first, and its result is the one returned. The result of the
    // extra copy is ignored.
    const int result = bvlc_send_pdu(dest, npdu_data, pdu, pdu_len);
    const BACNET_CONFIGURATION conf = conf_getBacnetConf();
    if (conf.nat_forward_enable == 0 || dest == nullptr || pdu == nullptr) return result;
    Route route = route_for(dest);
    // A second copy, with the same BVLC function, goes to the configured site and port, and only
    // when the site name resolves to a nonzero address.
    const uint32_t site = bip_getaddrbyname(conf.nat_forward_site);
    if (route.ok && site != 0) {
        route.to = {site, htons(conf.nat_forward_port)};
        send_pdu_to(route, pdu, pdu_len);
    }
    return result;
}

int bvlc_get_bdt_local(BBMD_TABLE_ENTRY* table) {
    std::lock_guard lock(table_mutex);
    // The whole table, invalid slots included, is copied, so table must hold MAX_BBMD_ENTRIES
    // entries. The return value counts only the leading valid ones.
    if (table != nullptr) std::copy(state.BBMD_Table.begin(), state.BBMD_Table.end(), table);
    return leading_valid(state.BBMD_Table);
}

int bvlc_get_fdt_local(BVLC_FDT_VIEW* table) {
    std::lock_guard lock(table_mutex);
    fd_expire();
    // Returns the number of live registrations. When table is given, it needs room for
    // MAX_FD_ENTRIES views, and the port is converted to host order.
    int n = 0;
    for (const auto& fd : state.FD_Table) {
        if (!fd.valid) continue;
        if (table != nullptr)
            table[n] = BVLC_FDT_VIEW{{fd.dest_address}, ntohs(fd.dest_port), fd.time_to_live, fd_seconds_remaining(fd)};
        ++n;
    }
    return n;
}

bool bvlc_add_bdt_entry_local(const BBMD_TABLE_ENTRY* entry) {
    if (entry == nullptr) return false;
    std::lock_guard lock(table_mutex);
    // An entry with the same address, port and mask as a valid one is refused, and so is any entry
    // when the table is full.
    for (const auto& e : state.BBMD_Table)
        if (e.valid && same_peer(e, *entry)) return false;
    for (auto& e : state.BBMD_Table) {
        if (!e.valid) {
            e = *entry;
            e.valid = true;
            return true;
        }
    }
    return false;
}

bool bvlc_write_bdt_local(const BBMD_TABLE_ENTRY* entries, unsigned count) {
    if (count > static_cast<unsigned>(MAX_BBMD_ENTRIES) || (count > 0 && entries == nullptr))
        return false;   // refused as a whole: the table stays as it was
    // The snapshot taken under the lock is what is restored if either save fails.
    std::array<BBMD_TABLE_ENTRY, MAX_BBMD_ENTRIES> before;
    {
        std::lock_guard lock(table_mutex);
        before = state.BBMD_Table;
        // Slots past count are cleared, and each written entry is marked valid and keep_present.
        state.BBMD_Table.fill(BBMD_TABLE_ENTRY{});
        for (unsigned i = 0; i < count; ++i) {
            state.BBMD_Table[i] = entries[i];
            state.BBMD_Table[i].valid = true;
            state.BBMD_Table[i].keep_present = true;
        }
    }
    // A table that cannot be saved is refused: the table answered, the one in
    // use and the one on disk stay the old one. The table file goes first; if
    // the configuration then fails, the old table file is written back (the
    // newer table file wins at the next load).
    const bool table_saved = bvlc_bdt_save_local();
    if (table_saved && configuration_save() == 1)
        return true;
    {
        std::lock_guard lock(table_mutex);
        state.BBMD_Table = before;
    }
    if (table_saved)
        (void)bvlc_bdt_save_local();   // a failed save is printed; the table in memory stays in force
    return false;
}

bool bvlc_bdt_restore_local() {
    std::array<uint8_t, MAX_BBMD_ENTRIES * BVLC_BDT_RECORD_SIZE> raw{};
    FILE* f = std::fopen(BVLC_BDT_FILE, "rb");
    if (f == nullptr) return false;
    const size_t records = std::fread(raw.data(), BVLC_BDT_RECORD_SIZE, MAX_BBMD_ENTRIES, f);
    std::fclose(f);
    // A file with fewer than MAX_BBMD_ENTRIES full records is refused, and the table is left as it
    // was.
    if (records != MAX_BBMD_ENTRIES) return false;
    std::lock_guard lock(table_mutex);
    for (int i = 0; i < MAX_BBMD_ENTRIES; ++i) state.BBMD_Table[i] = decode_bdt_record(&raw[i * BVLC_BDT_RECORD_SIZE]);
    return true;
}

bool bvlc_bdt_save_local() {
    std::array<uint8_t, MAX_BBMD_ENTRIES * BVLC_BDT_RECORD_SIZE> raw{};
    {
        std::lock_guard lock(table_mutex);
        // Every slot, invalid ones included, is encoded, so the file always has the fixed size
        // that bvlc_bdt_restore_local reads.
        for (int i = 0; i < MAX_BBMD_ENTRIES; ++i) encode_bdt_record(state.BBMD_Table[i], &raw[i * BVLC_BDT_RECORD_SIZE]);
    }
    if (file_replace(BVLC_BDT_FILE, raw.data(), raw.size()))
        return true;
    file_replace_report(BVLC_BDT_FILE);
    return false;
}

void bvlc_set_global_address_for_nat(const struct in_addr* addr) {
    if (addr == nullptr) return;
    // Once set here, NAT handling is turned off again only by bvlc_init_tables or a module reset.
    state.BVLC_Global_Address = addr->s_addr;
    state.BVLC_NAT_Handling = true;
}

bool bvlc_isMyRoutedAddress(const BACNET_ADDRESS* addr) {
    // Only a 6-octet address can match. It is compared with this device's own encoded MAC.
    if (addr == nullptr || addr->len != 6) return false;
    uint8_t mine[6];
    bip_encode_mac(mine, bip_get_addr(), bip_get_port());
    return std::memcmp(addr->adr, mine, 6) == 0;
}

void bvlc_init_tables() {
    std::lock_guard lock(table_mutex);
    state.BBMD_Table.fill(BBMD_TABLE_ENTRY{});
    state.FD_Table.fill(FD_TABLE_ENTRY{});
    // The output function and the last result code are left as they are.
    state.BVLC_NAT_Handling = false;
    state.BVLC_Global_Address = 0;
}

// --- Peers of configuration.json <-> the table -------------------------------------------

namespace {

// true when both files exist and a was modified after b.
bool file_newer(const char* a, const char* b)
{
    struct stat sa {}, sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return false;
    // Seconds are compared first, then nanoseconds, so files written within the same second still
    // compare. Equal times count as not newer.
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
        return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec;
    return sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec;
}

// Configuration fields need not be terminated, so strnlen stops at the field size.
std::string field_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

int bbmd_to_table()
{
    KLX_ASSERT_HELD(conf_lock());   // the peers and the table change together
    const BOARD_CONFIGURATION conf = conf_get();
    for (int i = 0; i < CONF_BBMD_ENTRIES; ++i) {
        const BBMD_CONFIGURATION& slot = conf.bbmd[i];
        if (!slot.valid)
            continue;
        // The byte conversion keeps the low 8 bits of each field: 300.1.1.1
        // would become the real host 44.1.1.1 and receive every broadcast.
        const std::string addr_text = field_text(slot.ip_addr, sizeof slot.ip_addr),
                          mask_text = field_text(slot.ip_mask, sizeof slot.ip_mask);
        in_addr probe{};
        // inet_pton is used only as a check, and the mask is parsed into the same probe because
        // only success matters. The conversion itself is done by bsp_net_host_to_addr below.
        if (inet_pton(AF_INET, addr_text.c_str(), &probe) != 1 ||
            inet_pton(AF_INET, mask_text.c_str(), &probe) != 1) {
            conf_warn("BBMD entry %d '%s' mask '%s' is not a dotted IPv4 address, entry not used", i,
                      addr_text.c_str(), mask_text.c_str());
            continue;
        }
        uint8_t addr[4] = {}, mask[4] = {};
        bsp_net_host_to_addr(addr_text.c_str(), addr);
        bsp_net_host_to_addr(mask_text.c_str(), mask);
        BBMD_TABLE_ENTRY e{};
        e.valid = true;
        e.keep_present = slot.keep_present;
        std::memcpy(&e.dest_address.s_addr, addr, 4);     // first octet first: network order
        std::memcpy(&e.broadcast_mask.s_addr, mask, 4);
        // The configured port is in host order, while the table keeps network order.
        e.dest_port = htons(slot.ip_port);
        (void)bvlc_add_bdt_entry_local(&e);   // slots are bounded by the table size
    }
    return 1;
}

int table_to_bbmd()
{
    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES] = {};
    // The count is limited to both the table size and the number of configuration slots, so only
    // the leading valid entries are written back.
    int count = std::clamp(bvlc_get_bdt_local(table), 0, std::min(MAX_BBMD_ENTRIES, CONF_BBMD_ENTRIES));
    conf_change([&table, count](BOARD_CONFIGURATION& conf) {
        // Every slot is invalidated first, so peers removed from the table also leave the
        // configuration.
        for (BBMD_CONFIGURATION& slot : conf.bbmd)
            slot.valid = false;
        for (int i = 0; i < count; ++i) {
            BBMD_CONFIGURATION& slot = conf.bbmd[i];
            const BBMD_TABLE_ENTRY& e = table[i];
            slot.ip_port = ntohs(e.dest_port);
            slot.valid = e.valid;
            slot.keep_present = e.keep_present;
            uint8_t a[4], m[4];
            std::memcpy(a, &e.dest_address.s_addr, 4);
            std::memcpy(m, &e.broadcast_mask.s_addr, 4);
            // Octets are printed in stored order, first octet first, matching the network order
            // that bbmd_to_table builds.
            std::snprintf(slot.ip_addr, sizeof slot.ip_addr, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
            std::snprintf(slot.ip_mask, sizeof slot.ip_mask, "%d.%d.%d.%d", m[0], m[1], m[2], m[3]);
        }
    });
    return 1;
}

int bvlc_bdt_load_conf()
{
    // The lock covers both the restore and the fill from configuration; bbmd_to_table asserts that
    // it is held.
    std::lock_guard lk(conf_lock());
    // Write-BDT saves the table file, then configuration.json. A table file
    // newer than that means the second save never happened: the file alone
    // holds the table last written, and adding the older peers would build a
    // table nobody wrote.
    if (!(bvlc_bdt_restore_local() && file_newer(BVLC_BDT_FILE, CONFIGURATION_FILE)))
        (void)bbmd_to_table();   // an empty table is a valid start
    return 1;
}
