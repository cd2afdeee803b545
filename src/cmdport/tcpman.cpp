#include "cmdport/tcpman.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/engine.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/model_lock.h"
#include "platform/watchdog.h"
#include "net/mstp_capture.h"
#include "net/link_drops.h"
#include "net/mstp_line.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "settings/file_replace.h"

namespace {

// ---- commands -----------------------------------------------------------

enum Cmd : uint8_t {
    CMD_IDENTIFY = 0,
    CMD_PROG_READ = 1,
    CMD_PROG_WRITE = 2,
    CMD_CLOCK_SET = 3,
    CMD_CLOCK_READ = 4,
    CMD_NOP_5 = 5,
    CMD_NOP_6 = 6,
    CMD_NOP_7 = 7,
    CMD_REFUSED = 16,
    CMD_PROG_CONTROL = 17,
    CMD_WATCHDOG = 21,
    CMD_NOP_24 = 24,
    CMD_NOP_25 = 25,
    CMD_MEM_READ = 32,
    CMD_LONG_READ = 33,
    CMD_PARAMS_READ = 34,
    CMD_PARAMS_WRITE = 35,
    CMD_MEM_WRITE = 36,
    CMD_MSTP_LINE = 48,        // capture control and line counters
    CMD_MSTP_STATIONS = 49,    // per-station statistics, paged by MAC
    CMD_LINK_DROPS = 50,       // dropped input by path and reason
};

enum MstpLineControl : uint8_t { ML_STATUS = 0, ML_CAPTURE_START = 1, ML_CAPTURE_STOP = 2 };
constexpr int kStationRecord = 37;   // MAC + nine 32-bit counters

enum ProgControl : uint8_t { PC_STOP = 0, PC_NONE = 1, PC_RESTART = 2, PC_RUN = 3 };

constexpr uint8_t kIdentity[5] = {193, 160, 1, 1, 0};
constexpr int kClockBytes = 7;

struct Frame {
    uint8_t* buf;
    int received;

    uint8_t cmd() const { return buf[0]; }
    uint16_t size() const { return static_cast<uint16_t>(buf[2] << 8 | buf[3]); }
    uint32_t address() const
    {
        return static_cast<uint32_t>(buf[4]) << 24 | static_cast<uint32_t>(buf[5]) << 16 |
               static_cast<uint32_t>(buf[6]) << 8 | buf[7];
    }
    uint8_t arg() const { return buf[7]; }
    uint8_t* data() const { return buf + TCPMAN_HEADER_SIZE; }
    void set_status(uint8_t status) const { buf[1] = static_cast<uint8_t>(status << 4); }
    void set_size(uint16_t size) const
    {
        buf[2] = static_cast<uint8_t>(size >> 8);
        buf[3] = static_cast<uint8_t>(size);
    }
    // A write whose data did not all arrive in this receive is refused rather
    // than filled up with zeros.
    bool carries(int count) const { return received >= TCPMAN_HEADER_SIZE + count; }
};

constexpr int kRefused = 1;

// Data memory: the RAM area below the retained offset, the retained area from it.
bool data_range_ok(uint32_t address, uint16_t size)
{
    if (size > TCPMAN_DATA_SIZE)
        return false;
    const uint64_t end = static_cast<uint64_t>(address) + size;
    if (address < RETAIN_MEM_OFFSET)
        return end <= MAX_MEMSPACE;
    return end - RETAIN_MEM_OFFSET <= MAX_RETAINSPACE;
}

int cmd_prog_read(const Frame& f)
{
    const uint16_t size = f.size();
    if (size > TCPMAN_DATA_SIZE) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    if (f.address() >= MAX_PRGSPACE || size == 0)
        return TCPMAN_HEADER_SIZE;
    ModelLock guard;
    IO_extProgReadBlock(f.address(), f.data(), size);
    return TCPMAN_HEADER_SIZE + size;
}

int cmd_prog_write(const Frame& f)
{
    const uint16_t size = f.size();
    const uint32_t address = f.address();
    if (address >= MAX_PRGSPACE || size > TCPMAN_DATA_SIZE || !f.carries(size)) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    uint16_t written = 0;
    bool last_ok = false;
    // The bytes written over, put back when the program file cannot be saved.
    std::array<uint8_t, TCPMAN_DATA_SIZE> before{};
    {
        ModelLock guard;
        (void)IO_extProgReadBlock(address, before.data(), size);   // address checked above
        for (; written < size; ++written) {
            last_ok = IO_extProgWrite(static_cast<uint64_t>(address) + written, f.data()[written]) == 1;
            if (!last_ok)
                break;
        }
    }
    f.set_size(written);
    // Saved outside the lock: writing the whole image would hold up the engine.
    if (last_ok && bsp_programSave(PRG_FLASH_FILE) != 1) {
        file_replace_report(PRG_FLASH_FILE);
        // Refused, and the memory matches the file again (a byte that an erase
        // changed meanwhile stays as the erase left it).
        ModelLock guard;
        const auto mem = IO_progMemory();
        for (uint16_t i = 0; i < written; ++i) {
            if (mem[address + i] == f.data()[i])
                mem[address + i] = before[i];
        }
        f.set_size(0);
        f.set_status(kRefused);
    }
    return TCPMAN_HEADER_SIZE;
}

int cmd_clock_set(const Frame& f)
{
    if (!f.carries(kClockBytes)) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    const uint8_t* d = f.data();
    tm_s t{};
    t.tm_year = d[0] + 100;
    t.tm_mon = d[1];
    t.tm_mday = d[2];
    t.tm_wday = d[3] % 7;   // 7 = Sunday
    t.tm_hour = d[4];
    t.tm_min = d[5];
    t.tm_sec = d[6];
    t.tm_isdst = -1;        // the C library knows whether daylight saving applies
    bsp_setClock(&t);
    return TCPMAN_FRAME_SIZE;
}

int cmd_clock_read(const Frame& f)
{
    const tm_s* t = bsp_getClock();
    uint8_t* d = f.data();
    d[0] = static_cast<uint8_t>(t->tm_year - 100);
    d[1] = static_cast<uint8_t>(t->tm_mon);
    d[2] = static_cast<uint8_t>(t->tm_mday);
    d[3] = static_cast<uint8_t>(t->tm_wday == 0 ? 7 : t->tm_wday);
    d[4] = static_cast<uint8_t>(t->tm_hour);
    d[5] = static_cast<uint8_t>(t->tm_min);
    d[6] = static_cast<uint8_t>(t->tm_sec);
    return TCPMAN_HEADER_SIZE + kClockBytes;
}

uint8_t* put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
    return p + bytes;
}

uint8_t* put_u32_saturated(uint8_t* p, uint64_t v)
{
    return put_be(p, v > UINT32_MAX ? UINT32_MAX : v, 4);
}

// Byte 7: 0 status, 1 start capture (configured file, else the default), 2 stop.
// Data: capture active, then records, dropped, rotations, noise octets and
// duplicate-MAC frames as 64-bit big-endian numbers.
int cmd_mstp_line(const Frame& f)
{
    if (f.arg() == ML_CAPTURE_START) {
        if (mstp_capture_start_configured(true) != 0)
            f.set_status(kRefused);
    } else if (f.arg() == ML_CAPTURE_STOP) {
        mstp_capture_stop();
    } else if (f.arg() != ML_STATUS) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    const MSTP_CAPTURE_STATS c = mstp_capture_stats();
    const MSTP_LINE_STATS l = mstp_line_stats();
    uint8_t* p = f.data();
    *p++ = c.active ? 1 : 0;
    for (uint64_t v : {c.records, c.dropped, c.rotations, l.noise_octets, l.duplicate_mac_frames})
        p = put_be(p, v, 8);
    f.set_size(static_cast<uint16_t>(p - f.data()));
    return static_cast<int>(p - f.buf);
}

// Stations from the MAC in byte 7 on, as many as fit; the address of the reply
// is the MAC to ask for next (256 when the table is done).
int cmd_mstp_stations(const Frame& f)
{
    uint8_t* p = f.data();
    unsigned mac = f.arg();
    for (; mac < MSTP_LINE_STATIONS && p + kStationRecord <= f.data() + TCPMAN_DATA_SIZE; ++mac) {
        MSTP_STATION_STATS s{};
        if (!mstp_line_station(static_cast<uint8_t>(mac), &s))
            continue;
        *p++ = s.mac;
        for (uint64_t v : {s.rx_frames, s.rx_octets, s.header_crc_errors, s.data_crc_errors, s.tokens_to,
                           s.tokens_from, s.pfm_replies, s.reply_timeouts, s.last_heard})
            p = put_u32_saturated(p, v);
    }
    f.set_size(static_cast<uint16_t>(p - f.data()));
    put_be(f.buf + 4, mac, 4);
    return static_cast<int>(p - f.buf);
}

// Data: one record per counter a path keeps: path, reason, 64-bit big-endian count.
int cmd_link_drops(const Frame& f)
{
    uint8_t* p = f.data();
    for (int path = 0; path < DROP_PATH_COUNT; ++path) {
        for (int reason = 0; reason < DROP_REASON_COUNT; ++reason) {
            const auto pa = static_cast<LINK_DROP_PATH>(path);
            const auto re = static_cast<LINK_DROP_REASON>(reason);
            if (!link_drops_applies(pa, re))
                continue;
            *p++ = pa;
            *p++ = re;
            p = put_be(p, link_drops_get(pa, re), 8);
        }
    }
    f.set_size(static_cast<uint16_t>(p - f.data()));
    return static_cast<int>(p - f.buf);
}

int cmd_prog_control(const Frame& f)
{
    ModelLock guard;
    switch (f.arg()) {
    case PC_STOP:
        prg_setRequestToStop(true);
        prg_setRetainWriteableFlag(false);
        break;
    case PC_RESTART:
        // The supervisor clears the retained memory and runs the program in
        // program memory again from its start, its objects created anew.
        prg_setRequestRestart(true);
        break;
    case PC_RUN:
        // Also resumes a program whose stop was acknowledged.
        prg_setRequestToStop(false);
        prg_setAckStopFlag(false);
        break;
    default:
        break;
    }
    return TCPMAN_FRAME_SIZE;
}

int cmd_mem_read(const Frame& f)
{
    const uint16_t size = f.size();
    if (!data_range_ok(f.address(), size)) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    ModelLock guard;
    for (uint16_t i = 0; i < size; ++i)
        f.data()[i] = IO_ReadMemByte(static_cast<uint64_t>(f.address()) + i);
    return TCPMAN_HEADER_SIZE + size;
}

int cmd_mem_write(const Frame& f)
{
    const uint16_t size = f.size();
    if (!data_range_ok(f.address(), size) || !f.carries(size)) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    std::printf("Write offset=%08X size=%d\n", f.address(), size);
    ModelLock guard;
    // The engine's store path: retained bytes count as modified and reach the files.
    for (uint16_t i = 0; i < size; ++i)
        IO_WriteMemByte(static_cast<uint64_t>(f.address()) + i, f.data()[i]);
    return TCPMAN_FRAME_SIZE;
}

int cmd_params_read(const Frame& f)
{
    const _GEN_DEFS rec = dGetGeneralData();
    dGenDefsEncode(&rec, f.data());
    return TCPMAN_HEADER_SIZE + static_cast<int>(GEN_DEFS_SIZE);
}

int cmd_params_write(const Frame& f)
{
    _GEN_DEFS rec{};
    if (f.carries(static_cast<int>(GEN_DEFS_SIZE)))
        dGenDefsDecode(f.data(), &rec);
    // A record without the validity code would be replaced by defaults at the
    // next start: refuse it instead of saving it.
    if (rec.norflash_valid_code != BAC_VALIDITY) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    // The name check looks into the object registry.
    ModelLock guard;
    // A record that cannot be saved is refused and the old one stays, in
    // memory and in the files (the save prints and logs why).
    const int saved = dChangeGeneralData(
        [&rec](_GEN_DEFS& r) {
            r = rec;
            CheckRecord(&r);
            return true;
        },
        ParamsSave::undo);
    if (saved != 1) {
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    }
    return TCPMAN_FRAME_SIZE;
}

// ---- thread ---------------------------------------------------------------

std::atomic<bool> stop_requested{false};
constexpr int64_t kAcceptRetryMs = 500;
std::once_flag wake_once;
int wake_fd = -1;

int wake_descriptor()
{
    std::call_once(wake_once, [] { wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    return wake_fd;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Waits until `fd` is readable: 1 readable, 0 stop requested, -1 error,
// 2 nothing arrived within `timeout_ms` (negative = no limit).
int wait_readable(int fd, int64_t timeout_ms = -1)
{
    const uint64_t start = Time_getTimer();
    for (;;) {
        if (stop_requested.load())
            return 0;
        // Without the wake-up descriptor the stop flag is polled.
        int64_t wait_ms = wake_descriptor() >= 0 ? -1 : 200;
        if (timeout_ms >= 0) {
            const int64_t left = timeout_ms - static_cast<int64_t>(Time_getTimer() - start);
            if (left <= 0)
                return 2;
            wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
        }
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_descriptor(), POLLIN, 0}}};
        const int n = poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, static_cast<int>(wait_ms));
        if (n < 0 && errno != EINTR)
            return -1;
        if (stop_requested.load())
            return 0;
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return 1;
    }
}

// One connection at a time: a client that stays silent for `idle_s` seconds
// is closed so that it cannot hold the port for everyone else.
void connection_handler(int sock, const tcpman* params, uint32_t idle_s)
{
    std::array<uint8_t, TCPMAN_FRAME_SIZE> buffer{};
    const int64_t idle_ms = idle_s == 0 ? -1 : static_cast<int64_t>(idle_s) * 1000;
    for (;;) {
        const int r = wait_readable(sock, idle_ms);
        if (r == 2) {
            std::printf("[TCPMAN] connection idle for %u s, closed\n", idle_s);
            return;
        }
        if (r != 1)
            return;
        const ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::puts("[TCPMan] recv failed");
            return;
        }
        if (params && params->incoming_callback)
            params->incoming_callback(buffer.data(), static_cast<int>(n));
        size_t sent = 0;
        while (sent < buffer.size()) {
            const ssize_t s = send(sock, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
            if (s < 0 && errno == EINTR)
                continue;
            if (s <= 0)
                return;
            sent += static_cast<size_t>(s);
        }
        buffer.fill(0);
    }
}

// Failures of the port are also written to the log: without the port the
// controller runs on and would otherwise look healthy.
void complain(const char* what, const char* address, uint16_t port, int err)
{
    std::printf("[TCPMAN] %s %s:%d: %s\n", what, address, port, std::strerror(err));
    log_func(log_error, "[TCPMAN] %s %s:%d: %s", what, address, port, std::strerror(err));
}

void serve(const tcpman* params)
{
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) {
        std::puts("[TCPMAN] Could not create socket");
        return;
    }
    uint16_t port = 0;
    char bind_text[CONF_IPBIND_SIZE] = {};
    uint32_t idle_s = CONF_DEFAULT_IP_IDLE_TIMEOUT;
    {
        // The main thread may be reloading the configuration meanwhile.
        std::lock_guard<std::recursive_mutex> lk(conf_lock());
        const BSP_CONFIGURATION& bsp = conf_getStruct()->bsp_conf;
        port = bsp.IPPort;
        std::memcpy(bind_text, bsp.IPBind, sizeof bind_text);
        bind_text[sizeof bind_text - 1] = '\0';
        idle_s = bsp.IPIdleTimeout;
    }
    std::printf("[TCPMAN] Socket created on port %d\n", port);
    const char* shown = bind_text[0] ? bind_text : "0.0.0.0";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    // A mistyped address keeps the port closed rather than open on every address.
    if (bind_text[0] && inet_pton(AF_INET, bind_text, &addr.sin_addr) != 1) {
        std::puts("[TCPMAN] bind failed. Error");
        complain("IPBind is not an IPv4 address:", shown, port, EINVAL);
        return;
    }
    const int on = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        const int err = errno;
        std::puts("[TCPMAN] bind failed. Error");
        complain("cannot listen on", shown, port, err);
        return;
    }
    std::puts("[TCPMAN] bind done");
    if (listen(listener.fd, 3) < 0) {
        const int err = errno;
        std::puts("[TCPMAN] accept failed");
        complain("cannot listen on", shown, port, err);
        return;
    }
    bool accept_failing = false;
    for (;;) {
        const int r = wait_readable(listener.fd);
        if (r == 0)
            return;
        Fd conn(r > 0 ? accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC) : -1);
        if (conn.fd < 0) {
            const int err = r > 0 ? errno : EIO;
            // A peer that gave up between poll and accept is not a failure.
            if (r > 0 && (err == ECONNABORTED || err == EINTR || err == EAGAIN))
                continue;
            // Out of descriptors and the like pass: the port keeps listening,
            // after a pause so that a lasting failure does not spin. Said once
            // per run of failures, not twice a second.
            if (!accept_failing) {
                std::printf("[TCPMAN] accept failed: %s\n", std::strerror(err));
                log_func(log_error, "[TCPMAN] accept failed: %s", std::strerror(err));
            }
            accept_failing = true;
            if (wait_readable(-1, kAcceptRetryMs) == 0)
                return;
            continue;
        }
        accept_failing = false;
        connection_handler(conn.fd, params, idle_s);
    }
}

}  // namespace

int TCPMan_Cmd(uint8_t* buffer, int length)
{
    if (!buffer || length <= 0)
        return 0;
    const Frame f{buffer, length};
    switch (f.cmd()) {
    case CMD_IDENTIFY:
        std::memcpy(f.data(), kIdentity, sizeof kIdentity);
        f.data()[5] = prg_getAckStopFlag() ? 0 : 1;
        f.data()[6] = prg_getProgramState();   // 0 none, 1 running, 2 stopped, 3 load failed
        return TCPMAN_HEADER_SIZE + 7;
    case CMD_PROG_READ:
        return cmd_prog_read(f);
    case CMD_PROG_WRITE:
        return cmd_prog_write(f);
    case CMD_CLOCK_SET:
        return cmd_clock_set(f);
    case CMD_CLOCK_READ:
        return cmd_clock_read(f);
    case CMD_NOP_5:
    case CMD_NOP_6:
    case CMD_NOP_7:
    case CMD_NOP_24:
    case CMD_NOP_25:
        return TCPMAN_FRAME_SIZE;
    case CMD_REFUSED:
        f.set_status(kRefused);
        return TCPMAN_HEADER_SIZE;
    case CMD_PROG_CONTROL:
        return cmd_prog_control(f);
    case CMD_WATCHDOG:
        bsp_activeWatchdog(f.arg());
        return TCPMAN_FRAME_SIZE;
    case CMD_MEM_READ:
        return cmd_mem_read(f);
    case CMD_LONG_READ:
        std::memset(f.data(), 0, 4);
        return TCPMAN_HEADER_SIZE + 4;
    case CMD_PARAMS_READ:
        return cmd_params_read(f);
    case CMD_PARAMS_WRITE:
        return cmd_params_write(f);
    case CMD_MEM_WRITE:
        return cmd_mem_write(f);
    case CMD_MSTP_LINE:
    case CMD_MSTP_STATIONS:
        if (!conf_getBacnetConf().extensions.mstp_line_stats)
            break;
        return f.cmd() == CMD_MSTP_LINE ? cmd_mstp_line(f) : cmd_mstp_stations(f);
    case CMD_LINK_DROPS:
        if (!conf_getBacnetConf().extensions.drop_counters)
            break;
        return cmd_link_drops(f);
    default:
        break;
    }
    std::puts("Unhandled command");
    return TCPMAN_FRAME_SIZE;
}

void* TCPMan_task(void* params)
{
    if (!params)
        std::puts("[TCPMAN] parameters are NULL!");
    serve(static_cast<const tcpman*>(params));
    // Without the port the rest of the firmware runs on; wait for the stop.
    while (wait_readable(-1) != 0) {
    }
    // Consumed, so a later thread of this body runs again.
    stop_requested = false;
    uint64_t drain = 0;
    if (wake_descriptor() >= 0)
        while (read(wake_descriptor(), &drain, sizeof drain) > 0) {
        }
    return nullptr;
}

void TCPMan_requestStop()
{
    stop_requested = true;
    const uint64_t one = 1;
    if (wake_descriptor() >= 0)
        (void)!write(wake_descriptor(), &one, sizeof one);
}
