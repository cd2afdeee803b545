// Tickets: the single-access formats, typed reads and writes, and the
// ticket-access register service.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "binding/ticket_itfc.h"
#include "engine/engine.h"
#include "engine/memory.h"

namespace {

// Exercises tickets: 32-bit addresses that carry a variable kind in their top three bits over an
// engine RAM address. There are three entry points: the handle-based single access with a
// requested format, the typed ticket_ReadTo and ticket_WriteFrom helpers, and ticket_do_action,
// which takes address, value, operation and format by pointer and returns its result through the
// operation word. Kinds 1 to 5 are bool, uint8, uint16, uint32 and REAL, and 6 and 7 are invalid.
// Every test resets the engine and keeps its variable at RAM 4000.
constexpr std::uint32_t kVar = 4000;   // engine RAM address behind every test ticket

// The kind fills bits 29 to 31 and the address the low 29 bits, so the address has to stay below
// 0x20000000. For example, ticket(5) is 0xA0000FA0.
constexpr std::uint32_t ticket(std::uint32_t kind, std::uint32_t address = kVar)
{
    return (kind << 29) | address;
}

constexpr std::uint32_t kBool = 1, kUint8 = 2, kUint16 = 3, kUint32 = 4, kReal = 5;

class Tickets : public testing::Test {
protected:
    void SetUp() override { Engine_Reset(); }

    // Raw IEEE bits are moved with bit_cast so no numeric conversion touches the stored word.
    static void set_real(float f) { IO_WriteMem4Bytes(kVar, std::bit_cast<std::uint32_t>(f)); }
    static float get_real() { return std::bit_cast<float>(IO_ReadMem4Bytes(kVar)); }
};

TEST_F(Tickets, ReadFormatsConvertFromTheVariableKind)
{
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::uint32_t stored;   // the variable's raw 4 bytes
        std::uint8_t format;
        std::uint32_t expect;   // the whole destination word after the read
    };
    // Every read lands in a word preset to this fill, so the expected value shows how many bytes a
    // format stores. Bool and uint8 store one byte, int16 and uint16 two, and real and the 32-bit
    // formats four. Native stores the variable's own width, and nothing for a REAL.
    constexpr std::uint32_t kFill = 0xA5A5A5A5u;   // bytes not stored keep the fill
    auto r = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    // A REAL read as bool gives 1 for 2.0, 0 for 1.0 and 0xFF for anything else. For 300.9 as
    // uint8, 300 minus 256 is 44, that is 0x2C. For 70000.5 as int16, 70000 minus 65536 is 4464,
    // that is 0x1170. A negative value read as uint32, and NaN read as int32, both give 0.
    const Case cases[] = {
        {"real 2.0 as bool", kReal, r(2.0f), TKAPI_FMT_BOOL, 0xA5A5A501u},
        {"real 1.0 as bool", kReal, r(1.0f), TKAPI_FMT_BOOL, 0xA5A5A500u},
        {"real 1.5 as bool", kReal, r(1.5f), TKAPI_FMT_BOOL, 0xA5A5A5FFu},
        {"real -3.7 as uint32", kReal, r(-3.7f), TKAPI_FMT_UINT32, 0},
        {"real NaN as int32", kReal, r(NAN), TKAPI_FMT_INT32, 0},
        {"real 300.9 as uint8", kReal, r(300.9f), TKAPI_FMT_UINT8, 0xA5A5A52Cu},
        {"real 70000.5 as int16", kReal, r(70000.5f), TKAPI_FMT_INT16, 0xA5A51170u},
        {"real as real", kReal, r(-8.25f), TKAPI_FMT_REAL, r(-8.25f)},
        {"real native stores nothing", kReal, r(3.0f), TKAPI_FMT_NATIVE, kFill},
        {"uint16 native", kUint16, 0x1234, TKAPI_FMT_NATIVE, 0xA5A51234u},
        {"uint16 as uint8", kUint16, 0x1234, TKAPI_FMT_UINT8, 0xA5A5A534u},
        {"uint32 as uint16", kUint32, 0x12345678u, TKAPI_FMT_UINT16, 0xA5A55678u},
        {"uint32 as real is the number", kUint32, 305419896u, TKAPI_FMT_REAL, r(305419896.0f)},
        {"uint8 as real", kUint8, 200, TKAPI_FMT_REAL, r(200.0f)},
        {"bool as real", kBool, 1, TKAPI_FMT_REAL, r(1.0f)},
        {"string format stores nothing", kUint32, 7, TKAPI_FMT_STRING, kFill},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IO_WriteMem4Bytes(kVar, c.stored);
        std::uint32_t dest = kFill;
        std::uint8_t flags = 0;
        // The fields are the ticket, destination, flags, format, mode and a trailing 0. Each case
        // opens its own handle and closes it after the single access.
        ST_TKAPI_REQ_t req{ticket(c.kind), &dest, &flags, c.format, TKAPI_MODE_READ, 0};
        ST_TKAPI_HANDLE_t h{};
        ASSERT_EQ(TKAPI_InterfaceOpen(&h), TKAPI_RESULT_OK);
        EXPECT_EQ(TKAPI_InterfaceSingleAccess(&h, &req), TKAPI_RESULT_OK);
        TKAPI_InterfaceClose(&h);
        EXPECT_EQ(dest, c.expect) << std::hex << dest;
        EXPECT_EQ(flags, 0);
    }
}

TEST_F(Tickets, InvalidKindsAndProgramVariablesFail)
{
    float f = 0;
    EN_TKAPI_RESULT_t result = TKAPI_RESULT_OK;
    // Kind 0 is in the list but skipped, since ticket(0) is just the bare RAM address, which is
    // tested on its own after the loop.
    for (std::uint32_t kind : {0u, 6u, 7u}) {
        const std::uint32_t t = ticket(kind);
        if (kind == 0) continue;   // kind 0 is a program variable, checked below
        EXPECT_FALSE(ticket_ReadToFloat(&f, &t, nullptr, &result));
        EXPECT_EQ(result, TKAPI_RESULT_INVALID);
        EXPECT_FALSE(ticket_WriteFromFloat(1.0f, &t, false, false, false, &result));
        EXPECT_EQ(result, TKAPI_RESULT_INVALID);
        // ticket_do_action reports through op, so op starts at 0 and must come back as
        // TKAPI_RESULT_INVALID.
        std::uint32_t address = t, value = 0, op = 0, format = TKAPI_FMT_REAL;
        EXPECT_FALSE(ticket_do_action(&address, &value, &op, &format));
        EXPECT_EQ(op, TKAPI_RESULT_INVALID);
    }
    const std::uint32_t variable = kVar;
    // A plain RAM address is no ticket, so the typed read refuses it too.
    EXPECT_FALSE(ticket_ReadToFloat(&f, &variable, nullptr, &result));
    EXPECT_EQ(result, TKAPI_RESULT_INVALID);

    // Any address below 0x20000000 counts as a program or retained variable.
    EXPECT_TRUE(ticket_isQILVariable(0x1FFFFFFF));
    EXPECT_FALSE(ticket_isQILVariable(0x20000000));
    EXPECT_FALSE(ticket_isAddressATicketMarkedAsReadOnly(0x10000000)) << "retained variable, not a ticket";
    // 0x30000000 is kind 1 with bit 28 also set, which marks it read-only. ticket(kBool) lacks bit
    // 28, and 0x10000000 has bit 28 but kind 0.
    EXPECT_TRUE(ticket_isAddressATicketMarkedAsReadOnly(0x30000000 | kVar));
    EXPECT_FALSE(ticket_isAddressATicketMarkedAsReadOnly(ticket(kBool)));
}

TEST_F(Tickets, TypedReadsAndWrites)
{
    EN_TKAPI_RESULT_t result = TKAPI_RESULT_INVALID;
    std::uint8_t flags = 0xFF;

    const std::uint32_t real = ticket(kReal);
    ASSERT_TRUE(ticket_WriteFromFloat(12.5f, &real, true, false, false, &result));
    EXPECT_EQ(result, TKAPI_RESULT_OK);
    float f = 0;
    ASSERT_TRUE(ticket_ReadToFloat(&f, &real, &flags, &result));
    EXPECT_EQ(f, 12.5f);
    EXPECT_EQ(flags, 0);
    std::int16_t i16 = 0;
    ASSERT_TRUE(ticket_ReadToInt16(&i16, &real, &flags, &result));
    // 12.5 read as int16 gives 12, because the fraction is dropped.
    EXPECT_EQ(i16, 12);

    // A 1-byte source into a 4-byte variable: zero-extended, nothing read past the source.
    const std::uint32_t u32 = ticket(kUint32);
    // All ones first, so any upper byte the write left alone would show in the result.
    IO_WriteMem4Bytes(kVar, 0xFFFFFFFFu);
    ASSERT_TRUE(ticket_WriteFromUint8(0x42, &u32, false, true, false, &result));
    EXPECT_EQ(IO_ReadMem4Bytes(kVar), 0x42u);

    // A REAL read as bool gives 255 for a value that is neither 1.0 nor 2.0: true, not a broken bool.
    set_real(1.5f);
    bool b = false;
    ASSERT_TRUE(ticket_ReadToBool(&b, &real, &flags, &result));
    EXPECT_TRUE(b);

    // Null flag: the value is written, the access reports bad quality.
    ASSERT_FALSE(ticket_WriteFromFloat(3.0f, &real, false, false, true, &result));
    EXPECT_EQ(result, TKAPI_RESULT_BACNET_FLAGS_INV_SFAIL);
    EXPECT_EQ(get_real(), 3.0f);

    // The caller's flags: bit 0 set beforehand turns success into 150; bit 1 follows the null flag.
    std::uint8_t own = 0x03;
    // own goes from 0x03 to 0x01: bit 1 follows the false null flag, while bit 0 stays set and the
    // call returns false.
    EXPECT_FALSE(ticket_WriteFromFloatWithUnderlyingFlags(4.0f, &real, false, false, false, &own, &result));
    EXPECT_EQ(own, 0x01);
    EXPECT_EQ(result, TKAPI_RESULT_BACNET_FLAGS_INV_SFAIL);
    own = 0;
    // With own clear on entry, the same write succeeds and own stays 0.
    EXPECT_TRUE(ticket_WriteFromFloatWithUnderlyingFlags(5.0f, &real, false, false, false, &own, &result));
    EXPECT_EQ(own, 0);

    // Strings do not pass through tickets: success, variable untouched.
    const char text[] = "xy";
    ASSERT_TRUE(ticket_WriteFromString(text, 2, &real, false, false, false, &result));
    EXPECT_EQ(get_real(), 5.0f);
}

TEST_F(Tickets, RegisterServiceOnTickets)
{
    struct Case {
        const char* name;
        std::uint32_t address;
        std::uint32_t value;
        bool ok;
        std::uint32_t result;
    };
    // Both null-float patterns written to an ordinary REAL ticket are stored but reported as 150.
    // The same pattern sent to 0x20FF0010 succeeds with 0.
    const Case cases[] = {
        {"null float A to an ordinary ticket", ticket(kReal), 0x7F810000u, false, 150},
        {"null float B to an ordinary ticket", ticket(kReal), 0xFFFFFFFFu, false, 150},
        {"null float to the reserved range", 0x20FF0010u, 0x7F810000u, true, 0},
        {"ordinary float", ticket(kReal), std::bit_cast<std::uint32_t>(6.5f), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is zeroed first so the stored-value check below shows that the write
        // happened.
        IO_WriteMem4Bytes(kVar, 0);
        std::uint32_t address = c.address, value = c.value, op = TKAPI_MODE_WRITE, format = TKAPI_FMT_REAL;
        EXPECT_EQ(ticket_do_action(&address, &value, &op, &format), c.ok);
        EXPECT_EQ(op, c.result);
        // The call leaves address and format as given, and only op changes.
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(format, TKAPI_FMT_REAL);
        if (c.address == ticket(kReal)) {
            EXPECT_EQ(IO_ReadMem4Bytes(kVar), c.value) << "the write is performed";
        }
    }

    // Read back through the service.
    set_real(-1.25f);
    // In read mode the value word receives the variable's raw float bits.
    std::uint32_t address = ticket(kReal), value = 0, op = TKAPI_MODE_READ, format = TKAPI_FMT_REAL;
    ASSERT_TRUE(ticket_do_action(&address, &value, &op, &format));
    EXPECT_EQ(value, std::bit_cast<std::uint32_t>(-1.25f));
}

TEST_F(Tickets, RegisterServiceOnProgramVariables)
{
    IO_WriteMem4Bytes(kVar, 0xDDCCBBAAu);
    // After this native-format read, value comes back as 0 rather than its starting 99, and op
    // comes back as 0.
    std::uint32_t address = kVar, value = 99, op = TKAPI_MODE_READ, format = TKAPI_FMT_NATIVE;
    ASSERT_TRUE(ticket_do_action(&address, &value, &op, &format));
    EXPECT_EQ(value, 0u) << "format 0 reads nothing";
    EXPECT_EQ(op, 0u);

    // Every byte is preset to 0x11 so the untouched upper half stays recognisable next to the
    // variable's 0xBBAA.
    value = 0x11111111u;
    op = TKAPI_MODE_READ;
    format = TKAPI_FMT_UINT16;
    ASSERT_TRUE(ticket_do_action(&address, &value, &op, &format));
    EXPECT_EQ(value, 0x1111BBAAu) << "only the low two bytes are replaced";

    // Only the low byte 0xFF of the value is written, so 0xDDCCBBAA becomes 0xDDCCBBFF and the
    // 0xEE byte is ignored.
    value = 0x0000EEFFu;
    op = TKAPI_MODE_WRITE;
    format = TKAPI_FMT_UINT8;
    ASSERT_TRUE(ticket_do_action(&address, &value, &op, &format));
    EXPECT_EQ(IO_ReadMem4Bytes(kVar), 0xDDCCBBFFu);

    // A retained variable is reached the same way (address below the ticket range).
    IO_extRetainSetWriteableFlag(true);
    address = 0x10000010u;
    value = std::bit_cast<std::uint32_t>(2.5f);
    op = TKAPI_MODE_WRITE;
    format = TKAPI_FMT_REAL;
    ASSERT_TRUE(ticket_do_action(&address, &value, &op, &format));
    IO_extRetainSetWriteableFlag(false);
    EXPECT_EQ(IO_ReadMem4Bytes(0x10000010u), std::bit_cast<std::uint32_t>(2.5f));

    struct Bad {
        std::uint32_t op;
        std::uint32_t format;
    };
    // Three bad requests: an unknown mode 4, an unknown format 9, and a read in string format.
    // ticket_do_action refuses each as invalid, and ticket_rwAsInternalMemory refuses each as an
    // unmanaged case.
    for (const Bad bad : {Bad{4, TKAPI_FMT_UINT8}, Bad{TKAPI_MODE_WRITE, 9}, Bad{TKAPI_MODE_READ, TKAPI_FMT_STRING}}) {
        address = kVar;
        op = bad.op;
        format = bad.format;
        EXPECT_FALSE(ticket_do_action(&address, &value, &op, &format));
        EXPECT_EQ(op, TKAPI_RESULT_INVALID);
        // op still holds the previous call's result, so it is reloaded before the second call.
        op = bad.op;
        EXPECT_FALSE(ticket_rwAsInternalMemory(&address, &value, &op, &format));
        EXPECT_EQ(op, TKAPI_RESULT_CASE_UNMANAGED);
    }
}

}  // namespace
