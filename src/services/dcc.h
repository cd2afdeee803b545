#pragma once

// Device-Communication-Control: the state that silences the device, its
// service handler and the request encoder. The password is the configuration
// setting "bacnet_conf"."dcc_password". A disable with a time duration ends by
// itself when the duration has run out.

#include <cstdint>

#include "codec/bacstr.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

enum BACNET_COMMUNICATION_ENABLE_DISABLE : std::uint8_t {
    COMMUNICATION_ENABLE = 0,
    COMMUNICATION_DISABLE = 1,
    COMMUNICATION_DISABLE_INITIATION = 2,
    MAX_BACNET_COMMUNICATION_ENABLE_DISABLE = 3,
};

// Same length and bytes as the configured password; shared with ReinitializeDevice.
[[nodiscard]] bool dcc_password_matches(const BACNET_CHARACTER_STRING* given);

BACNET_COMMUNICATION_ENABLE_DISABLE dcc_enable_status();
[[nodiscard]] bool dcc_communication_enabled();
[[nodiscard]] bool dcc_communication_disabled();
[[nodiscard]] bool dcc_communication_initiation_disabled();
// Seconds left of a timed disable; 0 when enabled or disabled without limit.
std::uint32_t dcc_duration_seconds();
// minutes 0: no limit. false for a status out of range.
// Back to communication enabled with no duration, as at start.
void dcc_init();
[[nodiscard]] bool dcc_set_status_duration(BACNET_COMMUNICATION_ENABLE_DISABLE status, std::uint16_t minutes);

// Request: [0] optional duration (minutes), [1] enable-disable, [2] optional
// password. Length, or -1 when undecodable. A missing password is empty;
// *minutes is 0 when absent.
[[nodiscard]] int dcc_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint16_t* minutes,
                               std::uint32_t* enable_disable, BACNET_CHARACTER_STRING* password);
// Whole Confirmed-Request; minutes 0 and a null/empty password are left out.
[[nodiscard]] int dcc_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint16_t minutes,
                    BACNET_COMMUNICATION_ENABLE_DISABLE status, const BACNET_CHARACTER_STRING* password);

void handler_device_communication_control(std::uint8_t* service_request, std::uint16_t service_len,
                                          BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data);
