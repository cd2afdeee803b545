/*
 * Holds the BACnet/IP packet counters as atomics that any thread bumps without a lock; the
 * snapshot loads each counter separately.
 */
#include "net/ip_stats.h"

#include <atomic>

namespace {

std::atomic<uint64_t> ip_rx{0};
std::atomic<uint64_t> ip_tx{0};
std::atomic<uint64_t> ip_invalid{0};
std::atomic<uint64_t> ip_repeat{0};

}  // namespace

void ip_stats_init()
{
    ip_rx = 0;
    ip_tx = 0;
    ip_invalid = 0;
    ip_repeat = 0;
}

void ip_stats_inc_rx() { ++ip_rx; }
void ip_stats_inc_tx() { ++ip_tx; }
void ip_stats_inc_invalid() { ++ip_invalid; }
void ip_stats_inc_repeat() { ++ip_repeat; }

void ip_stats_dec_repeat()
{
    uint64_t value = ip_repeat.load();
    // Retries until the decrement lands; at zero it stops, so the counter never wraps.
    while (value > 0 && !ip_repeat.compare_exchange_weak(value, value - 1)) {
    }
}

S_BACNET_STATS dGetIPStats() { return {ip_rx.load(), ip_tx.load(), ip_invalid.load(), ip_repeat.load()}; }
