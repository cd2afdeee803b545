#pragma once

// Names of the standard's enumerations for people and scripts, both ways, from
// the one table in enumerations.asn ("analog-input", "present-value",
// "degrees-celsius", "unknown-object"). A value the table does not name is
// shown and taken as its number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bacenum.h"

// The enumerations of the table, by the standard's type names.
enum class BacEnum {
#define KLX_ENUM_TYPE(E) E,
#define KLX_ENUM(E, W, V)
#include "bacnet_enumerations.h"
#undef KLX_ENUM
#undef KLX_ENUM_TYPE
};

struct BacEnumMember {
    BacEnum e;
    std::string_view word;
    std::uint32_t value;
};

inline constexpr BacEnumMember kBacEnumMembers[] = {
#define KLX_ENUM_TYPE(E)
#define KLX_ENUM(E, W, V) {BacEnum::E, W, V},
#include "bacnet_enumerations.h"
#undef KLX_ENUM
#undef KLX_ENUM_TYPE
};

// The value of a word at compile time, for values the codec has no constant
// for: a word the table lacks does not compile.
consteval std::uint32_t bacnet_enum_const(BacEnum e, std::string_view word)
{
    for (const BacEnumMember& m : kBacEnumMembers)
        if (m.e == e && m.word == word)
            return m.value;
    throw "no such word in enumerations.asn";
}

// The word of `value` in enumeration `e`; empty when the table has none.
std::string bacnet_enum_word(BacEnum e, std::uint32_t value);
// The value of `word` in `e`: a member's word (any case) or a decimal number.
std::optional<std::uint32_t> bacnet_enum_value(BacEnum e, std::string_view word);
// Word of a value, or the number as text when it has no name.
std::string bacnet_enum_text(BacEnum e, std::uint32_t value);
