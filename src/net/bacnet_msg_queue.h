#pragma once

// The fixed-size message queues through which received and outgoing
// PDUs travel between the data-link threads.

#include <cstdint>

#include "net/bacnet_address.h"
#include "platform/limits.h"

// _bcnet_queue_msg::dest_mask
constexpr uint8_t QUEUE_MEDIUM_BIP = 1;
constexpr uint8_t QUEUE_MEDIUM_MSTP = 2;
constexpr uint8_t QUEUE_MEDIUM_SC = 4;

// Queue element, fixed size, copied whole on insert and removal.
struct _bcnet_queue_msg {
    uint8_t dest_mask;
    BACNET_ADDRESS src;           // received: the sender; outgoing: the destination
    BACNET_NPDU_DATA npdu_data;
    uint32_t len;                 // valid bytes in data
    uint8_t data[MAX_NPDU];
};

struct BACNET_RINGBUF {
    int actual_index;             // write position
    int base_index;               // read position
    int size;                     // slots
    _bcnet_queue_msg* pData;
};

// Queue indexes.
constexpr int QUEUE_MSTP_TX = 0;
constexpr int QUEUE_MSTP_RX = 1;
constexpr int QUEUE_BBMD = 2;     // kept for layout, unused
constexpr int QUEUE_BIP_TX = 3;
constexpr int QUEUE_BIP_RX = 4;
constexpr int QUEUE_SC_TX = 5;
constexpr int QUEUE_SC_RX = 6;
constexpr int BACNET_QUEUE_COUNT = LIMIT_QUEUES;
constexpr int BACNET_QUEUE_SLOTS = LIMIT_QUEUE_SLOTS;   // one slot stays free: 63 messages at most

// Generic ring operations (caller holds the critical section).
void bacnet_msg_init(BACNET_RINGBUF* ring, _bcnet_queue_msg* slots, int size);
[[nodiscard]] int bacnet_msg_ActualSize(const BACNET_RINGBUF* ring);       // -1 for a null ring
[[nodiscard]] bool bacnet_msg_isQueueFull(const BACNET_RINGBUF* ring);
[[nodiscard]] int bacnet_msg_InsertInQueue(BACNET_RINGBUF* ring, const _bcnet_queue_msg* msg);  // new count, -1 full
[[nodiscard]] int bacnet_msg_GetFromQueue(BACNET_RINGBUF* ring, _bcnet_queue_msg* msg);         // count before, 0 empty

// The queues, safe from any thread.
void bacnet_queue_init();
void bacnet_queue_reset(int index);   // empties one queue
[[nodiscard]] int bacnet_queue_ActualSize(int index);                                   // 0 for an unknown index
[[nodiscard]] int bacnet_queue_InsertInQueue(int index, const _bcnet_queue_msg* msg);   // new count, -1 full, 0 bad args
[[nodiscard]] int bacnet_queue_GetFromQueue(int index, _bcnet_queue_msg* msg);          // count before removal, 0 empty/bad args
