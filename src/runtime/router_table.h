#pragma once

// Summary of the BACnet routers seen on the IP side, merged from the network
// router's routing table for the statistics file.

#include <cstdint>

#include "platform/limits.h"

inline constexpr int ROUTER_TABLE_SIZE = LIMIT_ROUTER_ENTRIES;
inline constexpr int ROUTER_TABLE_NETS = LIMIT_ROUTER_NETS;   // at most 31 networks + the -1 end

struct _My_ROUTER_TABLE {
    uint8_t mac[4];                   // IPv4 address
    uint16_t port;                    // UDP port
    int32_t nets[ROUTER_TABLE_NETS];  // ended by -1
    bool valid;
    uint64_t timestamp;               // firmware timestamp of the last update seen
};

void Router_Table_Init();
// Copy of entry i (0..31) into *out; false when i is out of range.
bool Router_Table_Get(int i, _My_ROUTER_TABLE* out);
// Merges the routing table in; adds at most one new router per call.
void Router_Table_Compile();
