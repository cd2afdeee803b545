/*
 * Checks the arithmetic unit on its own. Each case loads an accumulator, applies one operation or
 * conversion through the ALU entry points, then compares the result type, the first four value
 * bytes and program 0's status. The helpers build direct values from a type and raw little-endian
 * bits, so each case states exact bit patterns. Fixture tests call SetUp again for every case, so
 * each starts from a reset engine with program 0 enabled. A rejected operation is expected to
 * suspend program 0; an accepted one leaves it enabled.
 */
#include <cmath>
#include <string>

#include "unit/engine/engine_fixture.h"

namespace {

// A direct value of a type.
var V(vartypes t, std::uint64_t bits) {
    // Each position maps one vartypes value to its direct descriptor, since kDesc is indexed by t,
    // so the list must keep the enumeration's order.
    static constexpr std::uint8_t kDesc[] = {
        Imm(TC_BOOL), Imm(TC_8), Imm(TC_8), Imm(TC_16), Imm(TC_32), Imm(TC_8, true), Imm(TC_16, true),
        Imm(TC_32, true), Imm(TC_REAL), Imm(TC_DATE), Imm(TC_TIMEDAY), Imm(TC_BARRAY)};
    var v{};
    v.Descriptor = kDesc[t];
    // Spreads the low six bytes of bits into value, least significant first; anything above bit 47
    // is dropped. For example, 0x12345 gives the bytes 45 23 01 00 00 00.
    for (int i = 0; i < 6; ++i) v.value[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return v;
}
// A REAL carries the IEEE single-precision pattern of f, as FloatBits returns it.
var R(float f) { return V(tREAL, FloatBits(f)); }

std::uint32_t Bits(const var& v) {
    // Reads back only the first four value bytes, little-endian. The cast on byte 3 keeps the
    // shift by 24 in unsigned arithmetic, so a top byte of 0x80 or more cannot overflow int.
    return v.value[0] | (v.value[1] << 8) | (v.value[2] << 16) | (static_cast<std::uint32_t>(v.value[3]) << 24);
}

using AluTest = EngineTest;

// One row of the operation table. It holds the accumulator and operand before the operation, the
// opcode, whether the pair is admitted, and the expected result.
struct OpCase {
    const char* what;
    var acc;
    cmds op;
    var operand;
    bool ok;
    vartypes type;     // of the result
    std::uint32_t bits; // first four value bytes of the result
};

// Pins down how results grow in size, wrap, keep signed 32-bit patterns and convert to and from
// REAL, and which type pairs are refused.
TEST_F(AluTest, OperationsAdmitSizeAndConvert) {
    const float inf = INFINITY;
    // Worked rows: 200 + 100 = 300 no longer fits a byte, so the sum is reported as tUINT16. 5 - 7
    // stays one byte as 254, the wrap modulo 256. INT16 0xFFFD is -3, and -3 + 1 comes back as the
    // pattern 0xFFFFFFFE typed tUINT32. 0x10000 * 0x10001 = 0x100010000 keeps only its low four
    // bytes, 0x10000. In the refused rows the accumulator is expected unchanged.
    const OpCase cases[] = {
        {"u8 overflow grows to u16", V(tUINT8, 200), cmds::ADD, V(tUINT8, 100), true, tUINT16, 300},
        {"u8 underflow stays one byte", V(tUINT8, 5), cmds::SUB, V(tUINT8, 7), true, tUINT8, 254},
        {"signed add works on 32-bit patterns", V(tINT16, 0xFFFD), cmds::ADD, V(tINT16, 1), true, tUINT32, 4294967294u},
        {"u32 product keeps low four bytes", V(tUINT32, 0x10000), cmds::MUL, V(tUINT32, 0x10001), true, tUINT32, 0x10000},
        {"integer divide by zero leaves dividend", V(tUINT16, 10), cmds::DIV, V(tUINT16, 0), true, tUINT16, 10},
        {"signed division keeps the 32-bit pattern", V(tINT16, 0xFFFA), cmds::DIV, V(tINT16, 3), true, tUINT32, 0xFFFFFFFE},
        {"unsigned by negative divisor", V(tUINT32, 100), cmds::DIV, V(tINT8, 0xFB), true, tUINT32, 0xFFFFFFEC},
        {"unsigned division", V(tUINT32, 0xFFFFFFFF), cmds::DIV, V(tUINT8, 16), true, tUINT32, 0x0FFFFFFF},
        {"REAL with integer operand converts it", R(1.5f), cmds::ADD, V(tUINT8, 2), true, tREAL, FloatBits(3.5f)},
        {"REAL with signed operand", R(1.5f), cmds::MUL, V(tINT8, 0xFE), true, tREAL, FloatBits(-3.0f)},
        {"REAL division", R(7.0f), cmds::DIV, V(tUINT16, 2), true, tREAL, FloatBits(3.5f)},
        {"REAL division by zero", R(1.0f), cmds::DIV, R(0.0f), true, tREAL, FloatBits(inf)},
        {"integer with REAL operand truncates it", V(tUINT8, 10), cmds::ADD, R(2.7f), true, tUINT8, 12},
        {"BOOL ADD u8 inadmissible", V(tBOOL, 1), cmds::ADD, V(tUINT8, 1), false, tBOOL, 1},
        {"REAL ADD DATE inadmissible", R(1.0f), cmds::ADD, V(tDATE, 1), false, tREAL, FloatBits(1.0f)},
        {"DATE ADD DATE leaves it", V(tDATE, 0x170A05), cmds::ADD, V(tDATE, 1), true, tDATE, 0x170A05},
        {"BOOL AND", V(tBOOL, 1), cmds::AND, V(tBOOL, 0), true, tBOOL, 0},
        {"BOOL ANDN", V(tBOOL, 1), cmds::ANDN, V(tBOOL, 0), true, tBOOL, 1},
        {"BOOL OR u8", V(tBOOL, 0), cmds::OR, V(tUINT8, 4), true, tBOOL, 1},
        {"BOOL XOR true operand", V(tBOOL, 1), cmds::XOR, V(tUINT8, 5), true, tBOOL, 0},
        {"BOOL XORN", V(tBOOL, 1), cmds::XORN, V(tBOOL, 1), true, tBOOL, 1},
        {"u8 AND", V(tUINT8, 0x0F), cmds::AND, V(tUINT8, 0x3C), true, tUINT8, 0x0C},
        {"u8 ORN is all ones", V(tUINT8, 0x0F), cmds::ORN, V(tUINT8, 1), true, tUINT8, 0xFF},
        {"u16 XOR", V(tUINT16, 0xFF00), cmds::XOR, V(tUINT16, 0x0FF0), true, tUINT16, 0xF0F0},
        {"REAL AND on bit patterns", R(-2.0f), cmds::AND, V(tUINT32, 0x7FFFFFFF), true, tREAL, FloatBits(2.0f)},
        {"BOOL AND REAL inadmissible", V(tBOOL, 1), cmds::AND, R(1.0f), false, tBOOL, 1},
        {"GT", V(tUINT8, 3), cmds::GT, V(tUINT8, 2), true, tBOOL, 1},
        {"GE equal", V(tUINT8, 2), cmds::GE, V(tUINT8, 2), true, tBOOL, 1},
        {"EQ REAL", R(2.5f), cmds::EQ, R(2.5f), true, tBOOL, 1},
        {"NE", V(tUINT16, 2), cmds::NE, V(tUINT8, 2), true, tBOOL, 0},
        {"LE", V(tUINT8, 3), cmds::LE, V(tUINT8, 2), true, tBOOL, 0},
        {"LT signed by signed value", V(tINT8, 0xFF), cmds::LT, V(tUINT8, 0), true, tBOOL, 1},
        {"GT signed 32-bit", V(tINT32, 0xFFFFFFFF), cmds::GT, V(tINT32, 0x80000000), true, tBOOL, 1},
        {"compare BOOL with REAL", V(tBOOL, 1), cmds::EQ, R(1.0f), true, tBOOL, 1},
        {"SQRT ignores accumulator", V(tDATE, 99), cmds::SQRT, V(tUINT8, 16), true, tREAL, FloatBits(4.0f)},
        {"EXP2 is two to the x", V(tBOOL, 0), cmds::EXP2, V(tUINT8, 3), true, tREAL, FloatBits(8.0f)},
        {"POW is operand to the accumulator", R(2.0f), cmds::POW, R(3.0f), true, tREAL, FloatBits(9.0f)},
        {"POW integer accumulator by value", V(tUINT8, 3), cmds::POW, V(tUINT8, 2), true, tREAL, FloatBits(8.0f)},
        {"FABS of signed operand", V(tBOOL, 0), cmds::FABS, V(tINT16, 0xFFF6), true, tREAL, FloatBits(10.0f)},
        {"LOG base ten", V(tBOOL, 0), cmds::LOG, V(tUINT16, 100), true, tREAL, FloatBits(2.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Called by hand because all cases share one test body. It resets the engine and
        // re-enables program 0, which the previous refused case may have suspended.
        SetUp();
        Alu_SetAccumultor(c.acc);
        EXPECT_EQ(Alu_MathOperation(static_cast<std::uint8_t>(c.op), c.operand, false), c.ok);
        // A refused type pair also suspends program 0; returning false is not all it does.
        EXPECT_EQ(Prog_GetActualStatus(0), c.ok ? P_ENABLE : P_SUSPEND);
        const var r = Alu_GetAccumultor();
        EXPECT_EQ(GetVarType(r), c.type);
        EXPECT_EQ(Bits(r), c.bits);
    }
}

// SQRT of a negative value, a DATE or a byte array is still admitted but yields a REAL NaN. The
// accumulator's prior type plays no part.
TEST_F(AluTest, MathOfNegativeOrNonNumericIsNaN) {
    const var cases[] = {V(tINT16, 0xFFFC) /* sqrt(-4) */, V(tDATE, 4), V(tBARRAY, 4)};
    for (const auto& x : cases) {
        Alu_SetAccumultor(V(tUINT8, 1));
        ASSERT_TRUE(Alu_MathOperation(static_cast<std::uint8_t>(cmds::SQRT), x, false));
        const var r = Alu_GetAccumultor();
        EXPECT_EQ(GetVarType(r), tREAL);
        float f;
        // Reads the REAL back from its first four value bytes, the same layout FloatBits produces.
        std::memcpy(&f, r.value, 4);
        EXPECT_TRUE(std::isnan(f));
    }
}

// Int32GetSize picks the smallest size of 1, 2 or 4 bytes that holds the value and rewrites the
// descriptor to match. One byte spans -128 to 255 and two bytes span -32768 to 65535, so -129 and
// 256 need two bytes, and -32769 and 65536 need four.
TEST(AluSize, Int32GetSizeBoundaries) {
    const std::pair<std::int64_t, std::uint8_t> cases[] = {
        {-129, 2}, {-128, 1}, {255, 1}, {256, 2}, {-32768, 2}, {-32769, 4}, {65535, 2}, {65536, 4}};
    for (auto [value, size] : cases) {
        var v{};
        v.Descriptor = 0xF4;  // indirect REAL with area bits: area bits kept, signed cleared
        EXPECT_EQ(Int32GetSize(value, v), size) << value;
        // Size 4 appears in the descriptor as 3; sizes 1 and 2 appear as themselves.
        EXPECT_EQ(v.Descriptor, 0xE0 | (size == 4 ? 3 : size)) << value;
    }
}

// dest is a raw descriptor. bits is only checked when ok is true.
struct StoreCase {
    const char* what;
    var source;
    std::uint8_t dest;
    bool ok;
    std::uint32_t bits;
};

// Worked rows: REAL 2.5 truncates to 2, and -2.5 to -2 (0xFFFE). UINT16 300 keeps its low byte,
// 300 - 256 = 44. REAL -1 gives 0xFF in a UINT8, and 1e20 gives 0xFFFFFFFF in an INT32. DATE and
// byte-array sources, and a TIMEDAY destination, are refused.
TEST_F(AluTest, StoreConversionsKeepLowBytes) {
    const StoreCase cases[] = {
        {"REAL to INT16 truncates", R(2.5f), Imm(TC_16, true), true, 2},
        {"negative REAL to INT16", R(-2.5f), Imm(TC_16, true), true, 0xFFFE},
        {"REAL to BOOL", R(2.5f), Imm(TC_BOOL), true, 1},
        {"REAL zero to BOOL", R(0.0f), Imm(TC_BOOL), true, 0},
        {"INT32 -1 to REAL", V(tINT32, 0xFFFFFFFF), Imm(TC_REAL), true, FloatBits(-1.0f)},
        {"UINT32 max to REAL", V(tUINT32, 0xFFFFFFFF), Imm(TC_REAL), true, FloatBits(4294967295.0f)},
        {"UINT16 300 to UINT8", V(tUINT16, 300), Imm(TC_8), true, 44},
        {"UINT32 pattern to INT16", V(tUINT32, 4294967294u), Imm(TC_16, true), true, 0xFFFE},
        {"INT8 -1 to UINT32", V(tINT8, 0xFF), Imm(TC_32), true, 0xFFFFFFFF},
        {"BOOL non-zero byte to UINT8", V(tBOOL, 5), Imm(TC_8), true, 1},
        {"REAL -1 to UINT8", R(-1.0f), Imm(TC_8), true, 0xFF},
        {"huge REAL saturates", R(1e20f), Imm(TC_32, true), true, 0xFFFFFFFF},
        {"DATE source", V(tDATE, 1), Imm(TC_32), false, 0},
        {"byte array source", V(tBARRAY, 1), Imm(TC_32), false, 0},
        {"TIMEDAY destination", V(tUINT8, 1), Imm(TC_TIMEDAY), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        var out{};
        EXPECT_EQ(Alu_Convert(c.source, c.dest, out), c.ok);
        if (c.ok) {
            // On success the output carries exactly the requested descriptor, whatever the source
            // type was.
            EXPECT_EQ(out.Descriptor, c.dest);
            EXPECT_EQ(Bits(out), c.bits);
        } else {
            EXPECT_EQ(Prog_GetActualStatus(0), P_SUSPEND);
        }
    }
}

// A negative result of an operation on signed operands, stored into a signed
// variable wider than the result's own size, must stay negative.
TEST_F(AluTest, SignedResultStoredWiderKeepsItsSign) {
    struct Case {
        const char* what;
        var acc;
        cmds op;
        var operand;
        std::uint8_t dest;
        std::uint32_t bits;
    };
    // Worked rows: -6 / 3 = -2 is stored as 0xFFFE. -7 / 2 truncates toward zero to -3 (0xFFFD),
    // not -4. Unsigned 5 - 7 wraps to 254 within one byte, so widening it to an unsigned 16-bit
    // value keeps 254 and not 0xFFFE.
    const Case cases[] = {
        {"s16 -6 DIV 3 to s16", V(tINT16, 0xFFFA), cmds::DIV, V(tINT16, 3), Imm(TC_16, true), 0xFFFE},
        {"s32 -600 DIV 3 to s32", V(tINT32, 0xFFFFFDA8), cmds::DIV, V(tINT32, 3), Imm(TC_32, true), 0xFFFFFF38},
        {"s16 -7 DIV 2 truncates toward zero", V(tINT16, 0xFFF9), cmds::DIV, V(tINT16, 2), Imm(TC_16, true), 0xFFFD},
        {"u32 100 DIV s8 -5 to s32", V(tUINT32, 100), cmds::DIV, V(tINT8, 0xFB), Imm(TC_32, true), 0xFFFFFFEC},
        {"s16 -6 DIV -3 stays positive", V(tINT16, 0xFFFA), cmds::DIV, V(tINT16, 0xFFFD), Imm(TC_16, true), 2},
        {"s8 -6 DIV 3 to s8", V(tINT8, 0xFA), cmds::DIV, V(tINT8, 3), Imm(TC_8, true), 0xFE},
        {"s16 5 SUB 7 to s16", V(tINT16, 5), cmds::SUB, V(tINT16, 7), Imm(TC_16, true), 0xFFFE},
        {"s32 2 MUL -3 to s32", V(tINT32, 2), cmds::MUL, V(tINT32, 0xFFFFFFFD), Imm(TC_32, true), 0xFFFFFFFA},
        {"s16 5 ORN 1 to s16", V(tINT16, 5), cmds::ORN, V(tINT16, 1), Imm(TC_16, true), 0xFFFF},
        {"u8 5 SUB 7 wraps in its byte", V(tUINT8, 5), cmds::SUB, V(tUINT8, 7), Imm(TC_16), 254},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Alu_SetAccumultor(c.acc);
        ASSERT_TRUE(Alu_MathOperation(static_cast<std::uint8_t>(c.op), c.operand, false));
        var out{};
        // The accumulator is converted with the type the arithmetic unit reported, so the sign
        // must survive the change of size.
        ASSERT_TRUE(Alu_Convert(Alu_GetAccumultor(), c.dest, out));
        EXPECT_EQ(Bits(out), c.bits);
    }
}

TEST(AluFloat, Float2Int32TruncatesAndHoldsRange) {
    struct Case {
        float f;
        std::int32_t i, frac;
    };
    const Case cases[] = {{2.25f, 2, 250}, {-1.5f, -1, 0}, {0.0f, 0, 0}, {3e9f, 2147483647, 999}, {-3e9f, INT32_MIN, 0},
                          {NAN, 0, 0}};
    for (const auto& c : cases) {
        // Seeded with -7 so that an output the function leaves unwritten cannot match by chance.
        std::int32_t i = -7, frac = -7;
        Float2Int32(c.f, &i, &frac);
        EXPECT_EQ(i, c.i) << c.f;
        EXPECT_EQ(frac, c.frac) << c.f;
    }
}

TEST_F(AluTest, PutcFormats) {
    // The embedded zero ends "Hi". sizeof also counts the final terminator, so seven bytes land at
    // data addresses 100 to 106.
    const char text[] = "Hi\0xyz";
    for (std::size_t i = 0; i < sizeof text; ++i) IO_WriteMemByte(100 + i, static_cast<std::uint8_t>(text[i]));
    // The last two bytes of data memory: a byte array starting there runs out after two
    // characters.
    IO_WriteMemByte(MAX_MEMSPACE - 2, 'A');
    IO_WriteMemByte(MAX_MEMSPACE - 1, 'B');
    // Byte-array values keep the data address in bytes 0 to 3 and the length in bytes 4 and 5. Per
    // these rows, printing stops at the length, a zero byte or the end of data memory, whichever
    // comes first. REAL values print with three decimals.
    const std::pair<var, std::string> cases[] = {
        {V(tBOOL, 1), "TRUE"},
        {V(tBOOL, 0), "FALSE"},
        {V(tUINT8, 200), "200"},
        {V(tUINT16, 65535), "65535"},
        {V(tUINT32, 3000000000u), "3000000000"},
        {V(tINT8, 0xFB), "-5"},
        {V(tINT16, 0xFED4), "-300"},
        {V(tINT32, static_cast<std::uint32_t>(-70000)), "-70000"},
        {R(2.25f), "2.250"},
        {R(-1.5f), "-1.500"},
        {R(-0.5f), "-0.500"},
        {V(tDATE, 0x00170A05), "23-0-5"},
        {V(tTIMEDAY, 0x00170A05), "23 - 0 - 5"},
        {V(tBARRAY, 100 | (std::uint64_t{6} << 32)), "Hi"},                 // stops at the terminator
        {V(tBARRAY, (MAX_MEMSPACE - 2) | (std::uint64_t{10} << 32)), "AB"}, // never past working RAM
        {V(tBARRAY, 0xFFFFFFF0 | (std::uint64_t{65535} << 32)), ""},       // outside data memory
    };
    for (const auto& [v, expected] : cases) {
        testing::internal::CaptureStdout();
        PutCVariable(v);
        // Flushed before the capture is read, so buffered output is included.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

}  // namespace
