/*
 * Tests the multi-state input, output and value objects through the fixture's do-init and do-run
 * passes and its Read/Write-Property helpers: fault from out-of-range values and configuration
 * errors, off-normal from alarm values, acknowledgement, array reads by index and write
 * validation. Each test builds records with make_multistate, sets their bound variables directly
 * with IO_WriteMem*, then calls init once before any run. Init rewrites the priority array (the
 * bounds test shows slot 1 emptied and slot 16 taking the present value), so commands are written
 * after it. Results are read back through the family's event state, the reliability variable and
 * the transition-mask byte.
 */
#include <gtest/gtest.h>

#include <vector>

#include "state_fixture.h"

namespace {

// Each fixture helper looks up the type's table row and object list from these constants, so one
// helper serves all three types.
constexpr std::uint32_t MSI = OBJECT_MULTI_STATE_INPUT;
constexpr std::uint32_t MSO = OBJECT_MULTI_STATE_OUTPUT;
constexpr std::uint32_t MSV = OBJECT_MULTI_STATE_VALUE;

using MultiStateTest = StateObjectsTest;

// Every transition enabled, detection on, no time delay.
void report(_ms_iov_object_t* r)
{
    IO_WriteMemByte(r->pEventEnable, 7);
    IO_WriteMemByte(r->pEventDetectionEnable, 1);
}

TEST_F(MultiStateTest, ValueOutOfRangeFaultsWithItsReliabilityUntilBackInRange)
{
    // With three states the valid values are 1 to 3, so the 5 commanded below lies outside the
    // range.
    _ms_iov_object_t* r = make_multistate(MSV, 3);
    report(r);
    IO_WriteMem4Bytes(r->pRelinquishDefault, 1);
    init(MSV);
    // Priority p sits at index p - 1, so index 15 is priority 16, the lowest; the write at
    // priority 4 near the end lands at index 3.
    IO_WriteMem4Bytes(r->pPriorityArray[15], 5);   // the program's value
    run(MSV);
    // The first pass already adopts the command as present value; the fault is only checked after
    // a second pass.
    EXPECT_EQ(IO_ReadMem4Bytes(r->pPresentValue), 5u);
    run(MSV);
    EXPECT_EQ(state(MSV), EVENT_STATE_FAULT);
    // The reliability variable is bound two bytes wide, so it is read with the two-byte accessor.
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), MS_IOV_RELIABILITY_OUT_OF_RANGE);
    EXPECT_EQ(r->OOR_CE_Condition, MS_IOV_COND_OUT_OF_RANGE);
    // Bit value 2 is set after the move to fault and bit value 4 after the return to normal below.
    EXPECT_EQ(IO_ReadMemByte(transition_mask) & 2, 2);

    // A good read of the present value does not end a fault with a remembered condition.
    ASSERT_GT(read(MSV, PROP_PRESENT_VALUE), 0);
    // The condition is kept on the record, so only a pass that finds the value back in range
    // clears it.
    run(MSV);
    EXPECT_EQ(state(MSV), EVENT_STATE_FAULT);

    // 2 is within 1 to 3; as on entry, two passes are run before the state is checked.
    IO_WriteMem4Bytes(r->pPriorityArray[15], 2);
    run(MSV);
    run(MSV);
    EXPECT_EQ(state(MSV), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), 0);
    EXPECT_EQ(IO_ReadMemByte(transition_mask) & 4, 4);
}

TEST_F(MultiStateTest, OutputRelinquishDefaultZeroIsAConfigurationErrorUntilWritten)
{
    _ms_iov_object_t* r = make_multistate(MSO, 3);
    report(r);
    // Feedback 1 keeps the feedback check from reporting its own condition, so only the
    // relinquish-default error remains.
    IO_WriteMem4Bytes(r->pFeedbackValue, 1);
    init(MSO);
    // 0 is no state, so slot 16 commands nothing and the present value falls back to the
    // relinquish-default.
    IO_WriteMem4Bytes(r->pPriorityArray[15], 0);   // nothing commanded, relinquish-default 0
    run(MSO);
    run(MSO);
    EXPECT_EQ(state(MSO), EVENT_STATE_FAULT);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), RELIABILITY_CONFIGURATION_ERROR);
    EXPECT_EQ(r->OOR_CE_Condition, MS_IOV_COND_RELINQUISH);
    // The fault flag variable is checked only after a third pass.
    run(MSO);
    EXPECT_EQ(IO_ReadMemByte(r->pFault), 1);

    // After relinquish-default becomes 1 the present value falls back to 1, since slot 16 still
    // holds 0.
    ASSERT_TRUE(write(MSO, PROP_RELINQUISH_DEFAULT, unsigned_value<1>));
    run(MSO);
    run(MSO);
    EXPECT_EQ(state(MSO), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMem4Bytes(r->pPresentValue), 1u);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), 0);
}

TEST_F(MultiStateTest, ConfigurationErrorsByType)
{
    // Each case names one change to an otherwise valid record and the condition it should leave
    // behind.
    struct Case {
        const char* what;
        std::uint32_t type;
        void (*setup)(_ms_iov_object_t*);
        MS_IOV_Condition condition;
    };
    const Case cases[] = {
        {"commanded slot above N", MSV, [](_ms_iov_object_t* r) { IO_WriteMem4Bytes(r->pPriorityArray[2], 4); },
         MS_IOV_COND_OUT_OF_RANGE},   // it drives the present value above N, which is checked first
        {"lower slot above N", MSV,
         [](_ms_iov_object_t* r) {
             // Index 2 (priority 3) holds the valid 2 and drives the present value; index 9
             // (priority 10) holds 4, above N, and still counts as a bad slot.
             IO_WriteMem4Bytes(r->pPriorityArray[2], 2);
             IO_WriteMem4Bytes(r->pPriorityArray[9], 4);
         },
         MS_IOV_COND_SLOT},
        {"alarm value 0 in use", MSI, [](_ms_iov_object_t* r) { IO_WriteMem4Bytes(r->pAlarmValues[1], 0); },
         MS_IOV_COND_ALARM_VALUES},
        {"alarm value beyond N is not in use", MSI, [](_ms_iov_object_t* r) { IO_WriteMem4Bytes(r->pAlarmValues[5], 0); },
         MS_IOV_COND_NONE},
        {"feedback value above N", MSO, [](_ms_iov_object_t* r) { IO_WriteMem4Bytes(r->pFeedbackValue, 4); },
         MS_IOV_COND_FEEDBACK},
    };
    // Each case gets its own instance so the records do not share variables or list entries.
    std::uint32_t instance = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _ms_iov_object_t* r = make_multistate(c.type, 3, instance);
        report(r);
        // These writes make every case start valid: relinquish-default, feedback and present value
        // 1, and alarm value 3 at each of the three positions.
        IO_WriteMem4Bytes(r->pRelinquishDefault, 1);
        IO_WriteMem4Bytes(r->pFeedbackValue, 1);
        IO_WriteMem4Bytes(r->pPresentValue, 1);
        for (int i = 0; i < 3; ++i)
            IO_WriteMem4Bytes(r->pAlarmValues[i], 3);
        init(c.type, instance);
        // Setup runs after init, because init rewrites the priority array and would otherwise
        // clear the slot writes.
        c.setup(r);
        run(c.type, instance);
        run(c.type, instance);
        // A case with no condition must stay normal; every other case must be in fault.
        EXPECT_EQ(state(c.type, instance), c.condition == MS_IOV_COND_NONE ? EVENT_STATE_NORMAL : EVENT_STATE_FAULT);
        EXPECT_EQ(r->OOR_CE_Condition, c.condition);
        ++instance;
    }
}

TEST_F(MultiStateTest, AlarmValuesBringInputOffNormalAndAcknowledgementWorks)
{
    _ms_iov_object_t* r = make_multistate(MSI, 4);
    report(r);
    for (int i = 0; i < 4; ++i)
        IO_WriteMem4Bytes(r->pAlarmValues[i], 3 + i % 2);   // 3 and 4
    IO_WriteMem4Bytes(r->pPresentValue, 1);
    init(MSI);
    IO_WriteMem4Bytes(r->pPriorityArray[15], 4);
    // run_for(1000) runs one pass now, then at t = 0 advances the clock 1000 ms and runs again; t
    // = 1000 ends the loop, so two passes in all.
    run_for(MSI, 1000);   // no time delay, but the condition must last
    EXPECT_EQ(state(MSI), EVENT_STATE_OFFNORMAL);
    IO_WriteMem4Bytes(r->pPriorityArray[15], 2);
    run_for(MSI, 1000);
    EXPECT_EQ(state(MSI), EVENT_STATE_NORMAL);

    // All three acked bits are set; acknowledging the normal state clears bit value 4, leaving
    // 0x07 & ~0x04 = 0x03.
    IO_WriteMemByte(r->pAckedTransitions, 0x07);
    BACNET_ALARM_ACK_DATA ack{};
    ack.eventObjectIdentifier = {OBJECT_MULTI_STATE_INPUT, 1};
    ack.eventStateAcked = EVENT_STATE_NORMAL;
    BACNET_ERROR_CODE status = ERROR_CODE_OTHER;
    EXPECT_EQ(MSI_Ack_Function(&ack, &status), 1);
    EXPECT_EQ(IO_ReadMemByte(r->pAckedTransitions), 0x03);
}

TEST_F(MultiStateTest, DoInitBoundsTheNumberOfStates)
{
    // Each pair is (stored, kept): 20 is kept as 12, 0 as 1 and 7 unchanged, so do-init holds the
    // count between 1 and 12.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{20, 12}, {0, 1}, {7, 7}};
    std::uint32_t instance = 1;
    for (const auto& [stored, kept] : cases) {
        _ms_iov_object_t* r = make_multistate(MSO, stored, instance);
        IO_WriteMem4Bytes(r->pPresentValue, 2);
        init(MSO, instance);
        EXPECT_EQ(IO_ReadMem4Bytes(r->pNumberOfStates), kept) << stored;
        // Slot 1 is emptied and slot 16 takes the present value 2 written before init.
        EXPECT_EQ(IO_ReadMem4Bytes(r->pPriorityArray[0]), MS_IOV_EMPTY);
        EXPECT_EQ(IO_ReadMem4Bytes(r->pPriorityArray[15]), 2u);
        ++instance;
    }
}

TEST_F(MultiStateTest, ReadArraysByIndex)
{
    _ms_iov_object_t* r = make_multistate(MSI, 3);
    // All twelve positions hold values 1 to 12 even though the object has three states.
    for (std::uint32_t i = 0; i < 12; ++i)
        IO_WriteMem4Bytes(r->pAlarmValues[i], i + 1);
    struct Case {
        BACNET_PROPERTY_ID property;
        std::uint32_t index;
        std::size_t count;          // values in the reply; 0 for an error
        std::uint32_t first;        // first value (unsigned) when not a text
    };
    // Index 4 is beyond the three states and fails for both arrays; index 0 answers with a single
    // unsigned count.
    const Case cases[] = {
        {PROP_ALARM_VALUES, 0, 1, 12},  {PROP_ALARM_VALUES, BACNET_ARRAY_ALL, 3, 1}, {PROP_ALARM_VALUES, 2, 1, 2},
        {PROP_ALARM_VALUES, 4, 0, 0},   {PROP_STATE_TEXT, 0, 1, 3},                {PROP_STATE_TEXT, BACNET_ARRAY_ALL, 3, 0},
        {PROP_STATE_TEXT, 4, 0, 0},     {PROP_NUMBER_OF_STATES, BACNET_ARRAY_ALL, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << "[" << c.index << "]");
        const int len = read(MSI, c.property, c.index);
        if (c.count == 0) {
            EXPECT_EQ(len, -1);
            EXPECT_EQ(rp.error_code, ERROR_CODE_INVALID_ARRAY_INDEX);
            continue;
        }
        ASSERT_GT(len, 0);
        const auto v = values(len);
        ASSERT_EQ(v.size(), c.count);
        // Only unsigned first values are compared; the whole state-text reply is checked just by
        // its count, so its first is 0.
        if (v[0].tag == BACNET_APPLICATION_TAG_UNSIGNED_INT) {
            EXPECT_EQ(v[0].type.Unsigned_Int, c.first);
        }
    }
    // Only outputs carry a feedback value, so an input reports it as an unknown property.
    EXPECT_EQ(read(MSI, PROP_FEEDBACK_VALUE), -1);
    EXPECT_EQ(rp.error_code, ERROR_CODE_UNKNOWN_PROPERTY);
}

// The demo's boiler state: three states, one alarm value bound. Unbound
// positions are no alarm value (0 is no state): the list holds only state 3.
TEST_F(MultiStateTest, AlarmValuesListOnlyTheBoundPositions)
{
    _ms_iov_object_t* r = make_multistate(MSI, 3);
    IO_WriteMem4Bytes(r->pAlarmValues[0], 3);
    // IOV_NOT_BOUND marks a position with no variable behind it, unlike a bound position holding
    // 0.
    r->pAlarmValues[1] = IOV_NOT_BOUND;
    r->pAlarmValues[2] = IOV_NOT_BOUND;
    const int whole = read(MSI, PROP_ALARM_VALUES, BACNET_ARRAY_ALL);
    ASSERT_GT(whole, 0);
    const auto all = values(whole);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type.Unsigned_Int, 3u);
    const int one = read(MSI, PROP_ALARM_VALUES, 1);
    ASSERT_GT(one, 0);
    EXPECT_EQ(values(one)[0].type.Unsigned_Int, 3u);
    // Position 2 is unbound, so index 2 is refused even though it is within the three states.
    EXPECT_EQ(read(MSI, PROP_ALARM_VALUES, 2), -1);
    EXPECT_EQ(rp.error_code, ERROR_CODE_INVALID_ARRAY_INDEX);
}

// Twelve texts of 127 bytes take 1560 bytes, more than a reply carries and
// more than the read's scratch buffer: the read aborts instead of encoding past it.
TEST_F(MultiStateTest, StateTextsLongerThanAReplyAbortInsteadOfOverrunningTheScratchBuffer)
{
    // Each text is 127 bytes of 't' plus a terminator written at offset 127.
    _ms_iov_object_t* r = make_multistate(MSV, 12);
    for (std::uint32_t address : r->pStateText) {
        for (std::uint32_t k = 0; k < 127; ++k)
            IO_WriteMemByte(address + k, 't');
        IO_WriteMemByte(address + 127, 0);
    }
    EXPECT_EQ(read(MSV, PROP_STATE_TEXT), -2);
    EXPECT_EQ(rp.error_code, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED);
    // One text encodes to 130 bytes: the 127 characters plus a tag, a length and a character-set
    // byte.
    EXPECT_EQ(read(MSV, PROP_STATE_TEXT, 12), 130);
    IO_WriteMem4Bytes(r->pNumberOfStates, 11);
    // With eleven states the list takes 11 × 130 = 1430 bytes, which the read accepts, while
    // twelve (1560) abort.
    EXPECT_EQ(read(MSV, PROP_STATE_TEXT), 11 * 130);
}

// Reads answer what is there; only the object's own pass may change its state.
// An input with fewer alarm-value positions bound than states, or a property
// whose variable cannot be read, stays normal and notifies nothing.
TEST_F(MultiStateTest, ReadingAPropertyNeverChangesTheObjectsState)
{
    _ms_iov_object_t* r = make_multistate(MSI, 3);
    report(r);
    IO_WriteMem4Bytes(r->pAlarmValues[0], 3);
    r->pAlarmValues[1] = r->pAlarmValues[2] = IOV_NOT_BOUND;
    r->pDescription = 0x1FFFFFF0;   // beyond every memory area: the read fails
    IO_WriteMem4Bytes(r->pPresentValue, 1);
    init(MSI);
    IO_WriteMem4Bytes(r->pPriorityArray[15], 1);
    run(MSI);
    ASSERT_EQ(state(MSI), EVENT_STATE_NORMAL);
    // The transition-mask byte is kept so the later reads and passes can be shown to leave it
    // untouched.
    const std::uint8_t transitions = IO_ReadMemByte(transition_mask);

    const int len = read(MSI, PROP_ALARM_VALUES);
    ASSERT_GT(len, 0);
    const auto v = values(len);
    ASSERT_EQ(v.size(), 1u);   // nothing bound at positions 2 and 3
    EXPECT_EQ(v[0].type.Unsigned_Int, 3u);
    EXPECT_GT(read(MSI, PROP_ALARM_VALUES, 1), 0);
    // Position 3 is unbound, so this index read fails without affecting the object.
    EXPECT_LT(read(MSI, PROP_ALARM_VALUES, 3), 0);
    read(MSI, PROP_DESCRIPTION);
    // Three passes after the reads must still report normal with no fault detected.
    for (int pass = 0; pass < 3; ++pass)
        run(MSI);
    EXPECT_EQ(state(MSI), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), RELIABILITY_NO_FAULT_DETECTED);
    EXPECT_EQ(IO_ReadMemByte(transition_mask), transitions);

    // The pass still finds a real alarm.
    IO_WriteMem4Bytes(r->pPriorityArray[15], 3);
    run_for(MSI, 1000);
    EXPECT_EQ(state(MSI), EVENT_STATE_OFFNORMAL);
}

// A whole-array write stores nothing unless every element is valid.
TEST_F(MultiStateTest, WholeArrayWritesAreAllOrNothing)
{
    _ms_iov_object_t* r = make_multistate(MSV, 3);
    for (int i = 0; i < 3; ++i)
        IO_WriteMem4Bytes(r->pAlarmValues[i], 1);
    // Three valid values; bad_last ends with 4, above the three states, and too_many carries four
    // elements for three positions.
    const auto three = [](std::uint8_t* p) {
        int n = encode_application_unsigned(p, 2);
        n += encode_application_unsigned(p + n, 3);
        return n + encode_application_unsigned(p + n, 2);
    };
    const auto bad_last = [](std::uint8_t* p) {
        int n = encode_application_unsigned(p, 3);
        n += encode_application_unsigned(p + n, 3);
        return n + encode_application_unsigned(p + n, 4);
    };
    const auto too_many = [](std::uint8_t* p) {
        int n = 0;
        for (int i = 0; i < 4; ++i)
            n += encode_application_unsigned(p + n, 1);
        return n;
    };
    EXPECT_FALSE(write(MSV, PROP_ALARM_VALUES, bad_last));
    EXPECT_EQ(wp.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
    EXPECT_FALSE(write(MSV, PROP_ALARM_VALUES, too_many));
    // Both failed writes left every position at its starting 1.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(IO_ReadMem4Bytes(r->pAlarmValues[i]), 1u) << i;
    EXPECT_TRUE(write(MSV, PROP_ALARM_VALUES, three));
    EXPECT_EQ(IO_ReadMem4Bytes(r->pAlarmValues[0]), 2u);
    EXPECT_EQ(IO_ReadMem4Bytes(r->pAlarmValues[1]), 3u);
    EXPECT_EQ(IO_ReadMem4Bytes(r->pAlarmValues[2]), 2u);
    // Index 3 writes the last position alone, at priority 16.
    EXPECT_TRUE(write(MSV, PROP_ALARM_VALUES, unsigned_value<3>, 16, 3));
    EXPECT_EQ(IO_ReadMem4Bytes(r->pAlarmValues[2]), 3u);

    const auto texts = [](std::uint8_t* p) {
        int n = 0;
        for (const char* t : {"SPENTO", "ACCESO"}) {
            BACNET_CHARACTER_STRING s;
            (void)characterstring_init_ansi(&s, t);   // test text fits
            n += encode_application_character_string(p + n, &s);
        }
        return n;
    };
    const auto text_then_number = [](std::uint8_t* p) {
        // A text followed by a number mixes types in one array, so the write is refused with
        // invalid data type.
        const int n = text_value(p);
        return n + encode_application_unsigned(p + n, 1);
    };
    EXPECT_FALSE(write(MSV, PROP_STATE_TEXT, text_then_number));
    EXPECT_EQ(wp.error_code, ERROR_CODE_INVALID_DATA_TYPE);
    // The first text still starts with a terminator, so nothing of the failed write was stored.
    EXPECT_EQ(IO_ReadMemByte(r->pStateText[0]), 0);
    EXPECT_TRUE(write(MSV, PROP_STATE_TEXT, texts));
    // Position 3 gets its own text; the reads below show the two whole-array texts kept at
    // positions 1 and 2.
    EXPECT_TRUE(write(MSV, PROP_STATE_TEXT, text_value, 16, 3));
    const int len = read(MSV, PROP_STATE_TEXT);
    const auto v = values(len);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_STREQ(v[0].type.Character_String.value, "SPENTO");
    EXPECT_STREQ(v[1].type.Character_String.value, "ACCESO");
    EXPECT_STREQ(v[2].type.Character_String.value, "x");
}

TEST_F(MultiStateTest, WritePropertyErrors)
{
    // One object of each type, all instance 1, which is the default instance of write.
    make_multistate(MSI, 3);
    make_multistate(MSO, 3);
    make_multistate(MSV, 3);
    struct Case {
        const char* what;
        std::uint32_t type;
        BACNET_PROPERTY_ID property;
        Encode encode;
        std::uint32_t index;
        BACNET_ERROR_CODE error_code;
    };
    const Case cases[] = {
        {"present value above N", MSO, PROP_PRESENT_VALUE, unsigned_value<4>, BACNET_ARRAY_ALL,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"present value 0", MSV, PROP_PRESENT_VALUE, unsigned_value<0>, BACNET_ARRAY_ALL, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"present value enumerated", MSV, PROP_PRESENT_VALUE, enumerated<1>, BACNET_ARRAY_ALL,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"input in service", MSI, PROP_PRESENT_VALUE, unsigned_value<1>, BACNET_ARRAY_ALL,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"alarm-values index above N", MSI, PROP_ALARM_VALUES, unsigned_value<1>, 4, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"alarm-values index 0", MSI, PROP_ALARM_VALUES, unsigned_value<1>, 0, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"alarm-values value 0", MSI, PROP_ALARM_VALUES, unsigned_value<0>, 1, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"alarm-values of an output", MSO, PROP_ALARM_VALUES, unsigned_value<1>, 1, ERROR_CODE_UNKNOWN_PROPERTY},
        {"state-text index 0", MSV, PROP_STATE_TEXT, text_value, 0, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"feedback-value of an input", MSI, PROP_FEEDBACK_VALUE, unsigned_value<1>, BACNET_ARRAY_ALL,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"feedback-value 0", MSO, PROP_FEEDBACK_VALUE, unsigned_value<0>, BACNET_ARRAY_ALL,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"relinquish-default of an input", MSI, PROP_RELINQUISH_DEFAULT, unsigned_value<1>, BACNET_ARRAY_ALL,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"relinquish-default above N", MSV, PROP_RELINQUISH_DEFAULT, unsigned_value<4>, BACNET_ARRAY_ALL,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"number-of-states", MSV, PROP_NUMBER_OF_STATES, unsigned_value<4>, BACNET_ARRAY_ALL,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"priority-array", MSV, PROP_PRIORITY_ARRAY, unsigned_value<1>, BACNET_ARRAY_ALL,
         ERROR_CODE_WRITE_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes at priority 16 and must fail with the property error class and its own
        // code.
        EXPECT_FALSE(write(c.type, c.property, c.encode, 16, c.index));
        EXPECT_EQ(wp.error_class, ERROR_CLASS_PROPERTY);
        EXPECT_EQ(wp.error_code, c.error_code);
    }
    _ms_iov_object_t* mso = MS_IOV_Record(MSO_QueueHead_Get(), 1);
    // Priority 4 stores 3 at index 3; the null write at the same priority then relinquishes that
    // slot back to MS_IOV_EMPTY.
    EXPECT_TRUE(write(MSO, PROP_PRESENT_VALUE, unsigned_value<3>, 4));
    EXPECT_EQ(IO_ReadMem4Bytes(mso->pPriorityArray[3]), 3u);
    EXPECT_TRUE(write(MSO, PROP_PRESENT_VALUE, null_value, 4));
    EXPECT_EQ(IO_ReadMem4Bytes(mso->pPriorityArray[3]), MS_IOV_EMPTY);
}

} // namespace
