/*
 * Tests the shared CMMN helpers the object families build on, using a minimal TestRecord family.
 * Covered are typed reads and writes of program variables and how their failures surface, object
 * lookup, and property lists filtered by what is bound. Also covered are the encodings of event
 * state, status flags, enable and acked bits and date-time stamps, the silence timer, and event
 * transitions and acknowledgements. The free functions below act as the family callbacks;
 * CMMN_Transition_Perform and CMMN_Ack_Function call them, and they find the record through the
 * node's pSpecific. A failure either calls report with cmmn_event_rwError or sets the system
 * non-operational, depending on the case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "objects/bacnet_timer.h"
#include "objects/property_list.h"
#include "objects_fixture.h"
#include "support/fake_clock.h"

namespace {

// A minimal family built on the common helpers, as the real families do.
struct TestRecord {
    // Each p-field holds the program-memory address of a variable and is only read or written
    // through the CMMN helpers.
    std::uint32_t pEventEnable;
    std::uint32_t pEventDetectionEnable;
    std::uint32_t pAckedTransitions;
    // Three stamps each, indexed by transition: 0 to-offnormal, 1 to-fault, 2 to-normal, as the
    // transition test shows.
    std::uint32_t pDateStamp[3];
    std::uint32_t pTimeStamp[3];
    // Last event handed to report; tests compare it with cmmn_event_rwError.
    std::uint8_t actual_event;
    // How many times report was called; a helper that succeeds leaves it at 0.
    int reports;
};

// Reporter passed to every helper. It records the event on the record, counts the call and returns
// 1.
int report(void* record, std::uint8_t event)
{
    auto* r = static_cast<TestRecord*>(record);
    r->actual_event = event;
    ++r->reports;
    return 1;
}

// Event state that event_state_get hands to the next transition. Tests set it before each
// transition.
BACNET_EVENT_STATE g_event_state = EVENT_STATE_NORMAL;

// Finds the record through CMMN_pSpecific_Get. When the instance has none the result is null, and
// each callback below then returns false.
TestRecord* record_of(_a_value_object* head, std::uint32_t instance)
{
    return static_cast<TestRecord*>(CMMN_pSpecific_Get(head, instance));
}
BACNET_EVENT_STATE event_state_get(_a_value_object*, std::uint32_t) { return g_event_state; }
// Decodes the transition's bit from the event-enable byte. An unreadable byte falls back to 0,
// which enables no transition.
bool event_enable_get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition)
{
    auto* r = record_of(head, instance);
    return r && CMMN_EventEnable_Decode(transition, CMMN_uint8Property_Get(r, r->pEventEnable, 0, report));
}
// An unreadable detection byte falls back to false, so nothing is detected.
bool detection_get(_a_value_object* head, std::uint32_t instance)
{
    auto* r = record_of(head, instance);
    return r && CMMN_boolProperty_Get(r, r->pEventDetectionEnable, false, report);
}
// Writes only for index 0 to 2, and returns true only when the helper returns 1.
bool date_set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
{
    auto* r = record_of(head, instance);
    return r && index < 3 && CMMN_uint32Property_Set(r, r->pDateStamp[index], stamp, report) == 1;
}
bool time_set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
{
    auto* r = record_of(head, instance);
    return r && index < 3 && CMMN_uint32Property_Set(r, r->pTimeStamp[index], stamp, report) == 1;
}
// Read-modify-write of the acked byte: it reads the byte (0 on failure), changes one transition's
// bit, and writes it back.
bool acked_set(_a_value_object* head, std::uint32_t instance, std::uint8_t transition, std::uint8_t acked)
{
    auto* r = record_of(head, instance);
    if (!r)
        return false;
    std::uint8_t bits = CMMN_uint8Property_Get(r, r->pAckedTransitions, 0, report);
    CMMN_AckedTransitions_Encode(transition, acked, &bits);
    return CMMN_uint8Property_Set(r, r->pAckedTransitions, bits, report) == 1;
}

// Each test gets analog-input instance 1, named AI_1. Its pSpecific is a TestRecord with fresh
// variables and all six stamps unspecified, and its own one-byte transition mask.
class CommonTest : public ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        node = create(&ai_head, 1, OBJECT_ANALOG_INPUT, "AI_1");
        ASSERT_NE(node, nullptr);
        // The record is zero-initialised right after allocation, so the report count and addresses
        // start at zero.
        rec = static_cast<TestRecord*>(xMalloc(sizeof(TestRecord)));
        *rec = TestRecord{};
        rec->pEventEnable = var(1);
        rec->pEventDetectionEnable = var(1);
        rec->pAckedTransitions = var(1);
        for (int i = 0; i < 3; ++i) {
            rec->pDateStamp[i] = var(4);
            rec->pTimeStamp[i] = var(4);
            IO_WriteMem4Bytes(rec->pDateStamp[i], CMMN_STAMP_UNSPECIFIED);
            IO_WriteMem4Bytes(rec->pTimeStamp[i], CMMN_STAMP_UNSPECIFIED);
        }
        node->pSpecific = rec;
        node->pTransitionMask = var(1);
        g_event_state = EVENT_STATE_NORMAL;
    }

    // Calls CMMN_Transition_Perform for instance 1 of ai_head with the callbacks above.
    int transition(BACNET_EVENT_STATE from, std::uint8_t which)
    {
        return CMMN_Transition_Perform(&ai_head, 1, from, which, event_state_get, report, event_enable_get,
                                       detection_get, date_set, time_set);
    }

    _a_value_object* node = nullptr;
    TestRecord* rec = nullptr;
};

// --- Typed helpers ------------------------------------------------------------------

TEST_F(CommonTest, TypedHelpersWriteAndReadProgramVariables)
{
    // Each width is written and then read back. Every successful helper returns 1, calls no
    // reporter, and leaves the system operational.
    const std::uint32_t b = var(1), u8 = var(1), u16 = var(2), u32 = var(4), i32 = var(4), f = var(4), s = var(128);
    EXPECT_EQ(CMMN_boolProperty_Set(rec, b, true, report), 1);
    EXPECT_EQ(CMMN_uint8Property_Set(rec, u8, 200, report), 1);
    EXPECT_EQ(CMMN_uint16Property_Set(rec, u16, 0xBEEF, report), 1);
    EXPECT_EQ(CMMN_uint32Property_Set(rec, u32, 0xCAFEF00Du, report), 1);
    EXPECT_EQ(CMMN_int32Property_Set(rec, i32, -123456, report), 1);
    EXPECT_EQ(CMMN_floatProperty_Set(rec, f, 21.5f, report), 1);
    EXPECT_EQ(CMMN_stringProperty_Set(rec, s, "Sonda mandata", report), 1);

    EXPECT_TRUE(CMMN_boolProperty_Get(rec, b, false, report));
    EXPECT_EQ(CMMN_uint8Property_Get(rec, u8, 0, report), 200);
    EXPECT_EQ(IO_ReadMemByte(u16), 0xEF);   // little-endian in program memory
    EXPECT_EQ(CMMN_uint16Property_Get(rec, u16, 0, report), 0xBEEF);
    EXPECT_EQ(CMMN_uint32Property_Get(rec, u32, 0, report), 0xCAFEF00Du);
    EXPECT_EQ(CMMN_int32Property_Get(rec, i32, 0, report), -123456);
    EXPECT_FLOAT_EQ(CMMN_floatProperty_Get(rec, f, 0.0f, report), 21.5f);
    EXPECT_STREQ(CMMN_stringProperty_Get(rec, s, nullptr, report), "Sonda mandata");
    EXPECT_EQ(rec->reports, 0);
    EXPECT_FALSE(non_operational());
}

// Invalid arguments (a null address, record or reporter) set the system non-operational without
// reporting. A read or write error at a valid address reports rwError and leaves the status alone.
// In every case the getters return the caller's default and the setters return 0.
TEST_F(CommonTest, TypedHelperFailuresReportOrGoNonOperational)
{
    struct Case {
        const char* what;
        void* record;
        std::uint32_t address;
        CMMN_EventState_Set_t reporter;
        bool reported;
        bool non_op;
    };
    const Case cases[] = {
        {"null address", rec, 0, report, false, true},
        {"null record", nullptr, 0x2000, report, false, true},
        {"null reporter", rec, 0x2000, nullptr, false, true},
        {"failing ticket", rec, kFailingTicket, report, true, false},
    };
    char fallback[] = "default";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The status is reset each round, or a case that went non-operational would carry over
        // into the next.
        Objects_System_Status_Set(STATUS_OPERATIONAL, true);
        rec->reports = 0;
        rec->actual_event = cmmn_event_none;
        EXPECT_FLOAT_EQ(CMMN_floatProperty_Get(c.record, c.address, 7.5f, c.reporter), 7.5f);
        EXPECT_EQ(CMMN_uint32Property_Get(c.record, c.address, 98, c.reporter), 98u);
        EXPECT_EQ(CMMN_stringProperty_Get(c.record, c.address, fallback, c.reporter), fallback);
        EXPECT_EQ(CMMN_uint16Property_Set(c.record, c.address, 1, c.reporter), 0);
        EXPECT_EQ(CMMN_stringProperty_Set(c.record, c.address, "x", c.reporter), 0);
        EXPECT_EQ(rec->reports > 0, c.reported);
        if (c.reported) {
            EXPECT_EQ(rec->actual_event, cmmn_event_rwError);
        }
        EXPECT_EQ(non_operational(), c.non_op);
    }
}

// A write to a read-only address returns 0 like a failure, but nothing is reported and the status
// does not change.
TEST_F(CommonTest, WriteToReadOnlyTicketIsRefusedSilently)
{
    EXPECT_EQ(CMMN_uint8Property_Set(rec, kReadOnlyUint8Ticket, 5, report), 0);
    EXPECT_EQ(CMMN_stringProperty_Set(rec, kReadOnlyUint8Ticket, "x", report), 0);
    EXPECT_EQ(rec->reports, 0);
    EXPECT_FALSE(non_operational());
}

// Looking up an absent instance, whether through pSpecific or mode, sets non-operational. A name
// at a failing address gives null and reports rwError.
TEST_F(CommonTest, ObjectAccessReportsMissingPieces)
{
    EXPECT_EQ(CMMN_pSpecific_Get(&ai_head, 1), rec);
    ASSERT_NE(CMMN_ObjectName_Get(&ai_head, 1, report), nullptr);
    EXPECT_TRUE(characterstring_ansi_same(CMMN_ObjectName_Get(&ai_head, 1, report), "AI_1"));
    EXPECT_FALSE(non_operational());

    EXPECT_EQ(CMMN_pSpecific_Get(&ai_head, 2), nullptr);
    EXPECT_TRUE(non_operational());
    // Reset so the mode lookup's own effect on the status can be seen.
    Objects_System_Status_Set(STATUS_OPERATIONAL, true);
    EXPECT_EQ(CMMN_mode_Get(&ai_head, 2), 0u);
    EXPECT_TRUE(non_operational());

    // A name the program can no longer read faults the object.
    node->pName = kFailingTicket;
    EXPECT_EQ(CMMN_ObjectName_Get(&ai_head, 1, report), nullptr);
    EXPECT_EQ(rec->actual_event, cmmn_event_rwError);
}

// --- Property lists -------------------------------------------------------------------

const int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PRESENT_VALUE,
                         PROP_STATUS_FLAGS, PROP_EVENT_STATE, PROP_OUT_OF_SERVICE, PROP_UNITS, PROP_PROPERTY_LIST,
                         -1};
// Like kRequired, each list ends at -1. These two are filtered for each object by check.
const int kOptional[] = {PROP_DESCRIPTION, PROP_RELIABILITY, PROP_TIME_DELAY, -1};
const int kProprietary[] = {PROP_SENSOR_ENABLE, PROP_PAR_INT1, -1};
unsigned g_present = 0;   // bit per position in kOptional then kProprietary

// Acts as the family's property check. It returns 0 when the property's bit in g_present is set
// and -1 when it is clear. Any property not in its table gets -1.
int check(_a_value_object*, std::uint32_t, int property)
{
    const int all[] = {PROP_DESCRIPTION, PROP_RELIABILITY, PROP_TIME_DELAY, PROP_SENSOR_ENABLE, PROP_PAR_INT1};
    for (unsigned i = 0; i < std::size(all); ++i) {
        if (all[i] == property)
            return (g_present >> i) & 1u ? 0 : -1;
    }
    return -1;
}

// The bitmap answers as a scan of the lists would, at its edges and for
// identifiers it cannot hold (kept in the lists themselves).
TEST(PropertySet, AnswersAsTheListScan)
{
    // Identifiers the bitmap holds, with 0, 63, 64 and 1023 among them. The beyond list holds what
    // it cannot hold, including a negative one.
    const int plain[] = {PROP_OBJECT_IDENTIFIER, PROP_PRESENT_VALUE, PROP_PAR_REAL1, 0, 63, 64, 1023, -1};
    const int beyond[] = {1024, 5000, 4194303, -7, -1};
    const int empty[] = {-1};
    struct Case {
        property_set_t set;
        std::vector<const int*> lists;
    };
    // The cases cover one list, two lists, a null list pointer (skipped) and an empty set, which
    // contains nothing.
    const Case cases[] = {
        {property_set_t{plain}, {plain}},
        {property_set_t{plain, beyond}, {plain, beyond}},
        {property_set_t{empty, nullptr, beyond}, {empty, beyond}},
        {property_set_t{}, {}},
    };
    // Probes every identifier from 0 to 1100, plus each value beside the listed ones beyond that
    // range, and compares each answer with a plain scan of the lists.
    std::vector<int> probes = {-8, -7, -1, 4194303, 4194304, 5000, 5001};
    for (int p = 0; p <= 1100; ++p)
        probes.push_back(p);
    for (const Case& c : cases) {
        for (int p : probes) {
            bool listed = false;
            for (const int* list : c.lists)
                listed = listed || property_list_member(list, p);
            EXPECT_EQ(c.set.contains(p), listed) << p;
        }
    }
}

// The count leaves out four of kRequired's nine entries (identifier, name, type and
// property-list), so nothing bound gives 5. Three bound extras give 8, listed in the order
// required, optional, proprietary.
TEST_F(CommonTest, PropertyListsKeepOnlyBoundProperties)
{
    // Each buffer holds its list's maximum plus the -1 terminator.
    int optional_buffer[3 + 1];
    int proprietary_buffer[2 + 1];
    const CMMN_FamilyLists lists{kRequired, kOptional, optional_buffer, 3, kProprietary, proprietary_buffer, 2,
                                 check};

    g_present = 0;   // nothing optional bound
    EXPECT_EQ(CMMN_Property_Count(&ai_head, 1, lists), 5u);
    const int* required = nullptr;
    const int* optional = nullptr;
    const int* proprietary = nullptr;
    CMMN_Property_Lists(&ai_head, 1, &required, &optional, &proprietary, lists);
    EXPECT_EQ(required, kRequired);
    EXPECT_EQ(optional[0], -1);
    EXPECT_EQ(proprietary[0], -1);

    g_present = 0b10101;   // description, time-delay, PROP_PAR_INT1
    EXPECT_EQ(CMMN_Property_Count(&ai_head, 1, lists), 8u);
    const int expected[] = {PROP_PRESENT_VALUE, PROP_STATUS_FLAGS, PROP_EVENT_STATE, PROP_OUT_OF_SERVICE,
                            PROP_UNITS,         PROP_DESCRIPTION,  PROP_TIME_DELAY,  PROP_PAR_INT1};
    for (unsigned i = 0; i < std::size(expected); ++i) {
        int property = -1;
        ASSERT_TRUE(CMMN_Property_List_Identifier(&ai_head, 1, i, &property, lists)) << i;
        EXPECT_EQ(property, expected[i]) << i;
    }
    // Index 8 equals the count, so it is out of range.
    EXPECT_FALSE(CMMN_Property_List_Identifier(&ai_head, 1, 8, nullptr, lists));

    // The work buffer never takes more than its maximum.
    g_present = 0b11111;
    // Room for one entry and the terminator. With all five bound only description is kept, and -1
    // follows at index 1.
    int small[1 + 1];
    EXPECT_EQ(CMMN_GetProperties(&ai_head, 1, kOptional, small, 1, check)[1], -1);
    EXPECT_EQ(small[0], PROP_DESCRIPTION);
}

// --- Encodings ------------------------------------------------------------------------

TEST(CommonEncodings, EventStateStatusFlagsEnableAndAcked)
{
    // Stored bytes 0 to 4 map to the five event states. Every value from 5 up decodes as fault.
    const std::pair<std::uint8_t, BACNET_EVENT_STATE> states[] = {
        {0, EVENT_STATE_NORMAL},   {1, EVENT_STATE_FAULT},     {2, EVENT_STATE_LOW_LIMIT},
        {3, EVENT_STATE_HIGH_LIMIT}, {4, EVENT_STATE_OFFNORMAL}, {5, EVENT_STATE_FAULT}, {255, EVENT_STATE_FAULT}};
    for (auto [state, expected] : states)
        EXPECT_EQ(CMMN_EventState_Decode(state), expected) << int(state);

    // Each index from 0 to 3 picks its own argument. Index 4 is out of range and decodes false
    // even with every flag set.
    for (std::uint8_t i = 0; i < 4; ++i) {
        bool flags[4] = {};
        flags[i] = true;
        EXPECT_TRUE(CMMN_StatusFlag_Decode(i, flags[0], flags[1], flags[2], flags[3]));
        EXPECT_FALSE(CMMN_StatusFlag_Decode(i, !flags[0], !flags[1], !flags[2], !flags[3]));
    }
    EXPECT_FALSE(CMMN_StatusFlag_Decode(4, true, true, true, true));

    // Enable bits: transition i is bit i, and a set bit means enabled. Acked bits work the other
    // way: a clear bit means acknowledged. Index 3 is out of range for both.
    EXPECT_TRUE(CMMN_EventEnable_Decode(2, 0b100));
    EXPECT_FALSE(CMMN_EventEnable_Decode(1, 0b101));
    EXPECT_FALSE(CMMN_EventEnable_Decode(3, 0xFF));
    EXPECT_TRUE(CMMN_AckedTransitions_Decode(1, 0b101));    // clear bit: acknowledged
    EXPECT_FALSE(CMMN_AckedTransitions_Decode(0, 0b001));
    EXPECT_FALSE(CMMN_AckedTransitions_Decode(3, 0x00));

    // Encoding with acked 1 clears the transition's bit, and with acked 0 sets it. From 0b111:
    // clearing bit 0 gives 0b110, setting bits 2 and 1 changes nothing, and clearing bit 2 gives
    // 0b010.
    std::uint8_t bits = 0b111;
    CMMN_AckedTransitions_Encode(0, 1, &bits);
    EXPECT_EQ(bits, 0b110);
    CMMN_AckedTransitions_Encode(2, 0, &bits);
    EXPECT_EQ(bits, 0b110);
    CMMN_AckedTransitions_Encode(1, 0, &bits);
    EXPECT_EQ(bits, 0b110);
    CMMN_AckedTransitions_Encode(2, 1, &bits);
    EXPECT_EQ(bits, 0b010);
    CMMN_AckedTransitions_Encode(5, 0, &bits);   // out of range: unchanged
    EXPECT_EQ(bits, 0b010);
}

TEST(CommonEncodings, StampsOnTheFakeClockAndTheirDecoding)
{
    // The expected stamps are the ones the decode below turns back into 2026-01-04 with weekday 7.
    FakeClock clock(2026, 1, 4, 23, 59, 58, 1'000'037);   // a Sunday
    EXPECT_EQ(BACnetDateStamp(), 0x1A010407u);
    EXPECT_EQ(BACnetTimeStamp(), 0x173B3A25u);   // 23:59:58, tick % 100 = 37
    clock.set_local(2030, 12, 31, 0, 0, 0);      // a Tuesday
    EXPECT_EQ(BACnetDateStamp(), 0x1E0C1F02u);

    BACNET_DATE date{};
    BACNET_TIME time{};
    CMMN_DateStamp_Decode(0x1A010407u, &date);
    EXPECT_EQ(date.year, 2026);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 4);
    EXPECT_EQ(date.wday, 7);
    // An unspecified stamp decodes to 255 in every field, and for the year that is 1900 + 255.
    CMMN_DateStamp_Decode(CMMN_STAMP_UNSPECIFIED, &date);
    CMMN_TimeStamp_Decode(CMMN_STAMP_UNSPECIFIED, &time);
    EXPECT_EQ(date.year, 1900 + 255);
    EXPECT_EQ(date.month, 255);
    EXPECT_EQ(date.day, 255);
    EXPECT_EQ(date.wday, 255);
    EXPECT_EQ(time.hour, 255);
    EXPECT_EQ(time.min, 255);
    EXPECT_EQ(time.sec, 255);
    EXPECT_EQ(time.hundredths, 255);
}

// A pair of stamps goes out as a date-time: as stored when it is one, else
// fully unspecified (a program's zeroed variables are no date: month 0, day 0).
TEST(CommonEncodings, StampPairsThatAreNoDateTimeReadAsUnspecified)
{
    // Only year, month, day, weekday, hour and hundredths are compared.
    struct Case {
        std::uint32_t date, time;
        bool kept;
    };
    const Case cases[] = {
        {0x1A010407u, 0x173B3A25u, true},                            // 2026-01-04 Sunday 23:59:58.37
        {0xFF0DFF03u, 0x08000000u, true},                            // odd months, any year and day
        {CMMN_STAMP_UNSPECIFIED, CMMN_STAMP_UNSPECIFIED, true},      // unspecified stays so
        {0u, 0u, false},                                             // never written
        {0x1A000407u, 0x173B3A25u, false},                           // month 0
        {0x1A010007u, 0x173B3A25u, false},                           // day 0
        {0x1A010408u, 0x173B3A25u, false},                           // weekday 8
        {0x1A010407u, 0x183B3A25u, false},                           // hour 24
        {0x1A010407u, 0x173B3A64u, false},                           // hundredths 100
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.date << " " << c.time);
        BACNET_DATE_TIME dt{};
        CMMN_Stamp_Decode(c.date, c.time, &dt);
        BACNET_DATE date{};
        BACNET_TIME time{};
        // The expectation decodes the pair itself when it is kept, and the unspecified stamp
        // otherwise. A rejected pair must therefore come out with every field 255.
        CMMN_DateStamp_Decode(c.kept ? c.date : CMMN_STAMP_UNSPECIFIED, &date);
        CMMN_TimeStamp_Decode(c.kept ? c.time : CMMN_STAMP_UNSPECIFIED, &time);
        EXPECT_EQ(dt.date.year, date.year);
        EXPECT_EQ(dt.date.month, date.month);
        EXPECT_EQ(dt.date.day, date.day);
        EXPECT_EQ(dt.date.wday, date.wday);
        EXPECT_EQ(dt.time.hour, time.hour);
        EXPECT_EQ(dt.time.hundredths, time.hundredths);
    }
}

// Timer_Silence gives the milliseconds since the last reset: 1500 after a 1500 ms step.
TEST(CommonEncodings, SilenceTimerCountsAcrossTheTickWrap)
{
    FakeClock clock;
    Timer_Silence_Reset();
    clock.advance_ms(1500);
    EXPECT_EQ(Timer_Silence(), 1500u);

    clock.set_tick(0xFFFFFF00u);
    Timer_Silence_Reset();
    clock.set_tick(0x1'0000'0010u);   // the 32-bit counter wrapped
    // After the wrap the expected value is 0xFFFFFFFF - (0xFFFFFF00 - 0x10) = 0xFFFFFFFF -
    // 0xFFFFFEF0 = 0x10F, which is 271.
    EXPECT_EQ(Timer_Silence(), 0xFFFFFFFFu - (0xFFFFFF00u - 0x10u));
}

// --- Transition and acknowledgement ---------------------------------------------------

TEST_F(CommonTest, TransitionRecordsBitAndStampsOnlyEnabledTransitions)
{
    // Enable 0b110 leaves to-offnormal disabled. That transition still sets bit 0 (0x81) but
    // writes no stamp. To-normal sets bit 2 and stamps index 2, and to-fault sets bit 1 and stamps
    // index 1. The 0x80 bit written first stays through every update.
    FakeClock clock(2026, 1, 5, 12, 0, 0, 2'000'000);   // Monday 12:00
    // The stamps the fake clock gives for the date and time just set.
    const std::uint32_t date = 0x1A010501u;
    const std::uint32_t time = 0x0C000000u;
    IO_WriteMemByte(rec->pEventDetectionEnable, 1);
    IO_WriteMemByte(rec->pEventEnable, 0b110);   // to-offnormal disabled
    IO_WriteMemByte(node->pTransitionMask, 0x80); // the program's own bit stays

    g_event_state = EVENT_STATE_HIGH_LIMIT;
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, TRANSITION_TO_OFFNORMAL), 1);
    EXPECT_EQ(IO_ReadMemByte(node->pTransitionMask), 0x81);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pDateStamp[0]), CMMN_STAMP_UNSPECIFIED);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pTimeStamp[0]), CMMN_STAMP_UNSPECIFIED);

    g_event_state = EVENT_STATE_NORMAL;
    EXPECT_EQ(transition(EVENT_STATE_HIGH_LIMIT, TRANSITION_TO_NORMAL), 1);
    EXPECT_EQ(IO_ReadMemByte(node->pTransitionMask), 0x85);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pDateStamp[2]), date);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pTimeStamp[2]), time);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pDateStamp[1]), CMMN_STAMP_UNSPECIFIED);

    g_event_state = EVENT_STATE_FAULT;
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, TRANSITION_TO_FAULT), 1);
    EXPECT_EQ(IO_ReadMemByte(node->pTransitionMask), 0x87);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pDateStamp[1]), date);
    EXPECT_FALSE(non_operational());
}

// Without detection nothing is recorded and the status stays operational. Transition 3 does not
// exist and returns 0. A missing mask address or a missing record sets non-operational. An
// unreadable mask reports rwError and leaves the stamps unspecified.
TEST_F(CommonTest, TransitionRecordsNothingWithoutDetectionOrBinding)
{
    IO_WriteMemByte(rec->pEventEnable, 0b111);
    // Detection disabled.
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, TRANSITION_TO_FAULT), 0);
    EXPECT_EQ(IO_ReadMemByte(node->pTransitionMask), 0);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pDateStamp[1]), CMMN_STAMP_UNSPECIFIED);
    EXPECT_FALSE(non_operational());

    IO_WriteMemByte(rec->pEventDetectionEnable, 1);
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, 3), 0);   // no such transition
    // The status is reset before the next case, so its non-operational check only reflects that
    // case.
    Objects_System_Status_Set(STATUS_OPERATIONAL, true);

    const std::uint32_t mask = node->pTransitionMask;
    node->pTransitionMask = 0;   // family without a transition byte
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, TRANSITION_TO_FAULT), 0);
    EXPECT_TRUE(non_operational());

    node->pTransitionMask = kFailingTicket;
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, TRANSITION_TO_FAULT), 0);
    EXPECT_EQ(rec->actual_event, cmmn_event_rwError);
    EXPECT_EQ(IO_ReadMem4Bytes(rec->pDateStamp[1]), CMMN_STAMP_UNSPECIFIED);
    node->pTransitionMask = mask;

    node->pSpecific = nullptr;   // record missing
    Objects_System_Status_Set(STATUS_OPERATIONAL, true);
    EXPECT_EQ(transition(EVENT_STATE_NORMAL, TRANSITION_TO_FAULT), 0);
    EXPECT_TRUE(non_operational());
    node->pSpecific = rec;
}

// Each acked state clears one bit: high-limit, low-limit and off-normal clear bit 0, fault clears
// bit 1, and normal clears bit 2.
TEST_F(CommonTest, AcknowledgementClearsTheBitOfTheAckedState)
{
    struct Case {
        BACNET_EVENT_STATE acked;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {EVENT_STATE_HIGH_LIMIT, 0b110},
        {EVENT_STATE_LOW_LIMIT, 0b110},
        {EVENT_STATE_OFFNORMAL, 0b110},
        {EVENT_STATE_FAULT, 0b101},
        {EVENT_STATE_NORMAL, 0b011},
    };
    for (const auto& c : cases) {
        IO_WriteMemByte(rec->pAckedTransitions, 0b111);
        BACNET_ALARM_ACK_DATA ack{};
        ack.eventObjectIdentifier = {OBJECT_ANALOG_INPUT, 1};
        ack.eventStateAcked = c.acked;
        BACNET_ERROR_CODE status = ERROR_CODE_OTHER;
        EXPECT_EQ(CMMN_Ack_Function(&ai_head, &ack, &status, acked_set), 1) << int(c.acked);
        EXPECT_EQ(IO_ReadMemByte(rec->pAckedTransitions), c.expected) << int(c.acked);
    }

    BACNET_ALARM_ACK_DATA ack{};
    ack.eventObjectIdentifier = {OBJECT_ANALOG_INPUT, 9};   // unknown object: the setter fails
    BACNET_ERROR_CODE status = ERROR_CODE_OTHER;
    // Instance 9 has no record, so acked_set returns false and the ack gives -1. A null ack also
    // gives -1 and sets non-operational.
    EXPECT_EQ(CMMN_Ack_Function(&ai_head, &ack, &status, acked_set), -1);
    Objects_System_Status_Set(STATUS_OPERATIONAL, true);
    EXPECT_EQ(CMMN_Ack_Function(&ai_head, nullptr, &status, acked_set), -1);
    EXPECT_TRUE(non_operational());
}

} // namespace
