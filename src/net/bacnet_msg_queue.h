#pragma once

// Shared network types and the five fixed-size message queues through which
// received and outgoing PDUs travel between the data-link threads.

#include <cstdint>

#include "platform/limits.h"

constexpr int MAX_MAC_LEN = 7;
constexpr int MAX_NPDU = LIMIT_NPDU_BYTES;        // NPDU buffer of a queue element / link buffer
constexpr int MAX_PDU = 1502;         // largest NPDU header + APDU this device builds

constexpr uint16_t BACNET_BROADCAST_NETWORK = 65535;

// BACNET_ADDRESS::source_net: the port a message arrived on / leaves through.
constexpr uint8_t BACNET_PORT_NONE = 0;
constexpr uint8_t BACNET_PORT_MSTP = 1;
constexpr uint8_t BACNET_PORT_BIP = 4;

struct BACNET_ADDRESS {
    uint8_t mac_len;              // 6 BACnet/IP (address + port, network order), 1 MS/TP, 0 broadcast
    uint8_t mac[MAX_MAC_LEN];     // data-link address of the next hop
    uint16_t net;                 // 0 local, 65535 global broadcast
    uint8_t len;                  // length of adr, 0 none
    uint8_t adr[MAX_MAC_LEN];     // DADR or SADR on network net
    uint8_t source_net;           // port of arrival/departure, not a network number
};

enum BACNET_MESSAGE_PRIORITY : uint8_t {
    MESSAGE_PRIORITY_NORMAL = 0,
    MESSAGE_PRIORITY_URGENT = 1,
    MESSAGE_PRIORITY_CRITICAL_EQUIPMENT = 2,
    MESSAGE_PRIORITY_LIFE_SAFETY = 3
};

enum BACNET_NETWORK_MESSAGE_TYPE : uint8_t {
    NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK = 0,
    NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK = 1,
    NETWORK_MESSAGE_I_COULD_BE_ROUTER_TO_NETWORK = 2,
    NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK = 3,
    NETWORK_MESSAGE_ROUTER_BUSY_TO_NETWORK = 4,
    NETWORK_MESSAGE_ROUTER_AVAILABLE_TO_NETWORK = 5,
    NETWORK_MESSAGE_INIT_RT_TABLE = 6,
    NETWORK_MESSAGE_INIT_RT_TABLE_ACK = 7,
    NETWORK_MESSAGE_ESTABLISH_CONNECTION_TO_NETWORK = 8,
    NETWORK_MESSAGE_DISCONNECT_CONNECTION_TO_NETWORK = 9,
    NETWORK_MESSAGE_INVALID = 0xFF
};

// NPDU control information.
struct BACNET_NPDU_DATA {
    uint8_t protocol_version;
    bool data_expecting_reply;
    bool network_layer_message;
    BACNET_MESSAGE_PRIORITY priority;
    BACNET_NETWORK_MESSAGE_TYPE network_message_type;
    uint16_t vendor_id;
    uint8_t hop_count;
};

// _bcnet_queue_msg::dest_mask
constexpr uint8_t QUEUE_MEDIUM_BIP = 1;
constexpr uint8_t QUEUE_MEDIUM_MSTP = 2;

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
constexpr int BACNET_QUEUE_COUNT = LIMIT_QUEUES;
constexpr int BACNET_QUEUE_SLOTS = LIMIT_QUEUE_SLOTS;   // one slot stays free: 63 messages at most

// Generic ring operations (caller holds the critical section).
void bacnet_msg_init(BACNET_RINGBUF* ring, _bcnet_queue_msg* slots, int size);
[[nodiscard]] int bacnet_msg_ActualSize(const BACNET_RINGBUF* ring);       // -1 for a null ring
[[nodiscard]] bool bacnet_msg_isQueueFull(const BACNET_RINGBUF* ring);
[[nodiscard]] int bacnet_msg_InsertInQueue(BACNET_RINGBUF* ring, const _bcnet_queue_msg* msg);  // new count, -1 full
[[nodiscard]] int bacnet_msg_GetFromQueue(BACNET_RINGBUF* ring, _bcnet_queue_msg* msg);         // count before, 0 empty

// The five queues, safe from any thread.
void bacnet_queue_init();
void bacnet_queue_reset(int index);   // empties one queue
[[nodiscard]] int bacnet_queue_ActualSize(int index);                                   // 0 for index > 4
[[nodiscard]] int bacnet_queue_InsertInQueue(int index, const _bcnet_queue_msg* msg);   // new count, -1 full, 0 bad args
[[nodiscard]] int bacnet_queue_GetFromQueue(int index, _bcnet_queue_msg* msg);          // count before removal, 0 empty/bad args
