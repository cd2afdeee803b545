#pragma once

// Numbered serial ports (0..2) over the serial port objects; port 0 is the
// MS/TP line. An index above 2 returns 0 and does nothing.

#include <cstddef>
#include <cstdint>

#include "platform/limits.h"

constexpr int UART_PORTS = LIMIT_SERIAL_PORTS;
constexpr int UART_MSTP_PORT = 0;
constexpr std::size_t UART_NAME_SIZE = 64;

// Copies at most 64 bytes of the configured MS/TP serial device name.
void getExternalSerialMSTPName(char* name);

// Creates the port object; a null name takes the configured MS/TP device.
// 1, or 0 after "Error creating serial %d".
[[nodiscard]] int UartCreate(int port, const char* name, int baud);
// Closes and frees the port object; 1.
[[nodiscard]] int UartDestroy(int port);
// Empties the ring, closes the device if open and connects again: 0 connected, 1 not.
[[nodiscard]] int UartInit(int port, int baud, int parity, int stop_bits, int data_bits);
// Bytes written, -1 when not open.
[[nodiscard]] int UartSendBuffer(int port, const uint8_t* bytes, int count);
// 1 and the byte when one was waiting, else 0.
[[nodiscard]] int UartGetData(int port, uint8_t* byte);
// Bytes waiting in the receive ring.
[[nodiscard]] int UartAvailable(int port);
// Empties the ring and the device's pending input.
[[nodiscard]] int UartRxFlush(int port);
// 1 while the device is open and its receiver runs.
[[nodiscard]] int UartIsConnected(int port);
// Function the receiver calls after bytes came in or the line went (null: none);
// kept for the port index across UartCreate. 1, or 0 for a bad index.
[[nodiscard]] int UartSetRxNotify(int port, void (*notify)(void));
// The RS-485 direction is switched by the hardware: these do nothing.
[[nodiscard]] int UartWriteData(int port, uint8_t byte);
[[nodiscard]] int UartTxFlush(int port);
[[nodiscard]] int UartSetTxEna(int port, int enable);
[[nodiscard]] int UartSetRxMode(int port);
[[nodiscard]] int UartSetTxMode(int port);
// 1 at once.
[[nodiscard]] int UartWaitEOT(int port);
