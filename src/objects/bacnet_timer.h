#pragma once

// Packed date and time stamps of the local clock, and the silence timer.

#include <cstdint>

// hour, minute, second, (tick ms % 100) from the top byte down.
std::uint32_t BACnetTimeStamp();
// year-2000, month 1..12, day 1..31, weekday 1 Monday..7 Sunday.
std::uint32_t BACnetDateStamp();

void Timer_Silence_Reset();
// Milliseconds since the last reset, on the 32-bit tick (wrap handled).
std::uint32_t Timer_Silence();
