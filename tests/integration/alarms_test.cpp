// Alarms end to end: a control program creates an analog input with a high
// limit and a notification class with two recipients, test peers on their own
// UDP ports. Driving the input over its limit sends an unconfirmed notification
// to the address-form recipient and a confirmed one to the device-form
// recipient, which the controller finds with Who-Is; the return sends
// to-normal; Acknowledge-Alarm marks the transition acknowledged. The
// recipient list is also changed with Write-Property and the list services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "services/apdu.h"
#include "codec/bacapp.h"
#include "services/event.h"
#include "services/list_element.h"
#include "net/npdu.h"
#include "services/rp.h"
#include "services/whois.h"
#include "klxctl.h"
#include "objects/ncp.h"
#include "qilasm.h"
#include "support/process_runner.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using klx::test::Frame;

// Device instance the device peer answers Who-Is for; the device recipient text names it as
// 00000FA0, which is 4000 in hex.
constexpr std::uint32_t kPeerDevice = 4000;
// kAiBase, kNcBase and kRecipients are D[] addresses in the program's data, and at() adds an
// offset to a base, so the AI's priority slot 16 at offset 300 + 4 * 15 is D[2360].
constexpr unsigned kAiBase = 2000;     // AI variables
constexpr unsigned kNcBase = 3000;     // NC variables
constexpr unsigned kRecipients = 3200; // recipient text (128 bytes)

// Binds a UDP socket to address and port, port 0 letting the kernel choose a free one, and returns
// -1 when bind fails. reuse sets SO_REUSEADDR so the socket can share a port already in use.
int udp_socket(const char* address, std::uint16_t port, bool reuse)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel gave the socket, in host order; Peer::port uses it to put a
// peer's port into its recipient text.
std::uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A notification recipient on its own port. The device peer also answers a
// Who-Is for its instance (heard on the controller's broadcast) with an I-Am
// and every confirmed notification with a Simple-ACK.
class Peer {
public:
    // Both sockets are bound before the thread starts, since loop reads fd_ and broadcast_fd_
    // without a lock. Only the device peer listens on the loopback broadcast address at the
    // controller's port, where it hears the Who-Is the controller broadcasts.
    Peer(std::uint16_t controller_port, bool device) : controller_port_(controller_port), device_(device)
    {
        fd_ = udp_socket("127.0.0.1", 0, false);
        if (device_) broadcast_fd_ = udp_socket("127.255.255.255", controller_port, true);
        thread_ = std::thread([this] { loop(); });
    }
    // stop_ is set and the thread joined before the sockets close, so loop never polls a closed
    // descriptor; its 50 ms poll timeout bounds how long the join waits.
    ~Peer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (broadcast_fd_ >= 0) ::close(broadcast_fd_);
    }
    std::uint16_t port() const { return port_of(fd_); }
    bool heard_who_is() const { return who_is_; }
    int raw_count() const { return raw_; }

    struct Notification {
        bool confirmed;
        BACNET_EVENT_NOTIFICATION_DATA data;
    };
    std::vector<Notification> notifications() const
    {
        std::lock_guard lock(mx_);
        return notifications_;
    }
    std::vector<Frame> datagrams() const
    {
        std::lock_guard lock(mx_);
        return datagrams_;
    }
    // Waits until `count` notifications arrived.
    bool wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(15)) const
    {
        // Polls the notification list every 50 ms until it holds at least count entries or the
        // deadline, 15 s by default, has passed.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (notifications().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    // The broadcast socket joins the poll only when it exists: two descriptors for the device
    // peer, one otherwise. Each readable socket yields one datagram of up to 1600 octets, and raw_
    // counts every one received, decodable or not, for the failure messages.
    void loop()
    {
        while (!stop_) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {broadcast_fd_, POLLIN, 0}};
            if (::poll(fds, broadcast_fd_ >= 0 ? 2 : 1, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (i == 1 && broadcast_fd_ < 0) break;
                if (!(fds[i].revents & POLLIN)) continue;
                Frame datagram(1600);
                const ssize_t n = ::recv(fds[i].fd, datagram.data(), datagram.size(), 0);
                if (n <= 0) continue;
                datagram.resize(static_cast<std::size_t>(n));
                ++raw_;
                handle(datagram);
            }
        }
    }

    void handle(const Frame& datagram)
    {
        // bacnet_datagram_apdu strips the BVLC and NPDU headers; fewer than two octets cannot hold
        // a PDU type and a service choice.
        const BacBytes apdu = bacnet_datagram_apdu(datagram);
        if (apdu.size() < 2) return;
        if (apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST && apdu[1] == SERVICE_UNCONFIRMED_WHO_IS && device_) {
            // low and high start at -1, so a Who-Is that does not decode keeps a range that cannot
            // contain kPeerDevice and gets no I-Am.
            std::int32_t low = -1, high = -1;
            // an undecodable Who-Is keeps the empty range
            (void)whois_decode_service_request(apdu.data() + 2, static_cast<unsigned>(apdu.size() - 2), &low, &high);
            if (low <= static_cast<std::int32_t>(kPeerDevice) && static_cast<std::int32_t>(kPeerDevice) <= high) {
                who_is_ = true;
                std::uint8_t iam[32];
                // The I-Am goes back unicast to the controller's port with no reply expected.
                const int len = iam_encode_apdu(iam, kPeerDevice, 1476, SEGMENTATION_NONE, 260);
                send(Frame(iam, iam + len), false);
            }
            return;
        }
        bool confirmed = false;
        std::size_t offset = 0;
        if (apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST && apdu[1] == SERVICE_UNCONFIRMED_EVENT_NOTIFICATION) {
            offset = 2;
        } else if ((apdu[0] & 0xF0) == PDU_TYPE_CONFIRMED_SERVICE_REQUEST && apdu.size() > 4 &&
                   apdu[3] == SERVICE_CONFIRMED_EVENT_NOTIFICATION) {
            // A confirmed request is recognised by the high nibble of its first octet; its header
            // holds the invoke id in octet 2 and the service choice in octet 3, so the parameters
            // start at offset 4. The Simple-ACK echoes that invoke id and is sent before decoding,
            // so even a notification that does not decode is acknowledged.
            confirmed = true;
            offset = 4;
            const std::uint8_t ack[3] = {PDU_TYPE_SIMPLE_ACK, apdu[2], SERVICE_CONFIRMED_EVENT_NOTIFICATION};
            send(Frame(ack, ack + 3), false);
        } else {
            return;
        }
        Notification n{confirmed, {}};
        // Only a notification that decodes is recorded, together with its raw datagram for the
        // tshark check; the lock is held just for the two pushes.
        if (event_notify_decode_service_request(apdu.data() + offset, static_cast<unsigned>(apdu.size() - offset),
                                                &n.data) < 0)
            return;
        std::lock_guard lock(mx_);
        notifications_.push_back(n);
        datagrams_.push_back(datagram);
    }

    void send(const Frame& apdu, bool expecting_reply)
    {
        // Wraps the APDU in an NPDU and a unicast BVLC header and sends it from fd_ to the
        // controller on loopback. Only requests that expect a reply and Simple-ACKs are kept in
        // datagrams_, so the I-Am stays out of the tshark check.
        const Frame datagram = klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu, expecting_reply));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(controller_port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::lock_guard lock(mx_);
        if (expecting_reply || apdu[0] == PDU_TYPE_SIMPLE_ACK) datagrams_.push_back(datagram);
    }

    std::uint16_t controller_port_;
    bool device_;
    int fd_ = -1;
    int broadcast_fd_ = -1;
    // stop_, who_is_ and raw_ are atomic because the receive thread writes them while the test
    // thread reads them; mx_ guards the two vectors and is mutable so the const readers can lock
    // it.
    std::atomic<bool> stop_{false};
    std::atomic<bool> who_is_{false};
    std::atomic<int> raw_{0};
    mutable std::mutex mx_;
    std::vector<Notification> notifications_;
    std::vector<Frame> datagrams_;
    std::thread thread_;
};

// Builds the data reference for base + offset; for example at(3000, 400) is D[3400], where the NC
// object is created.
std::string at(unsigned base, unsigned offset) { return "D[" + std::to_string(base + offset) + "]"; }

std::string program(const std::string& recipients)
{
    // Assembler text of a program with an empty body: it places the AI and NC names and the
    // recipient text, sets the initial field values, and creates the AI and the NC bound to those
    // D[] addresses.
    std::string p = ".equ AI_N 1000\n.equ NC_N 1040\n";
    p += "        .string D[AI_N] \"Temperatura mandata\"\n";
    p += "        .string D[NC_N] \"Allarmi centrale\"\n";
    p += "        .string D[" + std::to_string(kRecipients) + "] \"" + recipients + "\"\n";
    // AI: value 20 in slot 16, high limit 50, low 0, deadband 2, delay 1 s, class 1, alarms.
    p += "        .set real " + at(kAiBase, 300 + 4 * 15) + " 20.0\n";
    p += "        .set real " + at(kAiBase, 12) + " 50.0\n";
    p += "        .set real " + at(kAiBase, 8) + " 0.0\n";
    p += "        .set real " + at(kAiBase, 16) + " 2.0\n";
    p += "        .set u8 " + at(kAiBase, 20) + " 3\n";    // limit enable
    p += "        .set u8 " + at(kAiBase, 27) + " 7\n";    // event enable
    p += "        .set u8 " + at(kAiBase, 28) + " 1\n";    // event detection enable
    p += "        .set u8 " + at(kAiBase, 29) + " 0\n";    // notify type: alarm
    p += "        .set u32 " + at(kAiBase, 36) + " 1\n";   // time delay
    p += "        .set u32 " + at(kAiBase, 40) + " 1\n";   // notification class
    p += "        .set u16 " + at(kAiBase, 4) + " 62\n";
    // NC 1: priorities 100/110/120, every transition acknowledged, retry 300 ms up to 30 times.
    p += "        .set u32 " + at(kNcBase, 0) + " 1\n";
    p += "        .set u8 " + at(kNcBase, 4) + " 100\n";
    p += "        .set u8 " + at(kNcBase, 5) + " 110\n";
    p += "        .set u8 " + at(kNcBase, 6) + " 120\n";
    p += "        .set u8 " + at(kNcBase, 7) + " 7\n";
    p += "        .set u32 " + at(kNcBase, 8) + " 300\n";
    p += "        .set u32 " + at(kNcBase, 12) + " 30\n";

    // Each AI property is bound to its own D[] address by offset from kAiBase, so drive's memory
    // write reaches the object through the same address.
    std::string ai = ".create AI " + at(kAiBase, 400) + " name=D[AI_N] instance=1";
    const std::pair<const char*, unsigned> fields[] = {
        {"pPresentValue", 0}, {"pUnit", 4}, {"pLowLimit", 8}, {"pHighLimit", 12}, {"pDeadBand", 16},
        {"pLimitEnable", 20}, {"pOutOfService", 21}, {"pInAlarm", 22}, {"pFault", 23}, {"pOverridden", 24},
        {"pFirstStart", 25}, {"pBasePriority", 26}, {"pEventEnable", 27}, {"pEventDetectionEnable", 28},
        {"pNotifyType", 29}, {"pAckedTransitions", 30}, {"TransitionMask", 31}, {"pReliability", 32},
        {"pTimeDelay", 36}, {"pNotificationClass", 40}, {"pDescription", 100}};
    for (const auto& [name, offset] : fields) ai += std::string(" ") + name + "=" + at(kAiBase, offset);
    // The 16 priority slots are 4-octet reals at offsets 300 to 360; slot 16 at 360 holds the 20.0
    // set above and is the one drive overwrites.
    for (int i = 0; i < 16; ++i) ai += " pPriorityArray[" + std::to_string(i) + "]=" + at(kAiBase, 300 + 4 * i);
    for (int i = 0; i < 3; ++i) {
        // Event time stamps sit at offsets 200, 204 and 208, date stamps at 220, 224 and 228.
        ai += " pEventTimeStamp[" + std::to_string(i) + "]=" + at(kAiBase, 200 + 4 * i);
        ai += " pEventDateStamp[" + std::to_string(i) + "]=" + at(kAiBase, 220 + 4 * i);
    }
    p += ai + "\n";
    // The NC takes its recipient list from the text at kRecipients, where the recipients are
    // joined by '-'.
    p += ".create NC " + at(kNcBase, 400) + " name=D[NC_N] instance=1 mode=3 pNotif_Class=" + at(kNcBase, 0) +
         " pPriority[0]=" + at(kNcBase, 4) + " pPriority[1]=" + at(kNcBase, 5) + " pPriority[2]=" +
         at(kNcBase, 6) + " pAckRequired=" + at(kNcBase, 7) + " pParUint[0]=" + at(kNcBase, 8) +
         " pParUint[1]=" + at(kNcBase, 12) + " pParSend=" + at(kNcBase, 16) + " pDescription=" +
         at(kNcBase, 20) + " pRecipient=D[" + std::to_string(kRecipients) + "]\n";
    p += "        PROGRAM\n        END_PROGRAM\n";
    return p;
}

class AlarmsProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both ports are picked before the peers are built, since each peer sends to port_.
        port_ = free_port();
        tcp_port_ = free_port();
        // The peers are running before the controller starts, so no Who-Is or notification can be
        // missed.
        address_peer_.emplace(port_, false);
        device_peer_.emplace(port_, true);
        char text[96];
        // The address recipient's text ends in the address peer's port as four hex digits; its
        // fourth field is process 11 and its fifth 0, the unconfirmed recipient in the checks,
        // while the device recipient has process 22 and 1, the confirmed one.
        std::snprintf(text, sizeof text, "1111111,00:00,24:00,11,0,111,[0,7F000001%04X]", address_peer_->port());
        address_dest_ = text;
        device_dest_ = "1111111,00:00,24:00,22,1,111,[8:00000FA0]";
        // The configuration sets the KLX TCP port and the BACnet/IP port on the loopback
        // interface. extensions() is a virtual call made from SetUp, after construction, so a
        // derived fixture's override applies.
        dir_.write("configuration.json",
                   R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                       "bsp_conf": {"IPPort": )" + std::to_string(tcp_port_) +
                       R"(}}, "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                       std::to_string(port_) + "}" + extensions() + "}}");
        // The program is assembled with both recipients, joined by '-', as the NC's initial list.
        QilProgram image = qilasm_assemble(program(address_dest_ + "-" + device_dest_));
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "alarms");
        dir_.write("prog.hex", qilasm_imageText(image));
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
        // The BACnet client and the KLX connection open only after the controller has printed its
        // BACnet start-up line.
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc_.output() << proc_.errors();
        ASSERT_TRUE(client_.open("127.0.0.1", port_));
        ASSERT_EQ(klx_.connect("127.0.0.1", tcp_port_), 0) << klx_.error();
    }
    // Extra members of "bacnet_conf" (a leading comma) for the fixtures that switch something on.
    virtual std::string extensions() const { return ""; }

    void TearDown() override
    {
        // The KLX connection closes before SIGTERM, and the controller must then exit with status
        // 0.
        klx_.close();
        proc_.send_signal(SIGTERM);
        EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
    }

    void drive(float value)
    {
        // The float's bits go out least significant octet first: 55.0f has the bits 0x425C0000 and
        // is written as 00 5C 42 in the order 00, 00, 5C, 42 into priority slot 16.
        const auto bits = std::bit_cast<std::uint32_t>(value);
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                       static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        ASSERT_EQ(klx_.write_memory(kAiBase + 300 + 4 * 15, bytes), 0) << klx_.error();
    }

    // Acked-transitions of the AI as BACnet reads it (bit 0 to-offnormal).
    std::optional<bool> offnormal_acked()
    {
        // Returns nullopt when the read is not a Complex-ACK or the value does not decode as a bit
        // string, so a failed read never equals true or false in the checks.
        const BacReply reply = client_.read_property(OBJECT_ANALOG_INPUT, 1, PROP_ACKED_TRANSITIONS);
        BACNET_APPLICATION_DATA_VALUE v{};
        if (reply.kind != BacReply::ComplexAck) return std::nullopt;
        BACNET_READ_PROPERTY_DATA rp{};
        BacBytes data = reply.service_data;
        if (rp_ack_decode_service_request(data.data(), static_cast<unsigned>(data.size()), &rp) <= 0 ||
            bacapp_decode_application_data(rp.application_data, static_cast<std::uint32_t>(rp.application_data_len),
                                           &v) <= 0 ||
            v.tag != BACNET_APPLICATION_TAG_BIT_STRING)
            return std::nullopt;
        return bitstring_bit(&v.type.Bit_String, 0);
    }

    BacReply acknowledge_high_limit()
    {
        BacBytes req(128);
        std::uint8_t* p = req.data();
        // Acknowledge-Alarm parameters in context-tag order: process 11, the address recipient's,
        // then AI 1, the high-limit state, the event time stamp as sequence number 1, the source
        // text, and the same stamp again as time of acknowledgement.
        int len = encode_context_unsigned(p, 0, 11);
        len += encode_context_object_id(p + len, 1, OBJECT_ANALOG_INPUT, 1);
        len += encode_context_enumerated(p + len, 2, EVENT_STATE_HIGH_LIMIT);
        BACNET_TIMESTAMP ts{};
        ts.tag = TIME_STAMP_SEQUENCE;
        ts.value.sequenceNum = 1;
        len += bacapp_encode_context_timestamp(p + len, 3, &ts);
        BACNET_CHARACTER_STRING source{};
        (void)characterstring_init_ansi(&source, "operatore");   // test text fits
        len += encode_context_character_string(p + len, 4, &source);
        len += bacapp_encode_context_timestamp(p + len, 5, &ts);
        req.resize(static_cast<std::size_t>(len));
        const std::uint8_t invoke = client_.send_request(SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, req);
        return client_.wait_reply(invoke, 3000);
    }

    static BacBytes destination_bytes(const std::string& text)
    {
        // Parses one recipient text and encodes it as a single BACnetDestination; a text that does
        // not parse is reported with EXPECT, so the test goes on.
        recipient_class rc{};
        EXPECT_TRUE(ncp_strRecipientToClass(text.c_str(), 0, &rc)) << text;
        BacBytes out(64);
        out.resize(static_cast<std::size_t>(ncp_EncodeDestination(out.data(), &rc)));
        return out;
    }

    BacReply list_service(std::uint8_t service, const BacBytes& elements, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        // The request names NC 1's Recipient_List; index stays BACNET_ARRAY_ALL unless a position
        // is given.
        BACNET_LIST_ELEMENT_DATA data{};
        data.object_type = OBJECT_NOTIFICATION_CLASS;
        data.object_instance = 1;
        data.object_property = PROP_RECIPIENT_LIST;
        data.array_index = index;
        data.application_data = elements.data();
        data.application_data_len = static_cast<int>(elements.size());
        BacBytes req(256);
        req.resize(static_cast<std::size_t>(list_element_encode_service_request(req.data(), &data)));
        const std::uint8_t invoke = client_.send_request(service, req);
        // The request as it went out, for the wire check.
        Frame apdu(4);
        (void)encode_confirmed_request_header(apdu.data(), invoke, service);   // sized buffer
        // The request APDU is rebuilt from a 4-octet confirmed header plus the service data and
        // kept in wire_, followed by the reply if one came, for the tshark check.
        apdu.insert(apdu.end(), req.begin(), req.end());
        wire_.push_back(klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu, true)));
        BacReply reply = client_.wait_reply(invoke, 3000);
        if (reply.kind != BacReply::None) wire_.push_back(client_.received().back());
        return reply;
    }

    BacBytes recipient_list()
    {
        // Returns the list's raw application data, or an empty buffer on any failed read, so a
        // comparison with an expected list then fails.
        const BacReply reply = client_.read_property(OBJECT_NOTIFICATION_CLASS, 1, PROP_RECIPIENT_LIST);
        if (reply.kind != BacReply::ComplexAck) return {};
        BACNET_READ_PROPERTY_DATA rp{};
        BacBytes data = reply.service_data;
        if (rp_ack_decode_service_request(data.data(), static_cast<unsigned>(data.size()), &rp) < 0) return {};
        return BacBytes(rp.application_data, rp.application_data + rp.application_data_len);
    }

    std::uint16_t port_ = 0;
    std::uint16_t tcp_port_ = 0;
    TempDir dir_;
    Process proc_;
    std::optional<Peer> address_peer_;
    std::optional<Peer> device_peer_;
    std::string address_dest_, device_dest_;
    BacnetClient client_;
    KlxClient klx_;
    std::vector<Frame> wire_;   // list-service requests and replies
};

TEST_F(AlarmsProcess, HighLimitAlarmReachesBothRecipientsReturnsToNormalAndIsAcknowledged)
{
    // Filter 2 in mode 3: every transition goes out.
    ASSERT_EQ(client_.write_property(OBJECT_NOTIFICATION_CLASS, 1, PROP_PAR_INT3, {0x21, 0x02}).kind,
              BacReply::SimpleAck);
    // 55 exceeds the high limit of 50; the checks expect an exceeding value of 5.0, the distance
    // from the limit, and the first NC priority, 100.
    drive(55.0f);
    ASSERT_TRUE(address_peer_->wait_for(1)) << proc_.output();
    // The device peer is notified only after the controller has found it by Who-Is, so the failure
    // message reports whether a Who-Is arrived and how many datagrams came in.
    ASSERT_TRUE(device_peer_->wait_for(1)) << "Who-Is heard: " << device_peer_->heard_who_is() << " raw "
                                           << device_peer_->raw_count() << "\n" << proc_.output();
    EXPECT_TRUE(device_peer_->heard_who_is());

    for (Peer* peer : {&*address_peer_, &*device_peer_}) {
        const auto n = peer->notifications().front();
        // The address recipient gets the unconfirmed notification with process 11, the device
        // recipient the confirmed one with process 22.
        EXPECT_EQ(n.confirmed, peer == &*device_peer_);
        const auto& d = n.data;
        EXPECT_EQ(d.processIdentifier, peer == &*device_peer_ ? 22u : 11u);
        EXPECT_EQ(d.eventObjectIdentifier.type, OBJECT_ANALOG_INPUT);
        EXPECT_EQ(d.eventObjectIdentifier.instance, 1u);
        EXPECT_EQ(d.notificationClass, 1u);
        EXPECT_EQ(d.priority, 100);
        EXPECT_EQ(d.eventType, EVENT_OUT_OF_RANGE);
        EXPECT_STREQ(d.messageText.value, "Temperatura mandata");
        EXPECT_EQ(d.notifyType, NOTIFY_ALARM);
        EXPECT_TRUE(d.ackRequired);
        EXPECT_EQ(d.fromState, EVENT_STATE_NORMAL);
        EXPECT_EQ(d.toState, EVENT_STATE_HIGH_LIMIT);
        EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceededLimit, 50.0f);
        EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceedingValue, 5.0f);
        EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.deadband, 2.0f);
        EXPECT_EQ(d.timeStamp.tag, TIME_STAMP_DATETIME);
        EXPECT_GE(d.timeStamp.value.dateTime.date.year, 2024);
    }
    // The NC's ack-required value makes the to-offnormal transition start unacknowledged, and the
    // Acknowledge-Alarm must then set bit 0.
    EXPECT_EQ(offnormal_acked(), std::optional<bool>(false));
    const BacReply ack = acknowledge_high_limit();
    EXPECT_EQ(ack.kind, BacReply::SimpleAck) << bacnet_reply_text(ack);
    EXPECT_EQ(offnormal_acked(), std::optional<bool>(true));

    drive(47.0f);   // below high limit - deadband
    // The high limit minus the deadband is 50 - 2 = 48, so 47 returns to normal; the to-normal
    // notification carries the third NC priority, 120, and an exceeding value of 50 - 47 = 3.
    ASSERT_TRUE(address_peer_->wait_for(2)) << proc_.output();
    ASSERT_TRUE(device_peer_->wait_for(2)) << proc_.output();
    for (Peer* peer : {&*address_peer_, &*device_peer_}) {
        const auto d = peer->notifications()[1].data;
        EXPECT_EQ(d.fromState, EVENT_STATE_HIGH_LIMIT);
        EXPECT_EQ(d.toState, EVENT_STATE_NORMAL);
        EXPECT_EQ(d.priority, 120);
        EXPECT_FLOAT_EQ(d.notificationParams.outOfRange.exceedingValue, 3.0f);
    }
    // Each destination got each transition once.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // After 800 ms, more than two of the NC's 300 ms retry periods, each peer must still hold
    // exactly two notifications, so a confirmed notification that was acknowledged is not sent
    // again.
    EXPECT_EQ(address_peer_->notifications().size(), 2u);
    EXPECT_EQ(device_peer_->notifications().size(), 2u);

    // The wire check runs only when tshark is present and comes after every other check; it
    // decodes both peers' datagrams, including the device peer's Simple-ACKs.
    if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark not available";
    std::vector<Frame> frames = address_peer_->datagrams();
    for (const auto& f : device_peer_->datagrams()) frames.push_back(f);
    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("confirmedEventNotification"), std::string::npos);
    EXPECT_NE(report.decode.find("unconfirmedEventNotification"), std::string::npos);
}

TEST_F(AlarmsProcess, SendFilterOneKeepsToNormalFromTheRecipients)
{
    ASSERT_EQ(client_.write_property(OBJECT_NOTIFICATION_CLASS, 1, PROP_PAR_INT3, {0x21, 0x01}).kind,
              BacReply::SimpleAck);
    // With filter 1 only the to-offnormal notification goes out: 60 raises the alarm, and after
    // dropping to 10 the 2.5 s wait, past the 1 s time delay, gives a to-normal notification time
    // to arrive if one were sent.
    drive(60.0f);
    ASSERT_TRUE(address_peer_->wait_for(1)) << proc_.output();
    drive(10.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(address_peer_->notifications().size(), 1u);
    EXPECT_EQ(address_peer_->notifications()[0].data.toState, EVENT_STATE_HIGH_LIMIT);
}

TEST_F(AlarmsProcess, BacnetToolSetsRecipientsListensForTheAlarmAndAcknowledgesIt)
{
    const std::string port = std::to_string(port_);
    // Runs the bacnet tool against the controller's port from the test directory, for at most 10
    // s.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", port});
        return run_tool("bacnet", args, dir_.path(), 10s);
    };
    const std::uint16_t listen_port = free_port();
    const std::string me = "127.0.0.1:" + std::to_string(listen_port);
    Process listener;
    // The listener starts before the alarm, exits after the first notification or after 20 s, and
    // the test waits up to 25 s for it.
    ASSERT_TRUE(listener.start(std::string(KLX_BINARY_DIR) + "/bacnet",
                               {"--json", "--local-port", std::to_string(listen_port), "--count", "1", "--timeout",
                                "20000", "listen"},
                               dir_.path()));

    // The list replaced by the device recipient alone, then the listener added
    // as a confirmed recipient.
    EXPECT_EQ(tool({"write", "notification-class", "1", "recipient-list",
                    R"([{"device": "device:4000", "process": 22, "confirmed": true}])"})
                  .out,
              "ok\n");
    // The same element text adds the listener, on its own free port, and later removes it.
    const std::string element = R"({"address": ")" + me + R"(", "process": 5, "confirmed": true})";
    EXPECT_EQ(tool({"add-recipient", "1", element}).out, "ok\n");
    const ToolRun list = tool({"--json", "read", "nc", "1", "recipient-list"});
    const auto recipients = nlohmann::json::parse(list.out, nullptr, false)["value"];
    ASSERT_EQ(recipients.size(), 2u) << list.out << list.err;
    EXPECT_EQ(recipients[0]["device"], "device:4000");
    EXPECT_EQ(recipients[1]["address"], me);
    EXPECT_EQ(recipients[1]["process"], 5);
    EXPECT_EQ(recipients[1]["confirmed"], true);

    ASSERT_EQ(client_.write_property(OBJECT_NOTIFICATION_CLASS, 1, PROP_PAR_INT3, {0x21, 0x02}).kind,
              BacReply::SimpleAck);
    drive(55.0f);
    ASSERT_EQ(listener.wait_exit(25s), 0) << listener.output() << listener.errors() << proc_.output();
    const auto heard = nlohmann::json::parse(listener.output(), nullptr, false);
    ASSERT_TRUE(heard.is_object()) << listener.output();
    EXPECT_EQ(heard["service"], "event-notification");
    EXPECT_EQ(heard["confirmed"], true);
    EXPECT_EQ(heard["process"], 5);
    EXPECT_EQ(heard["object"], "analog-input:1");
    EXPECT_EQ(heard["event-type"], "out-of-range");
    EXPECT_EQ(heard["message"], "Temperatura mandata");
    EXPECT_EQ(heard["notify-type"], "alarm");
    EXPECT_EQ(heard["from-state"], "normal");
    EXPECT_EQ(heard["to-state"], "high-limit");
    EXPECT_EQ(heard["exceeded-limit"], 50.0);
    EXPECT_TRUE(heard["time-stamp"].contains("date")) << heard;

    // The acknowledgement names the event by the object's own time stamp.
    EXPECT_EQ(offnormal_acked(), std::optional<bool>(false));
    const ToolRun ack = tool({"ack-alarm", "ai", "1", "high-limit", "operatore"});
    EXPECT_EQ(ack.status, 0) << ack.out << ack.err;
    EXPECT_EQ(offnormal_acked(), std::optional<bool>(true));

    // Removing the listener leaves only the device recipient written first.
    EXPECT_EQ(tool({"remove-recipient", "1", element}).out, "ok\n");
    const ToolRun left = tool({"--json", "read", "nc", "1", "recipient-list"});
    EXPECT_EQ(nlohmann::json::parse(left.out, nullptr, false)["value"].size(), 1u) << left.out;
}

TEST_F(AlarmsProcess, RecipientListWriteReadAndListServices)
{
    // a and b are recipient texts in the stored form; their BACnetDestination encodings,
    // concatenated, are the expected Recipient_List value.
    const std::string a = "1111100,08:00,18:00,0,0,111,[0,C0A8010ABAC0]";
    const std::string b = "1000000,06:30,07:00,7,1,010,[8:000004D2]";
    BacBytes list = destination_bytes(a);
    const BacBytes second = destination_bytes(b);
    list.insert(list.end(), second.begin(), second.end());
    ASSERT_EQ(client_.write_property(OBJECT_NOTIFICATION_CLASS, 1, PROP_RECIPIENT_LIST, list).kind,
              BacReply::SimpleAck);
    // The list must read back octet for octet as written.
    EXPECT_EQ(recipient_list(), list);

    // Adding one already there changes nothing; a new one is appended.
    EXPECT_EQ(list_service(SERVICE_CONFIRMED_ADD_LIST_ELEMENT, destination_bytes(a)).kind, BacReply::SimpleAck);
    EXPECT_EQ(recipient_list(), list);
    const std::string c = "0000011,00:00,24:00,9,0,100,[8:00000009]";
    EXPECT_EQ(list_service(SERVICE_CONFIRMED_ADD_LIST_ELEMENT, destination_bytes(c)).kind, BacReply::SimpleAck);
    BacBytes three = list;
    const BacBytes third = destination_bytes(c);
    three.insert(three.end(), third.begin(), third.end());
    EXPECT_EQ(recipient_list(), three);

    // Removing position 2 leaves a and c; removing one not listed succeeds unchanged.
    EXPECT_EQ(list_service(SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT, destination_bytes(b), 2).kind,
              BacReply::SimpleAck);
    // With b removed at position 2, the expected list is a followed by c.
    BacBytes two = destination_bytes(a);
    two.insert(two.end(), third.begin(), third.end());
    EXPECT_EQ(recipient_list(), two);
    // b is no longer listed, yet removing it again still gets a Simple-ACK.
    EXPECT_EQ(list_service(SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT, destination_bytes(b)).kind, BacReply::SimpleAck);

    // A position past the end: Change-List-Error with the first failed element.
    const BacReply past = list_service(SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT, destination_bytes(b), 5);
    EXPECT_EQ(past.kind, BacReply::Error);
    EXPECT_EQ(past.apdu.back(), 5);   // [1] first-failed-element-number 5

    if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark not available";
    // wire_ holds every list-service request and reply made in this test.
    const auto report = klx::test::wireshark_check_bip(wire_);
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("addListElement"), std::string::npos);
    EXPECT_NE(report.decode.find("removeListElement"), std::string::npos);
}

class SiteAlarmsProcess : public AlarmsProcess {
protected:
    // Turns building_controller on in bacnet_conf for this fixture's controller.
    std::string extensions() const override { return R"(, "extensions": {"building_controller": true})"; }
};

// A site's list: 16 recipients added beside the program's two are kept in
// recipients.json, read back after a restart and each one notified.
TEST_F(SiteAlarmsProcess, SixteenAddedRecipientsSurviveARestartAndAreEachNotified)
{
    std::vector<std::unique_ptr<Peer>> peers;
    for (unsigned i = 0; i < 16; ++i) {
        // Each added recipient is an address-form peer on its own port, with process 100 + i, so
        // 100 to 115.
        peers.push_back(std::make_unique<Peer>(port_, false));
        char text[96];
        std::snprintf(text, sizeof text, "1111111,00:00,24:00,%u,0,111,[0,7F000001%04X]", 100 + i, peers.back()->port());
        ASSERT_EQ(list_service(SERVICE_CONFIRMED_ADD_LIST_ELEMENT, destination_bytes(text)).kind, BacReply::SimpleAck)
            << i << proc_.output();
    }
    const BacBytes before = recipient_list();
    ASSERT_FALSE(before.empty());
    // The added recipients must be stored in recipients.json in the test directory before the
    // restart.
    ASSERT_TRUE(dir_.exists("recipients.json"));

    // The first controller is stopped and a second one started on the same directory and program;
    // its list must read back unchanged.
    klx_.close();
    ASSERT_TRUE(proc_.send_signal(SIGTERM));
    ASSERT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
    Process again;
    ASSERT_TRUE(start_controller(again, dir_, {"prog.hex"}));
    ASSERT_TRUE(again.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << again.output() << again.errors();
    ASSERT_EQ(klx_.connect("127.0.0.1", tcp_port_), 0) << klx_.error();
    EXPECT_EQ(recipient_list(), before);

    // 18 destinations read back: the program's two and the 16 added.
    unsigned count = 0;
    // Destinations are decoded one after another and a failed decode stops the test, so count is
    // the number of whole BACnetDestination values in the list.
    for (std::size_t at = 0; at < before.size(); ++count) {
        recipient_class rc{};
        int used = 0;
        ASSERT_EQ(ncp_DecodeDestination(before.data() + at, static_cast<std::uint32_t>(before.size() - at), &rc, &used),
                  NcpDecode::Ok);
        at += static_cast<std::size_t>(used);
    }
    EXPECT_EQ(count, 18u);

    ASSERT_EQ(client_.write_property(OBJECT_NOTIFICATION_CLASS, 1, PROP_PAR_INT3, {0x21, 0x02}).kind,
              BacReply::SimpleAck);
    // After the restart the alarm must reach every added peer with its own process id, and the
    // program's address recipient too.
    drive(55.0f);
    for (unsigned i = 0; i < peers.size(); ++i) {
        ASSERT_TRUE(peers[i]->wait_for(1)) << i << again.output();
        EXPECT_EQ(peers[i]->notifications().front().data.processIdentifier, 100 + i);
        EXPECT_EQ(peers[i]->notifications().front().data.toState, EVENT_STATE_HIGH_LIMIT);
    }
    EXPECT_TRUE(address_peer_->wait_for(1));
    // The restarted process is stopped here, since proc_ still refers to the first one.
    klx_.close();
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(20s), 0) << again.output();
}

}  // namespace
