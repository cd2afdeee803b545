/*
 * Packs the board clock into BACnet date and time words, top byte first, and measures silence time
 * on the 32-bit millisecond tick; Timer_Silence_Reset stores the start tick that Timer_Silence
 * subtracts from.
 */
#include "objects/bacnet_timer.h"

#include <algorithm>

#include "platform/bsp_time.h"
#include "platform/module_state.h"

namespace {

// The firmware's millisecond counter is 32 bits wide.
std::uint32_t silence_start = 0;
KLX_MODULE_STATE(silence_start, "objects/bacnet_timer", [] { silence_start = 0; });

std::uint32_t tick32() { return static_cast<std::uint32_t>(Time_getTimer()); }

// Masking each field to its low byte keeps an out-of-range value from spilling into the next byte.
std::uint32_t pack(int b3, int b2, int b1, int b0)
{
    return (static_cast<std::uint32_t>(b3 & 0xFF) << 24) | (static_cast<std::uint32_t>(b2 & 0xFF) << 16) |
           (static_cast<std::uint32_t>(b1 & 0xFF) << 8) | static_cast<std::uint32_t>(b0 & 0xFF);
}

} // namespace

std::uint32_t BACnetTimeStamp()
{
    const tm_s* now = bsp_getClock();
    // All bits set stands for no clock reading.
    if (!now)
        return 0xFFFFFFFFu;
    return pack(now->tm_hour, now->tm_min, now->tm_sec, static_cast<int>(Time_getTimer() % 100));
}

std::uint32_t BACnetDateStamp()
{
    const tm_s* now = bsp_getClock();
    if (!now)
        return 0xFFFFFFFFu;
    const int month = std::clamp(now->tm_mon + 1, 1, 12);
    const int day = std::clamp(now->tm_mday, 1, 31);
    // tm_wday runs 0 Sunday to 6 Saturday, so only Sunday needs remapping.
    const int weekday = now->tm_wday == 0 ? 7 : now->tm_wday;   // BACnet: 1 Monday .. 7 Sunday
    return pack(now->tm_year + 1900 - 2000, month, day, weekday);
}

void Timer_Silence_Reset() { silence_start = tick32(); }

std::uint32_t Timer_Silence()
{
    const std::uint32_t tick = tick32();
    // A tick below the start means the counter wrapped, so the difference is counted through the
    // top of the counter.
    return tick >= silence_start ? tick - silence_start : 0xFFFFFFFFu - (silence_start - tick);
}
