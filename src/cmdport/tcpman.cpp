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
#include "engine/retain_file.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "platform/version.h"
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

constexpr uint8_t kIdentity[5] = {193, 160, KLX_VERSION_MAJOR, KLX_VERSION_MINOR, KLX_VERSION_PATCH};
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
    const uint64_t address = f.address();
    // The bytes written over, put back when the retained files cannot be saved.
    std::array<uint8_t, TCPMAN_DATA_SIZE> before{};
    {
        ModelLock guard;
        for (uint16_t i = 0; i < size; ++i) {
            before[i] = IO_ReadMemByte(address + i);
            // The engine's store path: retained bytes count as modified.
            IO_WriteMemByte(address + i, f.data()[i]);
        }
    }
    // A retained value is answered only once it is on disk: the tool must not
    // believe a value survives a restart when the store fails (disk full,
    // read-only). The save prints and logs why.
    if (address < RETAIN_MEM_OFFSET || size == 0 || rf_SaveNow() >= 0)
        return TCPMAN_FRAME_SIZE;
    {
        // Refused, and memory as before (a byte changed meanwhile by someone
        // else stays as they left it).
        ModelLock guard;
        for (uint16_t i = 0; i < size; ++i) {
            if (IO_ReadMemByte(address + i) == f.data()[i])
                IO_WriteMemByte(address + i, before[i]);
        }
    }
    f.set_size(0);
    f.set_status(kRefused);
    return TCPMAN_HEADER_SIZE;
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

struct Conn {
    int fd = -1;
    size_t got = 0;         // request bytes received
    size_t sent = 0;        // reply bytes sent
    bool replying = false;
    uint64_t since = 0;     // ms: request's first byte, reply ready, or idle since
    std::array<uint8_t, TCPMAN_FRAME_SIZE> buf{};
};

struct TcpmanState {
    std::atomic<bool> stop_requested{false};
    // Opened once, on first use, for the life of the process (a reset keeps it).
    int wake_fd = -1;
    std::array<Conn, LIMIT_CMDPORT_CONNECTIONS> conns;
};
TcpmanState tcp;

constexpr int64_t kAcceptRetryMs = 500;
std::once_flag wake_once;

int wake_descriptor()
{
    std::call_once(wake_once, [] { tcp.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    return tcp.wake_fd;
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
        if (tcp.stop_requested.load())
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
        if (tcp.stop_requested.load())
            return 0;
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return 1;
    }
}

// Failures of the port are also written to the log: without the port the
// controller runs on and would otherwise look healthy.
void complain(const char* what, const char* address, uint16_t port, int err)
{
    std::printf("[TCPMAN] %s %s:%d: %s\n", what, address, port, std::strerror(err));
    log_func(log_error, "[TCPMAN] %s %s:%d: %s", what, address, port, std::strerror(err));
}

// ---- connections ----------------------------------------------------------
//
// A request is one whole frame of TCPMAN_FRAME_SIZE bytes however TCP cuts it
// up; its reply is one whole frame. Commands run one at a time on this thread,
// but up to LIMIT_CMDPORT_CONNECTIONS clients are held at once and served in
// turn (one frame each per round), so a slow or silent client delays nobody.

struct Timeouts {
    int64_t idle_ms;      // silent between requests; negative = no limit
    int64_t request_ms;   // from a request's first byte to its last, and for its reply
    uint32_t idle_s;
    uint32_t request_s;
};


void drop(Conn& c)
{
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.got = 0;
    c.sent = 0;
    c.replying = false;
    c.buf.fill(0);
}

// No connection held, no stop pending; the wake-up descriptor stays.
void tcpman_reset()
{
    tcp.stop_requested = false;
    for (Conn& c : tcp.conns) {
        drop(c);
        c = Conn{};
    }
}
KLX_MODULE_STATE(tcp, "cmdport/tcpman", tcpman_reset);

bool idle(const Conn& c) { return c.fd >= 0 && !c.replying && c.got == 0; }

// When `c` must be closed, as a tick; 0 when never.
uint64_t deadline(const Conn& c, const Timeouts& t)
{
    if (!idle(c))
        return c.since + static_cast<uint64_t>(t.request_ms);
    return t.idle_ms < 0 ? 0 : c.since + static_cast<uint64_t>(t.idle_ms);
}

// Sends what the socket takes of the reply; false when the connection is gone.
bool send_reply(Conn& c, uint64_t now)
{
    while (c.sent < c.buf.size()) {
        const ssize_t s = send(c.fd, c.buf.data() + c.sent, c.buf.size() - c.sent, MSG_NOSIGNAL);
        if (s < 0 && errno == EINTR)
            continue;
        if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (s <= 0)
            return false;
        c.sent += static_cast<size_t>(s);
    }
    c.replying = false;
    c.got = 0;
    c.sent = 0;
    c.since = now;
    c.buf.fill(0);
    return true;
}

// Takes at most the rest of one frame, so that the next frame waits for the
// next round and the other clients get theirs in between. False when the
// connection is gone.
bool receive(Conn& c, const tcpman* params, uint64_t now)
{
    const ssize_t n = recv(c.fd, c.buf.data() + c.got, c.buf.size() - c.got, 0);
    if (n == 0)
        return false;
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        std::puts("[TCPMan] recv failed");
        return false;
    }
    if (c.got == 0)
        c.since = now;   // the request's deadline runs from its first byte
    c.got += static_cast<size_t>(n);
    if (c.got < c.buf.size())
        return true;
    if (params && params->incoming_callback)
        params->incoming_callback(c.buf.data(), static_cast<int>(c.buf.size()));
    c.replying = true;
    c.since = Time_getTimer();
    return send_reply(c, c.since);
}

void expire(Conn& c, const Timeouts& t, uint64_t now)
{
    const uint64_t end = deadline(c, t);
    if (c.fd < 0 || end == 0 || now < end)
        return;
    if (idle(c))
        std::printf("[TCPMAN] connection idle for %u s, closed\n", t.idle_s);
    else if (c.replying)
        std::printf("[TCPMAN] reply not taken within %u s, connection closed\n", t.request_s);
    else
        std::printf("[TCPMAN] request incomplete after %u s (%zu of %d bytes), connection closed\n", t.request_s,
                    c.got, TCPMAN_FRAME_SIZE);
    drop(c);
}

// A client that has not started a request for the request time-out may be
// closed for a newcomer when every slot is taken; one that just connected
// keeps its slot to send its first request.
bool evictable(const Conn& c, const Timeouts& t, uint64_t now)
{
    // `since` may be a tick later than `now` when a reply just went out.
    return idle(c) && now >= c.since && now - c.since >= static_cast<uint64_t>(t.request_ms);
}

bool slot_available(const Timeouts& t, uint64_t now)
{
    return std::any_of(tcp.conns.begin(), tcp.conns.end(),
                       [&](const Conn& c) { return c.fd < 0 || evictable(c, t, now); });
}

// A free slot, else the one idle the longest closed for the newcomer.
Conn& slot_for_newcomer(const Timeouts& t, uint64_t now)
{
    Conn* oldest = nullptr;
    for (Conn& c : tcp.conns) {
        if (c.fd < 0)
            return c;
        if (evictable(c, t, now) && (!oldest || c.since < oldest->since))
            oldest = &c;
    }
    std::puts("[TCPMAN] all connections in use, the longest idle one closed");
    drop(*oldest);
    return *oldest;
}

// Accepts what waits, as far as slots allow. Returns false when accept failed
// for want of resources (the caller pauses before trying again).
bool accept_waiting(int listener, const Timeouts& t, uint64_t now, bool* failing)
{
    while (slot_available(t, now)) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            // Nothing waits, or a peer gave up between poll and accept.
            if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR)
                return true;
            // Out of descriptors and the like pass: the port keeps listening,
            // after a pause so that a lasting failure does not spin. Said once
            // per run of failures, not twice a second.
            if (!*failing) {
                std::printf("[TCPMAN] accept failed: %s\n", std::strerror(err));
                log_func(log_error, "[TCPMAN] accept failed: %s", std::strerror(err));
            }
            *failing = true;
            return false;
        }
        *failing = false;
        Conn& c = slot_for_newcomer(t, now);
        c.fd = fd;
        c.since = now;
    }
    return true;
}

void serve_connections(int listener, const tcpman* params, const Timeouts& t)
{
    std::array<pollfd, LIMIT_CMDPORT_CONNECTIONS + 2> fds{};
    std::array<Conn*, LIMIT_CMDPORT_CONNECTIONS + 2> owner{};
    bool accept_failing = false;
    uint64_t accept_pause_until = 0;
    for (;;) {
        uint64_t now = Time_getTimer();
        size_t n = 0;
        const bool take_new = now >= accept_pause_until && slot_available(t, now);
        fds[n++] = {take_new ? listener : -1, POLLIN, 0};
        fds[n++] = {wake_descriptor(), POLLIN, 0};
        // Without the wake-up descriptor the stop flag is polled.
        uint64_t next = wake_descriptor() >= 0 ? 0 : now + 200;
        const auto sooner = [&next](uint64_t at) {
            if (at != 0 && (next == 0 || at < next))
                next = at;
        };
        const auto later = [&](uint64_t at) {
            if (at > now)
                sooner(at);
        };
        later(accept_pause_until);
        for (Conn& c : tcp.conns) {
            if (c.fd < 0)
                continue;
            owner[n] = &c;
            fds[n++] = {c.fd, static_cast<short>(c.replying ? POLLOUT : POLLIN), 0};
            sooner(deadline(c, t));
            if (idle(c) && !take_new)
                later(c.since + static_cast<uint64_t>(t.request_ms));   // then evictable
        }
        const int wait_ms = next == 0 ? -1 : static_cast<int>(next > now ? std::min<uint64_t>(next - now, 60000) : 0);
        const int ready = poll(fds.data(), n, wait_ms);
        if (ready < 0 && errno != EINTR) {
            std::printf("[TCPMAN] poll failed: %s\n", std::strerror(errno));
            return;
        }
        if (tcp.stop_requested.load())
            return;
        now = Time_getTimer();
        for (size_t i = 2; i < n && ready > 0; ++i) {
            Conn& c = *owner[i];
            if (fds[i].revents == 0)
                continue;
            const bool alive = c.replying ? send_reply(c, now) : receive(c, params, now);
            if (!alive)
                drop(c);
        }
        for (Conn& c : tcp.conns)
            expire(c, t, now);
        if (ready > 0 && fds[0].fd >= 0 && (fds[0].revents & POLLIN) &&
            !accept_waiting(listener, t, now, &accept_failing))
            accept_pause_until = now + kAcceptRetryMs;
    }
}

void serve(const tcpman* params)
{
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd < 0) {
        std::puts("[TCPMAN] Could not create socket");
        return;
    }
    uint16_t port = 0;
    char bind_text[CONF_IPBIND_SIZE] = {};
    bool fallback = false;
    Timeouts t{};
    {
        // The main thread may be reloading the configuration meanwhile.
        const BSP_CONFIGURATION bsp = conf_getBspConf();
        port = bsp.IPPort;
        std::memcpy(bind_text, bsp.IPBind, sizeof bind_text);
        bind_text[sizeof bind_text - 1] = '\0';
        fallback = bsp.IPBindFallback;
        t.idle_s = bsp.IPIdleTimeout;
        t.request_s = bsp.IPRequestTimeout ? bsp.IPRequestTimeout : CONF_DEFAULT_IP_REQUEST_TIMEOUT;
    }
    t.idle_ms = t.idle_s == 0 ? -1 : static_cast<int64_t>(t.idle_s) * 1000;
    t.request_ms = static_cast<int64_t>(t.request_s) * 1000;
    std::printf("[TCPMAN] Socket created on port %d\n", port);
    if (fallback)
        conf_warn("[TCPMAN] no configuration file read: the command port listens on %s only", bind_text);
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
    if (listen(listener.fd, static_cast<int>(LIMIT_CMDPORT_BACKLOG)) < 0) {
        const int err = errno;
        std::puts("[TCPMAN] accept failed");
        complain("cannot listen on", shown, port, err);
        return;
    }
    serve_connections(listener.fd, params, t);
    for (Conn& c : tcp.conns)
        drop(c);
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
    tcp.stop_requested = false;
    uint64_t drain = 0;
    if (wake_descriptor() >= 0)
        while (read(wake_descriptor(), &drain, sizeof drain) > 0) {
        }
    return nullptr;
}

void TCPMan_requestStop()
{
    tcp.stop_requested = true;
    const uint64_t one = 1;
    if (wake_descriptor() >= 0)
        (void)!write(wake_descriptor(), &one, sizeof one);
}
