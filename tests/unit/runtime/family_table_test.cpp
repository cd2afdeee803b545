// The object-type table's family columns: every family has each role once, and
// the present value the program queries keeps each family's width.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>

#include "runtime/bacnet_task.h"
#include "unit/objects/state_fixture.h"

namespace {

TEST(FamilyTable, EveryFamilyHasEachRoleOnceAndItsColumns)
{
    std::map<const IOV_Family*, std::multiset<IOV_Role>> roles;
    for (const object_type_row& row : Object_Type_Table()) {
        // Trend logs fill their own BUFFER_READY notifications; the families fill the others.
        const bool trend = row.services.Object_Type == OBJECT_TRENDLOG ||
                           row.services.Object_Type == OBJECT_TREND_LOG_MULTIPLE;
        EXPECT_EQ(row.notification_params != nullptr, trend) << row.services.Object_Type;
        if (!row.family) {
            EXPECT_EQ(row.acknowledge, nullptr) << row.services.Object_Type;
            continue;
        }
        SCOPED_TRACE(row.services.Object_Type);
        EXPECT_NE(row.list_head, nullptr);
        EXPECT_NE(row.present_value, nullptr);
        EXPECT_NE(row.acknowledge, nullptr);
        EXPECT_EQ(Object_Family_Row(row.services.Object_Type), &row);
        roles[&row.family()].insert(row.role);
    }
    ASSERT_EQ(roles.size(), 3u);
    for (const auto& [family, seen] : roles)
        EXPECT_EQ(seen, (std::multiset<IOV_Role>{IOV_Role::Input, IOV_Role::Output, IOV_Role::Value}));
}

using FamilyPresentValue = StateObjectsTest;

// The register window keeps the bytes a narrower value does not give.
TEST_F(FamilyPresentValue, QueryWritesOnlyTheFamilyWidth)
{
    constexpr std::uint64_t kBefore = 0x1122334455667788u;
    const std::uint32_t real = std::bit_cast<std::uint32_t>(21.5f);

    _a_iov_object_t* analog = make_record<_a_iov_object_t>(OBJECT_ANALOG_INPUT, 1, 4);
    _b_iov_object_t* binary = make_binary(OBJECT_BINARY_INPUT);
    _ms_iov_object_t* multistate = make_multistate(OBJECT_MULTI_STATE_INPUT, 4);
    IO_WriteMem4Bytes(analog->pPresentValue, real);
    IO_WriteMemByte(binary->pPresentValue, 1);
    IO_WriteMem4Bytes(multistate->pPresentValue, 3);

    struct Case {
        std::uint32_t type;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {OBJECT_ANALOG_INPUT, (kBefore & ~0xFFFFFFFFull) | real},   // a REAL: 4 bytes
        {OBJECT_BINARY_INPUT, (kBefore & ~0xFFull) | 1u},           // a state byte
        {OBJECT_MULTI_STATE_INPUT, 3u},                             // 8 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::uint64_t value = kBefore;
        std::uint8_t error = 9;
        EXPECT_EQ(bacnet_property_do_action(c.type, 1, PROP_PRESENT_VALUE, &value, &error), 1);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(value, c.expected);

        value = kBefore;
        EXPECT_EQ(bacnet_property_do_action(c.type, 2, PROP_PRESENT_VALUE, &value, &error), 0);
        EXPECT_EQ(error, 1);
        EXPECT_EQ(value, kBefore);
    }
}

}  // namespace
