/*
 * Translates between BACnet codec values and the JSON the management API exchanges. Enum numbers
 * become lower-case hyphenated words by scanning the codec's member table with a per-enum prefix,
 * and words or decimal text map back the same way. Encoded application data is decoded value by
 * value into JSON scalars, strings, arrays or tagged objects, falling back to hex of the whole
 * encoding. JSON values are encoded under a tag the caller picks, with a range check per type.
 */
#include "web/web_json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "codec/bacapp.h"
#include "codec/bacenum_members.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"

namespace {

struct EnumWords {
    std::string_view enum_name;
    std::string_view prefix;   // cut from each symbol
};
// Indexed by static_cast<int> of WebEnum, so its rows must stay in the same order as that enum's
// members.
constexpr EnumWords kEnums[] = {
    {"BACNET_OBJECT_TYPE", "OBJECT_"},
    {"BACNET_PROPERTY_ID", "PROP_"},
    {"BACNET_EVENT_STATE", "EVENT_STATE_"},
    {"BACNET_ENGINEERING_UNITS", "UNITS_"},
    {"BACNET_RELIABILITY", "RELIABILITY_"},
    {"BACNET_ERROR_CLASS", "ERROR_CLASS_"},
    {"BACNET_ERROR_CODE", "ERROR_CODE_"},
};

// Drops the prefix, lower-cases the rest and swaps '_' for '-', so "OBJECT_ANALOG_INPUT" with
// "OBJECT_" gives "analog-input".
std::string word_of(std::string_view symbol, std::string_view prefix)
{
    std::string word;
    for (char c : symbol.substr(prefix.size()))
        word += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

bool named(const BACNET_ENUM_MEMBER& m, const EnumWords& e)
{
    return m.enum_name == e.enum_name && m.symbol.starts_with(e.prefix) && !m.symbol.starts_with("MAX_");
}


// Pads to two digits, except that 255 prints as "*": 7 gives "07" and 255 gives "*".
std::string two_digits(unsigned v)
{
    if (v == 255) return "*";
    std::string t = v < 10 ? "0" : "";
    return t.append(std::to_string(v));
}

// Octet strings come as {"octets": hex} so they stay apart from character strings; unknown tags
// become null.
web_json value_json(const BACNET_APPLICATION_DATA_VALUE& v)
{
    switch (v.tag) {
    case BACNET_APPLICATION_TAG_NULL: return nullptr;
    case BACNET_APPLICATION_TAG_BOOLEAN: return v.type.Boolean;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT: return v.type.Unsigned_Int;
    case BACNET_APPLICATION_TAG_SIGNED_INT: return v.type.Signed_Int;
    case BACNET_APPLICATION_TAG_REAL:
        // JSON has no NaN or infinity.
        return std::isfinite(v.type.Real) ? web_json(v.type.Real) : web_json(nullptr);
    case BACNET_APPLICATION_TAG_DOUBLE:
        return std::isfinite(v.type.Double) ? web_json(v.type.Double) : web_json(nullptr);
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        return {{"octets", web_json_hex(v.type.Octet_String.value, v.type.Octet_String.length)}};
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        return std::string(v.type.Character_String.value, v.type.Character_String.length);
    case BACNET_APPLICATION_TAG_BIT_STRING: {
        web_json bits = web_json::array();
        for (std::uint8_t i = 0; i < bitstring_bits_used(&v.type.Bit_String); ++i)
            bits.push_back(bitstring_bit(&v.type.Bit_String, i));
        return bits;
    }
    case BACNET_APPLICATION_TAG_ENUMERATED: return v.type.Enumerated;
    case BACNET_APPLICATION_TAG_DATE: {
        const BACNET_DATE& d = v.type.Date;
        // A year stored as 255 + 1900 or as 0xFFFF prints as "*", like the 255 of the other
        // fields, so a fully wildcard date shows as "*-*-*".
        const std::string year = d.year == 255 + 1900 || d.year == 0xFFFF ? "*" : std::to_string(d.year);
        return year + "-" + two_digits(d.month) + "-" + two_digits(d.day);
    }
    case BACNET_APPLICATION_TAG_TIME: {
        const BACNET_TIME& t = v.type.Time;
        return two_digits(t.hour) + ":" + two_digits(t.min) + ":" + two_digits(t.sec) + "." + two_digits(t.hundredths);
    }
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        return web_json_name(WebEnum::object_type, v.type.Object_Id.type) + ":" +
               std::to_string(v.type.Object_Id.instance);
    default: return nullptr;
    }
}

}  // namespace

// Two lower-case digits per byte: {0x0A, 0xFF} gives "0aff", and length 0 gives an empty string.
std::string web_json_hex(const std::uint8_t* data, std::size_t length)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// Scans the whole member table and takes the first member with this value that belongs to the
// enum. A value no member names comes back as its decimal text.
std::string web_json_name(WebEnum e, std::uint32_t value)
{
    const EnumWords& words = kEnums[static_cast<int>(e)];
    for (const BACNET_ENUM_MEMBER& m : bacenum_members())
        if (m.value == value && named(m, words))
            return word_of(m.symbol, words.prefix);
    return std::to_string(value);
}

std::optional<std::uint32_t> web_json_value(WebEnum e, std::string_view text)
{
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    // All-digit text is read as a number, never as a word. More than 10 digits is refused before
    // std::stoull can throw, and 10-digit values above 4294967295 are refused after. Signed text
    // is not all digits and so goes to the word lookup.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (text.size() > 10)
            return std::nullopt;
        const unsigned long long v = std::stoull(std::string(text));
        if (v > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    const EnumWords& words = kEnums[static_cast<int>(e)];
    // The text must equal a member's word exactly, so "Analog-Input" finds nothing.
    for (const BACNET_ENUM_MEMBER& m : bacenum_members())
        if (named(m, words) && word_of(m.symbol, words.prefix) == text)
            return m.value;
    return std::nullopt;
}

web_json web_json_from_application(const std::uint8_t* data, int length)
{
    web_json values = web_json::array();
    int pos = 0;
    // A null pointer or a length of 0 gives an empty array.
    while (data != nullptr && pos < length) {
        BACNET_APPLICATION_DATA_VALUE v{};
        const int n = bacapp_decode_application_data(data + pos, static_cast<std::uint32_t>(length - pos), &v);
        // On a failed decode or a tag at or above BACNET_APPLICATION_TAG_RESERVE1, the values
        // already decoded are dropped and the whole encoding, not just the rest, comes back as
        // hex.
        if (n <= 0 || v.tag >= BACNET_APPLICATION_TAG_RESERVE1)
            return {{"encoded", web_json_hex(data, static_cast<std::size_t>(length))}};
        values.push_back(value_json(v));
        pos += n;
    }
    // One value is returned bare, two or more as an array.
    if (values.size() == 1)
        return values[0];
    return values;
}

std::optional<std::uint8_t> web_json_tag(std::string_view word)
{
    // Only these eight tags can be written. Dates, times, octet and bit strings and object
    // identifiers have no word here.
    constexpr std::pair<std::string_view, std::uint8_t> kTags[] = {
        {"null", BACNET_APPLICATION_TAG_NULL},         {"boolean", BACNET_APPLICATION_TAG_BOOLEAN},
        {"unsigned", BACNET_APPLICATION_TAG_UNSIGNED_INT}, {"signed", BACNET_APPLICATION_TAG_SIGNED_INT},
        {"real", BACNET_APPLICATION_TAG_REAL},         {"double", BACNET_APPLICATION_TAG_DOUBLE},
        {"string", BACNET_APPLICATION_TAG_CHARACTER_STRING}, {"enumerated", BACNET_APPLICATION_TAG_ENUMERATED},
    };
    for (const auto& [name, tag] : kTags)
        if (name == word)
            return tag;
    return std::nullopt;
}

int web_json_to_application(const web_json& value, std::uint8_t tag, std::uint8_t* out, int out_size)
{
    // The largest single value written here: a 127-byte string and its tag.
    if (out == nullptr || out_size < static_cast<int>(MAX_CHARACTER_STRING_BYTES) + 8)
        return -1;
    // JSON null encodes a BACnet Null whatever tag was asked, even a tag the switch would refuse.
    if (value.is_null())
        return encode_application_null(out);
    const bool whole = value.is_number_integer() || value.is_number_unsigned();
    switch (tag) {
    case BACNET_APPLICATION_TAG_BOOLEAN:
        if (value.is_boolean())
            return encode_application_boolean(out, value.get<bool>());
        // Besides true and false, the integers 0 and 1 are taken; 2 or 0.5 give -1.
        if (whole && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1))
            return encode_application_boolean(out, value.get<std::int64_t>() == 1);
        return -1;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
    case BACNET_APPLICATION_TAG_ENUMERATED: {
        // Only integer JSON numbers from 0 through 4294967295 are taken; 3.0 is a float in JSON
        // and is refused.
        if (!whole || value.get<std::int64_t>() < 0 ||
            value.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
            return -1;
        const auto v = static_cast<std::uint32_t>(value.get<std::int64_t>());
        return tag == BACNET_APPLICATION_TAG_ENUMERATED ? encode_application_enumerated(out, v)
                                                        : encode_application_unsigned(out, v);
    }
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        if (!whole || value.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
            value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
            return -1;
        return encode_application_signed(out, static_cast<std::int32_t>(value.get<std::int64_t>()));
    case BACNET_APPLICATION_TAG_REAL:
    case BACNET_APPLICATION_TAG_DOUBLE: {
        if (!value.is_number())
            return -1;
        const double d = value.get<double>();
        if (!std::isfinite(d))
            return -1;
        if (tag == BACNET_APPLICATION_TAG_DOUBLE)
            return encode_application_double(out, d);
        // A finite value beyond float's range, such as 1e39, is refused for Real but encoded as
        // Double.
        if (std::fabs(d) > std::numeric_limits<float>::max())
            return -1;
        return encode_application_real(out, static_cast<float>(d));
    }
    case BACNET_APPLICATION_TAG_CHARACTER_STRING: {
        if (!value.is_string())
            return -1;
        BACNET_CHARACTER_STRING s{};
        const std::string& text = value.get_ref<const std::string&>();
        if (!characterstring_init(&s, CHARACTER_UTF8, text.data(), text.size()))
            return -1;
        return encode_application_character_string(out, &s);
    }
    default:
        return -1;
    }
}

std::string web_json_text(const web_json& value)
{
    // An indent of -1 gives one compact line, and ensure_ascii false keeps non-ASCII text as UTF-8
    // rather than escapes.
    return value.dump(-1, ' ', false, web_json::error_handler_t::replace);
}
