#pragma once

// ReinitializeDevice: the handler, the request encoder and decoder, and the
// hook through which the runtime restarts the program and the BACnet task.
// The password is the one of Device-Communication-Control.

#include <cstdint>

#include "codec/bacstr.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

enum BACNET_REINITIALIZED_STATE : std::uint8_t {
    BACNET_REINIT_COLDSTART = 0,
    BACNET_REINIT_WARMSTART = 1,
    BACNET_REINIT_STARTBACKUP = 2,
    BACNET_REINIT_ENDBACKUP = 3,
    BACNET_REINIT_STARTRESTORE = 4,
    BACNET_REINIT_ENDRESTORE = 5,
    BACNET_REINIT_ABORTRESTORE = 6,
    BACNET_REINIT_ACTIVATE_CHANGES = 7,
    MAX_BACNET_REINITIALIZED_STATE = 8,
};

// Request: [0] state, [1] optional password (empty when absent). Length, or -1.
[[nodiscard]] int reinit_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint32_t* state,
                                  BACNET_CHARACTER_STRING* password);
// Whole Confirmed-Request; a null or empty password is left out.
[[nodiscard]] int reinit_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, BACNET_REINITIALIZED_STATE state,
                       const BACNET_CHARACTER_STRING* password);

// Installed by the runtime: asks for a restart after the acknowledgement has
// been queued. cold: as after power-up.
using reinit_restart_function = void (*)(bool cold);
void reinit_set_restart_function(reinit_restart_function fn);

void handler_reinitialize_device(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                 BACNET_CONFIRMED_SERVICE_DATA* service_data);
