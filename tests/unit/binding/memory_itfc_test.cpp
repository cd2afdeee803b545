// Property memory access: direct engine memory, retained memory and tickets.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "binding/bacnet_memory_itfc.h"
#include "engine/engine.h"
#include "engine/memory.h"

namespace {

// Drives the binding memory interface, which picks its target from the top bits of a 32-bit
// address. Engine RAM lies below 0x10000000, retained memory runs from there to 0x1FFFFFFF, and
// tickets start at 0x20000000. Typed getters and writers return 1 on success and 0 on failure, and
// the tests check them byte by byte against the engine's own IO_ReadMem and IO_WriteMem calls.
// kRealTicket works out to 0xA00007D0: kind 5 over RAM address 2000.
constexpr std::uint32_t kRam = 1000;
constexpr std::uint32_t kRetain = 0x10000000u + 64;
constexpr std::uint32_t kRealTicket = (5u << 29) | 2000;   // REAL kind at RAM 2000

class MemoryItfc : public testing::Test {
protected:
    // Each test starts from a reset engine with the retained-writeable flag set, and TearDown
    // clears the flag so no later test inherits it.
    void SetUp() override
    {
        Engine_Reset();
        IO_extRetainSetWriteableFlag(true);
    }
    void TearDown() override { IO_extRetainSetWriteableFlag(false); }

    static void put_text(std::uint32_t address, const std::string& text)
    {
        // The loop runs one step past the text so a zero terminator follows it: "ab" at 1000 fills
        // 1000, 1001 and a 0 at 1002.
        for (std::size_t i = 0; i <= text.size(); ++i)
            IO_WriteMem1Byte(address + i, i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
};

TEST_F(MemoryItfc, MemoryTypeOfABindingAddress)
{
    // Every pair sits on a boundary: type 1 ends at 0x0FFFFFFF, type 2 spans 0x10000000 to
    // 0x1FFFFFFF, and type 3 starts at 0x20000000 and still holds with the top bit set.
    const std::pair<std::uint32_t, int> cases[] = {{0, 1},          {0x0FFFFFFF, 1}, {0x10000000, 2},
                                                   {0x1FFFFFFF, 2}, {0x20000000, 3}, {0x80000000, 3}};
    for (auto [address, type] : cases) EXPECT_EQ(bacnet_mem_itfc_getMemType(address), type) << std::hex << address;
}

TEST_F(MemoryItfc, TypedValuesAreLittleEndianInRamAndRetainedMemory)
{
    for (std::uint32_t base : {kRam, kRetain}) {
        SCOPED_TRACE(base);
        // Preset to 0xFF so a getter that leaves the flags alone is caught.
        std::uint8_t flags = 0xFF;
        ASSERT_EQ(bacnet_mem_itfc_writeUint32Val(base, 0x11223344u, 0), 1);
        // 0x11223344 lands as 44 33 22 11, with the lowest byte at the base address.
        EXPECT_EQ(IO_ReadMem1Byte(base), 0x44);
        EXPECT_EQ(IO_ReadMem1Byte(base + 3), 0x11);
        std::uint32_t u32 = 0;
        ASSERT_EQ(bacnet_mem_itfc_getUint32(&u32, base, &flags), 1);
        EXPECT_EQ(u32, 0x11223344u);
        EXPECT_EQ(flags, 0) << "direct reads have good quality";

        ASSERT_EQ(bacnet_mem_itfc_writeInt16Val(base + 8, -2, 0), 1);
        std::int16_t i16 = 0;
        std::uint16_t u16 = 0;
        ASSERT_EQ(bacnet_mem_itfc_getInt16(&i16, base + 8, &flags), 1);
        ASSERT_EQ(bacnet_mem_itfc_getUint16(&u16, base + 8, &flags), 1);
        EXPECT_EQ(i16, -2);
        // The same two bytes read unsigned give 0xFFFE, the two's complement of -2.
        EXPECT_EQ(u16, 0xFFFE);

        ASSERT_EQ(bacnet_mem_itfc_writeInt8Val(base + 12, -7, 0), 1);
        std::int8_t i8 = 0;
        ASSERT_EQ(bacnet_mem_itfc_getInt8(&i8, base + 12, nullptr), 1);
        EXPECT_EQ(i8, -7);

        ASSERT_EQ(bacnet_mem_itfc_writeFloatVal(base + 16, 21.25f, 0), 1);
        EXPECT_EQ(IO_ReadMem4Bytes(base + 16), std::bit_cast<std::uint32_t>(21.25f));
        float f = 0;
        ASSERT_EQ(bacnet_mem_itfc_getFloat(&f, base + 16, &flags), 1);
        EXPECT_EQ(f, 21.25f);

        ASSERT_EQ(bacnet_mem_itfc_writeBoolVal(base + 20, 7, 0), 1);
        EXPECT_EQ(IO_ReadMem1Byte(base + 20), 1) << "a bool is stored as 0 or 1";
        bool b = false;
        ASSERT_EQ(bacnet_mem_itfc_getBool(&b, base + 20, &flags), 1);
        EXPECT_TRUE(b);
    }
    // A null destination or a null source makes the call return 0.
    EXPECT_EQ(bacnet_mem_itfc_getFloat(nullptr, kRam, nullptr), 0);
    EXPECT_EQ(bacnet_mem_itfc_writeBool(kRam, nullptr, 0), 0);
}

TEST_F(MemoryItfc, StringsReadFromProgramMemory)
{
    // One byte more than the 128 passed as maximum, because a full-length read puts its terminator
    // at dest[128].
    char dest[129];
    put_text(kRam, "");
    EXPECT_EQ(bacnet_mem_itfc_getString(dest, kRam, 128), 1);
    EXPECT_STREQ(dest, "A") << "an empty name reads as A";

    put_text(kRam, "Sonda esterna");
    EXPECT_EQ(bacnet_mem_itfc_getString(dest, kRam, 128), 13);
    EXPECT_STREQ(dest, "Sonda esterna");

    put_text(kRetain, std::string(200, 'z'));
    EXPECT_EQ(bacnet_mem_itfc_getString(dest, kRetain, 128), 128);
    EXPECT_EQ(std::strlen(dest), 128u);

    EXPECT_EQ(bacnet_mem_itfc_getString(nullptr, kRam, 128), 0);
}

TEST_F(MemoryItfc, StringsWrittenToProgramMemory)
{
    // Ten '#' bytes mark whatever the writes below leave untouched.
    put_text(kRam, "##########");
    char text[] = "0123456789";
    // With maximum 4, the call copies '0' to '3' and returns the count written.
    EXPECT_EQ(bacnet_mem_itfc_setString(kRam, text, 4), 4);
    EXPECT_EQ(IO_ReadMem1Byte(kRam + 3), '3');
    EXPECT_EQ(IO_ReadMem1Byte(kRam + 4), '#') << "cut at the maximum: no terminator";

    char shorter[] = "ab";
    // Within the maximum, the terminator is written too, at kRam + 2, and the return counts only
    // the two characters.
    EXPECT_EQ(bacnet_mem_itfc_setString(kRam, shorter, 4), 2);
    EXPECT_EQ(IO_ReadMem1Byte(kRam + 2), 0);
}

TEST_F(MemoryItfc, TicketAddressesGoThroughTheTicketInterface)
{
    // Mode A writes the REAL through the ticket as raw float bits at RAM address 2000.
    ASSERT_EQ(bacnet_mem_itfc_writeFloatVal(kRealTicket, -4.5f, BACNET_MEM_WMODE_A), 1);
    EXPECT_EQ(IO_ReadMem4Bytes(2000), std::bit_cast<std::uint32_t>(-4.5f));
    float f = 0;
    std::uint8_t flags = 0xFF;
    ASSERT_EQ(bacnet_mem_itfc_getFloat(&f, kRealTicket, &flags), 1);
    EXPECT_EQ(f, -4.5f);
    EXPECT_EQ(flags, 0);

    // The null flag marks the written value as not of good quality: written, but reported as failed.
    EXPECT_EQ(bacnet_mem_itfc_writeFloatVal(kRealTicket, 1.0f, BACNET_MEM_WMODE_NULL), 0);
    EXPECT_EQ(IO_ReadMem4Bytes(2000), std::bit_cast<std::uint32_t>(1.0f));

    // Kind 6 over the same address is no valid ticket, so both the read and the write return 0.
    const std::uint32_t invalid_kind = (6u << 29) | 2000;
    EXPECT_EQ(bacnet_mem_itfc_getFloat(&f, invalid_kind, &flags), 0);
    EXPECT_EQ(bacnet_mem_itfc_writeUint8Val(invalid_kind, 1, 0), 0);

    // Tickets carry no strings: the destination is left empty, never stale.
    char dest[9];
    std::memset(dest, 'q', sizeof dest);
    EXPECT_EQ(bacnet_mem_itfc_getString(dest, kRealTicket, 8), 0);
    EXPECT_STREQ(dest, "");
    char text[] = "abcdefgh";
    EXPECT_EQ(bacnet_mem_itfc_setString(kRealTicket, text, 4), 0);
    EXPECT_STREQ(text, "abc") << "the source is cut to maximum - 1";
    EXPECT_EQ(IO_ReadMem4Bytes(2000), std::bit_cast<std::uint32_t>(1.0f)) << "string writes leave the variable";
}

}  // namespace
