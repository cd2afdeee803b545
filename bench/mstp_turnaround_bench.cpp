// MS/TP reaction time of the real controller, measured from outside by a
// simulated master on a pseudo-terminal: the station before the controller in
// the ring (MAC 2, the controller 3, max master 3). It passes the token and
// times, from its own write of the last byte to the read of the first byte of
// the controller's answer:
// - token: the controller passing the token straight back (rotations where it
//   polls for masters first are left out);
// - pfm: its Reply-To-Poll-For-Master to a poll of the peer;
// - der: the first frame of its answer to a Read-Property sent as
//   Data-Expecting-Reply (the reply, or Reply-Postponed).
// Beside it the pseudo-terminal's own latency: the same write and timed read
// against a thread that echoes 8 bytes on a pty pair, no controller.
// KLX_BENCH_TOKENS tokens per speed (default 10000), split over
// KLX_BENCH_PAIRS pairs (default 2) alternated with KLX_BENCH_BASELINE (an
// earlier klx714) when given: its figures are the base_* counters.
// KLX_BENCH_KLX714 runs another build in place of this one. KLX_BENCH_SPIN_US
// sets mstp_turnaround_spin_us in both controllers' configuration (an earlier
// build ignores it).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mstp_bus.h"
#include "support/process_runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kPeer = 2;
constexpr std::uint8_t kMe = 3;

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The master side of a pseudo-terminal; the slave stays open here too, so the
// line never hangs up while the controller reopens it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tty{};
        if (slave >= 0 && tcgetattr(slave, &tty) == 0) {
            cfmakeraw(&tty);
            tcsetattr(slave, TCSANOW, &tty);
        }
    }
    ~Pty()
    {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

void write_all(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

// Frames read from the master side, each stamped when its first byte came.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    struct Frame {
        std::uint8_t type, dest, src;
        Clock::time_point first;
    };

    std::optional<Frame> next(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto f = parse()) return f;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            std::uint8_t chunk[512];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) continue;
            const auto now = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                buf_.push_back(chunk[i]);
                stamps_.push_back(now);
            }
        }
    }

    void discard()
    {
        buf_.clear();
        stamps_.clear();
    }

private:
    std::optional<Frame> parse()
    {
        while (buf_.size() >= 2 && !(buf_[0] == 0x55 && buf_[1] == 0xFF)) drop(1);
        if (buf_.size() < 8) return std::nullopt;
        const std::size_t len = (std::size_t{buf_[5]} << 8) | buf_[6];
        const std::size_t total = 8 + (len > 0 ? len + 2 : 0);
        if (buf_.size() < total) return std::nullopt;
        Frame f{buf_[2], buf_[3], buf_[4], stamps_[0]};
        drop(total);
        return f;
    }
    void drop(std::size_t n)
    {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        stamps_.erase(stamps_.begin(), stamps_.begin() + static_cast<std::ptrdiff_t>(n));
    }

    int fd_;
    std::vector<std::uint8_t> buf_;
    std::vector<Clock::time_point> stamps_;
};

double us_since(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct Samples {
    std::vector<double> token, pfm, der;
    int postponed = 0;
    bool ok = true;
};

// One controller on a fresh pty: join the ring, then `tokens` rotations.
void measure_controller(const std::string& binary, int baud, int tokens, Samples& out)
{
    Pty pty;
    klxtest::TempDir dir;
    nlohmann::ordered_json conf = {
        {"il_conf",
         {{"il_interval", 100}, {"bacstats_interval", 0}, {"default_log_path", "./log"},
          {"bsp_conf", {{"mstp_uart_name", pty.path}, {"IPPort", klxtest::free_port()}}}}},
        {"bacnet_conf",
         {{"device_instance", 714},
          {"mstp_conf", {{"mstp_bac_mac", kMe}, {"mstp_max_masters", 3}, {"mstp_max_info_frames", 1},
                         {"mstp_uart_baud", baud}}},
          {"bip_conf", {{"iface_name", "lo"}, {"bacnet_port", klxtest::free_port()}}}}}};
    if (const char* spin = std::getenv("KLX_BENCH_SPIN_US"))
        conf["bacnet_conf"]["mstp_conf"]["mstp_turnaround_spin_us"] = std::atoi(spin);
    dir.write("configuration.json", conf.dump(4));
    klxtest::Process proc;
    if (!proc.start(binary, {}, dir.path(), {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (dir / "gpio").string()}}) ||
        !proc.wait_for_output("Task BACNET Inizializzato", 20s)) {
        out.ok = false;
        return;
    }
    FrameReader reader(pty.master);
    using klxtest::mstp_frame_bytes;
    const auto token = mstp_frame_bytes(klxtest::MSTP_TOKEN, kMe, kPeer);
    const auto reply_to_poll = mstp_frame_bytes(klxtest::MSTP_REPLY_TO_POLL, kMe, kPeer);
    const auto poll = mstp_frame_bytes(klxtest::MSTP_POLL_FOR_MASTER, kMe, kPeer);
    // Join: answer its polls until it gives us the token.
    bool joined = false;
    for (const auto until = Clock::now() + 15s; !joined && Clock::now() < until;) {
        const auto f = reader.next(1s);
        if (!f) continue;
        if (f->type == klxtest::MSTP_POLL_FOR_MASTER && f->dest == kPeer) write_all(pty.master, reply_to_poll);
        joined = f->type == klxtest::MSTP_TOKEN && f->dest == kPeer;
    }
    std::uint8_t invoke = 0;
    // Waits for the next frame to us after `sent` and times it; answers polls.
    const auto answer = [&](Clock::time_point sent) -> std::optional<FrameReader::Frame> {
        for (;;) {
            const auto f = reader.next(2s);
            if (!f) return std::nullopt;
            if (f->type == klxtest::MSTP_POLL_FOR_MASTER && f->dest == kPeer) {
                write_all(pty.master, reply_to_poll);
                return FrameReader::Frame{0xFF, 0, 0, sent};   // a poll of us: not a sample
            }
            if (f->dest == kPeer) return f;
            if (f->type != klxtest::MSTP_POLL_FOR_MASTER) return f;
            // A poll of another station: it waits for silence; not a sample.
            return FrameReader::Frame{0xFE, 0, 0, sent};
        }
    };
    for (int i = 0; joined && i < tokens; ++i) {
        if (i % 10 == 5) {
            write_all(pty.master, poll);
            const auto sent = Clock::now();
            const auto f = answer(sent);
            if (!f) break;
            if (f->type == klxtest::MSTP_REPLY_TO_POLL) out.pfm.push_back(us_since(sent, f->first));
        }
        if (i % 10 == 7) {
            write_all(pty.master, mstp_frame_bytes(klxtest::MSTP_DATA_EXPECTING_REPLY, kMe, kPeer,
                                                   {0x01, 0x04, 0x00, 0x05, ++invoke, 0x0C, 0x0C, 0x02, 0x00, 0x02,
                                                    0xCA, 0x19, 0x4D}));
            const auto sent = Clock::now();
            const auto f = answer(sent);
            if (!f) break;
            if (f->type == klxtest::MSTP_DATA_NOT_EXPECTING_REPLY || f->type == klxtest::MSTP_REPLY_POSTPONED) {
                out.der.push_back(us_since(sent, f->first));
                out.postponed += f->type == klxtest::MSTP_REPLY_POSTPONED;
            }
        }
        write_all(pty.master, token);
        const auto sent = Clock::now();
        // Its answer to the token: the token back, or polls first (not counted).
        bool counted = false, got_token = false;
        while (!got_token) {
            const auto f = answer(sent);
            if (!f) break;
            got_token = f->type == klxtest::MSTP_TOKEN && f->dest == kPeer;
            if (got_token && !counted) out.token.push_back(us_since(sent, f->first));
            counted = true;
        }
        if (!got_token) break;
    }
    if (static_cast<int>(out.token.size()) < tokens * 9 / 10) out.ok = false;
    proc.send_signal(SIGTERM);
    proc.wait_exit(20s);
}

// The pseudo-terminal alone: 8 bytes to a thread that echoes them.
std::vector<double> measure_pty_echo(int count)
{
    Pty pty;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::uint8_t b[64];
        std::size_t got = 0;
        while (!stop) {
            pollfd pfd{pty.slave, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = read(pty.slave, b, sizeof b);
            if (n <= 0) continue;
            got += static_cast<std::size_t>(n);
            if (got >= 8) {
                got -= 8;
                (void)!write(pty.slave, b, 8);
            }
        }
    });
    const auto token = klxtest::mstp_frame_bytes(klxtest::MSTP_TOKEN, kMe, kPeer);
    FrameReader reader(pty.master);
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        write_all(pty.master, token);
        const auto sent = Clock::now();
        const auto f = reader.next(1s);
        if (!f) break;
        out.push_back(us_since(sent, f->first));
    }
    stop = true;
    echo.join();
    return out;
}

void report(benchmark::State& state, const std::string& prefix, const Samples& s)
{
    state.counters[prefix + "token_p50_us"] = percentile(s.token, 0.5);
    state.counters[prefix + "token_p99_us"] = percentile(s.token, 0.99);
    state.counters[prefix + "pfm_p50_us"] = percentile(s.pfm, 0.5);
    state.counters[prefix + "pfm_p99_us"] = percentile(s.pfm, 0.99);
    state.counters[prefix + "der_p50_us"] = percentile(s.der, 0.5);
    state.counters[prefix + "der_p99_us"] = percentile(s.der, 0.99);
    state.counters[prefix + "der_postponed"] = s.postponed;
    state.counters[prefix + "tokens"] = static_cast<double>(s.token.size());
}

void BM_MstpTurnaround(benchmark::State& state)
{
    const int baud = static_cast<int>(state.range(0));
    const int tokens = env_int("KLX_BENCH_TOKENS", 10000);
    const int pairs = std::max(1, env_int("KLX_BENCH_PAIRS", 2));
    const char* baseline = std::getenv("KLX_BENCH_BASELINE");
    const char* other = std::getenv("KLX_BENCH_KLX714");   // another build in place of this one
    const std::string own = other != nullptr ? other : klxtest::klx714_path();
    Samples mine, base;
    std::vector<double> echo;
    for (auto _ : state) {
        for (int pair = 0; pair < pairs; ++pair) {
            for (const bool is_base : pair % 2 == 0 ? std::array{false, true} : std::array{true, false}) {
                if (is_base && baseline == nullptr) continue;
                measure_controller(is_base ? baseline : own, baud, tokens / pairs, is_base ? base : mine);
            }
            const auto e = measure_pty_echo(tokens / pairs);
            echo.insert(echo.end(), e.begin(), e.end());
        }
    }
    if (!mine.ok) state.SkipWithError("the token stopped");
    report(state, "", mine);
    // An earlier build may not run at every speed (76800 did not open the port).
    if (baseline != nullptr) {
        report(state, "base_", base);
        state.counters["base_failed"] = base.ok ? 0 : 1;
    }
    state.counters["pty_echo_p50_us"] = percentile(echo, 0.5);
    state.counters["pty_echo_p99_us"] = percentile(echo, 0.99);
    state.counters["turnaround_us"] = 40e6 / baud;
}
BENCHMARK(BM_MstpTurnaround)->ArgName("baud")->Arg(38400)->Arg(76800)->Arg(115200)->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
