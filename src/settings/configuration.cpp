#include "settings/configuration.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/module_state.h"
#include "platform/netfunc.h"
#include "settings/device_params.h"
#include "settings/file_replace.h"

using json = nlohmann::ordered_json;

namespace {

// Without the link layer's table the peers stay as the file gives them.
int no_table() { return 1; }

struct ConfState {
    BOARD_CONFIGURATION conf{};
    // Process period as last read from the file (1000 when it was never read).
    uint64_t il_interval = 1000;
    // The file's settings as save_configuration writes them, taken when the file
    // was last read completely or written: a save that would write the same
    // settings leaves the file alone (the operator's layout and comments stay, and
    // a flash card is not worn by every start). Empty when unknown.
    std::string stored_text;
    // The file as read, before it is taken: one that cannot be used must not
    // wipe the settings in use (kept here, not on the stack: the record is large).
    BOARD_CONFIGURATION read{};
    // Hooks to the link layer's broadcast distribution table.
    std::atomic<conf_bdt_function> bdt_load{no_table};
    std::atomic<conf_bdt_function> bdt_store{no_table};
};
// The record and the file are shared by every thread (the links save from
// their own threads, and read settings while the main thread reloads them):
// writers hold this lock, other threads read through copies taken under it.
OwnedRecursiveMutex g_file_mx;
ConfState cs;
KLX_MODULE_STATE(cs, "settings/configuration", [] {
    std::lock_guard lk(g_file_mx);
    cs.conf = BOARD_CONFIGURATION{};
    cs.il_interval = 1000;
    cs.stored_text.clear();
    cs.read = BOARD_CONFIGURATION{};
    cs.bdt_load.store(no_table);
    cs.bdt_store.store(no_table);
});

constexpr const char* kDefaultLogPath = "./log";

constexpr const char* kDefaultUart = "/dev/ttyUSB0";

// Copies text into a fixed field, cut so that it fits with its terminator and
// never in the middle of a UTF-8 sequence (the file must stay valid JSON text).
template <size_t N>
void set_field(char (&field)[N], std::string_view text)
{
    size_t n = std::min(text.size(), N - 1);
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memset(field, 0, N);
    if (n > 0)
        std::memcpy(field, text.data(), n);
}

template <size_t N>
std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Truncation toward zero to 64 bits; the caller keeps the low bits of its field.
int64_t to_int64(const json& v)
{
    if (v.is_number_integer())
        return v.get<int64_t>();
    double d = v.get<double>();
    if (std::isnan(d))
        return 0;
    if (d >= 9.2233720368547758e18)
        return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

const json* member(const json* obj, const char* key)
{
    if (!obj || !obj->is_object())
        return nullptr;
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
}

const json* object_member(const json* obj, const char* key)
{
    const json* m = member(obj, key);
    return (m && m->is_object()) ? m : nullptr;
}

// What each number key accepts. Cut to its field, a value outside once became
// something else (a period of -5 ms read as 2^64 - 5 and stopped the process
// steps), so it takes the key's fallback instead, with a warning naming it.
struct NumberRange {
    const char* key;
    int64_t low, high;
};
constexpr NumberRange kNumberRanges[] = {
    {"il_interval", 10, 60000},
    {"bacstats_interval", 0, 86400000},
    {"IPPort", 1, 65535},
    {"device_instance", 0, 65535},
    {"mstp_net", 1, 65534},
    {"mstp_uart_baud", 300, 4000000},
    {"mstp_bac_mac", 0, 127},
    {"mstp_max_info_frames", 1, 255},
    {"mstp_max_masters", 0, 127},
    {"mstp_led_activity", 0, 65535},
    {"mstp_led_polarity", 0, 1},
    {"mstp_turnaround_spin_us", 0, 1000},
    {"ip_net", 1, 65534},
    {"bacnet_port", 1, 65535},
    {"nat_forward_enable", 0, 1},
    {"nat_forward_port", 1, 65535},
    {"link_timeout", 0, 86400},
    {"port", 1, 65535},   // of a bbmd peer
};

const NumberRange* number_range(std::string_view key)
{
    for (const NumberRange& r : kNumberRanges) {
        if (key == r.key)
            return &r;
    }
    return nullptr;
}

// A number key: its value, or the fallback with its warning (missing, of the
// wrong type or out of range).
template <typename T>
T number_or(const json* obj, const char* key, T fallback, const char* warning)
{
    const json* m = member(obj, key);
    if (m && m->is_number()) {
        const int64_t value = to_int64(*m);
        const NumberRange* range = number_range(key);
        static_assert(sizeof(T) <= sizeof(int64_t));
        if (!range || (value >= range->low && value <= range->high))
            return static_cast<T>(value);
        conf_warn("%s %s is out of range (%lld to %lld), default %llu used", key, m->dump().c_str(),
                  static_cast<long long>(range->low), static_cast<long long>(range->high),
                  static_cast<unsigned long long>(fallback));
        return fallback;
    }
    if (warning)
        std::puts(warning);
    else if (m)
        conf_warn("%s %s is not a number, default %llu used", key, m->dump().c_str(),
                  static_cast<unsigned long long>(fallback));
    return fallback;
}

const std::string* string_member(const json* obj, const char* key)
{
    const json* m = member(obj, key);
    return (m && m->is_string()) ? m->get_ptr<const std::string*>() : nullptr;
}

// A boolean the file may omit: only an explicit false is false.
bool flag_member(const json* obj, const char* key)
{
    const json* m = member(obj, key);
    return !(m && m->is_boolean() && !m->get<bool>());
}

void read_bbmd(const json* bip, BOARD_CONFIGURATION* conf)
{
    const json* arr = member(bip, "bbmd");
    size_t count = (arr && arr->is_array()) ? arr->size() : 0;
    for (size_t i = 0; i < CONF_BBMD_ENTRIES; ++i) {
        BBMD_CONFIGURATION& slot = conf->bbmd[i];
        if (i >= count) {
            slot.valid = false;
            continue;
        }
        const json* el = &(*arr)[i];
        const std::string* addr = string_member(el, "ip_addr");
        const std::string* mask = string_member(el, "ip_mask");
        set_field(slot.ip_addr, addr ? std::string_view(*addr) : std::string_view());
        set_field(slot.ip_mask, mask ? std::string_view(*mask) : std::string_view());
        slot.ip_port = number_or<uint16_t>(el, "port", 0, nullptr);
        slot.valid = flag_member(el, "valid");
        slot.keep_present = flag_member(el, "default");
        // Without both texts the slot names no peer.
        if (!addr || !mask)
            slot.valid = false;
    }
}

// "mstp_capture": {"file": "mstp.pcap", "max_kb": 1024}; missing = no capture.
void read_capture_conf(const json* il, BOARD_CONFIGURATION* conf)
{
    set_field(conf->mstp_capture_file, "");
    conf->mstp_capture_max_kb = CONF_MSTP_CAPTURE_MAX_KB;
    const json* m = member(il, "mstp_capture");
    if (!m)
        return;
    const json* file = member(m, "file");
    const json* kb = member(m, "max_kb");
    const bool file_ok = m->is_object() && (!file || (file->is_string() && !file->get<std::string>().empty()));
    const bool kb_ok = !kb || (kb->is_number() && to_int64(*kb) >= 0 && to_int64(*kb) <= UINT32_MAX / 1024);
    if (!file_ok || !kb_ok) {
        std::puts("WARNING: mstp_capture must be {\"file\": name, \"max_kb\": size}, capture stays off");
        return;
    }
    set_field(conf->mstp_capture_file, file ? file->get<std::string>() : std::string(CONF_MSTP_CAPTURE_FILE));
    if (kb)
        conf->mstp_capture_max_kb = static_cast<uint32_t>(to_int64(*kb));
}

// Log rotation (size of log.txt, files kept in all) and the limit of repeated
// lines. Missing keys take the defaults; a wrong value takes them with a warning.
struct LogNumber {
    const char* key;
    uint32_t BOARD_CONFIGURATION::*field;
    uint32_t fallback, low, high;
};
constexpr LogNumber kLogNumbers[] = {
    {"log_max_kb", &BOARD_CONFIGURATION::log_max_kb, LOG_DEFAULT_MAX_KB, 0, UINT32_MAX / 1024},
    {"log_files", &BOARD_CONFIGURATION::log_files, LOG_DEFAULT_FILES, 1, LOG_MAX_FILES},
    {"log_repeat_limit", &BOARD_CONFIGURATION::log_repeat_limit, LOG_REPEAT_LIMIT, 0, 1'000'000},
    {"log_repeat_window_s", &BOARD_CONFIGURATION::log_repeat_window_s, LOG_REPEAT_WINDOW_MS / 1000, 1, 24 * 3600},
};

void default_log_limits(BOARD_CONFIGURATION* conf)
{
    for (const LogNumber& n : kLogNumbers)
        conf->*n.field = n.fallback;
}

void read_log_conf(const json* il, BOARD_CONFIGURATION* conf)
{
    for (const LogNumber& n : kLogNumbers) {
        conf->*n.field = n.fallback;
        const json* v = member(il, n.key);
        if (v && v->is_number_integer() && to_int64(*v) >= n.low && to_int64(*v) <= n.high)
            conf->*n.field = static_cast<uint32_t>(to_int64(*v));
        else if (v)
            std::printf("WARNING: %s must be a whole number from %u to %u, default %u is used\n", n.key, n.low,
                        n.high, n.fallback);
    }
}

// Written only when changed, so that a save leaves a file without them as it
// was; a value the reader would refuse is not written either.
void write_log_conf(const BOARD_CONFIGURATION* conf, json& il)
{
    for (const LogNumber& n : kLogNumbers) {
        const uint32_t v = conf->*n.field;
        if (v != n.fallback && v >= n.low && v <= n.high)
            il[n.key] = v;
    }
}

// Each web key is named once here: defaults, reader and writer use these tables.
struct WebText {
    const char* key;
    char (WEB_CONFIGURATION::*field)[CONF_WEB_TEXT_SIZE];
    const char* fallback;
};
constexpr WebText kWebTexts[] = {
    {"bind", &WEB_CONFIGURATION::bind, "127.0.0.1"},
    {"cert", &WEB_CONFIGURATION::cert, "web/cert.pem"},
    {"key", &WEB_CONFIGURATION::key, "web/key.pem"},
    {"users", &WEB_CONFIGURATION::users, "users.json"},
    {"www", &WEB_CONFIGURATION::www, ""},
};
struct WebNumber {
    const char* key;
    uint32_t fallback, low, high;
};
constexpr WebNumber kWebNumbers[] = {
    {"port", 8443, 1, 65535},
    {"session_timeout", 900, 1, 7 * 24 * 3600},
    {"login_attempts", 5, 1, 1000},
    {"lockout_seconds", 300, 0, 24 * 3600},
    {"audit_max_kb", 1024, 0, UINT32_MAX / 1024},
};
uint32_t WEB_CONFIGURATION::* const kWebNumberFields[] = {
    nullptr, &WEB_CONFIGURATION::session_timeout, &WEB_CONFIGURATION::login_attempts,
    &WEB_CONFIGURATION::lockout_seconds, &WEB_CONFIGURATION::audit_max_kb,
};
static_assert(std::size(kWebNumbers) == std::size(kWebNumberFields));

void set_web_number(WEB_CONFIGURATION& w, size_t i, uint32_t v)
{
    if (kWebNumberFields[i])
        w.*kWebNumberFields[i] = v;
    else
        w.port = static_cast<uint16_t>(v);
}

uint32_t web_number(const WEB_CONFIGURATION& w, size_t i)
{
    return kWebNumberFields[i] ? w.*kWebNumberFields[i] : w.port;
}

void default_web(WEB_CONFIGURATION& w)
{
    w = WEB_CONFIGURATION{};
    for (const WebText& t : kWebTexts)
        set_field(w.*t.field, t.fallback);
    for (size_t i = 0; i < std::size(kWebNumbers); ++i)
        set_web_number(w, i, kWebNumbers[i].fallback);
}

// "web": {...}; missing = no server. A key of the wrong type or out of range
// takes its default with a warning.
void read_web_conf(const json* il, BOARD_CONFIGURATION* conf)
{
    WEB_CONFIGURATION& w = conf->web;
    default_web(w);
    const json* m = member(il, "web");
    if (!m)
        return;
    if (!m->is_object()) {
        std::puts("WARNING: web must be an object of settings, the web server stays off");
        return;
    }
    w.enabled = true;
    for (const WebText& t : kWebTexts) {
        const json* v = member(m, t.key);
        if (v && v->is_string() && v->get_ref<const std::string&>().size() < CONF_WEB_TEXT_SIZE)
            set_field(w.*t.field, v->get_ref<const std::string&>());
        else if (v)
            std::printf("WARNING: Data type for web.%s seems wrong, please check\n", t.key);
    }
    for (size_t i = 0; i < std::size(kWebNumbers); ++i) {
        const WebNumber& n = kWebNumbers[i];
        const json* v = member(m, n.key);
        if (!v)
            continue;
        if (v->is_number() && to_int64(*v) >= n.low && to_int64(*v) <= n.high)
            set_web_number(w, i, static_cast<uint32_t>(to_int64(*v)));
        else
            std::printf("WARNING: Data type for web.%s seems wrong, please check\n", n.key);
    }
}

json web_to_json(const WEB_CONFIGURATION& w)
{
    json out = json::object();
    for (const WebText& t : kWebTexts)
        out[t.key] = field_text(w.*t.field);
    for (size_t i = 0; i < std::size(kWebNumbers); ++i)
        out[kWebNumbers[i].key] = web_number(w, i);
    return out;
}

// Optional keys: a file without them keeps the port open on every address
// with the default time-outs.
void read_command_port_access(const json* bsp, BOARD_CONFIGURATION* conf)
{
    const std::string* bind = string_member(bsp, "IPBind");
    set_field(conf->bsp_conf.IPBind, bind ? std::string_view(*bind) : std::string_view());
    const json* idle = member(bsp, "IPIdleTimeout");
    if (idle && idle->is_number() && to_int64(*idle) >= 0)
        conf->bsp_conf.IPIdleTimeout = static_cast<uint32_t>(std::min<int64_t>(to_int64(*idle), std::numeric_limits<uint32_t>::max()));
    else {
        if (idle)
            std::puts("WARNING: Data type for IPIdleTimeout seems wrong, please check");
        conf->bsp_conf.IPIdleTimeout = CONF_DEFAULT_IP_IDLE_TIMEOUT;
    }
    // 0 would let one client hold a half-sent request for ever.
    const json* request = member(bsp, "IPRequestTimeout");
    conf->bsp_conf.IPRequestTimeout = CONF_DEFAULT_IP_REQUEST_TIMEOUT;
    if (request && request->is_number() && to_int64(*request) >= 1 &&
        to_int64(*request) <= CONF_MAX_IP_REQUEST_TIMEOUT)
        conf->bsp_conf.IPRequestTimeout = static_cast<uint32_t>(to_int64(*request));
    else if (request)
        std::printf("WARNING: IPRequestTimeout must be seconds from 1 to %u, taken as %u\n",
                    CONF_MAX_IP_REQUEST_TIMEOUT, CONF_DEFAULT_IP_REQUEST_TIMEOUT);
}

// Optional: a file without it keeps the retained-memory timing of old.
void read_retain_write(const json* il, BOARD_CONFIGURATION* conf)
{
    const json* ms = member(il, "retain_write_ms");
    conf->retain_write_ms = 0;
    if (!ms)
        return;
    if (ms->is_number() && to_int64(*ms) >= CONF_RETAIN_WRITE_MIN_MS && to_int64(*ms) <= CONF_RETAIN_WRITE_MAX_MS)
        conf->retain_write_ms = static_cast<uint64_t>(to_int64(*ms));
    else
        conf_warn("il_conf.retain_write_ms must be %u to %u ms, taken as absent", CONF_RETAIN_WRITE_MIN_MS,
                  CONF_RETAIN_WRITE_MAX_MS);
}

void read_il_conf(const json* il, BOARD_CONFIGURATION* conf)
{
    conf->stat_interval = number_or<uint64_t>(il, "il_interval", 1000,
        "WARNING: Data type for il_interval seems wrong, please check");
    conf->bacstats_interval = number_or<uint64_t>(il, "bacstats_interval", 2000,
        "WARNING: Data type for bacstats_interval seems wrong, please check");
    read_retain_write(il, conf);
    if (const std::string* s = string_member(il, "default_log_path")) {
        set_field(conf->default_log_path, *s);
    } else {
        set_field(conf->default_log_path, kDefaultLogPath);
        std::printf("INFO: default_log_path NOT set, default is %s\n", kDefaultLogPath);
    }

    read_capture_conf(il, conf);
    read_log_conf(il, conf);
    read_web_conf(il, conf);

    const json* bsp = object_member(il, "bsp_conf");
    if (!bsp) {
        set_field(conf->bsp_conf.mstp_uart_name, kDefaultUart);
        conf->bsp_conf.IPIdleTimeout = CONF_DEFAULT_IP_IDLE_TIMEOUT;
        conf->bsp_conf.IPRequestTimeout = CONF_DEFAULT_IP_REQUEST_TIMEOUT;
        std::puts("INFO: no configuration for bsp_conf ");
        return;
    }
    if (const std::string* s = string_member(bsp, "mstp_uart_name")) {
        set_field(conf->bsp_conf.mstp_uart_name, *s);
    } else {
        set_field(conf->bsp_conf.mstp_uart_name, kDefaultUart);
        std::printf("INFO: MSTP UART NOT set, default is %s\n", kDefaultUart);
    }
    conf->bsp_conf.IPPort = number_or<uint16_t>(bsp, "IPPort", 1000,
        "WARNING: Data type for IPPort seems wrong, please check");
    read_command_port_access(bsp, conf);
}

void read_mstp_conf(const json* bac, BACNET_CONFIGURATION* b)
{
    const json* mstp = object_member(bac, "mstp_conf");
    if (!mstp) {
        b->mstp_net = 2000;
        b->mstp_uart_baud = 38400;
        b->mstp_bac_mac = 2;
        b->mstp_max_info_frames = 16;
        b->mstp_max_masters = 127;
        b->mstp_led_activity = 0;
        b->mstp_led_polarity = 0;
        b->mstp_turnaround_spin_us = 0;
        std::puts("INFO: no configuration for mstp_conf ");
        return;
    }
    b->mstp_net = number_or<uint16_t>(mstp, "mstp_net", 2000,
        "WARNING: Data type for mstp_net seems wrong, please check");
    b->mstp_uart_baud = number_or<uint64_t>(mstp, "mstp_uart_baud", 38400,
        "WARNING: Data type for mstp_baudrate seems wrong, please check");
    b->mstp_bac_mac = number_or<uint8_t>(mstp, "mstp_bac_mac", 2,
        "WARNING: Data type for mstp_bac_mac seems wrong, please check");
    b->mstp_max_info_frames = number_or<uint8_t>(mstp, "mstp_max_info_frames", 16,
        "WARNING: Data type for mstp_max_info_frames seems wrong, please check");
    b->mstp_max_masters = number_or<uint8_t>(mstp, "mstp_max_masters", 127, nullptr);
    b->mstp_led_activity = number_or<uint16_t>(mstp, "mstp_led_activity", 0,
        "WARNING: Data type for mstp_led_activity seems wrong, please check");
    b->mstp_led_polarity = number_or<uint16_t>(mstp, "mstp_led_polarity", 0,
        "WARNING: Data type for mstp_led_polarity seems wrong, please check");
    b->mstp_turnaround_spin_us = number_or<uint16_t>(mstp, "mstp_turnaround_spin_us", 0, nullptr);
}

void read_bip_conf(const json* bac, BOARD_CONFIGURATION* conf)
{
    BACNET_CONFIGURATION* b = &conf->bacnet_conf;
    const json* bip = object_member(bac, "bip_conf");
    if (!bip) {
        set_field(b->bacnet_iface, "eth0");
        b->bacnet_port = 47808;
        b->link_timeout = CONF_DEFAULT_LINK_TIMEOUT;
        std::puts("INFO: no configuration for bip_conf ");
        return;
    }
    if (const std::string* s = string_member(bip, "iface_name")) {
        set_field(b->bacnet_iface, *s);
    } else {
        set_field(b->bacnet_iface, "eth0");
        std::puts("INFO: BACNET IFACE NOT set, default is eth0");
    }
    b->ip_net = number_or<uint16_t>(bip, "ip_net", 20,
        "WARNING: Data type for ip_net seems wrong, please check");
    b->bacnet_port = number_or<uint16_t>(bip, "bacnet_port", 47808,
        "WARNING: Data type for bacnet port seems wrong, please check");
    b->nat_forward_enable = number_or<uint8_t>(bip, "nat_forward_enable", 0,
        "WARNING: Data type for nat_forward_enable seems wrong, please check");
    if (const std::string* s = string_member(bip, "nat_forward_site")) {
        set_field(b->nat_forward_site, *s);
    } else {
        set_field(b->nat_forward_site, "localhost");
        std::puts("INFO: NAT site name NOT set, default is 'localhost'");
    }
    b->nat_forward_port = number_or<uint16_t>(bip, "nat_forward_port", 47808,
        "WARNING: Data type for nat_forward_port seems wrong, please check");
    b->link_timeout = number_or<uint32_t>(bip, "link_timeout", CONF_DEFAULT_LINK_TIMEOUT, nullptr);
    read_bbmd(bip, conf);
}

// Each switch is named once here: the reader and the writer both use this table.
constexpr std::pair<const char*, bool BACNET_EXTENSIONS::*> kExtensionKeys[] = {
    {"time_sync", &BACNET_EXTENSIONS::time_sync},
    {"reinitialize", &BACNET_EXTENSIONS::reinitialize},
    {"event_information", &BACNET_EXTENSIONS::event_information},
    {"segmentation", &BACNET_EXTENSIONS::segmentation},
    {"mstp_line_stats", &BACNET_EXTENSIONS::mstp_line_stats},
    {"cov", &BACNET_EXTENSIONS::cov},
    {"drop_counters", &BACNET_EXTENSIONS::drop_counters},
    {"standard_events", &BACNET_EXTENSIONS::standard_events},
    {"network_port", &BACNET_EXTENSIONS::network_port},
    {"trend_log", &BACNET_EXTENSIONS::trend_log},
    {"building_controller", &BACNET_EXTENSIONS::building_controller},
};

void read_extensions(const json* bac, BACNET_CONFIGURATION* b)
{
    b->extensions = BACNET_EXTENSIONS{};
    const json* ext = object_member(bac, "extensions");
    if (!ext)
        return;
    for (const auto& [key, member] : kExtensionKeys) {
        const auto it = ext->find(key);
        if (it == ext->end())
            continue;
        if (it->is_boolean())
            b->extensions.*member = it->get<bool>();
        else
            std::printf("WARNING: extensions.%s is not true or false, taken as false\n", key);
    }
}

// Written only when something is on, so that a file without the object stays without it.
void write_extensions(const BACNET_CONFIGURATION& b, json& bac)
{
    json ext = json::object();
    bool any = false;
    for (const auto& [key, member] : kExtensionKeys) {
        ext[key] = b.extensions.*member;
        any = any || b.extensions.*member;
    }
    if (any)
        bac["extensions"] = std::move(ext);
}

// --- Secure Connect port ------------------------------------------------------

constexpr const char* kScPrefix = "sc_conf.";

// "address:port" with a port 1..65535 (IPv6 in brackets).
bool bind_valid(std::string_view bind)
{
    const size_t colon = bind.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= bind.size())
        return false;
    const std::string_view port = bind.substr(colon + 1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const long value = std::stol(std::string(port));
    return value >= 1 && value <= 65535;
}

bool wss_uri(std::string_view uri) { return uri.size() > 6 && uri.substr(0, 6) == "wss://"; }

template <size_t N>
void sc_uri(const json* sc, const char* key, char (&field)[N])
{
    set_field(field, "");
    const json* m = member(sc, key);
    if (!m)
        return;
    const std::string* s = m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
    if (!s || (!s->empty() && (!wss_uri(*s) || s->size() >= N))) {
        conf_warn("%s%s must be a wss:// URI, taken as none", kScPrefix, key);
        return;
    }
    set_field(field, *s);
}

// A path key; required ones missing leave the port unusable.
template <size_t N>
void sc_path(const json* sc, const char* key, char (&field)[N], bool required, bool* usable,
             const char* fallback = "")
{
    const std::string* s = string_member(sc, key);
    if (s && !s->empty() && s->size() < N) {
        set_field(field, *s);
        return;
    }
    set_field(field, fallback);
    if (member(sc, key) || required)
        conf_warn("%s%s must name a file%s", kScPrefix, key,
                  required ? ": the SC port does not start" : (*fallback ? ", default taken" : ", taken as none"));
    if (required)
        *usable = false;
}

uint32_t sc_seconds(const json* sc, const char* key, uint32_t low, uint32_t high, uint32_t fallback)
{
    const json* m = member(sc, key);
    if (!m)
        return fallback;
    if (m->is_number_integer() && m->get<long long>() >= low && m->get<long long>() <= high)
        return static_cast<uint32_t>(m->get<long long>());
    conf_warn("%s%s must be seconds from %u to %u, taken as %u", kScPrefix, key, low, high, fallback);
    return fallback;
}

// {"enable": bool, "bind": "address:port"}: on only with a usable bind.
template <size_t N>
bool sc_function(const json* sc, const char* key, char (&bind)[N])
{
    set_field(bind, "");
    const json* f = member(sc, key);
    if (!f)
        return false;
    const json* enable = member(f, "enable");
    if (!f->is_object() || (enable && !enable->is_boolean())) {
        conf_warn("%s%s must be an object with \"enable\" true or false, taken as off", kScPrefix, key);
        return false;
    }
    const std::string* b = string_member(f, "bind");
    if (b && bind_valid(*b) && b->size() < N)
        set_field(bind, *b);
    else if (b || (enable && enable->get<bool>()))
        conf_warn("%s%s.bind must be \"address:port\"%s", kScPrefix, key,
                  enable && enable->get<bool>() ? ", taken as off" : "");
    return enable && enable->get<bool>() && bind[0] != '\0';
}

void read_sc_conf(const json* bac, BOARD_CONFIGURATION* conf)
{
    BSC_CONFIGURATION& c = conf->sc_conf;
    c = BSC_CONFIGURATION{};
    const json* sc = member(bac, "sc_conf");
    if (!sc)
        return;
    c.present = true;
    c.usable = sc->is_object();
    if (!c.usable) {
        conf_warn("sc_conf must be an object: the SC port does not start");
        return;
    }
    const json* net = member(sc, "network_number");
    if (net && net->is_number_integer() && net->get<long long>() >= 1 && net->get<long long>() <= 65534) {
        c.network_number = static_cast<uint16_t>(net->get<long long>());
    } else {
        conf_warn("%snetwork_number must be 1 to 65534: the SC port does not start", kScPrefix);
        c.usable = false;
    }
    sc_uri(sc, "primary_hub_uri", c.primary_hub_uri);
    sc_uri(sc, "failover_hub_uri", c.failover_hub_uri);
    c.hub_function_enable = sc_function(sc, "hub_function", c.hub_function_bind);
    c.direct_connect_enable = sc_function(sc, "direct_connect", c.direct_connect_bind);
    if (const json* dc = member(sc, "direct_connect"); dc && dc->is_object()) {
        const json* uris = member(dc, "uris");
        std::string joined;
        bool bad = uris && !uris->is_array();
        if (uris && uris->is_array()) {
            for (const json& u : *uris) {
                if (!u.is_string() || !wss_uri(u.get_ref<const std::string&>())) {
                    bad = true;
                    continue;
                }
                if (joined.size() + 1 + u.get_ref<const std::string&>().size() >= sizeof c.direct_connect_uris) {
                    bad = true;
                    break;
                }
                if (!joined.empty())
                    joined += ' ';
                joined += u.get_ref<const std::string&>();
            }
        }
        if (bad)
            conf_warn("%sdirect_connect.uris must be a list of wss:// URIs; the others are left out", kScPrefix);
        set_field(c.direct_connect_uris, joined);
    }
    sc_path(sc, "certificate", c.certificate, true, &c.usable);
    sc_path(sc, "private_key", c.private_key, true, &c.usable);
    sc_path(sc, "ca_certificates", c.ca_certificates, true, &c.usable);
    sc_path(sc, "csr", c.csr, false, &c.usable);
    sc_path(sc, "identity_file", c.identity_file, false, &c.usable, CONF_SC_IDENTITY_FILE);
    c.minimum_reconnect_s = sc_seconds(sc, "minimum_reconnect_time", 2, 300, CONF_SC_MIN_RECONNECT_S);
    c.maximum_reconnect_s = sc_seconds(sc, "maximum_reconnect_time", 2, 600, CONF_SC_MAX_RECONNECT_S);
    if (c.maximum_reconnect_s < c.minimum_reconnect_s) {
        conf_warn("%smaximum_reconnect_time is below minimum_reconnect_time, taken as %u", kScPrefix,
                  c.minimum_reconnect_s);
        c.maximum_reconnect_s = c.minimum_reconnect_s;
    }
    c.heartbeat_timeout_s = sc_seconds(sc, "heartbeat_timeout", 1, 3600, CONF_SC_HEARTBEAT_S);
    c.connect_wait_s = sc_seconds(sc, "connect_wait_timeout", 1, 300, CONF_SC_CONNECT_WAIT_S);
    c.disconnect_wait_s = sc_seconds(sc, "disconnect_wait_timeout", 1, 300, CONF_SC_DISCONNECT_WAIT_S);
    if (c.usable && !c.primary_hub_uri[0] && !c.hub_function_enable && !c.direct_connect_enable)
        conf_warn("%s names no hub, no hub function and no direct connections: the SC port reaches no one",
                  "sc_conf");
}

// Written back only when the file had it, so that a file without it stays without it.
void write_sc_conf(const BSC_CONFIGURATION& c, json& bac)
{
    if (!c.present)
        return;
    json sc = json::object();
    sc["network_number"] = c.network_number;
    sc["primary_hub_uri"] = field_text(c.primary_hub_uri);
    sc["failover_hub_uri"] = field_text(c.failover_hub_uri);
    sc["hub_function"] = {{"enable", c.hub_function_enable}, {"bind", field_text(c.hub_function_bind)}};
    json uris = json::array();
    std::string_view all(c.direct_connect_uris, strnlen(c.direct_connect_uris, sizeof c.direct_connect_uris));
    while (!all.empty()) {
        const size_t sp = all.find(' ');
        uris.push_back(std::string(all.substr(0, sp)));
        all.remove_prefix(sp == std::string_view::npos ? all.size() : sp + 1);
    }
    sc["direct_connect"] = {{"enable", c.direct_connect_enable},
                            {"bind", field_text(c.direct_connect_bind)},
                            {"uris", std::move(uris)}};
    sc["certificate"] = field_text(c.certificate);
    sc["private_key"] = field_text(c.private_key);
    sc["ca_certificates"] = field_text(c.ca_certificates);
    sc["csr"] = field_text(c.csr);
    sc["identity_file"] = field_text(c.identity_file);
    sc["minimum_reconnect_time"] = c.minimum_reconnect_s;
    sc["maximum_reconnect_time"] = c.maximum_reconnect_s;
    sc["heartbeat_timeout"] = c.heartbeat_timeout_s;
    sc["connect_wait_timeout"] = c.connect_wait_s;
    sc["disconnect_wait_timeout"] = c.disconnect_wait_s;
    bac["sc_conf"] = std::move(sc);
}

void read_bacnet_conf(const json* bac, BOARD_CONFIGURATION* conf)
{
    BACNET_CONFIGURATION* b = &conf->bacnet_conf;
    if (const std::string* s = string_member(bac, "device_name")) {
        set_field(b->devicename, *s);
    } else {
        set_field(b->devicename, "CHANGE_ME");
        std::puts("INFO: BACNET device name NOT set, default is 'CHANGE_ME'");
    }
    b->device_instance = number_or<uint16_t>(bac, "device_instance", 999,
        "WARNING: Data type for device_instance seems wrong, please check");
    read_mstp_conf(bac, b);
    read_bip_conf(bac, conf);
    const std::string* pw = string_member(bac, "dcc_password");
    set_field(b->dcc_password, pw ? std::string_view(*pw) : CONF_DEFAULT_DCC_PASSWORD);
    // The text itself is a secret: only its length is reported.
    if (pw && pw->size() >= CONF_DCC_PASSWORD_SIZE)
        conf_warn("bacnet_conf.dcc_password has %zu characters: only its first %d are used, and a BACnet "
                  "client sends at most %d", pw->size(), static_cast<int>(std::strlen(b->dcc_password)),
                  CONF_DCC_PASSWORD_BACNET_MAX);
    else if (pw && pw->size() > CONF_DCC_PASSWORD_BACNET_MAX)
        conf_warn("bacnet_conf.dcc_password has %zu characters: it is used whole, but a BACnet client sends "
                  "at most %d, so only a client beyond the standard can give it", pw->size(),
                  CONF_DCC_PASSWORD_BACNET_MAX);
    // BACnet keeps UTC offsets within +-13 hours.
    b->utc_offset = 0;
    if (const auto it = bac->find("utc_offset"); it != bac->end()) {
        if (it->is_number_integer() && it->get<long long>() >= -780 && it->get<long long>() <= 780)
            b->utc_offset = static_cast<int16_t>(it->get<long long>());
        else
            std::puts("WARNING: utc_offset must be minutes from -780 to 780, taken as 0");
    }
    read_extensions(bac, b);
    read_sc_conf(bac, conf);
}

// The parser's own text names line, column and reason; only the reason is
// taken from it, after the position.
void report_syntax_error(const char* file, const json::parse_error& e)
{
    const std::string what = e.what();
    size_t line = 0, column = 0;
    const size_t at = what.find("at line ");
    const size_t colon = what.find(": ", at == std::string::npos ? 0 : at);
    if (at == std::string::npos ||
        std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line, &column) != 2 ||
        colon == std::string::npos) {
        conf_warn("%s is not valid JSON: byte %zu: %s", file, e.byte, what.c_str());
        return;
    }
    conf_warn("%s is not valid JSON: line %zu, column %zu: %s", file, line, column, what.c_str() + colon + 2);
}

// false when the file is missing or not JSON; a syntax error is reported
// when `report` is set.
bool read_document(const char* file, json& doc, bool report)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    try {
        doc = json::parse(in, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        if (report)
            report_syntax_error(file, e);
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The keys each object of the file may hold, by path ("[]": each element of
// the array at that path). A key outside them is a typo ("IPport") that would
// otherwise leave its setting at the default without a word. "extensions" is
// not checked: a file may carry switches of a later version, off here.
struct KnownKeys {
    const char* path;
    std::initializer_list<const char*> keys;
};
const KnownKeys kKnownKeys[] = {
    {"", {"il_conf", "bacnet_conf"}},
    {"il_conf", {"il_interval", "bacstats_interval", "retain_write_ms", "default_log_path", "log_max_kb",
                 "log_files", "log_repeat_limit", "log_repeat_window_s", "bsp_conf", "mstp_capture", "web"}},
    {"il_conf.bsp_conf", {"mstp_uart_name", "IPPort", "IPBind", "IPIdleTimeout", "IPRequestTimeout"}},
    {"il_conf.mstp_capture", {"file", "max_kb"}},
    {"il_conf.web", {"bind", "cert", "key", "users", "www", "port", "session_timeout", "login_attempts",
                     "lockout_seconds", "audit_max_kb"}},
    {"bacnet_conf", {"device_name", "device_instance", "mstp_conf", "bip_conf", "dcc_password", "utc_offset",
                     "extensions", "sc_conf"}},
    {"bacnet_conf.mstp_conf", {"mstp_bac_mac", "mstp_uart_baud", "mstp_max_info_frames", "mstp_max_masters",
                               "mstp_net", "mstp_led_activity", "mstp_led_polarity",
                               "mstp_turnaround_spin_us"}},
    {"bacnet_conf.bip_conf", {"iface_name", "bacnet_port", "ip_net", "nat_forward_enable", "nat_forward_site",
                              "nat_forward_port", "bbmd", "link_timeout"}},
    {"bacnet_conf.bip_conf.bbmd[]", {"ip_addr", "ip_mask", "port", "valid", "default"}},
    {"bacnet_conf.sc_conf", {"network_number", "primary_hub_uri", "failover_hub_uri", "hub_function",
                             "direct_connect", "certificate", "private_key", "ca_certificates", "csr",
                             "identity_file", "minimum_reconnect_time", "maximum_reconnect_time",
                             "heartbeat_timeout", "connect_wait_timeout", "disconnect_wait_timeout"}},
    {"bacnet_conf.sc_conf.hub_function", {"enable", "bind"}},
    {"bacnet_conf.sc_conf.direct_connect", {"enable", "bind", "uris"}},
};

const KnownKeys* known_keys(std::string_view path)
{
    for (const KnownKeys& k : kKnownKeys)
        if (path == k.path)
            return &k;
    return nullptr;
}

// Edits between two keys (a swap of two neighbours is one), letter case ignored.
size_t key_distance(std::string_view a, std::string_view b)
{
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known key a typo most likely meant: at most two edits away, and fewer
// than half of the key's letters (so that "a" does not suggest "cov").
const char* near_key(std::string_view key, const KnownKeys& known)
{
    const char* best = nullptr;
    size_t best_distance = 3;
    for (const char* k : known.keys) {
        const size_t d = key_distance(key, k);
        if (d < best_distance && 2 * d < std::string_view(k).size()) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

void warn_unknown_keys(const json& obj, const std::string& path, const char* file)
{
    const KnownKeys* known = known_keys(path);
    if (!known || !obj.is_object())
        return;
    for (const auto& item : obj.items()) {
        // Named references: clang 14 cannot capture a structured binding in a lambda.
        const std::string& key = item.key();
        const json& value = item.value();
        const std::string child = path.empty() ? key : path + "." + key;
        const bool listed = std::any_of(known->keys.begin(), known->keys.end(),
                                        [&key](const char* k) { return key == k; });
        if (!listed) {
            const char* near = near_key(key, *known);
            conf_warn("unknown key %s in %s ignored%s%s%s", child.c_str(), file,
                      near ? ", did you mean " : "", near ? near : "", near ? "?" : "");
            continue;
        }
        if (value.is_array()) {
            for (const json& element : value)
                warn_unknown_keys(element, child + "[]", file);
        } else {
            warn_unknown_keys(value, child, file);
        }
    }
}

// How much of a file could be used.
enum class Content { none, il_conf_only, complete };

Content read_configuration(const char* file, BOARD_CONFIGURATION* conf)
{
    json doc;
    if (!read_document(file, doc, true))
        return Content::none;
    const json* il = object_member(&doc, "il_conf");
    if (!il) {
        std::printf("INFO: %s does not contain a JSON object named %s\n", file, "il_conf");
        return Content::none;
    }
    warn_unknown_keys(doc, "", file);
    *conf = BOARD_CONFIGURATION{};
    read_il_conf(il, conf);
    const json* bac = object_member(&doc, "bacnet_conf");
    if (!bac) {
        std::printf("INFO: %s does not contain a JSON object named 'bacnet_conf'\n", file);
        // Never leave the device without its communication password.
        set_field(conf->bacnet_conf.dcc_password, CONF_DEFAULT_DCC_PASSWORD);
        return Content::il_conf_only;
    }
    read_bacnet_conf(bac, conf);
    return Content::complete;
}

// true when the file exists and a save would lose part of it: not JSON, or
// without one of the two objects.
bool file_incomplete(const char* file)
{
    if (access(file, F_OK) != 0)
        return false;
    json doc;
    return !read_document(file, doc, false) || !object_member(&doc, "il_conf") ||
           !object_member(&doc, "bacnet_conf");
}

constexpr int kMaxKeptFiles = 1000;

// A file that could not be read completely (a hand edit gone wrong) would be
// replaced by the fallbacks on the next save: it is kept beside it for its
// author, each under a name of its own (".bad", ".bad.1", ...), never over an
// earlier one. false when it needed keeping and could not be kept.
bool keep_unreadable_file()
{
    if (!file_incomplete(CONFIGURATION_FILE))
        return true;
    for (int n = 0; n < kMaxKeptFiles; ++n) {
        std::string kept = std::string(CONFIGURATION_FILE) + ".bad";
        if (n > 0)
            kept.append(".").append(std::to_string(n));
        // A link never replaces an existing name, and the file stays in place
        // until the save renames the new one over it.
        if (::link(CONFIGURATION_FILE, kept.c_str()) == 0) {
            conf_warn("%s could not be read, kept as %s", CONFIGURATION_FILE, kept.c_str());
            return true;
        }
        if (errno != EEXIST) {
            conf_warn("%s could not be read and cannot be kept (%s): not replaced", CONFIGURATION_FILE,
                 std::strerror(errno));
            return false;
        }
    }
    conf_warn("%s could not be read and %d copies are kept already: not replaced", CONFIGURATION_FILE,
         kMaxKeptFiles);
    return false;
}

json bbmd_array(const BOARD_CONFIGURATION* conf)
{
    json arr = json::array();
    for (const BBMD_CONFIGURATION& slot : conf->bbmd) {
        if (!slot.valid && !slot.keep_present)
            continue;
        json el = json::object();
        el["ip_addr"] = field_text(slot.ip_addr);
        el["ip_mask"] = field_text(slot.ip_mask);
        el["port"] = slot.ip_port;
        el["valid"] = slot.valid;
        el["default"] = slot.keep_present;
        arr.push_back(std::move(el));
    }
    return arr;
}

} // namespace

BOARD_CONFIGURATION conf_get()
{
    std::lock_guard lk(conf_lock());
    return cs.conf;
}

void conf_change(const std::function<void(BOARD_CONFIGURATION&)>& change)
{
    std::lock_guard lk(conf_lock());
    change(cs.conf);
}

BSP_CONFIGURATION conf_getBspConf()
{
    std::lock_guard lk(conf_lock());
    return cs.conf.bsp_conf;
}

OwnedRecursiveMutex& conf_lock() { return g_file_mx; }

BACNET_CONFIGURATION conf_getBacnetConf()
{
    std::lock_guard lk(g_file_mx);
    return cs.conf.bacnet_conf;
}

BSC_CONFIGURATION conf_getScConf()
{
    std::lock_guard lk(g_file_mx);
    return cs.conf.sc_conf;
}

WEB_CONFIGURATION conf_getWebConf()
{
    std::lock_guard lk(g_file_mx);
    return cs.conf.web;
}

BACNET_EXTENSIONS conf_getExtensions()
{
    std::lock_guard lk(g_file_mx);
    return cs.conf.bacnet_conf.extensions;
}

int set_default_configuration(BOARD_CONFIGURATION* conf)
{
    if (!conf)
        return 0;
    std::lock_guard lk(g_file_mx);
    BACNET_CONFIGURATION& b = conf->bacnet_conf;
    conf->stat_interval = 50;
    b.bacnet_port = 47808;
    b.device_instance = 1;
    set_field(b.bacnet_iface, "enp0s8");
    set_field(b.devicename, "Tavrek Simulator");
    set_field(conf->bsp_conf.mstp_uart_name, kDefaultUart);
    conf->bsp_conf.IPPort = 1000;
    set_field(conf->mstp_capture_file, "");
    conf->mstp_capture_max_kb = CONF_MSTP_CAPTURE_MAX_KB;
    default_log_limits(conf);
    set_field(conf->bsp_conf.IPBind, CONF_FALLBACK_IP_BIND);
    conf->bsp_conf.IPBindFallback = true;
    conf->bsp_conf.IPIdleTimeout = CONF_DEFAULT_IP_IDLE_TIMEOUT;
    conf->bsp_conf.IPRequestTimeout = CONF_DEFAULT_IP_REQUEST_TIMEOUT;
    default_web(conf->web);
    b.ip_net = 20;
    b.mstp_net = 2000;
    b.mstp_uart_baud = 38400;
    b.mstp_bac_mac = 2;
    b.mstp_max_info_frames = 16;
    b.mstp_max_masters = 127;
    b.mstp_turnaround_spin_us = 0;
    set_field(b.nat_forward_site, "127.0.0.1");
    b.nat_forward_enable = 0;
    b.nat_forward_port = 47808;
    b.link_timeout = CONF_DEFAULT_LINK_TIMEOUT;
    set_field(b.dcc_password, CONF_DEFAULT_DCC_PASSWORD);
    b.utc_offset = 0;
    b.extensions = BACNET_EXTENSIONS{};
    conf->sc_conf = BSC_CONFIGURATION{};
    for (BBMD_CONFIGURATION& slot : conf->bbmd)
        slot.valid = false;
    return 1;
}

int parse_configuration(const char* file, BOARD_CONFIGURATION* conf)
{
    if (!file || !conf)
        return -1;
    return read_configuration(file, conf) == Content::complete ? 0 : -1;
}

namespace {

// The file text for `conf`; empty when it cannot be serialised.
std::string configuration_text(const BOARD_CONFIGURATION* conf)
{
    const BACNET_CONFIGURATION& b = conf->bacnet_conf;
    json root = json::object();
    json& il = root["il_conf"];
    il["il_interval"] = conf->stat_interval;
    il["bacstats_interval"] = conf->bacstats_interval;
    if (conf->retain_write_ms != 0)
        il["retain_write_ms"] = conf->retain_write_ms;
    il["default_log_path"] = field_text(conf->default_log_path);
    write_log_conf(conf, il);
    il["bsp_conf"]["mstp_uart_name"] = field_text(conf->bsp_conf.mstp_uart_name);
    il["bsp_conf"]["IPPort"] = conf->bsp_conf.IPPort;
    if (conf->mstp_capture_file[0])
        il["mstp_capture"] = {{"file", field_text(conf->mstp_capture_file)},
                              {"max_kb", conf->mstp_capture_max_kb}};
    // Kept so that a save never reopens a port the operator restricted.
    il["bsp_conf"]["IPBind"] = field_text(conf->bsp_conf.IPBind);
    il["bsp_conf"]["IPIdleTimeout"] = conf->bsp_conf.IPIdleTimeout;
    // A record never read nor defaulted holds 0, which the port takes as the default.
    il["bsp_conf"]["IPRequestTimeout"] =
        conf->bsp_conf.IPRequestTimeout ? conf->bsp_conf.IPRequestTimeout : CONF_DEFAULT_IP_REQUEST_TIMEOUT;
    if (conf->web.enabled)
        il["web"] = web_to_json(conf->web);

    json& bac = root["bacnet_conf"];
    bac["device_name"] = field_text(b.devicename);
    bac["device_instance"] = b.device_instance;
    json& mstp = bac["mstp_conf"];
    mstp["mstp_bac_mac"] = b.mstp_bac_mac;
    mstp["mstp_uart_baud"] = b.mstp_uart_baud;
    mstp["mstp_max_info_frames"] = b.mstp_max_info_frames;
    mstp["mstp_max_masters"] = b.mstp_max_masters;
    mstp["mstp_net"] = b.mstp_net;
    mstp["mstp_led_activity"] = b.mstp_led_activity;
    mstp["mstp_led_polarity"] = b.mstp_led_polarity ? 1 : 0;
    if (b.mstp_turnaround_spin_us != 0) mstp["mstp_turnaround_spin_us"] = b.mstp_turnaround_spin_us;
    json& bip = bac["bip_conf"];
    bip["iface_name"] = field_text(b.bacnet_iface);
    bip["bacnet_port"] = b.bacnet_port;
    bip["ip_net"] = b.ip_net;
    bip["nat_forward_enable"] = b.nat_forward_enable;
    bip["nat_forward_site"] = field_text(b.nat_forward_site);
    bip["nat_forward_port"] = b.nat_forward_port;
    bip["bbmd"] = bbmd_array(conf);
    if (b.link_timeout != CONF_DEFAULT_LINK_TIMEOUT)   // a file without it stays without it
        bip["link_timeout"] = b.link_timeout;
    bac["dcc_password"] = field_text(b.dcc_password);
    if (b.utc_offset != 0)
        bac["utc_offset"] = b.utc_offset;
    write_extensions(b, bac);
    write_sc_conf(conf->sc_conf, bac);

    std::string text;
    try {
        // Fields may hold bytes that are not UTF-8 (written by a BACnet client);
        // replace them rather than fail the save.
        text = root.dump(4, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
    text += '\n';
    return text;
}

// The process's own file as it stands: the period it was read with.
std::string stored_text_of(const BOARD_CONFIGURATION& conf)
{
    BOARD_CONFIGURATION copy = conf;
    copy.stat_interval = cs.il_interval;
    return configuration_text(&copy);
}

}  // namespace

int save_configuration(const char* file, BOARD_CONFIGURATION* conf)
{
    if (!file || !conf)
        return -1;
    const std::string text = configuration_text(conf);
    if (text.empty())
        return -1;
    if (file_replace(file, text.data(), text.size()))
        return 0;
    file_replace_report(file);
    return -1;
}

int configuration_load()
{
    std::lock_guard lk(g_file_mx);
    // Read into a copy: a file that cannot be used must not wipe the settings
    // in use.
    BOARD_CONFIGURATION& read = cs.read;
    const Content content = read_configuration(CONFIGURATION_FILE, &read);
    cs.stored_text.clear();   // known again only when the file was read whole
    if (content == Content::none)
        return 0;
    cs.il_interval = read.stat_interval;
    if (content == Content::il_conf_only) {
        // Its "il_conf" values hold; the BACnet settings stay as they are.
        cs.conf.stat_interval = read.stat_interval;
        cs.conf.bacstats_interval = read.bacstats_interval;
        cs.conf.retain_write_ms = read.retain_write_ms;
        std::memcpy(cs.conf.default_log_path, read.default_log_path, sizeof cs.conf.default_log_path);
        cs.conf.log_max_kb = read.log_max_kb;
        cs.conf.log_files = read.log_files;
        cs.conf.log_repeat_limit = read.log_repeat_limit;
        cs.conf.log_repeat_window_s = read.log_repeat_window_s;
        cs.conf.bsp_conf = read.bsp_conf;
        return 0;
    }
    cs.conf = read;
    cs.bdt_load.load()();
    cs.stored_text = stored_text_of(cs.conf);
    return 1;
}

int configuration_save()
{
    std::lock_guard lk(g_file_mx);
    // A file broken since it was read is written again whatever it held.
    const bool intact = !file_incomplete(CONFIGURATION_FILE);
    if (!intact && !keep_unreadable_file())
        return 0;
    cs.bdt_store.load()();
    // The supervisor runs at its start-up period until the file is read again;
    // the file keeps the period it was read with.
    std::string text = stored_text_of(cs.conf);
    if (text.empty())
        return 0;
    if (intact && text == cs.stored_text && access(CONFIGURATION_FILE, F_OK) == 0)
        return 1;   // the same settings: nothing to write
    if (!file_replace(CONFIGURATION_FILE, text.data(), text.size())) {
        file_replace_report(CONFIGURATION_FILE);
        return 0;
    }
    cs.stored_text = std::move(text);
    return 1;
}

namespace {

// The fields the record and "bacnet_conf" share, as (record, file) pairs; the
// name (text) and the LED polarity (0/1 on the way in) are copied by hand.
template <typename Rec, typename Conf, typename Copy>
void shared_fields(Rec& rec, Conf& b, Copy copy)
{
    copy(rec.instance_number, b.device_instance);
    copy(rec.bacnet_port, b.bacnet_port);
    copy(rec.mstp_net, b.mstp_net);
    copy(rec.ip_net, b.ip_net);
    copy(rec.bacnet_mac, b.mstp_bac_mac);
    copy(rec.max_info_frames, b.mstp_max_info_frames);
    copy(rec.max_masters, b.mstp_max_masters);
    copy(rec.baudrate, b.mstp_uart_baud);
    copy(rec.led_activity, b.mstp_led_activity);
}

}  // namespace

int configuration_c2e()
{
    std::lock_guard lk(g_file_mx);
    if (dGetGeneralData().norflash_valid_code != BAC_VALIDITY)
        SaveDefaultConfig();
    // Part of the load: the record changes in memory, the load saves if needed.
    // in memory only: cannot fail
    (void)dChangeGeneralData(
        [](_GEN_DEFS& rec) {
            const BACNET_CONFIGURATION& b = cs.conf.bacnet_conf;
            shared_fields(rec, b, [](auto& to, const auto& from) { to = from; });
            set_field(rec.dev_object_name, field_text(b.devicename));
            rec.led_polarity = b.mstp_led_polarity ? 1 : 0;
            rec.norflash_valid_code = BAC_VALIDITY;
            return true;
        },
        ParamsSave::none);
    return 1;
}

int configuration_e2c()
{
    std::lock_guard lk(g_file_mx);
    const _GEN_DEFS rec = dGetGeneralData();
    BACNET_CONFIGURATION& b = cs.conf.bacnet_conf;
    shared_fields(rec, b, [](const auto& from, auto& to) {
        to = static_cast<std::remove_reference_t<decltype(to)>>(from);   // the file keeps 16 bits of the instance
    });
    set_field(b.devicename, field_text(rec.dev_object_name));
    b.mstp_led_polarity = rec.led_polarity;
    return 1;
}

void conf_set_bdt_sync(conf_bdt_function load, conf_bdt_function store)
{
    cs.bdt_load.store(load != nullptr ? load : no_table);
    cs.bdt_store.store(store != nullptr ? store : no_table);
}

void conf_warn(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("WARNING: %s\n", text);
    log_func(log_warning, "WARNING: %s", text);
}
