#pragma once

// Every member of the enum header's enumerations (name of the enumeration,
// symbol, value), generated from the header at build time so that names are
// never kept in step by hand.

#include <cstdint>
#include <span>
#include <string_view>

struct BACNET_ENUM_MEMBER {
    std::string_view enum_name;   // "BACNET_OBJECT_TYPE"
    std::string_view symbol;      // "OBJECT_ANALOG_INPUT"
    std::uint32_t value;
};

std::span<const BACNET_ENUM_MEMBER> bacenum_members();
