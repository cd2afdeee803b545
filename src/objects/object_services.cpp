/*
 * Keeps the table of service hooks the objects call, switching between a constant default table
 * and one installed at start-up. The defaults do nothing useful: address lookups fail, requests
 * return 0, setters refuse and the transmit buffer is null, while APDU timeout and retries come
 * from the general data of the parameter record. Object_Services_Set publishes with release
 * ordering and Object_Services reads with acquire ordering, so a table filled before installation
 * is seen whole by any reader. A module reset puts the defaults back.
 */
#include "objects/object_services.h"

#include <atomic>

#include "settings/device_params.h"
#include "platform/module_state.h"

namespace {

constexpr OBJECT_SERVICES kDefaults{
    [](std::uint32_t) {},
    [](std::uint32_t, unsigned*, BACNET_ADDRESS*) { return false; },
    [](std::uint8_t*, unsigned) { return 0; },
    [](int) { return false; },
    []() -> std::uint16_t { return dGetGeneralData().APDUtimeout_ms; },
    []() -> std::uint8_t { return dGetGeneralData().numberOfAPDURetries; },
    [](std::uint16_t) { return false; },
    [](std::uint16_t) { return false; },
    [](std::uint8_t) { return false; },
    []() -> std::uint8_t* { return nullptr; },
    [](std::uint8_t) {},
    [](std::int32_t, std::int32_t) {},
    [](std::int32_t, std::int32_t, const char*) {},
    [](std::uint32_t, BACNET_OBJECT_TYPE, std::uint32_t, BACNET_PROPERTY_ID, std::uint32_t) -> std::uint8_t {
        return 0;
    },
    [](std::uint32_t, const BACNET_READ_ACCESS_REF*, unsigned) -> std::uint8_t { return 0; },
    [](std::uint32_t, BACNET_OBJECT_TYPE, std::uint32_t, BACNET_PROPERTY_ID, const BACNET_APPLICATION_DATA_VALUE*,
       std::uint8_t, std::uint32_t) -> std::uint8_t { return 0; },
    [](std::uint8_t*, const BACNET_EVENT_NOTIFICATION_DATA*, BACNET_ADDRESS*) { return 0; },
    [](std::uint8_t*, const BACNET_EVENT_NOTIFICATION_DATA*, BACNET_ADDRESS*) -> std::uint8_t { return 0; },
    [](BACNET_ADDRESS*, bool, const BACNET_COV_DATA*, std::uint8_t*) { return 0; },
};

// Installed once at start-up, read by whichever thread runs an object.
std::atomic<const OBJECT_SERVICES*> g_services{&kDefaults};
KLX_MODULE_STATE(g_services, "objects/object_services", [] { g_services.store(&kDefaults); });

}  // namespace

void Object_Services_Set(const OBJECT_SERVICES* services)
{
    // Null maps to the defaults, so Object_Services always has a table to dereference.
    g_services.store(services != nullptr ? services : &kDefaults, std::memory_order_release);
}

const OBJECT_SERVICES& Object_Services() { return *g_services.load(std::memory_order_acquire); }

const OBJECT_SERVICES& Object_Services_Defaults() { return kDefaults; }

std::uint64_t Object_Services_Answer_Ms()
{
    const OBJECT_SERVICES& s = Object_Services();
    // The timeout is widened to 64 bits before the multiplication. Worked example: a 3000 ms
    // timeout with 3 retries gives 3000 * 4 + 1000 = 13000 ms.
    return static_cast<std::uint64_t>(s.apdu_timeout()) * (s.apdu_retries() + 1u) + 1000u;
}
