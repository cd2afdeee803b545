#include "runtime/udp_manager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "services/apdu.h"
#include "net/bip.h"
#include "net/bvlc.h"
#include "net/link_port.h"
#include "net/npdu.h"
#include "net/router.h"
#include "services/whois.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/netfunc.h"
#include "settings/configuration.h"
#include "platform/module_state.h"
#include "runtime/link_thread.h"

namespace {

constexpr uint64_t I_AM_ROUTER_FIRST_MS = 1500;
constexpr int MAX_IDLE_WAIT_MS = 1000;
constexpr int RX_BURST = BACNET_QUEUE_SLOTS - 1;        // datagrams taken per wake-up

const LINK_PORT& ip_port() { return *link_port(BACNET_PORT_BIP); }

uint8_t who_is_mac() { return conf_getBacnetConf().mstp_bac_mac; }
void send_i_am() { (void)Send_I_Am(apdu_transmit_buffer()); }   // unconfirmed: nothing to retry
void send_who_is() { Send_WhoIs(-1, -1); }

constexpr LINK_ANNOUNCE_OPS kAnnounce = {BACNET_PORT_BIP, I_AM_ROUTER_FIRST_MS, who_is_mac, send_i_am, send_who_is,
                                         nullptr};

// A link that did not start (no address on the interface yet, the port taken)
// is tried again with a growing pause, within bip_conf.link_timeout.
constexpr uint64_t RETRY_FIRST_MS = 1000;
constexpr uint64_t RETRY_MAX_MS = 10000;
struct Retry {
    bool pending = false;
    uint32_t attempts = 0;
    uint64_t first_failure = 0;   // tick of the first failed attempt
    LinkTimer next{};
    uint64_t pause_ms = RETRY_FIRST_MS;
};

// With a client on the same core, the next request is usually waiting by the
// time the pass has sent its answers (the client ran while this thread
// sent): the pass then tries the socket before polling, one system call less
// per request. A miss costs one empty receive; only frequent misses (more
// than about one in MISS_WEIGHT tries: a client that answers slowly) go back
// to polling for HOLD_OFF_AFTER_MISS requests, so such a client costs one
// empty receive in that many requests.
//
// recvmmsg tries once more after the last datagram it finds, an empty
// receive inside the call: the batch asked for follows what the last ones
// brought (doubling while full), so one request at a time asks for one.
constexpr unsigned HOLD_OFF_AFTER_MISS = 64;
constexpr unsigned MISS_WEIGHT = 8;
constexpr unsigned MISS_LIMIT = 3 * MISS_WEIGHT;
struct Speculation {
    bool armed = false;
    unsigned hold_off = 0;
    unsigned misses = 0;        // MISS_WEIGHT per miss, less one per hit
    unsigned batch = RX_BURST;  // datagrams asked for next without polling
};

uint32_t next_wait_ms();
void wait_for_work(uint32_t ms);
void pass();
constexpr LINK_THREAD_OPS kThread = {BACNET_PORT_BIP, nullptr, next_wait_ms, wait_for_work, udp_manager_wakeup, pass};

// Everything the link keeps. The reset stops a running thread first.
struct UdpState {
    LinkThread link{&kThread};
    Retry retry;                    // under link.start_mutex
    std::atomic<int> wake_fd{-1};
    // The rest is touched only by the UDP thread once it runs (and by tests driving the step).
    LinkAnnouncer manager;
    Speculation speculation;
    std::array<_bcnet_queue_msg, RX_BURST> rx_msgs;   // datagrams are received straight into queue elements
    std::array<BIP_DATAGRAM, RX_BURST> rx_batch;
    _bcnet_queue_msg step_msg;
};
UdpState S;
void udp_state_reset();
KLX_MODULE_STATE(S, "runtime/udp_manager", udp_state_reset);

void reset_manager() {
    S.manager.reset(kAnnounce);
    S.speculation = {};
    for (size_t i = 0; i < S.rx_batch.size(); ++i) S.rx_batch[i] = {S.rx_msgs[i].data, sizeof S.rx_msgs[i].data, 0, {}};
}

// Takes every datagram that is ready, in one system call; fewer than asked
// for means none is left.
void receive_ready() {
    auto& msgs = S.rx_msgs;
    auto& batch = S.rx_batch;   // pointing into msgs since the reset
    Speculation& sp = S.speculation;
    const unsigned ask = sp.armed ? sp.batch : unsigned{RX_BURST};   // after a wait: whatever piled up
    const int received = bip_receive_many(batch.data(), ask);
    if (received > 0) {
        if (sp.armed && sp.misses > 0) --sp.misses;
        sp.armed = sp.hold_off == 0;
        if (sp.hold_off > 0) --sp.hold_off;
        const auto got = static_cast<unsigned>(received);
        sp.batch = got == ask ? std::min(2 * got, unsigned{RX_BURST}) : got;
    } else {
        if (sp.armed) {
            sp.misses = std::min(sp.misses + MISS_WEIGHT, 2 * MISS_LIMIT);
            if (sp.misses > MISS_LIMIT) sp.hold_off = HOLD_OFF_AFTER_MISS;
        }
        sp.armed = false;
    }
    // Once the link's first pass is over, and nothing older waits in the queue,
    // each NPDU is handled where it was received instead of being copied into
    // the queue and out again in the step.
    const bool direct = !S.manager.first_pass_pending() && bacnet_queue_ActualSize(ip_port().rx_queue) == 0;
    for (int i = 0; i < received; ++i) {
        BIP_DATAGRAM& d = batch[static_cast<size_t>(i)];
        BACNET_ADDRESS src{};
        const uint16_t len = bvlc_input(d.data, d.len, &d.from, &src);
        if (len == 0) continue;
        _bcnet_queue_msg& msg = msgs[static_cast<size_t>(i)];
        if (!direct) {
            (void)link_port_queue_received(ip_port(), src, len, &msg);
            continue;
        }
        link_port_mark_received(ip_port(), src, len, &msg);
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));
    }
}

// Counted once by the socket half: TX when it left, INVALID when it did not
// (a held datagram at the pass's flush). The NAT copy is not counted.
int send_counted(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned length) {
    bip_count_next_datagram();
    const int rv = bvlc_send_pdu_nat(dest, npdu_data, pdu, length);
    bip_count_end();
    return rv;
}

// A PDU made on this thread (a reply to a request of the pass) joins the
// pass's send batch at once, unless older ones from other threads still wait
// in the queue: those go first.
bool send_direct(const BACNET_ADDRESS& dest, const BACNET_NPDU_DATA& npdu_data, const void* pdu, unsigned length) {
    if (!link_thread_is_current(S.link) || bacnet_queue_ActualSize(ip_port().tx_queue) > 0) return false;
    BACNET_ADDRESS to = dest;
    BACNET_NPDU_DATA data = npdu_data;
    if (send_counted(&to, &data, static_cast<uint8_t*>(const_cast<void*>(pdu)), length) < 1)
        log_console("Err send TX message:\n\r");
    return true;
}

// Replies this thread queued after its last send go out without sleeping.
uint32_t next_wait_ms() {
    if (S.speculation.armed) return 0;
    if (bacnet_queue_ActualSize(ip_port().tx_queue) > 0) return 0;
    if (S.manager.starting()) return 1;
    return static_cast<uint32_t>(std::clamp<uint64_t>(S.manager.wait(), 1, MAX_IDLE_WAIT_MS));
}

// Until a datagram or a wake-up arrives.
void wait_for_work(uint32_t ms) {
    if (S.speculation.armed) return;
    struct pollfd pfd[2] = {{bip_socket(), POLLIN, 0}, {S.wake_fd, POLLIN, 0}};
    poll(pfd, 2, static_cast<int>(ms));
    if (pfd[1].revents & POLLIN) {
        uint64_t value;
        if (const int fd = S.wake_fd; fd >= 0) (void)!read(fd, &value, sizeof value);
    }
}

// Every answer of the pass leaves in one batch, after the requests that caused it.
void pass() {
    bip_send_hold();
    receive_ready();
    udp_manager_step();
    (void)bip_send_flush();   // refused PDUs are counted by the flush
}


// Console and log: a link that did not start leaves a process that looks healthy.
__attribute__((format(printf, 2, 3))) void report(logging_level level, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("%s\n\r", line);
    log_func(level, "%s", line);
}

void report_link_failure(const char* format, const char* subject, const char* reason) {
    char line[256];
    snprintf(line, sizeof line, format, subject, reason);
    report(log_error, "%s", line);
}

}  // namespace

namespace {

// One attempt to bring the link up; the link's start_mutex held. Prints and logs why it failed.
bool start_link() {
    const BACNET_CONFIGURATION conf = conf_getBacnetConf();

    char host[BSP_NET_HOST_TEXT_SIZE] = {};
    if (!bsp_net_getHostAddressByItfcName(conf.bacnet_iface, host)) {
        // Without this line the device would only be silent on BACnet/IP.
        report_link_failure("ERROR: BACnet/IP interface %s: %s", conf.bacnet_iface,
                            if_nametoindex(conf.bacnet_iface) == 0 ? "no such interface"
                                                                   : "it has no IPv4 address");
        return false;
    }
    bip_set_broadcast_addr(INADDR_BROADCAST);
    bip_set_port(htons(conf.bacnet_port));
    if (!bip_init(conf.bacnet_iface)) {
        const int err = errno;
        printf("ERROR setting BACNET iface: %s\n\r", conf.bacnet_iface);
        char where[96];
        snprintf(where, sizeof where, "%s UDP port %u", conf.bacnet_iface, conf.bacnet_port);
        report_link_failure("ERROR: BACnet/IP %s cannot be opened: %s", where, strerror(err));
        return false;
    }
    struct in_addr own {};
    if (inet_pton(AF_INET, host, &own) == 1) bip_set_addr(own.s_addr);

    reset_manager();
    S.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (S.wake_fd < 0 || !link_thread_start(S.link)) {
        printf("ERROR: [main] impossible to create UDP thread");
        if (S.wake_fd >= 0) close(S.wake_fd.exchange(-1));
        bip_cleanup();
        return false;
    }
    if (conf.nat_forward_enable) {
        struct in_addr global {};
        global.s_addr = bip_getaddrbyname(conf.nat_forward_site);
        bvlc_set_global_address_for_nat(&global);
    }
    link_port_stats_init(BACNET_PORT_BIP);
    if (S.retry.pending) {
        report(log_info, "BACnet/IP link up on %s UDP port %u after %u failed attempts", conf.bacnet_iface,
               conf.bacnet_port, S.retry.attempts);
    }
    S.retry = Retry{};
    return true;
}

// After a failed attempt: the next one, no later than the time limit (0 = none).
// false once the limit has passed.
bool schedule_retry(uint32_t limit_s) {
    const uint64_t now = Time_getTimer();
    if (!S.retry.pending) {
        S.retry.pending = true;
        S.retry.first_failure = now;
        S.retry.pause_ms = RETRY_FIRST_MS;
    }
    ++S.retry.attempts;
    uint64_t pause = S.retry.pause_ms;
    if (limit_s != 0) {
        const uint64_t limit_ms = static_cast<uint64_t>(limit_s) * 1000;
        const uint64_t spent = now - S.retry.first_failure;
        if (spent >= limit_ms) return false;
        pause = std::min(pause, limit_ms - spent);
    }
    S.retry.next.restart(pause);
    S.retry.pause_ms = std::min(S.retry.pause_ms * 2, RETRY_MAX_MS);
    report(log_warning, "BACnet/IP link not up (attempt %u), next attempt in %llu ms", S.retry.attempts,
           static_cast<unsigned long long>(pause));
    return true;
}

}  // namespace

int udp_manager_init(void) {
    std::lock_guard lock(S.link.start_mutex);
    link_thread_install(S.link);
    link_set_direct_send(BACNET_PORT_BIP, send_direct);
    if (S.link.started) return 0;
    if (start_link()) return 0;
    (void)schedule_retry(0);   // the limit is checked by the retries
    return -1;
}

int udp_manager_retry(void) {
    std::lock_guard lock(S.link.start_mutex);
    if (S.link.started || !S.retry.pending) return 1;
    if (!S.retry.next.elapsed()) return 0;
    if (start_link()) return 1;
    const uint32_t limit_s = conf_getBacnetConf().link_timeout;
    if (schedule_retry(limit_s)) return 0;
    report(log_fatal, "ERROR: BACnet/IP link not up within %u s, exit", limit_s);
    S.retry = Retry{};
    return -1;
}

void udp_manager_exit(void) {
    std::lock_guard lock(S.link.start_mutex);
    S.retry = Retry{};
    if (!S.link.started) {
        reset_manager();
        return;
    }
    link_thread_stop(S.link);
    const int fd = S.wake_fd.exchange(-1);
    if (fd >= 0) close(fd);
    bip_cleanup();
    reset_manager();
}

void udp_manager_wakeup(void) {
    if (link_thread_is_current(S.link)) return;   // the loop looks at the send queue before it sleeps
    const int fd = S.wake_fd;
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
}

void udp_manager_step(void) {
    if (S.manager.begin(kAnnounce)) return;
    // Everything waiting is handled in this pass; each queue holds at most 63.
    _bcnet_queue_msg& msg = S.step_msg;
    for (int i = 0; i < BACNET_QUEUE_SLOTS && bacnet_queue_GetFromQueue(ip_port().rx_queue, &msg) > 0; ++i)
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));
    for (int i = 0; i < BACNET_QUEUE_SLOTS && link_port_next_to_send(ip_port(), &msg); ++i) {
        if (udp_send_queued_pdu(&msg) < 1) log_console("Err send TX message:\n\r");
    }
    S.manager.announce(kAnnounce);
}

int udp_send_queued_pdu(_bcnet_queue_msg* msg) {
    if (msg == nullptr) return -1;
    return send_counted(&msg->src, &msg->npdu_data, msg->data, msg->len);
}

namespace {

void udp_state_reset() {
    std::lock_guard lock(S.link.start_mutex);
    link_thread_stop(S.link);   // nothing when not started
    if (const int fd = S.wake_fd.exchange(-1); fd >= 0) close(fd);
    S.retry = Retry{};
    reset_manager();
}

}  // namespace
