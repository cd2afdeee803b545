/*
 * Tests the object registry: per-type linked lists that hang from head nodes owned by the fixture,
 * and one fixed table of MAX_OBJECT_LIST name entries shared by every list and the Device. Lookups
 * by instance, by index and by name must always agree with both structures, through creation,
 * deletion, renaming and a full table. A dispatch layer is then driven by a test table of
 * object_functions rows given to Device_Init. It routes reads, writes, property lists and names to
 * the row for each type, and answers with errors when a row, an instance or a handler is missing.
 * Last come the built-in tables, the type rows with their run passes, and the system status rules.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binding/reg_tables.h"
#include "binding/registers.h"
#include "objects_fixture.h"
#include "settings/device_params.h"

namespace {

// --- Creation, name table, find and delete -------------------------------------------

using RegistryTest = ObjectsTest;

// AI 5 and AI 1 exist before the cases, and each case adds to the list shown before the next one
// runs. A duplicate 5 in AI gets the lowest free instance, 2, while AV keeps 5. In AV, which holds
// only 5, a request for 0 gets 1. In AI, which holds 5, 1 and 2, a request for 0xFFFFFFFF gets 3.
TEST_F(RegistryTest, CreationChoosesInstancePerList)
{
    ASSERT_NE(create(&ai_head, 5, OBJECT_ANALOG_INPUT, "AI_5"), nullptr);
    ASSERT_NE(create(&ai_head, 1, OBJECT_ANALOG_INPUT, "AI_1"), nullptr);

    struct Case {
        _a_value_object* head;
        std::uint32_t type;
        std::uint32_t requested;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {&ai_head, OBJECT_ANALOG_INPUT, 5, 2},            // duplicate in its list: lowest free
        {&av_head, OBJECT_ANALOG_VALUE, 5, 5},            // same number in another family: kept
        {&av_head, OBJECT_ANALOG_VALUE, 0, 1},            // 0 means 1
        {&ai_head, OBJECT_ANALOG_INPUT, 0xFFFFFFFFu, 3},  // so does 0xFFFFFFFF; 1 and 2 taken
    };
    // x_CreateNewObject writes 0 back through the instance pointer. The new node goes at the tail,
    // with old_trans_mask 4 and no type record.
    for (const auto& c : cases) {
        std::uint32_t instance = c.requested;
        auto* node = x_CreateNewObject(c.head, &instance, c.type, put_string("X"));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->Id, c.expected) << "requested " << c.requested;
        EXPECT_EQ(instance, 0u);
        EXPECT_EQ(node->old_trans_mask, 4);
        EXPECT_EQ(node->pSpecific, nullptr);
        EXPECT_EQ(x_GetLastTailObject(c.head), node);
    }
    // Creation order is list order.
    EXPECT_EQ(CMMN_Index_To_Instance(&ai_head, 0), 5u);
    // AI was created in the order 5, 1, 2, 3, so index 3 is instance 3. Index 4 is past the end
    // and gives 0.
    EXPECT_EQ(CMMN_Index_To_Instance(&ai_head, 3), 3u);
    EXPECT_EQ(CMMN_Index_To_Instance(&ai_head, 4), 0u);
    EXPECT_EQ(x_GetNumberOfIstances(&ai_head), 4u);
}

// On an empty list the tail is the head itself, index 0 finds nothing and the next free instance
// is 1. With 1, 2 and 4 present, the first gap, 3, is next. Instance 0 is never found, the node
// before 4 is 2, and the node before 1 is the head.
TEST_F(RegistryTest, ListPrimitivesOnEmptyAndGappedLists)
{
    EXPECT_EQ(x_GetLastTailObject(&ai_head), &ai_head);
    EXPECT_EQ(x_GetObjectFromIndex(0, &ai_head), nullptr);
    EXPECT_EQ(GetNextFreeInstance(&ai_head), 1u);

    for (std::uint32_t i : {1u, 2u, 4u})
        create(&ai_head, i, OBJECT_ANALOG_INPUT, "A");
    EXPECT_EQ(GetNextFreeInstance(&ai_head), 3u);
    EXPECT_EQ(x_GetExistInstance(0, &ai_head), nullptr);
    auto* four = x_GetExistInstance(4, &ai_head);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(x_GetFatherTailObject(&ai_head, four)->Id, 2u);
    EXPECT_EQ(x_GetPreviousTailObject(1, &ai_head), &ai_head);
    EXPECT_EQ(x_GetObjectFromInstance(3, &ai_head), nullptr);
}

// The name table spans all lists and allows repeated names. A lookup reports the lowest table
// entry, here AI 7 because it was created first. Matching is case-sensitive and on the whole name,
// and null output pointers are accepted.
TEST_F(RegistryTest, NameTableRecordsEveryObjectAndFindsLowestEntry)
{
    create(&ai_head, 7, OBJECT_ANALOG_INPUT, "Mandata");
    create(&av_head, 9, OBJECT_ANALOG_VALUE, "Mandata");   // names are not required to be unique
    create(&av_head, 3, OBJECT_ANALOG_VALUE, "Ritorno");

    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    EXPECT_TRUE(x_FindObjectName("Mandata", &type, &instance));
    EXPECT_EQ(type, OBJECT_ANALOG_INPUT);
    EXPECT_EQ(instance, 7u);
    EXPECT_TRUE(x_FindObjectName("Ritorno", nullptr, nullptr));
    EXPECT_FALSE(x_FindObjectName("ritorno", nullptr, nullptr));   // case-sensitive
    EXPECT_FALSE(x_FindObjectName("Ritorn", nullptr, nullptr));    // whole name only

    BACNET_CHARACTER_STRING name;
    (void)characterstring_init_ansi(&name, "Ritorno");   // test text fits
    EXPECT_TRUE(Objects_Valid_Object_Name(&name, &type, &instance));
    EXPECT_EQ(type, OBJECT_ANALOG_VALUE);
    EXPECT_EQ(instance, 3u);
}

// Every name entry is filled with AV objects 1 to MAX_OBJECT_LIST. A creation in another list then
// fails without linking a node. Deleting AV 500, which lies in that range, frees one entry, so the
// next creation succeeds.
TEST_F(RegistryTest, FullNameTableRefusesCreationAndLeavesNoNode)
{
    const std::uint32_t name = put_string("N");
    for (std::size_t i = 0; i < MAX_OBJECT_LIST; ++i) {
        std::uint32_t instance = static_cast<std::uint32_t>(i + 1);
        ASSERT_NE(x_CreateNewObject(&av_head, &instance, OBJECT_ANALOG_VALUE, name), nullptr) << i;
    }
    std::uint32_t instance = 42;
    EXPECT_EQ(x_CreateNewObject(&ai_head, &instance, OBJECT_ANALOG_INPUT, name), nullptr);
    EXPECT_EQ(x_GetNumberOfIstances(&ai_head), 0u);
    EXPECT_EQ(ai_head.pNext, nullptr);

    // Deleting one object frees an entry for the next creation.
    ASSERT_TRUE(x_DeleteObject(500, OBJECT_ANALOG_VALUE, &av_head));
    EXPECT_NE(create(&ai_head, 42, OBJECT_ANALOG_INPUT, "AI"), nullptr);
}

// Every lookup must agree with a plain walk of the lists and of the name table.
void expect_lookups_match_lists(std::initializer_list<_a_value_object*> heads)
{
    // For each list, the walk along pNext gives every node's position. Both the lookup by instance
    // and the lookup by index must return that same node. One past the end must be null, the count
    // must equal the walk length, and two instances that no test creates must be absent.
    for (_a_value_object* head : heads) {
        std::uint32_t index = 0;
        for (auto* node = head->pNext; node; node = node->pNext, ++index) {
            EXPECT_EQ(x_GetExistInstance(node->Id, head), node) << node->Id;
            EXPECT_EQ(x_GetObjectFromIndex(index, head), node) << index;
        }
        EXPECT_EQ(x_GetObjectFromIndex(index, head), nullptr);
        EXPECT_EQ(x_GetNumberOfIstances(head), index);
        for (std::uint64_t absent : {std::uint64_t{4000}, std::uint64_t{0xFFFFFFFEu}})
            EXPECT_EQ(x_GetExistInstance(absent, head), nullptr);
    }
    // For every used name entry, a name lookup must return the lowest used entry with that name.
    // The inner scan finds it; an entry with no earlier match is its own lowest.
    const BACNET_OBJECT_LIST* table = x_ObjectList();
    for (std::size_t i = 0; i < MAX_OBJECT_LIST; ++i) {
        if (!table[i].used)
            continue;
        std::size_t lowest = i;
        for (std::size_t j = 0; j < i; ++j) {
            if (table[j].used && std::strcmp(table[j].objectName, table[i].objectName) == 0) {
                lowest = j;
                break;
            }
        }
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        ASSERT_TRUE(x_FindObjectName(table[i].objectName, &type, &instance)) << table[i].objectName;
        EXPECT_EQ(type, table[lowest].objectType);
        EXPECT_EQ(instance, table[lowest].objectInstance);
    }
}

// Object i goes to AI when i is even and to AV when it is odd, with instance i / 2 * 7 + 1, so
// both lists hold 1, 8, 15 and so on. The name P(i / 4) is shared by four objects, two in each
// list; for example P0 is AI 1, AV 1, AI 8 and AV 8.
TEST_F(RegistryTest, LookupsStayRightAcrossCreateDeleteRenameAndFullTable)
{
    // A full table, names shared by pairs, the same instances in both lists.
    for (std::uint32_t i = 0; i < MAX_OBJECT_LIST; ++i) {
        _a_value_object* head = i % 2 ? &av_head : &ai_head;
        const std::uint32_t type = i % 2 ? OBJECT_ANALOG_VALUE : OBJECT_ANALOG_INPUT;
        ASSERT_NE(create(head, i / 2 * 7 + 1, type, "P" + std::to_string(i / 4)), nullptr) << i;
    }
    expect_lookups_match_lists({&ai_head, &av_head});

    // Delete every third object of each list; walks by index must not use a stale position.
    ASSERT_NE(x_GetObjectFromIndex(400, &ai_head), nullptr);
    // k = 0, 3, 6 and so on up to MAX_OBJECT_LIST / 2 delete instance k * 7 + 1, the k-th object
    // of each list. That is (MAX_OBJECT_LIST / 2 + 2) / 3 objects per list; for 10 per list, k =
    // 0, 3, 6, 9 removes 4.
    for (std::uint32_t k = 0; k < MAX_OBJECT_LIST / 2; k += 3) {
        ASSERT_TRUE(x_DeleteObject(k * 7 + 1, OBJECT_ANALOG_INPUT, &ai_head));
        ASSERT_TRUE(x_DeleteObject(k * 7 + 1, OBJECT_ANALOG_VALUE, &av_head));
    }
    EXPECT_EQ(x_GetExistInstance(1, &ai_head), nullptr);
    // AI 1 was deleted at k = 0, so a second delete reports that nothing was found.
    EXPECT_FALSE(x_DeleteObject(1, OBJECT_ANALOG_INPUT, &ai_head));
    expect_lookups_match_lists({&ai_head, &av_head});

    // Renames: the old name no longer finds the object, the new one does.
    ASSERT_TRUE(x_updateObjectInObjectList(OBJECT_ANALOG_VALUE, 8, "Mandata"));
    ASSERT_TRUE(x_updateObjectInObjectList(OBJECT_ANALOG_INPUT, 15, "Mandata"));
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    ASSERT_TRUE(x_FindObjectName("Mandata", &type, &instance));
    EXPECT_EQ(type, OBJECT_ANALOG_VALUE);   // the lower entry of the two
    EXPECT_EQ(instance, 8u);
    expect_lookups_match_lists({&ai_head, &av_head});

    // Refill the freed entries, reusing freed instances, until the table is full again.
    std::uint32_t added = 0;
    // 1 + added * 21 steps by three list positions (3 * 7), so the first instances reused are
    // exactly the deleted AI instances. Later values lie beyond every instance in use. The loop
    // ends when creation fails on the full table, after one entry for each object deleted from
    // either list.
    while (create(&ai_head, 1 + added * 21, OBJECT_ANALOG_INPUT, "R" + std::to_string(added)))
        ++added;
    EXPECT_EQ(added, 2 * ((MAX_OBJECT_LIST / 2 + 2) / 3));
    expect_lookups_match_lists({&ai_head, &av_head});
}

// x_FreeAll removes AI's nodes and their names, while AV's instance 3 stays findable.
TEST_F(RegistryTest, EmptiedListLeavesNoStaleLookups)
{
    create(&ai_head, 3, OBJECT_ANALOG_INPUT, "A");
    create(&av_head, 3, OBJECT_ANALOG_VALUE, "V");
    x_FreeAll(&ai_head, OBJECT_ANALOG_INPUT);
    EXPECT_EQ(x_GetExistInstance(3, &ai_head), nullptr);
    EXPECT_FALSE(x_FindObjectName("A", nullptr, nullptr));
    ASSERT_NE(x_GetExistInstance(3, &av_head), nullptr);

    // Emptied by Init, the nodes left to the heap: forgotten too, the other list kept.
    _a_value_object* left = av_head.pNext;
    // CMMN_Init empties the AV list without releasing its node, so the test releases it.
    // Afterwards neither the old node nor a stale lookup may answer for instance 3, and a new AI 3
    // must be found as AI's first node.
    CMMN_Init(&av_head);
    xFree(left);
    EXPECT_EQ(x_GetExistInstance(3, &av_head), nullptr);
    create(&ai_head, 3, OBJECT_ANALOG_INPUT, "A");
    EXPECT_EQ(x_GetExistInstance(3, &ai_head), ai_head.pNext);
}

// The failing name address cannot be read at all, and the second call has no instance pointer.
// Both calls must return null and leave neither a node nor a name entry behind.
TEST_F(RegistryTest, UnreadableNameOrMissingInstancePointerFails)
{
    std::uint32_t instance = 3;
    EXPECT_EQ(x_CreateNewObject(&ai_head, &instance, OBJECT_ANALOG_INPUT, kFailingTicket), nullptr);
    EXPECT_EQ(x_CreateNewObject(&ai_head, nullptr, OBJECT_ANALOG_INPUT, put_string("A")), nullptr);
    EXPECT_EQ(ai_head.pNext, nullptr);
    EXPECT_FALSE(x_FindObjectName("A", nullptr, nullptr));
}

// Two objects share the name Stesso. Deleting an absent instance, 9, fails. Deleting 2 unlinks it,
// so index 1 becomes instance 3, and frees only its own name entry, so the name still finds object
// 1 until object 1 is deleted as well.
TEST_F(RegistryTest, DeleteReleasesOnlyItsOwnNameEntry)
{
    create(&ai_head, 1, OBJECT_ANALOG_INPUT, "Stesso");
    auto* second = create(&ai_head, 2, OBJECT_ANALOG_INPUT, "Stesso");
    create(&ai_head, 3, OBJECT_ANALOG_INPUT, "Terzo");
    second->pSpecific = xMalloc(16);   // the type record goes with the node

    EXPECT_FALSE(x_DeleteObject(9, OBJECT_ANALOG_INPUT, &ai_head));
    ASSERT_TRUE(x_DeleteObject(2, OBJECT_ANALOG_INPUT, &ai_head));
    EXPECT_EQ(x_GetObjectFromInstance(2, &ai_head), nullptr);
    EXPECT_EQ(x_GetObjectFromIndex(1, &ai_head)->Id, 3u);

    // Object 1 still owns its entry under the shared name.
    std::uint32_t instance = 0;
    EXPECT_TRUE(x_FindObjectName("Stesso", nullptr, &instance));
    EXPECT_EQ(instance, 1u);
    ASSERT_TRUE(x_DeleteObject(1, OBJECT_ANALOG_INPUT, &ai_head));
    EXPECT_FALSE(x_FindObjectName("Stesso", nullptr, nullptr));
}

// Freeing AI releases every AI node, including the type record of AI 2, and every AI name entry.
// The AV and Device entries stay findable.
TEST_F(RegistryTest, FreeAllEmptiesListAndReleasesOnlyThatType)
{
    create(&ai_head, 1, OBJECT_ANALOG_INPUT, "AI_1");
    create(&ai_head, 2, OBJECT_ANALOG_INPUT, "AI_2")->pSpecific = xMalloc(8);
    create(&av_head, 1, OBJECT_ANALOG_VALUE, "AV_1");
    ASSERT_TRUE(x_addDeviceToObjectList(714, "Dev"));

    x_FreeAll(&ai_head, OBJECT_ANALOG_INPUT);
    EXPECT_EQ(ai_head.pNext, nullptr);
    for (std::size_t i = 0; i < MAX_OBJECT_LIST; ++i)
        EXPECT_FALSE(x_ObjectList()[i].used && x_ObjectList()[i].objectType == OBJECT_ANALOG_INPUT);
    EXPECT_TRUE(x_FindObjectName("AV_1", nullptr, nullptr));
    EXPECT_TRUE(x_FindObjectName("Dev", nullptr, nullptr));
}

// An update before any add fails. A second add with the same values reuses the one Device entry.
// An update changes both instance and name, so the old name no longer finds the Device.
TEST_F(RegistryTest, DeviceEntryIsAddedOnceAndFollowsUpdates)
{
    EXPECT_FALSE(x_updateDeviceInObjectList(1, "X"));   // nothing to update yet
    ASSERT_TRUE(x_addDeviceToObjectList(714, "Primo"));
    ASSERT_TRUE(x_addDeviceToObjectList(714, "Primo"));   // a second init reuses the entry
    ASSERT_TRUE(x_updateDeviceInObjectList(715, "Secondo"));

    int device_entries = 0;
    for (std::size_t i = 0; i < MAX_OBJECT_LIST; ++i)
        device_entries += x_ObjectList()[i].used && x_ObjectList()[i].objectType == OBJECT_DEVICE;
    EXPECT_EQ(device_entries, 1);
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    EXPECT_FALSE(x_FindObjectName("Primo", nullptr, nullptr));
    EXPECT_TRUE(x_FindObjectName("Secondo", &type, &instance));
    EXPECT_EQ(type, OBJECT_DEVICE);
    EXPECT_EQ(instance, 715u);
}

// --- Object-type table and dispatch ---------------------------------------------------

_a_value_object* g_ai = nullptr;
// The table functions are free functions, so these globals point them at the current fixture's
// list heads. DispatchTest sets them in SetUp.
_a_value_object* g_av = nullptr;
// Each init function pushes its own mark: 0 for AI and 2 for AV. The order of marks shows the
// order in which Device_Init ran the rows.
std::vector<int> g_inits;
int g_last_read_instance = -1;

unsigned ai_count() { return CMMN_Count(g_ai); }
std::uint32_t ai_index(unsigned i) { return CMMN_Index_To_Instance(g_ai, i); }
bool ai_valid(std::uint32_t instance) { return CMMN_Valid_Instance(g_ai, instance); }
bool ai_name(std::uint32_t instance, BACNET_CHARACTER_STRING* name) { return CMMN_Name_Get_Encoded(g_ai, instance, name); }
// Records the instance it was given and returns 5, a value the dispatch test can tell apart from
// the -1 error answer.
int ai_read(BACNET_READ_PROPERTY_DATA* data)
{
    g_last_read_instance = static_cast<int>(data->object_instance);
    data->application_data_len = 0;
    return 5;
}
// Both lists end with -1. The counts reported for them, 2 each, leave the terminator out.
const int kReq[] = {PROP_OBJECT_IDENTIFIER, PROP_PRESENT_VALUE, -1};
const int kOpt[] = {PROP_DESCRIPTION, PROP_RELIABILITY, -1};
// The proprietary list is set to null, which Objects_Property_List reports as count 0.
void ai_lists(std::uint32_t, const int** r, const int** o, const int** p)
{
    *r = kReq;
    *o = kOpt;
    *p = nullptr;
}
void ai_init() { g_inits.push_back(0); }
unsigned av_count() { return CMMN_Count(g_av); }
std::uint32_t av_index(unsigned i) { return CMMN_Index_To_Instance(g_av, i); }
bool av_valid(std::uint32_t instance) { return CMMN_Valid_Instance(g_av, instance); }
bool av_write(BACNET_WRITE_PROPERTY_DATA*) { return true; }
void av_init() { g_inits.push_back(2); }
// The Binary Input row has only this count function, so it adds no objects to the object list and
// has no instance check.
unsigned none_count() { return 0; }

// The Device row comes first, and a row typed MAX_BACNET_OBJECT_TYPE ends the table. Each dispatch
// test depends on which slots of a row are null; for example, the Device and AV rows have no
// reader and only AV has a writer.
object_functions g_table[] = {
    {OBJECT_DEVICE, nullptr, Device_Count, Device_Index_To_Instance, Device_Valid_Instance, Device_Name_Get,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_INPUT, ai_init, ai_count, ai_index, ai_valid, ai_name, ai_read, nullptr, ai_lists, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_VALUE, av_init, av_count, av_index, av_valid, nullptr, nullptr, av_write, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_BINARY_INPUT, nullptr, none_count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {MAX_BACNET_OBJECT_TYPE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

class DispatchTest : public ObjectsTest {
protected:
    // The globals are set before Device_Init, so the row functions use this test's heads from
    // their first call. The three objects are created after init.
    void SetUp() override
    {
        ObjectsTest::SetUp();
        g_ai = &ai_head;
        g_av = &av_head;
        g_inits.clear();
        Device_Init(g_table);
        create(&ai_head, 10, OBJECT_ANALOG_INPUT, "AI_10");
        create(&ai_head, 11, OBJECT_ANALOG_INPUT, "AI_11");
        create(&av_head, 20, OBJECT_ANALOG_VALUE, "AV_20");
    }
};

TEST_F(DispatchTest, InitRunsRowsInTableOrderAndRegistersDevice)
{
    // Only the AI and AV rows have init functions, and they ran in table order. Device_Init also
    // puts the Device's name in the name table.
    EXPECT_EQ(g_inits, (std::vector<int>{0, 2}));
    BACNET_CHARACTER_STRING name;
    ASSERT_TRUE(Device_Name_Get(Device_Instance_Number_Get(), &name));
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    ASSERT_TRUE(Objects_Valid_Object_Name(&name, &type, &instance));
    EXPECT_EQ(type, OBJECT_DEVICE);
    EXPECT_EQ(instance, Device_Instance_Number_Get());
}

TEST_F(DispatchTest, ObjectListWalksRowsInTableOrder)
{
    const unsigned count = Objects_Object_List_Count();
    // 4 = the Device + AI 10 and 11 + AV 20; the Binary Input row adds none. Identifiers are
    // numbered from 1, so 0 and count + 1 fail.
    ASSERT_EQ(count, 4u);
    struct Expected {
        std::uint32_t index;
        std::uint16_t type;
        std::uint32_t instance;
    };
    const Expected expected[] = {
        {1, OBJECT_DEVICE, Device_Instance_Number_Get()},
        {2, OBJECT_ANALOG_INPUT, 10},
        {3, OBJECT_ANALOG_INPUT, 11},
        {4, OBJECT_ANALOG_VALUE, 20},   // last object of the last non-empty family
    };
    for (const auto& e : expected) {
        std::uint16_t type = 0xFFFF;
        std::uint32_t instance = 0;
        ASSERT_TRUE(Objects_Object_List_Identifier(e.index, &type, &instance)) << e.index;
        EXPECT_EQ(type, e.type) << e.index;
        EXPECT_EQ(instance, e.instance) << e.index;
    }
    EXPECT_FALSE(Objects_Object_List_Identifier(0, nullptr, nullptr));
    EXPECT_FALSE(Objects_Object_List_Identifier(count + 1, nullptr, nullptr));
}

TEST_F(DispatchTest, ReadPropertyDispatchesOrAnswersUnknownObject)
{
    struct Case {
        BACNET_OBJECT_TYPE type;
        std::uint32_t instance;
        int result;
    };
    // A row's reader result passes straight through, as 5 does. A missing instance, a missing row
    // or a missing reader all give object class with unknown object. A null request returns -1.
    const Case cases[] = {
        {OBJECT_ANALOG_INPUT, 11, 5},       // reaches the row's reader
        {OBJECT_ANALOG_INPUT, 12, -1},      // no such instance
        {OBJECT_ANALOG_VALUE, 20, -1},      // row without a reader
        {OBJECT_IMPORT_EXPORT, 1, -1},      // type without a row
        {OBJECT_DEVICE, 0, -1},             // row without a reader yet
    };
    for (const auto& c : cases) {
        std::uint8_t buffer[64];
        BACNET_READ_PROPERTY_DATA rp{c.type, c.instance, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, buffer,
                                     sizeof buffer, ERROR_CLASS_DEVICE, ERROR_CODE_OTHER};
        EXPECT_EQ(Objects_Read_Property(&rp), c.result) << c.type << "/" << c.instance;
        if (c.result < 0) {
            EXPECT_EQ(rp.error_class, ERROR_CLASS_OBJECT);
            EXPECT_EQ(rp.error_code, ERROR_CODE_UNKNOWN_OBJECT);
        }
    }
    EXPECT_EQ(g_last_read_instance, 11);
    EXPECT_EQ(Objects_Read_Property(nullptr), -1);
}

TEST_F(DispatchTest, WritePropertyErrorsByMissingPiece)
{
    struct Case {
        BACNET_OBJECT_TYPE type;
        std::uint32_t instance;
        bool ok;
        BACNET_ERROR_CLASS error_class;
        BACNET_ERROR_CODE error_code;
    };
    // AV's writer succeeds and leaves the prefilled error fields as they were. A missing instance
    // or type gives unknown object. AI has a row but no writer, which gives property class with
    // write access denied.
    const Case cases[] = {
        {OBJECT_ANALOG_VALUE, 20, true, ERROR_CLASS_DEVICE, ERROR_CODE_OTHER},
        {OBJECT_ANALOG_VALUE, 21, false, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT},
        {OBJECT_IMPORT_EXPORT, 1, false, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT},
        {OBJECT_ANALOG_INPUT, 10, false, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        BACNET_WRITE_PROPERTY_DATA wp{};
        wp.object_type = c.type;
        wp.object_instance = c.instance;
        wp.object_property = PROP_PRESENT_VALUE;
        wp.error_class = ERROR_CLASS_DEVICE;
        wp.error_code = ERROR_CODE_OTHER;
        EXPECT_EQ(Objects_Write_Property(&wp), c.ok) << c.type << "/" << c.instance;
        EXPECT_EQ(wp.error_class, c.error_class);
        EXPECT_EQ(wp.error_code, c.error_code);
    }
}

TEST_F(DispatchTest, PropertyListAndNameCopyFollowTheRow)
{
    // Each count excludes its -1 terminator, and the null proprietary list counts 0. The AV row
    // has no list function, so all lists come back null with count 0.
    special_property_list_t lists{};
    Objects_Property_List(OBJECT_ANALOG_INPUT, 10, &lists);
    EXPECT_EQ(lists.Required.pList, kReq);
    EXPECT_EQ(lists.Required.count, 2u);
    EXPECT_EQ(lists.Optional.count, 2u);
    EXPECT_EQ(lists.Proprietary.pList, nullptr);
    EXPECT_EQ(lists.Proprietary.count, 0u);
    Objects_Property_List(OBJECT_ANALOG_VALUE, 20, &lists);   // row without lists
    EXPECT_EQ(lists.Required.pList, nullptr);
    EXPECT_EQ(lists.Required.count, 0u);

    BACNET_CHARACTER_STRING name;
    ASSERT_TRUE(Objects_Object_Name_Copy(OBJECT_ANALOG_INPUT, 11, &name));
    EXPECT_TRUE(characterstring_ansi_same(&name, "AI_11"));
    // AV 20 is a valid object, but its row has no name function, so the copy fails. The Binary
    // Input row has no instance check, so any id of that type is invalid.
    EXPECT_FALSE(Objects_Object_Name_Copy(OBJECT_ANALOG_VALUE, 20, &name));   // no name function
    EXPECT_TRUE(Objects_Valid_Object_Id(OBJECT_ANALOG_VALUE, 20));
    EXPECT_FALSE(Objects_Valid_Object_Id(OBJECT_BINARY_INPUT, 1));
}

TEST(ObjectTable, BuiltInTableHasEveryTypeOnceAndIsNullSafe)
{
    // nullptr selects the built-in table. Rows must follow the listed order, and Find_Functions
    // must return each row's own address.
    Object_Table_Set(nullptr);
    const std::uint32_t types[] = {8, 0, 1, 2, 3, 4, 5, 13, 14, 19, 6, 17, 133, 134, 10, 15, 20, 27, 56};
    const object_functions* table = My_Object_Table_Get();
    for (std::size_t i = 0; i < std::size(types); ++i) {
        EXPECT_EQ(table[i].Object_Type, types[i]) << "row " << i;
        EXPECT_EQ(Find_Functions(types[i]), &table[i]);
    }
    // The terminator row closes the table and is never found as a type, like any type with no row.
    EXPECT_EQ(table[std::size(types)].Object_Type, MAX_BACNET_OBJECT_TYPE);
    EXPECT_EQ(Find_Functions(OBJECT_IMPORT_EXPORT), nullptr);
    EXPECT_EQ(Find_Functions(MAX_BACNET_OBJECT_TYPE), nullptr);

    // A type whose family is not plugged in yet answers like an unknown object.
    std::uint8_t buffer[16];
    BACNET_READ_PROPERTY_DATA rp{OBJECT_SCHEDULE, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, buffer, sizeof buffer,
                                 ERROR_CLASS_DEVICE, ERROR_CODE_OTHER};
    EXPECT_EQ(Objects_Read_Property(&rp), -1);
    EXPECT_EQ(rp.error_code, ERROR_CODE_UNKNOWN_OBJECT);
    // The object is not found, and the Device row has no list head.
    EXPECT_EQ(Objects_Find_Object(OBJECT_SCHEDULE, 1), nullptr);
    EXPECT_EQ(Objects_List_Head(OBJECT_DEVICE), nullptr);   // the Device has no list
}

// Every type the program can create (the register layout) has a row that
// creates, compiles, names, lists and runs it; the BACnet task's passes keep
// their order, schedules one object per pass.
TEST(ObjectTable, EveryCreatableTypeHasAFullRowAndPassesKeepTheirOrder)
{
    // Every type in the register layout needs a row with all six functions. Objects_List_Head must
    // return the same head as the row's own list_head.
    for (const RegObjectType& kind : reg_object_types) {
        const object_type_row* row = Object_Type_Row(kind.type);
        ASSERT_NE(row, nullptr) << kind.type;
        EXPECT_TRUE(row->create && row->compile && row->name_read && row->list_head && row->do_init && row->do_run)
            << kind.type;
        EXPECT_EQ(Objects_List_Head(kind.type), row->list_head());
    }
    std::vector<std::uint32_t> passes;
    // The run passes are the rows with do_run, kept in table order. The schedule row runs one
    // object per pass, and analog inputs have no limit.
    for (const object_type_row& row : Object_Type_Table())
        if (row.do_run)
            passes.push_back(row.services.Object_Type);
    EXPECT_EQ(passes, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 13, 14, 19, 6, 17, 133, 134, 15, 132}));
    EXPECT_EQ(Object_Type_Row(OBJECT_SCHEDULE)->run_budget, 1u);
    EXPECT_EQ(Object_Type_Row(OBJECT_ANALOG_INPUT)->run_budget, UINT32_MAX);

    // The Device and files are not created by the program; unknown types not at all.
    for (const std::uint32_t type : {8u, 10u, 7u, 1000u}) {
        REG_CREATE_REQUEST request{type, 0x8000, 1, REG_CREATE_MODE_DEFAULT, false, 0, 0, nullptr};
        EXPECT_FALSE(Objects_Create(&request)) << type;
    }
    EXPECT_FALSE(Objects_Create(nullptr));
}

TEST(SystemStatus, LocalAndRemoteRules)
{
    struct Case {
        std::uint32_t status;
        bool local;
        int result;
    };
    const Case cases[] = {
        {0, false, 0}, {1, false, 0},  {4, false, 0},  {2, false, -2}, {3, false, -2}, {5, false, -2},
        {7, false, -1}, {2, true, 0},  {3, true, 0},   {5, true, -2},  {6, true, -1},  {4, true, 0},
    };
    // Each case starts from operational. A refusal, -1 or -2, leaves the status read back as 0.
    // Some statuses, such as 2 and 3, are accepted only when the change is local.
    for (const auto& c : cases) {
        Objects_System_Status_Set(STATUS_OPERATIONAL, true);
        EXPECT_EQ(Objects_System_Status_Set(c.status, c.local), c.result) << c.status << " local " << c.local;
        EXPECT_EQ(static_cast<std::uint32_t>(Objects_System_Status_Get()), c.result == 0 ? c.status : 0u);
    }
}

} // namespace
