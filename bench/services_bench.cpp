// Read-Property load on loopback: round trips per second and p50/p99 latency
// of the running controller with 1 and 16 requests in flight, measured in the
// same run beside a plain UDP echo server that answers the same datagrams.
// The device_vs_echo counter is the device's rate over the echo rate.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bacnet_client.h"
#include "support/bacnet_device.h"

namespace {

using namespace klxtest;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;   // per side and iteration

// The controller without a program (its Device object answers), started once.
struct Controller {
    BacnetDevice device;

    Controller()
    {
        device.start(714);
        BacnetClient probe;
        probe.open("127.0.0.1", device.port);
        probe.timeout_ms = 200;
        for (int i = 0; i < 100; ++i) {
            if (probe.read_property(OBJECT_DEVICE, 714, PROP_OBJECT_NAME).kind == BacReply::ComplexAck)
                break;
        }
    }
    ~Controller() { device.stop(); }
};

// Answers every datagram with itself.
class EchoServer {
public:
    EchoServer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void run()
    {
        std::array<std::uint8_t, 2048> buf{};
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0)
                ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Read-Property of the Device's object name.
const BacBytes kRequest = {0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, PROP_OBJECT_NAME};

struct Measure {
    double per_second = 0;
    std::vector<double> latencies_us;
};

// Keeps `in_flight` requests outstanding until `count` have been answered.
// tag_of gives the invoke ID an answer belongs to.
template <typename TagOf>
Measure run_load(BacnetClient& client, int in_flight, int count, TagOf tag_of)
{
    std::array<std::optional<Clock::time_point>, 256> sent_at{};
    Measure m;
    m.latencies_us.reserve(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    int sent = 0;
    int done = 0;
    int lost = 0;
    while (sent < in_flight && sent < count) {
        sent_at[client.send_request(SERVICE_CONFIRMED_READ_PROPERTY, kRequest)] = Clock::now();
        ++sent;
    }
    while (done + lost < count) {
        const BacBytes d = client.receive(1000);
        if (d.empty()) {
            // Count what is outstanding as lost so a stall cannot hang the run.
            lost += sent - done - lost;
            sent_at.fill(std::nullopt);
        } else {
            const int tag = tag_of(d);
            if (tag < 0 || !sent_at[static_cast<std::size_t>(tag)])
                continue;
            m.latencies_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - *sent_at[static_cast<std::size_t>(tag)]).count());
            sent_at[static_cast<std::size_t>(tag)].reset();
            ++done;
        }
        while (sent < count && sent - done - lost < in_flight) {
            sent_at[client.send_request(SERVICE_CONFIRMED_READ_PROPERTY, kRequest)] = Clock::now();
            ++sent;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.per_second = done / seconds;
    return m;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ReadPropertyBesideUdpEcho(benchmark::State& state)
{
    static Controller controller;
    static EchoServer echo;
    const int in_flight = static_cast<int>(state.range(0));
    BacnetClient device_client;
    BacnetClient echo_client;
    device_client.open("127.0.0.1", controller.device.port);
    echo_client.open("127.0.0.1", echo.port());
    Measure device;
    Measure udp;
    for (auto _ : state) {
        // Answers: the device's invoke ID is APDU byte 1, the echoed request's byte 2.
        Measure d = run_load(device_client, in_flight, kRoundTrips, [](const BacBytes& datagram) {
            const BacBytes a = bacnet_datagram_apdu(datagram);
            return a.size() >= 2 && (a[0] & 0xF0) == 0x30 ? int(a[1]) : -1;
        });
        Measure e = run_load(echo_client, in_flight, kRoundTrips, [](const BacBytes& datagram) {
            const BacBytes a = bacnet_datagram_apdu(datagram);
            return a.size() >= 3 ? int(a[2]) : -1;
        });
        device.per_second += d.per_second;
        udp.per_second += e.per_second;
        device.latencies_us.insert(device.latencies_us.end(), d.latencies_us.begin(), d.latencies_us.end());
        udp.latencies_us.insert(udp.latencies_us.end(), e.latencies_us.begin(), e.latencies_us.end());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["device_rps"] = device.per_second / n;
    state.counters["echo_rps"] = udp.per_second / n;
    state.counters["device_vs_echo"] = udp.per_second > 0 ? device.per_second / udp.per_second : 0;
    state.counters["device_p50_us"] = percentile(device.latencies_us, 0.50);
    state.counters["device_p99_us"] = percentile(device.latencies_us, 0.99);
    state.counters["echo_p50_us"] = percentile(udp.latencies_us, 0.50);
    state.counters["echo_p99_us"] = percentile(udp.latencies_us, 0.99);
    state.counters["answered"] = static_cast<double>(device.latencies_us.size()) / n;
}

BENCHMARK(BM_ReadPropertyBesideUdpEcho)->Arg(1)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
