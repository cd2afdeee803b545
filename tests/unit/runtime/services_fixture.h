/*
 * Builds the test environment for application-layer tests: a two-row object table (the Device and
 * analog values 1 to 3 held in av_value) whose shared read and write callbacks give fixed answers,
 * handlers registered through wire() and bacnet_handlers_init(), and helpers that build request
 * APDUs and read replies back. SetUp resets the configuration and parameters, sets the BACnet/IP
 * address, installs the table and only then registers the handlers. A test passes an APDU to
 * apdu_handler through receive() as if it came from requester(), then drains the transmit queue
 * with sent() or reply(). The expected-reply helpers all use invoke ID 7, the one confirmed() puts
 * in requests.
 */
#pragma once

// Application-layer tests: a small object table (the Device and three analog
// values held in plain arrays), the service handlers registered as the task
// does, and the replies taken back out of the BACnet/IP transmit queue.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "services/address.h"
#include "services/alarm_ack.h"
#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bac_writer.h"
#include "runtime/bacnet_task.h"
#include "runtime/wiring.h"
#include "net/bip.h"
#include "services/dcc.h"
#include "net/npdu.h"
#include "services/rp.h"
#include "services/rpm.h"
#include "services/tsm.h"
#include "services/whohas.h"
#include "services/whois.h"
#include "services/wp.h"
#include "services/wpm.h"
#include "objects/bacnet_objects.h"
#include "objects/object_services.h"
#include "objects/objects.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "support/clean_state.h"
#include "support/process_runner.h"

namespace services_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDevice = 1234;
// The port number is passed through htons at set-up, so it is stored in network byte order.
constexpr std::uint16_t kPort = 47808;
// Properties of the test values that answer with an abort, a reject, or a long value.
constexpr BACNET_PROPERTY_ID kAbortProperty = PROP_PRIORITY_FOR_WRITING;
// test_read answers these with -3 and -2 and fills in only error_code; kAbortProperty produces -2
// and kRejectProperty produces -3.
constexpr BACNET_PROPERTY_ID kRejectProperty = PROP_PRIORITY;
// Fits only when the buffer holds at least 1404 octets, which are the 1400 data octets plus a
// four-octet tag with extended length. With a smaller buffer the read fails with unknown-property.
constexpr BACNET_PROPERTY_ID kLongProperty = PROP_STATE_TEXT;   // 1400-byte octet string
constexpr BACNET_PROPERTY_ID kDescription = PROP_DESCRIPTION;   // 100 characters
// Two 1400-byte octet strings encoded through a writer held to the caller's buffer.
constexpr BACNET_PROPERTY_ID kOverlongProperty = PROP_EVENT_TIME_STAMPS;

// Indexed by instance & 3. SetUp zeroes entries 1 to 3 because this inline global survives from
// one test to the next.
inline float av_value[4];

inline bool av_valid(std::uint32_t instance) { return instance >= 1 && instance <= 3; }

inline bool av_name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    // Gives the name "AV-" followed by the instance number, and fails for any instance other than
    // 1 to 3.
    return av_valid(instance) && characterstring_init_ansi(name, ("AV-" + std::to_string(instance)).c_str());
}

// Shared read callback for both object types, so the Device answers the same properties. It
// returns the encoded length, or -1 with an error class and code for every unhandled property.
inline int test_read(BACNET_READ_PROPERTY_DATA* rp)
{
    std::uint8_t* out = rp->application_data;
    switch (rp->object_property) {
    case PROP_OBJECT_IDENTIFIER:
        return encode_application_object_id(out, rp->object_type, rp->object_instance);
    case PROP_PRESENT_VALUE:
        // The instance is not checked here; & 3 keeps the index inside the array.
        return encode_application_real(out, av_value[rp->object_instance & 3]);
    case PROP_OBJECT_NAME: {
        BACNET_CHARACTER_STRING name{};
        av_name(rp->object_instance, &name);
        return encode_application_character_string(out, &name);
    }
    case PROP_DESCRIPTION: {
        BACNET_CHARACTER_STRING text{};
        (void)characterstring_init_ansi(&text, std::string(100, 'd').c_str());   // test text fits
        return encode_application_character_string(out, &text);
    }
    case PROP_STATE_TEXT: {
        static BACNET_OCTET_STRING big{};
        (void)octetstring_init(&big, nullptr, 0);   // test data fits
        // The length is forced after the empty init, so the value is 1400 octets of the static
        // buffer.
        big.length = 1400;
        if (rp->application_data_len < 1404)
            break;
        return encode_application_octet_string(out, &big);
    }
    case PROP_EVENT_TIME_STAMPS: {
        static BACNET_OCTET_STRING big{};
        big.length = 1400;
        // The writer is limited to application_data_len, so two values of 1404 octets each (2808
        // in all) overrun a 1476-octet APDU. bacnet_read_result builds the return value from the
        // writer.
        bac_writer w(out, static_cast<std::size_t>(rp->application_data_len));
        encode_application_octet_string(w, &big);
        encode_application_octet_string(w, &big);
        return bacnet_read_result(rp, w, 0, 0);
    }
    case PROP_PRIORITY:
        rp->error_code = ERROR_CODE_REJECT_PARAMETER_OUT_OF_RANGE;
        return -3;
    case PROP_PRIORITY_FOR_WRITING:
        rp->error_code = ERROR_CODE_ABORT_BUFFER_OVERFLOW;
        return -2;
    default:
        break;
    }
    // Reached by the default case and by the state text when its buffer is too small.
    rp->error_class = ERROR_CLASS_PROPERTY;
    rp->error_code = ERROR_CODE_UNKNOWN_PROPERTY;
    return -1;
}

// Accepts only REAL writes to present value. For example, 21.5 written to AV-2 lands in
// av_value[2]; any other property is refused with write-access-denied.
inline bool test_write(BACNET_WRITE_PROPERTY_DATA* wp)
{
    BACNET_APPLICATION_DATA_VALUE value{};
    if (wp->object_property != PROP_PRESENT_VALUE) {
        wp->error_class = ERROR_CLASS_PROPERTY;
        wp->error_code = ERROR_CODE_WRITE_ACCESS_DENIED;
        return false;
    }
    // When decoding fails, the error fields are left as the caller set them; when the type is
    // wrong, WPValidateArgType fills them in.
    if (bacapp_decode_application_data(wp->application_data, static_cast<std::uint32_t>(wp->application_data_len),
                                       &value) <= 0 ||
        !WPValidateArgType(&value, BACNET_APPLICATION_TAG_REAL, &wp->error_class, &wp->error_code))
        return false;
    av_value[wp->object_instance & 3] = value.type.Real;
    return true;
}

// Each list ends with -1; 512 is the single proprietary property.
inline const int kRequired[] = {PROP_OBJECT_NAME, PROP_PRESENT_VALUE, -1};
inline const int kOptional[] = {PROP_DESCRIPTION, -1};
inline const int kProprietary[] = {512, -1};

// Ignores the instance and hands every object the same three lists.
inline void test_lists(std::uint32_t, const int** required, const int** optional, const int** proprietary)
{
    *required = kRequired;
    *optional = kOptional;
    *proprietary = kProprietary;
}

inline bool device_valid(std::uint32_t instance) { return instance == kDevice; }
inline bool device_name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return device_valid(instance) && characterstring_init_ansi(name, "Test Device");
}

// The MAX_BACNET_OBJECT_TYPE row ends the table.
inline object_functions test_table[] = {
    {OBJECT_DEVICE, nullptr, nullptr, nullptr, device_valid, device_name, test_read, test_write, test_lists,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_VALUE, nullptr, nullptr, nullptr, av_valid, av_name, test_read, test_write, test_lists, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {MAX_BACNET_OBJECT_TYPE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One PDU taken from the BACnet/IP transmit queue.
struct Sent {
    // Filled from the queue entry's src field.
    BACNET_ADDRESS to;
    // Network address decoded from the NPDU in front of the APDU.
    BACNET_ADDRESS dnet;
    Bytes apdu;
};

class Services : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        // The previous directory is restored in TearDown before the base class tears down.
        std::filesystem::current_path(dir_.path());   // parameter saves land here
        conf_change([](BOARD_CONFIGURATION& c) { set_default_configuration(&c); });
        // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::instance_number, kDevice, ParamsSave::none);
        // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::APDUtimeout_ms, 3000, ParamsSave::none);
        // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::numberOfAPDURetries, 3, ParamsSave::none);
        bip_set_addr(inet_addr("10.0.0.2"));
        bip_set_broadcast_addr(inet_addr("10.0.0.255"));
        bip_set_port(htons(kPort));
        x_addDeviceToObjectList(kDevice, "Test Device");
        Object_Table_Set(test_table);
        av_value[1] = av_value[2] = av_value[3] = 0.0f;
        address_own_device_id_set(kDevice);
        // Called last, once the table, device instance and configuration are in place.
        register_handlers();
    }
    void TearDown() override
    {
        Object_Table_Set(nullptr);
        apdu_handlers_clear();
        handler_alarm_ack_clear();
        std::filesystem::current_path(old_cwd_);
        CleanStateTest::TearDown();
    }

    // The task's own table; no object type of this table acknowledges alarms.
    static void register_handlers()
    {
        // Tests call this again after conf_change so that switched extensions take effect.
        wire();
        bacnet_handlers_init();
        handler_alarm_ack_clear();
    }

    // A BACnet/IP requester at 10.0.0.9 port 0xBAC1.
    static BACNET_ADDRESS requester()
    {
        BACNET_ADDRESS a{};
        a.mac_len = 6;
        // Four IPv4 octets followed by the port in network order; 0xBAC1 is port 47809.
        const std::uint8_t mac[6] = {10, 0, 0, 9, 0xBA, 0xC1};
        std::memcpy(a.mac, mac, 6);
        a.source_net = BACNET_PORT_BIP;
        return a;
    }

    // Confirmed request header: invoke 7, max APDU code 5 (1476) unless given.
    static Bytes confirmed(std::uint8_t service, const Bytes& body, std::uint8_t max_apdu_code = 5)
    {
        // The first octet, 0x00, marks a confirmed request with no segmentation, and the
        // max-segments nibble is 0.
        Bytes apdu = {0x00, max_apdu_code, 7, service};
        apdu.insert(apdu.end(), body.begin(), body.end());
        return apdu;
    }
    static Bytes unconfirmed(std::uint8_t service, const Bytes& body)
    {
        Bytes apdu = {0x10, service};
        apdu.insert(apdu.end(), body.begin(), body.end());
        return apdu;
    }

    static void receive(Bytes apdu, BACNET_ADDRESS src = requester())
    {
        // The length is truncated to 16 bits; the test APDUs stay far below that.
        apdu_handler(&src, apdu.data(), static_cast<std::uint16_t>(apdu.size()));
    }

    // Everything queued for BACnet/IP since the last call.
    static std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        // The buffer is static and shared between calls.
        static _bcnet_queue_msg msg;
        while (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0) {
            Sent s{};
            s.to = msg.src;
            // On a negative offset the check fails and the entry is kept with an empty APDU.
            const int off = npdu_decode(msg.data, msg.len, &s.dnet, nullptr, nullptr);
            EXPECT_GE(off, 0);
            if (off >= 0)
                s.apdu.assign(msg.data + off, msg.data + msg.len);
            out.push_back(s);
        }
        return out;
    }
    // The one reply expected; empty when none or several.
    static Bytes reply()
    {
        // Drains the whole queue even when several PDUs are waiting, so none of them carries over
        // to the next check.
        auto all = sent();
        EXPECT_EQ(all.size(), 1u);
        return all.size() == 1 ? all[0].apdu : Bytes{};
    }

    // Request bodies.
    static Bytes rp_body(std::uint16_t type, std::uint32_t instance, std::uint32_t property,
                         std::uint32_t index = BACNET_ARRAY_ALL)
    {
        std::uint8_t b[32];
        int n = encode_context_object_id(b, 0, type, instance);
        n += encode_context_enumerated(b + n, 1, property);
        // The array index (context tag 2) is encoded only when one is given.
        if (index != BACNET_ARRAY_ALL)
            n += encode_context_unsigned(b + n, 2, index);
        return Bytes(b, b + n);
    }
    static Bytes wp_body(std::uint32_t instance, std::uint32_t property, float value, int priority = -1)
    {
        std::uint8_t b[32];
        int n = encode_context_object_id(b, 0, OBJECT_ANALOG_VALUE, instance);
        n += encode_context_enumerated(b + n, 1, property);
        // The value is wrapped in opening and closing tag 3; the priority (tag 4) is added only
        // when it is not negative.
        n += encode_opening_tag(b + n, 3);
        n += encode_application_real(b + n, value);
        n += encode_closing_tag(b + n, 3);
        if (priority >= 0)
            n += encode_context_unsigned(b + n, 4, static_cast<std::uint32_t>(priority));
        return Bytes(b, b + n);
    }
    static Bytes dcc_body(int state, const char* password, std::uint16_t minutes = 0)
    {
        std::uint8_t b[64];
        BACNET_CHARACTER_STRING pw{};
        (void)characterstring_init_ansi(&pw, password ? password : "");   // test text fits
        const int n = dcc_encode_apdu(b, 7, minutes, static_cast<BACNET_COMMUNICATION_ENABLE_DISABLE>(state), &pw);
        return Bytes(b + 4, b + n);   // without the request header
    }

    // First octets by BACnet PDU type: 0x60 reject, 0x71 abort sent by the server, 0x20 simple
    // ACK, and 0x50 error.
    static Bytes reject(std::uint8_t reason) { return {0x60, 7, reason}; }
    static Bytes abort_reply(std::uint8_t reason) { return {0x71, 7, reason}; }
    static Bytes simple_ack(std::uint8_t service) { return {0x20, 7, service}; }
    static Bytes error(std::uint8_t service, std::uint8_t cls, std::uint8_t code)
    {
        // Each 0x91 is a one-octet application enumerated tag in front of the error class and then
        // the error code.
        return {0x50, 7, service, 0x91, cls, 0x91, code};
    }

    klxtest::TempDir dir_;

private:
    std::filesystem::path old_cwd_;
};

}  // namespace services_test
