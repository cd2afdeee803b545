#include "net/rs485.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/uart.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

constexpr int RS485_PARITY_NONE = 0;
constexpr int RS485_STOP_BITS = 1;
constexpr int RS485_DATA_BITS = 8;

// The baud-rate setter reopens the port from the thread that serves a write
// while the MS/TP thread reads and writes it: every use of port 0 holds this.
std::mutex port_mutex;

struct Rs485State {
    std::atomic<const RS485_PORT_OPS*> line{nullptr};   // null: serial port 0
    std::atomic<uint32_t> baud_rate{38400};
    // Why the last open of port 0 failed (0: it did not, or no reason known).
    std::atomic<int> open_errno{0};
    // The port's loss is reported once, until it is open again.
    std::atomic<bool> reported_down{false};
    // The turnaround counts from the last activity on the line: bytes handed
    // over by the receiver (stamped on its thread as they come, not when the
    // MS/TP thread gets round to them) or the last frame written.
    std::atomic<int64_t> last_line_us{0};
    std::atomic<void (*)(void)> rx_notify{nullptr};
    // The end of the turnaround spun, not slept: a sleep's wake-up comes tens
    // of microseconds late as a rule on a virtual machine (a few on a board)
    // and now and then hundreds; only a spin as long sends those on time.
    std::atomic<uint32_t> spin_us{0};
};
constinit Rs485State S;
// Re-created in place: atomics cannot be assigned.
void rs485_reset() { std::construct_at(&S); }
KLX_MODULE_STATE(S, "net/rs485", rs485_reset);

void serial_create(uint32_t baud) {
    std::lock_guard lock(port_mutex);
    // the line is reported down by the serial layer and retried
    (void)UartCreate(UART_MSTP_PORT, nullptr, static_cast<int>(baud));
}

bool serial_open(uint32_t baud) {
    std::lock_guard lock(port_mutex);
    errno = 0;
    const bool open =
        UartInit(UART_MSTP_PORT, static_cast<int>(baud), RS485_PARITY_NONE, RS485_STOP_BITS, RS485_DATA_BITS) == 0;
    S.open_errno = open ? 0 : errno;
    return open;
}

void serial_close(void) {
    std::lock_guard lock(port_mutex);
    (void)UartDestroy(UART_MSTP_PORT);   // closing a port that is not open is harmless
}

bool serial_write(const uint8_t* buffer, uint16_t count) {
    std::lock_guard lock(port_mutex);
    // A lost frame is the MS/TP state machine's retry.
    return UartSendBuffer(UART_MSTP_PORT, buffer, count) == count;
}

bool serial_read(uint8_t* data) {
    std::lock_guard lock(port_mutex);
    return UartGetData(UART_MSTP_PORT, data) == 1;
}

int serial_waiting(void) {
    std::lock_guard lock(port_mutex);
    return UartAvailable(UART_MSTP_PORT);
}

void serial_flush_rx(void) {
    std::lock_guard lock(port_mutex);
    (void)UartRxFlush(UART_MSTP_PORT);   // nothing to flush on a closed port
}

bool serial_connected(void) {
    std::lock_guard lock(port_mutex);
    return UartIsConnected(UART_MSTP_PORT) == 1;
}

void serial_set_rx_notify(void (*notify)(void)) {
    std::lock_guard lock(port_mutex);
    (void)UartSetRxNotify(UART_MSTP_PORT, notify);   // a closed port takes the notify when it opens
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonic_us() { return monotonic_ns() / 1000; }

// The MS/TP thread set its timer slack when it started (RS485_Prepare_Waiting_Thread).
// Timed in nanoseconds: a wait counted in whole microseconds could end most of
// one early.
void serial_delay_us(uint32_t us) {
    const int64_t end = monotonic_ns() + int64_t{us} * 1000;
    const uint32_t spin = std::min(S.spin_us.load(std::memory_order_relaxed), us);
    if (us > spin) {
        // To an absolute time, so that a signal does not cut the sleep short.
        const int64_t wake = end - int64_t{spin} * 1000;
        const timespec at{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    if (spin == 0) return;
    for (int64_t now = monotonic_ns(); now < end; now = monotonic_ns()) {
    }
}

constexpr RS485_PORT_OPS kSerialPort = {serial_create, serial_open,      serial_close,
                                        serial_write,  serial_read,      serial_waiting,
                                        serial_flush_rx, serial_connected, serial_set_rx_notify,
                                        serial_delay_us};

const RS485_PORT_OPS& port() {
    const RS485_PORT_OPS* ops = S.line.load();
    return ops != nullptr ? *ops : kSerialPort;
}

void rx_arrived(void) {
    S.last_line_us = monotonic_us();
    if (void (*fn)(void) = S.rx_notify.load()) fn();
}

}  // namespace

void RS485_Set_Port(const RS485_PORT_OPS* ops) { S.line = ops; }

const RS485_PORT_OPS* RS485_Serial_Port(void) { return &kSerialPort; }

void RS485_Initialize(void) { port().create(S.baud_rate); }

namespace {

// Once per loss of the line: an MS/TP network without its adapter is
// otherwise silent, and the link looks merely idle.
void report_line(bool open) {
    char name[UART_NAME_SIZE] = {};
    getExternalSerialMSTPName(name);
    if (!open && !S.reported_down.exchange(true)) {
        const int err = S.open_errno.load();
        const char* why = err != 0 ? std::strerror(err) : "not connected";
        std::printf("ERROR: MS/TP serial port %s cannot be opened: %s; retrying every %u s\n\r", name, why,
                    static_cast<unsigned>(RS485_REOPEN_INTERVAL_MS / 1000));
        log_func(log_error, "ERROR: MS/TP serial port %s cannot be opened: %s; retrying every %u s", name, why,
                 static_cast<unsigned>(RS485_REOPEN_INTERVAL_MS / 1000));
    } else if (open && S.reported_down.exchange(false)) {
        std::printf("MS/TP serial port %s is open\n\r", name);
        log_func(log_info, "MS/TP serial port %s is open", name);
    }
}

}  // namespace

bool RS485_Set_Baud_Rate(uint32_t baud) {
    S.baud_rate = baud;
    const bool open = port().open(baud);
    report_line(open);
    return open;
}

bool RS485_Reopen(void) {
    if (port().connected()) return true;
    return RS485_Set_Baud_Rate(S.baud_rate);
}

uint32_t RS485_Get_Baud_Rate(void) { return S.baud_rate; }

bool RS485_Send_Data(const uint8_t* buffer, uint16_t count) {
    const bool sent = port().write(buffer, count);
    S.last_line_us = monotonic_us();
    return sent;
}

bool RS485_DataAvailable(uint8_t* data) { return port().read(data); }

int RS485_BytesWaiting(void) { return port().waiting(); }

void RS485_FlushRx(void) { port().flush_rx(); }

// nothing to flush on a closed port
void RS485_FlushTx(void) { (void)UartTxFlush(UART_MSTP_PORT); }

bool RS485_ReceiveError(void) { return false; }

void RS485_Set_Turnaround_Spin(uint32_t us) { S.spin_us = us; }

uint32_t RS485_Turnaround_Us(uint32_t baud) { return baud == 0 ? 1000 : (40000000 + baud - 1) / baud; }

void RS485_Prepare_Waiting_Thread(void) { (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }

void RS485_Turnaround_Delay(void) {
    const int64_t need = RS485_Turnaround_Us(S.baud_rate);
    const int64_t since = monotonic_us() - S.last_line_us.load();
    if (since >= 0 && since < need) port().delay_us(static_cast<uint32_t>(need - since));
}

// a closed port has no driver to enable
void RS485_Transmitter_Enable(bool enable) { (void)UartSetTxEna(UART_MSTP_PORT, enable ? 1 : 0); }

void RS485_Cleanup(void) { port().close(); }

bool RS485_Is_Connected(void) { return port().connected(); }

void RS485_Set_Rx_Notify(void (*notify)(void)) {
    S.rx_notify = notify;
    port().set_rx_notify(rx_arrived);   // stamps the arrival, then calls notify (if any)
}
