// GetEventInformation: which objects are listed, what a summary holds, the
// APDU limit with more-events, and paging by the last received identifier.
#include "services/getevent.h"

#include "services_fixture.h"

namespace services_test {
namespace {

// Analog inputs 1..N with event properties held in plain arrays, and
// notification class 5 with priorities 10, 20, 30.
struct EventObject {
    // Set directly by the tests. EVENT_STATE_HIGH_LIMIT in the first test and
    // EVENT_STATE_OFFNORMAL in the paging test both get the object listed.
    std::uint32_t state = EVENT_STATE_NORMAL;
    // One flag per transition, encoded by ai_read as bits 0..2 of PROP_ACKED_TRANSITIONS. A false
    // entry gets the object listed even while its state is normal.
    bool acked[3] = {true, true, true};
};
// Shared by every callback below and reset to three default objects in SetUp. Instance N is stored
// at index N-1.
std::vector<EventObject> inputs;

unsigned ai_count() { return static_cast<unsigned>(inputs.size()); }
// Instances are numbered from 1, so index 0 is instance 1 and ai_read subtracts 1 to index inputs.
std::uint32_t ai_instance(unsigned index) { return index + 1; }
// Accepts exactly 1..inputs.size(), so resizing inputs in a test changes which instances exist.
// Instance 0 is always rejected.
bool ai_valid(std::uint32_t instance) { return instance >= 1 && instance <= inputs.size(); }
// Only instance 5 exists, matching the fixed PROP_NOTIFICATION_CLASS value that ai_read reports
// for every input.
bool nc_valid(std::uint32_t instance) { return instance == 5; }
unsigned nc_count() { return 1; }
std::uint32_t nc_instance(unsigned) { return 5; }

// Sets bits 0..2 from the array and returns the encoded length, which ai_read passes back as its
// own result.
int bits(std::uint8_t* out, const bool (&b)[3])
{
    BACNET_BIT_STRING s{};
    bitstring_init(&s);
    for (std::uint8_t i = 0; i < 3; ++i)
        bitstring_set_bit(&s, i, b[i]);
    return encode_application_bitstring(out, &s);
}

int ai_read(BACNET_READ_PROPERTY_DATA* rp)
{
    std::uint8_t* out = rp->application_data;
    // An unknown instance returns -1 without filling error_class or error_code, unlike the
    // unknown-property case below.
    if (!ai_valid(rp->object_instance))
        return -1;
    const EventObject& o = inputs[rp->object_instance - 1];
    switch (rp->object_property) {
    case PROP_EVENT_STATE: return encode_application_enumerated(out, o.state);
    case PROP_ACKED_TRANSITIONS: return bits(out, o.acked);
    // Fixed for every input, whatever the object's state.
    case PROP_EVENT_ENABLE: return bits(out, {true, false, true});
    case PROP_NOTIFY_TYPE: return encode_application_enumerated(out, 0);
    case PROP_NOTIFICATION_CLASS: return encode_application_unsigned(out, 5);
    // Three context-tagged values derived from the instance as instance%10*10 + i. Instance 1
    // yields 10, 11, 12 and instance 3 yields 30, 31, 32. For 40 inputs the largest is 92, so each
    // fits one byte and every summary keeps the same length.
    case PROP_EVENT_TIME_STAMPS: {
        int n = 0;
        for (int i = 0; i < 3; ++i)
            n += encode_context_unsigned(out + n, 1, static_cast<std::uint32_t>(rp->object_instance % 10 * 10 + i));
        return n;
    }
    default:
        rp->error_class = ERROR_CLASS_PROPERTY;
        rp->error_code = ERROR_CODE_UNKNOWN_PROPERTY;
        return -1;
    }
}

int nc_read(BACNET_READ_PROPERTY_DATA* rp)
{
    // Only PROP_PRIORITY is answered. Any other property returns -1 with no error class set.
    if (rp->object_property != PROP_PRIORITY)
        return -1;
    int n = 0;
    // The three priorities are concatenated into one buffer, and the returned length is the sum of
    // their encodings.
    for (std::uint32_t p : {10u, 20u, 30u})
        n += encode_application_unsigned(rp->application_data + n, p);
    return n;
}

// Installed by Object_Table_Set in SetUp. The MAX_BACNET_OBJECT_TYPE row with all null callbacks
// ends the table, and the device row reuses the fixture's callbacks.
object_functions event_table[] = {
    {OBJECT_DEVICE, nullptr, nullptr, nullptr, device_valid, device_name, test_read, test_write, test_lists,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_INPUT, nullptr, ai_count, ai_instance, ai_valid, nullptr, ai_read, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_NOTIFICATION_CLASS, nullptr, nc_count, nc_instance, nc_valid, nullptr, nc_read, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {MAX_BACNET_OBJECT_TYPE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the service parameters of a follow-up request that asks for summaries after the given
// analog input.
Bytes last_body(std::uint32_t instance)
{
    std::uint8_t b[16];
    // Invoke ID 7 does not matter: only the bytes after the first four are kept and later passed
    // as the body to confirmed().
    const int n = getevent_encode_apdu(b, 7, true, OBJECT_ANALOG_INPUT, instance);
    return Bytes(b + 4, b + n);
}

// Instances listed in an ACK and its more-events flag.
struct Listed {
    std::vector<std::uint32_t> instances;
    bool more = false;
};
Listed listed(const Bytes& ack)
{
    Listed out;
    // Fewer than 7 bytes cannot hold the leading and trailing bytes this parser assumes, so the
    // test fails and an empty listing is returned.
    EXPECT_GE(ack.size(), 7u);
    if (ack.size() < 7 || ack[0] != 0x30 || ack[2] != SERVICE_CONFIRMED_GET_EVENT_INFORMATION)
        return out;
    // Summaries start at offset 4 and the loop stops short of the last 3 bytes. A 69-byte ACK
    // yields two entries, at offsets 4 and 35, after which 66+5 exceeds 66.
    for (std::size_t i = 4; i + 5 <= ack.size() - 3;) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        EXPECT_EQ(decode_context_object_id(ack.data() + i, 5, 0, &type, &instance), 5);
        out.instances.push_back(instance);
        // Every summary here has the same length.
        i += 31;
    }
    // The last byte is read as the more-events flag. Any value other than 1 counts as false.
    out.more = ack[ack.size() - 1] == 1;
    return out;
}

class GetEventInformation : public Services {
protected:
    void SetUp() override
    {
        Services::SetUp();
        // The table must be installed before the handlers run. inputs is reset here because it is
        // a global that outlives each test.
        Object_Table_Set(event_table);
        inputs.assign(3, EventObject{});
        // The event-information extension has to be set before register_handlers, which is why the
        // third test calls register_handlers again after turning it off.
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.event_information = true; });
        register_handlers();
    }
    static constexpr auto kService = SERVICE_CONFIRMED_GET_EVENT_INFORMATION;
};

TEST_F(GetEventInformation, ListsObjectsOffNormalOrWithUnackedTransitions)
{
    // Instance 1 is off-normal. Instance 2 stays normal with all transitions acknowledged and must
    // be left out. Instance 3 is normal but has an unacknowledged transition.
    inputs[0].state = EVENT_STATE_HIGH_LIMIT;
    inputs[2].acked[0] = false;   // back to normal, the to-offnormal not acknowledged
    receive(confirmed(kService, {}));
    const Bytes ack = reply();
    const Listed l = listed(ack);
    EXPECT_EQ(l.instances, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_FALSE(l.more);
    // The first summary whole: identifier, state, transitions, stamps, notify
    // type, event enable and the notification class's priorities.
    ASSERT_GE(ack.size(), 35u);
    const Bytes first(ack.begin() + 4, ack.begin() + 35);
    const Bytes expected = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x03, 0x2A, 0x05, 0xE0, 0x3E, 0x19, 0x0A,
                            0x19, 0x0B, 0x19, 0x0C, 0x3F, 0x49, 0x00, 0x5A, 0x05, 0xA0, 0x6E, 0x21, 0x0A,
                            0x21, 0x14, 0x21, 0x1E, 0x6F};
    EXPECT_EQ(first, expected);
}

TEST_F(GetEventInformation, PagesWithinTheRequestersApduSize)
{
    // Forty summaries cannot fit in one 128-byte answer. Apart from 4 leading and 3 trailing
    // bytes, 121 bytes hold three 31-byte summaries, so about fourteen pages are needed.
    inputs.assign(40, EventObject{});
    for (auto& o : inputs)
        o.state = EVENT_STATE_OFFNORMAL;
    std::vector<std::uint32_t> all;
    Bytes body;
    // The 40-page cap only stops the loop if more-events is never cleared.
    for (int page = 0; page < 40; ++page) {
        receive(confirmed(kService, body, 1));   // 128-byte answers
        const Bytes ack = reply();
        EXPECT_LE(ack.size(), 128u);
        const Listed l = listed(ack);
        all.insert(all.end(), l.instances.begin(), l.instances.end());
        // An empty page must also stop the loop, since l.instances.back() below needs at least one
        // entry.
        if (!l.more || l.instances.empty())
            break;
        // The next request names the last received instance, so the answer must continue strictly
        // after it. Repeats or gaps would fail the 1..40 comparison.
        body = last_body(l.instances.back());
    }
    std::vector<std::uint32_t> expected(40);
    for (std::uint32_t i = 0; i < 40; ++i)
        expected[i] = i + 1;
    // Order matters: pages must list instances ascending and without overlap.
    EXPECT_EQ(all, expected);
}

TEST_F(GetEventInformation, MalformedRequestIsRejectedAndSwitchedOffIsUnrecognized)
{
    // A two-byte body that does not decode as the service's parameters is rejected with invalid
    // tag rather than answered.
    receive(confirmed(kService, {0x0C, 0x00}));
    EXPECT_EQ(reply(), reject(REJECT_REASON_INVALID_TAG));
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.event_information = false; });
    // Re-registering applies the switched-off extension. After that the same service is rejected
    // as unrecognized.
    register_handlers();
    receive(confirmed(kService, {}));
    EXPECT_EQ(reply(), reject(REJECT_REASON_UNRECOGNIZED_SERVICE));
}

}  // namespace
}  // namespace services_test
