#pragma once

// The router's network-layer messages beyond Who-Is/I-Am-Router, switched on
// by the "network_port" extension (off: every one of them is left to the base
// handler, as before): Initialize-Routing-Table and its Ack, Reject-Message-
// To-Network for a network that cannot be reached, Router-Busy/Available-To-
// Network (sent while a port's transmit queue is full, marking paths when
// received), What-Is-Network-Number / Network-Number-Is, and I-Could-Be-
// Router-To-Network taken and ignored.

#include <cstdint>

#include "net/bacnet_msg_queue.h"

// Reject-Message-To-Network reasons.
enum ROUTER_REJECT_REASON : uint8_t {
    ROUTER_REJECT_OTHER = 0,
    ROUTER_REJECT_UNKNOWN_NETWORK = 1,   // not directly connected and no router known
    ROUTER_REJECT_BUSY = 2,
    ROUTER_REJECT_UNKNOWN_MESSAGE = 3,
    ROUTER_REJECT_TOO_LONG = 4,
};

// Network-layer message types beyond those of bacnet_msg_queue.h.
inline constexpr uint8_t NETWORK_MESSAGE_WHAT_IS_NETWORK_NUMBER = 0x12;
inline constexpr uint8_t NETWORK_MESSAGE_NETWORK_NUMBER_IS = 0x13;

// How long a Router-Busy-To-Network holds when no Router-Available follows.
inline constexpr uint64_t ROUTER_BUSY_HOLD_MS = 30000;

// The extension switch.
[[nodiscard]] bool router_messages_enabled();

// A network-layer message for this router (dest: DNET/DADR as decoded, port of
// arrival in dest->source_net). true when it was taken here; false leaves it
// to the base handler and the forwarding.
[[nodiscard]] bool router_messages_handler(BACNET_ADDRESS* src, const BACNET_ADDRESS* dest,
                                           const BACNET_NPDU_DATA* npdu_data, const uint8_t* message,
                                           uint16_t length);

// Sends Reject-Message-To-Network (reason, network) back to the originator src
// of a message (cause: its NPDU header, may be null) that cannot be routed;
// nothing with the switch off, and never for a Reject itself (two routers
// would send them back and forth).
void router_reject_to_source(BACNET_ADDRESS* src, uint8_t reason, uint16_t network,
                             const BACNET_NPDU_DATA* cause = nullptr);

// true while the path to network is marked busy by a Router-Busy-To-Network.
[[nodiscard]] bool router_path_busy(uint16_t network);

// A transmit queue of port (BACNET_PORT_*) was full: Router-Busy-To-Network
// for the networks behind it goes out on the other port, once until it drains.
void router_port_queue_full(uint8_t port);
// Periodic: a busy port whose queue drained to half announces Router-Available;
// busy marks older than ROUTER_BUSY_HOLD_MS end.
void router_messages_tick();

// Forgets busy marks and announcements.
void router_messages_init();
