/*
 * Shared interface of whohas.cpp: BACNET_WHO_HAS_DATA carries one Who-Has between the decoder, the
 * handler and the encoder, and the same encoders feed the broadcast sends.
 */
#pragma once

// Who-Has / I-Have: the handler, the encoders and the sends.

#include <cstdint>

#include "codec/bacenum.h"
#include "net/bacnet_address.h"
#include "codec/bacstr.h"

struct BACNET_WHO_HAS_DATA {
    std::int32_t low_limit;      // -1 when absent
    // Only meaningful when low_limit is not -1; the encoder drops both limits if either is
    // negative.
    std::int32_t high_limit;
    // true selects object_name; false selects object_type and object_instance, and the other pair
    // is unused.
    bool is_object_name;
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_CHARACTER_STRING object_name;
};

// Writes the whole Unconfirmed-Request, header included, and returns its length.
[[nodiscard]] int whohas_encode_apdu(std::uint8_t* apdu, const BACNET_WHO_HAS_DATA* data);
// Service data (past the choice): length, -1 when malformed.
[[nodiscard]] int whohas_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_WHO_HAS_DATA* data);
[[nodiscard]] int ihave_encode_apdu(std::uint8_t* apdu, std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                      std::uint32_t object_instance, const BACNET_CHARACTER_STRING* object_name);
// Returns -1 when the data is malformed or the first identifier is not a Device.
[[nodiscard]] int ihave_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint32_t* device_id,
                                 BACNET_OBJECT_TYPE* object_type, std::uint32_t* object_instance,
                                 BACNET_CHARACTER_STRING* object_name);

void handler_who_has(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);

// Broadcasts; sent only while communication is enabled.
void Send_I_Have(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type, std::uint32_t object_instance,
                 const BACNET_CHARACTER_STRING* object_name);
void Send_WhoHas_Name(std::int32_t low_limit, std::int32_t high_limit, const char* object_name);
void Send_WhoHas_Object(std::int32_t low_limit, std::int32_t high_limit, BACNET_OBJECT_TYPE object_type,
                        std::uint32_t object_instance);

// I-Have answering an import/export object's Who-Has.
void handler_i_have_callback(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);
