#include "net/bac_presence.h"

#include <array>
#include <mutex>

#include "platform/bsp_time.h"
#include "platform/limits.h"
#include "platform/module_state.h"

namespace {

struct Entry {
    S_BACPRESENCE_STATS rec;
    uint64_t heard_ms;   // monotonic tick of the last frame, for ageing
    bool used;           // holds a station, alive or aged out (0 is a valid MAC)
};

// A fixed table: the MS/TP thread writes it, the statistics writer reads it;
// the lock keeps either side from seeing a half-filled entry.
std::mutex presence_mx;
std::array<Entry, BAC_PRESENCE_SIZE> BacPresenceTable{};
KLX_MODULE_STATE(BacPresenceTable, "net/bac_presence", bac_presence_init);
static_assert(sizeof(Entry) <= LIMIT_PRESENCE_ENTRY_BYTES);

}  // namespace

void bac_presence_init()
{
    std::lock_guard lk(presence_mx);
    BacPresenceTable.fill(Entry{});
}

bool bac_presence_insert(uint64_t mac)
{
    const uint64_t now = bsp_getTimestamp();
    const uint64_t tick = Time_getTimer();
    std::lock_guard lk(presence_mx);
    Entry* slot = nullptr;
    for (auto& e : BacPresenceTable) {
        if (e.rec.mac_addr == mac && e.used) {
            slot = &e;
            break;
        }
    }
    if (!slot) {
        for (auto& e : BacPresenceTable) {
            if (!e.rec.alive) {
                slot = &e;
                break;
            }
        }
    }
    if (!slot)
        return false;
    slot->rec = {mac, now, 1};
    slot->heard_ms = tick;
    slot->used = true;
    return true;
}

void bac_presence_timer(uint64_t age)
{
    const uint64_t tick = Time_getTimer();
    const uint64_t age_ms = age * 1000;
    std::lock_guard lk(presence_mx);
    for (auto& e : BacPresenceTable) {
        if (e.rec.alive && tick >= e.heard_ms && tick - e.heard_ms >= age_ms)
            e.rec.alive = 0;
    }
}

int bac_presence_number()
{
    std::lock_guard lk(presence_mx);
    int n = 0;
    for (const auto& e : BacPresenceTable)
        n += e.rec.alive ? 1 : 0;
    return n;
}

bool bac_presence_get(int i, S_BACPRESENCE_STATS* out)
{
    if (i < 0 || i >= BAC_PRESENCE_SIZE || !out)
        return false;
    std::lock_guard lk(presence_mx);
    for (const auto& e : BacPresenceTable) {
        if (e.rec.alive && i-- == 0) {
            *out = e.rec;
            return true;
        }
    }
    return false;
}

// The table is static; destroying it only forgets every station.
void bac_presence_destroy() { bac_presence_init(); }
