/*
 * Converts values between s_any_number, BACnet application data values, floats and a short text
 * form made of a type letter followed by digits. Floats, BACnet data and decoded text are narrowed
 * on the way in: signed values keep only their low 8 bits and enumerations their low 16 bits.
 * Converting one way and back can therefore return a different number. Decoding parses the digits
 * into a float and stores it through the same path as Float2AnyValue.
 */
#include "codec/any_value.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Float to integer truncation toward zero that saturates like the controller's
// FPU (negative and NaN to 0 for unsigned targets) instead of being undefined.
std::uint64_t trunc_u64(float f)
{
    // Negative values and NaN give 0, and 2^64 or more saturates, so the cast below is always in
    // range; 3.7 gives 3 and -3.7 gives 0.
    if (std::isnan(f) || f <= 0.0f) return 0;
    if (f >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

std::int64_t trunc_i64(float f)
{
    if (std::isnan(f)) return 0;
    // Both bounds are ±2^63, which float holds exactly; anything at or past them clamps instead of
    // overflowing the cast.
    if (f >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

std::int8_t low8(std::int64_t v)
{
    // Only the low byte survives, read as two's complement: 200 gives -56, and 300 (0x12C) gives
    // 44.
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t low16(std::uint64_t v)
{
    // Higher bits are dropped: 70000 gives 4464.
    return static_cast<std::uint16_t>(v & 0xFFFFu);
}

void store_float(float f, s_any_number* any, e_any_type type)
{
    any->type = type;
    switch (type) {
    case tnull:
        any->value.vunsigned = 0;
        break;
    case tunsigned:
        any->value.vunsigned = trunc_u64(f);
        break;
    case tbool:
        any->value.vbool = f != 0.0f;
        break;
    case tsigned:
        // Truncates toward zero, then wraps to 8 bits: -3.9 gives -3 and 130.0 gives -126.
        any->value.vsigned = low8(trunc_i64(f));
        break;
    case treal:
        any->value.vreal = f;
        break;
    case tenum:
        // Goes through the unsigned truncation, so a negative float becomes enumeration 0 rather
        // than wrapping.
        any->value.venum = low16(trunc_u64(f));
        break;
    }
}

// decode_any_number uses the index of the matching letter directly as the e_any_type, so this
// order must follow the enum's values.
constexpr char kTypeLetters[] = {'n', 'u', 'b', 's', 'r', 'e'};

}  // namespace

int ApplicationTag2AnyValueType(std::uint8_t tag, e_any_type* type)
{
    e_any_type t;
    switch (tag) {
    case BACNET_APPLICATION_TAG_NULL: t = tnull; break;
    case BACNET_APPLICATION_TAG_BOOLEAN: t = tbool; break;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT: t = tunsigned; break;
    case BACNET_APPLICATION_TAG_SIGNED_INT: t = tsigned; break;
    case BACNET_APPLICATION_TAG_REAL: t = treal; break;
    case BACNET_APPLICATION_TAG_ENUMERATED: t = tenum; break;
    default: return 0;
    }
    // The tag is checked first, so an unknown tag returns 0 even when type is null.
    if (!type) return 0;
    *type = t;
    return 1;
}

int Anynum2BacnetApplicationDataValue(const s_any_number* any, BACNET_APPLICATION_DATA_VALUE* value)
{
    if (!any || !value) return 0;
    std::uint8_t tag;
    switch (any->type) {
    case tnull: tag = BACNET_APPLICATION_TAG_NULL; break;
    case tunsigned: tag = BACNET_APPLICATION_TAG_UNSIGNED_INT; break;
    case tbool: tag = BACNET_APPLICATION_TAG_BOOLEAN; break;
    case tsigned: tag = BACNET_APPLICATION_TAG_SIGNED_INT; break;
    case treal: tag = BACNET_APPLICATION_TAG_REAL; break;
    case tenum: tag = BACNET_APPLICATION_TAG_ENUMERATED; break;
    default: return 0;
    }
    value->context_specific = false;
    value->context_tag = 0;
    value->next = nullptr;
    value->tag = tag;
    switch (any->type) {
    case tnull: break;
    // BACnet unsigned values are 32-bit, so higher bits of vunsigned are lost here.
    case tunsigned: value->type.Unsigned_Int = static_cast<std::uint32_t>(any->value.vunsigned); break;
    case tbool: value->type.Boolean = any->value.vbool; break;
    case tsigned: value->type.Signed_Int = any->value.vsigned; break;
    case treal: value->type.Real = any->value.vreal; break;
    case tenum: value->type.Enumerated = any->value.venum; break;
    }
    return 1;
}

int BacnetApplicationDataValue2Anynum(const BACNET_APPLICATION_DATA_VALUE* value, s_any_number* any)
{
    if (!value || !any) return 0;
    switch (value->tag) {
    case BACNET_APPLICATION_TAG_NULL:
        any->type = tnull;
        break;
    case BACNET_APPLICATION_TAG_BOOLEAN:
        any->type = tbool;
        any->value.vbool = value->type.Boolean;
        break;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT:
        any->type = tunsigned;
        any->value.vunsigned = value->type.Unsigned_Int;
        break;
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        any->type = tsigned;
        // A BACnet signed value keeps only its low byte: -200 arrives as 56.
        any->value.vsigned = low8(value->type.Signed_Int);
        break;
    case BACNET_APPLICATION_TAG_REAL:
        any->type = treal;
        any->value.vreal = value->type.Real;
        break;
    case BACNET_APPLICATION_TAG_ENUMERATED:
        any->type = tenum;
        any->value.venum = low16(value->type.Enumerated);
        break;
    default:
        return 0;
    }
    return 1;
}

void AnyValueCopy(s_any_number* dest, const s_any_number* src)
{
    if (!dest || !src) return;
    dest->type = src->type;
    switch (src->type) {
    case tnull: break;
    case tunsigned: dest->value.vunsigned = src->value.vunsigned; break;
    case tbool: dest->value.vbool = src->value.vbool; break;
    case tsigned: dest->value.vsigned = src->value.vsigned; break;
    case treal: dest->value.vreal = src->value.vreal; break;
    case tenum: dest->value.venum = src->value.venum; break;
    }
}

float AnyValue2Float(const s_any_number* any, float default_value)
{
    if (!any) return default_value;
    switch (any->type) {
    case tunsigned: return static_cast<float>(any->value.vunsigned);
    case tbool: return any->value.vbool ? 1.0f : 0.0f;
    case tsigned: return any->value.vsigned;
    case treal: return any->value.vreal;
    case tenum: return any->value.venum;
    default: return default_value;
    }
}

float AnyValue2Float_WithOnOffConv(const s_any_number* any)
{
    // Booleans become 20 for true and -100 for false; a null pointer or tnull also yields -100
    // through the default.
    if (any && any->type == tbool) return any->value.vbool ? 20.0f : -100.0f;
    return AnyValue2Float(any, -100.0f);
}

int Float2AnyValue(float value, s_any_number* any, e_any_type type)
{
    // Types past tenum are rejected before any field is written.
    if (!any || static_cast<unsigned>(type) > tenum) return 0;
    store_float(value, any, type);
    return 1;
}

int encode_any_number(char* buffer, const s_any_number* any, std::size_t size)
{
    if (!buffer || !any || size == 0) return 0;
    int n;
    switch (any->type) {
    case tnull: n = std::snprintf(buffer, size, "n"); break;
    case tunsigned: n = std::snprintf(buffer, size, "u%lu", static_cast<unsigned long>(any->value.vunsigned)); break;
    case tbool: n = std::snprintf(buffer, size, "b%d", any->value.vbool ? 1 : 0); break;
    case tsigned: n = std::snprintf(buffer, size, "s%d", static_cast<int>(any->value.vsigned)); break;
    // Reals keep two decimals, so 1.234 is written as "r1.23" and decodes as 1.23.
    case treal: n = std::snprintf(buffer, size, "r%.2f", static_cast<double>(any->value.vreal)); break;
    case tenum: n = std::snprintf(buffer, size, "e%u", static_cast<unsigned>(any->value.venum)); break;
    default: buffer[0] = '\0'; return 0;
    }
    // snprintf reports the length it needed, so n equal to or above size means the output was cut;
    // for example, enumeration 7 in a 2-byte buffer needs "e7" plus its terminator, so it fails
    // here.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buffer[0] = '\0';   // a cut number would read back as another value
        return 0;
    }
    return n;
}

int decode_any_number(const char* text, s_any_number* any)
{
    if (!text || !any) return 0;
    int type = -1;
    for (int i = 0; i < static_cast<int>(sizeof kTypeLetters); ++i)
        if (text[0] == kTypeLetters[i]) type = i;
    if (type < 0) return 0;
    // A bare letter is accepted only for "n"; "u" alone fails. A null with digits, such as "n5",
    // still parses and stores tnull.
    if (text[1] == '\0') {
        if (type != tnull) return 0;
        any->type = tnull;
        any->value.vunsigned = 0;
        return 1;
    }
    int pos = 1;
    bool negative = false;
    if (text[pos] == '-') {
        negative = true;
        ++pos;
    }
    float integer = 0.0f;
    float fraction = 0.0f;
    float scale = 0.1f;
    bool after_point = false;
    // Parsing stops at the end of the string or at '|', so several values can follow one another.
    // Characters other than digits, '.' and a leading '-' are skipped without error, so "u1x2"
    // reads as 12.
    for (; text[pos] != '\0' && text[pos] != '|'; ++pos) {
        const char c = text[pos];
        if (c == '.') {
            if (after_point) return 0;
            after_point = true;
        } else if (c >= '0' && c <= '9') {
            const auto digit = static_cast<float>(c - '0');
            if (after_point) {
                fraction += digit * scale;
                scale /= 10.0f;
            } else {
                integer = integer * 10.0f + digit;
            }
        }
    }
    // Example "s-12.5|": integer 12 and fraction 0.5 give -12.5, which is stored as tsigned -12,
    // and 6, the index of '|', is returned.
    float number = integer + fraction;
    if (negative) number = -number;
    store_float(number, any, static_cast<e_any_type>(type));
    // The result is the index where parsing stopped (never 0 on success), so the caller can resume
    // after a '|' separator.
    return pos;
}
