/*
 * Splits the MS/TP receiver's byte stream into frames and noise runs by watching how each byte
 * moves the receive state, counts each frame against its source in a table indexed by MAC, and
 * hands every frame and noise run to the capture. Received bytes gather in line.frame until the
 * receiver returns to idle or gives up; then finish_frame checks both CRCs, counts the frame and
 * compares a frame from our MAC with the last one we sent. Pending noise is always flushed before
 * a frame is recorded, so the capture keeps line order. Counters are relaxed atomics that readers
 * may sample from any thread, while the Run buffers belong to the MS/TP thread alone.
 */
#include "net/mstp_line.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/mstp_capture.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/module_state.h"
#include "settings/configuration.h"
#include "platform/limits.h"

namespace {

constexpr uint8_t PREAMBLE_1 = 0x55;

// One per MAC; seen is set by row() on first touch, and last_heard holds bsp_getTimestamp() of the
// last frame with a good header.
struct Row {
    std::atomic<bool> seen{false};
    std::atomic<uint64_t> rx_frames{0};
    std::atomic<uint64_t> rx_octets{0};
    std::atomic<uint64_t> header_crc_errors{0};
    std::atomic<uint64_t> data_crc_errors{0};
    std::atomic<uint64_t> tokens_to{0};
    std::atomic<uint64_t> tokens_from{0};
    std::atomic<uint64_t> pfm_replies{0};
    std::atomic<uint64_t> reply_timeouts{0};
    std::atomic<uint64_t> last_heard{0};
};

static_assert(sizeof(Row) <= LIMIT_MSTP_STATION_BYTES);

// A run of bytes cut from the line, with the time of its first byte.
struct Run {
    uint8_t bytes[MSTP_CAPTURE_RECORD_MAX];
    uint16_t length = 0;
    int64_t unix_us = 0;

    // The time is taken at the first byte only; bytes beyond the buffer are dropped and length
    // stays at capacity, so an overlong run is cut, not overrun.
    void add(uint8_t byte) {
        if (length == 0) unix_us = bsp_time_now_us();
        if (length < sizeof bytes) bytes[length++] = byte;
    }
};

struct LineState {
    std::array<Row, MSTP_LINE_STATIONS> rows;
    std::atomic<uint64_t> noise_octets{0};
    std::atomic<uint64_t> duplicate_frames{0};
    // MS/TP thread only.
    Run frame;
    Run noise;
    Run last_sent;                 // our own echo is not a second station
    uint64_t last_report_tick = 0;
    bool reported = false;
};
LineState line;
// Re-created in place (the atomics cannot be assigned).
KLX_MODULE_STATE(line, "net/mstp_line", [] { std::construct_at(&line); });

// Relaxed order is enough: each counter is an independent tally that orders no other data.
void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

// Marks the station seen, so it is reported even when it was only addressed (a token sent to it)
// and never heard.
Row& row(uint8_t mac) {
    Row& r = line.rows[mac];
    r.seen.store(true, std::memory_order_relaxed);
    return r;
}

void flush_noise() {
    if (line.noise.length == 0) return;
    bump(line.noise_octets, line.noise.length);
    mstp_capture_record(line.noise.bytes, line.noise.length, line.noise.unix_us);
    line.noise.length = 0;
}

void add_noise(uint8_t byte) {
    // A full noise run becomes one capture record before the next byte starts a new one, so a long
    // burst is split and no byte is lost.
    if (line.noise.length == sizeof line.noise.bytes) flush_noise();
    line.noise.add(byte);
}

// The frame so far was no frame: its bytes are noise.
void frame_to_noise() {
    for (uint16_t i = 0; i < line.frame.length; ++i) add_noise(line.frame.bytes[i]);
    line.frame.length = 0;
}

void report_duplicate(uint8_t mac) {
    bump(line.duplicate_frames);
    const uint64_t now = Time_getTimer();
    // The duplicate is counted before this check; after the first report, further ones wait
    // MSTP_DUPLICATE_REPORT_S * 1000 timer ticks. With the extension off, reported stays false, so
    // the first report follows as soon as it is on.
    if (line.reported && now - line.last_report_tick < MSTP_DUPLICATE_REPORT_S * 1000) return;
    if (!conf_getBacnetConf().extensions.mstp_line_stats) return;
    line.reported = true;
    line.last_report_tick = now;
    const unsigned long long count = line.duplicate_frames.load();
    std::printf("MSTP: another station uses our MAC %u (%llu frames)\n\r", mac, count);
    log_func(1, "MSTP: another station uses our MAC %u (%llu frames)", mac, count);
}

// Starts at byte 2, after the two preamble bytes, and runs through the header CRC byte; a good
// header leaves the fixed residue.
bool header_good(const uint8_t* f) {
    uint8_t crc = 0xFF;
    for (int i = 2; i < MSTP_HEADER_SIZE; ++i) crc = CRC_Calc_Header(f[i], crc);
    return crc == MSTP_HEADER_CRC_RESIDUE;
}

// Runs over the data and its two CRC bytes, so a good frame leaves the residue instead of matching
// a stored CRC.
bool data_good(const uint8_t* data, uint16_t length_with_crc) {
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < length_with_crc; ++i) crc = CRC_Calc_Data(data[i], crc);
    return crc == MSTP_DATA_CRC_RESIDUE;
}

// A received frame is over (complete, bad or cut short): count it, check its
// source and capture it.
void finish_frame(uint8_t own_mac) {
    // The frame is recorded before any check, so bad and cut frames reach the capture too.
    flush_noise();
    mstp_capture_record(line.frame.bytes, line.frame.length, line.frame.unix_us);
    const uint8_t* f = line.frame.bytes;
    const uint16_t n = line.frame.length;
    // Cleared first so that every return path leaves the buffer empty; f stays valid because
    // nothing adds bytes until the next call.
    line.frame.length = 0;
    if (n < MSTP_HEADER_SIZE || !header_good(f)) {
        if (n >= MSTP_HEADER_SIZE) bump(row(f[4]).header_crc_errors);   // a cut header says nothing
        return;
    }
    const uint8_t type = f[2], dest = f[3], src = f[4];
    // Big-endian length in bytes 5 and 6: 0x01, 0xE0 gives 480.
    const uint16_t data_len = static_cast<uint16_t>(f[5] << 8 | f[6]);
    Row& r = row(src);
    bump(r.rx_frames);
    bump(r.rx_octets, n);
    r.last_heard.store(bsp_getTimestamp(), std::memory_order_relaxed);
    // With data, n must equal header + data + 2 CRC bytes; with an 8-byte header and 480 data
    // bytes that is 490, and anything else counts as a data error.
    if (data_len > 0 && (n != MSTP_HEADER_SIZE + data_len + 2 || !data_good(f + MSTP_HEADER_SIZE, data_len + 2)))
        bump(r.data_crc_errors);
    if (type == FRAME_TYPE_TOKEN) {
        bump(r.tokens_from);
        // Broadcast tokens name no station and are not counted.
        if (dest != MSTP_BROADCAST_ADDRESS) bump(row(dest).tokens_to);
    } else if (type == FRAME_TYPE_REPLY_TO_POLL_FOR_MASTER) {
        bump(r.pfm_replies);
    }
    // Our own echo matches last_sent byte for byte; any other frame carrying our MAC as source
    // comes from a second station.
    if (src == own_mac && !(n == line.last_sent.length && std::memcmp(f, line.last_sent.bytes, n) == 0))
        report_duplicate(src);
}

}  // namespace

// Clears counters in place; the Run buffers and duplicate-report state are left as they are.
void mstp_line_init() {
    for (Row& r : line.rows) {
        r.seen = false;
        for (auto* c : {&r.rx_frames, &r.rx_octets, &r.header_crc_errors, &r.data_crc_errors, &r.tokens_to,
                        &r.tokens_from, &r.pfm_replies, &r.reply_timeouts, &r.last_heard})
            c->store(0, std::memory_order_relaxed);
    }
    line.noise_octets = 0;
    line.duplicate_frames = 0;
}

// Each byte is classified by the pair of receiver states before and after it: leaving idle for
// preamble starts a frame, staying idle is noise.
void mstp_line_rx_byte(const mstp_port_struct_t* port, uint8_t byte, MSTP_RECEIVE_STATE before) {
    const MSTP_RECEIVE_STATE after = port->Receive_State;
    switch (before) {
    case MSTP_RECEIVE_STATE_IDLE:
        if (after == MSTP_RECEIVE_STATE_PREAMBLE) line.frame.add(byte);
        else add_noise(byte);
        return;
    case MSTP_RECEIVE_STATE_PREAMBLE:
        // The second preamble byte moved the receiver on, so both bytes belong to the frame.
        if (after == MSTP_RECEIVE_STATE_HEADER) {
            line.frame.add(byte);
        } else if (after == MSTP_RECEIVE_STATE_PREAMBLE) {
            // A repeated 0x55: the frame starts at the newest one.
            frame_to_noise();
            line.frame.add(byte);
        } else {
            // The receiver fell back to idle: the first preamble byte and this one were noise.
            line.frame.add(byte);
            frame_to_noise();
        }
        return;
    case MSTP_RECEIVE_STATE_HEADER:
    case MSTP_RECEIVE_STATE_DATA:
        line.frame.add(byte);
        // A return to idle during header or data ends the frame, whether complete or rejected.
        if (after == MSTP_RECEIVE_STATE_IDLE) finish_frame(port->This_Station);
        return;
    }
}

// Does nothing while the receiver is still inside a frame.
void mstp_line_rx_idle(const mstp_port_struct_t* port) {
    if (port->Receive_State != MSTP_RECEIVE_STATE_IDLE) return;
    if (line.frame.length > 0) {
        // The receiver gave up on it (silence inside the frame).
        if (line.frame.length == 1 && line.frame.bytes[0] == PREAMBLE_1) frame_to_noise();
        else finish_frame(port->This_Station);
    }
    // Noise is held until the line has been silent longer than Tframe_abort, so one burst becomes
    // one record.
    if (line.noise.length > 0 && Timer_Silence(port) > Tframe_abort) flush_noise();
}

void mstp_line_tx(const uint8_t* bytes, uint16_t length) {
    flush_noise();
    mstp_capture_record(bytes, length, bsp_time_now_us());
    // The copy is cut to the buffer; a frame longer than that can then never match its own echo in
    // full.
    line.last_sent.length = std::min<uint16_t>(length, sizeof line.last_sent.bytes);
    std::memcpy(line.last_sent.bytes, bytes, line.last_sent.length);
    // Tokens we send count for the station addressed, as those we receive do.
    if (length >= MSTP_HEADER_SIZE && bytes[2] == FRAME_TYPE_TOKEN && bytes[3] != MSTP_BROADCAST_ADDRESS)
        bump(row(bytes[3]).tokens_to);
}

void mstp_line_reply_timeout(uint8_t mac) { bump(row(mac).reply_timeouts); }

bool mstp_line_station(uint8_t mac, MSTP_STATION_STATS* out) {
    const Row& r = line.rows[mac];
    // False for a null out or a MAC never seen or addressed.
    if (!out || !r.seen.load(std::memory_order_relaxed)) return false;
    *out = {mac,
            r.rx_frames.load(),
            r.rx_octets.load(),
            r.header_crc_errors.load(),
            r.data_crc_errors.load(),
            r.tokens_to.load(),
            r.tokens_from.load(),
            r.pfm_replies.load(),
            r.reply_timeouts.load(),
            r.last_heard.load()};
    return true;
}

MSTP_LINE_STATS mstp_line_stats() { return {line.noise_octets.load(), line.duplicate_frames.load()}; }
