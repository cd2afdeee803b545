#include "support/clean_state.h"

// Built once per layer (CMakeLists.txt): KLX_LINKS_<LAYER> is defined for the
// layer a test binary links and for the ones below it, so that a lower layer's
// tests reset and count only what they link.

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "platform/module_state.h"
#if KLX_LINKS_NET
#include "net/bacnet_msg_queue.h"
#endif
#if KLX_LINKS_OBJECTS
#include "objects/bacnet_objects.h"
#include "objects/cov.h"
#include "objects/objects.h"
#endif
#if KLX_LINKS_SERVICES
#include "services/segment.h"
#include "services/tsm.h"
#endif

namespace klx_test {

void ResetAll()
{
    // The hooks a lower layer keeps are part of its registered state, so this
    // also unwires them.
    module_state_reset_all();
}

std::string Leftovers()
{
    std::string left;
    [[maybe_unused]] const auto note = [&left](long count, const std::string& what) {
        if (count != 0)
            left += (left.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
#if KLX_LINKS_OBJECTS
    note(Objects_Count(), "object(s) in the lists");
    // The Device's own entry stays for the life of the process.
    const std::span<const BACNET_OBJECT_LIST> registry(x_ObjectList(), MAX_OBJECT_LIST);
    note(std::ranges::count_if(registry,
                               [](const BACNET_OBJECT_LIST& e) { return e.used && e.objectType != OBJECT_TYPE_DEVICE_ENTRY; }),
         "registry entr(ies)");
#endif
#if KLX_LINKS_NET
    static constexpr std::array<std::pair<int, const char*>, 4> kQueues{{
        {QUEUE_MSTP_TX, "MS/TP transmit"},
        {QUEUE_MSTP_RX, "MS/TP receive"},
        {QUEUE_BIP_TX, "BACnet/IP transmit"},
        {QUEUE_BIP_RX, "BACnet/IP receive"},
    }};
    for (const auto& [index, name] : kQueues)
        note(bacnet_queue_ActualSize(index), std::string("message(s) in the ") + name + " queue");
#endif
#if KLX_LINKS_SERVICES
    note(tsm_transaction_count(), "open transaction(s)");
    note(segment_transaction_count(), "segmented repl(ies) in flight");
#endif
#if KLX_LINKS_OBJECTS
    note(COV_Count(), "COV subscription(s)");
#endif
    return left;
}

}  // namespace klx_test
