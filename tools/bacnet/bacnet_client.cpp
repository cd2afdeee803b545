#include "bacnet_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "comm/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "comm/npdu.h"
#include "comm/rp.h"
#include "comm/whois.h"
#include "comm/wp.h"

namespace {

constexpr std::uint8_t BVLL_TYPE_BACNET_IP = 0x81;
constexpr std::uint8_t BVLC_UNICAST = 0x0A;
constexpr std::size_t BVLC_HEADER = 4;

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct Name {
    const char* word;
    std::uint32_t value;
};

constexpr Name kTypes[] = {
    {"ai", OBJECT_ANALOG_INPUT},         {"ao", OBJECT_ANALOG_OUTPUT},       {"av", OBJECT_ANALOG_VALUE},
    {"bi", OBJECT_BINARY_INPUT},         {"bo", OBJECT_BINARY_OUTPUT},       {"bv", OBJECT_BINARY_VALUE},
    {"calendar", OBJECT_CALENDAR},       {"device", OBJECT_DEVICE},          {"file", OBJECT_FILE},
    {"msi", OBJECT_MULTI_STATE_INPUT},   {"mso", OBJECT_MULTI_STATE_OUTPUT}, {"msv", OBJECT_MULTI_STATE_VALUE},
    {"nc", OBJECT_NOTIFICATION_CLASS},   {"schedule", OBJECT_SCHEDULE},
};

constexpr Name kProperties[] = {
    {"all", PROP_ALL},
    {"required", PROP_REQUIRED},
    {"optional", PROP_OPTIONAL},
    {"object-identifier", PROP_OBJECT_IDENTIFIER},
    {"object-name", PROP_OBJECT_NAME},
    {"object-type", PROP_OBJECT_TYPE},
    {"object-list", PROP_OBJECT_LIST},
    {"property-list", PROP_PROPERTY_LIST},
    {"present-value", PROP_PRESENT_VALUE},
    {"priority-array", PROP_PRIORITY_ARRAY},
    {"relinquish-default", PROP_RELINQUISH_DEFAULT},
    {"status-flags", PROP_STATUS_FLAGS},
    {"out-of-service", PROP_OUT_OF_SERVICE},
    {"units", PROP_UNITS},
    {"description", PROP_DESCRIPTION},
    {"vendor-identifier", PROP_VENDOR_IDENTIFIER},
    {"vendor-name", PROP_VENDOR_NAME},
    {"model-name", PROP_MODEL_NAME},
    {"system-status", PROP_SYSTEM_STATUS},
    {"protocol-services-supported", PROP_PROTOCOL_SERVICES_SUPPORTED},
    {"max-apdu-length-accepted", PROP_MAX_APDU_LENGTH_ACCEPTED},
    {"local-date", PROP_LOCAL_DATE},
    {"local-time", PROP_LOCAL_TIME},
};

bool parse_number(const std::string& word, std::uint32_t* value)
{
    if (word.empty() || word.size() > 10)
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_name(const std::string& word, const Name* table, std::size_t count, std::uint32_t* value)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (word == table[i].word) {
            *value = table[i].value;
            return true;
        }
    }
    return parse_number(word, value);
}

std::string value_text(const BACNET_APPLICATION_DATA_VALUE& v)
{
    std::ostringstream out;
    switch (v.tag) {
    case BACNET_APPLICATION_TAG_NULL: out << "null"; break;
    case BACNET_APPLICATION_TAG_BOOLEAN: out << (v.type.Boolean ? "true" : "false"); break;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT: out << v.type.Unsigned_Int; break;
    case BACNET_APPLICATION_TAG_SIGNED_INT: out << v.type.Signed_Int; break;
    case BACNET_APPLICATION_TAG_REAL: out << v.type.Real; break;
    case BACNET_APPLICATION_TAG_DOUBLE: out << v.type.Double; break;
    case BACNET_APPLICATION_TAG_ENUMERATED: out << "enum " << v.type.Enumerated; break;
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        out << '"' << std::string(v.type.Character_String.value, v.type.Character_String.length) << '"';
        break;
    case BACNET_APPLICATION_TAG_OCTET_STRING: out << "octets[" << v.type.Octet_String.length << "]"; break;
    case BACNET_APPLICATION_TAG_BIT_STRING:
        for (std::uint8_t i = 0; i < bitstring_bits_used(&v.type.Bit_String); ++i)
            out << (bitstring_bit(&v.type.Bit_String, i) ? '1' : '0');
        break;
    case BACNET_APPLICATION_TAG_DATE:
        out << v.type.Date.year << '-' << int(v.type.Date.month) << '-' << int(v.type.Date.day);
        break;
    case BACNET_APPLICATION_TAG_TIME:
        out << int(v.type.Time.hour) << ':' << int(v.type.Time.min) << ':' << int(v.type.Time.sec);
        break;
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        out << "(" << v.type.Object_Id.type << ", " << v.type.Object_Id.instance << ")";
        break;
    default: out << "?"; break;
    }
    return out.str();
}

}  // namespace

BacnetClient::~BacnetClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool BacnetClient::open(const std::string& host, std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    // Any address: the device answers Who-Is with broadcasts to our port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    return ::inet_pton(AF_INET, host.c_str(), &server_.sin_addr) == 1;
}

std::uint16_t BacnetClient::local_port() const
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void BacnetClient::send_datagram(const BacBytes& datagram)
{
    if (fd_ >= 0)
        (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                       sizeof server_);
}

void BacnetClient::send_apdu(const BacBytes& apdu, bool expecting_reply)
{
    BacBytes datagram(BVLC_HEADER + 8 + apdu.size());
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, expecting_reply, MESSAGE_PRIORITY_NORMAL);
    const int npdu_len = npdu_encode_pdu(datagram.data() + BVLC_HEADER, 8, nullptr, nullptr, &npdu_data);
    if (npdu_len < 0)
        return;
    std::memcpy(datagram.data() + BVLC_HEADER + npdu_len, apdu.data(), apdu.size());
    datagram.resize(BVLC_HEADER + static_cast<std::size_t>(npdu_len) + apdu.size());
    datagram[0] = BVLL_TYPE_BACNET_IP;
    datagram[1] = BVLC_UNICAST;
    datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
    datagram[3] = static_cast<std::uint8_t>(datagram.size());
    send_datagram(datagram);
}

BacBytes BacnetClient::receive(int wait_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, wait_ms) <= 0)
        return {};
    BacBytes datagram(2048);
    const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (n <= 0)
        return {};
    datagram.resize(static_cast<std::size_t>(n));
    received_.push_back(datagram);
    return datagram;
}

std::uint8_t BacnetClient::send_request(std::uint8_t service, const BacBytes& service_request)
{
    const std::uint8_t invoke_id = next_invoke_;
    next_invoke_ = next_invoke_ == 255 ? 1 : static_cast<std::uint8_t>(next_invoke_ + 1);
    BacBytes apdu(4);
    encode_confirmed_request_header(apdu.data(), invoke_id, service);
    apdu.insert(apdu.end(), service_request.begin(), service_request.end());
    send_apdu(apdu, true);
    return invoke_id;
}

BacReply BacnetClient::wait_reply(std::uint8_t invoke_id, int wait_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    do {
        const BacBytes datagram = receive(ms_left(deadline));
        const BacReply reply = bacnet_decode_reply(bacnet_datagram_apdu(datagram));
        if (reply.kind != BacReply::None && reply.invoke_id == invoke_id)
            return reply;
    } while (ms_left(deadline) > 0);
    return BacReply{};
}

BacReply BacnetClient::request(std::uint8_t service, const BacBytes& service_request)
{
    return wait_reply(send_request(service, service_request), timeout_ms);
}

BacReply BacnetClient::read_property(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                                     std::uint32_t index)
{
    BACNET_READ_PROPERTY_DATA data{};
    data.object_type = type;
    data.object_instance = instance;
    data.object_property = property;
    data.array_index = index;
    std::uint8_t apdu[32];
    const int len = rp_encode_apdu(apdu, 0, &data);
    return request(SERVICE_CONFIRMED_READ_PROPERTY, BacBytes(apdu + 4, apdu + len));
}

BacReply BacnetClient::read_property_multiple(BACNET_OBJECT_TYPE type, std::uint32_t instance,
                                              const std::vector<BACNET_RPM_PROPERTY_REF>& refs)
{
    BacBytes apdu(16 + 10 * refs.size());
    const int len = rpm_encode_apdu_one_object(apdu.data(), static_cast<unsigned>(apdu.size()), 0, type, instance,
                                               refs.data(), static_cast<unsigned>(refs.size()));
    if (len < 0)
        return BacReply{};
    return request(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, BacBytes(apdu.begin() + 4, apdu.begin() + len));
}

BacReply BacnetClient::write_property(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                                      const BacBytes& value, std::uint8_t priority, std::uint32_t index)
{
    static BACNET_WRITE_PROPERTY_DATA data;
    data = BACNET_WRITE_PROPERTY_DATA{};
    if (value.size() > sizeof data.application_data)
        return BacReply{};
    data.object_type = type;
    data.object_instance = instance;
    data.object_property = property;
    data.array_index = index;
    data.priority = priority;
    std::memcpy(data.application_data, value.data(), value.size());
    data.application_data_len = static_cast<int>(value.size());
    BacBytes apdu(MAX_APDU + 32);
    const int len = wp_encode_apdu(apdu.data(), static_cast<unsigned>(apdu.size()), 0, &data);
    if (len < 0)
        return BacReply{};
    return request(SERVICE_CONFIRMED_WRITE_PROPERTY, BacBytes(apdu.begin() + 4, apdu.begin() + len));
}

BacReply BacnetClient::device_communication_control(BACNET_COMMUNICATION_ENABLE_DISABLE state,
                                                    std::uint16_t minutes, const std::string& password)
{
    BACNET_CHARACTER_STRING pw{};
    if (!characterstring_init(&pw, CHARACTER_ANSI_X34, password.data(), password.size()))
        return BacReply{};
    std::uint8_t apdu[MAX_CHARACTER_STRING_BYTES + 16];
    const int len = dcc_encode_apdu(apdu, 0, minutes, state, &pw);
    return request(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, BacBytes(apdu + 4, apdu + len));
}

BacReply BacnetClient::subscribe_cov(const BACNET_COV_SUBSCRIBE_DATA& data)
{
    std::uint8_t apdu[64];
    const int len = cov_subscribe_encode_apdu(apdu, 0, &data);
    return request(data.has_property ? SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY : SERVICE_CONFIRMED_SUBSCRIBE_COV,
                   BacBytes(apdu + 4, apdu + len));
}

std::vector<BacIAm> BacnetClient::who_is(std::int32_t low, std::int32_t high, int wait_ms)
{
    std::uint8_t apdu[16];
    const int len = whois_encode_apdu(apdu, low, high);
    send_apdu(BacBytes(apdu, apdu + len), false);
    std::vector<BacIAm> found;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (ms_left(deadline) > 0) {
        const BacBytes datagram = receive(ms_left(deadline));
        const BacBytes a = bacnet_datagram_apdu(datagram);
        if (a.size() < 2 || a[0] != PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST || a[1] != SERVICE_UNCONFIRMED_I_AM)
            continue;
        BacIAm iam;
        if (iam_decode_service_request(a.data() + 2, static_cast<unsigned>(a.size() - 2), &iam.device,
                                       &iam.max_apdu, &iam.segmentation, &iam.vendor) > 0)
            found.push_back(iam);
    }
    return found;
}

BacBytes bacnet_datagram_apdu(const BacBytes& datagram)
{
    if (datagram.size() < BVLC_HEADER + 2 || datagram[0] != BVLL_TYPE_BACNET_IP)
        return {};
    std::size_t offset = BVLC_HEADER;
    if (datagram[1] == 0x04)   // Forwarded-NPDU carries the originator's address
        offset += 6;
    else if (datagram[1] != BVLC_UNICAST && datagram[1] != 0x0B)
        return {};
    if (datagram.size() <= offset)
        return {};
    BACNET_NPDU_DATA npdu{};
    const int header = npdu_decode(datagram.data() + offset, static_cast<unsigned>(datagram.size() - offset),
                                   nullptr, nullptr, &npdu);
    if (header < 0 || npdu.network_layer_message)
        return {};
    return BacBytes(datagram.begin() + static_cast<long>(offset) + header, datagram.end());
}

BacReply bacnet_decode_reply(const BacBytes& apdu)
{
    BacReply reply;
    if (apdu.size() < 3)
        return reply;
    reply.apdu = apdu;
    reply.invoke_id = apdu[1];
    switch (apdu[0] & 0xF0) {
    case PDU_TYPE_SIMPLE_ACK:
        reply.kind = BacReply::SimpleAck;
        reply.service = apdu[2];
        break;
    case PDU_TYPE_COMPLEX_ACK:
        if (apdu[0] & 0x08)   // segmented: not for this client
            return BacReply{};
        reply.kind = BacReply::ComplexAck;
        reply.service = apdu[2];
        reply.service_data.assign(apdu.begin() + 3, apdu.end());
        break;
    case PDU_TYPE_ERROR: {
        reply.kind = BacReply::Error;
        reply.service = apdu[2];
        unsigned pos = 3;
        // WPM wraps class and code in opening tag 0.
        if (pos < apdu.size() && apdu[pos] == 0x0E)
            ++pos;
        const int a = decode_application_enumerated(apdu.data() + pos, static_cast<unsigned>(apdu.size() - pos),
                                                    &reply.error_class);
        if (a > 0)
            decode_application_enumerated(apdu.data() + pos + a, static_cast<unsigned>(apdu.size() - pos - a),
                                          &reply.error_code);
        break;
    }
    case PDU_TYPE_REJECT:
        reply.kind = BacReply::Reject;
        reply.reason = apdu[2];
        break;
    case PDU_TYPE_ABORT:
        reply.kind = BacReply::Abort;
        reply.reason = apdu[2];
        break;
    default:
        return BacReply{};
    }
    return reply;
}

std::string bacnet_value_text(const std::uint8_t* data, unsigned len)
{
    std::string text;
    unsigned pos = 0;
    static BACNET_APPLICATION_DATA_VALUE value;
    while (pos < len) {
        if (decode_is_opening_tag(data + pos, len - pos) || decode_is_closing_tag(data + pos, len - pos)) {
            text += decode_is_opening_tag(data + pos, len - pos) ? "{" : "}";
            pos += 1;
            continue;
        }
        const int n = bacapp_decode_application_data(data + pos, len - pos, &value);
        if (n <= 0)
            return text + (text.empty() ? "" : " ") + "<" + std::to_string(len - pos) + " undecoded bytes>";
        if (!text.empty() && text.back() != '{')
            text += ' ';
        text += value_text(value);
        pos += static_cast<unsigned>(n);
    }
    return text;
}

std::string bacnet_reply_text(const BacReply& reply)
{
    switch (reply.kind) {
    case BacReply::None: return "timeout";
    case BacReply::SimpleAck: return "ok";
    case BacReply::ComplexAck: return "ack";
    case BacReply::Error:
        return "error class " + std::to_string(reply.error_class) + " code " + std::to_string(reply.error_code);
    case BacReply::Reject: return "reject " + std::to_string(reply.reason);
    case BacReply::Abort: return "abort " + std::to_string(reply.reason);
    }
    return "?";
}

bool bacnet_parse_object_type(const std::string& word, BACNET_OBJECT_TYPE* type)
{
    std::uint32_t value = 0;
    if (!parse_name(word, kTypes, std::size(kTypes), &value) || value >= MAX_BACNET_OBJECT_TYPE)
        return false;
    *type = static_cast<BACNET_OBJECT_TYPE>(value);
    return true;
}

bool bacnet_parse_property(const std::string& word, BACNET_PROPERTY_ID* property)
{
    std::uint32_t value = 0;
    if (!parse_name(word, kProperties, std::size(kProperties), &value) || value > MAX_BACNET_PROPERTY_ID)
        return false;
    *property = static_cast<BACNET_PROPERTY_ID>(value);
    return true;
}

bool bacnet_parse_value(const std::string& word, BacBytes* encoded)
{
    std::uint8_t buffer[MAX_CHARACTER_STRING_BYTES + 8];
    int len = -1;
    const std::string rest = word.size() > 2 && word[1] == ':' ? word.substr(2) : word;
    char* end = nullptr;
    if (word == "null") {
        len = encode_application_null(buffer);
    } else if (word == "true" || word == "false") {
        len = encode_application_boolean(buffer, word == "true");
    } else if (word.rfind("t:", 0) == 0) {
        BACNET_CHARACTER_STRING text{};
        if (characterstring_init(&text, CHARACTER_ANSI_X34, rest.data(), rest.size()))
            len = encode_application_character_string(buffer, &text);
    } else if (word.rfind("u:", 0) == 0 || word.rfind("e:", 0) == 0) {
        std::uint32_t v = 0;
        if (parse_number(rest, &v))
            len = word[0] == 'u' ? encode_application_unsigned(buffer, v) : encode_application_enumerated(buffer, v);
    } else if (word.rfind("s:", 0) == 0) {
        const long v = std::strtol(rest.c_str(), &end, 10);
        if (!rest.empty() && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX)
            len = encode_application_signed(buffer, static_cast<std::int32_t>(v));
    } else {
        const float v = std::strtof(rest.c_str(), &end);
        if (!rest.empty() && *end == '\0')
            len = encode_application_real(buffer, v);
    }
    if (len < 0)
        return false;
    encoded->assign(buffer, buffer + len);
    return true;
}

bool bacnet_cov_notification(const BacBytes& apdu, BACNET_COV_DATA* data, bool* confirmed, std::uint8_t* invoke_id)
{
    std::size_t offset = 0;
    bool is_confirmed = false;
    std::uint8_t id = 0;
    if (apdu.size() >= 4 && apdu[0] == PDU_TYPE_CONFIRMED_SERVICE_REQUEST && apdu[3] == SERVICE_CONFIRMED_COV_NOTIFICATION) {
        offset = 4;
        is_confirmed = true;
        id = apdu[2];
    } else if (apdu.size() >= 2 && apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST &&
               apdu[1] == SERVICE_UNCONFIRMED_COV_NOTIFICATION) {
        offset = 2;
    } else {
        return false;
    }
    BACNET_COV_DATA decoded{};
    if (cov_notify_decode_service_request(apdu.data() + offset, static_cast<unsigned>(apdu.size() - offset), &decoded) < 0)
        return false;
    if (data != nullptr)
        *data = decoded;
    if (confirmed != nullptr)
        *confirmed = is_confirmed;
    if (invoke_id != nullptr)
        *invoke_id = id;
    return true;
}

std::string bacnet_cov_text(const BACNET_COV_DATA& data)
{
    std::string text = "cov " + std::to_string(data.subscriberProcessIdentifier) + " (" +
                       std::to_string(data.monitoredObjectIdentifier.type) + ", " +
                       std::to_string(data.monitoredObjectIdentifier.instance) + ") remaining " +
                       std::to_string(data.timeRemaining) + ":";
    for (std::uint8_t i = 0; i < data.value_count; ++i)
        text += " " + std::to_string(data.values[i].propertyIdentifier) + " " +
                bacnet_value_text(data.values[i].value, data.values[i].value_len) + ";";
    return text;
}
