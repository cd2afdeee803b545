#pragma once

// Write-Property service: decoding, encoding, the handler and the client requests.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacreq.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;
struct BACNET_APPLICATION_DATA_VALUE;

// --- Write-Property service --------------------------------------------------------
// Request: [0] object, [1] property, [2] optional index, [3] value, [4] optional
// priority (16 when absent). Length, or -1 when undecodable (priority outside 1..16 too).
[[nodiscard]] int wp_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_WRITE_PROPERTY_DATA* data);
// Whole Confirmed-Request APDU; priority 0 leaves the priority out.
[[nodiscard]] int wp_encode_apdu(std::uint8_t* apdu, unsigned apdu_size, std::uint8_t invoke_id,
                   const BACNET_WRITE_PROPERTY_DATA* data);

void handler_write_property(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                            BACNET_CONFIRMED_SERVICE_DATA* service_data);

// Client requests: invoke ID used, 0 when nothing was sent. value is a list
// (next) of application values; priority 0 for none.
std::uint8_t Send_Write_Property_Request(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                         std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                         const BACNET_APPLICATION_DATA_VALUE* value, std::uint8_t priority,
                                         std::uint32_t array_index);
std::uint8_t Send_Write_Property_Request_Data(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                              std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                              const std::uint8_t* application_data, int application_data_len,
                                              std::uint8_t priority, std::uint32_t array_index);

// Simple-ACK of an import/export object's write.
void handler_write_property_ack_callback(BACNET_ADDRESS* src, std::uint8_t invoke_id);
