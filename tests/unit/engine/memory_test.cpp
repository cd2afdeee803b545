/*
 * Tests for the engine's byte-addressed memory areas (RAM, retained memory, stack, registers and
 * program memory) and the heap string helpers. Each area must keep writes inside its range and
 * read 255 beyond it; multi-byte values are little-endian, and the word-wide IO_ReadMemLE and
 * IO_WriteMemLE must match byte-wise access at every region edge. Retained stores are accepted
 * only after the writeable flag or the end of the init phase, and some store paths count them.
 * Register tests build a small program with p.op, run it with Scan and record the order in which
 * the installed read and write hooks see each byte.
 */
#include <atomic>
#include <utility>
#include <vector>

#include "engine/heap.h"
#include "unit/engine/engine_fixture.h"

namespace {

using MemoryTest = EngineTest;

// Each case names one area's read and write functions and the first and last address that must
// hold a value.
struct AreaCase {
    const char* name;
    std::uint8_t (*read)(std::uint64_t);
    void (*write)(std::uint64_t, std::uint8_t);
    std::uint64_t first;
    std::uint64_t last;
};

TEST_F(MemoryTest, EveryAreaHoldsItsRangeAndIgnoresBeyond) {
    // Without this, writes to retained memory would be dropped, as the retained-write test below
    // shows.
    prg_setInitPhaseDone(true);  // retained writes accepted
    const AreaCase cases[] = {
        {"ram", IO_ReadMemByte, IO_WriteMemByte, 0, MAX_MEMSPACE - 1},
        {"retain", IO_ReadMemByte, IO_WriteMemByte, RETAIN_MEM_OFFSET, RETAIN_MEM_OFFSET + MAX_RETAINSPACE - 1},
        {"stack", IO_ReadStackByte, IO_WriteStackByte, 0, MAX_STACKSPACE - 1},
        {"reg", IO_ReadRegByte, IO_WriteRegByte, 0, MAX_REGSPACE - 1},
        {"regext", IO_extRegRead, IO_extRegWrite, 0, MAX_REGSPACE - 1},
        {"ramext", IO_extRamRead, IO_extRamWrite, 0, MAX_MEMSPACE - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(c.first, 0x11);
        c.write(c.last, 0x22);
        EXPECT_EQ(c.read(c.first), 0x11);
        EXPECT_EQ(c.read(c.last), 0x22);
        // Writes past the last address and at the largest address must be dropped, and reads there
        // give 255.
        c.write(c.last + 1, 0x33);  // ignored, must not land anywhere
        EXPECT_EQ(c.read(c.last + 1), 255);
        EXPECT_EQ(c.read(UINT64_MAX), 255);
        c.write(UINT64_MAX, 0x44);
    }
    // The gap between RAM and retained memory reads as 255.
    EXPECT_EQ(IO_ReadMemByte(MAX_MEMSPACE), 255);
    EXPECT_EQ(IO_ReadMemByte(RETAIN_MEM_OFFSET - 1), 255);
    // Address RETAIN_MEM_OFFSET is the first byte of the retained memory array.
    EXPECT_EQ(IO_ReadMemByte(RETAIN_MEM_OFFSET), IO_retainMemory()[0]);
    // Program memory: read-only to the engine, 255 beyond.
    IO_progMemory()[MAX_PRGSPACE - 1] = 7;
    EXPECT_EQ(IO_ReadProgByte(MAX_PRGSPACE - 1), 7);
    EXPECT_EQ(IO_ReadProgByte(MAX_PRGSPACE), 255);
}

TEST_F(MemoryTest, MultiByteValuesAreLittleEndian) {
    // 300 is 0x012C, so the low byte 44 goes to address 10 and the high byte 1 to address 11.
    IO_WriteMem2Bytes(10, 300);
    EXPECT_EQ(IO_ReadMemByte(10), 44);
    EXPECT_EQ(IO_ReadMemByte(11), 1);
    EXPECT_EQ(IO_ReadMem2Bytes(10), 300);
    IO_WriteMem4Bytes(20, 0x12345678);
    EXPECT_EQ(IO_ReadMem1Byte(20), 0x78);
    EXPECT_EQ(IO_ReadMem4Bytes(20), 0x12345678u);
    // Outside both regions the multi-byte reads give 255.
    EXPECT_EQ(IO_ReadMem2Bytes(MAX_MEMSPACE), 255);
    EXPECT_EQ(IO_ReadMem4Bytes(RETAIN_MEM_OFFSET + MAX_RETAINSPACE), 255u);
    // A read starting on the last bytes sees 255 beyond the end.
    IO_WriteMem2Bytes(MAX_MEMSPACE - 2, 0x0201);
    // Bytes 0x01 and 0x02 sit at the last two RAM addresses; the two above the end read 255,
    // giving 0xFFFFFF in the top bytes above 0x0201.
    EXPECT_EQ(IO_ReadMem4Bytes(MAX_MEMSPACE - 2), 0xFFFF0201u);
}

// The engine's word-wide operand fetch and store take a short cut well inside
// working RAM; at every edge they must give what byte-wise access gives, never
// touch a byte beyond a region, and count retained stores.
TEST_F(MemoryTest, WordAccessMatchesByteAccessAtRegionEdges) {
    prg_setInitPhaseDone(true);
    // The starts put the 8-byte window across the end of RAM, inside the gap, at the start of
    // retained memory and across its end, so every count meets each edge.
    const std::uint64_t starts[] = {0, MAX_MEMSPACE - 10, MAX_MEMSPACE - 9, MAX_MEMSPACE - 8, MAX_MEMSPACE - 6,
                                    MAX_MEMSPACE - 4, MAX_MEMSPACE - 1, MAX_MEMSPACE, RETAIN_MEM_OFFSET - 1,
                                    RETAIN_MEM_OFFSET, RETAIN_MEM_OFFSET + MAX_RETAINSPACE - 3};
    for (std::uint64_t start : starts) {
        for (std::uint8_t count : {1, 2, 4, 6}) {
            SCOPED_TRACE(testing::Message() << start << " x" << int(count));
            // Multiplying by 7 gives neighbouring addresses different bytes; writes that fall
            // outside a region are dropped.
            for (std::uint64_t a = start; a < start + 8; ++a) IO_WriteMem1Byte(a, static_cast<std::uint8_t>(a * 7));
            std::uint64_t bytes = 0;
            // Bytes are combined from the highest address down, giving the little-endian value a
            // byte-wise read would see.
            for (int i = count - 1; i >= 0; --i) bytes = (bytes << 8) | IO_ReadMemByte(start + i);
            EXPECT_EQ(IO_ReadMemLE(start, count), bytes);

            std::uint8_t before[8];
            for (int i = 0; i < 8; ++i) before[i] = IO_ReadMemByte(start + i);
            IO_ClearRetainModified();
            // Stored little-endian, byte i of 0x0102030405060708 is 8 - i: 0x08 at start, 0x07 at
            // start + 1 and so on up to count bytes.
            IO_WriteMemLE(start, 0x0102030405060708u, count);
            std::uint64_t counted = 0;
            for (int i = 0; i < 8; ++i) {
                const std::uint64_t a = start + i;
                const bool retained = a >= RETAIN_MEM_OFFSET && a - RETAIN_MEM_OFFSET < MAX_RETAINSPACE;
                const bool stored = i < count && (a < MAX_MEMSPACE || retained);
                // Each retained byte actually stored adds one, so the expected count is per byte,
                // not per call.
                counted += stored && retained;
                EXPECT_EQ(IO_ReadMemByte(a), stored ? 8 - i : before[i]) << i;
            }
            EXPECT_EQ(IO_GetRetainModified(), counted);
        }
    }
}

TEST_F(MemoryTest, RetainedWritesNeedEnableOrFinishedInitSection) {
    struct Case {
        bool enable, initDone, stored;
    };
    // A retained store is kept unless both the writeable flag and the finished init phase are off.
    const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "enable=" << c.enable << " initDone=" << c.initDone);
        IO_RetainMemoryInit();
        IO_ClearRetainModified();
        IO_extRetainSetWriteableFlag(c.enable);
        prg_setInitPhaseDone(c.initDone);
        IO_WriteMemByte(RETAIN_MEM_OFFSET, 5);       // engine path: counted
        IO_WriteMem2Bytes(RETAIN_MEM_OFFSET + 2, 6); // property path: same rule, not counted
        IO_WriteMemByte(5, 9);                       // RAM: never counted, always stored
        EXPECT_EQ(IO_ReadMemByte(RETAIN_MEM_OFFSET), c.stored ? 5 : 0);
        EXPECT_EQ(IO_ReadMem2Bytes(RETAIN_MEM_OFFSET + 2), c.stored ? 6 : 0);
        // Only the single-byte store counts, so the count is 1 whenever both stores were kept.
        EXPECT_EQ(IO_GetRetainModified(), c.stored ? 1u : 0u);
        EXPECT_EQ(IO_ReadMemByte(5), 9);
    }
    // A write beyond retained memory is neither stored nor counted.
    IO_ClearRetainModified();
    IO_WriteMemByte(RETAIN_MEM_OFFSET + MAX_RETAINSPACE, 1);
    EXPECT_EQ(IO_GetRetainModified(), 0u);
}

TEST_F(MemoryTest, StackAddressAccessAtTheEnd) {
    // At the last stack byte the write still returns true, but only the low byte 0x11 is stored.
    EXPECT_TRUE(IO_WriteStackAddress(MAX_STACKSPACE - 1, 0x44332211));
    EXPECT_EQ(IO_ReadStackByte(MAX_STACKSPACE - 1), 0x11);  // only the first byte lands
    EXPECT_EQ(IO_ReadStackAddress(MAX_STACKSPACE - 1), 0xFFFFFF11u);
    EXPECT_FALSE(IO_WriteStackAddress(MAX_STACKSPACE, 1));
    // Reading a stack address at the end gives 0, not 255 bytes.
    EXPECT_EQ(IO_ReadStackAddress(MAX_STACKSPACE), 0u);
    EXPECT_TRUE(IO_WriteStackAddress(100, 0xA1B2C3D4));
    EXPECT_EQ(IO_ReadStackAddress(100), 0xA1B2C3D4u);
}

// Each call to the write hook is recorded as an address and byte pair, in call order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_writes;
std::vector<std::uint64_t> g_reads;
int RecordWrite(std::uint64_t a, std::uint64_t v) {
    g_writes.emplace_back(a, v);
    return 1;
}
int RefreshOnRead(std::uint64_t a) {
    g_reads.push_back(a);
    // The refreshed byte is written through IO_extRegWrite, which the test shows does not call the
    // hooks again.
    IO_extRegWrite(a, 0x5A);  // the binding refreshes the byte before the program sees it
    return 1;
}

TEST_F(MemoryTest, RegisterHooksSeeEveryByteInOrder) {
    g_writes.clear();
    g_reads.clear();
    // The first argument is the read hook and the second the write hook.
    IO_SetRegHooks(RefreshOnRead, RecordWrite);
    // A 32-bit store by the program to register 188.
    p.op(cmds::LD, Imm(TC_32), 0x04030201);
    p.op(cmds::ST, Ref(TC_32, AREA_REG), 188);
    p.op(cmds::LD, Ref(TC_8, AREA_REG), 300);
    p.op(cmds::ST, Ref(TC_8, AREA_DATA), 0);
    Scan();
    // The 32-bit store reaches the write hook once per byte in rising address order, low byte
    // first: 0x04030201 gives 1, 2, 3, 4 at 188 to 191.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{188, 1}, {189, 2}, {190, 3}, {191, 4}};
    EXPECT_EQ(g_writes, expected);
    EXPECT_EQ(g_reads, std::vector<std::uint64_t>{300});
    // The byte the program read from register 300 and stored at RAM 0 is the 0x5A the read hook
    // wrote just before.
    EXPECT_EQ(IO_ReadMemByte(0), 0x5A);
    // The binding's own access does not call the hooks.
    IO_extRegWrite(5, 1);
    EXPECT_EQ(IO_extRegRead(5), 1);
    EXPECT_EQ(g_writes.size(), 4u);
    EXPECT_EQ(g_reads.size(), 1u);
}

// Registers such as the created instance (0) and the timestamp (196) compute
// their whole value when their low byte is read.
std::uint32_t g_fresh;
int RefreshWholeOnLowByte(std::uint64_t a) {
    g_reads.push_back(a);
    // Only a read of a byte at a multiple of 4 refreshes all four bytes; reads of the upper bytes
    // are just recorded.
    if (a % 4 == 0)
        for (int i = 0; i < 4; ++i) IO_extRegWrite(a + i, static_cast<std::uint8_t>(g_fresh >> (8 * i)));
    return 1;
}

TEST_F(MemoryTest, MultiByteRegisterReadTakesLowByteFirstSoItIsFresh) {
    IO_SetRegHooks(RefreshWholeOnLowByte, nullptr);
    struct Case {
        cmds op;
        TypeCode size;
        std::uint32_t fresh;
        std::uint32_t expected;
    };
    // 70000 needs more than 16 bits, so its upper bytes must also come from the refresh; the ADD
    // case starts from 0 so its sum equals the register value.
    const Case cases[] = {
        {cmds::LD, TC_32, 70000, 70000},
        {cmds::LD, TC_32, 1000, 1000},
        {cmds::LD, TC_16, 300, 300},
        {cmds::ADD, TC_32, 70000, 70000},  // an operand goes through the same read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fresh);
        // Each case restarts the fixture, then installs the hooks again and clears the recorded
        // reads and the program.
        SetUp();
        IO_SetRegHooks(RefreshWholeOnLowByte, nullptr);
        g_reads.clear();
        g_fresh = c.fresh;
        p = {};
        if (c.op != cmds::LD) p.op(cmds::LD, Imm(TC_32), 0);
        p.op(c.op, Ref(c.size, AREA_REG), 196);
        p.op(cmds::ST, Ref(TC_32, AREA_DATA), 0);
        Scan();
        EXPECT_EQ(IO_ReadMem4Bytes(0), c.expected);
        ASSERT_FALSE(g_reads.empty());
        EXPECT_EQ(g_reads.front(), 196u);
        // The first read is the low byte at 196 and later reads only rise, so the refresh happens
        // before any upper byte is taken.
        EXPECT_TRUE(std::ranges::is_sorted(g_reads));
    }
}

TEST_F(MemoryTest, ProgramBlockReadNeedsWholeBlock) {
    std::uint8_t buf[8] = {};
    // A zero-length request returns 0, a block ending exactly at the end returns 1, and one byte
    // past the end or an end address that would pass the largest address returns 0.
    EXPECT_EQ(IO_ReadProgBytes(0, buf, 0), 0);
    EXPECT_EQ(IO_ReadProgBytes(MAX_PRGSPACE - 8, buf, 8), 1);
    EXPECT_EQ(IO_ReadProgBytes(MAX_PRGSPACE - 7, buf, 8), 0);
    EXPECT_EQ(IO_ReadProgBytes(UINT64_MAX - 2, buf, 8), 0);
}

TEST(EngineHeap, StringHelpersBoundAndTolerateNull) {
    char buf[16];
    // At most the given count of characters is copied and the result is terminated, so "abcdef"
    // with 3 gives "abc".
    x_StrCpyFromExt(buf, "abcdef", 3);
    EXPECT_STREQ(buf, "abc");
    x_StrCpyFromExt(buf, "ab", 10);
    EXPECT_STREQ(buf, "ab");
    // At most 2 characters are appended, and the return is the new length, 4.
    EXPECT_EQ(x_StrnCat(buf, "cdefgh", 2), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(x_StrLen(nullptr), 0u);
    EXPECT_EQ(x_StrLen(buf), 4u);
    // Null arguments to these helpers leave buf unchanged.
    x_StrCpyFromExt(nullptr, "x", 1);
    x_StrCpyFromExt(buf, nullptr, 1);
    x_Memcpy(nullptr, buf, 4);
    xMemset(nullptr, 0, 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_TRUE(assert_invalid_pointer(nullptr));
    EXPECT_FALSE(assert_invalid_pointer(buf));
    void* block = xMalloc(32);
    ASSERT_NE(block, nullptr);
    xMemset(block, 0xAB, 32);
    xFree(block);
}

}  // namespace
