// A control program creates an analog input, output and value with every
// priority slot bound; the controller runs them and a BACnet/IP client reads
// and commands them over loopback: present values follow the program's
// variables and the priority logic period after period, and the answers are
// well formed on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/bacapp.h"
#include "net/npdu.h"
#include "services/rp.h"
#include "services/wp.h"
#include "qilasm.h"
#include "support/process_runner.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using klx::test::Frame;

// One object's program variables from `base` on: the bindings of every field
// the test uses, and all 16 priority slots.
std::string create_line(const char* type, unsigned name, unsigned base)
{
    // Yields " D[n]" with a leading space: the object's own storage at base+400 takes it as is,
    // while each key=value binding drops the space with substr(1). With base 2000, at(400) is "
    // D[2400]" and pPresentValue becomes "D[2000]".
    const auto at = [&](unsigned offset) { return " D[" + std::to_string(base + offset) + "]"; };
    // For the input this builds ".create AI D[2400] name=D[1000] instance=1 pPresentValue=D[2000]
    // pUnit=D[2004] ...". Reals sit 4 apart, and offsets 20 to 31 hold single-byte fields. The
    // .set lines in program() write to these same offsets, so moving an offset here means moving
    // it there too.
    std::string line = std::string(".create ") + type + at(400) + " name=D[" + std::to_string(name) + "] instance=1" +
                       " pPresentValue=" + at(0).substr(1) + " pUnit=" + at(4).substr(1) +
                       " pLowLimit=" + at(8).substr(1) + " pHighLimit=" + at(12).substr(1) +
                       " pDeadBand=" + at(16).substr(1) + " pLimitEnable=" + at(20).substr(1) +
                       " pOutOfService=" + at(21).substr(1) + " pInAlarm=" + at(22).substr(1) +
                       " pFault=" + at(23).substr(1) + " pOverridden=" + at(24).substr(1) +
                       " pFirstStart=" + at(25).substr(1) + " pBasePriority=" + at(26).substr(1) +
                       " pEventEnable=" + at(27).substr(1) + " pEventDetectionEnable=" + at(28).substr(1) +
                       " pNotifyType=" + at(29).substr(1) + " pAckedTransitions=" + at(30).substr(1) +
                       " TransitionMask=" + at(31).substr(1) + " pReliability=" + at(32).substr(1) +
                       " pTimeDelay=" + at(36).substr(1) + " pNotificationClass=" + at(40).substr(1) +
                       " pRelinquishDefault=" + at(44).substr(1) + " pDescription=" + at(100).substr(1);
    // Slot i binds D[base+300+4*i], so for base 3000 the slots run from D[3300] to D[3360].
    for (int i = 0; i < 16; ++i)
        line += " pPriorityArray[" + std::to_string(i) + "]=" + at(300 + 4 * i).substr(1);
    // Each directive must end its own line before the next one is appended.
    return line + "\n";
}

// Builds assembler source: names and initial field values, the three create lines, and an empty
// PROGRAM body. The literal names and bases passed to create_line repeat the .equ values
// AI_N..AV_B, so both must change together.
std::string program()
{
    // Only the fields the test relies on are set. Examples are units 62 on the input and value,
    // base priority 8 at AO_B+26, and relinquish defaults 20.0 and 18.0 at +44. The output's own
    // present value D[3000] is never set.
    std::string p = R"(
.equ AI_N 1000
.equ AO_N 1040
.equ AV_N 1080
.equ AI_B 2000
.equ AO_B 3000
.equ AV_B 4000
        .string D[AI_N] "Temperatura esterna"
        .string D[AO_N] "Valvola riscaldamento"
        .string D[AV_N] "Setpoint ambiente"
        .set real D[AI_B] 21.5
        .set u16 D[AI_B+4] 62
        .set real D[AI_B+8] 0.0
        .set real D[AI_B+12] 50.0
        .set real D[AI_B+16] 2.0
        .set u8 D[AI_B+20] 3
        .set u16 D[AO_B+4] 98
        .set u8 D[AO_B+26] 8
        .set real D[AO_B+44] 20.0
        .set real D[AO_B+12] 100.0
        .set u16 D[AV_B+4] 62
        .set real D[AV_B] 19.0
        .set real D[AV_B+44] 18.0
        .set real D[AV_B+12] 30.0
)";
    p += create_line("AI", 1000, 2000);
    p += create_line("AO", 1040, 3000);
    p += create_line("AV", 1080, 4000);
    // The program runs no logic, so the present values come only from the data set above and from
    // client commands.
    p += "        PROGRAM\n        END_PROGRAM\n";
    return p;
}

// BACnet/IP client on 127.0.0.1 talking to the controller's port.
class Client {
public:
    explicit Client(std::uint16_t server_port)
    {
        // UDP socket; the local address keeps port 0, so bind takes an ephemeral port on loopback,
        // and replies from the controller come back to that port.
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
    }
    ~Client() { ::close(fd_); }
    // The client owns fd_ and closes it in the destructor, so a copy would close the same
    // descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends a confirmed request; returns the reply datagram with that invoke id, if any within 2 s.
    std::optional<Frame> request(const Frame& apdu)
    {
        // The APDU is wrapped in an NPDU and then a BVLC unicast header before it is sent to the
        // controller's BACnet port.
        const Frame datagram = klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu, true));
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                 sizeof server_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // The wait is split into 100 ms slices so the 2 s deadline is checked even while
            // nothing arrives.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            // The buffer is cut down to the received length so apdu_of sees only real bytes.
            Frame reply(1600);
            const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
            if (n <= 0)
                continue;
            reply.resize(static_cast<std::size_t>(n));
            // In a confirmed request the invoke id is APDU byte 2, and in an ACK or error it is
            // byte 1. Comparing them discards late replies to earlier requests.
            if (apdu_of(reply).size() >= 2 && apdu_of(reply)[1] == apdu[2])
                return reply;
        }
        return std::nullopt;
    }

    // The APDU of a BACnet/IP datagram (empty when it does not decode).
    static std::vector<std::uint8_t> apdu_of(const Frame& datagram)
    {
        // A BACnet/IP datagram begins with a 4-byte BVLC header; the NPDU is decoded from there
        // and the APDU is whatever follows its header.
        if (datagram.size() < 6)
            return {};
        BACNET_NPDU_DATA npdu{};
        const int header = npdu_decode(datagram.data() + 4, static_cast<unsigned>(datagram.size() - 4), nullptr,
                                       nullptr, &npdu);
        if (header <= 0)
            return {};
        return {datagram.begin() + 4 + header, datagram.end()};
    }

private:
    int fd_ = -1;
    sockaddr_in server_{};
};

class AnalogProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two free ports: one for the controller's BACnet/IP and one for the bsp IPPort, so the
        // test does not collide with other listeners.
        port_ = free_port();
        dir_.write("configuration.json",
                   R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                       "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                       R"(}}, "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                       std::to_string(port_) + "}}}");
        // On assembly errors the formatted messages are printed and SetUp stops before anything is
        // started.
        QilProgram image = qilasm_assemble(program());
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "analog");
        dir_.write("prog.hex", qilasm_imageText(image));
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
        // Requests sent before the BACnet task reports ready may go unanswered, so the client is
        // created only after this line appears, including its "\n\r" ending.
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc_.output() << proc_.errors();
        client_.emplace(port_);
    }
    void TearDown() override
    {
        // The client's socket is closed first. The controller is then asked to stop with SIGTERM
        // and must exit with status 0.
        client_.reset();
        proc_.send_signal(SIGTERM);
        EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
    }

    // Every request targets instance 1. BACNET_ARRAY_ALL asks for the whole property, and each
    // call takes the next invoke id from invoke_.
    std::optional<Frame> read(BACNET_OBJECT_TYPE type, BACNET_PROPERTY_ID property,
                              std::uint32_t index = BACNET_ARRAY_ALL)
    {
        BACNET_READ_PROPERTY_DATA rp{};
        rp.object_type = type;
        rp.object_instance = 1;
        rp.object_property = property;
        rp.array_index = index;
        std::uint8_t apdu[64];
        // invoke_ is a uint8_t, so ids wrap after 255; only the most recent request needs a unique
        // id for request() to match its reply.
        const int len = rp_encode_apdu(apdu, ++invoke_, &rp);
        return client_->request(Frame(apdu, apdu + len));
    }

    // The value of a Read-Property ACK; nothing for an error or no answer.
    std::optional<BACNET_APPLICATION_DATA_VALUE> value_of(const std::optional<Frame>& reply)
    {
        if (!reply)
            return std::nullopt;
        std::vector<std::uint8_t> apdu = Client::apdu_of(*reply);
        // 0x30 is a Complex-ACK with no segmentation flags. Its first three bytes are type, invoke
        // id and service choice, so the service data starts at byte 3. Error replies give nothing.
        if (apdu.size() < 3 || apdu[0] != 0x30)
            return std::nullopt;
        BACNET_READ_PROPERTY_DATA ack{};
        if (rp_ack_decode_service_request(apdu.data() + 3, static_cast<unsigned>(apdu.size() - 3), &ack) <= 0)
            return std::nullopt;
        BACNET_APPLICATION_DATA_VALUE value{};
        // Only the first application value is decoded, so for an array this is just its first
        // element.
        if (bacapp_decode_application_data(ack.application_data, static_cast<std::uint32_t>(ack.application_data_len),
                                           &value) <= 0)
            return std::nullopt;
        return value;
    }

    std::optional<float> present_value(BACNET_OBJECT_TYPE type)
    {
        const auto value = value_of(read(type, PROP_PRESENT_VALUE));
        // A missing reply or a non-REAL value gives nullopt, which never compares equal to an
        // expected float.
        if (!value || value->tag != BACNET_APPLICATION_TAG_REAL)
            return std::nullopt;
        return value->type.Real;
    }

    // Polls the present value until it is `expected` (a few process periods at most).
    bool present_value_becomes(BACNET_OBJECT_TYPE type, float expected)
    {
        // The loop makes 50 reads 100 ms apart, so it allows at least 5 s, plus up to 2 s for each
        // unanswered read.
        for (int i = 0; i < 50; ++i) {
            if (present_value(type) == expected)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Write-Property; the reply's PDU type (2 simple ACK, 5 error) or -1 without answer.
    int write(BACNET_OBJECT_TYPE type, BACNET_PROPERTY_ID property, std::uint8_t priority,
              const std::optional<float>& real, std::optional<bool> boolean = std::nullopt)
    {
        BACNET_WRITE_PROPERTY_DATA wp{};
        wp.object_type = type;
        wp.object_instance = 1;
        wp.object_property = property;
        wp.array_index = BACNET_ARRAY_ALL;
        wp.priority = priority;
        // A boolean takes precedence over a real. With neither, NULL is encoded, which
        // relinquishes the given priority slot.
        wp.application_data_len = boolean ? encode_application_boolean(wp.application_data, *boolean)
                                  : real  ? encode_application_real(wp.application_data, *real)
                                          : encode_application_null(wp.application_data);
        std::uint8_t apdu[128];
        const int len = wp_encode_apdu(apdu, sizeof apdu, ++invoke_, &wp);
        const auto reply = client_->request(Frame(apdu, apdu + len));
        if (!reply || Client::apdu_of(*reply).empty())
            return -1;
        // The PDU type is the high nibble of byte 0: 2 is Simple-ACK and 5 is Error.
        return Client::apdu_of(*reply)[0] >> 4;
    }

    TempDir dir_;
    Process proc_;
    std::uint16_t port_ = 0;
    std::optional<Client> client_;
    // One counter is shared by read and write, so consecutive requests never reuse the last id.
    std::uint8_t invoke_ = 0;
};

TEST_F(AnalogProcess, ObjectsAreCreatedAndFollowTheirVariablesAndPriorities)
{
    // The process output captured so far must already show the creation message of each object.
    const std::string out = proc_.output();
    EXPECT_NE(out.find(" CREATO AI <Temperatura esterna> istanza = 1\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find(" CREATO AO <Valvola riscaldamento> istanza = 1\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find(" CREATO AV <Setpoint ambiente> istanza = 1\n\r"), std::string::npos) << out;

    // The program's values, kept at start in the input's slots and the base-priority slots.
    EXPECT_EQ(present_value(OBJECT_ANALOG_INPUT), 21.5f);
    EXPECT_EQ(present_value(OBJECT_ANALOG_VALUE), 19.0f);
    // The output starts at 0.0 because its unset present-value variable holds base priority 8
    // rather than the relinquish default 20.0.
    EXPECT_EQ(present_value(OBJECT_ANALOG_OUTPUT), 0.0f);
    const auto units = value_of(read(OBJECT_ANALOG_INPUT, PROP_UNITS));
    ASSERT_TRUE(units);
    EXPECT_EQ(units->type.Enumerated, 62u);

    // Output: relinquishing the base priority leaves relinquish-default, then
    // commands take over by priority and give way again when relinquished.
    EXPECT_EQ(write(OBJECT_ANALOG_OUTPUT, PROP_PRESENT_VALUE, 8, std::nullopt), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_OUTPUT, 20.0f));
    EXPECT_EQ(write(OBJECT_ANALOG_OUTPUT, PROP_PRESENT_VALUE, 10, 55.0f), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_OUTPUT, 55.0f));
    // A lower priority number wins, so 40.0 at priority 3 overrides 55.0 at priority 10.
    EXPECT_EQ(write(OBJECT_ANALOG_OUTPUT, PROP_PRESENT_VALUE, 3, 40.0f), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_OUTPUT, 40.0f));
    const auto priority = value_of(read(OBJECT_ANALOG_OUTPUT, PROP_CURRENT_COMMAND_PRIORITY));
    ASSERT_TRUE(priority);
    EXPECT_EQ(priority->type.Unsigned_Int, 3u);
    // Relinquishing slot 3 brings back the priority 10 command, 55.0.
    EXPECT_EQ(write(OBJECT_ANALOG_OUTPUT, PROP_PRESENT_VALUE, 3, std::nullopt), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_OUTPUT, 55.0f));

    // Value: priority 6 takes no value; a command at 12 wins over the base slot 16.
    EXPECT_EQ(write(OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, 6, 1.0f), 5);
    EXPECT_EQ(write(OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, 12, 22.0f), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_VALUE, 22.0f));

    // Input: a client may set it only while it is out of service.
    EXPECT_EQ(write(OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE, 16, 5.0f), 5);
    EXPECT_EQ(write(OBJECT_ANALOG_INPUT, PROP_OUT_OF_SERVICE, 16, std::nullopt, true), 2);
    EXPECT_EQ(write(OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE, 16, 5.0f), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_INPUT, 5.0f));
    // Back in service, the input returns to the program's value in D[2000].
    EXPECT_EQ(write(OBJECT_ANALOG_INPUT, PROP_OUT_OF_SERVICE, 16, std::nullopt, false), 2);
    EXPECT_TRUE(present_value_becomes(OBJECT_ANALOG_INPUT, 21.5f));   // back to the program's value
}

TEST_F(AnalogProcess, ReadPropertyAnswersAreWellFormedOnTheWire)
{
    // The wire check needs tshark; without it the test is skipped rather than failed.
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    // With the program's value at base priority 8 and this command at 5, exactly two slots are
    // non-NULL.
    ASSERT_EQ(write(OBJECT_ANALOG_OUTPUT, PROP_PRESENT_VALUE, 5, 55.0f), 2);
    ASSERT_TRUE(present_value_becomes(OBJECT_ANALOG_OUTPUT, 55.0f));
    std::vector<Frame> answers;
    for (BACNET_PROPERTY_ID property : {PROP_PRESENT_VALUE, PROP_STATUS_FLAGS, PROP_PRIORITY_ARRAY}) {
        const auto reply = read(OBJECT_ANALOG_OUTPUT, property);
        ASSERT_TRUE(reply) << property;
        ASSERT_EQ(Client::apdu_of(*reply).at(0), 0x30) << property;   // Complex-ACK
        answers.push_back(*reply);
    }
    // The whole priority array: slots 5 and 8 (the program's value) set, the rest NULL.
    const std::vector<std::uint8_t> apdu = Client::apdu_of(answers.back());
    BACNET_READ_PROPERTY_DATA ack{};
    // The three APDU header bytes of the Complex-ACK are skipped, so decoding starts at the
    // service data.
    std::vector<std::uint8_t> body(apdu.begin() + 3, apdu.end());
    ASSERT_GT(rp_ack_decode_service_request(body.data(), static_cast<unsigned>(body.size()), &ack), 0);
    int offset = 0;
    int nulls = 0;
    for (int slot = 1; slot <= 16; ++slot) {
        BACNET_APPLICATION_DATA_VALUE v{};
        // The 16 slot values are encoded back to back, so each decode starts where the previous
        // one ended.
        const int used = bacapp_decode_application_data(ack.application_data + offset,
                                                        static_cast<std::uint32_t>(ack.application_data_len - offset), &v);
        ASSERT_GT(used, 0) << slot;
        nulls += v.tag == BACNET_APPLICATION_TAG_NULL ? 1 : 0;
        offset += used;
    }
    // 16 slots minus the two set ones, 5 and 8, leaves 14 NULLs.
    EXPECT_EQ(nulls, 14);
    // The decoded values must use up the encoded data exactly, with no trailing bytes.
    EXPECT_EQ(offset, ack.application_data_len);

    // All three answer datagrams are dissected by tshark, and any complaint it reports fails the
    // test.
    const auto report = klx::test::wireshark_check_bip(answers);
    EXPECT_TRUE(report.ok) << report.problems;
}

}  // namespace
