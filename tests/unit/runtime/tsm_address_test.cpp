// Transactions, the address cache, the APDU timing parameters and the client sends.
#include "services_fixture.h"

#include <utility>

#include "services/event.h"
#include "objects/nc.h"

namespace services_test {
namespace {

BACNET_ADDRESS bip_address(std::uint8_t host, std::uint16_t port = kPort)
{
    BACNET_ADDRESS a{};
    a.mac_len = 6;
    a.mac[0] = 10;
    a.mac[3] = host;
    a.mac[4] = static_cast<std::uint8_t>(port >> 8);
    a.mac[5] = static_cast<std::uint8_t>(port);
    a.source_net = BACNET_PORT_BIP;
    return a;
}

TEST_F(Services, InvokeIdsRunOneTo255SkippingIdsInUse)
{
    std::vector<std::uint8_t> ids;
    for (int i = 0; i < 100; ++i)
        ids.push_back(tsm_next_free_invokeID());
    EXPECT_EQ(ids.front() + 99, ids.back());
    for (std::uint8_t id : ids)
        if (id != ids[5])
            tsm_free_invoke_id(id);
    // Walk the counter once round: 0 is never handed out and ids[5], still
    // in use, is skipped.
    for (int i = 0; i < 400; ++i) {
        const std::uint8_t id = tsm_next_free_invokeID();
        ASSERT_NE(id, 0);
        ASSERT_NE(id, ids[5]);
        tsm_free_invoke_id(id);
    }
    // All 102 slots taken: no ID.
    tsm_init();
    for (int i = 0; i < MAX_TSM_TRANSACTIONS; ++i)
        ASSERT_NE(tsm_next_free_invokeID(), 0);
    EXPECT_EQ(tsm_next_free_invokeID(), 0);
    tsm_init();   // the slots were only reserved, nothing went out
}

TEST_F(Services, UnansweredRequestIsSentFourTimesAndDroppedAfterTheRetries)
{
    BACNET_ADDRESS peer = bip_address(20);
    const std::uint8_t id =
        Send_Read_Property_Request_Address(&peer, MAX_APDU, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL);
    ASSERT_NE(id, 0);
    int sends = static_cast<int>(sent().size());
    int elapsed = 0;
    while (!tsm_invoke_id_free(id) && elapsed < 60'000) {
        tsm_timer_milliseconds(100);
        elapsed += 100;
        sends += static_cast<int>(sent().size());
    }
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(elapsed, 12'000);
}

TEST_F(Services, AnyAnswerWithTheInvokeIdEndsTheTransaction)
{
    BACNET_ADDRESS peer = bip_address(20);
    for (std::uint8_t pdu_type : {0x20, 0x30, 0x50, 0x60, 0x70}) {
        const std::uint8_t id = Send_Read_Property_Request_Address(&peer, MAX_APDU, OBJECT_ANALOG_INPUT, 1,
                                                                  PROP_PRESENT_VALUE, BACNET_ARRAY_ALL);
        ASSERT_NE(id, 0);
        receive({pdu_type, id, SERVICE_CONFIRMED_READ_PROPERTY, 0x91, 0x01, 0x91, 0x1F}, peer);
        EXPECT_TRUE(tsm_invoke_id_free(id)) << int(pdu_type);
    }
    EXPECT_EQ(tsm_transaction_count(), 0);
    EXPECT_EQ(sent().size(), 5u);   // each request went out once
}

TEST_F(Services, ClientRequestNeedsACachedDeviceThatTakesIt)
{
    // Unknown device: nothing sent but a Who-Is for it.
    EXPECT_EQ(Send_Read_Property_Request(77, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL), 0);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].apdu, (Bytes{0x10, SERVICE_UNCONFIRMED_WHO_IS, 0x09, 77, 0x19, 77}));

    // Its I-Am fills the cache; the next request goes out.
    BACNET_ADDRESS peer = bip_address(20);
    std::uint8_t iam[32];
    int n = iam_encode_apdu(iam, 77, 50, SEGMENTATION_NONE, 9);
    receive(Bytes(iam, iam + n), peer);
    const std::uint8_t id = Send_Read_Property_Request(77, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL);
    EXPECT_NE(id, 0);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Bytes(out[0].to.mac, out[0].to.mac + 6), Bytes(peer.mac, peer.mac + 6));

    // A write whose PDU reaches the device's 50-byte maximum is not sent and frees its ID.
    const int before = tsm_transaction_count();
    const std::uint8_t big[40] = {0x75, 0x26};   // character string tag, then filler
    EXPECT_EQ(Send_Write_Property_Request_Data(77, OBJECT_ANALOG_VALUE, 1, PROP_DESCRIPTION, big, sizeof big, 0,
                                               BACNET_ARRAY_ALL),
              0);
    EXPECT_EQ(tsm_transaction_count(), before);
    EXPECT_TRUE(sent().empty());

    // Encoded values above 1475 bytes are refused before anything else.
    static BACNET_APPLICATION_DATA_VALUE value{};
    value.tag = BACNET_APPLICATION_TAG_OCTET_STRING;
    value.type.Octet_String.length = 1474;
    EXPECT_EQ(Send_Write_Property_Request(77, OBJECT_ANALOG_VALUE, 1, PROP_DESCRIPTION, &value, 0, BACNET_ARRAY_ALL), 0);

    // The device's acknowledgement ends the read that went out.
    receive({PDU_TYPE_SIMPLE_ACK, id, SERVICE_CONFIRMED_READ_PROPERTY}, peer);
    EXPECT_EQ(tsm_transaction_count(), 0);
}

TEST_F(Services, AddressCacheUpdatesAndNeverStoresItself)
{
    BACNET_ADDRESS a = bip_address(1);
    address_add(kDevice, 1476, &a);
    EXPECT_FALSE(address_get_by_device(kDevice, nullptr, nullptr));

    address_add(500, 480, &a);
    BACNET_ADDRESS moved = bip_address(2);
    address_add(500, 1476, &moved);
    unsigned max_apdu = 0;
    BACNET_ADDRESS got{};
    ASSERT_TRUE(address_get_by_device(500, &max_apdu, &got));
    EXPECT_EQ(max_apdu, 1476u);
    EXPECT_EQ(got.mac[3], 2);
    Address_Cache_Entry entry{};
    ASSERT_TRUE(address_get_entry(0, &entry));
    EXPECT_EQ(entry.TimeToLive, BAC_ADDR_LONG_TIME);

    // A pending bind request is not an address yet; the I-Am completes it.
    EXPECT_FALSE(address_bind_request(600, nullptr, nullptr));
    EXPECT_FALSE(address_get_by_device(600, nullptr, nullptr));
    address_add(600, 206, &a);
    EXPECT_TRUE(address_get_by_device(600, &max_apdu, nullptr));
    EXPECT_EQ(max_apdu, 206u);

    // Device-address-binding lists the two devices.
    std::uint8_t list[64];
    const int len = address_list_encode(list, sizeof list);
    EXPECT_EQ(len, 2 * (5 + 2 + 8));
}

TEST_F(Services, AddressBindingListTooLongIsRefusedNotShortened)
{
    BACNET_ADDRESS a = bip_address(1);
    for (std::uint32_t device = 1; device <= 3; ++device)
        address_add(device, 1476, &a);
    std::uint8_t list[64];
    EXPECT_EQ(address_list_encode(list, 3 * 15), 3 * 15);
    EXPECT_EQ(address_list_encode(list, 3 * 15 - 1), -1);
}

TEST_F(Services, FullCacheReplacesTheLastReplaceableEntry)
{
    BACNET_ADDRESS a = bip_address(1);
    for (std::uint32_t device = 1; device <= MAX_ADDRESS_CACHE; ++device)
        address_add(device, 1476, &a);
    // Every entry has the same time-to-live: the last one goes.
    address_add(1000, 1476, &a);
    EXPECT_TRUE(address_get_by_device(1000, nullptr, nullptr));
    EXPECT_FALSE(address_get_by_device(MAX_ADDRESS_CACHE, nullptr, nullptr));
    EXPECT_TRUE(address_get_by_device(1, nullptr, nullptr));

    // A refreshed entry (longer time-to-live) outlives the others.
    address_add(254, 1476, &a);
    address_add(1001, 1476, &a);
    EXPECT_TRUE(address_get_by_device(254, nullptr, nullptr));
    EXPECT_FALSE(address_get_by_device(1000, nullptr, nullptr));
}

TEST_F(Services, RetriesWithZeroTimeoutTakeTheDefaultTimeout)
{
    // set-up; the test checks behaviour
    (void)dSetGeneralDataField(&_GEN_DEFS::numberOfAPDURetries, 0, ParamsSave::none);
    ASSERT_TRUE(apdu_timeout_set(0));
    EXPECT_EQ(apdu_timeout(), 0);
    EXPECT_TRUE(apdu_timeout_vs_apdu_retries_check(0));
    ASSERT_TRUE(apdu_retries_set(2));
    EXPECT_EQ(apdu_timeout(), 10000);
    EXPECT_FALSE(apdu_timeout_vs_apdu_retries_check(0));
}

// A request this device could not hand to a link must not hold its invoke ID
// (the transaction would retransmit a PDU that never left), and its sender
// must hear of it: the same for client requests and event notifications.
TEST_F(Services, FailedSendFreesTheInvokeIdOnEveryRequestPath)
{
    BACNET_EVENT_NOTIFICATION_DATA event{};
    event.eventType = EVENT_CHANGE_OF_STATE;
    event.notificationParams.changeOfState.tag = EVENT_STATE_CHOICE_UNSIGNED;
    using Send = std::uint8_t (*)(BACNET_ADDRESS*, const BACNET_EVENT_NOTIFICATION_DATA*);
    const std::pair<const char*, Send> senders[] = {
        {"read-property",
         [](BACNET_ADDRESS* to, const BACNET_EVENT_NOTIFICATION_DATA*) {
             return Send_Read_Property_Request_Address(to, MAX_APDU, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE,
                                                       BACNET_ARRAY_ALL);
         }},
        {"event-notification",
         [](BACNET_ADDRESS* to, const BACNET_EVENT_NOTIFICATION_DATA* data) {
             static std::uint8_t buffer[MAX_PDU];
             return Send_CEvent_Notify_My(buffer, data, to);
         }},
    };
    BACNET_ADDRESS unknown_medium = bip_address(20);
    unknown_medium.mac_len = 3;
    for (const auto& [name, send] : senders) {
        SCOPED_TRACE(name);
        BACNET_ADDRESS peer = bip_address(20);
        EXPECT_EQ(send(&unknown_medium, &event), 0);
        EXPECT_EQ(tsm_transaction_count(), 0);

        // A full transmit queue refuses the PDU.
        _bcnet_queue_msg filler{};
        filler.len = 1;
        for (int i = 0; i < 10000 && bacnet_queue_InsertInQueue(QUEUE_BIP_TX, &filler) >= 0; ++i) {
        }
        EXPECT_EQ(send(&peer, &event), 0);
        EXPECT_EQ(tsm_transaction_count(), 0);

        // Once the queue drains the same request goes out and keeps its ID.
        bacnet_queue_init();
        const std::uint8_t id = send(&peer, &event);
        EXPECT_NE(id, 0);
        EXPECT_FALSE(tsm_invoke_id_free(id));
        EXPECT_EQ(sent().size(), 1u);
        tsm_init();
    }
}

}  // namespace
}  // namespace services_test
