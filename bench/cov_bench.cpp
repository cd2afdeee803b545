// Change-of-value notifications: one subscriber holds 100 subscriptions and
// every value changes on every pass, as when a program changes 100 values
// each scan. Counts the notifications queued for BACnet/IP and the CPU each
// one costs (change detection, encoding, queuing). Then the same at scale:
// two subscribers of 500 values each, the values changing every pass of the
// BACnet task, the queue drained by a thread that sends each datagram to a
// UDP capture socket as the link thread would. Hand-run with make bench.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/bacnet_msg_queue.h"
#include "services/address.h"
#include "services/apdu.h"
#include "net/bip.h"
#include "services/cov_service.h"
#include "services/dcc.h"
#include "services/tsm.h"
#include "objects/bacnet_objects.h"
#include "objects/cov.h"
#include "objects/object_services.h"
#include "objects/objects.h"
#include "runtime/bacnet_task.h"
#include "settings/device_params.h"

namespace {

constexpr std::uint32_t kDevice = 1234;
constexpr std::uint32_t kValues = 100;
constexpr std::uint32_t kMaxValues = 500;
std::array<float, kMaxValues + 1> values{};
std::uint32_t value_count = kValues;   // analog values the table shows

bool valid(std::uint32_t instance) { return instance >= 1 && instance <= value_count; }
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

// The device, its analog values and `subscribers` subscribers of each of them.
bool set_up(std::uint32_t count, int subscribers)
{
    value_count = count;
    values.fill(0.0f);
    (void)dSetGeneralDataField(&_GEN_DEFS::instance_number, kDevice, ParamsSave::none);
    bip_set_addr(inet_addr("10.0.0.2"));
    bip_set_port(htons(47808));
    bacnet_queue_init();
    Object_Table_Set(table);
    tsm_init();
    (void)dcc_set_status_duration(COMMUNICATION_ENABLE, 0);   // set-up; enable/disable always succeeds
    COV_Init();
    static OBJECT_SERVICES services{};   // the defaults, with the COV sends of the services
    services = Object_Services_Defaults();
    services.Send_COV_Notify = cov_send_notification;
    Object_Services_Set(&services);
    for (int who = 0; who < subscribers; ++who) {
        BACNET_ADDRESS subscriber{};
        subscriber.mac_len = 6;
        const std::uint8_t mac[6] = {10, 0, 0, static_cast<std::uint8_t>(9 + who), 0xBA, 0xC1};
        std::memcpy(subscriber.mac, mac, 6);
        subscriber.source_net = BACNET_PORT_BIP;
        for (std::uint32_t i = 1; i <= count; ++i) {
            BACNET_COV_SUBSCRIBE_DATA d{};
            d.subscriberProcessIdentifier = 1;
            d.monitoredObjectIdentifier = {OBJECT_ANALOG_VALUE, i};
            d.arrayIndex = BACNET_ARRAY_ALL;
            BACNET_ERROR_CLASS ec{};
            BACNET_ERROR_CODE code{};
            if (!COV_Subscribe(&subscriber, &d, &ec, &code))
                return false;
        }
    }
    return true;
}

void BM_CovHundredValuesChangingEveryPass(benchmark::State& state)
{
    if (!set_up(kValues, 1))
        state.SkipWithError("subscription refused");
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

using Clock = std::chrono::steady_clock;

// The value of a notification's monitored present value (a REAL; the pass number here).
bool notified_value(const std::uint8_t* d, std::size_t n, float* out)
{
    for (std::size_t i = 0; i + 6 <= n; ++i) {
        if (d[i] == 0x2E && d[i + 1] == 0x44) {
            const std::uint32_t bits = std::uint32_t{d[i + 2]} << 24 | std::uint32_t{d[i + 3]} << 16 |
                                       std::uint32_t{d[i + 4]} << 8 | d[i + 5];
            std::memcpy(out, &bits, 4);
            return true;
        }
    }
    return false;
}

// Takes the transmit queue as the link thread does and sends each datagram to
// the capture socket; the capture side notes when each arrived.
class LinkAndCapture {
public:
    explicit LinkAndCapture(std::vector<Clock::time_point>& changed_at)
        : changed_at_(changed_at), per_pass_(changed_at.size(), 0)
    {
        int fds[2];
        (void)socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
        link_ = fds[0];
        capture_ = fds[1];
        int size = 4 << 20;
        (void)setsockopt(capture_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        thread_ = std::thread([this] { run(); });
    }
    ~LinkAndCapture()
    {
        finish();
        close(link_);
        close(capture_);
    }
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::int64_t received() const { return received_; }
    // Each notification carries its pass: how many of them carried `pass`.
    std::int64_t received_of(std::size_t pass) const { return pass < per_pass_.size() ? per_pass_[pass] : 0; }
    std::vector<double> latencies_ms;   // read after finish()

private:
    void run()
    {
        static _bcnet_queue_msg msg;
        std::array<std::uint8_t, 2048> buf{};
        while (!stop_) {
            bool any = false;
            while (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0) {
                any = true;
                (void)!send(link_, msg.data, msg.len, 0);
                const ssize_t n = recv(capture_, buf.data(), buf.size(), MSG_DONTWAIT);
                float pass = 0;
                if (n > 0 && notified_value(buf.data(), static_cast<std::size_t>(n), &pass)) {
                    const auto at = static_cast<std::size_t>(pass);
                    if (at < changed_at_.size()) {
                        latencies_ms.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - changed_at_[at]).count());
                        ++per_pass_[at];
                    }
                    ++received_;
                }
            }
            if (!any)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    std::vector<Clock::time_point>& changed_at_;
    std::vector<std::int64_t> per_pass_;
    int link_ = -1;
    int capture_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> received_{0};
    std::thread thread_;
};

// 1000 subscriptions (two subscribers of 500 analog values) and every value
// changing on every pass of the BACnet task (range(0): ms between passes).
// Notifications per second delivered, change-to-datagram p50/p99, and those
// a full queue held back to a later pass.
void BM_CovThousandSubscriptionsEveryValueChangingEveryPass(benchmark::State& state)
{
    if (!set_up(kMaxValues, 2)) {
        state.SkipWithError("subscription refused");
        return;
    }
    const auto period = std::chrono::milliseconds(state.range(0));
    constexpr int kPasses = 40;
    std::vector<Clock::time_point> changed_at(kPasses + 1, Clock::now());
    double seconds = 0;
    std::int64_t delivered = 0;
    std::vector<double> latencies;
    std::int64_t final_values = 0;
    for (auto _ : state) {
        COV_Init();
        (void)set_up(kMaxValues, 2);
        LinkAndCapture link(changed_at);
        vBacnetCovPass();   // the initial notifications
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::int64_t initial = link.received();
        const auto start = Clock::now();
        auto next = start;
        for (int pass = 1; pass <= kPasses; ++pass) {
            changed_at[static_cast<std::size_t>(pass)] = Clock::now();
            for (std::uint32_t i = 1; i <= kMaxValues; ++i)
                values[i] = static_cast<float>(pass);
            vBacnetCovPass();
            next += period;
            std::this_thread::sleep_until(next);
        }
        // Passes without change until everything held back has gone out.
        for (int extra = 0; extra < 50 && COV_Task(); ++extra)
            std::this_thread::sleep_for(period);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        link.finish();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        delivered = link.received() - initial;
        latencies = link.latencies_ms;
        final_values = link.received_of(kPasses);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
    };
    state.counters["delivered_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["changes_per_s"] = 1000.0 * kPasses / seconds;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["deferred"] = static_cast<double>(COV_Deferred());
    // 1000: every subscription's last value reached its subscriber.
    state.counters["last_values"] = static_cast<double>(final_values);
    COV_Init();
    Object_Table_Set(nullptr);
    value_count = kValues;
}
BENCHMARK(BM_CovThousandSubscriptionsEveryValueChangingEveryPass)
    ->Arg(100)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
