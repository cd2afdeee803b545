#pragma once

// Software watchdog armed from the TCP command port and polled by the
// supervisor loop. Disabled at start.

#include <cstdint>

int bsp_activeWatchdog(uint32_t seconds);
int bsp_feedWatchdog();
// 0 while disabled, else 1 once more than the time-out passed since the last feed.
int bsp_watchDogElapsed();
// Back to the start state (disabled); for tests and restarts.
void bsp_watchDogReset();
