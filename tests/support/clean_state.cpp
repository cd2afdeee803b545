#include "support/clean_state.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "net/bacnet_msg_queue.h"
#include "services/segment.h"
#include "services/tsm.h"
#include "objects/bacnet_objects.h"
#include "objects/cov.h"
#include "objects/objects.h"
#include "objects/trend_log.h"
#include "platform/module_state.h"
#include "runtime/wiring.h"

namespace klx_test {

void ResetAll()
{
    unwire();   // every hook as before the composition root ran
    module_state_reset_all();
    // Modules not registered yet, being changed on other branches (their state
    // is still plain globals): reset by hand until they register.
    TrendLog_Unload();
}

std::string Leftovers()
{
    static constexpr std::array<std::pair<int, const char*>, 4> kQueues{{
        {QUEUE_MSTP_TX, "MS/TP transmit"},
        {QUEUE_MSTP_RX, "MS/TP receive"},
        {QUEUE_BIP_TX, "BACnet/IP transmit"},
        {QUEUE_BIP_RX, "BACnet/IP receive"},
    }};
    std::string left;
    const auto note = [&left](long count, const std::string& what) {
        if (count != 0)
            left += (left.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    note(Objects_Count(), "object(s) in the lists");
    // The Device's own entry stays for the life of the process.
    const std::span<const BACNET_OBJECT_LIST> registry(x_ObjectList(), MAX_OBJECT_LIST);
    note(std::ranges::count_if(registry,
                               [](const BACNET_OBJECT_LIST& e) { return e.used && e.objectType != OBJECT_TYPE_DEVICE_ENTRY; }),
         "registry entr(ies)");
    for (const auto& [index, name] : kQueues)
        note(bacnet_queue_ActualSize(index), std::string("message(s) in the ") + name + " queue");
    note(tsm_transaction_count(), "open transaction(s)");
    note(segment_transaction_count(), "segmented repl(ies) in flight");
    note(COV_Count(), "COV subscription(s)");
    return left;
}

}  // namespace klx_test
