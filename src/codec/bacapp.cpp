/*
 * Converts one BACnet property value between its tagged byte form and the
 * BACNET_APPLICATION_DATA_VALUE union, and measures encoded values without decoding them. Encoding
 * dispatches on value->tag to a per-type encoder, and bacapp_encode_data picks context or
 * application form from the value's own flags. Decoding parses the tag header with
 * bacnet_tag_decode, decodes the content through decode_content, and uses content_ok to require
 * that the bytes consumed match the declared length. A failed decode clears the value and marks it
 * with the decode-error tag. The length functions read only tag headers, and bacapp_data_len
 * follows nested opening and closing tags on a fixed-depth stack.
 */
#include "codec/bacapp.h"

#include <cstring>

namespace {

void clear_value(BACNET_APPLICATION_DATA_VALUE* value)
{
    // Zeroing the whole struct, union included, means no bytes from an earlier value survive, and
    // context_specific, context_tag and next start out as false, 0 and null.
    std::memset(static_cast<void*>(value), 0, sizeof *value);
}

// Content of a primitive whose length is known; 0 when nothing valid.
int decode_content(const std::uint8_t* apdu, std::uint8_t tag, std::uint32_t len,
                   BACNET_APPLICATION_DATA_VALUE* value)
{
    // Boolean has no case because its value travels in the tag's length field, so callers handle
    // it before calling. Any tag without a case, including the device-object-property-reference
    // tag, returns 0.
    switch (tag) {
    case BACNET_APPLICATION_TAG_NULL:
        // Null has no content, so 0 bytes consumed is its success result; content_ok accepts it
        // only when len is 0.
        return 0;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        return decode_unsigned(apdu, len, &value->type.Unsigned_Int);
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        return decode_signed(apdu, len, &value->type.Signed_Int);
    case BACNET_APPLICATION_TAG_REAL:
        return decode_real(apdu, len, &value->type.Real);
    case BACNET_APPLICATION_TAG_DOUBLE:
        return decode_double(apdu, len, &value->type.Double);
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        return decode_octet_string(apdu, len, &value->type.Octet_String);
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        return decode_character_string(apdu, len, &value->type.Character_String);
    case BACNET_APPLICATION_TAG_BIT_STRING:
        return decode_bitstring(apdu, len, &value->type.Bit_String);
    case BACNET_APPLICATION_TAG_ENUMERATED:
        return decode_enumerated(apdu, len, &value->type.Enumerated);
    case BACNET_APPLICATION_TAG_DATE:
        return decode_date(apdu, len, &value->type.Date);
    case BACNET_APPLICATION_TAG_TIME:
        return decode_bacnet_time(apdu, len, &value->type.Time);
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        return decode_object_id(apdu, len, &value->type.Object_Id.type, &value->type.Object_Id.instance);
    default:
        return 0;
    }
}

// A null or octet string of length 0 is valid; every other type needs content.
bool content_ok(std::uint8_t tag, std::uint32_t len, int used)
{
    // A negative count from a primitive decoder is a failure.
    if (used < 0) return false;
    // An octet string with len 0 yields 0 and passes. An unsigned also yields 0 but fails, because
    // only null and octet string may be empty.
    if (used == 0) return len == 0 && (tag == BACNET_APPLICATION_TAG_NULL || tag == BACNET_APPLICATION_TAG_OCTET_STRING);
    // The content must consume exactly the declared length. For example, a real declared with len
    // 4 passes only if 4 bytes were used.
    return static_cast<std::uint32_t>(used) == len;
}

}  // namespace

// Returns the per-type encoder's byte count, or 0 for a null value or an unhandled tag. Unlike
// decoding, this also accepts the device-object-property-reference tag.
int bacapp_encode_application_data(std::uint8_t* apdu, const BACNET_APPLICATION_DATA_VALUE* value)
{
    if (!value) return 0;
    const auto& v = value->type;
    switch (value->tag) {
    case BACNET_APPLICATION_TAG_NULL:
        return encode_application_null(apdu);
    case BACNET_APPLICATION_TAG_BOOLEAN:
        return encode_application_boolean(apdu, v.Boolean);
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        return encode_application_unsigned(apdu, v.Unsigned_Int);
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        return encode_application_signed(apdu, v.Signed_Int);
    case BACNET_APPLICATION_TAG_REAL:
        return encode_application_real(apdu, v.Real);
    case BACNET_APPLICATION_TAG_DOUBLE:
        return encode_application_double(apdu, v.Double);
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        return encode_application_octet_string(apdu, &v.Octet_String);
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        return encode_application_character_string(apdu, &v.Character_String);
    case BACNET_APPLICATION_TAG_BIT_STRING:
        return encode_application_bitstring(apdu, &v.Bit_String);
    case BACNET_APPLICATION_TAG_ENUMERATED:
        return encode_application_enumerated(apdu, v.Enumerated);
    case BACNET_APPLICATION_TAG_DATE:
        return encode_application_date(apdu, &v.Date);
    case BACNET_APPLICATION_TAG_TIME:
        return encode_application_time(apdu, &v.Time);
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        return encode_application_object_id(apdu, v.Object_Id.type, v.Object_Id.instance);
    case BACNET_APPLICATION_TAG_DEVICE_OBJECT_PROPERTY_REFERENCE:
        return bacapp_encode_device_obj_property_ref(apdu, &v.Device_Object_Property_Reference);
    default:
        return 0;
    }
}

// Covers the same set of tags as the application form, but each encoder wraps the value under
// context_tag.
int bacapp_encode_context_data_value(std::uint8_t* apdu, std::uint8_t context_tag,
                                     const BACNET_APPLICATION_DATA_VALUE* value)
{
    if (!value) return 0;
    const auto& v = value->type;
    switch (value->tag) {
    case BACNET_APPLICATION_TAG_NULL:
        return encode_context_null(apdu, context_tag);
    case BACNET_APPLICATION_TAG_BOOLEAN:
        return encode_context_boolean(apdu, context_tag, v.Boolean);
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        return encode_context_unsigned(apdu, context_tag, v.Unsigned_Int);
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        return encode_context_signed(apdu, context_tag, v.Signed_Int);
    case BACNET_APPLICATION_TAG_REAL:
        return encode_context_real(apdu, context_tag, v.Real);
    case BACNET_APPLICATION_TAG_DOUBLE:
        return encode_context_double(apdu, context_tag, v.Double);
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        return encode_context_octet_string(apdu, context_tag, &v.Octet_String);
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        return encode_context_character_string(apdu, context_tag, &v.Character_String);
    case BACNET_APPLICATION_TAG_BIT_STRING:
        return encode_context_bitstring(apdu, context_tag, &v.Bit_String);
    case BACNET_APPLICATION_TAG_ENUMERATED:
        return encode_context_enumerated(apdu, context_tag, v.Enumerated);
    case BACNET_APPLICATION_TAG_DATE:
        return encode_context_date(apdu, context_tag, &v.Date);
    case BACNET_APPLICATION_TAG_TIME:
        return encode_context_time(apdu, context_tag, &v.Time);
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        return encode_context_object_id(apdu, context_tag, v.Object_Id.type, v.Object_Id.instance);
    case BACNET_APPLICATION_TAG_DEVICE_OBJECT_PROPERTY_REFERENCE:
        return bacapp_encode_context_device_obj_property_ref(apdu, context_tag, &v.Device_Object_Property_Reference);
    default:
        return 0;
    }
}

int bacapp_encode_data(std::uint8_t* apdu, const BACNET_APPLICATION_DATA_VALUE* value)
{
    if (!value) return 0;
    // A value from bacapp_decode_context_data re-encodes under its original context number. A
    // value from bacapp_decode_application_data has context_specific false, so it re-encodes in
    // application form.
    if (value->context_specific) return bacapp_encode_context_data_value(apdu, value->context_tag, value);
    return bacapp_encode_application_data(apdu, value);
}

// Decodes only the content, for a tag the caller has already parsed, and returns the content bytes
// consumed.
int bacapp_decode_data(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_data_type,
                       std::uint32_t len_value_type, BACNET_APPLICATION_DATA_VALUE* value)
{
    if (!value) return 0;
    clear_value(value);
    value->tag = tag_data_type;
    if (tag_data_type == BACNET_APPLICATION_TAG_BOOLEAN) {
        // An application boolean keeps its value in the tag's length field and has no content
        // bytes, so success still returns 0. A length of 1 gives true and 0 gives false.
        value->type.Boolean = len_value_type != 0;
        return 0;
    }
    // Refuses content longer than the remaining bytes, or a null buffer with a nonzero length,
    // before any decoder reads. The result is 0 with the tag set and the union zeroed.
    if (len_value_type > apdu_len || (!apdu && len_value_type)) return 0;
    return decode_content(apdu, tag_data_type, len_value_type, value);
}

int bacapp_decode_application_data(const std::uint8_t* apdu, std::uint32_t apdu_len,
                                   BACNET_APPLICATION_DATA_VALUE* value)
{
    // Returns 0 rather than an error for absent input, so callers can tell "nothing here" from
    // malformed data.
    if (!apdu || apdu_len == 0 || !value) return 0;
    BACNET_TAG tag{};
    const int hdr = bacnet_tag_decode(apdu, apdu_len, &tag);
    // A context-tagged value is not an error here. It returns 0 with value untouched and is left
    // to bacapp_decode_context_data.
    if (hdr > 0 && tag.context) return 0;
    bool ok = hdr > 0;
    int used = 0;
    if (ok) {
        const std::uint32_t left = apdu_len - static_cast<std::uint32_t>(hdr);
        used = bacapp_decode_data(apdu + hdr, left, tag.number, tag.len_value_type, value);
        // Booleans consume no content, so only the length field is checked: 0 or 1 is valid and 2
        // is refused. Every other type must fit in the remaining bytes and consume exactly its
        // declared length.
        if (tag.number == BACNET_APPLICATION_TAG_BOOLEAN)
            ok = tag.len_value_type <= 1;
        else
            ok = tag.len_value_type <= left && content_ok(tag.number, tag.len_value_type, used);
    }
    // The value is cleared again so partial content written by a decoder cannot be mistaken for a
    // result.
    if (!ok) {
        clear_value(value);
        value->tag = BACNET_APPLICATION_TAG_DECODE_ERROR;
        return BACNET_STATUS_ERROR;
    }
    // These mark the value as application form, so bacapp_encode_data re-encodes it the same way.
    value->context_specific = false;
    value->context_tag = 0;
    value->next = nullptr;
    // The total is header plus content. For example, a 1-byte header followed by a 4-byte real
    // gives 5.
    return hdr + used;
}

// Reads a context-tagged primitive and interprets its content as the application type the caller
// says belongs at that position.
int bacapp_decode_context_data(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t tag_data_type,
                               BACNET_APPLICATION_DATA_VALUE* value)
{
    if (!apdu || apdu_len == 0 || !value) return 0;
    BACNET_TAG tag{};
    const int hdr = bacnet_tag_decode(apdu, apdu_len, &tag);
    // Unlike the application form, a header that fails to parse is an error here, not 0.
    if (hdr <= 0) return BACNET_STATUS_ERROR;
    // Opening and closing tags return 0 with value untouched, so a caller can try another choice
    // at the same position.
    if (!tag.context || tag.opening || tag.closing) return 0;
    const std::uint32_t left = apdu_len - static_cast<std::uint32_t>(hdr);
    bool ok = tag.len_value_type <= left;
    int used = 0;
    if (ok) {
        clear_value(value);
        value->tag = tag_data_type;
        if (tag_data_type == BACNET_APPLICATION_TAG_BOOLEAN) {
            // A context boolean carries one content byte, unlike an application boolean, and any
            // nonzero byte reads as true.
            ok = tag.len_value_type == 1;
            if (ok) value->type.Boolean = apdu[hdr] != 0;
            used = ok ? 1 : 0;
        } else {
            // value->tag is already tag_data_type. If decode_content has no case for it, the
            // result is 0, and content_ok rejects that unless the type is null or octet string
            // with length 0.
            used = decode_content(apdu + hdr, tag_data_type, tag.len_value_type, value);
            ok = content_ok(tag_data_type, tag.len_value_type, used);
        }
    }
    if (!ok) {
        clear_value(value);
        value->tag = BACNET_APPLICATION_TAG_DECODE_ERROR;
        return BACNET_STATUS_ERROR;
    }
    // context_tag keeps the tag number as read, so bacapp_encode_data reproduces the same context
    // tag.
    value->context_specific = true;
    value->context_tag = tag.number;
    value->next = nullptr;
    return hdr + used;
}

int bacapp_decode_data_len(std::uint8_t tag_data_type, std::uint32_t len_value_type)
{
    // The number is treated as an application tag. A context boolean does have content, which is
    // why bacapp_data_len checks tag.context itself.
    if (tag_data_type == BACNET_APPLICATION_TAG_BOOLEAN) return 0;
    return static_cast<int>(len_value_type);
}

int bacapp_decode_application_data_len(const std::uint8_t* apdu, std::uint32_t apdu_len)
{
    BACNET_TAG tag{};
    const int hdr = bacnet_tag_decode_checked(apdu, apdu_len, &tag);
    // Context tags are refused because their content length depends on a type that is not known
    // here.
    if (hdr <= 0 || tag.context) return BACNET_STATUS_ERROR;
    // For example, a 1-byte header with an unsigned of length 2 gives 3, while an application
    // boolean gives just its header length.
    return hdr + bacapp_decode_data_len(tag.number, tag.len_value_type);
}

// Returns the bytes strictly between the opening tag and its matching closing tag, with neither
// tag counted.
int bacapp_data_len(const std::uint8_t* apdu, std::uint32_t apdu_len, std::uint8_t opening_tag_number)
{
    BACNET_TAG tag{};
    int hdr = bacnet_tag_decode(apdu, apdu_len, &tag);
    if (hdr <= 0 || !tag.opening || tag.number != opening_tag_number) return BACNET_STATUS_ERROR;
    const auto start = static_cast<std::uint32_t>(hdr);
    std::uint32_t pos = start;
    // Open constructed values inside; each must close with its own number.
    constexpr std::size_t kMaxDepth = 32;
    // Stack of the numbers of inner opening tags still open. Nesting deeper than kMaxDepth is
    // refused instead of writing past the array.
    std::uint8_t open[kMaxDepth];
    std::size_t depth = 0;
    // Every step consumes at least one byte, so the walk ends within apdu_len steps.
    while (pos < apdu_len) {
        hdr = bacnet_tag_decode_checked(apdu + pos, apdu_len - pos, &tag);
        if (hdr <= 0) return BACNET_STATUS_ERROR;
        if (tag.closing) {
            // A closing tag at depth 0 ends the outer value. For example, a 1-byte opening tag at
            // offset 0, then a 3-byte unsigned, then the closing tag at pos 4 gives 4 - 1 = 3.
            if (depth == 0) return tag.number == opening_tag_number ? static_cast<int>(pos - start)
                                                                     : BACNET_STATUS_ERROR;
            // A closing tag must match the number of the most recent open tag; for example,
            // opening 2 closed by 3 is malformed.
            if (open[--depth] != tag.number) return BACNET_STATUS_ERROR;
            pos += static_cast<std::uint32_t>(hdr);
        } else if (tag.opening) {
            if (depth == kMaxDepth) return BACNET_STATUS_ERROR;
            open[depth++] = tag.number;
            pos += static_cast<std::uint32_t>(hdr);
        } else {
            // An application boolean has no content, but a context boolean's length field is its
            // content length.
            const std::uint32_t content =
                (!tag.context && tag.number == BACNET_APPLICATION_TAG_BOOLEAN) ? 0 : tag.len_value_type;
            // Content bytes are skipped without being read. If this moves pos past apdu_len, the
            // loop ends and the result is an error.
            pos += static_cast<std::uint32_t>(hdr) + content;
        }
    }
    // The bytes ran out before the matching closing tag appeared.
    return BACNET_STATUS_ERROR;
}
