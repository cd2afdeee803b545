#include "platform/module_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace {

int resets_a = 0;
int resets_b = 0;

}  // namespace

// The table refuses what would make a module's reset run twice or not at all.
TEST(ModuleState, RefusesNullResetAndTakenNames)
{
    const auto count = module_state_table().size();
    EXPECT_TRUE(module_state_register("test/a", [] { ++resets_a; }));
    EXPECT_TRUE(module_state_register("test/b", [] { ++resets_b; }));
    EXPECT_FALSE(module_state_register("test/a", [] { ++resets_b; }));
    EXPECT_FALSE(module_state_register("test/c", nullptr));
    EXPECT_FALSE(module_state_register(nullptr, [] {}));
    ASSERT_EQ(module_state_table().size(), count + 2);

    module_state_reset_all();
    EXPECT_EQ(resets_a, 1);   // the refused second "test/a" did not replace it
    EXPECT_EQ(resets_b, 1);
    const auto names = module_state_table();
    EXPECT_TRUE(std::ranges::any_of(names, [](const MODULE_STATE& m) { return std::string_view(m.name) == "test/b"; }));
}
