#pragma once

// The any value: a property value whose type is chosen at run time (schedule
// values, import/export values, values exchanged with the control program).

#include <cstddef>
#include <cstdint>

#include "codec/bacapp.h"

enum e_any_type : std::uint8_t {
    tnull = 0,
    tunsigned = 1,
    tbool = 2,
    tsigned = 3,
    treal = 4,
    tenum = 5,
};

union u_any_value {
    bool vbool;
    std::uint64_t vunsigned;
    std::int8_t vsigned;
    float vreal;
    std::uint16_t venum;
};

struct s_any_number {
    e_any_type type;
    u_any_value value;
};

[[nodiscard]] int ApplicationTag2AnyValueType(std::uint8_t tag, e_any_type* type);
[[nodiscard]] int Anynum2BacnetApplicationDataValue(const s_any_number* any, BACNET_APPLICATION_DATA_VALUE* value);
[[nodiscard]] int BacnetApplicationDataValue2Anynum(const BACNET_APPLICATION_DATA_VALUE* value, s_any_number* any);
void AnyValueCopy(s_any_number* dest, const s_any_number* src);
float AnyValue2Float(const s_any_number* any, float default_value);
// Boolean true 20.0, false -100.0; null, unknown or missing -100.0.
float AnyValue2Float_WithOnOffConv(const s_any_number* any);
[[nodiscard]] int Float2AnyValue(float value, s_any_number* any, e_any_type type);

// Text form: type letter then the number ("n", "u12", "b1", "s-5", "r12.50", "e3"),
// ended by the end of the text or "|".
[[nodiscard]] int encode_any_number(char* buffer, const s_any_number* any, std::size_t size);
[[nodiscard]] int decode_any_number(const char* text, s_any_number* any);
