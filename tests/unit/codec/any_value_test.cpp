// The any value: text form and conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "codec/any_value.h"

namespace {

// Drives decode_any_number through a table: each text lists how many characters it should consume,
// the type it should read as and the number expected, and the switch compares that number through
// the union member of that type.
TEST(AnyValue, TextFormDecodes)
{
    struct Case {
        const char* text;
        int consumed;
        e_any_type type;
        // Held as a double so one column serves every type (4000000000 fits exactly); each check
        // casts it to the member's own type.
        double value;   // compared by type
    };
    // Worked narrowing: s300 reads 300 and keeps 300 mod 256 = 44, and e65537 keeps 65537 mod
    // 65536 = 1. Reading stops at the bar, so r12.5|u3 consumes 5 and n| consumes 1.
    const Case cases[] = {
        {"r12.5", 5, treal, 12.5},
        {"r12.5|u3", 5, treal, 12.5},
        {"r-0.25", 6, treal, -0.25},
        {"b1", 2, tbool, 1},
        {"b0", 2, tbool, 0},
        {"s-5", 3, tsigned, -5},
        {"s300", 4, tsigned, 44},       // low 8 bits
        {"u4000000000", 11, tunsigned, 4000000000.0},
        {"e65537", 6, tenum, 1},         // low 16 bits
        {"u-3", 3, tunsigned, 0},        // negative to unsigned saturates
        {"r1x2", 4, treal, 12},          // other characters are skipped
        {"n", 1, tnull, 0},
        {"n|", 1, tnull, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each case, so a value left by one case cannot pass for the next case's result.
        s_any_number a{};
        ASSERT_EQ(decode_any_number(c.text, &a), c.consumed);
        ASSERT_EQ(a.type, c.type);
        switch (c.type) {
        case treal: EXPECT_FLOAT_EQ(a.value.vreal, static_cast<float>(c.value)); break;
        case tbool: EXPECT_EQ(a.value.vbool, c.value != 0); break;
        case tsigned: EXPECT_EQ(a.value.vsigned, static_cast<int>(c.value)); break;
        case tunsigned: EXPECT_EQ(a.value.vunsigned, static_cast<std::uint64_t>(c.value)); break;
        case tenum: EXPECT_EQ(a.value.venum, static_cast<unsigned>(c.value)); break;
        case tnull: break;
        }
    }
    // Each of these must consume 0: a type letter with no digits, a second decimal point, an
    // unknown or upper-case type letter, and empty text. The all-null call below also gives 0.
    for (const char* bad : {"u", "r", "r1.2.3", "x5", "", "R1"}) {
        s_any_number a{};
        EXPECT_EQ(decode_any_number(bad, &a), 0) << bad;
    }
    EXPECT_EQ(decode_any_number(nullptr, nullptr), 0);
}

// Each value is encoded into a 32-byte buffer and must return the text length without the
// terminator; the real 3.14159f comes out as r3.14. Each text must then decode as the same type.
TEST(AnyValue, TextFormEncodes)
{
    struct Case {
        s_any_number value;
        const char* text;
    };
    s_any_number r{treal, {}}, u{tunsigned, {}}, s{tsigned, {}}, e{tenum, {}}, t{tbool, {}}, f{tbool, {}};
    r.value.vreal = 3.14159f;
    u.value.vunsigned = 4000000000ull;
    s.value.vsigned = -5;
    e.value.venum = 65535;
    t.value.vbool = true;
    f.value.vbool = false;
    const Case cases[] = {{r, "r3.14"}, {u, "u4000000000"}, {s, "s-5"}, {e, "e65535"},
                          {t, "b1"},    {f, "b0"},          {{tnull, {}}, "n"}};
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(encode_any_number(buf, &c.value, sizeof buf), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
        // And back: the text reads as the same type.
        s_any_number back{};
        EXPECT_GT(decode_any_number(buf, &back), 0);
        EXPECT_EQ(back.type, c.value.type);
    }
    // Four bytes cannot hold r3.14 and its terminator, so the encoder must return 0 rather than a
    // shortened text.
    char small[4];
    EXPECT_EQ(encode_any_number(small, &r, sizeof small), 0) << "a cut number must not pass for a value";
    // An e_any_type value of 9, which the encoder refuses with 0.
    s_any_number bad{static_cast<e_any_type>(9), {}};
    char buf[8];
    EXPECT_EQ(encode_any_number(buf, &bad, sizeof buf), 0);
}

TEST(AnyValue, FloatConversions)
{
    struct Case {
        float in;
        e_any_type type;
        double expect;
    };
    // Worked cases: -3.7 and NaN both become unsigned 0; 300.9 truncates to 300; 300.7 as signed
    // truncates to 300 and keeps 44; -5.9 truncates toward zero to -5; 70000 as an enum keeps
    // 70000 - 65536 = 4464; 0.5 is true and reads back as 1.
    const Case cases[] = {
        {-3.7f, tunsigned, 0},  {300.9f, tunsigned, 300}, {NAN, tunsigned, 0}, {300.7f, tsigned, 44},
        {-5.9f, tsigned, -5},   {70000.0f, tenum, 4464},  {0.5f, tbool, 1},    {0.0f, tbool, 0},
        {2.5f, treal, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " as type " << int(c.type));
        s_any_number a{};
        ASSERT_EQ(Float2AnyValue(c.in, &a, c.type), 1);
        // The fallback is -1, which no expected value uses, so a conversion that fell back cannot
        // pass.
        EXPECT_FLOAT_EQ(AnyValue2Float(&a, -1.0f), static_cast<float>(c.expect));
    }
    s_any_number a{};
    // Conversion into type 6 is refused, and so is a null destination. Both return 0.
    EXPECT_EQ(Float2AnyValue(1.0f, &a, static_cast<e_any_type>(6)), 0);
    EXPECT_EQ(Float2AnyValue(1.0f, nullptr, treal), 0);

    // Both a null-typed value and a null pointer return the caller's fallback, here 7.
    s_any_number null_value{tnull, {}};
    EXPECT_EQ(AnyValue2Float(&null_value, 7.0f), 7.0f);
    EXPECT_EQ(AnyValue2Float(nullptr, 7.0f), 7.0f);
    s_any_number on{tbool, {}}, off{tbool, {}};
    on.value.vbool = true;
    off.value.vbool = false;
    // The on/off form maps true to 20. False, a null-typed value and a null pointer all map to
    // -100.
    EXPECT_EQ(AnyValue2Float_WithOnOffConv(&on), 20.0f);
    EXPECT_EQ(AnyValue2Float_WithOnOffConv(&off), -100.0f);
    EXPECT_EQ(AnyValue2Float_WithOnOffConv(&null_value), -100.0f);
    EXPECT_EQ(AnyValue2Float_WithOnOffConv(nullptr), -100.0f);
}

TEST(AnyValue, ApplicationValueConversions)
{
    BACNET_APPLICATION_DATA_VALUE v{};
    s_any_number a{};

    a.type = tsigned;
    a.value.vsigned = -5;
    // The conversion sets the matching application tag and clears next. Signed -5 must stay -5, so
    // the narrower field is sign-extended.
    ASSERT_EQ(Anynum2BacnetApplicationDataValue(&a, &v), 1);
    EXPECT_EQ(v.tag, BACNET_APPLICATION_TAG_SIGNED_INT);
    EXPECT_EQ(v.type.Signed_Int, -5) << "sign-extended";
    EXPECT_EQ(v.next, nullptr);

    a.type = tunsigned;
    a.value.vunsigned = (1ull << 33) + 5;
    // 2^33 + 5 keeps only its low 32 bits, which is 5.
    ASSERT_EQ(Anynum2BacnetApplicationDataValue(&a, &v), 1);
    EXPECT_EQ(v.type.Unsigned_Int, 5u) << "low 32 bits";

    a.type = static_cast<e_any_type>(6);
    // Type 6 has no application tag, so the conversion returns 0.
    EXPECT_EQ(Anynum2BacnetApplicationDataValue(&a, &v), 0);

    v.tag = BACNET_APPLICATION_TAG_SIGNED_INT;
    v.type.Signed_Int = 300;
    // Coming back, a signed 300 narrows to 44 and an enumerated 70000 to 4464, while an unsigned
    // keeps all 32 bits. A character string has no any-value type and gives 0.
    ASSERT_EQ(BacnetApplicationDataValue2Anynum(&v, &a), 1);
    EXPECT_EQ(a.type, tsigned);
    EXPECT_EQ(a.value.vsigned, 44);
    v.tag = BACNET_APPLICATION_TAG_ENUMERATED;
    v.type.Enumerated = 70000;
    ASSERT_EQ(BacnetApplicationDataValue2Anynum(&v, &a), 1);
    EXPECT_EQ(a.value.venum, 4464);
    v.tag = BACNET_APPLICATION_TAG_UNSIGNED_INT;
    v.type.Unsigned_Int = 0xFFFFFFFFu;
    ASSERT_EQ(BacnetApplicationDataValue2Anynum(&v, &a), 1);
    EXPECT_EQ(a.value.vunsigned, 0xFFFFFFFFull);
    v.tag = BACNET_APPLICATION_TAG_CHARACTER_STRING;
    EXPECT_EQ(BacnetApplicationDataValue2Anynum(&v, &a), 0);

    e_any_type t{};
    // Enumerated maps to tenum, but double has no any-value type and is refused.
    EXPECT_EQ(ApplicationTag2AnyValueType(BACNET_APPLICATION_TAG_ENUMERATED, &t), 1);
    EXPECT_EQ(t, tenum);
    EXPECT_EQ(ApplicationTag2AnyValueType(BACNET_APPLICATION_TAG_DOUBLE, &t), 0);

    s_any_number src{treal, {}}, dst{tnull, {}};
    src.value.vreal = 1.5f;
    // The copy carries both type and value. The test only requires that the call with a null
    // destination returns.
    AnyValueCopy(&dst, &src);
    EXPECT_EQ(dst.type, treal);
    EXPECT_EQ(dst.value.vreal, 1.5f);
    AnyValueCopy(nullptr, &src);
}

}  // namespace
