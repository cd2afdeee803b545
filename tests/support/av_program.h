#pragma once

#include <string>

namespace klxtest {

// A control program (assembler source) creating `count` analog values, each
// with a name, a present value and units; instances 1..count.
std::string analog_values_program(int count);

}  // namespace klxtest
