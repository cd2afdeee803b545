/*
 * Four link counters kept as atomics so any thread may bump them; packet_tx has no increment here.
 */
#include "net/mstp_stats.h"

#include <atomic>

namespace {

std::atomic<uint64_t> packet_rx{0};
std::atomic<uint64_t> packet_tx{0};
std::atomic<uint64_t> packet_invalid{0};
std::atomic<uint64_t> packet_repeat{0};

}  // namespace

void mstp_stats_init() {
    packet_rx = 0;
    packet_tx = 0;
    packet_invalid = 0;
    packet_repeat = 0;
}

void mstp_stats_inc_rx() { ++packet_rx; }
void mstp_stats_inc_invalid() { ++packet_invalid; }
void mstp_stats_inc_repeat() { ++packet_repeat; }

// Retries until the decrement lands; at zero it stops, so racing decrements never wrap.
void mstp_stats_dec_repeat() {
    uint64_t value = packet_repeat.load();
    while (value > 0 && !packet_repeat.compare_exchange_weak(value, value - 1)) {
    }
}

S_MSTP_STATS mstp_stats_get() { return {packet_rx.load(), packet_tx.load(), packet_invalid.load(), packet_repeat.load()}; }
