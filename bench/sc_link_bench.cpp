// Secure Connect link on loopback.
//
// Echo: NPDUs from our node through our own hub (an sc_node process with the
// hub function, whose own node echoes them) and back, beside a minimal TLS 1.3
// WebSocket echo built from the same OpenSSL (blocking, one server thread),
// both measured in the same iteration: messages per second, the ratio of the
// two, and the CPU time per message of both ends (the hub process counted).
// Arg: messages in flight.
//
// Idle: one node connected to a hub for a few seconds with nothing to send:
// the share of a core each process takes (heartbeats only).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net/bsc_link.h"
#include "net/bsc_tls.h"
#include "net/bsc_ws.h"
#include "platform/log.h"

namespace {

using Clock = std::chrono::steady_clock;
// Messages per half of an iteration; KLX_SC_BENCH_MESSAGES sets more for a
// longer run under strace or perf.
int messages_per_run()
{
    const char* v = std::getenv("KLX_SC_BENCH_MESSAGES");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 2000;
}
const int kMessages = messages_per_run();

// Every timed half starts after the same quiet time. On this virtual host a
// half that follows another at once ran up to 3 times slower than after a
// pause, whichever kind came first: without one the order in an iteration
// decided the ratio. KLX_SC_BENCH_SETTLE_MS=0 runs them back to back.
void settle()
{
    static const char* v = std::getenv("KLX_SC_BENCH_SETTLE_MS");
    static const int ms = v ? std::atoi(v) : 200;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
const std::uint8_t kNpdu[] = {0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};

std::string run_dir;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and two certificates, made once per run in a scratch folder.
bool make_certificates()
{
    if (!run_dir.empty()) return true;
    char tmpl[] = "/tmp/sc_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    const std::string d = tmpl;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    bool ok = sh("cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca");
    for (const char* name : {"hub", "node"}) {
        const std::string n = name;
        ok = ok && sh("cd " + d + " && openssl req -new" + ec + "-keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n) &&
             sh("cd " + d + " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                n + ".pem");
    }
    if (ok) run_dir = d;
    return ok;
}

std::uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

double process_cpu_s(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long utime = 0, stime = 0;
    std::sscanf(s.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_s()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// --- Our link: a node here, the hub in an sc_node process ---------------------------

// The echoes are taken on the link thread, which sends the next NPDU from
// there, as a reply of the network layer would go: no thread hop per message.
std::atomic<int> echoes{0}, sent{0};
int target = 0;
BACNET_ADDRESS echo_to{};
std::mutex done_mutex;
std::condition_variable done;

const std::uint8_t* message = kNpdu;
std::uint16_t message_len = sizeof kNpdu;

std::thread& node_thread()
{
    static std::thread t;
    return t;
}

void send_next()
{
    if (sent.fetch_add(1) < target) (void)bsc_link_send(&echo_to, message, message_len);
}

// Read-Property against a controller: only its Complex-ACKs count (its
// I-Am and router announcements come in as well).
std::atomic<bool> acks_only{false};

void count_echo(const BACNET_ADDRESS*, const std::uint8_t* npdu, std::uint16_t len)
{
    if (acks_only && (len < 3 || npdu[1] != 0x00 || npdu[2] != 0x30)) return;
    if (++echoes == target) {
        std::lock_guard lock(done_mutex);
        done.notify_one();
        return;
    }
    send_next();
}

// A child process in its own folder, output dropped.
pid_t spawn(const std::string& dir, const char* program, const char* arg1, const char* arg2, const char* arg3)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(2);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(program, program, arg1, arg2, arg3, nullptr);
        _exit(2);
    }
    return pid;
}

void stop_child(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The VMAC a process keeps in its identity file; false until it is there.
bool identity_vmac(const std::string& path, std::uint8_t* vmac)
{
    std::ifstream id(path);
    std::string line;
    while (std::getline(id, line)) {
        if (line.rfind("vmac=", 0) != 0 || line.size() < 5 + 2 * BSC_VMAC_SIZE) continue;
        for (std::size_t i = 0; i < BSC_VMAC_SIZE; ++i)
            vmac[i] = static_cast<std::uint8_t>(std::stoul(line.substr(5 + 2 * i, 2), nullptr, 16));
        return true;
    }
    return false;
}

std::string sc_conf_json(std::uint16_t port, std::uint32_t heartbeat_s)
{
    return R"({"network_number": 30, "hub_function": {"enable": true, "bind": "127.0.0.1:)" + std::to_string(port) +
           R"("}, "certificate": ")" + run_dir + R"(/hub.pem", "private_key": ")" + run_dir +
           R"(/hub.key", "ca_certificates": ")" + run_dir + R"(/ca.pem", "identity_file": "identity",
           "heartbeat_timeout": )" + std::to_string(heartbeat_s) + "}";
}

// This process's node on the hub at port (the link module is one per
// process: one hub at a time); false when it did not connect.
bool node_up(std::uint16_t port, std::uint32_t heartbeat_s)
{
    static BSC_CONFIGURATION node{};
    node = BSC_CONFIGURATION{};
    node.present = node.usable = true;
    node.network_number = 30;
    std::snprintf(node.primary_hub_uri, sizeof node.primary_hub_uri, "wss://127.0.0.1:%u", port);
    std::snprintf(node.certificate, sizeof node.certificate, "%s/node.pem", run_dir.c_str());
    std::snprintf(node.private_key, sizeof node.private_key, "%s/node.key", run_dir.c_str());
    std::snprintf(node.ca_certificates, sizeof node.ca_certificates, "%s/ca.pem", run_dir.c_str());
    std::snprintf(node.identity_file, sizeof node.identity_file, "%s/node_identity", run_dir.c_str());
    node.minimum_reconnect_s = 2;
    node.maximum_reconnect_s = 2;
    node.heartbeat_timeout_s = heartbeat_s;
    node.connect_wait_s = 5;
    node.disconnect_wait_s = 2;
    const BSC_LINK_HOOKS hooks{count_echo};
    if (bsc_link_init(&node, &hooks, 5) != 0) return false;
    node_thread() = std::thread(bsc_link_run);
    const auto end = Clock::now() + std::chrono::seconds(20);
    BSC_LINK_STATUS s{};
    while (Clock::now() < end) {
        bsc_link_status(&s);
        if (s.hub == BSC_HUB_PRIMARY) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void node_down()
{
    if (node_thread().joinable()) {
        bsc_link_stop();
        node_thread().join();
    }
    bsc_link_cleanup();
}

// n NPDUs to vmac with `window` in flight, each answer sending the next; false on a stall.
bool exchange(const std::uint8_t* vmac, const std::uint8_t* npdu, std::uint16_t len, int n, int window)
{
    echo_to = BACNET_ADDRESS{};
    echo_to.mac_len = BSC_VMAC_SIZE;
    std::memcpy(echo_to.mac, vmac, BSC_VMAC_SIZE);
    message = npdu;
    message_len = len;
    std::unique_lock lock(done_mutex);
    echoes = 0;
    sent = 0;
    target = n;
    for (int i = 0; i < window; ++i) send_next();
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return echoes >= n; });
}

// An sc_node process with the hub function whose own node echoes.
struct EchoHub {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::uint8_t vmac[BSC_VMAC_SIZE]{};
    bool ok = false;

    explicit EchoHub(std::uint32_t heartbeat_s = 300)
    {
        if (!make_certificates()) return;
        port = free_port();
        const std::string dir = run_dir + "/hub_" + std::to_string(port);
        if (!sh("mkdir -p " + dir)) return;
        std::ofstream(dir + "/configuration.json")
            << R"({"il_conf": {}, "bacnet_conf": {"sc_conf": )" + sc_conf_json(port, heartbeat_s) + "}}";
        pid = spawn(dir, KLX_BINARY_DIR "/sc_node", "configuration.json", "--echo", "--quiet");
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!(ok = identity_vmac(dir + "/identity", vmac)) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~EchoHub() { stop_child(pid); }
};

// The controller (klx714, no program) with BACnet/IP on loopback and, when
// sc, the SC port with its own hub.
struct Controller {
    pid_t pid = -1;
    std::uint16_t hub_port = 0;
    std::uint8_t vmac[BSC_VMAC_SIZE]{};
    bool ok = false;

    explicit Controller(bool sc)
    {
        if (!make_certificates()) return;
        hub_port = free_port();
        const std::string dir = run_dir + "/controller_" + std::to_string(hub_port) + (sc ? "_sc" : "_ip");
        if (!sh("mkdir -p " + dir + "/gpio")) return;
        std::ofstream(dir + "/configuration.json")
            << R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                  "bsp_conf": {"IPPort": )" + std::to_string(free_port()) + R"(}},
                  "bacnet_conf": {"device_instance": 714, "device_name": "bench",
                  "bip_conf": {"iface_name": "lo", "bacnet_port": )" + std::to_string(free_port()) + "}" +
                   (sc ? R"(, "sc_conf": )" + sc_conf_json(hub_port, 300) : std::string()) + "}}";
        setenv("KLX_SIMULATED_CLOCK", "1", 1);
        setenv("KLX_GPIO_ROOT", (dir + "/gpio").c_str(), 1);
        pid = spawn(dir, KLX_BINARY_DIR "/klx714", nullptr, nullptr, nullptr);
        const auto end = Clock::now() + std::chrono::seconds(15);
        ok = !sc;
        while (sc && !(ok = identity_vmac(dir + "/identity", vmac)) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Controller() { stop_child(pid); }
};

// The echo benchmark's pair: our node on an echoing sc_node hub for the whole run.
struct ScPair {
    EchoHub hub;
    bool ok = false;

    explicit ScPair(std::uint32_t heartbeat_s = 300) : hub(heartbeat_s)
    {
        ok = hub.ok && node_up(hub.port, heartbeat_s);
    }
    ~ScPair() { node_down(); }
    bool echo(int n, int window) { return exchange(hub.vmac, kNpdu, sizeof kNpdu, n, window); }
};

// --- Baseline: minimal TLS 1.3 WebSocket echo --------------------------------------

bool write_all(SSL* ssl, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const int w = SSL_write(ssl, p, static_cast<int>(n));
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads one whole frame into buf; its payload length, -1 at the end.
long read_frame(SSL* ssl, std::uint8_t* buf, std::size_t size, std::size_t* have, bool masked)
{
    for (;;) {
        BSC_WS_FRAME f;
        std::uint16_t code;
        const long n = bsc_ws_parse_frame(buf, *have, masked, 4096, &f, &code);
        if (n > 0) {
            bsc_ws_unmask(&f, buf + f.header_length);
            std::memmove(buf, buf + f.header_length, f.payload_length);
            std::memmove(buf + f.payload_length, buf + n, *have - static_cast<std::size_t>(n));
            *have = f.payload_length + (*have - static_cast<std::size_t>(n));
            return static_cast<long>(f.payload_length);
        }
        if (n < 0) return -1;
        const int r = SSL_read(ssl, buf + *have, static_cast<int>(size - *have));
        if (r <= 0) return -1;
        *have += static_cast<std::size_t>(r);
    }
}

SSL_CTX* baseline_ctx(bool server)
{
    const std::string who = server ? "hub" : "node";
    const std::string cert = run_dir + "/" + who + ".pem", key = run_dir + "/" + who + ".key", ca = run_dir + "/ca.pem";
    const BSC_TLS_FILES files{cert.c_str(), key.c_str(), ca.c_str()};
    return bsc_tls_context(&files, server);
}

// The server end runs on a thread of this process, or (own_process) in a
// forked child, as the SC echo's hub is another process: a switch between
// processes costs more than one between threads, and at 1 in flight every
// message is two of them.
struct Baseline {
    int listener = -1, client = -1;
    SSL_CTX* sctx = nullptr;
    SSL_CTX* cctx = nullptr;
    SSL* ssl = nullptr;
    std::thread server;
    pid_t server_pid = -1;
    bool ok = false;

    explicit Baseline(bool own_process = false)
    {
        if (!make_certificates()) return;
        sctx = baseline_ctx(true);
        cctx = baseline_ctx(false);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (!sctx || !cctx || bind(listener, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listener, 1) != 0)
            return;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
        if (own_process) {
            server_pid = fork();
            if (server_pid == 0) {
                serve();
                _exit(0);
            }
            close(listener);
            listener = -1;
        } else {
            server = std::thread([this] { serve(); });
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(client, reinterpret_cast<sockaddr*>(&sin), len) != 0) return;
        ssl = SSL_new(cctx);
        SSL_set_fd(ssl, client);
        char key[BSC_WS_KEY_SIZE];
        char req[512];
        std::uint8_t resp[1024];
        if (SSL_connect(ssl) != 1 || !bsc_ws_make_key(key)) return;
        const int n = bsc_ws_client_request(req, sizeof req, "127.0.0.1", "/", key, BSC_WS_PROTOCOL_HUB);
        if (!write_all(ssl, reinterpret_cast<std::uint8_t*>(req), static_cast<std::size_t>(n))) return;
        std::size_t have = 0;
        int status = 0;
        while (bsc_ws_parse_response(reinterpret_cast<char*>(resp), have, key, BSC_WS_PROTOCOL_HUB, &status) == 0) {
            const int r = SSL_read(ssl, resp + have, static_cast<int>(sizeof resp - have));
            if (r <= 0) return;
            have += static_cast<std::size_t>(r);
        }
        ok = status == 101;
    }

    void serve()
    {
        const int fd = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* s = SSL_new(sctx);
        SSL_set_fd(s, fd);
        std::uint8_t buf[8192];
        std::size_t have = 0;
        if (SSL_accept(s) == 1) {
            while (true) {
                const int r = SSL_read(s, buf + have, static_cast<int>(sizeof buf - have));
                if (r <= 0) break;
                have += static_cast<std::size_t>(r);
                BSC_WS_REQUEST req;
                int status;
                const int used = bsc_ws_parse_request(reinterpret_cast<char*>(buf), have, &req, &status);
                if (used < 0) break;
                if (used == 0) continue;
                char answer[512];
                const int n = bsc_ws_server_response(answer, sizeof answer, req.key, BSC_WS_PROTOCOL_HUB);
                have -= static_cast<std::size_t>(used);
                std::memmove(buf, buf + used, have);
                if (!write_all(s, reinterpret_cast<std::uint8_t*>(answer), static_cast<std::size_t>(n))) break;
                std::uint8_t out[4096 + BSC_WS_MAX_HEADER];
                for (;;) {
                    const long len = read_frame(s, buf, sizeof buf, &have, true);
                    if (len < 0) break;
                    const std::size_t h = bsc_ws_frame_header(out, BSC_WS_BINARY, static_cast<std::uint64_t>(len), nullptr);
                    std::memcpy(out + h, buf, static_cast<std::size_t>(len));
                    have -= static_cast<std::size_t>(len);
                    std::memmove(buf, buf + len, have);
                    if (!write_all(s, out, h + static_cast<std::size_t>(len))) break;
                }
                break;
            }
        }
        SSL_free(s);
        close(fd);
    }

    ~Baseline()
    {
        if (ssl) SSL_free(ssl);
        if (client >= 0) close(client);
        if (server.joinable()) server.join();
        if (server_pid > 0) waitpid(server_pid, nullptr, 0);
        if (listener >= 0) close(listener);
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
    }

    // The same message (the BVLC-SC frame our node sends) with `window` in flight.
    bool echo(int n, int window)
    {
        std::uint8_t msg[64];
        std::size_t mlen = 0;
        msg[mlen++] = 0x01;   // Encapsulated-NPDU to the hub's node, as ours goes
        msg[mlen++] = 0x04;
        msg[mlen++] = 0x00;
        msg[mlen++] = 0x01;
        std::memset(msg + mlen, 0x22, BSC_VMAC_SIZE);
        mlen += BSC_VMAC_SIZE;
        std::memcpy(msg + mlen, kNpdu, sizeof kNpdu);
        mlen += sizeof kNpdu;
        std::uint8_t frame[128], buf[8192];
        const std::uint8_t mask[4] = {1, 2, 3, 4};
        const std::size_t h = bsc_ws_frame_header(frame, BSC_WS_BINARY, mlen, mask);
        bsc_ws_mask_copy(frame + h, msg, mlen, mask);
        std::size_t have = 0;
        int sent = 0, got = 0;
        while (got < n) {
            while (sent < n && sent - got < window) {
                if (!write_all(ssl, frame, h + mlen)) return false;
                ++sent;
            }
            const long len = read_frame(ssl, buf, sizeof buf, &have, false);
            if (len < 0) return false;
            have -= static_cast<std::size_t>(len);
            std::memmove(buf, buf + len, have);
            ++got;
        }
        return true;
    }
};

// One timed run of the minimal echo: its wall time (added to *wall, CPU of
// this process and of a forked server to *cpu), -1 when it failed.
double timed_echo(Baseline& b, int window, double* wall, double* cpu)
{
    settle();
    const double cpu0 = self_cpu_s() + (b.server_pid > 0 ? process_cpu_s(b.server_pid) : 0);
    const auto t0 = Clock::now();
    if (!b.echo(kMessages, window)) return -1;
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    *wall += took;
    *cpu += self_cpu_s() + (b.server_pid > 0 ? process_cpu_s(b.server_pid) : 0) - cpu0;
    return took;
}

void BM_ScEchoVsTlsWebSocketEcho(benchmark::State& state)
{
    log_set_file((std::string("/tmp/sc_bench.log")).c_str());
    const int window = static_cast<int>(state.range(0));
    acks_only = false;
    Baseline forked(true);   // before the SC link's thread exists: the child has no locks of it
    ScPair sc;
    Baseline base;
    if (!sc.ok || !base.ok || !forked.ok) {
        state.SkipWithError("set-up failed (certificates, sc_node or TLS)");
        return;
    }
    double sc_s = 0, base_s = 0, sc_cpu = 0, base_cpu = 0, forked_s = 0, forked_cpu = 0;
    std::int64_t messages = 0;
    for (auto _ : state) {
        settle();
        const double cpu0 = self_cpu_s() + process_cpu_s(sc.hub.pid);
        const auto t0 = Clock::now();
        if (!sc.echo(kMessages, window)) {
            state.SkipWithError("SC echo stalled");
            return;
        }
        sc_s += std::chrono::duration<double>(Clock::now() - t0).count();
        sc_cpu += self_cpu_s() + process_cpu_s(sc.hub.pid) - cpu0;
        const double took = timed_echo(base, window, &base_s, &base_cpu);
        const double took_forked = took < 0 ? -1 : timed_echo(forked, window, &forked_s, &forked_cpu);
        if (took_forked < 0) {
            state.SkipWithError("minimal echo failed");
            return;
        }
        messages += kMessages;
        state.SetIterationTime(took + took_forked);
    }
    state.counters["sc_msg_per_s"] = static_cast<double>(messages) / sc_s;
    state.counters["base_msg_per_s"] = static_cast<double>(messages) / base_s;
    state.counters["ratio"] = base_s / sc_s;
    state.counters["sc_cpu_us_per_msg"] = 1e6 * sc_cpu / static_cast<double>(messages);
    state.counters["base_cpu_us_per_msg"] = 1e6 * base_cpu / static_cast<double>(messages);
    state.counters["base_proc_msg_per_s"] = static_cast<double>(messages) / forked_s;
    state.counters["ratio_proc"] = forked_s / sc_s;
    state.counters["base_proc_cpu_us_per_msg"] = 1e6 * forked_cpu / static_cast<double>(messages);
}
BENCHMARK(BM_ScEchoVsTlsWebSocketEcho)->Arg(1)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScIdleNodeCpu(benchmark::State& state)
{
    log_set_file("/tmp/sc_bench.log");
    ScPair sc(5);
    if (!sc.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    double node = 0, hub = 0, wall = 0;
    for (auto _ : state) {
        const double n0 = self_cpu_s(), h0 = process_cpu_s(sc.hub.pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(state.range(0))));
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        node += self_cpu_s() - n0;
        hub += process_cpu_s(sc.hub.pid) - h0;
    }
    state.counters["node_core_pct"] = 100 * node / wall;
    state.counters["hub_core_pct"] = 100 * hub / wall;
}
// Heartbeat every 5 s here so that the measurement holds some.
BENCHMARK(BM_ScIdleNodeCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// Read-Property of the controller's own Device (object-name) from a node on
// the controller's own hub, and the echo above through an sc_node hub,
// and the minimal TLS 1.3 WebSocket echo (server thread, server process),
// alternated in every iteration (one link per process: the node leaves one
// hub for the other between the halves, outside the timed part). CPU per
// request counts this process and the hub's or controller's process.
void BM_ScReadPropertyVsScEcho(benchmark::State& state)
{
    log_set_file("/tmp/sc_bench.log");
    const int window = static_cast<int>(state.range(0));
    Baseline forked(true);   // before any thread of this process
    Baseline base;
    EchoHub echo;
    Controller controller(true);
    if (!echo.ok || !controller.ok || !base.ok || !forked.ok) {
        state.SkipWithError("set-up failed (certificates, sc_node or klx714)");
        return;
    }
    static const std::uint8_t kReadName[] = {0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C,
                                             0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D};
    double echo_s = 0, rp_s = 0, echo_cpu = 0, rp_cpu = 0, base_s = 0, base_cpu = 0, forked_s = 0, forked_cpu = 0;
    std::int64_t messages = 0;
    const auto half = [&](bool rp, double* wall, double* cpu) {
        acks_only = rp;
        const pid_t peer = rp ? controller.pid : echo.pid;
        const std::uint8_t* vmac = rp ? controller.vmac : echo.vmac;
        const std::uint8_t* npdu = rp ? kReadName : kNpdu;
        const auto len = static_cast<std::uint16_t>(rp ? sizeof kReadName : sizeof kNpdu);
        bool ok = node_up(rp ? controller.hub_port : echo.port, 300) && exchange(vmac, npdu, len, 100, window);
        settle();
        const double cpu0 = self_cpu_s() + process_cpu_s(peer);
        const auto t0 = Clock::now();
        ok = ok && exchange(vmac, npdu, len, kMessages, window);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        *wall += took;
        *cpu += self_cpu_s() + process_cpu_s(peer) - cpu0;
        node_down();
        return ok ? took : -1.0;
    };
    for (auto _ : state) {
        const double e = half(false, &echo_s, &echo_cpu);
        const double r = half(true, &rp_s, &rp_cpu);
        if (e < 0 || r < 0) {
            state.SkipWithError(e < 0 ? "SC echo stalled" : "Read-Property over SC stalled");
            return;
        }
        if (timed_echo(base, window, &base_s, &base_cpu) < 0 || timed_echo(forked, window, &forked_s, &forked_cpu) < 0) {
            state.SkipWithError("minimal echo failed");
            return;
        }
        messages += kMessages;
        state.SetIterationTime(r);
    }
    state.counters["rp_per_s"] = static_cast<double>(messages) / rp_s;
    state.counters["echo_per_s"] = static_cast<double>(messages) / echo_s;
    state.counters["ratio"] = echo_s / rp_s;
    state.counters["rp_cpu_us_per_req"] = 1e6 * rp_cpu / static_cast<double>(messages);
    state.counters["echo_cpu_us_per_msg"] = 1e6 * echo_cpu / static_cast<double>(messages);
    // Read-Property against the minimal echo, its server a thread and a process.
    state.counters["rp_vs_min"] = base_s / rp_s;
    state.counters["rp_vs_min_proc"] = forked_s / rp_s;
    state.counters["min_per_s"] = static_cast<double>(messages) / base_s;
    state.counters["min_proc_per_s"] = static_cast<double>(messages) / forked_s;
    state.counters["min_cpu_us_per_msg"] = 1e6 * base_cpu / static_cast<double>(messages);
    state.counters["min_proc_cpu_us_per_msg"] = 1e6 * forked_cpu / static_cast<double>(messages);
}
BENCHMARK(BM_ScReadPropertyVsScEcho)->Arg(1)->Arg(16)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Idle controllers side by side, one without and one with the SC port (its
// own hub, its own node and this process's node on it): the share of a core
// each takes over the same seconds, after a warm-up past their start.
void BM_ControllerIdleScOnOff(benchmark::State& state)
{
    log_set_file("/tmp/sc_bench.log");
    Controller off(false), on(true);
    if (!off.ok || !on.ok || !node_up(on.hub_port, 300)) {
        state.SkipWithError("set-up failed");
        node_down();
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu_on = 0, cpu_off = 0, wall = 0;
    for (auto _ : state) {
        const double on0 = process_cpu_s(on.pid), off0 = process_cpu_s(off.pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(state.range(0))));
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu_on += process_cpu_s(on.pid) - on0;
        cpu_off += process_cpu_s(off.pid) - off0;
    }
    node_down();
    state.counters["sc_on_core_pct"] = 100 * cpu_on / wall;
    state.counters["sc_off_core_pct"] = 100 * cpu_off / wall;
    state.counters["added_core_pct"] = 100 * (cpu_on - cpu_off) / wall;
}
BENCHMARK(BM_ControllerIdleScOnOff)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
