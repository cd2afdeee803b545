#include "runtime/mstp_manager.h"

#include <pthread.h>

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
#include "net/link_common.h"
#include "net/link_drops.h"
#include "net/mstp_capture.h"
#include "net/mstp_stats.h"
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

namespace {

constexpr uint64_t WHO_IS_FIRST_STEP_MS = 500;     // x (own MAC + 1)
constexpr uint64_t WHO_IS_PERIOD_MS = 1800000;     // 30 min
constexpr uint64_t WHO_IS_ROUTER_FIRST_MS = 2000;
constexpr uint64_t ROUTER_PERIOD_MS = 3600000;     // 1 h
constexpr uint64_t LINE_SILENT_MS = 60000;
constexpr uint32_t I_AM_PASS = 11;
constexpr uint32_t START_PASS_MS = 1;      // pace of the passes before the I-Am
// Longest wait of the thread: the transaction timers and the announcements
// need no finer step, and an idle controller stays off the CPU.
constexpr uint32_t MAX_IDLE_WAIT_MS = 100;
constexpr int MAX_APDU_HEADER_SPACE = 32;   // an I-Am or Who-Is fits easily

struct Manager {
    uint32_t pass = 0;
    LinkTimer who_is{};
    // Starts at tick 0: first fires once the tick passes one hour.
    LinkTimer i_am_router{0, ROUTER_PERIOD_MS};
    LinkTimer who_is_router{};
    uint64_t last_frame = 0;
    uint64_t tsm_mark = 0;
    LinkTimer line_retry{};   // next try of a serial port that is not open
};

// Touched by the MS/TP thread once it runs (tests drive the step themselves).
Manager manager;

std::mutex start_mutex;
bool link_started = false;
pthread_t mstp_thread{};
std::atomic<bool> stop_requested{false};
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

void reset_manager() {
    manager = Manager{};
    manager.last_frame = Time_getTimer();
    manager.tsm_mark = manager.last_frame;
    manager.line_retry.restart(RS485_REOPEN_INTERVAL_MS);
}

bool line_silent() { return Time_getElapsed(manager.last_frame) > LINE_SILENT_MS; }

// How long the thread may wait before the link or the step has work.
uint32_t next_wait_ms() {
    if (ignore_traffic) return MAX_IDLE_WAIT_MS;
    if (bacnet_queue_ActualSize(QUEUE_MSTP_RX) > 0) return 0;
    uint64_t wait = std::min<uint64_t>(dlmstp_idle_ms(), MAX_IDLE_WAIT_MS);
    if (line_silent()) return static_cast<uint32_t>(wait);   // the step announces nothing
    if (manager.pass < I_AM_PASS) return static_cast<uint32_t>(std::min<uint64_t>(wait, START_PASS_MS));
    wait = std::min({wait, manager.who_is.wait(), manager.i_am_router.wait(), manager.who_is_router.wait()});
    return static_cast<uint32_t>(wait);
}

BACNET_ADDRESS mstp_port_address() {
    BACNET_ADDRESS addr{};
    addr.source_net = BACNET_PORT_MSTP;
    return addr;
}

// An unconfirmed request (service data already encoded) to the global
// broadcast of the MS/TP side.
void send_unconfirmed_broadcast(const uint8_t* apdu, int apdu_len) {
    if (apdu_len <= 0 || !dcc_communication_enabled()) return;
    BACNET_ADDRESS dest = mstp_port_address();
    switched_get_broadcast_address(&dest);
    ModelLock guard;   // the application layer's transmit buffer
    // unconfirmed: nothing to retry
    (void)apdu_send_unconfirmed(apdu_transmit_buffer(), &dest, apdu, static_cast<unsigned>(apdu_len));
}

void send_i_am() {
    uint8_t apdu[MAX_APDU_HEADER_SPACE];
    send_unconfirmed_broadcast(apdu, iam_encode_apdu(apdu, Device_Instance_Number_Get(), MAX_APDU, SEGMENTATION_NONE,
                                                     BACNET_VENDOR_ID));
}

void send_who_is() {
    uint8_t apdu[MAX_APDU_HEADER_SPACE];
    send_unconfirmed_broadcast(apdu, whois_encode_apdu(apdu, -1, -1));
}

void receive_one() {
    static _bcnet_queue_msg msg;   // MS/TP thread only
    BACNET_ADDRESS src{};
    const uint16_t len = dlmstp_receive(&src, msg.data, sizeof msg.data, 0);
    if (len == 0) return;
    mstp_manager_frame_received();
    if (!link_queue_received(QUEUE_MSTP_RX, BACNET_PORT_MSTP, QUEUE_MEDIUM_MSTP, src, len, &msg)) {
        log_console("Non posso inserire in coda RX causa FULL \n\r");
        mstp_stats_inc_invalid();
        link_drops_inc(DROP_PATH_MSTP, DROP_QUEUE_FULL);
    } else {
        mstp_stats_inc_rx();
    }
}

void* mstp_thread_main(void* arg) {
    BacMSTP_task(arg);
    return nullptr;
}

}  // namespace

int mstp_manager_init(void) {
    std::lock_guard lock(start_mutex);
    link_set_wakeup(BACNET_PORT_MSTP, mstp_manager_wakeup);
    if (link_started) return 0;
    (void)dlmstp_init(nullptr);   // the port is retried by the serial layer
    RS485_Set_Rx_Notify(mstp_manager_wakeup);
    // Copies: each setter saves the record, which may rewrite it.
    const _GEN_DEFS rec = dGetGeneralData();
    // A stored value out of range keeps the default; one that cannot be saved
    // again is still the one the link runs with.
    (void)dlmstp_set_max_master(rec.max_masters, ParamsSave::keep);
    (void)dlmstp_set_mac_address(rec.bacnet_mac, ParamsSave::keep);
    (void)dlmstp_set_max_info_frames(rec.max_info_frames, ParamsSave::keep);
    (void)dlmstp_set_baud_rate(static_cast<uint32_t>(rec.baudrate), ParamsSave::keep);
    (void)mstp_capture_start_configured(false);   // a capture that cannot start is printed
    reset_manager();
    ignore_traffic = false;
    stop_requested = false;
    if (pthread_create(&mstp_thread, nullptr, mstp_thread_main, nullptr) != 0) {
        printf("ERROR: [main] impossible to create MSTP thread");
        dlmstp_cleanup();
        return -1;
    }
    link_started = true;
    return 0;
}

void mstp_manager_exit(void) {
    std::lock_guard lock(start_mutex);
    if (link_started) {
        stop_requested = true;
        mstp_manager_wakeup();
        pthread_join(mstp_thread, nullptr);
        link_started = false;
    }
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

void BacMSTP_task(void*) {
    pthread_setname_np(pthread_self(), "klx-mstp");
    while (!stop_requested) {
        // An adapter missing at start or unplugged since is tried again.
        if (manager.line_retry.elapsed()) {
            manager.line_retry.restart(RS485_REOPEN_INTERVAL_MS);
            (void)RS485_Reopen();   // a port still missing was reported when it went
        }
        if (!ignore_traffic) {
            receive_one();
            mstp_manager_step();
        }
        fflush(stdout);
        wait_for_work(next_wait_ms());
    }
}

void mstp_manager_frame_received(void) { manager.last_frame = Time_getTimer(); }

void mstp_manager_step(void) {
    ++manager.pass;
    if (manager.pass == 1) {
        const uint64_t mac = dlmstp_mac_address();
        manager.who_is_router.restart(WHO_IS_ROUTER_FIRST_MS);
        manager.who_is.restart((mac + 1) * WHO_IS_FIRST_STEP_MS);
        // The transaction timers keep the time since their last advance:
        // a restart after a silent line must not lose it.
        return;
    }
    const uint64_t now = Time_getTimer();
    tsm_timer_milliseconds(static_cast<uint16_t>(std::min<uint64_t>(now - manager.tsm_mark, UINT16_MAX)));
    manager.tsm_mark = now;

    static _bcnet_queue_msg msg;   // MS/TP thread only
    if (bacnet_queue_GetFromQueue(QUEUE_MSTP_RX, &msg) > 0)
        npdu_handler_ext(&msg.src, msg.data, static_cast<uint16_t>(msg.len));

    if (manager.pass < I_AM_PASS) return;
    if (line_silent()) {
        manager.pass = 0;
        return;
    }
    if (manager.pass == I_AM_PASS) send_i_am();
    if (manager.pass > I_AM_PASS) manager.pass = I_AM_PASS + 1;   // no wrap-around on long runs

    BACNET_ADDRESS port = mstp_port_address();
    if (manager.who_is.elapsed()) {
        manager.who_is.restart(WHO_IS_PERIOD_MS);
        send_who_is();
    } else if (manager.i_am_router.elapsed()) {
        manager.i_am_router.restart(ROUTER_PERIOD_MS);
        My_Router_SendIAmRouterToNetwork(&port);
    } else if (manager.who_is_router.elapsed()) {
        manager.who_is_router.restart(ROUTER_PERIOD_MS);
        switched_get_broadcast_address(&port);
        Send_Who_Is_Router_To_Network(&port, -1);
    }
}
