/*
 * Counts dropped input in a path-by-reason table of relaxed atomics, with printable names and a
 * mask of which reasons each path can drop for. An out-of-range path or reason is ignored on
 * increment and reads as 0 or an empty name.
 */
#include "net/link_drops.h"

#include <array>
#include <atomic>

#include "platform/module_state.h"

namespace {

// Indexed [path][reason] by the enum values of link_drops.h.
std::array<std::array<std::atomic<uint64_t>, DROP_REASON_COUNT>, DROP_PATH_COUNT> drops{};
KLX_MODULE_STATE(drops, "net/link_drops", link_drops_init);

// Both name tables are indexed by enum value, so their order must follow the enums in
// link_drops.h.
constexpr std::array<const char*, DROP_PATH_COUNT> kPathNames = {"bvlc", "npdu", "mstp", "apdu"};
constexpr std::array<const char*, DROP_REASON_COUNT> kReasonNames = {
    "short_frame", "bad_length", "bad_header", "bad_crc", "unknown_function", "hop_count", "queue_full", "dcc"};

// Mask bit of a reason; with DROP_REASON_COUNT at 8, every bit fits in 32.
constexpr uint32_t bit(LINK_DROP_REASON r) { return 1u << r; }
// Which reasons exist on each path.
constexpr std::array<uint32_t, DROP_PATH_COUNT> kApplies = {
    bit(DROP_SHORT_FRAME) | bit(DROP_BAD_LENGTH) | bit(DROP_BAD_HEADER) | bit(DROP_UNKNOWN_FUNCTION) |
        bit(DROP_QUEUE_FULL),
    bit(DROP_SHORT_FRAME) | bit(DROP_BAD_HEADER) | bit(DROP_HOP_COUNT),
    bit(DROP_SHORT_FRAME) | bit(DROP_BAD_LENGTH) | bit(DROP_BAD_CRC) | bit(DROP_UNKNOWN_FUNCTION) |
        bit(DROP_QUEUE_FULL),
    bit(DROP_DCC),
};

bool valid(LINK_DROP_PATH path, LINK_DROP_REASON reason) { return path < DROP_PATH_COUNT && reason < DROP_REASON_COUNT; }

}  // namespace

void link_drops_init()
{
    for (auto& path : drops)
        for (auto& counter : path) counter = 0;
}

void link_drops_inc(LINK_DROP_PATH path, LINK_DROP_REASON reason)
{
    // Relaxed order: each counter stands alone and no other data is read through it.
    if (valid(path, reason)) drops[path][reason].fetch_add(1, std::memory_order_relaxed);
}

uint64_t link_drops_get(LINK_DROP_PATH path, LINK_DROP_REASON reason)
{
    return valid(path, reason) ? drops[path][reason].load(std::memory_order_relaxed) : 0;
}

const char* link_drops_path_name(LINK_DROP_PATH path) { return path < DROP_PATH_COUNT ? kPathNames[path] : ""; }

const char* link_drops_reason_name(LINK_DROP_REASON reason)
{
    return reason < DROP_REASON_COUNT ? kReasonNames[reason] : "";
}

bool link_drops_applies(LINK_DROP_PATH path, LINK_DROP_REASON reason)
{
    return valid(path, reason) && (kApplies[path] & bit(reason)) != 0;
}
