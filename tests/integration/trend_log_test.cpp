// Trend logs over BACnet/IP: trendlogs.json logs an analog value every 0.2 s,
// on change, and with a second property in a trend log multiple. The client
// reads the buffers back with ReadRange by position, sequence number and time
// (paging as a supervisor does, within a small max-APDU and in segments),
// receives the BUFFER_READY notification, finds it in GetEventInformation and
// acknowledges it. tshark decodes every request and answer. Without the
// switch nothing of it shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <thread>

#include "client_helpers.h"
#include "controller_fixture.h"
#include "codec/bacapp.h"
#include "objects/trend_log.h"
#include "services/apdu.h"
#include "services/event.h"
#include "services/read_range.h"
#include "support/av_program.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;
using klx::test::Frame;

// A notification class whose recipient is `recipient`, every transition acknowledged.
std::string program(const std::string& recipient)
{
    // Builds the assembler text for the controller's test program. Strings and values are placed
    // in D memory, then a notification class is created (.create NC) whose fields point at them,
    // and the analog values from analog_values_program follow. The priority set at D[3006], 120,
    // is the one the buffer-ready test expects in the notification.
    std::string p = "        .string D[1000] \"Registrazioni\"\n";
    p += "        .string D[1100] \"" + recipient + "\"\n";
    p += "        .set u32 D[3000] 1\n        .set u8 D[3004] 100\n        .set u8 D[3005] 110\n";
    p += "        .set u8 D[3006] 120\n        .set u8 D[3007] 7\n        .set u32 D[3008] 300\n";
    p += "        .set u32 D[3012] 3\n        .set u32 D[3016] 2\n";
    p += ".create NC D[3400] name=D[1000] instance=1 mode=3 pNotif_Class=D[3000] pPriority[0]=D[3004] "
         "pPriority[1]=D[3005] pPriority[2]=D[3006] pAckRequired=D[3007] pParUint[0]=D[3008] pParUint[1]=D[3012] "
         "pParSend=D[3016] pDescription=D[3020] pRecipient=D[1100]\n";
    return p + analog_values_program(1);
}

// There are four entries. Trend log 1 samples AV 1 with notification threshold 10 and notification
// class 1. Trend log 2 logs on change. Trend log 3 has a negative buffer size and must be refused
// at start. The trend log multiple records AV 1's value and its units under one stamp. The tests
// count on these numbers, so changing them changes the expected results.
constexpr const char* kTrendLogs = R"({
    "flush_interval_ms": 1000,
    "trend_logs": [
        {"instance": 1, "name": "AV1 ogni 0.2 s", "source": {"object": "analog-value:1", "property": "present-value"},
         "log_interval": 20, "buffer_size": 200, "notification_threshold": 10, "notification_class": 1},
        {"instance": 2, "name": "AV1 al cambio", "source": {"object": "analog-value:1"}, "logging_type": "cov"},
        {"instance": 3, "name": "rifiutato", "source": {"object": "analog-value:1"}, "buffer_size": -1},
        {"type": "trend-log-multiple", "instance": 1, "name": "AV1 multiplo", "log_interval": 50,
         "sources": [{"object": "analog-value:1"}, {"object": "analog-value:1", "property": "units"}]}
    ]
})";

// A datagram socket on loopback that receives the notifications.
class Listener {
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Port 0, left by the value-initialisation, lets the kernel choose a free port.
        // getsockname then reads that port back so the recipient string can name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The next event notification within the deadline, and its datagram.
    bool next(BACNET_EVENT_NOTIFICATION_DATA* out, Frame* datagram, std::chrono::seconds deadline = 15s)
    {
        // Polls in 100 ms slices so the deadline is checked even when nothing arrives. Datagrams
        // that are not a decodable unconfirmed EventNotification are dropped and waiting goes on.
        // On success it returns both the decoded notification and the raw datagram, for tshark;
        // false means the deadline passed.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            // The buffer takes up to 1600 bytes and is then cut to the received length, so the
            // APDU parser sees no trailing bytes.
            Frame d(1600);
            const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
            if (n <= 0)
                continue;
            d.resize(static_cast<std::size_t>(n));
            const BacBytes apdu = bacnet_datagram_apdu(d);
            // The first two APDU bytes are the PDU type and the service choice; the decoder gets
            // only the bytes after them.
            if (apdu.size() > 2 && apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST &&
                apdu[1] == SERVICE_UNCONFIRMED_EVENT_NOTIFICATION &&
                event_notify_decode_service_request(apdu.data() + 2, static_cast<unsigned>(apdu.size() - 2), out) > 0) {
                *datagram = d;
                return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One ReadRange answer: the reply as received, its decoded ack header (left empty unless the reply
// is a ComplexAck), and the log records decoded from the ack's item data.
struct RangeResult {
    BacReply reply;
    BACNET_READ_RANGE_ACK ack{};
    std::vector<RR_LOG_RECORD> records;
};

class TrendLogProcess : public ControllerProcess {
protected:
    void start_with(const std::string& extensions)
    {
        // The listener's port is formatted as four hex digits at the end of the recipient string
        // the notification class points to, so buffer-ready notifications reach this test's
        // socket. trendlogs.json is written into the work directory before the controller starts.
        char recipient[96];
        std::snprintf(recipient, sizeof recipient, "1111111,00:00,24:00,9,0,111,[0,7F000001%04X]", listener_.port());
        dir_.write("trendlogs.json", kTrendLogs);
        ControllerProcess::start(R"("extensions": {)" + extensions + "}, ", program(recipient));
    }

    // The program's variable behind AV 1's present value (D[10040]) set through the command port.
    void drive(float value)
    {
        // The command port number is read from configuration.json in the work directory. A
        // non-zero klxctl exit fails the test and shows the tool's output.
        const auto conf = nlohmann::json::parse(std::ifstream(dir_.path() / "configuration.json"), nullptr, false);
        const int port = conf["il_conf"]["bsp_conf"]["IPPort"].get<int>();
        const ToolRun run = run_tool("klxctl", {"-p", std::to_string(port), "-T", "real", "mem-write", "10040",
                                                std::to_string(value)},
                                     dir_.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }

    // max_apdu: sent as the request's max-APDU without accepting segments (0: the client's own header).
    RangeResult read_range(std::uint16_t type, std::uint32_t instance, RR_RANGE by, std::uint32_t reference,
                           std::int32_t count, const BACNET_DATE_TIME& time = {}, unsigned max_apdu = 0)
    {
        // Encodes the whole confirmed request and keeps a copy in requests_, wrapped in NPDU and
        // BVLC headers, so expect_wire_ok can have tshark decode it.
        BACNET_READ_RANGE_DATA rr{};
        rr.object = BACNET_OBJECT_ID{type, instance};
        rr.property = PROP_LOG_BUFFER;
        rr.array_index = BACNET_ARRAY_ALL;
        rr.range = by;
        rr.reference = reference;
        rr.time = time;
        rr.count = count;
        std::uint8_t apdu[MAX_APDU];
        const int len = rr_encode_apdu(apdu, 0, &rr);
        EXPECT_GT(len, 4);
        requests_.push_back(klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(Frame(apdu, apdu + len), true)));
        RangeResult out;
        // With max_apdu set, the encoded header is patched in place: byte 1 becomes the encoded
        // max-APDU and byte 2 the invoke ID 200, which wait_reply then waits for. Otherwise
        // request() adds its own header, so only the service data after the 4 header bytes is
        // passed.
        if (max_apdu != 0) {
            BacBytes raw(apdu, apdu + len);
            raw[1] = apdu_encode_max_apdu(max_apdu);
            raw[2] = 200;
            client_.send_apdu(raw, true);
            out.reply = client_.wait_reply(200, 3000);
        } else {
            out.reply = client_.request(SERVICE_CONFIRMED_READ_RANGE, BacBytes(apdu + 4, apdu + len));
        }
        // Errors, rejects and aborts come back with no records; callers check reply.kind or the
        // record count.
        if (out.reply.kind != BacReply::ComplexAck)
            return out;
        BacBytes& data = out.reply.service_data;
        EXPECT_GT(rr_ack_decode_service_request(data.data(), static_cast<unsigned>(data.size()), &out.ack), 0);
        // Records are decoded back to back from the ack's item data, and each call returns the
        // bytes it used. Trend log multiple records are decoded in their multi-value form. A
        // record that fails to decode ends the loop, and the count check below then fails as well.
        unsigned at = 0;
        while (at < out.ack.items_len) {
            RR_LOG_RECORD r{};
            const int n = rr_decode_log_record(out.ack.items + at, out.ack.items_len - at,
                                               type == OBJECT_TREND_LOG_MULTIPLE, &r);
            if (n <= 0) {
                ADD_FAILURE() << "record " << out.records.size() << " does not decode";
                break;
            }
            out.records.push_back(r);
            at += static_cast<unsigned>(n);
        }
        EXPECT_EQ(out.records.size(), out.ack.item_count);
        return out;
    }

    // A bit string property as "0101..."; empty when it is none.
    std::string bits(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property)
    {
        // Returns empty when the read fails, when the ack or its value does not decode, or when
        // the value is not a bit string. Character i of the result is bit i.
        const BacReply reply = client_.read_property(type, instance, property);
        BacBytes data = reply.service_data;
        BACNET_READ_PROPERTY_DATA rp{};
        BACNET_APPLICATION_DATA_VALUE v{};
        if (reply.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(data.data(), static_cast<unsigned>(data.size()), &rp) <= 0 ||
            bacapp_decode_application_data(rp.application_data, static_cast<std::uint32_t>(rp.application_data_len),
                                           &v) <= 0 ||
            v.tag != BACNET_APPLICATION_TAG_BIT_STRING)
            return {};
        std::string out;
        for (std::uint8_t i = 0; i < bitstring_bits_used(&v.type.Bit_String); ++i)
            out += bitstring_bit(&v.type.Bit_String, i) ? '1' : '0';
        return out;
    }

    std::uint32_t unsigned_of(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property)
    {
        // The "0" prefix lets an empty text from a failed read give 0 instead of making stoul
        // throw: "" becomes "0" → 0, and "25" becomes "025" → 25.
        return static_cast<std::uint32_t>(std::stoul("0" + read_text(type, instance, property)));
    }

    // Waits until the trend log holds at least n records.
    bool holds(std::uint16_t type, std::uint32_t instance, std::uint32_t n)
    {
        // 150 tries 100 ms apart give about 15 s before giving up.
        for (int i = 0; i < 150; ++i) {
            if (unsigned_of(static_cast<BACNET_OBJECT_TYPE>(type), instance, PROP_RECORD_COUNT) >= n)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The check is skipped, not failed, without tshark. Every request sent, every frame the client
    // received and any extra frames are checked together, and the decode must contain at least one
    // readRange.
    void expect_wire_ok(const std::vector<Frame>& extra = {})
    {
        if (!klx::test::wireshark_available())
            GTEST_SKIP() << "tshark not installed";
        std::vector<Frame> frames = requests_;
        for (const auto& f : client_.received())
            frames.push_back(f);
        for (const auto& f : extra)
            frames.push_back(f);
        const auto report = klx::test::wireshark_check_bip(frames);
        EXPECT_TRUE(report.ok) << report.problems;
        EXPECT_NE(report.decode.find("readRange"), std::string::npos);
    }

    Listener listener_;
    std::vector<Frame> requests_;
};

// The record keeps a REAL's bits in its value field; memcpy turns them back into a float without
// breaking aliasing rules.
float real_of(const TREND_ITEM& i)
{
    float f = 0;
    std::memcpy(&f, &i.value, sizeof f);
    return f;
}

// Returns the milliseconds from TrendLog_DateTime_To_Ms; the tests only compare such values with
// each other. A stamp that does not convert fails the test and gives 0.
std::int64_t seconds_of(const BACNET_DATE_TIME& dt)
{
    std::int64_t ms = 0;
    EXPECT_TRUE(TrendLog_DateTime_To_Ms(dt, &ms));
    return ms;
}

TEST_F(TrendLogProcess, BufferOfAChangingValueReadBackByPositionSequenceAndTime)
{
    // Segmentation is switched on for the segmented ReadRange further down.
    start_with(R"("trend_log": true, "segmentation": true)");
    // Entry 3, with buffer_size -1, must be refused with a message naming the field, while the
    // other entries load.
    EXPECT_NE(proc_.output().find("trend log entry 3 refused: \"buffer_size\""), std::string::npos) << proc_.output();
    // Waiting for five records before the write makes the oldest records hold AV 1's start value,
    // which the position read expects to be 0.5.
    ASSERT_TRUE(holds(OBJECT_TRENDLOG, 1, 5)) << proc_.output();
    drive(42.5f);
    // The paging, time and segmented reads below count on thirty records. The COV log needs two:
    // the start value and the change.
    ASSERT_TRUE(holds(OBJECT_TRENDLOG, 1, 30));
    EXPECT_TRUE(holds(OBJECT_TRENDLOG, 2, 2)) << "the change is logged by the COV trend log";

    // Log_Buffer is for ReadRange only.
    const BacReply rp = client_.read_property(OBJECT_TRENDLOG, 1, PROP_LOG_BUFFER);
    EXPECT_EQ(rp.kind, BacReply::Error);
    EXPECT_EQ(rp.error_code, static_cast<std::uint32_t>(ERROR_CODE_READ_ACCESS_DENIED));

    // By position: the oldest five, and the three before the fifth.
    const RangeResult first = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 1, 5);
    ASSERT_EQ(first.reply.kind, BacReply::ComplexAck) << bacnet_reply_text(first.reply);
    ASSERT_EQ(first.records.size(), 5u);
    // Reading from position 1 includes the oldest record, so only FIRST_ITEM is set; answers by
    // position carry no first sequence number.
    EXPECT_EQ(first.ack.flags, RR_FIRST_ITEM);
    EXPECT_FALSE(first.ack.has_first_sequence);
    EXPECT_EQ(first.records[0].values[0].tag, TrendTag::real);
    EXPECT_FLOAT_EQ(real_of(first.records[0].values[0]), 0.5f);
    EXPECT_TRUE(first.records[0].has_flags);
    // A count of -3 from position 5 reads backwards over positions 3, 4 and 5. The last of them is
    // the fifth record read above, so their stamps match.
    const RangeResult back = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 5, -3);
    ASSERT_EQ(back.records.size(), 3u);
    EXPECT_EQ(seconds_of(back.records[2].stamp), seconds_of(first.records[4].stamp));

    // By sequence number, ten per request as a supervisor pages: no gap, no repeat, the new value seen.
    std::uint32_t next = 1;
    // Each page starts at the sequence number after the last one read, so first_sequence equal to
    // next proves no record was skipped or read twice. Paging ends on an empty page, on LAST_ITEM,
    // or after 100 pages.
    std::size_t read = 0;
    bool saw_write = false;
    for (int page = 0; page < 100; ++page) {
        const RangeResult r = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::sequence, next, 10);
        ASSERT_EQ(r.reply.kind, BacReply::ComplexAck) << bacnet_reply_text(r.reply);
        if (r.records.empty())
            break;
        ASSERT_TRUE(r.ack.has_first_sequence);
        EXPECT_EQ(r.ack.first_sequence, next);
        for (const auto& rec : r.records)
            saw_write = saw_write || (rec.kind == TrendKind::value && real_of(rec.values[0]) == 42.5f);
        next += static_cast<std::uint32_t>(r.records.size());
        read += r.records.size();
        if (r.ack.flags & RR_LAST_ITEM)
            break;
    }
    EXPECT_GE(read, 30u);
    EXPECT_TRUE(saw_write);

    // By time: strictly after the third record's stamp, and strictly before it.
    const BACNET_DATE_TIME third = first.records[2].stamp;
    // With a positive count by time, the answer holds records strictly after the stamp, that is
    // records 4 to 7, so the first sequence is 4. With -10 it holds those before the stamp; only
    // records 1 and 2 exist, so two come back with FIRST_ITEM set.
    const RangeResult after = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::time, 0, 4, third);
    ASSERT_EQ(after.records.size(), 4u);
    EXPECT_GT(seconds_of(after.records[0].stamp), seconds_of(third));
    EXPECT_TRUE(after.ack.has_first_sequence);
    EXPECT_EQ(after.ack.first_sequence, 4u);
    const RangeResult before = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::time, 0, -10, third);
    ASSERT_EQ(before.records.size(), 2u);
    EXPECT_EQ(before.ack.flags, RR_FIRST_ITEM);
    EXPECT_EQ(before.ack.first_sequence, 1u);

    // The trend log multiple: both values under one stamp.
    ASSERT_TRUE(holds(OBJECT_TREND_LOG_MULTIPLE, 1, 3));
    // Each record of the trend log multiple holds one value per source: values[0] is AV 1's
    // present value and values[1] its units, an enumerated 62.
    const RangeResult multiple = read_range(OBJECT_TREND_LOG_MULTIPLE, 1, RR_RANGE::position, 1, 3);
    ASSERT_EQ(multiple.records.size(), 3u);
    EXPECT_EQ(multiple.records[0].count, 2u);
    EXPECT_EQ(multiple.records[0].values[1].tag, TrendTag::enumerated);
    EXPECT_EQ(multiple.records[0].values[1].value, 62u);

    // A small max-APDU takes what fits and says more are there; segments take them all.
    const RangeResult small = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 1, 100, {}, 206);
    ASSERT_EQ(small.reply.kind, BacReply::ComplexAck);
    EXPECT_GT(small.records.size(), 3u);
    EXPECT_LT(small.records.size(), 30u);
    EXPECT_EQ(small.ack.flags, RR_FIRST_ITEM | RR_MORE_ITEMS);
    // Accepting segments with the same 206-byte limit lets all 30 records come back in one
    // segmented ack. The client is then set back to unsegmented requests with a 1476-byte limit
    // for the rest of the test.
    client_.accept_segments = true;
    client_.max_apdu = 206;
    const RangeResult segmented = read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 1, 30);
    ASSERT_EQ(segmented.reply.kind, BacReply::ComplexAck) << bacnet_reply_text(segmented.reply);
    EXPECT_EQ(segmented.records.size(), 30u);
    EXPECT_EQ(segmented.ack.flags & RR_MORE_ITEMS, 0);
    client_.accept_segments = false;
    client_.max_apdu = 1476;

    // Refusals: unknown object, not a list, a count of 0.
    EXPECT_EQ(read_range(OBJECT_TRENDLOG, 9, RR_RANGE::position, 1, 1).reply.error_code,
              static_cast<std::uint32_t>(ERROR_CODE_UNKNOWN_OBJECT));
    // The request is built by hand because read_range always asks for Log_Buffer; AV 1's present
    // value is not a list.
    BACNET_READ_RANGE_DATA rr{BACNET_OBJECT_ID{OBJECT_ANALOG_VALUE, 1}, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL,
                              RR_RANGE::all, 0, {}, 0};
    std::uint8_t req[64];
    const int req_len = rr_encode_apdu(req, 0, &rr);
    const BacReply not_list = client_.request(SERVICE_CONFIRMED_READ_RANGE, BacBytes(req + 4, req + req_len));
    EXPECT_EQ(not_list.error_code, static_cast<std::uint32_t>(ERROR_CODE_PROPERTY_IS_NOT_A_LIST));
    // A count of 0 is rejected, not answered with an error.
    EXPECT_EQ(read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 1, 0).reply.kind, BacReply::Reject);
    // The bacnet tool: one page as JSON, the whole buffer paged as CSV.
    const ToolRun page = run_tool("bacnet", {"--port", std::to_string(port_), "--json", "read-range", "trend-log", "1",
                                             "sequence", "2", "3"},
                                  dir_.path());
    ASSERT_EQ(page.status, 0) << page.out << page.err;
    const auto json = nlohmann::json::parse(page.out, nullptr, false);
    // Asked by sequence from 2 for 3 records, the tool must report that start as first-sequence.
    ASSERT_EQ(json["records"].size(), 3u) << page.out;
    EXPECT_EQ(json["first-sequence"], 2);
    EXPECT_EQ(json["records"][0]["kind"], "value");
    const ToolRun csv = run_tool("bacnet", {"--port", std::to_string(port_), "--csv", "trend", "trend-log", "1"},
                                 dir_.path());
    ASSERT_EQ(csv.status, 0) << csv.err;
    // The CSV starts with its header and sequence 1. At least 31 newlines means the header plus
    // the 30 records waited for, and the written 42.5 must show as a value row.
    EXPECT_EQ(csv.out.rfind("sequence,time,kind,values\n1,", 0), 0u) << csv.out;
    EXPECT_GE(std::count(csv.out.begin(), csv.out.end(), '\n'), 31) << csv.out;
    EXPECT_NE(csv.out.find(",value,42.5\n"), std::string::npos) << csv.out;
    // From a time on: --since, or the time after the object (the older form), the object in one word or two.
    char since[32];
    // The third record's stamp as YYYY-MM-DDTHH:MM:SS.hh, the form --since takes.
    std::snprintf(since, sizeof since, "%04u-%02u-%02uT%02u:%02u:%02u.%02u", unsigned{third.date.year},
                  unsigned{third.date.month}, unsigned{third.date.day}, unsigned{third.time.hour},
                  unsigned{third.time.min}, unsigned{third.time.sec}, unsigned{third.time.hundredths});
    // Runs the bacnet tool's CSV trend command with the common port options put before the given
    // arguments.
    const auto trend = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(port_), "--csv", "trend"});
        return run_tool("bacnet", args, dir_.path());
    };
    const ToolRun newer = trend({"trend-log:1", "--since", since});
    ASSERT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(newer.out.rfind("sequence,time,kind,values\n", 0), 0u) << newer.out;
    // As with ReadRange by time, the first row after the header is sequence 4, the first record
    // after the third's stamp.
    EXPECT_EQ(std::stoul(newer.out.substr(newer.out.find('\n') + 1)), 4u) << newer.out;
    const ToolRun positional = trend({"trend-log", "1", since});
    EXPECT_EQ(positional.status, 0) << positional.err;
    // Records logged meanwhile may end the later run: the same records from the same start.
    EXPECT_EQ(positional.out.substr(0, newer.out.size() / 2), newer.out.substr(0, newer.out.size() / 2));
    // Exit status 3 is expected for a time given twice, for a time that does not parse, and for an
    // instance that is not a number.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"trend-log", "1", since, "--since", since},
                                                std::vector<std::string>{"trend-log:1", "--since", "noon"},
                                                std::vector<std::string>{"trend-log:x"}})
        EXPECT_EQ(trend(bad).status, 3) << bad[0];
    // --since is refused with another command as well.
    EXPECT_EQ(run_tool("bacnet", {"--since", since, "read", "av", "1", "present-value"}, dir_.path()).status, 3);
    // Every ReadRange sent in this test, together with the answers, must decode in tshark without
    // problems.
    expect_wire_ok();
}

TEST_F(TrendLogProcess, BufferReadyReachesTheRecipientIsListedAndAcknowledged)
{
    start_with(R"("trend_log": true, "event_information": true)");
    BACNET_EVENT_NOTIFICATION_DATA n{};
    Frame datagram;
    // The first notification must come from trend log 1, the only entry with a notification class.
    // It is a buffer-ready event, goes to normal and uses the class's third priority, D[3006] =
    // 120.
    ASSERT_TRUE(listener_.next(&n, &datagram)) << proc_.output();
    EXPECT_EQ(n.eventType, EVENT_BUFFER_READY);
    EXPECT_EQ(n.eventObjectIdentifier.type, OBJECT_TRENDLOG);
    EXPECT_EQ(n.eventObjectIdentifier.instance, 1u);
    EXPECT_EQ(n.toState, EVENT_STATE_NORMAL);
    EXPECT_TRUE(n.ackRequired);
    EXPECT_EQ(n.priority, 120);
    const auto& p = n.notificationParams.bufferReady;
    EXPECT_EQ(p.bufferProperty.objectIdentifier.type, OBJECT_TRENDLOG);
    EXPECT_EQ(p.bufferProperty.propertyIdentifier, static_cast<std::uint32_t>(PROP_LOG_BUFFER));
    // Previous 0 and current at least 10: this is the first notification, sent once the threshold
    // of 10 records was reached.
    EXPECT_EQ(p.previousNotification, 0u);
    EXPECT_GE(p.currentNotification, 10u);

    const auto events = event_summaries(client_);
    ASSERT_EQ(events.count({OBJECT_TRENDLOG, 1}), 1u);
    // Acked transitions are in to-offnormal, to-fault, to-normal order, so "110" means the
    // to-normal buffer-ready is still waiting for acknowledgement.
    EXPECT_EQ(events.at({OBJECT_TRENDLOG, 1}).acked, "110");

    // The AcknowledgeAlarm request is built by hand: process ID 9, the trend log, the acknowledged
    // state normal, the notification's time stamp, an acknowledgement source, and that same stamp
    // as the time of acknowledgement. The buffer is cut to the encoded length.
    BacBytes req(128);
    std::uint8_t* q = req.data();
    int len = encode_context_unsigned(q, 0, 9);
    len += encode_context_object_id(q + len, 1, OBJECT_TRENDLOG, 1);
    len += encode_context_enumerated(q + len, 2, EVENT_STATE_NORMAL);
    len += bacapp_encode_context_timestamp(q + len, 3, &n.timeStamp);
    BACNET_CHARACTER_STRING source{};
    (void)characterstring_init_ansi(&source, "supervisore");
    len += encode_context_character_string(q + len, 4, &source);
    len += bacapp_encode_context_timestamp(q + len, 5, &n.timeStamp);
    req.resize(static_cast<std::size_t>(len));
    const BacReply ack = client_.request(SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, req);
    EXPECT_EQ(ack.kind, BacReply::SimpleAck) << bacnet_reply_text(ack);
    EXPECT_EQ(bits(OBJECT_TRENDLOG, 1, PROP_ACKED_TRANSITIONS), "111");
    EXPECT_EQ(event_summaries(client_).count({OBJECT_TRENDLOG, 1}), 0u) << "acknowledged: no longer listed";

    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    // Only the notification datagram is checked here, for its buffer-ready decoding.
    const auto report = klx::test::wireshark_check_bip({datagram});
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("buffer-ready"), std::string::npos) << report.decode;
}

TEST_F(TrendLogProcess, SwitchedOffNothingOfItShows)
{
    // Only COV is enabled and trend_log is left out, so the trendlogs.json written by start_with
    // must have no effect.
    start_with(R"("cov": true)");
    EXPECT_EQ(read_text(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_OBJECT_LIST).find("trend-log"), std::string::npos);
    const BacReply tl = client_.read_property(OBJECT_TRENDLOG, 1, PROP_OBJECT_NAME);
    EXPECT_EQ(tl.kind, BacReply::Error);
    EXPECT_EQ(tl.error_code, static_cast<std::uint32_t>(ERROR_CODE_UNKNOWN_OBJECT));
    // Bit 20 of the object types and bit 35 (ReadRange) of the services stay clear.
    const std::string types = bits(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED);
    const std::string services = bits(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_PROTOCOL_SERVICES_SUPPORTED);
    // The bit strings must be long enough for the indexes used below: the object type numbers and
    // service bit 35.
    ASSERT_GT(types.size(), 27u) << types;
    ASSERT_GT(services.size(), 35u) << services;
    EXPECT_EQ(types[OBJECT_TRENDLOG], '0');
    EXPECT_EQ(types[OBJECT_TREND_LOG_MULTIPLE], '0');
    EXPECT_EQ(types[OBJECT_ANALOG_VALUE], '1');
    EXPECT_EQ(services[35], '0');
    EXPECT_EQ(read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 1, 1).reply.kind, BacReply::Reject);
    EXPECT_EQ(read_range(OBJECT_TRENDLOG, 1, RR_RANGE::position, 1, 1).reply.reason, REJECT_REASON_UNRECOGNIZED_SERVICE);
    // No buffer file for trend log 1 is written in the work directory either.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "trendlog_20_1.dat"));
}

}  // namespace
