#pragma once

// The instruction set, declared once. The engine dispatches through this table
// and the assembler/disassembler read the same table, so opcode numbers, names
// and operand encodings are never kept in step by hand.
//
// Encoding of every instruction in program memory (little-endian):
//   byte 0      opcode (cmds)
//   byte 1      operand descriptor (see alu.h: type code, signed, area, indirect)
//   bytes 2..   operand value: 4 bytes (an address) when indirect, else the
//               type's size: 1 (BOOL, 8-bit), 2 (16-bit), 4 (32-bit, REAL,
//               DATE, TIMEDAY), 6 (byte array)
// Every instruction carries a descriptor and a value, used or not: 3..8 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/alu.h"
#include "engine/engine.h"

enum class cmds : std::uint8_t {
    NONE = 0, LD = 1, LDN = 2, ST = 3, STN = 4, LDP = 5, STP = 6,
    AND = 7, ANDN = 8, AND_O = 9, ANDN_O = 10, OR = 11, ORN = 12, OR_O = 13, ORN_O = 14,
    XOR = 15, XORN = 16, XOR_O = 17, XORN_O = 18, ADD = 19, ADD_O = 20, SUB = 21, SUB_O = 22,
    MUL = 23, MUL_O = 24, DIV = 25, DIV_O = 26,
    GT = 27, GT_O = 28, GE = 29, GE_O = 30, EQ = 31, EQ_O = 32, NE = 33, NE_O = 34,
    LE = 35, LE_O = 36, LT = 37, LT_O = 38,
    JMP = 39, JMPC = 40, JMPN = 41, JMPCN = 42, _CAL = 43, CALC = 44, CALN = 45, CALCN = 46,
    RET = 47, RETC = 48, RETN = 49, RETCN = 50, _C = 51, XSP = 52, END_PROGRAM = 53, PROGRAM = 54,
    SIN = 55, COS = 56, TAN = 57, ASIN = 58, ACOS = 59, ATN = 60, LOG = 61, LOGN = 62,
    EXP = 63, EXP2 = 64, FABS = 65, SQRT = 66, POW = 67, STA = 68, PUTC = 69, CLA = 70,
};

inline constexpr std::uint8_t CMDS_COUNT = 71;

// What an instruction does with its operand; tells the assembler what to accept.
enum class OperandRule : std::uint8_t {
    Unused,    // ignored; the assembler emits a direct BOOL 0 (3-byte instruction)
    Value,     // any type, direct (immediate) or indirect (program/data/stack/register)
    Pointer,   // must be indirect (ST, STN, STP): the destination variable
    Address,   // LDP: an indirect reference whose address (not its value) is loaded
    StoreAddr, // STA: a direct 32-bit address or an indirect reference to one
    Target,    // jump/call target: indirect, program area, value = program address
    Byte,      // XSP: direct 8-bit count of stack bytes to reserve
};

// Returns true when the scan goes on; false ends the scan (an error, if any, was raised).
using InstrHandler = bool (*)(std::uint8_t opcode, var& operand);

struct InstrInfo {
    cmds opcode;
    std::string_view name;
    OperandRule operand;
    InstrHandler handler;
};

// Handlers (engine.cpp).
bool Func_NONE(std::uint8_t opcode, var& operand);
bool Func_LD(std::uint8_t opcode, var& operand);
bool Func_ST(std::uint8_t opcode, var& operand);
// Operations (alu.cpp): one handler per opcode, so that an operation is
// dispatched once, by this table.
template <cmds Op>
bool Func_Operation(std::uint8_t opcode, var& operand);
bool Func_Bracket(std::uint8_t opcode, var& operand);
bool Func_JMP(std::uint8_t opcode, var& operand);
bool Func_CAL(std::uint8_t opcode, var& operand);
bool Func_RET(std::uint8_t opcode, var& operand);
bool Func_XSP(std::uint8_t opcode, var& operand);
bool Func_END_PROGRAM(std::uint8_t opcode, var& operand);
bool Func_PROGRAM(std::uint8_t opcode, var& operand);
bool Func_PUTC(std::uint8_t opcode, var& operand);
bool Func_CLA(std::uint8_t opcode, var& operand);

namespace instr_detail {
using R = OperandRule;
constexpr InstrInfo I(cmds c, std::string_view n, R r, InstrHandler h) { return {c, n, r, h}; }
}  // namespace instr_detail

// Indexed by opcode.
inline constexpr std::array<InstrInfo, CMDS_COUNT> instr_table = [] {
    using namespace instr_detail;
    using enum cmds;
    return std::array<InstrInfo, CMDS_COUNT>{{
        I(NONE, "NONE", R::Unused, Func_NONE),
        I(LD, "LD", R::Value, Func_LD),
        I(LDN, "LDN", R::Value, Func_LD),
        I(ST, "ST", R::Pointer, Func_ST),
        I(STN, "STN", R::Pointer, Func_ST),
        I(LDP, "LDP", R::Address, Func_LD),
        I(STP, "STP", R::Pointer, Func_ST),
        I(AND, "AND", R::Value, Func_Operation<AND>),
        I(ANDN, "ANDN", R::Value, Func_Operation<ANDN>),
        I(AND_O, "AND_O", R::Unused, Func_Bracket),
        I(ANDN_O, "ANDN_O", R::Unused, Func_Bracket),
        I(OR, "OR", R::Value, Func_Operation<OR>),
        I(ORN, "ORN", R::Value, Func_Operation<ORN>),
        I(OR_O, "OR_O", R::Unused, Func_Bracket),
        I(ORN_O, "ORN_O", R::Unused, Func_Bracket),
        I(XOR, "XOR", R::Value, Func_Operation<XOR>),
        I(XORN, "XORN", R::Value, Func_Operation<XORN>),
        I(XOR_O, "XOR_O", R::Unused, Func_Bracket),
        I(XORN_O, "XORN_O", R::Unused, Func_Bracket),
        I(ADD, "ADD", R::Value, Func_Operation<ADD>),
        I(ADD_O, "ADD_O", R::Unused, Func_Bracket),
        I(SUB, "SUB", R::Value, Func_Operation<SUB>),
        I(SUB_O, "SUB_O", R::Unused, Func_Bracket),
        I(MUL, "MUL", R::Value, Func_Operation<MUL>),
        I(MUL_O, "MUL_O", R::Unused, Func_Bracket),
        I(DIV, "DIV", R::Value, Func_Operation<DIV>),
        I(DIV_O, "DIV_O", R::Unused, Func_Bracket),
        I(GT, "GT", R::Value, Func_Operation<GT>),
        I(GT_O, "GT_O", R::Unused, Func_Bracket),
        I(GE, "GE", R::Value, Func_Operation<GE>),
        I(GE_O, "GE_O", R::Unused, Func_Bracket),
        I(EQ, "EQ", R::Value, Func_Operation<EQ>),
        I(EQ_O, "EQ_O", R::Unused, Func_Bracket),
        I(NE, "NE", R::Value, Func_Operation<NE>),
        I(NE_O, "NE_O", R::Unused, Func_Bracket),
        I(LE, "LE", R::Value, Func_Operation<LE>),
        I(LE_O, "LE_O", R::Unused, Func_Bracket),
        I(LT, "LT", R::Value, Func_Operation<LT>),
        I(LT_O, "LT_O", R::Unused, Func_Bracket),
        I(JMP, "JMP", R::Target, Func_JMP),
        I(JMPC, "JMPC", R::Target, Func_JMP),
        I(JMPN, "JMPN", R::Target, Func_JMP),
        I(JMPCN, "JMPCN", R::Target, Func_JMP),
        I(_CAL, "_CAL", R::Target, Func_CAL),
        I(CALC, "CALC", R::Target, Func_CAL),
        I(CALN, "CALN", R::Target, Func_CAL),
        I(CALCN, "CALCN", R::Target, Func_CAL),
        I(RET, "RET", R::Unused, Func_RET),
        I(RETC, "RETC", R::Unused, Func_RET),
        I(RETN, "RETN", R::Unused, Func_RET),
        I(RETCN, "RETCN", R::Unused, Func_RET),
        I(_C, "_C", R::Unused, Func_Bracket),
        I(XSP, "XSP", R::Byte, Func_XSP),
        I(END_PROGRAM, "END_PROGRAM", R::Unused, Func_END_PROGRAM),
        I(PROGRAM, "PROGRAM", R::Unused, Func_PROGRAM),
        I(SIN, "SIN", R::Value, Func_Operation<SIN>),
        I(COS, "COS", R::Value, Func_Operation<COS>),
        I(TAN, "TAN", R::Value, Func_Operation<TAN>),
        I(ASIN, "ASIN", R::Value, Func_Operation<ASIN>),
        I(ACOS, "ACOS", R::Value, Func_Operation<ACOS>),
        I(ATN, "ATN", R::Value, Func_Operation<ATN>),
        I(LOG, "LOG", R::Value, Func_Operation<LOG>),
        I(LOGN, "LOGN", R::Value, Func_Operation<LOGN>),
        I(EXP, "EXP", R::Value, Func_Operation<EXP>),
        I(EXP2, "EXP2", R::Value, Func_Operation<EXP2>),
        I(FABS, "FABS", R::Value, Func_Operation<FABS>),
        I(SQRT, "SQRT", R::Value, Func_Operation<SQRT>),
        I(POW, "POW", R::Value, Func_Operation<POW>),
        I(STA, "STA", R::StoreAddr, Func_ST),
        I(PUTC, "PUTC", R::Value, Func_PUTC),
        I(CLA, "CLA", R::Unused, Func_CLA),
    }};
}();

// The table is indexed by opcode; keep it so.
static_assert([] {
    for (std::size_t i = 0; i < instr_table.size(); ++i)
        if (static_cast<std::size_t>(instr_table[i].opcode) != i) return false;
    return true;
}());

// _var_size packed four bits per type code: the fetch finds an instruction's
// length with a shift instead of a table load on its critical path.
inline constexpr std::uint32_t kVarSizeNibbles = [] {
    std::uint32_t n = 0;
    for (int code = 7; code >= 0; --code) n = (n << 4) | _var_size[code];
    return n;
}();

// Bytes of an operand's value in program memory for a descriptor byte.
// Forced inline: the scan loop decodes every instruction with it.
[[gnu::always_inline]] constexpr std::uint8_t Instr_OperandSize(std::uint8_t descriptor) {
    return (descriptor & DESC_INDIRECT) ? 4
                                        : static_cast<std::uint8_t>((kVarSizeNibbles >> ((descriptor & DESC_TYPE_MASK) * 4)) & 0xF);
}
static_assert([] {
    for (int d = 0; d < 256; ++d) {
        const auto b = static_cast<std::uint8_t>(d);
        if (Instr_OperandSize(b) != ((b & DESC_INDIRECT) ? 4 : _var_size[b & DESC_TYPE_MASK])) return false;
    }
    return true;
}());

// Length of an instruction whose descriptor byte is given (3..8).
[[gnu::always_inline]] constexpr std::uint8_t Instr_Length(std::uint8_t descriptor) { return 2 + Instr_OperandSize(descriptor); }

// Opcode of a mnemonic (exact, upper case), for the assembler.
constexpr std::optional<cmds> Instr_FindByName(std::string_view name) {
    for (const auto& i : instr_table)
        if (i.name == name) return i.opcode;
    return std::nullopt;
}

// Table entry of an opcode byte, or null for bytes the engine does not know.
constexpr const InstrInfo* Instr_Info(std::uint8_t opcode) {
    return opcode < CMDS_COUNT ? &instr_table[opcode] : nullptr;
}
