#include "engine/engine.h"

#include <bit>
#include <cstring>
#include <memory>

#include "engine/cmds.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "platform/module_state.h"

namespace {

constexpr std::uint64_t kFrameSize = 8;  // return address + caller's frame base

// Program status, control block and stack registers: the whole of this
// module's run-time state.
struct EngineState {
    PROG_T prog{0, P_DISABLE, 0, 0};
    _PROG_CONTROL control{};
    _STACK_S stack{0, kFrameSize};
};
constinit EngineState st;
KLX_MODULE_STATE(st, "engine/engine", Engine_Reset);

// Fixed for the life of the process; looked up once rather than per fetch.
const std::uint8_t* const program_memory = IO_progMemory().data();

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// After every scan end, whatever ended it, the next scan starts clean at
// Base_Address. The operand buffer is emptied too: an operation that failed
// leaves its operand there, which would otherwise make every later jump fail
// and feed stale operands to later operations.
void reset_for_next_scan() {
    Stack_Init();
    Prog_InitProg(0, st.prog.Base_Address);
    st.prog.Status = P_ENABLE;
    Alu_Init();
}

bool accu_is_bool(const var& accu) { return GetVarType(accu) == tBOOL; }

// Condition of JMPC/CALC/RETC (wantTrue) and the N forms; raises
// ACC_MUST_BE_BOOL for a non-BOOL accumulator.
bool condition(bool wantTrue, bool* taken) {
    const var& accu = Alu_Accumulator();
    if (!accu_is_bool(accu)) {
        Err_RiseError(ACC_MUST_BE_BOOL);
        return false;
    }
    *taken = wantTrue ? accu.value[0] == 1 : accu.value[0] == 0;
    return true;
}

// Jumps, calls, returns and XSP need every pending operation closed.
bool buffer_closed() {
    if (Alu_isEmpty()) return true;
    Err_RiseError(NOT_CLOSED_BRACKET);
    return false;
}

bool branch_taken(cmds op, cmds always, cmds onTrue, bool* taken) {
    if (op == always) {
        *taken = true;
        return true;
    }
    return condition(op == onTrue, taken);
}

bool target_of(const var& operand, std::uint64_t* target) {
    if (!(operand.Descriptor & DESC_INDIRECT) || (operand.Descriptor & DESC_AREA_MASK) != 0) {
        Err_RiseError(MUST_BE_PRG);
        return false;
    }
    *target = le32(operand.value);
    return true;
}

bool write_area(MemArea area, std::uint64_t address, std::uint64_t bits, std::uint8_t size) {
    switch (area) {
    case AREA_PROG: Err_RiseError(UNSUPPORTED_INSTRUCTION); return false;
    case AREA_DATA:
        IO_WriteMemLE(address, bits, size);
        return true;
    case AREA_STACK:
        for (std::uint8_t i = 0; i < size; ++i)
            IO_WriteStackByte(st.stack.base_stack + address + i, static_cast<std::uint8_t>(bits >> (8 * i)));
        return true;
    case AREA_REG:
        // One byte at a time from the lowest address: the register hook sees each.
        for (std::uint8_t i = 0; i < size; ++i) IO_WriteRegByte(address + i, static_cast<std::uint8_t>(bits >> (8 * i)));
        return true;
    }
    return false;
}

}  // namespace

// --- Program status -----------------------------------------------------------

bool Prog_InitProg(std::uint8_t index, std::uint64_t address) {
    if (index != 0) return false;
    st.prog.PC = st.prog.Base_Address = address;
    st.prog.Status = P_DISABLE;
    return true;
}

PROG_T* Prog_GetActualProg(std::uint8_t index) { return index == 0 ? &st.prog : nullptr; }
std::uint64_t Prog_GetActualPC(std::uint8_t) { return st.prog.PC; }
void Prog_SetActualPC(std::uint8_t, std::uint64_t pc) { st.prog.PC = pc; }
stat_s Prog_GetActualStatus(std::uint8_t) { return st.prog.Status; }
void Prog_SetActualStatus(std::uint8_t, stat_s status) { st.prog.Status = status; }
std::uint8_t Prog_GetProgIdx() { return 0; }

_PROG_CONTROL* prg_getControl() { return &st.control; }
void prg_setRetainWriteableFlag(bool flag) { IO_extRetainSetWriteableFlag(flag); }
bool prg_getRetainWritebleFlag() { return IO_extRetainGetWritebleFlag(); }
void prg_setInitPhaseDone(bool flag) { st.control._init_phase_done = flag ? 1 : 0; }
bool prg_getInitPhaseDone() { return st.control._init_phase_done != 0; }
void prg_setRequestToStop(bool flag) { st.control._request_to_stop = flag ? 1 : 0; }
bool prg_getRequestToStop() { return st.control._request_to_stop != 0; }
void prg_setAckStopFlag(bool flag) { st.control._ack_stop = flag ? 1 : 0; }
bool prg_getAckStopFlag() { return st.control._ack_stop != 0; }
void prg_setRequestRestart(bool flag) { st.control._request_restart = flag ? 1 : 0; }
bool prg_getRequestRestart() { return st.control._request_restart != 0; }
bool prg_takeRequestRestart() { return st.control._request_restart.exchange(0) != 0; }
void prg_setProgramState(prg_state state) { st.control._program_state = state; }
prg_state prg_getProgramState() { return static_cast<prg_state>(st.control._program_state.load()); }

const char* prg_programStateName(prg_state state)
{
    switch (state) {
    case PRG_STATE_RUNNING: return "running";
    case PRG_STATE_STOPPED: return "stopped";
    case PRG_STATE_LOAD_FAILED: return "load failed";
    default: return "none";
    }
}

void Err_RiseError(errtype) { st.prog.Status = P_SUSPEND; }

// --- Stack ------------------------------------------------------------------

void Stack_Init() {
    st.stack.base_stack = 0;
    st.stack.actual_stack = kFrameSize;
}

std::uint64_t Stack_GetBaseAddress() { return st.stack.base_stack; }
const _STACK_S& Stack_GetState() { return st.stack; }
void Stack_IncSPAddress(std::uint64_t count) { st.stack.actual_stack += count; }

bool Stack_Jump(std::uint64_t actualPC) {
    const std::uint64_t frame = st.stack.base_stack + st.stack.actual_stack;
    // The whole 8-byte frame header must fit, or the return would read back
    // a half-written caller base.
    if (frame > MAX_STACKSPACE - kFrameSize) return false;
    IO_WriteStackAddress(frame, actualPC);
    IO_WriteStackAddress(frame + 4, st.stack.base_stack);
    st.stack.base_stack = frame;
    st.stack.actual_stack = kFrameSize;
    return true;
}

bool Stack_Ret(std::uint64_t* nPC) {
    // Base 0 is the outermost level: a return there has no frame to pop.
    if (st.stack.base_stack == 0) return false;
    const std::uint32_t ret = IO_ReadStackAddress(st.stack.base_stack);
    const std::uint32_t caller = IO_ReadStackAddress(st.stack.base_stack + 4);
    if (ret == 0xFFFFFFFFu || caller == 0xFFFFFFFFu) return false;
    // Frames nest upwards; a caller base at or above ours means the frame
    // header was overwritten by the program.
    if (caller >= st.stack.base_stack) return false;
    st.stack.actual_stack = st.stack.base_stack - caller;
    st.stack.base_stack = caller;
    *nPC = ret;
    return true;
}

// --- Fetch and execute ------------------------------------------------------

bool Instr_checkInstrCode(std::uint8_t opcode) { return opcode < CMDS_COUNT; }

bool IO_ReadInstructionAndVariable(std::uint64_t address, std::uint8_t* buffer) {
    // Same rule as IO_ReadProgBytes (all 8 bytes inside program memory), kept
    // inline here: it runs once per instruction.
    if (address > MAX_PRGSPACE - INSTR_MAX_LEN) return false;
    std::memcpy(buffer, program_memory + address, INSTR_MAX_LEN);
    return true;
}

bool Prog_ReadInstruction(std::uint64_t address, std::uint8_t* buffer) {
    if (!IO_ReadInstructionAndVariable(address, buffer)) {
        Err_RiseError(FETCH_ERROR);
        return false;
    }
    if (buffer[0] == 255 && st.prog.Base_Address == 0) st.prog.Base_Address = 1;
    return Instr_checkInstrCode(buffer[0]);
}

bool Prog_Fetch(std::uint8_t, std::uint8_t* buffer) {
    if (st.prog.Status != P_ENABLE) return false;
    if (!Prog_ReadInstruction(st.prog.PC, buffer)) {
        st.prog.Status = P_ERROR;
        return false;
    }
    st.prog.PC += Instr_Length(buffer[1]);
    return st.prog.PC < MAX_PRGSPACE;
}

namespace {

// Decodes the fetched instruction and runs its handler.
bool execute(const std::uint8_t* buffer) {
    var operand;
    operand.Descriptor = buffer[1];
    // Only the operand's own bytes: the rest of the 8-byte fetch belongs to
    // the next instruction.
    std::memcpy(operand.value, buffer + 2, sizeof operand.value);
    VarSetBits(operand, VarGetBits(operand) & VAR_SIZE_MASK[Instr_OperandSize(buffer[1])]);
    return instr_table[buffer[0]].handler(buffer[0], operand);
}

}  // namespace

int Prog_Exec(std::uint8_t* buffer) {
    if (!Instr_checkInstrCode(buffer[0])) return 0;
    return execute(buffer) ? 1 : 0;
}

bool Engine_Init() {
    Stack_Init();
    Alu_Init();
    Prog_InitProg(0, 0);
    return true;
}

void Engine_Reset() {
    // Re-created in place: the control block's atomics cannot be assigned, and
    // a member added later starts from its initialiser here too.
    std::construct_at(&st);
    Alu_Reset();
    IO_MemoryReset();
    rf_Reset();
}

int Engine_Step() {
    std::uint8_t buffer[INSTR_MAX_LEN];
    // Prog_Fetch has checked the opcode.
    if (!Prog_Fetch(0, buffer) || !execute(buffer)) {
        reset_for_next_scan();
        return 0;
    }
    return 1;
}

void Engine_AbortScan() { reset_for_next_scan(); }

namespace {

// The handlers of the most frequent instructions, inlined into the scan loop
// where the opcode is a constant (their table entries call them too).
[[gnu::always_inline]] inline bool load(std::uint8_t opcode, var& operand) {
    var& accu = Alu_Accumulator();
    if (opcode == static_cast<std::uint8_t>(cmds::LDP)) {
        // A pointer into data memory: the operand's address, not its value.
        accu.Descriptor = 0xA3;
        VarSetBits(accu, VarGetBits(operand) & 0xFFFFFFFFu);
    } else {
        TransformVariableToValue(operand, accu);
        if (opcode == static_cast<std::uint8_t>(cmds::LDN)) Alu_Negate(accu);
    }
    return true;
}

[[gnu::always_inline]] inline bool store(std::uint8_t opcode, var& operand) {
    const auto op = static_cast<cmds>(opcode);
    if (op != cmds::STA && !(operand.Descriptor & DESC_INDIRECT)) {
        Err_RiseError(ST_NEED_POINTER);
        return false;
    }
    const var& accu = Alu_Accumulator();
    // The value to store: the accumulator itself unless STN/STP derive one.
    var copy;
    const var* value = &accu;
    if (op == cmds::STN) {
        varcopy(copy, accu);
        Alu_Negate(copy);
        value = &copy;
    } else if (op == cmds::STP) {
        // The accumulator holds an address; read the value there in the
        // operand's area and type.
        var ref{};
        ref.Descriptor = static_cast<std::uint8_t>(operand.Descriptor | DESC_INDIRECT);
        std::memcpy(ref.value, accu.value, 4);
        TransformVariableToValue(ref, copy);
        value = &copy;
    }
    std::uint64_t address;
    std::uint8_t destDescriptor;
    if (op == cmds::STA) {
        var where{};
        TransformVariableToValue(operand, where);
        address = le32(where.value);
        destDescriptor = accu.Descriptor;
    } else {
        address = le32(operand.value);
        destDescriptor = operand.Descriptor;
    }
    std::uint64_t bits;
    if (Alu_ConvertKeepsBytes(value->Descriptor, destDescriptor)) {
        // Taken apart from Alu_Convert so the value stays out of memory.
        bits = VarGetBits(*value) & VAR_SIZE_MASK[VarGetSize(*value)];
    } else {
        var converted;
        if (!Alu_Convert(*value, destDescriptor, converted)) return false;
        bits = VarGetBits(converted);
    }
    const auto area = static_cast<MemArea>((destDescriptor & DESC_AREA_MASK) >> DESC_AREA_SHIFT);
    return write_area(area, address, bits, _var_size[destDescriptor & DESC_TYPE_MASK]);
}

[[gnu::always_inline]] inline bool jump(std::uint8_t opcode, var& operand) {
    if (!buffer_closed()) return false;
    std::uint64_t target;
    if (!target_of(operand, &target)) return false;
    bool taken;
    if (!branch_taken(static_cast<cmds>(opcode), cmds::JMP, cmds::JMPC, &taken)) return false;
    if (taken) st.prog.PC = target;
    return true;
}

// An opcode's handler; the frequent ones inlined, the opcode folded in.
template <std::uint8_t N>
[[gnu::always_inline]] inline bool run_handler(var& operand) {
    constexpr InstrHandler handler = instr_table[N].handler;
    if constexpr (handler == Func_LD) return load(N, operand);
    else if constexpr (handler == Func_ST) return store(N, operand);
    else if constexpr (handler == Func_JMP) return jump(N, operand);
    else return handler(N, operand);
}

// The fetch and operand decoding of Engine_Step for the common case: a running
// program, the whole instruction inside program memory, a known opcode. Any
// other case changes nothing and is left to Engine_Step, which raises the error.
[[gnu::always_inline]] inline bool fetch_fast(std::uint8_t& opcode, var& operand) {
    const std::uint64_t pc = st.prog.PC;
    if (st.prog.Status != P_ENABLE || pc > MAX_PRGSPACE - INSTR_MAX_LEN) return false;
    // The whole instruction in one load: opcode, descriptor, then the operand's bytes.
    std::uint64_t raw;
    std::memcpy(&raw, program_memory + pc, sizeof raw);
    if constexpr (std::endian::native != std::endian::little) raw = __builtin_bswap64(raw);
    opcode = static_cast<std::uint8_t>(raw);
    const auto d = static_cast<std::uint8_t>(raw >> 8);
    const std::uint64_t next = pc + Instr_Length(d);
    if (opcode >= CMDS_COUNT || next >= MAX_PRGSPACE) return false;
    st.prog.PC = next;
    operand.Descriptor = d;
    VarSetBits(operand, (raw >> 16) & VAR_SIZE_MASK[Instr_OperandSize(d)]);
    return true;
}

}  // namespace

#if defined(__GNUC__)
// Threaded dispatch: every handler's label ends with its own fetch and jump,
// so the branch predictor learns each instruction's successor, and the
// handler of each opcode is a direct call the compiler may inline.
#define ENGINE_OPCODES(X)                                                                                              \
    X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19)     \
    X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33) X(34) X(35) X(36) X(37)     \
    X(38) X(39) X(40) X(41) X(42) X(43) X(44) X(45) X(46) X(47) X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55)     \
    X(56) X(57) X(58) X(59) X(60) X(61) X(62) X(63) X(64) X(65) X(66) X(67) X(68) X(69) X(70)
static_assert(CMDS_COUNT == 71, "ENGINE_OPCODES lists one label per opcode");

std::uint64_t Engine_RunScan(std::uint64_t max_steps, bool (*stop)()) {
#define ENGINE_LABEL_ADDRESS(N) &&op_##N,
    static const void* const labels[CMDS_COUNT] = {ENGINE_OPCODES(ENGINE_LABEL_ADDRESS)};
#undef ENGINE_LABEL_ADDRESS
    std::uint64_t n = 0;
    std::uint8_t opcode = 0;
    var operand;
#define ENGINE_NEXT()                                      \
    do {                                                   \
        if (n >= max_steps || (stop && stop())) goto abort; \
        ++n;                                               \
        if (!fetch_fast(opcode, operand)) goto slow;       \
        goto* labels[opcode];                              \
    } while (0)
#define ENGINE_HANDLER(N)                                  \
    op_##N : {                                             \
        if (!run_handler<N>(operand)) goto scan_end;       \
        ENGINE_NEXT();                                     \
    }
    ENGINE_NEXT();
    ENGINE_OPCODES(ENGINE_HANDLER)
slow:
    if (Engine_Step() == 0) return n;
    ENGINE_NEXT();
scan_end:
    reset_for_next_scan();
    return n;
abort:
    Engine_AbortScan();
    return n;
#undef ENGINE_HANDLER
#undef ENGINE_NEXT
}
#undef ENGINE_OPCODES
#else
std::uint64_t Engine_RunScan(std::uint64_t max_steps, bool (*stop)()) {
    std::uint64_t n = 0;
    while (n < max_steps) {
        if (stop && stop()) break;
        ++n;
        if (Engine_Step() == 0) return n;
    }
    Engine_AbortScan();
    return n;
}
#endif

// --- Handlers ---------------------------------------------------------------

bool Func_NONE(std::uint8_t, var&) { return true; }
bool Func_LD(std::uint8_t opcode, var& operand) { return load(opcode, operand); }
bool Func_ST(std::uint8_t opcode, var& operand) { return store(opcode, operand); }
bool Func_JMP(std::uint8_t opcode, var& operand) { return jump(opcode, operand); }



// Bracketed forms are not supported: they end the scan.
bool Func_Bracket(std::uint8_t, var&) { return false; }


bool Func_CAL(std::uint8_t opcode, var& operand) {
    if (!buffer_closed()) return false;
    std::uint64_t target;
    if (!target_of(operand, &target)) return false;
    bool taken;
    if (!branch_taken(static_cast<cmds>(opcode), cmds::_CAL, cmds::CALC, &taken)) return false;
    if (!taken) return true;
    if (!Stack_Jump(st.prog.PC)) {
        Err_RiseError(STACK_OVFL);
        return false;
    }
    st.prog.PC = target;
    return true;
}

bool Func_RET(std::uint8_t opcode, var&) {
    if (!buffer_closed()) return false;
    // The condition is decided before anything is popped: a return not taken
    // keeps the callee's frame.
    bool taken;
    if (!branch_taken(static_cast<cmds>(opcode), cmds::RET, cmds::RETC, &taken)) return false;
    if (!taken) return true;
    std::uint64_t npc;
    if (!Stack_Ret(&npc)) {
        Err_RiseError(STACK_OVFL);
        return false;
    }
    st.prog.PC = npc;
    return true;
}

bool Func_XSP(std::uint8_t, var& operand) {
    if (!buffer_closed()) return false;
    if (operand.Descriptor & DESC_INDIRECT) {
        Err_RiseError(MUST_BE_INTEGER);
        return false;
    }
    Stack_IncSPAddress(operand.value[0]);
    return true;
}

bool Func_END_PROGRAM(std::uint8_t, var&) { return false; }

bool Func_PROGRAM(std::uint8_t, var&) {
    if (prg_getRetainWritebleFlag()) prg_setRetainWriteableFlag(false);
    st.prog.Base_Address = st.prog.PC;
    prg_setInitPhaseDone(st.prog.PC != 0);
    return true;
}

bool Func_PUTC(std::uint8_t, var& operand) {
    var v{};
    TransformVariableToValue(operand, v);
    PutCVariable(v);
    return true;
}

bool Func_CLA(std::uint8_t, var&) {
    Err_RiseError(UNSUPPORTED_INSTRUCTION);
    return false;
}
