#pragma once

// Counters of the MS/TP link, bumped from the MS/TP thread and from any thread
// that queues a PDU for MS/TP, read by the statistics writer.

#include <cstdint>

struct S_MSTP_STATS {
    uint64_t packet_rx;
    uint64_t packet_tx;        // never counted: stays 0
    uint64_t packet_invalid;
    uint64_t packet_repeat;    // PDUs waiting for the MS/TP link
};

void mstp_stats_init();
void mstp_stats_inc_rx();
void mstp_stats_inc_invalid();
void mstp_stats_inc_repeat();
void mstp_stats_dec_repeat();   // stops at 0
S_MSTP_STATS mstp_stats_get();
