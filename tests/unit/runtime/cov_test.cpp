// Change-of-value subscriptions: the subscribe services, the table and the
// notifications they produce, over the application layer's real queues.
#include "services_fixture.h"

#include <algorithm>
#include <array>

#include "services/cov_service.h"
#include "objects/cov.h"
#include "support/fake_clock.h"

namespace services_test {
namespace {

// Analog values 1..3 with status flags and a COV increment; the Device does not report.
bool av_fault = false;
// cov_read returns this value as the analog values' COV increment; SetUp resets it to 0 for each
// test.
float av_increment = 0.0f;

// For analog values, cov_read answers status flags (only the fault bit can be set, taken from
// av_fault) and the COV increment. Every other read goes to test_read.
int cov_read(BACNET_READ_PROPERTY_DATA* rp)
{
    if (rp->object_type == OBJECT_ANALOG_VALUE) {
        if (rp->object_property == PROP_STATUS_FLAGS) {
            BACNET_BIT_STRING flags{};
            bitstring_init(&flags);
            for (std::uint8_t b = 0; b < 4; ++b)
                bitstring_set_bit(&flags, b, b == STATUS_FLAG_FAULT && av_fault);
            return encode_application_bitstring(rp->application_data, &flags);
        }
        if (rp->object_property == PROP_COV_INCREMENT)
            return encode_application_real(rp->application_data, av_increment);
    }
    return test_read(rp);
}

// The service layer sees only Device and Analog Value objects. The row with MAX_BACNET_OBJECT_TYPE
// and all null handlers ends the table.
object_functions cov_table[] = {
    {OBJECT_DEVICE, nullptr, nullptr, nullptr, device_valid, device_name, cov_read, test_write, test_lists,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_VALUE, nullptr, nullptr, nullptr, av_valid, av_name, cov_read, test_write, test_lists, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {MAX_BACNET_OBJECT_TYPE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

class Cov : public Services {
protected:
    // The COV option is switched on before register_handlers runs; the Services test below shows
    // both subscribe services rejected while it is off. COV_Init empties the subscription table.
    void SetUp() override
    {
        Services::SetUp();
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.cov = true; });
        register_handlers();
        Object_Table_Set(cov_table);
        av_fault = false;
        av_increment = 0.0f;
        COV_Init();
    }
    void TearDown() override
    {
        // The table is emptied again before the option is switched off, so no subscription carries
        // over into the next test.
        COV_Init();
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.cov = false; });
        Services::TearDown();
    }

    // Builds a subscription to one analog value instance. The default lifetime of 0 is reported as
    // indefinite, and process 1 is used unless a test needs distinct subscribers.
    static BACNET_COV_SUBSCRIBE_DATA request(std::uint32_t instance, bool confirmed_notifications,
                                             std::uint32_t lifetime = 0, std::uint32_t process = 1)
    {
        BACNET_COV_SUBSCRIBE_DATA d{};
        d.subscriberProcessIdentifier = process;
        d.monitoredObjectIdentifier = {OBJECT_ANALOG_VALUE, instance};
        d.issueConfirmedNotifications = confirmed_notifications;
        d.lifetime = lifetime;
        d.arrayIndex = BACNET_ARRAY_ALL;
        return d;
    }
    // Sends the request from src and returns the reply.
    static Bytes subscribe(const BACNET_COV_SUBSCRIBE_DATA& d, BACNET_ADDRESS src = requester())
    {
        // Each request is encoded with invoke ID 7 into a 64-byte buffer, which is enough for
        // every request built here.
        std::uint8_t apdu[64];
        const int n = cov_subscribe_encode_apdu(apdu, 7, &d);
        receive(Bytes(apdu, apdu + n), src);
        return reply();
    }
    static Bytes ack(const BACNET_COV_SUBSCRIBE_DATA& d)
    {
        // The expected reply is a simple ack for SubscribeCOVProperty when a property is named,
        // and for SubscribeCOV otherwise.
        return simple_ack(d.has_property ? SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY : SERVICE_CONFIRMED_SUBSCRIBE_COV);
    }
    // Notifications sent by one pass of the task.
    static std::vector<Sent> pass()
    {
        COV_Task();
        return sent();
    }
    // The notification content of an APDU (unconfirmed or confirmed).
    static BACNET_COV_DATA content(const Bytes& apdu)
    {
        BACNET_COV_DATA d{};
        // A confirmed request (high nibble 0) has a 4-byte header: type, segmentation/size, invoke
        // ID and service. An unconfirmed request has only type and service, so its service data
        // starts at byte 2.
        const std::size_t off = (apdu.at(0) & 0xF0) == 0 ? 4 : 2;
        EXPECT_GT(cov_notify_decode_service_request(apdu.data() + off, static_cast<unsigned>(apdu.size() - off), &d),
                  0);
        return d;
    }
    static float present_value(const BACNET_COV_DATA& d)
    {
        // -1 stays in place if the first value is not a decodable real, so the caller's comparison
        // fails.
        float v = -1.0f;
        EXPECT_EQ(d.values[0].propertyIdentifier, PROP_PRESENT_VALUE);
        (void)decode_application_real(d.values[0].value, d.values[0].value_len, &v);   // the caller compares the value
        return v;
    }

    FakeClock clock_;
};

TEST_F(Services, CovServicesStayUnrecognizedAndUnlistedWhileTheOptionIsOff)
{
    // Uses the base Services fixture, where the COV option is off. Both subscribe services are
    // rejected as unrecognized, and their services-supported bits stay clear.
    for (std::uint8_t service : {SERVICE_CONFIRMED_SUBSCRIBE_COV, SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY}) {
        receive(confirmed(service, {0x09, 0x01, 0x1C, 0x00, 0x80, 0x00, 0x01}));
        EXPECT_EQ(reply(), reject(REJECT_REASON_UNRECOGNIZED_SERVICE)) << int(service);
    }
    for (int bit : {1, 5, 28, 38})
        EXPECT_FALSE(apdu_service_supported(bit)) << bit;
}

TEST_F(Cov, ServicesSupportedListTheFourCovServices)
{
    for (int bit : {1, 5, 28, 38})
        EXPECT_TRUE(apdu_service_supported(bit)) << bit;
}

TEST_F(Cov, InitialNotificationThenOnePerChangeAndNoneBelowTheIncrement)
{
    // With an increment of 1.0, the first pass after subscribing sends the current value 20.0 with
    // status flags. 20.5 differs from the last notified value by 0.5 and sends nothing. 21.0
    // differs by 1.0 and is sent.
    av_value[1] = 20.0f;
    av_increment = 1.0f;
    const auto req = request(1, false);
    EXPECT_EQ(subscribe(req), ack(req));

    auto out = pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].apdu.at(0), PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST);
    EXPECT_EQ(out[0].apdu.at(1), SERVICE_UNCONFIRMED_COV_NOTIFICATION);
    BACNET_COV_DATA d = content(out[0].apdu);
    EXPECT_EQ(d.initiatingDeviceInstance, kDevice);
    EXPECT_EQ(d.timeRemaining, 0u);   // indefinite
    ASSERT_EQ(d.value_count, 2);
    EXPECT_EQ(present_value(d), 20.0f);
    EXPECT_EQ(d.values[1].propertyIdentifier, PROP_STATUS_FLAGS);

    EXPECT_TRUE(pass().empty());
    av_value[1] = 20.5f;   // below the increment
    EXPECT_TRUE(pass().empty());
    av_value[1] = 21.0f;   // the increment counts from the last value notified
    out = pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(present_value(content(out[0].apdu)), 21.0f);
    // Only the fault flag changes, yet one notification goes out; the next pass is quiet because
    // nothing changed since then.
    av_fault = true;       // a status flag reports whatever the value does
    EXPECT_EQ(pass().size(), 1u);
    EXPECT_TRUE(pass().empty());
}

TEST_F(Cov, SubscribeCovPropertyUsesTheRequestIncrement)
{
    // The increment of 5.0 from the request replaces the object's own increment of 0 for this
    // subscription. 4.0 stays within it, while 5.0 reaches it.
    auto req = request(2, false);
    req.has_property = true;
    req.monitoredProperty = PROP_PRESENT_VALUE;
    req.has_covIncrement = true;
    req.covIncrement = 5.0f;
    EXPECT_EQ(subscribe(req), ack(req));
    EXPECT_EQ(pass().size(), 1u);
    av_value[2] = 4.0f;
    EXPECT_TRUE(pass().empty());
    av_value[2] = 5.0f;
    EXPECT_EQ(pass().size(), 1u);
}

TEST_F(Cov, RefusalsAnswerTheStandardErrors)
{
    // Each refused request (an unknown instance, the Device that does not report, and a property
    // the object lacks) returns its standard error, and no subscription is added.
    struct Case {
        BACNET_OBJECT_ID object;
        std::uint32_t property;   // 0: SubscribeCOV
        std::uint8_t error_class, error_code;
    } cases[] = {
        {{OBJECT_ANALOG_VALUE, 9}, 0, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT},
        {{OBJECT_DEVICE, kDevice}, 0, ERROR_CLASS_OBJECT, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED},
        {{OBJECT_ANALOG_VALUE, 1}, PROP_UNITS, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY},
    };
    for (const Case& c : cases) {
        auto req = request(1, false);
        req.monitoredObjectIdentifier = c.object;
        req.has_property = c.property != 0;
        req.monitoredProperty = c.property;
        const auto service = req.has_property ? SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY : SERVICE_CONFIRMED_SUBSCRIBE_COV;
        EXPECT_EQ(subscribe(req), error(service, c.error_class, c.error_code)) << c.object.type;
    }
    EXPECT_EQ(COV_Count(), 0);
}

TEST_F(Cov, FullTableRefusesWithNoSpaceWhileResubscriptionReplaces)
{
    // The table is filled with distinct process IDs 1 to MAX_COV_SUBSCRIPTIONS.
    for (std::uint32_t p = 1; p <= MAX_COV_SUBSCRIPTIONS; ++p) {
        const auto req = request(1, false, 0, p);
        ASSERT_EQ(subscribe(req), ack(req)) << p;
    }
    const auto extra = request(1, false, 0, MAX_COV_SUBSCRIPTIONS + 1);
    EXPECT_EQ(subscribe(extra),
              error(SERVICE_CONFIRMED_SUBSCRIBE_COV, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT));
    // The same subscriber, process and object replaces its entry even when full.
    const auto again = request(1, true, 60, 5);
    EXPECT_EQ(subscribe(again), ack(again));
    EXPECT_EQ(COV_Count(), MAX_COV_SUBSCRIPTIONS);
    auto cancel = request(1, false, 0, 5);
    cancel.cancellationRequest = true;
    EXPECT_EQ(subscribe(cancel), ack(cancel));
    EXPECT_EQ(COV_Count(), MAX_COV_SUBSCRIPTIONS - 1);
    // Cancelling what is not there is no error.
    EXPECT_EQ(subscribe(cancel), ack(cancel));
}

TEST_F(Cov, ChangesBeyondAFullTransmitQueueGoOutOnTheNextPass)
{
    // Three values, each subscribed by many processes: more notifications than the queue holds.
    const int subscriptions = BACNET_QUEUE_SLOTS + 20;
    for (int p = 0; p < subscriptions; ++p) {
        const auto req = request(1 + p % 3, false, 0, static_cast<std::uint32_t>(p));
        ASSERT_EQ(subscribe(req), ack(req));
    }
    const auto first = pass();
    EXPECT_EQ(first.size(), static_cast<std::size_t>(BACNET_QUEUE_SLOTS - 1));
    EXPECT_EQ(first.size() + pass().size(), static_cast<std::size_t>(subscriptions));
    EXPECT_TRUE(pass().empty());
}

TEST_F(Cov, FullQueueDoesNotStarveTheSubscriptionsAfterItWhenValuesChangeEveryPass)
{
    const int subscriptions = BACNET_QUEUE_SLOTS + 20;
    for (int p = 0; p < subscriptions; ++p) {
        const auto req = request(1 + p % 3, false, 0, static_cast<std::uint32_t>(p));
        ASSERT_EQ(subscribe(req), ack(req));
    }
    // Drains the initial notification of every subscription, so only changes count below.
    while (!pass().empty()) {
    }
    // Every value changes before every pass; each pass takes what the queue holds.
    const auto saved = std::to_array(av_value);
    std::vector<std::uint32_t> order;
    for (int round = 0; round < 2; ++round) {
        for (float& v : av_value)
            v += 1.0f;
        EXPECT_TRUE(COV_Task());
        for (const Sent& s : sent())
            order.push_back(content(s.apdu).subscriberProcessIdentifier);
    }
    // Each pass goes on from the first one held back, round the table in order.
    ASSERT_EQ(order.size(), 2u * (BACNET_QUEUE_SLOTS - 1));
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_EQ(order[i], (order[i - 1] + 1) % subscriptions) << i;
    std::vector<std::uint32_t> seen(order.begin(), order.end());
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(subscriptions));
    EXPECT_GT(COV_Deferred(), 0u);
    std::copy(saved.begin(), saved.end(), std::begin(av_value));
    // The total sent is one initial notification per subscription plus every notification gathered
    // in the two rounds.
    EXPECT_EQ(COV_Sent(), static_cast<std::uint64_t>(subscriptions) + order.size());
}

TEST_F(Cov, LifetimeCountsDownAndExpiresWithoutNotification)
{
    // With a 60-second lifetime, the first notification reports 60 remaining and after 30 s
    // reports 30. Once the full lifetime has passed, the subscription is removed on the next pass
    // without notifying the change.
    const auto req = request(1, false, 60);
    EXPECT_EQ(subscribe(req), ack(req));
    auto out = pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(content(out[0].apdu).timeRemaining, 60u);
    clock_.advance_ms(30'000);
    av_value[1] = 3.0f;
    out = pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(content(out[0].apdu).timeRemaining, 30u);
    clock_.advance_ms(30'000);
    av_value[1] = 4.0f;
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(COV_Count(), 0);
}

TEST_F(Cov, SilentConfirmedSubscriberHoldsOneTransactionAndBlocksNoOne)
{
    // The confirmed subscriber never acknowledges. The second subscriber differs only in mac[3],
    // so the two are separate entries.
    const auto silent = request(1, true, 0, 1);
    EXPECT_EQ(subscribe(silent), ack(silent));
    BACNET_ADDRESS other = requester();
    other.mac[3] = 10;
    const auto quick = request(1, false, 0, 2);
    EXPECT_EQ(subscribe(quick, other), ack(quick));

    auto out = pass();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].apdu.at(0), PDU_TYPE_CONFIRMED_SERVICE_REQUEST);
    EXPECT_EQ(out[0].apdu.at(3), SERVICE_CONFIRMED_COV_NOTIFICATION);
    // Byte 2 of a confirmed request is its invoke ID, which is needed later to acknowledge it.
    const std::uint8_t invoke_id = out[0].apdu.at(2);
    // While the confirmed notification is unacknowledged, its subscriber gets nothing new and its
    // transaction count stays at one. The unconfirmed subscriber still gets every change.
    for (int change = 1; change <= 5; ++change) {
        av_value[1] = static_cast<float>(change);
        out = pass();
        ASSERT_EQ(out.size(), 1u);   // only the unconfirmed subscriber
        EXPECT_EQ(out[0].apdu.at(0), PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST);
    }
    EXPECT_EQ(tsm_transaction_count(), 1);
    // Its acknowledgement frees the transaction: the newest value follows at once.
    receive({PDU_TYPE_SIMPLE_ACK, invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION});
    // After the ack, one confirmed notification carries only the newest value, 5.0; the values in
    // between are not sent. Acking that one leaves no open transaction.
    out = pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].apdu.at(0), PDU_TYPE_CONFIRMED_SERVICE_REQUEST);
    EXPECT_EQ(present_value(content(out[0].apdu)), 5.0f);
    receive({PDU_TYPE_SIMPLE_ACK, out[0].apdu.at(2), SERVICE_CONFIRMED_COV_NOTIFICATION});
    EXPECT_EQ(tsm_transaction_count(), 0);
}

TEST_F(Cov, DisabledInitiationHoldsNotificationsUntilEnabled)
{
    const auto req = request(1, false);
    EXPECT_EQ(subscribe(req), ack(req));
    (void)dcc_set_status_duration(COMMUNICATION_DISABLE_INITIATION, 0);   // set-up; enable/disable always succeeds
    EXPECT_TRUE(pass().empty());
    (void)dcc_set_status_duration(COMMUNICATION_ENABLE, 0);   // set-up; enable/disable always succeeds
    EXPECT_EQ(pass().size(), 1u);
}

TEST_F(Cov, RoutedSubscriberGetsRoutedNotifications)
{
    // A subscriber on remote network 2000 with the one-byte address 0x21 gets its notification
    // addressed to that network and address.
    BACNET_ADDRESS routed = requester();
    routed.net = 2000;
    routed.len = 1;
    routed.adr[0] = 0x21;
    const auto req = request(3, false);
    EXPECT_EQ(subscribe(req, routed), ack(req));
    auto out = pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dnet.net, 2000);
    ASSERT_EQ(out[0].dnet.len, 1);
    EXPECT_EQ(out[0].dnet.adr[0], 0x21);
}

TEST_F(Cov, UndecodableRequestsAreRejectedWithTheirReason)
{
    // Empty and truncated bodies lack a required parameter, content that runs past the end is an
    // invalid tag, and a trailing extra parameter counts as too many arguments.
    struct Case {
        Bytes body;
        std::uint8_t reason;
    } cases[] = {
        {{}, REJECT_REASON_MISSING_REQUIRED_PARAMETER},
        {{0x09, 0x01}, REJECT_REASON_MISSING_REQUIRED_PARAMETER},
        {{0x0A, 0x01}, REJECT_REASON_INVALID_TAG},                                    // content runs past the end
        {{0x09, 0x01, 0x1C, 0x00, 0x80, 0x00, 0x01, 0x39, 0x0A}, REJECT_REASON_MISSING_REQUIRED_PARAMETER},
        {{0x09, 0x01, 0x1C, 0x00, 0x80, 0x00, 0x01, 0x29, 0x01, 0x39, 0x0A, 0x49, 0x00},
         REJECT_REASON_TOO_MANY_ARGUMENTS},
    };
    for (const Case& c : cases) {
        receive(confirmed(SERVICE_CONFIRMED_SUBSCRIBE_COV, c.body));
        EXPECT_EQ(reply(), reject(c.reason)) << c.body.size();
    }
    // SubscribeCOVProperty without its property reference, and with a negative increment.
    receive(confirmed(SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY, {0x09, 0x01, 0x1C, 0x00, 0x80, 0x00, 0x01}));
    EXPECT_EQ(reply(), reject(REJECT_REASON_MISSING_REQUIRED_PARAMETER));
    receive(confirmed(SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY,
                      {0x09, 0x01, 0x1C, 0x00, 0x80, 0x00, 0x01, 0x29, 0x00, 0x4E, 0x09, 0x55, 0x4F, 0x5C, 0xBF,
                       0x80, 0x00, 0x00}));
    EXPECT_EQ(reply(), reject(REJECT_REASON_PARAMETER_OUT_OF_RANGE));
    // No refused request, whether by reject or by error, leaves a subscription in the table.
    EXPECT_EQ(COV_Count(), 0);
}

TEST_F(Cov, ActiveSubscriptionsListEachSubscription)
{
    // A confirmed subscription with lifetime 120 and process 77, so both appear in the encoded
    // entry.
    const auto req = request(1, true, 120, 77);
    EXPECT_EQ(subscribe(req), ack(req));
    std::uint8_t buf[MAX_APDU];
    const int len = COV_Active_Subscriptions_Encode(buf, sizeof buf);
    ASSERT_GT(len, 0);
    // recipient [0] { recipient [0] { address [1] { net 0, mac } } process [1] 77 }
    const Bytes expected_head = {0x0E, 0x0E, 0x1E, 0x21, 0x00, 0x65, 0x06, 10, 0, 0, 9, 0xBA, 0xC1, 0x1F, 0x0F,
                                 0x19, 77,   0x0F};
    EXPECT_EQ(Bytes(buf, buf + expected_head.size()), expected_head);
    // A 10-byte buffer cannot hold the entry, so the call returns a negative value instead of a
    // partial list.
    EXPECT_LT(COV_Active_Subscriptions_Encode(buf, 10), 0);
}

}  // namespace
}  // namespace services_test
