#pragma once

// Serial port objects over a Linux tty: the device, its line settings, a
// 2048-byte receive ring and a receiver thread that fills it.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/limits.h"

constexpr int SERIAL_NAME_SIZE = 64;
constexpr int SERIAL_RX_BUFFER_SIZE = LIMIT_SERIAL_RX_BYTES;   // holds at most 2047 bytes
constexpr int SERIAL_MAX_PORTS = LIMIT_SERIAL_PORTS;           // fixed pool of port objects

struct serial_s {
    char name[SERIAL_NAME_SIZE];
    int fd;                                    // -1 when closed
    std::atomic<int> state;                    // 1 while connected
    std::atomic<int> running;                  // 1 while the receiver thread is to run
    char rxbuff[SERIAL_RX_BUFFER_SIZE];
    std::atomic<int> start;                    // read index, the reader's only
    std::atomic<int> end;                      // write index, the receiver thread's only
    pthread_t rx_thread;
    bool thread_started;                       // rx_thread still to be joined
    int wake_fd;                               // eventfd that ends the receiver's wait
    std::atomic<void (*)(void)> rx_notify;     // called by the receiver after bytes came in or the line went
    bool in_use;                               // slot of the pool taken
};
typedef struct serial_s serial_t;

// A port object for the device name (no device opened yet); null when the pool is empty.
[[nodiscard]] serial_t* serial_create(const char* name);
// Closes the port and gives the object back.
void serial_destroy(serial_t* port);
// Opens the device with the line settings and starts the receiver.
// 0, -1 unknown baud rate, -2 device cannot be opened, -3 receiver not started.
[[nodiscard]] int serial_connect(serial_t* port, int baud, int parity, int stop_bits, int data_bits);
// Writes the bytes; the count written, -1 when not open.
[[nodiscard]] int serial_send(serial_t* port, const uint8_t* data, int count);
// Bytes waiting in the ring.
[[nodiscard]] int serial_available(serial_t* port);
// One byte from the ring, 0 when empty.
uint8_t serial_get(serial_t* port);
// Empties the ring and the device's pending input.
void serial_clear(serial_t* port);
// Stops the receiver and closes the device.
void serial_close(serial_t* port);
void serial_stop(serial_t* port);
// Starts the receiver thread; 0, -1 when already running or not created.
[[nodiscard]] int serial_start(serial_t* port);
// termios speed code of a baud rate; 0 when not accepted.
unsigned serial_resolve_baud(int baud);
// One read of the device into the ring; bytes read, -1 on a read error other than EAGAIN.
[[nodiscard]] int serial_recieve(serial_t* port);
// Puts received bytes into the ring.
void serial_rx_callback(serial_t* port, const uint8_t* data, int count);
// Receiver thread body.
[[nodiscard]] void* serial_data_listener(void* arg);

// Ring helpers. buffer_put: 0, or -1 when the ring was full (the ring is emptied, the byte dropped).
[[nodiscard]] int buffer_put(serial_t* port, uint8_t byte);
// 1 and the byte when one was there, else 0 (byte 0).
[[nodiscard]] int buffer_get(serial_t* port, uint8_t* byte);
[[nodiscard]] int buffer_available(serial_t* port);
