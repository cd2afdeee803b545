#pragma once

// The port table: one row per port of the router, found by the port number that
// BACNET_ADDRESS::source_net carries. Whatever tells the ports apart is read from
// the row (queues, sending, the wake-up of the port's thread, the broadcast
// address, the routed-address check, the counters), never from a MAC length or
// a port number tested by hand. A port is added as one row.

#include <cstdint>
#include <span>

#include "net/bacnet_msg_queue.h"
#include "net/link_drops.h"

struct LINK_PORT {
    uint8_t port;               // BACNET_PORT_*: source_net of the addresses on this port
    uint8_t medium;             // QUEUE_MEDIUM_*: dest_mask of its queue elements
    uint8_t mac_len;            // octets of a station address on this port
    int tx_queue;
    int rx_queue;
    LINK_DROP_PATH drop_path;   // where a full receive queue is counted
    const char* stats_key;      // "packets" key in the statistics file and the web API
    const char* name;           // port name in the web API's routing
    const char* tx_full_text;   // console line when the transmit queue is full
    const char* rx_full_text;   // console line when the receive queue is full
    bool own_echo_returns;      // its broadcasts come back to us (a BBMD forwards them): dropped

    uint16_t (*network)(void);                           // network number, 0 none
    bool (*can_send)(void);                              // false: nothing drains the transmit queue now
    void (*broadcast)(BACNET_ADDRESS* addr);             // local broadcast of the port (addr may carry a hint)
    void (*own_address)(BACNET_ADDRESS* addr);           // this device's address on the port
    bool (*is_my_routed_address)(const BACNET_ADDRESS* addr);   // DADR names this device
};

// Every row, in the order routing prefers them.
[[nodiscard]] std::span<const LINK_PORT> link_ports();
// Row of a port number (source_net); null when no such port.
[[nodiscard]] const LINK_PORT* link_port(uint8_t port);
// Port a destination leaves through: its source_net when that port's addresses
// have its MAC length, else the first port whose have it (an address made
// without a port); null for an unknown MAC length.
[[nodiscard]] const LINK_PORT* link_port_of(const BACNET_ADDRESS* addr);
// Port an address without a known port is broadcast on.
[[nodiscard]] const LINK_PORT& link_port_default();
// Port directly connected to network `net`; null when none is.
[[nodiscard]] const LINK_PORT* link_port_of_network(uint16_t net);
// true when `net` is the network of one of the ports.
[[nodiscard]] bool link_port_is_own_network(uint16_t net);

// Packet counters per port, lock-free, bumped from any thread. The file and the
// API print them as rx, tx, errors, repeat.
enum LINK_PORT_COUNTER : uint8_t {
    PORT_PACKET_RX = 0,        // NPDUs filed in the receive queue
    PORT_PACKET_TX = 1,        // NPDUs sent (BACnet/IP: the socket took them; MS/TP does not count them)
    PORT_PACKET_INVALID = 2,   // refused: full queue, too long, not sent
    PORT_PACKET_REPEAT = 3,    // waiting in the transmit queue
    PORT_PACKET_COUNT = 4
};

struct S_BACNET_STATS {
    uint64_t packet_rx;
    uint64_t packet_tx;
    uint64_t packet_invalid;
    uint64_t packet_repeat;
};

void link_port_stats_init(uint8_t port);
void link_port_stats_init_all();
void link_port_inc(uint8_t port, LINK_PORT_COUNTER counter);
// Snapshot of a port's counters (zeros for an unknown port).
[[nodiscard]] S_BACNET_STATS link_port_stats(uint8_t port);

// Queues a finished PDU for `row`'s link and wakes its thread; counts it waiting,
// or refused with `full_text` on the console. true when queued, or when the
// port's direct sender (below) took it.
[[nodiscard]] bool link_port_queue_send(const LINK_PORT& row, const BACNET_ADDRESS& dest,
                                        const BACNET_NPDU_DATA* npdu_data, const void* pdu, unsigned length,
                                        const char* full_text);
// Takes the next PDU to send from `row`'s transmit queue; true when there was one.
[[nodiscard]] bool link_port_next_to_send(const LINK_PORT& row, _bcnet_queue_msg* msg);
// Files the NPDU received from `src` (its `len` bytes already in msg->data) in
// `row`'s receive queue, marked with the port; counts it, or the drop when full.
bool link_port_queue_received(const LINK_PORT& row, const BACNET_ADDRESS& src, uint16_t len, _bcnet_queue_msg* msg);
// The same marking and count for an NPDU the link thread handles at once
// instead of queueing it (nothing older waiting in the receive queue).
void link_port_mark_received(const LINK_PORT& row, const BACNET_ADDRESS& src, uint16_t len, _bcnet_queue_msg* msg);

// A link thread may take a PDU to send itself, skipping its transmit queue: the
// sender returns false when it cannot (called from another thread, or older
// PDUs still queued), and the PDU is queued as usual. Installed like the wake-up.
using LINK_DIRECT_SEND = bool (*)(const BACNET_ADDRESS& dest, const BACNET_NPDU_DATA& npdu_data, const void* pdu,
                                  unsigned length);
void link_set_direct_send(uint8_t port, LINK_DIRECT_SEND send);

// Wakes the thread that serves the transmit queue of `port`. Each link thread
// installs its wake-up when it starts; before that, and for an unknown port,
// nothing happens.
void link_set_wakeup(uint8_t port, void (*wakeup)(void));
void link_wakeup(uint8_t port);
