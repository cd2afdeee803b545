#include "runtime/mstp_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "services/dcc.h"
#include "net/dlmstp.h"
#include "net/link_port.h"
#include "net/mstp_capture.h"
#include "net/npdu.h"
#include "net/router.h"
#include "net/rs485.h"
#include "services/tsm.h"
#include "services/whois.h"
#include "objects/device.h"
#include "platform/model_lock.h"
#include "platform/bsp_time.h"
#include "settings/device_params.h"
#include "platform/log.h"
#include "runtime/link_thread.h"

namespace {

constexpr uint64_t LINE_SILENT_MS = 60000;
constexpr uint32_t START_PASS_MS = 1;      // pace of the passes before the I-Am
// Longest wait of the thread: the transaction timers and the announcements
// need no finer step, and an idle controller stays off the CPU.
constexpr uint32_t MAX_IDLE_WAIT_MS = 100;

const LINK_PORT& mstp_port() { return *link_port(BACNET_PORT_MSTP); }

struct Manager {
    LinkAnnouncer announcer{};
    uint64_t last_frame = 0;
    uint64_t tsm_mark = 0;
    LinkTimer line_retry{};   // next try of a serial port that is not open
};

// Touched by the MS/TP thread once it runs (tests drive the step themselves).
Manager manager;

std::atomic<bool> ignore_traffic{false};

// Wake-up of the thread: bytes from the line, a PDU queued for sending, a
// setting changed, stop. Lives for the process, so a late caller is harmless.
std::mutex wake_mutex;
std::condition_variable wake_cv;
bool wake_pending = false;

void wait_for_work(uint32_t ms) {
    std::unique_lock lock(wake_mutex);
    if (ms > 0) wake_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return wake_pending; });
    wake_pending = false;
}

bool line_silent() { return Time_getElapsed(manager.last_frame) > LINE_SILENT_MS; }

void send_i_am() { link_send_i_am(BACNET_PORT_MSTP); }
void send_who_is() { link_send_who_is(BACNET_PORT_MSTP); }

// The I-Am-Router-To-Network timer runs from tick 0; a silent line starts the
// announcements again once frames are heard.
constexpr LINK_ANNOUNCE_OPS kAnnounce = {BACNET_PORT_MSTP, 0, dlmstp_mac_address, send_i_am, send_who_is,
                                         line_silent};

void reset_manager() {
    manager = Manager{};
    manager.announcer.reset(kAnnounce);
    manager.last_frame = Time_getTimer();
    manager.tsm_mark = manager.last_frame;
    manager.line_retry.restart(RS485_REOPEN_INTERVAL_MS);
}

// How long the thread may wait before the link or the step has work.
uint32_t next_wait_ms() {
    if (ignore_traffic) return MAX_IDLE_WAIT_MS;
    if (bacnet_queue_ActualSize(mstp_port().rx_queue) > 0) return 0;
    uint64_t wait = std::min<uint64_t>(dlmstp_idle_ms(), MAX_IDLE_WAIT_MS);
    if (line_silent()) return static_cast<uint32_t>(wait);   // the step announces nothing
    if (manager.announcer.starting()) return static_cast<uint32_t>(std::min<uint64_t>(wait, START_PASS_MS));
    return static_cast<uint32_t>(std::min(wait, manager.announcer.wait()));
}

void receive_one() {
    static _bcnet_queue_msg msg;   // MS/TP thread only
    BACNET_ADDRESS src{};
    const uint16_t len = dlmstp_receive(&src, msg.data, sizeof msg.data, 0);
    if (len == 0) return;
    mstp_manager_frame_received();
    (void)link_port_queue_received(mstp_port(), src, len, &msg);
}

void pass() {
    // An adapter missing at start or unplugged since is tried again.
    if (manager.line_retry.elapsed()) {
        manager.line_retry.restart(RS485_REOPEN_INTERVAL_MS);
        (void)RS485_Reopen();   // a port still missing was reported when it went
    }
    if (!ignore_traffic) {
        receive_one();
        mstp_manager_step();
    }
}

constexpr LINK_THREAD_OPS kThread = {BACNET_PORT_MSTP, "klx-mstp", next_wait_ms, wait_for_work, mstp_manager_wakeup,
                                     pass, RS485_Prepare_Waiting_Thread};
LinkThread mstp_link{&kThread};

}  // namespace

int mstp_manager_init(void) {
    std::lock_guard lock(mstp_link.start_mutex);
    link_thread_install(mstp_link);
    if (mstp_link.started) return 0;
    (void)dlmstp_init(nullptr);   // the port is retried by the serial layer
    RS485_Set_Rx_Notify(mstp_manager_wakeup);
    // A copy: the setters change the record. A stored value out of range keeps
    // the default. The record is saved once for all four; a save that fails
    // still leaves the values the link runs with.
    const _GEN_DEFS rec = dGetGeneralData();
    bool changed = dlmstp_set_max_master(rec.max_masters, ParamsSave::none);
    changed = dlmstp_set_mac_address(rec.bacnet_mac, ParamsSave::none) || changed;
    changed = dlmstp_set_max_info_frames(rec.max_info_frames, ParamsSave::none) || changed;
    changed = dlmstp_set_baud_rate(static_cast<uint32_t>(rec.baudrate), ParamsSave::none) || changed;
    if (changed)
        (void)dChangeGeneralData([](_GEN_DEFS&) { return true; }, ParamsSave::keep);
    (void)mstp_capture_start_configured(false);   // a capture that cannot start is printed
    reset_manager();
    ignore_traffic = false;
    if (!link_thread_start(mstp_link)) {
        printf("ERROR: [main] impossible to create MSTP thread");
        dlmstp_cleanup();
        return -1;
    }
    return 0;
}

void mstp_manager_exit(void) {
    std::lock_guard lock(mstp_link.start_mutex);
    link_thread_stop(mstp_link);
    mstp_capture_stop();
    dlmstp_cleanup();
    RS485_Set_Rx_Notify(nullptr);
    reset_manager();
}

void mstp_ignore_traffic_on_serial_port(bool ignore) {
    ignore_traffic = ignore;
    mstp_manager_wakeup();
}

void mstp_manager_wakeup(void) {
    {
        std::lock_guard lock(wake_mutex);
        wake_pending = true;
    }
    wake_cv.notify_one();
}

void mstp_manager_frame_received(void) { manager.last_frame = Time_getTimer(); }

void mstp_manager_step(void) {
    // The transaction timers keep the time since their last advance: a restart
    // after a silent line must not lose it.
    if (manager.announcer.begin(kAnnounce)) return;
    const uint64_t now = Time_getTimer();
    tsm_timer_milliseconds(static_cast<uint16_t>(std::min<uint64_t>(now - manager.tsm_mark, UINT16_MAX)));
    manager.tsm_mark = now;

    static _bcnet_queue_msg msg;   // MS/TP thread only
    if (bacnet_queue_GetFromQueue(mstp_port().rx_queue, &msg) > 0)
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));
    manager.announcer.announce(kAnnounce);
}
