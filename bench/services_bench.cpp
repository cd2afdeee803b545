// Service load on loopback, measured beside a plain UDP echo server in the same
// run: the controller (release build) answers Read-Property or
// Read-Property-Multiple with 1 or 16 requests in flight; the echo server, a
// thread of this process, answers the same datagrams with themselves. Both
// servers run on one CPU, the client on another or (one_cpu/1) on the same
// one, and the sides alternate in short pairs, so that a busy host slows all
// alike; the ratio of each pair is reported as median and spread. With
// KLX_BENCH_BASELINE=<an earlier klx714> that build is measured in the same
// pairs too (base_* counters): before and after from one run. Server CPU per request comes from
// schedstat (every thread of the controller, the echo thread alone); the
// pecho_* counters compare with an echo in a process of its own. Run by
// hand (make bench); nothing here is asserted.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/bacenum.h"
#include "qilasm.h"
#include "support/av_program.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Pairs per measurement and milliseconds per side of a pair (KLX_BENCH_PAIRS, KLX_BENCH_MS).
const int kPairs = env_int("KLX_BENCH_PAIRS", 5);
const double kSideSeconds = env_int("KLX_BENCH_MS", 1000) / 1000.0;

// --- CPU placement and accounting ----------------------------------------------------------------

// Client on the first allowed CPU, both servers on the last (the same one when only one is allowed).
struct Placement {
    int client = 0;
    int server = 0;
    Placement()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        bool first = true;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &set))
                continue;
            if (first)
                client = c;
            first = false;
            server = c;
        }
    }
};
const Placement kCpu;

void pin_task(pid_t tid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof set, &set);
}

// Every thread of a process, as taskset -a does.
void pin_process(pid_t pid, int cpu)
{
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        pin_task(static_cast<pid_t>(std::stol(task.path().filename().string())), cpu);
}

// Nanoseconds on CPU of one task directory (/proc/<pid>/task/<tid>).
std::uint64_t schedstat_ns(const std::filesystem::path& task)
{
    std::ifstream in(task / "schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

std::uint64_t process_cpu_ns(pid_t pid)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        total += schedstat_ns(task.path());
    return total;
}

double rss_mb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}

// --- Servers -------------------------------------------------------------------------------------

// Answers every datagram with itself, pinned beside the controller: from a
// thread of this process, or (separate) from a child process, which pays the
// same switch between address spaces as the controller does.
class EchoServer {
public:
    explicit EchoServer(bool separate = false)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (separate) {
            const pid_t parent = ::getpid();
            child_ = ::fork();
            if (child_ == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(0);
                run();
                ::_exit(0);
            }
            tid_ = child_;
            pin_task(child_, kCpu.server);
            return;
        }
        thread_ = std::thread([this] { run(); });
        while (tid_ == 0)
            std::this_thread::yield();
    }
    ~EchoServer()
    {
        stop_ = true;
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        } else {
            thread_.join();
        }
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t cpu_ns() const
    {
        return schedstat_ns("/proc/" + std::to_string(child_ > 0 ? child_ : ::getpid()) + "/task/" +
                            std::to_string(tid_));
    }

private:
    void run()
    {
        pin_task(0, kCpu.server);
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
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
    pid_t child_ = 0;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The release controller, pinned, il_interval 1000, with `objects` analog values (none: no program).
struct Controller {
    TempDir dir;
    Process proc;
    std::uint16_t port = 0;
    bool ok = false;

    Controller(int objects, const char* binary)
    {
        const auto args = prepare(objects);
        if (!args)
            return;
        ok = proc.start(binary, *args, dir.path(),
                        {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (dir / "gpio").string()}}) &&
             proc.wait_for_output("Task BACNET Inizializzato\n\r", 60s);
        if (ok)
            pin_process(proc.pid(), kCpu.server);
    }
    // The configuration and program in the working directory: the arguments, or none when it failed.
    std::optional<std::vector<std::string>> prepare(int objects)
    {
        port = free_port();
        dir.write("configuration.json",
                  R"({"il_conf": {"il_interval": 1000, "bacstats_interval": 0, "default_log_path": ".",
                      "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                      R"(}}, "bacnet_conf": {"device_instance": 714, "bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                      std::to_string(port) + "}}}");
        std::vector<std::string> args;
        if (objects > 0) {
            const QilProgram image = qilasm_assemble(analog_values_program(objects));
            if (!image.ok())
                return std::nullopt;
            dir.write("prog.hex", qilasm_imageText(image));
            args.push_back("prog.hex");
        }
        return args;
    }
    Controller() = default;
    ~Controller()
    {
        proc.send_signal(SIGTERM);
        proc.wait_exit(20s);
    }
};

// KLX_BENCH_KLX714 runs another build of the controller in place of this one;
// KLX_BENCH_BASELINE another one beside it, measured in the same pairs (an
// earlier build, for before/after figures from one run).
const char* device_binary()
{
    static const std::string own = klx714_path();
    const char* binary = std::getenv("KLX_BENCH_KLX714");
    return binary ? binary : own.c_str();
}

const char* baseline_binary() { return std::getenv("KLX_BENCH_BASELINE"); }

Controller& controller(int objects, bool baseline = false)
{
    // One set of controllers at a time, so that no other shares their CPU.
    static std::unique_ptr<Controller> running[2];
    static int running_objects[2] = {-1, -1};
    const int i = baseline ? 1 : 0;
    if (!running[i] || running_objects[i] != objects) {
        running[i].reset();
        running[i] = std::make_unique<Controller>(objects, baseline ? baseline_binary() : device_binary());
        running_objects[i] = objects;
    }
    return *running[i];
}

EchoServer& echo()
{
    static EchoServer server;
    return server;
}

EchoServer& process_echo()
{
    static EchoServer server(true);
    return server;
}

// --- Client --------------------------------------------------------------------------------------

// A confirmed request as a BACnet/IP datagram; its invoke ID is byte kInvokeAt.
constexpr std::size_t kInvokeAt = 8;
Bytes request_datagram(std::uint8_t service, const Bytes& body)
{
    Bytes d(10 + body.size());
    const std::uint8_t header[] = {0x81, 0x0A, 0, 0, 0x01, 0x04, 0x00, 0x05, 0x00, service};
    std::copy(std::begin(header), std::end(header), d.begin());
    std::copy(body.begin(), body.end(), d.begin() + 10);
    d[2] = static_cast<std::uint8_t>(d.size() >> 8);
    d[3] = static_cast<std::uint8_t>(d.size());
    return d;
}

Bytes object_id(std::uint16_t type, std::uint32_t instance)
{
    const std::uint32_t v = (std::uint32_t{type} << 22) | instance;
    return {0x0C, std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes read_property(std::uint16_t type, std::uint32_t instance, std::uint8_t property)
{
    Bytes b = object_id(type, instance);
    b.insert(b.end(), {0x19, property});
    return request_datagram(SERVICE_CONFIRMED_READ_PROPERTY, b);
}

// Ten properties of one analog value.
Bytes read_ten_properties(std::uint32_t instance)
{
    Bytes b = object_id(OBJECT_ANALOG_VALUE, instance);
    b.push_back(0x1E);
    for (std::uint16_t p : {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PRESENT_VALUE,
                            PROP_STATUS_FLAGS, PROP_EVENT_STATE, PROP_OUT_OF_SERVICE, PROP_UNITS,
                            PROP_DESCRIPTION, PROP_RELIABILITY})
        b.insert(b.end(), {0x09, static_cast<std::uint8_t>(p)});
    b.push_back(0x1F);
    return request_datagram(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, b);
}

// Invoke ID of an answer: a device's Complex-ACK carries it in APDU byte 1, the echo in byte 2.
int answer_tag(const std::uint8_t* d, std::size_t n, bool echoed)
{
    if (n < 8 || d[0] != 0x81 || d[4] != 0x01 || (d[5] & 0x28) != 0)
        return -1;
    const std::uint8_t* apdu = d + 6;
    if (echoed)
        return n > kInvokeAt ? apdu[2] : -1;
    return (apdu[0] & 0xF0) == 0x30 ? apdu[1] : -1;
}

struct Side {
    double per_second = 0;
    double cpu_us_per_request = 0;
    std::vector<double> latencies_us;
    int lost = 0;
};

// Keeps `in_flight` requests outstanding for `seconds`, then drains.
template <typename CpuNs>
Side run_side(std::uint16_t port, bool echoed, const Bytes& request, int in_flight, double seconds, CpuNs cpu_ns)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Bytes out = request;
    std::array<std::optional<Clock::time_point>, 256> sent_at{};
    std::uint8_t next_invoke = 0;
    Side side;
    side.latencies_us.reserve(200000);
    const auto send_one = [&] {
        out[kInvokeAt] = next_invoke;
        sent_at[next_invoke] = Clock::now();
        ++next_invoke;
        ::send(fd, out.data(), out.size(), 0);
    };
    const std::uint64_t cpu_before = cpu_ns();
    const auto start = Clock::now();
    const auto stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int outstanding = 0;
    for (; outstanding < in_flight; ++outstanding)
        send_one();
    std::array<std::uint8_t, 2048> buf{};
    while (outstanding > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            side.lost += outstanding;   // a stall cannot hang the run
            break;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        const int tag = n > 0 ? answer_tag(buf.data(), static_cast<std::size_t>(n), echoed) : -1;
        if (tag < 0 || !sent_at[static_cast<std::size_t>(tag)])
            continue;
        const auto now = Clock::now();
        side.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now - *sent_at[static_cast<std::size_t>(tag)]).count());
        sent_at[static_cast<std::size_t>(tag)].reset();
        --outstanding;
        if (now < stop_at) {
            send_one();
            ++outstanding;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t cpu = cpu_ns() - cpu_before;
    ::close(fd);
    const double done = static_cast<double>(side.latencies_us.size());
    side.per_second = done / wall;
    side.cpu_us_per_request = done > 0 ? static_cast<double>(cpu) / 1000.0 / done : 0;
    return side;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Client pinned for the measurement, its former placement restored afterwards.
class PinnedClient {
public:
    explicit PinnedClient(int cpu)
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        pin_task(0, cpu);
    }
    ~PinnedClient() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_{};
};

// Alternates device and echo (and the baseline build, when given) in kPairs
// pairs (the order flips each pair) and reports ratios and costs. one_cpu
// puts the client on the servers' CPU, else it has a CPU of its own. The
// pecho_* figures compare with an echo in a process of its own: a thread of
// the client switches to and from the client without changing address space,
// which flatters the echo when everything shares one CPU.
void measure_beside_echo(benchmark::State& state, int objects, const Bytes& request, bool one_cpu = false)
{
    Controller& device = controller(objects);
    Controller* base = baseline_binary() ? &controller(objects, true) : nullptr;
    if (!device.ok || (base && !base->ok)) {
        state.SkipWithError("controller did not start");
        return;
    }
    EchoServer& udp = echo();
    const int in_flight = static_cast<int>(state.range(0));
    PinnedClient pinned(one_cpu ? kCpu.server : kCpu.client);
    const pid_t pid = device.proc.pid();
    const auto device_cpu = [pid] { return process_cpu_ns(pid); };
    const auto echo_cpu = [&udp] { return udp.cpu_ns(); };
    EchoServer& pudp = process_echo();
    const auto pecho_cpu = [&pudp] { return pudp.cpu_ns(); };
    const pid_t base_pid = base ? base->proc.pid() : 0;
    const auto base_cpu = [base_pid] { return process_cpu_ns(base_pid); };
    std::vector<double> ratios;
    std::vector<double> base_ratios;
    std::vector<double> pratios;
    std::vector<double> base_pratios;
    double pecho_cpu_us = 0;
    Side d_all;
    Side e_all;
    double base_cpu_us = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            Side d;
            Side e;
            Side b;
            Side pe;
            const auto device_side = [&] { d = run_side(device.port, false, request, in_flight, kSideSeconds, device_cpu); };
            const auto echo_side = [&] { e = run_side(udp.port(), true, request, in_flight, kSideSeconds, echo_cpu); };
            const auto pecho_side = [&] {
                pe = run_side(pudp.port(), true, request, in_flight, kSideSeconds, pecho_cpu);
            };
            const auto base_side = [&] {
                if (base)
                    b = run_side(base->port, false, request, in_flight, kSideSeconds, base_cpu);
            };
            if (pair % 2 == 0) {
                device_side();
                echo_side();
                pecho_side();
                base_side();
            } else {
                base_side();
                pecho_side();
                echo_side();
                device_side();
            }
            pratios.push_back(pe.per_second > 0 ? d.per_second / pe.per_second : 0);
            base_pratios.push_back(pe.per_second > 0 ? b.per_second / pe.per_second : 0);
            pecho_cpu_us += pe.cpu_us_per_request / kPairs;
            ratios.push_back(e.per_second > 0 ? d.per_second / e.per_second : 0);
            base_ratios.push_back(e.per_second > 0 ? b.per_second / e.per_second : 0);
            d_all.cpu_us_per_request += d.cpu_us_per_request / kPairs;
            e_all.cpu_us_per_request += e.cpu_us_per_request / kPairs;
            base_cpu_us += b.cpu_us_per_request / kPairs;
            d_all.lost += d.lost;
            d_all.latencies_us.insert(d_all.latencies_us.end(), d.latencies_us.begin(), d.latencies_us.end());
            e_all.latencies_us.insert(e_all.latencies_us.end(), e.latencies_us.begin(), e.latencies_us.end());
        }
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = percentile(ratios, 0.5);
    state.counters["ratio_min"] = ratios.empty() ? 0 : ratios.front();
    state.counters["ratio_max"] = ratios.empty() ? 0 : ratios.back();
    if (base) {
        std::sort(base_ratios.begin(), base_ratios.end());
        state.counters["base_ratio_median"] = percentile(base_ratios, 0.5);
        state.counters["base_ratio_min"] = base_ratios.front();
        state.counters["base_ratio_max"] = base_ratios.back();
        state.counters["base_cpu_us"] = base_cpu_us;
        state.counters["base_pratio_median"] = percentile(base_pratios, 0.5);
    }
    state.counters["pratio_median"] = percentile(pratios, 0.5);
    state.counters["pecho_cpu_us"] = pecho_cpu_us;
    state.counters["dev_p50_us"] = percentile(d_all.latencies_us, 0.50);
    state.counters["dev_p99_us"] = percentile(d_all.latencies_us, 0.99);
    state.counters["echo_p50_us"] = percentile(e_all.latencies_us, 0.50);
    state.counters["echo_p99_us"] = percentile(e_all.latencies_us, 0.99);
    state.counters["dev_cpu_us"] = d_all.cpu_us_per_request;
    state.counters["echo_cpu_us"] = e_all.cpu_us_per_request;
    state.counters["dev_lost"] = d_all.lost;
}

// The Device's object name, the controller without a program.
void BM_ReadPropertyBesideUdpEcho(benchmark::State& state)
{
    measure_beside_echo(state, 0, read_property(OBJECT_DEVICE, 714, PROP_OBJECT_NAME));
}
BENCHMARK(BM_ReadPropertyBesideUdpEcho)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// Present value of the middle analog value; range(1) is the number of analog
// values, range(2) 1 for everything on one CPU, 0 for the client apart.
void BM_ObjectsReadPropertyBesideUdpEcho(benchmark::State& state)
{
    const auto objects = static_cast<int>(state.range(1));
    measure_beside_echo(state, objects,
                        read_property(OBJECT_ANALOG_VALUE, static_cast<std::uint32_t>(objects / 2 + 1),
                                      PROP_PRESENT_VALUE),
                        state.range(2) != 0);
}
BENCHMARK(BM_ObjectsReadPropertyBesideUdpEcho)
    ->ArgNames({"in_flight", "objects", "one_cpu"})
    ->ArgsProduct({{1, 16}, {3, 999}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ObjectsReadPropertyMultipleBesideUdpEcho(benchmark::State& state)
{
    const auto objects = static_cast<int>(state.range(1));
    measure_beside_echo(state, objects, read_ten_properties(static_cast<std::uint32_t>(objects / 2 + 1)));
}
BENCHMARK(BM_ObjectsReadPropertyMultipleBesideUdpEcho)
    ->ArgsProduct({{1, 16}, {3, 999}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Milliseconds from starting the process to its first I-Am, heard on the
// loopback broadcast address of its port (a listener there takes no unicasts).
double startup_to_first_i_am_ms(const char* binary, int objects)
{
    Controller c;
    const auto args = c.prepare(objects);
    if (!args)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.255.255.255");   // the broadcast of lo's 127.0.0.0/8
    a.sin_port = htons(c.port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const auto start = Clock::now();
    double ms = -1;
    if (c.proc.start(binary, *args, c.dir.path(),
                     {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (c.dir / "gpio").string()}})) {
        std::array<std::uint8_t, 2048> buf{};
        while (ms < 0 && Clock::now() - start < 20s) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            // An I-Am: unconfirmed service 0, then the Device's object identifier.
            for (ssize_t i = 4; i + 3 < n; ++i)
                if (buf[i] == 0x10 && buf[i + 1] == 0x00 && buf[i + 2] == 0xC4 && buf[i + 3] == 0x02)
                    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    }
    ::close(fd);
    return ms;   // the controller stops with c

}

// Start-up with range(0) analog values, beside the baseline build when given
// (alternating, kPairs each).
void BM_StartupToFirstIAm(benchmark::State& state)
{
    const auto objects = static_cast<int>(state.range(0));
    std::vector<double> own;
    std::vector<double> base;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            for (const bool baseline : pair % 2 == 0 ? std::array{false, true} : std::array{true, false}) {
                if (baseline && !baseline_binary())
                    continue;
                const double ms = startup_to_first_i_am_ms(baseline ? baseline_binary() : device_binary(), objects);
                (baseline ? base : own).push_back(ms);
            }
        }
    }
    if (std::find(own.begin(), own.end(), -1.0) != own.end())
        state.SkipWithError("no I-Am heard");
    state.counters["first_i_am_ms_median"] = percentile(own, 0.5);
    state.counters["first_i_am_ms_max"] = own.empty() ? 0 : *std::max_element(own.begin(), own.end());
    if (!base.empty())
        state.counters["base_first_i_am_ms_median"] = percentile(base, 0.5);
}
BENCHMARK(BM_StartupToFirstIAm)->Arg(999)->Iterations(1)->Unit(benchmark::kSecond);

// Idle controller (il_interval 1000): CPU share of one core over 10 s, and RSS.
void BM_IdleControllerCpuAndRss(benchmark::State& state)
{
    Controller& device = controller(static_cast<int>(state.range(0)));
    if (!device.ok) {
        state.SkipWithError("controller did not start");
        return;
    }
    const pid_t pid = device.proc.pid();
    double share = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(2s);   // start-up and earlier load settle
        const std::uint64_t before = process_cpu_ns(pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(env_int("KLX_BENCH_IDLE_S", 10)));
        const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        share = 100.0 * static_cast<double>(process_cpu_ns(pid) - before) / wall_ns;
    }
    state.counters["idle_cpu_pct"] = share;
    state.counters["rss_mb"] = rss_mb(pid);
}
BENCHMARK(BM_IdleControllerCpuAndRss)->Arg(0)->Arg(3)->Arg(999)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
