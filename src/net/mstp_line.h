#pragma once

// What the MS/TP line shows: every frame received or sent and the noise bytes
// between frames, cut from the receiver's byte stream, counted per station,
// checked for a second station using our MAC, and handed to the capture.
// Fed by small hooks of the frame receiver and sender; MS/TP thread only,
// except the readers, which any thread may call.

#include <cstdint>

#include "net/mstp.h"
#include "platform/limits.h"

constexpr int MSTP_LINE_STATIONS = LIMIT_MSTP_STATIONS;               // one row per MAC
constexpr uint64_t MSTP_DUPLICATE_REPORT_S = 60;      // console/log at most once a minute

struct MSTP_STATION_STATS {
    uint8_t mac;
    uint64_t rx_frames;
    uint64_t rx_octets;
    uint64_t header_crc_errors;   // attributed to the source byte of the bad header
    uint64_t data_crc_errors;     // bad data CRC or frame cut short
    uint64_t tokens_to;           // tokens addressed to it (by anyone, us too)
    uint64_t tokens_from;
    uint64_t pfm_replies;         // Reply-To-Poll-For-Master it sent
    uint64_t reply_timeouts;      // our requests to it that got no reply in time
    uint64_t last_heard;          // firmware timestamp of its last good header, 0 never
};

struct MSTP_LINE_STATS {
    uint64_t noise_octets;        // bytes outside any frame
    uint64_t duplicate_mac_frames;   // frames from our MAC that we did not send
};

// Clears the table and counters (link start, statistics restart).
void mstp_line_init();

// Hooks. A received byte with the receiver state it was taken in.
void mstp_line_rx_byte(const mstp_port_struct_t* port, uint8_t byte, MSTP_RECEIVE_STATE before);
// No byte waiting: closes a frame the receiver gave up on and sends noise
// after a silence.
void mstp_line_rx_idle(const mstp_port_struct_t* port);
// A whole frame we wrote to the line.
void mstp_line_tx(const uint8_t* frame, uint16_t length);
// Our Data-Expecting-Reply to `mac` got no reply.
void mstp_line_reply_timeout(uint8_t mac);

// The row of `mac`; false when nothing was seen from or sent to it.
[[nodiscard]] bool mstp_line_station(uint8_t mac, MSTP_STATION_STATS* out);
MSTP_LINE_STATS mstp_line_stats();
