#include "net/mstp_capture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "settings/configuration.h"
#include "platform/limits.h"

namespace {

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

// Single producer (MS/TP thread), single consumer (the writer, or the
// controlling thread while no writer runs).
std::array<Slot, MSTP_CAPTURE_SLOTS> ring;
static_assert(sizeof(Slot) <= LIMIT_CAPTURE_SLOT_BYTES);
std::atomic<uint64_t> head{0};
std::atomic<uint64_t> tail{0};
std::atomic<bool> active{false};
std::atomic<uint64_t> records{0};
std::atomic<uint64_t> dropped{0};
std::atomic<uint64_t> rotations{0};

std::mutex control;          // start/stop
std::thread writer;
std::mutex wake_mutex;
std::condition_variable wake_cv;
bool stop_writer = false;

// Writer state, touched by the writer thread only while it runs.
std::string path;
uint64_t max_bytes = 0;
FILE* out = nullptr;
uint64_t written = 0;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// New file with the pcap header; the old one (if any) becomes "<file>.1".
bool open_fresh() {
    if (out) std::fclose(out);
    out = nullptr;
    std::rename(path.c_str(), (path + ".1").c_str());   // nothing to keep is fine
    out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    uint8_t h[PCAP_FILE_HEADER] = {};
    put32(h, PCAP_MAGIC_US);
    put16(h + 4, 2);
    put16(h + 6, 4);
    put32(h + 16, PCAP_SNAPLEN);
    put32(h + 20, MSTP_CAPTURE_LINKTYPE);
    written = std::fwrite(h, 1, sizeof h, out);
    return written == sizeof h;
}

void write_slot(const Slot& s) {
    const uint64_t size = PCAP_RECORD_HEADER + s.length;
    if (max_bytes > 0 && written > PCAP_FILE_HEADER && written + size > max_bytes) {
        if (!open_fresh()) {
            std::printf("MSTP capture: cannot write %s\n\r", path.c_str());
            return;
        }
        ++rotations;
    }
    if (!out) {
        ++dropped;
        return;
    }
    uint8_t h[PCAP_RECORD_HEADER];
    const int64_t us = s.unix_us < 0 ? 0 : s.unix_us;
    put32(h, static_cast<uint32_t>(us / 1000000));
    put32(h + 4, static_cast<uint32_t>(us % 1000000));
    put32(h + 8, s.length);
    put32(h + 12, s.length);
    if (std::fwrite(h, 1, sizeof h, out) != sizeof h || std::fwrite(s.bytes, 1, s.length, out) != s.length) {
        ++dropped;
        return;
    }
    written += size;
    ++records;
}

void drain() {
    uint64_t t = tail.load(std::memory_order_relaxed);
    const uint64_t h = head.load(std::memory_order_acquire);
    for (; t != h; ++t) write_slot(ring[t % MSTP_CAPTURE_SLOTS]);
    tail.store(t, std::memory_order_release);
    if (out) std::fflush(out);
}

void writer_main() {
    std::unique_lock lock(wake_mutex);
    while (!stop_writer) {
        lock.unlock();
        drain();
        lock.lock();
        wake_cv.wait_for(lock, WRITER_PERIOD, [] { return stop_writer; });
    }
    lock.unlock();
    drain();
    if (out) std::fclose(out);
    out = nullptr;
}

void stop_locked() {
    if (!writer.joinable()) return;
    active = false;
    {
        std::lock_guard lock(wake_mutex);
        stop_writer = true;
    }
    wake_cv.notify_one();
    writer.join();
}

}  // namespace

int mstp_capture_start(const char* file, uint32_t max_kb) {
    std::lock_guard lock(control);
    stop_locked();
    if (!file || !*file) return -1;
    path = file;
    max_bytes = static_cast<uint64_t>(max_kb) * 1024;
    // Records left from an earlier capture are not part of this one.
    tail.store(head.load(std::memory_order_acquire), std::memory_order_release);
    if (!open_fresh()) {
        if (out) std::fclose(out);
        out = nullptr;
        return -1;
    }
    records = 0;
    dropped = 0;
    rotations = 0;
    stop_writer = false;
    writer = std::thread(writer_main);
    active = true;
    return 0;
}

int mstp_capture_start_configured(bool on_request) {
    std::string file;
    uint32_t max_kb = CONF_MSTP_CAPTURE_MAX_KB;
    {
        const BOARD_CONFIGURATION c = conf_get();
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

bool mstp_capture_active() { return active.load(std::memory_order_relaxed); }

void mstp_capture_record(const uint8_t* bytes, uint16_t length, int64_t unix_us) {
    if (!active.load(std::memory_order_relaxed) || !bytes || length == 0) return;
    const uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= MSTP_CAPTURE_SLOTS) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Slot& s = ring[h % MSTP_CAPTURE_SLOTS];
    s.unix_us = unix_us;
    s.length = length < MSTP_CAPTURE_RECORD_MAX ? length : MSTP_CAPTURE_RECORD_MAX;
    std::memcpy(s.bytes, bytes, s.length);
    head.store(h + 1, std::memory_order_release);
}

MSTP_CAPTURE_STATS mstp_capture_stats() {
    return {active.load(), records.load(), dropped.load(), rotations.load()};
}
