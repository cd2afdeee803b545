// The reset every fixture starts from, and the teardown check it ends with.

#include <functional>
#include <string>

#include "services/address.h"
#include "net/bacnet_msg_queue.h"
#include "services/tsm.h"
#include "objects/av.h"
#include "objects/device_state.h"
#include "unit/objects/objects_fixture.h"
#include "support/clean_state.h"

namespace {

TEST_F(ObjectsTest, LeftoversNameEachKindAndResetAllClearsThem)
{
    struct Case {
        const char* left;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"1 object(s) in the lists",
         [this] { ASSERT_NE(create(AV_QueueHead_Get(), 4, OBJECT_ANALOG_VALUE, "AV-4"), nullptr); }},
        {"1 registry entr(ies)", [this] { ASSERT_NE(create(&ai_head, 1, OBJECT_ANALOG_INPUT, "AI-1"), nullptr); }},
        {"1 message(s) in the BACnet/IP transmit queue",
         [] {
             const _bcnet_queue_msg msg{};
             ASSERT_EQ(bacnet_queue_InsertInQueue(QUEUE_BIP_TX, &msg), 1);
         }},
        {"1 open transaction(s)", [] { ASSERT_NE(tsm_next_free_invokeID(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        c.make();
        EXPECT_NE(klx_test::Leftovers().find(c.left), std::string::npos) << klx_test::Leftovers();
        klx_test::ResetAll();
        EXPECT_EQ(klx_test::Leftovers(), "");
        x_FreeAll(&ai_head, OBJECT_ANALOG_INPUT);   // the fixture's own list is not one the reset knows
    }

    // State the check does not report is reset as well.
    BACNET_ADDRESS peer{};
    peer.mac_len = 1;
    address_add(77, 480, &peer);
    (void)tsm_next_free_invokeID();   // moves the invoke-ID counter on
    Increment_Database_Revision();
    Objects_OpMode_Set(3);
    klx_test::ResetAll();
    EXPECT_EQ(address_count(), 0);
    EXPECT_EQ(tsm_next_free_invokeID(), 1);
    EXPECT_EQ(Device_Database_Revision_Get(), 0u);
    EXPECT_EQ(Objects_OpMode_Get(), 0);
    tsm_init();
}

}  // namespace
