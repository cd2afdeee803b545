// Register window services as the engine drives them: every access goes byte
// by byte through the register hooks, lowest address first.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "binding/reg_tables.h"
#include "binding/registers.h"
#include "engine/engine.h"
#include "engine/memory.h"
#include "objects/ai.h"
#include "objects/av.h"
#include "objects/bacnet_objects.h"
#include "runtime/bac_qil_app.h"
#include "runtime/engine_task.h"
#include "runtime/wiring.h"
#include "support/fake_clock.h"
#include "support/clean_state.h"

namespace {

// A program access of `width` bytes at register `reg`, as the engine makes it.
std::uint32_t program_read(std::uint16_t reg, unsigned width = 4)
{
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(IO_ReadRegByte(reg + i)) << (8 * i);
    return value;
}

void program_write(std::uint16_t reg, std::uint32_t value, unsigned width = 4)
{
    for (unsigned i = 0; i < width; ++i) IO_WriteRegByte(reg + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

class Registers : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();   // the engine included
        wire();
        bac_qil_raiseError(0);
        SetEngineSampleTime(ENGINE_SAMPLE_TIME);
    }
    void TearDown() override
    {
        bac_qil_raiseError(0);
        SetEngineSampleTime(ENGINE_SAMPLE_TIME);
        CleanStateTest::TearDown();
    }
    FakeClock clock{2026, 3, 14, 9, 26, 53, 0x12345678u};
};

TEST_F(Registers, LongValuesAreLittleEndianAndFireNoService)
{
    reg_writeLong(REG_CREATE_TYPE, 0x1122334455ull);   // low 32 bits only
    EXPECT_EQ(IO_extRegRead(4), 0x55);
    EXPECT_EQ(IO_extRegRead(7), 0x22);
    EXPECT_EQ(IO_extRegRead(8), 0x00);
    EXPECT_EQ(reg_readLong(REG_CREATE_TYPE), 0x22334455u);
    EXPECT_EQ(ConnectPointer(REG_CREATE_TYPE), 0x22334455u);
    // Register 0 read without the hooks creates nothing.
    EXPECT_EQ(reg_readLong(REG_CREATE_MODE), 0u);
    EXPECT_EQ(bac_qil_getError(), 0);
}

// Every 32-bit clock register read whole gives the current value, also at the
// very first read (the refresh must not lag one read behind).
TEST_F(Registers, ClockRegistersReadWholeGiveTheCurrentValue)
{
    const std::uint32_t since_2000 = static_cast<std::uint32_t>(clock.unix_seconds() - BSP_MILLENNIUM_UNIX);
    struct Case {
        std::uint16_t reg;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {REG_TIMESTAMP, since_2000}, {REG_TICK, 0x12345678u}, {REG_MDAY, 14}, {REG_MONTH, 3},
        {REG_YEAR, 2026},            {REG_HOUR, 9},           {REG_MINUTE, 26}, {REG_SECOND, 53},
        {REG_SAMPLE_TIME, ENGINE_SAMPLE_TIME},
    };
    for (const auto& c : cases) EXPECT_EQ(program_read(c.reg), c.expected) << "register " << c.reg;

    clock.advance_ms(61'000);
    EXPECT_EQ(program_read(REG_MINUTE), 27u);
    EXPECT_EQ(program_read(REG_TICK), 0x12345678u + 61'000u);
}

TEST_F(Registers, TopByteAloneRefreshesItsRegister)
{
    EXPECT_EQ(program_read(REG_YEAR + 3, 1), 0u);   // 2026 fits in the two low bytes
    EXPECT_EQ(reg_readLong(REG_YEAR), 2026u);
    EXPECT_EQ(program_read(REG_TICK + 3, 1), 0x12u);
    EXPECT_EQ(reg_readLong(REG_TICK), 0x12345678u);
}

TEST_F(Registers, ClockBytesRefreshTogetherOnTheHourByteOnly)
{
    EXPECT_EQ(program_read(REG_CLOCK_BYTES, 3), 0u);   // 192..194 alone are plain storage
    EXPECT_EQ(program_read(REG_CLOCK_BYTES + 3, 1), 9u);
    EXPECT_EQ(IO_extRegRead(REG_CLOCK_BYTES), 0x78);
    EXPECT_EQ(IO_extRegRead(REG_CLOCK_BYTES + 1), 53);
    EXPECT_EQ(IO_extRegRead(REG_CLOCK_BYTES + 2), 26);
}

TEST_F(Registers, SampleTimeWrittenWholeSetsTheEngineSampleTime)
{
    program_write(REG_SAMPLE_TIME, 500);
    EXPECT_EQ(GetEngineSampleTime(), 500u);
    EXPECT_EQ(program_read(REG_SAMPLE_TIME), 500u);

    // A partial write is plain storage until the top byte arrives.
    program_write(REG_SAMPLE_TIME, 0x0BB8, 2);   // 3000
    EXPECT_EQ(GetEngineSampleTime(), 500u);
    program_write(REG_SAMPLE_TIME + 3, 0, 1);
    EXPECT_EQ(GetEngineSampleTime(), 3000u);

    // Outside 100..5000 the engine's limits hold.
    program_write(REG_SAMPLE_TIME, 20);
    EXPECT_EQ(GetEngineSampleTime(), ENGINE_SAMPLE_TIME_MIN);
    EXPECT_EQ(reg_readLong(REG_SAMPLE_TIME), ENGINE_SAMPLE_TIME_MIN);
}

TEST_F(Registers, CharacterRegistersPrint)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    program_write(REG_PUTCHAR_OUT, 'A', 1);
    program_write(REG_PUTCHAR_ERR, 'E', 1);
    program_write(REG_PUTCHAR_OUT, '\n', 1);
    program_write(REG_PUTCHAR_OUT + 1, 'x', 1);   // neighbours are plain storage
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "E");
}

TEST_F(Registers, TicketAccessBeforeTheBacnetTaskLeavesTheRegisters)
{
    const std::uint32_t values[] = {0x40000123u, 77, 1, 4};
    for (unsigned i = 0; i < 4; ++i) reg_writeLong(REG_TICKET_ADDRESS + 4 * i, values[i]);
    EXPECT_EQ(program_read(REG_TICKET_OPERATION), 1u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(reg_readLong(REG_TICKET_ADDRESS + 4 * i), values[i]);
}

TEST_F(Registers, PresentValueQueryOfAnUnservedTypeReportsStatusOne)
{
    reg_writeLong(REG_PVQ_TYPE, 99);
    reg_writeLong(REG_PVQ_VALUE, 0xCAFEF00Du);
    EXPECT_EQ(program_read(REG_PVQ_STATUS), 1u);
    EXPECT_EQ(reg_readLong(REG_PVQ_VALUE), 0xCAFEF00Du);
}

// Before runtime installs its services the window creates nothing, raises no
// error and leaves the sample time alone; the clock registers need none.
TEST_F(Registers, WithoutServicesNothingIsCreatedOrServed)
{
    reg_setServices({});
    reg_writeLong(REG_CREATE_TYPE, OBJECT_ANALOG_INPUT);
    reg_writeLong(REG_CREATE_INSTANCE, 5);
    reg_writeLong(REG_CREATE_MODE, REG_CREATE_MODE_DEFAULT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(program_read(REG_CREATE_MODE), 0u);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERRORE CREANDO BACobj :tipo= 0, istanza=5\r\n");
    EXPECT_EQ(bac_qil_getError(), 0);

    reg_writeLong(REG_SAMPLE_TIME, 1234);
    EXPECT_EQ(program_read(REG_SAMPLE_TIME), 1234u);   // not refreshed
    program_write(REG_SAMPLE_TIME, 500);
    EXPECT_EQ(GetEngineSampleTime(), ENGINE_SAMPLE_TIME);   // not applied

    reg_writeLong(REG_PVQ_TYPE, OBJECT_ANALOG_INPUT);
    reg_writeLong(REG_PVQ_STATUS, 0);
    EXPECT_EQ(program_read(REG_PVQ_STATUS), 1u);
    EXPECT_EQ(program_read(REG_YEAR), 2026u);
}

// Types with no family: register 0 = 0, the fatal application error, the
// message with the type and the requested instance, register 12 cleared.
TEST_F(Registers, CreatingATypeWithoutFamilyFails)
{
    for (const std::uint32_t type : {7u, 8u, 10u, 1000u}) {
        bac_qil_raiseError(0);
        reg_writeLong(REG_CREATE_MODE, REG_CREATE_MODE_DEFAULT);
        reg_writeLong(REG_CREATE_TYPE, type);
        reg_writeLong(REG_CREATE_INSTANCE, 5);
        testing::internal::CaptureStdout();
        EXPECT_EQ(program_read(REG_CREATE_MODE), 0u) << type;
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  " ERRORE CREANDO BACobj :tipo= " + std::to_string(type) + ", istanza=5\r\n");
        EXPECT_EQ(reg_readLong(REG_CREATE_INSTANCE), 0u);
        EXPECT_TRUE(bac_qil_IsFatalError());
    }
}

// Creation through the registers with the real analog family.
class Creation : public Registers {
protected:
    void SetUp() override
    {
        Registers::SetUp();
        x_ObjectListInit();
        AI_Init();
        AV_Init();
        // Every description register "not provided", as the assembler writes it.
        for (const auto& f : reg_analog_fields)
            for (unsigned i = 0; i < f.count; ++i) reg_writeLong(f.offset + 4 * i, REG_BINDING_NONE);
    }
    void TearDown() override
    {
        AI_FreeAll();
        AV_FreeAll();
        Registers::TearDown();
    }

    // Places a name string in engine RAM; its address.
    std::uint32_t name(const std::string& text)
    {
        const std::uint32_t at = next_name_;
        for (std::size_t i = 0; i <= text.size(); ++i)
            IO_WriteMemByte(at + i, i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
        next_name_ += 128;
        return at;
    }

    // The program's creation sequence; returns register 0 and the console text.
    std::pair<std::uint32_t, std::string> create(std::uint32_t type, std::uint32_t requested,
                                                 std::uint32_t name_address)
    {
        reg_writeLong(REG_CREATE_NAME, name_address);
        reg_writeLong(REG_CREATE_TYPE, type);
        reg_writeLong(REG_CREATE_INSTANCE, requested);
        reg_writeLong(REG_CREATE_MODE, REG_CREATE_MODE_DEFAULT);
        testing::internal::CaptureStdout();
        const std::uint32_t result = program_read(REG_CREATE_MODE);
        std::fflush(stdout);
        return {result, testing::internal::GetCapturedStdout()};
    }

private:
    std::uint32_t next_name_ = 0x8000;
};

TEST_F(Creation, AnalogInputIsCreatedCompiledAndAnnounced)
{
    reg_writeLong(20, 0x2000);                       // present value
    reg_writeLong(268 + 4 * 15, 0x2010);             // priority slot 16
    reg_writeLong(REG_CREATE_TRANSITION, 0x2020);
    const auto [instance, out] = create(OBJECT_ANALOG_INPUT, 3, name("Sonda esterna"));
    EXPECT_EQ(instance, 3u);
    EXPECT_EQ(out, " CREATO AI <Sonda esterna> istanza = 3\n\r");
    EXPECT_EQ(reg_readLong(REG_CREATE_INSTANCE), 0u);
    EXPECT_EQ(bac_qil_getError(), 0);

    _a_value_object* node = x_GetObjectFromInstance(3, AI_QueueHead_Get());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->obj_type, OBJECT_ANALOG_INPUT);
    EXPECT_EQ(node->mode, REG_CREATE_MODE_DEFAULT);
    EXPECT_EQ(node->pTransitionMask, 0x2020u);
    auto* record = static_cast<_a_iov_object_t*>(node->pSpecific);
    EXPECT_EQ(record->pPresentValue, 0x2000u);
    EXPECT_EQ(record->pPriorityArray[15], 0x2010u);
    EXPECT_EQ(record->pHighLimit, REG_BINDING_NONE);   // not provided stays so
}

// The registry's instance rules as the program sees them in register 0.
TEST_F(Creation, InstanceGivenFollowsTheRegistryRules)
{
    struct Step {
        std::uint32_t type;
        std::uint32_t requested;
        std::uint32_t given;
    };
    const Step steps[] = {
        {OBJECT_ANALOG_VALUE, 0, 1},            // 0 becomes 1
        {OBJECT_ANALOG_VALUE, 4, 4},
        {OBJECT_ANALOG_VALUE, 4, 2},            // duplicate: lowest free of the AV list
        {OBJECT_ANALOG_VALUE, 0xFFFFFFFFu, 3},  // "none" becomes 1, taken: lowest free
        {OBJECT_ANALOG_INPUT, 4, 4},            // other family: accepted unchanged
    };
    for (const auto& s : steps) {
        EXPECT_EQ(create(s.type, s.requested, name("Valore")).first, s.given) << s.requested;
        EXPECT_EQ(reg_readLong(REG_CREATE_INSTANCE), 0u);
    }
    EXPECT_EQ(AV_Count(), 4u);
    EXPECT_EQ(bac_qil_getError(), 0);
}

TEST_F(Creation, PresentValueQueryReadsTheBoundVariable)
{
    const float pv = 21.5f;
    std::uint32_t bits;
    std::memcpy(&bits, &pv, sizeof bits);
    IO_WriteMem4Bytes(0x2000, bits);
    reg_writeLong(20, 0x2000);
    ASSERT_EQ(create(OBJECT_ANALOG_INPUT, 7, name("Sonda")).first, 7u);

    struct Case {
        std::uint32_t instance;
        std::uint32_t status;
        std::uint32_t value;
    };
    // An instance that does not exist leaves the value register alone.
    for (const Case c : {Case{7, 0, bits}, Case{8, 1, 0x55AA55AAu}}) {
        reg_writeLong(REG_PVQ_TYPE, OBJECT_ANALOG_INPUT);
        reg_writeLong(REG_PVQ_INSTANCE, c.instance);
        reg_writeLong(REG_PVQ_VALUE, 0x55AA55AAu);
        EXPECT_EQ(program_read(REG_PVQ_STATUS), c.status) << c.instance;
        EXPECT_EQ(reg_readLong(REG_PVQ_VALUE), c.value) << c.instance;
    }
}

// A family that refuses (here: the name cannot be read) fails like an unknown type.
TEST_F(Creation, RefusedCreationReportsTheRequestedInstance)
{
    const auto [instance, out] = create(OBJECT_ANALOG_VALUE, 12, 0xFFFFFFFFu);
    EXPECT_EQ(instance, 0u);
    EXPECT_EQ(out, " ERRORE CREANDO BACobj :tipo= 2, istanza=12\r\n");
    EXPECT_EQ(reg_readLong(REG_CREATE_INSTANCE), 0u);
    EXPECT_TRUE(bac_qil_IsFatalError());
    EXPECT_EQ(AV_Count(), 0u);
}

// Each register of a description table lands in the record field of the same
// name; registers are filled with their own number as binding address.
void fill_description_registers(std::span<const RegField> fields)
{
    for (const auto& f : fields)
        for (unsigned i = 0; i < f.count; ++i) reg_writeLong(f.offset + 4 * i, f.offset + 4 * i);
}

TEST_F(Registers, CompilersCopyEachDescriptionRegisterIntoItsField)
{
    fill_description_registers(reg_analog_fields);
    _a_iov_object_t a{};
    a.actual_state = 3;
    ASSERT_TRUE(CompileBacnet_A_IOV_Object(&a));
    EXPECT_EQ(a.pPresentValue, 20u);
    EXPECT_EQ(a.pUnit, 40u);
    EXPECT_EQ(a.pLimitEnable, 100u);
    EXPECT_EQ(a.pEventTimeStamp[2], 168u);   // times before dates
    EXPECT_EQ(a.pEventDateStamp[0], 256u);
    EXPECT_EQ(a.pPriorityArray[15], 328u);
    EXPECT_EQ(a.pParUint[0], 424u);
    EXPECT_EQ(a.pParUint[55], 644u);
    EXPECT_EQ(a.pParReal[63], 940u);
    EXPECT_EQ(a.pParString[3], 964u);
    EXPECT_EQ(a.actual_state, 3);   // unbound fields are kept
    EXPECT_EQ(a.pTimeDelay, 112u);

    IO_RegMemoryInit();
    fill_description_registers(reg_binary_fields);
    _b_iov_object_t b{};
    ASSERT_TRUE(CompileBacnet_B_IOV_Object(&b));
    EXPECT_EQ(b.pActiveText, 72u);
    EXPECT_EQ(b.p_AlarmFeedback_Value, 88u);
    EXPECT_EQ(b.pPolarity, 104u);
    EXPECT_EQ(b.pParUint[0], 420u);   // binary unsigned parameters start at 420
    EXPECT_EQ(b.pParString[3], 568u);

    IO_RegMemoryInit();
    fill_description_registers(reg_multistate_fields);
    _ms_iov_object_t m{};
    ASSERT_TRUE(CompileBacnet_MS_IOV_Object(&m));
    EXPECT_EQ(m.pStateText[11], 100u);
    EXPECT_EQ(m.pNumberOfStates, 140u);
    EXPECT_EQ(m.pFeedbackValue, 144u);
    EXPECT_EQ(m.pAlarmValues[11], 616u);

    EXPECT_FALSE(CompileBacnet_A_IOV_Object(nullptr));
}

}  // namespace
