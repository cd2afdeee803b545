#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "objects/object_services.h"
#include "runtime/wiring.h"

namespace {

// The table is pointers only, so a member added and left out of the
// production table shows as a null word here.
static_assert(std::is_trivially_copyable_v<WIRING>);
static_assert(sizeof(WIRING) % sizeof(void*) == 0);

TEST(Wiring, NoHookIsLeftUnsetByTheProductionTable)
{
    const WIRING& w = wiring();
    constexpr std::size_t kWords = sizeof(WIRING) / sizeof(void*);
    for (std::size_t i = 0; i < kWords; ++i) {
        std::uintptr_t word = 0;
        std::memcpy(&word, reinterpret_cast<const unsigned char*>(&w) + i * sizeof word, sizeof word);
        EXPECT_NE(word, 0u) << "member word " << i << " of WIRING is not wired";
    }
}

TEST(Wiring, UnwireRestoresWhatWireInstalled)
{
    wire();
    EXPECT_EQ(&Object_Services(), wiring().object_services);
    unwire();
    EXPECT_EQ(&Object_Services(), &Object_Services_Defaults());
}

}  // namespace
