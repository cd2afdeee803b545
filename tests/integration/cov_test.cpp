// Change-of-value subscriptions on the running controller with the demo
// program: a BACnet/IP subscriber over loopback and a routed subscriber behind
// a simulated MS/TP master get their notifications, for client writes and for
// changes of the program's variables; with the option off the services stay
// unrecognised.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <algorithm>
#include <string>
#include <thread>

#include "bacnet_client.h"
#include "client_helpers.h"
#include "codec/bacapp.h"
#include "net/npdu.h"
#include "services/rp.h"
#include "klxctl.h"
#include "qilasm.h"
#include "support/mstp_bus.h"
#include "support/process_runner.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// Device instance written into the configuration and read back when the supported services are
// checked.
constexpr std::uint32_t kDevice = 7140;
constexpr std::uint8_t kMe = 3;       // the controller's MS/TP address
constexpr std::uint8_t kPeer = 5;     // the simulated master, a router to kFarNet
// Network that kPeer announces itself as the router to; routed requests claim to come from it, and
// routed replies must carry it as DNET.
constexpr std::uint16_t kFarNet = 3000;
constexpr std::uint8_t kFarStation = 0x44;
constexpr unsigned kAi2 = 11000;      // the demo's supply temperature, which its program computes
// 11000 + 300 + 60 = 11360, the second engine address drive_supply_temperature writes along with
// kAi2.
constexpr unsigned kAi2Slot16 = kAi2 + 300 + 60;

// Reads the whole file in binary mode; a path that cannot be opened gives an empty string rather
// than an error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a SubscribeCOV request for the whole object: value-initialisation leaves has_property and
// cancellationRequest false, and lifetime 0 is passed unchanged, while the test uses a lifetime of
// 1 to make a subscription expire.
BACNET_COV_SUBSCRIBE_DATA subscription(BACNET_OBJECT_TYPE type, std::uint32_t instance, std::uint32_t process,
                                       bool confirmed, std::uint32_t lifetime = 0)
{
    BACNET_COV_SUBSCRIBE_DATA d{};
    d.subscriberProcessIdentifier = process;
    d.monitoredObjectIdentifier = {static_cast<std::uint16_t>(type), instance};
    d.issueConfirmedNotifications = confirmed;
    d.lifetime = lifetime;
    d.arrayIndex = BACNET_ARRAY_ALL;
    return d;
}

class CovProcess : public ::testing::Test {
protected:
    // Order matters: both ports are chosen before the configuration that names them is written,
    // and the simulated line, with kPeer as a second station, is started before the controller,
    // whose configuration names bus_.device_path() as its UART.
    void start(bool cov)
    {
        port_ = free_port();
        tcp_port_ = free_port();
        nlohmann::ordered_json bac = {
            {"device_name", "COV test"},
            {"device_instance", kDevice},
            {"mstp_conf", {{"mstp_bac_mac", kMe}, {"mstp_net", 2000}, {"mstp_max_masters", 7},
                           {"mstp_max_info_frames", 4}, {"mstp_uart_baud", 38400}}},
            {"bip_conf", {{"iface_name", "lo"}, {"bacnet_port", port_}, {"ip_net", 20}, {"nat_forward_enable", 0},
                          {"bbmd", nlohmann::ordered_json::array()}}}};
        // With cov false the extensions member is left out altogether, which is the option-off
        // case tested below.
        if (cov)
            bac["extensions"] = {{"cov", true}};
        const nlohmann::ordered_json conf = {
            {"il_conf", {{"il_interval", 100}, {"bacstats_interval", 0}, {"default_log_path", "."},
                         {"bsp_conf", {{"mstp_uart_name", bus_.device_path()}, {"IPPort", tcp_port_}}}}},
            {"bacnet_conf", bac}};
        dir_.write("configuration.json", conf.dump(4));
        QilProgram image = qilasm_assemble(read_file(std::string(KLX_SOURCE_DIR) + "/examples/demo/demo.qil"));
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "demo");
        dir_.write("prog.hex", qilasm_imageText(image));
        bus_.add_station(kPeer, 2);
        bus_.start();
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc_.output() << proc_.errors();
        ASSERT_TRUE(client_.open("127.0.0.1", port_));
    }
    // The bus is stopped on every run, but the signal is sent only if a process was started, since
    // start() can fail an assertion before start_controller.
    void TearDown() override
    {
        bus_.stop();
        if (proc_.pid() > 0) {
            proc_.send_signal(SIGTERM);
            EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
        }
    }

    // Listens for `wait` and returns the notifications that arrived from the
    // datagram index `from` on (confirmed ones acknowledged).
    std::vector<BACNET_COV_DATA> notifications(std::size_t from, std::chrono::milliseconds wait)
    {
        // Always listens for the full wait, even once notifications have arrived, so late or
        // duplicate notifications are also counted.
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end)
            client_.receive(50);
        std::vector<BACNET_COV_DATA> out;
        const auto& all = client_.received();
        for (std::size_t i = from; i < all.size(); ++i) {
            BACNET_COV_DATA d{};
            bool confirmed = false;
            std::uint8_t invoke_id = 0;
            // Datagrams that are not COV notifications, such as acks or other replies, are skipped
            // but keep their index.
            if (!bacnet_cov_notification(bacnet_datagram_apdu(all[i]), &d, &confirmed, &invoke_id))
                continue;
            // acked_ keeps each datagram from being acknowledged twice when calls scan overlapping
            // ranges; the reply echoes the notification's invoke id so the controller can match
            // it.
            if (confirmed && acked_.insert(i).second)
                client_.send_apdu(BacBytes{0x20, invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION}, false);
            out.push_back(d);
        }
        return out;
    }
    // Counts notifications by subscriber process identifier, so each test subscription is given
    // its own process number.
    static int count(const std::vector<BACNET_COV_DATA>& all, std::uint32_t process)
    {
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const BACNET_COV_DATA& d) {
            return d.subscriberProcessIdentifier == process;
        }));
    }
    // Index the next received datagram will have; pass it to notifications() to see only what
    // arrives after this point.
    std::size_t mark() { return client_.received().size(); }

    // Sets the program's variable of AI 2 as its program does (engine memory, over the command port).
    void drive_supply_temperature(float value)
    {
        KlxClient klx;
        ASSERT_EQ(klx.connect("127.0.0.1", tcp_port_), 0) << klx.error();
        // The float is split into little-endian bytes, e.g. 55.0f has bits 0x425C0000 and is
        // written as 00 00 5C 42, first to the slot and then to kAi2.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                       static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        ASSERT_EQ(klx.write_memory(kAi2Slot16, bytes), 0) << klx.error();
        ASSERT_EQ(klx.write_memory(kAi2, bytes), 0) << klx.error();
    }

    // The data frames on the line from index `from` on, for a failure message.
    std::string data_frames(std::size_t from)
    {
        std::string t;
        const auto log = bus_.log();
        for (std::size_t i = from; i < log.size(); ++i) {
            // Only frame types 5, 6 and 7 are kept; each becomes one line "type src->dest"
            // followed by its bytes in hex.
            if (log[i].type != 5 && log[i].type != 6 && log[i].type != 7)
                continue;
            t += std::to_string(log[i].type) + " " + std::to_string(log[i].src) + "->" + std::to_string(log[i].dest);
            for (auto b : log[i].data) {
                // Four bytes fit " %02x" for one byte: a space, two hex digits and the terminator.
                char x[4];
                std::snprintf(x, sizeof x, " %02x", b);
                t += x;
            }
            t += "\n";
        }
        return t;
    }

    // Each check is skipped when its report says the decoder is not available; the BACnet/IP check
    // covers everything the client received, and the MS/TP check covers the frames on the
    // simulated device.
    void expect_wire_ok()
    {
        std::vector<klx::test::Frame> frames(client_.received().begin(), client_.received().end());
        const auto report = klx::test::wireshark_check_bip(frames);
        if (report.available) {
            EXPECT_TRUE(report.ok) << report.problems;
        }
        const auto mstp = klx::test::wireshark_check_mstp(bus_.device_frames());
        if (mstp.available) {
            EXPECT_TRUE(mstp.ok) << mstp.problems;
        }
    }

    TempDir dir_;
    Process proc_;
    MstpBus bus_{kMe};
    BacnetClient client_;
    std::uint16_t port_ = 0;
    std::uint16_t tcp_port_ = 0;
    // Indices into client_.received() whose confirmed notification has already been acknowledged.
    std::set<std::size_t> acked_;
};

TEST_F(CovProcess, SubscribersGetOneNotificationPerChangeUntilCancelledOrExpired)
{
    start(true);
    struct Sub {
        BACNET_OBJECT_TYPE type;
        std::uint32_t instance;
        std::uint32_t process;
        bool confirmed;
    };
    // A mix of confirmed and unconfirmed subscriptions, one per object and each with its own
    // process number, so count() tells them apart.
    const Sub subs[] = {{OBJECT_ANALOG_VALUE, 1, 1, false},
                        {OBJECT_ANALOG_INPUT, 2, 2, true},   // the program's climatic curve
                        {OBJECT_BINARY_OUTPUT, 1, 3, true},
                        {OBJECT_MULTI_STATE_VALUE, 1, 4, false}};
    std::size_t from = mark();
    for (const Sub& s : subs)
        ASSERT_EQ(client_.subscribe_cov(subscription(s.type, s.instance, s.process, s.confirmed)).kind,
                  BacReply::SimpleAck)
            << s.process;
    // Every new subscription is expected to bring exactly one initial notification.
    auto got = notifications(from, 1500ms);
    for (const Sub& s : subs)
        EXPECT_EQ(count(got, s.process), 1) << "initial " << s.process;

    // A write at priority 8 and a program change: exactly one notification each.
    const struct {
        BACNET_OBJECT_TYPE type;
        BacBytes value;
        std::uint32_t process;
    } writes[] = {{OBJECT_ANALOG_VALUE, real(23.5f), 1},
                  {OBJECT_BINARY_OUTPUT, enumerated(0), 3},   // the demo starts it active
                  {OBJECT_MULTI_STATE_VALUE, unsigned_value(2), 4}};
    for (const auto& w : writes) {
        from = mark();
        ASSERT_EQ(client_.write_property(w.type, 1, PROP_PRESENT_VALUE, w.value, 8).kind, BacReply::SimpleAck);
        got = notifications(from, 1500ms);
        EXPECT_EQ(count(got, w.process), 1) << w.process;
        // The total of one also checks that no other subscription, including the program-computed
        // AI 2, reported anything in the same window.
        EXPECT_EQ(got.size(), 1u) << w.process;
    }
    from = mark();
    drive_supply_temperature(55.0f);
    got = notifications(from, 2000ms);
    EXPECT_EQ(count(got, 2), 1);

    // A change below COV_Increment reports nothing; one at the increment does.
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_COV_INCREMENT, real(1.0f)).kind,
              BacReply::SimpleAck);
    EXPECT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_COV_INCREMENT, real(-1.0f)).kind, BacReply::Error);
    from = mark();
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(24.0f), 8).kind,
              BacReply::SimpleAck);
    EXPECT_EQ(count(notifications(from, 1000ms), 1), 0);
    from = mark();
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(24.5f), 8).kind,
              BacReply::SimpleAck);
    EXPECT_EQ(count(notifications(from, 1000ms), 1), 1);

    // Cancellation and lifetime: neither sends anything more.
    auto cancel = subscription(OBJECT_BINARY_OUTPUT, 1, 3, false);
    // Cancels process 3's subscription to BO 1; the write to BO 1 further down must then produce
    // no notification for it.
    cancel.cancellationRequest = true;
    ASSERT_EQ(client_.subscribe_cov(cancel).kind, BacReply::SimpleAck);
    // Subscribes again for MSI 1 with process 4 and a lifetime of 1, which the 2500 ms wait below
    // outlasts.
    ASSERT_EQ(client_.subscribe_cov(subscription(OBJECT_MULTI_STATE_VALUE, 1, 4, false, 1)).kind,
              BacReply::SimpleAck);
    notifications(mark(), 2500ms);   // the initial one, then the lifetime runs out
    from = mark();
    ASSERT_EQ(client_.write_property(OBJECT_BINARY_OUTPUT, 1, PROP_PRESENT_VALUE, enumerated(1), 8).kind,
              BacReply::SimpleAck);
    ASSERT_EQ(client_.write_property(OBJECT_MULTI_STATE_VALUE, 1, PROP_PRESENT_VALUE, unsigned_value(3), 8).kind,
              BacReply::SimpleAck);
    got = notifications(from, 1500ms);
    EXPECT_EQ(count(got, 3) + count(got, 4), 0);

    // The table fills up: then the standard no-space error. A hundred requests in
    // a row under a sanitizer on a busy host: retried as a client would.
    client_.retries = 2;
    BacReply last;
    // Inclusive bounds make MAX_COV_SUBSCRIPTIONS + 1 requests with distinct process numbers, so
    // the table overflows even if it started empty; the loop stops at the first reply that is not
    // a SimpleAck.
    for (std::uint32_t p = 100; p <= 100 + MAX_COV_SUBSCRIPTIONS; ++p) {
        last = client_.subscribe_cov(subscription(OBJECT_ANALOG_VALUE, 1, p, false));
        if (last.kind != BacReply::SimpleAck)
            break;
    }
    EXPECT_EQ(last.kind, BacReply::Error);
    EXPECT_EQ(last.error_class, ERROR_CLASS_RESOURCES);
    EXPECT_EQ(last.error_code, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    // Informational only: resends are printed and do not fail the test.
    if (client_.resent() != 0)
        std::printf("subscriptions resent after %d ms without an answer: %u\n", client_.timeout_ms, client_.resent());
    // Drains and acknowledges any notifications still pending, so their frames are included in the
    // wire check.
    notifications(mark(), 500ms);
    expect_wire_ok();
}

TEST_F(CovProcess, RoutedSubscriberBehindTheMstpMasterGetsRoutedNotifications)
{
    start(true);
    std::uint8_t apdu[64];
    const auto req = subscription(OBJECT_ANALOG_VALUE, 1, 9, false);
    // Invoke id 11 is the id the controller's routed acknowledgement is matched against below.
    const int n = cov_subscribe_encode_apdu(apdu, 11, &req);
    // From station kFarStation on network kFarNet, through the master kPeer.
    MstpBytes npdu = {0x01, 0x0C, kFarNet >> 8, kFarNet & 0xFF, 0x01, kFarStation};
    npdu.insert(npdu.end(), apdu, apdu + n);
    // Frames logged before this index are ignored by every wait_frame call that follows.
    std::size_t from = bus_.log().size();
    // The master announces itself as the router to kFarNet, as routers do.
    bus_.queue_data(kPeer, 255, {0x01, 0x80, 0x01, kFarNet >> 8, kFarNet & 0xFF}, false);
    bus_.queue_data(kPeer, kMe, npdu, true);

    // A data frame from the device to the master carrying DNET/DADR and the given APDU start.
    const auto routed_to_far = [](std::initializer_list<std::uint8_t> apdu_start) {
        return [apdu_start](const MstpFrame& f) {
            if (f.src != kMe || f.dest != kPeer || (f.type != 5 && f.type != 6))
                return false;
            BACNET_ADDRESS dest{};
            BACNET_NPDU_DATA data{};
            const int off = npdu_decode(f.data.data(), static_cast<unsigned>(f.data.size()), &dest, nullptr, &data);
            if (off <= 0 || dest.net != kFarNet || dest.len != 1 || dest.adr[0] != kFarStation)
                return false;
            // Two-range std::equal with the end clipped to the frame, so a frame shorter than the
            // expected prefix compares unequal instead of reading past its end.
            return std::equal(apdu_start.begin(), apdu_start.end(), f.data.begin() + off,
                              f.data.begin() + std::min<std::size_t>(f.data.size(), off + apdu_start.size()));
        };
    };
    ASSERT_GE(bus_.wait_frame(routed_to_far({0x20, 11, SERVICE_CONFIRMED_SUBSCRIBE_COV}), from, 10s), 0)
        << data_frames(from);
    // The initial notification is searched from the same index as the ack, so the two may arrive
    // in either order.
    ASSERT_GE(bus_.wait_frame(routed_to_far({0x10, SERVICE_UNCONFIRMED_COV_NOTIFICATION}), from, 10s), 0);
    // Moving the start index forward means only a notification caused by the write below can
    // match.
    from = bus_.log().size();
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(17.0f), 8).kind,
              BacReply::SimpleAck);
    EXPECT_GE(bus_.wait_frame(routed_to_far({0x10, SERVICE_UNCONFIRMED_COV_NOTIFICATION}), from, 10s), 0);
    expect_wire_ok();
}

TEST_F(CovProcess, WithTheOptionOffTheServicesAreRejectedAndNotListed)
{
    start(false);
    // Both forms are tried, once without and once with a monitored property, and each must be
    // rejected as an unrecognised service.
    for (bool property : {false, true}) {
        auto req = subscription(OBJECT_ANALOG_VALUE, 1, 1, false);
        req.has_property = property;
        req.monitoredProperty = PROP_PRESENT_VALUE;
        const BacReply r = client_.subscribe_cov(req);
        EXPECT_EQ(r.kind, BacReply::Reject);
        EXPECT_EQ(r.reason, REJECT_REASON_UNRECOGNIZED_SERVICE);
    }
    const BacReply pss = client_.read_property(OBJECT_DEVICE, kDevice, PROP_PROTOCOL_SERVICES_SUPPORTED);
    ASSERT_EQ(pss.kind, BacReply::ComplexAck);
    BACNET_READ_PROPERTY_DATA ack{};
    ASSERT_GT(rp_ack_decode_service_request(pss.service_data.data(), static_cast<unsigned>(pss.service_data.size()),
                                            &ack),
              0);
    BACNET_APPLICATION_DATA_VALUE bits{};
    ASSERT_GT(bacapp_decode_application_data(ack.application_data,
                                             static_cast<std::uint32_t>(ack.application_data_len), &bits),
              0);
    // These four service bits must be clear when the option is off, while bit 12 must stay set.
    for (std::uint8_t bit : {1, 5, 28, 38})
        EXPECT_FALSE(bitstring_bit(&bits.type.Bit_String, bit)) << int(bit);
    EXPECT_TRUE(bitstring_bit(&bits.type.Bit_String, 12));   // readProperty
    // The COV_Increment property is expected to be absent from AV 1 with the option off.
    EXPECT_EQ(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_COV_INCREMENT).kind, BacReply::Error);
    expect_wire_ok();
}

}  // namespace

namespace {

// The command-line client subscribes from one UDP port and its listener, on
// the same port, prints the notification of the next change.
TEST_F(CovProcess, CommandLineClientSubscribesAndListensForNotifications)
{
    start(true);
    const std::string port = std::to_string(port_);
    // The subscriber and the listener share this local port, so notifications sent to the address
    // that subscribed reach the listener.
    const std::string local = std::to_string(free_port());
    const ToolRun sub = run_tool("bacnet", {"--port", port, "--local-port", local, "subscribe-cov", "av", "1",
                                            "confirmed", "0", "1"},
                                 dir_.path());
    ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
    // The subscribe command exits 0 only after its own request has been answered.
    EXPECT_NE(sub.out.find("cov 1 analog-value:1 remaining "), std::string::npos) << sub.out;   // the initial notification

    Process listener;
    ASSERT_TRUE(listener.start(std::string(KLX_BINARY_DIR) + "/bacnet",
                               {"--json", "--local-port", local, "--count", "1", "--timeout", "20000", "listen"},
                               dir_.path()));
    // Written until the listener, up within moments, has printed what it heard.
    float value = 30.0f;
    // Up to 40 writes, 250 ms apart, each raising the value by 1.0 (31, 32, ...), stopping once
    // the listener has printed something.
    for (int i = 0; i < 40 && listener.output().empty(); ++i) {
        ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(value += 1.0f), 8).kind,
                  BacReply::SimpleAck);
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(listener.wait_exit(25s), 0) << listener.output() << listener.errors();
    // Parsing with exceptions off yields a discarded value on bad output, which fails is_object()
    // instead of throwing.
    const auto heard = nlohmann::json::parse(listener.output(), nullptr, false);
    ASSERT_TRUE(heard.is_object()) << listener.output();
    EXPECT_EQ(heard["cov"], true);
    EXPECT_EQ(heard["object"], "analog-value:1");
    EXPECT_EQ(heard["confirmed"], true);
    EXPECT_TRUE(heard["values"]["present-value"].is_number()) << heard;
    EXPECT_TRUE(heard["values"]["status-flags"].is_object()) << heard;
}

}  // namespace
