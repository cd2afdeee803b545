#pragma once

#include <cstdint>

// Parameters of the TCP command thread.
struct tcpman {
    // Executes one command in place in the frame buffer; returns the reply length.
    int (*incoming_callback)(uint8_t* data, int length);
};

// Thread body (pthread signature); `params` is a tcpman*.
void* TCPMan_task(void* params);

// Asks the command thread to end and wakes it; the caller then joins it.
void TCPMan_requestStop();
