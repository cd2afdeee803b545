// Test program for the Secure Connect link on its own: runs one SC port from
// a configuration file's "bacnet_conf"."sc_conf" and talks line by line.
//
//   sc_node CONFIG.json [--echo] [--quiet]
// stdin:  "send VMAC|* HEX" (VMAC as 12 hex digits, * = broadcast), "quit"
// stdout: "status hub=H vmac=V nodes=N direct=D" when it changes,
//         "rx VMAC HEX" per NPDU received ("--echo" sends it back to VMAC,
//         "--quiet" leaves the line out: benchmarks),
//         "sent", "refused" per send, "stopped" at the end.
// The link's log goes to sc_node.log in the working directory.
// SIGTERM and SIGINT stop it like "quit" (orderly disconnect).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "net/bsc_link.h"
#include "platform/log.h"
#include "settings/configuration.h"

namespace {

std::atomic<bool> quit{false};
bool echo = false;
bool quiet = false;

void on_signal(int) { quit = true; }

std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

bool unhex(const std::string& text, std::uint8_t* out, std::size_t max, std::size_t* n)
{
    if (text.size() % 2 || text.size() / 2 > max) return false;
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        unsigned v;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<std::uint8_t>(v);
    }
    *n = text.size() / 2;
    return true;
}

void on_receive(const BACNET_ADDRESS* src, const std::uint8_t* npdu, std::uint16_t len)
{
    if (!quiet) std::printf("rx %s %s\n", hex(src->mac, src->mac_len).c_str(), hex(npdu, len).c_str());
    if (echo) (void)bsc_link_send(src, npdu, len);
}

void command(const std::string& line)
{
    char dest[64] = "", data[4096] = "";
    if (line == "quit") {
        quit = true;
    } else if (std::sscanf(line.c_str(), "send %63s %4095s", dest, data) == 2) {
        BACNET_ADDRESS to{};
        std::uint8_t npdu[BSC_MAX_NPDU_LEN];
        std::size_t n = 0, vlen = 0;
        bool ok = unhex(data, npdu, sizeof npdu, &n);
        if (std::strcmp(dest, "*") != 0) ok = ok && unhex(dest, to.mac, BSC_VMAC_SIZE, &vlen) && vlen == 6;
        to.mac_len = static_cast<std::uint8_t>(vlen);
        ok = ok && bsc_link_send(&to, npdu, static_cast<std::uint16_t>(n));
        std::puts(ok ? "sent" : "refused");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: sc_node CONFIG.json [--echo]\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        echo = echo || std::strcmp(argv[i], "--echo") == 0;
        quiet = quiet || std::strcmp(argv[i], "--quiet") == 0;
    }
    log_set_file("sc_node.log");
    static BOARD_CONFIGURATION conf;
    if (parse_configuration(argv[1], &conf) != 0) {
        std::fprintf(stderr, "sc_node: %s cannot be read\n", argv[1]);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const BSC_LINK_HOOKS hooks{on_receive};
    if (bsc_link_init(&conf.sc_conf, &hooks, 5) != 0) return 1;
    std::thread link(bsc_link_run);

    std::string line, last;
    char buf[8192];
    std::size_t have = 0;
    bool input = true;
    while (!quit) {
        pollfd p{input ? STDIN_FILENO : -1, POLLIN, 0};
        (void)poll(&p, 1, 20);
        if (p.revents & (POLLIN | POLLHUP)) {
            const ssize_t n = read(STDIN_FILENO, buf + have, sizeof buf - have);
            if (n <= 0) input = false;
            else have += static_cast<std::size_t>(n);
            char* nl;
            while ((nl = static_cast<char*>(std::memchr(buf, '\n', have)))) {
                command(std::string(buf, nl));
                have -= static_cast<std::size_t>(nl + 1 - buf);
                std::memmove(buf, nl + 1, have);
            }
        }
        BSC_LINK_STATUS s;
        bsc_link_status(&s);
        char text[160];
        std::snprintf(text, sizeof text, "status hub=%u vmac=%s nodes=%u direct=%u", s.hub,
                      hex(s.vmac, BSC_VMAC_SIZE).c_str(), s.hub_nodes, s.direct);
        if (last != text) {
            last = text;
            std::puts(text);
        }
    }
    bsc_link_stop();
    link.join();
    bsc_link_cleanup();
    std::puts("stopped");
    return 0;
}
