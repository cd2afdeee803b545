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
constexpr int kMessages = 2000;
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

void send_next()
{
    if (sent.fetch_add(1) < target) (void)bsc_link_send(&echo_to, kNpdu, sizeof kNpdu);
}

void count_echo(const BACNET_ADDRESS*, const std::uint8_t*, std::uint16_t)
{
    if (++echoes == target) {
        std::lock_guard lock(done_mutex);
        done.notify_one();
        return;
    }
    send_next();
}

struct ScPair {
    pid_t hub = -1;
    std::thread link;
    std::uint8_t hub_vmac[BSC_VMAC_SIZE]{};
    bool ok = false;

    explicit ScPair(std::uint32_t heartbeat_s = 300)
    {
        if (!make_certificates()) return;
        const std::uint16_t port = free_port();
        const std::string hub_dir = run_dir + "/hub_" + std::to_string(port);
        const std::string conf = R"({"il_conf": {}, "bacnet_conf": {"sc_conf": {"network_number": 30,
            "hub_function": {"enable": true, "bind": "127.0.0.1:)" + std::to_string(port) + R"("},
            "certificate": ")" + run_dir + R"(/hub.pem", "private_key": ")" + run_dir + R"(/hub.key",
            "ca_certificates": ")" + run_dir + R"(/ca.pem", "identity_file": "identity", "heartbeat_timeout": )" +
                                 std::to_string(heartbeat_s) + "}}}";
        if (!sh("mkdir -p " + hub_dir)) return;
        std::ofstream(hub_dir + "/configuration.json") << conf;
        hub = fork();
        if (hub == 0) {
            if (chdir(hub_dir.c_str()) != 0) _exit(2);
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl(KLX_BINARY_DIR "/sc_node", "sc_node", "configuration.json", "--echo", "--quiet", nullptr);
            _exit(2);
        }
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
        if (bsc_link_init(&node, &hooks, 5) != 0) return;
        link = std::thread(bsc_link_run);
        const auto end = Clock::now() + std::chrono::seconds(15);
        BSC_LINK_STATUS s{};
        while (Clock::now() < end) {
            bsc_link_status(&s);
            if (s.hub == BSC_HUB_PRIMARY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream id(hub_dir + "/identity");
        std::string line;
        while (std::getline(id, line))
            if (line.rfind("vmac=", 0) == 0)
                for (std::size_t i = 0; i < BSC_VMAC_SIZE; ++i)
                    hub_vmac[i] = static_cast<std::uint8_t>(std::stoul(line.substr(5 + 2 * i, 2), nullptr, 16));
        ok = s.hub == BSC_HUB_PRIMARY;
    }
    ~ScPair()
    {
        if (link.joinable()) {
            bsc_link_stop();
            link.join();
        }
        bsc_link_cleanup();
        if (hub > 0) {
            kill(hub, SIGTERM);
            waitpid(hub, nullptr, 0);
        }
    }

    // n echoes with `window` in flight; false on a stall.
    bool echo(int n, int window)
    {
        echo_to = BACNET_ADDRESS{};
        echo_to.mac_len = BSC_VMAC_SIZE;
        std::memcpy(echo_to.mac, hub_vmac, BSC_VMAC_SIZE);
        std::unique_lock lock(done_mutex);
        echoes = 0;
        sent = 0;
        target = n;
        for (int i = 0; i < window; ++i) send_next();
        return done.wait_for(lock, std::chrono::seconds(30), [&] { return echoes >= n; });
    }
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

struct Baseline {
    int listener = -1, client = -1;
    SSL_CTX* sctx = nullptr;
    SSL_CTX* cctx = nullptr;
    SSL* ssl = nullptr;
    std::thread server;
    bool ok = false;

    Baseline()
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
        server = std::thread([this] { serve(); });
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

void BM_ScEchoVsTlsWebSocketEcho(benchmark::State& state)
{
    log_set_file((std::string("/tmp/sc_bench.log")).c_str());
    const int window = static_cast<int>(state.range(0));
    ScPair sc;
    Baseline base;
    if (!sc.ok || !base.ok) {
        state.SkipWithError("set-up failed (certificates, sc_node or TLS)");
        return;
    }
    double sc_s = 0, base_s = 0, sc_cpu = 0, base_cpu = 0;
    std::int64_t messages = 0;
    for (auto _ : state) {
        double cpu0 = self_cpu_s() + process_cpu_s(sc.hub);
        auto t0 = Clock::now();
        if (!sc.echo(kMessages, window)) {
            state.SkipWithError("SC echo stalled");
            return;
        }
        sc_s += std::chrono::duration<double>(Clock::now() - t0).count();
        sc_cpu += self_cpu_s() + process_cpu_s(sc.hub) - cpu0;
        cpu0 = self_cpu_s();
        t0 = Clock::now();
        if (!base.echo(kMessages, window)) {
            state.SkipWithError("baseline echo failed");
            return;
        }
        base_s += std::chrono::duration<double>(Clock::now() - t0).count();
        base_cpu += self_cpu_s() - cpu0;
        messages += kMessages;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters["sc_msg_per_s"] = static_cast<double>(messages) / sc_s;
    state.counters["base_msg_per_s"] = static_cast<double>(messages) / base_s;
    state.counters["ratio"] = base_s / sc_s;
    state.counters["sc_cpu_us_per_msg"] = 1e6 * sc_cpu / static_cast<double>(messages);
    state.counters["base_cpu_us_per_msg"] = 1e6 * base_cpu / static_cast<double>(messages);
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
        const double n0 = self_cpu_s(), h0 = process_cpu_s(sc.hub);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(state.range(0))));
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        node += self_cpu_s() - n0;
        hub += process_cpu_s(sc.hub) - h0;
    }
    state.counters["node_core_pct"] = 100 * node / wall;
    state.counters["hub_core_pct"] = 100 * hub / wall;
}
// Heartbeat every 5 s here so that the measurement holds some.
BENCHMARK(BM_ScIdleNodeCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
