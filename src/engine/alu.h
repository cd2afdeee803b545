#pragma once

// Arithmetic unit: the 7-byte operand record, the value types, operand fetch,
// the accumulator with its pending-operand buffer, the operations and the
// conversions applied when the accumulator is stored.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/memory.h"

#include "platform/limits.h"

// Operand record: descriptor + 6 value bytes, least significant first.
struct var {
    std::uint8_t Descriptor;
    std::uint8_t value[6];
};
static_assert(sizeof(var) == 7);

// The six value bytes as one little-endian number, and back. Always as a
// 4-byte and a 2-byte access: a load then matches the store before it, which
// keeps the engine's operand and accumulator traffic in the store buffer.
inline std::uint64_t VarGetBits(const var& v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t lo;
        std::uint16_t hi;
        std::memcpy(&lo, v.value, 4);
        std::memcpy(&hi, v.value + 4, 2);
        return lo | (std::uint64_t{hi} << 32);
    } else {
        std::uint64_t bits = 0;
        for (int i = 5; i >= 0; --i) bits = (bits << 8) | v.value[i];
        return bits;
    }
}
inline void VarSetBits(var& v, std::uint64_t bits) {
    if constexpr (std::endian::native == std::endian::little) {
        const auto lo = static_cast<std::uint32_t>(bits);
        const auto hi = static_cast<std::uint16_t>(bits >> 32);
        std::memcpy(v.value, &lo, 4);
        std::memcpy(v.value + 4, &hi, 2);
    } else {
        for (int i = 0; i < 6; ++i) v.value[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}
// Field by field, for the same reason.
inline void varcopy(var& destination, const var& source) {
    destination.Descriptor = source.Descriptor;
    VarSetBits(destination, VarGetBits(source));
}

enum vartypes : std::uint8_t {
    tBOOL = 0,
    tBYTE = 1,
    tUINT8 = 2,
    tUINT16 = 3,
    tUINT32 = 4,
    tINT8 = 5,
    tINT16 = 6,
    tINT32 = 7,
    tREAL = 8,
    tDATE = 9,
    tTIMEDAY = 10,
    tBARRAY = 11,
    tUNKNOWN = 12,
};

// Descriptor bits.
inline constexpr std::uint8_t DESC_TYPE_MASK = 0x07;  // type code
inline constexpr std::uint8_t DESC_SIGNED = 0x10;     // codes 1..3
inline constexpr std::uint8_t DESC_AREA_SHIFT = 5;    // area of an indirect operand
inline constexpr std::uint8_t DESC_AREA_MASK = 0x60;
inline constexpr std::uint8_t DESC_INDIRECT = 0x80;

// Type codes (descriptor bits 0..2).
enum TypeCode : std::uint8_t {
    TC_BOOL = 0, TC_8 = 1, TC_16 = 2, TC_32 = 3, TC_REAL = 4, TC_DATE = 5, TC_TIMEDAY = 6, TC_BARRAY = 7,
};

// Areas of an indirect operand (descriptor bits 5..6).
enum MemArea : std::uint8_t { AREA_PROG = 0, AREA_DATA = 1, AREA_STACK = 2, AREA_REG = 3 };

inline constexpr std::uint8_t _var_size[8] = {1, 1, 2, 4, 4, 4, 4, 6};

inline constexpr std::uint8_t MakeDescriptor(TypeCode code, bool isSigned = false, bool indirect = false,
                                             MemArea area = AREA_PROG) {
    return static_cast<std::uint8_t>(code | (isSigned ? DESC_SIGNED : 0) | (indirect ? DESC_INDIRECT : 0) |
                                     (indirect ? (area << DESC_AREA_SHIFT) : 0));
}

inline constexpr std::uint64_t MAX_ALU_BUF = LIMIT_ALU_STACK;

// Error codes. Each ends the current scan and nothing else.
enum errtype : std::uint8_t {
    ERRNONE = 0,
    UNKNOWN_COMMAND = 1,
    FETCH_ERROR = 2,
    LD_SIZE = 3,
    VAR_ERR = 4,
    UNSUPPORTED_INSTRUCTION = 5,
    ALU_FULL = 6,
    CLOSE_BRAK_ERR = 7,
    MUST_BE_INTEGER = 8,
    MUST_BE_BOOL = 9,
    NOT_CLOSED_BRACKET = 10,
    MUST_BE_PRG = 11,
    ACC_MUST_BE_BOOL = 12,
    STACK_OVFL = 13,
    CONVERSION_OVFL = 14,
    MUST_BE_EGUAL = 15,
    ST_NEED_POINTER = 16,
    INCOMPATIBLE_DATA = 17,
    TBD = 18,
};

struct _ALU_S {
    std::uint64_t idx;  // pending operands
    std::uint8_t Flag;  // bracket open
};

// Inline: both run several times per instruction.
inline std::uint8_t VarGetSize(const var& v) { return _var_size[v.Descriptor & DESC_TYPE_MASK]; }
inline vartypes GetVarType(const var& v) {
    // Type code in bits 0..2, the signed bit moved next to it: one lookup.
    static constexpr vartypes kTypes[16] = {tBOOL, tUINT8, tUINT16, tUINT32, tREAL, tDATE, tTIMEDAY, tBARRAY,
                                            tBOOL, tINT8,  tINT16,  tINT32,  tREAL, tDATE, tTIMEDAY, tBARRAY};
    return kTypes[(v.Descriptor & DESC_TYPE_MASK) | ((v.Descriptor & DESC_SIGNED) >> 1)];
}
// Value bytes kept for an operand size of 0..6 bytes.
inline constexpr std::uint64_t VAR_SIZE_MASK[7] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF};

// Bytes 0..3 as a little-endian 32-bit number; sign-extends INT8/INT16 in the record.
std::uint64_t GetVariableValue(var& v);
// Reads size bytes, lowest address first, from the program, stack or register area.
std::uint64_t Alu_ReadArea(std::uint8_t descriptor, std::uint64_t address, std::uint8_t size);
// Fetches the operand's value (following an indirect operand into its area).
// Inline: every operand goes through it; data memory is the common case.
// The value bits of an operand given as its descriptor and value bits (the
// engine's scan loop keeps them apart, out of memory).
[[gnu::always_inline]] inline std::uint64_t Alu_OperandValue(std::uint8_t d, std::uint64_t bits) {
    const std::uint8_t size = _var_size[d & DESC_TYPE_MASK];
    if (!(d & DESC_INDIRECT)) return bits & VAR_SIZE_MASK[size];
    // The address is unsigned 32-bit whatever the operand's type.
    const std::uint64_t address = bits & 0xFFFFFFFFu;
    if ((d & DESC_AREA_MASK) == (AREA_DATA << DESC_AREA_SHIFT)) return IO_ReadMemLE(address, size);
    return Alu_ReadArea(d, address, size);
}
inline bool TransformVariableToValue(const var& source, var& result) {
    const std::uint8_t d = source.Descriptor;
    const std::uint64_t v = Alu_OperandValue(d, VarGetBits(source));
    result.Descriptor = static_cast<std::uint8_t>(d & ~DESC_INDIRECT);
    VarSetBits(result, v);
    return true;
}

// Accumulator and pending-operand state, all of it. Extern because the
// instruction handlers read the accumulator inline; everything else goes
// through the functions below.
struct _ALU_STATE_S {
    var AccuValue{};
    _ALU_S alu{};
    std::array<var, MAX_ALU_BUF> AluBuf{};
    std::array<std::uint8_t, MAX_ALU_BUF> AluOps{};
};
extern _ALU_STATE_S alu_state;

void Alu_Init();  // empties the operand buffer; the accumulator is kept
// Everything as at process start, the accumulator cleared too.
void Alu_Reset();
var Alu_GetAccumultor();
// The accumulator itself, for the instruction handlers.
inline var& Alu_Accumulator() { return alu_state.AccuValue; }
void Alu_SetAccumultor(const var& v);
inline bool Alu_isEmpty() { return alu_state.alu.idx == 0; }
const _ALU_S& Alu_GetState();
bool Alu_SetInBuf(const var& operand, std::uint8_t opcode);
bool Alu_MathOperation(std::uint8_t opcode, const var& operand, bool isOpenBracket);
bool Alu_Calc();
bool Alu_PerformOperation();

bool Alu_ADD(var& op1, var& op2);
bool Alu_SUB(var& op1, var& op2);
bool Alu_MUL(var& op1, var& op2);
bool Alu_DIV(var& op1, var& op2);
bool Alu_AND(var& op1, var& op2, std::uint8_t opcode);
bool Alu_OR(var& op1, var& op2, std::uint8_t opcode);
bool Alu_XOR(var& op1, var& op2, std::uint8_t opcode);
bool Alu_CMP(var& op1, var& op2, std::uint8_t opcode);
bool Alu_Matematics(var& op1, var& op2, std::uint8_t opcode);

// Sizes the result (1, 2 or 4 bytes) and sets the descriptor's type code 1..3, unsigned.
std::uint8_t Int32GetSize(std::int64_t value, var& v);

// Negation of LDN/STN by type (BOOL logical, integers bitwise, others unchanged).
void Alu_Negate(var& v);
// Store conversion of source into the type of destinationDescriptor.
// False (CONVERSION_OVFL raised) for DATE/TIMEDAY/BARRAY on either side.
bool Alu_ConvertTypes(const var& source, std::uint8_t destinationDescriptor, var& result);
// Same integer size or REAL to REAL: the conversion keeps the low bytes as they stand.
inline bool Alu_ConvertKeepsBytes(std::uint8_t sourceDescriptor, std::uint8_t destinationDescriptor) {
    const std::uint8_t code = sourceDescriptor & DESC_TYPE_MASK;
    return code == (destinationDescriptor & DESC_TYPE_MASK) && code >= TC_8 && code <= TC_REAL;
}
inline bool Alu_Convert(const var& source, std::uint8_t destinationDescriptor, var& result) {
    if (Alu_ConvertKeepsBytes(source.Descriptor, destinationDescriptor)) {
        result.Descriptor = destinationDescriptor;
        VarSetBits(result, VarGetBits(source) & VAR_SIZE_MASK[VarGetSize(source)]);
        return true;
    }
    return Alu_ConvertTypes(source, destinationDescriptor, result);
}

std::uint8_t _INT162BYTE(std::int16_t v);
std::uint8_t _UINT162BYTE(std::uint16_t v);
std::uint8_t _INT322BYTE(std::int32_t v);
std::uint8_t _UINT322BYTE(std::uint32_t v);
std::int8_t _INT162INT8(std::int16_t v);
std::int8_t _UINT162INT8(std::uint16_t v);
std::int8_t _INT322INT8(std::int32_t v);
std::int8_t _UINT322INT8(std::uint32_t v);
std::int16_t _INT322INT16(std::int32_t v);
std::int16_t _UINT322INT16(std::uint32_t v);
std::int64_t _REAL2INT32(float f);

// Truncates toward zero, held to the signed 32-bit range; fraction = first three
// decimals, 0 for a negative number.
void Float2Int32(float f, std::int32_t* integer, std::int32_t* fraction);

void PutCVariable(const var& v);  // PUTC formats, no line end
void PrintVariable(const var& v); // tracing hook, prints nothing
