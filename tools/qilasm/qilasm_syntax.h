#pragma once

// Lexical pieces shared by the assembler and the disassembler, so both sides
// spell types, areas and literals the same way.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/reg_tables.h"
#include "engine/alu.h"

namespace qilasm_syntax {

struct TypeInfo {
    std::string_view name;
    std::uint8_t descriptor;  // direct descriptor: type code + signed bit
    std::int64_t lo, hi;      // range of an integer immediate
};

inline constexpr std::array<TypeInfo, 11> type_table{{
    {"bool", MakeDescriptor(TC_BOOL), 0, 255},
    {"u8", MakeDescriptor(TC_8), 0, 255},
    {"u16", MakeDescriptor(TC_16), 0, 65535},
    {"u32", MakeDescriptor(TC_32), 0, 0xFFFFFFFFll},
    {"s8", MakeDescriptor(TC_8, true), -128, 127},
    {"s16", MakeDescriptor(TC_16, true), -32768, 32767},
    {"s32", MakeDescriptor(TC_32, true), INT32_MIN, INT32_MAX},
    {"real", MakeDescriptor(TC_REAL), 0, 0},
    {"date", MakeDescriptor(TC_DATE), 0, 0xFFFFFFFFll},
    {"tod", MakeDescriptor(TC_TIMEDAY), 0, 0xFFFFFFFFll},
    {"barray", MakeDescriptor(TC_BARRAY), 0, 0},
}};

// By name (case-insensitive), or null.
const TypeInfo* find_type(std::string_view name);
// By the type bits of a descriptor (code + signed), or null when no name has them.
const TypeInfo* type_of_descriptor(std::uint8_t descriptor);

// Area letter of a reference "P[..]", "D[..]", "S[..]" or "R[..]".
std::optional<std::uint8_t> area_of(std::string_view token);
inline constexpr std::array<char, 4> area_letters{'P', 'D', 'S', 'R'};

// Decimal, 0x hex or 0b binary.
std::optional<std::int64_t> parse_uint(std::string_view text);
// A float literal, or 0x + 8 hex digits for the raw bit pattern.
bool parse_real(std::string_view text, std::uint32_t& bits);
// Shortest text parse_real reads back to the same bits.
std::string format_real(std::uint32_t bits);
// "text" or 'c' with \n \r \t \0 \\ \" \' \xHH escapes.
bool unquote(std::string_view token, std::string& out, std::string& error);
std::string quote(std::string_view text);

// Binding keys: case and '_' do not matter, a leading 'p' is optional;
// array elements are written name[i].
std::string normalize_key(std::string_view key);
std::optional<std::uint16_t> find_binding(std::span<const RegField> fields, std::string_view key);

}  // namespace qilasm_syntax
