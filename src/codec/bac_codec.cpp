/*
 * Encodes and decodes BACnet APDU primitives: tag headers, opening and closing tags, the content
 * of each primitive type, the application-tagged and context-tagged forms of each, and the device
 * object property reference. Encoders write into apdu and return the octet count. With a null apdu
 * they write nothing and only measure, which lets tagged() size content before writing its header.
 * Decoders take the buffer and its remaining length and return the octets consumed or
 * BACNET_STATUS_ERROR. Context decoders return 0 when a different tag comes next, so optional
 * fields can be skipped, and app_value/ctx_value reject content whose decoder did not consume
 * exactly the tag's declared length.
 */
#include "codec/bac_codec.h"

#include <bit>
#include <cstring>

namespace {

// Bit 3 of a tag's first octet marks a context-specific tag. The low three bits are the
// length/value/type field: 0 to 4 is the length itself, 5 means the length follows in extra
// octets, and 6 and 7 mark opening and closing tags.
constexpr std::uint8_t kContextBit = 0x08;
constexpr std::uint8_t kLvtExtended = 5;
constexpr std::uint8_t kLvtOpening = 6;
constexpr std::uint8_t kLvtClosing = 7;

// A null apdu turns every write into a no-op. This is what lets every encoder in this file run in
// measuring mode and return the same length it would write.
void put(std::uint8_t* apdu, int pos, std::uint8_t value)
{
    if (apdu) apdu[pos] = value;
}

// Big-endian, the given number of octets.
int put_be(std::uint8_t* apdu, std::uint64_t value, int octets)
{
    // Writes the low 'octets' bytes of value, most significant first. For example, 0x012C with 2
    // octets gives 0x01 0x2C, and 0xFFFFFFFB with 1 octet gives only 0xFB, which is how signed
    // values get truncated.
    for (int i = 0; i < octets; ++i)
        put(apdu, i, static_cast<std::uint8_t>(value >> (8 * (octets - 1 - i))));
    return octets;
}

// Does no bounds checking, so callers must already know that 'octets' bytes are readable. Up to 8
// octets fit the 64-bit accumulator.
std::uint64_t get_be(const std::uint8_t* apdu, std::uint32_t octets)
{
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < octets; ++i) v = (v << 8) | apdu[i];
    return v;
}

// Returns the fewest octets that hold the value; 0 still takes one octet. For example, 255 needs 1
// octet, 300 needs 2 and 0x01000000 needs 4.
int unsigned_octets(std::uint32_t value)
{
    if (value < 0x100u) return 1;
    if (value < 0x10000u) return 2;
    if (value < 0x1000000u) return 3;
    return 4;
}

// Uses two's-complement ranges, so the top bit of the first octet can carry the sign. For example,
// 127 needs 1 octet, while 128 and -129 need 2.
int signed_octets(std::int32_t value)
{
    if (value >= -128 && value <= 127) return 1;
    if (value >= -32768 && value <= 32767) return 2;
    if (value >= -8388608 && value <= 8388607) return 3;
    return 4;
}

// Swaps nibbles, then bit pairs, then single bits, which mirrors the byte: 0x01 becomes 0x80 and
// 0x03 becomes 0xC0. Bit strings use this so that bit 0 of a stored byte becomes the first bit on
// the wire.
std::uint8_t reverse_bits(std::uint8_t b)
{
    b = static_cast<std::uint8_t>((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
    b = static_cast<std::uint8_t>((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
    b = static_cast<std::uint8_t>((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
    return b;
}

// Content of a tag followed by the content itself, written by 'content'
// into apdu + header (or measured when apdu is null).
template <typename F>
int tagged(std::uint8_t* apdu, std::uint8_t tag_number, bool context, F&& content)
{
    // The header size depends on the content length, since lengths over 4 need extra octets, so
    // content is first run with null to measure it and then run again to write after the header.
    // The lambda must return the same length on both calls.
    const int len = content(nullptr);
    const int hdr = encode_tag(apdu, tag_number, context, static_cast<std::uint32_t>(len));
    if (apdu) content(apdu + hdr);
    return hdr + len;
}

// Reads the application tag 'type' at apdu and returns its content length
// through len; the header length, or -1 when absent/truncated.
int app_header(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t type, std::uint32_t* len)
{
    BACNET_TAG tag{};
    // Uses the checked decode, so any declared content length must fit within apdu_len;
    // application booleans are the exception. A context tag or a different tag number is an error
    // here, whereas ctx_header treats it as an absent field.
    const int hdr = bacnet_tag_decode_checked(apdu, apdu_len, &tag);
    if (hdr <= 0 || tag.context || tag.number != type) return BACNET_STATUS_ERROR;
    *len = tag.len_value_type;
    return hdr;
}

// Context tag tag_number at apdu (primitive): header length, 0 when another tag
// is next, -1 when truncated.
int ctx_header(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, std::uint32_t* len)
{
    // An empty or null buffer counts as an absent field rather than an error, so an optional field
    // at the end of a message decodes as missing.
    if (!apdu || apdu_len == 0) return 0;
    BACNET_TAG tag{};
    // Uses the unchecked decode, so the content-fit check is done just below. hdr never exceeds
    // apdu_len, so that subtraction cannot wrap.
    const int hdr = bacnet_tag_decode(apdu, apdu_len, &tag);
    if (hdr <= 0) return BACNET_STATUS_ERROR;
    // An opening or closing tag with the wanted number also counts as absent, because only a
    // primitive context tag holds a value.
    if (!tag.context || tag.opening || tag.closing || tag.number != tag_number) return 0;
    if (tag.len_value_type > apdu_len - static_cast<std::uint32_t>(hdr)) return BACNET_STATUS_ERROR;
    *len = tag.len_value_type;
    return hdr;
}

// Header + content with exactly the tag's content length consumed, or -1.
template <typename F>
int app_value(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t type, F&& content)
{
    std::uint32_t len = 0;
    const int hdr = app_header(apdu, apdu_len, type, &len);
    if (hdr < 0) return BACNET_STATUS_ERROR;
    const int used = content(apdu + hdr, len);
    // Content decoders return 0 for lengths they cannot take. For example, an unsigned tag
    // declaring 5 octets makes decode_unsigned return 0, which becomes an error here. Because used
    // <= 0 is rejected, content of zero length cannot pass through this helper, so null, boolean
    // and octet-string decoders handle their headers themselves.
    if (used <= 0 || static_cast<std::uint32_t>(used) != len) return BACNET_STATUS_ERROR;
    return hdr + used;
}

template <typename F>
int ctx_value(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, F&& content)
{
    std::uint32_t len = 0;
    const int hdr = ctx_header(apdu, apdu_len, tag_number, &len);
    // Passes 0 (absent) and errors through unchanged, so optional context fields stay
    // distinguishable from bad ones.
    if (hdr <= 0) return hdr;
    const int used = content(apdu + hdr, len);
    if (used <= 0 || static_cast<std::uint32_t>(used) != len) return BACNET_STATUS_ERROR;
    return hdr + used;
}

}  // namespace

// --- Tags ---------------------------------------------------------------------------

int encode_tag(std::uint8_t* apdu, std::uint8_t tag_number, bool context_specific, std::uint32_t len_value_type)
{
    // The first octet collects its bits as the code goes and is written last. Extended tag numbers
    // and length octets start at index 1. For example, context tag 20 with length 300 writes 0xFD
    // 0x14 0xFE 0x01 0x2C and returns 5.
    int len = 1;
    std::uint8_t first = context_specific ? kContextBit : 0;
    // Tag numbers 0 to 14 fit in the high nibble. The nibble value 15 tells the decoder that the
    // number is in the next octet.
    if (tag_number <= 14) {
        first |= static_cast<std::uint8_t>(tag_number << 4);
    } else {
        first |= 0xF0;
        put(apdu, len++, tag_number);
    }
    // Lengths 0 to 4 sit directly in the LVT bits. Application booleans put their value here
    // instead of a length.
    if (len_value_type <= 4) {
        first |= static_cast<std::uint8_t>(len_value_type);
    } else {
        first |= kLvtExtended;
        // Extended lengths take one octet for values up to 253. Otherwise the marker 254 is
        // followed by 2 big-endian octets, or 255 by 4 octets.
        if (len_value_type <= 253) {
            put(apdu, len++, static_cast<std::uint8_t>(len_value_type));
        } else if (len_value_type <= 65535) {
            put(apdu, len++, 254);
            len += put_be(apdu ? apdu + len : nullptr, len_value_type, 2);
        } else {
            put(apdu, len++, 255);
            len += put_be(apdu ? apdu + len : nullptr, len_value_type, 4);
        }
    }
    put(apdu, 0, first);
    return len;
}

// Opening and closing tags carry no length octets. Tag 3 opens as 0x3E and closes as 0x3F; numbers
// above 14 take 0xF8 or'd with the LVT, followed by the number.
static int encode_open_close(std::uint8_t* apdu, std::uint8_t tag_number, std::uint8_t lvt)
{
    if (tag_number <= 14) {
        put(apdu, 0, static_cast<std::uint8_t>(tag_number << 4 | kContextBit | lvt));
        return 1;
    }
    put(apdu, 0, static_cast<std::uint8_t>(0xF0 | kContextBit | lvt));
    put(apdu, 1, tag_number);
    return 2;
}

int encode_opening_tag(std::uint8_t* apdu, std::uint8_t tag_number)
{
    return encode_open_close(apdu, tag_number, kLvtOpening);
}

int encode_closing_tag(std::uint8_t* apdu, std::uint8_t tag_number)
{
    return encode_open_close(apdu, tag_number, kLvtClosing);
}

int bacnet_tag_decode(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_TAG* tag)
{
    // Checks that only the header fits in apdu_len, not the content, so it can also inspect a
    // header whose content has not arrived yet. For example, 0x21 decodes as application tag 2
    // with length 1 and returns 1.
    if (!apdu || apdu_len == 0) return BACNET_STATUS_ERROR;
    BACNET_TAG t{};
    std::uint32_t pos = 1;
    const std::uint8_t first = apdu[0];
    t.context = (first & kContextBit) != 0;
    t.number = static_cast<std::uint8_t>(first >> 4);
    // Tag numbers above 14 are read from the second octet, which must be present.
    if (t.number == 15) {
        if (apdu_len < 2) return BACNET_STATUS_ERROR;
        t.number = apdu[pos++];
        if (t.number == 255) return BACNET_STATUS_ERROR;   // reserved
    }
    const std::uint8_t lvt = first & 0x07;
    if (lvt == kLvtOpening || lvt == kLvtClosing) {
        // Opening and closing tags are only valid in the context class.
        if (!t.context) return BACNET_STATUS_ERROR;
        t.opening = lvt == kLvtOpening;
        t.closing = lvt == kLvtClosing;
    } else if (lvt == kLvtExtended) {
        if (apdu_len < pos + 1) return BACNET_STATUS_ERROR;
        const std::uint8_t ext = apdu[pos++];
        // The extended-length marker octets 254 and 255 select 2-octet and 4-octet lengths. Any
        // other value is the length itself.
        if (ext == 254) {
            if (apdu_len < pos + 2) return BACNET_STATUS_ERROR;
            t.len_value_type = static_cast<std::uint32_t>(get_be(apdu + pos, 2));
            pos += 2;
        } else if (ext == 255) {
            if (apdu_len < pos + 4) return BACNET_STATUS_ERROR;
            t.len_value_type = static_cast<std::uint32_t>(get_be(apdu + pos, 4));
            pos += 4;
        } else {
            t.len_value_type = ext;
        }
    } else {
        // For an application boolean this is the boolean value, not a content length.
        t.len_value_type = lvt;
    }
    // The caller's tag is written only on success.
    if (tag) *tag = t;
    return static_cast<int>(pos);
}

int bacnet_tag_decode_checked(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_TAG* tag)
{
    BACNET_TAG t{};
    const int hdr = bacnet_tag_decode(apdu, apdu_len, &t);
    if (hdr < 0) return BACNET_STATUS_ERROR;
    // An application boolean has no content octets because its value is the LVT. Only 0 and 1 are
    // accepted for it, and it skips the content-fit check.
    const bool app_boolean = !t.context && t.number == BACNET_APPLICATION_TAG_BOOLEAN;
    if (app_boolean && t.len_value_type > 1) return BACNET_STATUS_ERROR;
    // Every other primitive tag must have all its declared content inside the remaining buffer.
    // Opening and closing tags have no content to check.
    if (!app_boolean && !t.opening && !t.closing &&
        t.len_value_type > apdu_len - static_cast<std::uint32_t>(hdr))
        return BACNET_STATUS_ERROR;
    if (tag) *tag = t;
    return hdr;
}

int decode_tag_number_and_value(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t* tag_number,
                                std::uint32_t* value)
{
    // Uses the unchecked decode, and the opening and closing flags are dropped. A caller cannot
    // tell a constructed tag from a primitive tag with the same number this way.
    BACNET_TAG t{};
    const int hdr = bacnet_tag_decode(apdu, apdu_len, &t);
    if (hdr < 0) return hdr;
    if (tag_number) *tag_number = t.number;
    if (value) *value = t.len_value_type;
    return hdr;
}

bool decode_is_context_tag(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number)
{
    BACNET_TAG t{};
    // Returns true only for a primitive context tag with this number. Opening and closing tags
    // with that number return false.
    return bacnet_tag_decode(apdu, apdu_len, &t) > 0 && t.context && !t.opening && !t.closing &&
           t.number == tag_number;
}

bool decode_is_opening_tag(const std::uint8_t* apdu, std::uint32_t apdu_len)
{
    BACNET_TAG t{};
    // Any opening tag matches, whatever its number.
    return bacnet_tag_decode(apdu, apdu_len, &t) > 0 && t.opening;
}

bool decode_is_closing_tag(const std::uint8_t* apdu, std::uint32_t apdu_len)
{
    BACNET_TAG t{};
    return bacnet_tag_decode(apdu, apdu_len, &t) > 0 && t.closing;
}

bool decode_is_opening_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number)
{
    BACNET_TAG t{};
    // Used to check the frame around constructed values such as the device object property
    // reference.
    return bacnet_tag_decode(apdu, apdu_len, &t) > 0 && t.opening && t.number == tag_number;
}

bool decode_is_closing_tag_number(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number)
{
    BACNET_TAG t{};
    return bacnet_tag_decode(apdu, apdu_len, &t) > 0 && t.closing && t.number == tag_number;
}

// --- Content encoders ---------------------------------------------------------------------

int encode_bacnet_unsigned(std::uint8_t* apdu, std::uint32_t value)
{
    // Minimal big-endian form, for example 300 becomes 0x01 0x2C.
    return put_be(apdu, value, unsigned_octets(value));
}

int encode_bacnet_signed(std::uint8_t* apdu, std::int32_t value)
{
    // The value is reinterpreted as unsigned and its low octets are kept. -5 becomes 0xFB, and 200
    // becomes 0x00 0xC8 so that the sign bit stays clear.
    return put_be(apdu, static_cast<std::uint32_t>(value), signed_octets(value));
}

int encode_bacnet_enumerated(std::uint8_t* apdu, std::uint32_t value)
{
    // Enumerated values share the unsigned content format.
    return encode_bacnet_unsigned(apdu, value);
}

int encode_bacnet_real(std::uint8_t* apdu, float value)
{
    // The IEEE single-precision bit pattern is written big-endian; bit_cast keeps the bits
    // exactly.
    return put_be(apdu, std::bit_cast<std::uint32_t>(value), 4);
}

int encode_bacnet_double(std::uint8_t* apdu, double value)
{
    return put_be(apdu, std::bit_cast<std::uint64_t>(value), 8);
}

int encode_octet_string(std::uint8_t* apdu, const BACNET_OCTET_STRING* value)
{
    // A null or over-capacity string returns 0, and so does an empty one.
    if (!value || value->length > MAX_OCTET_STRING_BYTES) return 0;
    if (apdu && value->length) std::memcpy(apdu, value->value, value->length);
    return static_cast<int>(value->length);
}

int encode_bacnet_character_string(std::uint8_t* apdu, const BACNET_CHARACTER_STRING* value)
{
    // The content is the encoding octet followed by the bytes, so an empty string still encodes as
    // one octet.
    if (!value || value->length > MAX_CHARACTER_STRING_BYTES - 1) return 0;
    put(apdu, 0, value->encoding);
    if (apdu && value->length) std::memcpy(apdu + 1, value->value, value->length);
    return static_cast<int>(value->length) + 1;
}

int encode_bitstring(std::uint8_t* apdu, const BACNET_BIT_STRING* value)
{
    // A null or empty bit string encodes as the single unused-bits octet 0.
    if (!value || value->bits_used == 0) {
        put(apdu, 0, 0);
        return 1;
    }
    // A bits_used set by hand beyond the capacity is held to it.
    const unsigned bits = value->bits_used < MAX_BITSTRING_BYTES * 8 ? value->bits_used : MAX_BITSTRING_BYTES * 8;
    // For example, 10 bits take 2 data octets with 6 unused bits, giving a content length of 3.
    const unsigned bytes = (bits + 7) / 8;
    const unsigned unused = bytes * 8 - bits;
    put(apdu, 0, static_cast<std::uint8_t>(unused));
    for (unsigned i = 0; i < bytes; ++i) {
        std::uint8_t octet = reverse_bits(value->value[i]);
        // The trailing unused bits of the last octet are cleared. With 6 unused bits the mask is
        // 0xC0.
        if (i + 1 == bytes) octet &= static_cast<std::uint8_t>(0xFFu << unused);
        put(apdu, 1 + i, octet);
    }
    return static_cast<int>(1 + bytes);
}

int encode_bacnet_date(std::uint8_t* apdu, const BACNET_DATE* value)
{
    if (!value) return 0;
    // A year of 1900 or later is stored as the offset from 1900; smaller values are taken as an
    // offset already, and the octet is capped at 255. Month, day and weekday octets are copied as
    // given.
    const int year = value->year >= 1900 ? value->year - 1900 : value->year;
    put(apdu, 0, static_cast<std::uint8_t>(year > 255 ? 255 : year));
    put(apdu, 1, value->month);
    put(apdu, 2, value->day);
    put(apdu, 3, value->wday);
    return 4;
}

int encode_bacnet_time(std::uint8_t* apdu, const BACNET_TIME* value)
{
    if (!value) return 0;
    put(apdu, 0, value->hour);
    put(apdu, 1, value->min);
    put(apdu, 2, value->sec);
    put(apdu, 3, value->hundredths);
    return 4;
}

int encode_bacnet_object_id(std::uint8_t* apdu, std::uint16_t object_type, std::uint32_t instance)
{
    // The object type occupies the bits above bit 22 and the instance the low bits, each masked by
    // its limit before being combined.
    const std::uint32_t v = (static_cast<std::uint32_t>(object_type & BACNET_MAX_OBJECT) << 22) |
                            (instance & BACNET_MAX_INSTANCE);
    return put_be(apdu, v, 4);
}

// --- Application-tagged encoders ----------------------------------------------------------

int encode_application_null(std::uint8_t* apdu)
{
    // Header only: application tag 0 with length 0, one octet.
    return encode_tag(apdu, BACNET_APPLICATION_TAG_NULL, false, 0);
}

int encode_application_boolean(std::uint8_t* apdu, bool value)
{
    // The value lives in the LVT and there is no content octet: true encodes as 0x11 and false as
    // 0x10.
    return encode_tag(apdu, BACNET_APPLICATION_TAG_BOOLEAN, false, value ? 1 : 0);
}

int encode_application_unsigned(std::uint8_t* apdu, std::uint32_t value)
{
    // For example, 300 encodes as 0x22 0x01 0x2C.
    return tagged(apdu, BACNET_APPLICATION_TAG_UNSIGNED_INT, false,
                  [&](std::uint8_t* p) { return encode_bacnet_unsigned(p, value); });
}

int encode_application_signed(std::uint8_t* apdu, std::int32_t value)
{
    return tagged(apdu, BACNET_APPLICATION_TAG_SIGNED_INT, false,
                  [&](std::uint8_t* p) { return encode_bacnet_signed(p, value); });
}

int encode_application_real(std::uint8_t* apdu, float value)
{
    return tagged(apdu, BACNET_APPLICATION_TAG_REAL, false,
                  [&](std::uint8_t* p) { return encode_bacnet_real(p, value); });
}

int encode_application_double(std::uint8_t* apdu, double value)
{
    return tagged(apdu, BACNET_APPLICATION_TAG_DOUBLE, false,
                  [&](std::uint8_t* p) { return encode_bacnet_double(p, value); });
}

int encode_application_octet_string(std::uint8_t* apdu, const BACNET_OCTET_STRING* value)
{
    // The check is repeated here so that bad input returns 0 overall rather than a header whose
    // content encoder wrote nothing. The string, character-string, date and time wrappers do the
    // same.
    if (!value || value->length > MAX_OCTET_STRING_BYTES) return 0;
    return tagged(apdu, BACNET_APPLICATION_TAG_OCTET_STRING, false,
                  [&](std::uint8_t* p) { return encode_octet_string(p, value); });
}

int encode_application_character_string(std::uint8_t* apdu, const BACNET_CHARACTER_STRING* value)
{
    if (!value || value->length > MAX_CHARACTER_STRING_BYTES - 1) return 0;
    return tagged(apdu, BACNET_APPLICATION_TAG_CHARACTER_STRING, false,
                  [&](std::uint8_t* p) { return encode_bacnet_character_string(p, value); });
}

int encode_application_bitstring(std::uint8_t* apdu, const BACNET_BIT_STRING* value)
{
    // No null check is needed, because encode_bitstring encodes null as an empty bit string.
    return tagged(apdu, BACNET_APPLICATION_TAG_BIT_STRING, false,
                  [&](std::uint8_t* p) { return encode_bitstring(p, value); });
}

int encode_application_enumerated(std::uint8_t* apdu, std::uint32_t value)
{
    return tagged(apdu, BACNET_APPLICATION_TAG_ENUMERATED, false,
                  [&](std::uint8_t* p) { return encode_bacnet_enumerated(p, value); });
}

int encode_application_date(std::uint8_t* apdu, const BACNET_DATE* value)
{
    if (!value) return 0;
    return tagged(apdu, BACNET_APPLICATION_TAG_DATE, false,
                  [&](std::uint8_t* p) { return encode_bacnet_date(p, value); });
}

int encode_application_time(std::uint8_t* apdu, const BACNET_TIME* value)
{
    if (!value) return 0;
    return tagged(apdu, BACNET_APPLICATION_TAG_TIME, false,
                  [&](std::uint8_t* p) { return encode_bacnet_time(p, value); });
}

int encode_application_object_id(std::uint8_t* apdu, std::uint16_t object_type, std::uint32_t instance)
{
    return tagged(apdu, BACNET_APPLICATION_TAG_OBJECT_ID, false,
                  [&](std::uint8_t* p) { return encode_bacnet_object_id(p, object_type, instance); });
}

// --- Context-tagged encoders ------------------------------------------------------------------

int encode_context_null(std::uint8_t* apdu, std::uint8_t tag_number)
{
    // A context null is a bare tag header with length 0.
    return encode_tag(apdu, tag_number, true, 0);
}

int encode_context_boolean(std::uint8_t* apdu, std::uint8_t tag_number, bool value)
{
    // Unlike the application form, a context boolean carries its value in one content octet. For
    // example, tag 0 set to true gives 0x09 0x01.
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) {
        put(p, 0, value ? 1 : 0);
        return 1;
    });
}

int encode_context_unsigned(std::uint8_t* apdu, std::uint8_t tag_number, std::uint32_t value)
{
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_unsigned(p, value); });
}

int encode_context_signed(std::uint8_t* apdu, std::uint8_t tag_number, std::int32_t value)
{
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_signed(p, value); });
}

int encode_context_real(std::uint8_t* apdu, std::uint8_t tag_number, float value)
{
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_real(p, value); });
}

int encode_context_double(std::uint8_t* apdu, std::uint8_t tag_number, double value)
{
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_double(p, value); });
}

int encode_context_octet_string(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_OCTET_STRING* value)
{
    if (!value || value->length > MAX_OCTET_STRING_BYTES) return 0;
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_octet_string(p, value); });
}

int encode_context_character_string(std::uint8_t* apdu, std::uint8_t tag_number,
                                    const BACNET_CHARACTER_STRING* value)
{
    if (!value || value->length > MAX_CHARACTER_STRING_BYTES - 1) return 0;
    return tagged(apdu, tag_number, true,
                  [&](std::uint8_t* p) { return encode_bacnet_character_string(p, value); });
}

int encode_context_bitstring(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_BIT_STRING* value)
{
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bitstring(p, value); });
}

int encode_context_enumerated(std::uint8_t* apdu, std::uint8_t tag_number, std::uint32_t value)
{
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_enumerated(p, value); });
}

int encode_context_date(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_DATE* value)
{
    if (!value) return 0;
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_date(p, value); });
}

int encode_context_time(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_TIME* value)
{
    if (!value) return 0;
    return tagged(apdu, tag_number, true, [&](std::uint8_t* p) { return encode_bacnet_time(p, value); });
}

int encode_context_object_id(std::uint8_t* apdu, std::uint8_t tag_number, std::uint16_t object_type,
                             std::uint32_t instance)
{
    return tagged(apdu, tag_number, true,
                  [&](std::uint8_t* p) { return encode_bacnet_object_id(p, object_type, instance); });
}

// --- Device object property reference ---------------------------------------------------------

int bacapp_encode_device_obj_property_ref(std::uint8_t* apdu, const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value)
{
    if (!value) return 0;
    // Keeps measuring mode through the offsets: with a null apdu, every field is measured rather
    // than written.
    auto at = [&](int len) { return apdu ? apdu + len : nullptr; };
    int len = encode_context_object_id(apdu, 0, value->objectIdentifier.type, value->objectIdentifier.instance);
    len += encode_context_enumerated(at(len), 1, value->propertyIdentifier);
    // The array index is written only when it is not BACNET_ARRAY_ALL, and the device identifier
    // only when its type is within the object range. Absent fields are left to the decoder's
    // defaults.
    if (value->arrayIndex != BACNET_ARRAY_ALL) len += encode_context_unsigned(at(len), 2, value->arrayIndex);
    if (value->deviceIdentifier.type <= BACNET_MAX_OBJECT)
        len += encode_context_object_id(at(len), 3, value->deviceIdentifier.type, value->deviceIdentifier.instance);
    return len;
}

int bacapp_encode_context_device_obj_property_ref(std::uint8_t* apdu, std::uint8_t tag_number,
                                                  const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value)
{
    if (!value) return 0;
    auto at = [&](int len) { return apdu ? apdu + len : nullptr; };
    // Frames the reference in an opening and closing tag of the same number.
    int len = encode_opening_tag(apdu, tag_number);
    len += bacapp_encode_device_obj_property_ref(at(len), value);
    len += encode_closing_tag(at(len), tag_number);
    return len;
}

int bacapp_decode_device_obj_property_ref(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                          BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value)
{
    if (!apdu) return BACNET_STATUS_ERROR;
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE ref{};
    // The defaults stand in for optional fields that are absent, matching the values the encoder
    // leaves out.
    ref.arrayIndex = BACNET_ARRAY_ALL;
    ref.deviceIdentifier.type = BACNET_NO_DEVICE_TYPE;
    ref.deviceIdentifier.instance = BACNET_MAX_INSTANCE;
    std::uint32_t pos = 0;
    int n = decode_context_object_id(apdu, apdu_len, 0, &ref.objectIdentifier.type, &ref.objectIdentifier.instance);
    // Tags 0 and 1 are required, so an absent result (0) is an error here.
    if (n <= 0) return BACNET_STATUS_ERROR;
    pos += static_cast<std::uint32_t>(n);
    n = decode_context_enumerated(apdu + pos, apdu_len - pos, 1, &ref.propertyIdentifier);
    if (n <= 0) return BACNET_STATUS_ERROR;
    pos += static_cast<std::uint32_t>(n);
    n = decode_context_unsigned(apdu + pos, apdu_len - pos, 2, &ref.arrayIndex);
    // Tags 2 and 3 are optional: 0 means absent and adds nothing to pos.
    if (n < 0) return BACNET_STATUS_ERROR;
    pos += static_cast<std::uint32_t>(n);
    n = decode_context_object_id(apdu + pos, apdu_len - pos, 3, &ref.deviceIdentifier.type,
                                 &ref.deviceIdentifier.instance);
    if (n < 0) return BACNET_STATUS_ERROR;
    pos += static_cast<std::uint32_t>(n);
    // The caller's value is written only once every field has decoded.
    if (value) *value = ref;
    return static_cast<int>(pos);
}

int bacapp_decode_context_device_obj_property_ref(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                                  std::uint8_t tag_number,
                                                  BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value)
{
    if (!decode_is_opening_tag_number(apdu, apdu_len, tag_number)) return BACNET_STATUS_ERROR;
    // The opening tag takes one octet for numbers 0 to 14 and two above that, as encode_open_close
    // writes it.
    const std::uint32_t open = tag_number <= 14 ? 1 : 2;
    const int n = bacapp_decode_device_obj_property_ref(apdu + open, apdu_len - open, value);
    if (n <= 0) return BACNET_STATUS_ERROR;
    const std::uint32_t pos = open + static_cast<std::uint32_t>(n);
    if (!decode_is_closing_tag_number(apdu + pos, apdu_len - pos, tag_number)) return BACNET_STATUS_ERROR;
    // The closing tag has the same number, so it takes the same length as the opening tag, and the
    // total is pos plus that length.
    return static_cast<int>(pos + open);
}

// --- Content decoders --------------------------------------------------------------------------

int decode_unsigned(const std::uint8_t* apdu, std::uint32_t len_value, std::uint32_t* value)
{
    std::uint32_t v = 0;
    int len = 0;
    // Accepts 1 to 4 octets. Any other length returns 0 and stores 0 when value is given.
    if (apdu && len_value >= 1 && len_value <= 4) {
        v = static_cast<std::uint32_t>(get_be(apdu, len_value));
        len = static_cast<int>(len_value);
    }
    if (value) *value = v;
    return len;
}

int decode_signed(const std::uint8_t* apdu, std::uint32_t len_value, std::int32_t* value)
{
    std::int32_t v = 0;
    int len = 0;
    if (apdu && len_value >= 1 && len_value <= 4) {
        // The octets are shifted to the top of 32 bits and then shifted back arithmetically to
        // sign-extend. 0xFF with one octet becomes 0xFF000000, which comes back as -1, while 0x00
        // 0xC8 comes back as 200.
        const unsigned shift = 32 - 8 * len_value;
        // Sign-extend from the top bit of the first octet.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_be(apdu, len_value)) << shift) >> shift;
        len = static_cast<int>(len_value);
    }
    if (value) *value = v;
    return len;
}

int decode_enumerated(const std::uint8_t* apdu, std::uint32_t len_value, std::uint32_t* value)
{
    return decode_unsigned(apdu, len_value, value);
}

int decode_real(const std::uint8_t* apdu, std::uint32_t len_value, float* value)
{
    // Accepts exactly 4 octets; any other length returns 0.
    if (!apdu || len_value != 4) return 0;
    if (value) *value = std::bit_cast<float>(static_cast<std::uint32_t>(get_be(apdu, 4)));
    return 4;
}

int decode_double(const std::uint8_t* apdu, std::uint32_t len_value, double* value)
{
    if (!apdu || len_value != 8) return 0;
    if (value) *value = std::bit_cast<double>(get_be(apdu, 8));
    return 8;
}

int decode_octet_string(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_OCTET_STRING* value)
{
    // Empty content is valid, even with a null apdu.
    if (len_value > MAX_OCTET_STRING_BYTES || (!apdu && len_value)) return 0;
    if (value) (void)octetstring_init(value, apdu, len_value);   // len_value checked against the capacity above
    return static_cast<int>(len_value);
}

int decode_character_string(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_CHARACTER_STRING* value)
{
    // The first octet is the encoding and the rest are the bytes. The decode also fails with 0
    // when characterstring_init refuses them.
    if (!apdu || len_value < 1 || len_value - 1 > MAX_CHARACTER_STRING_BYTES - 1) return 0;
    if (value && !characterstring_init(value, apdu[0], reinterpret_cast<const char*>(apdu + 1), len_value - 1))
        return 0;
    return static_cast<int>(len_value);
}

int decode_bitstring(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_BIT_STRING* value)
{
    if (!apdu || len_value < 1 || len_value - 1 > MAX_BITSTRING_BYTES) return 0;
    const std::uint8_t unused = apdu[0];
    const std::uint32_t bytes = len_value - 1;
    // More than 7 unused bits, or unused bits with no data octets, is rejected.
    if (unused > 7 || (bytes == 0 && unused != 0)) return 0;
    if (value) {
        bitstring_init(value);
        // Reverses the bit order within each octet, back to the stored order that encode_bitstring
        // started from.
        for (std::uint32_t i = 0; i < bytes; ++i) value->value[i] = reverse_bits(apdu[1 + i]);
        if (bytes) {
            // Unused trailing bits are not part of the value.
            const unsigned used_last = 8 - unused;
            // After reversal the unused bits sit at the top of the last octet. For example, 6
            // unused bits leave used_last 2 and the mask 0x03, and 0 unused bits leave 0xFF.
            value->value[bytes - 1] &= static_cast<std::uint8_t>((1u << used_last) - 1u);
        }
        // bytes is bounded by the loop above, so it fits
        (void)bitstring_set_bits_used(value, static_cast<std::uint8_t>(bytes), unused);
    }
    return static_cast<int>(len_value);
}

int decode_date(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_DATE* value)
{
    if (!apdu || len_value != 4) return 0;
    if (value) {
        // The year octet is always read as an offset from 1900.
        value->year = static_cast<std::uint16_t>(1900 + apdu[0]);
        value->month = apdu[1];
        value->day = apdu[2];
        value->wday = apdu[3];
    }
    return 4;
}

int decode_bacnet_time(const std::uint8_t* apdu, std::uint32_t len_value, BACNET_TIME* value)
{
    if (!apdu || len_value != 4) return 0;
    if (value) {
        value->hour = apdu[0];
        value->min = apdu[1];
        value->sec = apdu[2];
        value->hundredths = apdu[3];
    }
    return 4;
}

int decode_object_id(const std::uint8_t* apdu, std::uint32_t len_value, std::uint16_t* object_type,
                     std::uint32_t* instance)
{
    if (!apdu || len_value != 4) return 0;
    const auto v = static_cast<std::uint32_t>(get_be(apdu, 4));
    // The type is the top bits above bit 22 and the instance is the low bits masked by
    // BACNET_MAX_INSTANCE.
    if (object_type) *object_type = static_cast<std::uint16_t>(v >> 22);
    if (instance) *instance = v & BACNET_MAX_INSTANCE;
    return 4;
}

// --- Application-tagged decoders --------------------------------------------------------------

int decode_application_null(const std::uint8_t* apdu, std::uint32_t apdu_len)
{
    std::uint32_t len = 0;
    const int hdr = app_header(apdu, apdu_len, BACNET_APPLICATION_TAG_NULL, &len);
    // A null must declare a length of 0.
    return (hdr < 0 || len != 0) ? BACNET_STATUS_ERROR : hdr;
}

int decode_application_boolean(const std::uint8_t* apdu, std::uint32_t apdu_len, bool* value)
{
    std::uint32_t len = 0;
    const int hdr = app_header(apdu, apdu_len, BACNET_APPLICATION_TAG_BOOLEAN, &len);
    if (hdr < 0) return BACNET_STATUS_ERROR;
    // The value comes from the LVT, which the checked decode limits to 0 or 1. Only the header is
    // consumed.
    if (value) *value = len != 0;
    return hdr;
}

int decode_application_unsigned(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint32_t* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_UNSIGNED_INT,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_unsigned(p, n, value); });
}

int decode_application_signed(const std::uint8_t* apdu, std::uint32_t apdu_len, std::int32_t* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_SIGNED_INT,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_signed(p, n, value); });
}

int decode_application_real(const std::uint8_t* apdu, std::uint32_t apdu_len, float* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_REAL,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_real(p, n, value); });
}

int decode_application_double(const std::uint8_t* apdu, std::uint32_t apdu_len, double* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_DOUBLE,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_double(p, n, value); });
}

int decode_application_octet_string(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_OCTET_STRING* value)
{
    std::uint32_t len = 0;
    const int hdr = app_header(apdu, apdu_len, BACNET_APPLICATION_TAG_OCTET_STRING, &len);
    // Bypasses app_value because an empty octet string is valid and consumes only its header. Any
    // length within capacity is accepted.
    if (hdr < 0 || len > MAX_OCTET_STRING_BYTES) return BACNET_STATUS_ERROR;
    (void)decode_octet_string(apdu + hdr, len, value);   // len checked against the capacity above
    return hdr + static_cast<int>(len);
}

int decode_application_character_string(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                        BACNET_CHARACTER_STRING* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_CHARACTER_STRING,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_character_string(p, n, value); });
}

int decode_application_bitstring(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_BIT_STRING* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_BIT_STRING,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_bitstring(p, n, value); });
}

int decode_application_enumerated(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint32_t* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_ENUMERATED,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_enumerated(p, n, value); });
}

int decode_application_date(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_DATE* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_DATE,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_date(p, n, value); });
}

int decode_application_time(const std::uint8_t* apdu, std::uint32_t apdu_len, BACNET_TIME* value)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_TIME,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_bacnet_time(p, n, value); });
}

int decode_application_object_id(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint16_t* object_type,
                                 std::uint32_t* instance)
{
    return app_value(apdu, apdu_len, BACNET_APPLICATION_TAG_OBJECT_ID, [&](const std::uint8_t* p, std::uint32_t n) {
        return decode_object_id(p, n, object_type, instance);
    });
}

// --- Context-tagged decoders ---------------------------------------------------------------------

int decode_context_null(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number)
{
    std::uint32_t len = 0;
    const int hdr = ctx_header(apdu, apdu_len, tag_number, &len);
    if (hdr <= 0) return hdr;
    // Returns 0 when absent. A matching tag with nonzero length is an error.
    return len == 0 ? hdr : BACNET_STATUS_ERROR;
}

int decode_context_boolean(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, bool* value)
{
    return ctx_value(apdu, apdu_len, tag_number, [&](const std::uint8_t* p, std::uint32_t n) {
        // The content must be exactly one octet, and any nonzero octet reads as true.
        if (n != 1) return 0;
        if (value) *value = p[0] != 0;
        return 1;
    });
}

int decode_context_unsigned(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                            std::uint32_t* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_unsigned(p, n, value); });
}

int decode_context_signed(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                          std::int32_t* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_signed(p, n, value); });
}

int decode_context_real(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, float* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_real(p, n, value); });
}

int decode_context_double(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number, double* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_double(p, n, value); });
}

int decode_context_octet_string(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                                BACNET_OCTET_STRING* value)
{
    std::uint32_t len = 0;
    const int hdr = ctx_header(apdu, apdu_len, tag_number, &len);
    if (hdr <= 0) return hdr;
    // As with the application form, this bypasses ctx_value so that an empty string consumes just
    // its header.
    if (len > MAX_OCTET_STRING_BYTES) return BACNET_STATUS_ERROR;
    (void)decode_octet_string(apdu + hdr, len, value);   // len checked against the capacity above
    return hdr + static_cast<int>(len);
}

int decode_context_character_string(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                                    BACNET_CHARACTER_STRING* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_character_string(p, n, value); });
}

int decode_context_bitstring(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                             BACNET_BIT_STRING* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_bitstring(p, n, value); });
}

int decode_context_enumerated(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                              std::uint32_t* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_enumerated(p, n, value); });
}

int decode_context_date(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                        BACNET_DATE* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_date(p, n, value); });
}

int decode_context_time(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                        BACNET_TIME* value)
{
    return ctx_value(apdu, apdu_len, tag_number,
                     [&](const std::uint8_t* p, std::uint32_t n) { return decode_bacnet_time(p, n, value); });
}

int decode_context_object_id(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_number,
                             std::uint16_t* object_type, std::uint32_t* instance)
{
    return ctx_value(apdu, apdu_len, tag_number, [&](const std::uint8_t* p, std::uint32_t n) {
        return decode_object_id(p, n, object_type, instance);
    });
}
