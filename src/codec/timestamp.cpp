#include "codec/timestamp.h"

namespace {

std::uint8_t* at(std::uint8_t* apdu, int offset) { return apdu ? apdu + offset : nullptr; }

} // namespace

int bacapp_encode_timestamp(std::uint8_t* apdu, const BACNET_TIMESTAMP* value)
{
    if (!value)
        return 0;
    switch (value->tag) {
    case TIME_STAMP_TIME:
        return encode_context_time(apdu, TIME_STAMP_TIME, &value->value.time);
    case TIME_STAMP_SEQUENCE:
        return encode_context_unsigned(apdu, TIME_STAMP_SEQUENCE, value->value.sequenceNum);
    case TIME_STAMP_DATETIME: {
        int len = encode_opening_tag(apdu, TIME_STAMP_DATETIME);
        len += encode_application_date(at(apdu, len), &value->value.dateTime.date);
        len += encode_application_time(at(apdu, len), &value->value.dateTime.time);
        len += encode_closing_tag(at(apdu, len), TIME_STAMP_DATETIME);
        return len;
    }
    }
    return 0;
}

int bacapp_encode_context_timestamp(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_TIMESTAMP* value)
{
    if (!value)
        return 0;
    int len = encode_opening_tag(apdu, tag_number);
    len += bacapp_encode_timestamp(at(apdu, len), value);
    len += encode_closing_tag(at(apdu, len), tag_number);
    return len;
}
