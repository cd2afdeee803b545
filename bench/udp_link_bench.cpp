// BACnet/IP link throughput on loopback: BVLC request/answer round trips
// through the real UDP thread (Read-BDT answered by the BBMD layer), beside a
// plain UDP echo server measured the same way. With one request in flight the
// figure is latency-bound; with 16 in flight it shows whether the thread
// drains everything that is ready instead of one datagram per pass.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/bip.h"
#include "runtime/udp_manager.h"
#include "settings/configuration.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t bound_port(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

int udp_socket(uint16_t port = 0)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return fd;
}

// Plain echo server: the floor any UDP service on this host can reach.
class Echo {
public:
    Echo() : fd_(udp_socket()), thread_([this] { run(); }) {}
    ~Echo()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return bound_port(fd_); }

private:
    void run()
    {
        uint8_t buf[1600];
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The device's BACnet/IP link, started once for the whole benchmark run.
uint16_t device_port()
{
    static const uint16_t port = [] {
        const int probe = udp_socket();
        const uint16_t p = bound_port(probe);
        close(probe);
        conf_change([p](BOARD_CONFIGURATION& c) {
            std::strcpy(c.bacnet_conf.bacnet_iface, "lo");
            c.bacnet_conf.bacnet_port = p;
            c.bacnet_conf.nat_forward_enable = 0;
        });
        return udp_manager_init() == 0 ? p : uint16_t{0};
    }();
    // The UDP thread is stopped before the process tears its statics down.
    static const struct Stop {
        ~Stop() { udp_manager_exit(); }
    } stop;
    return port;
}

// Round trips of a Read-BDT to `port` with `in_flight` requests outstanding.
void round_trips(benchmark::State& state, uint16_t port)
{
    if (port == 0) {
        state.SkipWithError("link not started");
        return;
    }
    const int in_flight = static_cast<int>(state.range(0));
    const int fd = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const uint8_t read_bdt[4] = {0x81, 0x02, 0x00, 0x04};
    std::vector<Clock::time_point> sent;
    std::vector<double> latency_us;
    uint8_t buf[1600];
    auto send_one = [&] {
        sent.push_back(Clock::now());
        sendto(fd, read_bdt, sizeof read_bdt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    int64_t answered = 0;
    for (auto _ : state) {
        sent.clear();
        for (int i = 0; i < in_flight; ++i) send_one();
        // Replies come back in order on loopback; each one lets another request go.
        for (size_t next = 0; next < sent.size();) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 1000) <= 0) {
                state.SkipWithError("no answer within 1 s");
                close(fd);
                return;
            }
            if (recv(fd, buf, sizeof buf, 0) <= 0) continue;
            latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[next]).count());
            ++next;
            ++answered;
            if (sent.size() < static_cast<size_t>(in_flight) * 64) send_one();
        }
    }
    close(fd);
    std::sort(latency_us.begin(), latency_us.end());
    state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
    if (!latency_us.empty()) {
        state.counters["p50_us"] = latency_us[latency_us.size() / 2];
        state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
    }
}

void BM_UdpThreadReadBdt(benchmark::State& state) { round_trips(state, device_port()); }

void BM_PlainUdpEcho(benchmark::State& state)
{
    Echo echo;
    round_trips(state, echo.port());
}

BENCHMARK(BM_UdpThreadReadBdt)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpEcho)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
