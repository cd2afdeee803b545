#pragma once

// Link statistics of the two BACnet ports and the statistics file "stats.txt".
// The counters are kept by the links (net/ip_stats.h, net/mstp_stats.h);
// dGetMsptpStats gives the MS/TP ones in the same shape as the IP ones.

#include <cstdint>

#include "net/ip_stats.h"

inline constexpr const char* BAC_STATS_FILE = "stats.txt";

S_BACNET_STATS dGetMsptpStats();

// Writes "<directory>/stats.txt" (temp file + rename). A missing file first
// restarts the counters, the router table and the presence table.
// 0 written, -1 the file could not be written (the next interval tries again).
int Log_Bacnet_Stats(const char* directory);
