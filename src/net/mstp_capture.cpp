#include "net/mstp_capture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "settings/configuration.h"
#include "platform/limits.h"
#include "platform/module_state.h"

namespace {

// The pcap microsecond-timestamp magic, written little-endian by put32 so readers learn the byte
// order from it.
constexpr uint32_t PCAP_MAGIC_US = 0xA1B2C3D4;
constexpr uint32_t PCAP_SNAPLEN = 65535;
constexpr size_t PCAP_FILE_HEADER = 24;
constexpr size_t PCAP_RECORD_HEADER = 16;
// The writer's pace; the ring holds several times what the fastest line
// (115200 baud, 8-byte frames) sends in this time.
constexpr auto WRITER_PERIOD = std::chrono::milliseconds(20);

struct Slot {
    int64_t unix_us;
    uint16_t length;
    uint8_t bytes[MSTP_CAPTURE_RECORD_MAX];
};

static_assert(sizeof(Slot) <= LIMIT_CAPTURE_SLOT_BYTES);

struct CaptureState {
    // Single producer (MS/TP thread), single consumer (the writer, or the
    // controlling thread while no writer runs).
    std::array<Slot, MSTP_CAPTURE_SLOTS> ring;
    // Running counts of slots filled and emptied; they never wrap back, a slot is the count modulo
    // MSTP_CAPTURE_SLOTS, and head - tail is the number waiting.
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<bool> active{false};
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> rotations{0};

    std::thread writer;
    // Read and written under wake_mutex only.
    bool stop_writer = false;

    // Writer state, touched by the writer thread only while it runs.
    std::string path;
    uint64_t max_bytes = 0;
    FILE* out = nullptr;
    uint64_t written = 0;
};
CaptureState cap;
void reset_capture();
KLX_MODULE_STATE(cap, "net/mstp_capture", reset_capture);

std::mutex control;          // start/stop
std::mutex wake_mutex;
std::condition_variable wake_cv;
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// New file with the pcap header; the old one (if any) becomes "<file>.1".
bool open_fresh() {
    if (cap.out) std::fclose(cap.out);
    cap.out = nullptr;
    // Fails harmlessly when no earlier file exists; the result is not checked.
    std::rename(cap.path.c_str(), (cap.path + ".1").c_str());   // nothing to keep is fine
    cap.out = std::fopen(cap.path.c_str(), "wb");
    if (!cap.out) return false;
    uint8_t h[PCAP_FILE_HEADER] = {};
    put32(h, PCAP_MAGIC_US);
    // pcap version 2.4; bytes 8 to 15 (zone and accuracy) stay zero.
    put16(h + 4, 2);
    put16(h + 6, 4);
    put32(h + 16, PCAP_SNAPLEN);
    put32(h + 20, MSTP_CAPTURE_LINKTYPE);
    // Bytes in the current file, which write_slot compares against max_bytes.
    cap.written = std::fwrite(h, 1, sizeof h, cap.out);
    return cap.written == sizeof h;
}

void write_slot(const Slot& s) {
    const uint64_t size = PCAP_RECORD_HEADER + s.length;
    // A file is rotated only once it holds a record, so a record larger than the limit still lands
    // in a fresh file instead of rotating forever. With max_bytes 1024, written 1000 and a 40-byte
    // record, 1040 > 1024 starts a new file.
    if (cap.max_bytes > 0 && cap.written > PCAP_FILE_HEADER && cap.written + size > cap.max_bytes) {
        if (!open_fresh()) {
            std::printf("MSTP capture: cannot write %s\n\r", cap.path.c_str());
            return;
        }
        ++cap.rotations;
    }
    if (!cap.out) {
        ++cap.dropped;
        return;
    }
    uint8_t h[PCAP_RECORD_HEADER];
    // Negative times clamp to 0; 1,500,000 µs gives 1 s and 500000 µs.
    const int64_t us = s.unix_us < 0 ? 0 : s.unix_us;
    put32(h, static_cast<uint32_t>(us / 1000000));
    put32(h + 4, static_cast<uint32_t>(us % 1000000));
    // Captured and original length are both the stored, possibly clipped length.
    put32(h + 8, s.length);
    put32(h + 12, s.length);
    if (std::fwrite(h, 1, sizeof h, cap.out) != sizeof h || std::fwrite(s.bytes, 1, s.length, cap.out) != s.length) {
        ++cap.dropped;
        return;
    }
    cap.written += size;
    ++cap.records;
}

void drain() {
    // Acquiring head makes the slot contents visible; tail is released only after all are written,
    // so the producer reuses no slot still being read.
    uint64_t t = cap.tail.load(std::memory_order_relaxed);
    const uint64_t h = cap.head.load(std::memory_order_acquire);
    for (; t != h; ++t) write_slot(cap.ring[t % MSTP_CAPTURE_SLOTS]);
    cap.tail.store(t, std::memory_order_release);
    if (cap.out) std::fflush(cap.out);
}

void writer_main() {
    std::unique_lock lock(wake_mutex);
    while (!cap.stop_writer) {
        lock.unlock();
        drain();
        lock.lock();
        // Returns early when stop is requested, so the closing drain follows at once.
        wake_cv.wait_for(lock, WRITER_PERIOD, [] { return cap.stop_writer; });
    }
    lock.unlock();
    drain();
    if (cap.out) std::fclose(cap.out);
    cap.out = nullptr;
}

// The caller holds control. Clearing active first stops new records, then the writer drains what
// remains and closes its file.
void stop_locked() {
    if (!cap.writer.joinable()) return;
    cap.active = false;
    {
        std::lock_guard lock(wake_mutex);
        cap.stop_writer = true;
    }
    wake_cv.notify_one();
    cap.writer.join();
}

// A running writer is stopped (its file closed) before the state is made anew.
void reset_capture() {
    std::lock_guard lock(control);
    stop_locked();
    // Rebuilds every field, atomics and ring included, to their initial values.
    std::destroy_at(&cap);
    std::construct_at(&cap);
}

}  // namespace

int mstp_capture_start(const char* file, uint32_t max_kb) {
    std::lock_guard lock(control);
    stop_locked();
    if (!file || !*file) return -1;
    cap.path = file;
    cap.max_bytes = static_cast<uint64_t>(max_kb) * 1024;
    // Records left from an earlier capture are not part of this one.
    cap.tail.store(cap.head.load(std::memory_order_acquire), std::memory_order_release);
    if (!open_fresh()) {
        if (cap.out) std::fclose(cap.out);
        cap.out = nullptr;
        return -1;
    }
    cap.records = 0;
    cap.dropped = 0;
    cap.rotations = 0;
    cap.stop_writer = false;
    // The writer runs before active is set, so no record is accepted without a consumer.
    cap.writer = std::thread(writer_main);
    cap.active = true;
    return 0;
}

int mstp_capture_start_configured(bool on_request) {
    std::string file;
    uint32_t max_kb = CONF_MSTP_CAPTURE_MAX_KB;
    {
        const BOARD_CONFIGURATION c = conf_get();
        // strnlen limits the copy to the field in case it lacks a terminator.
        file.assign(c.mstp_capture_file, strnlen(c.mstp_capture_file, sizeof c.mstp_capture_file));
        if (!file.empty()) max_kb = c.mstp_capture_max_kb;
    }
    if (file.empty()) {
        if (!on_request) return -1;
        file = CONF_MSTP_CAPTURE_FILE;
    }
    const int result = mstp_capture_start(file.c_str(), max_kb);
    if (result != 0) std::printf("MSTP capture: cannot write %s\n\r", file.c_str());
    return result;
}

void mstp_capture_stop() {
    std::lock_guard lock(control);
    stop_locked();
}

bool mstp_capture_active() { return cap.active.load(std::memory_order_relaxed); }

void mstp_capture_record(const uint8_t* bytes, uint16_t length, int64_t unix_us) {
    if (!cap.active.load(std::memory_order_relaxed) || !bytes || length == 0) return;
    const uint64_t h = cap.head.load(std::memory_order_relaxed);
    // Full when the ring holds MSTP_CAPTURE_SLOTS waiting records; the frame is dropped rather
    // than overwriting one.
    if (h - cap.tail.load(std::memory_order_acquire) >= MSTP_CAPTURE_SLOTS) {
        cap.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Slot& s = cap.ring[h % MSTP_CAPTURE_SLOTS];
    s.unix_us = unix_us;
    s.length = length < MSTP_CAPTURE_RECORD_MAX ? length : MSTP_CAPTURE_RECORD_MAX;
    std::memcpy(s.bytes, bytes, s.length);
    // Releasing head publishes the slot bytes to drain.
    cap.head.store(h + 1, std::memory_order_release);
}

MSTP_CAPTURE_STATS mstp_capture_stats() {
    return {cap.active.load(), cap.records.load(), cap.dropped.load(), cap.rotations.load()};
}
