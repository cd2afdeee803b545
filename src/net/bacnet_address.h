#pragma once

// How a BACnet station is addressed and how large a PDU may be: the
// vocabulary every layer from the links up speaks, apart from the queues.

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
constexpr uint8_t BACNET_PORT_SC = 5;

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
