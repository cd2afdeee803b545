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
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "platform/log.h"
#include "platform/module_state.h"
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

uint32_t next_wait_ms();
void wait_for_work(uint32_t ms);
void pass();
constexpr LINK_THREAD_OPS kThread = {BACNET_PORT_MSTP, "klx-mstp", next_wait_ms, wait_for_work, mstp_manager_wakeup,
                                     pass, RS485_Prepare_Waiting_Thread};

// Wake-up of the thread: bytes from the line, a PDU queued for sending, a
// setting changed, stop. Lives for the process, so a late caller is harmless.
std::mutex wake_mutex;
std::condition_variable wake_cv;

// Everything the link keeps. The reset stops a running thread first.
struct MstpState {
    LinkThread link{&kThread};
    // Touched by the MS/TP thread once it runs (tests drive the step themselves).
    Manager manager;
    std::atomic<bool> ignore_traffic{false};
    bool wake_pending = false;    // under wake_mutex
    _bcnet_queue_msg rx_msg;      // MS/TP thread only
    _bcnet_queue_msg step_msg;    // MS/TP thread only
};
MstpState S;
void mstp_state_reset();
KLX_MODULE_STATE(S, "runtime/mstp_manager", mstp_state_reset);

void wait_for_work(uint32_t ms) {
    std::unique_lock lock(wake_mutex);
    if (ms > 0) wake_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return S.wake_pending; });
    S.wake_pending = false;
}

bool line_silent() { return Time_getElapsed(S.manager.last_frame) > LINE_SILENT_MS; }

void send_i_am() { link_send_i_am(BACNET_PORT_MSTP); }
void send_who_is() { link_send_who_is(BACNET_PORT_MSTP); }

// The I-Am-Router-To-Network timer runs from tick 0; a silent line starts the
// announcements again once frames are heard.
constexpr LINK_ANNOUNCE_OPS kAnnounce = {BACNET_PORT_MSTP, 0, dlmstp_mac_address, send_i_am, send_who_is,
                                         line_silent};

void reset_manager() {
    S.manager = Manager{};
    S.manager.announcer.reset(kAnnounce);
    S.manager.last_frame = Time_getTimer();
    S.manager.tsm_mark = S.manager.last_frame;
    S.manager.line_retry.restart(RS485_REOPEN_INTERVAL_MS);
}

// How long the thread may wait before the link or the step has work.
uint32_t next_wait_ms() {
    if (S.ignore_traffic) return MAX_IDLE_WAIT_MS;
    if (bacnet_queue_ActualSize(mstp_port().rx_queue) > 0) return 0;
    uint64_t wait = std::min<uint64_t>(dlmstp_idle_ms(), MAX_IDLE_WAIT_MS);
    if (line_silent()) return static_cast<uint32_t>(wait);   // the step announces nothing
    if (S.manager.announcer.starting()) return static_cast<uint32_t>(std::min<uint64_t>(wait, START_PASS_MS));
    return static_cast<uint32_t>(std::min(wait, S.manager.announcer.wait()));
}

void receive_one() {
    _bcnet_queue_msg& msg = S.rx_msg;
    BACNET_ADDRESS src{};
    const uint16_t len = dlmstp_receive(&src, msg.data, sizeof msg.data, 0);
    if (len == 0) return;
    mstp_manager_frame_received();
    (void)link_port_queue_received(mstp_port(), src, len, &msg);
}

void pass() {
    // An adapter missing at start or unplugged since is tried again.
    if (S.manager.line_retry.elapsed()) {
        S.manager.line_retry.restart(RS485_REOPEN_INTERVAL_MS);
        (void)RS485_Reopen();   // a port still missing was reported when it went
    }
    if (!S.ignore_traffic) {
        receive_one();
        mstp_manager_step();
    }
}


}  // namespace

int mstp_manager_init(void) {
    std::lock_guard lock(S.link.start_mutex);
    link_thread_install(S.link);
    if (S.link.started) return 0;
    (void)dlmstp_init(nullptr);   // the port is retried by the serial layer
    RS485_Set_Turnaround_Spin(conf_getBacnetConf().mstp_turnaround_spin_us);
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
    S.ignore_traffic = false;
    if (!link_thread_start(S.link)) {
        printf("ERROR: [main] impossible to create MSTP thread");
        dlmstp_cleanup();
        return -1;
    }
    return 0;
}

void mstp_manager_exit(void) {
    std::lock_guard lock(S.link.start_mutex);
    link_thread_stop(S.link);
    mstp_capture_stop();
    dlmstp_cleanup();
    RS485_Set_Rx_Notify(nullptr);
    reset_manager();
}

void mstp_ignore_traffic_on_serial_port(bool ignore) {
    S.ignore_traffic = ignore;
    mstp_manager_wakeup();
}

void mstp_manager_wakeup(void) {
    {
        std::lock_guard lock(wake_mutex);
        S.wake_pending = true;
    }
    wake_cv.notify_one();
}

void mstp_manager_frame_received(void) { S.manager.last_frame = Time_getTimer(); }

void mstp_manager_step(void) {
    // The transaction timers keep the time since their last advance: a restart
    // after a silent line must not lose it.
    if (S.manager.announcer.begin(kAnnounce)) return;
    const uint64_t now = Time_getTimer();
    tsm_timer_milliseconds(static_cast<uint16_t>(std::min<uint64_t>(now - S.manager.tsm_mark, UINT16_MAX)));
    S.manager.tsm_mark = now;

    _bcnet_queue_msg& msg = S.step_msg;
    if (bacnet_queue_GetFromQueue(mstp_port().rx_queue, &msg) > 0)
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));
    S.manager.announcer.announce(kAnnounce);
}

namespace {

void mstp_state_reset() {
    {
        std::lock_guard lock(S.link.start_mutex);
        link_thread_stop(S.link);   // nothing when not started
    }
    S.ignore_traffic = false;
    {
        std::lock_guard lock(wake_mutex);
        S.wake_pending = false;
    }
    reset_manager();
}

}  // namespace
