#include "platform/watchdog.h"

#include "platform/bsp_time.h"
#include "platform/module_state.h"

#include <atomic>

namespace {

// Armed from the TCP thread, polled by the main thread: atomics instead of the
// plain words, so no torn reads.
struct WatchdogState {
    std::atomic<bool> enabled{false};
    std::atomic<uint64_t> timeout_ms{0};
    std::atomic<uint64_t> last_feed{0};
} _watch;
KLX_MODULE_STATE(_watch, "platform/watchdog", bsp_watchDogReset);

}  // namespace

int bsp_activeWatchdog(uint32_t seconds)
{
    _watch.timeout_ms.store(static_cast<uint64_t>(seconds) * 1000);
    bsp_feedWatchdog();
    _watch.enabled.store(true);
    return 1;
}

int bsp_feedWatchdog()
{
    _watch.last_feed.store(Time_getTimer());
    return 1;
}

int bsp_watchDogElapsed()
{
    if (!_watch.enabled.load())
        return 0;
    return Time_elapsedTimer(_watch.last_feed.load(), _watch.timeout_ms.load());
}

void bsp_watchDogReset()
{
    _watch.enabled.store(false);
    _watch.timeout_ms.store(0);
    _watch.last_feed.store(0);
}
