/*
 * Encodes and decodes the BACnet TimeStamp choice, whose context tag selects a time, a sequence
 * number, or a date and time wrapped in opening and closing tags. It also converts a date and time
 * to std::tm. The encoders add up the lengths their helpers return; the decoder returns the octets
 * it consumed or -1.
 */
#include "codec/timestamp.h"

namespace {

// Keeps a null buffer null instead of offsetting it, so the encoders pass null on to their
// helpers.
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
    // An unknown tag writes nothing and returns 0.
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

int bacapp_decode_timestamp(const std::uint8_t* apdu, unsigned apdu_len, BACNET_TIMESTAMP* stamp)
{
    if (apdu == nullptr || stamp == nullptr)
        return -1;
    int len = -1;
    if (decode_is_context_tag(apdu, apdu_len, TIME_STAMP_TIME)) {
        stamp->tag = TIME_STAMP_TIME;
        len = decode_context_time(apdu, apdu_len, TIME_STAMP_TIME, &stamp->value.time);
    } else if (decode_is_context_tag(apdu, apdu_len, TIME_STAMP_SEQUENCE)) {
        std::uint32_t sequence = 0;
        stamp->tag = TIME_STAMP_SEQUENCE;
        len = decode_context_unsigned(apdu, apdu_len, TIME_STAMP_SEQUENCE, &sequence);
        // sequenceNum holds 16 bits, so a larger sequence is refused instead of being truncated.
        if (sequence > 0xFFFF)
            return -1;
        stamp->value.sequenceNum = static_cast<std::uint16_t>(sequence);
    } else if (decode_is_opening_tag_number(apdu, apdu_len, TIME_STAMP_DATETIME)) {
        stamp->tag = TIME_STAMP_DATETIME;
        // The opening tag of the date-time choice is taken as one octet.
        unsigned pos = 1;
        const int d = decode_application_date(apdu + pos, apdu_len - pos, &stamp->value.dateTime.date);
        if (d <= 0)
            return -1;
        pos += static_cast<unsigned>(d);
        const int t = decode_application_time(apdu + pos, apdu_len - pos, &stamp->value.dateTime.time);
        if (t <= 0 || !decode_is_closing_tag_number(apdu + pos + t, apdu_len - pos - t, TIME_STAMP_DATETIME))
            return -1;
        // Opening tag, date, time and one closing-tag octet: a 5-octet date and a 5-octet time
        // give 1 + 5 + 5 + 1 = 12.
        len = static_cast<int>(pos) + t + 1;
    }
    // No tag matched, or a helper failed: the result is -1.
    return len <= 0 ? -1 : len;
}

bool bacapp_date_time_to_tm(const BACNET_DATE& date, const BACNET_TIME& time, std::tm* out)
{
    constexpr std::uint8_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table allows February 29; the leap test below rejects it in other years.
    if (out == nullptr || date.year < 1900 || date.year > 2154 || date.month < 1 || date.month > 12 ||
        date.day < 1 || date.day > kDays[date.month - 1] || time.hour > 23 || time.min > 59 || time.sec > 59)
        return false;
    // Gregorian rule: 2000 is a leap year and 2100 is not, so 2100-02-29 returns false.
    const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
    if (date.month == 2 && date.day == 29 && !leap)
        return false;
    *out = std::tm{};
    out->tm_year = date.year - 1900;
    out->tm_mon = date.month - 1;
    out->tm_mday = date.day;
    out->tm_hour = time.hour;
    out->tm_min = time.min;
    out->tm_sec = time.sec;
    // -1 leaves daylight saving for mktime to decide; the weekday and day of the year stay zero.
    out->tm_isdst = -1;
    return true;
}
