#pragma once

// Names of the codec's enumerations for people and scripts: every member of
// every enum in the codec's enum header, as a lower-case word with hyphens
// ("analog-input", "present-value", "unknown-object"), both ways.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bacenum.h"

// The word of `value` in enum `enum_name` (e.g. "BACNET_ENGINEERING_UNITS");
// empty when the header has no member with that value.
std::string bacnet_enum_word(std::string_view enum_name, std::uint32_t value);
// The value of `word` in enum `enum_name`: a member's word or a decimal number.
std::optional<std::uint32_t> bacnet_enum_value(std::string_view enum_name, std::string_view word);
// Word of a value, or the number as text when it has no name.
std::string bacnet_enum_text(std::string_view enum_name, std::uint32_t value);
