#pragma once

// One BACnet property value of any application type, and the lengths of values
// inside a stream.

#include <cstdint>

#include "codec/bac_codec.h"

struct BACNET_APPLICATION_DATA_VALUE {
    bool context_specific;
    std::uint8_t context_tag;
    std::uint8_t tag;   // BACNET_APPLICATION_TAG; 16 after a failed decode
    union {
        bool Boolean;
        std::uint32_t Unsigned_Int;
        std::int32_t Signed_Int;
        float Real;
        double Double;
        BACNET_OCTET_STRING Octet_String;
        BACNET_CHARACTER_STRING Character_String;
        BACNET_BIT_STRING Bit_String;
        std::uint32_t Enumerated;
        BACNET_DATE Date;
        BACNET_TIME Time;
        BACNET_OBJECT_ID Object_Id;
        BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE Device_Object_Property_Reference;
    } type;
    BACNET_APPLICATION_DATA_VALUE* next;
};

// Encode one value by its tag (0 for a tag the codec does not carry).
[[nodiscard]] int bacapp_encode_application_data(std::uint8_t* apdu, const BACNET_APPLICATION_DATA_VALUE* value);
[[nodiscard]] int bacapp_encode_context_data_value(std::uint8_t* apdu, std::uint8_t context_tag,
                                     const BACNET_APPLICATION_DATA_VALUE* value);
// Context form under value->context_tag when value->context_specific, else application form.
[[nodiscard]] int bacapp_encode_data(std::uint8_t* apdu, const BACNET_APPLICATION_DATA_VALUE* value);

// Content of one value whose tag has been read: bytes consumed (0 when nothing
// valid, which is a fault except for null, boolean and empty octet strings).
[[nodiscard]] int bacapp_decode_data(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_data_type,
                       std::uint32_t len_value_type, BACNET_APPLICATION_DATA_VALUE* value);
// One application-tagged value: bytes consumed, 0 for a context-specific tag or
// no data, -1 when the content cannot be decoded (value->tag = 16). next := null.
[[nodiscard]] int bacapp_decode_application_data(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                   BACNET_APPLICATION_DATA_VALUE* value);
// One context-tagged primitive read as the application type tag_data_type:
// bytes consumed, 0 when not a context primitive, -1 when it cannot be decoded.
[[nodiscard]] int bacapp_decode_context_data(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_data_type,
                               BACNET_APPLICATION_DATA_VALUE* value);

// Content length of a tag as laid out in the stream (a boolean application tag has none).
[[nodiscard]] int bacapp_decode_data_len(std::uint8_t tag_data_type, std::uint32_t len_value_type);
// Total length of the application-tagged value at apdu, -1 when malformed or truncated.
[[nodiscard]] int bacapp_decode_application_data_len(const std::uint8_t* apdu, std::uint32_t apdu_len);
// apdu points at opening tag opening_tag_number: the number of bytes between it
// and its matching closing tag, -1 when there is no well-formed match in apdu_len.
[[nodiscard]] int bacapp_data_len(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t opening_tag_number);
