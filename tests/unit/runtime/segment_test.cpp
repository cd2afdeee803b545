// Segmented Complex-ACKs: the window protocol as the requester's Segment-ACKs
// drive it, the segment timer, and every way a segmented reply is refused.
#include "services_fixture.h"

#include "services/segment.h"

namespace services_test {
namespace {

constexpr std::uint8_t kInvoke = 7;
constexpr std::uint8_t kMaxApdu206 = 2;

class Segments : public Services {
protected:
    void SetUp() override
    {
        Services::SetUp();
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.segmentation = true; });
        segment_init();
    }
    void TearDown() override
    {
        segment_init();
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.segmentation = false; });
        Services::TearDown();
    }

    // Read-Property of the 1400-octet value accepting segmented replies:
    // max-segments code and max-APDU code as given.
    static void request_long(std::uint8_t max_segs_code = 7, std::uint8_t max_apdu_code = kMaxApdu206)
    {
        Bytes apdu = {0x02, static_cast<std::uint8_t>(max_segs_code << 4 | max_apdu_code), kInvoke,
                      SERVICE_CONFIRMED_READ_PROPERTY};
        const Bytes body = rp_body(OBJECT_ANALOG_VALUE, 1, kLongProperty);
        apdu.insert(apdu.end(), body.begin(), body.end());
        receive(apdu);
    }
    static void segment_ack(std::uint8_t sequence, std::uint8_t window, bool negative = false)
    {
        receive({static_cast<std::uint8_t>(PDU_TYPE_SEGMENT_ACK | (negative ? 2 : 0)), kInvoke, sequence, window});
    }
    // Sequence numbers of the segments sent since the last call; their data appended to data.
    static std::vector<int> segments(Bytes* data = nullptr, bool* last_more = nullptr)
    {
        std::vector<int> out;
        for (const Sent& s : sent()) {
            EXPECT_GE(s.apdu.size(), 5u);
            EXPECT_LE(s.apdu.size(), 206u);
            EXPECT_EQ(s.apdu[0] & 0xF8, PDU_TYPE_COMPLEX_ACK | 0x08);
            EXPECT_EQ(s.apdu[1], kInvoke);
            EXPECT_EQ(s.apdu[3], SEGMENT_PROPOSED_WINDOW);
            EXPECT_EQ(s.apdu[4], SERVICE_CONFIRMED_READ_PROPERTY);
            out.push_back(s.apdu[2]);
            if (data != nullptr)
                data->insert(data->end(), s.apdu.begin() + 5, s.apdu.end());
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
    const Bytes whole = reply();
    ASSERT_GT(whole.size(), 1400u);

    request_long();
    Bytes data;
    bool more = false;
    EXPECT_EQ(segments(&data, &more), (std::vector<int>{0}));   // alone, until the window is known
    EXPECT_TRUE(more);
    segment_ack(0, 3);
    EXPECT_EQ(segments(&data), (std::vector<int>{1, 2, 3}));
    segment_ack(0, 3);                                             // duplicate: ignored
    EXPECT_TRUE(segments().empty());
    segment_ack(1, 3, true);                                       // 2 and 3 lost: resent from 2
    Bytes resent;
    EXPECT_EQ(segments(&resent), (std::vector<int>{2, 3, 4}));
    data.resize(data.size() - 2 * 201);
    data.insert(data.end(), resent.begin(), resent.end());
    segment_ack(4, 127);
    EXPECT_EQ(segments(&data, &more), (std::vector<int>{5, 6, 7}));
    EXPECT_FALSE(more);
    EXPECT_EQ(segment_transaction_count(), 1);
    segment_ack(7, 127);
    EXPECT_EQ(segment_transaction_count(), 0);
    EXPECT_TRUE(segments().empty());

    Bytes reassembled = {PDU_TYPE_COMPLEX_ACK, kInvoke, SERVICE_CONFIRMED_READ_PROPERTY};
    reassembled.insert(reassembled.end(), data.begin(), data.end());
    EXPECT_EQ(reassembled, whole);
}

TEST_F(Segments, LostRequesterGetsTheWindowAgainPerRetryThenAnAbort)
{
    request_long();
    segments();
    for (int retry = 1; retry <= 3; ++retry) {
        segment_timer_milliseconds(2999);
        EXPECT_TRUE(segments().empty());
        segment_timer_milliseconds(1);
        EXPECT_EQ(segments(), (std::vector<int>{0})) << retry;
    }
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
        segment_init();
        conf_change([&](BOARD_CONFIGURATION& conf) { conf.bacnet_conf.extensions.segmentation = c.switch_on; });
        request_long(c.max_segs_code);
        if (!c.after.empty()) {
            EXPECT_EQ(segments(), (std::vector<int>{0}));
            receive(c.after);
        }
        const auto answers = sent();
        EXPECT_EQ(answers.empty() ? Bytes{} : answers.back().apdu, c.expected);
        const bool ended = c.after.empty() || c.after[0] == PDU_TYPE_ABORT || !c.expected.empty();
        EXPECT_EQ(segment_transaction_count(), ended ? 0 : 1);
    }
}

// Segmented requests: reassembly under the window protocol, the Segment-ACKs
// the device sends for it, and every limit that ends a request with an Abort.

constexpr std::uint8_t kRequestInvoke = 9;

class SegmentedRequests : public Segments {
protected:
    // Write-Property-Multiple of AV-1's present value, `writes` times, the
    // values 1, 2, ... in turn: the last value tells the whole request was applied.
    static Bytes wpm_body(int writes)
    {
        Bytes body;
        for (int i = 1; i <= writes; ++i) {
            std::uint8_t b[32];
            int n = encode_context_object_id(b, 0, OBJECT_ANALOG_VALUE, 1);
            n += encode_opening_tag(b + n, 1);
            n += encode_context_enumerated(b + n, 0, PROP_PRESENT_VALUE);
            n += encode_opening_tag(b + n, 2);
            n += encode_application_real(b + n, static_cast<float>(i));
            n += encode_closing_tag(b + n, 2);
            n += encode_closing_tag(b + n, 1);
            body.insert(body.end(), b, b + n);
        }
        return body;
    }
    // The body cut in segments of `size` octets.
    static std::vector<Bytes> cut(const Bytes& body, std::size_t size)
    {
        std::vector<Bytes> out;
        for (std::size_t pos = 0; pos < body.size(); pos += size)
            out.emplace_back(body.begin() + static_cast<long>(pos),
                             body.begin() + static_cast<long>(std::min(body.size(), pos + size)));
        return out;
    }
    // Segment `sequence` of a WPM request proposing `window`.
    static void segment(const std::vector<Bytes>& parts, std::size_t sequence, std::uint8_t window = 2,
                        std::uint8_t invoke = kRequestInvoke, BACNET_ADDRESS from = requester())
    {
        const bool more = sequence + 1 < parts.size();
        Bytes apdu = {static_cast<std::uint8_t>(0x08 | (more ? 0x04 : 0) | 0x02), 0x75, invoke,
                      static_cast<std::uint8_t>(sequence), window, SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE};
        apdu.insert(apdu.end(), parts[sequence].begin(), parts[sequence].end());
        receive(apdu, from);
    }
    static Bytes ack(std::uint8_t sequence, std::uint8_t window = 2, bool negative = false)
    {
        return {static_cast<std::uint8_t>(PDU_TYPE_SEGMENT_ACK | 1 | (negative ? 2 : 0)), kRequestInvoke, sequence,
                window};
    }
    // The APDUs sent since the last call.
    static std::vector<Bytes> answers()
    {
        std::vector<Bytes> out;
        for (const Sent& s : sent())
            out.push_back(s.apdu);
        return out;
    }
    static Bytes abort_of(std::uint8_t reason) { return {0x71, kRequestInvoke, reason}; }
};

TEST_F(SegmentedRequests, WpmInSegmentsIsAppliedWholeAfterALostAndARepeatedSegment)
{
    const auto parts = cut(wpm_body(40), 100);   // 640 octets: 7 segments
    ASSERT_EQ(parts.size(), 7u);
    using List = std::vector<Bytes>;
    segment(parts, 0);
    EXPECT_EQ(answers(), List{ack(0)});          // alone, it fixes the window
    segment(parts, 1);
    EXPECT_TRUE(answers().empty());
    segment(parts, 2);
    EXPECT_EQ(answers(), List{ack(2)});          // window full
    segment(parts, 2);                           // the window end again: its Segment-ACK was lost
    EXPECT_EQ(answers(), List{ack(2)});
    segment(parts, 4);                           // 3 lost
    EXPECT_EQ(answers(), List{ack(2, 2, true)});
    segment(parts, 5);                           // same gap: no second negative Segment-ACK
    EXPECT_TRUE(answers().empty());
    segment(parts, 3);
    segment(parts, 3);                           // a repeat inside the window: dropped
    segment(parts, 4);
    EXPECT_EQ(answers(), List{ack(4)});
    EXPECT_EQ(av_value[1], 0.0f);                // nothing applied before the whole request is in
    segment(parts, 5);
    segment(parts, 6);
    EXPECT_EQ(answers(), (List{ack(6), {0x20, kRequestInvoke, SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE}}));
    EXPECT_EQ(av_value[1], 40.0f);
    EXPECT_EQ(segment_request_count(), 0);
    segment(parts, 6);                           // after the end: nothing to add it to
    EXPECT_TRUE(answers().empty());
}

TEST_F(SegmentedRequests, RequestsPastTheLimitsAreAbortedOrDropped)
{
    struct Case {
        const char* name;
        std::size_t body_octets;
        std::size_t segment_octets;
        std::uint8_t window;
        bool switch_on;
        int busy;                 // other requests being reassembled first
        Bytes expected;           // the last answer
    } const cases[] = {
        {"switch off", 640, 100, 2, false, 0, abort_of(ABORT_REASON_SEGMENTATION_NOT_SUPPORTED)},
        {"window 0", 640, 100, 0, true, 0, abort_of(ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE)},
        {"window 128", 640, 100, 128, true, 0, abort_of(ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE)},
        {"33 segments", 33 * 16, 16, 127, true, 0, abort_of(ABORT_REASON_BUFFER_OVERFLOW)},
        {"service data past the buffer", 12 * 1400, 1400, 127, true, 0, abort_of(ABORT_REASON_BUFFER_OVERFLOW)},
        {"every slot busy", 640, 100, 2, true, SEGMENT_REQUESTS, abort_of(ABORT_REASON_OUT_OF_RESOURCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        segment_init();
        conf_change([&](BOARD_CONFIGURATION& conf) { conf.bacnet_conf.extensions.segmentation = c.switch_on; });
        const auto parts = cut(wpm_body(static_cast<int>(c.body_octets / 16)), c.segment_octets);
        for (int i = 0; i < c.busy; ++i)
            segment(parts, 0, c.window, static_cast<std::uint8_t>(100 + i));
        (void)answers();
        for (std::size_t i = 0; i < parts.size(); ++i)
            segment(parts, i, c.window);
        const auto all = answers();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), c.expected);
        EXPECT_EQ(segment_request_count(), c.busy);
        EXPECT_EQ(av_value[1], 0.0f);
    }
}

TEST_F(SegmentedRequests, OverdueOrAbortedRequestIsDroppedSilently)
{
    const auto parts = cut(wpm_body(40), 100);
    segment(parts, 0);
    (void)answers();
    segment_timer_milliseconds(4 * 3000 - 1);   // four times the APDU timeout
    EXPECT_EQ(segment_request_count(), 1);
    segment(parts, 1);                          // a segment restarts the wait
    segment_timer_milliseconds(4 * 3000 - 1);
    EXPECT_EQ(segment_request_count(), 1);
    segment_timer_milliseconds(1);
    EXPECT_EQ(segment_request_count(), 0);
    segment(parts, 2);                          // too late: nothing is reassembled any more
    EXPECT_TRUE(answers().empty());

    segment(parts, 0);
    receive({PDU_TYPE_ABORT, kRequestInvoke, ABORT_REASON_OTHER});
    EXPECT_EQ(segment_request_count(), 0);
    EXPECT_EQ(answers(), std::vector<Bytes>{ack(0)});
    EXPECT_EQ(av_value[1], 0.0f);
}

}  // namespace
}  // namespace services_test
