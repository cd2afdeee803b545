#pragma once

// Counters of the BACnet/IP link, bumped from the UDP thread and from any thread
// that queues a PDU for BACnet/IP, read by the statistics writer. Lock-free.

#include <cstdint>

struct S_BACNET_STATS {
    uint64_t packet_rx;
    uint64_t packet_tx;
    uint64_t packet_invalid;
    uint64_t packet_repeat;
};

void ip_stats_init();
void ip_stats_inc_rx();
void ip_stats_inc_tx();
void ip_stats_inc_invalid();
void ip_stats_inc_repeat();
void ip_stats_dec_repeat();   // stops at 0

// Snapshot of the counters.
S_BACNET_STATS dGetIPStats();
