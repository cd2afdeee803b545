// Alarm-enable objects: the five settings 0..3 over Read/Write-Property and
// their present-value text.

#include <gtest/gtest.h>

#include "objects/alarm_enable.h"
#include "schedule_fixture.h"

namespace {

// Fixture for alarm-enable objects: SetUp initialises the family after the shared time-object
// set-up, and TearDown frees every alarm-enable object before the base tears down, in the reverse
// order.
class AlarmEnableTest : public TimeObjectsTest {
protected:
    void SetUp() override
    {
        TimeObjectsTest::SetUp();
        Prop_EnaAlarm_Init();
    }
    void TearDown() override
    {
        Prop_EnaAlarm_FreeAll();
        TimeObjectsTest::TearDown();
    }
    // Creates the object named "ENA_<instance>" in creation mode 2, binds the description to a
    // 128-byte variable and each setting to its own 2-byte variable, and returns nullptr, with a
    // failed expectation, when creation is refused.
    _an_enaalarm_object* make(std::uint32_t instance)
    {
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        _a_value_object* node = Prop_EnaAlarm_Create(put_string("ENA_" + std::to_string(instance)), &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        auto* r = static_cast<_an_enaalarm_object*>(node->pSpecific);
        r->pDescription = var(128);
        for (auto& p : r->pParUint)
            p = var(2);
        // The bindings are set first so that Prop_EnaAlarm_Do_Init runs with every variable in
        // place.
        Prop_EnaAlarm_Do_Init(node);
        return r;
    }
};

TEST_F(AlarmEnableTest, SettingsAndPresentValueText)
{
    _an_enaalarm_object* r = make(1);
    ASSERT_NE(r, nullptr);
    // Freshly bound settings read as zero, so the present value is the five settings joined by
    // commas.
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE).bytes, text("0,0,0,0,0"));

    // PROP_PAR_INT3 is the third setting, pParUint[2], which fills the third place of the
    // present-value text.
    ASSERT_TRUE(write(OBJECT_ALARM_ENABLE, 1, PROP_PAR_INT3, unsig(2)).ok);
    EXPECT_EQ(IO_ReadMem2Bytes(r->pParUint[2]), 2u);
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_PAR_INT3).bytes, unsig(2));
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE).bytes, text("0,0,2,0,0"));
    ASSERT_TRUE(write(OBJECT_ALARM_ENABLE, 1, PROP_PAR_INT5, unsig(3)).ok);
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE).bytes, text("0,0,2,0,3"));

    struct Case {
        BACNET_PROPERTY_ID property;
        Bytes value;
        BACNET_ERROR_CODE code;
    };
    // Each write is refused: 4 is above 0..3, a real has the wrong tag, present value and object
    // name are read-only, and PROP_PAR_INT6 is not one of the five settings.
    const Case cases[] = {
        {PROP_PAR_INT1, unsig(4), ERROR_CODE_VALUE_OUT_OF_RANGE},
        {PROP_PAR_INT1, unsig(65538), ERROR_CODE_VALUE_OUT_OF_RANGE},   // would wrap to 2 in 16 bits
        {PROP_PAR_INT1, real(1), ERROR_CODE_INVALID_DATA_TYPE},
        {PROP_PAR_INT1, Bytes{0x21}, ERROR_CODE_VALUE_OUT_OF_RANGE},     // does not decode
        {PROP_PRESENT_VALUE, text("3,3,3,3,3"), ERROR_CODE_WRITE_ACCESS_DENIED},
        {PROP_OBJECT_NAME, text("x"), ERROR_CODE_WRITE_ACCESS_DENIED},
        {PROP_PAR_INT6, unsig(1), ERROR_CODE_WRITE_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        const WriteResult w = write(OBJECT_ALARM_ENABLE, 1, c.property, c.value);
        EXPECT_FALSE(w.ok) << c.property;
        EXPECT_EQ(w.error_code, c.code) << c.property;
    }
    // None of the refused writes reached the first setting.
    EXPECT_EQ(IO_ReadMem2Bytes(r->pParUint[0]), 0u);
    // The direct setter also refuses index 5, and the getter gives 0 for it.
    EXPECT_FALSE(Prop_EnaAlarm_ParUint_Set(1, 5, 1));
    EXPECT_EQ(Prop_EnaAlarm_ParUint(1, 5), 0u);

    // A setting the program stored out of range still reads; its text is '0' plus the low byte.
    IO_WriteMem2Bytes(r->pParUint[1], 7);
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE).bytes, text("0,7,2,0,3"));
}

TEST_F(AlarmEnableTest, ReadsAndPropertyList)
{
    ASSERT_NE(make(1), nullptr);
    ASSERT_TRUE(write(OBJECT_ALARM_ENABLE, 1, PROP_DESCRIPTION, text("Allarmi centrale")).ok);
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_DESCRIPTION).bytes, text("Allarmi centrale"));
    // Object type is an application-enumerated value: tag byte 0x91 followed by 134.
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_OBJECT_TYPE).bytes, (Bytes{0x91, 134}));
    // description, present-value and the five settings; the four every object has are not listed.
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_PROPERTY_LIST, 0).bytes, unsig(7));
    // An index on a scalar setting gives a negative length and property-is-not-an-array.
    const Reply indexed = read(OBJECT_ALARM_ENABLE, 1, PROP_PAR_INT1, 1);
    EXPECT_LT(indexed.len, 0);
    EXPECT_EQ(indexed.error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_STATUS_FLAGS).error_code, ERROR_CODE_UNKNOWN_PROPERTY);
    // Instance 2 was never created.
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 2, PROP_PRESENT_VALUE).error_code, ERROR_CODE_UNKNOWN_OBJECT);
    // A second object of the same name is refused.
    std::uint32_t requested = 2;
    std::uint32_t mode = 2;
    // Creation is refused by name even though a different instance, 2, is requested.
    EXPECT_EQ(Prop_EnaAlarm_Create(put_string("ENA_1"), &requested, &mode), nullptr);

    // A name the program memory cannot give is an error (as for every family), not an empty name.
    _a_value_object* node = x_GetExistInstance(1, GetPropEnaAlarmQUeueHead());
    node->pName = kFailingTicket;
    EXPECT_EQ(read(OBJECT_ALARM_ENABLE, 1, PROP_OBJECT_NAME).error_code, ERROR_CODE_OTHER);
    EXPECT_EQ(static_cast<_an_enaalarm_object*>(node->pSpecific)->actual_event, ena_event_rwError);
}

}  // namespace
