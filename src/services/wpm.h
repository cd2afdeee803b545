#pragma once

// Write-Property-Multiple: writes each property in request order; the first
// failure ends the service with a WPM Error-ACK naming it.

#include <cstdint>

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

void handler_write_property_multiple(std::uint8_t* service_request, std::uint16_t service_len,
                                     BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data);
