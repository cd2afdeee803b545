#pragma once

// Application layer entry point (dispatch by PDU type to the service handlers).
// This module belongs to the application-layer services, which fill it in; until
// then it drops every APDU.

#include <cstdint>

#include "comm/bacnet_msg_queue.h"

void apdu_handler(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len);
