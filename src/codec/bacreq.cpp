/*
 * Helpers that let objects take a Write-Property value apart and check it, refusing with an error
 * class and code. WPDecodeValue decodes the request's single application value and records any
 * refusal in the request itself. The two validators report through optional out-pointers by way of
 * refuse.
 */
#include "codec/bacreq.h"

#include <cstddef>

#include "codec/bacapp.h"

namespace {

// Only the outputs provided are written. The constant false result lets callers return the call
// directly.
bool refuse(BACNET_ERROR_CLASS* cls, BACNET_ERROR_CODE* code, BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    if (cls != nullptr)
        *cls = c;
    if (code != nullptr)
        *code = e;
    return false;
}

}  // namespace

bool WPDecodeValue(BACNET_WRITE_PROPERTY_DATA* data, BACNET_APPLICATION_DATA_VALUE* value,
                   BACNET_ERROR_CODE refusal, bool whole)
{
    // A length outside 1..WRITE_PROPERTY_VALUE_BYTES gives -1 without decoding, so the decoder is
    // never handed more than the array holds.
    const int len = data->application_data_len > 0 && data->application_data_len <= WRITE_PROPERTY_VALUE_BYTES
                        ? bacapp_decode_application_data(data->application_data,
                                                         static_cast<std::uint32_t>(data->application_data_len), value)
                        : -1;
    // 0 (a context tag or no data) and -1 are both refused. With whole set, a 5-byte value in a
    // 7-byte buffer leaves 2 trailing bytes and is refused.
    if (len > 0 && (!whole || len == data->application_data_len))
        return true;
    request_set_error(data, ERROR_CLASS_PROPERTY, refusal);
    return false;
}

bool WPValidateArgType(const BACNET_APPLICATION_DATA_VALUE* value, std::uint8_t expected_tag,
                       BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code)
{
    if (value == nullptr || value->tag != expected_tag)
        return refuse(error_class, error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    return true;
}

bool WPValidateString(const BACNET_APPLICATION_DATA_VALUE* value, int max_length, int empty_allowed,
                      BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code)
{
    if (value == nullptr || value->tag != BACNET_APPLICATION_TAG_CHARACTER_STRING)
        return refuse(error_class, error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    const BACNET_CHARACTER_STRING& text = value->type.Character_String;
    if (characterstring_encoding(&text) != CHARACTER_ANSI_X34)
        return refuse(error_class, error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_CHARACTER_SET_NOT_SUPPORTED);
    // Only empty_allowed equal to 1 permits an empty or non-printable string; any other value
    // requires a non-empty, printable one.
    if (empty_allowed != 1 && (characterstring_length(&text) == 0 || !characterstring_printable(&text)))
        return refuse(error_class, error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // A negative max_length means no limit. A string that is too long is a resources refusal, not
    // a property refusal.
    if (max_length >= 0 && characterstring_length(&text) > static_cast<std::size_t>(max_length))
        return refuse(error_class, error_code, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
    return true;
}
