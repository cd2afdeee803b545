/*
 * Runs each link on its own pthread, which waits for the delay its ops report, runs one pass and
 * flushes stdout until stopped; install, start, stop and the wakeup hook tie the thread to its
 * port. I-Am and Who-Is are sent as local broadcasts, and LinkAnnouncer paces a link's
 * announcements: the first pass arms its timers, each later pass sends at most one Who-Is,
 * I-Am-Router or Who-Is-Router, and wait gives the shortest remaining delay.
 */
#include "runtime/link_thread.h"

#include <algorithm>
#include <cstdio>

#include "net/bacnet_msg_queue.h"
#include "net/link_port.h"
#include "net/router.h"
#include "objects/device.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"
#include "services/apdu.h"
#include "services/dcc.h"
#include "services/whois.h"

namespace {

// With MAC 3 the first Who-Is comes 2000 ms after the first pass, so stations on one line spread
// their first queries.
constexpr uint64_t WHO_IS_FIRST_STEP_MS = 500;   // x (own MAC + 1)
constexpr uint64_t WHO_IS_PERIOD_MS = 1800000;   // 30 min
constexpr uint64_t WHO_IS_ROUTER_FIRST_MS = 2000;

// Set inside each thread's run, so link_thread_is_current can tell whether the caller is that
// link's own thread.
thread_local const LinkThread* current = nullptr;

void* run(void* arg) {
    LinkThread& t = *static_cast<LinkThread*>(arg);
    current = &t;
    if (t.ops->thread_name != nullptr) pthread_setname_np(pthread_self(), t.ops->thread_name);
    if (t.ops->thread_start != nullptr) t.ops->thread_start();
    while (!t.stop) {
        t.ops->wait(t.ops->next_wait_ms());
        // Checked again after the wait because stop wakes the thread; without it a stopping link
        // would run one more pass.
        if (t.stop) break;
        t.ops->pass();
        fflush(stdout);
    }
    return nullptr;
}

}  // namespace

void link_thread_install(LinkThread& t) { link_set_wakeup(t.ops->port, t.ops->wakeup); }

bool link_thread_start(LinkThread& t) {
    t.stop = false;
    // started is set only once creation succeeds, so stopping a thread that never started returns
    // without joining.
    if (pthread_create(&t.thread, nullptr, run, &t) != 0) return false;
    t.started = true;
    return true;
}

void link_thread_stop(LinkThread& t) {
    if (!t.started) return;
    t.stop = true;
    // The wakeup cuts the wait short, so the join does not sit out a full delay.
    t.ops->wakeup();
    pthread_join(t.thread, nullptr);
    t.started = false;
}

bool link_thread_is_current(const LinkThread& t) { return current == &t; }

namespace {

constexpr int MAX_APDU_HEADER_SPACE = 32;   // an I-Am or Who-Is fits easily

// An unconfirmed request (service data already encoded) to the local broadcast of a port.
void send_unconfirmed_broadcast(uint8_t port, const uint8_t* apdu, int apdu_len) {
    // Nothing is sent after an encoding failure or while communication control has disabled
    // sending.
    if (apdu_len <= 0 || !dcc_communication_enabled()) return;
    BACNET_ADDRESS dest{};
    dest.source_net = port;
    switched_get_broadcast_address(&dest);
    ModelLock guard;   // the application layer's transmit buffer
    // unconfirmed: nothing to retry
    (void)apdu_send_unconfirmed(apdu_transmit_buffer(), &dest, apdu, static_cast<unsigned>(apdu_len));
}

}  // namespace

void link_send_i_am(uint8_t port) {
    uint8_t apdu[MAX_APDU_HEADER_SPACE];
    send_unconfirmed_broadcast(port, apdu, iam_encode_apdu(apdu, Device_Instance_Number_Get(), MAX_APDU,
                                                           SEGMENTATION_NONE, BACNET_VENDOR_ID));
}

void link_send_who_is(uint8_t port) {
    uint8_t apdu[MAX_APDU_HEADER_SPACE];
    send_unconfirmed_broadcast(port, apdu, whois_encode_apdu(apdu, -1, -1));
}

void LinkAnnouncer::reset(const LINK_ANNOUNCE_OPS& ops) {
    *this = LinkAnnouncer{};
    // Without a first delay the timer runs from tick 0: it first fires once
    // the process has run for one period.
    if (ops.i_am_router_first_ms == 0) i_am_router = LinkTimer{0, LINK_ROUTER_PERIOD_MS};
}

bool LinkAnnouncer::begin(const LINK_ANNOUNCE_OPS& ops) {
    ++pass;
    // Only the first pass arms the timers; later passes just count.
    if (pass != 1) return false;
    who_is.restart((static_cast<uint64_t>(ops.mac()) + 1) * WHO_IS_FIRST_STEP_MS);
    if (ops.i_am_router_first_ms != 0) i_am_router.restart(ops.i_am_router_first_ms);
    who_is_router.restart(WHO_IS_ROUTER_FIRST_MS);
    return true;
}

void LinkAnnouncer::announce(const LINK_ANNOUNCE_OPS& ops) {
    if (pass < LINK_I_AM_PASS) return;
    // Resetting the count makes the next pass re-arm the timers and send the I-Am again.
    if (ops.silent != nullptr && ops.silent()) {
        pass = 0;
        return;
    }
    if (pass == LINK_I_AM_PASS) ops.send_i_am();
    if (pass > LINK_I_AM_PASS) pass = LINK_I_AM_PASS + 1;   // no wrap-around on long runs

    BACNET_ADDRESS port{};
    port.source_net = ops.port;
    const uint64_t now = Time_getTimer();   // once: this runs on every pass
    // The else-if chain sends at most one message per pass; a second timer that is also due waits
    // for a later pass.
    if (who_is.elapsed_at(now)) {
        who_is.restart(WHO_IS_PERIOD_MS);
        ops.send_who_is();
    } else if (i_am_router.elapsed_at(now)) {
        i_am_router.restart(LINK_ROUTER_PERIOD_MS);
        My_Router_SendIAmRouterToNetwork(&port);
    } else if (who_is_router.elapsed_at(now)) {
        who_is_router.restart(LINK_ROUTER_PERIOD_MS);
        switched_get_broadcast_address(&port);
        Send_Who_Is_Router_To_Network(&port, -1);
    }
}

uint64_t LinkAnnouncer::wait() const {
    const uint64_t now = Time_getTimer();
    return std::min({who_is.wait_at(now), i_am_router.wait_at(now), who_is_router.wait_at(now)});
}
