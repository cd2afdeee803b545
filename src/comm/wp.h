#pragma once

// Write-Property request as the objects see it: the encoded value and the
// priority (1..16, 16 when absent). On failure the object sets error_class and
// error_code.

#include <cstdint>

#include "comm/bacenum.h"

inline constexpr int WRITE_PROPERTY_VALUE_BYTES = 1476;
inline constexpr std::uint8_t BACNET_NO_PRIORITY = 0;
inline constexpr std::uint8_t BACNET_MIN_PRIORITY = 1;
inline constexpr std::uint8_t BACNET_MAX_PRIORITY = 16;

struct BACNET_WRITE_PROPERTY_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;            // BACNET_ARRAY_ALL when absent
    std::uint8_t application_data[WRITE_PROPERTY_VALUE_BYTES];
    int application_data_len;
    std::uint8_t priority;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
};
