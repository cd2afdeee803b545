/*
 * Serial ports over Linux tty devices, handed out from a fixed pool of port objects. serial_create
 * reserves a slot. serial_connect opens the device in raw non-blocking mode and starts a receiver
 * thread; that thread polls the device and an eventfd, copies each read into the port's ring and
 * then calls rx_notify. Callers drain the ring with serial_get or buffer_get and write to the
 * device directly with serial_send. serial_close must run before a device is reopened or a slot is
 * freed: it wakes and joins the receiver, then closes the descriptor.
 */
#include "net/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/serial_baud.h"
#include "platform/limits.h"
#include "platform/module_state.h"

namespace {

constexpr int LISTEN_TIMEOUT_MS = 2000;
// One read takes at most SERIAL_RX_BUFFER_SIZE - 1 bytes, the most the ring can hold with one slot
// always kept empty.
constexpr int READ_CHUNK = SERIAL_RX_BUFFER_SIZE - 1;

struct BaudCode {
    int baud;
    speed_t code;
};
// 76800 has no termios constant: opened at 38400, then set to its own rate.
constexpr int CUSTOM_BAUD = 76800;
constexpr std::array<BaudCode, 6> kBaudRates{{
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {CUSTOM_BAUD, B38400}, {115200, B115200}}};

// Port objects come from a fixed pool; the pool mutex only guards taking and giving back slots.
struct SerialState {
    std::array<serial_t, SERIAL_MAX_PORTS> pool{};
};
SerialState state;
void reset_serial();
KLX_MODULE_STATE(state, "net/serial", reset_serial);
static_assert(sizeof(serial_t) <= LIMIT_SERIAL_PORT_BYTES);
std::mutex pool_mutex;

int next_index(int index) { return (index + 1) % SERIAL_RX_BUFFER_SIZE; }

// Puts the line into raw mode. Parity 1 selects odd parity and any other value none; stop_bits 2
// selects two stop bits and any other value one; data_bits 5 to 7 are used as given and anything
// else gives 8. Flow control and all input, output and local processing are turned off.
void apply_line_settings(termios& tty, speed_t speed, int parity, int stop_bits, int data_bits) {
    cfsetispeed(&tty, speed);
    cfsetospeed(&tty, speed);
    tty.c_cflag &= ~(PARENB | PARODD | CSTOPB | CSIZE | CRTSCTS);
    if (parity == 1) tty.c_cflag |= PARENB | PARODD;
    if (stop_bits == 2) tty.c_cflag |= CSTOPB;
    switch (data_bits) {
    case 5: tty.c_cflag |= CS5; break;
    case 6: tty.c_cflag |= CS6; break;
    case 7: tty.c_cflag |= CS7; break;
    default: tty.c_cflag |= CS8; break;
    }
    tty.c_cflag |= CREAD | CLOCAL;
    tty.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK);
    tty.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    tty.c_oflag &= ~OPOST;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
}

void wake_listener(serial_t* port) {
    if (port->wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(port->wake_fd, &one, sizeof one);
    }
}

// Ports still taken are closed (receivers stopped, devices closed) before the
// pool is made anew.
void reset_serial() {
    for (serial_t& port : state.pool)
        if (port.in_use) serial_close(&port);
    // The ports are closed before the lock is taken, because serial_close joins each receiver
    // thread; the pool is then rebuilt with every slot free.
    std::lock_guard lock(pool_mutex);
    std::destroy_at(&state);
    std::construct_at(&state);
}

}  // namespace

// Hands out the first free slot and resets its fields. The name is truncated to SERIAL_NAME_SIZE -
// 1 characters and a null name becomes empty. Only the ring indexes are zeroed; the ring bytes
// stay as they were.
serial_t* serial_create(const char* name) {
    std::lock_guard lock(pool_mutex);
    for (serial_t& port : state.pool) {
        if (port.in_use) continue;
        port.in_use = true;
        std::snprintf(port.name, sizeof port.name, "%s", name != nullptr ? name : "");
        port.fd = -1;
        port.state = 0;
        port.running = 0;
        port.start = 0;
        port.end = 0;
        port.thread_started = false;
        port.wake_fd = -1;
        port.rx_notify = nullptr;
        return &port;
    }
    return nullptr;
}

void serial_destroy(serial_t* port) {
    if (port == nullptr) return;
    serial_close(port);
    std::lock_guard lock(pool_mutex);
    port->in_use = false;
}

int serial_connect(serial_t* port, int baud, int parity, int stop_bits, int data_bits) {
    if (port == nullptr) return -2;
    const speed_t speed = serial_resolve_baud(baud);
    if (speed == 0) {
        printf("Error: Baud rate not recognized.\r");
        return -1;
    }
    // Any earlier device and receiver are stopped first. This also joins a receiver that ended on
    // its own, whose thread_started would otherwise make serial_start refuse.
    serial_close(port);
    const int fd = open(port->name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -2;   // errno says why; the MS/TP link reports it once
    termios tty{};
    // If tcgetattr fails, the device keeps its own settings. A request for 76800 is first applied
    // as B38400 and then replaced by the exact rate.
    if (tcgetattr(fd, &tty) == 0) {
        apply_line_settings(tty, speed, parity, stop_bits, data_bits);
        tcflush(fd, TCIFLUSH);
        tcsetattr(fd, TCSANOW, &tty);
        // A pseudo-terminal (tests, simulators) has no rate to set: not an error.
        if (baud == CUSTOM_BAUD && !serial_baud_set_custom(fd, baud) && errno != ENOTTY && errno != EINVAL)
            printf("Error: Baud rate %d not set: %s\r", baud, std::strerror(errno));
    }
    port->fd = fd;
    // The receiver starts before state becomes 1. If it cannot start, the descriptor is closed
    // here, since no receiver will ever use it.
    if (serial_start(port) != 0) {
        printf("Error: serial thread could not be spawned\r");
        close(port->fd);
        port->fd = -1;
        return -3;
    }
    port->state = 1;
    return 0;
}

int serial_send(serial_t* port, const uint8_t* data, int count) {
    if (port == nullptr || port->fd < 0 || port->state == 0) return -1;
    int written = 0;
    // The device is non-blocking: wait for room instead of losing the frame's tail.
    for (int rounds = 0; written < count && rounds < 100; ++rounds) {
        const ssize_t n = write(port->fd, data + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) return written > 0 ? written : -1;
        struct pollfd pfd {port->fd, POLLOUT, 0};
        poll(&pfd, 1, 10);
    }
    return written;
}

int serial_available(serial_t* port) { return buffer_available(port); }

uint8_t serial_get(serial_t* port) {
    uint8_t byte = 0;
    (void)buffer_get(port, &byte);   // byte stays 0 when the ring was empty
    return byte;
}

void serial_clear(serial_t* port) {
    if (port == nullptr) return;
    // Drops everything in the ring by moving the read index up to the write index, a move only the
    // reader makes; bytes the receiver adds afterwards remain.
    port->start = port->end.load();
    if (port->fd >= 0) tcflush(port->fd, TCIFLUSH);
}

// The order matters. running is cleared before the wake so that the woken receiver sees it and
// leaves. wake_fd is closed only after the join, because the receiver polls it.
void serial_stop(serial_t* port) {
    if (port == nullptr) return;
    port->running = 0;
    wake_listener(port);
    if (port->thread_started) {
        pthread_join(port->rx_thread, nullptr);
        port->thread_started = false;
    }
    if (port->wake_fd >= 0) {
        close(port->wake_fd);
        port->wake_fd = -1;
    }
}

void serial_close(serial_t* port) {
    if (port == nullptr) return;
    serial_stop(port);
    if (port->fd >= 0) {
        close(port->fd);
        port->fd = -1;
    }
    port->state = 0;
}

int serial_start(serial_t* port) {
    // Refuses while a receiver runs or while one that ended is still unjoined. running is set
    // before pthread_create so that the new thread's loop condition already holds.
    if (port == nullptr || port->running || port->thread_started) return -1;
    port->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (port->wake_fd < 0) return -1;
    port->running = 1;
    if (pthread_create(&port->rx_thread, nullptr, serial_data_listener, port) != 0) {
        port->running = 0;
        close(port->wake_fd);
        port->wake_fd = -1;
        return -1;
    }
    port->thread_started = true;
    return 0;
}

unsigned serial_resolve_baud(int baud) {
    for (const BaudCode& b : kBaudRates)
        if (b.baud == baud) return b.code;
    return 0;
}

int serial_recieve(serial_t* port) {
    uint8_t chunk[READ_CHUNK];
    const ssize_t n = read(port->fd, chunk, sizeof chunk);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    // The line reads without a minimum count, so 0 is "nothing yet" (poll can
    // announce bytes the tty has not handed over); a hang-up is told by poll.
    if (n == 0) return 0;
    serial_rx_callback(port, chunk, static_cast<int>(n));
    return static_cast<int>(n);
}

void serial_rx_callback(serial_t* port, const uint8_t* data, int count) {
    // a full ring is emptied and counted by buffer_put
    for (int i = 0; i < count; ++i) (void)buffer_put(port, data[i]);
}

void* serial_data_listener(void* arg) {
    auto* port = static_cast<serial_t*>(arg);
    // Loads rx_notify on every call, so a function set while the thread runs is used from its next
    // call on.
    const auto notify = [port] {
        if (void (*fn)(void) = port->rx_notify.load()) fn();
    };
    pthread_setname_np(pthread_self(), "klx-serial");
    while (port->running) {
        struct pollfd pfd[2] = {{port->fd, POLLIN, 0}, {port->wake_fd, POLLIN, 0}};
        const int rv = poll(pfd, 2, LISTEN_TIMEOUT_MS);
        if (!port->running) break;
        if (rv < 0) {
            if (errno == EINTR) continue;
            printf("Error: Polling error in serial thread");
            break;
        }
        // On a hang-up or error the device is still read first, so any bytes left in it reach the
        // ring before the loop ends.
        if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int got = serial_recieve(port);
            if (got == 0 && (pfd[0].revents & (POLLHUP | POLLERR)) != 0) {
                // The far end is gone and nothing is left to read.
                errno = EIO;
                got = -1;
            }
            if (got < 0) {
                printf("Error: Serial [%s] disconnect, errno=%d\n", port->name, errno);
                break;
            }
            if (got > 0) notify();
        }
        struct stat st {};
        if (fstat(port->fd, &st) != 0) {
            printf("Error: serial disconnected");
            printf("Err serial\n\r");
            break;
        }
    }
    // The descriptor is closed by the owner (serial_close) so that a concurrent
    // send never writes to a number the system has handed out again.
    port->running = 0;
    // state 0 and a last notify tell the consumer that the line went; the thread stays unjoined
    // until serial_stop.
    port->state = 0;
    notify();
    fflush(stdout);
    return nullptr;
}

int buffer_put(serial_t* port, uint8_t byte) {
    const int end = port->end.load(std::memory_order_relaxed);
    // The ring is full when one step past end would meet start. With N slots, start 0 and end N-1,
    // the ring holds N-1 bytes and the next put finds it full.
    if (next_index(end) == port->start.load(std::memory_order_acquire)) {
        printf("* Debug Uart * Buffer FULL");
        port->start = 0;
        port->end = 0;
        return -1;
    }
    port->rxbuff[end] = static_cast<char>(byte);
    port->end.store(next_index(end), std::memory_order_release);
    return 0;
}

int buffer_get(serial_t* port, uint8_t* byte) {
    *byte = 0;
    if (port == nullptr) return 0;
    const int start = port->start.load(std::memory_order_relaxed);
    if (start == port->end.load(std::memory_order_acquire)) return 0;
    *byte = static_cast<uint8_t>(port->rxbuff[start]);
    port->start.store(next_index(start), std::memory_order_release);
    return 1;
}

int buffer_available(serial_t* port) {
    if (port == nullptr) return 0;
    // Adding the size before the modulo keeps the count positive after a wrap: size 2048, start
    // 2040 and end 5 give (5 - 2040 + 2048) % 2048 = 13.
    return (port->end.load(std::memory_order_acquire) - port->start.load(std::memory_order_acquire) +
            SERIAL_RX_BUFFER_SIZE) % SERIAL_RX_BUFFER_SIZE;
}
