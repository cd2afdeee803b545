// ReinitializeDevice over BACnet/IP: warm and cold starts stop and start the
// program and the BACnet task in the same process, the objects come back and
// a retained value written before is kept; a wrong password is refused; the
// request is served while DCC disables communication. With the switch off the
// service is rejected as before. Every exchange is checked with tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "codec/bac_codec.h"
#include "services/reinit.h"
#include "controller_fixture.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

class ReinitProcess : public ControllerProcess {
protected:
    void start(bool enabled)
    {
        ControllerProcess::start(std::string(R"("extensions": {"reinitialize": )") + (enabled ? "true" : "false") +
                                     "}, ",
                                 test_program("retained_av.qil"));
    }

    BacReply reinit(BACNET_REINITIALIZED_STATE state, const char* password)
    {
        std::uint8_t b[64];
        BACNET_CHARACTER_STRING pw{};
        (void)characterstring_init_ansi(&pw, password);   // test text fits
        const int n = reinit_encode_apdu(b, 0, state, &pw);
        return client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(b + 4, b + n));
    }


};

TEST_F(ReinitProcess, WarmAndColdStartsBringProgramAndObjectsBackWithRetainedValues)
{
    start(true);
    std::uint8_t real[8];
    const int n = encode_application_real(real, 42.5f);
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, BacBytes(real, real + n), 8).kind,
              BacReply::SimpleAck);
    ASSERT_TRUE(becomes(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, "42.5"));

    const BacReply refused = reinit(BACNET_REINIT_WARMSTART, "sbagliata");
    EXPECT_EQ(bacnet_reply_text(refused), "error security password-failure");

    struct Round {
        BACNET_REINITIALIZED_STATE state;
        const char* message;
        bool dcc_disabled;
    } rounds[] = {
        {BACNET_REINIT_WARMSTART, "Riavvio a caldo richiesto via BACnet", false},
        {BACNET_REINIT_COLDSTART, "Riavvio a freddo richiesto via BACnet", true},
    };
    std::size_t starts = 1;
    for (const Round& r : rounds) {
        if (r.dcc_disabled) {
            ASSERT_EQ(client_.device_communication_control(COMMUNICATION_DISABLE, 0, "quendral").kind,
                      BacReply::SimpleAck);
            EXPECT_EQ(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE).kind, BacReply::None);
        }
        EXPECT_EQ(reinit(r.state, "quendral").kind, BacReply::SimpleAck) << r.message;
        ++starts;
        ASSERT_TRUE(proc_.wait_for_output(r.message, 10s)) << proc_.output();
        ASSERT_TRUE(proc_.wait_for_output(kBacnetStarted, 20s, starts)) << proc_.output();
        // The same process ran the program again: the object is back with its value.
        EXPECT_TRUE(becomes(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, "42.5")) << r.message;
        EXPECT_EQ(read_text(OBJECT_ANALOG_VALUE, 1, PROP_OBJECT_NAME), "\"Valore ritenuto\"");
    }

    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    const auto report = klx::test::wireshark_check_bip(client_.received());
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("reinitializeDevice"), std::string::npos) << report.decode;
}

TEST_F(ReinitProcess, SwitchedOffItIsRejectedAsBefore)
{
    start(false);
    const BacReply r = reinit(BACNET_REINIT_WARMSTART, "quendral");
    EXPECT_EQ(r.kind, BacReply::Reject);
    EXPECT_EQ(r.reason, REJECT_REASON_UNRECOGNIZED_SERVICE);
}

}  // namespace
