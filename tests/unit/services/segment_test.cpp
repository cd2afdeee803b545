// Segmented Complex-ACKs: the window protocol as the requester's Segment-ACKs
// drive it, the segment timer, and every way a segmented reply is refused.
#include "services_fixture.h"

#include "services/segment.h"

namespace services_test {
namespace {

// Invoke ID of every request here; segments() and segment_ack use it, and the "other invoke ID"
// case sends 8 to miss it.
constexpr std::uint8_t kInvoke = 7;
// Max-APDU code for request_long; segments() expects each segment to be at most 206 octets, 201 of
// them data after the 5-octet header.
constexpr std::uint8_t kMaxApdu206 = 2;

class Segments : public Services {
protected:
    void SetUp() override
    {
        Services::SetUp();
        // The switch is set before segment_init, so each test starts with it on and no transaction
        // open.
        conf_getStruct()->bacnet_conf.extensions.segmentation = true;
        segment_init();
    }
    void TearDown() override
    {
        // Clears any transaction a test left open, then turns the switch back off for tests
        // outside this fixture.
        segment_init();
        conf_getStruct()->bacnet_conf.extensions.segmentation = false;
        Services::TearDown();
    }

    // Read-Property of the 1400-octet value accepting segmented replies:
    // max-segments code and max-APDU code as given.
    static void request_long(std::uint8_t max_segs_code = 7, std::uint8_t max_apdu_code = kMaxApdu206)
    {
        // The second octet packs max-segments into the high nibble and max-APDU into the low one:
        // the defaults give 7 << 4 | 2 = 0x72.
        Bytes apdu = {0x02, static_cast<std::uint8_t>(max_segs_code << 4 | max_apdu_code), kInvoke,
                      SERVICE_CONFIRMED_READ_PROPERTY};
        const Bytes body = rp_body(OBJECT_ANALOG_VALUE, 1, kLongProperty);
        apdu.insert(apdu.end(), body.begin(), body.end());
        receive(apdu);
    }
    static void segment_ack(std::uint8_t sequence, std::uint8_t window, bool negative = false)
    {
        // Octets are type, invoke ID, sequence number and window size; negative ORs 2 into the
        // type octet.
        receive({static_cast<std::uint8_t>(PDU_TYPE_SEGMENT_ACK | (negative ? 2 : 0)), kInvoke, sequence, window});
    }
    // Sequence numbers of the segments sent since the last call; their data appended to data.
    static std::vector<int> segments(Bytes* data = nullptr, bool* last_more = nullptr)
    {
        std::vector<int> out;
        for (const Sent& s : sent()) {
            EXPECT_GE(s.apdu.size(), 5u);
            EXPECT_LE(s.apdu.size(), 206u);
            // The low three bits are masked off so more-follows (0x04) may vary; 0x08, the
            // segmented flag, must be set on every segment.
            EXPECT_EQ(s.apdu[0] & 0xF8, PDU_TYPE_COMPLEX_ACK | 0x08);
            EXPECT_EQ(s.apdu[1], kInvoke);
            EXPECT_EQ(s.apdu[3], SEGMENT_PROPOSED_WINDOW);
            EXPECT_EQ(s.apdu[4], SERVICE_CONFIRMED_READ_PROPERTY);
            out.push_back(s.apdu[2]);
            if (data != nullptr)
                data->insert(data->end(), s.apdu.begin() + 5, s.apdu.end());
            // Overwritten per segment, so it ends as the more-follows flag of the last one sent.
            if (last_more != nullptr)
                *last_more = (s.apdu[0] & 0x04) != 0;
        }
        return out;
    }
};

TEST_F(Segments, WindowsFollowTheSegmentAcksAndReassembleToTheWholeReply)
{
    // The same reply unsegmented, for a requester taking 1476 octets.
    receive(confirmed(SERVICE_CONFIRMED_READ_PROPERTY, rp_body(OBJECT_ANALOG_VALUE, 1, kLongProperty)));
    // The unsegmented reply is the reference the segments must rebuild; at over 1400 octets it
    // needs several 206-octet segments.
    const Bytes whole = reply();
    ASSERT_GT(whole.size(), 1400u);

    request_long();
    Bytes data;
    bool more = false;
    EXPECT_EQ(segments(&data, &more), (std::vector<int>{0}));   // alone, until the window is known
    EXPECT_TRUE(more);
    // Acknowledging segment 0 with window 3 lets segments 1 to 3 go out together.
    segment_ack(0, 3);
    EXPECT_EQ(segments(&data), (std::vector<int>{1, 2, 3}));
    segment_ack(0, 3);                                             // duplicate: ignored
    EXPECT_TRUE(segments().empty());
    segment_ack(1, 3, true);                                       // 2 and 3 lost: resent from 2
    Bytes resent;
    EXPECT_EQ(segments(&resent), (std::vector<int>{2, 3, 4}));
    // Drops the data of segments 2 and 3, 201 octets each, so the resent copies take their place.
    data.resize(data.size() - 2 * 201);
    data.insert(data.end(), resent.begin(), resent.end());
    // A window of 127 exceeds what remains, so only 5 to 7 follow, and 7 is the last.
    segment_ack(4, 127);
    EXPECT_EQ(segments(&data, &more), (std::vector<int>{5, 6, 7}));
    EXPECT_FALSE(more);
    // The transaction stays open until the final segment is acknowledged.
    EXPECT_EQ(segment_transaction_count(), 1);
    segment_ack(7, 127);
    EXPECT_EQ(segment_transaction_count(), 0);
    EXPECT_TRUE(segments().empty());

    // Rebuilds the three-octet unsegmented header so the joined data can be compared with whole.
    Bytes reassembled = {PDU_TYPE_COMPLEX_ACK, kInvoke, SERVICE_CONFIRMED_READ_PROPERTY};
    reassembled.insert(reassembled.end(), data.begin(), data.end());
    EXPECT_EQ(reassembled, whole);
}

TEST_F(Segments, LostRequesterGetsTheWindowAgainPerRetryThenAnAbort)
{
    request_long();
    segments();
    for (int retry = 1; retry <= 3; ++retry) {
        // 2999 ms is one short of the timeout, so nothing is resent; the next millisecond resends
        // segment 0, still alone because no window was agreed.
        segment_timer_milliseconds(2999);
        EXPECT_TRUE(segments().empty());
        segment_timer_milliseconds(1);
        EXPECT_EQ(segments(), (std::vector<int>{0})) << retry;
    }
    // The fourth timeout ends the transaction with an abort instead of another retry.
    segment_timer_milliseconds(3000);
    EXPECT_EQ(reply(), abort_reply(ABORT_REASON_TSM_TIMEOUT));
    EXPECT_EQ(segment_transaction_count(), 0);
    segment_ack(0, 3);   // too late: nothing is in flight
    EXPECT_TRUE(sent().empty());
}

TEST_F(Segments, RefusedOrEndedSegmentedReplies)
{
    struct Case {
        const char* name;
        bool switch_on;
        std::uint8_t max_segs_code;
        Bytes after;          // sent by the requester after the first segment
        Bytes expected;       // the device's last answer
    } const cases[] = {
        {"switch off", false, 7, {}, abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"4 segments accepted, 8 needed", true, 2, {}, abort_reply(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"window size 0", true, 7, {PDU_TYPE_SEGMENT_ACK, kInvoke, 0, 0},
         abort_reply(ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE)},
        {"window size 128", true, 7, {PDU_TYPE_SEGMENT_ACK, kInvoke, 0, 128},
         abort_reply(ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE)},
        {"requester aborts", true, 0, {PDU_TYPE_ABORT, kInvoke, ABORT_REASON_OTHER}, {}},
        {"server Segment-ACK", true, 0, {PDU_TYPE_SEGMENT_ACK | 1, kInvoke, 0, 3}, {}},
        {"other invoke ID", true, 0, {PDU_TYPE_SEGMENT_ACK, kInvoke + 1, 0, 3}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so each starts with no transaction and its own switch
        // setting.
        segment_init();
        conf_getStruct()->bacnet_conf.extensions.segmentation = c.switch_on;
        request_long(c.max_segs_code);
        if (!c.after.empty()) {
            // Only cases with a follow-up expect the first segment; the refused ones answer the
            // request with the abort at once.
            EXPECT_EQ(segments(), (std::vector<int>{0}));
            receive(c.after);
        }
        const auto answers = sent();
        // An empty expected value means nothing was sent after the requester's octets.
        EXPECT_EQ(answers.empty() ? Bytes{} : answers.back().apdu, c.expected);
        // A transaction ends when refused at the start, aborted by the requester, or answered with
        // an abort; an ignored Segment-ACK leaves it open.
        const bool ended = c.after.empty() || c.after[0] == PDU_TYPE_ABORT || !c.expected.empty();
        EXPECT_EQ(segment_transaction_count(), ended ? 0 : 1);
    }
}

}  // namespace
}  // namespace services_test
