// MS/TP link of the real controller over a pseudo-terminal:
// - Read-Property transactions per second between a simulated master station
//   and the controller (the station sends a batch of requests while it holds
//   the token and waits for each answer);
// - token rotation time with a second master on the line, with the line
//   capture off (0) and on (1), side by side;
// - CPU used by the controller while it is sole master on an idle line
//   (whole process and the MS/TP thread alone).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/mstp_bus.h"
#include "support/process_runner.h"

namespace {

using namespace std::chrono_literals;
using klxtest::MstpFrame;

// kMe is the MAC the controller is configured with (mstp_bac_mac) and kPeer the simulated station
// on the bus; kBatch is how many Read-Property requests go out per iteration and how many answers
// must come back.
constexpr uint8_t kMe = 3;
constexpr uint8_t kPeer = 5;
constexpr int kBatch = 32;

// Writes a configuration that points the controller's UART at the bus device, then starts it; true
// only once the BACnet task's start-up line appears within 20 s.
bool start_controller(klxtest::Process& proc, const klxtest::TempDir& dir, const klxtest::MstpBus& bus,
                      int max_masters, bool capture = false)
{
    nlohmann::ordered_json conf = {
        {"il_conf",
         {{"il_interval", 100}, {"bacstats_interval", 0}, {"default_log_path", "./log"},
          {"bsp_conf", {{"mstp_uart_name", bus.device_path()}, {"IPPort", klxtest::free_port()}}}}},
        {"bacnet_conf",
         {{"device_instance", 714},
          {"mstp_conf", {{"mstp_bac_mac", kMe}, {"mstp_max_masters", max_masters}, {"mstp_max_info_frames", 1},
                         {"mstp_uart_baud", 115200}}},
          {"bip_conf", {{"iface_name", "lo"}, {"bacnet_port", klxtest::free_port()}}}}}};
    // The capture key is added only when asked for, so the capture=0 run has no capture section at
    // all.
    if (capture) conf["il_conf"]["mstp_capture"] = {{"file", "mstp.pcap"}, {"max_kb", 1024}};
    dir.write("configuration.json", conf.dump(4));
    return klxtest::start_controller(proc, dir) && proc.wait_for_output("Task BACNET Inizializzato", 20s);
}

void stop_controller(klxtest::Process& proc)
{
    proc.send_signal(SIGTERM);
    proc.wait_exit(20s);
}

// utime + stime in clock ticks of a process or of one of its threads.
long cpu_ticks(const std::string& stat_path)
{
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in a stat file sits in parentheses and may hold spaces, so parsing starts
    // after the last ')'; the text after ") " begins at field 3. That is why i starts at 3 and
    // stops at 14 (utime) and 15 (stime). An unreadable or malformed file gives 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Finds a thread by its comm name under the process's task directory and returns the path of its
// stat file, or an empty string when no thread has that name.
std::string thread_stat(pid_t pid, const std::string& name)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) return (entry.path() / "stat").string();
    }
    return {};
}

void BM_MstpReadPropertyTransactions(benchmark::State& state)
{
    klxtest::TempDir dir;
    klxtest::MstpBus bus(kMe);
    bus.add_station(kPeer, kBatch);
    bus.start();
    klxtest::Process proc;
    // A token frame (type 0) sent by the peer is taken as the sign that the ring is running with
    // the controller in it.
    if (!start_controller(proc, dir, bus, 7) ||
        bus.wait_frame([](const MstpFrame& f) { return f.type == 0 && f.src == kPeer; }, 0, 10s) < 0) {
        state.SkipWithError("controller did not join the token ring");
        return;
    }
    uint8_t invoke = 0;
    for (auto _ : state) {
        // Only frames logged after this mark count, so answers from earlier batches are not
        // counted again.
        const std::size_t mark = bus.log().size();
        for (int i = 0; i < kBatch; ++i)
            bus.queue_data(kPeer, kMe,
                           {0x01, 0x04, 0x00, 0x05, ++invoke, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D}, true);
        const bool done = bus.wait_for(
            [&](const std::vector<MstpFrame>& log) {
                int answers = 0;
                for (std::size_t i = mark; i < log.size(); ++i)
                    answers += log[i].src == kMe && log[i].dest == kPeer && log[i].type == 6;
                return answers >= kBatch;
            },
            10s);
        if (!done) {
            state.SkipWithError("answers missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    bus.stop();
    stop_controller(proc);
}
// Real time is used because the work happens in the controller process and the bus thread, not in
// this thread's CPU.
BENCHMARK(BM_MstpReadPropertyTransactions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_MstpTokenRotation(benchmark::State& state)
{
    constexpr int kRotations = 200;
    klxtest::TempDir dir;
    klxtest::MstpBus bus(kMe);
    bus.add_station(kPeer);
    bus.start();
    klxtest::Process proc;
    // One rotation is one token passed from the controller to the peer, so 200 such frames mark
    // 200 full rotations.
    const auto token_to_peer = [](const MstpFrame& f) { return f.type == 0 && f.src == kMe && f.dest == kPeer; };
    if (!start_controller(proc, dir, bus, 7, state.range(0) != 0) || bus.wait_frame(token_to_peer, 0, 10s) < 0) {
        state.SkipWithError("controller did not join the token ring");
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t mark = bus.log().size();
        const bool done = bus.wait_for(
            [&](const std::vector<MstpFrame>& log) {
                int tokens = 0;
                for (std::size_t i = mark; i < log.size(); ++i) tokens += token_to_peer(log[i]);
                return tokens >= kRotations;
            },
            30s);
        if (!done) {
            state.SkipWithError("token stopped");
            break;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetItemsProcessed(state.iterations() * kRotations);
    if (state.iterations() > 0)
        state.counters["rotation_ms"] = total_ms / static_cast<double>(state.iterations() * kRotations);
    bus.stop();
    stop_controller(proc);
}
BENCHMARK(BM_MstpTokenRotation)->ArgName("capture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(3.0);

void BM_MstpIdleSoleMasterCpu(benchmark::State& state)
{
    klxtest::TempDir dir;
    klxtest::MstpBus bus(kMe);
    bus.start();
    klxtest::Process proc;
    // With max master 127 the first sweep of polls takes some 13 s.
    if (!start_controller(proc, dir, bus, 127) ||
        bus.wait_frame([](const MstpFrame& f) { return f.type == 1 && f.dest == 2; }, 0, 30s) < 0) {
        state.SkipWithError("controller did not become sole master");
        return;
    }
    const std::string process_stat = "/proc/" + std::to_string(proc.pid()) + "/stat";
    // The thread figure depends on the thread's name; if no thread is named klx-mstp, the thread
    // counter is reported as -1.
    const std::string mstp_stat = thread_stat(proc.pid(), "klx-mstp");
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    double process_pct = 0, thread_pct = 0;
    for (auto _ : state) {
        const long p0 = cpu_ticks(process_stat);
        const long t0 = mstp_stat.empty() ? 0 : cpu_ticks(mstp_stat);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Ticks are turned into a percentage of one CPU: 50 ticks at 100 Hz over 5 s gives 100 ×
        // 50 / 100 / 5 = 10 %.
        process_pct = 100.0 * static_cast<double>(cpu_ticks(process_stat) - p0) / hz / secs;
        thread_pct = mstp_stat.empty() ? -1 : 100.0 * static_cast<double>(cpu_ticks(mstp_stat) - t0) / hz / secs;
    }
    state.counters["process_cpu_pct"] = process_pct;
    state.counters["mstp_thread_cpu_pct"] = thread_pct;
    bus.stop();
    stop_controller(proc);
}
BENCHMARK(BM_MstpIdleSoleMasterCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
