/*
 * Checks that Engine_Reset brings every part of the engine back to its process-start state.
 * kFreshChecks holds one predicate per part. The test runs a short program and sets engine
 * controls by hand so that every predicate is false, resets, and then requires every predicate to
 * be true. The predicates read state only through engine accessors, except the hook check, which
 * does a register read and write to see whether a hook fires.
 */
#include <algorithm>
#include <functional>
#include <span>

#include "engine/retain_file.h"
#include "unit/engine/engine_fixture.h"

namespace {

using ResetTest = EngineTest;

// Both hooks bump this one counter, so the hook check only compares it before and after a register
// access; any change means a hook is still installed.
int g_hook_calls = 0;
int CountRead(std::uint64_t) { return ++g_hook_calls; }
int CountWrite(std::uint64_t, std::uint64_t) { return ++g_hook_calls; }

bool AllEqual(std::span<const std::uint8_t> bytes, std::uint8_t value) {
    return std::ranges::all_of(bytes, [value](std::uint8_t b) { return b == value; });
}

// One row per part of the engine: true when that part looks as in a process
// that has just started.
struct FreshCheck {
    const char* part;
    std::function<bool()> fresh;
};

const FreshCheck kFreshChecks[] = {
    {"program memory erased", [] { return AllEqual(IO_progMemory(), PRG_FILL_BYTE); }},
    {"working RAM zero", [] { return AllEqual({IO_extMemBaseAddress(), MAX_MEMSPACE}, 0); }},
    {"retained memory zero", [] { return AllEqual(IO_retainMemory(), 0); }},
    {"stack memory zero",
     [] {
         for (std::uint64_t a = 0; a < MAX_STACKSPACE; ++a)
             if (IO_ReadStackByte(a) != 0) return false;
         return true;
     }},
    {"registers zero",
     [] {
         for (std::uint64_t a = 0; a < MAX_REGSPACE; ++a)
             if (IO_extRegRead(a) != 0) return false;
         return true;
     }},
    {"accumulator empty",
     [] {
         const var acc = Alu_GetAccumultor();
         return acc.Descriptor == 0 && VarGetBits(acc) == 0;
     }},
    {"no pending operand", [] { return Alu_isEmpty() && Alu_GetState().Flag == 0; }},
    {"program status",
     [] {
         const PROG_T* prog = Prog_GetActualProg(0);
         return prog->p_id == 0 && prog->Status == P_DISABLE && prog->Base_Address == 0 && prog->PC == 0;
     }},
    {"stack registers", [] { return Stack_GetState().base_stack == 0 && Stack_GetState().actual_stack == 8; }},
    {"stop handshake and step mode",
     [] {
         const _PROG_CONTROL* c = prg_getControl();
         return !c->_request_to_stop && !c->_ack_stop && c->_step_mode == stepmode_continuous && c->_new_step == 0;
     }},
    {"init section not done", [] { return !prg_getInitPhaseDone(); }},
    {"retained writes disabled", [] { return !IO_extRetainGetWritebleFlag(); }},
    {"no retained modification counted", [] { return IO_GetRetainModified() == 0; }},
    {"no register hooks",
     [] {
         const int before = g_hook_calls;
         IO_ReadRegByte(0);
         IO_WriteRegByte(0, 0);
         return g_hook_calls == before;
     }},
    {"retained-file ring at file 0", [] { return rf_getActualFile() == 0; }},
};

// Every part is dirtied first (each check must fail), so a part the reset
// misses shows up here rather than as a test that depends on the order of
// the others.
TEST_F(ResetTest, EngineResetBringsEveryPartBackToProcessStart) {
    // An 8-bit reference into the data area; the offset decides which memory it reaches, so the
    // same reference stores into working RAM at 100 and into retained memory at RETAIN_MEM_OFFSET
    // + 5.
    constexpr std::uint8_t kU8Data = Ref(TC_8, AREA_DATA);
    p.op(cmds::PROGRAM);
    p.op(cmds::LD, Imm(TC_8), 0xA5);
    p.op(cmds::ST, kU8Data, 100);
    p.op(cmds::ST, kU8Data, RETAIN_MEM_OFFSET + 5);  // counted: the init section is over
    p.op(cmds::ST, Ref(TC_8, AREA_STACK), 3);
    p.op(cmds::ST, Ref(TC_8, AREA_REG), 10);
    // Patched to the first instruction after END_PROGRAM, so the call jumps forward to the LD of
    // 0x1234.
    const auto call = p.jump(cmds::_CAL);
    p.op(cmds::END_PROGRAM);
    ProgBuilder::patch(call, p.pc);
    p.op(cmds::LD, Imm(TC_16), 0x1234);
    // Eight steps are PROGRAM, LD, four ST, _CAL and the LD inside the called code, which leaves
    // the engine mid-call with 0x1234 in the accumulator.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Engine_Step(), 1) << "step " << i;  // stops inside the call

    // Queues an operand for ADD so the pending-operand check fails; the program touches none of
    // the hooks, flags, step mode or file ring, so the following lines set them directly.
    ASSERT_TRUE(Alu_SetInBuf(var{Imm(TC_8), {1}}, static_cast<std::uint8_t>(cmds::ADD)));
    IO_SetRegHooks(CountRead, CountWrite);
    IO_extRetainSetWriteableFlag(true);
    prg_setRequestToStop(true);
    prg_setAckStopFlag(true);
    prg_getControl()->_step_mode = stepmode_stepbystep;
    prg_getControl()->_new_step = 1;
    rf_setActualFile(2);

    // Any check already true here would pass after the reset whether or not the reset handled that
    // part.
    for (const auto& c : kFreshChecks) EXPECT_FALSE(c.fresh()) << "not dirtied: " << c.part;
    Engine_Reset();
    for (const auto& c : kFreshChecks) EXPECT_TRUE(c.fresh()) << "not reset: " << c.part;
}

}  // namespace
