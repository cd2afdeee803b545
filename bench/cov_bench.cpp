// Change-of-value notifications: one subscriber holds 100 subscriptions and
// every value changes on every pass, as when a program changes 100 values
// each scan. Counts the notifications queued for BACnet/IP and the CPU each
// one costs (change detection, encoding, queuing). Hand-run with make bench.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "net/bacnet_msg_queue.h"
#include "services/address.h"
#include "services/apdu.h"
#include "net/bip.h"
#include "services/cov_service.h"
#include "services/dcc.h"
#include "services/tsm.h"
#include "objects/bacnet_objects.h"
#include "objects/cov.h"
#include "objects/objects.h"
#include "settings/device_params.h"

namespace {

constexpr std::uint32_t kDevice = 1234;
constexpr std::uint32_t kValues = 100;
std::array<float, kValues + 1> values{};

bool valid(std::uint32_t instance) { return instance >= 1 && instance <= kValues; }
bool device_valid(std::uint32_t instance) { return instance == kDevice; }

int read(BACNET_READ_PROPERTY_DATA* rp)
{
    if (rp->object_type == OBJECT_ANALOG_VALUE && valid(rp->object_instance)) {
        if (rp->object_property == PROP_PRESENT_VALUE)
            return encode_application_real(rp->application_data, values[rp->object_instance]);
        if (rp->object_property == PROP_STATUS_FLAGS) {
            BACNET_BIT_STRING flags{};
            bitstring_init(&flags);
            for (std::uint8_t b = 0; b < 4; ++b)
                bitstring_set_bit(&flags, b, false);
            return encode_application_bitstring(rp->application_data, &flags);
        }
        if (rp->object_property == PROP_COV_INCREMENT)
            return encode_application_real(rp->application_data, 0.0f);
    }
    rp->error_class = ERROR_CLASS_PROPERTY;
    rp->error_code = ERROR_CODE_UNKNOWN_PROPERTY;
    return -1;
}

object_functions table[] = {
    {OBJECT_DEVICE, nullptr, nullptr, nullptr, device_valid, nullptr, read, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_VALUE, nullptr, nullptr, nullptr, valid, nullptr, read, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {MAX_BACNET_OBJECT_TYPE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Takes everything queued for BACnet/IP; the number of datagrams.
int drain()
{
    static _bcnet_queue_msg msg;
    int n = 0;
    while (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0)
        ++n;
    return n;
}

void BM_CovHundredValuesChangingEveryPass(benchmark::State& state)
{
    // set-up; the test checks behaviour
    (void)dSetGeneralDataField(&_GEN_DEFS::instance_number, kDevice, ParamsSave::none);
    bip_set_addr(inet_addr("10.0.0.2"));
    bip_set_port(htons(47808));
    bacnet_queue_init();
    Object_Table_Set(table);
    tsm_init();
    (void)dcc_set_status_duration(COMMUNICATION_ENABLE, 0);   // set-up; enable/disable always succeeds
    COV_Init();
    COV_Sender_Set(cov_send_notification);
    BACNET_ADDRESS subscriber{};
    subscriber.mac_len = 6;
    const std::uint8_t mac[6] = {10, 0, 0, 9, 0xBA, 0xC1};
    std::memcpy(subscriber.mac, mac, 6);
    subscriber.source_net = BACNET_PORT_BIP;
    for (std::uint32_t i = 1; i <= kValues; ++i) {
        BACNET_COV_SUBSCRIBE_DATA d{};
        d.subscriberProcessIdentifier = 1;
        d.monitoredObjectIdentifier = {OBJECT_ANALOG_VALUE, i};
        d.arrayIndex = BACNET_ARRAY_ALL;
        BACNET_ERROR_CLASS ec{};
        BACNET_ERROR_CODE code{};
        if (!COV_Subscribe(&subscriber, &d, &ec, &code))
            state.SkipWithError("subscription refused");
    }
    COV_Task();
    drain();

    std::int64_t notifications = 0;
    int passes = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 1; i <= kValues; ++i)
            values[i] += 1.0f;
        // The transmit queue holds 63 datagrams: what does not fit goes on the next pass.
        int sent = 0;
        while (sent < static_cast<int>(kValues)) {
            COV_Task();
            ++passes;
            sent += drain();
        }
        notifications += sent;
    }
    state.SetItemsProcessed(notifications);
    state.counters["passes_per_change"] =
        benchmark::Counter(static_cast<double>(passes) / static_cast<double>(state.iterations()));
    state.counters["ns_per_notification"] = benchmark::Counter(
        static_cast<double>(notifications), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    COV_Init();
    Object_Table_Set(nullptr);
}
BENCHMARK(BM_CovHundredValuesChangingEveryPass)->Unit(benchmark::kMicrosecond);

}  // namespace
