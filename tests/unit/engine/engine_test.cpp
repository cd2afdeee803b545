/*
 * Drives the instruction engine through whole programs that ProgBuilder writes into program
 * memory. It single-steps with Engine_Step, runs scans with Engine_RunScan, and then inspects
 * data, stack, register and retained memory. The cases cover loads and stores in each area, the
 * init section before PROGRAM, and calls with their stack frames. They also check that any fault
 * ends only the current scan: program 0 stays enabled and restarts at its base address. One test
 * requires the scan loop and repeated single steps to give identical outcomes, and another feeds
 * random program bytes. The last test checks the opcode table against itself.
 */
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "unit/engine/engine_fixture.h"

namespace {

using ExecTest = EngineTest;

// Pointer descriptors into data memory; the operand value is the data address.
constexpr std::uint8_t kU8Data = Ref(TC_8, AREA_DATA);
constexpr std::uint8_t kU16Data = Ref(TC_16, AREA_DATA);

// PROGRAM ends the init section. Its own address plus its length becomes the base address where
// later scans start.
TEST_F(ExecTest, ProgramThenEndProgram) {
    p.op(cmds::PROGRAM);
    EXPECT_EQ(Engine_Step(), 1);
    EXPECT_EQ(Prog_GetActualProg(0)->Base_Address, 3u);  // PROGRAM with its 1-byte operand
    EXPECT_TRUE(prg_getInitPhaseDone());
    EXPECT_EQ(Engine_Step(), 0);  // the fill byte is END_PROGRAM
    EXPECT_EQ(Prog_GetActualPC(0), 3u);
    EXPECT_EQ(Prog_GetActualStatus(0), P_ENABLE);
}

// With the first program byte marked erased, the first scan is expected to take two steps and each
// later scan one.
TEST_F(ExecTest, ErasedProgramRunsEmptyScans) {
    IO_progMemory()[0] = PRG_ERASED_FIRST_BYTE;
    EXPECT_EQ(Scan(), 2u);
    EXPECT_EQ(Scan(), 1u);
    EXPECT_EQ(Scan(), 1u);
}

TEST_F(ExecTest, LoopSumsAndPrints) {
    // sum = 0; i = 1; do { sum += i; i++; } while (i <= 10); PUTC sum
    p.op(cmds::LD, Imm(TC_16), 0);
    p.op(cmds::ST, kU16Data, 0);
    p.op(cmds::LD, Imm(TC_8), 1);
    p.op(cmds::ST, kU8Data, 2);
    // The four instructions before PROGRAM form the init section and set sum and i. The loop after
    // it is the cyclic part.
    p.op(cmds::PROGRAM);
    const auto loop = p.op(cmds::LD, kU16Data, 0);
    p.op(cmds::ADD, kU8Data, 2);
    p.op(cmds::ST, kU16Data, 0);
    p.op(cmds::LD, kU8Data, 2);
    p.op(cmds::ADD, Imm(TC_8), 1);
    p.op(cmds::ST, kU8Data, 2);
    // LE leaves a BOOL, and JMPC branches back while it is 1. The body therefore runs for i = 1 to
    // 10, leaving i = 11 and sum = 55.
    p.op(cmds::LE, Imm(TC_8), 10);
    p.jump(cmds::JMPC, loop);
    p.op(cmds::PUTC, kU16Data, 0);
    p.op(cmds::END_PROGRAM);
    testing::internal::CaptureStdout();
    Scan();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "55");
    EXPECT_EQ(IO_ReadMem2Bytes(0), 55);
    EXPECT_EQ(IO_ReadMemByte(2), 11);
}

TEST_F(ExecTest, LoadForms) {
    struct Case {
        const char* what;
        cmds op;
        std::uint8_t desc;
        std::uint64_t value;
        std::uint8_t accDesc;
        std::uint32_t bits;
    };
    // The value that the indirect LD should read through address 40.
    IO_WriteMem2Bytes(40, 0x1234);
    // LDN complements within the value's own size: 0x00FF becomes 0xFF00, 0x0F becomes 0xF0, and
    // BOOL 0 becomes 1. A REAL is left as it is. LDP puts the address 40 itself in the
    // accumulator, not the bytes stored there.
    const Case cases[] = {
        {"LD indirect clears the indirect bit", cmds::LD, kU16Data, 40, kU16Data & ~DESC_INDIRECT, 0x1234},
        {"LDN u16", cmds::LDN, Imm(TC_16), 0x00FF, Imm(TC_16), 0xFF00},
        {"LDN BOOL", cmds::LDN, Imm(TC_BOOL), 0, Imm(TC_BOOL), 1},
        {"LDN u8", cmds::LDN, Imm(TC_8), 0x0F, Imm(TC_8), 0xF0},
        {"LDN i32", cmds::LDN, Imm(TC_32, true), 0, Imm(TC_32, true), 0xFFFFFFFF},
        {"LDN REAL unchanged", cmds::LDN, Imm(TC_REAL), FloatBits(1.0f), Imm(TC_REAL), FloatBits(1.0f)},
        {"LDP loads the address", cmds::LDP, Ref(TC_REAL, AREA_STACK), 40, 0xA3, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Written again after every SetUp so that each case reads the same value.
        IO_WriteMem2Bytes(40, 0x1234);
        p = {};
        p.op(c.op, c.desc, c.value);
        ASSERT_EQ(Engine_Step(), 1);
        const var acc = Alu_GetAccumultor();
        EXPECT_EQ(acc.Descriptor, c.accDesc);
        EXPECT_EQ(acc.value[0] | (acc.value[1] << 8) | (acc.value[2] << 16) | (std::uint32_t{acc.value[3]} << 24), c.bits);
    }
}

TEST_F(ExecTest, StoreFormsReachEachArea) {
    IO_WriteMem2Bytes(20, 0xBEEF);
    p.op(cmds::LD, Imm(TC_16), 0x1234);
    p.op(cmds::ST, Ref(TC_16, AREA_STACK), 8);    // frame-relative
    // STN stores the complement. 0x1234 becomes 0xEDCB, low byte first, so registers 4 and 5 hold
    // 0xCB and 0xED.
    p.op(cmds::STN, Ref(TC_16, AREA_REG), 4);
    p.op(cmds::ST, Ref(TC_8, AREA_DATA), 2);       // low byte only
    p.op(cmds::LDP, kU16Data, 20);                 // pointer to data 20
    p.op(cmds::STP, Ref(TC_16, AREA_DATA), 30);    // copy the u16 found at data 20 to data 30
    p.op(cmds::LD, Ref(TC_16, AREA_DATA), 20);     // accumulator: u16, data area
    p.op(cmds::STA, Imm(TC_32), 50);               // store it where the operand says
    Scan();
    // With no call active the frame base is 0, so stack offset 8 lands at stack byte 8.
    EXPECT_EQ(IO_ReadStackByte(8), 0x34);
    EXPECT_EQ(IO_ReadStackByte(9), 0x12);
    EXPECT_EQ(IO_extRegRead(4), 0xCB);
    EXPECT_EQ(IO_extRegRead(5), 0xED);
    EXPECT_EQ(IO_ReadMemByte(2), 0x34);
    EXPECT_EQ(IO_ReadMemByte(3), 0);
    EXPECT_EQ(IO_ReadMem2Bytes(30), 0xBEEF);
    EXPECT_EQ(IO_ReadMem2Bytes(50), 0xBEEF);
}

TEST_F(ExecTest, RetainedStoresWaitForInitSectionEnd) {
    constexpr std::uint8_t kRetU8 = Ref(TC_8, AREA_DATA);
    // Builds with its own ProgBuilder starting at address 0, so the second build overwrites the
    // first one in the same place.
    auto build = [] {
        ProgBuilder b;
        b.op(cmds::LD, Imm(TC_8), 7);
        b.op(cmds::ST, kRetU8, RETAIN_MEM_OFFSET);      // init section
        b.op(cmds::PROGRAM);
        b.op(cmds::ST, kRetU8, RETAIN_MEM_OFFSET + 1);  // cyclic section: stored and counted
    };
    build();
    Scan();
    EXPECT_EQ(IO_retainMemory()[0], 0);  // discarded: enable off
    EXPECT_EQ(IO_retainMemory()[1], 7);
    // Only the cyclic-section store counts as a retained modification; the discarded init-section
    // store does not.
    EXPECT_EQ(IO_GetRetainModified(), 1u);

    // With the enable on, the init section's store lands and PROGRAM switches it off.
    SetUp();
    build();
    // The writeable flag lets init-section stores reach retained memory. Reaching PROGRAM clears
    // it again.
    IO_extRetainSetWriteableFlag(true);
    Scan();
    EXPECT_EQ(IO_retainMemory()[0], 7);
    EXPECT_FALSE(IO_extRetainGetWritebleFlag());
}

// Each of these ends the scan; the engine restarts at Base_Address next time
// and the instructions after the fault never run.
struct FaultCase {
    const char* what;
    std::function<void(ProgBuilder&)> emit;
};

TEST_F(ExecTest, EveryFaultEndsOnlyTheScan) {
    const FaultCase cases[] = {
        {"opcode 71", [](ProgBuilder& b) { IO_progMemory()[b.pc] = 71; b.pc += 3; }},
        {"opcode 255", [](ProgBuilder& b) { IO_progMemory()[b.pc] = 255; b.pc += 3; }},
        {"CLA", [](ProgBuilder& b) { b.op(cmds::CLA); }},
        {"bracket form", [](ProgBuilder& b) { b.op(cmds::ADD_O, Imm(TC_8), 1); }},
        {"closing bracket", [](ProgBuilder& b) { b.op(cmds::_C); }},
        {"jump with direct operand", [](ProgBuilder& b) { b.op(cmds::JMP, Imm(TC_32), 0); }},
        {"jump into data area", [](ProgBuilder& b) { b.op(cmds::JMP, Ref(TC_32, AREA_DATA), 0); }},
        {"ST with direct operand", [](ProgBuilder& b) { b.op(cmds::ST, Imm(TC_8), 9); }},
        {"ST into program memory", [](ProgBuilder& b) { b.op(cmds::ST, Ref(TC_8, AREA_PROG), 0); }},
        {"inadmissible types", [](ProgBuilder& b) { b.op(cmds::LD, Imm(TC_BOOL), 1); b.op(cmds::ADD, Imm(TC_8), 1); }},
        {"JMPC on integer", [](ProgBuilder& b) { b.op(cmds::LD, Imm(TC_8), 1); b.jump(cmds::JMPC, 0); }},
        {"RETN on integer", [](ProgBuilder& b) { b.op(cmds::LD, Imm(TC_8), 1); b.op(cmds::RETN); }},
        {"XSP indirect", [](ProgBuilder& b) { b.op(cmds::XSP, kU8Data, 0); }},
        {"RET with no frame", [](ProgBuilder& b) { b.op(cmds::RET); }},
        {"store of a DATE", [](ProgBuilder& b) { b.op(cmds::LD, Imm(TC_DATE), 1); b.op(cmds::ST, kU8Data, 9); }},
        {"store to a DATE", [](ProgBuilder& b) { b.op(cmds::ST, Ref(TC_DATE, AREA_DATA), 9); }},
        {"fetch past the end", [](ProgBuilder& b) { b.jump(cmds::JMP, MAX_PRGSPACE - 4); }},
        {"jump far outside", [](ProgBuilder& b) { b.jump(cmds::JMP, 0xFFFFFFFF); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        p = {};
        // PROGRAM comes first, so every scan restarts at address 3, the PC each check below
        // expects.
        p.op(cmds::PROGRAM);
        // counter at data 0 shows how many scans reached the fault
        p.op(cmds::LD, kU8Data, 0);
        p.op(cmds::ADD, Imm(TC_8), 1);
        p.op(cmds::ST, kU8Data, 0);
        c.emit(p);
        p.op(cmds::LD, Imm(TC_8), 1);
        p.op(cmds::ST, kU8Data, 1);  // never reached
        // Each scan adds one to data 0 before reaching the fault. If a fault did not end the scan,
        // or if it disabled the program, the final counts would differ from 3 and 0.
        for (int scan = 0; scan < 3; ++scan) {
            Scan();
            EXPECT_EQ(Prog_GetActualStatus(0), P_ENABLE);
            EXPECT_EQ(Prog_GetActualPC(0), 3u);
            EXPECT_TRUE(Alu_isEmpty());
            // A fault also clears the accumulator and unwinds any frames.
            EXPECT_EQ(Stack_GetState().base_stack, 0u);
        }
        EXPECT_EQ(IO_ReadMemByte(0), 3);
        EXPECT_EQ(IO_ReadMemByte(1), 0);
    }
}

// A leading 255 makes the step return 0 and moves both the base address and the PC to 1.
TEST_F(ExecTest, LeadingByte255MovesScanStartToOne) {
    IO_progMemory()[0] = 255;
    EXPECT_EQ(Engine_Step(), 0);
    EXPECT_EQ(Prog_GetActualProg(0)->Base_Address, 1u);
    EXPECT_EQ(Prog_GetActualPC(0), 1u);
}

TEST_F(ExecTest, ConditionalJumpsNeedBoolExactlyOneOrZero) {
    struct Case {
        cmds jump;
        std::uint8_t accBool;
        bool taken;
    };
    // Only a BOOL holding exactly 1 counts as true and only 0 as false. With 2, neither JMPC nor
    // JMPCN jumps. JMP ignores the accumulator.
    const Case cases[] = {{cmds::JMPC, 1, true}, {cmds::JMPC, 2, false}, {cmds::JMPC, 0, false},
                          {cmds::JMPN, 0, true}, {cmds::JMPCN, 2, false}, {cmds::JMP, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.jump));
        SetUp();
        p = {};
        p.op(cmds::LD, Imm(TC_BOOL), c.accBool);
        p.jump(c.jump, 100);
        // The first step runs the LD; the checked step is the jump.
        Engine_Step();
        ASSERT_EQ(Engine_Step(), 1);
        // Address 9 is the fall-through: the 3-byte LD plus the 6-byte jump.
        EXPECT_EQ(Prog_GetActualPC(0), c.taken ? 100u : 9u);
    }
}

TEST_F(ExecTest, JumpWithPendingOperandIsNotClosedBracket) {
    p.jump(cmds::JMP, 100);
    var one{};
    one.Descriptor = Imm(TC_8);
    one.value[0] = 1;
    Alu_SetInBuf(one, 77);  // not an operation: stays pending
    // The jump does not run: the step returns 0 and the PC stays at 0.
    EXPECT_EQ(Engine_Step(), 0);
    EXPECT_EQ(Prog_GetActualPC(0), 0u);
}

TEST_F(ExecTest, CallsReturnsAndFrames) {
    // main: call sub twice, then store a marker; sub reserves 2 local bytes,
    // keeps a local in its frame, returns only when the accumulator says so.
    const auto call1 = p.jump(cmds::_CAL);
    const auto call2 = p.jump(cmds::_CAL);
    p.op(cmds::LD, Imm(TC_8), 0xAA);
    p.op(cmds::ST, kU8Data, 9);
    p.op(cmds::END_PROGRAM);
    // XSP reserves two bytes of locals in the frame that the call just opened.
    const auto sub = p.op(cmds::XSP, Imm(TC_8), 2);
    p.op(cmds::LD, kU8Data, 5);
    p.op(cmds::ADD, Imm(TC_8), 1);
    p.op(cmds::ST, kU8Data, 5);
    // Stack offsets count from the frame base. The frame holds the return address at base+0 and
    // the caller's base at base+4, with locals from base+8.
    p.op(cmds::ST, Ref(TC_8, AREA_STACK), 8);  // local 0 of this frame
    p.op(cmds::LD, Imm(TC_BOOL), 0);
    // The accumulator holds BOOL 0, so RETC does not return and execution continues in the same
    // frame.
    p.op(cmds::RETC);                          // not taken: the frame stays
    p.op(cmds::LD, Ref(TC_8, AREA_STACK), 8);  // still our local
    p.op(cmds::ST, kU8Data, 6);
    p.op(cmds::LD, Imm(TC_BOOL), 0);
    p.op(cmds::RETCN);                         // taken
    ProgBuilder::patch(call1, sub);
    ProgBuilder::patch(call2, sub);

    Scan();
    // Each of the two calls added one to data 5.
    EXPECT_EQ(IO_ReadMemByte(5), 2);
    EXPECT_EQ(IO_ReadMemByte(6), 2);
    EXPECT_EQ(IO_ReadMemByte(9), 0xAA);
    // Frame of the second call: at base 8, return address 12, caller base 0.
    EXPECT_EQ(IO_ReadStackAddress(8), 12u);
    EXPECT_EQ(IO_ReadStackAddress(12), 0u);
    // Local 0 of the frame at base 8 sits at stack byte 8 + 8 = 16.
    EXPECT_EQ(IO_ReadStackByte(16), 2);
}

TEST_F(ExecTest, NestedCallsPlaceFramesAfterLocals) {
    const auto c1 = p.jump(cmds::_CAL);
    p.op(cmds::END_PROGRAM);
    const auto f1 = p.op(cmds::XSP, Imm(TC_8), 4);
    const auto c2 = p.jump(cmds::_CAL);
    p.op(cmds::RET);
    const auto f2 = p.op(cmds::LD, Imm(TC_8), 0);
    p.op(cmds::RET);
    ProgBuilder::patch(c1, f1);
    ProgBuilder::patch(c2, f2);
    // Three steps: the first call, XSP, and the nested call.
    for (int i = 0; i < 3; ++i) Engine_Step();
    // First frame at 8, with an 8-byte header and 4 bytes of locals, so the nested frame starts at
    // 8 + 8 + 4 = 20.
    EXPECT_EQ(Stack_GetBaseAddress(), 8u + 12u);  // second frame after first frame's 8 + 4 bytes
    Scan();
    EXPECT_EQ(Stack_GetBaseAddress(), 0u);
    // The nested frame's header stays in stack memory after the return. f1 + 9 follows the 3-byte
    // XSP and the 6-byte call.
    EXPECT_EQ(IO_ReadStackAddress(20), f1 + 9);  // return into f1 after its call
    EXPECT_EQ(IO_ReadStackAddress(24), 8u);
}

TEST_F(ExecTest, RecursionOverflowsTheStackAndEndsTheScan) {
    p.op(cmds::PROGRAM);
    p.op(cmds::LD, kU8Data, 0);
    p.op(cmds::ADD, Imm(TC_8), 1);
    p.op(cmds::ST, kU8Data, 0);
    // The call targets itself and adds no locals, so each call opens a new 8-byte frame.
    const auto self = p.jump(cmds::_CAL);
    ProgBuilder::patch(self, self);
    const std::uint64_t steps = Scan(10'000'000);
    // Frames of 8 bytes from address 8 up to the last whole frame.
    EXPECT_EQ(steps, 4 + (MAX_STACKSPACE - 8) / 8 + 1);
    // Return address of the deepest frame: the call instruction's own address plus its 6 bytes.
    EXPECT_EQ(IO_ReadStackAddress(MAX_STACKSPACE - 8), self + 6);
    EXPECT_EQ(Stack_GetBaseAddress(), 0u);
    // The next scan starts after PROGRAM again, so the counter reaches 2.
    Scan(10'000'000);
    EXPECT_EQ(IO_ReadMemByte(0), 2);
}

TEST_F(ExecTest, CorruptedFrameHeaderFailsTheReturn) {
    const auto c = p.jump(cmds::_CAL);
    p.op(cmds::LD, Imm(TC_8), 1);
    p.op(cmds::ST, kU8Data, 0);
    p.op(cmds::END_PROGRAM);
    const auto sub = p.op(cmds::LD, Imm(TC_32), 100);
    // Frame base 8 plus offset 4 is the caller-base slot of the header, now overwritten with 100.
    p.op(cmds::ST, Ref(TC_32, AREA_STACK), 4);  // caller base above our own
    p.op(cmds::RET);
    ProgBuilder::patch(c, sub);
    Scan();
    // The return fails and ends the scan, so the store after the call never runs.
    EXPECT_EQ(IO_ReadMemByte(0), 0);
    EXPECT_EQ(Stack_GetBaseAddress(), 0u);
}

TEST_F(ExecTest, StepBoundCutsAnEndlessScan) {
    p.op(cmds::PROGRAM);
    const auto loop = p.jump(cmds::JMP);
    ProgBuilder::patch(loop, loop);
    // A scan cut by the step bound reports exactly the bound as its step count.
    EXPECT_EQ(Engine_RunScan(1000, nullptr), 1000u);
    // The cut scan leaves the PC back at the base address, just after PROGRAM.
    EXPECT_EQ(Prog_GetActualPC(0), 3u);
    // A callback that returns true stops the scan with no steps run.
    EXPECT_EQ(Engine_RunScan(10, [] { return true; }), 0u);
    EXPECT_EQ(ENGINE_MAX_SCAN_STEPS, 10'000'000u);
}

// The scan loop decodes and dispatches on its own: it must end, fail and count
// exactly as Engine_Step one instruction at a time, whatever ends the scan.
TEST_F(ExecTest, ScanLoopMatchesTheStepFunctionWhateverEndsTheScan) {
    struct Case {
        const char* name;
        std::function<void(ProgBuilder&)> build;
    };
    const Case cases[] = {
        {"step bound", [](ProgBuilder& b) {
             b.op(cmds::PROGRAM);
             const auto loop = b.op(cmds::LD, Ref(TC_32, AREA_DATA), 0);
             b.op(cmds::ADD, Imm(TC_8), 1);
             b.op(cmds::ST, Ref(TC_32, AREA_DATA), 0);
             b.op(cmds::LT, Imm(TC_32), 4'000'000'000u);
             b.jump(cmds::JMPC, loop);
         }},
        {"end of program", [](ProgBuilder& b) {
             b.op(cmds::LD, Imm(TC_REAL), FloatBits(1.5f));
             b.op(cmds::MUL, Imm(TC_REAL), FloatBits(4.0f));
             b.op(cmds::ST, Ref(TC_REAL, AREA_DATA), 8);
             b.op(cmds::END_PROGRAM);
         }},
        {"unknown opcode", [](ProgBuilder& b) {
             b.op(cmds::LD, Imm(TC_8), 7);
             b.op(cmds::ST, Ref(TC_8, AREA_DATA), 4);
             // CMDS_COUNT is one past the last opcode, the value for which Instr_Info returns
             // null.
             IO_progMemory()[b.pc++] = CMDS_COUNT;
         }},
        {"error raised", [](ProgBuilder& b) {
             b.op(cmds::LD, Imm(TC_8), 7);
             b.op(cmds::ST, Imm(TC_8), 4);   // not a pointer
             b.op(cmds::ST, Ref(TC_8, AREA_DATA), 5);
         }},
        {"jump off the end", [](ProgBuilder& b) {
             b.op(cmds::LD, Imm(TC_BOOL), 1);
             b.jump(cmds::JMP, MAX_PRGSPACE - 3);
         }},
        // The scan loop computes the common integer operations itself: each
        // result (value and descriptor) stored as the arithmetic unit gives it.
        {"integer operations and their edges", [](ProgBuilder& b) {
             // Operands for the indirect rows below. The 21 rows fill data 0 to 167, so these stay
             // untouched.
             IO_WriteMem4Bytes(176, 0xFFFFFFFFu);
             IO_WriteMem2Bytes(180, 300);
             std::uint32_t at = 0;
             // Each row loads, operates, and stores the result twice into the next 8 data bytes.
             const auto run = [&](std::uint8_t accDesc, std::uint64_t acc, cmds op, std::uint8_t desc, std::uint64_t v) {
                 b.op(cmds::LD, accDesc, acc);
                 b.op(op, desc, v);
                 // Stored as it stands (same size), then as a 32-bit value: both show the descriptor.
                 b.op(cmds::ST, Ref(TC_32, AREA_DATA), at);
                 b.op(cmds::STA, Imm(TC_32), at + 4);
                 at += 8;
             };
             run(Imm(TC_32), 0xFFFFFFFFu, cmds::ADD, Imm(TC_8), 1);         // carries out of 32 bits
             run(Ref(TC_32, AREA_DATA), 176, cmds::ADD, Ref(TC_32, AREA_DATA), 176);
             run(Imm(TC_8), 200, cmds::ADD, Imm(TC_8), 100);                // grows to 16 bits
             run(Imm(TC_8), 5, cmds::SUB, Imm(TC_8), 10);                   // below zero: one byte
             run(Imm(TC_8), 5, cmds::SUB, Ref(TC_16, AREA_DATA), 180);     // below -128: two bytes
             run(Imm(TC_8), 0, cmds::SUB, Imm(TC_32), 70000);               // four bytes
             run(Imm(TC_8, true), 0xFB, cmds::ADD, Imm(TC_8), 1);           // signed accumulator
             run(Imm(TC_8), 1, cmds::ADD, Imm(TC_16, true), 0xFFFF);        // signed operand
             run(Imm(TC_REAL), FloatBits(2.5f), cmds::ADD, Imm(TC_8), 1);
             run(Imm(TC_8), 1, cmds::SUB, Imm(TC_REAL), FloatBits(0.5f));
             run(Imm(TC_BOOL), 1, cmds::ADD, Imm(TC_BOOL), 1);
             run(Imm(TC_8), 3, cmds::ADD, Ref(TC_8, AREA_STACK), 0);       // operand outside data memory
             // 2^24 + 1 has no exact float form and rounds to 2^24.
             run(Imm(TC_32), 16'777'217, cmds::EQ, Imm(TC_32), 16'777'216);  // equal as floats
             run(Imm(TC_32), 4'000'000'000u, cmds::LT, Imm(TC_32), 4'000'000'001u);
             run(Imm(TC_BOOL), 1, cmds::GT, Imm(TC_8), 0);
             run(Imm(TC_8), 7, cmds::GE, Imm(TC_8), 7);
             // Data 180 holds 300, so its low byte read as a u8 is 44.
             run(Imm(TC_8), 7, cmds::NE, Ref(TC_8, AREA_DATA), 180);
             run(Imm(TC_8), 7, cmds::LE, Imm(TC_16, true), 0xFFFF);         // -1, signed
             run(Imm(TC_REAL), FloatBits(-1.0f), cmds::LT, Imm(TC_8), 0);
             run(Imm(TC_DATE), 5, cmds::EQ, Imm(TC_DATE), 5);
             run(Imm(TC_8), 9, cmds::DIV, Imm(TC_8), 0);                     // division by zero keeps 9
             b.op(cmds::LD, Imm(TC_8), 1);
             b.op(cmds::ADD, Imm(TC_DATE), 1);                               // not admitted: ends the scan
             b.op(cmds::ST, Ref(TC_8, AREA_DATA), 0);
         }},
    };
    struct Outcome {
        std::uint64_t steps, pc;
        stat_s status;
        std::array<std::uint8_t, 192> memory;
        std::uint8_t accuDescriptor;
        std::uint64_t accu;
        // The defaulted equality compares every field, including all 192 memory bytes.
        bool operator==(const Outcome&) const = default;
    };
    const auto outcome = [](std::uint64_t steps) {
        Outcome o{steps, Prog_GetActualPC(0), Prog_GetActualStatus(0), {}, Alu_Accumulator().Descriptor,
                  VarGetBits(Alu_Accumulator())};
        for (std::size_t i = 0; i < o.memory.size(); ++i) o.memory[i] = IO_ReadMemByte(i);
        return o;
    };
    for (const Case& c : cases) {
        std::vector<Outcome> got;
        for (const bool scan_loop : {true, false}) {
            Engine_Reset();
            Prog_SetActualStatus(0, P_ENABLE);
            ProgBuilder b;
            c.build(b);
            std::uint64_t steps = 0;
            if (scan_loop) {
                steps = Engine_RunScan(5000, nullptr);
            } else {
                // Counts every step, including the one that returns 0, and stops at the same 5000
                // bound the scan loop gets.
                while (steps < 5000 && (++steps, Engine_Step() != 0)) {
                }
                // At the bound the scan is aborted by hand, to match the scan loop when it is cut.
                if (steps == 5000) Engine_AbortScan();
            }
            got.push_back(outcome(steps));
        }
        EXPECT_EQ(got[0], got[1]) << c.name;
    }
}

TEST_F(ExecTest, RandomProgramBytesNeverEscapeTheAreas) {
    auto prog = IO_progMemory();
    // A fixed seed keeps the random program bytes the same on every run.
    std::mt19937_64 rng(714);
    for (int seed = 0; seed < 12; ++seed) {
        SetUp();
        for (auto& b : prog) b = static_cast<std::uint8_t>(rng());
        // Let stores reach retained memory as well.
        prg_setInitPhaseDone(seed % 2 == 0);
        // A copy of program memory taken before the scans, to detect any write into it.
        const std::vector<std::uint8_t> before(prog.begin(), prog.end());
        testing::internal::CaptureStdout();
        for (int scan = 0; scan < 4; ++scan) {
            EXPECT_LE(Scan(200'000), 200'000u);
            EXPECT_EQ(Prog_GetActualStatus(0), P_ENABLE);
            EXPECT_LT(Prog_GetActualPC(0), MAX_PRGSPACE);
        }
        // The captured output is discarded; it is only kept off the test log.
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), prog.begin())) << "program memory was written";
    }
}

TEST(InstrTable, DescribesEveryOpcode) {
    for (std::uint8_t op = 0; op < CMDS_COUNT; ++op) {
        const InstrInfo* info = Instr_Info(op);
        ASSERT_NE(info, nullptr);
        // Each opcode's name must look up back to the same opcode.
        EXPECT_EQ(Instr_FindByName(info->name), info->opcode);
        EXPECT_NE(info->handler, nullptr);
    }
    EXPECT_EQ(Instr_Info(CMDS_COUNT), nullptr);
    // Name lookup is case-sensitive: the lower-case "ld" is not found.
    EXPECT_FALSE(Instr_FindByName("ld").has_value());
    // Length is the opcode and descriptor bytes plus the operand. A direct BOOL takes 1 operand
    // byte (3 in total), a direct byte array 6 (8 in total), and a reference 4 address bytes (6 in
    // total).
    EXPECT_EQ(Instr_Length(Imm(TC_BOOL)), 3);
    EXPECT_EQ(Instr_Length(Imm(TC_BARRAY)), 8);
    EXPECT_EQ(Instr_Length(Ref(TC_BARRAY, AREA_DATA)), 6);
}

}  // namespace
