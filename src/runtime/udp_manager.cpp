#include "runtime/udp_manager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "services/apdu.h"
#include "net/bip.h"
#include "net/bvlc.h"
#include "net/link_common.h"
#include "net/link_drops.h"
#include "net/npdu.h"
#include "net/router.h"
#include "services/whois.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/netfunc.h"
#include "settings/configuration.h"
#include "runtime/bac_stats.h"

namespace {

// Periodic announcements of the IP side.
constexpr uint64_t WHO_IS_FIRST_STEP_MS = 500;          // x (MS/TP MAC + 1)
constexpr uint64_t WHO_IS_PERIOD_MS = 1800000;          // 30 min
constexpr uint64_t I_AM_ROUTER_FIRST_MS = 1500;
constexpr uint64_t WHO_IS_ROUTER_FIRST_MS = 2000;
constexpr uint64_t ROUTER_PERIOD_MS = 3600000;          // 1 h
constexpr uint32_t I_AM_PASS = 11;
constexpr int MAX_IDLE_WAIT_MS = 1000;
constexpr int RX_BURST = BACNET_QUEUE_SLOTS - 1;        // datagrams taken per wake-up

struct Manager {
    uint32_t pass = 0;
    LinkTimer who_is{};
    LinkTimer i_am_router{};
    LinkTimer who_is_router{};
};

// Touched only by the UDP thread once it runs (and by tests driving the step).
Manager manager;

std::mutex start_mutex;
bool link_started = false;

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
Retry retry;   // under start_mutex
pthread_t udp_thread{};
std::atomic<bool> stop_requested{false};
std::atomic<int> wake_fd{-1};

void reset_manager() { manager = Manager{}; }

// Set on the UDP thread only: a reply queued while it runs is sent in the same
// pass or the next one, so it needs no wake-up through the descriptor.
thread_local bool on_udp_thread = false;

// Takes every datagram that is ready into receive queue 4. The socket is
// non-blocking: the empty receive ends the batch, with no poll per datagram.
void receive_ready() {
    static _bcnet_queue_msg msg;   // UDP thread only
    for (int i = 0; i < RX_BURST; ++i) {
        struct sockaddr_in sin {};
        const int received = bip_receive(msg.data, sizeof msg.data, &sin);
        if (received < 0) return;   // none left (or a socket error, now taken)
        BACNET_ADDRESS src{};
        const uint16_t len = bvlc_input(msg.data, static_cast<uint16_t>(received), &sin, &src);
        if (len == 0) continue;
        if (!link_queue_received(QUEUE_BIP_RX, BACNET_PORT_BIP, QUEUE_MEDIUM_BIP, src, len, &msg)) {
            log_console("Non posso inserire in coda RX IP causa FULL \n\r");
            ip_stats_inc_invalid();
            link_drops_inc(DROP_PATH_BVLC, DROP_QUEUE_FULL);
        } else {
            ip_stats_inc_rx();
        }
    }
}

void drain_wake_fd() {
    uint64_t value;
    const int fd = wake_fd;
    if (fd >= 0) (void)!read(fd, &value, sizeof value);
}

// How long the thread may sleep before a timer of the step is due.
int next_wait_ms() {
    if (manager.pass < I_AM_PASS) return 1;
    const uint64_t wait = std::min({manager.who_is.wait(), manager.i_am_router.wait(), manager.who_is_router.wait()});
    return static_cast<int>(std::clamp<uint64_t>(wait, 1, MAX_IDLE_WAIT_MS));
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

void* udp_thread_main(void* arg) {
    BacUDP_task(arg);
    return nullptr;
}

}  // namespace

namespace {

// One attempt to bring the link up; start_mutex held. Prints and logs why it failed.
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
    stop_requested = false;
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0 || pthread_create(&udp_thread, nullptr, udp_thread_main, nullptr) != 0) {
        printf("ERROR: [main] impossible to create UDP thread");
        if (wake_fd >= 0) close(wake_fd.exchange(-1));
        bip_cleanup();
        return false;
    }
    if (conf.nat_forward_enable) {
        struct in_addr global {};
        global.s_addr = bip_getaddrbyname(conf.nat_forward_site);
        bvlc_set_global_address_for_nat(&global);
    }
    ip_stats_init();
    link_started = true;
    if (retry.pending) {
        report(log_info, "BACnet/IP link up on %s UDP port %u after %u failed attempts", conf.bacnet_iface,
               conf.bacnet_port, retry.attempts);
    }
    retry = Retry{};
    return true;
}

// After a failed attempt: the next one, no later than the time limit (0 = none).
// false once the limit has passed.
bool schedule_retry(uint32_t limit_s) {
    const uint64_t now = Time_getTimer();
    if (!retry.pending) {
        retry.pending = true;
        retry.first_failure = now;
        retry.pause_ms = RETRY_FIRST_MS;
    }
    ++retry.attempts;
    uint64_t pause = retry.pause_ms;
    if (limit_s != 0) {
        const uint64_t limit_ms = static_cast<uint64_t>(limit_s) * 1000;
        const uint64_t spent = now - retry.first_failure;
        if (spent >= limit_ms) return false;
        pause = std::min(pause, limit_ms - spent);
    }
    retry.next.restart(pause);
    retry.pause_ms = std::min(retry.pause_ms * 2, RETRY_MAX_MS);
    report(log_warning, "BACnet/IP link not up (attempt %u), next attempt in %llu ms", retry.attempts,
           static_cast<unsigned long long>(pause));
    return true;
}

}  // namespace

int udp_manager_init(void) {
    std::lock_guard lock(start_mutex);
    link_set_wakeup(BACNET_PORT_BIP, udp_manager_wakeup);
    if (link_started) return 0;
    if (start_link()) return 0;
    (void)schedule_retry(0);   // the limit is checked by the retries
    return -1;
}

int udp_manager_retry(void) {
    std::lock_guard lock(start_mutex);
    if (link_started || !retry.pending) return 1;
    if (!retry.next.elapsed()) return 0;
    if (start_link()) return 1;
    const uint32_t limit_s = conf_getBacnetConf().link_timeout;
    if (schedule_retry(limit_s)) return 0;
    report(log_fatal, "ERROR: BACnet/IP link not up within %u s, exit", limit_s);
    retry = Retry{};
    return -1;
}

void udp_manager_exit(void) {
    std::lock_guard lock(start_mutex);
    retry = Retry{};
    if (!link_started) {
        reset_manager();
        return;
    }
    stop_requested = true;
    udp_manager_wakeup();
    pthread_join(udp_thread, nullptr);
    const int fd = wake_fd.exchange(-1);
    if (fd >= 0) close(fd);
    bip_cleanup();
    reset_manager();
    link_started = false;
}

void udp_manager_wakeup(void) {
    if (on_udp_thread) return;   // the loop looks at the send queue before it sleeps
    const int fd = wake_fd;
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
    }
}

void BacUDP_task(void*) {
    on_udp_thread = true;
    while (!stop_requested) {
        struct pollfd pfd[2] = {{bip_socket(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // Replies this thread queued after its last send go out without sleeping.
        poll(pfd, 2, bacnet_queue_ActualSize(QUEUE_BIP_TX) > 0 ? 0 : next_wait_ms());
        if (stop_requested) break;
        if (pfd[1].revents & POLLIN) drain_wake_fd();
        receive_ready();
        udp_manager_step();
        fflush(stdout);
    }
}

void udp_manager_step(void) {
    ++manager.pass;
    if (manager.pass == 1) {
        const uint64_t mac = conf_getBacnetConf().mstp_bac_mac;
        manager.who_is.restart((mac + 1) * WHO_IS_FIRST_STEP_MS);
        manager.i_am_router.restart(I_AM_ROUTER_FIRST_MS);
        manager.who_is_router.restart(WHO_IS_ROUTER_FIRST_MS);
        return;
    }
    // Everything waiting is handled in this pass; each queue holds at most 63.
    static _bcnet_queue_msg msg;   // UDP thread only
    for (int i = 0; i < BACNET_QUEUE_SLOTS && bacnet_queue_GetFromQueue(QUEUE_BIP_RX, &msg) > 0; ++i)
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));
    for (int i = 0; i < BACNET_QUEUE_SLOTS && bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0; ++i) {
        ip_stats_dec_repeat();
        if (udp_send_queued_pdu(&msg) < 1) {
            log_console("Err send TX message:\n\r");
            ip_stats_inc_invalid();
        }
    }
    if (manager.pass < I_AM_PASS) return;
    if (manager.pass == I_AM_PASS) (void)Send_I_Am(apdu_transmit_buffer());   // unconfirmed: nothing to retry
    if (manager.pass > I_AM_PASS) manager.pass = I_AM_PASS + 1;   // no wrap-around on long runs

    BACNET_ADDRESS port{};
    port.source_net = BACNET_PORT_BIP;
    if (manager.who_is.elapsed()) {
        manager.who_is.restart(WHO_IS_PERIOD_MS);
        Send_WhoIs(-1, -1);
    } else if (manager.i_am_router.elapsed()) {
        manager.i_am_router.restart(ROUTER_PERIOD_MS);
        My_Router_SendIAmRouterToNetwork(&port);
    } else if (manager.who_is_router.elapsed()) {
        manager.who_is_router.restart(ROUTER_PERIOD_MS);
        switched_get_broadcast_address(&port);
        Send_Who_Is_Router_To_Network(&port, -1);
    }
}

int udp_send_queued_pdu(_bcnet_queue_msg* msg) {
    if (msg == nullptr) return -1;
    const int rv = bvlc_send_pdu_nat(&msg->src, &msg->npdu_data, msg->data, msg->len);
    if (rv < 0) ip_stats_inc_invalid();
    else ip_stats_inc_tx();
    return rv;
}
