#pragma once

// Link statistics of the two BACnet ports and the statistics file "stats.txt".
// The BACnet/IP counters live here; the MS/TP counters are kept by the MS/TP
// link (comm/mstp_stats.h) and read through dGetMsptpStats.

#include <cstdint>

struct S_BACNET_STATS {
    uint64_t packet_rx;
    uint64_t packet_tx;
    uint64_t packet_invalid;
    uint64_t packet_repeat;
};

inline constexpr const char* BAC_STATS_FILE = "stats.txt";

// BACnet/IP counters: lock-free, callable from any thread.
void ip_stats_init();
void ip_stats_inc_rx();
void ip_stats_inc_tx();
void ip_stats_inc_invalid();
void ip_stats_inc_repeat();
void ip_stats_dec_repeat();   // stops at 0

// Snapshots of the counters.
S_BACNET_STATS dGetIPStats();
S_BACNET_STATS dGetMsptpStats();

// Writes "<directory>/stats.txt" (temp file + rename). A missing file first
// restarts the counters, the router table and the presence table.
// 0 written, -1 the file could not be written (the next interval tries again).
int Log_Bacnet_Stats(const char* directory);
