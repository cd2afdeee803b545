// ReinitializeDevice: password and state checks with their replies, the
// restart asked for only after the acknowledgement, DCC disable not in the
// way, and today's Reject when switched off.
#include "services/reinit.h"

#include "services_fixture.h"

namespace services_test {
namespace {

// Counts the calls to the restart hook; SetUp zeroes it after installing the hook, so each test
// starts from 0.
int restarts = 0;
// Argument of the most recent restart: false for warm start (state 1), true for cold start (state
// 0), as the second test shows.
bool last_cold = false;
// Installed as the restart function; checking here that exactly one PDU is already queued proves
// the restart is asked for only once the acknowledgement has been sent.
void record_restart(bool cold)
{
    ++restarts;
    last_cold = cold;
    // The acknowledgement is already queued when the restart is asked for.
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_BIP_TX), 1);
}

// Encodes a whole ReinitializeDevice request with invoke ID 7 and returns only the service body,
// so confirmed() can put its own header in front; a null password is sent as an empty string.
Bytes reinit_body(int state, const char* password)
{
    std::uint8_t b[64];
    BACNET_CHARACTER_STRING pw{};
    (void)characterstring_init_ansi(&pw, password ? password : "");   // test text fits
    const int n = reinit_encode_apdu(b, 7, static_cast<BACNET_REINITIALIZED_STATE>(state), &pw);
    // Skips the four header octets (PDU type, max APDU, invoke ID, service choice) that
    // confirmed() builds again.
    return Bytes(b + 4, b + n);
}

class Reinitialize : public Services {
protected:
    void SetUp() override
    {
        Services::SetUp();
        // The extension is switched on before register_handlers(), since the handler set is chosen
        // at registration; the last test has to register again after switching it off.
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.reinitialize = true; });
        register_handlers();
        reinit_set_restart_function(record_restart);
        restarts = 0;
    }
    void TearDown() override
    {
        // Unhooks record_restart so that restarts in later tests do not touch this file's
        // counters.
        reinit_set_restart_function(nullptr);
        Services::TearDown();
    }
    static constexpr auto kService = SERVICE_CONFIRMED_REINITIALIZE_DEVICE;
};

TEST_F(Reinitialize, RefusalsAnswerTheStandardReplyAndRestartNothing)
{
    struct Case {
        const char* what;
        Bytes body;
        Bytes reply;
    } cases[] = {
        {"wrong password", reinit_body(1, "quendrale"), error(kService, ERROR_CLASS_SECURITY, ERROR_CODE_PASSWORD_FAILURE)},
        {"no password", reinit_body(0, nullptr), error(kService, ERROR_CLASS_SECURITY, ERROR_CODE_PASSWORD_FAILURE)},
        {"start backup", reinit_body(2, "quendral"),
         error(kService, ERROR_CLASS_SERVICES, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
        {"activate changes", reinit_body(7, "quendral"),
         error(kService, ERROR_CLASS_SERVICES, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
        {"state 8", reinit_body(8, "quendral"), reject(REJECT_REASON_UNDEFINED_ENUMERATION)},
        {"empty", {}, abort_reply(ABORT_REASON_OTHER)},
        {"password with the wrong tag", {0x09, 0x01, 0x2D, 0x02, 0x00, 'x'}, abort_reply(ABORT_REASON_OTHER)},
        {"trailing byte", [] { Bytes b = reinit_body(1, "quendral"); b.push_back(0); return b; }(),
         abort_reply(ABORT_REASON_OTHER)},
    };
    // Cases run one after another on the same fixture; each must produce exactly one reply, and
    // the restart count stays 0 across all of them.
    for (const Case& c : cases) {
        receive(confirmed(kService, c.body));
        EXPECT_EQ(reply(), c.reply) << c.what;
    }
    EXPECT_EQ(restarts, 0);
}

TEST_F(Reinitialize, WarmAndColdStartAreAcknowledgedThenRestartEvenWhileDisabled)
{
    receive(confirmed(kService, reinit_body(1, "quendral")));
    EXPECT_EQ(reply(), simple_ack(kService));
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(last_cold);

    // Communication is disabled before the second request, yet the cold start is still
    // acknowledged and carried out.
    ASSERT_TRUE(dcc_set_status_duration(COMMUNICATION_DISABLE, 0));
    receive(confirmed(kService, reinit_body(0, "quendral")));
    EXPECT_EQ(reply(), simple_ack(kService));
    EXPECT_EQ(restarts, 2);
    EXPECT_TRUE(last_cold);
}

TEST_F(Reinitialize, ConfiguredPasswordIsTheOneOfDeviceCommunicationControl)
{
    // Once this password is configured, the password accepted in the other tests is refused.
    conf_change([](BOARD_CONFIGURATION& c) { std::strcpy(c.bacnet_conf.dcc_password, "segreto"); });
    receive(confirmed(kService, reinit_body(1, "quendral")));
    EXPECT_EQ(reply(), error(kService, ERROR_CLASS_SECURITY, ERROR_CODE_PASSWORD_FAILURE));
    receive(confirmed(kService, reinit_body(1, "segreto")));
    EXPECT_EQ(reply(), simple_ack(kService));
    EXPECT_EQ(restarts, 1);
}

TEST_F(Reinitialize, SwitchedOffItIsRejectedAsBefore)
{
    // Switching off alone is not enough; the handlers are registered again so the service is no
    // longer known.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.reinitialize = false; });
    register_handlers();
    receive(confirmed(kService, reinit_body(1, "quendral")));
    EXPECT_EQ(reply(), reject(REJECT_REASON_UNRECOGNIZED_SERVICE));
    EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace services_test
