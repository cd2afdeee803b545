/*
 * Tests analog input, output and value objects built by AnalogTest, with each property bound to
 * its own program variable. The objects are set up through init and driven through run passes
 * against the fixture clock, while pv_writes records each present-value write with its write mode.
 * The tests cover how a pass chooses the present value and write mode from the priority array and
 * how init normalises the settings. They also cover high/low limit detection with its time delay
 * and deadband, fault and acknowledgement, presence and property lists, and the mapping of
 * proprietary identifiers. Read-Property and Write-Property are checked for both results and
 * errors. The cov and standard_events configuration flags are switched by scoped guards, so each
 * is turned back off when its scope ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analog_fixture.h"
#include "settings/configuration.h"

namespace {

// Short names for the three object types under test.
constexpr std::uint32_t AI = OBJECT_ANALOG_INPUT;
constexpr std::uint32_t AO = OBJECT_ANALOG_OUTPUT;
constexpr std::uint32_t AV = OBJECT_ANALOG_VALUE;

// --- Present value and priority array ------------------------------------------------

TEST_F(AnalogTest, ActuationFollowsPriorityWithWriteModes)
{
    // base is the base-priority byte, and slots lists 1-based slot numbers with their values,
    // every other slot being null; mode is the write mode expected for written.
    struct Case {
        const char* what;
        std::uint32_t type;
        bool out_of_service;
        std::uint8_t base;
        std::vector<std::pair<int, float>> slots;
        std::optional<float> written;   // nothing written when empty
        std::uint8_t mode;
    };
    // For an output, the lowest-numbered non-null slot wins. The mode is B when that slot number
    // is at or below the base priority (numerically ≥ base) and A when above it, e.g. base 8: slot
    // 10 gives B, slot 3 gives A. An in-service input follows its slot 16 even when slot 1 is set.
    const Case cases[] = {
        {"AO all empty: relinquish-default as A", AO, false, 16, {}, 20.0f, BACNET_MEM_WMODE_A},
        {"AO below the base priority: B", AO, false, 8, {{10, 30.0f}}, 30.0f, BACNET_MEM_WMODE_B},
        {"AO above the base priority: A", AO, false, 8, {{10, 30.0f}, {3, 40.0f}}, 40.0f, BACNET_MEM_WMODE_A},
        {"AO at the base priority: B", AO, false, 8, {{8, 35.0f}, {10, 30.0f}}, 35.0f, BACNET_MEM_WMODE_B},
        {"AO out of service: not driven", AO, true, 8, {{10, 30.0f}}, std::nullopt, 0},
        {"AV out of service: A", AV, true, 8, {{10, 30.0f}}, 30.0f, BACNET_MEM_WMODE_A},
        {"AV all empty: relinquish-default as A", AV, false, 16, {}, 20.0f, BACNET_MEM_WMODE_A},
        {"AV at slot 16: B", AV, false, 16, {{16, 5.0f}}, 5.0f, BACNET_MEM_WMODE_B},
        {"AI fed by the program in slot 16: B", AI, false, 16, {{16, 12.5f}, {1, 99.0f}}, 12.5f, BACNET_MEM_WMODE_B},
        {"AI out of service: client's slot 1 as A", AI, true, 16, {{16, 12.5f}, {1, 7.0f}}, 7.0f,
         BACNET_MEM_WMODE_A},
    };
    // Each case creates a fresh instance, so no object carries state into the next case.
    std::uint32_t instance = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _a_iov_object_t* r = make(c.type, instance);
        ASSERT_NE(r, nullptr);
        // Base priority and relinquish-default are written before init, which may adjust them (see
        // DoInitEmptiesSlotsAndMakesSettingsConsistent).
        IO_WriteMemByte(r->pBasePriority, c.base);
        put_float(r->pRelinquishDefault, 20.0f);
        init(c.type, instance);
        // Init leaves the present value in slot 16, so every slot is nulled here and only the
        // case's slots count.
        for (std::uint32_t slot : r->pPriorityArray)
            IO_WriteMem4Bytes(slot, A_IOV_NULL_PATTERN);
        for (const auto& [slot, value] : c.slots)
            put_float(r->pPriorityArray[slot - 1], value);
        IO_WriteMemByte(r->pOutOfService, c.out_of_service ? 1 : 0);
        // Only the writes made by the single pass below are checked.
        pv_writes().clear();
        run(c.type, instance);
        if (!c.written) {
            EXPECT_TRUE(pv_writes().empty());
        } else {
            // A driven object gets exactly one present-value write per pass.
            ASSERT_EQ(pv_writes().size(), 1u);
            EXPECT_EQ(pv_writes()[0].mode, c.mode);
            EXPECT_FLOAT_EQ(get_float(r->pPresentValue), *c.written);
        }
        ++instance;
    }
}

// The program's value in slot 16 is copied into slot 1 and becomes the present value; once
// overridden is set, a pass makes no write and the present value keeps 18.25.
TEST_F(AnalogTest, InputCopiesProgramValueIntoSlotOneAndOverriddenBlocksActuation)
{
    _a_iov_object_t* r = make(AI);
    init(AI);
    put_float(r->pPriorityArray[15], 18.25f);
    run(AI);
    EXPECT_FLOAT_EQ(get_float(r->pPriorityArray[0]), 18.25f);
    EXPECT_FLOAT_EQ(AI_PresentValue_Get(1), 18.25f);

    IO_WriteMemByte(r->pOverridden, 1);
    put_float(r->pPriorityArray[15], 30.0f);
    pv_writes().clear();
    run(AI);
    EXPECT_TRUE(pv_writes().empty());
    EXPECT_FLOAT_EQ(AI_PresentValue_Get(1), 18.25f);
}

// Without a relinquish-default a value has no priority array: nothing is
// actuated, and the missing binding is not read (which would fault it).
TEST_F(AnalogTest, ValueWithoutRelinquishDefaultIsLeftToTheProgram)
{
    _a_iov_object_t* r = make(AV);
    r->pRelinquishDefault = IOV_NOT_BOUND;
    IO_WriteMemByte(r->pEventDetectionEnable, 1);
    IO_WriteMemByte(r->pEventEnable, 7);
    put_float(r->pPresentValue, 4.0f);
    init(AV);
    pv_writes().clear();
    run(AV);
    run(AV);
    EXPECT_TRUE(pv_writes().empty());
    EXPECT_EQ(state(AV), EVENT_STATE_NORMAL);
    EXPECT_FLOAT_EQ(get_float(r->pPresentValue), 4.0f);
}

// Init raises base priority 0 to 16, sets first-start, nulls slots 1..15 and keeps the present
// value in slot 16. It pulls the low limit 80 down to the high limit 50 and caps the time delay at
// 4294967, the largest value WritePropertyErrors accepts, one below the refused 4294968.
TEST_F(AnalogTest, DoInitEmptiesSlotsAndMakesSettingsConsistent)
{
    _a_iov_object_t* ao = make(AO);
    put_float(ao->pPresentValue, 42.0f);
    put_float(ao->pPriorityArray[4], 1.0f);
    IO_WriteMemByte(ao->pBasePriority, 0);
    put_float(ao->pLowLimit, 80.0f);
    put_float(ao->pHighLimit, 50.0f);
    IO_WriteMem4Bytes(ao->pTimeDelay, 5'000'000);
    init(AO);
    EXPECT_EQ(IO_ReadMemByte(ao->pBasePriority), 16);
    EXPECT_EQ(IO_ReadMemByte(ao->pFirstStart), 1);
    for (int slot = 0; slot < 15; ++slot)
        EXPECT_TRUE(is_null(ao->pPriorityArray[slot])) << "slot " << slot + 1;
    EXPECT_FLOAT_EQ(get_float(ao->pPriorityArray[15]), 42.0f);   // present value kept at the base priority
    EXPECT_FLOAT_EQ(get_float(ao->pLowLimit), 50.0f);
    EXPECT_EQ(IO_ReadMem4Bytes(ao->pTimeDelay), 4294967u);

    // A base priority of 17, outside 1..16, is also reset to 16.
    _a_iov_object_t* av = make(AV);
    IO_WriteMemByte(av->pBasePriority, 17);
    put_float(av->pPresentValue, 3.0f);
    init(AV);
    EXPECT_EQ(IO_ReadMemByte(av->pBasePriority), 16);

    // For an input, the present value goes into both slot 1 and slot 16, and the other slots stay
    // null.
    _a_iov_object_t* ai = make(AI);
    put_float(ai->pPresentValue, 7.5f);
    init(AI);
    EXPECT_FLOAT_EQ(get_float(ai->pPriorityArray[0]), 7.5f);
    EXPECT_FLOAT_EQ(get_float(ai->pPriorityArray[15]), 7.5f);
    EXPECT_TRUE(is_null(ai->pPriorityArray[7]));
}

// Each limit setter clamps against the other limit: low 80 over high 50 becomes 50, and high 10
// under low 20 becomes 20. The deadband is not clamped.
TEST_F(AnalogTest, LimitSettersClampAgainstTheOtherLimit)
{
    _a_iov_object_t* r = make(AV);
    put_float(r->pLowLimit, 20.0f);
    put_float(r->pHighLimit, 50.0f);
    EXPECT_TRUE(write_real(AV, PROP_LOW_LIMIT, 80.0f));
    EXPECT_FLOAT_EQ(get_float(r->pLowLimit), 50.0f);
    put_float(r->pLowLimit, 20.0f);
    EXPECT_TRUE(write_real(AV, PROP_HIGH_LIMIT, 10.0f));
    EXPECT_FLOAT_EQ(get_float(r->pHighLimit), 20.0f);
    EXPECT_TRUE(A_IOV_DeadBand_Set(AV_QueueHead_Get(), 1, 9.0f));   // stored as given
    EXPECT_FLOAT_EQ(get_float(r->pDeadBand), 9.0f);
}

// --- Limit detection and reporting ------------------------------------------------------

class AnalogLimitTest : public AnalogTest {
protected:
    // AI with high-limit 50, low-limit 10, deadband 2, time delay 10 s, both
    // limits and all transitions enabled, detection on.
    void SetUp() override
    {
        // Limit-enable 3 turns on both limits (value 1 is the low limit, see
        // DisabledLimitReturnsToNormalWithoutDelay), and event-enable 7 turns on all three
        // transitions. The present value 20 lies between the limits before init.
        AnalogTest::SetUp();
        r = make(AI);
        put_float(r->pHighLimit, 50.0f);
        put_float(r->pLowLimit, 10.0f);
        put_float(r->pDeadBand, 2.0f);
        IO_WriteMem4Bytes(r->pTimeDelay, 10);
        IO_WriteMemByte(r->pLimitEnable, 3);
        IO_WriteMemByte(r->pEventEnable, 7);
        IO_WriteMemByte(r->pEventDetectionEnable, 1);
        put_float(r->pPresentValue, 20.0f);
        init(AI);
    }
    // The program's input for the next passes, then passes over `ms`, one per second.
    void feed(float value, std::uint64_t ms)
    {
        // The program's input goes in slot 16, then one pass runs at once and one after each
        // second. For example, feed(v, 10'000) makes 11 passes and advances the clock by exactly
        // 10 s.
        put_float(r->pPriorityArray[15], value);
        run(AI);
        for (std::uint64_t t = 0; t < ms; t += 1000) {
            clock.advance_ms(1000);
            run(AI);
        }
    }
    static BACNET_EVENT_STATE state() { return A_IOV_EventState_Get(AI_QueueHead_Get(), 1); }

    _a_iov_object_t* r = nullptr;
};

// High limit 50 with deadband 2: the state returns to normal only below 48. Both the raise and the
// return need more than the 10 s delay without a break.
TEST_F(AnalogLimitTest, HighLimitNeedsTheTimeDelayBothWaysAndHonoursTheDeadband)
{
    // A value held for exactly the delay does not yet raise the alarm; the state changes only 1 ms
    // later.
    feed(51.0f, 10'000);   // exactly 10 s: not yet
    EXPECT_EQ(state(), EVENT_STATE_NORMAL);
    clock.advance_ms(1);
    run(AI);
    EXPECT_EQ(state(), EVENT_STATE_HIGH_LIMIT);
    EXPECT_EQ(IO_ReadMemByte(r->pInAlarm), 1);
    // Bit 0 of the transition mask marks to-offnormal, and bit 2 (value 4) marks to-normal.
    EXPECT_EQ(IO_ReadMemByte(transition_mask) & 1, 1);   // to-offnormal recorded for the program
    EXPECT_NE(IO_ReadMem4Bytes(r->pEventDateStamp[0]), CMMN_STAMP_UNSPECIFIED);

    feed(49.0f, 30'000);   // inside the deadband: stays
    EXPECT_EQ(state(), EVENT_STATE_HIGH_LIMIT);
    feed(47.0f, 5'000);
    feed(49.0f, 10'000);   // back into the deadband restarts the delay
    EXPECT_EQ(state(), EVENT_STATE_HIGH_LIMIT);
    // 47 held for exactly 10 s is not enough; the next feed continues the same run below 48, so 2
    // s more returns the state to normal.
    feed(47.0f, 10'000);
    EXPECT_EQ(state(), EVENT_STATE_HIGH_LIMIT);
    feed(47.0f, 2'000);
    EXPECT_EQ(state(), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMemByte(r->pInAlarm), 0);
    EXPECT_EQ(IO_ReadMemByte(transition_mask) & 4, 4);
    EXPECT_NE(IO_ReadMem4Bytes(r->pEventTimeStamp[2]), CMMN_STAMP_UNSPECIFIED);
}

TEST_F(AnalogLimitTest, DisabledLimitReturnsToNormalWithoutDelay)
{
    // 5 is under the low limit 10 for 11 s, which is longer than the delay.
    feed(5.0f, 11'000);
    EXPECT_EQ(state(), EVENT_STATE_LOW_LIMIT);
    IO_WriteMemByte(r->pLimitEnable, 2);   // low limit off, value still low
    run(AI);
    run(AI);   // no clock advance needed
    EXPECT_EQ(state(), EVENT_STATE_NORMAL);
}

// Turning detection off ends the alarm at once. It clears the three transition bits and keeps
// 0x80, zeroes reliability and resets all six stamps to unspecified.
TEST_F(AnalogLimitTest, DisablingDetectionResetsStateStampsAndAcknowledgements)
{
    feed(55.0f, 11'000);
    ASSERT_EQ(state(), EVENT_STATE_HIGH_LIMIT);
    IO_WriteMemByte(r->pAckedTransitions, 0x07 | 0x80);
    IO_WriteMem2Bytes(r->pReliability, 3);
    IO_WriteMemByte(r->pEventDetectionEnable, 0);
    run(AI);
    EXPECT_EQ(state(), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMemByte(r->pAckedTransitions), 0x80);   // all acknowledged, other bits kept
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(IO_ReadMem4Bytes(r->pEventDateStamp[i]), CMMN_STAMP_UNSPECIFIED);
        EXPECT_EQ(IO_ReadMem4Bytes(r->pEventTimeStamp[i]), CMMN_STAMP_UNSPECIFIED);
    }
}

// The present-value binding is replaced by one that fails to read. Two passes give fault with
// unreliable-other, and the fault flag shows a pass later.
TEST_F(AnalogLimitTest, FailedReadFaultsUntilAGoodPresentValueRead)
{
    const std::uint32_t pv = r->pPresentValue;
    r->pPresentValue = kFailingTicket;
    run(AI);
    run(AI);
    EXPECT_EQ(state(), EVENT_STATE_FAULT);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), RELIABILITY_UNRELIABLE_OTHER);
    run(AI);
    EXPECT_EQ(IO_ReadMemByte(r->pFault), 1);

    r->pPresentValue = pv;
    run(AI);
    run(AI);   // the pass itself does not read the present value while in fault
    EXPECT_EQ(state(), EVENT_STATE_FAULT);
    // Only a successful read of the present value, here through AI_PresentValue_Get, lets the next
    // pass return to normal with reliability 0.
    AI_PresentValue_Get(1);
    run(AI);
    EXPECT_EQ(state(), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), 0);
}

// Every transition can be acknowledged: by the event state it went to.
TEST_F(AnalogLimitTest, AcknowledgementClearsTheNotAckedBit)
{
    // An acknowledgement clears one bit of 0x07, chosen by the acknowledged state: high or low
    // limit clears bit 0, fault clears bit 1 and normal clears bit 2.
    const std::pair<BACNET_EVENT_STATE, std::uint8_t> cases[] = {
        {EVENT_STATE_HIGH_LIMIT, 0x06}, {EVENT_STATE_LOW_LIMIT, 0x06}, {EVENT_STATE_FAULT, 0x05},
        {EVENT_STATE_NORMAL, 0x03}};
    for (const auto& [state, left] : cases) {
        IO_WriteMemByte(r->pAckedTransitions, 0x07);
        BACNET_ALARM_ACK_DATA ack{};
        ack.eventObjectIdentifier = {OBJECT_ANALOG_INPUT, 1};
        ack.eventStateAcked = state;
        BACNET_ERROR_CODE status = ERROR_CODE_OTHER;
        EXPECT_EQ(AI_Ack_Function(&ack, &status), 1) << state;
        EXPECT_EQ(IO_ReadMemByte(r->pAckedTransitions), left) << state;
    }
}

// --- Presence and property lists ----------------------------------------------------------

TEST_F(AnalogTest, PresenceRulesByTypeAndBinding)
{
    // av2 has no relinquish-default and no event-detection-enable, so it loses the priority array,
    // the event stamps and detection itself. av is kept fully bound for comparison.
    make(AI);
    make(AO);
    _a_iov_object_t* av = make(AV);
    _a_iov_object_t* av2 = make(AV, 2);
    av2->pRelinquishDefault = IOV_NOT_BOUND;
    av2->pEventDetectionEnable = IOV_NOT_BOUND;
    (void)av;
    struct Case {
        std::uint32_t type;
        std::uint32_t instance;
        int property;
        bool present;
    };
    // An input never has command properties. Current command priority follows a bound
    // relinquish-default, and 537 falls in the gap between the real-parameter identifiers.
    // A_IOV_Check_Property returns a non-negative value for a present property.
    const Case cases[] = {
        {AI, 1, PROP_PRIORITY_ARRAY, false},          {AI, 1, PROP_RELINQUISH_DEFAULT, false},
        {AI, 1, PROP_CURRENT_COMMAND_PRIORITY, false}, {AO, 1, PROP_PRIORITY_ARRAY, true},
        {AV, 1, PROP_CURRENT_COMMAND_PRIORITY, true},  {AV, 2, PROP_PRIORITY_ARRAY, false},
        {AV, 2, PROP_EVENT_TIME_STAMPS, false},       {AV, 2, PROP_EVENT_DETECTION_ENABLE, false},
        {AV, 1, PROP_EVENT_TIME_STAMPS, true},        {AV, 1, PROP_PAR_INT6, true},
        {AV, 1, 537, false},                           {AV, 1, PROP_ACTIVE_TEXT, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(A_IOV_Check_Property(head_of(c.type), c.instance, c.property) >= 0, c.present)
            << "type " << c.type << " instance " << c.instance << " property " << c.property;
}

TEST_F(AnalogTest, ValueWithNothingOptionalListsFiveProperties)
{
    // Each optional binding and parameter array is unbound, leaving five properties. The optional
    // list then starts with its -1 terminator, and property-list index 0 reads 5.
    _a_iov_object_t* r = make(AV);
    for (std::uint32_t* f : {&r->pDescription, &r->pResolution, &r->pMinPresValue, &r->pMaxPresValue, &r->pLowLimit,
                             &r->pHighLimit, &r->pDeadBand, &r->pLimitEnable, &r->pEventEnable, &r->pTimeDelay,
                             &r->pNotifyType, &r->pEventDetectionEnable, &r->pNotificationClass,
                             &r->pRelinquishDefault, &r->pReliability, &r->pAckedTransitions})
        *f = IOV_NOT_BOUND;
    for (auto* a : {r->pParBool.data(), r->pParString.data()})
        std::fill(a, a + 4, IOV_NOT_BOUND);
    r->pParUint.fill(IOV_NOT_BOUND);
    r->pParInt.fill(IOV_NOT_BOUND);
    r->pParReal.fill(IOV_NOT_BOUND);
    EXPECT_EQ(A_IOV_Property_Count(AV_QueueHead_Get(), 1), 5u);
    const int* optional = nullptr;
    AV_Property_Lists(1, nullptr, &optional, nullptr);
    ASSERT_NE(optional, nullptr);
    EXPECT_EQ(optional[0], -1);

    ASSERT_GT(read(AV, PROP_PROPERTY_LIST, 0), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, 5u);
}

// The longest list a family has, read whole and entry by entry, is the
// required list (less the four left out) followed by the built lists.
TEST_F(AnalogTest, PropertyListOfAFullyBoundObjectIsWholeAndInOrder)
{
    ASSERT_NE(make(AV), nullptr);
    const int* required = nullptr;
    const int* optional = nullptr;
    const int* proprietary = nullptr;
    AV_Property_Lists(1, &required, &optional, &proprietary);
    std::vector<std::uint32_t> expected;
    // The expected list is every -1-terminated list in order, with the four required properties
    // that the property list leaves out skipped.
    for (const int* list : {required, optional, proprietary}) {
        for (const int* p = list; *p != -1; ++p) {
            if (list != required || (*p != PROP_OBJECT_IDENTIFIER && *p != PROP_OBJECT_NAME &&
                                     *p != PROP_OBJECT_TYPE && *p != PROP_PROPERTY_LIST))
                expected.push_back(static_cast<std::uint32_t>(*p));
        }
    }
    // More than 100 proprietary entries make the whole list long, so the full read is checked on a
    // large reply.
    ASSERT_GT(property_list_count(proprietary), 100u);

    const int len = read(AV, PROP_PROPERTY_LIST);
    ASSERT_GT(len, 0);
    std::vector<std::uint32_t> whole;
    for (const auto& v : values(len))
        whole.push_back(v.type.Enumerated);
    EXPECT_EQ(whole, expected);

    ASSERT_GT(read(AV, PROP_PROPERTY_LIST, 0), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, expected.size());
    // The first and last entries are read by 1-based index, and one past the end is an error.
    for (std::uint32_t i : {1u, static_cast<std::uint32_t>(expected.size())}) {
        ASSERT_GT(read(AV, PROP_PROPERTY_LIST, i), 0) << i;
        EXPECT_EQ(decoded().type.Enumerated, expected[i - 1]) << i;
    }
    EXPECT_LT(read(AV, PROP_PROPERTY_LIST, static_cast<std::uint32_t>(expected.size()) + 1), 0);
}

TEST_F(AnalogTest, ProprietaryIdentifiersMapToRecordArrays)
{
    struct Case {
        int property;
        std::uint8_t (*map)(int);
        std::uint8_t index;
    };
    // Each kind maps its own identifier ranges to indexes, and 255 means the identifier is not of
    // that kind. Unsigned 519..527 maps to 0..8 and 620..666 to 9..55, signed 667..674 to 0..7,
    // and real 513 to 0, 536 to 9 and 538..763 to 10..63.
    const Case cases[] = {
        {512, A_IOV_propParBool_To_parBoolIndex, 0},     {602, A_IOV_propParBool_To_parBoolIndex, 3},
        {519, A_IOV_propParUint_To_parUintIndex, 0},     {527, A_IOV_propParUint_To_parUintIndex, 8},
        {620, A_IOV_propParUint_To_parUintIndex, 9},     {666, A_IOV_propParUint_To_parUintIndex, 55},
        {667, A_IOV_propParUint_To_parUintIndex, 255},   {667, A_IOV_propParInt_To_parIntIndex, 0},
        {674, A_IOV_propParInt_To_parIntIndex, 7},       {513, A_IOV_propParReal_To_parRealIndex, 0},
        {536, A_IOV_propParReal_To_parRealIndex, 9},     {537, A_IOV_propParReal_To_parRealIndex, 255},
        {538, A_IOV_propParReal_To_parRealIndex, 10},    {763, A_IOV_propParReal_To_parRealIndex, 63},
        {514, A_IOV_propParString_To_parStringIndex, 0}, {611, A_IOV_propParString_To_parStringIndex, 3},
        {515, A_IOV_propParString_To_parStringIndex, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.map(c.property), c.index) << c.property;
    // The full proprietary list has 136 entries.
    EXPECT_EQ(property_list_count(A_IOV_Properties_Proprietary_All), 136u);
}

// On an input, PAR_INT6 = 1 turns on both limits, all transitions and detection, and 2 turns the
// limits and detection off; on a value it changes nothing.
TEST_F(AnalogTest, ParameterSixOnAnInputSwitchesLimitAlarms)
{
    _a_iov_object_t* ai = make(AI);
    _a_iov_object_t* av = make(AV);
    EXPECT_TRUE(write(AI, PROP_PAR_INT6, [](std::uint8_t* p) { return encode_application_unsigned(p, 1); }));
    EXPECT_EQ(IO_ReadMem4Bytes(ai->pParUint[5]), 1u);
    EXPECT_EQ(IO_ReadMemByte(ai->pLimitEnable), 3);
    EXPECT_EQ(IO_ReadMemByte(ai->pEventEnable), 7);
    EXPECT_EQ(IO_ReadMemByte(ai->pEventDetectionEnable), 1);
    EXPECT_TRUE(A_IOV_ParUint_Set(AI_QueueHead_Get(), 1, PROP_PAR_INT6, 2));
    EXPECT_EQ(IO_ReadMemByte(ai->pLimitEnable), 0);
    EXPECT_EQ(IO_ReadMemByte(ai->pEventDetectionEnable), 0);

    EXPECT_TRUE(write(AV, PROP_PAR_INT6, [](std::uint8_t* p) { return encode_application_unsigned(p, 1); }));
    EXPECT_EQ(IO_ReadMemByte(av->pLimitEnable), 0);   // only inputs
}

// --- Read-Property -------------------------------------------------------------------------

TEST_F(AnalogTest, ReadPropertyEncodesValuesArraysAndStamps)
{
    _a_iov_object_t* r = make(AO);
    init(AO);
    for (std::uint32_t slot : r->pPriorityArray)
        IO_WriteMem4Bytes(slot, A_IOV_NULL_PATTERN);
    // Slot 3 holds the only command, so the current command priority reads 3 and the
    // out-of-service read returns 33.
    put_float(r->pPriorityArray[2], 33.0f);
    put_float(r->pPresentValue, 33.0f);
    IO_WriteMemByte(r->pFault, 1);
    IO_WriteMem4Bytes(r->pEventDateStamp[0], 0x1A010501u);   // 2026-01-05, Monday
    IO_WriteMem4Bytes(r->pEventTimeStamp[0], 0x0C1E0000u);   // 12:30:00.00
    IO_WriteMem4Bytes(r->pEventDateStamp[1], CMMN_STAMP_UNSPECIFIED);
    IO_WriteMem4Bytes(r->pEventTimeStamp[1], CMMN_STAMP_UNSPECIFIED);

    ASSERT_GT(read(AO, PROP_PRESENT_VALUE), 0);
    EXPECT_FLOAT_EQ(decoded().type.Real, 33.0f);

    // With the fault variable at 1, the four-bit status flags show fault and no in-alarm.
    ASSERT_GT(read(AO, PROP_STATUS_FLAGS), 0);
    BACNET_APPLICATION_DATA_VALUE flags = decoded();
    EXPECT_EQ(flags.tag, BACNET_APPLICATION_TAG_BIT_STRING);
    EXPECT_EQ(bitstring_bits_used(&flags.type.Bit_String), 4);
    EXPECT_TRUE(bitstring_bit(&flags.type.Bit_String, STATUS_FLAG_FAULT));
    EXPECT_FALSE(bitstring_bit(&flags.type.Bit_String, STATUS_FLAG_IN_ALARM));

    const int len = read(AO, PROP_PRIORITY_ARRAY);
    ASSERT_GT(len, 0);
    int offset = 0;
    // Walking the whole priority array by decoded element length must use up exactly the reply,
    // with a REAL only in slot 3.
    for (int slot = 1; slot <= 16; ++slot) {
        const BACNET_APPLICATION_DATA_VALUE v = decoded(offset);
        EXPECT_EQ(v.tag, slot == 3 ? BACNET_APPLICATION_TAG_REAL : BACNET_APPLICATION_TAG_NULL) << slot;
        offset += bacapp_decode_application_data_len(reply + offset, static_cast<std::uint32_t>(len - offset));
    }
    EXPECT_EQ(offset, len);
    ASSERT_GT(read(AO, PROP_PRIORITY_ARRAY, 0), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, 16u);
    ASSERT_GT(read(AO, PROP_PRIORITY_ARRAY, 3), 0);
    EXPECT_FLOAT_EQ(decoded().type.Real, 33.0f);
    ASSERT_GT(read(AO, PROP_CURRENT_COMMAND_PRIORITY), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, 3u);

    // Time stamp of to-offnormal: [2] { date time }.
    const int stamp = read(AO, PROP_EVENT_TIME_STAMPS, 1);
    ASSERT_EQ(stamp, 12);
    EXPECT_EQ(reply[0], 0x2E);
    EXPECT_EQ(reply[11], 0x2F);
    BACNET_APPLICATION_DATA_VALUE date = decoded(1);
    EXPECT_EQ(date.type.Date.year, 2026);
    EXPECT_EQ(date.type.Date.wday, 1);
    EXPECT_EQ(decoded(6).type.Time.min, 30);
    ASSERT_EQ(read(AO, PROP_EVENT_TIME_STAMPS, 2), 12);   // unspecified stamp
    // An unspecified stamp decodes with 255 fields.
    EXPECT_EQ(decoded(1).type.Date.month, 255);
    EXPECT_EQ(decoded(6).type.Time.hour, 255);

    // Out of service the output reports the command, not the driven variable.
    IO_WriteMemByte(r->pOutOfService, 1);
    put_float(r->pPresentValue, 1.0f);
    ASSERT_GT(read(AO, PROP_PRESENT_VALUE), 0);
    EXPECT_FLOAT_EQ(decoded().type.Real, 33.0f);
}

TEST_F(AnalogTest, ReadPropertyErrors)
{
    _a_iov_object_t* ai = make(AI);
    make(AO);
    ai->pDescription = IOV_NOT_BOUND;
    struct Case {
        const char* what;
        std::uint32_t type;
        BACNET_PROPERTY_ID property;
        std::uint32_t index;
        int capacity;
        int result;
        BACNET_ERROR_CLASS error_class;
        BACNET_ERROR_CODE error_code;
    };
    // Property errors give -1. A priority array that does not fit a 20-byte buffer gives -2 with
    // the segmentation abort in the services class.
    const Case cases[] = {
        {"priority array of an input", AI, PROP_PRIORITY_ARRAY, BACNET_ARRAY_ALL, MAX_APDU, -1, ERROR_CLASS_PROPERTY,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"unknown property", AO, PROP_ACTIVE_TEXT, BACNET_ARRAY_ALL, MAX_APDU, -1, ERROR_CLASS_PROPERTY,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"unbound property", AI, PROP_DESCRIPTION, BACNET_ARRAY_ALL, MAX_APDU, -1, ERROR_CLASS_PROPERTY,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"index past the array", AO, PROP_PRIORITY_ARRAY, 17, MAX_APDU, -1, ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_ARRAY_INDEX},
        {"index on a scalar", AO, PROP_PRESENT_VALUE, 1, MAX_APDU, -1, ERROR_CLASS_PROPERTY,
         ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY},
        {"reply longer than the buffer", AO, PROP_PRIORITY_ARRAY, BACNET_ARRAY_ALL, 20, -2, ERROR_CLASS_SERVICES,
         ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.type, c.property, c.index, c.capacity), c.result);
        EXPECT_EQ(rp.error_class, c.error_class);
        EXPECT_EQ(rp.error_code, c.error_code);
    }
    // Reading an unbound property reports unknown-property without marking a read error on the
    // object.
    EXPECT_EQ(ai->actual_event, cmmn_event_none);   // the unbound read did not fault the object

    // A zero capacity returns 0 bytes. A request with no buffer also returns 0 and leaves
    // non_operational() true.
    EXPECT_EQ(read(AO, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, 0), 0);   // nothing to write into
    BACNET_READ_PROPERTY_DATA no_buffer{};
    no_buffer.object_type = OBJECT_ANALOG_OUTPUT;
    no_buffer.object_instance = 1;
    EXPECT_EQ(AO_Read_Property(&no_buffer), 0);
    EXPECT_TRUE(non_operational());
}

// --- Write-Property ------------------------------------------------------------------------

TEST_F(AnalogTest, WritePropertyPresentValueByPriority)
{
    _a_iov_object_t* av = make(AV);
    _a_iov_object_t* ai = make(AI);
    // Priority 8 is slot index 7.
    EXPECT_TRUE(write_real(AV, PROP_PRESENT_VALUE, 12.0f, 8));
    EXPECT_FLOAT_EQ(get_float(av->pPriorityArray[7]), 12.0f);
    put_float(av->pPriorityArray[5], 1.0f);
    EXPECT_TRUE(write(AV, PROP_PRESENT_VALUE, encode_application_null, 6));
    EXPECT_TRUE(is_null(av->pPriorityArray[5]));   // NULL relinquishes even the reserved slot

    // An in-service input refuses present-value writes, while an out-of-service one takes them
    // into slot 1.
    EXPECT_FALSE(write_real(AI, PROP_PRESENT_VALUE, 3.0f));
    EXPECT_EQ(wp.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    IO_WriteMemByte(ai->pOutOfService, 1);
    EXPECT_TRUE(write_real(AI, PROP_PRESENT_VALUE, 3.0f));
    EXPECT_FLOAT_EQ(get_float(ai->pPriorityArray[0]), 3.0f);

    // The input is out of service here, so reliability is writable and a wrong-tag write fails on
    // the data type.
    EXPECT_FALSE(write_real(AI, PROP_RELIABILITY, 3.0f));   // wrong tag first
    EXPECT_EQ(wp.error_code, ERROR_CODE_INVALID_DATA_TYPE);
    EXPECT_TRUE(write(AI, PROP_RELIABILITY, [](std::uint8_t* p) { return encode_application_enumerated(p, 2); }));
    EXPECT_EQ(IO_ReadMem2Bytes(ai->pReliability), 2);

    BACNET_BIT_STRING bits;
    bitstring_init(&bits);
    bitstring_set_bit(&bits, 1, true);
    // Bit 1 of the written bit string sets value 2 in the limit-enable byte.
    EXPECT_TRUE(write(AV, PROP_LIMIT_ENABLE, [&](std::uint8_t* p) { return encode_application_bitstring(p, &bits); }));
    EXPECT_EQ(IO_ReadMemByte(av->pLimitEnable), 2);
}

TEST_F(AnalogTest, CovIncrementExistsOnlyWithCovOnAndRefusesNegativeValues)
{
    make(AV);
    make(AI);
    // Scans the optional list, including its terminator slot, for COV increment.
    const auto listed = [] {
        const int* optional = nullptr;
        AV_Property_Lists(1, nullptr, &optional, nullptr);
        return std::find(optional, optional + A_IOV_OPTIONAL_MAX + 1, PROP_COV_INCREMENT) !=
               optional + A_IOV_OPTIONAL_MAX + 1;
    };
    // With cov off, the property is absent: reads and writes give unknown-property, and it is not
    // listed.
    EXPECT_LT(read(AV, PROP_COV_INCREMENT), 0);
    EXPECT_EQ(rp.error_code, ERROR_CODE_UNKNOWN_PROPERTY);
    EXPECT_FALSE(write_real(AV, PROP_COV_INCREMENT, 1.0f));
    EXPECT_EQ(wp.error_code, ERROR_CODE_UNKNOWN_PROPERTY);
    EXPECT_FALSE(listed());

    // Switched back off even when an assertion below ends the test.
    struct CovOn {
        CovOn() { conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.cov = true; }); }
        ~CovOn() { conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.cov = false; }); }
    } cov_on;
    EXPECT_TRUE(listed());
    ASSERT_GT(read(AI, PROP_COV_INCREMENT), 0);
    EXPECT_EQ(decoded().type.Real, 0.0f);   // every change by default
    EXPECT_TRUE(write_real(AI, PROP_COV_INCREMENT, 0.5f));
    ASSERT_GT(read(AI, PROP_COV_INCREMENT), 0);
    EXPECT_EQ(decoded().type.Real, 0.5f);
    // Negative and NaN increments are refused with value-out-of-range.
    for (float bad : {-0.1f, std::nanf("")}) {
        EXPECT_FALSE(write_real(AV, PROP_COV_INCREMENT, bad));
        EXPECT_EQ(wp.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
}

// Writes outside Min_Pres_Value..Max_Pres_Value (0..100 here): accepted as
// sites have them today, refused with value-out-of-range under standard_events,
// and only where the object has the limit.
TEST_F(AnalogTest, PresentValueBeyondMinMaxIsOutOfRangeOnlyWithStandardEvents)
{
    _a_iov_object_t* av = make(AV);
    _a_iov_object_t* ai = make(AI);
    for (_a_iov_object_t* r : {av, ai}) {
        put_float(r->pMinPresValue, 0.0f);
        put_float(r->pMaxPresValue, 100.0f);
    }
    IO_WriteMemByte(ai->pOutOfService, 1);
    struct StandardOn {
        StandardOn() { conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.standard_events = true; }); }
        ~StandardOn() { conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.standard_events = false; }); }
    };
    struct Case {
        std::uint32_t type;
        float value;
        bool accepted_standard;
    };
    const Case cases[] = {
        {AV, 150.0f, false}, {AV, -1000.0f, false}, {AV, 100.0f, true}, {AV, 0.0f, true},
        {AV, std::nanf(""), false}, {AI, 101.0f, false}, {AI, 50.0f, true},
    };
    // Each value is first written with standard_events off and always accepted. The guard then
    // turns the flag on for the rest of the iteration only, and NaN counts as out of range.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.value));
        EXPECT_TRUE(write_real(c.type, PROP_PRESENT_VALUE, c.value, 8));
        StandardOn on;
        EXPECT_EQ(write_real(c.type, PROP_PRESENT_VALUE, c.value, 8), c.accepted_standard);
        if (!c.accepted_standard) {
            EXPECT_EQ(wp.error_class, ERROR_CLASS_PROPERTY);
            EXPECT_EQ(wp.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
        }
    }
    StandardOn on;
    // Under standard_events, a NULL write relinquishes and is still accepted, and unbinding the
    // maximum lets 150 through.
    EXPECT_TRUE(write(AV, PROP_PRESENT_VALUE, encode_application_null, 8));   // relinquish is no value
    av->pMaxPresValue = IOV_NOT_BOUND;   // without the limit, nothing to exceed
    EXPECT_TRUE(write_real(AV, PROP_PRESENT_VALUE, 150.0f, 8));
}

TEST_F(AnalogTest, WritePropertyErrors)
{
    _a_iov_object_t* av = make(AV);
    make(AI);
    av->pDescription = IOV_NOT_BOUND;
    const auto real = [](std::uint8_t* p) { return encode_application_real(p, 1.0f); };
    const auto boolean = [](std::uint8_t* p) { return encode_application_boolean(p, true); };
    const auto text = [](std::uint8_t* p) {
        BACNET_CHARACTER_STRING s;
        (void)characterstring_init_ansi(&s, "x");   // test text fits
        return encode_application_character_string(p, &s);
    };
    // 4294968 is one more than the largest accepted time delay, and truncated drops the last two
    // bytes of the REAL.
    const auto big_delay = [](std::uint8_t* p) { return encode_application_unsigned(p, 4294968); };
    const auto truncated = [](std::uint8_t* p) { return encode_application_real(p, 1.0f) - 2; };
    using Encode = int (*)(std::uint8_t*);
    struct Case {
        const char* what;
        std::uint32_t type;
        std::uint32_t instance;
        BACNET_PROPERTY_ID property;
        Encode encode;
        std::uint8_t priority;
        BACNET_ERROR_CLASS error_class;
        BACNET_ERROR_CODE error_code;
    };
    // Priority 6 refuses a value though NULL may relinquish it. A missing description refuses a
    // write as access-denied, while a read gives unknown-property. Identifier 667 is the first
    // signed parameter, so a REAL has the wrong type.
    const Case cases[] = {
        {"unknown instance", AV, 9, PROP_PRESENT_VALUE, real, 16, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT},
        {"undecodable value", AV, 1, PROP_PRESENT_VALUE, truncated, 16, ERROR_CLASS_PROPERTY,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"wrong tag", AV, 1, PROP_PRESENT_VALUE, boolean, 16, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE},
        {"priority 6 with a value", AV, 1, PROP_PRESENT_VALUE, real, 6, ERROR_CLASS_PROPERTY,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"priority 0", AV, 1, PROP_PRESENT_VALUE, real, 0, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"priority 17", AV, 1, PROP_PRESENT_VALUE, real, 17, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"time delay too long", AV, 1, PROP_TIME_DELAY, big_delay, 16, ERROR_CLASS_PROPERTY,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"reliability while in service", AV, 1, PROP_RELIABILITY,
         [](std::uint8_t* p) { return encode_application_enumerated(p, 2); }, 16, ERROR_CLASS_PROPERTY,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"read-only property", AV, 1, PROP_UNITS, [](std::uint8_t* p) { return encode_application_enumerated(p, 62); },
         16, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"status flags", AV, 1, PROP_STATUS_FLAGS, boolean, 16, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"unbound property", AV, 1, PROP_DESCRIPTION, text, 16, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"relinquish-default of an input", AI, 1, PROP_RELINQUISH_DEFAULT, real, 16, ERROR_CLASS_PROPERTY,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"unknown property", AV, 1, PROP_ACTIVE_TEXT, text, 16, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY},
        {"real parameter gap 537", AV, 1, static_cast<BACNET_PROPERTY_ID>(537), real, 16, ERROR_CLASS_PROPERTY,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"signed parameter as real", AV, 1, static_cast<BACNET_PROPERTY_ID>(667), real, 16, ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(write(c.type, c.property, c.encode, c.priority, BACNET_ARRAY_ALL, c.instance));
        EXPECT_EQ(wp.error_class, c.error_class);
        EXPECT_EQ(wp.error_code, c.error_code);
    }
    // None of the refused writes recorded an event on the object.
    EXPECT_EQ(av->actual_event, cmmn_event_none);
}

} // namespace
