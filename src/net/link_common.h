#pragma once

// The timers of the link threads' periodic announcements and waits.

#include <cstdint>

// A period of `limit` ms started at tick `start`.
struct LinkTimer {
    uint64_t start;
    uint64_t limit;
    // Strictly more than `limit` ms since `start`.
    bool elapsed() const;
    // The same against a tick read once for several timers.
    bool elapsed_at(uint64_t now) const { return now - start > limit; }
    // Starts again now with a new limit.
    void restart(uint64_t new_limit);
    // ms until elapsed() turns true (0 when it is).
    uint64_t wait() const;
    uint64_t wait_at(uint64_t now) const {
        const uint64_t e = now - start;
        return e > limit ? 0 : limit - e + 1;
    }
};
