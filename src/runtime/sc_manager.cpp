#include "runtime/sc_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codec/bacenum.h"
#include "net/bsc_link.h"
#include "net/bsc_tls.h"
#include "net/link_port.h"
#include "net/npdu.h"
#include "net/router.h"
#include "objects/device.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "runtime/link_thread.h"
#include "services/apdu.h"
#include "services/dcc.h"
#include "services/whois.h"
#include "settings/configuration.h"

namespace {

constexpr uint32_t START_PASS_MS = 1;       // pace of the passes before the I-Am
constexpr uint32_t MAX_IDLE_WAIT_MS = 1000;

const LINK_PORT& sc_port() { return *link_port(BACNET_PORT_SC); }

void wait_for_work(uint32_t ms);
void wakeup();
uint32_t next_wait_ms();
void pass();
constexpr LINK_THREAD_OPS kThread = {BACNET_PORT_SC, "klx-sc", next_wait_ms, wait_for_work, wakeup, pass};

// One thread is both the SC link's and the SC port's: its wait is a turn of
// the link (sockets, TLS, hub function), its pass the network layer and the
// services, so a request is answered without a thread hand-off.
struct ScManagerState {
    LinkThread sc_link{&kThread};
    bool attached = false;          // SC port thread only: the link is run by it
    LinkAnnouncer announcer;        // SC port thread only
    _bcnet_queue_msg received{};    // the NPDU from the link on its way into the queue
    _bcnet_queue_msg passed{};      // SC port thread only
};
ScManagerState sc;

// As at process start (tests; the threads never run there).
void sc_manager_reset()
{
    std::lock_guard start(sc.sc_link.start_mutex);
    if (sc.sc_link.started) return;
    sc.attached = false;
    sc.announcer = LinkAnnouncer{};
    sc.received = _bcnet_queue_msg{};
    sc.passed = _bcnet_queue_msg{};
}
KLX_MODULE_STATE(sc, "runtime/sc_manager", sc_manager_reset);
constexpr LinkAnnouncer& announcer = sc.announcer;

// From another thread (the port thread looks at its queues before it waits).
void wakeup() { bsc_link_wake(); }

void wait_for_work(uint32_t ms) {
    if (!sc.attached) {
        bsc_link_attach();
        sc.attached = true;
    }
    bsc_link_step(ms);
}

// The received NPDUs to the network layer, then what is queued for the port to the link.
void serve_queues() {
    _bcnet_queue_msg& msg = sc.passed;
    for (int i = 0; i < BACNET_QUEUE_SLOTS && bacnet_queue_GetFromQueue(sc_port().rx_queue, &msg) > 0; ++i)
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));
    for (int i = 0; i < BACNET_QUEUE_SLOTS && link_port_next_to_send(sc_port(), &msg); ++i) {
        const bool sent = msg.len <= BSC_MAX_NPDU_LEN &&
                          bsc_link_send(&msg.src, msg.data, static_cast<std::uint16_t>(msg.len));
        link_port_inc(BACNET_PORT_SC, sent ? PORT_PACKET_TX : PORT_PACKET_INVALID);
    }
}

// During a link step: into the port's receive queue, the pass that follows
// routes it. One step can bring more than the queue holds (many nodes, many
// in flight): a full queue is routed first, as a second thread would have.
void on_receive(const BACNET_ADDRESS* src, const std::uint8_t* npdu, std::uint16_t len) {
    _bcnet_queue_msg& msg = sc.received;   // the SC port thread
    if (len > sizeof msg.data) return;
    if (bacnet_queue_ActualSize(sc_port().rx_queue) >= BACNET_QUEUE_SLOTS - 1) serve_queues();
    std::memcpy(msg.data, npdu, len);
    (void)link_port_queue_received(sc_port(), *src, len, &msg);
}

void send_i_am() { link_send_i_am(BACNET_PORT_SC); }
void send_who_is() { link_send_who_is(BACNET_PORT_SC); }

// The first Who-Is waits (x + 1) x 500 ms: a few VMAC bits spread the nodes.
uint8_t who_is_slot() {
    BACNET_ADDRESS me{};
    bsc_link_get_my_address(&me);
    return me.mac[5] & 0x0F;
}

constexpr LINK_ANNOUNCE_OPS kAnnounce = {BACNET_PORT_SC, 0, who_is_slot, send_i_am, send_who_is, nullptr};

uint32_t next_wait_ms() {
    if (bacnet_queue_ActualSize(sc_port().rx_queue) > 0 || bacnet_queue_ActualSize(sc_port().tx_queue) > 0) return 0;
    if (announcer.starting()) return START_PASS_MS;
    return static_cast<uint32_t>(std::clamp<uint64_t>(announcer.wait(), 1, MAX_IDLE_WAIT_MS));
}

void pass() {
    if (announcer.begin(kAnnounce)) return;
    serve_queues();
    announcer.announce(kAnnounce);
}

constexpr LinkThread& sc_link = sc.sc_link;

}  // namespace

int sc_manager_init(void) {
    std::lock_guard lock(sc_link.start_mutex);
    if (sc_link.started) return 0;
    BSC_CONFIGURATION conf = conf_getScConf();
    if (!conf.present) return 0;
    // With the Network Port objects the CSR is one of the port's File objects:
    // the device keeps one beside the key unless the settings name a place.
    if (conf_getExtensions().network_port)
        bsc_tls_csr_path(conf.csr, conf.private_key, conf.csr, sizeof conf.csr);
    const BSC_LINK_HOOKS hooks{on_receive};
    if (bsc_link_init(&conf, &hooks, BACNET_PORT_SC) != 0) return -1;
    link_thread_install(sc_link);
    announcer.reset(kAnnounce);
    bacnet_queue_reset(QUEUE_SC_RX);
    bacnet_queue_reset(QUEUE_SC_TX);
    link_port_stats_init(BACNET_PORT_SC);
    sc.attached = false;
    if (!link_thread_start(sc_link)) {
        std::printf("ERROR: [main] impossible to create SC thread\n\r");
        bsc_link_cleanup();
        return -1;
    }
    return 0;
}

void sc_manager_exit(void) {
    std::lock_guard lock(sc_link.start_mutex);
    if (!sc_link.started) return;
    link_thread_stop(sc_link);
    // The port thread has ended: the orderly disconnect runs here.
    bsc_link_stop();
    bsc_link_run();
    sc.attached = false;
    bsc_link_cleanup();
    link_set_wakeup(BACNET_PORT_SC, nullptr);
}
