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
// where the opcode is a constant (their table entries call them too). The
// operand comes as its descriptor and value bits, which the loop keeps in
// registers.
[[gnu::always_inline]] inline bool load(std::uint8_t opcode, std::uint8_t d, std::uint64_t bits) {
    var& accu = Alu_Accumulator();
    if (opcode == static_cast<std::uint8_t>(cmds::LDP)) {
        // A pointer into data memory: the operand's address, not its value.
        accu.Descriptor = 0xA3;
        VarSetBits(accu, bits & 0xFFFFFFFFu);
    } else {
        const std::uint64_t v = Alu_OperandValue(d, bits);
        accu.Descriptor = static_cast<std::uint8_t>(d & ~DESC_INDIRECT);
        VarSetBits(accu, v);
        if (opcode == static_cast<std::uint8_t>(cmds::LDN)) Alu_Negate(accu);
    }
    return true;
}

[[gnu::always_inline]] inline bool store(std::uint8_t opcode, std::uint8_t d, std::uint64_t bits) {
    const auto op = static_cast<cmds>(opcode);
    if (op != cmds::STA && !(d & DESC_INDIRECT)) {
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
        ref.Descriptor = static_cast<std::uint8_t>(d | DESC_INDIRECT);
        std::memcpy(ref.value, accu.value, 4);
        TransformVariableToValue(ref, copy);
        value = &copy;
    }
    std::uint64_t address;
    std::uint8_t destDescriptor;
    if (op == cmds::STA) {
        address = Alu_OperandValue(d, bits) & 0xFFFFFFFFu;
        destDescriptor = accu.Descriptor;
    } else {
        address = bits & 0xFFFFFFFFu;
        destDescriptor = d;
    }
    std::uint64_t value_bits;
    if (Alu_ConvertKeepsBytes(value->Descriptor, destDescriptor)) {
        // Taken apart from Alu_Convert so the value stays out of memory.
        value_bits = VarGetBits(*value) & VAR_SIZE_MASK[VarGetSize(*value)];
    } else {
        var converted;
        if (!Alu_Convert(*value, destDescriptor, converted)) return false;
        value_bits = VarGetBits(converted);
    }
    const auto area = static_cast<MemArea>((destDescriptor & DESC_AREA_MASK) >> DESC_AREA_SHIFT);
    return write_area(area, address, value_bits, _var_size[destDescriptor & DESC_TYPE_MASK]);
}

[[gnu::always_inline]] inline bool jump(std::uint8_t opcode, std::uint8_t d, std::uint64_t bits) {
    if (!buffer_closed()) return false;
    if (!(d & DESC_INDIRECT) || (d & DESC_AREA_MASK) != 0) {
        Err_RiseError(MUST_BE_PRG);
        return false;
    }
    bool taken;
    if (!branch_taken(static_cast<cmds>(opcode), cmds::JMP, cmds::JMPC, &taken)) return false;
    if (taken) st.prog.PC = bits & 0xFFFFFFFFu;
    return true;
}

// Integer addition, subtraction and the comparisons with nothing pending, both
// operands unsigned (or BOOL for a comparison): the bulk of a control program's
// arithmetic. Computed here as the arithmetic unit computes them (the result's
// size from its value; a comparison through float, rounding included). Any other
// case returns false having changed nothing, and the unit's handler runs.
template <cmds Op>
[[gnu::always_inline]] inline bool operation_fast(std::uint8_t d, std::uint64_t operand_bits) {
    constexpr bool is_compare = Op >= cmds::GT && Op <= cmds::LT;
    // Signed bit clear and type code 1..3 (0..3 for a comparison: BOOL too).
    constexpr std::uint8_t lowest = is_compare ? TC_BOOL : TC_8;
    const auto unsigned_int = [](std::uint8_t desc) {
        const std::uint8_t code = desc & (DESC_SIGNED | DESC_TYPE_MASK);
        return code >= lowest && code <= TC_32;
    };
    var& accu = Alu_Accumulator();
    if (!Alu_isEmpty() || !unsigned_int(accu.Descriptor) || !unsigned_int(d)) return false;
    std::uint64_t b;
    if (!(d & DESC_INDIRECT)) b = operand_bits;  // masked to its size by the fetch
    else if ((d & DESC_AREA_MASK) == (AREA_DATA << DESC_AREA_SHIFT))
        b = IO_ReadMemLE(operand_bits & 0xFFFFFFFFu, _var_size[d & DESC_TYPE_MASK]);
    else return false;
    const std::uint64_t bits = VarGetBits(accu);
    const auto a = static_cast<std::uint32_t>(bits);
    std::uint32_t result;
    if constexpr (is_compare) {
        const float diff = static_cast<float>(a) - static_cast<float>(static_cast<std::uint32_t>(b));
        bool r;
        if constexpr (Op == cmds::GT) r = diff > 0;
        else if constexpr (Op == cmds::GE) r = diff >= 0;
        else if constexpr (Op == cmds::EQ) r = diff == 0;
        else if constexpr (Op == cmds::NE) r = diff != 0;
        else if constexpr (Op == cmds::LE) r = diff <= 0;
        else r = diff < 0;
        result = r ? 1 : 0;
        accu.Descriptor = static_cast<std::uint8_t>((accu.Descriptor & 0xF0) | TC_BOOL);
    } else {
        const std::uint64_t r = Op == cmds::ADD ? std::uint64_t{a} + b : std::uint64_t{a} - b;
        // Sized as Int32GetSize sizes it: a difference below zero is negative here.
        const auto sr = static_cast<std::int64_t>(r);
        std::uint8_t code;
        if (sr >= -128 && sr < 256) code = TC_8, result = static_cast<std::uint32_t>(r) & 0xFFu;
        else if (sr >= -32768 && sr < 65536) code = TC_16, result = static_cast<std::uint32_t>(r) & 0xFFFFu;
        else code = TC_32, result = static_cast<std::uint32_t>(r);
        accu.Descriptor = static_cast<std::uint8_t>((accu.Descriptor & 0xE0) | code);
    }
    // Only the low four value bytes, as the unit writes them.
    VarSetBits(accu, (bits & ~std::uint64_t{0xFFFFFFFFu}) | result);
    return true;
}

// An opcode's handler; the frequent ones inlined, the opcode folded in. The
// others get the operand record built for them.
template <std::uint8_t N>
[[gnu::always_inline]] inline bool run_handler(std::uint8_t d, std::uint64_t bits) {
    constexpr InstrHandler handler = instr_table[N].handler;
    constexpr auto op = static_cast<cmds>(N);
    if constexpr (handler == Func_LD) return load(N, d, bits);
    else if constexpr (handler == Func_ST) return store(N, d, bits);
    else if constexpr (handler == Func_JMP) return jump(N, d, bits);
    else {
        if constexpr (op == cmds::ADD || op == cmds::SUB || op == cmds::GT || op == cmds::GE || op == cmds::EQ ||
                      op == cmds::NE || op == cmds::LE || op == cmds::LT) {
            if (operation_fast<op>(d, bits)) return true;
        }
        var operand;
        operand.Descriptor = d;
        VarSetBits(operand, bits);
        return handler(N, operand);
    }
}

// The fetch and operand decoding of Engine_Step for the common case: a running
// program, the whole instruction inside program memory, a known opcode. Any
// other case changes nothing and is left to Engine_Step, which raises the error.
[[gnu::always_inline]] inline bool fetch_fast(std::uint8_t& opcode, std::uint8_t& d, std::uint64_t& bits) {
    const std::uint64_t pc = st.prog.PC;
    if (st.prog.Status != P_ENABLE || pc > MAX_PRGSPACE - INSTR_MAX_LEN) return false;
    // The whole instruction in one load: opcode, descriptor, then the operand's bytes.
    std::uint64_t raw;
    std::memcpy(&raw, program_memory + pc, sizeof raw);
    if constexpr (std::endian::native != std::endian::little) raw = __builtin_bswap64(raw);
    opcode = static_cast<std::uint8_t>(raw);
    d = static_cast<std::uint8_t>(raw >> 8);
    const std::uint64_t next = pc + Instr_Length(d);
    if (opcode >= CMDS_COUNT || next >= MAX_PRGSPACE) return false;
    st.prog.PC = next;
    bits = (raw >> 16) & VAR_SIZE_MASK[Instr_OperandSize(d)];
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
    std::uint8_t descriptor = 0;
    std::uint64_t bits = 0;
#define ENGINE_NEXT()                                               \
    do {                                                            \
        if (n >= max_steps || (stop && stop())) goto abort;         \
        ++n;                                                        \
        if (!fetch_fast(opcode, descriptor, bits)) goto slow;       \
        goto* labels[opcode];                                       \
    } while (0)
#define ENGINE_HANDLER(N)                                           \
    op_##N : {                                                      \
        if (!run_handler<N>(descriptor, bits)) goto scan_end;       \
        ENGINE_NEXT();                                              \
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
bool Func_LD(std::uint8_t opcode, var& operand) { return load(opcode, operand.Descriptor, VarGetBits(operand)); }
bool Func_ST(std::uint8_t opcode, var& operand) { return store(opcode, operand.Descriptor, VarGetBits(operand)); }
bool Func_JMP(std::uint8_t opcode, var& operand) { return jump(opcode, operand.Descriptor, VarGetBits(operand)); }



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
