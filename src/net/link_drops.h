#pragma once

// Input dropped on the receive paths, counted by path and reason. Bumped from
// the UDP and MS/TP threads, read by the statistics file and the command port.
// Lock-free.

#include <cstdint>

enum LINK_DROP_PATH : uint8_t {
    DROP_PATH_BVLC = 0,   // BACnet/IP datagrams
    DROP_PATH_NPDU = 1,   // network layer, both ports
    DROP_PATH_MSTP = 2,   // MS/TP frames
    DROP_PATH_APDU = 3,   // application requests, both ports
    DROP_PATH_COUNT = 4
};

enum LINK_DROP_REASON : uint8_t {
    DROP_SHORT_FRAME = 0,        // fewer octets than the header or the function needs
    DROP_BAD_LENGTH = 1,         // length field disagrees with what arrived or is too large
    DROP_BAD_HEADER = 2,         // wrong type or version octet, undecodable header
    DROP_BAD_CRC = 3,            // MS/TP header or data CRC
    DROP_UNKNOWN_FUNCTION = 4,   // BVLC function or MS/TP frame type not known
    DROP_HOP_COUNT = 5,          // a message to route without hops left
    DROP_QUEUE_FULL = 6,         // the receive queue had no room
    DROP_DCC = 7,                // communication control has the device silenced
    DROP_REASON_COUNT = 8
};

void link_drops_init();
void link_drops_inc(LINK_DROP_PATH path, LINK_DROP_REASON reason);
uint64_t link_drops_get(LINK_DROP_PATH path, LINK_DROP_REASON reason);

// Names as the statistics file and the command-port client print them.
[[nodiscard]] const char* link_drops_path_name(LINK_DROP_PATH path);
[[nodiscard]] const char* link_drops_reason_name(LINK_DROP_REASON reason);
// true for the reasons a path can drop for (the others stay 0).
[[nodiscard]] bool link_drops_applies(LINK_DROP_PATH path, LINK_DROP_REASON reason);
