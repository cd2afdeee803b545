// klxctl: client for the KLX 714 TCP command port. `klxctl --help` lists the
// commands (the manual page is made from it). Exit status: tools/exit_status.h.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exit_status.h"
#include "klxctl.h"

#include "net/link_drops.h"
#include "platform/bsp_time.h"
#include "settings/device_params.h"

#ifndef KLX_VERSION
// Printed by --version when the build does not define KLX_VERSION itself.
#define KLX_VERSION "unknown"
#endif

namespace {

using Args = std::vector<std::string>;

// Every command-line mistake ends here: the message and a pointer to --help go to standard error,
// and the caller returns EXIT_USAGE as the exit status.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "klxctl: %s\nTry 'klxctl --help'.\n", what.c_str());
    return EXIT_USAGE;
}

// A bad word of the command line, named, with what would do.
int bad(const std::string& what, const std::string& word, const std::string& hint = "")
{
    // The hint is added in parentheses only when given, e.g. bad("seconds", "300", "0..255")
    // prints "bad seconds '300' (0..255)".
    return usage_error("bad " + what + " '" + word + "'" + (hint.empty() ? "" : " (" + hint + ")"));
}

// A local file that cannot be used.
int local_failure(const std::string& what)
{
    // Used for local files only, so that a file problem exits with EXIT_LOCAL and not with a
    // controller status.
    std::fprintf(stderr, "klxctl: %s\n", what.c_str());
    return EXIT_LOCAL;
}

// Value types of typed memory access.
struct MemType {
    const char* name;
    unsigned size;
    bool is_signed;
    bool is_real;
};
// The names are what --type accepts; size is the bytes per value. mem-read uses the first row, u8,
// when no --type is given.
constexpr MemType kTypes[] = {
    {"u8", 1, false, false},  {"u16", 2, false, false}, {"u32", 4, false, false},
    {"s16", 2, true, false},  {"s32", 4, true, false},  {"real", 4, false, true},
};

// Filled in by main from the options before any command runs. The command functions read it
// through the global opt.
struct Options {
    std::string host = "127.0.0.1";
    uint64_t port = 1000;
    uint64_t timeout = 3000;
    const MemType* type = nullptr;   // --type; null: plain bytes
    bool yes = false;
};
Options opt;

// Rebuilds the value little-endian from size bytes, e.g. bytes 34 12 as u16 give 0x1234 = 4660.
// real reinterprets the 32 bits as a float. Signed types are cast by their width. u8 prints as two
// hex digits, the wider unsigned types in decimal.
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

// Appends size bytes, little-endian, to out and returns false without appending when the word is
// not a whole in-range value. strtoll with base 0 takes decimal, 0x hex and leading-0 octal.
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
        // The range comes from the width: s16 gives -32768..32767, u8 0..255, u32 0..4294967295,
        // which still fits in long long.
        const long long lo = t.is_signed ? -(1LL << (8 * t.size - 1)) : 0;
        const long long hi = t.is_signed ? (1LL << (8 * t.size - 1)) - 1 : (1LL << (8 * t.size)) - 1;
        // *end rejects trailing text such as "12x". errno catches strtoll's own overflow before
        // the range test runs.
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
    // With total 0 the percentage shows as 100 so nothing divides by zero. The line is ended only
    // once done reaches total; until then \r redraws it in place.
    std::fprintf(stderr, "\r%s: %zu/%zu bytes (%zu%%)%s", what, done, total, total ? done * 100 / total : 100,
                 done >= total ? "\n" : "");
    std::fflush(stderr);
}

// Base 0 accepts decimal and 0x hex. A leading '-' is refused because strtoull would otherwise
// wrap a negative number to a huge value that might pass the max test.
bool number(const std::string& text, uint64_t max, uint64_t* value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || *end || errno || v > max)
        return false;
    *value = v;
    return true;
}

bool hex_bytes(const std::string& text, std::vector<uint8_t>* out)
{
    // Each byte is two digits, so an odd length or an empty word is refused, e.g. "0a0b0c" gives
    // 0a 0b 0c and "abc" fails.
    if (text.empty() || text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v = 0;
        const std::string pair = "0x" + text.substr(i, 2);
        // The isxdigit tests are needed because number() alone would accept forms such as "0x+1"
        // or "0x 1" that strtoull parses.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !number(pair, 255, &v))
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Like hexdump: each line starts with the address of its first value.
void print_values(uint32_t address, const std::vector<uint8_t>& bytes, const MemType& t)
{
    // A line always holds 16 bytes: 16 u8 values, 8 u16 values, or 4 u32/s16... values. Trailing
    // bytes that do not fill a whole value are not printed.
    const size_t per_line = 16 / t.size;
    for (size_t i = 0, n = bytes.size() / t.size; i < n; ++i) {
        // E.g. u16 from 0x100 with 10 values: "00000100" with 8 values, then "00000110" with 2,
        // since the line address advances by i * size.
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
    // The stream's state after the write reports both an open failure and a short write; callers
    // then print errno.
    return static_cast<bool>(out);
}

// --- The connection ----------------------------------------------------------------------

KlxClient client;

// Connects once the command line has been checked: 0, or the exit status.
int connect()
{
    // The port and timeout casts cannot lose bits because main checked them against 65535 and
    // 600000.
    if (client.connect(opt.host, static_cast<uint16_t>(opt.port), static_cast<int>(opt.timeout)) < 0) {
        std::fprintf(stderr, "klxctl: %s\n", client.error().c_str());
        return EXIT_NO_ANSWER;
    }
    return EXIT_DONE;
}

// A request that failed: refused by the controller, or no answer.
int failed()
{
    std::fprintf(stderr, "klxctl: %s\n", client.error().c_str());
    // The exit status tells apart a refusal by the controller from a lost connection or a missing
    // answer.
    return client.refused() ? EXIT_REFUSED : EXIT_NO_ANSWER;
}

// The confirmation of a command that has no output of its own.
int done(const std::string& what)
{
    std::printf("%s\n", what.c_str());
    return EXIT_DONE;
}

std::string hex_address(uint64_t address)
{
    char text[16];
    // Callers pass 32-bit addresses, so the text is always "0x" plus eight digits.
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(address));
    return text;
}

// --- Commands ----------------------------------------------------------------------------

int cmd_identify(const Args&)
{
    std::array<uint8_t, 6> id{};
    uint8_t state = 0;
    if (int rc = connect())
        return rc;
    if (client.identify(&id, &state) < 0)
        return failed();
    // The six identity bytes print in decimal, comma-separated, in the form shown by the identify
    // help text.
    std::printf("%d,%d,%d,%d,%d,%d\n", id[0], id[1], id[2], id[3], id[4], id[5]);
    static const char* const kStates[] = {"none", "running", "stopped", "load failed"};
    // A state byte past the four known values prints as "unknown" rather than reading past the
    // table.
    std::printf("program: %s\n", state < std::size(kStates) ? kStates[state] : "unknown");
    return EXIT_DONE;
}

int cmd_program_control(const Args& a)
{
    // "restart --yes" as the help shows it, or --yes before the command.
    if (a.size() == 2 && a[1] != "--yes" && a[1] != "-y")
        return usage_error(a[0] + " takes --yes at most, not '" + a[1] + "'");
    // Either the global -y/--yes or the word after the command confirms, because a.size() == 2 has
    // already been checked to be --yes.
    if (a[0] == "restart" && !opt.yes && a.size() != 2)
        return usage_error("restart clears the retained memory; add --yes to go ahead");
    // Any name other than stop or run is taken as restart; the command table routes only these
    // three names here.
    const KlxProgControl sub = a[0] == "stop" ? KLX_STOP : a[0] == "run" ? KLX_RUN : KLX_RESTART;
    if (int rc = connect())
        return rc;
    if (client.program_control(sub) < 0)
        return failed();
    return done(sub == KLX_STOP ? "program stopped" : sub == KLX_RUN ? "program running" : "program restarted");
}

int cmd_prog_read(const Args& a)
{
    uint64_t address = 0, size = 0;
    if (!number(a[1], 0xFFFFFFFF, &address))
        return bad("address", a[1]);
    if (!number(a[2], 0xFFFFFFFF, &size))
        return bad("size", a[2]);
    if (int rc = connect())
        return rc;
    std::vector<uint8_t> bytes;
    if (client.read_program(static_cast<uint32_t>(address), static_cast<uint32_t>(size), &bytes) < 0)
        return failed();
    // The whole range is read before the file is opened, so a failed read never leaves a truncated
    // output file.
    if (!write_file(a[3], bytes.data(), bytes.size()))
        return local_failure("cannot write " + a[3] + ": " + std::strerror(errno));
    return done(std::to_string(bytes.size()) + " bytes of program memory from " + hex_address(address) +
                " written to " + a[3]);
}

int cmd_prog_write(const Args& a)
{
    uint64_t address = 0;
    // The address is optional and stays 0 when only the file is given.
    if (a.size() == 3 && !number(a[2], 0xFFFFFFFF, &address))
        return bad("address", a[2]);
    std::string error;
    const std::vector<uint8_t> bytes = klxctl_load_program_file(a[1], &error);
    // An empty result with no error text means the file was read but held no bytes.
    if (bytes.empty())
        return local_failure(error.empty() ? a[1] + " is empty" : error);
    if (int rc = connect())
        return rc;
    if (client.write_program(static_cast<uint32_t>(address), bytes) < 0)
        return failed();
    return done(std::to_string(bytes.size()) + " bytes written to program memory at " + hex_address(address));
}

int cmd_mem_read(const Args& a)
{
    const MemType& type = opt.type != nullptr ? *opt.type : kTypes[0];
    uint64_t address = 0, count = 0;
    if (!number(a[1], 0xFFFFFFFF, &address))
        return bad("address", a[1]);
    // The count is capped at 0xFFFFFFFF / size so that count * size below still fits in the 32-bit
    // byte size.
    if (!number(a[2], 0xFFFFFFFF / type.size, &count))
        return bad("count", a[2]);
    if (int rc = connect())
        return rc;
    std::vector<uint8_t> bytes;
    if (client.read_memory(static_cast<uint32_t>(address), static_cast<uint32_t>(count * type.size), &bytes) < 0)
        return failed();
    print_values(static_cast<uint32_t>(address), bytes, type);
    return EXIT_DONE;
}

int cmd_mem_write(const Args& a)
{
    uint64_t address = 0;
    std::vector<uint8_t> data;
    if (!number(a[1], 0xFFFFFFFF, &address))
        return bad("address", a[1]);
    if (opt.type == nullptr) {
        // min 2 means at least three words. Anything other than three therefore has an a[3], which
        // is named as the first extra word.
        if (a.size() != 3)
            return usage_error("mem-write takes <address> <hexbytes> (or --type T <address> <value>...), not '" +
                               a[3] + "'");
        if (!hex_bytes(a[2], &data))
            return bad("hex bytes", a[2]);
    } else {
        // Each value word is encoded in turn and appended, so "--type u16 mem-write 0x10 1 2"
        // sends 01 00 02 00.
        for (size_t i = 2; i < a.size(); ++i)
            if (!value_bytes(*opt.type, a[i], &data))
                return bad(std::string(opt.type->name) + " value", a[i]);
    }
    if (int rc = connect())
        return rc;
    if (client.write_memory(static_cast<uint32_t>(address), data) < 0)
        return failed();
    return done(std::to_string(data.size()) + " bytes written at " + hex_address(address));
}

int cmd_clock_get(const Args&)
{
    if (int rc = connect())
        return rc;
    std::tm t{};
    if (client.get_clock(&t) < 0)
        return failed();
    std::printf("%04d-%02d-%02d %02d:%02d:%02d %d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec, t.tm_wday == 0 ? 7 : t.tm_wday);
    return EXIT_DONE;
}

int cmd_clock_set(const Args& a)
{
    std::tm t{};
    char tail = 0;
    // The %c only matches when something follows the date. Any trailing character makes sscanf
    // return 4, so the date is refused.
    if (std::sscanf(a[1].c_str(), "%d-%d-%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &tail) != 3 || t.tm_year < 2000 ||
        t.tm_year > 2255 || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31)
        return bad("date", a[1], "YYYY-MM-DD, 2000..2255");
    if (std::sscanf(a[2].c_str(), "%d:%d:%d%c", &t.tm_hour, &t.tm_min, &t.tm_sec, &tail) != 3 || t.tm_hour < 0 ||
        t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59)
        return bad("time", a[2], "HH:MM:SS");
    // Converted to std::tm's origins: years since 1900 and months from 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // Weekday of the date; noon keeps daylight saving out of it. A day the
    // month does not have (2026-02-30) comes back as another date: refused.
    std::tm probe = t;
    probe.tm_hour = 12;
    probe.tm_isdst = -1;
    // timegm normalises out-of-range fields. For example, 2026-02-30 becomes March 2, so a changed
    // day or month shows the date does not exist.
    timegm(&probe);
    if (probe.tm_mday != t.tm_mday || probe.tm_mon != t.tm_mon)
        return bad("date", a[1], "no such day");
    // Only the weekday is taken from the probe. The hour and other fields of t stay as the user
    // typed them.
    t.tm_wday = probe.tm_wday;
    if (int rc = connect())
        return rc;
    if (client.set_clock(t) < 0)
        return failed();
    return done("clock set to " + a[1] + " " + a[2]);
}

int cmd_params_read(const Args& a)
{
    if (int rc = connect())
        return rc;
    std::array<uint8_t, KLX_PARAMS_SIZE> rec{};
    if (client.read_params(&rec) < 0)
        return failed();
    // With a file name, the record is saved unchanged, ready for params-write.
    if (a.size() == 2) {
        if (!write_file(a[1], rec.data(), rec.size()))
            return local_failure("cannot write " + a[1] + ": " + std::strerror(errno));
        return done("parameter record (256 bytes) written to " + a[1]);
    }
    _GEN_DEFS d{};
    dGenDefsDecode(rec.data(), &d);
    // %.32s bounds the name print to 32 characters even when the field has no terminating zero.
    std::printf("valid=0x%04X instance=%llu name=\"%.32s\" mac=%u baud=%llu max_master=%u "
                "max_info_frames=%u mstp_net=%u ip_net=%u port=%u\n",
                d.norflash_valid_code, static_cast<unsigned long long>(d.instance_number), d.dev_object_name,
                d.bacnet_mac, static_cast<unsigned long long>(d.baudrate), d.max_masters, d.max_info_frames,
                d.mstp_net, d.ip_net, d.bacnet_port);
    return EXIT_DONE;
}

int cmd_params_write(const Args& a)
{
    std::ifstream in(a[1], std::ios::binary);
    if (!in)
        return local_failure("cannot read " + a[1] + ": " + std::strerror(errno));
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the exact record length is accepted, and the bytes are sent as they are, with no check
    // of their contents.
    if (file.size() != KLX_PARAMS_SIZE)
        return local_failure(a[1] + " holds " + std::to_string(file.size()) + " bytes; a parameter record is " +
                             std::to_string(KLX_PARAMS_SIZE) + " bytes (params-read FILE writes one)");
    std::array<uint8_t, KLX_PARAMS_SIZE> rec{};
    std::copy(file.begin(), file.end(), rec.begin());
    if (int rc = connect())
        return rc;
    if (client.write_params(rec) < 0)
        return failed();
    return done("parameter record written");
}

int cmd_watchdog(const Args& a)
{
    uint64_t seconds = 0;
    // The controller takes the seconds as one byte, hence the 0..255 limit.
    if (!number(a[1], 255, &seconds))
        return bad("seconds", a[1], "0..255");
    if (int rc = connect())
        return rc;
    if (client.watchdog(static_cast<uint8_t>(seconds)) < 0)
        return failed();
    return done("watchdog armed: the controller stops unless fed again within " + std::to_string(seconds) + " s");
}

int cmd_capture(const Args& a)
{
    // With no word the command only reads the status. start and stop also report the counters
    // after the change.
    const std::string sub = a.size() == 2 ? a[1] : "status";
    if (sub != "status" && sub != "start" && sub != "stop")
        return usage_error("capture takes start or stop, not '" + sub + "'");
    if (int rc = connect())
        return rc;
    KlxMstpLineStatus st;
    const KlxMstpLine code = sub == "start" ? KLX_CAPTURE_START : sub == "stop" ? KLX_CAPTURE_STOP : KLX_LINE_STATUS;
    if (client.mstp_line(code, &st) < 0)
        return failed();
    std::printf("capture=%s records=%llu dropped=%llu rotations=%llu noise_octets=%llu duplicate_mac_frames=%llu\n",
                st.capture_active ? "on" : "off", static_cast<unsigned long long>(st.records),
                static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.rotations),
                static_cast<unsigned long long>(st.noise_octets),
                static_cast<unsigned long long>(st.duplicate_mac_frames));
    return EXIT_DONE;
}

int cmd_drops(const Args&)
{
    if (int rc = connect())
        return rc;
    std::vector<KlxDropCount> rows;
    if (client.link_drops(&rows) < 0)
        return failed();
    for (const KlxDropCount& d : rows)
        std::printf("%s %s %llu\n", link_drops_path_name(static_cast<LINK_DROP_PATH>(d.path)),
                    link_drops_reason_name(static_cast<LINK_DROP_REASON>(d.reason)),
                    static_cast<unsigned long long>(d.count));
    return EXIT_DONE;
}

int cmd_mstp_stations(const Args&)
{
    if (int rc = connect())
        return rc;
    std::vector<KlxStation> rows;
    if (client.mstp_stations(&rows) < 0)
        return failed();
    std::printf("%4s %10s %12s %8s %8s %10s %10s %8s %8s  %s\n", "mac", "frames", "octets", "hdr_crc", "data_crc",
                "tokens_to", "tokens_fr", "pfm_repl", "timeouts", "last_heard");
    for (const KlxStation& s : rows) {
        // A last_heard of 0 prints as "-"; any other value is formatted as a firmware timestamp.
        char heard[BSP_TIMESTAMP_TEXT_SIZE] = "-";
        if (s.last_heard)
            bsp_TimestampToString(s.last_heard, heard);
        std::printf("%4u %10u %12u %8u %8u %10u %10u %8u %8u  %s\n", s.mac, s.rx_frames, s.rx_octets,
                    s.header_crc_errors, s.data_crc_errors, s.tokens_to, s.tokens_from, s.pfm_replies,
                    s.reply_timeouts, heard);
    }
    return EXIT_DONE;
}

int cmd_raw(const Args& a)
{
    uint64_t code = 0, size = 0, address = 0;
    if (!number(a[1], 255, &code))
        return bad("command code", a[1], "0..255");
    // size and address are optional, in that order, and default to 0. The request carries no data
    // bytes.
    if (a.size() > 2 && !number(a[2], 0xFFFF, &size))
        return bad("size", a[2], "0..65535");
    if (a.size() > 3 && !number(a[3], 0xFFFFFFFF, &address))
        return bad("address", a[3]);
    if (int rc = connect())
        return rc;
    KlxFrame reply;
    if (client.transact(klxctl_frame(static_cast<uint8_t>(code), static_cast<uint16_t>(size),
                                     static_cast<uint32_t>(address)),
                        &reply) < 0)
        return failed();
    std::printf("command=%d status=%d size=%d address=%u\n", reply.command(), reply.status(), reply.size(),
                reply.address());
    // The exit status follows the reply's status nibble, so any nonzero status gives EXIT_REFUSED.
    return reply.status() == 0 ? EXIT_DONE : EXIT_REFUSED;
}

// One row per command: its words (for --help and the usage message), how
// many it takes, what it does.
struct Command {
    const char* name;
    const char* words;
    // main rejects a command line whose word count after the name falls outside min..max, before
    // the command function runs. So a command function can index its arguments up to min without
    // checking.
    std::size_t min, max;   // words after the command name
    const char* help;
    int (*run)(const Args&);
};

// Looked up by exact name in main, and printed in this order by print_help.
constexpr Command kCommands[] = {
    {"identify", "", 0, 0,
     "board identity and running flag: 193,160,1,1,0,1 (last 0: stopped), then the program state "
     "(program: running, stopped, none or load failed)",
     cmd_identify},
    {"stop", "", 0, 0, "stop the program", cmd_program_control},
    {"run", "", 0, 0, "resume the program", cmd_program_control},
    {"restart", "--yes", 0, 1, "restart the program; clears retained memory, so it needs --yes",
     cmd_program_control},
    {"prog-read", "<address> <size> <file>", 3, 3, "program memory to a raw file", cmd_prog_read},
    {"prog-write", "<file> [address]", 1, 2,
     "raw file, or qilasm's program image text (first byte '*'), into program memory (saved to flash.bin)",
     cmd_prog_write},
    {"mem-read", "<address> <count>", 2, 2,
     "count values of --type, one line per 16 bytes starting with the address of its first value",
     cmd_mem_read},
    {"mem-write", "<address> <hexbytes>", 2, 1000,
     "write bytes, e.g. mem-write 0x10000000 0a0b0c; with --type T: <address> <value>..., e.g. --type real "
     "mem-write 2000 21.5",
     cmd_mem_write},
    {"clock-get", "", 0, 0, "YYYY-MM-DD HH:MM:SS weekday (1 Monday .. 7 Sunday)", cmd_clock_get},
    {"clock-set", "<YYYY-MM-DD> <HH:MM:SS>", 2, 2, "set the controller's clock", cmd_clock_set},
    {"params-read", "[file]", 0, 1, "device parameter record: a summary, or the 256 bytes to a file",
     cmd_params_read},
    {"params-write", "<file>", 1, 1, "write a 256-byte parameter record (validity code 0xC1A0)", cmd_params_write},
    {"watchdog", "<seconds>", 1, 1, "arm or feed the software watchdog (0..255 s)", cmd_watchdog},
    {"capture", "[start|stop]", 0, 1, "MS/TP line capture and line counters", cmd_capture},
    {"mstp-stations", "", 0, 0, "per-station MS/TP statistics as a table", cmd_mstp_stations},
    {"drops", "", 0, 0, "dropped input: path, reason, count per line", cmd_drops},
    {"raw", "<command> [size [address]]", 1, 3, "any command code; prints the reply header", cmd_raw},
};

void print_help()
{
    std::fputs("Usage: klxctl [options] <command> ...\n"
               "\n"
               "Client for the KLX 714 TCP command port: program control, program and data\n"
               "memory, clock, parameter record, watchdog and MS/TP line statistics. Options\n"
               "come before the command.\n"
               "\n"
               "Options:\n"
               "  -H, --host HOST     controller, name or address (127.0.0.1)\n"
               "  -p, --port N        its command port (1000)\n"
               "  -t, --timeout MS    wait for the connection and each answer, 1..600000 ms\n"
               "                      (3000)\n"
               "  -T, --type TYPE     mem-read/mem-write values: u8 (default), u16, u32,\n"
               "                      s16, s32, real\n"
               "  -y, --yes           confirm restart (it clears retained memory)\n"
               "  -h, --help          this text (no controller needed)\n"
               "  -V, --version       the version\n"
               "\n"
               "Commands:\n",
               stdout);
    // Each command's text wrapped at 80 columns beside its words.
    constexpr std::size_t kIndent = 36, kWidth = 79;
    for (const Command& c : kCommands) {
        std::string line = "  " + std::string(c.name) + (*c.words ? " " : "") + c.words;
        // A command whose name and words reach column 36 gets its help text on the next line,
        // indented to column 36.
        line += line.size() < kIndent ? std::string(kIndent - line.size(), ' ') : "\n" + std::string(kIndent, ' ');
        std::size_t column = kIndent;
        std::string help = c.help;
        for (std::size_t at = 0; at < help.size();) {
            // When no space is left, find returns npos and min clamps it to the end, so the last
            // word is taken whole.
            const std::size_t end = std::min(help.find(' ', at), help.size());
            const std::string word = help.substr(at, end - at);
            // A line is broken before any word that would pass column 79, except its first word,
            // which is always placed so that a long word cannot loop.
            if (column > kIndent && column + 1 + word.size() > kWidth) {
                line += "\n" + std::string(kIndent, ' ');
                column = kIndent;
            } else if (column > kIndent) {
                line += ' ';
                ++column;
            }
            line += word;
            column += word.size();
            // Skips the space after the word; past the end, the loop condition stops it.
            at = end + 1;
        }
        std::puts(line.c_str());
    }
    std::fputs("\n"
               "Numbers may be decimal or 0x hex; memory values are little-endian. Data\n"
               "memory: RAM from 0, retained memory from 0x10000000. Commands without output\n"
               "of their own print a one-line confirmation; failures go to standard error.\n"
               "\n",
               stdout);
    std::fputs(kExitStatusHelp, stdout);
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
    // Error messages come from the usage_error calls below instead of getopt's own.
    opterr = 0;
    int o = 0;
    // '+': options stop at the command, so that a negative value is not an option.
    while ((o = getopt_long(argc, argv, "+:H:p:t:T:yhV", longs, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (o) {
        case 'H': opt.host = value; break;
        case 'p':
            // Port 0 is refused along with anything above 65535.
            if (!number(value, 65535, &opt.port) || opt.port == 0)
                return bad("port", value);
            break;
        case 't':
            // A wait of 0 ms would make the outcome a race with the controller.
            if (!number(value, 600000, &opt.timeout) || opt.timeout == 0)
                return bad("timeout", value, "1..600000 ms");
            break;
        case 'T':
            // Reset first so that an unknown name after a valid --type is still reported.
            opt.type = nullptr;
            for (const MemType& t : kTypes)
                if (value == t.name)
                    opt.type = &t;
            if (opt.type == nullptr)
                return usage_error("unknown type '" + value + "' (u8, u16, u32, s16, s32, real)");
            break;
        case 'y': opt.yes = true; break;
        case 'h': print_help(); return EXIT_DONE;
        case 'V': std::printf("klxctl %s\n", KLX_VERSION); return EXIT_DONE;
        // After a missing value, optind has moved past the option, so argv[optind - 1] is the
        // option itself.
        case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind >= argc)
        return usage_error("no command");
    // args[0] is the command name, and the rest are its words.
    const Args args(argv + optind, argv + argc);
    const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return args[0] == c.name; });
    if (command == std::end(kCommands))
        return usage_error("unknown command '" + args[0] + "'");
    // When there are too many words, args[max + 1] is the first word beyond what the command
    // takes, and it is quoted in the message.
    if (args.size() - 1 < command->min || args.size() - 1 > command->max)
        return usage_error(args[0] + (*command->words ? " takes " + std::string(command->words) : " takes no arguments") +
                           (args.size() - 1 > command->max ? ", not '" + args[command->max + 1] + "'" : ""));
    // --type changes only how mem-read and mem-write treat values, so with any other command it is
    // a usage error.
    if (opt.type != nullptr && args[0] != "mem-read" && args[0] != "mem-write")
        return usage_error("--type is for mem-read and mem-write, not '" + args[0] + "'");
    // Progress lines are drawn only when standard error is a terminal, so redirected output stays
    // free of \r lines.
    if (::isatty(STDERR_FILENO))
        client.progress = [&](size_t done, size_t total) {
            // 1024 bytes or fewer travel in one frame, so the progress line appears only for
            // ranges larger than that.
            if (total > KLX_DATA_SIZE)   // a single frame needs no progress line
                show_progress(args[0].c_str(), done, total);
        };
    // The progress lambda holds args by reference, which stays valid because args lives until main
    // returns after the command.
    return command->run(args);
}
