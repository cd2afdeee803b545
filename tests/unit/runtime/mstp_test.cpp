// MS/TP node over a pseudo-terminal with a fake clock: frames and CRCs, the
// frame receiver, the master node (sole master, token passing, max-info-frames,
// replies and Reply-Postponed), transmit queue 0 and the link parameters.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <unistd.h>

#include "net/bacnet_msg_queue.h"
#include "net/dlmstp.h"
#include "net/mstp.h"
#include "net/mstp_capture.h"
#include "net/mstp_line.h"
#include "runtime/mstp_manager.h"
#include "net/link_port.h"
#include "net/npdu.h"
#include "net/router.h"
#include "net/rs485.h"
#include "net/bac_presence.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "fuzz/common/fake_line.h"
#include "unit/net/drop_counts.h"
#include "support/fake_clock.h"
#include "support/mstp_bus.h"
#include "support/process_runner.h"
#include "support/wireshark.h"
#include "support/clean_state.h"

namespace {

using namespace std::chrono_literals;
using klxtest::MstpBytes;
using klxtest::MstpFrame;

constexpr uint8_t kMe = 3;
constexpr uint8_t kPeer = 5;

// NPDU of a Read-Property request (device 714, object-name) / its Complex-ACK header.
MstpBytes read_property_request(uint8_t invoke_id)
{
    return {0x01, 0x04, 0x00, 0x05, invoke_id, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D};
}
MstpBytes read_property_ack(uint8_t invoke_id)
{
    return {0x01, 0x00, 0x30, invoke_id, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D, 0x3E, 0x91, 0x00, 0x3F};
}
MstpBytes with_extra_preamble(MstpBytes frame)
{
    frame.insert(frame.begin(), 0x55);
    return frame;
}

// Unconfirmed I-Am-ish NPDU, only ever used as "some other PDU".
const MstpBytes kOtherPdu = {0x01, 0x00, 0x10, 0x08};

class MstpNode : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());   // the setters save the record here
        dReplaceGeneralData(_GEN_DEFS{});
        // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::norflash_valid_code, BAC_VALIDITY, ParamsSave::none);
        conf_change([this](BOARD_CONFIGURATION& c) {
            std::snprintf(c.bsp_conf.mstp_uart_name, sizeof c.bsp_conf.mstp_uart_name, "%s", bus_.device_path().c_str());
        });
        (void)dlmstp_init(nullptr);   // fixed valid settings; the bus tests fail otherwise
        (void)dlmstp_set_max_master(127);
        (void)dlmstp_set_mac_address(kMe);
        (void)dlmstp_set_max_info_frames(1);
        ASSERT_TRUE(dlmstp_set_baud_rate(115200));
        receive();   // INITIALIZE -> IDLE
    }
    void TearDown() override
    {
        mstp_capture_stop();   // a failed capture test leaves no writer behind
        dlmstp_cleanup();
        std::filesystem::current_path(old_cwd_);
        CleanStateTest::TearDown();
    }

    // Writes bytes on the line and waits until the node's receiver has them.
    void feed(const MstpBytes& bytes)
    {
        const int before = RS485_BytesWaiting();
        bus_.write_raw(bytes);
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (RS485_BytesWaiting() < before + static_cast<int>(bytes.size()) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }
    void feed_frame(uint8_t type, uint8_t dest, uint8_t src, const MstpBytes& data = {})
    {
        feed(klxtest::mstp_frame_bytes(type, dest, src, data));
    }
    // One pass of the state machines; the NPDU handed up, if any.
    std::optional<MstpBytes> receive()
    {
        uint8_t buf[MAX_NPDU];
        BACNET_ADDRESS src{};
        const uint16_t len = dlmstp_receive(&src, buf, sizeof buf, 0);
        if (len == 0) return std::nullopt;
        EXPECT_EQ(src.mac_len, 1);
        last_source_ = src.mac[0];
        return MstpBytes(buf, buf + len);
    }
    // Advances the clock, runs one pass and returns the frame the node wrote, if any.
    std::optional<MstpFrame> step(uint64_t ms)
    {
        clock_.advance_ms(ms);
        receive();
        return bus_.next_frame(30ms);
    }
    void queue_pdu(uint8_t dest, const MstpBytes& npdu, bool expecting_reply = false)
    {
        BACNET_ADDRESS to{};
        to.mac_len = 1;
        to.mac[0] = dest;
        BACNET_NPDU_DATA data{};
        npdu_encode_npdu_data(&data, expecting_reply, MESSAGE_PRIORITY_NORMAL);
        MstpBytes copy = npdu;
        ASSERT_GT(dlmstp_buffered_send_pdu(&to, &data, copy.data(), static_cast<unsigned>(copy.size())), 0);
    }
    // From a fresh node: silence, the poll of every other station, sole master.
    std::vector<uint8_t> poll_until_sole_master(uint64_t first_ms = 530)
    {
        std::vector<uint8_t> polled;
        auto f = step(first_ms);
        for (int i = 0; f && f->type == klxtest::MSTP_POLL_FOR_MASTER && i < 200; ++i) {
            polled.push_back(f->dest);
            if (dlmstp_port()->MSTP_Flag.SoleMaster) break;
            f = step(101);
        }
        return polled;
    }
    // Sole master first, then station kPeer answers its poll and gets the token.
    void join_peer()
    {
        poll_until_sole_master();
        std::optional<MstpFrame> f;
        for (int i = 0; i < 10; ++i) {
            f = step(101);
            if (f && f->type == klxtest::MSTP_POLL_FOR_MASTER && f->dest == kPeer) break;
        }
        ASSERT_TRUE(f && f->dest == kPeer);
        feed_frame(klxtest::MSTP_REPLY_TO_POLL, kMe, kPeer);
        f = step(1);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, klxtest::MSTP_TOKEN);
        EXPECT_EQ(f->dest, kPeer);
        EXPECT_FALSE(dlmstp_is_sole_master());
    }

    klxtest::TempDir dir_;
    std::filesystem::path old_cwd_;
    FakeClock clock_;
    klxtest::MstpBus bus_{kMe};
    uint8_t last_source_ = 0;
};

TEST(MstpFrameCoding, FramesCarryTheStandardCrcs)
{
    // The standard's example: a Token from 0x05 to 0x10 has header CRC 0x8C.
    uint8_t frame[MSTP_HEADER_SIZE + MAX_NPDU + 2];
    ASSERT_EQ(MSTP_Create_Frame(frame, sizeof frame, FRAME_TYPE_TOKEN, 0x10, 0x05, nullptr, 0), 8);
    EXPECT_EQ(frame[7], 0x8C);

    std::vector<klx::test::Frame> frames;
    std::mt19937 rng(7);
    for (uint8_t type = 0; type <= 7; ++type) {
        MstpBytes data(type >= 3 ? 1 + rng() % 300 : 0);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        if (type >= 5) data = read_property_ack(type);
        const uint16_t len = MSTP_Create_Frame(frame, sizeof frame, type, static_cast<uint8_t>(rng()), kMe,
                                               data.data(), static_cast<uint16_t>(data.size()));
        ASSERT_EQ(MstpBytes(frame, frame + len), klxtest::mstp_frame_bytes(type, frame[3], kMe, data)) << int(type);
        // Residues: header CRC over bytes 2..7 leaves 0x55, data CRC over data and CRC 0xF0B8.
        uint8_t h = 0xFF;
        for (int i = 2; i < 8; ++i) h = CRC_Calc_Header(frame[i], h);
        EXPECT_EQ(h, MSTP_HEADER_CRC_RESIDUE);
        if (!data.empty()) {
            uint16_t d = 0xFFFF;
            for (int i = 8; i < len; ++i) d = CRC_Calc_Data(frame[i], d);
            EXPECT_EQ(d, MSTP_DATA_CRC_RESIDUE);
        }
        frames.emplace_back(frame, frame + len);
    }
    EXPECT_EQ(MSTP_Create_Frame(frame, sizeof frame, 6, 1, 2, frame, MSTP_INPUT_BUFFER_SIZE), 0);
    EXPECT_EQ(MSTP_Create_Frame(frame, 20, 6, 1, 2, frame, 100), 0);
    const auto report = klx::test::wireshark_check_mstp(frames);
    if (report.available) {
        EXPECT_TRUE(report.ok) << report.problems;
    }
}

TEST(MstpFrameCoding, TurnaroundFollowsTheBaudRate)
{
    for (auto [baud, us] : {std::pair{9600u, 4167u}, {19200u, 2084u}, {38400u, 1042u}, {57600u, 695u},
                            {76800u, 521u}, {115200u, 348u}})
        EXPECT_EQ(RS485_Turnaround_Us(baud), us) << baud;
}

// The turnaround is what is left of 40 bit times since the line's last
// activity: a frame sent right after another waits almost all of it, one sent
// long after the last byte does not wait at all.
TEST(MstpFrameCoding, TurnaroundWaitsOnlyWhatIsLeftSinceTheLastActivity)
{
    static std::vector<uint32_t> delays;
    static const RS485_PORT_OPS ops = [] {
        RS485_PORT_OPS o = *fuzz::fake_line_port();
        o.delay_us = [](uint32_t us) { delays.push_back(us); };
        return o;
    }();
    RS485_Set_Port(&ops);
    const uint32_t baud_before = RS485_Get_Baud_Rate();
    ASSERT_TRUE(RS485_Set_Baud_Rate(9600));
    const uint8_t frame[] = {0x55, 0xFF};
    delays.clear();
    RS485_Send_Data(frame, sizeof frame);
    RS485_Turnaround_Delay();
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_LE(delays[0], 4167u);
    EXPECT_GT(delays[0], 3000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RS485_Turnaround_Delay();
    EXPECT_EQ(delays.size(), 1u);
    (void)RS485_Set_Baud_Rate(baud_before);
    fuzz::line() = fuzz::FakeLine{};
    RS485_Set_Port(nullptr);
}

// However much of it is spun, the serial port's turnaround wait never ends
// before its time: not when the spin is longer than the wait, not when the
// sleep before the spin is cut by a signal.
TEST(MstpFrameCoding, TurnaroundWaitNeverEndsEarly)
{
    struct sigaction act{}, before{};
    act.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGALRM, &act, &before), 0);
    const uint32_t waits[] = {0, 30, 348, 2000};
    for (const uint32_t spin : {0u, 100u, 1000u})
        for (const uint32_t us : waits) {
            RS485_Set_Turnaround_Spin(spin);
            // A signal in the middle of the sleep.
            itimerval tick{{0, 0}, {0, static_cast<suseconds_t>(us / 3 + 1)}};
            setitimer(ITIMER_REAL, &tick, nullptr);
            const auto start = std::chrono::steady_clock::now();
            RS485_Serial_Port()->delay_us(us);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_GE(took, std::chrono::microseconds(us)) << us << " us, " << spin << " spun";
        }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &before, nullptr);
    RS485_Set_Turnaround_Spin(0);
}

TEST(MstpReplyMatching, ReplyMustAnswerTheRequest)
{
    const MstpBytes request = read_property_request(7);
    struct Case {
        const char* name;
        MstpBytes reply;
        uint8_t dest;
        bool match;
    };
    const Case cases[] = {
        {"complex ack", read_property_ack(7), kPeer, true},
        {"simple ack", {0x01, 0x00, 0x20, 7, 0x0C}, kPeer, true},
        {"error", {0x01, 0x00, 0x50, 7, 0x0C, 0x91, 1, 0x91, 31}, kPeer, true},
        {"reject, any service", {0x01, 0x00, 0x60, 7, 9}, kPeer, true},
        {"abort, any service", {0x01, 0x00, 0x70, 7, 4}, kPeer, true},
        {"other invoke id", read_property_ack(8), kPeer, false},
        {"other service", {0x01, 0x00, 0x20, 7, 0x0F}, kPeer, false},
        {"other station", read_property_ack(7), 9, false},
        {"other priority", {0x01, 0x01, 0x30, 7, 0x0C}, kPeer, false},
        {"routed elsewhere", {0x01, 0x20, 0x00, 0x07, 0x01, 0x05, 0xFF, 0x30, 7, 0x0C}, kPeer, false},
        {"unconfirmed", kOtherPdu, kPeer, false},
        {"network message", {0x01, 0x80, 0x00}, kPeer, false},
        {"truncated", {0x01, 0x00, 0x30}, kPeer, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dlmstp_compare_data_expecting_reply(request.data(), static_cast<uint16_t>(request.size()), kPeer,
                                                      c.reply.data(), static_cast<uint16_t>(c.reply.size()), c.dest),
                  c.match)
            << c.name;

    // A routed request (SNET 20 / 6-byte SADR) matches a reply with that DNET/DADR.
    const MstpBytes routed = {0x01, 0x0C, 0x00, 0x14, 0x06, 1, 2, 3, 4, 5, 6, 0x00, 0x05, 9, 0x0C, 0x0C};
    const MstpBytes routed_ack = {0x01, 0x20, 0x00, 0x14, 0x06, 1, 2, 3, 4, 5, 6, 0xFF, 0x30, 9, 0x0C};
    EXPECT_TRUE(dlmstp_compare_data_expecting_reply(routed.data(), static_cast<uint16_t>(routed.size()), kPeer,
                                                    routed_ack.data(), static_cast<uint16_t>(routed_ack.size()), kPeer));
    // Segmented request: the service choice sits after sequence number and window.
    const MstpBytes segmented = {0x01, 0x04, 0x08, 0x05, 7, 0, 4, 0x0C};
    EXPECT_TRUE(dlmstp_compare_data_expecting_reply(segmented.data(), static_cast<uint16_t>(segmented.size()), kPeer,
                                                    read_property_ack(7).data(), 16, kPeer));
}

TEST_F(MstpNode, ReceiverCountsBadFramesAndDropsOthersTraffic)
{
    struct Case {
        const char* name;
        MstpBytes bytes;
        bool delivered;
        uint64_t invalid;
        const char* drop;   // the drop counter it bumps, "" none
    };
    MstpBytes bad_header = klxtest::mstp_frame_bytes(6, kMe, kPeer, kOtherPdu);
    bad_header[7] ^= 0x01;
    MstpBytes bad_data = klxtest::mstp_frame_bytes(6, kMe, kPeer, kOtherPdu);
    bad_data.back() ^= 0x80;
    MstpBytes too_long = klxtest::mstp_frame_bytes(6, kMe, kPeer);
    too_long[5] = 0x05;   // length 1506, header CRC made good again
    too_long[6] = 0xE2;
    too_long[7] = klxtest::mstp_ref_header_crc(too_long.data() + 2, 5);
    const Case cases[] = {
        {"data to me", klxtest::mstp_frame_bytes(6, kMe, kPeer, kOtherPdu), true, 0, ""},
        {"broadcast data", klxtest::mstp_frame_bytes(6, 255, kPeer, kOtherPdu), true, 0, ""},
        {"data for another station", klxtest::mstp_frame_bytes(6, 9, kPeer, kOtherPdu), false, 0, ""},
        {"bad header CRC", bad_header, false, 1, "mstp.bad_crc"},
        {"bad data CRC", bad_data, false, 1, "mstp.bad_crc"},
        {"length 1506", too_long, false, 1, "mstp.bad_length"},
        {"double preamble", with_extra_preamble(klxtest::mstp_frame_bytes(6, kMe, kPeer, kOtherPdu)), true, 0, ""},
        {"reserved frame type to me", klxtest::mstp_frame_bytes(0x20, kMe, kPeer), false, 0, "mstp.unknown_function"},
    };
    for (const Case& c : cases) {
        const uint64_t before = link_port_stats(BACNET_PORT_MSTP).packet_invalid;
        link_drops_init();
        feed(c.bytes);
        const auto got = receive();
        EXPECT_EQ(got.has_value(), c.delivered) << c.name;
        if (got) {
            EXPECT_EQ(*got, kOtherPdu) << c.name;
            EXPECT_EQ(last_source_, kPeer);
        }
        EXPECT_EQ(link_port_stats(BACNET_PORT_MSTP).packet_invalid - before, c.invalid) << c.name;
        const drop_test::Counts expected = *c.drop ? drop_test::Counts{{c.drop, 1}} : drop_test::Counts{};
        EXPECT_EQ(drop_test::counted(), expected) << c.name;
        EXPECT_FALSE(bus_.next_frame(5ms)) << c.name;   // nothing is answered
    }

    // A header cut off by more than 50 ms of silence is an invalid frame.
    const MstpBytes token = klxtest::mstp_frame_bytes(0, kMe, kPeer);
    feed(MstpBytes(token.begin(), token.begin() + 5));
    receive();
    const uint64_t before = link_port_stats(BACNET_PORT_MSTP).packet_invalid;
    link_drops_init();
    clock_.advance_ms(51);
    receive();
    EXPECT_EQ(link_port_stats(BACNET_PORT_MSTP).packet_invalid - before, 1u);
    EXPECT_EQ(drop_test::counted(), (drop_test::Counts{{"mstp.short_frame", 1}}));

    // A token to broadcast is not a token for this station.
    feed_frame(klxtest::MSTP_TOKEN, 255, kPeer);
    receive();
    EXPECT_FALSE(bus_.next_frame(20ms));

    // Every good header marks its sender present, whoever it was for; a bad one does not.
    feed_frame(klxtest::MSTP_TOKEN, 9, 77);
    MstpBytes bad = klxtest::mstp_frame_bytes(0, 9, 78);
    bad[7] ^= 1;
    feed(bad);
    receive();
    std::vector<uint64_t> present;
    S_BACPRESENCE_STATS entry{};
    for (int i = 0; bac_presence_get(i, &entry); ++i) present.push_back(entry.mac_addr);
    EXPECT_EQ(present, (std::vector<uint64_t>{kPeer, 77}));
}

TEST_F(MstpNode, RandomBytesNeverWedgeTheNode)
{
    std::mt19937 rng(714);
    for (int round = 0; round < 40; ++round) {
        MstpBytes noise(1 + rng() % 1500);
        for (auto& b : noise) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x55 : rng());
        bus_.write_raw(noise);
        std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 20; ++i) receive();
        clock_.advance_ms(rng() % 60);
    }
    clock_.advance_ms(60);   // any half frame is cut off
    receive();
    RS485_FlushRx();
    while (bus_.next_frame(5ms)) {
    }
    // The node may be waiting for a poll answer, where a data frame is not
    // taken: it must take one within a few tries.
    std::optional<MstpBytes> got;
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        feed_frame(klxtest::MSTP_DATA_NOT_EXPECTING_REPLY, kMe, kPeer, kOtherPdu);
        for (int i = 0; i < 3 && !got; ++i) got = receive();
        clock_.advance_ms(101);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kOtherPdu);
}

TEST_F(MstpNode, LonelyNodePollsEveryStationThenBecomesSoleMaster)
{
    EXPECT_TRUE(dlmstp_is_sole_master());   // no other master known yet
    EXPECT_FALSE(step(529));   // MAC 3: its slot starts at 500 + 10 x 3 ms
    const std::vector<uint8_t> polled = poll_until_sole_master(1);
    std::vector<uint8_t> expected;
    for (int s = 4; s <= 127; ++s) expected.push_back(static_cast<uint8_t>(s));
    for (int s = 0; s <= 2; ++s) expected.push_back(static_cast<uint8_t>(s));
    expected.push_back(4);   // sole master: the polls start over
    EXPECT_EQ(polled, expected);
    EXPECT_TRUE(dlmstp_is_sole_master());

    // As sole master it sends what is queued without waiting for anybody.
    queue_pdu(255, kOtherPdu);
    auto f = step(101);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_DATA_NOT_EXPECTING_REPLY);
    EXPECT_EQ(f->dest, 255);
    EXPECT_EQ(f->data, kOtherPdu);
}

TEST_F(MstpNode, TokenPassesToAStationThatAnswersAPoll)
{
    join_peer();
    // The peer uses the token and passes it back: the node uses it and passes it on.
    feed_frame(klxtest::MSTP_TOKEN, kMe, kPeer);
    auto f = step(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_TOKEN);
    EXPECT_EQ(f->dest, kPeer);

    // The peer falls silent: one retry after 100 ms, then the node polls past it.
    EXPECT_FALSE(step(100));
    f = step(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_TOKEN);
    EXPECT_EQ(f->dest, kPeer);
    f = step(101);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_POLL_FOR_MASTER);
    EXPECT_EQ(f->dest, kPeer + 1);
}

TEST_F(MstpNode, HoldsTheTokenForAtMostMaxInfoFrames)
{
    ASSERT_TRUE(dlmstp_set_max_info_frames(2));
    join_peer();
    for (int i = 0; i < 5; ++i) queue_pdu(kPeer, kOtherPdu);
    feed_frame(klxtest::MSTP_TOKEN, kMe, kPeer);
    receive();
    std::vector<uint8_t> types;
    while (auto f = bus_.next_frame(30ms)) types.push_back(f->type);
    EXPECT_EQ(types, (std::vector<uint8_t>{6, 6, 0}));
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_MSTP_TX), 3);
    bacnet_queue_init();   // the rest waits for a token this test does not pass
}

TEST_F(MstpNode, DataRequestIsAnsweredOrPostponed)
{
    // Answer ready in time: it goes out at once, without the token.
    feed_frame(klxtest::MSTP_DATA_EXPECTING_REPLY, kMe, kPeer, read_property_request(1));
    ASSERT_EQ(receive(), read_property_request(1));
    queue_pdu(kPeer, read_property_ack(1));
    auto f = step(10);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_DATA_NOT_EXPECTING_REPLY);
    EXPECT_EQ(f->data, read_property_ack(1));

    // No answer within 247 ms: Reply-Postponed.
    feed_frame(klxtest::MSTP_DATA_EXPECTING_REPLY, kMe, kPeer, read_property_request(2));
    ASSERT_TRUE(receive());
    EXPECT_FALSE(step(246));
    f = step(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_REPLY_POSTPONED);
    EXPECT_EQ(f->dest, kPeer);

    // Another PDU ready first: it goes out, the request is not handed up a
    // second time, and Reply-Postponed still follows once 247 ms have passed.
    feed_frame(klxtest::MSTP_DATA_EXPECTING_REPLY, kMe, kPeer, read_property_request(3));
    ASSERT_TRUE(receive());
    queue_pdu(255, kOtherPdu);
    clock_.advance_ms(5);
    EXPECT_FALSE(receive());
    f = bus_.next_frame(30ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, kOtherPdu);
    clock_.advance_ms(100);
    EXPECT_FALSE(receive());
    EXPECT_FALSE(bus_.next_frame(10ms));
    f = step(142);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_REPLY_POSTPONED);

    // A broadcast request is handed up but not waited for.
    feed_frame(klxtest::MSTP_DATA_EXPECTING_REPLY, 255, kPeer, read_property_request(4));
    ASSERT_TRUE(receive());
    EXPECT_FALSE(step(300));
}

// The MS/TP thread sleeps for dlmstp_idle_ms: nothing may fall due earlier,
// and the timeout it names must be the one that fires.
TEST_F(MstpNode, IdleTimeNamesTheNextTimeout)
{
    mstp_port_struct_t* port = dlmstp_port();
    // Quiet for ms - 1, a frame or a change of state at ms; the frame, if any.
    const auto due_in = [&](uint32_t ms, const char* where) -> std::optional<MstpFrame> {
        EXPECT_EQ(dlmstp_idle_ms(), ms) << where;
        const auto master = port->Master_State;
        const auto receiver = port->Receive_State;
        clock_.advance_ms(ms - 1);
        receive();
        EXPECT_FALSE(bus_.next_frame(20ms)) << where;
        EXPECT_EQ(port->Master_State, master) << where;
        EXPECT_EQ(port->Receive_State, receiver) << where;
        auto f = step(1);
        EXPECT_TRUE(f || port->Master_State != master || port->Receive_State != receiver) << where;
        return f;
    };

    // A request for this station: bytes waiting, then the reply window; a
    // queued PDU ends the wait at once.
    feed_frame(klxtest::MSTP_DATA_EXPECTING_REPLY, kMe, kPeer, read_property_request(1));
    EXPECT_EQ(dlmstp_idle_ms(), 0u);
    ASSERT_TRUE(receive());
    EXPECT_EQ(dlmstp_idle_ms(), Treply_delay);
    queue_pdu(kPeer, read_property_ack(1));
    EXPECT_EQ(dlmstp_idle_ms(), 0u);
    ASSERT_TRUE(step(0));
    feed_frame(klxtest::MSTP_DATA_EXPECTING_REPLY, kMe, kPeer, read_property_request(2));
    ASSERT_TRUE(receive());
    auto f = due_in(Treply_delay, "answer");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_REPLY_POSTPONED);

    // Silent line: token lost, then the own slot (MAC 3), then each poll.
    due_in(Tno_token, "idle");
    ASSERT_EQ(port->Master_State, MSTP_MASTER_STATE_NO_TOKEN);
    f = due_in(Tslot * kMe, "no token");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dest, kMe + 1);
    f = due_in(Tusage_timeout + 1, "poll for master");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dest, kPeer);

    // The peer answers and gets the token; it stays silent: one retry.
    feed_frame(klxtest::MSTP_REPLY_TO_POLL, kMe, kPeer);
    ASSERT_TRUE(step(0));
    ASSERT_EQ(port->Master_State, MSTP_MASTER_STATE_PASS_TOKEN);
    f = due_in(Tusage_timeout + 1, "pass token");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_TOKEN);

    // Half a header on the line: the frame is given up after Tframe_abort.
    feed({0x55, 0xFF, 0x00});
    ASSERT_FALSE(step(0));
    ASSERT_EQ(port->Receive_State, MSTP_RECEIVE_STATE_HEADER);
    due_in(Tframe_abort + 1, "frame abort");
    EXPECT_EQ(port->Receive_State, MSTP_RECEIVE_STATE_IDLE);
}

// The node reaches the line only through the installed port table: an
// in-memory line serves it as the serial port does.
TEST_F(MstpNode, NodeRunsOnAnInstalledPortTable)
{
    RS485_Set_Port(fuzz::fake_line_port());
    const MstpBytes payload = {1, 2, 3, 4};
    fuzz::line_feed(klxtest::mstp_frame_bytes(klxtest::MSTP_TEST_REQUEST, kMe, kPeer, payload));
    clock_.advance_ms(1);
    receive();
    const auto sent = fuzz::line().sent;
    fuzz::line() = fuzz::FakeLine{};
    RS485_Set_Port(nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], klxtest::mstp_frame_bytes(klxtest::MSTP_TEST_RESPONSE, kPeer, kMe, payload));
    EXPECT_FALSE(bus_.next_frame(20ms));   // nothing went to the serial port
}

TEST_F(MstpNode, TestRequestIsEchoedAndPollIsAnswered)
{
    const MstpBytes payload = {1, 2, 3, 4};
    feed_frame(klxtest::MSTP_TEST_REQUEST, kMe, kPeer, payload);
    auto f = step(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_TEST_RESPONSE);
    EXPECT_EQ(f->data, payload);
    feed_frame(klxtest::MSTP_POLL_FOR_MASTER, kMe, kPeer);
    f = step(1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, klxtest::MSTP_REPLY_TO_POLL);
    EXPECT_EQ(f->dest, kPeer);
}

TEST_F(MstpNode, TransmitBufferRoutesAndRequeues)
{
    BACNET_NPDU_DATA data{};
    npdu_encode_npdu_data(&data, false, MESSAGE_PRIORITY_NORMAL);
    MstpBytes pdu = kOtherPdu;
    BACNET_ADDRESS remote{};
    remote.mac_len = 1;
    remote.mac[0] = 9;
    remote.net = 7;
    remote.source_net = BACNET_PORT_MSTP;

    testing::internal::CaptureStdout();
    EXPECT_EQ(dlmstp_send_pdu(&remote, &data, pdu.data(), 4), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No router for net 7\n\r"), std::string::npos);
    _bcnet_queue_msg msg{};
    ASSERT_EQ(bacnet_queue_GetFromQueue(QUEUE_MSTP_TX, &msg), 1);
    BACNET_NPDU_DATA sent{};
    (void)npdu_decode(msg.data, msg.len, nullptr, nullptr, &sent);   // the flags are checked below
    EXPECT_TRUE(sent.network_layer_message);
    EXPECT_EQ(sent.network_message_type, NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK);

    BACNET_ADDRESS ip_router{};
    ip_router.mac_len = 6;
    Router_Entry_Add(&ip_router, 7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dlmstp_send_pdu(&remote, &data, pdu.data(), 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Router mac len 6 net=7\n\r");

    BACNET_ADDRESS mstp_router{};
    mstp_router.mac_len = 1;
    mstp_router.mac[0] = 40;
    Router_Entry_Add(&mstp_router, 7);
    EXPECT_EQ(dlmstp_send_pdu(&remote, &data, pdu.data(), 4), 4);
    EXPECT_EQ(dlmstp_port()->TransmitPacketDest, 40);
    // A second PDU while one is pending goes to the end of the queue.
    EXPECT_EQ(dlmstp_send_pdu(&remote, &data, pdu.data(), 4), 4);
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_MSTP_TX), 1);
    bacnet_queue_init();   // the requeued PDU waits for a token this test does not pass
}

TEST_F(MstpNode, SettersValidateAndPersist)
{
    EXPECT_TRUE(dlmstp_set_max_master(10));
    EXPECT_FALSE(dlmstp_set_max_master(2));       // below the own address
    EXPECT_FALSE(dlmstp_set_max_master(128));
    EXPECT_TRUE(dlmstp_set_mac_address(20));      // raises max master
    EXPECT_EQ(dGetGeneralData().max_masters, 20);
    EXPECT_FALSE(dlmstp_set_mac_address(128));
    EXPECT_FALSE(dlmstp_set_max_info_frames(0));
    EXPECT_TRUE(dlmstp_set_max_info_frames(4));
    EXPECT_FALSE(dlmstp_set_baud_rate(4800));
    bus_.unplug();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dlmstp_set_baud_rate(9600));      // saved although the line is gone
    testing::internal::GetCapturedStderr();
    const _GEN_DEFS rec = dGetGeneralData();
    EXPECT_EQ(rec.bacnet_mac, 20);
    EXPECT_EQ(rec.max_info_frames, 4);
    EXPECT_EQ(rec.baudrate, 9600u);
    dReplaceGeneralData(_GEN_DEFS{});
    ASSERT_TRUE(LoadConfig());   // from eeprom.bin and configuration.json
    EXPECT_EQ(dGetGeneralData().bacnet_mac, 20);
    EXPECT_EQ(dGetGeneralData().max_masters, 20);
    EXPECT_EQ(dGetGeneralData().baudrate, 9600u);
}

// At start-up the stored settings are set again and saved; when that save
// fails there is nobody to answer, and the link still runs with them.
TEST_F(MstpNode, StartUpSettingsStayInUseWhenTheRecordCannotBeSaved)
{
    std::filesystem::create_directory(dir_ / "configuration.json.tmp");   // the save's temporary file
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dlmstp_set_max_master(30, ParamsSave::keep));
    EXPECT_TRUE(dlmstp_set_mac_address(20, ParamsSave::keep));
    EXPECT_TRUE(dlmstp_set_max_info_frames(4, ParamsSave::keep));
    EXPECT_TRUE(dlmstp_set_baud_rate(38400, ParamsSave::keep));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: cannot save "), std::string::npos) << out;
    EXPECT_EQ(dlmstp_mac_address(), 20);
    EXPECT_EQ(dlmstp_max_master(), 30);
    EXPECT_EQ(dlmstp_max_info_frames(), 4);
    EXPECT_EQ(dlmstp_baud_rate(), 38400u);
}

// What one manager step left in transmit queue 0.
std::string queued_announcements()
{
    static _bcnet_queue_msg msg;
    std::string what;
    while (bacnet_queue_GetFromQueue(QUEUE_MSTP_TX, &msg) > 0) {
        BACNET_ADDRESS dest{};
        BACNET_NPDU_DATA data{};
        const int off = npdu_decode(msg.data, msg.len, &dest, nullptr, &data);
        EXPECT_EQ(msg.src.mac_len, 1);
        EXPECT_EQ(msg.src.mac[0], 255);
        if (!what.empty()) what += ",";
        if (data.network_layer_message)
            what += data.network_message_type == NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK ? "i-am-router" : "who-is-router";
        else if (off >= 0 && msg.data[off + 1] == 0x00)
            what += "i-am";
        else if (off >= 0 && msg.data[off + 1] == 0x08)
            what += "who-is";
    }
    return what;
}

TEST_F(MstpNode, ManagerAnnouncesAndFallsQuietOnASilentLine)
{
    clock_.set_tick(10'000);   // the I-Am-Router-To-Network timer runs from tick 0
    mstp_manager_exit();       // fresh counters, no thread
    RS485_Initialize();        // the line again: nothing is queued for a closed one
    ASSERT_TRUE(RS485_Set_Baud_Rate(115200));
    testing::internal::CaptureStdout();
    mstp_manager_frame_received();
    for (int pass = 1; pass <= 10; ++pass) {
        mstp_manager_step();
        EXPECT_EQ(queued_announcements(), "") << pass;
    }
    mstp_manager_step();
    EXPECT_EQ(queued_announcements(), "i-am");
    struct Due {
        uint64_t at_ms;
        const char* what;
    };
    const Due schedule[] = {{1999, ""}, {2001, "who-is"}, {2002, "who-is-router"}, {3000, ""}};
    uint64_t now = 0;
    for (const Due& due : schedule) {
        clock_.advance_ms(due.at_ms - now);
        now = due.at_ms;
        mstp_manager_frame_received();
        mstp_manager_step();
        EXPECT_EQ(queued_announcements(), due.what) << due.at_ms;
    }
    // 60 s without a frame: the counter starts over and nothing is announced,
    // not even once the hourly router announcement is due.
    clock_.set_tick(3'600'001);
    for (int pass = 0; pass < 30; ++pass) {
        mstp_manager_step();
        EXPECT_EQ(queued_announcements(), "") << pass;
    }
    // Frames again: start-up announcements as at the beginning.
    mstp_manager_frame_received();
    for (int pass = 0; pass < 11; ++pass) mstp_manager_step();
    EXPECT_EQ(queued_announcements(), "i-am,i-am-router");
    testing::internal::GetCapturedStdout();
    mstp_manager_exit();
}

// Timer slack of a thread in ns (/proc/<tid> exists for every thread).
long timer_slack_ns(const std::string& tid)
{
    std::ifstream in("/proc/" + tid + "/timerslack_ns");
    long ns = -1;
    in >> ns;
    return ns;
}

// The MS/TP thread sets its 1 us timer slack once, when it starts (the
// turnaround sleeps and the wake-up waits need it); nobody else's changes.
TEST_F(MstpNode, ManagerThreadStartsWithFineTimerSlack)
{
    mstp_manager_exit();
    const long own = timer_slack_ns(std::to_string(gettid()));
    testing::internal::CaptureStdout();
    ASSERT_EQ(mstp_manager_init(), 0);
    std::string mstp_tid;
    long slack = -1;
    for (int waited = 0; waited < 2000 && slack != 1000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "klx-mstp") mstp_tid = task.path().filename().string();
        }
        if (!mstp_tid.empty()) slack = timer_slack_ns(mstp_tid);
    }
    mstp_manager_exit();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(mstp_tid.empty());
    EXPECT_EQ(slack, 1000);
    EXPECT_EQ(timer_slack_ns(std::to_string(gettid())), own);
}

}  // namespace

namespace {

std::vector<MstpBytes> pcap_records(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const MstpBytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<MstpBytes> out;
    for (size_t at = 24; at + 16 <= all.size();) {
        const size_t len = all[at + 8] | all[at + 9] << 8;
        out.emplace_back(all.begin() + static_cast<long>(at + 16), all.begin() + static_cast<long>(at + 16 + len));
        at += 16 + len;
    }
    return out;
}

TEST_F(MstpNode, LineIsCutIntoFramesAndNoiseAndCountedPerStation)
{
    ASSERT_EQ(mstp_capture_start("line.pcap", 0), 0);
    const MstpBytes noise = {0x01, 0x02, 0x03};
    const MstpBytes good = klxtest::mstp_frame_bytes(6, kMe, kPeer, kOtherPdu);
    MstpBytes bad_header = klxtest::mstp_frame_bytes(0, 9, kPeer);
    bad_header[7] ^= 0x01;
    MstpBytes bad_data = klxtest::mstp_frame_bytes(6, 9, kPeer, kOtherPdu);
    bad_data.back() ^= 0x80;
    const MstpBytes token = klxtest::mstp_frame_bytes(0, 9, kPeer);
    const MstpBytes cut = MstpBytes(token.begin(), token.begin() + 5);
    const MstpBytes impostor = klxtest::mstp_frame_bytes(6, 9, kMe, kOtherPdu);
    const MstpBytes test_request = klxtest::mstp_frame_bytes(3, kMe, kPeer, {0xAB});

    // Each step: bytes on the line, then the records they make.
    struct Step {
        const char* name;
        MstpBytes bytes;
        uint64_t silence_ms;
        std::vector<MstpBytes> records;
    };
    const Step steps[] = {
        {"noise waits for the next frame", noise, 0, {}},
        {"then comes before it", good, 0, {noise, good}},
        {"bad header", bad_header, 0, {bad_header}},
        {"bad data CRC", bad_data, 0, {bad_data}},
        {"repeated preamble: the first 0x55 is noise", with_extra_preamble(token), 0, {{0x55}, token}},
        {"frame cut by silence", cut, 51, {cut}},
        {"noise alone goes out after a silence", noise, 51, {noise}},
        {"our MAC from someone else", impostor, 0, {impostor}},
    };
    std::vector<MstpBytes> expected;
    for (const Step& s : steps) {
        feed(s.bytes);
        receive();
        clock_.advance_ms(s.silence_ms);
        receive();
        expected.insert(expected.end(), s.records.begin(), s.records.end());
    }
    // What the node sends is captured too, and its own echo is no impostor.
    feed(test_request);
    const auto response = step(1);
    ASSERT_TRUE(response);
    expected.push_back(test_request);
    expected.push_back(response->raw);
    feed(response->raw);
    receive();
    expected.push_back(response->raw);
    mstp_capture_stop();

    const auto records = pcap_records("line.pcap");
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], expected[i]) << "record " << i;

    MSTP_STATION_STATS peer{};
    ASSERT_TRUE(mstp_line_station(kPeer, &peer));
    EXPECT_EQ(peer.rx_frames, 4u);   // good, bad data, token, test request
    EXPECT_EQ(peer.header_crc_errors, 1u);
    EXPECT_EQ(peer.data_crc_errors, 1u);
    EXPECT_EQ(peer.tokens_from, 1u);
    EXPECT_NE(peer.last_heard, 0u);
    MSTP_STATION_STATS other{};
    ASSERT_TRUE(mstp_line_station(9, &other));
    EXPECT_EQ(other.tokens_to, 1u);
    EXPECT_EQ(other.rx_frames, 0u);
    EXPECT_FALSE(mstp_line_station(42, &other));
    const MSTP_LINE_STATS line = mstp_line_stats();
    EXPECT_EQ(line.noise_octets, 2 * noise.size() + 1);
    EXPECT_EQ(line.duplicate_mac_frames, 1u);
}

TEST_F(MstpNode, StationsCountTokensPollRepliesAndReplyTimeouts)
{
    join_peer();   // kPeer answered a poll and got the token
    MSTP_STATION_STATS peer{};
    ASSERT_TRUE(mstp_line_station(kPeer, &peer));
    EXPECT_EQ(peer.pfm_replies, 1u);
    EXPECT_EQ(peer.tokens_to, 1u);
    // The token comes back; a request to kPeer goes unanswered.
    feed_frame(klxtest::MSTP_TOKEN, kMe, kPeer);
    queue_pdu(kPeer, read_property_request(7), true);
    auto f = step(1);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, klxtest::MSTP_DATA_EXPECTING_REPLY);
    step(261);
    ASSERT_TRUE(mstp_line_station(kPeer, &peer));
    EXPECT_EQ(peer.tokens_from, 1u);
    EXPECT_EQ(peer.reply_timeouts, 1u);
}

}  // namespace
