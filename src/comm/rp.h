#pragma once

// Read-Property request as the objects see it. The service decoder fills the
// first four fields and the buffer; the object encodes the value into the
// buffer and, on failure, sets error_class/error_code (or an abort/reject
// pseudo code, see bacenum.h).

#include <cstdint>

#include "comm/bacenum.h"

struct BACNET_READ_PROPERTY_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;            // BACNET_ARRAY_ALL when absent
    std::uint8_t* application_data;       // the reply buffer
    int application_data_len;             // capacity in; bytes used by the object
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
};
