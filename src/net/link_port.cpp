#include "net/link_port.h"

#include <array>
#include <atomic>
#include <cstring>

#include "net/bip.h"
#include "net/bsc_link.h"
#include "net/bvlc.h"
#include "net/dlmstp.h"
#include "net/npdu.h"
#include "net/rs485.h"
#include "platform/log.h"
#include "platform/module_state.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

namespace {

constexpr uint8_t MSTP_BROADCAST_MAC = 255;

// BACnet/IP broadcast: a UDP port in mac[4..5] (even one with a zero byte,
// 0xBA00) is kept; only a requester without one (on MS/TP) gets the configured port.
void bip_port_broadcast(BACNET_ADDRESS* addr) {
    const uint8_t port_hi = addr->mac[4];
    const uint8_t port_lo = addr->mac[5];
    bip_get_broadcast_address(addr);
    if (port_hi != 0 || port_lo != 0) {
        addr->mac[4] = port_hi;
        addr->mac[5] = port_lo;
    }
    addr->source_net = BACNET_PORT_BIP;
}

void mstp_port_broadcast(BACNET_ADDRESS* addr) {
    *addr = BACNET_ADDRESS{};
    addr->mac_len = 1;
    addr->mac[0] = MSTP_BROADCAST_MAC;
    addr->net = BACNET_BROADCAST_NETWORK;
    addr->source_net = BACNET_PORT_MSTP;
}

void mstp_own_address(BACNET_ADDRESS* addr) {
    *addr = BACNET_ADDRESS{};
    addr->mac_len = 1;
    addr->mac[0] = dlmstp_mac_address();
    addr->source_net = BACNET_PORT_MSTP;
}

// The router's MS/TP address as the configuration gives it.
bool mstp_is_my_routed_address(const BACNET_ADDRESS* addr) {
    return addr != nullptr && addr->len == 1 && addr->adr[0] == conf_getBacnetConf().mstp_bac_mac;
}

bool always(void) { return true; }

void sc_port_broadcast(BACNET_ADDRESS* addr) {
    bsc_link_get_broadcast_address(addr);
    addr->source_net = BACNET_PORT_SC;
}

void sc_own_address(BACNET_ADDRESS* addr) {
    bsc_link_get_my_address(addr);
    addr->source_net = BACNET_PORT_SC;
}

bool sc_is_my_routed_address(const BACNET_ADDRESS* addr) {
    if (addr == nullptr || addr->len != BSC_VMAC_SIZE) return false;
    BACNET_ADDRESS me{};
    bsc_link_get_my_address(&me);
    return std::memcmp(addr->adr, me.mac, BSC_VMAC_SIZE) == 0;
}

bool sc_up(void) { return bsc_link_network() != 0; }

// BACnet/IP first: the port an address without one is broadcast on, and the
// one routing picks when two ports were given the same network number. The
// Secure Connect row is last: it is a port only while the SC link is set up
// (sc_conf), and its VMACs are as long as BACnet/IP addresses, so an address
// without a port never picks it.
constexpr std::array<LINK_PORT, 3> kPorts = {{
    {BACNET_PORT_BIP, QUEUE_MEDIUM_BIP, 6, QUEUE_BIP_TX, QUEUE_BIP_RX, DROP_PATH_BVLC, "ip", "bacnet-ip",
     "Non posso inserire in coda TX IP causa FULL \n\r", "Non posso inserire in coda RX IP causa FULL \n\r", true,
     router_getIpNet, always, bip_port_broadcast, bip_get_my_address, bvlc_isMyRoutedAddress},
    {BACNET_PORT_MSTP, QUEUE_MEDIUM_MSTP, 1, QUEUE_MSTP_TX, QUEUE_MSTP_RX, DROP_PATH_MSTP, "mstp", "mstp",
     "Non posso inserire in coda TX MSTP causa FULL \n\r", "Non posso inserire in coda RX causa FULL \n\r", false,
     router_getMstpNet, RS485_Is_Connected, mstp_port_broadcast, mstp_own_address, mstp_is_my_routed_address},
    {BACNET_PORT_SC, QUEUE_MEDIUM_SC, BSC_VMAC_SIZE, QUEUE_SC_TX, QUEUE_SC_RX, DROP_PATH_NPDU, "sc", "bacnet-sc",
     "Non posso inserire in coda TX SC causa FULL \n\r", "Non posso inserire in coda RX SC causa FULL \n\r", false,
     bsc_link_network, sc_up, sc_port_broadcast, sc_own_address, sc_is_my_routed_address},
}};
constexpr std::size_t kFixedPorts = 2;   // the rows that are always ports

// What each port keeps while the process runs: its counters and the wake-up
// of its thread (installed while the links start and stop, called from any thread).
struct PortState {
    std::array<std::atomic<uint64_t>, PORT_PACKET_COUNT> counters{};
    std::atomic<void (*)(void)> wakeup{nullptr};
    std::atomic<LINK_DIRECT_SEND> direct_send{nullptr};
};
std::array<PortState, kPorts.size()> ports_state;
KLX_MODULE_STATE(ports_state, "net/link_port", [] {
    for (PortState& s : ports_state) {
        for (auto& c : s.counters) c = 0;
        s.wakeup.store(nullptr);
        s.direct_send.store(nullptr);
    }
});

PortState* state_of(uint8_t port) {
    for (size_t i = 0; i < kPorts.size(); ++i)
        if (kPorts[i].port == port) return &ports_state[i];
    return nullptr;
}

PortState& state_of(const LINK_PORT& row) { return ports_state[static_cast<size_t>(&row - kPorts.data())]; }

void dec_repeat(PortState& s) {
    auto& repeat = s.counters[PORT_PACKET_REPEAT];
    uint64_t value = repeat.load();
    while (value > 0 && !repeat.compare_exchange_weak(value, value - 1)) {
    }
}

}  // namespace

std::span<const LINK_PORT> link_ports() {
    return std::span<const LINK_PORT>(kPorts).first(sc_up() ? kPorts.size() : kFixedPorts);
}

const LINK_PORT* link_port(uint8_t port) {
    for (const auto& row : link_ports())
        if (row.port == port) return &row;
    return nullptr;
}

const LINK_PORT* link_port_of(const BACNET_ADDRESS* addr) {
    if (addr == nullptr) return nullptr;
    if (const LINK_PORT* row = link_port(addr->source_net); row != nullptr && row->mac_len == addr->mac_len) return row;
    for (const auto& row : link_ports())
        if (row.mac_len == addr->mac_len) return &row;
    return nullptr;
}

const LINK_PORT& link_port_default() { return kPorts[0]; }

const LINK_PORT* link_port_of_network(uint16_t net) {
    for (const auto& row : link_ports())
        if (row.network() == net) return &row;
    return nullptr;
}

bool link_port_is_own_network(uint16_t net) { return link_port_of_network(net) != nullptr; }

void link_port_stats_init(uint8_t port) {
    if (PortState* s = state_of(port))
        for (auto& c : s->counters) c = 0;
}

void link_port_stats_init_all() {
    for (const auto& row : kPorts) link_port_stats_init(row.port);
}

void link_port_inc(uint8_t port, LINK_PORT_COUNTER counter) {
    if (PortState* s = state_of(port); s != nullptr && counter < PORT_PACKET_COUNT) ++s->counters[counter];
}

S_BACNET_STATS link_port_stats(uint8_t port) {
    const PortState* s = state_of(port);
    if (s == nullptr) return {};
    return {s->counters[PORT_PACKET_RX].load(), s->counters[PORT_PACKET_TX].load(),
            s->counters[PORT_PACKET_INVALID].load(), s->counters[PORT_PACKET_REPEAT].load()};
}

bool link_port_queue_send(const LINK_PORT& row, const BACNET_ADDRESS& dest, const BACNET_NPDU_DATA* npdu_data,
                          const void* pdu, unsigned length, const char* full_text) {
    PortState& s = state_of(row);
    // One element per sending thread: queue elements are too large for the stack of every caller.
    static thread_local _bcnet_queue_msg msg;
    if (length > sizeof msg.data) {
        // Larger than any link frame: drop instead of overrunning the element.
        ++s.counters[PORT_PACKET_INVALID];
        return false;
    }
    if (npdu_data != nullptr) msg.npdu_data = *npdu_data;
    else npdu_encode_npdu_data(&msg.npdu_data, false, MESSAGE_PRIORITY_NORMAL);
    // A reply made on the link's own thread goes out from there: two queue
    // copies, two locks and a wake-up less per request.
    if (const LINK_DIRECT_SEND direct = s.direct_send.load(std::memory_order_relaxed);
        direct != nullptr && direct(dest, msg.npdu_data, pdu, length))
        return true;
    msg.dest_mask = row.medium;
    msg.src = dest;
    msg.len = length;
    std::memcpy(msg.data, pdu, length);
    if (bacnet_queue_InsertInQueue(row.tx_queue, &msg) < 0) {
        log_console(full_text);
        ++s.counters[PORT_PACKET_INVALID];
        return false;
    }
    ++s.counters[PORT_PACKET_REPEAT];
    link_wakeup(row.port);
    return true;
}

bool link_port_next_to_send(const LINK_PORT& row, _bcnet_queue_msg* msg) {
    if (bacnet_queue_GetFromQueue(row.tx_queue, msg) <= 0) return false;
    dec_repeat(state_of(row));
    return true;
}

namespace {

void mark(const LINK_PORT& row, const BACNET_ADDRESS& src, uint16_t len, _bcnet_queue_msg* msg) {
    msg->dest_mask = row.medium;
    msg->src = src;
    msg->src.source_net = row.port;
    msg->npdu_data = BACNET_NPDU_DATA{};
    msg->len = len;
}

}  // namespace

bool link_port_queue_received(const LINK_PORT& row, const BACNET_ADDRESS& src, uint16_t len, _bcnet_queue_msg* msg) {
    PortState& s = state_of(row);
    mark(row, src, len, msg);
    if (bacnet_queue_InsertInQueue(row.rx_queue, msg) < 0) {
        log_console(row.rx_full_text);
        ++s.counters[PORT_PACKET_INVALID];
        link_drops_inc(row.drop_path, DROP_QUEUE_FULL);
        return false;
    }
    ++s.counters[PORT_PACKET_RX];
    return true;
}

void link_port_mark_received(const LINK_PORT& row, const BACNET_ADDRESS& src, uint16_t len, _bcnet_queue_msg* msg) {
    mark(row, src, len, msg);
    ++state_of(row).counters[PORT_PACKET_RX];
}

void link_set_direct_send(uint8_t port, LINK_DIRECT_SEND send) {
    if (PortState* s = state_of(port)) s->direct_send.store(send);
}

void link_set_wakeup(uint8_t port, void (*wakeup)(void)) {
    if (PortState* s = state_of(port)) s->wakeup.store(wakeup);
}

void link_wakeup(uint8_t port) {
    PortState* s = state_of(port);
    if (s == nullptr) return;
    if (auto fn = s->wakeup.load()) fn();
}
