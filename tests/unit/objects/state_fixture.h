#pragma once

// Binary and multi-state objects with every property bound to its own
// program variable (see iov_fixture.h for the shared set-up).

#include <gtest/gtest.h>

#include <cstdint>

#include "iov_fixture.h"

class StateObjectsTest : public IovTest {
protected:
    _b_iov_object_t* make_binary(std::uint32_t type, std::uint32_t instance = 1)
    {
        auto* r = make_record<_b_iov_object_t>(type, instance, 1);
        r->pPolarity = var(1);
        r->p_AlarmFeedback_Value = var(1);
        r->pActiveText = var(128);
        r->pInactiveText = var(128);
        return r;
    }

    // Multi-state object with `states` states and every text and alarm value bound.
    _ms_iov_object_t* make_multistate(std::uint32_t type, std::uint32_t states, std::uint32_t instance = 1)
    {
        auto* r = make_record<_ms_iov_object_t>(type, instance, 4);
        r->pNumberOfStates = var(4);
        IO_WriteMem4Bytes(r->pNumberOfStates, states);
        r->pFeedbackValue = var(4);
        for (auto& a : r->pStateText)
            a = var(128);
        for (auto& a : r->pAlarmValues)
            a = var(4);
        return r;
    }
};

// Encoders for the write tables.
template <std::uint32_t V>
int enumerated(std::uint8_t* p)
{
    return encode_application_enumerated(p, V);
}
template <std::uint32_t V>
int unsigned_value(std::uint8_t* p)
{
    return encode_application_unsigned(p, V);
}
inline int null_value(std::uint8_t* p) { return encode_application_null(p); }
inline int text_value(std::uint8_t* p)
{
    BACNET_CHARACTER_STRING s;
    (void)characterstring_init_ansi(&s, "x");   // test text fits
    return encode_application_character_string(p, &s);
}
