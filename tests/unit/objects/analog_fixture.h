#pragma once

// Analog objects with every property bound to its own program variable (see
// iov_fixture.h for the shared set-up), and their REAL variables.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "iov_fixture.h"

class AnalogTest : public IovTest {
protected:
    // Creates an object of that type (creation mode 2) with every property bound.
    _a_iov_object_t* make(std::uint32_t type, std::uint32_t instance = 1)
    {
        auto* r = make_record<_a_iov_object_t>(type, instance, 4);
        if (!r)
            return nullptr;
        r->pLimitEnable = var(1);
        r->pUnit = var(2);
        for (std::uint32_t* field :
             {&r->pResolution, &r->pMinPresValue, &r->pMaxPresValue, &r->pLowLimit, &r->pHighLimit, &r->pDeadBand})
            *field = var(4);
        return r;
    }

    static void put_float(std::uint32_t address, float value)
    {
        IO_WriteMem4Bytes(address, std::bit_cast<std::uint32_t>(value));
    }
    static float get_float(std::uint32_t address) { return std::bit_cast<float>(IO_ReadMem4Bytes(address)); }
    static bool is_null(std::uint32_t address) { return IO_ReadMem4Bytes(address) == A_IOV_NULL_PATTERN; }

    bool write_real(std::uint32_t type, BACNET_PROPERTY_ID property, float value, std::uint8_t priority = 16)
    {
        return write(type, property, [&](std::uint8_t* p) { return encode_application_real(p, value); }, priority);
    }
};
