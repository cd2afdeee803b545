// bacnet: a small BACnet/IP client for the KLX 714 and other devices.
//
//   bacnet [--host A.B.C.D] [--port N] [--timeout MS] <command> ...
//     who-is [low high]
//     read  <type> <instance> <property> [index]
//     rpm   <type> <instance> <property>[,<property>...]
//     write <type> <instance> <property> <value> [priority [index]]
//     dcc   enable|disable|disable-initiation [minutes [password]]
//
// Exit status: 0 acknowledged, 1 error/reject/abort, 2 no answer, 3 usage.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bacnet_client.h"

#include "comm/apdu.h"
#include "comm/rp.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: bacnet [--host A.B.C.D] [--port N] [--timeout MS] <command> ...\n"
                 "  who-is [low high]\n"
                 "  read  <type> <instance> <property> [index]\n"
                 "  rpm   <type> <instance> <property>[,<property>...]\n"
                 "  write <type> <instance> <property> <value> [priority [index]]\n"
                 "  dcc   enable|disable|disable-initiation [minutes [password]]\n"
                 "  subscribe-cov <type> <instance> [confirmed|unconfirmed|cancel [lifetime [listen-seconds]]]\n"
                 "types: device ai ao av bi bo bv msi mso msv calendar schedule nc file or a number\n"
                 "values: null true false u:N s:N e:N r:X t:text or a bare number (real)\n");
    return 3;
}

bool number(const std::string& word, std::uint32_t* value)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

int finish(const BacReply& reply)
{
    if (reply.kind == BacReply::ComplexAck)
        return 0;
    std::puts(bacnet_reply_text(reply).c_str());
    if (reply.kind == BacReply::SimpleAck)
        return 0;
    return reply.kind == BacReply::None ? 2 : 1;
}

void print_rpm_element(const BACNET_RPM_ACK_ELEMENT* el, void*)
{
    std::printf("(%u, %u) %u", el->object_type, el->object_instance, el->property);
    if (el->array_index != 0xFFFFFFFFu)
        std::printf("[%u]", el->array_index);
    if (el->is_error)
        std::printf(": error class %u code %u\n", el->error_class, el->error_code);
    else
        std::printf(": %s\n", bacnet_value_text(el->value, el->value_len).c_str());
}

// Subscribes, then prints each notification as it arrives (confirmed ones
// acknowledged) until the listening time is over; 0 while one came.
int subscribe_cov(BacnetClient& client, const std::vector<std::string>& args, int timeout_ms)
{
    BACNET_COV_SUBSCRIBE_DATA data{};
    data.arrayIndex = 0xFFFFFFFFu;
    const std::string mode = args.size() > 3 ? args[3] : "unconfirmed";
    std::uint32_t listen_s = 60;
    BACNET_OBJECT_TYPE type{};
    if (args.size() < 3 || args.size() > 6 || !bacnet_parse_object_type(args[1], &type) ||
        !number(args[2], &data.monitoredObjectIdentifier.instance) ||
        (mode != "confirmed" && mode != "unconfirmed" && mode != "cancel") ||
        (args.size() > 4 && !number(args[4], &data.lifetime)) || (args.size() > 5 && !number(args[5], &listen_s)))
        return usage();
    data.monitoredObjectIdentifier.type = static_cast<std::uint16_t>(type);
    data.subscriberProcessIdentifier = 1;
    data.cancellationRequest = mode == "cancel";
    data.issueConfirmedNotifications = mode == "confirmed";
    const BacReply reply = client.subscribe_cov(data);
    if (reply.kind != BacReply::SimpleAck || data.cancellationRequest)
        return finish(reply);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(listen_s);
    bool any = false;
    while (std::chrono::steady_clock::now() < end) {
        const BacBytes datagram = client.receive(std::min(timeout_ms, 500));
        BACNET_COV_DATA cov{};
        bool confirmed = false;
        std::uint8_t invoke_id = 0;
        if (datagram.empty() || !bacnet_cov_notification(bacnet_datagram_apdu(datagram), &cov, &confirmed, &invoke_id))
            continue;
        if (confirmed)
            client.send_apdu(BacBytes{PDU_TYPE_SIMPLE_ACK, invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION}, false);
        std::puts(bacnet_cov_text(cov).c_str());
        std::fflush(stdout);
        any = true;
    }
    return any ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    std::uint32_t port = 47808;
    std::uint32_t timeout = 2000;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--host" || a == "--port" || a == "--timeout") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--host")
                host = v;
            else if (!number(v, a == "--port" ? &port : &timeout) || port == 0 || port > 65535)
                return usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return usage();
    BacnetClient client;
    if (!client.open(host, static_cast<std::uint16_t>(port))) {
        std::fprintf(stderr, "bacnet: cannot reach %s:%u\n", host.c_str(), port);
        return 3;
    }
    client.timeout_ms = static_cast<int>(timeout);
    const std::string& command = args[0];

    if (command == "who-is") {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        const bool range = args.size() == 3 && number(args[1], &low) && number(args[2], &high);
        if (args.size() != 1 && !range)
            return usage();
        const auto found = client.who_is(range ? static_cast<std::int32_t>(low) : -1,
                                         range ? static_cast<std::int32_t>(high) : -1, static_cast<int>(timeout));
        for (const BacIAm& iam : found)
            std::printf("device %u max-apdu %u segmentation %d vendor %u\n", iam.device, iam.max_apdu,
                        iam.segmentation, iam.vendor);
        return found.empty() ? 2 : 0;
    }

    BACNET_OBJECT_TYPE type{};
    std::uint32_t instance = 0;
    if (command == "subscribe-cov")
        return subscribe_cov(client, args, static_cast<int>(timeout));
    if (args.size() < 4 || !bacnet_parse_object_type(args[1], &type) || !number(args[2], &instance)) {
        if (command != "dcc")
            return usage();
    }

    if (command == "read") {
        BACNET_PROPERTY_ID property{};
        std::uint32_t index = 0xFFFFFFFFu;
        if (!bacnet_parse_property(args[3], &property) || args.size() > 5 ||
            (args.size() == 5 && !number(args[4], &index)))
            return usage();
        const BacReply reply = client.read_property(type, instance, property, index);
        BACNET_READ_PROPERTY_DATA data{};
        BacBytes ack = reply.service_data;
        if (reply.kind == BacReply::ComplexAck &&
            rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) > 0)
            std::puts(bacnet_value_text(data.application_data, static_cast<unsigned>(data.application_data_len)).c_str());
        return finish(reply);
    }
    if (command == "rpm") {
        std::vector<BACNET_RPM_PROPERTY_REF> refs;
        std::stringstream list(args[3]);
        std::string word;
        while (std::getline(list, word, ',')) {
            BACNET_PROPERTY_ID property{};
            if (!bacnet_parse_property(word, &property))
                return usage();
            refs.push_back({property, 0xFFFFFFFFu});
        }
        const BacReply reply = client.read_property_multiple(type, instance, refs);
        if (reply.kind == BacReply::ComplexAck &&
            rpm_ack_decode_service_request(reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                                           print_rpm_element, nullptr) < 0)
            std::puts("malformed answer");
        return finish(reply);
    }
    if (command == "write") {
        BACNET_PROPERTY_ID property{};
        BacBytes value;
        std::uint32_t priority = 0;
        std::uint32_t index = 0xFFFFFFFFu;
        if (args.size() < 5 || args.size() > 7 || !bacnet_parse_property(args[3], &property) ||
            !bacnet_parse_value(args[4], &value) || (args.size() > 5 && (!number(args[5], &priority) || priority > 16)) ||
            (args.size() > 6 && !number(args[6], &index)))
            return usage();
        return finish(client.write_property(type, instance, property, value, static_cast<std::uint8_t>(priority), index));
    }
    if (command == "dcc") {
        const char* states[] = {"enable", "disable", "disable-initiation"};
        int state = -1;
        for (int i = 0; i < 3; ++i)
            if (args.size() > 1 && args[1] == states[i])
                state = i;
        std::uint32_t minutes = 0;
        if (state < 0 || args.size() > 4 || (args.size() > 2 && (!number(args[2], &minutes) || minutes > 65535)))
            return usage();
        return finish(client.device_communication_control(static_cast<BACNET_COMMUNICATION_ENABLE_DISABLE>(state),
                                                          static_cast<std::uint16_t>(minutes),
                                                          args.size() > 3 ? args[3] : std::string()));
    }
    return usage();
}
