// The bounded writer under the encoders: every encoder family either writes
// its piece whole or, one byte short, nothing at all, never past the buffer;
// a property value that does not fit ends as the segmentation abort.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/bac_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Encode = std::function<int(bac_writer&)>;
using RawEncode = std::function<int(std::uint8_t*)>;

// Fill byte for every Exact buffer, so any byte the writer touched shows as a change from it.
constexpr std::uint8_t kFill = 0xA5;

// Builds an ANSI string of n bytes. kText uses 127, the largest length the codec tests accept.
BACNET_CHARACTER_STRING text(std::size_t n)
{
    BACNET_CHARACTER_STRING s{};
    (void)characterstring_init_ansi(&s, std::string(n, 't').c_str());   // test text fits
    return s;
}

// Writes each of the first count bits, true where the index is a multiple of 3, so the content
// mixes ones and zeros.
BACNET_BIT_STRING bits(unsigned count)
{
    BACNET_BIT_STRING b{};
    bitstring_init(&b);
    for (unsigned i = 0; i < count; ++i)
        bitstring_set_bit(&b, static_cast<std::uint8_t>(i), i % 3 == 0);
    return b;
}

// Shared inputs. Each family passes the same values to its bounded and raw encoder, so their
// outputs can be compared byte for byte.
const BACNET_DATE kDate{2026, 12, 13, 7};
const BACNET_TIME kTime{17, 5, 30, 12};
const BACNET_CHARACTER_STRING kText = text(127);
const BACNET_BIT_STRING kBits = bits(120);

BACNET_OCTET_STRING octets(std::size_t n)
{
    BACNET_OCTET_STRING o{};
    const Bytes data(n, 0x42);
    (void)octetstring_init(&o, data.data(), static_cast<std::uint32_t>(n));   // test data fits
    return o;
}
const BACNET_OCTET_STRING kOctets = octets(300);

BACNET_TIMESTAMP stamp()
{
    BACNET_TIMESTAMP t{};
    t.tag = TIME_STAMP_DATETIME;
    t.value.dateTime = {kDate, kTime};
    return t;
}
const BACNET_TIMESTAMP kStamp = stamp();

BACNET_APPLICATION_DATA_VALUE string_value()
{
    BACNET_APPLICATION_DATA_VALUE v{};
    v.tag = BACNET_APPLICATION_TAG_CHARACTER_STRING;
    v.type.Character_String = kText;
    return v;
}
const BACNET_APPLICATION_DATA_VALUE kValue = string_value();

// A reference with both an array index and a device id.
const BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE kRef{{OBJECT_ANALOG_INPUT, 7}, PROP_PRESENT_VALUE, 3, {OBJECT_DEVICE, 99}};

// One case per encoder family: the bounded call and the raw encoder it must match.
struct Family {
    const char* name;
    Encode bounded;
    RawEncode raw;
};

// Each family pairs a bounded encoder with the raw pointer encoder on the same arguments, and the
// raw output sets the expected bytes and length. Several values reach the longer forms: context
// tag numbers 20 and 30, strings of 127 and 300 bytes, and 120 bits.
const Family kFamilies[] = {
    {"application unsigned", [](bac_writer& w) { return encode_application_unsigned(w, 0x12345678); },
     [](std::uint8_t* p) { return encode_application_unsigned(p, 0x12345678); }},
    {"application signed", [](bac_writer& w) { return encode_application_signed(w, -70000); },
     [](std::uint8_t* p) { return encode_application_signed(p, -70000); }},
    {"application real", [](bac_writer& w) { return encode_application_real(w, 21.5f); },
     [](std::uint8_t* p) { return encode_application_real(p, 21.5f); }},
    {"application double", [](bac_writer& w) { return encode_application_double(w, -1.25); },
     [](std::uint8_t* p) { return encode_application_double(p, -1.25); }},
    {"application enumerated", [](bac_writer& w) { return encode_application_enumerated(w, 300); },
     [](std::uint8_t* p) { return encode_application_enumerated(p, 300); }},
    {"application object id", [](bac_writer& w) { return encode_application_object_id(w, OBJECT_DEVICE, 1234); },
     [](std::uint8_t* p) { return encode_application_object_id(p, OBJECT_DEVICE, 1234); }},
    {"context unsigned, extended tag",
     [](bac_writer& w) { return encode_context_unsigned(w, 20, 70000); },
     [](std::uint8_t* p) { return encode_context_unsigned(p, 20, 70000); }},
    {"context boolean", [](bac_writer& w) { return encode_context_boolean(w, 2, true); },
     [](std::uint8_t* p) { return encode_context_boolean(p, 2, true); }},
    {"opening tag, extended", [](bac_writer& w) { return encode_opening_tag(w, 30); },
     [](std::uint8_t* p) { return encode_opening_tag(p, 30); }},
    {"character string of 127 bytes", [](bac_writer& w) { return encode_application_character_string(w, &kText); },
     [](std::uint8_t* p) { return encode_application_character_string(p, &kText); }},
    {"context character string", [](bac_writer& w) { return encode_context_character_string(w, 4, &kText); },
     [](std::uint8_t* p) { return encode_context_character_string(p, 4, &kText); }},
    {"octet string of 300 bytes", [](bac_writer& w) { return encode_application_octet_string(w, &kOctets); },
     [](std::uint8_t* p) { return encode_application_octet_string(p, &kOctets); }},
    {"bit string of 120 bits", [](bac_writer& w) { return encode_application_bitstring(w, &kBits); },
     [](std::uint8_t* p) { return encode_application_bitstring(p, &kBits); }},
    {"context bit string", [](bac_writer& w) { return encode_context_bitstring(w, 1, &kBits); },
     [](std::uint8_t* p) { return encode_context_bitstring(p, 1, &kBits); }},
    {"application date", [](bac_writer& w) { return encode_application_date(w, &kDate); },
     [](std::uint8_t* p) { return encode_application_date(p, &kDate); }},
    {"context time", [](bac_writer& w) { return encode_context_time(w, 0, &kTime); },
     [](std::uint8_t* p) { return encode_context_time(p, 0, &kTime); }},
    {"date-time time stamp", [](bac_writer& w) { return bacapp_encode_context_timestamp(w, 3, &kStamp); },
     [](std::uint8_t* p) { return bacapp_encode_context_timestamp(p, 3, &kStamp); }},
    {"application data value", [](bac_writer& w) { return bacapp_encode_application_data(w, &kValue); },
     [](std::uint8_t* p) { return bacapp_encode_application_data(p, &kValue); }},
    {"device object property reference",
     [](bac_writer& w) { return bacapp_encode_context_device_obj_property_ref(w, 1, &kRef); },
     [](std::uint8_t* p) { return bacapp_encode_context_device_obj_property_ref(p, 1, &kRef); }},
};

// Runs the raw encoder into a MAX_APDU buffer and trims to the returned length. This needs every
// raw encoding to fit MAX_APDU and to return a non-negative length.
Bytes raw_bytes(const RawEncode& raw)
{
    Bytes out(MAX_APDU);
    out.resize(static_cast<std::size_t>(raw(out.data())));
    return out;
}

// Exactly `size` heap bytes, so that ASan reports any write past them.
struct Exact {
    // Allocates at least one byte so the array is never empty, but only size bytes are filled and
    // reported. A zero-size Exact still offers the writer no room.
    explicit Exact(std::size_t size) : size(size), data(std::make_unique<std::uint8_t[]>(size ? size : 1))
    {
        std::memset(data.get(), kFill, size);
    }
    // Copies the first n bytes. Callers keep n within size.
    Bytes bytes(std::size_t n) const { return Bytes(data.get(), data.get() + n); }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// For each family, a buffer of exactly the raw length must receive the same bytes and length
// without overflow. A buffer one byte shorter must get 0, set overflow, keep length 0 and leave
// every byte at kFill.
TEST(BacWriter, EveryFamilyWritesWholeWhenItFitsAndNothingWhenOneByteShort)
{
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const Bytes want = raw_bytes(f.raw);
        ASSERT_FALSE(want.empty());

        Exact fits(want.size());
        bac_writer w(fits.data.get(), fits.size);
        EXPECT_EQ(f.bounded(w), static_cast<int>(want.size()));
        EXPECT_FALSE(w.overflow());
        EXPECT_EQ(fits.bytes(want.size()), want);

        // The ASSERT above rules out an empty encoding, so want.size() - 1 cannot wrap around.
        Exact short_by_one(want.size() - 1);
        bac_writer s(short_by_one.data.get(), short_by_one.size);
        EXPECT_EQ(f.bounded(s), 0);
        EXPECT_TRUE(s.overflow());
        EXPECT_EQ(s.length(), 0u);
        EXPECT_EQ(short_by_one.bytes(short_by_one.size), Bytes(short_by_one.size, kFill)) << "partly written";
    }
}

// A property value of each family, encoded after `before` bytes of a reply
// that has room for all but its last byte, gives the segmentation abort.
TEST(BacWriter, EveryFamilyTooLongForTheReplyEndsAsTheSegmentationAbort)
{
    // Nine filler bytes take the place of the reply written before the value. The reply then lacks
    // exactly one byte for the value.
    constexpr std::size_t before = 9;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const std::size_t len = raw_bytes(f.raw).size();
        Exact reply(before + len - 1);
        bac_writer w(reply.data.get(), reply.size);
        // The filler fits because the reply holds before + len - 1 bytes and every encoding here
        // is at least one byte.
        ASSERT_TRUE(w.bytes(Bytes(before, 0).data(), before));
        BACNET_READ_PROPERTY_DATA rp{};
        // A negative encoder result is passed as BACNET_STATUS_ERROR and anything else as 0.
        // Either way, the result function must see the overflow and report the segmentation abort.
        // The length stays at before because the cut value wrote nothing.
        const int status = bacnet_read_result(&rp, w, before, f.bounded(w) < 0 ? BACNET_STATUS_ERROR : 0);
        EXPECT_EQ(status, BACNET_STATUS_ABORT);
        EXPECT_EQ(rp.error_code, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED);
        EXPECT_EQ(w.length(), before);
    }
}

// Worked numbers: a 6-byte buffer takes the first real's 5 bytes, and the second real needs 5 more
// and fails. After that, a 1-byte null, a 1-byte copy and an advance of 0 are all refused even
// though one byte is free, so the length stays 5.
TEST(BacWriter, OverflowIsStickySoNoLaterPieceLandsAfterAGap)
{
    std::uint8_t buf[6];
    bac_writer w(buf, sizeof buf);
    EXPECT_EQ(encode_application_real(w, 1.0f), 5);
    EXPECT_EQ(encode_application_real(w, 2.0f), 0);
    // One byte is still free, but the reply already lost a piece.
    EXPECT_EQ(encode_application_null(w), 0);
    EXPECT_FALSE(w.bytes(buf, 1));
    EXPECT_FALSE(w.advance(0));
    EXPECT_EQ(w.length(), 5u);
}

TEST(BacWriter, NullBufferTakesNothing)
{
    // A null buffer with a nonzero size counts as no room: the first encode returns 0 and sets
    // overflow.
    bac_writer w(nullptr, 100);
    EXPECT_EQ(encode_application_unsigned(w, 1), 0);
    EXPECT_TRUE(w.overflow());
}

// --- Arrays -------------------------------------------------------------------------------------

struct ArrayCase {
    const char* name;
    std::uint32_t index;
    std::size_t room;
    // The expected return: the byte count on success, else BACNET_STATUS_ERROR or
    // BACNET_STATUS_ABORT.
    int status;
    Bytes bytes;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
};

TEST(BacnetArrayEncode, IndexesCountsErrorsAndOverflow)
{
    // Three elements of 3 bytes (enumerated 256, 257, 258); element 2 cannot be named when asked to fail.
    const Bytes all = {0x92, 1, 0, 0x92, 1, 1, 0x92, 1, 2};
    // Three 3-byte elements with capacity 5. Index 0 yields the capacity as a 2-byte value, and
    // BACNET_ARRAY_ALL yields all 9 bytes. Index 4 is past the count of 3 even though it is within
    // the capacity. For the aborts, the room is one byte short each time: 8 for 9, 2 for 3 and 1
    // for 2.
    const ArrayCase cases[] = {
        {"index 0 is the capacity", 0, 16, 2, {0x21, 5}, ERROR_CLASS_DEVICE, ERROR_CODE_OTHER},
        {"all elements", BACNET_ARRAY_ALL, 16, 9, all, ERROR_CLASS_DEVICE, ERROR_CODE_OTHER},
        {"one element", 2, 16, 3, {0x92, 1, 1}, ERROR_CLASS_DEVICE, ERROR_CODE_OTHER},
        {"past the end", 4, 16, BACNET_STATUS_ERROR, {}, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"all, one byte short", BACNET_ARRAY_ALL, 8, BACNET_STATUS_ABORT, {}, ERROR_CLASS_SERVICES,
         ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED},
        {"one element, no room", 1, 2, BACNET_STATUS_ABORT, {}, ERROR_CLASS_SERVICES,
         ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED},
        {"count, no room", 0, 1, BACNET_STATUS_ABORT, {}, ERROR_CLASS_SERVICES,
         ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED},
    };
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exact buf(c.room);
        bac_writer w(buf.data.get(), buf.size);
        BACNET_READ_PROPERTY_DATA rp{};
        rp.array_index = c.index;
        // Preset so each case shows whether the encoder changed the error fields; successful cases
        // expect them unchanged.
        rp.error_class = ERROR_CLASS_DEVICE;
        rp.error_code = ERROR_CODE_OTHER;
        // The callback gets a 0-based element number while rp.array_index is 1-based. Array index
        // 2 gives the middle three bytes of all, which is the element built with i = 1.
        const int status = bacnet_array_encode(&rp, w, 3, 5, [](bac_writer& out, unsigned i) {
            return encode_application_enumerated(out, 256 + i);
        });
        EXPECT_EQ(status, c.status);
        // Bytes are compared only on success; failed cases return a negative status and expect no
        // particular content.
        if (status > 0) {
            EXPECT_EQ(buf.bytes(static_cast<std::size_t>(status)), c.bytes);
        }
        EXPECT_EQ(rp.error_class, c.error_class);
        EXPECT_EQ(rp.error_code, c.error_code);
    }
}

// The whole array stops at the first element that fails or does not fit:
// later elements are not read.
TEST(BacnetArrayEncode, StopsAtAnElementThatCannotBeNamedOrDoesNotFit)
{
    struct Case {
        const char* name;
        std::size_t room;
        unsigned fail_at;   // element that cannot be named; 1000 for none
        int status;
        unsigned calls;
        BACNET_ERROR_CODE error_code;
    };
    // With count and capacity both 1000, the call counts show where encoding stopped. Failing at
    // element 1 takes 2 calls and gives operational problem. Ten bytes hold two 5-byte reals, so
    // the third call overflows and aborts.
    const Case cases[] = {
        {"element 1 cannot be named", 32, 1, BACNET_STATUS_ERROR, 2, ERROR_CODE_OPERATIONAL_PROBLEM},
        {"full after two reals", 10, 1000, BACNET_STATUS_ABORT, 3, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exact buf(c.room);
        bac_writer w(buf.data.get(), buf.size);
        BACNET_READ_PROPERTY_DATA rp{};
        rp.array_index = BACNET_ARRAY_ALL;
        unsigned calls = 0;
        const int status = bacnet_array_encode(&rp, w, 1000, 1000, [&](bac_writer& out, unsigned i) {
            ++calls;
            // Returning -1 marks an element that cannot be named. Numbers start at 0, so fail_at 1
            // is the second call.
            return i == c.fail_at ? -1 : encode_application_real(out, 0.0f);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(rp.error_code, c.error_code);
    }
}

}  // namespace
