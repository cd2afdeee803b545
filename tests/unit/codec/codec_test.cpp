// Tag and primitive codec, application data values and string types.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/bacapp.h"
#include "codec/timestamp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes v into a buffer and again with a null buffer, and both passes must report the same
// length. A negative length yields an empty vector.
Bytes encoded(const BACNET_APPLICATION_DATA_VALUE& v)
{
    Bytes out(MAX_APDU + 8);
    const int len = bacapp_encode_application_data(out.data(), &v);
    EXPECT_EQ(len, bacapp_encode_application_data(nullptr, &v)) << "length-only pass disagrees";
    out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    return out;
}

// Exact-size heap copy so that ASan sees any read past the end.
std::unique_ptr<std::uint8_t[]> exact(const std::uint8_t* data, std::size_t len)
{
    // Allocates one byte for empty input so the pointer is never null, while callers still pass
    // length 0.
    auto p = std::make_unique<std::uint8_t[]>(len ? len : 1);
    if (len) std::memcpy(p.get(), data, len);
    return p;
}

// Builds an application character string whose content is an encoding octet of 0 followed by n 'x'
// bytes, so the content length is n + 1. The 8 spare bytes cover the tag header, and the vector is
// then trimmed to header plus content.
Bytes text_string(std::size_t n)
{
    Bytes b;
    (void)encode_tag(nullptr, 0, false, 0);   // sized buffer
    const std::size_t content = n + 1;
    b.resize(8 + content);
    const int hdr = encode_tag(b.data(), BACNET_APPLICATION_TAG_CHARACTER_STRING, false,
                               static_cast<std::uint32_t>(content));
    // The first content byte is the encoding octet.
    b[static_cast<std::size_t>(hdr)] = 0;
    std::memset(b.data() + hdr + 1, 'x', n);
    b.resize(static_cast<std::size_t>(hdr) + content);
    return b;
}

// One known encoding per value: the exact bytes, the application tag number v.tag must report, and
// a check of the decoded field.
struct WireCase {
    const char* name;
    Bytes wire;
    std::uint8_t tag;
    // Checks the decoded value.
    bool (*check)(const BACNET_APPLICATION_DATA_VALUE&);
};

// Built once on first call and shared with the truncation test, which joins every case into one
// stream.
const std::vector<WireCase>& wire_cases()
{
    static const std::vector<WireCase> cases{
        {"null", {0x00}, 0, [](const auto&) { return true; }},
        {"false", {0x10}, 1, [](const auto& v) { return !v.type.Boolean; }},
        {"true", {0x11}, 1, [](const auto& v) { return v.type.Boolean; }},
        {"unsigned 0", {0x21, 0x00}, 2, [](const auto& v) { return v.type.Unsigned_Int == 0; }},
        {"unsigned 256", {0x22, 0x01, 0x00}, 2, [](const auto& v) { return v.type.Unsigned_Int == 256; }},
        {"unsigned 65536", {0x23, 0x01, 0x00, 0x00}, 2, [](const auto& v) { return v.type.Unsigned_Int == 65536; }},
        {"unsigned max", {0x24, 0xFF, 0xFF, 0xFF, 0xFF}, 2,
         [](const auto& v) { return v.type.Unsigned_Int == 0xFFFFFFFFu; }},
        {"signed -1", {0x31, 0xFF}, 3, [](const auto& v) { return v.type.Signed_Int == -1; }},
        {"signed 127", {0x31, 0x7F}, 3, [](const auto& v) { return v.type.Signed_Int == 127; }},
        {"signed 128", {0x32, 0x00, 0x80}, 3, [](const auto& v) { return v.type.Signed_Int == 128; }},
        {"signed -129", {0x32, 0xFF, 0x7F}, 3, [](const auto& v) { return v.type.Signed_Int == -129; }},
        {"signed -8388609", {0x34, 0xFF, 0x7F, 0xFF, 0xFF}, 3,
         [](const auto& v) { return v.type.Signed_Int == -8388609; }},
        {"real 72.5", {0x44, 0x42, 0x91, 0x00, 0x00}, 4, [](const auto& v) { return v.type.Real == 72.5f; }},
        {"double 1.0", {0x55, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 5,
         [](const auto& v) { return v.type.Double == 1.0; }},
        {"octet string", {0x62, 0x01, 0x02}, 6,
         [](const auto& v) { return v.type.Octet_String.length == 2 && v.type.Octet_String.value[1] == 2; }},
        {"empty octet string", {0x60}, 6, [](const auto& v) { return v.type.Octet_String.length == 0; }},
        {"character string", {0x73, 0x00, 0x41, 0x42}, 7,
         [](const auto& v) { return characterstring_ansi_same(&v.type.Character_String, "AB"); }},
        {"latin-1 string keeps its encoding", {0x72, 0x05, 0xE8}, 7,
         [](const auto& v) { return v.type.Character_String.encoding == 5 && v.type.Character_String.length == 1; }},
        {"bit string 101", {0x82, 0x05, 0xA0}, 8,
         [](const auto& v) {
             const auto& b = v.type.Bit_String;
             return b.bits_used == 3 && bitstring_bit(&b, 0) && !bitstring_bit(&b, 1) && bitstring_bit(&b, 2);
         }},
        {"empty bit string", {0x81, 0x00}, 8, [](const auto& v) { return v.type.Bit_String.bits_used == 0; }},
        {"enumerated 1", {0x91, 0x01}, 9, [](const auto& v) { return v.type.Enumerated == 1; }},
        {"date 2026-12-12 saturday", {0xA4, 0x7E, 0x0C, 0x0C, 0x06}, 10,
         [](const auto& v) {
             return v.type.Date.year == 2026 && v.type.Date.month == 12 && v.type.Date.day == 12 &&
                    v.type.Date.wday == 6;
         }},
        {"time 13:45:30.17", {0xB4, 0x0D, 0x2D, 0x1E, 0x11}, 11,
         [](const auto& v) { return v.type.Time.hour == 13 && v.type.Time.min == 45 && v.type.Time.hundredths == 17; }},
        {"object id analog-value 5", {0xC4, 0x00, 0x80, 0x00, 0x05}, 12,
         [](const auto& v) { return v.type.Object_Id.type == 2 && v.type.Object_Id.instance == 5; }},
        {"object id device 4194303", {0xC4, 0x02, 0x3F, 0xFF, 0xFF}, 12,
         [](const auto& v) { return v.type.Object_Id.type == 8 && v.type.Object_Id.instance == 4194303; }},
    };
    return cases;
}

// Each case is decoded from an exact-size copy and must consume all its bytes, report its tag and
// pass its check. It must then re-encode to the same bytes, and the length-only decoder must agree
// on the length.
TEST(Codec, ApplicationValuesDecodeFromKnownWireBytesAndEncodeBackToThem)
{
    for (const auto& c : wire_cases()) {
        SCOPED_TRACE(c.name);
        auto buf = exact(c.wire.data(), c.wire.size());
        BACNET_APPLICATION_DATA_VALUE v{};
        ASSERT_EQ(bacapp_decode_application_data(buf.get(), static_cast<std::uint32_t>(c.wire.size()), &v),
                  static_cast<int>(c.wire.size()));
        EXPECT_EQ(v.tag, c.tag);
        EXPECT_TRUE(c.check(v));
        EXPECT_EQ(encoded(v), c.wire);
        EXPECT_EQ(bacapp_decode_application_data_len(buf.get(), static_cast<std::uint32_t>(c.wire.size())),
                  static_cast<int>(c.wire.size()));
    }
}

TEST(Codec, LengthsAndTagNumbersUseTheExtendedForms)
{
    struct Case {
        std::uint8_t tag;
        bool context;
        std::uint32_t len;
        Bytes header;
    };
    // Cases sit on both sides of each form boundary: lengths 4 and 5, 253 and 254, and 65535 and
    // 65536, plus context tag numbers 14 and 15. 254 is the largest tag number tried. Each header
    // must decode back to the tag, class and length it was built from.
    const Case cases[] = {
        {2, false, 4, {0x24}},
        {2, false, 5, {0x25, 0x05}},
        {6, false, 253, {0x65, 0xFD}},
        {6, false, 254, {0x65, 0xFE, 0x00, 0xFE}},
        {6, false, 65535, {0x65, 0xFE, 0xFF, 0xFF}},
        {6, false, 65536, {0x65, 0xFF, 0x00, 0x01, 0x00, 0x00}},
        {1, true, 1, {0x19}},
        {14, true, 2, {0xEA}},
        {15, true, 1, {0xF9, 0x0F}},
        {254, true, 0, {0xF8, 0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << int(c.tag) << " len " << c.len);
        std::uint8_t buf[8]{};
        const int n = encode_tag(buf, c.tag, c.context, c.len);
        ASSERT_EQ(Bytes(buf, buf + n), c.header);
        BACNET_TAG t{};
        ASSERT_EQ(bacnet_tag_decode(buf, static_cast<std::uint32_t>(n), &t), n);
        EXPECT_EQ(t.number, c.tag);
        EXPECT_EQ(t.context, c.context);
        EXPECT_EQ(t.len_value_type, c.len);
    }
    // Opening tag 3 fits in one byte, but closing tag 20 needs a second byte for the number. The
    // closing-tag check must therefore fail when it sees only the first byte.
    std::uint8_t buf[4];
    ASSERT_EQ(encode_opening_tag(buf, 3), 1);
    EXPECT_EQ(buf[0], 0x3E);
    ASSERT_EQ(encode_closing_tag(buf, 20), 2);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 20);
    EXPECT_TRUE(decode_is_closing_tag_number(buf, 2, 20));
    EXPECT_FALSE(decode_is_closing_tag_number(buf, 1, 20)) << "extended number cut off";
}

TEST(Codec, CharacterStringLimitIs127Bytes)
{
    // 127 content bytes decode, leaving a terminator at index 127. 128 are refused with -1 and the
    // decode-error tag.
    BACNET_APPLICATION_DATA_VALUE v{};
    const Bytes ok = text_string(127);
    EXPECT_EQ(bacapp_decode_application_data(ok.data(), static_cast<std::uint32_t>(ok.size()), &v),
              static_cast<int>(ok.size()));
    EXPECT_EQ(v.type.Character_String.length, 127u);
    EXPECT_EQ(v.type.Character_String.value[127], '\0');

    const Bytes too_long = text_string(128);
    EXPECT_EQ(bacapp_decode_application_data(too_long.data(), static_cast<std::uint32_t>(too_long.size()), &v), -1);
    EXPECT_EQ(v.tag, BACNET_APPLICATION_TAG_DECODE_ERROR);

    BACNET_CHARACTER_STRING s{};
    const std::string text(128, 'y');
    // characterstring_init applies the same 127-byte limit, and a refused string is left with
    // length 0.
    EXPECT_TRUE(characterstring_init(&s, 0, text.data(), 127));
    EXPECT_FALSE(characterstring_init(&s, 0, text.data(), 128));
    EXPECT_EQ(characterstring_length(&s), 0u) << "a refused string is left empty";
}

TEST(Codec, MalformedApplicationDataIsRefused)
{
    struct Case {
        const char* name;
        Bytes wire;
        int result;
    };
    // Empty input, context-class data and an opening tag give 0, not -1. So 0 marks input that is
    // not application data, while -1 marks a broken encoding and also sets the decode-error tag.
    const Case cases[] = {
        {"empty input", {}, 0},
        {"context tag", {0x19, 0x05}, 0},
        {"unsigned without content", {0x21}, -1},
        {"unsigned of 5 octets", {0x25, 0x05, 1, 2, 3, 4, 5}, -1},
        {"unsigned of 0 octets", {0x20}, -1},
        {"real cut short", {0x44, 0x42, 0x91, 0x00}, -1},
        {"real of 3 octets", {0x43, 0x42, 0x91, 0x00}, -1},
        {"double of 4 octets", {0x54, 0, 0, 0, 0}, -1},
        {"boolean with length 2", {0x12}, -1},
        {"null with content", {0x01, 0x00}, -1},
        {"character string without encoding octet", {0x70}, -1},
        {"bit string with 8 unused bits", {0x82, 0x08, 0xFF}, -1},
        {"bit string unused bits but no octets", {0x81, 0x03}, -1},
        {"bit string of 16 octets", {0x85, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"date of 3 octets", {0xA3, 0x7E, 1, 1}, -1},
        {"object id of 5 octets", {0xC5, 0x05, 0, 0, 0, 0, 1}, -1},
        {"reserved tag 13", {0xD1, 0x00}, -1},
        {"extended tag number missing", {0xF1}, -1},
        {"extended length missing", {0x65}, -1},
        {"two-octet length cut", {0x65, 0xFE, 0x01}, -1},
        {"length past the buffer", {0x65, 0xFE, 0x01, 0x00, 0xAA}, -1},
        {"application tag with opening form", {0x06}, -1},
        {"opening tag is context data, not application data", {0x0E}, 0},
        {"octet string above 1476", {0x65, 0xFE, 0x05, 0xC5}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = exact(c.wire.data(), c.wire.size());
        BACNET_APPLICATION_DATA_VALUE v{};
        EXPECT_EQ(bacapp_decode_application_data(buf.get(), static_cast<std::uint32_t>(c.wire.size()), &v), c.result);
        if (c.result < 0) {
            EXPECT_EQ(v.tag, BACNET_APPLICATION_TAG_DECODE_ERROR);
        }
    }
}

TEST(Codec, ContextDecodersTellAbsentFromMalformed)
{
    // [0] object id, [1] enumerated 85, [3] device 8:1234 (no [2])
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE ref{{0, 7}, 85, BACNET_ARRAY_ALL, {8, 1234}};
    std::uint8_t buf[64];
    const int len = bacapp_encode_context_device_obj_property_ref(buf, 4, &ref);
    ASSERT_GT(len, 0);
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE back{};
    // The reference is wrapped in context tag 4, and the decoder must be given the same number.
    ASSERT_EQ(bacapp_decode_context_device_obj_property_ref(buf, static_cast<std::uint32_t>(len), 4, &back), len);
    EXPECT_EQ(back.objectIdentifier.instance, 7u);
    EXPECT_EQ(back.propertyIdentifier, 85u);
    EXPECT_EQ(back.arrayIndex, BACNET_ARRAY_ALL);
    EXPECT_EQ(back.deviceIdentifier.instance, 1234u);
    // Every shorter prefix, down to 0 bytes, must be refused with -1 rather than read as a partial
    // reference.
    for (int cut = 0; cut < len; ++cut) {
        auto p = exact(buf, static_cast<std::size_t>(cut));
        EXPECT_EQ(bacapp_decode_context_device_obj_property_ref(p.get(), static_cast<std::uint32_t>(cut), 4, &back), -1)
            << "cut at " << cut;
    }

    // The result tells the cases apart: 0 when the tag has another number or the input is empty,
    // the consumed length when it matches, and -1 when the matching tag is cut.
    const std::uint8_t u[] = {0x29, 0x07};   // [2] unsigned 7
    std::uint32_t value = 0;
    EXPECT_EQ(decode_context_unsigned(u, 2, 1, &value), 0) << "other tag: absent";
    EXPECT_EQ(decode_context_unsigned(u, 2, 2, &value), 2);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(decode_context_unsigned(u, 1, 2, &value), -1) << "truncated";
    EXPECT_EQ(decode_context_unsigned(u, 0, 2, &value), 0);
    const std::uint8_t b[] = {0x09, 0x01};   // context boolean has a content octet
    bool flag = false;
    // The application boolean cases are one byte, but the context form takes a content octet, so 2
    // bytes are consumed.
    EXPECT_EQ(decode_context_boolean(b, 2, 0, &flag), 2);
    EXPECT_TRUE(flag);
}

TEST(Codec, DataLengthFindsTheMatchingClosingTag)
{
    struct Case {
        const char* name;
        Bytes wire;
        int result;
    };
    // Given opening tag number 3, bacapp_data_len returns the bytes between the opening tag and
    // its matching closing tag, excluding both. Closing bytes inside a string's content count as
    // data. A missing, wrong or crossed closing tag, a value running past the end, or a first byte
    // that is not the opening tag gives -1.
    const Case cases[] = {
        {"one real", {0x3E, 0x44, 0x42, 0x91, 0x00, 0x00, 0x3F}, 5},
        {"nested list with a boolean", {0x3E, 0x0E, 0x11, 0x0F, 0x21, 0x05, 0x3F}, 5},
        {"closing 3 inside a string is data", {0x3E, 0x62, 0x3F, 0x3F, 0x3F}, 3},
        {"empty", {0x3E, 0x3F}, 0},
        {"no closing tag", {0x3E, 0x44, 0x42, 0x91, 0x00, 0x00}, -1},
        {"wrong closing tag", {0x3E, 0x21, 0x05, 0x4F}, -1},
        {"nested tags closed crosswise", {0x3E, 0x0E, 0x1E, 0x0F, 0x1F, 0x3F}, -1},
        {"value runs past the end", {0x3E, 0x44, 0x42, 0x3F}, -1},
        {"not an opening tag", {0x39, 0x01, 0x3F}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = exact(c.wire.data(), c.wire.size());
        EXPECT_EQ(bacapp_data_len(buf.get(), static_cast<std::uint32_t>(c.wire.size()), 3), c.result);
    }
}

TEST(Codec, BitAndOctetStringLimits)
{
    BACNET_BIT_STRING bits{};
    bitstring_init(&bits);
    // The bit string holds 120 bits. Setting bit 119 makes bits_used 120, while bit 120 is ignored
    // and reads false. Octet 15, the sixteenth, cannot be set.
    bitstring_set_bit(&bits, 119, true);
    EXPECT_EQ(bitstring_bits_used(&bits), 120);
    EXPECT_TRUE(bitstring_bit(&bits, 119));
    bitstring_set_bit(&bits, 120, true);
    EXPECT_EQ(bitstring_bits_used(&bits), 120) << "bit 120 is beyond the string";
    EXPECT_FALSE(bitstring_bit(&bits, 120));
    EXPECT_FALSE(bitstring_set_octet(&bits, 15, 0xFF));

    // 120 bits round trip: 16 content octets with 0 unused bits.
    std::uint8_t buf[32];
    const int len = encode_application_bitstring(buf, &bits);
    // 18 bytes is a 2-byte header plus 16 content octets: the unused-bits octet and 15 data octets
    // for 120 bits.
    ASSERT_EQ(len, 18);
    BACNET_BIT_STRING back{};
    ASSERT_EQ(decode_application_bitstring(buf, static_cast<std::uint32_t>(len), &back), len);
    EXPECT_EQ(back.bits_used, 120);
    EXPECT_TRUE(bitstring_bit(&back, 119));
    EXPECT_FALSE(bitstring_bit(&back, 118));

    BACNET_OCTET_STRING octets{};
    std::vector<std::uint8_t> big(MAX_OCTET_STRING_BYTES + 1, 0x5A);
    // Octet strings accept up to MAX_OCTET_STRING_BYTES and refuse one more.
    EXPECT_TRUE(octetstring_init(&octets, big.data(), MAX_OCTET_STRING_BYTES));
    EXPECT_FALSE(octetstring_init(&octets, big.data(), MAX_OCTET_STRING_BYTES + 1));
}

TEST(Codec, CharacterStringHelpers)
{
    BACNET_CHARACTER_STRING a{}, b{};
    (void)characterstring_init_ansi(&a, "Sala 1");   // test text fits
    (void)characterstring_init(&b, CHARACTER_ISO8859, "Sala 1", 6);   // test text fits
    // Comparison includes the encoding: the same text under ANSI and ISO 8859 differs. ansi_same
    // matches only ANSI strings, and an empty ANSI string equals a null text.
    EXPECT_FALSE(characterstring_same(&a, &b)) << "encoding differs";
    EXPECT_TRUE(characterstring_ansi_same(&a, "Sala 1"));
    EXPECT_FALSE(characterstring_ansi_same(&b, "Sala 1"));
    BACNET_CHARACTER_STRING empty{};
    (void)characterstring_init_ansi(&empty, "");   // test text fits
    EXPECT_TRUE(characterstring_ansi_same(&empty, nullptr));
    EXPECT_FALSE(characterstring_ansi_same(&a, nullptr));

    char out[7];
    // A 7-byte buffer holds the six characters and the terminator, so 6 bytes is refused.
    EXPECT_TRUE(characterstring_ansi_copy(out, sizeof out, &a));
    EXPECT_STREQ(out, "Sala 1");
    EXPECT_FALSE(characterstring_ansi_copy(out, 6, &a)) << "no room for the terminator";

    EXPECT_TRUE(characterstring_printable(&a));
    BACNET_CHARACTER_STRING ctl{};
    (void)characterstring_init(&ctl, 0, "a\tb", 3);   // test text fits
    // A tab makes an ANSI string unprintable, but the same bytes pass once the encoding is UCS-2.
    EXPECT_FALSE(characterstring_printable(&ctl));
    ctl.encoding = CHARACTER_UCS2;
    EXPECT_TRUE(characterstring_printable(&ctl));
}

// Every decoder on every prefix of a stream of all tags, and on random bytes:
// results stay within the input (and ASan checks no byte past it is read).
int decode_everything(const std::uint8_t* p, std::uint32_t n)
{
    // Every decoder runs on the same bytes and the largest result is kept. Results are negative, 0
    // or a consumed length, so the caller bounds all of them by n with one comparison.
    BACNET_APPLICATION_DATA_VALUE v{};
    int worst = bacapp_decode_application_data(p, n, &v);
    worst = std::max(worst, bacapp_decode_application_data_len(p, n));
    worst = std::max(worst, bacapp_data_len(p, n, 3));
    worst = std::max(worst, bacapp_decode_context_data(p, n, BACNET_APPLICATION_TAG_REAL, &v));
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE ref{};
    worst = std::max(worst, bacapp_decode_device_obj_property_ref(p, n, &ref));
    worst = std::max(worst, bacapp_decode_context_device_obj_property_ref(p, n, 0, &ref));
    std::uint32_t u = 0;
    std::int32_t s = 0;
    float f = 0;
    double d = 0;
    bool b = false;
    std::uint16_t ot = 0;
    BACNET_CHARACTER_STRING cs{};
    BACNET_OCTET_STRING os{};
    BACNET_BIT_STRING bs{};
    BACNET_DATE date{};
    BACNET_TIME time{};
    worst = std::max({worst, decode_application_null(p, n), decode_application_boolean(p, n, &b),
                      decode_application_unsigned(p, n, &u), decode_application_signed(p, n, &s),
                      decode_application_real(p, n, &f), decode_application_double(p, n, &d),
                      decode_application_octet_string(p, n, &os), decode_application_character_string(p, n, &cs),
                      decode_application_bitstring(p, n, &bs), decode_application_enumerated(p, n, &u),
                      decode_application_date(p, n, &date), decode_application_time(p, n, &time),
                      decode_application_object_id(p, n, &ot, &u)});
    // Context tag numbers 0, 1 and 2 use the one-byte tag form, and 15 uses the extended one.
    for (std::uint8_t tag : {0, 1, 2, 15}) {
        worst = std::max({worst, decode_context_null(p, n, tag), decode_context_boolean(p, n, tag, &b),
                          decode_context_unsigned(p, n, tag, &u), decode_context_signed(p, n, tag, &s),
                          decode_context_real(p, n, tag, &f), decode_context_double(p, n, tag, &d),
                          decode_context_octet_string(p, n, tag, &os),
                          decode_context_character_string(p, n, tag, &cs), decode_context_bitstring(p, n, tag, &bs),
                          decode_context_enumerated(p, n, tag, &u), decode_context_date(p, n, tag, &date),
                          decode_context_time(p, n, tag, &time), decode_context_object_id(p, n, tag, &ot, &u)});
    }
    return worst;
}

TEST(Codec, TruncatedAndRandomInputNeverReadsPastItsEnd)
{
    // The stream starts with the opening tag the data-length cases use, then holds every wire case
    // and a context-tagged sequence, so the structured decoders meet real nesting.
    Bytes stream{0x3E};
    for (const auto& c : wire_cases()) stream.insert(stream.end(), c.wire.begin(), c.wire.end());
    const std::uint8_t ctx[] = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x29, 0x02, 0x3F};
    stream.insert(stream.end(), std::begin(ctx), std::end(ctx));
    // Every prefix length is tried with start points 7 bytes apart, so windows begin both on and
    // off value boundaries. EXPECT keeps going after a failure so every window is tried.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        for (std::size_t start = 0; start < cut; start += 7) {
            const std::size_t n = cut - start;
            auto p = exact(stream.data() + start, n);
            EXPECT_LE(decode_everything(p.get(), static_cast<std::uint32_t>(n)), static_cast<int>(n));
        }
    }

    // A fixed seed makes a failure repeat. 20000 inputs of 0 to 39 bytes; an empty one still gets
    // a one-byte allocation while the decoders are told 0.
    std::mt19937 rng(714);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t n = rng() % 40;
        Bytes data(n);
        for (auto& x : data) x = static_cast<std::uint8_t>(rng());
        // Bias towards tag octets with small lengths so decoders get past the header.
        if (n && (i & 1)) data[0] = static_cast<std::uint8_t>(data[0] & 0xFC);
        auto p = exact(data.data(), n);
        ASSERT_LE(decode_everything(p.get(), static_cast<std::uint32_t>(n)), static_cast<int>(n));
    }
}

// Dates a month does not have, unspecified fields (255) and out-of-range
// times are refused before any calendar conversion could roll them over.
TEST(Codec, DateTimeToTmTakesOnlyRealDatesAndTimes)
{
    // Accepted cases include leap days in a year divisible by 400 and in one divisible only by 4,
    // plus the first and last accepted years. Refused cases include the leap day of a century year
    // not divisible by 400, day 31 of a 30-day month, month 0 or 13, day 0, hour 24, and minute or
    // second 60.
    struct Case {
        BACNET_DATE date;
        BACNET_TIME time;
        bool ok;
    } cases[] = {
        {{2026, 12, 14, 1}, {12, 30, 15, 50}, true},
        {{2024, 2, 29, 4}, {0, 0, 0, 0}, true},
        {{2000, 2, 29, 2}, {23, 59, 59, 99}, true},
        {{1900, 1, 1, 1}, {0, 0, 0, 0}, true},
        {{2154, 12, 31, 1}, {0, 0, 0, 0}, true},
        {{2026, 2, 29, 7}, {0, 0, 0, 0}, false},
        {{1900, 2, 29, 4}, {0, 0, 0, 0}, false},
        {{2026, 4, 31, 5}, {0, 0, 0, 0}, false},
        {{2026, 13, 1, 5}, {0, 0, 0, 0}, false},
        {{2026, 0, 1, 5}, {0, 0, 0, 0}, false},
        {{2026, 1, 0, 5}, {0, 0, 0, 0}, false},
        {{2155, 1, 1, 5}, {0, 0, 0, 0}, false},   // year 255: unspecified
        {{1899, 1, 1, 5}, {0, 0, 0, 0}, false},
        {{2026, 1, 1, 5}, {24, 0, 0, 0}, false},
        {{2026, 1, 1, 5}, {255, 255, 255, 255}, false},
        {{2026, 1, 1, 5}, {1, 60, 0, 0}, false},
        {{2026, 1, 1, 5}, {1, 0, 60, 0}, false},
    };
    for (const Case& c : cases) {
        std::tm out{};
        // Preset outside the 0 to 6 range a filled tm_wday would have, so a refused input is seen
        // to leave out untouched.
        out.tm_wday = 9;
        EXPECT_EQ(bacapp_date_time_to_tm(c.date, c.time, &out), c.ok)
            << c.date.year << "-" << int{c.date.month} << "-" << int{c.date.day} << " " << int{c.time.hour};
        if (c.ok) {
            EXPECT_EQ(out.tm_year + 1900, c.date.year);
            EXPECT_EQ(out.tm_mon + 1, c.date.month);
            EXPECT_EQ(out.tm_mday, c.date.day);
            EXPECT_EQ(out.tm_sec, c.time.sec);
            // -1 leaves daylight saving for the C library to work out when the struct is
            // normalised.
            EXPECT_EQ(out.tm_isdst, -1);
        } else {
            EXPECT_EQ(out.tm_wday, 9) << "left untouched";
        }
    }
}

}  // namespace
