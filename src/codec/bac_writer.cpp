/*
 * Gives every raw encoder a twin that writes through a bac_writer. Each twin wraps the raw call in
 * a lambda and hands it to bac_writer::put, which calls it once with a null pointer to measure the
 * piece and again to write it only if it fits. A piece that does not fit sets the writer's sticky
 * overflow flag, so later pieces are refused and no piece is ever half written. bacnet_read_result
 * then turns the writer's state and the caller's status into the return value of a property read.
 */
#include "codec/bac_writer.h"

#include <cstring>

// reserve fails once overflow is already set, even for n of 0, so nothing is ever appended after
// the first refusal.
bool bac_writer::bytes(const std::uint8_t* data, std::size_t n)
{
    if (!reserve(n))
        return false;
    // Skipping the copy when n is 0 keeps memcpy from being called with a possibly null data
    // pointer.
    if (n)
        std::memcpy(buf_ + pos_, data, n);
    pos_ += n;
    return true;
}

// Each overload hands the raw encoder to the writer, which measures it first.
#define KLX_BOUNDED(call) w.put([&](std::uint8_t* p) { return call; })

// Like every wrapper below, this returns the encoder's length, 0 once the piece does not fit, or a
// negative encoder result unchanged.
int encode_tag(bac_writer& w, std::uint8_t tag_number, bool context_specific, std::uint32_t len_value_type)
{
    return KLX_BOUNDED(encode_tag(p, tag_number, context_specific, len_value_type));
}
int encode_opening_tag(bac_writer& w, std::uint8_t tag_number) { return KLX_BOUNDED(encode_opening_tag(p, tag_number)); }
int encode_closing_tag(bac_writer& w, std::uint8_t tag_number) { return KLX_BOUNDED(encode_closing_tag(p, tag_number)); }

int encode_application_null(bac_writer& w) { return KLX_BOUNDED(encode_application_null(p)); }
int encode_application_boolean(bac_writer& w, bool value) { return KLX_BOUNDED(encode_application_boolean(p, value)); }
int encode_application_unsigned(bac_writer& w, std::uint32_t value)
{
    return KLX_BOUNDED(encode_application_unsigned(p, value));
}
int encode_application_signed(bac_writer& w, std::int32_t value)
{
    return KLX_BOUNDED(encode_application_signed(p, value));
}
int encode_application_real(bac_writer& w, float value) { return KLX_BOUNDED(encode_application_real(p, value)); }
int encode_application_double(bac_writer& w, double value) { return KLX_BOUNDED(encode_application_double(p, value)); }
int encode_application_octet_string(bac_writer& w, const BACNET_OCTET_STRING* value)
{
    return KLX_BOUNDED(encode_application_octet_string(p, value));
}
int encode_application_character_string(bac_writer& w, const BACNET_CHARACTER_STRING* value)
{
    return KLX_BOUNDED(encode_application_character_string(p, value));
}
int encode_application_bitstring(bac_writer& w, const BACNET_BIT_STRING* value)
{
    return KLX_BOUNDED(encode_application_bitstring(p, value));
}
int encode_application_enumerated(bac_writer& w, std::uint32_t value)
{
    return KLX_BOUNDED(encode_application_enumerated(p, value));
}
int encode_application_date(bac_writer& w, const BACNET_DATE* value)
{
    return KLX_BOUNDED(encode_application_date(p, value));
}
int encode_application_time(bac_writer& w, const BACNET_TIME* value)
{
    return KLX_BOUNDED(encode_application_time(p, value));
}
int encode_application_object_id(bac_writer& w, std::uint16_t object_type, std::uint32_t instance)
{
    return KLX_BOUNDED(encode_application_object_id(p, object_type, instance));
}

int encode_context_null(bac_writer& w, std::uint8_t tag_number) { return KLX_BOUNDED(encode_context_null(p, tag_number)); }
int encode_context_boolean(bac_writer& w, std::uint8_t tag_number, bool value)
{
    return KLX_BOUNDED(encode_context_boolean(p, tag_number, value));
}
int encode_context_unsigned(bac_writer& w, std::uint8_t tag_number, std::uint32_t value)
{
    return KLX_BOUNDED(encode_context_unsigned(p, tag_number, value));
}
int encode_context_signed(bac_writer& w, std::uint8_t tag_number, std::int32_t value)
{
    return KLX_BOUNDED(encode_context_signed(p, tag_number, value));
}
int encode_context_real(bac_writer& w, std::uint8_t tag_number, float value)
{
    return KLX_BOUNDED(encode_context_real(p, tag_number, value));
}
int encode_context_double(bac_writer& w, std::uint8_t tag_number, double value)
{
    return KLX_BOUNDED(encode_context_double(p, tag_number, value));
}
int encode_context_octet_string(bac_writer& w, std::uint8_t tag_number, const BACNET_OCTET_STRING* value)
{
    return KLX_BOUNDED(encode_context_octet_string(p, tag_number, value));
}
int encode_context_character_string(bac_writer& w, std::uint8_t tag_number, const BACNET_CHARACTER_STRING* value)
{
    return KLX_BOUNDED(encode_context_character_string(p, tag_number, value));
}
int encode_context_bitstring(bac_writer& w, std::uint8_t tag_number, const BACNET_BIT_STRING* value)
{
    return KLX_BOUNDED(encode_context_bitstring(p, tag_number, value));
}
int encode_context_enumerated(bac_writer& w, std::uint8_t tag_number, std::uint32_t value)
{
    return KLX_BOUNDED(encode_context_enumerated(p, tag_number, value));
}
int encode_context_date(bac_writer& w, std::uint8_t tag_number, const BACNET_DATE* value)
{
    return KLX_BOUNDED(encode_context_date(p, tag_number, value));
}
int encode_context_time(bac_writer& w, std::uint8_t tag_number, const BACNET_TIME* value)
{
    return KLX_BOUNDED(encode_context_time(p, tag_number, value));
}
int encode_context_object_id(bac_writer& w, std::uint8_t tag_number, std::uint16_t object_type,
                             std::uint32_t instance)
{
    return KLX_BOUNDED(encode_context_object_id(p, tag_number, object_type, instance));
}

// The whole constructed reference is measured as one piece. If it does not fit, none of its tags
// are written, and no stray opening tag is left behind.
int bacapp_encode_device_obj_property_ref(bac_writer& w, const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value)
{
    return KLX_BOUNDED(bacapp_encode_device_obj_property_ref(p, value));
}
int bacapp_encode_context_device_obj_property_ref(bac_writer& w, std::uint8_t tag_number,
                                                  const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE* value)
{
    return KLX_BOUNDED(bacapp_encode_context_device_obj_property_ref(p, tag_number, value));
}
// The wrappers from here down are declared nodiscard, so their result must be used or checked.
int bacapp_encode_application_data(bac_writer& w, const BACNET_APPLICATION_DATA_VALUE* value)
{
    return KLX_BOUNDED(bacapp_encode_application_data(p, value));
}
int bacapp_encode_context_data_value(bac_writer& w, std::uint8_t context_tag,
                                     const BACNET_APPLICATION_DATA_VALUE* value)
{
    return KLX_BOUNDED(bacapp_encode_context_data_value(p, context_tag, value));
}
int bacapp_encode_data(bac_writer& w, const BACNET_APPLICATION_DATA_VALUE* value)
{
    return KLX_BOUNDED(bacapp_encode_data(p, value));
}
int bacapp_encode_timestamp(bac_writer& w, const BACNET_TIMESTAMP* value)
{
    return KLX_BOUNDED(bacapp_encode_timestamp(p, value));
}
int bacapp_encode_context_timestamp(bac_writer& w, std::uint8_t tag_number, const BACNET_TIMESTAMP* value)
{
    return KLX_BOUNDED(bacapp_encode_context_timestamp(p, tag_number, value));
}

#undef KLX_BOUNDED

// Overflow is checked before status. An element that failed after the buffer was already full is
// therefore still reported as the abort, with the error fields overwritten.
int bacnet_read_result(BACNET_READ_PROPERTY_DATA* data, const bac_writer& w, std::size_t start, int status)
{
    if (w.overflow()) {
        data->error_class = ERROR_CLASS_SERVICES;
        data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
        return BACNET_STATUS_ABORT;
    }
    // A negative status is passed through as it is; the caller must already have filled in
    // error_class and error_code.
    if (status < 0)
        return status;
    // The result is the bytes written since start. For example, start 10 and length 25 give 15.
    return static_cast<int>(w.length() - start);
}
