#pragma once

// Read-Property service: decoding, encoding, the handler and the client request.

#include <cstdint>

#include "codec/bacenum.h"
#include "codec/bacreq.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;
struct BACNET_CONFIRMED_SERVICE_ACK_DATA;

// --- Read-Property service ---------------------------------------------------------
// The reference that opens Read-Property and Write-Property requests and the
// Read-Property ACK: [0] object, [1] property, [2] optional index (BACNET_ARRAY_ALL
// when absent). Length, or -1 with the reject reason (invalid-tag).
struct BACNET_OBJECT_PROPERTY_REF {
    std::uint16_t object_type;
    std::uint32_t instance;
    std::uint32_t property;
    std::uint32_t array_index;
};
[[nodiscard]] int rp_decode_object_property(const std::uint8_t* apdu, unsigned apdu_len, BACNET_OBJECT_PROPERTY_REF* ref,
                              std::uint8_t* reject_reason);
// A value enclosed in opening and closing tag tag_number: bytes consumed with
// both tags, the value's offset and length; -1 when not well formed.
[[nodiscard]] int rp_decode_enclosed_value(const std::uint8_t* apdu, unsigned apdu_len, std::uint8_t tag_number,
                             unsigned* value_offset, unsigned* value_len);
// Request: [0] object, [1] property, [2] optional index. Length, or -1 with the
// reject reason set (missing-required-parameter, invalid-tag, too-many-arguments).
[[nodiscard]] int rp_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_PROPERTY_DATA* data,
                              std::uint8_t* reject_reason);
// Whole Confirmed-Request APDU of a Read-Property.
[[nodiscard]] int rp_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_READ_PROPERTY_DATA* data);
// Complex-ACK header up to the opening tag 3 / the closing tag 3.
[[nodiscard]] int rp_ack_encode_apdu_init(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_READ_PROPERTY_DATA* data);
[[nodiscard]] int rp_ack_encode_apdu_object_property_end(std::uint8_t* apdu);
// Service data of a Read-Property ACK (past the service choice): application_data
// points into apdu at the value, application_data_len its length. -1 when malformed.
[[nodiscard]] int rp_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_PROPERTY_DATA* data);

void handler_read_property(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data);

// Client requests: invoke ID used, 0 when nothing was sent.
std::uint8_t Send_Read_Property_Request(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                        std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                        std::uint32_t array_index);
std::uint8_t Send_Read_Property_Request_Address(BACNET_ADDRESS* dest, unsigned max_apdu,
                                                BACNET_OBJECT_TYPE object_type, std::uint32_t object_instance,
                                                BACNET_PROPERTY_ID object_property, std::uint32_t array_index);

// Read-Property ACK of an import/export object's read.
void handler_read_property_ack_callback(std::uint8_t* service_request, std::uint16_t service_len,
                                        BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_ACK_DATA* service_data);
