// What a site engineer sees when the controller cannot do its job: every
// start-up failure that would leave a process looking healthy while doing
// nothing is named on the console and in the log, and the process runs on.
// The command port: its bind address, and the time-outs and connection table
// that keep silent or slow clients from holding it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bacnet_client.h"
#include "services/rp.h"
#include "support/loopback_config.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;
using json = nlohmann::json;

// A socket closed when the test ends.
struct Socket {
    int fd = -1;
    // Close-on-exec: the controller started by the test must not hold it too.
    explicit Socket(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in ipv4(const char* address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Holds `port` on every address without SO_REUSEADDR, as another program would.
bool occupy(Socket& s, uint16_t port)
{
    sockaddr_in a = ipv4("0.0.0.0", port);
    return s.fd >= 0 && bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool connect_to(Socket& s, const char* address, uint16_t port)
{
    sockaddr_in a = ipv4(address, port);
    return s.fd >= 0 && connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Sends an identify command and waits at most `deadline_ms` for the whole reply.
bool identify(Socket& s, int deadline_ms)
{
    std::array<uint8_t, 1032> frame{};
    if (send(s.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return false;
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (got < frame.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{s.fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        const ssize_t n = recv(s.fd, frame.data() + got, frame.size() - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return frame[8] == 193 && frame[9] == 160;
}

// A new connection to `address` that gets its identify answered.
bool answers(const char* address, uint16_t port, int deadline_ms)
{
    Socket s(SOCK_STREAM);
    return connect_to(s, address, port) && identify(s, deadline_ms);
}

json loopback_json() { return json::parse(loopback_configuration(100)); }
uint16_t command_port(const json& c) { return c["il_conf"]["bsp_conf"]["IPPort"].get<uint16_t>(); }
uint16_t bacnet_port(const json& c) { return c["bacnet_conf"]["bip_conf"]["bacnet_port"].get<uint16_t>(); }

struct FailureCase {
    const char* name;
    // Prepares the directory, the configuration and the arguments; may hold a socket.
    std::function<void(const TempDir&, json&, std::vector<std::string>&, Socket&)> setup;
    std::function<std::string(const json&)> message;   // on the console and in the log
    const char* log_file;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, IsNamedOnConsoleAndInLogAndTheProcessRunsOn)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    json conf = loopback_json();
    std::vector<std::string> args;
    Socket held(SOCK_DGRAM);
    c.setup(dir, conf, args, held);
    dir.write("configuration.json", conf.dump());
    const std::string message = c.message(conf);

    Process proc;
    ASSERT_TRUE(start_controller(proc, dir, args));
    ASSERT_TRUE(proc.wait_for_output(message, 20s)) << proc.output();
    std::string log;
    for (int i = 0; i < 100 && log.find(message) == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = dir.exists(c.log_file) ? dir.read(c.log_file) : "";
    }
    EXPECT_NE(log.find(message), std::string::npos) << log;

    // The rest of the controller is up: the command port answers.
    if (std::string(c.name) != "command_port_in_use") {
        ASSERT_TRUE(proc.wait_for_output("[TCPMAN] bind done", 20s)) << proc.output();
        Socket client(SOCK_STREAM);
        ASSERT_TRUE(connect_to(client, "127.0.0.1", command_port(conf)));
        EXPECT_TRUE(identify(client, 5000));
    }
    ASSERT_TRUE(proc.send_signal(SIGTERM));
    EXPECT_EQ(proc.wait_exit(20s), 0) << proc.output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureCase{"program_missing",
                    [](const TempDir&, json&, std::vector<std::string>& args, Socket&) { args = {"missing.hex"}; },
                    [](const json&) {
                        return std::string("ERROR: program file missing.hex cannot be loaded: No such file or directory");
                    },
                    "log.txt"},
        FailureCase{"program_is_a_qil_source",
                    [](const TempDir& dir, json&, std::vector<std::string>& args, Socket&) {
                        dir.write("plant.qil", "; heating\n        PROGRAM\n        END_PROGRAM\n");
                        args = {"plant.qil"};
                    },
                    [](const json&) {
                        return std::string("ERROR: program file plant.qil cannot be loaded: not a program image but "
                                           "a .qil source: assemble it with qilasm first");
                    },
                    "log.txt"},
        FailureCase{"program_without_header",
                    [](const TempDir& dir, json&, std::vector<std::string>& args, Socket&) {
                        dir.write("plant.hex", "0x36\n0x35\n");
                        args = {"plant.hex"};
                    },
                    [](const json&) {
                        return std::string("ERROR: program file plant.hex cannot be loaded: not a program image: it "
                                           "does not start with a '*' header line");
                    },
                    "log.txt"},
        FailureCase{"interface_missing",
                    [](const TempDir&, json& conf, std::vector<std::string>&, Socket&) {
                        conf["bacnet_conf"]["bip_conf"]["iface_name"] = "nosuch0";
                    },
                    [](const json&) { return std::string("ERROR: BACnet/IP interface nosuch0: no such interface"); },
                    "log.txt"},
        FailureCase{"bacnet_port_in_use",
                    [](const TempDir&, json& conf, std::vector<std::string>&, Socket& held) {
                        ASSERT_TRUE(occupy(held, bacnet_port(conf)));
                    },
                    [](const json& conf) {
                        return "ERROR: BACnet/IP lo UDP port " + std::to_string(bacnet_port(conf)) +
                               " cannot be opened: Address already in use";
                    },
                    "log.txt"},
        FailureCase{"command_port_in_use",
                    [](const TempDir&, json& conf, std::vector<std::string>&, Socket& held) {
                        // A listening TCP socket on the command port.
                        close(held.fd);
                        held.fd = socket(AF_INET, SOCK_STREAM, 0);
                        ASSERT_TRUE(occupy(held, command_port(conf)));
                        ASSERT_EQ(listen(held.fd, 1), 0);
                    },
                    [](const json& conf) {
                        return "[TCPMAN] cannot listen on 0.0.0.0:" + std::to_string(command_port(conf)) +
                               ": Address already in use";
                    },
                    "log.txt"},
        FailureCase{"log_directory_missing",
                    [](const TempDir&, json& conf, std::vector<std::string>&, Socket&) {
                        conf["il_conf"]["default_log_path"] = "var/log";
                    },
                    [](const json&) { return std::string("INFO: log directory var/log did not exist, created"); },
                    "var/log/log.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// The Device's object name as the controller on `port` answers it ("" when it does not).
std::string device_name(uint16_t port, uint32_t instance)
{
    BacnetClient client;
    if (!client.open("127.0.0.1", port))
        return "";
    BacReply reply = client.read_property(OBJECT_DEVICE, instance, PROP_OBJECT_NAME);
    BACNET_READ_PROPERTY_DATA data{};
    if (reply.kind != BacReply::ComplexAck ||
        rp_ack_decode_service_request(reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                                      &data) <= 0)
        return "";
    return bacnet_value_text(data.application_data, static_cast<unsigned>(data.application_data_len));
}

json named_controller(const char* name)
{
    json conf = loopback_json();
    conf["bacnet_conf"]["device_name"] = name;
    conf["bacnet_conf"]["device_instance"] = 714;
    return conf;
}

// A second controller on the same BACnet/IP port started without a word and
// took every unicast request from the first: it is refused, tries again
// until its link_timeout, then exits with status 3 so that its supervisor
// sees it; the first one keeps its requests.
TEST(BacnetIpLink, SecondControllerOnTheSamePortIsRefusedAndExitsWithStatus3)
{
    TempDir first_dir, second_dir;
    const json first = named_controller("first");
    first_dir.write("configuration.json", first.dump());
    Process first_proc;
    ASSERT_TRUE(start_controller(first_proc, first_dir));
    ASSERT_TRUE(first_proc.wait_for_output("Task BACNET Inizializzato", 20s)) << first_proc.output();
    ASSERT_NE(device_name(bacnet_port(first), 714).find("first"), std::string::npos);

    json second = named_controller("second");
    second["bacnet_conf"]["bip_conf"]["bacnet_port"] = bacnet_port(first);
    second["bacnet_conf"]["bip_conf"]["link_timeout"] = 2;
    second_dir.write("configuration.json", second.dump());
    Process second_proc;
    ASSERT_TRUE(start_controller(second_proc, second_dir));
    EXPECT_EQ(second_proc.wait_exit(20s), 3) << second_proc.output();
    const std::string out = second_proc.output();
    EXPECT_NE(out.find("UDP port " + std::to_string(bacnet_port(first)) + " cannot be opened: Address already in use"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("BACnet/IP link not up (attempt 2), next attempt in"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: BACnet/IP link not up within 2 s, exit"), std::string::npos) << out;
    EXPECT_NE(out.find("Got term signal"), std::string::npos) << out;   // an orderly stop
    EXPECT_NE(second_dir.read("log.txt").find("|3|ERROR: BACnet/IP link not up within 2 s, exit"), std::string::npos);

    EXPECT_NE(device_name(bacnet_port(first), 714).find("first"), std::string::npos);
    ASSERT_TRUE(first_proc.send_signal(SIGTERM));
    EXPECT_EQ(first_proc.wait_exit(20s), 0) << first_proc.output();
}

// A port (or an interface address) that is there only some time after the
// start: the link comes up on a later attempt and serves requests.
TEST(BacnetIpLink, LinkComesUpOnceThePortIsFree)
{
    TempDir dir;
    const json conf = named_controller("late");
    dir.write("configuration.json", conf.dump());
    auto held = std::make_unique<Socket>(SOCK_DGRAM);
    ASSERT_TRUE(occupy(*held, bacnet_port(conf)));
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir));
    ASSERT_TRUE(proc.wait_for_output("BACnet/IP link not up (attempt 1), next attempt in 1000 ms", 20s))
        << proc.output();
    held.reset();
    ASSERT_TRUE(proc.wait_for_output("BACnet/IP link up on lo UDP port " + std::to_string(bacnet_port(conf)), 20s))
        << proc.output();
    EXPECT_NE(device_name(bacnet_port(conf), 714).find("late"), std::string::npos) << proc.output();
    ASSERT_TRUE(proc.send_signal(SIGTERM));
    EXPECT_EQ(proc.wait_exit(20s), 0) << proc.output();
}

// Writes the configuration file, starts the controller with `args` and waits
// for its command port.
::testing::AssertionResult start_with_port(const TempDir& dir, Process& proc, const std::string& configuration,
                                           const std::vector<std::string>& args = {})
{
    dir.write("configuration.json", configuration);
    if (!start_controller(proc, dir, args))
        return ::testing::AssertionFailure() << "controller did not start";
    if (!proc.wait_for_output("[TCPMAN] bind done", 20s))
        return ::testing::AssertionFailure() << proc.output();
    return ::testing::AssertionSuccess();
}

void stop_cleanly(Process& proc)
{
    ASSERT_TRUE(proc.send_signal(SIGTERM));
    EXPECT_EQ(proc.wait_exit(20s), 0) << proc.output();
}

// One client that connects and says nothing must not lock everyone out.
TEST(CommandPort, IdleConnectionIsClosedAndTheNextClientServed)
{
    TempDir dir;
    json conf = loopback_json();
    conf["il_conf"]["bsp_conf"]["IPIdleTimeout"] = 2;
    Process proc;
    ASSERT_TRUE(start_with_port(dir, proc, conf.dump()));

    Socket idle(SOCK_STREAM);
    ASSERT_TRUE(connect_to(idle, "127.0.0.1", command_port(conf)));
    Socket next(SOCK_STREAM);
    ASSERT_TRUE(connect_to(next, "127.0.0.1", command_port(conf)));
    EXPECT_TRUE(identify(next, 3000)) << proc.output();
    EXPECT_TRUE(proc.wait_for_output("[TCPMAN] connection idle for 2 s, closed", 5s)) << proc.output();
    // The idle client sees its connection end.
    std::array<uint8_t, 16> buf{};
    pollfd p{idle.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(idle.fd, buf.data(), buf.size(), 0), 0);

    stop_cleanly(proc);
}

// True once the controller has closed `s` (end of stream or reset).
bool closed_by_peer(Socket& s)
{
    pollfd p{s.fd, POLLIN, 0};
    std::array<uint8_t, 1032> buf{};
    return poll(&p, 1, 0) == 1 && recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT) <= 0;
}

// Silent clients and clients that send a byte a second (each byte would
// restart an idle timer) neither hold up a client that sends its request at
// once nor keep their own connection beyond the request time-out.
TEST(CommandPort, SilentAndTricklingClientsDoNotHoldUpOthers)
{
    TempDir dir;
    json conf = loopback_json();
    conf["il_conf"]["bsp_conf"]["IPRequestTimeout"] = 2;
    Process proc;
    ASSERT_TRUE(start_with_port(dir, proc, conf.dump()));
    const uint16_t port = command_port(conf);

    std::vector<std::unique_ptr<Socket>> silent, trickling;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<Socket>(SOCK_STREAM));
        ASSERT_TRUE(connect_to(*silent.back(), "127.0.0.1", port));
        trickling.push_back(std::make_unique<Socket>(SOCK_STREAM));
        ASSERT_TRUE(connect_to(*trickling.back(), "127.0.0.1", port));
    }
    const uint8_t byte = 0;
    const auto trickle = [&] {
        for (auto& t : trickling)
            (void)send(t->fd, &byte, 1, MSG_NOSIGNAL);
    };
    trickle();
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(answers("127.0.0.1", port, 1000)) << proc.output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    // A byte a second: closed 2 s after the first byte, not kept alive.
    const auto start = std::chrono::steady_clock::now();
    size_t closed = 0;
    while (closed < trickling.size() && std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(1s);
        trickle();
        closed = static_cast<size_t>(std::count_if(trickling.begin(), trickling.end(),
                                                   [](auto& t) { return closed_by_peer(*t); }));
    }
    EXPECT_EQ(closed, trickling.size()) << proc.output();
    EXPECT_TRUE(proc.wait_for_output("[TCPMAN] request incomplete after 2 s (", 1s)) << proc.output();
    // The silent ones are still held (idle time-out 30 s) and still no obstacle.
    EXPECT_TRUE(answers("127.0.0.1", port, 1000)) << proc.output();
    stop_cleanly(proc);
}

// Many clients at once: each is answered or closed cleanly, none hangs.
TEST(CommandPort, TwoHundredClientsAtOnceAreAllAnswered)
{
    TempDir dir;
    json conf = loopback_json();
    Process proc;
    ASSERT_TRUE(start_with_port(dir, proc, conf.dump()));
    const uint16_t port = command_port(conf);

    constexpr int kClients = 200;
    std::array<int, kClients> answered{};
    std::array<int, kClients> closed{};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            Socket s(SOCK_STREAM);
            if (!connect_to(s, "127.0.0.1", port))
                return;
            answered[i] = identify(s, 15000) ? 1 : 0;
            closed[i] = !answered[i] && closed_by_peer(s) ? 1 : 0;
        });
    }
    for (auto& t : threads)
        t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    int done = 0;
    int ok = 0;
    for (int i = 0; i < kClients; ++i) {
        done += answered[i] | closed[i];
        ok += answered[i];
    }
    EXPECT_EQ(done, kClients);
    EXPECT_EQ(ok, kClients) << "nobody waits long enough to be closed for a newcomer";
    EXPECT_LT(took, 10s);
    std::printf("%d clients: %d answered in %lld ms\n", kClients, ok,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    stop_cleanly(proc);
}

// Without a readable configuration nobody chose the command port's address:
// the defaults keep it on loopback and say so. A file without the key keeps
// the port on every address, as before.
TEST(CommandPort, DefaultsWithoutAFileListenOnLoopbackOnly)
{
    struct Case {
        const char* name;
        bool readable;
        bool on_every_address;
    };
    for (const Case& c : {Case{"unreadable_file", false, false}, Case{"file_without_IPBind", true, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        json conf = loopback_json();
        conf["il_conf"]["bsp_conf"].erase("IPBind");
        const uint16_t port = command_port(conf);
        Process proc;
        ASSERT_TRUE(start_with_port(dir, proc, c.readable ? conf.dump() : "{\"il_conf\": ",
                                    {"-p", std::to_string(port)}));
        const std::string warning =
            "WARNING: [TCPMAN] no configuration file read: the command port listens on 127.0.0.1 only";
        EXPECT_EQ(proc.output().find(warning) != std::string::npos, !c.on_every_address) << proc.output();
        if (!c.on_every_address) {
            std::string log;
            for (int i = 0; i < 100 && log.find(warning) == std::string::npos; ++i) {
                std::this_thread::sleep_for(50ms);
                log = dir.exists("log/log.txt") ? dir.read("log/log.txt") : "";
            }
            EXPECT_NE(log.find("|1|" + warning), std::string::npos) << log;
        }
        EXPECT_TRUE(answers("127.0.0.1", port, 5000));
        EXPECT_EQ(answers("127.0.0.2", port, 5000), c.on_every_address);
        stop_cleanly(proc);
    }
}

// A controller out of descriptors cannot accept; the port must survive that.
TEST(CommandPort, FailedAcceptIsReportedAndThePortKeepsListening)
{
    TempDir dir;
    json conf = loopback_json();
    Process proc;
    ASSERT_TRUE(start_with_port(dir, proc, conf.dump()));

    // No descriptor left: the limit is the lowest number not in use.
    rlimit old{};
    ASSERT_EQ(prlimit(proc.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    std::set<long> used;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(proc.pid()) + "/fd"))
        used.insert(std::stol(e.path().filename().string()));
    long lowest_free = 0;
    while (used.count(lowest_free))
        ++lowest_free;
    rlimit tight{static_cast<rlim_t>(lowest_free), old.rlim_max};
    ASSERT_EQ(prlimit(proc.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    Socket client(SOCK_STREAM);
    ASSERT_TRUE(connect_to(client, "127.0.0.1", command_port(conf)));   // completed by the kernel
    const bool said = proc.wait_for_output("[TCPMAN] accept failed: Too many open files", 10s);
    ASSERT_EQ(prlimit(proc.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_TRUE(said) << proc.output();

    // Once descriptors are free again the waiting client is served. (The log
    // line of this failure is lost: the log needs a descriptor as well.)
    EXPECT_TRUE(identify(client, 5000)) << proc.output();
    stop_cleanly(proc);
}

struct BindCase {
    const char* name;
    const char* bind;
    const char* reachable;     // nullptr: the port stays closed
    const char* unreachable;
    const char* console;
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class CommandPortBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(CommandPortBind, ListensOnlyWhereConfigured)
{
    const BindCase& c = GetParam();
    TempDir dir;
    json conf = loopback_json();
    conf["il_conf"]["bsp_conf"]["IPBind"] = c.bind;
    dir.write("configuration.json", conf.dump());
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir));
    ASSERT_TRUE(proc.wait_for_output(c.console, 20s)) << proc.output();
    if (c.reachable) {
        Socket in(SOCK_STREAM);
        ASSERT_TRUE(connect_to(in, c.reachable, command_port(conf)));
        EXPECT_TRUE(identify(in, 5000));
    }
    Socket out(SOCK_STREAM);
    EXPECT_FALSE(connect_to(out, c.unreachable, command_port(conf)));
    stop_cleanly(proc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandPortBind,
    ::testing::Values(BindCase{"one_address", "127.0.0.2", "127.0.0.2", "127.0.0.1", "[TCPMAN] bind done"},
                      // A mistyped address keeps the port closed instead of open everywhere.
                      BindCase{"not_an_address", "localhst", nullptr, "127.0.0.1",
                               "[TCPMAN] IPBind is not an IPv4 address: localhst"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
