#pragma once

#include <cstdint>

#include "platform/limits.h"

// TCP command port: requests are whole 1032-byte frames read from the stream,
// executed one at a time; the whole frame is sent back after each command.

inline constexpr int TCPMAN_FRAME_SIZE = LIMIT_CMDPORT_FRAME_BYTES;
inline constexpr int TCPMAN_HEADER_SIZE = 8;
inline constexpr int TCPMAN_DATA_SIZE = TCPMAN_FRAME_SIZE - TCPMAN_HEADER_SIZE;

// Parameters of the TCP command thread.
struct tcpman {
    // Executes one command in place in the frame buffer; returns the reply length.
    int (*incoming_callback)(uint8_t* data, int length);
};

// Thread body (pthread signature); `params` is a tcpman*.
void* TCPMan_task(void* params);

// Asks the command thread to end and wakes it; the caller then joins it.
void TCPMan_requestStop();

// Executes one command in place in `buffer` (TCPMAN_FRAME_SIZE bytes; `length`
// received bytes, the rest zero). Returns the number of meaningful reply bytes.
int TCPMan_Cmd(uint8_t* buffer, int length);
