#pragma once

// The statistics file "stats.txt". The packet counters are kept per port by
// the port table (net/link_port.h).

#include <cstdint>

inline constexpr const char* BAC_STATS_FILE = "stats.txt";

// Writes "<directory>/stats.txt" (temp file + rename). A missing file first
// restarts the counters, the router table and the presence table.
// 0 written, -1 the file could not be written (the next interval tries again).
int Log_Bacnet_Stats(const char* directory);
