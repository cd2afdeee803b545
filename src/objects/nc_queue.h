#pragma once

// The queue of event notifications a notification class keeps: fixed slots
// in a ring, one kept free. The dispatch (objects/nc.h) fills and drains it.

#include <array>
#include <cstdint>

#include "objects/bacnet_objects.h"
#include "platform/limits.h"

struct _an_nc_message {
    _a_value_object* pObj_sender;
    std::uint32_t from_state;   // BACnet event states
    std::uint32_t to_state;
    std::uint32_t event;        // transition: 0 to-offnormal, 1 to-fault, 2 to-normal
    std::uint32_t timestamp;    // seconds since 2000-01-01 at queuing
    int retry_count;
    std::uint8_t notif_type;
    unsigned long timer;           // tick of the last queuing, ms
    unsigned long sent_recipient;  // bit d: destination d served
};

inline constexpr int NC_QUEUE_SLOTS = LIMIT_NC_QUEUE_SLOTS;   // one slot stays free: 15 messages at most

struct _nc_queue {
    int base_queue;
    int index;
    std::array<_an_nc_message, NC_QUEUE_SLOTS> message;
};

void nc_queue_init(_nc_queue* queue);
int nc_queue_size(const _nc_queue* queue);
// Copies msg into the next slot (stamping its timer with the tick when asked); false when full.
bool nc_queue_push(_nc_queue* queue, const _an_nc_message* msg, bool stamp);
// The oldest slot (valid until the next push), null when empty.
_an_nc_message* nc_queue_pop(_nc_queue* queue);
// A fresh message: timestamp now, retry count 0, nothing served.
_an_nc_message nc_queue_compileMessage(_a_value_object* sender, std::uint32_t from_state, std::uint32_t to_state,
                                       std::uint32_t event, std::uint8_t notif_type);

