// A control program creates a notification class and one binary input,
// output and value and one multi-state input, output and value bound to it.
// A BACnet/IP client on loopback commands them at priorities, reads priority
// arrays, texts and alarm values, receives the change-of-state notifications
// that its commands cause (the client is the notification class's recipient)
// and acknowledges each one. Answers and notifications are checked with tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/event.h"
#include "services/rp.h"
#include "codec/timestamp.h"
#include "qilasm.h"
#include "support/process_runner.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// One kind of object under test: the name the assembler's .create takes, its BACnet type, the
// first program variable of its block, and whether it is multi-state, which selects state texts, a
// state count and unsigned values instead of binary ones.
struct Kind {
    const char* name;        // assembler type
    BACNET_OBJECT_TYPE type;
    unsigned base;           // first program variable
    bool multistate;
};
// Each object gets its own block of 2000 variables from its base; the highest offset used, the
// third state text at 628, leaves room before the next block, and the notification class at 20000
// and the names from 1000 lie outside all blocks.
constexpr Kind kKinds[] = {
    {"BI", OBJECT_BINARY_INPUT, 2000, false},       {"BO", OBJECT_BINARY_OUTPUT, 4000, false},
    {"BV", OBJECT_BINARY_VALUE, 6000, false},       {"MSI", OBJECT_MULTI_STATE_INPUT, 8000, true},
    {"MSO", OBJECT_MULTI_STATE_OUTPUT, 10000, true}, {"MSV", OBJECT_MULTI_STATE_VALUE, 12000, true},
};

// Offsets of an object's variables from its base.
enum : unsigned {
    // Four-byte steps hold one 32-bit variable each, while byte flags sit one apart. The sixteen
    // priority slots from 100 end at 164, before the stamps at 168, whose three dates and three
    // times end at 192, before the description at 200.
    PV = 0, OOS = 4, IN_ALARM = 5, FAULT = 6, OVERRIDDEN = 7, FIRST_START = 8, BASE_PRIORITY = 9, EVENT_ENABLE = 10,
    DETECTION = 11, NOTIFY_TYPE = 12, ACKED = 13, TRANSITIONS = 14, RELIABILITY = 16, TIME_DELAY = 20,
    NOTIFICATION_CLASS = 24, RELINQUISH = 28, POLARITY_OR_STATES = 32, ALARM_OR_FEEDBACK = 36, ALARM_VALUES = 40,
    SLOTS = 100, STAMPS = 168, DESCRIPTION = 200, INSTANCE_OUT = 400, TEXTS = 500,
};

// Formats a variable reference in the assembler's D[n] syntax.
std::string d(unsigned address) { return "D[" + std::to_string(address) + "]"; }

// Builds one .create directive that binds every property of the object to a variable at a fixed
// offset from the kind's base; name is the address of the object's name string, and the instance
// is always 1.
std::string create_line(const Kind& k, unsigned name)
{
    const unsigned b = k.base;
    std::string line = std::string("        .create ") + k.name + " " + d(b + INSTANCE_OUT) + " name=" + d(name) +
                       " instance=1 pPresentValue=" + d(b + PV) + " pOutOfService=" + d(b + OOS) +
                       " pInAlarm=" + d(b + IN_ALARM) + " pFault=" + d(b + FAULT) + " pOverridden=" +
                       d(b + OVERRIDDEN) + " pFirstStart=" + d(b + FIRST_START) + " pBasePriority=" +
                       d(b + BASE_PRIORITY) + " pEventEnable=" + d(b + EVENT_ENABLE) + " pEventDetectionEnable=" +
                       d(b + DETECTION) + " pNotifyType=" + d(b + NOTIFY_TYPE) + " pAckedTransitions=" + d(b + ACKED) +
                       " TransitionMask=" + d(b + TRANSITIONS) + " pReliability=" + d(b + RELIABILITY) +
                       " pTimeDelay=" + d(b + TIME_DELAY) + " pNotificationClass=" + d(b + NOTIFICATION_CLASS) +
                       " pDescription=" + d(b + DESCRIPTION);
    if (k.type != OBJECT_BINARY_INPUT && k.type != OBJECT_MULTI_STATE_INPUT)
        line += " pRelinquishDefault=" + d(b + RELINQUISH);
    // Slot i binds priority i+1, each four bytes apart: priority 8 is bound at offset 128.
    for (int i = 0; i < 16; ++i)
        line += " pPriorityArray[" + std::to_string(i) + "]=" + d(b + SLOTS + 4 * i);
    // Dates go to STAMPS+0, 4 and 8, times to STAMPS+12, 16 and 20, one pair per event time stamp.
    for (int i = 0; i < 3; ++i)
        line += " pEventDateStamp[" + std::to_string(i) + "]=" + d(b + STAMPS + 4 * i) + " pEventTimeStamp[" +
                std::to_string(i) + "]=" + d(b + STAMPS + 12 + 4 * i);
    // Binary objects use the text block for the active text at 500 and the inactive text at 564;
    // offset 36 binds the alarm-or-feedback value, and the binary value gets no polarity.
    if (!k.multistate) {
        line += " pActiveText=" + d(b + TEXTS) + " pInactiveText=" + d(b + TEXTS + 64) +
                " p_AlarmFeedback_Value=" + d(b + ALARM_OR_FEEDBACK);
        if (k.type != OBJECT_BINARY_VALUE)
            line += " pPolarity=" + d(b + POLARITY_OR_STATES);
    } else {
        // Multi-state objects reuse the polarity offset for the number of states and the text
        // block for three 64-byte state texts; the output takes a feedback value instead of alarm
        // values.
        line += " pNumberOfStates=" + d(b + POLARITY_OR_STATES);
        if (k.type == OBJECT_MULTI_STATE_OUTPUT)
            line += " pFeedbackValue=" + d(b + ALARM_OR_FEEDBACK);
        for (int i = 0; i < 3; ++i) {
            line += " pStateText[" + std::to_string(i) + "]=" + d(b + TEXTS + 64 * i);
            if (k.type != OBJECT_MULTI_STATE_OUTPUT)
                line += " pAlarmValues[" + std::to_string(i) + "]=" + d(b + ALARM_VALUES + 4 * i);
        }
    }
    return line + "\n";
}

// Every object reports to notification class 1, whose one destination is
// the test client (unconfirmed, every day, every transition, ack required).
std::string program(std::uint16_t client_port)
{
    // The client's port is appended as four hex digits, so port 47808 gives BAC0; this points the
    // notifications at the socket the test reads.
    char recipient[96];
    std::snprintf(recipient, sizeof recipient, "1111111,00:00,23:59,1,0,111,[0,7F000001%04X]", client_port);
    // Notification class 1 lives at variable 20000, with its recipient string at NC+100.
    std::string p = std::string(".equ NC 20000\n        .string D[1000] \"Allarmi\"\n") +
                    "        .string D[NC+100] \"" + recipient + "\"\n"
                    "        .set u32 D[NC] 1\n        .set u8 D[NC+4] 7\n        .set u8 D[NC+8] 5\n"
                    "        .set u8 D[NC+9] 5\n        .set u8 D[NC+10] 5\n        .set u32 D[NC+12] 500\n"
                    "        .set u32 D[NC+16] 3\n"
                    "        .create NC D[NC+300] name=D[1000] instance=1 pNotif_Class=D[NC] pAckRequired=D[NC+4]"
                    " pPriority[0]=D[NC+8] pPriority[1]=D[NC+9] pPriority[2]=D[NC+10] pRecipient=D[NC+100]"
                    " pParUint[0]=D[NC+12] pParUint[1]=D[NC+16]\n";
    // Object names in kKinds order, each stored 40 variables after the previous one, starting at
    // 1100.
    const char* names[] = {"Allarme incendio", "Pompa", "Abilitazione", "Modo impianto", "Ventilatore", "Stagione"};
    unsigned name = 1100;
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const Kind& k = kKinds[i];
        const auto at = [&](unsigned offset) { return d(k.base + offset); };
        p += "        .string " + d(name) + " \"" + names[i] + "\"\n";
        // Every object enables event reporting and detection and reports to class 1, so each alarm
        // below produces a notification to the client.
        p += "        .set u8 " + at(EVENT_ENABLE) + " 7\n        .set u8 " + at(DETECTION) + " 1\n";
        p += "        .set u32 " + at(NOTIFICATION_CLASS) + " 1\n";
        if (!k.multistate) {
            p += "        .string " + at(TEXTS) + " \"ACCESO\"\n        .string " + at(TEXTS + 64) + " \"SPENTO\"\n";
            // Alarm when the input or value becomes active; the output's feedback stays inactive.
            p += "        .set u8 " + at(ALARM_OR_FEEDBACK) + (k.type == OBJECT_BINARY_OUTPUT ? " 0\n" : " 1\n");
        } else {
            // Three states, a present value and relinquish default of 1, and all three alarm
            // values set to 3, so writing state 3 puts the multi-state input and value into alarm.
            p += "        .set u32 " + at(POLARITY_OR_STATES) + " 3\n        .set u32 " + at(PV) + " 1\n";
            p += "        .set u32 " + at(RELINQUISH) + " 1\n        .set u32 " + at(ALARM_OR_FEEDBACK) + " 1\n";
            for (int s = 0; s < 3; ++s)
                p += "        .string " + at(TEXTS + 64 * s) + " \"" + (s == 0 ? "Spento" : s == 1 ? "Giorno" : "Notte") +
                     "\"\n        .set u32 " + at(ALARM_VALUES + 4 * s) + " 3\n";
        }
        // The name advances by 40 so that no name string overwrites the next one.
        p += create_line(k, name);
        name += 40;
    }
    // The cyclic section is empty: the objects come only from the directives above.
    return p + "        PROGRAM\n        END_PROGRAM\n";
}

// Runs an encoder on a stack buffer of MAX_APDU bytes and returns just the bytes it reports
// writing; f must return a length from 0 to MAX_APDU.
template <typename F>
BacBytes enc(F f)
{
    std::uint8_t b[MAX_APDU];
    return BacBytes(b, b + f(b));
}

class BinaryMultiStateProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client's socket is opened first because its local port goes into the program as the
        // notification recipient; bsp gets another free port.
        port_ = free_port();
        ASSERT_TRUE(client_.open("127.0.0.1", port_));
        dir_.write("configuration.json",
                   R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                       "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                       R"(}}, "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                       std::to_string(port_) + "}}}");
        QilProgram image = qilasm_assemble(program(client_.local_port()));
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "binary_multistate");
        dir_.write("prog.hex", qilasm_imageText(image));
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
        // The ready text must appear within 20 seconds; on failure the output and errors are
        // attached.
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc_.output() << proc_.errors();
    }
    void TearDown() override
    {
        // Runs even after a failed test, and the controller must still exit with status 0.
        proc_.send_signal(SIGTERM);
        EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
    }

    // The values of a Read-Property answer; empty for an error or no answer.
    std::vector<BACNET_APPLICATION_DATA_VALUE> read(BACNET_OBJECT_TYPE type, BACNET_PROPERTY_ID property,
                                                    std::uint32_t index = BACNET_ARRAY_ALL)
    {
        // Always instance 1, the only instance each kind creates.
        const BacReply r = client_.read_property(type, 1, property, index);
        std::vector<BACNET_APPLICATION_DATA_VALUE> out;
        BACNET_READ_PROPERTY_DATA ack{};
        if (r.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(r.service_data.data(), static_cast<unsigned>(r.service_data.size()),
                                          &ack) <= 0)
            return out;
        // An array answer holds one application value per element; they are decoded in turn until
        // the data ends or one fails to decode.
        for (int offset = 0; offset < ack.application_data_len;) {
            BACNET_APPLICATION_DATA_VALUE v{};
            const int n = bacapp_decode_application_data(ack.application_data + offset,
                                                         static_cast<std::uint32_t>(ack.application_data_len - offset),
                                                         &v);
            if (n <= 0)
                break;
            out.push_back(v);
            offset += n;
        }
        return out;
    }
    std::uint32_t present_value(BACNET_OBJECT_TYPE type)
    {
        // Binary states arrive as enumerated values and multi-state states as unsigned ones;
        // 0xFFFFFFFF marks no answer and matches none of the states the test expects.
        const auto v = read(type, PROP_PRESENT_VALUE);
        if (v.empty())
            return 0xFFFFFFFFu;
        return v[0].tag == BACNET_APPLICATION_TAG_ENUMERATED ? v[0].type.Enumerated : v[0].type.Unsigned_Int;
    }
    bool present_value_becomes(BACNET_OBJECT_TYPE type, std::uint32_t expected)
    {
        // Up to 50 reads 100 ms apart, about five seconds, before giving up.
        for (int i = 0; i < 50; ++i) {
            if (present_value(type) == expected)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    BacReply::Kind write(BACNET_OBJECT_TYPE type, BACNET_PROPERTY_ID property, const BacBytes& value,
                         std::uint8_t priority = 0)
    {
        return client_.write_property(type, 1, property, value, priority).kind;
    }
    static BacBytes state(const Kind& k, std::uint32_t v)
    {
        // Multi-state states are sent as unsigned and binary ones as enumerated, the same types
        // present_value() accepts in the answers.
        return k.multistate ? enc([&](std::uint8_t* b) { return encode_application_unsigned(b, v); })
                            : enc([&](std::uint8_t* b) { return encode_application_enumerated(b, v); });
    }

    // Event notifications received so far, by object type.
    std::map<BACNET_OBJECT_TYPE, BACNET_EVENT_NOTIFICATION_DATA> notifications()
    {
        std::map<BACNET_OBJECT_TYPE, BACNET_EVENT_NOTIFICATION_DATA> out;
        // Every datagram received so far is scanned, not just new ones; a later notification for
        // the same type replaces an earlier one, so the map keeps the last one per type.
        for (const BacBytes& datagram : client_.received()) {
            const BacBytes apdu = bacnet_datagram_apdu(datagram);
            // Only unconfirmed requests, with first byte 0x10, carrying the event-notification
            // service are kept; read answers in the same buffer are skipped.
            if (apdu.size() < 2 || apdu[0] != 0x10 || apdu[1] != SERVICE_UNCONFIRMED_EVENT_NOTIFICATION)
                continue;
            BACNET_EVENT_NOTIFICATION_DATA n{};
            if (event_notify_decode_service_request(apdu.data() + 2, static_cast<unsigned>(apdu.size() - 2), &n) > 0)
                out[static_cast<BACNET_OBJECT_TYPE>(n.eventObjectIdentifier.type)] = n;
        }
        return out;
    }

    BacReply acknowledge(const Kind& k, BACNET_EVENT_STATE state, const BACNET_TIMESTAMP& stamp)
    {
        BACNET_CHARACTER_STRING source;
        (void)characterstring_init_ansi(&source, "operatore");   // test text fits
        // The acknowledgement's own time is a sequence-number time stamp left at zero.
        BACNET_TIMESTAMP now{};
        now.tag = TIME_STAMP_SEQUENCE;
        const BacBytes request = enc([&](std::uint8_t* b) {
            // Acknowledge-Alarm fields in context-tag order: process identifier 1, the object, the
            // acknowledged event state, the notification's time stamp, the source text and the
            // time of acknowledgement.
            int n = encode_context_unsigned(b, 0, 1);
            n += encode_context_object_id(b + n, 1, k.type, 1);
            n += encode_context_enumerated(b + n, 2, state);
            n += bacapp_encode_context_timestamp(b + n, 3, &stamp);
            n += encode_context_character_string(b + n, 4, &source);
            return n + bacapp_encode_context_timestamp(b + n, 5, &now);
        });
        return client_.request(SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, request);
    }

    TempDir dir_;
    Process proc_;
    BacnetClient client_;
    std::uint16_t port_ = 0;
};

TEST_F(BinaryMultiStateProcess, CommandsArraysTextsNotificationsAndAcknowledgements)
{
    // The controller logs one creation line per kind when the program loads.
    const std::string out = proc_.output();
    for (const Kind& k : kKinds)
        EXPECT_NE(out.find(std::string(" CREATO ") + k.name + " <"), std::string::npos) << k.name << out;

    const auto& bi = kKinds[0];
    const auto& bo = kKinds[1];
    const auto& bv = kKinds[2];
    const auto& msi = kKinds[3];
    const auto& mso = kKinds[4];
    const auto& msv = kKinds[5];

    // Commands at priorities.
    EXPECT_EQ(present_value(bo.type), 0u);
    EXPECT_EQ(write(bo.type, PROP_PRESENT_VALUE, state(bo, 1), 8), BacReply::SimpleAck);
    EXPECT_EQ(write(bv.type, PROP_PRESENT_VALUE, state(bv, 1), 10), BacReply::SimpleAck);
    // A binary value takes only 0 and 1, so state 2 is refused even at priority 9.
    EXPECT_EQ(write(bv.type, PROP_PRESENT_VALUE, state(bv, 2), 9), BacReply::Error);
    EXPECT_EQ(write(mso.type, PROP_PRESENT_VALUE, state(mso, 2), 8), BacReply::SimpleAck);
    // State 4 is beyond the three states configured, so it is refused.
    EXPECT_EQ(write(mso.type, PROP_PRESENT_VALUE, state(mso, 4), 7), BacReply::Error);
    EXPECT_EQ(write(msv.type, PROP_PRESENT_VALUE, state(msv, 3), 12), BacReply::SimpleAck);
    // An input takes a present-value write only while out of service, hence this write first.
    EXPECT_EQ(write(bi.type, PROP_OUT_OF_SERVICE, enc([](std::uint8_t* b) { return encode_application_boolean(b, true); })),
              BacReply::SimpleAck);
    EXPECT_EQ(write(bi.type, PROP_PRESENT_VALUE, state(bi, 1)), BacReply::SimpleAck);
    EXPECT_EQ(write(msi.type, PROP_OUT_OF_SERVICE, enc([](std::uint8_t* b) { return encode_application_boolean(b, true); })),
              BacReply::SimpleAck);
    EXPECT_EQ(write(msi.type, PROP_PRESENT_VALUE, state(msi, 3)), BacReply::SimpleAck);
    // Polled rather than read once: each command must show in the present value within about five
    // seconds.
    for (const auto& [k, v] : {std::pair{bo, 1u}, {bv, 1u}, {mso, 2u}, {msv, 3u}, {bi, 1u}, {msi, 3u}})
        EXPECT_TRUE(present_value_becomes(k.type, v)) << k.name;

    // Priority arrays: the command and the program's value at the base priority 16.
    const auto slots = read(mso.type, PROP_PRIORITY_ARRAY);
    ASSERT_EQ(slots.size(), 16u);
    // Zero-based index 7 is priority 8, where the output was commanded; index 0, priority 1, is
    // empty.
    EXPECT_EQ(slots[7].type.Unsigned_Int, 2u);
    EXPECT_EQ(slots[0].tag, BACNET_APPLICATION_TAG_NULL);
    // Array index 10 reads the single slot for priority 10, where the binary value was commanded.
    const auto bv_slot = read(bv.type, PROP_PRIORITY_ARRAY, 10);
    ASSERT_EQ(bv_slot.size(), 1u);
    EXPECT_EQ(bv_slot[0].tag, BACNET_APPLICATION_TAG_ENUMERATED);
    EXPECT_EQ(bv_slot[0].type.Enumerated, 1u);

    // Texts and alarm values.
    const auto active = read(bi.type, PROP_ACTIVE_TEXT);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_STREQ(active[0].type.Character_String.value, "ACCESO");
    const auto texts = read(msv.type, PROP_STATE_TEXT);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_STREQ(texts[2].type.Character_String.value, "Notte");
    const auto alarm_values = read(msi.type, PROP_ALARM_VALUES);
    ASSERT_EQ(alarm_values.size(), 3u);
    EXPECT_EQ(alarm_values[0].type.Unsigned_Int, 3u);
    EXPECT_EQ(read(msi.type, PROP_ALARM_VALUES, 0).at(0).type.Unsigned_Int, 12u);
    // The multi-state output has no alarm values, so the read gets an error and returns an empty
    // vector.
    EXPECT_TRUE(read(mso.type, PROP_ALARM_VALUES).empty());

    // Every command above is an alarm: each object notifies its change of state.
    std::map<BACNET_OBJECT_TYPE, BACNET_EVENT_NOTIFICATION_DATA> seen;
    // Up to 100 receives of 100 ms, about ten seconds, until all six types have notified.
    for (int i = 0; i < 100 && seen.size() < std::size(kKinds); ++i) {
        client_.receive(100);
        seen = notifications();
    }
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(seen.count(k.type), 1u);
        const BACNET_EVENT_NOTIFICATION_DATA& n = seen[k.type];
        EXPECT_EQ(n.eventType, EVENT_CHANGE_OF_STATE);
        EXPECT_EQ(n.toState, EVENT_STATE_OFFNORMAL);
        EXPECT_EQ(n.fromState, EVENT_STATE_NORMAL);
        EXPECT_EQ(n.notificationClass, 1u);
        EXPECT_TRUE(n.ackRequired);
        const auto& cos = n.notificationParams.changeOfState;
        EXPECT_EQ(cos.tag, k.multistate ? EVENT_STATE_CHOICE_UNSIGNED : EVENT_STATE_CHOICE_BINARY_VALUE);
        // The notification carries the state the object holds now.
        EXPECT_EQ(cos.value, present_value(k.type));
        EXPECT_TRUE(bitstring_bit(&cos.statusFlags, STATUS_FLAG_IN_ALARM));

        // Not acknowledged until the operator acknowledges it.
        auto acked = read(k.type, PROP_ACKED_TRANSITIONS);
        ASSERT_EQ(acked.size(), 1u);
        // Bit 0 is the to-offnormal transition; it must stay clear until the Acknowledge-Alarm
        // carrying the notification's time stamp is accepted.
        EXPECT_FALSE(bitstring_bit(&acked[0].type.Bit_String, 0));
        EXPECT_EQ(acknowledge(k, EVENT_STATE_OFFNORMAL, n.timeStamp).kind, BacReply::SimpleAck);
        acked = read(k.type, PROP_ACKED_TRANSITIONS);
        ASSERT_EQ(acked.size(), 1u);
        EXPECT_TRUE(bitstring_bit(&acked[0].type.Bit_String, 0));
    }

    // The BACnet checks above always run; only the Wireshark part is skipped without tshark.
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    // The answers of every type and the notifications, as Wireshark decodes them.
    for (const Kind& k : kKinds)
        for (BACNET_PROPERTY_ID p : {PROP_PRESENT_VALUE, PROP_PRIORITY_ARRAY, PROP_STATUS_FLAGS, PROP_EVENT_STATE,
                                     PROP_PROPERTY_LIST, PROP_EVENT_TIME_STAMPS})
            read(k.type, p);
    read(bi.type, PROP_INACTIVE_TEXT);
    read(bi.type, PROP_POLARITY);
    read(bo.type, PROP_FEEDBACK_VALUE);
    read(msv.type, PROP_ALARM_VALUES);
    read(msv.type, PROP_STATE_TEXT);
    read(mso.type, PROP_NUMBER_OF_STATES);
    std::vector<klx::test::Frame> frames;
    // Every datagram received, answers and notifications alike, goes to the tshark check.
    for (const BacBytes& datagram : client_.received())
        frames.emplace_back(datagram.begin(), datagram.end());
    ASSERT_GT(frames.size(), 40u);
    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
    // Each notification's new state, as Wireshark names it: binary-value for the
    // binary objects, unsigned-value for the multi-state ones, nothing else.
    std::map<std::string, int> new_states;
    // For each notification, the text from "notification parameters" to the next "status-flags" is
    // searched for the kind of new state; a block with neither name counts as other.
    for (std::size_t at = report.decode.find("notification parameters"); at != std::string::npos;
         at = report.decode.find("notification parameters", at + 1)) {
        const std::size_t flags = report.decode.find("status-flags", at);
        ASSERT_NE(flags, std::string::npos);
        const std::string block = report.decode.substr(at, flags - at);
        const char* kind = "other";
        for (const char* name : {"binary-value:", "unsigned-value:"})
            if (block.find(name) != std::string::npos)
                kind = name;
        ++new_states[kind];
    }
    ASSERT_EQ(new_states.size(), 2u) << report.decode;   // a retransmission may repeat one
    // At least three binary and three multi-state notifications, one for each object.
    EXPECT_GE(new_states["binary-value:"], 3);
    EXPECT_GE(new_states["unsigned-value:"], 3);
}

}  // namespace
