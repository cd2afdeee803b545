#include "platform/module_state.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxModules = 128;

// Filled during static initialisation, before main, by one thread: constant
// initialised, so a module's registration never runs before the table exists.
struct RegistryTable {
    std::array<MODULE_STATE, kMaxModules> rows{};
    std::size_t count = 0;
};
constinit RegistryTable table;

}  // namespace

bool module_state_register(const char* name, module_state_reset reset)
{
    if (name == nullptr || reset == nullptr || table.count == table.rows.size()) {
        std::printf("module state %s not registered\n\r", name ? name : "(null)");
        return false;
    }
    for (std::size_t i = 0; i < table.count; ++i) {
        if (std::strcmp(table.rows[i].name, name) == 0) {
            std::printf("module state %s registered twice\n\r", name);
            return false;
        }
    }
    table.rows[table.count++] = MODULE_STATE{name, reset};
    return true;
}

void module_state_reset_all()
{
    for (const MODULE_STATE& row : module_state_table())
        row.reset();
}

std::span<const MODULE_STATE> module_state_table()
{
    return {table.rows.data(), table.count};
}
