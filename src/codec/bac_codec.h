/*
 * Declares the codec that every request and reply is built from and parsed with, plus the structs
 * that carry decoded values. Encoding is a chain: each encoder writes one piece at the pointer and
 * returns its length, and the caller moves forward by that length before the next piece. The
 * bac_writer overloads pass the same encoders through a bounds check. Decoding runs the other way:
 * bacnet_tag_decode splits off a header, its len_value_type tells a content decoder how many bytes
 * to read, and the tagged decoders do both steps in one call. Constructed values nest primitives
 * between an opening and a closing tag of the same number.
 */
#pragma once

// BACnet tag and primitive codec: application and context tags, opening and
// closing tags, and the content encoding of every primitive type the device uses.
//
// Encoders write into a buffer the caller has sized (MAX_APDU is always enough
// for one primitive); a null buffer only computes the length. They return the
// number of bytes written.
//
// Decoders never read past the length they are given:
//  - content decoders (decode_unsigned, decode_real, ...) take the content
//    length of the tag and return the bytes consumed, 0 when the content is not
//    valid for the type;
//  - tagged decoders (decode_application_*, decode_context_*) take the bytes left
//    in the buffer and return the bytes consumed including the tag, -1
//    (BACNET_STATUS_ERROR) when the data is truncated, malformed or of another
//    type; decode_context_* return 0 when the next tag is not the one asked for
//    (an absent optional field).

#include <cstddef>
#include <cstdint>

#include "codec/bacstr.h"

// The one error value shared by the tagged decoders and by bacnet_array_encode. Test for it with a
// sign check, because decode_context_* also return 0 for an absent field.
inline constexpr int BACNET_STATUS_ERROR = -1;
// Typed uint32_t like the apdu_len parameters, so a scratch buffer of this size can be passed as a
// length without a cast.
inline constexpr std::uint32_t MAX_APDU = 1476;
// An all-ones sentinel. It is never a real array position: bacnet_array_encode tests for it before
// its "index > size" check, and a device object property reference stores it when the index field
// is absent.
inline constexpr std::uint32_t BACNET_ARRAY_ALL = 0xFFFFFFFFu;
// An object identifier packs a 10-bit type and a 22-bit instance into 32 bits, so this is the
// largest instance. For example, type 8 with instance 1234 is (8 << 22) | 1234 = 0x020004D2.
inline constexpr std::uint32_t BACNET_MAX_INSTANCE = 0x3FFFFFu;
// The largest 10-bit object type (1023). Any type above it cannot be packed into an object
// identifier.
inline constexpr std::uint16_t BACNET_MAX_OBJECT = 0x3FFu;
inline constexpr std::uint32_t BACNET_NO_DEV_ID = 0xFFFFFFFFu;   // "no device" in a reference

// Values 0..15 are the four-bit tag numbers carried in an application tag header. The two markers
// below are above 15, so a decoded header can never produce them, and they are safe as in-memory
// labels.
enum BACNET_APPLICATION_TAG : std::uint8_t {
    BACNET_APPLICATION_TAG_NULL = 0,
    BACNET_APPLICATION_TAG_BOOLEAN = 1,
    BACNET_APPLICATION_TAG_UNSIGNED_INT = 2,
    BACNET_APPLICATION_TAG_SIGNED_INT = 3,
    BACNET_APPLICATION_TAG_REAL = 4,
    BACNET_APPLICATION_TAG_DOUBLE = 5,
    BACNET_APPLICATION_TAG_OCTET_STRING = 6,
    BACNET_APPLICATION_TAG_CHARACTER_STRING = 7,
    BACNET_APPLICATION_TAG_BIT_STRING = 8,
    BACNET_APPLICATION_TAG_ENUMERATED = 9,
    BACNET_APPLICATION_TAG_DATE = 10,
    BACNET_APPLICATION_TAG_TIME = 11,
    BACNET_APPLICATION_TAG_OBJECT_ID = 12,
    // Numbers 13..15 have no encoder or decoder in this header.
    BACNET_APPLICATION_TAG_RESERVE1 = 13,
    BACNET_APPLICATION_TAG_RESERVE2 = 14,
    BACNET_APPLICATION_TAG_RESERVE3 = 15,
    // Not on the wire: marks a value that failed to decode.
    BACNET_APPLICATION_TAG_DECODE_ERROR = 16,
    // Not on the wire: a BACnetDeviceObjectPropertyReference held as one value.
    BACNET_APPLICATION_TAG_DEVICE_OBJECT_PROPERTY_REFERENCE = 23,
};

// year: full year (1900 + wire octet; 2155 = unspecified); month, day, wday:
// wire octets (255 = unspecified; wday 1 Monday .. 7 Sunday).
struct BACNET_DATE {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t wday;
};

// Each field is one octet of the four-octet Time content, in the order declared.
struct BACNET_TIME {
    std::uint8_t hour;
    std::uint8_t min;
    std::uint8_t sec;
    std::uint8_t hundredths;
};

// The fields are wider than their packed widths (10 and 22 bits). That lets them hold out-of-range
// markers such as BACNET_NO_DEVICE_TYPE, which cannot go on the wire.
struct BACNET_OBJECT_ID {
    std::uint16_t type;
    std::uint32_t instance;
};

// The optional parts are marked by sentinel values, not by flags. The encoder therefore emits [2]
// and [3] only when a field differs from its sentinel, and a decoder that finds them absent leaves
// the sentinels in place.
struct BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE {
    BACNET_OBJECT_ID objectIdentifier;
    std::uint32_t propertyIdentifier;
    std::uint32_t arrayIndex;          // BACNET_ARRAY_ALL when absent
    BACNET_OBJECT_ID deviceIdentifier; // type BACNET_MAX_OBJECT + 1 (0x400) when absent
};
// Equal to BACNET_MAX_OBJECT + 1 (1024). It sits just past every encodable type, so it can never
// collide with the type of a real device identifier.
inline constexpr std::uint16_t BACNET_NO_DEVICE_TYPE = 0x400;

// One decoded tag header.
struct BACNET_TAG {
    // For an application tag this is a BACNET_APPLICATION_TAG value 0..15. For a context tag it is
    // the field number chosen by the enclosing structure.
    std::uint8_t number;
    bool context;
    bool opening;
    bool closing;
    // An application boolean carries its value in the header and has no content octets. For true,
    // len_value_type is 1 but zero bytes follow, so a caller skipping content must not skip
    // len_value_type bytes for that tag.
    std::uint32_t len_value_type;   // content length, or the boolean value of an application boolean
};

// --- Tags -----------------------------------------------------------------------
[[nodiscard]] int encode_tag(std::uint8_t* apdu, std::uint8_t tag_number, bool context_specific,
               std::uint32_t len_value_type);
// Opening and closing tags carry no content. Each opening must be matched by a closing tag of the
// same number, and decoders find the end of a constructed value by looking for that matching
// closing tag.
[[nodiscard]] int encode_opening_tag(std::uint8_t* apdu, std::uint8_t tag_number);
[[nodiscard]] int encode_closing_tag(std::uint8_t* apdu, std::uint8_t tag_number);

// Header length, or -1 when the header is truncated or malformed (reserved
// length forms). The content length is not checked against apdu_len here.
[[nodiscard]] int bacnet_tag_decode(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_TAG* tag);
// Returns only the tag number and the length or value field, without the context, opening and
// closing flags. Callers that need those flags use bacnet_tag_decode.
[[nodiscard]] int decode_tag_number_and_value(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                std::uint8_t* tag_number, std::uint32_t* value);
// As bacnet_tag_decode, but also -1 when the content runs past apdu_len.
[[nodiscard]] int bacnet_tag_decode_checked(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_TAG* tag);

// These predicates inspect the next header without consuming anything. Callers use them to choose
// a branch, for example to test for an optional field or for the end of a list, before decoding.
[[nodiscard]] bool decode_is_context_tag(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number);
[[nodiscard]] bool decode_is_opening_tag(const std::uint8_t* apdu, std::uint32_t apdu_len);
[[nodiscard]] bool decode_is_closing_tag(const std::uint8_t* apdu, std::uint32_t apdu_len);
// The numbered forms matter inside nesting: a loop over the contents of [3] must stop at closing
// tag 3, not at an inner closing tag of another number.
[[nodiscard]] bool decode_is_opening_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number);
[[nodiscard]] bool decode_is_closing_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number);

// --- Content encoders ---------------------------------------------------------------
[[nodiscard]] int encode_bacnet_unsigned(std::uint8_t* apdu, std::uint32_t value);    // 1..4 octets, minimal
// Minimal in two's complement, so the sign bit of the first octet must be right. For example, -1
// is the single octet 0xFF, while 128 needs 0x00 0x80, because 0x80 alone would read back as -128.
[[nodiscard]] int encode_bacnet_signed(std::uint8_t* apdu, std::int32_t value);       // 1..4 octets, minimal
// The content is identical to an unsigned value; only the application tag number differs.
[[nodiscard]] int encode_bacnet_enumerated(std::uint8_t* apdu, std::uint32_t value);
// IEEE 754 single precision in four octets, most significant first. encode_bacnet_double writes
// eight.
[[nodiscard]] int encode_bacnet_real(std::uint8_t* apdu, float value);
[[nodiscard]] int encode_bacnet_double(std::uint8_t* apdu, double value);
[[nodiscard]] int encode_octet_string(std::uint8_t* apdu, const BACNET_OCTET_STRING* value);
// The content starts with a character-set octet, so its length is the string length plus one.
[[nodiscard]] int encode_bacnet_character_string(std::uint8_t* apdu, const BACNET_CHARACTER_STRING* value);
// The content starts with an octet giving the number of unused bits in the last octet. For
// example, 10 bits take 2 data octets plus that octet, and the unused count is 6.
[[nodiscard]] int encode_bitstring(std::uint8_t* apdu, const BACNET_BIT_STRING* value);
// The year is stored minus 1900 so that it fits in one octet. The unspecified year 2155 therefore
// becomes 255.
[[nodiscard]] int encode_bacnet_date(std::uint8_t* apdu, const BACNET_DATE* value);
[[nodiscard]] int encode_bacnet_time(std::uint8_t* apdu, const BACNET_TIME* value);
// Writes (object_type << 22) | instance as four octets. A type or instance beyond its bit width
// does not fit that packing.
[[nodiscard]] int encode_bacnet_object_id(std::uint8_t* apdu, std::uint16_t object_type, std::uint32_t instance);

// --- Application-tagged encoders ------------------------------------------------------
[[nodiscard]] int encode_application_null(std::uint8_t* apdu);
// One octet in all: the value rides in the header's length field.
[[nodiscard]] int encode_application_boolean(std::uint8_t* apdu, bool value);
// The total is one header octet plus 1..4 content octets. For example, 300 needs two content
// octets, so the result is 3.
[[nodiscard]] int encode_application_unsigned(std::uint8_t* apdu, std::uint32_t value);
[[nodiscard]] int encode_application_signed(std::uint8_t* apdu, std::int32_t value);
[[nodiscard]] int encode_application_real(std::uint8_t* apdu, float value);
[[nodiscard]] int encode_application_double(std::uint8_t* apdu, double value);
[[nodiscard]] int encode_application_octet_string(std::uint8_t* apdu, const BACNET_OCTET_STRING* value);
[[nodiscard]] int encode_application_character_string(std::uint8_t* apdu, const BACNET_CHARACTER_STRING* value);
[[nodiscard]] int encode_application_bitstring(std::uint8_t* apdu, const BACNET_BIT_STRING* value);
[[nodiscard]] int encode_application_enumerated(std::uint8_t* apdu, std::uint32_t value);
[[nodiscard]] int encode_application_date(std::uint8_t* apdu, const BACNET_DATE* value);
[[nodiscard]] int encode_application_time(std::uint8_t* apdu, const BACNET_TIME* value);
[[nodiscard]] int encode_application_object_id(std::uint8_t* apdu, std::uint16_t object_type, std::uint32_t instance);

// --- Context-tagged encoders ----------------------------------------------------------
[[nodiscard]] int encode_context_null(std::uint8_t* apdu, std::uint8_t tag_number);
// Unlike the application form, a context boolean carries one content octet holding the value, so
// the result is 2 for tag numbers below 15.
[[nodiscard]] int encode_context_boolean(std::uint8_t* apdu, std::uint8_t tag_number, bool value);
[[nodiscard]] int encode_context_unsigned(std::uint8_t* apdu, std::uint8_t tag_number, std::uint32_t value);
[[nodiscard]] int encode_context_signed(std::uint8_t* apdu, std::uint8_t tag_number, std::int32_t value);
[[nodiscard]] int encode_context_real(std::uint8_t* apdu, std::uint8_t tag_number, float value);
[[nodiscard]] int encode_context_double(std::uint8_t* apdu, std::uint8_t tag_number, double value);
[[nodiscard]] int encode_context_octet_string(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_OCTET_STRING* value);
[[nodiscard]] int encode_context_character_string(std::uint8_t* apdu, std::uint8_t tag_number,
                                    const BACNET_CHARACTER_STRING* value);
[[nodiscard]] int encode_context_bitstring(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_BIT_STRING* value);
[[nodiscard]] int encode_context_enumerated(std::uint8_t* apdu, std::uint8_t tag_number, std::uint32_t value);
[[nodiscard]] int encode_context_date(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_DATE* value);
[[nodiscard]] int encode_context_time(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_TIME* value);
[[nodiscard]] int encode_context_object_id(std::uint8_t* apdu, std::uint8_t tag_number, std::uint16_t object_type,
                             std::uint32_t instance);

// BACnetDeviceObjectPropertyReference: [0] object, [1] property, [2] index and
// [3] device when present.
[[nodiscard]] int bacapp_encode_device_obj_property_ref(std::uint8_t* apdu,
                                          const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value);
// Wraps the same sequence between an opening and a closing tag of tag_number. It adds two octets
// for tag numbers below 15.
[[nodiscard]] int bacapp_encode_context_device_obj_property_ref(std::uint8_t* apdu, std::uint8_t tag_number,
                                                  const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value);
// Returns the bytes consumed across all the fields it reads. A field that is absent leaves its
// sentinel as described on the struct.
[[nodiscard]] int bacapp_decode_device_obj_property_ref(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                          BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value);
// Expects opening tag tag_number at apdu and consumes through the matching closing tag.
[[nodiscard]] int bacapp_decode_context_device_obj_property_ref(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                                  std::uint8_t tag_number,
                                                  BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value);

// --- Content decoders (len_value bytes must be readable) -------------------------------
[[nodiscard]] int decode_unsigned(const std::uint8_t* apdu, std::uint32_t len_value, std::uint32_t* value);
// Sign-extends from the top bit of the first octet. For example, the single octet 0xFE gives -2.
[[nodiscard]] int decode_signed(const std::uint8_t* apdu, std::uint32_t len_value, std::int32_t* value);
[[nodiscard]] int decode_enumerated(const std::uint8_t* apdu, std::uint32_t len_value, std::uint32_t* value);
// A REAL content is exactly four octets, so any other len_value is not valid for the type.
// decode_double likewise needs eight.
[[nodiscard]] int decode_real(const std::uint8_t* apdu, std::uint32_t len_value, float* value);
[[nodiscard]] int decode_double(const std::uint8_t* apdu, std::uint32_t len_value, double* value);
[[nodiscard]] int decode_octet_string(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_OCTET_STRING* value);
[[nodiscard]] int decode_character_string(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_CHARACTER_STRING* value);
[[nodiscard]] int decode_bitstring(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_BIT_STRING* value);
[[nodiscard]] int decode_date(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_DATE* value);
[[nodiscard]] int decode_bacnet_time(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_TIME* value);
[[nodiscard]] int decode_object_id(const std::uint8_t* apdu, std::uint32_t len_value, std::uint16_t* object_type,
                     std::uint32_t* instance);

// --- Application-tagged decoders ---------------------------------------------------------
[[nodiscard]] int decode_application_null(const std::uint8_t* apdu, std::uint32_t apdu_len);
// The value comes from the header's length field, so a successful decode consumes exactly one
// byte.
[[nodiscard]] int decode_application_boolean(const std::uint8_t* apdu, std::uint32_t apdu_len, bool* value);
[[nodiscard]] int decode_application_unsigned(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint32_t* value);
[[nodiscard]] int decode_application_signed(const std::uint8_t* apdu, std::uint32_t apdu_len, std::int32_t* value);
[[nodiscard]] int decode_application_real(const std::uint8_t* apdu, std::uint32_t apdu_len, float* value);
[[nodiscard]] int decode_application_double(const std::uint8_t* apdu, std::uint32_t apdu_len, double* value);
[[nodiscard]] int decode_application_octet_string(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_OCTET_STRING* value);
[[nodiscard]] int decode_application_character_string(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                        BACNET_CHARACTER_STRING* value);
[[nodiscard]] int decode_application_bitstring(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_BIT_STRING* value);
[[nodiscard]] int decode_application_enumerated(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint32_t* value);
[[nodiscard]] int decode_application_date(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_DATE* value);
[[nodiscard]] int decode_application_time(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_TIME* value);
// A mismatched tag type gives -1 here, unlike the context decoders below, which give 0 for a
// different tag number.
[[nodiscard]] int decode_application_object_id(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint16_t* object_type,
                                 std::uint32_t* instance);

// --- Context-tagged decoders ----------------------------------------------------------------
[[nodiscard]] int decode_context_null(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number);
// Reads the value from its single content octet, which is the context form described for
// encode_context_boolean.
[[nodiscard]] int decode_context_boolean(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, bool* value);
// In a sequence of optional fields, try the fields in tag order and advance only on a positive
// result. A result of 0 means the field is absent and is not an error; only a negative result is.
[[nodiscard]] int decode_context_unsigned(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                            std::uint32_t* value);
[[nodiscard]] int decode_context_signed(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                          std::int32_t* value);
[[nodiscard]] int decode_context_real(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, float* value);
[[nodiscard]] int decode_context_double(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                          double* value);
[[nodiscard]] int decode_context_octet_string(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                                BACNET_OCTET_STRING* value);
[[nodiscard]] int decode_context_character_string(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                                    BACNET_CHARACTER_STRING* value);
[[nodiscard]] int decode_context_bitstring(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                             BACNET_BIT_STRING* value);
[[nodiscard]] int decode_context_enumerated(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                              std::uint32_t* value);
[[nodiscard]] int decode_context_date(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                        BACNET_DATE* value);
[[nodiscard]] int decode_context_time(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                        BACNET_TIME* value);
[[nodiscard]] int decode_context_object_id(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                             std::uint16_t* object_type, std::uint32_t* instance);
