// Round-robin cursor of the BACnet task's do-run pass.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/bacnet_task.h"

namespace {

// head -> n1 -> n2 (no type record yet) -> n3
_a_value_object head{};
_a_value_object n1{}, n2{}, n3{};
int record = 1;
std::vector<uint64_t> ran;

_a_value_object* list_head() { return &head; }
void run(_a_value_object* obj) { ran.push_back(obj->Id); }

class CycleRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        head = {};
        n1 = {};
        n2 = {};
        n3 = {};
        head.pNext = &n1;
        n1.pNext = &n2;
        n2.pNext = &n3;
        n1.Id = 1;
        n2.Id = 2;
        n3.Id = 3;
        n1.pSpecific = &record;
        n3.pSpecific = &record;
        ran.clear();
    }
};

TEST_F(CycleRun, CursorAdvancesByBudgetAndWraps)
{
    struct Case {
        _a_value_object* cursor;
        uint32_t budget;
        std::vector<uint64_t> ran;
        _a_value_object* next;
    };
    const Case cases[] = {
        {nullptr, UINT32_MAX, {}, &n1},      // first pass after init runs nothing
        {&n1, UINT32_MAX, {1, 3}, &n1},      // whole list; no type record: skipped
        {&n1, 1, {1}, &n2},                  // one per pass (schedules)
        {&n2, 1, {}, &n3},                   // skipped object still spends the budget
        {&n3, 1, {3}, &n1},                  // end of the list wraps to the first
    };
    for (const Case& c : cases) {
        ran.clear();
        EXPECT_EQ(object_do_cycle_run(c.cursor, c.budget, run, list_head), c.next);
        EXPECT_EQ(ran, c.ran);
    }
}

TEST_F(CycleRun, EmptyListGivesNullCursor)
{
    head.pNext = nullptr;
    EXPECT_EQ(object_do_cycle_run(nullptr, UINT32_MAX, run, list_head), nullptr);
    EXPECT_TRUE(ran.empty());
}

}  // namespace

namespace {

TEST(PropertyDoAction, ResultByObjectType)
{
    struct Case {
        uint32_t type;
        int result;
        uint8_t error;
        bool buffer_touched;
    };
    const Case cases[] = {
        {15, 1, 0, false},   // notification class: success, nothing written
        {133, 1, 0, false},  // season
        {134, 1, 0, false},  // alarm enable
        {17, 1, 0, true},    // schedule: 64-bit zero
        {7, 0, 1, false},    // command: not served
        {0, 0, 1, false},    // analog input that does not exist
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        uint64_t value = 0x1122334455667788u;
        uint8_t error = 9;
        EXPECT_EQ(bacnet_property_do_action(c.type, 4242, 85, &value, &error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(value != 0x1122334455667788u, c.buffer_touched);
    }
}

}  // namespace
