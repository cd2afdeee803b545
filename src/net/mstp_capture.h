#pragma once

// Capture of the MS/TP line to a pcap file (link type 165, microsecond stamps)
// for Wireshark. The MS/TP thread hands each record (a frame, good or bad, or
// a run of noise bytes) to a bounded ring and never waits: a writer thread
// empties the ring into the file, and a record that finds the ring full is
// dropped and counted. The file is rotated at its size limit, the previous one
// kept as "<file>.1".

#include <cstdint>

#include "platform/limits.h"

constexpr uint32_t MSTP_CAPTURE_LINKTYPE = 165;
constexpr uint16_t MSTP_CAPTURE_RECORD_MAX = LIMIT_CAPTURE_RECORD_BYTES;   // preamble, header, 1505 data bytes, data CRC
constexpr int MSTP_CAPTURE_SLOTS = LIMIT_CAPTURE_SLOTS;               // records the ring holds

struct MSTP_CAPTURE_STATS {
    bool active;
    uint64_t records;     // written to the file
    uint64_t dropped;     // lost because the ring was full
    uint64_t rotations;
};

// Starts the writer on `file` (an existing one is kept as "<file>.1"); max_kb
// 0 means no size limit. 0, or -1 when the file cannot be created. A running
// capture is stopped first.
[[nodiscard]] int mstp_capture_start(const char* file, uint32_t max_kb);
// Start with the configured file and size. Without a configured file: -1 at
// link start (capture off), the default file on request (command port).
[[nodiscard]] int mstp_capture_start_configured(bool on_request);
// Writes what the ring still holds and closes the file.
void mstp_capture_stop();
[[nodiscard]] bool mstp_capture_active();
// Producer side, MS/TP thread only: copies the bytes (cut at
// MSTP_CAPTURE_RECORD_MAX) into the ring; returns at once.
void mstp_capture_record(const uint8_t* bytes, uint16_t length, int64_t unix_us);
MSTP_CAPTURE_STATS mstp_capture_stats();
