/*
 * Reads the platform tick for LinkTimer: restart stamps it, and wait hands one reading to wait_at.
 */
#include "net/link_common.h"

#include "platform/bsp_time.h"

bool LinkTimer::elapsed() const { return Time_elapsedTimer(start, limit) != 0; }

void LinkTimer::restart(uint64_t new_limit) {
    start = Time_getTimer();
    limit = new_limit;
}

uint64_t LinkTimer::wait() const { return wait_at(Time_getTimer()); }
