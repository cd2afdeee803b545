// bacnet: a small BACnet/IP client for the KLX 714 and other devices.
//
//   bacnet [--host A.B.C.D] [--port N] [--timeout MS] <command> ...
//     who-is [low high]
//     read  <type> <instance> <property> [index]
//     rpm   <type> <instance> <property>[,<property>...]
//     write <type> <instance> <property> <value> [priority [index]]
//     dcc   enable|disable|disable-initiation [minutes [password]]
//     time-sync [--utc] [YYYY-MM-DD HH:MM:SS]
//     reinit warm|cold [password]
//     events
//
// Exit status: 0 acknowledged, 1 error/reject/abort, 2 no answer, 3 usage.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "bacnet_client.h"

#include "comm/getevent.h"
#include "comm/reinit.h"
#include "comm/rp.h"
#include "comm/timesync.h"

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
                 "  time-sync [--utc] [YYYY-MM-DD HH:MM:SS]   (default: this host's clock)\n"
                 "  reinit warm|cold [password]\n"
                 "  events\n"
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

// Date and time from "YYYY-MM-DD" "HH:MM:SS", or this host's clock (local or UTC).
bool clock_words(const std::vector<std::string>& words, bool utc, BACNET_DATE* date, BACNET_TIME* time)
{
    std::tm t{};
    if (words.empty()) {
        const std::time_t now = std::time(nullptr);
        if ((utc ? gmtime_r(&now, &t) : localtime_r(&now, &t)) == nullptr)
            return false;
    } else if (words.size() != 2 || std::sscanf(words[0].c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
               std::sscanf(words[1].c_str(), "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3) {
        return false;
    } else {
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        std::tm check = t;
        if (timegm(&check) == -1)
            return false;
        t.tm_wday = check.tm_wday;
    }
    *date = BACNET_DATE{static_cast<std::uint16_t>(t.tm_year + 1900), static_cast<std::uint8_t>(t.tm_mon + 1),
                        static_cast<std::uint8_t>(t.tm_mday), static_cast<std::uint8_t>(t.tm_wday == 0 ? 7 : t.tm_wday)};
    *time = BACNET_TIME{static_cast<std::uint8_t>(t.tm_hour), static_cast<std::uint8_t>(t.tm_min),
                        static_cast<std::uint8_t>(t.tm_sec), 0};
    return true;
}

// Every page of GetEventInformation; the summaries' object identifiers and states.
int print_events(BacnetClient& client)
{
    bool has_last = false;
    std::uint16_t last_type = 0;
    std::uint32_t last_instance = 0;
    for (int page = 0; page < 10000; ++page) {
        std::uint8_t request[16];
        const int n = getevent_encode_apdu(request, 0, has_last, last_type, last_instance);
        const BacReply reply = client.request(SERVICE_CONFIRMED_GET_EVENT_INFORMATION, BacBytes(request + 4, request + n));
        if (reply.kind != BacReply::ComplexAck)
            return finish(reply);
        BacEventSummaries summaries;
        if (!bacnet_decode_event_summaries(reply.service_data, &summaries)) {
            std::puts("malformed answer");
            return 1;
        }
        for (const BacEventSummary& e : summaries.events) {
            std::printf("(%u, %u) state %u acked %s notify %u priorities %u %u %u\n", e.object_type, e.instance,
                        e.event_state, e.acked.c_str(), e.notify_type, e.priorities[0], e.priorities[1],
                        e.priorities[2]);
            has_last = true;
            last_type = e.object_type;
            last_instance = e.instance;
        }
        if (!summaries.more_events || summaries.events.empty())
            return 0;
    }
    return 0;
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

    if (command == "time-sync") {
        const bool utc = args.size() > 1 && args[1] == "--utc";
        BACNET_DATE date{};
        BACNET_TIME time{};
        if (!clock_words(std::vector<std::string>(args.begin() + (utc ? 2 : 1), args.end()), utc, &date, &time))
            return usage();
        std::uint8_t apdu[32];
        client.send_apdu(BacBytes(apdu, apdu + timesync_encode_apdu(apdu, &date, &time, utc)), false);
        return 0;
    }
    if (command == "reinit") {
        if (args.size() < 2 || args.size() > 3 || (args[1] != "warm" && args[1] != "cold"))
            return usage();
        BACNET_CHARACTER_STRING password{};
        characterstring_init_ansi(&password, args.size() > 2 ? args[2].c_str() : "");
        std::uint8_t apdu[64];
        const int n = reinit_encode_apdu(apdu, 0, args[1] == "cold" ? BACNET_REINIT_COLDSTART : BACNET_REINIT_WARMSTART,
                                         &password);
        return finish(client.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(apdu + 4, apdu + n)));
    }
    if (command == "events")
        return args.size() == 1 ? print_events(client) : usage();

    BACNET_OBJECT_TYPE type{};
    std::uint32_t instance = 0;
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
