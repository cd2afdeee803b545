// Application layer: dispatch, the served services and every failure reply.
#include "services_fixture.h"
#include "unit/net/drop_counts.h"

#include <random>

#include "support/fake_clock.h"

namespace services_test {
namespace {

TEST_F(Services, ConfirmedServicesWithoutHandlerAreRejectedAsUnrecognized)
{
    const std::uint8_t services[] = {SERVICE_CONFIRMED_REINITIALIZE_DEVICE, SERVICE_CONFIRMED_SUBSCRIBE_COV,
                                     SERVICE_CONFIRMED_READ_RANGE, 29, 45};
    for (std::uint8_t service : services) {
        receive(confirmed(service, {0x09, 0x00}));
        EXPECT_EQ(reply(), reject(REJECT_REASON_UNRECOGNIZED_SERVICE)) << int(service);
    }
}

// The header bytes are written out by hand ahead of a well-formed read-property body, so the abort
// can come only from the header and not from the body.
TEST_F(Services, SegmentedRequestIsAbortedBySegmentationNotSupported)
{
    Bytes apdu = {0x08, 0x05, 7, 0, 1, SERVICE_CONFIRMED_READ_PROPERTY};
    const Bytes body = rp_body(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE);
    apdu.insert(apdu.end(), body.begin(), body.end());
    receive(apdu);
    EXPECT_EQ(reply(), abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED));
}

// The requester here sits behind a router, so the reply must carry the remote network and station
// in its NPDU and still leave through the requester's own MAC.
TEST_F(Services, ReplyGoesBackToTheRequesterWithoutExpectingAReply)
{
    BACNET_ADDRESS remote = requester();
    remote.net = 7;   // behind a router: the reply carries DNET 7 / DADR
    remote.len = 1;
    remote.adr[0] = 42;
    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE)), remote);
    // Static storage keeps the queue message out of the test's stack frame; it is overwritten by
    // each GetFromQueue call.
    static _bcnet_queue_msg msg;
    // A count above zero means a transmit message was waiting; ASSERT stops the test here, so the
    // decode below never reads an empty message.
    ASSERT_GT(bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg), 0);
    BACNET_ADDRESS dest{};
    BACNET_NPDU_DATA npdu{};
    // Only the destination and the NPDU control data are needed, so the source address is passed
    // as nullptr.
    ASSERT_GT(npdu_decode(msg.data, msg.len, &dest, nullptr, &npdu), 0);
    // The six MAC bytes compared are the next hop the reply goes to; they must equal the
    // requester's own MAC, not anything derived from DNET 7.
    EXPECT_EQ(0, std::memcmp(msg.src.mac, remote.mac, 6));
    EXPECT_EQ(dest.net, 7);
    EXPECT_EQ(dest.adr[0], 42);
    // A reply to a confirmed request must not itself ask for a reply; otherwise the requester
    // would be expected to answer an answer.
    EXPECT_FALSE(npdu.data_expecting_reply);
}

// BACNET_MAX_INSTANCE as a device instance is the wildcard for "this device"; the answer must name
// the real instance kDevice, both in the ACK header and in the value read.
TEST_F(Services, ReadPropertyOfDeviceWildcardAnswersWithOwnInstance)
{
    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_OBJECT_IDENTIFIER)));
    Bytes ack = reply();
    ASSERT_GT(ack.size(), 3u);
    // The first three bytes form the ACK header; the service data that follows is decoded
    // separately, starting at offset 3.
    EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 3), (Bytes{0x30, 7, SERVICE_CONFIRMED_READ_PROPERTY}));
    BACNET_READ_PROPERTY_DATA rp{};
    ASSERT_GT(rp_ack_decode_service_request(ack.data() + 3, static_cast<unsigned>(ack.size() - 3), &rp), 0);
    EXPECT_EQ(rp.object_instance, kDevice);
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    // The property value is itself an application-tagged object identifier, so it is decoded a
    // second time to check that the wildcard was not echoed back.
    ASSERT_GT(decode_application_object_id(rp.application_data, rp.application_data_len, &type, &instance), 0);
    EXPECT_EQ(type, OBJECT_DEVICE);
    EXPECT_EQ(instance, kDevice);
}

TEST_F(Services, ReadPropertyFailureReplies)
{
    struct Case {
        const char* what;
        Bytes body;
        // The code the requester announces for the largest APDU it accepts; by the BACnet table, 5
        // means 1476 bytes and 0 means only 50, so the same long answer can fail at 0 and pass at
        // the default.
        std::uint8_t max_apdu_code;
        Bytes expected;
    };
    // Every malformed body is derived from one valid request, so each case differs from a success
    // in only the single point it names.
    const Bytes good = rp_body(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE);
    Bytes trailing = good;
    // One stray byte after a complete request must be refused as too many arguments rather than
    // ignored.
    trailing.push_back(0x00);
    Bytes wrong_tag = good;
    wrong_tag[0] = 0x1C;   // object identifier under context tag 1
    const Case cases[] = {
        {"unknown object", rp_body(OBJECT_ANALOG_VALUE, 9, PROP_PRESENT_VALUE), 5,
         error(SERVICE_CONFIRMED_READ_PROPERTY, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT)},
        {"unknown property", rp_body(OBJECT_ANALOG_VALUE, 1, PROP_UNITS), 5,
         error(SERVICE_CONFIRMED_READ_PROPERTY, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY)},
        {"object aborts", rp_body(OBJECT_ANALOG_VALUE, 1, kAbortProperty), 5,
         abort_reply(ABORT_REASON_BUFFER_OVERFLOW)},
        {"object rejects", rp_body(OBJECT_ANALOG_VALUE, 1, kRejectProperty), 5,
         reject(REJECT_REASON_PARAMETER_OUT_OF_RANGE)},
        {"answer longer than the requester takes", rp_body(OBJECT_ANALOG_VALUE, 1, kDescription), 0,
         abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"value longer than the transmit buffer", rp_body(OBJECT_ANALOG_VALUE, 1, kOverlongProperty), 5,
         abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"shorter than 7 bytes", Bytes(good.begin(), good.begin() + 6), 5,
         reject(REJECT_REASON_MISSING_REQUIRED_PARAMETER)},
        {"wrong tag", wrong_tag, 5, reject(REJECT_REASON_INVALID_TAG)},
        {"trailing data", trailing, 5, reject(REJECT_REASON_TOO_MANY_ARGUMENTS)},
    };
    // Every case goes through the same fixture in turn; the streamed c.what names the failing row.
    for (const Case& c : cases) {
        receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, c.body, c.max_apdu_code));
        EXPECT_EQ(reply(), c.expected) << c.what;
    }
    // The same long answer passes once the requester takes 1476 bytes.
    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_ANALOG_VALUE, 1, kDescription)));
    // A leading 0x30 is the same ACK header byte checked above, so the long description now comes
    // back as data instead of an abort.
    EXPECT_EQ(reply().at(0), 0x30);
}

// Collects the results of an RPM ACK.
struct RpmResult {
    std::uint32_t property;
    bool is_error;
    // Narrowed to one byte by the cast in rpm_results, so the comparisons below use the byte
    // value.
    std::uint8_t error_code;
};
// Checks the ACK header, then hands the service data after its three header bytes to the RPM
// decoder. The decoder calls the lambda once per element, with &out passed back as the context
// pointer. gtest's ASSERT macros need a void function, so these checks only record a failure and
// decoding still goes on.
std::vector<RpmResult> rpm_results(const Bytes& ack)
{
    std::vector<RpmResult> out;
    EXPECT_GE(ack.size(), 3u);
    EXPECT_EQ(ack.at(0), 0x30);
    const int n = rpm_ack_decode_service_request(
        ack.data() + 3, static_cast<unsigned>(ack.size() - 3),
        [](const BACNET_RPM_ACK_ELEMENT* el, void* ctx) {
            static_cast<std::vector<RpmResult>*>(ctx)->push_back(
                {el->property, el->is_error, static_cast<std::uint8_t>(el->error_code)});
        },
        &out);
    // The decoder's own count must match what the callback collected, so an element that was
    // decoded but never reported shows up as a failure.
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

// Encodes a complete one-object RPM request into a 256-byte scratch buffer, then drops its
// four-byte confirmed-request header. Only the service data is returned, so that confirmed() can
// add its own header, as it does for every other body.
Bytes rpm_body(std::uint16_t type, std::uint32_t instance, std::initializer_list<BACNET_RPM_PROPERTY_REF> refs)
{
    std::vector<BACNET_RPM_PROPERTY_REF> list(refs);
    std::uint8_t b[256];
    const int n = rpm_encode_apdu_one_object(b, sizeof b, 7, static_cast<BACNET_OBJECT_TYPE>(type), instance,
                                             list.data(), static_cast<unsigned>(list.size()));
    return Bytes(b + 4, b + n);
}

// The three special property identifiers must expand into the object's own list. Vector equality
// checks order as well: ALL gives the required pair (name, present value), then the optional
// description, then 512. That is exactly REQUIRED followed by OPTIONAL plus the one extra
// property.
TEST_F(Services, ReadPropertyMultipleExpandsAllRequiredOptional)
{
    struct Case {
        BACNET_PROPERTY_ID special;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {PROP_ALL, {PROP_OBJECT_NAME, PROP_PRESENT_VALUE, PROP_DESCRIPTION, 512}},
        {PROP_REQUIRED, {PROP_OBJECT_NAME, PROP_PRESENT_VALUE}},
        {PROP_OPTIONAL, {PROP_DESCRIPTION}},
    };
    for (const Case& c : cases) {
        receive(confirmed(SERVICE_CONFIRMED_READ_PROP_MULTIPLE,
                          rpm_body(OBJECT_ANALOG_VALUE, 2, {{c.special, BACNET_ARRAY_ALL}})));
        std::vector<std::uint32_t> got;
        for (const auto& r : rpm_results(reply()))
            got.push_back(r.property);
        // Streaming the enum prints its number, which identifies which of the three expansions
        // failed.
        EXPECT_EQ(got, c.expected) << c.special;
    }
}

// A bad or unknown property does not fail the whole request. Each reference gets its own slot: ALL
// with array index 3 gives property-is-not-an-array, the present value reads normally, and Units
// gives unknown-property, all inside one ACK.
TEST_F(Services, ReadPropertyMultipleErrorsInsideTheResult)
{
    receive(confirmed(SERVICE_CONFIRMED_READ_PROP_MULTIPLE,
                      rpm_body(OBJECT_ANALOG_VALUE, 1,
                               {{PROP_ALL, 3}, {PROP_PRESENT_VALUE, BACNET_ARRAY_ALL}, {PROP_UNITS, BACNET_ARRAY_ALL}})));
    const auto results = rpm_results(reply());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].is_error);
    EXPECT_EQ(results[0].error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    EXPECT_FALSE(results[1].is_error);
    EXPECT_TRUE(results[2].is_error);
    EXPECT_EQ(results[2].error_code, ERROR_CODE_UNKNOWN_PROPERTY);

    // An unknown object answers all with unknown-object in the result.
    receive(confirmed(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, rpm_body(OBJECT_ANALOG_VALUE, 9, {{PROP_ALL, BACNET_ARRAY_ALL}})));
    const auto unknown = rpm_results(reply());
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].error_code, ERROR_CODE_UNKNOWN_OBJECT);
}

TEST_F(Services, ReadPropertyMultipleWholeServiceFailures)
{
    // The offsets patched below follow this body's layout: a five-byte object identifier (hence
    // the "shorter than 5 bytes" case), the opening tag of the list at index 5, and the first
    // property's tag at index 6.
    const Bytes good = rpm_body(OBJECT_ANALOG_VALUE, 1, {{PROP_PRESENT_VALUE, BACNET_ARRAY_ALL}});
    Bytes no_list = good;
    no_list[5] = 0x2E;   // opening tag 2 instead of 1
    Bytes bad_property_tag = good;
    bad_property_tag[6] = 0x19;   // property identifier under context tag 1
    struct Case {
        const char* what;
        Bytes body;
        std::uint8_t max_apdu_code;
        Bytes expected;
    };
    // These failures replace the whole ACK with a Reject or an Abort, unlike the per-property
    // errors above. The two size cases differ: two long properties overflow even the device's 1476
    // bytes at code 5, while a plain ALL fits that but not the 50 bytes that code 0 allows.
    const Case cases[] = {
        {"object entry shorter than 5 bytes", Bytes(good.begin(), good.begin() + 4), 5,
         reject(REJECT_REASON_MISSING_REQUIRED_PARAMETER)},
        {"list cut short", Bytes(good.begin(), good.end() - 1), 5, reject(REJECT_REASON_MISSING_REQUIRED_PARAMETER)},
        {"object identifier not tag 0", Bytes{0x1C, 0, 0x80, 0, 1, 0x1E, 0x09, 0x55, 0x1F}, 5,
         reject(REJECT_REASON_INVALID_TAG)},
        {"list not opened by tag 1", no_list, 5, reject(REJECT_REASON_INVALID_TAG)},
        {"property not tag 0", bad_property_tag, 5, reject(REJECT_REASON_INVALID_TAG)},
        {"object aborts", rpm_body(OBJECT_ANALOG_VALUE, 1, {{kAbortProperty, BACNET_ARRAY_ALL}}), 5,
         abort_reply(ABORT_REASON_BUFFER_OVERFLOW)},
        {"object rejects", rpm_body(OBJECT_ANALOG_VALUE, 1, {{kRejectProperty, BACNET_ARRAY_ALL}}), 5,
         reject(REJECT_REASON_PARAMETER_OUT_OF_RANGE)},
        {"result beyond 1476 bytes",
         rpm_body(OBJECT_ANALOG_VALUE, 1, {{kLongProperty, BACNET_ARRAY_ALL}, {kLongProperty, BACNET_ARRAY_ALL}}), 5,
         abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"result beyond the requester's size", rpm_body(OBJECT_ANALOG_VALUE, 1, {{PROP_ALL, BACNET_ARRAY_ALL}}), 0,
         abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"value longer than the work buffer", rpm_body(OBJECT_ANALOG_VALUE, 1, {{kOverlongProperty, BACNET_ARRAY_ALL}}),
         5, abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
    };
    // Same table-driven pattern as for ReadProperty; c.what labels the row that failed.
    for (const Case& c : cases) {
        receive(confirmed(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, c.body, c.max_apdu_code));
        EXPECT_EQ(reply(), c.expected) << c.what;
    }
}

// A write at priority 8 is stored and acknowledged first. Every later failing write must leave
// that stored value untouched, which the final check confirms.
TEST_F(Services, WritePropertyStoresOrAnswersTheFailure)
{
    receive(confirmed(SERVICE_CONFIRMED_WRITE_PROPERTY, wp_body(2, PROP_PRESENT_VALUE, 21.5f, 8)));
    EXPECT_EQ(reply(), simple_ack(SERVICE_CONFIRMED_WRITE_PROPERTY));
    EXPECT_FLOAT_EQ(av_value[2], 21.5f);

    struct Case {
        const char* what;
        Bytes body;
        Bytes expected;
    };
    // Dropping the last byte of this body removes the closing tag around the value, giving the
    // "value not closed" case.
    const Bytes good = wp_body(2, PROP_PRESENT_VALUE, 1.0f);
    // BACnet priorities run from 1 to 16, so 0 and 17 lie just outside the range on each side;
    // both are answered with an Abort, not an Error.
    const Case cases[] = {
        {"refused by the object", wp_body(2, PROP_OBJECT_NAME, 1.0f),
         error(SERVICE_CONFIRMED_WRITE_PROPERTY, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED)},
        {"unknown object", wp_body(9, PROP_PRESENT_VALUE, 1.0f),
         error(SERVICE_CONFIRMED_WRITE_PROPERTY, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT)},
        {"priority 0", wp_body(2, PROP_PRESENT_VALUE, 1.0f, 0), abort_reply(ABORT_REASON_OTHER)},
        {"priority 17", wp_body(2, PROP_PRESENT_VALUE, 1.0f, 17), abort_reply(ABORT_REASON_OTHER)},
        {"value not closed", Bytes(good.begin(), good.end() - 1), abort_reply(ABORT_REASON_OTHER)},
    };
    for (const Case& c : cases) {
        receive(confirmed(SERVICE_CONFIRMED_WRITE_PROPERTY, c.body));
        EXPECT_EQ(reply(), c.expected) << c.what;
    }
    // Still 21.5, so none of the refused or aborted writes reached the object.
    EXPECT_FLOAT_EQ(av_value[2], 21.5f);
}

TEST_F(Services, WritePropertyMultipleStopsAtTheFirstFailureKeepingEarlierWrites)
{
    // AV-1, AV-2 and AV-9 (unknown) in one request.
    std::uint8_t b[128];
    // Each entry is built the same way: context-0 object identifier, list opened with tag 1,
    // property, value wrapped in tag 2, list closed. The value is instance × 10, so AV-1 gets 10
    // and AV-2 gets 20.
    int n = 0;
    for (std::uint32_t instance : {1u, 2u, 9u}) {
        n += encode_context_object_id(b + n, 0, OBJECT_ANALOG_VALUE, instance);
        n += encode_opening_tag(b + n, 1);
        n += encode_context_enumerated(b + n, 0, PROP_PRESENT_VALUE);
        n += encode_opening_tag(b + n, 2);
        n += encode_application_real(b + n, static_cast<float>(instance) * 10);
        n += encode_closing_tag(b + n, 2);
        n += encode_closing_tag(b + n, 1);
    }
    receive(confirmed(SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, Bytes(b, b + n)));
    // The Error reply names the first write that failed, here AV-9's present value, so the
    // requester learns where processing stopped.
    const Bytes expected = {0x50, 7,    SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, 0x0E, 0x91, ERROR_CLASS_OBJECT, 0x91,
                            ERROR_CODE_UNKNOWN_OBJECT, 0x0F, 0x1E, 0x0C, 0x00, 0x80, 0x00, 0x09, 0x19,
                            PROP_PRESENT_VALUE, 0x1F};
    EXPECT_EQ(reply(), expected);
    // Writes before the failing entry stay applied; there is no rollback.
    EXPECT_FLOAT_EQ(av_value[1], 10.0f);
    EXPECT_FLOAT_EQ(av_value[2], 20.0f);

    // Only the two good objects: Simple-ACK. Cut short: Reject, first write done.
    const int two = n * 2 / 3;
    receive(confirmed(SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, Bytes(b, b + two)));
    EXPECT_EQ(reply(), simple_ack(SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE));
    // Clearing AV-1 first shows that the truncated request below really performs its first write
    // again.
    av_value[1] = 0;
    // Cutting three bytes lands inside AV-2's entry. AV-1's complete entry is written, then the
    // short remainder is rejected as a missing parameter.
    receive(confirmed(SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, Bytes(b, b + two - 3)));
    EXPECT_EQ(reply(), reject(REJECT_REASON_MISSING_REQUIRED_PARAMETER));
    EXPECT_FLOAT_EQ(av_value[1], 10.0f);
}

// Every failing request must leave communication enabled, whether it fails on the password, the
// state or the decoding.
TEST_F(Services, DeviceCommunicationControlPasswordAndRange)
{
    const Bytes failure =
        error(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, ERROR_CLASS_SECURITY, ERROR_CODE_PASSWORD_FAILURE);
    struct Case {
        const char* what;
        Bytes body;
        Bytes expected;
    };
    const Case cases[] = {
        {"no password", dcc_body(1, nullptr), failure},
        {"wrong password", dcc_body(1, "quendrax"), failure},
        {"password prefix", dcc_body(1, "quendra"), failure},
        {"state out of range", Bytes{0x19, 0x03, 0x2D, 0x09, 0x00, 'q', 'u', 'e', 'n', 'd', 'r', 'a', 'l'},
         reject(REJECT_REASON_UNDEFINED_ENUMERATION)},
        {"undecodable", Bytes{0x19}, abort_reply(ABORT_REASON_OTHER)},
    };
    for (const Case& c : cases) {
        receive(confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, c.body));
        EXPECT_EQ(reply(), c.expected) << c.what;
        EXPECT_TRUE(dcc_communication_enabled()) << c.what;
    }
    // The password comes from the configuration.
    conf_change([](BOARD_CONFIGURATION& c) { std::strcpy(c.bacnet_conf.dcc_password, "segreto"); });
    receive(confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, dcc_body(1, "quendral")));
    EXPECT_EQ(reply(), failure);
    receive(confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, dcc_body(1, "segreto")));
    EXPECT_EQ(reply(), simple_ack(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL));
    EXPECT_TRUE(dcc_communication_disabled());
}

TEST_F(Services, DisabledCommunicationSilencesAllButDccAndReinitialize)
{
    // Starts the drop tally from zero so the counts below cover only this test.
    link_drops_init();
    receive(confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, dcc_body(1, "quendral")));
    EXPECT_EQ(reply(), simple_ack(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL));

    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE)));
    receive(confirmed(SERVICE_CONFIRMED_WRITE_PROPERTY, wp_body(1, PROP_PRESENT_VALUE, 5.0f)));
    receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_IS, {}));
    // While disabled, a read, a write and a Who-Is all produce nothing; each is tallied once under
    // "apdu.dcc", which gives the count of 3.
    EXPECT_TRUE(sent().empty());
    // Still 0.0, so the dropped write was not applied either.
    EXPECT_FLOAT_EQ(av_value[1], 0.0f);
    EXPECT_EQ(drop_test::counted(), (drop_test::Counts{{"apdu.dcc", 3}}));
    // Initiating a request is also blocked: the send returns 0 and nothing leaves.
    EXPECT_EQ(Send_Read_Property_Request(77, OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    EXPECT_TRUE(sent().empty());

    // Reinitialize-Device is let through the DCC gate. With no handler it gets the usual
    // unrecognized-service Reject, which is not counted as a drop.
    receive(confirmed(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, {0x09, 0x00}));
    EXPECT_EQ(reply(), reject(REJECT_REASON_UNRECOGNIZED_SERVICE));
    receive(confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, dcc_body(0, "quendral")));
    EXPECT_EQ(reply(), simple_ack(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL));
    receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_IS, {}));
    // Once communication is enabled again, Who-Is is answered with the two I-Am broadcasts.
    EXPECT_EQ(sent().size(), 2u);
    // DCC and Reinitialize-Device went through: nothing more counted.
    EXPECT_EQ(drop_test::counted(), (drop_test::Counts{{"apdu.dcc", 3}}));
}

TEST_F(Services, DisableInitiationStillAnswersWhoIsButNotWhoHas)
{
    link_drops_init();
    // Disable-initiation is set directly rather than through a DCC request, so no reply needs to
    // be drained first.
    ASSERT_TRUE(dcc_set_status_duration(COMMUNICATION_DISABLE_INITIATION, 0));
    receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_IS, {}));
    // Who-Is is still answered with both I-Ams under disable-initiation.
    EXPECT_EQ(sent().size(), 2u);
    receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_HAS, {0x3D, 0x0C, 0x00, 'T', 'e', 's', 't', ' ', 'D', 'e', 'v', 'i', 'c', 'e'}));
    EXPECT_TRUE(sent().empty());
    // The Who-Has answer would be initiated traffic, so it is dropped and counted once.
    EXPECT_EQ(drop_test::counted(), (drop_test::Counts{{"apdu.dcc", 1}}));
}

TEST_F(Services, TimedDisableEndsWhenItsDurationRunsOut)
{
    FakeClock clock;
    // The third argument is a duration in minutes. Two minutes become the 120 seconds checked
    // below; at 119 s communication is still off, and exactly at 120 s it is back on.
    receive(confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, dcc_body(1, "quendral", 2)));
    EXPECT_EQ(reply(), simple_ack(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL));
    EXPECT_EQ(dcc_duration_seconds(), 120u);
    clock.advance_ms(119'000);
    EXPECT_TRUE(dcc_communication_disabled());
    clock.advance_ms(1'000);
    EXPECT_TRUE(dcc_communication_enabled());
    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE)));
    EXPECT_EQ(reply().at(0), 0x30);
}

TEST_F(Services, WhoIsInRangeIsAnsweredByTwoIAmBroadcasts)
{
    struct Case {
        const char* what;
        Bytes body;
        std::size_t answers;
    };
    // Bounds are inclusive: a range whose both limits equal the device instance is answered. A
    // body with only a low limit gets no answer at all.
    const Case cases[] = {
        {"no range", {}, 2},
        {"inside (bounds inclusive)", {0x0A, 0x04, 0xD2, 0x1A, 0x04, 0xD2}, 2},
        {"below", {0x09, 0x01, 0x1A, 0x04, 0xD1}, 0},
        {"above", {0x0A, 0x04, 0xD3, 0x1A, 0x05, 0x00}, 0},
        {"low limit only", {0x0A, 0x04, 0xD2}, 0},
    };
    for (const Case& c : cases) {
        receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_IS, c.body));
        EXPECT_EQ(sent().size(), c.answers) << c.what;
    }
    receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_IS, {}));
    const auto iams = sent();
    ASSERT_EQ(iams.size(), 2u);
    // First to the requester's UDP port, then to the configured port.
    EXPECT_EQ(Bytes(iams[0].to.mac, iams[0].to.mac + 6), (Bytes{10, 0, 0, 255, 0xBA, 0xC1}));
    EXPECT_EQ(Bytes(iams[1].to.mac, iams[1].to.mac + 6), (Bytes{10, 0, 0, 255, 0xBA, 0xC0}));
    for (const Sent& s : iams) {
        std::uint32_t device = 0;
        unsigned max_apdu = 0;
        int segmentation = 0;
        // Byte 1 is the unconfirmed service choice, so the I-Am service data is decoded from
        // offset 2.
        ASSERT_EQ(s.apdu.at(1), SERVICE_UNCONFIRMED_I_AM);
        ASSERT_GT(iam_decode_service_request(s.apdu.data() + 2, static_cast<unsigned>(s.apdu.size() - 2), &device,
                                             &max_apdu, &segmentation, nullptr),
                  0);
        EXPECT_EQ(device, kDevice);
        // The advertised 1476 bytes and no segmentation match the size limits that the abort cases
        // above enforce.
        EXPECT_EQ(max_apdu, 1476u);
        EXPECT_EQ(segmentation, SEGMENTATION_NONE);
    }
    // A requester on MS/TP has no UDP port: both go to the configured one.
    BACNET_ADDRESS mstp{};
    mstp.mac_len = 1;
    mstp.mac[0] = 5;
    mstp.source_net = BACNET_PORT_MSTP;
    receive(unconfirmed(SERVICE_UNCONFIRMED_WHO_IS, {}), mstp);
    for (const Sent& s : sent())
        EXPECT_EQ(Bytes(s.to.mac, s.to.mac + 6), (Bytes{10, 0, 0, 255, 0xBA, 0xC0}));
}

TEST_F(Services, WhoHasByNameOrIdentifierAnswersIHave)
{
    BACNET_WHO_HAS_DATA by_name{};
    // Limits of -1 leave the device range out of the request. The out_of_range copy narrows the
    // limits to 1..2, which excludes this device, so it gets no I-Have.
    by_name.low_limit = by_name.high_limit = -1;
    by_name.is_object_name = true;
    (void)characterstring_init_ansi(&by_name.object_name, "Test Device");   // test text fits
    BACNET_WHO_HAS_DATA by_id{};
    by_id.low_limit = by_id.high_limit = -1;
    by_id.object_type = OBJECT_ANALOG_VALUE;
    by_id.object_instance = 3;
    BACNET_WHO_HAS_DATA missing = by_id;
    missing.object_instance = 9;
    BACNET_WHO_HAS_DATA out_of_range = by_id;
    out_of_range.low_limit = 1;
    out_of_range.high_limit = 2;
    struct Case {
        const BACNET_WHO_HAS_DATA* request;
        std::size_t answers;
        const char* name;
    };
    // By identifier, AV-3 is answered with its object name "AV-3". The unknown AV-9 and the
    // excluded device range give no answer.
    const Case cases[] = {{&by_name, 1, "Test Device"}, {&by_id, 1, "AV-3"}, {&missing, 0, ""}, {&out_of_range, 0, ""}};
    for (const Case& c : cases) {
        std::uint8_t b[64];
        // whohas_encode_apdu builds a complete APDU, so it is received as is instead of being
        // wrapped by unconfirmed().
        const int n = whohas_encode_apdu(b, c.request);
        receive(Bytes(b, b + n));
        const auto all = sent();
        ASSERT_EQ(all.size(), c.answers) << c.name;
        if (c.answers == 0)
            continue;
        std::uint32_t device = 0;
        BACNET_OBJECT_TYPE type{};
        std::uint32_t instance = 0;
        BACNET_CHARACTER_STRING name{};
        ASSERT_GT(ihave_decode_service_request(all[0].apdu.data() + 2, static_cast<unsigned>(all[0].apdu.size() - 2),
                                               &device, &type, &instance, &name),
                  0);
        EXPECT_EQ(device, kDevice);
        // The name in the I-Have must be the object's name, whether the request asked by name or
        // by identifier.
        EXPECT_TRUE(characterstring_ansi_same(&name, c.name));
    }
}

// A global, because a plain function pointer cannot carry state; the test changes it before each
// request to choose test_ack's outcome.
int ack_result = 1;
// Always fills in the error code and returns ack_result. As the outcomes table shows, 1 leads to a
// Simple-ACK, -1 to an Error with this code, and 0 to an Abort.
int test_ack(BACNET_ALARM_ACK_DATA*, BACNET_ERROR_CODE* code)
{
    *code = ERROR_CODE_INVALID_EVENT_STATE;
    return ack_result;
}

TEST_F(Services, AcknowledgeAlarmReplies)
{
    // Builds an AcknowledgeAlarm request with context tags 0 to 5 in order, varying only the
    // acknowledged object's instance.
    auto body = [](std::uint32_t instance) {
        std::uint8_t b[64];
        BACNET_CHARACTER_STRING source{};
        (void)characterstring_init_ansi(&source, "op");   // test text fits
        int n = encode_context_unsigned(b, 0, 1);
        n += encode_context_object_id(b + n, 1, OBJECT_ANALOG_VALUE, instance);
        n += encode_context_enumerated(b + n, 2, EVENT_STATE_HIGH_LIMIT);
        n += encode_opening_tag(b + n, 3);
        n += encode_context_unsigned(b + n, 1, 5);   // sequence-number stamp
        n += encode_closing_tag(b + n, 3);
        n += encode_context_character_string(b + n, 4, &source);
        n += encode_opening_tag(b + n, 5);
        const BACNET_TIME t{12, 0, 0, 0};
        n += encode_context_time(b + n, 0, &t);
        n += encode_closing_tag(b + n, 5);
        return Bytes(b, b + n);
    };
    const auto service = SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM;
    // Instance 9 does not exist; instance 1 exists but has no alarm-ack handler yet, giving
    // no-alarm-configured.
    receive(confirmed(service, body(9)));
    EXPECT_EQ(reply(), error(service, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT));
    receive(confirmed(service, body(1)));
    EXPECT_EQ(reply(), error(service, ERROR_CLASS_OBJECT, ERROR_CODE_NO_ALARM_CONFIGURED));
    // Registering test_ack for analog values routes the next acknowledgements to it.
    handler_alarm_ack_set(OBJECT_ANALOG_VALUE, test_ack);
    const std::pair<int, Bytes> outcomes[] = {
        {1, simple_ack(service)},
        {-1, error(service, ERROR_CLASS_OBJECT, ERROR_CODE_INVALID_EVENT_STATE)},
        {0, abort_reply(ABORT_REASON_OTHER)},
    };
    for (const auto& [result, expected] : outcomes) {
        ack_result = result;
        receive(confirmed(service, body(1)));
        EXPECT_EQ(reply(), expected) << result;
    }
    const Bytes cut = body(1);
    // Cutting the last two bytes breaks the closing time-stamp group; the request is aborted
    // before the handler is called.
    receive(confirmed(service, Bytes(cut.begin(), cut.end() - 2)));
    EXPECT_EQ(reply(), abort_reply(ABORT_REASON_OTHER));
}

TEST_F(Services, ServicesSupportedFollowTheRegisteredHandlers)
{
    EXPECT_TRUE(apdu_service_supported(12));    // readProperty
    EXPECT_TRUE(apdu_service_supported(34));    // who-Is
    EXPECT_TRUE(apdu_service_supported(26));    // i-Am
    EXPECT_FALSE(apdu_service_supported(20));   // reinitializeDevice
    EXPECT_FALSE(apdu_service_supported(35));   // readRange
    // Numbers 20 and 35 are served only with a Reject, as the first test shows, so they are not
    // reported as supported.
    EXPECT_FALSE(apdu_service_supported(44));
    // An acknowledgement handler only goes to a service acknowledged that way.
    apdu_set_confirmed_ack_handler(SERVICE_CONFIRMED_WRITE_PROPERTY,
                                   [](std::uint8_t*, std::uint16_t, BACNET_ADDRESS*, BACNET_CONFIRMED_SERVICE_ACK_DATA*) {
                                       ADD_FAILURE() << "complex-ACK handler on a simple-ACK service";
                                   });
    // A complex ACK arriving for WriteProperty must not reach the handler just registered; if it
    // did, ADD_FAILURE would fail the test.
    receive({0x30, 1, SERVICE_CONFIRMED_WRITE_PROPERTY, 0x00});
}

TEST_F(Services, RandomAndTruncatedApdusNeverBreakTheHandler)
{
    // A fixed seed makes all 20000 inputs the same on every run, so any failure can be reproduced.
    std::mt19937 rng(714);
    const Bytes valid[] = {
        confirmed(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, rpm_body(OBJECT_ANALOG_VALUE, 1, {{PROP_ALL, BACNET_ARRAY_ALL}})),
        confirmed(SERVICE_CONFIRMED_WRITE_PROPERTY, wp_body(1, PROP_PRESENT_VALUE, 3.0f, 9)),
        confirmed(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, dcc_body(2, "wrong", 3)),
        unconfirmed(SERVICE_UNCONFIRMED_WHO_HAS, {0x3D, 0x03, 0x00, 'A', 'V'}),
        unconfirmed(SERVICE_UNCONFIRMED_I_AM, {0xC4, 0x02, 0x00, 0x00, 0x07, 0x22, 0x01, 0xE0, 0x91, 0x03, 0x21, 0x05}),
    };
    for (int i = 0; i < 20000; ++i) {
        Bytes apdu;
        // Even rounds take a valid APDU cut to a random length from 0 to its full size. Every
        // fourth round also flips one random bit in what remains.
        if (i % 2 == 0) {
            // i/2 steps by one every two rounds, so the modulo cycles through all five valid
            // messages in turn.
            const Bytes& base = valid[i / 2 % std::size(valid)];
            apdu.assign(base.begin(), base.begin() + static_cast<long>(rng() % (base.size() + 1)));
            if (!apdu.empty() && i % 4 == 0)
                apdu[rng() % apdu.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        } else {
            // Odd rounds feed 0 to 63 bytes of pure noise.
            apdu.resize(rng() % 64);
            for (auto& b : apdu)
                b = static_cast<std::uint8_t>(rng());
        }
        receive(apdu);
        // The result is thrown away; the call only clears what this round produced.
        sent();
        (void)dcc_set_status_duration(COMMUNICATION_ENABLE, 0);   // set-up; enable/disable always succeeds
    }
    // Still answering.
    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE)));
    EXPECT_EQ(reply().at(0), 0x30);
}

}  // namespace
}  // namespace services_test
