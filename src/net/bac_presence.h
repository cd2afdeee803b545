#pragma once

// MS/TP stations heard on the line: written by the MS/TP thread, read by the
// statistics writer. Every operation takes the table's own lock.

#include <cstdint>

#include "platform/limits.h"

inline constexpr int BAC_PRESENCE_SIZE = LIMIT_PRESENCE_ENTRIES;
inline constexpr uint64_t BAC_PRESENCE_AGE_S = 21600;   // six hours

struct S_BACPRESENCE_STATS {
    uint64_t mac_addr;
    uint64_t timestamp;   // firmware timestamp of the last frame
    uint8_t alive;
};

void bac_presence_init();
// true when the station is (now) listed; false when all entries are alive.
[[nodiscard]] bool bac_presence_insert(uint64_t mac);
// Marks dead every station not heard for `age` seconds or more. Measured on
// the monotonic tick, so clock changes neither age nor revive stations.
void bac_presence_timer(uint64_t age);
[[nodiscard]] int bac_presence_number();
// Copy of the i-th alive entry in table order; false when there is none.
[[nodiscard]] bool bac_presence_get(int i, S_BACPRESENCE_STATS* out);
void bac_presence_destroy();
