#pragma once

// What the two link managers (MS/TP and BACnet/IP) share: the timers of their
// periodic announcements and the hand-over of a received NPDU to its receive queue.

#include <cstdint>

#include "net/bacnet_msg_queue.h"

// A period of `limit` ms started at tick `start`.
struct LinkTimer {
    uint64_t start;
    uint64_t limit;
    // Strictly more than `limit` ms since `start`.
    bool elapsed() const;
    // Starts again now with a new limit.
    void restart(uint64_t new_limit);
    // ms until elapsed() turns true (0 when it is).
    uint64_t wait() const;
};

// Files the NPDU received from `src` (its `len` bytes already in msg->data) in
// receive queue `queue`, marked with the port and medium of arrival.
// true when queued, false when the queue is full.
[[nodiscard]] bool link_queue_received(int queue, uint8_t port, uint8_t medium, const BACNET_ADDRESS& src, uint16_t len,
                         _bcnet_queue_msg* msg);

// Wakes the thread that serves the transmit queue of `port` (BACNET_PORT_BIP or
// BACNET_PORT_MSTP). The link managers install their wake-up when they start;
// before that, and for any other port, nothing happens.
void link_set_wakeup(uint8_t port, void (*wakeup)(void));
void link_wakeup(uint8_t port);
