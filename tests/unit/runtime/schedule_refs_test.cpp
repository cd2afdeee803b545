// Schedule references of another device: the schedule asks for the device
// through the services runtime wires.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "net/bacnet_msg_queue.h"
#include "objects/sched_refs.h"
#include "runtime/wiring.h"
#include "support/process_runner.h"
#include "unit/objects/schedule_fixture.h"

namespace {

// The schedule fixture with the hooks installed as at start.
class ScheduleTest : public ::ScheduleTest {
protected:
    void SetUp() override
    {
        ::ScheduleTest::SetUp();
        wire();
    }
};

// A schedule writing objects: its references written and kept in a file, its
// value sent at the first pass and each change (to a local property directly),
// a reference of another device that stays unanswered shown in Reliability.
TEST_F(ScheduleTest, ReferencesAreKeptWrittenOnChangeAndAFailureShowsInReliability)
{
    using Ref = BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE;
    auto refs = [](std::initializer_list<Ref> list) {
        Bytes out;
        for (const Ref& r : list) {
            std::uint8_t b[64];
            const int n = bacapp_encode_device_obj_property_ref(b, &r);
            out.insert(out.end(), b, b + n);
        }
        return out;
    };
    const Ref local{{OBJECT_SCHEDULE, 2}, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, {BACNET_NO_DEVICE_TYPE, 0}};
    const Ref remote{{OBJECT_ANALOG_VALUE, 7}, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, {OBJECT_DEVICE, 999}};
    ASSERT_NE(make_schedule(2, 0), nullptr);
    _an_schedule_object* source = make_schedule(3, 0);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(Schedule_Out_Of_Service_Set(2, true));   // its present value takes writes

    // Switched off: read-only and empty, as before.
    EXPECT_EQ(write(OBJECT_SCHEDULE, 3, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES, refs({local})).error_code,
              ERROR_CODE_WRITE_ACCESS_DENIED);

    klxtest::TempDir dir;
    Sched_Refs_Load(dir.path().c_str());
    EXPECT_EQ(write(OBJECT_SCHEDULE, 3, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES, real(1)).error_code,
              ERROR_CODE_INVALID_DATA_TYPE);
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 3, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES, refs({local, remote})).ok);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 3, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES).bytes, refs({local, remote}));
    Sched_Refs_Unload();
    Sched_Refs_Load(dir.path().c_str());
    EXPECT_EQ(read(OBJECT_SCHEDULE, 3, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES).bytes, refs({local, remote}));

    IO_WriteMem4Bytes(source->pPresentValue, std::bit_cast<std::uint32_t>(21.5f));
    run_schedule(3);   // the first pass writes
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_PRESENT_VALUE).bytes, real(21.5f));
    EXPECT_EQ(read(OBJECT_SCHEDULE, 3, PROP_RELIABILITY).bytes,
              enc([](std::uint8_t* b) { return encode_application_enumerated(b, RELIABILITY_NO_FAULT_DETECTED); }));
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 2, PROP_PRESENT_VALUE, real(5.0f)).ok);
    run_schedule(3);   // no change: nothing written
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_PRESENT_VALUE).bytes, real(5.0f));
    IO_WriteMem4Bytes(source->pPresentValue, std::bit_cast<std::uint32_t>(19.0f));
    run_schedule(3);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_PRESENT_VALUE).bytes, real(19.0f));

    // Device 999 is never bound (no services installed): communication-failure
    // once an answer could no longer come.
    clock.advance_ms(60'000);
    run_schedule(3);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 3, PROP_RELIABILITY).bytes,
              enc([](std::uint8_t* b) { return encode_application_enumerated(b, RELIABILITY_COMMUNICATION_FAILURE); }));
    // The device was asked for (Who-Is, once a second at most): taken off the queue.
    static _bcnet_queue_msg msg;
    int queued = 0;
    while (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0) ++queued;
    EXPECT_GE(queued, 1);
    EXPECT_LE(queued, 3);
    // Without the remote reference the failure is gone at the next write.
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 3, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES, refs({local})).ok);
    run_schedule(3);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 3, PROP_RELIABILITY).bytes,
              enc([](std::uint8_t* b) { return encode_application_enumerated(b, RELIABILITY_NO_FAULT_DETECTED); }));
    Sched_Refs_Unload();
}

}  // namespace
