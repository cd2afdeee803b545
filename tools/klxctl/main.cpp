// klxctl: client for the KLX 714 TCP command port. `klxctl --help` lists the
// commands.
//
// Exit status: 0 done, 1 refused or failed, 2 no connection/answer, 3 usage.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "klxctl.h"

#include "net/link_drops.h"
#include "platform/bsp_time.h"
#include "settings/device_params.h"

#ifndef KLX_VERSION
#define KLX_VERSION "unknown"
#endif

namespace {

const char* const kHelp =
    "usage: klxctl [options] <command> ...\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST     controller, name or address (127.0.0.1)\n"
    "  -p, --port N        its command port (1000)\n"
    "  -t, --timeout MS    wait for each answer (3000)\n"
    "  -T, --type TYPE     mem-read/mem-write values: u8 (default), u16, u32, s16, s32, real\n"
    "  -y, --yes           confirm restart (it clears retained memory)\n"
    "  -h, --help          this text (no controller needed)\n"
    "  -V, --version       the version\n"
    "\n"
    "Commands:\n"
    "  identify                          board identity and running flag\n"
    "  stop | run                        program control\n"
    "  restart --yes                     restart the program; clears retained memory\n"
    "  prog-read <address> <size> <file> program memory to a raw file\n"
    "  prog-write <file> [address]       raw file or program image text into program memory\n"
    "  mem-read <address> <count>        count values of --type, one line per 16 bytes with\n"
    "                                    the address of its first value (retained from 0x10000000)\n"
    "  mem-write <address> <hexbytes>    e.g. mem-write 0x10000000 0a0b0c\n"
    "  mem-write --type T <address> <value>...   e.g. mem-write --type real 2000 21.5\n"
    "  clock-get                         YYYY-MM-DD HH:MM:SS weekday (1 Monday .. 7 Sunday)\n"
    "  clock-set <YYYY-MM-DD> <HH:MM:SS>\n"
    "  params-read [file]                device parameter record (256 bytes)\n"
    "  params-write <file>\n"
    "  watchdog <seconds>                arm or feed the software watchdog\n"
    "  raw <command> [size [address]]    any command code; prints the reply header\n"
    "  capture [start|stop]              MS/TP line capture and line counters\n"
    "  mstp-stations                     per-station MS/TP statistics as a table\n"
    "  drops                             dropped input: path, reason, count per line\n"
    "\n"
    "Numbers may be decimal or 0x hex; memory values are little-endian.\n"
    "Exit status: 0 done, 1 refused or failed, 2 no connection or answer, 3 usage.\n";

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "klxctl: %s\nTry 'klxctl --help'.\n", what.c_str());
    return 3;
}

int usage() { return usage_error("bad arguments"); }

// Value types of typed memory access.
struct MemType {
    const char* name;
    unsigned size;
    bool is_signed;
    bool is_real;
};
constexpr MemType kTypes[] = {
    {"u8", 1, false, false},  {"u16", 2, false, false}, {"u32", 4, false, false},
    {"s16", 2, true, false},  {"s32", 4, true, false},  {"real", 4, false, true},
};
const MemType* type_ = nullptr;   // --type; null: plain bytes
bool yes_ = false;

std::string value_text(const MemType& t, const uint8_t* p)
{
    uint32_t raw = 0;
    for (unsigned i = 0; i < t.size; ++i)
        raw |= static_cast<uint32_t>(p[i]) << (8 * i);
    char text[32];
    if (t.is_real) {
        const auto [end, ec] = std::to_chars(text, text + sizeof text, std::bit_cast<float>(raw));
        return ec == std::errc() ? std::string(text, end) : "?";
    }
    if (t.is_signed)
        return std::to_string(t.size == 2 ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw));
    if (t.size == 1) {
        std::snprintf(text, sizeof text, "%02x", raw);
        return text;
    }
    return std::to_string(raw);
}

bool value_bytes(const MemType& t, const std::string& word, std::vector<uint8_t>* out)
{
    uint32_t raw = 0;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    if (t.is_real) {
        float f = 0;
        const auto [end, ec] = std::from_chars(first, last, f);
        if (word.empty() || ec != std::errc() || end != last)
            return false;
        raw = std::bit_cast<uint32_t>(f);
    } else {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(first, &end, 0);
        const long long lo = t.is_signed ? -(1LL << (8 * t.size - 1)) : 0;
        const long long hi = t.is_signed ? (1LL << (8 * t.size - 1)) - 1 : (1LL << (8 * t.size)) - 1;
        if (word.empty() || *end || errno || v < lo || v > hi)
            return false;
        raw = static_cast<uint32_t>(v);
    }
    for (unsigned i = 0; i < t.size; ++i)
        out->push_back(static_cast<uint8_t>(raw >> (8 * i)));
    return true;
}

// "\r<what> <done>/<total> bytes" on a terminal only.
void show_progress(const char* what, size_t done, size_t total)
{
    std::fprintf(stderr, "\r%s: %zu/%zu bytes (%zu%%)%s", what, done, total, total ? done * 100 / total : 100,
                 done >= total ? "\n" : "");
    std::fflush(stderr);
}

bool number(const char* text, uint64_t max, uint64_t* value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end || errno || v > max)
        return false;
    *value = v;
    return true;
}

bool hex_bytes(const std::string& text, std::vector<uint8_t>* out)
{
    if (text.empty() || text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v = 0;
        const std::string pair = "0x" + text.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !number(pair.c_str(), 255, &v))
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Like hexdump: each line starts with the address of its first value.
void print_values(uint32_t address, const std::vector<uint8_t>& bytes, const MemType& t)
{
    const size_t per_line = 16 / t.size;
    for (size_t i = 0, n = bytes.size() / t.size; i < n; ++i) {
        if (i % per_line == 0)
            std::printf("%08x ", static_cast<unsigned>(address + i * t.size));
        std::printf(" %s%s", value_text(t, bytes.data() + i * t.size).c_str(),
                    (i % per_line == per_line - 1 || i + 1 == n) ? "\n" : "");
    }
}

bool write_file(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

int failed(const KlxClient& c)
{
    std::fprintf(stderr, "klxctl: %s\n", c.error().c_str());
    return c.connected() ? 1 : 2;
}

int run(KlxClient& c, const std::vector<std::string>& a)
{
    const std::string& cmd = a[0];
    uint64_t x = 0, y = 0;
    if (cmd == "identify" && a.size() == 1) {
        std::array<uint8_t, 6> id{};
        if (c.identify(&id) < 0)
            return failed(c);
        std::printf("%d,%d,%d,%d,%d,%d\n", id[0], id[1], id[2], id[3], id[4], id[5]);
        return 0;
    }
    if ((cmd == "stop" || cmd == "run" || cmd == "restart") && a.size() == 1) {
        const KlxProgControl sub = cmd == "stop" ? KLX_STOP : cmd == "run" ? KLX_RUN : KLX_RESTART;
        return c.program_control(sub) < 0 ? failed(c) : 0;
    }
    if (cmd == "prog-read" && a.size() == 4 && number(a[1].c_str(), 0xFFFFFFFF, &x) &&
        number(a[2].c_str(), 0xFFFFFFFF, &y)) {
        std::vector<uint8_t> bytes;
        if (c.read_program(static_cast<uint32_t>(x), static_cast<uint32_t>(y), &bytes) < 0)
            return failed(c);
        if (!write_file(a[3], bytes.data(), bytes.size())) {
            std::fprintf(stderr, "klxctl: cannot write %s\n", a[3].c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "prog-write" && (a.size() == 2 || a.size() == 3) &&
        (a.size() == 2 || number(a[2].c_str(), 0xFFFFFFFF, &x))) {
        std::string error;
        const std::vector<uint8_t> bytes = klxctl_load_program_file(a[1], &error);
        if (bytes.empty()) {
            std::fprintf(stderr, "klxctl: %s\n", error.empty() ? "empty file" : error.c_str());
            return 1;
        }
        return c.write_program(static_cast<uint32_t>(x), bytes) < 0 ? failed(c) : 0;
    }
    const MemType& type = type_ != nullptr ? *type_ : kTypes[0];
    if (cmd == "mem-read" && a.size() == 3 && number(a[1].c_str(), 0xFFFFFFFF, &x) &&
        number(a[2].c_str(), 0xFFFFFFFF / type.size, &y)) {
        std::vector<uint8_t> bytes;
        if (c.read_memory(static_cast<uint32_t>(x), static_cast<uint32_t>(y * type.size), &bytes) < 0)
            return failed(c);
        print_values(static_cast<uint32_t>(x), bytes, type);
        return 0;
    }
    std::vector<uint8_t> data;
    if (cmd == "mem-write" && type_ == nullptr && a.size() == 3 && number(a[1].c_str(), 0xFFFFFFFF, &x) &&
        hex_bytes(a[2], &data))
        return c.write_memory(static_cast<uint32_t>(x), data) < 0 ? failed(c) : 0;
    if (cmd == "mem-write" && type_ != nullptr && a.size() >= 3 && number(a[1].c_str(), 0xFFFFFFFF, &x)) {
        for (size_t i = 2; i < a.size(); ++i)
            if (!value_bytes(*type_, a[i], &data))
                return usage_error("bad " + std::string(type_->name) + " value '" + a[i] + "'");
        return c.write_memory(static_cast<uint32_t>(x), data) < 0 ? failed(c) : 0;
    }
    if (cmd == "clock-get" && a.size() == 1) {
        std::tm t{};
        if (c.get_clock(&t) < 0)
            return failed(c);
        std::printf("%04d-%02d-%02d %02d:%02d:%02d %d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                    t.tm_min, t.tm_sec, t.tm_wday == 0 ? 7 : t.tm_wday);
        return 0;
    }
    if (cmd == "clock-set" && a.size() == 3) {
        std::tm t{};
        char tail = 0;
        if (std::sscanf(a[1].c_str(), "%d-%d-%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &tail) != 3 ||
            std::sscanf(a[2].c_str(), "%d:%d:%d%c", &t.tm_hour, &t.tm_min, &t.tm_sec, &tail) != 3 ||
            t.tm_year < 2000 || t.tm_year > 2255 || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 ||
            t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59 || t.tm_hour < 0 ||
            t.tm_min < 0 || t.tm_sec < 0)
            return usage();
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // Weekday of the date; noon keeps daylight saving out of it.
        std::tm probe = t;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        timegm(&probe);
        t.tm_wday = probe.tm_wday;
        return c.set_clock(t) < 0 ? failed(c) : 0;
    }
    if (cmd == "params-read" && a.size() <= 2) {
        std::array<uint8_t, KLX_PARAMS_SIZE> rec{};
        if (c.read_params(&rec) < 0)
            return failed(c);
        if (a.size() == 2)
            return write_file(a[1], rec.data(), rec.size()) ? 0 : 1;
        _GEN_DEFS d{};
        dGenDefsDecode(rec.data(), &d);
        std::printf("valid=0x%04X instance=%llu name=\"%.32s\" mac=%u baud=%llu max_master=%u "
                    "max_info_frames=%u mstp_net=%u ip_net=%u port=%u\n",
                    d.norflash_valid_code, static_cast<unsigned long long>(d.instance_number),
                    d.dev_object_name, d.bacnet_mac, static_cast<unsigned long long>(d.baudrate),
                    d.max_masters, d.max_info_frames, d.mstp_net, d.ip_net, d.bacnet_port);
        return 0;
    }
    if (cmd == "capture" && a.size() <= 2) {
        const std::string sub = a.size() == 2 ? a[1] : "status";
        if (sub != "status" && sub != "start" && sub != "stop")
            return usage_error("capture takes start or stop, not '" + sub + "'");
        KlxMstpLineStatus st;
        const KlxMstpLine code = sub == "start" ? KLX_CAPTURE_START : sub == "stop" ? KLX_CAPTURE_STOP : KLX_LINE_STATUS;
        if (c.mstp_line(code, &st) < 0)
            return failed(c);
        std::printf("capture=%s records=%llu dropped=%llu rotations=%llu noise_octets=%llu duplicate_mac_frames=%llu\n",
                    st.capture_active ? "on" : "off", static_cast<unsigned long long>(st.records),
                    static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.rotations),
                    static_cast<unsigned long long>(st.noise_octets),
                    static_cast<unsigned long long>(st.duplicate_mac_frames));
        return 0;
    }
    if (cmd == "drops" && a.size() == 1) {
        std::vector<KlxDropCount> rows;
        if (c.link_drops(&rows) < 0)
            return failed(c);
        for (const KlxDropCount& d : rows)
            std::printf("%s %s %llu\n", link_drops_path_name(static_cast<LINK_DROP_PATH>(d.path)),
                        link_drops_reason_name(static_cast<LINK_DROP_REASON>(d.reason)),
                        static_cast<unsigned long long>(d.count));
        return 0;
    }
    if (cmd == "mstp-stations" && a.size() == 1) {
        std::vector<KlxStation> rows;
        if (c.mstp_stations(&rows) < 0)
            return failed(c);
        std::printf("%4s %10s %12s %8s %8s %10s %10s %8s %8s  %s\n", "mac", "frames", "octets", "hdr_crc",
                    "data_crc", "tokens_to", "tokens_fr", "pfm_repl", "timeouts", "last_heard");
        for (const KlxStation& s : rows) {
            char heard[BSP_TIMESTAMP_TEXT_SIZE] = "-";
            if (s.last_heard)
                bsp_TimestampToString(s.last_heard, heard);
            std::printf("%4u %10u %12u %8u %8u %10u %10u %8u %8u  %s\n", s.mac, s.rx_frames, s.rx_octets,
                        s.header_crc_errors, s.data_crc_errors, s.tokens_to, s.tokens_from, s.pfm_replies,
                        s.reply_timeouts, heard);
        }
        return 0;
    }
    if (cmd == "params-write" && a.size() == 2) {
        std::ifstream in(a[1], std::ios::binary);
        std::array<uint8_t, KLX_PARAMS_SIZE> rec{};
        if (!in.read(reinterpret_cast<char*>(rec.data()), rec.size())) {
            std::fprintf(stderr, "klxctl: %s does not hold a 256-byte record\n", a[1].c_str());
            return 1;
        }
        return c.write_params(rec) < 0 ? failed(c) : 0;
    }
    if (cmd == "watchdog" && a.size() == 2 && number(a[1].c_str(), 255, &x))
        return c.watchdog(static_cast<uint8_t>(x)) < 0 ? failed(c) : 0;
    if (cmd == "raw" && a.size() >= 2 && a.size() <= 4 && number(a[1].c_str(), 255, &x) &&
        (a.size() < 3 || number(a[2].c_str(), 0xFFFF, &y))) {
        uint64_t address = 0;
        if (a.size() == 4 && !number(a[3].c_str(), 0xFFFFFFFF, &address))
            return usage();
        KlxFrame reply;
        if (c.transact(klxctl_frame(static_cast<uint8_t>(x), static_cast<uint16_t>(y),
                                    static_cast<uint32_t>(address)),
                       &reply) < 0)
            return failed(c);
        std::printf("command=%d status=%d size=%d address=%u\n", reply.command(), reply.status(), reply.size(),
                    reply.address());
        return reply.status() == 0 ? 0 : 1;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv)
{
    static const option longs[] = {
        {"host", required_argument, nullptr, 'H'}, {"port", required_argument, nullptr, 'p'},
        {"timeout", required_argument, nullptr, 't'}, {"type", required_argument, nullptr, 'T'},
        {"yes", no_argument, nullptr, 'y'},         {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},     {nullptr, 0, nullptr, 0},
    };
    std::string host = "127.0.0.1";
    uint64_t port = 1000, timeout = 3000;
    opterr = 0;
    int opt = 0;
    // '+': options stop at the command, so that a negative value is not an option.
    while ((opt = getopt_long(argc, argv, "+:H:p:t:T:yhV", longs, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (opt) {
        case 'H': host = value; break;
        case 'p':
            if (!number(value.c_str(), 65535, &port) || port == 0)
                return usage_error("bad port '" + value + "'");
            break;
        case 't':
            if (!number(value.c_str(), 600000, &timeout))
                return usage_error("bad timeout '" + value + "'");
            break;
        case 'T':
            type_ = nullptr;
            for (const MemType& t : kTypes)
                if (value == t.name)
                    type_ = &t;
            if (type_ == nullptr)
                return usage_error("unknown type '" + value + "' (u8, u16, u32, s16, s32, real)");
            break;
        case 'y': yes_ = true; break;
        case 'h': std::fputs(kHelp, stdout); return 0;
        case 'V': std::printf("klxctl %s\n", KLX_VERSION); return 0;
        case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind >= argc)
        return usage_error("no command");
    const std::vector<std::string> args(argv + optind, argv + argc);
    static const char* const commands[] = {"identify",  "stop",      "run",         "restart",     "prog-read",
                                           "prog-write", "mem-read",  "mem-write",   "clock-get",   "clock-set",
                                           "params-read", "params-write", "watchdog", "raw", "capture",
                                           "mstp-stations", "drops"};
    if (std::none_of(std::begin(commands), std::end(commands), [&](const char* c) { return args[0] == c; }))
        return usage_error("unknown command '" + args[0] + "'");
    if (type_ != nullptr && args[0] != "mem-read" && args[0] != "mem-write")
        return usage_error("--type is for mem-read and mem-write, not '" + args[0] + "'");
    if (args[0] == "restart" && !yes_)
        return usage_error("restart clears the retained memory; add --yes to go ahead");
    KlxClient client;
    if (client.connect(host, static_cast<uint16_t>(port), static_cast<int>(timeout)) < 0) {
        std::fprintf(stderr, "klxctl: %s\n", client.error().c_str());
        return 2;
    }
    if (::isatty(STDERR_FILENO))
        client.progress = [&](size_t done, size_t total) {
            if (total > KLX_DATA_SIZE)   // a single frame needs no progress line
                show_progress(args[0].c_str(), done, total);
        };
    return run(client, args);
}
