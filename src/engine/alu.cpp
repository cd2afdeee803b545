/*
 * Evaluates the engine's arithmetic, logic, comparison and math instructions on typed variables
 * against an accumulator. A small buffer of pending operands and opcodes is kept in module state
 * and reset through the module-state registration. Func_Operation applies an operand straight to
 * the accumulator when nothing is pending. Only an operation that fails is parked in the buffer,
 * which Alu_PerformOperation and Alu_Calc later fold pairwise from the top. Integer results are
 * stored as little-endian patterns whose type code Int32GetSize narrows to the width the value
 * needs. The file also converts between variable types, saturates float-to-integer casts and
 * prints variables.
 */
#include "engine/alu.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/cmds.h"
#include "engine/engine.h"
#include "engine/memory.h"
#include "platform/module_state.h"

// Accumulator, operand buffer, opcodes and index together; Alu_Reset value-initialises all of
// them.
constinit _ALU_STATE_S alu_state;
KLX_MODULE_STATE(alu_state, "engine/alu", Alu_Reset);

namespace {

// Float bit pattern that Alu_Matematics gives an operand whose type lies past tREAL.
constexpr std::uint32_t kNanPattern = 0x7F810000u;

// The operations are named by the one instruction table's opcodes.
constexpr std::uint8_t op(cmds c) { return static_cast<std::uint8_t>(c); }

// The operations run once per instruction: their helpers are folded into the
// engine's handler rather than called.
#define ALU_INLINE [[gnu::always_inline]] inline

ALU_INLINE std::uint32_t le32(const var& v) { return static_cast<std::uint32_t>(VarGetBits(v)); }

// Writes x little-endian into value[0..3] whatever the host order; the memcpy is taken only on
// little-endian hosts, where it gives the same bytes. Bytes past the fourth are untouched.
ALU_INLINE void set_le32(var& v, std::uint32_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(v.value, &x, 4);
    } else {
        for (int i = 0; i < 4; ++i) v.value[i] = static_cast<std::uint8_t>(x >> (8 * i));
    }
}

// GetVariableValue.
ALU_INLINE std::uint64_t value_of(var& v) {
    // Sign-extends short signed values inside v itself, so a later le32 of v sees the full 32-bit
    // pattern; e.g. INT8 0xFE gets bytes 1..3 set to 0xFF and reads as 0xFFFFFFFE.
    const vartypes t = GetVarType(v);
    if (t == tINT8 && (v.value[0] & 0x80)) v.value[1] = v.value[2] = v.value[3] = 255;
    if (t == tINT16 && (v.value[1] & 0x80)) v.value[2] = v.value[3] = 255;
    return le32(v);
}

ALU_INLINE float as_float(const var& v) {
    float f;
    const std::uint32_t bits = le32(v);
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The same reinterpretation for a raw pattern, used only for the non-numeric operand of
// Alu_Matematics.
float bits_float(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

ALU_INLINE void set_float(var& v, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    set_le32(v, bits);
}

ALU_INLINE bool is_signed_int(vartypes t) { return t == tINT8 || t == tINT16 || t == tINT32; }
// These range tests rely on the order of vartypes: the integers lie in tUINT8..tINT32, with the
// unsigned ones tUINT8..tUINT32 first.
ALU_INLINE bool is_int(vartypes t) { return t >= tUINT8 && t <= tINT32; }
ALU_INLINE bool is_unsigned_int(vartypes t) { return t >= tUINT8 && t <= tUINT32; }

// An operand as it enters comparisons and mathematical functions: signed
// integers by their signed value, other integers and BOOL by their value.
ALU_INLINE float to_float(var& v, vartypes t) {
    if (t == tREAL) return as_float(v);
    const std::uint64_t raw = value_of(v);
    // e.g. INT16 0xFFFF is extended to 0xFFFFFFFF and read as int32 -1, giving -1.0f, while UINT16
    // 0xFFFF gives 65535.0f.
    if (is_signed_int(t)) return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    return static_cast<float>(static_cast<std::uint32_t>(raw));
}

// An operand as an integer for integer arithmetic: a REAL operand is truncated
// rather than taken as its bit pattern.
ALU_INLINE std::uint64_t int_operand(var& v, vartypes t) {
    // _REAL2INT32 truncates toward zero, saturates and maps NaN to 0: 2.9 enters as 2 and -2.9 as
    // -2.
    if (t == tREAL) return static_cast<std::uint64_t>(_REAL2INT32(as_float(v)));
    return value_of(v);
}

// The operand as a true signed number for division: UINT32 0xFFFFFFFF is 4294967295, while INT32
// with the same bits is -1.
ALU_INLINE std::int64_t signed_value(var& v, vartypes t) {
    if (t == tREAL) return _REAL2INT32(as_float(v));
    const std::uint32_t raw = static_cast<std::uint32_t>(value_of(v));
    return is_signed_int(t) ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw)) : static_cast<std::int64_t>(raw);
}

// With a signed operand, a negative result keeps its 32-bit two's-complement
// pattern (as the wrap-around of signed ADD gives it): narrowed to one or two
// bytes and marked unsigned it would lose its sign in a wider signed variable.
ALU_INLINE void store_int_result(var& v, std::int64_t r, bool signedOperand) {
    // e.g. INT8 -3 is stored as 0xFFFFFFFD with size 4 rather than 0xFD with size 1; without a
    // signed operand a negative r is narrowed instead.
    if (signedOperand && r < 0) r = static_cast<std::uint32_t>(r);
    // Int32GetSize also rewrites the descriptor's type code to the width it picks, so the result's
    // type follows its value.
    const std::uint8_t size = Int32GetSize(r, v);
    std::uint32_t x = static_cast<std::uint32_t>(r);
    if (size == 1) x &= 0xFFu;
    else if (size == 2) x &= 0xFFFFu;
    set_le32(v, x);
}

ALU_INLINE void set_bool_result(var& v, bool b) {
    // The upper descriptor nibble is kept and the type code becomes BOOL, so op1's type is
    // replaced by the result's.
    v.Descriptor = static_cast<std::uint8_t>((v.Descriptor & 0xF0) | TC_BOOL);
    set_le32(v, b ? 1u : 0u);
}

ALU_INLINE bool admit_arith(vartypes t1, vartypes t2) {
    // Admitted pairs: the same type, two types within tBYTE..tUINT32, or two within tUINT8..tREAL,
    // which lets integers and REAL mix.
    return t1 == t2 || (t1 >= tBYTE && t1 <= tUINT32 && t2 >= tBYTE && t2 <= tUINT32) ||
           (t1 >= tUINT8 && t1 <= tREAL && t2 >= tUINT8 && t2 <= tREAL);
}

ALU_INLINE bool admit_logic(vartypes t1, vartypes t2) {
    // Besides the integer/REAL range, any two types below tINT8 pair for the logic operations.
    return t1 == t2 || (t1 < tINT8 && t2 < tINT8) || (t1 >= tUINT8 && t1 <= tREAL && t2 >= tUINT8 && t2 <= tREAL);
}

// Types of both operands when the rule admits the pair; MUST_BE_EGUAL otherwise.
ALU_INLINE bool admitted(const var& op1, const var& op2, bool (*rule)(vartypes, vartypes), vartypes& t1, vartypes& t2) {
    t1 = GetVarType(op1);
    t2 = GetVarType(op2);
    // An unknown type is reported as VAR_ERR before the rule is tried, so it never shows as
    // MUST_BE_EGUAL.
    if (t1 == tUNKNOWN || t2 == tUNKNOWN) {
        Err_RiseError(VAR_ERR);
        return false;
    }
    if (rule(t1, t2)) return true;
    Err_RiseError(MUST_BE_EGUAL);
    return false;
}

enum class Arith { Add, Sub, Mul };

ALU_INLINE bool arith(var& op1, var& op2, Arith op) {
    // All three work on 64-bit unsigned values; the wrap-around leaves the same low 32 bits as
    // signed arithmetic would.
    auto compute = [op](std::uint64_t a, std::uint64_t b) { return op == Arith::Add ? a + b : op == Arith::Sub ? a - b : a * b; };
    vartypes t1, t2;
    // Two unsigned integers, the common case, ahead of the general rules
    // (which give the same: admitted, no sign extension, unsigned result).
    if (is_unsigned_int(GetVarType(op1)) && is_unsigned_int(GetVarType(op2))) {
        // e.g. UINT8 200 + UINT8 100 = 300, which Int32GetSize stores as a 16-bit value: the type
        // widens instead of wrapping.
        store_int_result(op1, static_cast<std::int64_t>(compute(le32(op1), le32(op2))), false);
        return true;
    }
    if (!admitted(op1, op2, admit_arith, t1, t2)) return false;
    // With REAL first the result stays REAL and op2 enters by its value. With an integer first and
    // REAL second the REAL is truncated instead: INT16 7 + REAL 2.9 gives 9.
    if (t1 == tREAL) {
        const float a = as_float(op1);
        const float b = to_float(op2, t2);
        set_float(op1, op == Arith::Add ? a + b : op == Arith::Sub ? a - b : a * b);
        return true;
    }
    if (!is_int(t1)) return true;  // BOOL, DATE, TIMEDAY, byte array: unchanged
    // Same bit pattern whether computed signed or unsigned: wrap in 64 bits.
    const std::uint64_t a = value_of(op1);
    const std::uint64_t b = int_operand(op2, t2);
    store_int_result(op1, static_cast<std::int64_t>(compute(a, b)), is_signed_int(t1) || is_signed_int(t2));
    return true;
}

enum class Logic { And, Or, Xor };

ALU_INLINE bool logic(var& op1, var& op2, Logic op, bool negate) {
    vartypes t1, t2;
    if (!admitted(op1, op2, admit_logic, t1, t2)) return false;
    // BOOL: op2 counts as true when nonzero, and negation applies to op2 only, so ANDN gives a AND
    // NOT b.
    if (t1 == tBOOL) {
        const bool a = value_of(op1) != 0;
        bool b = value_of(op2) != 0;
        if (negate) b = !b;
        set_bool_result(op1, op == Logic::And ? (a && b) : op == Logic::Or ? (a || b) : (a != b));
        return true;
    }
    // REAL: bitwise on op1's raw float bits and op2's value (a REAL op2 by its bits too); the
    // descriptor still says REAL.
    if (t1 == tREAL) {
        const std::uint32_t a = le32(op1);
        std::uint32_t b = static_cast<std::uint32_t>(value_of(op2));
        if (negate) b = ~b;
        set_le32(op1, op == Logic::And ? (a & b) : op == Logic::Or ? (a | b) : (a ^ b));
        return true;
    }
    if (!is_int(t1)) return true;
    const std::uint64_t a = value_of(op1);
    std::uint64_t b = int_operand(op2, t2);
    // The complement spans 64 bits and store_int_result keeps the low bits; e.g. UINT8 0x0F ANDN
    // 0x03 gives 0x0C.
    if (negate) b = ~b;
    store_int_result(op1, static_cast<std::int64_t>(op == Logic::And ? (a & b) : op == Logic::Or ? (a | b) : (a ^ b)),
                     is_signed_int(t1) || is_signed_int(t2));
    return true;
}

ALU_INLINE bool divide(var& op1, var& op2) {
    vartypes t1, t2;
    if (!admitted(op1, op2, admit_arith, t1, t2)) return false;
    if (t1 == tREAL) {
        set_float(op1, as_float(op1) / to_float(op2, t2));
        return true;
    }
    if (!is_int(t1)) return true;
    // Both operands enter by their own value (signed ones by their signed value);
    // 64-bit division of 32-bit values cannot overflow.
    const std::int64_t b = signed_value(op2, t2);
    if (b == 0) return true;  // dividend left as it is
    const std::int64_t a = signed_value(op1, t1);
    // Division truncates toward zero: INT16 -7 / UINT8 2 gives -3, kept as a 32-bit pattern
    // because one operand is signed.
    store_int_result(op1, a / b, is_signed_int(t1) || is_signed_int(t2));
    return true;
}

ALU_INLINE bool compare(var& op1, var& op2, std::uint8_t opcode) {
    // There is no admission check here: both operands of any type go through to_float, and the
    // sign of their difference decides the result.
    const float d = to_float(op1, GetVarType(op1)) - to_float(op2, GetVarType(op2));
    bool r = false;
    switch (opcode) {
    case op(cmds::GT): case op(cmds::GT_O): r = d > 0; break;
    case op(cmds::GE): case op(cmds::GE_O): r = d >= 0; break;
    case op(cmds::EQ): case op(cmds::EQ_O): r = d == 0; break;
    case op(cmds::NE): case op(cmds::NE_O): r = d != 0; break;
    case op(cmds::LE): case op(cmds::LE_O): r = d <= 0; break;
    case op(cmds::LT): case op(cmds::LT_O): r = d < 0; break;
    default: break;
    }
    set_bool_result(op1, r);
    return true;
}

bool is_in_data(std::uint64_t address) {
    // Data addresses form two windows: below RETAIN_MEM_OFFSET the plain memory up to
    // MAX_MEMSPACE, at or above it the retain area of MAX_RETAINSPACE bytes.
    return address < RETAIN_MEM_OFFSET ? address < MAX_MEMSPACE : address - RETAIN_MEM_OFFSET < MAX_RETAINSPACE;
}

std::uint8_t read_area(MemArea area, std::uint64_t address) {
    switch (area) {
    case AREA_PROG: return IO_ReadProgByte(address);
    case AREA_DATA: return IO_ReadMemByte(address);
    // Stack addresses are relative to the current stack base.
    case AREA_STACK: return IO_ReadStackByte(Stack_GetBaseAddress() + address);
    case AREA_REG: return IO_ReadRegByte(address);
    }
    // An area value outside the four cases reads as 255.
    return 255;
}

}  // namespace

std::uint64_t Alu_ReadArea(std::uint8_t descriptor, std::uint64_t address, std::uint8_t size) {
    // The area comes from a bit field of the descriptor; bytes are assembled little-endian, so
    // size 2 reading 0x34 then 0x12 gives 0x1234.
    const auto area = static_cast<MemArea>((descriptor & DESC_AREA_MASK) >> DESC_AREA_SHIFT);
    // Lowest address first: a register computes its whole value when its
    // low byte is read, so the bytes above must be taken after it.
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(read_area(area, address + i)) << (8 * i);
    return v;
}

// Like value_of, it sign-extends v in place before reading it.
std::uint64_t GetVariableValue(var& v) { return value_of(v); }


// Empties the buffer and clears the flag but keeps the accumulator and the stale buffer contents;
// Alu_Reset clears everything.
void Alu_Init() {
    alu_state.alu.idx = 0;
    alu_state.alu.Flag = 0;
}

void Alu_Reset() { alu_state = _ALU_STATE_S{}; }

var Alu_GetAccumultor() { return alu_state.AccuValue; }
void Alu_SetAccumultor(const var& v) { alu_state.AccuValue = v; }
const _ALU_S& Alu_GetState() { return alu_state.alu; }

// Stores the operand and opcode at idx and advances idx. The entry that fills the last slot is
// kept but reported with ALU_FULL and false.
bool Alu_SetInBuf(const var& operand, std::uint8_t opcode) {
    if (alu_state.alu.idx >= MAX_ALU_BUF) {
        Err_RiseError(ALU_FULL);
        return false;
    }
    TransformVariableToValue(operand, alu_state.AluBuf[alu_state.alu.idx]);
    alu_state.AluOps[alu_state.alu.idx] = opcode;
    if (++alu_state.alu.idx >= MAX_ALU_BUF) {
        Err_RiseError(ALU_FULL);
        return false;
    }
    return true;
}

namespace {

// NotAnOperation lets callers tell an opcode this ALU does not handle apart from an operation that
// failed.
enum class OpResult { Done, Failed, NotAnOperation };

// op1 ∘ op2 into op1, by the operation's opcode.
ALU_INLINE OpResult apply_operation(std::uint8_t opcode, var& op1, var& op2) {
    bool ok;
    switch (opcode) {
    case op(cmds::AND): case op(cmds::ANDN): ok = logic(op1, op2, Logic::And, opcode == op(cmds::ANDN)); break;
    case op(cmds::OR): case op(cmds::ORN): ok = logic(op1, op2, Logic::Or, opcode == op(cmds::ORN)); break;
    case op(cmds::XOR): case op(cmds::XORN): ok = logic(op1, op2, Logic::Xor, opcode == op(cmds::XORN)); break;
    case op(cmds::ADD): case op(cmds::ADD_O): ok = arith(op1, op2, Arith::Add); break;
    case op(cmds::SUB): case op(cmds::SUB_O): ok = arith(op1, op2, Arith::Sub); break;
    case op(cmds::MUL): case op(cmds::MUL_O): ok = arith(op1, op2, Arith::Mul); break;
    case op(cmds::DIV): case op(cmds::DIV_O): ok = divide(op1, op2); break;
    default:
        // Comparisons and math functions are found by opcode range, so they rely on GT..LT_O and
        // SIN..POW being contiguous in cmds.
        if (opcode >= op(cmds::GT) && opcode <= op(cmds::LT_O)) ok = compare(op1, op2, opcode);
        else if (opcode >= op(cmds::SIN) && opcode <= op(cmds::POW)) ok = Alu_Matematics(op1, op2, opcode);
        else return OpResult::NotAnOperation;
    }
    return ok ? OpResult::Done : OpResult::Failed;
}

}  // namespace

bool Alu_PerformOperation() {
    if (alu_state.alu.idx == 0) return true;
    // The top entry folds into the one below it, or into the accumulator when it is the only one;
    // the top entry's opcode picks the operation. E.g. with idx 2, AluBuf[0] = AluBuf[0] op
    // AluBuf[1], and idx drops to 1.
    var& op1 = alu_state.alu.idx == 1 ? alu_state.AccuValue : alu_state.AluBuf[alu_state.alu.idx - 2];
    var& op2 = alu_state.AluBuf[alu_state.alu.idx - 1];
    switch (apply_operation(alu_state.AluOps[alu_state.alu.idx - 1], op1, op2)) {
    case OpResult::Done: --alu_state.alu.idx; return true;
    case OpResult::Failed: return false;
    case OpResult::NotAnOperation: return true;  // nothing consumed
    }
    return false;
}

bool Alu_Calc() {
    // The loop is bounded by the starting idx because a NotAnOperation entry does not lower idx
    // and would otherwise repeat forever; the loop stops at the first failure.
    for (std::uint64_t n = alu_state.alu.idx; n > 0 && !Alu_isEmpty(); --n)
        if (!Alu_PerformOperation()) return false;
    return true;
}

bool Alu_MathOperation(std::uint8_t opcode, const var& operand, bool /*isOpenBracket*/) {
    // isOpenBracket is ignored: the operand is buffered and folded at once.
    if (!Alu_SetInBuf(operand, opcode)) return false;
    return Alu_PerformOperation();
}

// The engine's handlers of the operations. With nothing pending (always so
// within a scan: the buffer only fills on failure, which ends the scan) the
// operand goes straight against the accumulator; the buffer is written only
// when the operation fails, where the general path would leave it pending.
template <cmds Op>
bool Func_Operation(std::uint8_t opcode, var& operand) {
    if (alu_state.alu.idx != 0) return Alu_MathOperation(opcode, operand, false);
    var op2;
    TransformVariableToValue(operand, op2);
    // The table calls this handler for Op alone: the operation is known here.
    switch (apply_operation(static_cast<std::uint8_t>(Op), alu_state.AccuValue, op2)) {
    case OpResult::Done: return true;
    case OpResult::Failed: break;
    case OpResult::NotAnOperation: return Alu_MathOperation(opcode, operand, false);
    }
    // On failure op2 becomes the single pending entry with its opcode, so a later Alu_Calc tries
    // it again against the accumulator.
    varcopy(alu_state.AluBuf[0], op2);
    alu_state.AluOps[0] = opcode;
    alu_state.alu.idx = 1;
    return false;
}

// Explicit instantiations, one per opcode the handler table binds; an opcode not listed here has
// no handler to link against.
template bool Func_Operation<cmds::AND>(std::uint8_t, var&);
template bool Func_Operation<cmds::ANDN>(std::uint8_t, var&);
template bool Func_Operation<cmds::OR>(std::uint8_t, var&);
template bool Func_Operation<cmds::ORN>(std::uint8_t, var&);
template bool Func_Operation<cmds::XOR>(std::uint8_t, var&);
template bool Func_Operation<cmds::XORN>(std::uint8_t, var&);
template bool Func_Operation<cmds::ADD>(std::uint8_t, var&);
template bool Func_Operation<cmds::SUB>(std::uint8_t, var&);
template bool Func_Operation<cmds::MUL>(std::uint8_t, var&);
template bool Func_Operation<cmds::DIV>(std::uint8_t, var&);
template bool Func_Operation<cmds::GT>(std::uint8_t, var&);
template bool Func_Operation<cmds::GE>(std::uint8_t, var&);
template bool Func_Operation<cmds::EQ>(std::uint8_t, var&);
template bool Func_Operation<cmds::NE>(std::uint8_t, var&);
template bool Func_Operation<cmds::LE>(std::uint8_t, var&);
template bool Func_Operation<cmds::LT>(std::uint8_t, var&);
template bool Func_Operation<cmds::SIN>(std::uint8_t, var&);
template bool Func_Operation<cmds::COS>(std::uint8_t, var&);
template bool Func_Operation<cmds::TAN>(std::uint8_t, var&);
template bool Func_Operation<cmds::ASIN>(std::uint8_t, var&);
template bool Func_Operation<cmds::ACOS>(std::uint8_t, var&);
template bool Func_Operation<cmds::ATN>(std::uint8_t, var&);
template bool Func_Operation<cmds::LOG>(std::uint8_t, var&);
template bool Func_Operation<cmds::LOGN>(std::uint8_t, var&);
template bool Func_Operation<cmds::EXP>(std::uint8_t, var&);
template bool Func_Operation<cmds::EXP2>(std::uint8_t, var&);
template bool Func_Operation<cmds::FABS>(std::uint8_t, var&);
template bool Func_Operation<cmds::SQRT>(std::uint8_t, var&);
template bool Func_Operation<cmds::POW>(std::uint8_t, var&);

// Direct entry points that skip the buffer; the result goes into op1.
bool Alu_ADD(var& op1, var& op2) { return arith(op1, op2, Arith::Add); }
bool Alu_SUB(var& op1, var& op2) { return arith(op1, op2, Arith::Sub); }
bool Alu_MUL(var& op1, var& op2) { return arith(op1, op2, Arith::Mul); }

bool Alu_DIV(var& op1, var& op2) { return divide(op1, op2); }

bool Alu_AND(var& op1, var& op2, std::uint8_t opcode) { return logic(op1, op2, Logic::And, opcode == op(cmds::ANDN)); }
bool Alu_OR(var& op1, var& op2, std::uint8_t opcode) { return logic(op1, op2, Logic::Or, opcode == op(cmds::ORN)); }
bool Alu_XOR(var& op1, var& op2, std::uint8_t opcode) { return logic(op1, op2, Logic::Xor, opcode == op(cmds::XORN)); }

bool Alu_CMP(var& op1, var& op2, std::uint8_t opcode) { return compare(op1, op2, opcode); }

bool Alu_Matematics(var& op1, var& op2, std::uint8_t opcode) {
    // A type past tREAL enters as the NaN pattern; any other type enters by its numeric value.
    auto enter = [](var& v) {
        const vartypes t = GetVarType(v);
        return t > tREAL ? bits_float(kNanPattern) : to_float(v, t);
    };
    const float x = enter(op2);
    // r starts as x, so an unmatched opcode copies op2's value into op1 as REAL.
    float r = x;
    switch (opcode) {
    case op(cmds::SIN): r = std::sin(x); break;
    case op(cmds::COS): r = std::cos(x); break;
    case op(cmds::TAN): r = std::tan(x); break;
    case op(cmds::ASIN): r = std::asin(x); break;
    case op(cmds::ACOS): r = std::acos(x); break;
    case op(cmds::ATN): r = std::atan(x); break;
    case op(cmds::LOG): r = std::log10(x); break;
    case op(cmds::LOGN): r = std::log(x); break;
    case op(cmds::EXP): r = std::exp(x); break;
    case op(cmds::EXP2): r = std::exp2(x); break;
    case op(cmds::FABS): r = std::fabs(x); break;
    case op(cmds::SQRT): r = std::sqrt(x); break;
    case op(cmds::POW): r = std::pow(x, enter(op1)); break;  // operand ^ accumulator, as compiled programs expect
    default: break;
    }
    // The result is REAL whatever op1's type was.
    op1.Descriptor = static_cast<std::uint8_t>((op1.Descriptor & 0xF0) | TC_REAL);
    set_float(op1, r);
    return true;
}

std::uint8_t Int32GetSize(std::int64_t value, var& v) {
    std::uint8_t size;
    TypeCode code;
    // The range accepts both signed and unsigned readings: -128..255 fits one byte, -32768..65535
    // two, the rest four, so 200 and -100 both get size 1.
    if (value >= -128 && value < 256) {
        size = 1;
        code = TC_8;
    } else if (value >= -32768 && value < 65536) {
        size = 2;
        code = TC_16;
    } else {
        size = 4;
        code = TC_32;
    }
    // Mask 0xE0 replaces the low five descriptor bits, a wider field than set_bool_result's 0xF0.
    v.Descriptor = static_cast<std::uint8_t>((v.Descriptor & 0xE0) | code);
    return size;
}

void Alu_Negate(var& v) {
    // Bitwise complement over the type's width, done in place; BOOL maps nonzero to 0 and 0 to 1,
    // and REAL and other types are left unchanged.
    switch (GetVarType(v)) {
    case tBOOL: v.value[0] = v.value[0] ? 0 : 1; break;
    case tUINT8: case tINT8: v.value[0] = static_cast<std::uint8_t>(~v.value[0]); break;
    case tUINT16: case tINT16:
        for (int i = 0; i < 2; ++i) v.value[i] = static_cast<std::uint8_t>(~v.value[i]);
        break;
    case tUINT32: case tINT32:
        for (int i = 0; i < 4; ++i) v.value[i] = static_cast<std::uint8_t>(~v.value[i]);
        break;
    default: break;
    }
}

bool Alu_ConvertTypes(const var& source, std::uint8_t destinationDescriptor, var& result) {
    const vartypes st = GetVarType(source);
    // The destination type is found by giving a blank probe variable only the destination
    // descriptor.
    var probe{};
    probe.Descriptor = destinationDescriptor;
    const vartypes dt = GetVarType(probe);
    // These sources and destinations are refused with CONVERSION_OVFL, and result is left
    // untouched.
    if (st == tDATE || st == tTIMEDAY || st == tBARRAY || st == tUNKNOWN || dt > tREAL) {
        Err_RiseError(CONVERSION_OVFL);
        return false;
    }
    bool isReal = false;
    float f = 0;
    std::int64_t iv = 0;
    const std::uint32_t raw = le32(source);
    switch (st) {
    // The source is read by its own width and sign: INT8 0xFF becomes -1, UINT8 0xFF becomes 255.
    case tBOOL: iv = source.value[0] != 0; break;
    case tUINT8: iv = raw & 0xFFu; break;
    case tUINT16: iv = raw & 0xFFFFu; break;
    case tUINT32: iv = raw; break;
    case tINT8: iv = static_cast<std::int8_t>(raw & 0xFFu); break;
    case tINT16: iv = static_cast<std::int16_t>(raw & 0xFFFFu); break;
    case tINT32: iv = static_cast<std::int32_t>(raw); break;
    case tREAL: isReal = true; f = as_float(source); break;
    default: break;
    }
    var out{};
    out.Descriptor = destinationDescriptor;
    if (dt == tBOOL) {
        out.value[0] = isReal ? (f != 0.0f) : (iv != 0);
    } else if (dt == tREAL) {
        set_float(out, isReal ? f : static_cast<float>(iv));
    } else {
        // REAL to integer truncates with saturation; the bytes from VarGetSize's width up to the
        // fourth are then cleared.
        if (isReal) iv = _REAL2INT32(f);
        set_le32(out, static_cast<std::uint32_t>(iv));
        const std::uint8_t size = VarGetSize(out);
        for (std::uint8_t i = size; i < 4; ++i) out.value[i] = 0;
    }
    // out is built in a local and assigned last, so result may be the same variable as source.
    result = out;
    return true;
}

// Narrowing casts keep the low bits; e.g. _INT322INT8(300) gives 44.
std::uint8_t _INT162BYTE(std::int16_t v) { return static_cast<std::uint8_t>(v); }
std::uint8_t _UINT162BYTE(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
std::uint8_t _INT322BYTE(std::int32_t v) { return static_cast<std::uint8_t>(v); }
std::uint8_t _UINT322BYTE(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
std::int8_t _INT162INT8(std::int16_t v) { return static_cast<std::int8_t>(v); }
std::int8_t _UINT162INT8(std::uint16_t v) { return static_cast<std::int8_t>(v); }
std::int8_t _INT322INT8(std::int32_t v) { return static_cast<std::int8_t>(v); }
std::int8_t _UINT322INT8(std::uint32_t v) { return static_cast<std::int8_t>(v); }
std::int16_t _INT322INT16(std::int32_t v) { return static_cast<std::int16_t>(v); }
std::int16_t _UINT322INT16(std::uint32_t v) { return static_cast<std::int16_t>(v); }

std::int64_t _REAL2INT32(float f) {
    // NaN gives 0; 1e30f saturates to the int64 maximum, and -3.7f truncates to -3.
    if (std::isnan(f)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (f >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

void Float2Int32(float f, std::int32_t* integer, std::int32_t* fraction) {
    // The integer part is truncated toward zero and saturated to int32. The fraction is
    // thousandths of the remainder, clamped to 0..999, so 3.14159f gives 3 and 141, and -1.5f
    // gives fraction 0.
    std::int32_t i = 0;
    if (std::isnan(f)) i = 0;
    else if (f >= 2147483648.0f) i = std::numeric_limits<std::int32_t>::max();
    else if (f <= -2147483648.0f) i = std::numeric_limits<std::int32_t>::min();
    else i = static_cast<std::int32_t>(f);
    double frac = std::isnan(f) ? 0.0 : (static_cast<double>(f) - i) * 1000.0;
    // Held to three decimals also when the integer part saturated.
    std::int32_t fr = frac < 0 ? 0 : frac >= 999.0 ? 999 : static_cast<std::int32_t>(frac);
    if (integer) *integer = i;
    if (fraction) *fraction = fr;
}

void PutCVariable(const var& v) {
    // w is a copy because GetVariableValue sign-extends in place and v is const.
    var w = v;
    const std::uint32_t raw = le32(v);
    switch (GetVarType(v)) {
    case tBOOL: std::printf("%s", v.value[0] ? "TRUE" : "FALSE"); break;
    case tUINT8: std::printf("%u", raw & 0xFFu); break;
    case tUINT16: std::printf("%u", raw & 0xFFFFu); break;
    // Unsigned: a value above 2^31 must not print as negative.
    case tUINT32: std::printf("%u", raw); break;
    case tINT8: case tINT16: case tINT32:
        std::printf("%" PRId32, static_cast<std::int32_t>(GetVariableValue(w)));
        break;
    case tREAL: {
        // Sign printed apart so that -1.5 shows as -1.500, and -0.5 keeps its sign.
        const float f = as_float(v);
        std::int32_t ip = 0, fp = 0;
        // The absolute value is passed because Float2Int32 clamps a negative fraction to 0.
        Float2Int32(std::fabs(f), &ip, &fp);
        std::printf("%s%d.%03d", (f < 0 && (ip != 0 || fp != 0)) ? "-" : "", ip, fp);
        break;
    }
    case tDATE: std::printf("%d-%d-%d", static_cast<int>((raw >> 16) & 0xFF), 0, static_cast<int>(raw & 0x0F)); break;
    case tTIMEDAY: std::printf("%d - %d - %d", static_cast<int>((raw >> 16) & 0xFF), 0, static_cast<int>(raw & 0x0F)); break;
    case tBARRAY: {
        // Address in the first four bytes, length in the last two; text up to a
        // terminator, never beyond the data-memory region it starts in.
        const std::uint64_t address = raw;
        const std::uint32_t length = static_cast<std::uint32_t>(v.value[4]) | (static_cast<std::uint32_t>(v.value[5]) << 8);
        // is_in_data is checked for each byte, so a text running out of its window stops there.
        for (std::uint32_t i = 0; i < length && is_in_data(address + i); ++i) {
            const std::uint8_t c = IO_ReadMemByte(address + i);
            if (c == 0) break;
            std::putchar(c);
        }
        break;
    }
    default: std::printf("UNKNOWN"); break;
    }
}

void PrintVariable(const var& /*v*/) {}
