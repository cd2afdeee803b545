#pragma once

// The table of every module that keeps state in memory. A module holds its
// state in one struct in its own source file and registers, next to it, the
// one function that brings the struct back to its state at process start.
// The tests' reset walks the table; scripts/state_check.py fails a build whose
// object files hold writable data outside a registered state.

#include <cstddef>
#include <span>

using module_state_reset = void (*)();

struct MODULE_STATE {
    const char* name;   // "layer/module"
    module_state_reset reset;
};

// Called once per module during static initialisation (KLX_MODULE_STATE).
// false, with a console line, for a null reset, a name already taken or a full table.
bool module_state_register(const char* name, module_state_reset reset);

// Every registered reset, in registration order. Each touches only its own
// module's state, so the order does not matter.
void module_state_reset_all();

// Registered modules, in registration order.
std::span<const MODULE_STATE> module_state_table();

// Next to the state variable `var` of a module: registers `reset` under `name`.
// The checker takes `var` (and this registration) as the module's state.
#define KLX_MODULE_STATE(var, name, reset) \
    [[maybe_unused]] const bool var##_registered = module_state_register(name, reset)
