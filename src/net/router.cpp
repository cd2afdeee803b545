#include "net/router.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/link_port.h"
#include "net/npdu.h"
#include "net/router_messages.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

// The routing table is written by the UDP and MS/TP threads and read by the
// statistics writer: every access goes through this lock and hands out copies.
std::mutex router_mutex;
struct RouterState {
    std::array<BACNET_ADDRESS, MAX_ROUTER_ENTRIES> entry{};
    std::array<uint64_t, MAX_ROUTER_ENTRIES> last_seen{};
    // Order in which the entries were last heard of: a full table gives up the
    // oldest. A counter, not the time stamp, so that a clock set back or several
    // announcements within one second still tell which is older.
    std::array<uint64_t, MAX_ROUTER_ENTRIES> heard{};
    uint64_t heard_count = 0;
};
RouterState rs;
KLX_MODULE_STATE(rs, "net/router", Router_Entry_Init);

BACNET_ADDRESS port_broadcast(uint8_t port) {
    BACNET_ADDRESS addr{};
    addr.source_net = port;
    switched_get_broadcast_address(&addr);
    return addr;
}

// Source of a forwarded NPDU that has no SNET yet: the previous hop on the
// network it arrived from.
void set_routed_source(BACNET_ADDRESS* out_src, uint8_t port) {
    if (out_src->net != 0) return;
    out_src->net = router_port_network(port);
    out_src->len = out_src->mac_len;
    std::memcpy(out_src->adr, out_src->mac, MAX_MAC_LEN);
}

}  // namespace

int switched_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, void* pdu, unsigned length) {
    if (dest == nullptr || pdu == nullptr) return 0;
    const LINK_PORT* row = link_port_of(dest);
    if (row == nullptr) {
        log_console("Unknown Media with MAC Length=%d \n\r", dest->mac_len);
        return 0;
    }
    // Nothing drains a transmit queue while its link cannot send (no serial
    // port configured or present): queueing for it would only keep it full.
    if (!row->can_send()) return 0;
    if (!link_port_queue_send(*row, *dest, npdu_data, pdu, length, row->tx_full_text)) {
        router_port_queue_full(row->port);
        return 0;
    }
    return static_cast<int>(length);
}

void switched_get_broadcast_address(BACNET_ADDRESS* addr) {
    if (addr == nullptr) return;
    const LINK_PORT* row = link_port(addr->source_net);
    (row != nullptr ? *row : link_port_default()).broadcast(addr);
}

void network_apdu_handler(BACNET_ADDRESS* dest, BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data,
                          uint8_t* apdu, uint16_t apdu_len) {
    if (dest == nullptr || src == nullptr || npdu_data == nullptr || (apdu == nullptr && apdu_len > 0)) return;
    const uint8_t port = dest->source_net;
    BACNET_ADDRESS out_src = *src;
    set_routed_source(&out_src, port);
    // npdu_dest is the DNET/DADR the NPDU carries on: broadcasts keep DNET 65535,
    // a remote network keeps DNET/DADR, a directly connected network gets none.
    auto forward = [&](BACNET_ADDRESS& out, const BACNET_ADDRESS& npdu_dest) {
        uint8_t pdu[MAX_NPDU];
        const int header = npdu_encode_pdu(pdu, sizeof pdu, &npdu_dest, &out_src, npdu_data);
        if (header < 0 || static_cast<unsigned>(header) + apdu_len > sizeof pdu) return;
        if (apdu_len > 0) std::memcpy(pdu + header, apdu, apdu_len);
        // a lost routed message is the sender's retry
        (void)switched_send_pdu(&out, npdu_data, pdu, static_cast<unsigned>(header) + apdu_len);
    };

    if (dest->net == BACNET_BROADCAST_NETWORK) {
        const LINK_PORT* arrival = link_port(port);
        if (arrival == nullptr) return;
        if (arrival->own_echo_returns) {
            BACNET_ADDRESS me{};
            arrival->own_address(&me);
            if (src->mac_len == me.mac_len && std::memcmp(src->mac, me.mac, me.mac_len) == 0) return;
        }
        // On to every other port, to its configured broadcast.
        for (const LINK_PORT& row : link_ports()) {
            if (&row == arrival) continue;
            BACNET_ADDRESS out{};
            row.broadcast(&out);
            forward(out, out);
        }
        return;
    }
    BACNET_ADDRESS out{};
    if (const LINK_PORT* to = link_port_of_network(dest->net)) {
        if (dest->len == 0) {
            // Broadcast on that network: local broadcast of its port, no DNET.
            out = port_broadcast(to->port);
            out.net = BACNET_BROADCAST_NETWORK;
        } else {
            if (dest->len != to->mac_len) return;
            out.mac_len = dest->len;
            std::memcpy(out.mac, dest->adr, dest->len);
            out.source_net = to->port;
        }
        BACNET_ADDRESS npdu_dest = out;
        npdu_dest.net = 0;
        forward(out, npdu_dest);
        return;
    }
    BACNET_ADDRESS* router = getRouterToNetwork(dest->net);
    if (router == nullptr) {
        BACNET_ADDRESS bcast = port_broadcast(port);
        Send_Who_Is_Router_To_Network(&bcast, dest->net);
        // The originator learns at once; a route found meanwhile serves its retry.
        router_reject_to_source(src, ROUTER_REJECT_UNKNOWN_NETWORK, dest->net, npdu_data);
        return;
    }
    if (router_path_busy(dest->net)) {
        router_reject_to_source(src, ROUTER_REJECT_BUSY, dest->net, npdu_data);
        return;
    }
    out.mac_len = router->mac_len;
    std::memcpy(out.mac, router->mac, MAX_MAC_LEN);
    out.net = dest->net;
    out.len = dest->len;
    std::memcpy(out.adr, dest->adr, MAX_MAC_LEN);
    const LINK_PORT* via = link_port_of(router);
    out.source_net = via != nullptr ? via->port : BACNET_PORT_NONE;
    // An incoming SNET/SADR is kept: replies must reach the original station.
    forward(out, out);
}

void Router_Entry_Init() {
    std::lock_guard lock(router_mutex);
    rs = RouterState{};
}

void Router_Entry_Add(const BACNET_ADDRESS* address, uint16_t network) {
    if (address == nullptr || network == 0) return;
    std::lock_guard lock(router_mutex);
    int slot = -1;
    for (int i = 0; i < MAX_ROUTER_ENTRIES && slot < 0; ++i)
        if (rs.entry[i].net == network) slot = i;
    for (int i = 0; i < MAX_ROUTER_ENTRIES && slot < 0; ++i)
        if (rs.entry[i].net == 0) slot = i;
    // Full: a site with more networks than entries must still learn the one a
    // path needs now, so the network heard of longest ago makes room. Entries
    // for the networks of our own ports stay.
    const bool full = slot < 0;
    for (int i = 0; full && i < MAX_ROUTER_ENTRIES; ++i) {
        if (link_port_is_own_network(rs.entry[i].net)) continue;
        if (slot < 0 || rs.heard[i] < rs.heard[slot]) slot = i;
    }
    if (slot < 0) return;
    BACNET_ADDRESS entry{};
    entry.mac_len = address->mac_len;
    std::memcpy(entry.mac, address->mac, MAX_MAC_LEN);
    entry.net = network;
    entry.source_net = address->source_net;
    rs.entry[slot] = entry;
    rs.last_seen[slot] = bsp_getTimestamp();
    rs.heard[slot] = ++rs.heard_count;
}

BACNET_ADDRESS* getRouterToNetwork(uint16_t network) {
    thread_local BACNET_ADDRESS found;
    if (network == 0) return nullptr;
    std::lock_guard lock(router_mutex);
    for (const auto& e : rs.entry) {
        if (e.net == network) {
            found = e;
            return &found;
        }
    }
    return nullptr;
}

BACNET_ADDRESS* Router_Get(int index, uint64_t* last_seen) {
    thread_local BACNET_ADDRESS entry;
    if (index < 0 || index >= MAX_ROUTER_ENTRIES) return nullptr;
    std::lock_guard lock(router_mutex);
    if (rs.entry[index].net == 0) return nullptr;
    entry = rs.entry[index];
    if (last_seen != nullptr) *last_seen = rs.last_seen[index];
    return &entry;
}

int is_router_in_list(const int* list, int network) {
    if (list == nullptr) return 0;
    for (int i = 0; i < MAX_ROUTER_LIST && list[i] >= 0; ++i)
        if (list[i] == network) return 1;
    return 0;
}

void router_build_my_table(const BACNET_ADDRESS* address, int* list) {
    if (list == nullptr) return;
    const uint8_t port = address != nullptr ? address->source_net : BACNET_PORT_NONE;
    log_console("[router_build_my_table] with source %d\n", port);
    // Networks reached through the other ports: theirs and those learnt on them.
    const LINK_PORT* arrival = link_port(port);
    int n = 0;
    for (const LINK_PORT& row : link_ports())
        if (&row != arrival) list[n++] = row.network();
    std::lock_guard lock(router_mutex);
    for (const auto& e : rs.entry) {
        if (n >= MAX_ROUTER_LIST - 1) break;
        if (e.net == 0 || link_port_is_own_network(e.net)) continue;
        const LINK_PORT* via = link_port_of(&e);
        if (via != nullptr && via != arrival) list[n++] = e.net;
    }
    list[n] = -1;
}

void My_Router_SendIAmRouterToNetwork(BACNET_ADDRESS* address) {
    if (address == nullptr) return;
    int list[MAX_ROUTER_LIST];
    router_build_my_table(address, list);
    BACNET_ADDRESS bcast = port_broadcast(address->source_net);
    // announcements are best effort
    (void)Send_Network_Layer_Message(NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK, &bcast, list);
}

bool My_Router_Handler(BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data, uint8_t* message, uint16_t length) {
    if (src == nullptr || npdu_data == nullptr || (message == nullptr && length > 0)) return true;
    switch (npdu_data->network_message_type) {
    case NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK: {
        int list[MAX_ROUTER_LIST];
        if (length == 0) {
            router_build_my_table(src, list);
        } else {
            if (length < 2) return true;   // truncated network number
            const int network = message[0] << 8 | message[1];
            if (network > 65534) return true;
            router_build_my_table(src, list);
            if (!is_router_in_list(list, network)) return false;
        }
        BACNET_ADDRESS bcast = port_broadcast(src->source_net);
        // announcements are best effort
        (void)Send_Network_Layer_Message(NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK, &bcast, list);
        return true;
    }
    case NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK:
        for (uint16_t i = 0; i + 1 < length; i += 2)
            Router_Entry_Add(src, static_cast<uint16_t>(message[i] << 8 | message[i + 1]));
        return true;
    default:
        return false;
    }
}

int Send_Network_Layer_Message(BACNET_NETWORK_MESSAGE_TYPE type, BACNET_ADDRESS* dest, int* data) {
    BACNET_ADDRESS target = dest != nullptr ? *dest : port_broadcast(link_port_default().port);
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, false, MESSAGE_PRIORITY_NORMAL);
    npdu_data.network_layer_message = true;
    npdu_data.network_message_type = type;

    uint8_t pdu[MAX_PDU];
    const int header = npdu_encode_pdu(pdu, sizeof pdu, &target, nullptr, &npdu_data);
    if (header < 0) return 0;
    unsigned len = static_cast<unsigned>(header);
    auto put16 = [&](int value) {
        pdu[len++] = static_cast<uint8_t>(value >> 8);
        pdu[len++] = static_cast<uint8_t>(value);
    };
    switch (type) {
    case NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK:
        if (data != nullptr && *data >= 0) put16(*data);
        break;
    case NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK:
        for (int i = 0; data != nullptr && i < MAX_ROUTER_LIST && data[i] >= 0; ++i) put16(data[i]);
        break;
    default:
        break;
    }
    return switched_send_pdu(&target, &npdu_data, pdu, len);
}

void Send_Who_Is_Router_To_Network(BACNET_ADDRESS* dest, int network) {
    // a lost query is asked again by the caller
    (void)Send_Network_Layer_Message(NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK, dest, &network);
}

uint16_t router_port_network(uint8_t port) {
    const LINK_PORT* row = link_port(port);
    return row != nullptr ? row->network() : 0;
}
