/*
 * Tests the binary input, output and value objects through the shared state fixture. make_binary
 * creates a record whose fields hold program-memory addresses, and init and run drive the object's
 * initialisation and cyclic pass. read and write go through ReadProperty and WriteProperty and
 * leave their results in rp and wp. The tests set and check values directly in program memory with
 * the IO_ReadMem and IO_WriteMem calls. They cover polarity, priority-array actuation and its
 * write modes, feedback and alarm-value events, the presence of properties, and write errors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "state_fixture.h"

namespace {

// Short names for the three object types, passed as the type argument of the fixture helpers.
constexpr std::uint32_t BI = OBJECT_BINARY_INPUT;
constexpr std::uint32_t BO = OBJECT_BINARY_OUTPUT;
constexpr std::uint32_t BV = OBJECT_BINARY_VALUE;

using BinaryTest = StateObjectsTest;

// Takes the enumerated member of a decoded value. It only has meaning when the tag is enumerated,
// as for a binary present value.
std::uint32_t enumerated_of(const BACNET_APPLICATION_DATA_VALUE& v) { return v.type.Enumerated; }

// With polarity 1 the value a client reads is the variable inverted, but only while the object is
// in service. Out of service, the client reads the variable as stored.
TEST_F(BinaryTest, ReversePolarityInvertsOnlyInService)
{
    _b_iov_object_t* bi = make_binary(BI);
    IO_WriteMemByte(bi->pPolarity, 1);
    IO_WriteMemByte(bi->pPresentValue, 1);
    ASSERT_GT(read(BI, PROP_PRESENT_VALUE), 0);
    // The variable holds 1 and polarity is reversed, so in service the client reads 0.
    EXPECT_EQ(enumerated_of(values(rp.application_data_len)[0]), 0u);
    IO_WriteMemByte(bi->pOutOfService, 1);
    ASSERT_GT(read(BI, PROP_PRESENT_VALUE), 0);
    EXPECT_EQ(enumerated_of(values(rp.application_data_len)[0]), 1u);

    // Actuation: the program's input in slot 16 reaches the variable inverted,
    // a client's slot 1 out of service unchanged.
    init(BI);
    // Slot 16 (index 15) holds 1. The pass writes 0 to the variable, while BI_PresentValue_Get
    // still answers 1, the value as BACnet sees it.
    IO_WriteMemByte(bi->pOutOfService, 0);
    IO_WriteMemByte(bi->pPriorityArray[15], 1);
    run(BI);
    EXPECT_EQ(IO_ReadMemByte(bi->pPresentValue), 0);
    EXPECT_EQ(BI_PresentValue_Get(1), 1);
    IO_WriteMemByte(bi->pOutOfService, 1);
    IO_WriteMemByte(bi->pPriorityArray[0], 1);
    run(BI);
    // Out of service, slot 1 wins with its 1, and the variable gets it without inversion.
    EXPECT_EQ(IO_ReadMemByte(bi->pPresentValue), 1);

    _b_iov_object_t* bo = make_binary(BO, 2);
    IO_WriteMemByte(bo->pPolarity, 1);
    init(BO, 2);
    IO_WriteMemByte(bo->pPriorityArray[7], 1);
    run(BO, 2);
    // The output inverts the same way: slot 8 holds 1, so the variable gets 0 and
    // BO_PresentValue_Get answers 1.
    EXPECT_EQ(IO_ReadMemByte(bo->pPresentValue), 0);
    EXPECT_EQ(BO_PresentValue_Get(2), 1);
}

// Each case empties all 16 slots and fills the listed ones, numbered 1 to 16 and stored at slot
// minus 1. It then runs one pass and checks whether exactly one present-value write happened, with
// which mode and value. Relinquish-default is 1, so the all-empty case writes 1.
TEST_F(BinaryTest, ActuationFollowsPriorityWithWriteModes)
{
    struct Case {
        const char* what;
        std::uint32_t type;
        bool out_of_service;
        std::vector<std::pair<int, std::uint8_t>> slots;
        std::optional<std::uint8_t> written;
        std::uint8_t mode;
    };
    const Case cases[] = {
        {"BV all empty: relinquish-default as A", BV, false, {}, 1, BACNET_MEM_WMODE_A},
        {"BV at the base priority: B", BV, false, {{16, 0}}, 0, BACNET_MEM_WMODE_B},
        {"BO above the base priority: A", BO, false, {{16, 0}, {3, 0}}, 0, BACNET_MEM_WMODE_A},
        {"BO out of service: not driven", BO, true, {{3, 0}}, std::nullopt, 0},
        {"BV out of service: A", BV, true, {{16, 0}}, 0, BACNET_MEM_WMODE_A},
    };
    // Each case gets its own instance, so every record starts from its own make_binary and init.
    std::uint32_t instance = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _b_iov_object_t* r = make_binary(c.type, instance);
        IO_WriteMemByte(r->pRelinquishDefault, 1);
        init(c.type, instance);
        // Every slot is emptied after init, including slot 16 where init keeps a value, so only
        // the case's slots count.
        for (std::uint32_t slot : r->pPriorityArray)
            IO_WriteMemByte(slot, B_IOV_EMPTY);
        for (const auto& [slot, value] : c.slots)
            IO_WriteMemByte(r->pPriorityArray[slot - 1], value);
        IO_WriteMemByte(r->pOutOfService, c.out_of_service ? 1 : 0);
        // pv_writes collects the present-value writes made by a pass. Clearing it leaves only this
        // case's writes.
        pv_writes().clear();
        run(c.type, instance);
        if (!c.written) {
            EXPECT_TRUE(pv_writes().empty());
        } else {
            ASSERT_EQ(pv_writes().size(), 1u);
            EXPECT_EQ(pv_writes()[0].mode, c.mode);
            EXPECT_EQ(IO_ReadMemByte(r->pPresentValue), *c.written);
        }
        ++instance;
    }
}

// Out-of-range settings go in before init: polarity 7, feedback-value 9, base priority 0. Init
// brings them to 1, 1 and 16 and empties slots 1 to 15.
TEST_F(BinaryTest, DoInitEmptiesSlotsAndBoundsSettings)
{
    _b_iov_object_t* bo = make_binary(BO);
    IO_WriteMemByte(bo->pPresentValue, 1);
    IO_WriteMemByte(bo->pPolarity, 7);
    IO_WriteMemByte(bo->p_AlarmFeedback_Value, 9);
    IO_WriteMemByte(bo->pBasePriority, 0);
    init(BO);
    EXPECT_EQ(IO_ReadMemByte(bo->pPolarity), 1);
    EXPECT_EQ(IO_ReadMemByte(bo->p_AlarmFeedback_Value), 1);
    EXPECT_EQ(IO_ReadMemByte(bo->pBasePriority), 16);
    for (int slot = 0; slot < 15; ++slot)
        EXPECT_EQ(IO_ReadMemByte(bo->pPriorityArray[slot]), B_IOV_EMPTY) << slot + 1;
    // The value BACnet saw (inverted by the polarity) is kept at the base priority.
    EXPECT_EQ(IO_ReadMemByte(bo->pPriorityArray[15]), 0);
    run(BO);
    // With polarity 1 the pass inverts slot 16's 0 back to 1, so the variable keeps the value it
    // had before init.
    EXPECT_EQ(IO_ReadMemByte(bo->pPresentValue), 1);
}

class BinaryFeedbackTest : public BinaryTest {
protected:
    // BO commanded to 0 at priority 16, feedback-value 1, time delay 10 s,
    // every transition enabled, detection on.
    void SetUp() override
    {
        // Event enable 7 sets the to-offnormal, to-fault and to-normal bits (bits 0, 1, 2).
        BinaryTest::SetUp();
        r = make_binary(BO);
        IO_WriteMemByte(r->p_AlarmFeedback_Value, 1);
        IO_WriteMem4Bytes(r->pTimeDelay, 10);
        IO_WriteMemByte(r->pEventEnable, 7);
        IO_WriteMemByte(r->pEventDetectionEnable, 1);
        IO_WriteMemByte(r->pRelinquishDefault, 0);
        init(BO);
    }
    _b_iov_object_t* r = nullptr;
};

TEST_F(BinaryFeedbackTest, MismatchGoesOffNormalAndBackAfterTheDelay)
{
    // The delay must be exceeded, not just reached. At exactly 10 000 ms the state is still
    // normal, and 1 ms more makes it off-normal on the next pass.
    run_for(BO, 10'000);   // exactly 10 s: not yet
    EXPECT_EQ(state(BO), EVENT_STATE_NORMAL);
    clock.advance_ms(1);
    run(BO);
    EXPECT_EQ(state(BO), EVENT_STATE_OFFNORMAL);
    // In-alarm, the transition bit and the stamp are checked after one more pass.
    run(BO);
    EXPECT_EQ(IO_ReadMemByte(r->pInAlarm), 1);
    // Bit 0 of the transition mask is the to-offnormal transition. The check further down tests
    // bit 2, to-normal.
    EXPECT_EQ(IO_ReadMemByte(transition_mask) & 1, 1);
    EXPECT_NE(IO_ReadMem4Bytes(r->pEventDateStamp[0]), CMMN_STAMP_UNSPECIFIED);

    // Commanding 1 at priority 8 makes the output match feedback-value 1. The return to normal
    // waits out the same 10 s plus 1 ms, and reliability reads 0.
    ASSERT_TRUE(write(BO, PROP_PRESENT_VALUE, enumerated<1>, 8));
    run_for(BO, 10'000);
    EXPECT_EQ(state(BO), EVENT_STATE_OFFNORMAL);
    clock.advance_ms(1);
    run(BO);
    EXPECT_EQ(state(BO), EVENT_STATE_NORMAL);
    EXPECT_EQ(IO_ReadMemByte(transition_mask) & 4, 4);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), 0);

    // Acknowledging the off-normal event clears its not-acked bit.
    IO_WriteMemByte(r->pAckedTransitions, 0x07);
    BACNET_ALARM_ACK_DATA ack{};
    ack.eventObjectIdentifier = {OBJECT_BINARY_OUTPUT, 1};
    ack.eventStateAcked = EVENT_STATE_OFFNORMAL;
    BACNET_ERROR_CODE status = ERROR_CODE_OTHER;
    EXPECT_EQ(BO_Ack_Function(&ack, &status), 1);
    EXPECT_EQ(IO_ReadMemByte(r->pAckedTransitions), 0x06);
}

// With no time delay, value 1 at priority 16 matches alarm-value 1 and is off-normal after the
// next pass. 0 returns it to normal. Replacing the present-value address with a failing one gives
// fault and unreliable-other after two passes. Restoring the address and one good read return it
// to normal.
TEST_F(BinaryTest, InputAlarmValueMatchAndFailedReadFault)
{
    _b_iov_object_t* r = make_binary(BI);
    IO_WriteMemByte(r->p_AlarmFeedback_Value, 1);
    IO_WriteMemByte(r->pEventDetectionEnable, 1);
    init(BI);
    IO_WriteMemByte(r->pPriorityArray[15], 1);
    run_for(BI, 1000);   // no time delay: off-normal at the next pass
    EXPECT_EQ(state(BI), EVENT_STATE_OFFNORMAL);
    IO_WriteMemByte(r->pPriorityArray[15], 0);
    run_for(BI, 1000);
    EXPECT_EQ(state(BI), EVENT_STATE_NORMAL);

    const std::uint32_t pv = r->pPresentValue;
    r->pPresentValue = kFailingTicket;
    run(BI);
    run(BI);
    EXPECT_EQ(state(BI), EVENT_STATE_FAULT);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pReliability), RELIABILITY_UNRELIABLE_OTHER);
    r->pPresentValue = pv;
    EXPECT_EQ(BI_PresentValue_Get(1), 0);   // a good read is the way out
    run(BI);
    EXPECT_EQ(state(BI), EVENT_STATE_NORMAL);
}

// Presence by type, as the cases show. Polarity and alarm-value are answered for the input only.
// Feedback-value is answered for the output and not the value. The input has no priority array.
// Active-text is absent once its address is IOV_NOT_BOUND, and the output answers proprietary 626
// but not 627.
TEST_F(BinaryTest, PresenceByTypeAndReadEncodings)
{
    _b_iov_object_t* bi = make_binary(BI);
    make_binary(BO);
    _b_iov_object_t* bv = make_binary(BV);
    bv->pActiveText = IOV_NOT_BOUND;
    struct Case {
        std::uint32_t type;
        int property;
        bool present;
    };
    const Case cases[] = {
        {BI, PROP_POLARITY, true},       {BV, PROP_POLARITY, false},      {BO, PROP_ALARM_VALUE, false},
        {BI, PROP_ALARM_VALUE, true},    {BO, PROP_FEEDBACK_VALUE, true}, {BV, PROP_FEEDBACK_VALUE, false},
        {BI, PROP_PRIORITY_ARRAY, false}, {BV, PROP_ACTIVE_TEXT, false},   {BI, PROP_UNITS, false},
        {BO, 626, true},                 {BO, 627, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(B_IOV_Check_Property(head_of(c.type), 1, c.property) >= 0, c.present)
            << c.type << " " << c.property;
    // The proprietary list holds 40 entries. Property 624 maps to unsigned-parameter index 13, and
    // 626 to signed-parameter index 1.
    EXPECT_EQ(property_list_count(B_IOV_Properties_Proprietary_All), 40u);
    EXPECT_EQ(B_IOV_propParUint_To_parUintIndex(624), 13);
    EXPECT_EQ(B_IOV_propParInt_To_parIntIndex(626), 1);

    (void)bi;
    ASSERT_TRUE(write(BI, PROP_ACTIVE_TEXT, text_value));
    int len = read(BI, PROP_ACTIVE_TEXT);
    ASSERT_GT(len, 0);
    EXPECT_STREQ(values(len)[0].type.Character_String.value, "x");

    init(BV);
    // Only slot 5 is set. The array read decodes to 16 values: enumerated where a slot holds a
    // value, NULL where it is empty.
    IO_WriteMemByte(bv->pPriorityArray[4], 1);
    len = read(BV, PROP_PRIORITY_ARRAY);
    ASSERT_GT(len, 0);
    const auto slots = values(len);
    ASSERT_EQ(slots.size(), 16u);
    EXPECT_EQ(slots[4].tag, BACNET_APPLICATION_TAG_ENUMERATED);
    EXPECT_EQ(slots[3].tag, BACNET_APPLICATION_TAG_NULL);
    ASSERT_GT(read(BV, PROP_RELINQUISH_DEFAULT), 0);
    EXPECT_EQ(values(rp.application_data_len)[0].tag, BACNET_APPLICATION_TAG_ENUMERATED);
}

// Each case is a write that WriteProperty must refuse, always with error class property and the
// listed code.
TEST_F(BinaryTest, WritePropertyErrors)
{
    make_binary(BI);
    make_binary(BO);
    make_binary(BV);
    struct Case {
        const char* what;
        std::uint32_t type;
        BACNET_PROPERTY_ID property;
        Encode encode;
        std::uint8_t priority;
        BACNET_ERROR_CODE error_code;
    };
    const Case cases[] = {
        {"present value 2", BV, PROP_PRESENT_VALUE, enumerated<2>, 16, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"priority 6 with a value", BO, PROP_PRESENT_VALUE, enumerated<1>, 6, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"priority 17", BO, PROP_PRESENT_VALUE, enumerated<1>, 17, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"present value as unsigned", BO, PROP_PRESENT_VALUE, unsigned_value<1>, 16, ERROR_CODE_INVALID_DATA_TYPE},
        {"input in service", BI, PROP_PRESENT_VALUE, enumerated<1>, 16, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"alarm-value of an output", BO, PROP_ALARM_VALUE, enumerated<1>, 16, ERROR_CODE_UNKNOWN_PROPERTY},
        {"alarm-value 2", BI, PROP_ALARM_VALUE, enumerated<2>, 16, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"feedback-value of an input", BI, PROP_FEEDBACK_VALUE, enumerated<1>, 16, ERROR_CODE_UNKNOWN_PROPERTY},
        {"feedback-value of a value", BV, PROP_FEEDBACK_VALUE, enumerated<1>, 16, ERROR_CODE_UNKNOWN_PROPERTY},
        {"feedback-value 2", BO, PROP_FEEDBACK_VALUE, enumerated<2>, 16, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"relinquish-default of an input", BI, PROP_RELINQUISH_DEFAULT, enumerated<1>, 16,
         ERROR_CODE_UNKNOWN_PROPERTY},
        {"polarity", BI, PROP_POLARITY, enumerated<1>, 16, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"event-time-stamps", BV, PROP_EVENT_TIME_STAMPS, enumerated<1>, 16, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"units", BV, PROP_UNITS, enumerated<1>, 16, ERROR_CODE_UNKNOWN_PROPERTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(write(c.type, c.property, c.encode, c.priority));
        EXPECT_EQ(wp.error_class, ERROR_CLASS_PROPERTY);
        EXPECT_EQ(wp.error_code, c.error_code);
    }

    // NULL empties the slot, even the reserved one.
    _b_iov_object_t* bv = B_IOV_Record(BV_QueueHead_Get(), 1);
    IO_WriteMemByte(bv->pPriorityArray[5], 1);
    EXPECT_TRUE(write(BV, PROP_PRESENT_VALUE, null_value, 6));
    EXPECT_EQ(IO_ReadMemByte(bv->pPriorityArray[5]), B_IOV_EMPTY);
    // Priority 9 takes a value and stores it at index 8.
    EXPECT_TRUE(write(BV, PROP_PRESENT_VALUE, enumerated<1>, 9));
    EXPECT_EQ(IO_ReadMemByte(bv->pPriorityArray[8]), 1);
}

} // namespace
