// Notification class: recipient text, properties, list services, and the
// dispatch of analog transitions to the recipients on the fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "unit/objects/analog_fixture.h"
#include "services/address.h"
#include "net/bacnet_msg_queue.h"
#include "services/event.h"
#include "binding/bacnet_memory_itfc.h"
#include "objects/nc.h"
#include "objects/ncp.h"
#include "objects/nc_recipients.h"
#include "objects/notif_class.h"
#include "objects/object_services.h"
#include "runtime/wiring.h"
#include "support/process_runner.h"
#include "settings/configuration.h"

namespace {

// --- Recipient text ---------------------------------------------------------------------

struct TextCase {
    // One destination in the recipient text form; valid says whether ncp_strRecipientToClass must
    // accept it as destination 0.
    const char* text;
    bool valid;
};

// Each case is parsed at index 0 into a zeroed recipient_class, and the boolean result must match
// the table. The valid rows cover both bracket forms, the network-and-address form and the "8:"
// device-instance form, plus the largest process id and network numbers the parser still takes.
// The invalid rows break one field at a time.
TEST(RecipientText, ParsesOnlyWellFormedDestinations)
{
    const TextCase cases[] = {
        {"1111100,08:00,18:00,0,0,111,[0,C0A8010ABAC0]", true},
        {"1111100,08:00,18:00,0,0,111,[8:000004D2]", true},
        {"0000001,00:00,24:00,4294967295,1,001,[65535,FFFFFFFFFFFF]", true},
        {"1111111,00:00,23:59,1A,1,100,[5,000000050000]", true},     // hex process id
        {"1111111,00:00,23:59,7,1,100,[8:4D2]trailing", true},        // only the first bracket counts
        {"111110,08:00,18:00,0,0,111,[8:000004D2]", false},          // 6 days
        {"11111000,08:00,18:00,0,0,111,[8:000004D2]", false},        // 8 days
        {"1111100,0800,18:00,0,0,111,[8:000004D2]", false},          // time without ':'
        {"1111100,08:00,18:00,0,0,1x1,[8:000004D2]", false},         // transition not 0/1
        {"1111100,08:00,18:00,,0,111,[8:000004D2]", false},          // empty process id
        {"1111100,08:00,18:00,0,2,111,[8:000004D2]", false},         // confirmed not 0/1
        {"1111100,08:00,18:00,0,0,111,[8:000004D2", false},          // no ']'
        {"1111100,08:00,18:00,0,0,111,[70000,C0A8010ABAC0]", false}, // network above 65535
        {"1111100,08:00,18:00,0,0,111,[0,1C0A8010ABAC0]", false},    // 13 address digits
        {"1111100,25:00,18:00,0,0,111,[8:1]", false},                // hour out of range
        {"", false},
        {"A", false},
    };
    // The failing text is streamed into the message, so a broken row names itself.
    for (const auto& c : cases) {
        recipient_class rc{};
        EXPECT_EQ(ncp_strRecipientToClass(c.text, 0, &rc), c.valid) << c.text;
    }
}

// The text is parsed and then formatted back with ncp_ClassToString, and the two must match
// character for character. So the leading zeros of the 12-digit address and of the 8-digit device
// instance must come back as they went in.
TEST(RecipientText, FormatsBothFormsExactlyAndReadsThemBack)
{
    const char* texts[] = {"1111100,08:00,18:00,0,0,111,[0,C0A8010ABAC0]", "1111100,08:00,18:00,0,0,111,[8:000004D2]",
                           "0000011,07:30,09:05,12345,1,010,[7,000000050000]"};
    for (const char* text : texts) {
        recipient_class rc{};
        ASSERT_TRUE(ncp_strRecipientToClass(text, 0, &rc)) << text;
        char out[NCP_DESTINATION_MAX];
        ncp_ClassToString(out, &rc);
        EXPECT_STREQ(out, text);
    }
    // For "[0,C0A8010ABAC0]" the first eight hex digits land in mac_address (0xC0A8010A) and the
    // last four in port (0xBAC0 = 47808). Day digit i maps to dayOfWeek[i]: in "1111100", index 4
    // is '1' and index 5 is '0'.
    recipient_class rc{};
    ASSERT_TRUE(ncp_strRecipientToClass(texts[0], 0, &rc));
    EXPECT_EQ(rc.recipient_type, NCP_RECIPIENT_ADDRESS);
    EXPECT_EQ(rc.recipient.address.mac_address, 0xC0A8010Aul);
    EXPECT_EQ(rc.recipient.address.port, 47808);
    EXPECT_TRUE(rc.dayOfWeek[4]);
    EXPECT_FALSE(rc.dayOfWeek[5]);
}

TEST(RecipientText, CountsFindsAndRemovesDestinations)
{
    // Three destinations joined by "-" in a buffer of NCP_TEXT_MAX + 1 characters. Indexes count
    // from 0, so index 2 is the third one and index 3 does not exist.
    char text[NCP_TEXT_MAX + 1] = "1000000,00:00,01:00,1,0,111,[8:1]-0100000,00:00,01:00,2,0,111,[8:2]-"
                                  "0010000,00:00,01:00,3,0,111,[8:3]";
    EXPECT_EQ(ncp_getDestinationsNumber(text), 3);
    recipient_class third{};
    ASSERT_TRUE(ncp_strRecipientToClass(text, 2, &third));
    EXPECT_EQ(ncp_isRecipientInList(&third, text), 2);
    EXPECT_FALSE(ncp_strRecipientToClass(text, 3, &third));

    // Removing the middle entry (index 1) drops it with one separator, so the two remaining
    // entries stay joined by a single "-".
    ASSERT_TRUE(ncp_RemoveRecipientAtIndex(text, 1));
    EXPECT_STREQ(text, "1000000,00:00,01:00,1,0,111,[8:1]-0010000,00:00,01:00,3,0,111,[8:3]");
    ASSERT_TRUE(ncp_RemoveRecipientAtIndex(text, 1));   // the last takes the "-" before it
    EXPECT_STREQ(text, "1000000,00:00,01:00,1,0,111,[8:1]");
    // With one destination left, index 1 is out of range and nothing is removed. Removing index 0
    // then empties the text completely.
    EXPECT_FALSE(ncp_RemoveRecipientAtIndex(text, 1));
    ASSERT_TRUE(ncp_RemoveRecipientAtIndex(text, 0));
    EXPECT_STREQ(text, "");

    // Appending to an empty text adds no leading "-"; the second append adds one, giving "x-y".
    EXPECT_TRUE(ncp_AddRecpientString(text, "x"));
    EXPECT_TRUE(ncp_AddRecpientString(text, "y"));
    EXPECT_STREQ(text, "x-y");
    // With 4 as the third argument, appending "zz" is refused and the text stays "x-y".
    EXPECT_FALSE(ncp_AddRecpientString(text, "zz", 4));
    EXPECT_STREQ(text, "x-y");
}

TEST(RecipientText, DestinationWireFormRoundTrips)
{
    // The first text uses the address form and the second the device form at the largest instance
    // the 22-bit limit allows (0x3FFFFF).
    for (const char* text : {"1010101,06:15,22:45,77,1,101,[0,C0A8010ABAC0]", "0111110,00:00,24:00,3,0,011,[8:003FFFFF]"}) {
        recipient_class rc{};
        ASSERT_TRUE(ncp_strRecipientToClass(text, 0, &rc));
        std::uint8_t buf[64];
        const int len = ncp_EncodeDestination(buf, &rc);
        recipient_class back{};
        int used = 0;
        // The decoder must consume exactly the bytes the encoder wrote, reported in used. A
        // decoded copy that compares equal to the original proves each field survives the wire
        // form.
        ASSERT_EQ(ncp_DecodeDestination(buf, static_cast<std::uint32_t>(len), &back, &used, 3), NcpDecode::Ok);
        EXPECT_EQ(used, len);
        EXPECT_TRUE(ncp_CompareRecipient(&rc, &back)) << text;
        // Every truncation is refused, never read past.
        for (int cut = 0; cut < len; ++cut)
            EXPECT_NE(ncp_DecodeDestination(buf, static_cast<std::uint32_t>(cut), &back, &used, 3), NcpDecode::Ok);
    }
}

// Found by fuzzing: a device instance above 22 bits was accepted from the text
// and then sent to clients in an object identifier with its upper bits spilled
// into the object type.
TEST(RecipientText, DeviceInstanceBeyondObjectIdentifierIsRefused)
{
    recipient_class rc{};
    // 0x00400000 is one past the 22-bit maximum 0x3FFFFF. 0x080004D2 has a bit far above it.
    EXPECT_FALSE(ncp_strRecipientToClass("1111100,08:00,18:00,0,0,111,[8:00400000]", 0, &rc));
    EXPECT_FALSE(ncp_strRecipientToClass("1111100,08:00,18:00,0,0,111,[8:080004D2]", 0, &rc));
    ASSERT_TRUE(ncp_strRecipientToClass("1111100,08:00,18:00,0,0,111,[8:003FFFFF]", 0, &rc));
    EXPECT_EQ(rc.recipient.device.object_instance, 0x3FFFFFul);
}

// --- The object and its dispatch --------------------------------------------------------

struct Sent {
    // A copy of the notification and its destination, taken when the service hook is called, so
    // the tests can inspect them after dispatch returns.
    BACNET_EVENT_NOTIFICATION_DATA data;
    BACNET_ADDRESS dest;
    bool confirmed;
};
// A function-local static gives the plain function hooks somewhere to record without a context
// pointer. SetUp clears it before each test, and some tests clear it between cases.
std::vector<Sent>& sent()
{
    static std::vector<Sent> list;
    return list;
}
// Stands in for Send_UEvent_Notify: it stores the notification as unconfirmed and reports 40
// queued bytes.
int record_unconfirmed(std::uint8_t*, const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest)
{
    sent().push_back({*data, *dest, false});
    return 40;   // bytes queued
}
// Stands in for Send_CEvent_Notify_My: it stores the notification as confirmed and returns 7 as
// the invoke ID.
std::uint8_t record_confirmed(std::uint8_t*, const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest)
{
    sent().push_back({*data, *dest, true});
    return 7;   // invoke ID
}

// A and B share the first four address bytes. They differ only in the last two, which sent_to
// compares as the port: BAC0 for A and BAC1 for B.
constexpr const char* kDestA = "1111111,00:00,24:00,1,0,111,[0,7F000001BAC0]";   // always open, unconfirmed
constexpr const char* kDestB = "1111111,13:00,14:00,2,0,111,[0,7F000001BAC1]";   // opens at 13:00

class NotificationTest : public AnalogTest {
protected:
    // The order matters. The analog fixture comes first, then the wiring and the class list, and
    // only then is the active service table swapped for the recording copy.
    void SetUp() override
    {
        AnalogTest::SetUp();
        wire();   // the address cache and Who-Is the services give
        Notif_Class_Init();
        sent().clear();
        // The services in place, with the notifications recorded instead of sent.
        previous_ = &Object_Services();
        recording_ = *previous_;
        recording_.Send_UEvent_Notify = record_unconfirmed;
        recording_.Send_CEvent_Notify_My = record_confirmed;
        Object_Services_Set(&recording_);
    }
    void TearDown() override
    {
        // The original services are restored before the classes are freed, undoing SetUp in
        // reverse order.
        Object_Services_Set(previous_);
        Notif_Class_FreeAll();
        AnalogTest::TearDown();
    }

    // Creates a notification class with the given mode and instance and gives each property a
    // memory variable of the byte size passed to var. It then sets the priorities, the retry
    // interval and the retry count. Notif_Class_RT_Init runs last, after those values are in
    // place. On a creation failure it records the EXPECT failure and returns nullptr.
    _an_nc_object* make_nc(std::uint32_t mode = 1, std::uint32_t instance = 1)
    {
        std::uint32_t requested = instance;
        _a_value_object* node = Notif_Class_Create(put_string("NC_" + std::to_string(instance)), &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node) return nullptr;
        // Kept for drain and pending, which act on the class created last.
        nc_node = node;
        auto* r = static_cast<_an_nc_object*>(node->pSpecific);
        r->pDescription = var(128);
        r->pRecipient = var(128);
        r->pNotif_Class = var(4);
        for (auto& p : r->pPriority) p = var(1);
        r->pAckRequired = var(1);
        for (auto& p : r->pParUint) p = var(4);
        r->pParSend = var(4);
        IO_WriteMem4Bytes(r->pNotif_Class, instance);
        Notif_Class_Priority_Set(instance, 0, 10);
        Notif_Class_Priority_Set(instance, 1, 20);
        Notif_Class_Priority_Set(instance, 2, 30);
        Notif_Class_ParUint_Set(instance, 0, 1000);   // retry every second
        // ParUint index 1 is the retry count. With 5, a message is tried once and retried up to
        // five more times, following the arithmetic the retry test shows with 2.
        Notif_Class_ParUint_Set(instance, 1, 5);
        Notif_Class_RT_Init(node);
        return r;
    }

    // An AI of notification class 1: high limit 30, deadband 1, value 31.5.
    _a_value_object* make_sender()
    {
        // An analog input in class 1 whose present value 31.5 sits 1.5 above the high limit.
        // Acked-transitions starts at 0.
        _a_iov_object_t* r = make(OBJECT_ANALOG_INPUT);
        IO_WriteMem4Bytes(r->pNotificationClass, 1);
        put_float(r->pHighLimit, 30.0f);
        put_float(r->pLowLimit, 0.0f);
        put_float(r->pDeadBand, 1.0f);
        put_float(r->pPresentValue, 31.5f);
        IO_WriteMemByte(r->pAckedTransitions, 0);
        ai = r;
        // The value object of AI instance 1, taken from the AI list; this is what the tests pass
        // to nc_Send_To_Nc as the sender.
        return x_GetExistInstance(1, AI_QueueHead_Get());
    }

    // By default it queues a to-offnormal transition from normal to high-limit. The return says
    // whether nc_Send_To_Nc took the message into the class's queue.
    bool queue(std::uint8_t event = TRANSITION_TO_OFFNORMAL, BACNET_EVENT_STATE from = EVENT_STATE_NORMAL,
               BACNET_EVENT_STATE to = EVENT_STATE_HIGH_LIMIT)
    {
        return nc_Send_To_Nc(sender, from, to, event);
    }
    void recipients(const std::string& text) { ASSERT_TRUE(Notif_Class_Recipient_Set(1, text.c_str())); }
    // One pass of the class's run function: sends what is due, counts retries and drops spent
    // messages.
    void drain() { Notif_Class_Do_Run(nc_node); }
    int pending() const { return nc_queue_size(&static_cast<_an_nc_object*>(nc_node->pSpecific)->msgQueue); }
    // Counts records sent to a 6-byte MAC whose last two bytes equal the port. For example, 0xBAC1
    // needs mac[4] == 0xBA and mac[5] == 0xC1.
    unsigned sent_to(std::uint16_t port) const
    {
        unsigned n = 0;
        for (const auto& s : sent())
            n += s.dest.mac_len == 6 && s.dest.mac[4] == (port >> 8) && s.dest.mac[5] == (port & 0xFF);
        return n;
    }

    // Write-Property on the notification class.
    template <typename Encode>
    bool write_nc(BACNET_PROPERTY_ID property, Encode encode, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        wp = BACNET_WRITE_PROPERTY_DATA{};
        wp.object_type = OBJECT_NOTIFICATION_CLASS;
        wp.object_instance = 1;
        wp.object_property = property;
        wp.array_index = index;
        wp.priority = 16;
        wp.application_data_len = encode(wp.application_data);
        return Objects_Write_Property(&wp);
    }
    // Returns the reply length, or a negative value with the error left in rp.
    int read_nc(BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        return read(OBJECT_NOTIFICATION_CLASS, property, index);
    }
    // The recipient text of class 1 as Notif_Class_Recipient_Get gives it. "<unreadable>" makes a
    // failed read show up in the comparison rather than pass as an empty list.
    std::string stored() const
    {
        char text[NCP_TEXT_MAX + 1];
        return Notif_Class_Recipient_Get(1, text) ? text : "<unreadable>";
    }

    // Parses each text as destination 0 and encodes the destinations back to back into out. The
    // caller's buffer must hold them all.
    static int encode_list(std::uint8_t* out, const std::vector<std::string>& texts)
    {
        int len = 0;
        for (const auto& t : texts) {
            recipient_class rc{};
            EXPECT_TRUE(ncp_strRecipientToClass(t.c_str(), 0, &rc)) << t;
            len += ncp_EncodeDestination(out + len, &rc);
        }
        return len;
    }

    // A list-element request with one destination (the buffer lives until the next call).
    NC_LIST_ELEMENT_REQUEST list_request(const std::string& text, std::uint32_t index = BACNET_ARRAY_ALL,
                                         BACNET_PROPERTY_ID property = PROP_RECIPIENT_LIST)
    {
        static std::uint8_t buf[128];
        NC_LIST_ELEMENT_REQUEST req{};
        req.object_instance = 1;
        req.object_property = property;
        req.array_index = index;
        req.application_data = buf;
        req.application_data_len = encode_list(buf, {text});
        return req;
    }

    _a_value_object* nc_node = nullptr;
    _a_value_object* sender = nullptr;
    _a_iov_object_t* ai = nullptr;
    // Installed while the test runs: the fixture outlives it.
    const OBJECT_SERVICES* previous_ = nullptr;
    OBJECT_SERVICES recording_{};
};

// Ack-required bit 0 covers to-offnormal. The clock moves 5 s between queuing and sending to show
// that the time stamp comes from the queuing.
TEST_F(NotificationTest, OutOfRangeNotificationCarriesLimitValuesPriorityTextAndQueuingTime)
{
    make_nc();
    sender = make_sender();
    recipients(kDestA);
    Notif_Class_Ack_Required_Set(1, 0x01);   // to-offnormal needs an acknowledgement
    ASSERT_TRUE(queue());
    clock.advance_ms(5000);                  // sent later than queued
    drain();
    ASSERT_EQ(sent().size(), 1u);
    const auto& d = sent()[0].data;
    EXPECT_FALSE(sent()[0].confirmed);
    EXPECT_EQ(d.eventType, EVENT_OUT_OF_RANGE);
    EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceededLimit, 30.0f);
    // The exceeding value is 31.5 - 30 = 1.5, the distance above the limit while standard_events
    // is off.
    EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceedingValue, 1.5f);
    EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.deadband, 1.0f);
    EXPECT_EQ(d.priority, 10);
    // The process id comes from kDestA's fourth field, "1".
    EXPECT_EQ(d.processIdentifier, 1u);
    EXPECT_STREQ(d.messageText.value, "OBJ_0_1");
    EXPECT_TRUE(d.ackRequired);
    EXPECT_EQ(d.fromState, EVENT_STATE_NORMAL);
    EXPECT_EQ(d.toState, EVENT_STATE_HIGH_LIMIT);
    EXPECT_EQ(d.timeStamp.value.dateTime.time.hour, 12);
    EXPECT_EQ(d.timeStamp.value.dateTime.time.sec, 0);   // queued at 12:00:00, sent at 12:00:05
    EXPECT_EQ(d.timeStamp.value.dateTime.date.wday, 1);
    // Ack required: the to-offnormal transition is now unacknowledged.
    EXPECT_EQ(IO_ReadMemByte(ai->pAckedTransitions) & 0x01, 0x01);
    EXPECT_EQ(pending(), 0);
    // The service data encodes and decodes back.
    std::uint8_t buf[MAX_APDU];
    const int len = event_notify_encode_service_request(buf, &d);
    BACNET_EVENT_NOTIFICATION_DATA back{};
    // The decoder must use up every byte the encoder wrote.
    ASSERT_EQ(event_notify_decode_service_request(buf, static_cast<unsigned>(len), &back), len);
    EXPECT_FLOAT_EQ(back.notificationParams.outOfRange.exceedingValue, 1.5f);
    EXPECT_STREQ(back.messageText.value, "OBJ_0_1");
}

// With present value 25 between the limits 10 and 30, each row fixes the limit and the signed
// distance the notification must carry. For example, normal to high-limit gives 25 - 30 = -5,
// low-limit to normal gives 25 - 10 = 15, and high-limit to normal gives 30 - 25 = 5.
TEST_F(NotificationTest, OutOfRangeValuesFollowTheTransitionTable)
{
    make_nc();
    sender = make_sender();
    put_float(ai->pLowLimit, 10.0f);
    put_float(ai->pHighLimit, 30.0f);
    put_float(ai->pDeadBand, 2.0f);
    put_float(ai->pPresentValue, 25.0f);
    struct Row {
        BACNET_EVENT_STATE from, to;
        float limit, exceeding, deadband;
    };
    const Row rows[] = {
        {EVENT_STATE_LOW_LIMIT, EVENT_STATE_NORMAL, 10, 15, 2},   {EVENT_STATE_LOW_LIMIT, EVENT_STATE_HIGH_LIMIT, 30, -5, 2},
        {EVENT_STATE_HIGH_LIMIT, EVENT_STATE_NORMAL, 30, 5, 2},   {EVENT_STATE_HIGH_LIMIT, EVENT_STATE_LOW_LIMIT, 10, -15, 2},
        {EVENT_STATE_NORMAL, EVENT_STATE_HIGH_LIMIT, 30, -5, 2},  {EVENT_STATE_NORMAL, EVENT_STATE_LOW_LIMIT, 10, -15, 2},
        {EVENT_STATE_NORMAL, EVENT_STATE_FAULT, 0, 0, 0},
    };
    // With standard_events the exceeding value is the present value itself
    // (25), the limit and deadband as before; off, the distance from the limit.
    for (const bool standard : {false, true}) {
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.standard_events = standard; });
        for (const auto& row : rows) {
            _an_nc_message msg = nc_queue_compileMessage(sender, row.from, row.to, 0, 0);
            BACNET_EVENT_NOTIFICATION_DATA d{};
            ASSERT_TRUE(nc_getNotificationParamsByObjectType(&msg, &d));
            const float exceeding = standard && row.to != EVENT_STATE_FAULT ? 25.0f : row.exceeding;
            SCOPED_TRACE(std::to_string(row.from) + "->" + std::to_string(row.to) + (standard ? " standard" : ""));
            EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceededLimit, row.limit);
            EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceedingValue, exceeding);
            EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.deadband, row.deadband);
        }
    }
    // Sets standard_events back to false so later tests in the run see it off.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.standard_events = false; });
}

TEST_F(NotificationTest, TransitionWithoutItsClassOrPastAFullQueueIsNotQueued)
{
    // The sender exists before any notification class 1 does, so nc_Send_To_Nc has nowhere to
    // queue the message.
    sender = make_sender();
    EXPECT_FALSE(queue());   // no notification class 1 yet
    make_nc();
    // No drain runs, so all fifteen stay queued. The queue holds fifteen messages and refuses a
    // sixteenth.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(queue()) << i;
    EXPECT_FALSE(queue());   // the sixteenth
    EXPECT_EQ(pending(), 15);
}

TEST_F(NotificationTest, DestinationOutsideItsWindowIsServedOnceItOpensAndOthersAreNotRepeated)
{
    // The clock starts at 12:00:00, so A's all-day window is open and B's 13:00 to 14:00 window is
    // not.
    make_nc();
    sender = make_sender();
    recipients(std::string(kDestA) + "-" + kDestB);
    ASSERT_TRUE(queue());
    drain();
    EXPECT_EQ(sent_to(0xBAC0), 1u);
    EXPECT_EQ(sent_to(0xBAC1), 0u);
    // The message stays queued only for the destination still unserved. A is remembered as served,
    // which is why it is not sent again at 13:00.
    EXPECT_EQ(pending(), 1);   // one retry copy for B

    clock.advance_ms(500);     // retry interval not over: kept, nothing sent
    drain();
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(pending(), 1);

    clock.advance_ms(3600'000);   // 13:00:00: B's window is open
    drain();
    EXPECT_EQ(sent_to(0xBAC1), 1u);
    EXPECT_EQ(sent_to(0xBAC0), 1u);   // A not sent again
    EXPECT_EQ(pending(), 0);
}

// The recipient text keeps minutes: a client's to-time 23:59:59.99 is stored
// as 23:59, and an alarm at 23:59:06 must still go out. The to-minute counts whole.
TEST_F(NotificationTest, DestinationWindowIncludesItsWholeToMinute)
{
    // With zero retries each case gets a single attempt, so a destination outside its window
    // leaves nothing pending.
    make_nc();
    sender = make_sender();
    Notif_Class_ParUint_Set(1, 1, 0);   // one attempt
    struct Case {
        const char* window;   // from,to
        int hour, minute, second;
        bool served;
    };
    // The end minute counts whole: 23:59:06 is inside "08:00,23:59" and 18:00:30 inside
    // "08:00,18:00", while 18:01:00 and 07:59:59 fall outside. 08:00:00 is inside, so the start is
    // inclusive.
    const Case cases[] = {
        {"08:00,23:59", 23, 59, 6, true},  {"08:00,23:59", 12, 1, 0, true},   {"08:00,18:00", 18, 0, 30, true},
        {"08:00,18:00", 18, 1, 0, false},  {"08:00,18:00", 7, 59, 59, false}, {"08:00,18:00", 8, 0, 0, true},
        {"00:00,24:00", 23, 59, 59, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " at " << c.hour << ":" << c.minute << ":" << c.second);
        // The records are cleared and the recipient text replaced for each case, so one case's
        // sending cannot count for the next.
        sent().clear();
        recipients(std::string("1111111,") + c.window + ",1,0,111,[0,7F000001BAC0]");
        clock.set_local(2026, 1, 5, c.hour, c.minute, c.second);
        ASSERT_TRUE(queue());
        drain();
        EXPECT_EQ(sent().size(), c.served ? 1u : 0u);
        EXPECT_EQ(pending(), 0);
    }
}

// The demo's class asks for acknowledgements of to-offnormal and to-fault
// only: a return to normal, or a transition that is not notified at all,
// needs none and is acknowledged as it happens.
TEST_F(NotificationTest, TransitionsThatNeedNoAcknowledgementAreAcknowledgedAtOnce)
{
    make_nc();
    sender = make_sender();
    // 0x03 asks for acknowledgements of to-offnormal (bit 0) and to-fault (bit 1), but not
    // to-normal (bit 2).
    Notif_Class_Ack_Required_Set(1, 0x03);
    IO_WriteMemByte(ai->pEventDetectionEnable, 1);
    struct Case {
        const char* what;
        std::uint8_t transition;
        std::uint8_t event_enable;
        bool acknowledged;
    };
    // Event-enable 7 notifies all three transitions. 5 has bits 0 and 2 only, so to-fault is not
    // notified, and it is acknowledged even though its acknowledgement is required.
    const Case cases[] = {
        {"to-offnormal, required", TRANSITION_TO_OFFNORMAL, 7, false},
        {"to-normal, not required", TRANSITION_TO_NORMAL, 7, true},
        {"to-fault, required but not notified", TRANSITION_TO_FAULT, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IO_WriteMemByte(ai->pAckedTransitions, 0x07);   // nothing acknowledged
        IO_WriteMemByte(ai->pEventEnable, c.event_enable);
        ASSERT_EQ(A_IOV_Transition_Perform(AI_QueueHead_Get(), 1, EVENT_STATE_NORMAL, c.transition), 1);
        // The transition value is the bit number, and a clear bit means acknowledged.
        EXPECT_EQ((IO_ReadMemByte(ai->pAckedTransitions) >> c.transition & 1) == 0, c.acknowledged);
    }
}

TEST_F(NotificationTest, RetriesStopAtTheMaximumAndZeroMeansOneAttempt)
{
    make_nc();
    sender = make_sender();
    // Because B's window never opens at 12:00, every pass counts as a failed attempt.
    recipients(kDestB);   // closed until 13:00
    Notif_Class_ParUint_Set(1, 1, 2);
    ASSERT_TRUE(queue());
    // Each step waits 1001 ms, past the 1000 ms retry interval. Pass 0 is the first attempt,
    // passes 1 and 2 are the two retries, and by pass 3 the message is dropped.
    for (int pass = 0; pass < 5; ++pass) {
        drain();
        clock.advance_ms(1001);
    }
    EXPECT_EQ(pending(), 0);   // first attempt + 2 retries, then dropped
    // With the retry count at 0, one pass both tries the message and drops it.
    Notif_Class_ParUint_Set(1, 1, 0);
    ASSERT_TRUE(queue());
    drain();
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(NotificationTest, DaysAndTransitionsOfADestinationFilterMessages)
{
    make_nc();
    sender = make_sender();
    Notif_Class_ParUint_Set(1, 1, 0);
    // The first destination's leading day digit is 0, the one that covers the clock's day, so it
    // gets nothing today. The second destination's transition digits "100" allow to-offnormal
    // only.
    recipients("0111111,00:00,24:00,1,0,111,[0,7F000001BAC0]-1111111,00:00,24:00,1,0,100,[0,7F000001BAC1]");
    ASSERT_TRUE(queue(TRANSITION_TO_NORMAL, EVENT_STATE_HIGH_LIMIT, EVENT_STATE_NORMAL));   // a Monday
    drain();
    // The to-normal message is refused by both: by day for the first and by transition for the
    // second.
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(queue(TRANSITION_TO_OFFNORMAL));
    drain();
    EXPECT_EQ(sent_to(0xBAC1), 1u);
    EXPECT_EQ(sent_to(0xBAC0), 0u);
}

// Filter 2 lets both transitions through, 1 only to-offnormal and 0 neither. In modes 0, 1 and 7
// the filter has no effect.
TEST_F(NotificationTest, SendFilterAppliesOnlyInMode3)
{
    struct Case {
        std::uint32_t mode, filter;
        bool offnormal, normal;
    };
    const Case cases[] = {{3, 2, true, true}, {3, 1, true, false}, {3, 0, false, false},
                          {1, 0, true, true}, {0, 0, true, true},  {7, 1, true, true}};
    // Each case builds a new class 1 in its mode with a new sender, and frees both at the end so
    // the next make_nc starts from an empty list.
    for (const auto& c : cases) {
        make_nc(c.mode);
        Notif_Class_ParSend_Set(1, c.filter);
        Notif_Class_ParUint_Set(1, 1, 0);
        sender = make_sender();
        recipients(kDestA);
        sent().clear();
        ASSERT_TRUE(queue(TRANSITION_TO_OFFNORMAL));
        ASSERT_TRUE(queue(TRANSITION_TO_NORMAL, EVENT_STATE_HIGH_LIMIT, EVENT_STATE_NORMAL));
        drain();
        unsigned offnormal = 0, normal = 0;
        // Each record is tallied by its to-state: to-normal on one side, everything else as
        // to-offnormal.
        for (const auto& s : sent()) (s.data.toState == EVENT_STATE_NORMAL ? normal : offnormal)++;
        EXPECT_EQ(offnormal, c.offnormal ? 1u : 0u) << "mode " << c.mode << " filter " << c.filter;
        EXPECT_EQ(normal, c.normal ? 1u : 0u) << "mode " << c.mode << " filter " << c.filter;
        Notif_Class_FreeAll();
        AI_FreeAll();
    }
}

TEST_F(NotificationTest, UnknownDeviceIsAskedForAndServedOnceItAnswersWithOneRetryCopyPerPass)
{
    // The address cache and the transmit queue start empty. Both are reset again at the end so
    // later tests find them empty too.
    address_init();
    bacnet_queue_init();
    make_nc();
    sender = make_sender();
    // 0xFA0 is device 4000, with the confirmed digit set. B keeps the message queued because it
    // stays closed.
    recipients(std::string("1111111,00:00,24:00,5,1,111,[8:00000FA0]-") + kDestB);   // device 4000; B closed
    ASSERT_TRUE(queue());
    drain();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_BIP_TX), 1);   // the Who-Is for 4000
    // Both destinations failed, the unresolved one counted itself: one copy, one retry counted.
    ASSERT_EQ(pending(), 1);
    auto* r = static_cast<_an_nc_object*>(nc_node->pSpecific);
    // The head of the queue is the entry at base_queue. Its retry count shows one failed pass.
    EXPECT_EQ(r->msgQueue.message[static_cast<std::size_t>(r->msgQueue.base_queue)].retry_count, 1);

    BACNET_ADDRESS device{};
    device.mac_len = 6;
    const std::uint8_t mac[6] = {127, 0, 0, 1, 0xBA, 0xC5};
    std::memcpy(device.mac, mac, 6);
    // Binds device 4000 to a MAC ending in 0xC5 with a max APDU of 1476. The next pass, after the
    // retry interval, can then resolve it and send the confirmed notification.
    address_add(4000, 1476, &device);
    clock.advance_ms(1001);
    drain();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(sent()[0].confirmed);
    EXPECT_EQ(sent()[0].dest.mac[5], 0xC5);
    clock.advance_ms(1001);
    drain();
    EXPECT_EQ(sent().size(), 1u);   // served: not sent again while B waits
    address_init();
    bacnet_queue_init();
}

TEST_F(NotificationTest, RecipientListWriteReadRoundTripAndEmptyList)
{
    make_nc();
    // An empty program text reads back as a zero-length list.
    EXPECT_EQ(read_nc(PROP_RECIPIENT_LIST), 0);   // empty program string: an empty list
    const std::vector<std::string> list = {kDestA, "0000011,07:30,09:05,12345,1,010,[8:000004D2]"};
    ASSERT_TRUE(write_nc(PROP_RECIPIENT_LIST, [&](std::uint8_t* p) { return encode_list(p, list); }));
    EXPECT_EQ(stored(), list[0] + "-" + list[1]);
    std::uint8_t expected[256];
    const int len = encode_list(expected, list);
    // The reply must match, byte for byte, what encode_list produces for the same texts.
    ASSERT_EQ(read_nc(PROP_RECIPIENT_LIST), len);
    EXPECT_EQ(std::memcmp(reply, expected, static_cast<std::size_t>(len)), 0);

    // Four long destinations do not fit: refused, the stored list kept.
    const std::vector<std::string> many(4, "1111111,00:00,24:00,4294967295,1,111,[65535,C0A8010ABAC0]");
    // The program memory is too small for four destinations of this length. The write fails with a
    // resources error and leaves the stored list untouched.
    EXPECT_FALSE(write_nc(PROP_RECIPIENT_LIST, [&](std::uint8_t* p) { return encode_list(p, many); }));
    EXPECT_EQ(wp.error_class, ERROR_CLASS_RESOURCES);
    EXPECT_EQ(wp.error_code, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
    EXPECT_EQ(stored(), list[0] + "-" + list[1]);

    // A destination that does not parse makes the list unreadable.
    recipients("111110,08:00,18:00,0,0,111,[8:000004D2]");
    EXPECT_LT(read_nc(PROP_RECIPIENT_LIST), 0);
    EXPECT_EQ(rp.error_code, ERROR_CODE_INVALID_DATA_TYPE);
}

TEST_F(NotificationTest, PropertyErrorsAndModes)
{
    // Mode 0: three priority entries, indexed 1 to 3 over the property.
    make_nc(0);
    EXPECT_LT(read_nc(PROP_PRIORITY, 4), 0);
    EXPECT_EQ(rp.error_code, ERROR_CODE_INVALID_ARRAY_INDEX);
    ASSERT_GT(read_nc(PROP_PRIORITY, 2), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, 20u);
    EXPECT_LT(read_nc(PROP_NOTIFICATION_CLASS, 1), 0);
    EXPECT_EQ(rp.error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    // Index 0 is refused. Index 3 writes internal entry 2, which Notif_Class_Priority(1, 2) then
    // returns.
    EXPECT_FALSE(write_nc(PROP_PRIORITY, [](std::uint8_t* p) { return encode_application_unsigned(p, 5); }, 0));
    EXPECT_EQ(wp.error_code, ERROR_CODE_INVALID_ARRAY_INDEX);
    EXPECT_TRUE(write_nc(PROP_PRIORITY, [](std::uint8_t* p) { return encode_application_unsigned(p, 5); }, 3));
    EXPECT_EQ(Notif_Class_Priority(1, 2), 5);
    EXPECT_FALSE(write_nc(PROP_PRIORITY, [](std::uint8_t* p) { return encode_application_real(p, 5); }, 3));
    EXPECT_EQ(wp.error_code, ERROR_CODE_INVALID_DATA_TYPE);
    // In mode 0, PAR_INT1 and PAR_INT3 are refused for writing, and PAR_INT3 cannot be read
    // either.
    EXPECT_FALSE(write_nc(PROP_PAR_INT1, [](std::uint8_t* p) { return encode_application_unsigned(p, 5); }));
    EXPECT_EQ(wp.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    EXPECT_FALSE(write_nc(PROP_PAR_INT3, [](std::uint8_t* p) { return encode_application_unsigned(p, 1); }));
    EXPECT_EQ(wp.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    EXPECT_LT(read_nc(PROP_PAR_INT3), 0);
    // Array index 0 gives the element count: 7 properties in mode 0 and 8 in mode 3.
    ASSERT_GT(read_nc(PROP_PROPERTY_LIST, 0), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, 7u);   // without 521
    Notif_Class_FreeAll();

    make_nc(3);
    // In mode 3, PAR_INT3 takes a signed value and sets the send filter. PAR_INT2 sets ParUint
    // index 1.
    EXPECT_TRUE(write_nc(PROP_PAR_INT3, [](std::uint8_t* p) { return encode_application_signed(p, 1); }));
    EXPECT_EQ(Notif_Class_ParSend(1), 1u);
    ASSERT_GT(read_nc(PROP_PROPERTY_LIST, 0), 0);
    EXPECT_EQ(decoded().type.Unsigned_Int, 8u);
    EXPECT_TRUE(write_nc(PROP_PAR_INT2, [](std::uint8_t* p) { return encode_application_unsigned(p, 9); }));
    EXPECT_EQ(Notif_Class_ParUint(1, 1), 9u);

    // ack-required: BACnet bit 0 (to-offnormal) is byte bit 0, as the dispatch reads it.
    EXPECT_TRUE(write_nc(PROP_ACK_REQUIRED, [](std::uint8_t* p) {
        BACNET_BIT_STRING bits{};
        bitstring_init(&bits);
        bitstring_set_bit(&bits, 0, true);
        bitstring_set_bit(&bits, 1, false);
        bitstring_set_bit(&bits, 2, false);
        return encode_application_bitstring(p, &bits);
    }));
    EXPECT_TRUE(Notif_Class_Ack_Required(1, 0));
    EXPECT_FALSE(Notif_Class_Ack_Required(1, 2));
}

TEST_F(NotificationTest, ListElementServices)
{
    make_nc();
    // Each text is 40 characters. Three joined by "-" make 122, within 127, while a fourth would
    // need 163.
    const std::string a = "1000000,00:00,01:00,1,0,111,[8:00000001]";   // 40 characters each
    const std::string b = "1000000,00:00,01:00,2,0,111,[8:00000002]";
    const std::string c = "1000000,00:00,01:00,3,0,111,[8:00000003]";
    auto request = [&](const std::string& text, std::uint32_t index = BACNET_ARRAY_ALL,
                       BACNET_PROPERTY_ID property = PROP_RECIPIENT_LIST) { return list_request(text, index, property); };
    auto add = [&](NC_LIST_ELEMENT_REQUEST req) { return Notif_Class_Add_List_Element_Request(&req); };
    // The function fills in the error code of its own copy of the request, so the lambda hands
    // that code back through the pointer.
    auto remove = [&](NC_LIST_ELEMENT_REQUEST req, BACNET_ERROR_CODE* code = nullptr) {
        const int result = Notif_Class_Remove_List_Element_Request(&req);
        if (code) *code = req.error_code;
        return result;
    };

    EXPECT_EQ(add(request(a)), 1);
    EXPECT_EQ(add(request(b)), 1);
    // A destination already in the list is taken as success and not added twice.
    EXPECT_EQ(add(request(a)), 1);   // already there: unchanged
    EXPECT_EQ(add(request(c)), 1);
    EXPECT_EQ(stored(), a + "-" + b + "-" + c);
    // A fourth one does not fit in the 127 characters of program memory.
    NC_LIST_ELEMENT_REQUEST big = request("1000000,00:00,01:00,4,0,111,[8:00000004]");
    // On failure the request reports 4 as the first failed element, the value set here in
    // array_index.
    big.array_index = 4;
    EXPECT_EQ(Notif_Class_Add_List_Element_Request(&big), -1);
    EXPECT_EQ(big.error_code, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    EXPECT_EQ(big.first_failed_element_number, 4u);
    EXPECT_EQ(add(request(c)), 1);   // equal to one in the full list: still fine
    EXPECT_EQ(stored(), a + "-" + b + "-" + c);

    // Index 2 counts from 1, so it removes the second entry (b) whatever text the request carries.
    EXPECT_EQ(remove(request(a, 2)), 1);   // by position: b goes, a and c joined by one "-"
    EXPECT_EQ(stored(), a + "-" + c);
    EXPECT_EQ(remove(request(b)), 1);      // not in the list: success, unchanged
    EXPECT_EQ(stored(), a + "-" + c);
    BACNET_ERROR_CODE code{};
    // With two entries left, position 3 does not exist, and the removal fails with the error code
    // checked next.
    EXPECT_EQ(remove(request(a, 3), &code), -1);
    EXPECT_EQ(code, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    EXPECT_EQ(remove(request(c)), 1);
    EXPECT_EQ(stored(), a);
    // The recipient list is the only list property, so a list removal on PROP_PRIORITY is refused.
    EXPECT_EQ(remove(request(a, BACNET_ARRAY_ALL, PROP_PRIORITY), &code), -1);
    EXPECT_EQ(code, ERROR_CODE_PROPERTY_IS_NOT_A_LIST);
}

// A site's list: 16 destinations of the longest form kept beside the program's
// text, saved at each change and read back after a restart of the store; the
// program's own text untouched.
TEST_F(NotificationTest, SiteRecipientListHoldsSixteenAndSurvivesAReload)
{
    // The site store is loaded from an empty temporary directory before the class is created.
    klxtest::TempDir dir;
    NC_Recipients_Load(dir.path().c_str());
    make_nc();
    auto longest = [](unsigned i) {
        char text[NCP_DESTINATION_MAX];
        // Every text has the same 57 characters: an eleven-digit process id, network 65535, and an
        // address whose last eight hex digits are i written twice.
        std::snprintf(text, sizeof text, "1111111,00:00,24:00,%u,1,111,[65535,C0A8%04X%04X]", 4000000000u + i, i, i);
        return std::string(text);
    };
    auto add = [&](const std::string& text) {
        NC_LIST_ELEMENT_REQUEST req = list_request(text);
        return Notif_Class_Add_List_Element_Request(&req);
    };
    std::string all;
    for (unsigned i = 0; i < LIMIT_NC_RECIPIENTS; ++i) {
        ASSERT_EQ(add(longest(i)), 1) << i;
        all += (i ? "-" : "") + longest(i);
    }
    EXPECT_EQ(stored(), all);
    // Filled up to its limit, then refused with the list kept.
    unsigned extra = 0;
    while (add(longest(100 + extra)) == 1) ++extra;
    EXPECT_LT(extra, 4u);
    EXPECT_LE(stored().size(), LIMIT_NC_RECIPIENT_TEXT);
    // The kept text must be full, meaning one more separator and destination would pass
    // LIMIT_NC_RECIPIENT_TEXT.
    EXPECT_GT(stored().size() + longest(0).size() + 1, LIMIT_NC_RECIPIENT_TEXT);
    for (unsigned i = 0; i < extra; ++i) all += "-" + longest(100 + i);
    EXPECT_EQ(stored(), all);
    ASSERT_GT(read_nc(PROP_RECIPIENT_LIST), 0);
    char program_text[NCP_TEXT_MAX + 1] = {};
    // The program's own recipient memory is read directly, bypassing the store, to show that the
    // site list never wrote into it.
    ASSERT_GE(bacnet_mem_itfc_getString(program_text, static_cast<_an_nc_object*>(nc_node->pSpecific)->pRecipient,
                                        NCP_STORED_MAX),
              0);
    EXPECT_STREQ(program_text, "A");   // the program's (empty) text as it was

    NC_Recipients_Unload();
    // With the store unloaded, stored() falls back to the program text, whose "A" reads as an
    // empty list.
    EXPECT_EQ(stored(), "");
    NC_Recipients_Load(dir.path().c_str());
    EXPECT_EQ(stored(), all);

    // Written whole as a list too; a destination that does not parse or a file
    // that cannot be saved leaves the kept list as it was.
    const std::vector<std::string> two = {longest(1), longest(2)};
    ASSERT_TRUE(write_nc(PROP_RECIPIENT_LIST, [&](std::uint8_t* p) { return encode_list(p, two); }));
    EXPECT_EQ(stored(), two[0] + "-" + two[1]);
    // With the directory gone the save cannot be written, so the add fails and the kept list stays
    // as it was.
    std::filesystem::remove_all(dir.path());
    EXPECT_EQ(add(longest(3)), -1);
    EXPECT_EQ(stored(), two[0] + "-" + two[1]);

    // A broken file is an empty store: the program's text again.
    std::filesystem::create_directories(dir.path());
    // The file is not valid JSON and gives a string where a class number would go. Loading it
    // leaves an empty store.
    dir.write(NC_RECIPIENTS_FILE, "{\"recipient_lists\": [{\"notification_class\": \"one\"}]");
    NC_Recipients_Load(dir.path().c_str());
    EXPECT_EQ(stored(), "");
    // Unloads the store so the next test starts without a site list.
    NC_Recipients_Unload();
}

}  // namespace
