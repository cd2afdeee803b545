#include "net/router_messages.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "net/link_port.h"
#include "net/npdu.h"
#include "net/router.h"
#include "platform/bsp_time.h"
#include "platform/limits.h"
#include "settings/configuration.h"
#include "platform/module_state.h"

namespace {

constexpr uint8_t VENDOR_MESSAGE_FIRST = 0x80;   // proprietary network messages
constexpr unsigned kAckPorts = 8;                 // rows of the port table listed in a routing table

// Networks marked busy by a Router-Busy-To-Network, until a time (ms).
struct BusyMark {
    uint16_t net = 0;
    uint64_t until = 0;
};
std::mutex busy_mutex;   // guards busy_marks
struct RouterMessagesState {
    std::array<BusyMark, LIMIT_ROUTER_ENTRIES> busy_marks{};
    // Ports whose full transmit queue was announced with Router-Busy, by port number.
    std::array<std::atomic<bool>, 256> port_busy{};
};
RouterMessagesState rm;
KLX_MODULE_STATE(rm, "net/router_messages", router_messages_init);

// The link's broadcast address of port (its DNET 65535 tells the link to broadcast).
BACNET_ADDRESS port_broadcast(uint8_t port)
{
    BACNET_ADDRESS addr{};
    addr.source_net = port;
    switched_get_broadcast_address(&addr);
    return addr;
}

// Sends network message type with data to dest (a copy is encoded). A
// broadcast stays on the port's own network: the NPDU carries no DNET.
void send_message(uint8_t type, BACNET_ADDRESS dest, const uint8_t* data, unsigned len)
{
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, false, MESSAGE_PRIORITY_NORMAL);
    npdu_data.network_layer_message = true;
    npdu_data.network_message_type = static_cast<BACNET_NETWORK_MESSAGE_TYPE>(type);
    BACNET_ADDRESS npdu_dest = dest;
    if (npdu_dest.net == BACNET_BROADCAST_NETWORK)
        npdu_dest.net = 0;
    uint8_t pdu[MAX_NPDU];
    const int header = npdu_encode_pdu(pdu, sizeof pdu, &npdu_dest, nullptr, &npdu_data);
    if (header < 0 || static_cast<unsigned>(header) + len > sizeof pdu)
        return;
    if (len > 0)
        std::memcpy(pdu + header, data, len);
    // network messages are best effort: a lost one is asked again
    (void)switched_send_pdu(&dest, &npdu_data, pdu, static_cast<unsigned>(header) + len);
}

// Networks reached through row: its own and the ones learnt behind it, 2 octets each.
unsigned networks_behind(const LINK_PORT& row, uint8_t* out)
{
    unsigned len = 0;
    const auto put = [&](uint16_t net) {
        out[len++] = static_cast<uint8_t>(net >> 8);
        out[len++] = static_cast<uint8_t>(net);
    };
    if (const uint16_t own = row.network(); own != 0)
        put(own);
    for (int i = 0; i < MAX_ROUTER_ENTRIES; ++i) {
        const BACNET_ADDRESS* entry = Router_Get(i, nullptr);
        if (entry != nullptr && !link_port_is_own_network(entry->net) && link_port_of(entry) == &row)
            put(entry->net);
    }
    return len;
}

// Router-Busy or -Available for the networks behind full_row, on every other port.
void announce(uint8_t type, const LINK_PORT& full_row)
{
    uint8_t data[2 * (MAX_ROUTER_ENTRIES + 1)];
    const unsigned len = networks_behind(full_row, data);
    for (const LINK_PORT& row : link_ports()) {
        if (&row != &full_row)
            send_message(type, port_broadcast(row.port), data, len);
    }
}

// Router-Busy (busy) or Router-Available from src: marks or clears the listed
// networks; an empty list stands for every network src routes to.
void mark_busy(const BACNET_ADDRESS* src, const uint8_t* message, uint16_t length, bool busy)
{
    uint16_t nets[MAX_ROUTER_ENTRIES];
    unsigned count = 0;
    if (length >= 2) {
        for (uint16_t i = 0; i + 1 < length && count < MAX_ROUTER_ENTRIES; i += 2)
            nets[count++] = static_cast<uint16_t>(message[i] << 8 | message[i + 1]);
    } else {
        for (int i = 0; i < MAX_ROUTER_ENTRIES; ++i) {
            const BACNET_ADDRESS* entry = Router_Get(i, nullptr);
            if (entry != nullptr && entry->mac_len == src->mac_len &&
                std::memcmp(entry->mac, src->mac, src->mac_len) == 0)
                nets[count++] = entry->net;
        }
    }
    const uint64_t until = bsp_time_ms() + ROUTER_BUSY_HOLD_MS;
    std::lock_guard lock(busy_mutex);
    for (unsigned n = 0; n < count; ++n) {
        BusyMark* slot = nullptr;
        for (auto& mark : rm.busy_marks) {
            if (mark.net == nets[n] || (slot == nullptr && mark.net == 0))
                slot = &mark;
            if (mark.net == nets[n])
                break;
        }
        if (!busy) {
            if (slot != nullptr && slot->net == nets[n])
                *slot = BusyMark{};
        } else if (slot != nullptr) {
            *slot = BusyMark{nets[n], until};
        }
    }
}

void send_routing_table_ack(BACNET_ADDRESS* src)
{
    // Number of ports, then per network: DNET, port ID (the port it is
    // reached through), port info length 0.
    uint8_t data[1 + 4 * (MAX_ROUTER_ENTRIES + kAckPorts)];
    unsigned len = 1;
    uint8_t count = 0;
    const auto add = [&](uint16_t net, uint8_t port) {
        data[len++] = static_cast<uint8_t>(net >> 8);
        data[len++] = static_cast<uint8_t>(net);
        data[len++] = port;
        data[len++] = 0;
        ++count;
    };
    for (const LINK_PORT& row : link_ports()) {
        if (const uint16_t net = row.network(); net != 0 && count < kAckPorts)
            add(net, row.port);
    }
    for (int i = 0; i < MAX_ROUTER_ENTRIES; ++i) {
        const BACNET_ADDRESS* entry = Router_Get(i, nullptr);
        const LINK_PORT* via = entry != nullptr ? link_port_of(entry) : nullptr;
        if (via != nullptr && !link_port_is_own_network(entry->net))
            add(entry->net, via->port);
    }
    data[0] = count;
    send_message(NETWORK_MESSAGE_INIT_RT_TABLE_ACK, *src, data, len);
}

// Initialize-Routing-Table: a query (0 ports) is answered with the table. The
// table is learnt from I-Am-Router and the configuration; an update names no
// next-hop router to reach a network through, so it is refused.
void routing_table_request(BACNET_ADDRESS* src, const uint8_t* message, uint16_t length)
{
    if (length < 1)
        return router_reject_to_source(src, ROUTER_REJECT_OTHER, 0);
    if (message[0] == 0)
        return send_routing_table_ack(src);
    const uint16_t first = length >= 3 ? static_cast<uint16_t>(message[1] << 8 | message[2]) : 0;
    router_reject_to_source(src, ROUTER_REJECT_OTHER, first);
}

void network_number_is(const BACNET_ADDRESS* src, const BACNET_ADDRESS* dest)
{
    // Only a local question is answered: it is never routed.
    if (src->net != 0 || dest->net != 0)
        return;
    const uint8_t port = dest->source_net;
    const LINK_PORT* row = link_port(port);
    const uint16_t net = row != nullptr ? row->network() : 0;
    if (net == 0)
        return;
    // Flag 1: the number is configured, not learnt.
    const uint8_t data[3] = {static_cast<uint8_t>(net >> 8), static_cast<uint8_t>(net), 1};
    send_message(NETWORK_MESSAGE_NETWORK_NUMBER_IS, port_broadcast(port), data, sizeof data);
}

}  // namespace

bool router_messages_enabled() { return conf_getExtensions().network_port; }

bool router_messages_handler(BACNET_ADDRESS* src, const BACNET_ADDRESS* dest, const BACNET_NPDU_DATA* npdu_data,
                             const uint8_t* message, uint16_t length)
{
    if (src == nullptr || dest == nullptr || npdu_data == nullptr || (message == nullptr && length > 0))
        return false;
    if (!router_messages_enabled())
        return false;
    // A message for a network behind a router is forwarded, not read.
    if (dest->net != 0 && dest->net != BACNET_BROADCAST_NETWORK)
        return false;
    const uint8_t type = npdu_data->network_message_type;
    switch (type) {
    case NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK:
    case NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK:
        return false;   // the base handler's
    case NETWORK_MESSAGE_I_COULD_BE_ROUTER_TO_NETWORK:   // no dial-up links: nothing to set up
    case NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK:      // for a station, not for this router
    case NETWORK_MESSAGE_INIT_RT_TABLE_ACK:
    case NETWORK_MESSAGE_NETWORK_NUMBER_IS:              // the numbers here are configured
        return true;
    case NETWORK_MESSAGE_ROUTER_BUSY_TO_NETWORK:
    case NETWORK_MESSAGE_ROUTER_AVAILABLE_TO_NETWORK:
        mark_busy(src, message, length, type == NETWORK_MESSAGE_ROUTER_BUSY_TO_NETWORK);
        return true;
    case NETWORK_MESSAGE_INIT_RT_TABLE:
        routing_table_request(src, message, length);
        return true;
    case NETWORK_MESSAGE_WHAT_IS_NETWORK_NUMBER:
        network_number_is(src, dest);
        return true;
    default:
        break;
    }
    // Proprietary messages belong to their vendor: left alone.
    if (type < VENDOR_MESSAGE_FIRST)
        router_reject_to_source(src, ROUTER_REJECT_UNKNOWN_MESSAGE, 0);
    return true;
}

void router_reject_to_source(BACNET_ADDRESS* src, uint8_t reason, uint16_t network, const BACNET_NPDU_DATA* cause)
{
    if (src == nullptr || !router_messages_enabled())
        return;
    if (cause != nullptr && cause->network_layer_message &&
        cause->network_message_type == NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK)
        return;
    const uint8_t data[3] = {reason, static_cast<uint8_t>(network >> 8), static_cast<uint8_t>(network)};
    send_message(NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK, *src, data, sizeof data);
}

bool router_path_busy(uint16_t network)
{
    if (network == 0 || !router_messages_enabled())
        return false;
    const uint64_t now = bsp_time_ms();
    std::lock_guard lock(busy_mutex);
    for (auto& mark : rm.busy_marks) {
        if (mark.net != network)
            continue;
        if (mark.until > now)
            return true;
        mark = BusyMark{};
    }
    return false;
}

void router_port_queue_full(uint8_t port)
{
    const LINK_PORT* row = link_port(port);
    if (!router_messages_enabled() || row == nullptr)
        return;
    // A PDU too long for any frame is refused with room left: no congestion.
    if (bacnet_queue_ActualSize(row->tx_queue) < static_cast<int>(LIMIT_QUEUE_SLOTS - 1))
        return;
    // Marked first: the announcement itself may find another queue full too.
    if (rm.port_busy[port].exchange(true))
        return;
    announce(NETWORK_MESSAGE_ROUTER_BUSY_TO_NETWORK, *row);
}

void router_messages_tick()
{
    // Announced again once at most half of the usable slots are taken.
    const int half = static_cast<int>((LIMIT_QUEUE_SLOTS - 1) / 2);
    for (const LINK_PORT& row : link_ports()) {
        auto& busy = rm.port_busy[row.port];
        if (!busy.load() || bacnet_queue_ActualSize(row.tx_queue) > half)
            continue;
        busy.store(false);
        announce(NETWORK_MESSAGE_ROUTER_AVAILABLE_TO_NETWORK, row);
    }
}

void router_messages_init()
{
    {
        std::lock_guard lock(busy_mutex);
        rm.busy_marks.fill(BusyMark{});
    }
    for (auto& busy : rm.port_busy)
        busy.store(false);
}
