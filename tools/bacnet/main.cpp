// bacnet: a BACnet/IP client for integrators, for the KLX 714 and any other
// device or router. `bacnet --help` lists the commands (the manual page is
// made from it); README.md explains them. Exit status: tools/exit_status.h.

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bacnet_client.h"
#include "bacnet_value.h"
#include "exit_status.h"

#include "services/alarm_ack.h"
#include "services/apdu.h"
#include "services/atomic_file.h"
#include "codec/bacapp.h"
#include "services/event.h"
#include "services/getevent.h"
#include "services/reinit.h"
#include "services/timesync.h"
#include "services/list_element.h"
#include "services/read_range.h"
#include "services/rp.h"
#include "services/whohas.h"

#ifndef KLX_VERSION
// Fallback used when the build defines no version: it is what `--version` prints and what the EDE
// header gives as the author's version.
#define KLX_VERSION "unknown"
#endif

namespace {

// Array index meaning "the whole property". Every request that takes no INDEX word uses it, and
// the printers compare against it to decide whether an "index" field is shown.
constexpr std::uint32_t ALL = BACNET_ARRAY_ALL;
// File transfers move at most this many octets per request. A 2500-octet file is written as 1024,
// 1024 and 452 octets, and a read asks for 1024 each round until the device reports end of file.
constexpr unsigned FILE_CHUNK = 1024;   // octets per Atomic-Read/Write-File request

// Printed by -h and --help, followed by kExitStatusHelp. The manual page is generated from this
// text, so each option and command line here documents the behaviour of the code below.
const char* const kHelp =
    "Usage: bacnet [options] <command> [arguments]\n"
    "\n"
    "A BACnet/IP client: discovers devices and routers, reads and writes\n"
    "properties, acknowledges alarms, listens for notifications, moves files and\n"
    "exports a device's objects. Options may come before or after the command.\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST       device or router to talk to, name or address\n"
    "                        (127.0.0.1; with --bbmd, the BBMD's host)\n"
    "  -p, --port N          its UDP port (47808)\n"
    "  -t, --timeout MS      wait for each answer, 1..86400000 ms (2000); who-is,\n"
    "                        who-has, whois-router and listen collect for this\n"
    "                        long (listen: until stopped when not given)\n"
    "  -n, --dnet N          reach a station on network N through the router at\n"
    "                        HOST; who-is, who-has: broadcast on network N\n"
    "  -m, --dadr MAC        the station's MAC on that network (hex, e.g. 05, or\n"
    "                        a.b.c.d:port)\n"
    "  -g, --global          who-is, who-has: a global broadcast (all networks)\n"
    "  -b, --bbmd HOST:PORT  register as a foreign device with this BBMD first, for\n"
    "                        a host on a subnet without one: broadcasts go through\n"
    "                        the BBMD (Distribute-Broadcast-To-Network); the\n"
    "                        registration is renewed while the command runs and\n"
    "                        deleted at its end\n"
    "      --ttl S           time to live of that registration, 1..65535 s (300)\n"
    "      --sc-hub URI      join a BACnet/SC network through the hub at URI\n"
    "                        (wss://host:port) instead of BACnet/IP; needs --cert,\n"
    "                        --key and --ca; HOST is then the device's VMAC (12 hex\n"
    "                        digits; none: the broadcast VMAC)\n"
    "      --cert FILE       this node's operational certificate (PEM)\n"
    "      --key FILE        its private key (PEM)\n"
    "      --ca FILE         the CA certificate(s) the hub's certificate must chain to\n"
    "      --max-apdu N      largest APDU sent and taken, 50..1476 (1476): a longer\n"
    "                        request goes in segments (write-file, add-recipient\n"
    "                        ...; the device needs segmentation on)\n"
    "  -l, --local-port N    our UDP port (listen: where the device sends\n"
    "                        notifications; subscribe-cov: the subscriber's port)\n"
    "  -c, --count N         listen: stop after N notifications\n"
    "  -j, --json            JSON output for scripts (every command)\n"
    "  -e, --ede             dump: an EDE table (CSV with semicolons) for head ends\n"
    "  -u, --utc             time-sync: UTCTimeSynchronization (UTC date and time)\n"
    "      --csv             read-range, trend: CSV (sequence,time,kind,values)\n"
    "      --since TIME      trend: only the records newer than TIME\n"
    "                        (YYYY-MM-DDTHH:MM:SS, the device's local time)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "Commands:\n"
    "  who-is [LOW HIGH]     devices on the network, with address, network and MAC\n"
    "  read TYPE INSTANCE PROPERTY [INDEX]\n"
    "                        Read-Property\n"
    "  rpm TYPE INSTANCE PROP[,PROP...]\n"
    "                        Read-Property-Multiple (PROP[INDEX] for one element;\n"
    "                        all, required, optional)\n"
    "  write TYPE INSTANCE PROPERTY VALUE [PRIORITY [INDEX]]\n"
    "                        Write-Property (PRIORITY 1..16 or -)\n"
    "  ports DEVICE          the device's Network Port objects, every property\n"
    "  dump DEVICE           name, present value, units, status flags and event\n"
    "                        state of every object of the device; with --ede an\n"
    "                        EDE export\n"
    "  listen                print event and COV notifications sent to us,\n"
    "                        acknowledging confirmed ones\n"
    "  ack-alarm TYPE INSTANCE STATE [SOURCE]\n"
    "                        acknowledge the transition to STATE\n"
    "  add-recipient NC RECIPIENT\n"
    "                        add to a notification class's recipient list\n"
    "  remove-recipient NC RECIPIENT\n"
    "                        remove from it\n"
    "  who-has NAME | who-has TYPE INSTANCE\n"
    "                        devices holding an object\n"
    "  whois-router [NETWORK]\n"
    "                        routers and the networks they reach\n"
    "  routers               every router with the networks it reaches and its\n"
    "                        routing table (network, port ID)\n"
    "  read-file INSTANCE LOCAL-FILE\n"
    "                        Atomic-Read-File of file object INSTANCE; LOCAL-FILE\n"
    "                        is replaced only when the whole file arrived\n"
    "  write-file INSTANCE LOCAL-FILE\n"
    "                        Atomic-Write-File\n"
    "  dcc enable|disable|disable-initiation [MINUTES [PASSWORD]]\n"
    "                        DeviceCommunicationControl\n"
    "  read-range TYPE INSTANCE [position|sequence REF COUNT | time YYYY-MM-DDTHH:MM:SS COUNT]\n"
    "                        ReadRange of a trend log's buffer (all records that\n"
    "                        fit when no range is given); one line per record, or\n"
    "                        --csv / --json\n"
    "  trend OBJECT [--since TIME]\n"
    "                        the whole buffer (or the records newer than TIME) paged\n"
    "                        by sequence number, ten records per request, as a\n"
    "                        supervisor reads it; OBJECT is TYPE INSTANCE or\n"
    "                        TYPE:INSTANCE (trend TYPE INSTANCE TIME also works)\n"
    "  time-sync [YYYY-MM-DD HH:MM:SS]\n"
    "                        TimeSynchronization with that date and time or this\n"
    "                        host's clock (--utc: UTCTimeSynchronization)\n"
    "  reinit warm|cold [PASSWORD]\n"
    "                        ReinitializeDevice\n"
    "  epics DEVICE          the device's EPICS-style description from its answers:\n"
    "                        identity, services and object types supported,\n"
    "                        segmentation, max-APDU, every object with every\n"
    "                        property (RPM ALL, else one read per property)\n"
    "  backup DEVICE DIR [PASSWORD]\n"
    "                        ReinitializeDevice start-backup, every file of the\n"
    "                        Device's Configuration_Files read into DIR (with\n"
    "                        backup.json listing them), end-backup\n"
    "  restore DEVICE DIR [PASSWORD]\n"
    "                        start-restore, the files of a backup in DIR written,\n"
    "                        end-restore: the device checks them and restarts\n"
    "                        into them (abort-restore when a write fails)\n"
    "  events                GetEventInformation, every page: object, event\n"
    "                        state, acknowledged transitions, notify type,\n"
    "                        priorities\n"
    "  subscribe-cov TYPE INSTANCE [MODE [LIFETIME [LISTEN]]]\n"
    "                        SubscribeCOV (MODE confirmed, unconfirmed or cancel;\n"
    "                        process 1; LIFETIME s, 0 = indefinite), then print\n"
    "                        each notification for LISTEN s (60)\n"
    "\n"
    "TYPE: a type word (analog-input, notification-class ...), ai ao av bi bo bv\n"
    "msi mso msv nc, or a number. PROPERTY: a property word (present-value,\n"
    "object-list ...) or a number. Words are the standard's names in lower case;\n"
    "a value without a name is shown as its number.\n"
    "VALUE: null, true, false, u:N, s:N, e:N, r:X, t:TEXT, a bare number (a real),\n"
    "a name of the property's enumeration (units, binary states ...), or JSON for\n"
    "date lists, weekly and exception schedules and recipient lists, in the form\n"
    "`read --json` prints them. Start a negative bare number with `--` before it,\n"
    "or use r:-1.5.\n"
    "RECIPIENT: a.b.c.d:port, device:N, or a JSON recipient-list element.\n"
    "A device knows a COV subscriber by its address, UDP port and process\n"
    "identifier: `subscribe-cov ... cancel` ends a subscription only when run with\n"
    "the --local-port it was made from (bacnet warns when one is left).\n"
    "Answers too long for one message are taken in segments, from a device that\n"
    "sends them. Answers go to standard output, failures and warnings to standard\n"
    "error (with --json a failure is also printed as JSON on standard output).\n"
    "\n";

// Every setting taken from the command line. main fills it once in its getopt loop and checks
// combinations, then the commands and failure helpers read it through the global `opt`.
struct Options {
    std::string host = "127.0.0.1";
    std::uint32_t port = 47808;
    // Milliseconds to wait for each answer. It is also the whole collection window of the
    // broadcast commands and the deadline of `listen`, and it bounds each receive slice of
    // `subscribe-cov`.
    std::uint32_t timeout = 2000;
    // Lets `listen` tell a given timeout from the default: without it, listen runs until its count
    // is reached or for ever.
    bool timeout_given = false;
    // 0 means the local network. main turns 65535 into a global broadcast and resets this to 0
    // before routing is set.
    std::uint32_t dnet = 0;
    // MAC of the remote station on network `dnet`. main refuses it without --dnet, and refuses it
    // with network 65535.
    BacBytes dadr;
    bool global = false;
    // Passed to client.open as given; 0 is accepted by the parser.
    std::uint32_t local_port = 0;
    // `listen` stops after this many notifications; 0 means no limit.
    std::uint32_t count = 0;
    bool json = false;
    bool ede = false;
    bool utc = false;
    bool csv = false;
    std::string since;              // trend: empty when not given
    std::string bbmd_host;          // empty: no foreign-device registration
    // Set to 47808 whenever --bbmd is parsed, then replaced by the port after the last colon when
    // one is written.
    std::uint32_t bbmd_port = 0;
    std::uint32_t ttl = 300;
    // When non-zero, main copies it into both of the client's APDU limits and turns on segmented
    // requests.
    std::uint32_t max_apdu = 0;   // 0: not given
    // Decides two things: whether the BBMD host replaces the default host, and whether HOST is
    // passed to the SC connection as a VMAC or an empty string is passed instead.
    bool host_given = false;
    // BACnet/SC instead of UDP: the hub's URI and this node's certificate files.
    std::string sc_hub, sc_cert, sc_key, sc_ca;
};

// The one parsed option set of this run, shared by every command and helper in this file.
Options opt;
BacnetClient* g_client = nullptr;   // the one client of this run, for failure messages

// Returns EXIT_USAGE, so that argument checks can end a command with `return usage_error(...)`.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "bacnet: %s\nTry 'bacnet --help'.\n", what.c_str());
    return EXIT_USAGE;
}

// A failure or warning for people, on standard error.
void complain(const std::string& what) { std::fprintf(stderr, "bacnet: %s\n", what.c_str()); }

// Parses a plain decimal word into *value, refusing anything above `max`. "70000" with max 65535
// fails. "12x" fails because strtoull stops before the 'x'. A leading '-' or '+' is refused before
// conversion, so strtoull never wraps a negative.
bool number(const std::string& word, std::uint32_t* value, std::uint32_t max = 0xFFFFFFFFu)
{
    char* end = nullptr;
    if (word.empty() || word[0] == '-' || word[0] == '+')
        return false;
    // An overflowing word makes strtoull return ULLONG_MAX, which is larger than any uint32 max,
    // so the `v > max` test refuses it too.
    const unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (*end != '\0' || v > max)
        return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Pretty-prints with four-space indentation. Streaming output (listen, COV) uses dump() on one
// line instead.
void print_json(const BacJson& j) { std::puts(j.dump(4).c_str()); }

// Formats "2000" as "2000 ms" for the no-answer messages.
std::string ms_text(std::uint32_t ms) { return std::to_string(ms) + " ms"; }

// Maps a reply that carries no data onto the JSON printed with --json. Error, reject and abort
// reasons are given as enumeration words through bacnet_enum_text.
BacJson reply_json(const BacReply& reply)
{
    switch (reply.kind) {
    // No answer within the timeout.
    case BacReply::None: return {{"error", "timeout"}};
    case BacReply::SimpleAck: return {{"result", "ok"}};
    case BacReply::ComplexAck: return {{"result", "ack"}};
    case BacReply::Error:
        return {{"error",
                 {{"class", bacnet_enum_text(BacEnum::BACnetErrorClass, reply.error_class)},
                  {"code", bacnet_enum_text(BacEnum::BACnetErrorCode, reply.error_code)}}}};
    case BacReply::Reject: return {{"reject", bacnet_enum_text(BacEnum::BACnetRejectReason, reply.reason)}};
    case BacReply::Abort: return {{"abort", bacnet_enum_text(BacEnum::BACnetAbortReason, reply.reason)}};
    // A router refused to forward the request. The JSON also names the unreachable network and the
    // router's address.
    case BacReply::NetworkReject:
        return {{"reject-message-to-network", bacnet_enum_text(BacEnum::BACnetRejectMessageToNetworkReason, reply.reason)},
                {"network", reply.network},
                {"router", reply.from}};
    }
    // Reached only for a kind the switch does not list; it gives null.
    return {};
}

// Exit status of a reply: either ACK kind is success. A network reject counts as no answer,
// because the device itself never saw the request. Error, reject and abort are refusals.
int status_of(const BacReply& reply)
{
    switch (reply.kind) {
    case BacReply::SimpleAck:
    case BacReply::ComplexAck: return EXIT_DONE;
    case BacReply::None:
    case BacReply::NetworkReject: return EXIT_NO_ANSWER;
    default: return EXIT_REFUSED;
    }
}

// Why a request to another network went unanswered: whether any router
// reaches that network at all.
std::string unreached_network_text()
{
    // Asks which routers reach the target network, waiting for the same timeout again. A failed
    // remote request can therefore take up to two timeouts before the message appears.
    const std::vector<std::string> routers = g_client->routers_to(static_cast<std::uint16_t>(opt.dnet),
                                                                  static_cast<int>(opt.timeout));
    // No router names the network, so the message says that the path itself is missing.
    if (routers.empty())
        return "no router answered for network " + std::to_string(opt.dnet) +
               " (Who-Is-Router-To-Network, " + ms_text(opt.timeout) + ")";
    std::string list;
    for (const std::string& r : routers)
        list += (list.empty() ? "" : ", ") + r;
    return "network " + std::to_string(opt.dnet) + " is reached through " + list;
}

// The failure of a request nobody answered, on standard error.
void report_no_answer(const BacReply& reply)
{
    // A router's Reject-Message-To-Network: the message names the router and the network it cannot
    // reach.
    if (reply.kind == BacReply::NetworkReject) {
        complain("the router at " + reply.from + " cannot reach network " + std::to_string(reply.network) + ": " +
                 bacnet_reply_text(reply));
        return;
    }
    // Local target: the message names the client's target and the timeout.
    if (opt.dnet == 0) {
        complain("no answer from " + g_client->target() + " within " + ms_text(opt.timeout));
        return;
    }
    // Remote target: the message names the station MAC and the network, then appends what a
    // Who-Is-Router-To-Network query found.
    complain("no answer from " + bacnet_mac_text(opt.dadr.data(), static_cast<unsigned>(opt.dadr.size())) +
             " on network " + std::to_string(opt.dnet) + " within " + ms_text(opt.timeout) + "; " +
             unreached_network_text());
}

// Prints a reply that carries no data (or failed) and gives the exit status.
int finish(const BacReply& reply)
{
    // Anything but silence or a router reject counts as answered, error replies included.
    const bool answered = reply.kind != BacReply::None && reply.kind != BacReply::NetworkReject;
    if (!answered)
        report_no_answer(reply);
    // With --json, a failure prints JSON on stdout as well as its message on stderr. Scripts
    // therefore always get one JSON document.
    if (opt.json)
        print_json(reply_json(reply));
    else if (answered)
        std::puts(bacnet_reply_text(reply).c_str());
    // The status depends only on the reply kind, whatever was printed.
    return status_of(reply);
}

// Used when a Complex-ACK arrived but could not be decoded. It counts as a refusal, not as a
// missing answer.
int malformed()
{
    complain("malformed answer from " + g_client->target());
    if (opt.json)
        print_json({{"error", "malformed answer"}});
    return EXIT_REFUSED;
}

// Prints the failure of a request whose data the caller prints on success.
int failed(const BacReply& reply) { return reply.kind == BacReply::ComplexAck ? malformed() : finish(reply); }

// A broadcast nobody answered: says so (JSON: an empty list) and gives the exit status.
int nobody_answered(const std::string& who, const std::string& request, const BacJson& list)
{
    if (opt.json)
        print_json(list);
    // At least one answer makes the command succeed. An empty JSON list is still printed first for
    // scripts.
    if (!list.empty())
        return EXIT_DONE;
    std::string text = "no " + who + " answered " + request + " within " + ms_text(opt.timeout);
    // For a broadcast on a remote network, the message adds whether any router reaches that
    // network.
    if (opt.dnet != 0)
        text += "; " + unreached_network_text();
    complain(text);
    return EXIT_NO_ANSWER;
}

// "TYPE INSTANCE" words.
bool object_words(const std::string& type_word, const std::string& instance_word, BACNET_OBJECT_TYPE* type,
                  std::uint32_t* instance, std::string* bad)
{
    // The type may be a word, an abbreviation such as "ai", or a number, as
    // bacnet_parse_object_type accepts. The failure text goes to *bad for the caller's usage
    // error.
    if (!bacnet_parse_object_type(type_word, type)) {
        *bad = "unknown object type '" + type_word + "'";
        return false;
    }
    // Instances are limited to 0x3FFFFF (4194303), the largest 22-bit object instance.
    if (!number(instance_word, instance, 0x3FFFFF)) {
        *bad = "bad object instance '" + instance_word + "'";
        return false;
    }
    return true;
}

// Parses a property word or number; on failure *bad names the word.
bool property_word(const std::string& word, BACNET_PROPERTY_ID* property, std::string* bad)
{
    if (bacnet_parse_property(word, property))
        return true;
    *bad = "unknown property '" + word + "'";
    return false;
}

// Property word for output, or its number when the property has no name.
std::string property_name(std::uint32_t property) { return bacnet_enum_text(BacEnum::BACnetPropertyIdentifier, property); }

// The value of a Read-Property ACK; false when the ACK does not decode.
bool ack_value(const BacReply& reply, BacJson* value, std::uint32_t* index = nullptr)
{
    // Decodes a Read-Property ACK into JSON by object type and property. The service data is
    // copied, and the decoded application data points into that copy. The JSON is therefore built
    // before the copy goes out of scope.
    BACNET_READ_PROPERTY_DATA data{};
    BacBytes ack = reply.service_data;
    // A reply of another kind, or a decode result of 0 or less, counts as a failure. Callers then
    // use failed() to tell a malformed ACK from a refusal.
    if (reply.kind != BacReply::ComplexAck ||
        rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0)
        return false;
    *value = bacnet_property_json(data.object_type, data.object_property, data.array_index, data.application_data,
                                  static_cast<unsigned>(data.application_data_len));
    // Gives the array index the device echoed, when the caller asks for it.
    if (index != nullptr)
        *index = data.array_index;
    return true;
}

// --- Commands ----------------------------------------------------------------------------

using Args = std::vector<std::string>;

// Who-Is, either without limits or with a LOW HIGH device range. It prints one line per I-Am the
// client returns and exits with no answer when none came.
int cmd_who_is(BacnetClient& client, const Args& args)
{
    std::uint32_t low = 0, high = 0;
    // A range needs both limits, each a valid device instance.
    if (args.size() == 3) {
        if (!number(args[1], &low, 0x3FFFFF))
            return usage_error("bad device instance '" + args[1] + "'");
        if (!number(args[2], &high, 0x3FFFFF))
            return usage_error("bad device instance '" + args[2] + "'");
    } else if (args.size() != 1) {
        // One limit alone, or three or more words, is refused.
        return usage_error("who-is takes no or two device instances, not '" + args[1] + "'");
    }
    // -1 for both limits sends an unlimited Who-Is.
    const bool range = args.size() == 3;
    const auto found = client.who_is(range ? static_cast<std::int32_t>(low) : -1,
                                     range ? static_cast<std::int32_t>(high) : -1, static_cast<int>(opt.timeout),
                                     true, opt.global);
    BacJson list = BacJson::array();
    for (const BacIAm& iam : found) {
        // A device behind a router is shown by its MAC on that network. A local device's MAC is
        // its own IP address and port.
        const std::string mac =
            iam.network != 0 ? bacnet_mac_text(iam.mac.data(), static_cast<unsigned>(iam.mac.size())) : iam.from;
        const std::string segmentation = bacnet_enum_text(BacEnum::BACnetSegmentation, static_cast<std::uint32_t>(iam.segmentation));
        list.push_back({{"device", iam.device}, {"address", iam.from}, {"network", iam.network}, {"mac", mac},
                        {"max-apdu", iam.max_apdu}, {"segmentation", segmentation}, {"vendor", iam.vendor}});
        // Text mode prints a line as each entry is added to the JSON list. The list is printed as
        // JSON only by nobody_answered.
        if (!opt.json)
            std::printf("device %u at %s network %u mac %s max-apdu %u segmentation %s vendor %u\n", iam.device,
                        iam.from.c_str(), iam.network, mac.c_str(), iam.max_apdu, segmentation.c_str(), iam.vendor);
    }
    return nobody_answered("device", "Who-Is", list);
}

// Read-Property of one property, optionally one array element. It prints the value as JSON with
// its object and property, or as plain text.
int cmd_read(BacnetClient& client, const Args& args)
{
    BACNET_OBJECT_TYPE type{};
    std::uint32_t instance = 0;
    BACNET_PROPERTY_ID property{};
    // Without an INDEX word the whole property is read.
    std::uint32_t index = ALL;
    std::string bad;
    if (args.size() < 4 || args.size() > 5)
        return usage_error("read takes TYPE INSTANCE PROPERTY [INDEX]");
    if (!object_words(args[1], args[2], &type, &instance, &bad) || !property_word(args[3], &property, &bad))
        return usage_error(bad);
    // Any 32-bit index is accepted. Index 0 reads the array's length.
    if (args.size() == 5 && !number(args[4], &index))
        return usage_error("bad array index '" + args[4] + "'");
    const BacReply reply = client.read_property(type, instance, property, index);
    BacJson value;
    // A failed read prints through failed(): an undecodable ACK is malformed, anything else goes
    // through finish.
    if (!ack_value(reply, &value))
        return failed(reply);
    if (opt.json) {
        BacJson out = {{"object", bacnet_object_id_text(type, instance)}, {"property", property_name(property)}};
        // The index appears in the JSON only when one was asked for.
        if (index != ALL)
            out["index"] = index;
        out["value"] = value;
        print_json(out);
    } else {
        // Text mode prints the value alone: a string bare, anything structured as compact JSON.
        std::puts(bacnet_json_text(value).c_str());
    }
    return 0;
}

// Read-Property-Multiple of comma-separated properties of one object. Each property may carry an
// array index, and per-property errors appear in place of values.
int cmd_rpm(BacnetClient& client, const Args& args)
{
    BACNET_OBJECT_TYPE type{};
    std::uint32_t instance = 0;
    std::string bad;
    if (args.size() != 4)
        return usage_error("rpm takes TYPE INSTANCE PROP[,PROP...]");
    if (!object_words(args[1], args[2], &type, &instance, &bad))
        return usage_error(bad);
    std::vector<BACNET_RPM_PROPERTY_REF> refs;
    // Splits the PROP list at commas. An empty list yields no words and is refused below.
    std::stringstream list(args[3]);
    std::string word;
    while (std::getline(list, word, ',')) {
        // Each property defaults to the whole array.
        BACNET_RPM_PROPERTY_REF ref{{}, ALL};
        const auto bracket = word.find('[');
        if (bracket != std::string::npos) {
            // "present-value[3]": bracket is at 13 and the word size is 16, so substr(14, 1) is
            // "3". A word that does not end in ']' is refused.
            if (word.back() != ']' || !number(word.substr(bracket + 1, word.size() - bracket - 2), &ref.array_index))
                return usage_error("bad array index in '" + word + "'");
            // Leaves only the property word before the bracket.
            word.resize(bracket);
        }
        if (!property_word(word, &ref.property, &bad))
            return usage_error(bad);
        refs.push_back(ref);
    }
    if (refs.empty())
        return usage_error("rpm needs at least one property");
    const BacReply reply = client.read_property_multiple(type, instance, refs);
    // A reply that is not an ACK is reported here. An ACK that does not decode is reported as
    // malformed below.
    if (reply.kind != BacReply::ComplexAck)
        return finish(reply);
    BacJson out = BacJson::array();
    // Called once per result in the ACK, with the JSON array passed through the context pointer.
    // Each call appends one element.
    const auto walk = [](const BACNET_RPM_ACK_ELEMENT* el, void* context) {
        BacJson e = {{"object", bacnet_object_id_text(el->object_type, el->object_instance)},
                     {"property", property_name(el->property)}};
        if (el->array_index != ALL)
            e["index"] = el->array_index;
        // A per-property error becomes an "error" member instead of a "value", so a partly failing
        // read still lists every property.
        if (el->is_error)
            e["error"] = {{"class", bacnet_enum_text(BacEnum::BACnetErrorClass, el->error_class)},
                          {"code", bacnet_enum_text(BacEnum::BACnetErrorCode, el->error_code)}};
        else
            e["value"] = bacnet_property_json(el->object_type, el->property, el->array_index, el->value, el->value_len);
        static_cast<BacJson*>(context)->push_back(std::move(e));
    };
    // A negative decode result means the ACK as a whole is unreadable.
    if (rpm_ack_decode_service_request(reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                                       walk, &out) < 0)
        return malformed();
    // Every result an error: the read failed as a whole.
    const bool all_errors =
        !out.empty() && std::all_of(out.begin(), out.end(), [](const BacJson& e) { return e.contains("error"); });
    if (opt.json) {
        print_json(out);
        return all_errors ? EXIT_REFUSED : EXIT_DONE;
    }
    // One line per result, for example "analog-input:1 present-value: 21.5", or ": error property
    // unknown-property" for a failed property.
    for (const BacJson& e : out) {
        std::string line = e["object"].get<std::string>() + " " + e["property"].get<std::string>();
        if (e.contains("index"))
            line += "[" + std::to_string(e["index"].get<std::uint32_t>()) + "]";
        if (e.contains("error"))
            line += ": error " + e["error"]["class"].get<std::string>() + " " + e["error"]["code"].get<std::string>();
        else
            line += ": " + bacnet_json_text(e["value"]);
        std::puts(line.c_str());
    }
    return all_errors ? EXIT_REFUSED : EXIT_DONE;
}

// Write-Property of one value. PRIORITY and INDEX are optional, and "-" leaves the priority out so
// that an index can still be given.
int cmd_write(BacnetClient& client, const Args& args)
{
    BACNET_OBJECT_TYPE type{};
    std::uint32_t instance = 0;
    BACNET_PROPERTY_ID property{};
    // 0 means "no priority". It is cast into the request's octet as 0.
    std::uint32_t priority = 0;
    std::uint32_t index = ALL;
    std::string bad;
    if (args.size() < 5 || args.size() > 7)
        return usage_error("write takes TYPE INSTANCE PROPERTY VALUE [PRIORITY [INDEX]]");
    if (!object_words(args[1], args[2], &type, &instance, &bad) || !property_word(args[3], &property, &bad))
        return usage_error(bad);
    // "-" fails number() because of its leading sign, so the extra `!= "-"` test lets it through
    // with priority 0. Words 0 and 17 are refused.
    if (args.size() > 5 && (!number(args[5], &priority, 16) || priority == 0) && args[5] != "-")
        return usage_error("bad priority '" + args[5] + "' (1..16, or - for none)");
    // An index can only be given after a priority word, so writing to an element without a
    // priority needs "-".
    if (args.size() > 6 && !number(args[6], &index))
        return usage_error("bad array index '" + args[6] + "'");
    BacBytes value;
    // The value word is encoded with the object type, property and index in mind. Enumeration
    // names, typed prefixes and JSON are chosen there.
    if (!bacnet_value_word_encode(type, property, index, args[4], &value, &bad))
        return usage_error(bad);
    // A write carries no data back: finish prints the result and gives the status.
    return finish(client.write_property(type, instance, property, value, static_cast<std::uint8_t>(priority), index));
}

// DeviceCommunicationControl. The state word's position in `states` is cast directly to the
// enumeration, so the array's order must stay enable, disable, disable-initiation.
int cmd_dcc(BacnetClient& client, const Args& args)
{
    const char* states[] = {"enable", "disable", "disable-initiation"};
    int state = -1;
    // The last matching word wins. With no second word, state stays -1.
    for (int i = 0; i < 3; ++i)
        if (args.size() > 1 && args[1] == states[i])
            state = i;
    std::uint32_t minutes = 0;
    // A missing or unknown state word is a usage error.
    if (state < 0)
        return usage_error(args.size() > 1 ? "unknown dcc state '" + args[1] + "'" : "dcc needs a state");
    if (args.size() > 4)
        return usage_error("dcc takes a state, minutes and a password, not '" + args[4] + "'");
    // Minutes are limited to 65535 because they are sent as 16 bits. Without the word they are 0.
    if (args.size() > 2 && !number(args[2], &minutes, 65535))
        return usage_error("bad minutes '" + args[2] + "'");
    // Without a PASSWORD word an empty string is passed.
    return finish(client.device_communication_control(static_cast<BACNET_COMMUNICATION_ENABLE_DISABLE>(state),
                                                      static_cast<std::uint16_t>(minutes),
                                                      args.size() > 3 ? args[3] : std::string()));
}

// The object list of a device: whole, or element by element when it does not
// fit in one answer.
bool object_list(BacnetClient& client, std::uint32_t device, BacJson* list, BacReply* failure)
{
    // The object list read whole first. This works when the device sends it in one answer or in
    // segments.
    BacReply reply = client.read_property(OBJECT_DEVICE, device, PROP_OBJECT_LIST);
    // A value that decodes but is not an array also falls through to the element-by-element read.
    if (ack_value(reply, list) && list->is_array())
        return true;
    BacJson count;
    // Index 0 of an array property is its length.
    reply = client.read_property(OBJECT_DEVICE, device, PROP_OBJECT_LIST, 0);
    // The length reply is kept as the failure when it does not decode to an unsigned number.
    if (!ack_value(reply, &count) || !count.is_number_unsigned()) {
        *failure = reply;
        return false;
    }
    *list = BacJson::array();
    // Elements 1..count, one request each. A device with 300 objects costs 301 reads in this path,
    // and any failed element ends the whole list.
    for (std::uint32_t i = 1; i <= count.get<std::uint32_t>(); ++i) {
        BacJson id;
        reply = client.read_property(OBJECT_DEVICE, device, PROP_OBJECT_LIST, i);
        if (!ack_value(reply, &id)) {
            *failure = reply;
            return false;
        }
        // Elements keep the JSON form the decoder gives, normally "type:instance" strings.
        list->push_back(id);
    }
    return true;
}

// One field of a semicolon-separated line, quoted when it holds a separator,
// a quote or a line break.
std::string csv_field(const std::string& text)
{
    // A field without ';', '"', CR or LF is printed as it is.
    if (text.find_first_of(";\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    // Quotes are doubled inside the quoted field: `say "hi"` becomes `"say ""hi"""`.
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The dump as an Engineering Data Exchange (EDE) table: its header lines and
// one line per object, the object type and units as their numbers.
void print_ede(std::uint32_t device, const BacJson& rows)
{
    // The project name is the Object_Name of the device's own object, when it is a string.
    // Otherwise the PROJECT_NAME field stays empty.
    std::string project;
    for (const BacJson& row : rows)
        if (row["object"] == bacnet_object_id_text(OBJECT_DEVICE, device) && row["object-name"].is_string())
            project = row["object-name"].get<std::string>();
    // The stamp stays empty if the local time cannot be found.
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // The fixed EDE 2.3 header: project, stamp, author line with this program's version, then the
    // two column-description lines.
    std::printf("#Engineering-Data-Exchange - B.I.G.-EU\n"
                "PROJECT_NAME;%s\n"
                "VERSION_OF_REFERENCEFILE;1\n"
                "TIMESTAMP_OF_LAST_CHANGE;%s\n"
                "AUTHOR_OF_LAST_CHANGE;bacnet %s\n"
                "VERSION_OF_LAYOUT;2.3\n"
                "#mandatory;mandatory;mandatory;mandatory;mandatory;optional;optional;optional;optional;optional;"
                "optional;optional;optional;optional;optional;optional\n"
                "# keyname;device obj.-instance;object-name;object-type;object-instance;description;"
                "present-value-default;min-present-value;max-present-value;settable;supports COV;hi-limit;"
                "low-limit;state-text-reference;unit-code;vendor-specific-address\n",
                csv_field(project).c_str(), stamp, KLX_VERSION);
    // Rows whose object does not parse as "type:instance" are left out of the table.
    for (const BacJson& row : rows) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!bacnet_object_id_parse(row["object"].get<std::string>(), &type, &instance))
            continue;
        // Units may decode as a number or as an enumeration word. Either way the column gets the
        // number, and anything else leaves it empty.
        const BacJson& units = row["units"];
        std::string unit_code;
        if (units.is_number_unsigned())
            unit_code = std::to_string(units.get<std::uint32_t>());
        else if (units.is_string())
            if (const auto code = bacnet_enum_value(BacEnum::BACnetEngineeringUnits, units.get<std::string>()))
                unit_code = std::to_string(*code);
        // Null or missing name and description become empty fields. Strings go through csv_field.
        const auto text = [&](const char* key) { return row[key].is_string() ? csv_field(row[key].get<std::string>()) : ""; };
        // Columns are keyname (e.g. "5_analog-input:1"), device instance, name, type number,
        // instance, and description. Eight empty optional columns follow, then the unit code and
        // an empty vendor-specific address.
        std::printf("%s;%u;%s;%u;%u;%s;;;;;;;;;%s;\n",
                    csv_field(std::to_string(device) + "_" + row["object"].get<std::string>()).c_str(), device,
                    text("object-name").c_str(), type, instance, text("description").c_str(), unit_code.c_str());
    }
}

// Reads name, present value, units, status flags, event state and description of every object in
// the device's object list. It prints them as JSON, as an EDE table, or as an aligned text table.
int cmd_dump(BacnetClient& client, const Args& args)
{
    std::uint32_t device = 0;
    if (args.size() != 2)
        return usage_error("dump takes DEVICE (its instance)");
    if (!number(args[1], &device, 0x3FFFFF))
        return usage_error("bad device instance '" + args[1] + "'");
    BacJson ids;
    BacReply failure;
    // A device whose object list cannot be read ends the dump with that read's failure.
    if (!object_list(client, device, &ids, &failure))
        return failed(failure);
    // These properties are read for every object. Description is used only in JSON and EDE output,
    // not in the text table.
    static const BACNET_PROPERTY_ID columns[] = {PROP_OBJECT_NAME, PROP_PRESENT_VALUE, PROP_UNITS, PROP_STATUS_FLAGS,
                                                 PROP_EVENT_STATE, PROP_DESCRIPTION};
    BacJson rows = BacJson::array();
    for (const BacJson& id : ids) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        // List entries that are not object identifiers are skipped.
        if (!id.is_string() || !bacnet_object_id_parse(id.get<std::string>(), &type, &instance))
            continue;
        BacJson row = {{"object", id}};
        std::vector<BACNET_RPM_PROPERTY_REF> refs;
        for (BACNET_PROPERTY_ID p : columns) {
            // Each column starts as null, so every row has the same keys whatever the device
            // answers.
            row[property_name(p)] = nullptr;
            refs.push_back({p, ALL});
        }
        // Properties an object does not have stay null.
        const BacReply reply = client.read_property_multiple(static_cast<BACNET_OBJECT_TYPE>(type), instance, refs);
        // One RPM per object. Results that decode replace the nulls, and per-property errors leave
        // them.
        if (reply.kind == BacReply::ComplexAck) {
            // what decoded is printed; the rest stays null
            (void)rpm_ack_decode_service_request(
                reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                [](const BACNET_RPM_ACK_ELEMENT* el, void* context) {
                    // Property errors are ignored, so a property the object lacks stays null.
                    if (!el->is_error)
                        (*static_cast<BacJson*>(context))[property_name(el->property)] =
                            bacnet_property_json(el->object_type, el->property, el->array_index, el->value,
                                                 el->value_len);
                },
                &row);
        } else {
            // A device that refuses or cannot answer the RPM is asked once per property instead.
            // Each failing read leaves its column null.
            for (BACNET_PROPERTY_ID p : columns) {
                BacJson v;
                if (ack_value(client.read_property(static_cast<BACNET_OBJECT_TYPE>(type), instance, p), &v))
                    row[property_name(p)] = v;
            }
        }
        rows.push_back(std::move(row));
    }
    // JSON takes precedence: main already refuses --ede with --json.
    if (opt.json) {
        print_json(rows);
        return EXIT_DONE;
    }
    if (opt.ede) {
        print_ede(device, rows);
        return EXIT_DONE;
    }
    // A table sized to its contents.
    const std::vector<std::string> heads = {"object", "object-name", "present-value", "units", "status-flags",
                                            "event-state"};
    // Each value becomes one line of text through bacnet_value_line: null gives "", status flags
    // give their set names.
    std::vector<std::vector<std::string>> cells;
    for (const BacJson& row : rows) {
        std::vector<std::string> line;
        for (const std::string& h : heads) {
            const BacJson& v = row[h];
            line.push_back(bacnet_value_line(v));
        }
        cells.push_back(line);
    }
    // Each column is as wide as its longest cell or its heading.
    std::vector<std::size_t> width(heads.size());
    for (std::size_t c = 0; c < heads.size(); ++c) {
        width[c] = heads[c].size();
        for (const auto& line : cells)
            width[c] = std::max(width[c], line[c].size());
    }
    // Each cell but the last is padded to its column width plus two spaces. A cell "ai:1" in a
    // column 12 wide gets 10 spaces after it.
    const auto print_line = [&](const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c)
            text += line[c] + (c + 1 < line.size() ? std::string(width[c] - line[c].size() + 2, ' ') : "");
        std::puts(text.c_str());
    };
    print_line(heads);
    for (const auto& line : cells)
        print_line(line);
    return 0;
}

// A BACnet time stamp in one of its three forms. Anything that is not a bare time or a sequence
// number is treated as a date and time.
BacJson timestamp_json(const BACNET_TIMESTAMP& ts)
{
    switch (ts.tag) {
    case TIME_STAMP_TIME: return {{"time", bacnet_time_text(ts.value.time)}};
    case TIME_STAMP_SEQUENCE: return {{"sequence", ts.value.sequenceNum}};
    default:
        return {{"date", bacnet_date_text(ts.value.dateTime.date)}, {"time", bacnet_time_text(ts.value.dateTime.time)}};
    }
}

// Builds an event notification as ordered JSON. The insertion order is the order printed.
BacJson notification_json(const BACNET_EVENT_NOTIFICATION_DATA& d, const BacMessage& m, bool confirmed)
{
    BacJson j = {
        {"service", "event-notification"},
        {"confirmed", confirmed},
        {"from", m.from},
        {"network", m.network},
        {"process", d.processIdentifier},
        {"initiating-device", bacnet_object_id_text(d.initiatingObjectIdentifier.type, d.initiatingObjectIdentifier.instance)},
        {"object", bacnet_object_id_text(d.eventObjectIdentifier.type, d.eventObjectIdentifier.instance)},
        {"time-stamp", timestamp_json(d.timeStamp)},
        {"notification-class", d.notificationClass},
        {"priority", d.priority},
        {"event-type", bacnet_enum_text(BacEnum::BACnetEventType, d.eventType)},
    };
    // The message text is copied with its length, and appears only when the notification carries
    // one.
    if (d.has_messageText)
        j["message"] = std::string(d.messageText.value, d.messageText.length);
    j["notify-type"] = bacnet_enum_text(BacEnum::BACnetNotifyType, d.notifyType);
    j["ack-required"] = d.ackRequired;
    j["from-state"] = bacnet_enum_text(BacEnum::BACnetEventState, d.fromState);
    j["to-state"] = bacnet_enum_text(BacEnum::BACnetEventState, d.toState);
    // Only out-of-range and change-of-state notifications add their event values; other event
    // types show only the common fields.
    if (d.eventType == EVENT_OUT_OF_RANGE) {
        const auto& p = d.notificationParams.outOfRange;
        j["exceeding-value"] = bacnet_real_json(p.exceedingValue);
        j["deadband"] = bacnet_real_json(p.deadband);
        j["exceeded-limit"] = bacnet_real_json(p.exceededLimit);
    } else if (d.eventType == EVENT_CHANGE_OF_STATE) {
        const auto& s = d.notificationParams.changeOfState;
        // A binary new state is shown by name. Any other state choice is shown as its raw number.
        j["new-state"] = s.tag == EVENT_STATE_CHOICE_BINARY_VALUE ? BacJson(bacnet_enum_text(BacEnum::BACnetBinaryPV, s.value))
                                                                  : BacJson(s.value);
    }
    return j;
}

// One COV notification: a line of text, or one JSON object per line.
void print_cov(const BACNET_COV_DATA& cov, bool confirmed)
{
    // JSON form: one object per notification, with the monitored values keyed by property word.
    if (opt.json) {
        BacJson values = BacJson::object();
        // Each value is decoded for the monitored object's type. A property reported twice keeps
        // its last value.
        for (std::uint8_t i = 0; i < cov.value_count; ++i)
            values[property_name(cov.values[i].propertyIdentifier)] =
                bacnet_property_json(cov.monitoredObjectIdentifier.type, cov.values[i].propertyIdentifier,
                                     cov.values[i].arrayIndex, cov.values[i].value, cov.values[i].value_len);
        const BacJson j = {{"cov", true},
                           {"process", cov.subscriberProcessIdentifier},
                           {"initiating-device", bacnet_object_id_text(OBJECT_DEVICE, cov.initiatingDeviceInstance)},
                           {"object", bacnet_object_id_text(cov.monitoredObjectIdentifier.type,
                                                            cov.monitoredObjectIdentifier.instance)},
                           {"time-remaining", cov.timeRemaining},
                           {"confirmed", confirmed},
                           {"values", values}};
        // dump() without indentation keeps each notification on one line for stream readers.
        std::puts(j.dump().c_str());
    } else {
        std::puts(bacnet_cov_text(cov).c_str());
    }
    // Flushed at once, so a pipe sees each notification as it arrives and not when the buffer
    // fills.
    std::fflush(stdout);
}

// Prints event and COV notifications sent to this client and acknowledges the confirmed ones. It
// stops after --count notifications or at the timeout, when either is given.
int cmd_listen(BacnetClient& client, const Args& args)
{
    if (args.size() != 1)
        return usage_error("listen takes no arguments, not '" + args[1] + "'");
    // Broadcast notifications are only seen once the client listens for broadcasts.
    client.listen_broadcasts();
    // The port tells the user where a device must send its notifications.
    if (!opt.json)
        std::printf("listening on UDP port %u\n", client.local_port());
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    // The deadline matters only when --timeout was given.
    const auto end = Clock::now() + std::chrono::milliseconds(opt.timeout);
    std::uint32_t heard = 0;
    // A count of 0 never ends the loop by count.
    while (opt.count == 0 || heard < opt.count) {
        // Without a timeout, each receive waits one second and the loop starts again.
        int wait = 1000;
        if (opt.timeout_given) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                break;
            // With a timeout, each wait is the time left, at most one second. 2500 ms left gives
            // waits of 1000, 1000 and 500.
            wait = static_cast<int>(std::min<long long>(left, 1000));
        }
        BacMessage m;
        // Failed receives, network-layer messages and APDUs shorter than two octets are skipped
        // without counting.
        if (!client.receive_message(wait, &m) || m.network_message || m.apdu.size() < 2)
            continue;
        const BacBytes& a = m.apdu;
        bool confirmed = false;
        std::size_t offset = 0;
        BACNET_COV_DATA cov{};
        std::uint8_t invoke_id = 0;
        // COV notifications are recognised first. A confirmed one is acknowledged with its invoke
        // ID before it is printed.
        if (bacnet_cov_notification(a, &cov, &confirmed, &invoke_id)) {
            if (confirmed)
                client.send_reply(m, BacBytes{PDU_TYPE_SIMPLE_ACK, invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION});
            print_cov(cov, confirmed);
            ++heard;
            continue;
        }
        // An unconfirmed event notification has a two-octet header: PDU type and service choice.
        if (a[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST && a[1] == SERVICE_UNCONFIRMED_EVENT_NOTIFICATION) {
            offset = 2;
        } else if ((a[0] & 0xF0) == PDU_TYPE_CONFIRMED_SERVICE_REQUEST && a.size() > 4 &&
                   a[3] == SERVICE_CONFIRMED_EVENT_NOTIFICATION && (a[0] & 0x08) == 0) {
            // A confirmed request has a four-octet header: type and flags, max segments and APDU,
            // invoke ID, service. The 0x08 test excludes segmented requests, whose header is
            // longer.
            confirmed = true;
            offset = 4;
        } else {
            continue;
        }
        // One static notification structure is reset before each decode, so no field of an earlier
        // notification survives into this one.
        static BACNET_EVENT_NOTIFICATION_DATA data;
        data = BACNET_EVENT_NOTIFICATION_DATA{};
        // An undecodable notification is skipped unacknowledged and not counted.
        if (event_notify_decode_service_request(a.data() + offset, static_cast<unsigned>(a.size() - offset), &data) < 0)
            continue;
        if (confirmed)
            client.send_reply(m, BacBytes{PDU_TYPE_SIMPLE_ACK, a[2], SERVICE_CONFIRMED_EVENT_NOTIFICATION});
        const BacJson j = notification_json(data, m, confirmed);
        if (opt.json) {
            std::puts(j.dump().c_str());   // one line per notification, for scripts reading a stream
        } else {
            // A text line such as "analog-input:1 out-of-range normal -> high-limit (alarm,
            // confirmed, priority 100): text".
            std::printf("%s %s %s -> %s (%s, %s, priority %u)%s%s\n", j["object"].get<std::string>().c_str(),
                        j["event-type"].get<std::string>().c_str(), j["from-state"].get<std::string>().c_str(),
                        j["to-state"].get<std::string>().c_str(), j["notify-type"].get<std::string>().c_str(),
                        confirmed ? "confirmed" : "unconfirmed", data.priority, data.has_messageText ? ": " : "",
                        data.has_messageText ? data.messageText.value : "");
        }
        std::fflush(stdout);
        // Every printed notification counts toward --count.
        ++heard;
    }
    // Falling short of --count can only happen when the timeout ended the loop, since without one
    // the loop runs until the count is met.
    if (opt.count != 0 && heard < opt.count) {
        complain("heard " + std::to_string(heard) + " of " + std::to_string(opt.count) + " notifications within " +
                 ms_text(opt.timeout));
        return EXIT_NO_ANSWER;
    }
    return EXIT_DONE;
}

// The transition a state belongs to: its slot in event-time-stamps (1-based).
std::uint32_t transition_slot(BACNET_EVENT_STATE state)
{
    switch (state) {
    case EVENT_STATE_NORMAL: return 3;
    case EVENT_STATE_FAULT: return 2;
    default: return 1;
    }
}

// This host's local date and time as a context-tagged BACnet time stamp.
BacBytes now_date_time_stamp()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    BACNET_TIMESTAMP ts{};
    ts.tag = TIME_STAMP_DATETIME;
    // tm_wday counts Sunday as 0. BACnet days run from Monday 1 to Sunday 7, so Sunday becomes 7.
    ts.value.dateTime.date = {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint8_t>(tm.tm_mon + 1),
                              static_cast<std::uint8_t>(tm.tm_mday),
                              static_cast<std::uint8_t>(tm.tm_wday == 0 ? 7 : tm.tm_wday)};
    // Hundredths are always sent as 0.
    ts.value.dateTime.time = {static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
                              static_cast<std::uint8_t>(tm.tm_sec), 0};
    std::uint8_t buffer[32];
    // Encoded under context tag 5, the last field of the request that cmd_ack_alarm builds.
    return BacBytes(buffer, buffer + bacapp_encode_context_timestamp(buffer, 5, &ts));
}

// AcknowledgeAlarm for one object's transition to STATE. The request is built by hand because it
// names the event by the object's own time stamp of that transition.
int cmd_ack_alarm(BacnetClient& client, const Args& args)
{
    BACNET_OBJECT_TYPE type{};
    std::uint32_t instance = 0;
    std::string bad;
    if (args.size() < 4 || args.size() > 5)
        return usage_error("ack-alarm takes TYPE INSTANCE STATE [SOURCE]");
    if (!object_words(args[1], args[2], &type, &instance, &bad))
        return usage_error(bad);
    // STATE is an event-state word or number. Values above 255 are refused.
    const auto state = bacnet_enum_value(BacEnum::BACnetEventState, args[3]);
    if (!state || *state > 255)
        return usage_error("unknown event state '" + args[3] + "'");
    // The acknowledgement names the event by its time stamp: the object's own.
    const std::uint32_t slot = transition_slot(static_cast<BACNET_EVENT_STATE>(*state));
    // Reads the one array element of Event_Time_Stamps that belongs to the transition.
    const BacReply stamp = client.read_property(type, instance, PROP_EVENT_TIME_STAMPS, slot);
    BACNET_READ_PROPERTY_DATA data{};
    // The ACK is decoded from a copy; the application data then points into `ack`.
    BacBytes ack = stamp.service_data;
    if (stamp.kind != BacReply::ComplexAck ||
        rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0)
        return failed(stamp);
    // The request is built in a 256-octet buffer, then cut to its length.
    BacBytes request(256);
    std::uint8_t* p = request.data();
    // Context tag 0 is the acknowledging process identifier, sent as 0.
    int len = encode_context_unsigned(p, 0, 0);
    len += encode_context_object_id(p + len, 1, type, instance);
    len += encode_context_enumerated(p + len, 2, *state);
    // Tag 3 wraps the time stamp: the property's application-encoded bytes are copied between
    // opening and closing tags as they came.
    len += encode_opening_tag(p + len, 3);
    // A stamp larger than 64 octets is not a time stamp. The check also keeps the copy well inside
    // the 256-octet buffer.
    if (data.application_data_len > 64)
        return malformed();
    std::copy_n(data.application_data, data.application_data_len, p + len);
    len += data.application_data_len;
    len += encode_closing_tag(p + len, 3);
    // Without a SOURCE word the acknowledgement source is "bacnet".
    BACNET_CHARACTER_STRING source{};
    if (!characterstring_init_ansi(&source, args.size() > 4 ? args[4].c_str() : "bacnet"))
        return usage_error("acknowledgement source too long: '" + args[4] + "'");
    len += encode_context_character_string(p + len, 4, &source);
    // The buffer is cut to the encoded length before the time of acknowledgement is appended.
    request.resize(static_cast<std::size_t>(len));
    const BacBytes when = now_date_time_stamp();
    request.insert(request.end(), when.begin(), when.end());
    // A plain confirmed request: the answer is expected to be a Simple-ACK, printed by finish.
    return finish(client.request(SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, request));
}

// A recipient word: a JSON element, a.b.c.d:port or device:N (every day, all
// day, all transitions, unconfirmed, process 0).
bool recipient_json(const std::string& word, BacJson* out)
{
    // JSON is recognised by a leading '{'. It is parsed without exceptions, and a parse error or
    // non-object value gives false.
    if (word.starts_with("{")) {
        *out = BacJson::parse(word, nullptr, false);
        return !out->is_discarded() && out->is_object();
    }
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    BacBytes mac;
    if (bacnet_object_id_parse(word, &type, &instance) && type == OBJECT_DEVICE)
        *out = {{"device", word}};
    else if (bacnet_mac_parse(word, &mac) && mac.size() == 6)
        *out = {{"network", 0}, {"address", word}};
    else
        return false;
    return true;
}

// Add- or RemoveListElement on a notification class's Recipient_List, with one recipient.
int cmd_recipient(BacnetClient& client, const Args& args, bool add)
{
    std::uint32_t nc = 0;
    if (args.size() != 3)
        return usage_error(args[0] + " takes NC RECIPIENT");
    if (!number(args[1], &nc, 0x3FFFFF))
        return usage_error("bad notification class instance '" + args[1] + "'");
    BacJson element;
    if (!recipient_json(args[2], &element))
        return usage_error("bad recipient '" + args[2] + "' (a.b.c.d:port, device:N or JSON)");
    BacBytes encoded;
    std::string bad;
    // The element is encoded as a one-element list, so `encoded` holds exactly that element's
    // bytes.
    if (!bacnet_property_encode(OBJECT_NOTIFICATION_CLASS, PROP_RECIPIENT_LIST, ALL, BacJson::array({element}),
                                &encoded, &bad))
        return usage_error(bad);
    BACNET_LIST_ELEMENT_DATA data{};
    data.object_type = OBJECT_NOTIFICATION_CLASS;
    data.object_instance = nc;
    data.object_property = PROP_RECIPIENT_LIST;
    data.array_index = ALL;
    data.application_data = encoded.data();
    data.application_data_len = static_cast<int>(encoded.size());
    // 32 spare octets cover the object, property and array index fields around the element.
    BacBytes request(encoded.size() + 32);
    // Cut to the length the encoder reports.
    request.resize(static_cast<std::size_t>(list_element_encode_service_request(request.data(), &data)));
    // Both services share the same request layout; only the service choice differs.
    return finish(client.request(add ? SERVICE_CONFIRMED_ADD_LIST_ELEMENT : SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT,
                                 request));
}

// Broadcasts an unconfirmed request and prints what answers for the timeout.
template <typename Answer>
int collect(BacnetClient& client, const BacBytes& apdu, bool network_message, std::uint8_t message_type,
            const char* who, const char* request, Answer answer)
{
    // Broadcast listening is turned on before the request goes out.
    client.listen_broadcasts();
    // Router queries are network-layer messages; Who-Has is an APDU. --global applies only to the
    // APDU broadcast.
    if (network_message)
        client.broadcast_network_message(message_type, apdu);
    else
        client.broadcast_apdu(apdu, opt.global);
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole collection, not for each answer.
    const auto end = Clock::now() + std::chrono::milliseconds(opt.timeout);
    BacJson list = BacJson::array();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        BacMessage m;
        // The loop ends at the deadline or when a receive returns nothing.
        if (left <= 0 || !client.receive_message(static_cast<int>(left), &m))
            break;
        BacJson j;
        // `answer` rejects unrelated messages. An answer identical to one already listed, such as
        // the same I-Have heard twice, is dropped.
        if (!answer(m, &j) || std::find(list.begin(), list.end(), j) != list.end())
            continue;
        list.push_back(j);
        if (!opt.json) {
            std::string line;
            // Text mode prints key and value pairs in insertion order, for example "device 5
            // object analog-input:1 name AI1 ...".
            for (const auto& [key, value] : j.items())
                line += (line.empty() ? "" : " ") + key + " " + bacnet_json_text(value);
            std::puts(line.c_str());
        }
    }
    return nobody_answered(who, request, list);
}

// Who-Has by object name or by TYPE INSTANCE, collecting the I-Have answers for the timeout. The
// request structure is static and reset on every call.
int cmd_who_has(BacnetClient& client, const Args& args)
{
    static BACNET_WHO_HAS_DATA data;
    data = BACNET_WHO_HAS_DATA{};
    // -1 limits ask every device, whatever its instance.
    data.low_limit = -1;
    data.high_limit = -1;
    std::string bad;
    if (args.size() == 2) {
        // A single word is taken as an object name.
        data.is_object_name = true;
        if (!characterstring_init_ansi(&data.object_name, args[1].c_str()))
            return usage_error("object name too long: '" + args[1] + "'");
    } else if (args.size() == 3) {
        // Two words are taken as an object type and instance.
        if (!object_words(args[1], args[2], &data.object_type, &data.object_instance, &bad))
            return usage_error(bad);
    } else {
        return usage_error("who-has takes NAME or TYPE INSTANCE");
    }
    std::uint8_t apdu[MAX_APDU];
    const int len = whohas_encode_apdu(apdu, &data);
    return collect(client, BacBytes(apdu, apdu + len), false, 0, "device", "Who-Has", [](const BacMessage& m, BacJson* j) {
        // Only unconfirmed I-Have APDUs are accepted.
        if (m.network_message || m.apdu.size() < 2 || m.apdu[0] != PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST ||
            m.apdu[1] != SERVICE_UNCONFIRMED_I_HAVE)
            return false;
        std::uint32_t device = 0, instance = 0;
        BACNET_OBJECT_TYPE type{};
        // The name is decoded into a static buffer and copied into the JSON by its length before
        // the next message.
        static BACNET_CHARACTER_STRING name;
        // The service data starts after the two-octet unconfirmed header.
        if (ihave_decode_service_request(m.apdu.data() + 2, static_cast<unsigned>(m.apdu.size() - 2), &device, &type,
                                         &instance, &name) < 0)
            return false;
        *j = {{"device", device},
              {"object", bacnet_object_id_text(type, instance)},
              {"name", std::string(name.value, name.length)},
              {"address", m.from},
              {"network", m.network},
              {"mac", m.network != 0 ? bacnet_mac_text(m.mac.data(), static_cast<unsigned>(m.mac.size())) : m.from}};
        // Answers are compared whole in collect, so the same object from two addresses is listed
        // twice.
        return true;
    });
}

// Who-Is-Router-To-Network, for every network or for one network given as a word.
int cmd_whois_router(BacnetClient& client, const Args& args)
{
    std::uint32_t net = 0;
    BacBytes data;
    if (args.size() > 2)
        return usage_error("whois-router takes at most a network number, not '" + args[2] + "'");
    if (args.size() == 2) {
        // Networks 1..65534 are accepted; 0 and 65535 are refused.
        if (!number(args[1], &net, 65534) || net == 0)
            return usage_error("bad network number '" + args[1] + "'");
        // The network goes big-endian in two octets. With no word, the data stays empty and the
        // query asks about every network.
        data = {static_cast<std::uint8_t>(net >> 8), static_cast<std::uint8_t>(net)};
    }
    return collect(client, data, true, 0 /* Who-Is-Router-To-Network */, "router", "Who-Is-Router-To-Network",
                   [](const BacMessage& m, BacJson* j) {
        // Only I-Am-Router-To-Network (type 1) is accepted as an answer.
        if (!m.network_message || m.network_message_type != 1 /* I-Am-Router-To-Network */)
            return false;
        BacJson nets = BacJson::array();
        // Two octets per network: 00 05 01 2C gives networks 5 and 300. A trailing odd octet is
        // ignored.
        for (std::size_t i = 0; i + 1 < m.apdu.size(); i += 2)
            nets.push_back((m.apdu[i] << 8) | m.apdu[i + 1]);
        *j = {{"router", m.from}, {"networks", nets}};
        return true;
    });
}

// Routers answering Who-Is-Router-To-Network, each with its routing table as
// Initialize-Routing-Table (no ports: a query) returns it.
int cmd_routers(BacnetClient& client, const Args& args)
{
    // Finds routers with Who-Is-Router-To-Network, then asks each one in turn for its routing
    // table.
    if (args.size() > 1)
        return usage_error("routers takes no arguments, not '" + args[1] + "'");
    client.listen_broadcasts();
    // An empty network field asks routers about every network.
    client.broadcast_network_message(0 /* Who-Is-Router-To-Network */, {});
    // A router's first answer (kept for its address and peer) and the networks it named.
    struct Found {
        BacMessage from;
        std::vector<int> networks;
    };
    std::vector<Found> routers;
    using Clock = std::chrono::steady_clock;
    // Time left until `end` in milliseconds, never below 0.
    auto left = [](Clock::time_point end) {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    };
    const auto end = Clock::now() + std::chrono::milliseconds(opt.timeout);
    BacMessage m;
    // The first phase collects answers for the whole timeout.
    while (left(end) > 0 && client.receive_message(left(end), &m)) {
        if (!m.network_message || m.network_message_type != 1 /* I-Am-Router-To-Network */)
            continue;
        // Routers are told apart by address text. A router answering twice has its lists merged.
        auto it = std::find_if(routers.begin(), routers.end(), [&](const Found& f) { return f.from.from == m.from; });
        if (it == routers.end())
            it = routers.insert(routers.end(), Found{m, {}});
        // Each network is listed once per router.
        for (std::size_t i = 0; i + 1 < m.apdu.size(); i += 2) {
            const int net = (m.apdu[i] << 8) | m.apdu[i + 1];
            if (std::find(it->networks.begin(), it->networks.end(), net) == it->networks.end())
                it->networks.push_back(net);
        }
    }
    BacJson list = BacJson::array();
    for (const Found& router : routers) {
        // Each router is queried in turn with a full timeout of its own. With three routers the
        // command can take up to four timeouts.
        client.send_network_message(6 /* Initialize-Routing-Table */, {0}, router.from.peer);
        BacJson table;   // null: the router keeps its table to itself
        const auto ack_end = Clock::now() + std::chrono::milliseconds(opt.timeout);
        // Only network messages from this router are looked at during its wait.
        while (left(ack_end) > 0 && client.receive_message(left(ack_end), &m)) {
            if (!m.network_message || m.from != router.from.from)
                continue;
            // A reject ends the wait at once; the table stays null and prints as "no routing
            // table".
            if (m.network_message_type == 3 /* Reject-Message-To-Network */)
                break;
            // Other message types from the router, and empty acks, are skipped while waiting.
            if (m.network_message_type != 7 /* Initialize-Routing-Table-Ack */ || m.apdu.empty())
                continue;
            table = BacJson::array();
            // Per entry: network, port ID, port info length and info.
            for (std::size_t pos = 1, n = 0; n < m.apdu[0] && pos + 4 <= m.apdu.size(); ++n) {
                // The first octet is the entry count. Each entry is a 2-octet network, a port ID,
                // an info length and the info. Decoding stops at the count or when fewer than 4
                // octets remain, so a short ack gives a short table.
                table.push_back({{"network", (m.apdu[pos] << 8) | m.apdu[pos + 1]}, {"port", m.apdu[pos + 2]}});
                // Steps over the port info, which is not shown.
                pos += 4u + m.apdu[pos + 3];
            }
            // Only the first ack from the router is used.
            break;
        }
        BacJson j = {{"router", router.from.from}, {"networks", router.networks}, {"table", table}};
        list.push_back(j);
        // With --json, the list is printed only by nobody_answered.
        if (opt.json)
            continue;
        std::string line = "router " + router.from.from + " networks";
        for (std::size_t i = 0; i < router.networks.size(); ++i)
            line += (i == 0 ? " " : ",") + std::to_string(router.networks[i]);
        std::puts(line.c_str());
        // A router that refused or did not answer is still listed, with its networks.
        if (table.is_null()) {
            std::puts("  no routing table");
            continue;
        }
        for (const auto& entry : table)
            std::printf("  network %d port %d\n", entry["network"].get<int>(), entry["port"].get<int>());
    }
    // An empty router list is a no-answer failure.
    return nobody_answered("router", "Who-Is-Router-To-Network", list);
}

// "\r<what> <n> bytes" on a terminal only: scripts get no clutter.
void progress(const char* what, std::size_t bytes, bool done)
{
    // Progress is shown only when stderr is a terminal, so redirected runs and scripts see
    // nothing.
    if (!::isatty(STDERR_FILENO))
        return;
    // The carriage return overwrites the previous count on the same line. The final call ends the
    // line.
    std::fprintf(stderr, "\r%s: %zu bytes%s", what, bytes, done ? "\n" : "");
    std::fflush(stderr);
}

// The success output of read-file and write-file: the octet count, in text or JSON.
int file_done(std::size_t bytes)
{
    if (opt.json)
        print_json({{"result", "ok"}, {"bytes", bytes}});
    else
        std::printf("%zu bytes\n", bytes);
    return 0;
}

// Atomic-Read-File of a whole file object, chunk by chunk, into sink. false
// with the failing reply (a malformed answer: a Complex-ACK) in *failure.
template <typename Sink>
bool read_file_object(BacnetClient& client, std::uint32_t instance, const char* what, Sink sink, BacReply* failure)
{
    // The request and answer structure is static and reset before each use, so no field of a
    // previous chunk carries over.
    static BACNET_ATOMIC_FILE_DATA data;
    std::size_t total = 0;
    for (;;) {
        data = BACNET_ATOMIC_FILE_DATA{};
        data.object_type = OBJECT_FILE;
        data.object_instance = instance;
        data.access = FILE_STREAM_ACCESS;
        // Each request starts where the previous chunk ended: 0, then 1024, then 2048 ...
        data.fileStartPosition = static_cast<std::int32_t>(total);
        data.requestedOctetCount = FILE_CHUNK;
        // 64 octets is enough because a read request carries no file data.
        std::uint8_t request[64];
        const int len = arf_encode_service_request(request, &data);
        const BacReply reply = client.request(SERVICE_CONFIRMED_ATOMIC_READ_FILE, BacBytes(request, request + len));
        // Cleared again before the ack is decoded into the same structure.
        data = BACNET_ATOMIC_FILE_DATA{};
        if (reply.kind != BacReply::ComplexAck ||
            arf_ack_decode_service_request(reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                                           &data) < 0) {
            // The progress line is closed before the failure is reported.
            progress(what, total, true);
            *failure = reply;
            return false;
        }
        // The sink receives each chunk before the next request.
        sink(data.fileData.value, data.fileData.length);
        total += data.fileData.length;
        progress(what, total, data.endOfFile);
        // An empty chunk without end-of-file also ends the read, so a device that never sets the
        // flag cannot keep the loop running.
        if (data.endOfFile || data.fileData.length == 0)
            return true;
    }
}

// Atomic-Write-File of content from offset 0 (an empty content sends one empty write).
bool write_file_object(BacnetClient& client, std::uint32_t instance, const BacBytes& content, const char* what,
                       BacReply* failure)
{
    // The request structure is static and reset before each chunk.
    static BACNET_ATOMIC_FILE_DATA data;
    std::size_t total = 0;
    // do/while sends one empty write for empty content, so the device's file is still written.
    do {
        // The chunk is the smaller of 1024 and what is left. 2500 octets are sent as 1024, 1024
        // and 452.
        const std::size_t n = std::min<std::size_t>(FILE_CHUNK, content.size() - total);
        data = BACNET_ATOMIC_FILE_DATA{};
        data.object_type = OBJECT_FILE;
        data.object_instance = instance;
        data.access = FILE_STREAM_ACCESS;
        data.fileStartPosition = static_cast<std::int32_t>(total);
        (void)octetstring_init(&data.fileData, content.data() + total, n);   // n is bounded by the chunk size
        // 64 spare octets cover the request fields around the data.
        BacBytes request(n + 64);
        request.resize(static_cast<std::size_t>(awf_encode_service_request(request.data(), &data)));
        const BacReply reply = client.request(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, request);
        // Any Complex-ACK counts as success; its content is not decoded.
        if (reply.kind != BacReply::ComplexAck) {
            progress(what, total, true);
            *failure = reply;
            return false;
        }
        total += n;
        // The progress line ends once every octet has been sent.
        progress(what, total, total == content.size());
    } while (total < content.size());
    return true;
}

// The file arrives in a neighbour first and replaces LOCAL-FILE only when it is
// whole, so a failed read leaves neither a partial file nor a clobbered old one.
// A LOCAL-FILE that is not a regular file (a pipe, /dev/stdout) is written as it comes.
int cmd_read_file(BacnetClient& client, const Args& args)
{
    // Reads a file object into LOCAL-FILE.
    std::uint32_t instance = 0;
    if (args.size() != 3)
        return usage_error("read-file takes INSTANCE LOCAL-FILE");
    if (!number(args[1], &instance, 0x3FFFFF))
        return usage_error("bad file instance '" + args[1] + "'");
    const std::string& target = args[2];
    std::error_code ec;
    // A missing path or a regular file goes through "<target>.part" and a rename. Any other
    // existing kind, such as a pipe or a character device, is written directly.
    const auto kind = std::filesystem::status(target, ec).type();
    const bool direct = kind != std::filesystem::file_type::not_found && kind != std::filesystem::file_type::regular;
    // For example "log.csv" is written first as "log.csv.part".
    const std::string path = direct ? target : target + ".part";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "bacnet: cannot write %s\n", path.c_str());
        return EXIT_LOCAL;
    }
    // On failure the stream is closed, and the .part file is removed. The original target is left
    // as it was.
    const auto give_up = [&](int status) {
        out.close();
        if (!direct)
            std::filesystem::remove(path, ec);
        return status;
    };
    std::size_t total = 0;
    BacReply failure;
    // The sink writes each chunk as it arrives and counts the octets.
    const auto sink = [&](const std::uint8_t* bytes, std::size_t n) {
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
        total += n;
    };
    if (!read_file_object(client, instance, "read-file", sink, &failure))
        return give_up(failed(failure));
    out.close();
    // The comma expression renames first and then tests its error code. A failed flush or a failed
    // rename both count as a local error.
    if (out.fail() || (!direct && (std::filesystem::rename(path, target, ec), ec))) {
        std::fprintf(stderr, "bacnet: cannot write %s\n", target.c_str());
        return give_up(EXIT_LOCAL);
    }
    return file_done(total);
}

// Reads LOCAL-FILE whole and writes it to file object INSTANCE.
int cmd_write_file(BacnetClient& client, const Args& args)
{
    std::uint32_t instance = 0;
    if (args.size() != 3)
        return usage_error("write-file takes INSTANCE LOCAL-FILE");
    if (!number(args[1], &instance, 0x3FFFFF))
        return usage_error("bad file instance '" + args[1] + "'");
    std::ifstream in(args[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bacnet: cannot read %s\n", args[2].c_str());
        return EXIT_LOCAL;
    }
    // The whole local file is read into memory before the first request.
    const BacBytes content((std::istreambuf_iterator<char>(in)), {});
    BacReply failure;
    if (!write_file_object(client, instance, content, "write-file", &failure))
        return failed(failure);
    return file_done(content.size());
}

// --- Backup and restore ----------------------------------------------------------------------

// Name of the list a backup directory keeps: the file objects in the order
// the device gave them, with the local file of each.
constexpr const char* BACKUP_INDEX = "backup.json";

// Sends a ReinitializeDevice with `state`. The first 4 octets of the encoded APDU, the
// confirmed-request header, are dropped; client.request is given the service choice separately.
BacReply reinit_request(BacnetClient& client, BACNET_REINITIALIZED_STATE state, const std::string& password)
{
    BACNET_CHARACTER_STRING text{};
    // an over-long password is sent empty and refused
    (void)characterstring_init_ansi(&text, password.c_str());
    std::uint8_t apdu[64];
    const int n = reinit_encode_apdu(apdu, 0, state, &text);
    return client.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(apdu + 4, apdu + n));
}

// A file object's name as a local file name: nothing that leaves the directory.
std::string local_file_name(const std::string& object_name, std::uint32_t instance)
{
    // Keeps letters, digits, '.', '_' and '-' and turns everything else into '_'.
    // "config/main.ini" becomes "config_main.ini".
    std::string name;
    for (char c : object_name)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    // An empty or dot-leading name gets a "file_<instance>" prefix. With instance 7, "" becomes
    // "file_7" and ".hidden" becomes "file_7.hidden".
    if (name.empty() || name[0] == '.')
        name = "file_" + std::to_string(instance) + name;
    return name;
}

// A failed open or write both show in fail() after close.
bool write_local(const std::filesystem::path& path, const BacBytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

// ReinitializeDevice start-backup, every file of Configuration_Files into DIR
// (with backup.json listing them), end-backup.
int cmd_backup(BacnetClient& client, const Args& args)
{
    // Backs up a device: start-backup, then each file object of Configuration_Files saved under
    // DIR, the index file, and end-backup.
    std::uint32_t device = 0;
    if (args.size() < 3 || args.size() > 4)
        return usage_error("backup takes DEVICE DIR [PASSWORD]");
    if (!number(args[1], &device, 0x3FFFFF))
        return usage_error("bad device instance '" + args[1] + "'");
    const std::filesystem::path dir = args[2];
    const std::string password = args.size() > 3 ? args[3] : "";
    std::error_code ec;
    // A creation error is ignored here; the is_directory test below decides.
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) {
        std::fprintf(stderr, "bacnet: cannot make directory %s\n", dir.c_str());
        return EXIT_LOCAL;
    }
    // The device must accept start-backup with a Simple-ACK before any file is read.
    BacReply reply = reinit_request(client, BACNET_REINIT_STARTBACKUP, password);
    if (reply.kind != BacReply::SimpleAck)
        return failed(reply);
    // The device's backup ends whatever happens here.
    const auto end = [&](int status) {
        (void)reinit_request(client, BACNET_REINIT_ENDBACKUP, password);
        // The answer to end-backup is ignored here, so the status of the first failure is the one
        // returned.
        return status;
    };
    BacJson files;
    // Configuration_Files is read only after start-backup.
    reply = client.read_property(OBJECT_DEVICE, device, PROP_CONFIGURATION_FILES);
    if (!ack_value(reply, &files) || !files.is_array())
        return end(failed(reply));
    BacJson index = BacJson::array();
    std::size_t bytes = 0;
    for (const BacJson& id : files) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        // An entry that is not a file object identifier makes the answer malformed and ends the
        // backup.
        if (!id.is_string() || !bacnet_object_id_parse(id.get<std::string>(), &type, &instance) || type != OBJECT_FILE)
            return end(malformed());
        BacJson name;
        // The Object_Name becomes the local file name through local_file_name.
        reply = client.read_property(OBJECT_FILE, instance, PROP_OBJECT_NAME);
        if (!ack_value(reply, &name) || !name.is_string())
            return end(failed(reply));
        BacBytes content;
        const auto sink = [&](const std::uint8_t* b, std::size_t n) { content.insert(content.end(), b, b + n); };
        // The whole file is read into memory, then written out in one piece.
        if (!read_file_object(client, instance, "backup", sink, &reply))
            return end(failed(reply));
        const std::string local = local_file_name(name.get<std::string>(), instance);
        // Two file objects whose names map to the same local name write the same file; the later
        // one is kept.
        if (!write_local(dir / local, content)) {
            std::fprintf(stderr, "bacnet: cannot write %s\n", (dir / local).c_str());
            return end(EXIT_LOCAL);
        }
        bytes += content.size();
        // Each index entry gives the instance, the device's name, the local file and its size.
        index.push_back({{"instance", instance}, {"name", name}, {"file", local}, {"bytes", content.size()}});
    }
    // The list last: a directory without it holds no complete backup.
    const std::string listing = index.dump(4);
    if (!write_local(dir / BACKUP_INDEX, BacBytes(listing.begin(), listing.end()))) {
        std::fprintf(stderr, "bacnet: cannot write %s\n", (dir / BACKUP_INDEX).c_str());
        return end(EXIT_LOCAL);
    }
    // End-backup's own failure is reported, even though every file has been written.
    reply = reinit_request(client, BACNET_REINIT_ENDBACKUP, password);
    if (reply.kind != BacReply::SimpleAck)
        return failed(reply);
    if (opt.json)
        print_json({{"result", "ok"}, {"files", index}, {"bytes", bytes}});
    else
        std::printf("%zu files, %zu bytes\n", index.size(), bytes);
    return EXIT_DONE;
}

// start-restore, every file of DIR's backup.json written, end-restore (the
// device checks them and restarts into them); abort-restore on a failure.
int cmd_restore(BacnetClient& client, const Args& args)
{
    // Restores a backup made by `backup`: checks every local file, then start-restore, writes each
    // file object, and end-restore.
    std::uint32_t device = 0;
    if (args.size() < 3 || args.size() > 4)
        return usage_error("restore takes DEVICE DIR [PASSWORD]");
    if (!number(args[1], &device, 0x3FFFFF))
        return usage_error("bad device instance '" + args[1] + "'");
    const std::filesystem::path dir = args[2];
    const std::string password = args.size() > 3 ? args[3] : "";
    // A missing index file leaves the stream failed and the value null, which is refused below.
    std::ifstream in(dir / BACKUP_INDEX);
    // Parsed without exceptions: damaged JSON is a discarded value, which is not an array.
    const BacJson index = in ? BacJson::parse(in, nullptr, false) : BacJson();
    if (!index.is_array()) {
        std::fprintf(stderr, "bacnet: no backup in %s (%s missing or damaged)\n", dir.c_str(), BACKUP_INDEX);
        return EXIT_LOCAL;
    }
    std::vector<std::pair<std::uint32_t, BacBytes>> files;
    for (const BacJson& entry : index) {
        // Each entry needs an unsigned "instance" and a string "file". One bad entry refuses the
        // whole restore before the device is touched.
        if (!entry.is_object() || !entry.contains("instance") || !entry["instance"].is_number_unsigned() ||
            !entry.contains("file") || !entry["file"].is_string()) {
            std::fprintf(stderr, "bacnet: damaged %s in %s\n", BACKUP_INDEX, dir.c_str());
            return EXIT_LOCAL;
        }
        // The stored name is passed through local_file_name again, so it cannot leave DIR. "../x"
        // becomes "file_0.._x".
        const std::string local = local_file_name(entry["file"].get<std::string>(), 0);
        std::ifstream file(dir / local, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "bacnet: cannot read %s\n", (dir / local).c_str());
            return EXIT_LOCAL;
        }
        // Every file is loaded before start-restore, so a local read error never leaves the device
        // inside a restore.
        files.emplace_back(entry["instance"].get<std::uint32_t>(), BacBytes((std::istreambuf_iterator<char>(file)), {}));
    }
    // Nothing is written unless the device accepts start-restore.
    BacReply reply = reinit_request(client, BACNET_REINIT_STARTRESTORE, password);
    if (reply.kind != BacReply::SimpleAck)
        return failed(reply);
    std::size_t bytes = 0;
    for (const auto& [instance, content] : files) {
        // An empty file is not written: the device takes an unwritten file as empty.
        if (content.empty())
            continue;
        // A failed write sends abort-restore, whose answer is ignored, and reports the write's
        // failure.
        if (!write_file_object(client, instance, content, "restore", &reply)) {
            (void)reinit_request(client, BACNET_REINIT_ABORTRESTORE, password);
            return failed(reply);
        }
        // `bytes` counts only what was written. The file count below includes the empty files that
        // were skipped.
        bytes += content.size();
    }
    // End-restore must be acknowledged for the restore to count as done.
    reply = reinit_request(client, BACNET_REINIT_ENDRESTORE, password);
    if (reply.kind != BacReply::SimpleAck)
        return failed(reply);
    if (opt.json)
        print_json({{"result", "ok"}, {"files", files.size()}, {"bytes", bytes}});
    else
        std::printf("%zu files, %zu bytes restored; the device restarts\n", files.size(), bytes);
    return EXIT_DONE;
}

// --- EPICS -----------------------------------------------------------------------------------

// A value in the text form of an EPICS: texts quoted, object identifiers as
// (type, instance), lists in braces, booleans T and F.
std::string epics_value(const BacJson& v)
{
    // Converts decoded JSON into EPICS text, recursing into arrays and objects.
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    if (v.is_string()) {
        const std::string text = v.get<std::string>();
        // A string that parses as an object identifier is printed as one: "analog-input:1" becomes
        // "(analog-input, 1)".
        if (bacnet_object_id_parse(text, &type, &instance))
            return "(" + bacnet_enum_text(BacEnum::BACnetObjectType, type) + ", " + std::to_string(instance) + ")";
        // Other strings are printed as JSON strings, quoted and escaped.
        return BacJson(text).dump();
    }
    if (v.is_boolean())
        return v.get<bool>() ? "T" : "F";
    // Arrays and objects go in braces; object members are printed as "key: value".
    if (v.is_array() || v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, element] : v.items()) {
            out += first ? "" : ", ";
            out += v.is_object() ? key + ": " + epics_value(element) : epics_value(element);
            first = false;
        }
        return out + "}";
    }
    // Numbers and null keep their JSON text.
    return v.dump();
}

// The names set in a named bit string ({"read-property": true, ...}).
std::vector<std::string> bits_set(const BacJson& bits)
{
    // Anything that is not an object gives an empty list.
    std::vector<std::string> names;
    if (bits.is_object())
        for (const auto& [name, set] : bits.items())
            if (set.is_boolean() && set.get<bool>())
                names.push_back(name);
    return names;
}

// Every property of one object: RPM ALL, or the property list read one by
// one from a device that refuses the RPM (or whose answer is too long).
BacJson object_properties(BacnetClient& client, BACNET_OBJECT_TYPE type, std::uint32_t instance)
{
    // Every property of one object as a JSON object keyed by property word.
    BacJson props = BacJson::object();
    // One RPM for the special property ALL.
    const BacReply reply = client.read_property_multiple(type, instance, {{PROP_ALL, ALL}});
    // A decoded ACK is taken whatever it holds; per-property errors are left out.
    if (reply.kind == BacReply::ComplexAck &&
        rpm_ack_decode_service_request(
            reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
            [](const BACNET_RPM_ACK_ELEMENT* el, void* context) {
                if (!el->is_error)
                    (*static_cast<BacJson*>(context))[property_name(el->property)] =
                        bacnet_property_json(el->object_type, el->property, el->array_index, el->value, el->value_len);
            },
            &props) >= 0)
        return props;
    // Cleared, because a partly decoded ACK may have left members behind.
    props = BacJson::object();
    BacJson list;
    // Without a readable Property_List the object is given with no properties.
    if (!ack_value(client.read_property(type, instance, PROP_PROPERTY_LIST), &list) || !list.is_array())
        return props;
    // Each is inserted at the front, so the list starts with object-type, object-name,
    // object-identifier, in that order.
    for (const BACNET_PROPERTY_ID p : {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE})
        list.insert(list.begin(), property_name(p));
    for (const BacJson& name : list) {
        // Entries that are not known property words are skipped, and so are reads that fail; the
        // object keeps the properties that were read.
        const auto id = name.is_string() ? bacnet_enum_value(BacEnum::BACnetPropertyIdentifier, name.get<std::string>())
                                         : std::nullopt;
        BacJson value;
        if (id && ack_value(client.read_property(type, instance, static_cast<BACNET_PROPERTY_ID>(*id)), &value))
            props[name.get<std::string>()] = value;
    }
    return props;
}

// The device's EPICS-style description from what it answers: identity,
// services and object types it says it supports, segmentation, maximum APDU,
// then every object with every property it gives.
int cmd_epics(BacnetClient& client, const Args& args)
{
    // Builds the EPICS-style text and prints it in one piece at the end.
    std::uint32_t device = 0;
    if (args.size() != 2)
        return usage_error("epics takes DEVICE (its instance)");
    if (!number(args[1], &device, 0x3FFFFF))
        return usage_error("bad device instance '" + args[1] + "'");
    // Segmented answers are taken, as main already arranges.
    client.accept_segments = true;
    const BacJson dev = object_properties(client, OBJECT_DEVICE, device);
    // When no device property was read at all, the object name is read once more only to report a
    // failure. A successful read there is reported as malformed.
    if (dev.empty()) {
        BacReply failure = client.read_property(OBJECT_DEVICE, device, PROP_OBJECT_NAME);
        return failed(failure);
    }
    BacJson ids;
    BacReply failure;
    if (!object_list(client, device, &ids, &failure))
        return failed(failure);
    // A missing device property prints as an empty quoted string.
    const auto field = [&](const char* property) {
        return dev.contains(property) ? epics_value(dev[property]) : std::string("\"\"");
    };
    std::string out;
    const auto line = [&](const std::string& text) { out += text + "\n"; };
    line("PICS 0");
    line("BACnet Protocol Implementation Conformance Statement");
    line("");
    line("Vendor Name: " + field("vendor-name"));
    line("Vendor Identifier: " + field("vendor-identifier"));
    line("Product Name: " + field("model-name"));
    // Product Name and Product Model Number both come from Model_Name.
    line("Product Model Number: " + field("model-name"));
    line("Product Description: " + field("description"));
    line("Application Software Version: " + field("application-software-version"));
    line("Firmware Revision: " + field("firmware-revision"));
    line("BACnet Protocol Version: " + field("protocol-version"));
    line("BACnet Protocol Revision: " + field("protocol-revision"));
    line("");
    line("BACnet Standard Application Services Supported:");
    line("{");
    // A missing property gives null, which bits_set turns into an empty list.
    for (const std::string& name : bits_set(dev.value("protocol-services-supported", BacJson())))
        line("    " + name + "  Execute");
    line("}");
    line("");
    line("Standard Object Types Supported:");
    line("{");
    for (const std::string& name : bits_set(dev.value("protocol-object-types-supported", BacJson())))
        line("    " + name);
    line("}");
    line("");
    line("Segmentation Capability:");
    line("{");
    // The segmentation value is printed as JSON, so a word appears quoted; "?" when it is missing.
    line("    " + (dev.contains("segmentation-supported") ? dev["segmentation-supported"].dump() : std::string("?")));
    if (dev.contains("max-segments-accepted"))
        line("    max-segments-accepted: " + dev["max-segments-accepted"].dump());
    line("}");
    line("");
    line("Max APDU Length Accepted: " + field("max-apdu-length-accepted"));
    line("");
    line("List of Objects in test device:");
    line("{");
    for (const BacJson& id : ids) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!id.is_string() || !bacnet_object_id_parse(id.get<std::string>(), &type, &instance))
            continue;
        // The device object reuses the properties already read instead of asking again.
        const BacJson props = type == OBJECT_DEVICE && instance == device
                                  ? dev
                                  : object_properties(client, static_cast<BACNET_OBJECT_TYPE>(type), instance);
        line("  {");
        for (const auto& [name, value] : props.items())
            line("    " + name + ": " + epics_value(value));
        line("  }");
    }
    line("}");
    line("");
    line("End of BACnet Protocol Implementation Conformance Statement");
    // Nothing is printed until every object has been read.
    std::fputs(out.c_str(), stdout);
    return EXIT_DONE;
}

// Date and time from "YYYY-MM-DD" "HH:MM:SS", or this host's clock (local or UTC).
bool clock_words(const std::vector<std::string>& words, bool utc, BACNET_DATE* date, BACNET_TIME* time)
{
    // Fills a BACnet date and time either from this host's clock or from two words. The words are
    // checked for real calendar values.
    std::tm t{};
    if (words.empty()) {
        const std::time_t now = std::time(nullptr);
        // Either local time or UTC, depending on `utc`.
        if ((utc ? gmtime_r(&now, &t) : localtime_r(&now, &t)) == nullptr)
            return false;
    } else if (words.size() != 2 || std::sscanf(words[0].c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
               std::sscanf(words[1].c_str(), "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3) {
        // Anything but exactly two words of the form "%d-%d-%d" and "%d:%d:%d" is refused.
        return false;
    } else {
        // Converted into tm's conventions: years from 1900, months from 0.
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // A day the month does not have (2026-02-30) is refused, not moved on.
        std::tm check = t;
        // timegm normalises out-of-range fields, so any change shows an invalid word. 2026-02-30
        // becomes March 2 and 25:00:00 moves to the next day, and both are refused.
        if (timegm(&check) == -1 || check.tm_mday != t.tm_mday || check.tm_mon != t.tm_mon ||
            check.tm_year != t.tm_year || check.tm_hour != t.tm_hour || check.tm_min != t.tm_min ||
            check.tm_sec != t.tm_sec)
            return false;
        // The weekday is taken from the normalised copy.
        t.tm_wday = check.tm_wday;
    }
    *date = BACNET_DATE{static_cast<std::uint16_t>(t.tm_year + 1900), static_cast<std::uint8_t>(t.tm_mon + 1),
                        static_cast<std::uint8_t>(t.tm_mday), static_cast<std::uint8_t>(t.tm_wday == 0 ? 7 : t.tm_wday)};
    *time = BACNET_TIME{static_cast<std::uint8_t>(t.tm_hour), static_cast<std::uint8_t>(t.tm_min),
                        static_cast<std::uint8_t>(t.tm_sec), 0};
    return true;
}

// Sends TimeSynchronization or UTCTimeSynchronization with the given or current time, and prints
// what was sent.
int cmd_time_sync(BacnetClient& client, const Args& args)
{
    // "time-sync -- --utc" from before --utc was an option still works.
    const bool utc = opt.utc || (args.size() > 1 && args[1] == "--utc");
    // The date and time words start after a leading "--utc" word.
    const std::size_t first = args.size() > 1 && args[1] == "--utc" ? 2 : 1;
    BACNET_DATE date{};
    BACNET_TIME time{};
    // With no words left, the host clock is used.
    if (!clock_words(std::vector<std::string>(args.begin() + static_cast<long>(first), args.end()), utc, &date, &time))
        return usage_error(args.size() > first ? "bad date and time '" + args[first] + (args.size() > first + 1 ? " " + args[first + 1] : "") +
                                                     "' (YYYY-MM-DD HH:MM:SS)"
                                               : "time-sync takes [YYYY-MM-DD HH:MM:SS]");
    // The encoded length is passed back into the byte range, so the buffer only has to hold the
    // encoded APDU.
    std::uint8_t apdu[32];
    client.send_apdu(BacBytes(apdu, apdu + timesync_encode_apdu(apdu, &date, &time, utc)), false);
    // The service has no answer: say what was sent.
    const std::string when = bacnet_date_text(date) + " " + bacnet_time_text(time);
    // Success means "sent": the device gives no answer to this service.
    if (opt.json)
        print_json({{"result", "sent"}, {"service", utc ? "utc-time-synchronization" : "time-synchronization"},
                    {"date", bacnet_date_text(date)}, {"time", bacnet_time_text(time)}});
    else
        std::printf("sent %s %s\n", utc ? "utc-time-synchronization" : "time-synchronization", when.c_str());
    return EXIT_DONE;
}

// ReinitializeDevice warm or cold, with an optional password.
int cmd_reinit(BacnetClient& client, const Args& args)
{
    // Only warm and cold are accepted here; backup and restore states are used by their own
    // commands.
    if (args.size() < 2 || args.size() > 3 || (args[1] != "warm" && args[1] != "cold"))
        return usage_error(args.size() > 1 ? "reinit takes warm or cold, not '" + args[1] + "'" : "reinit needs warm or cold");
    BACNET_CHARACTER_STRING password{};
    // an over-long password is sent empty and refused
    (void)characterstring_init_ansi(&password, args.size() > 2 ? args[2].c_str() : "");
    std::uint8_t apdu[64];
    // Encoded with invoke ID 0; the 4-octet confirmed header is then dropped as in reinit_request.
    const int n = reinit_encode_apdu(apdu, 0, args[1] == "cold" ? BACNET_REINIT_COLDSTART : BACNET_REINIT_WARMSTART,
                                     &password);
    return finish(client.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(apdu + 4, apdu + n)));
}

// A bit string as "101" into its named bits.
BacJson named_bits(BacEnum names, const std::string& bits)
{
    // The i-th character becomes the value of the i-th name of `names`: '1' is true and anything
    // else is false. "101" gives true, false, true.
    BacJson out = BacJson::object();
    for (std::size_t i = 0; i < bits.size(); ++i)
        out[bacnet_enum_text(names, static_cast<std::uint32_t>(i))] = bits[i] == '1';
    return out;
}

// One GetEventInformation summary as JSON. Its time stamps are decoded as the object's
// Event_Time_Stamps property.
BacJson event_summary_json(const BacEventSummary& e)
{
    return {{"object", bacnet_object_id_text(e.object_type, e.instance)},
            {"event-state", bacnet_enum_text(BacEnum::BACnetEventState, e.event_state)},
            {"acked-transitions", named_bits(BacEnum::BACnetEventTransitionBits, e.acked)},
            {"event-time-stamps", bacnet_property_json(e.object_type, PROP_EVENT_TIME_STAMPS, ALL, e.time_stamps.data(),
                                                       static_cast<unsigned>(e.time_stamps.size()))},
            {"notify-type", bacnet_enum_text(BacEnum::BACnetNotifyType, e.notify_type)},
            {"event-enable", named_bits(BacEnum::BACnetEventTransitionBits, e.enable)},
            {"event-priorities", {e.priorities[0], e.priorities[1], e.priorities[2]}}};
}

// Every page of GetEventInformation: one line (or JSON object) per event summary.
int cmd_events(BacnetClient& client, const Args& args)
{
    // Reads every page of GetEventInformation. Each request continues after the last object of the
    // previous page.
    if (args.size() != 1)
        return usage_error("events takes no arguments, not '" + args[1] + "'");
    // The first request carries no last object; later ones name the last object received.
    bool has_last = false;
    std::uint16_t last_type = 0;
    std::uint32_t last_instance = 0;
    BacJson all = BacJson::array();
    // At most 10000 pages, so a device that keeps answering "more" cannot hold the loop for ever.
    for (int page = 0; page < 10000; ++page) {
        std::uint8_t request[16];
        // Encoded with invoke ID 0; the 4-octet header is dropped as for the other hand-built
        // requests.
        const int n = getevent_encode_apdu(request, 0, has_last, last_type, last_instance);
        const BacReply reply = client.request(SERVICE_CONFIRMED_GET_EVENT_INFORMATION, BacBytes(request + 4, request + n));
        if (reply.kind != BacReply::ComplexAck)
            return finish(reply);
        BacEventSummaries summaries;
        // A summary list that does not decode makes the answer malformed.
        if (!bacnet_decode_event_summaries(reply.service_data, &summaries))
            return malformed();
        for (const BacEventSummary& e : summaries.events) {
            const BacJson j = event_summary_json(e);
            all.push_back(j);
            if (!opt.json)
                std::printf("%s event-state %s acked-transitions %s notify-type %s event-priorities %u,%u,%u\n",
                            j["object"].get<std::string>().c_str(), j["event-state"].get<std::string>().c_str(),
                            bacnet_value_line(j["acked-transitions"]).c_str(), j["notify-type"].get<std::string>().c_str(),
                            e.priorities[0], e.priorities[1], e.priorities[2]);
            // The last object is updated for each summary, so the next request continues after the
            // final one on this page.
            has_last = true;
            last_type = e.object_type;
            last_instance = e.instance;
        }
        // An empty page ends the loop even when it says "more events", since the next request
        // would be the same one.
        if (!summaries.more_events || summaries.events.empty())
            break;
    }
    // JSON is printed once, after the last page.
    if (opt.json)
        print_json(all);
    return EXIT_DONE;
}

// After a cancellation the device answered: a subscription of the same
// object and process still in its list was made from another address or port
// (the device tells subscribers apart by both), so say how to reach it.
void warn_left_subscriptions(BacnetClient& client, const std::string& object, std::uint32_t process)
{
    // Reads Active_COV_Subscriptions using instance 4194303, so whichever device answers is read.
    BacJson list;
    if (!ack_value(client.read_property(OBJECT_DEVICE, 4194303 /* this device */, PROP_ACTIVE_COV_SUBSCRIPTIONS),
                   &list) ||
        !list.is_array())
        return;   // a device without the list: nothing to check
    for (const BacJson& s : list) {
        // Only subscriptions to the same object by the same process are reported.
        if (!s.is_object() || s.value("object", "") != object || s.value("process", 0u) != process)
            continue;
        // The subscriber is shown by its address, or by its device, or as "?".
        const std::string who = s.contains("address") ? s["address"].get<std::string>() : s.value("device", "?");
        std::string hint;
        // When an address is known, the port after its last colon becomes the --local-port hint.
        if (const auto colon = who.rfind(':'); s.contains("address") && colon != std::string::npos)
            hint = " (run the cancel with --local-port " + who.substr(colon + 1) + ")";
        complain("warning: " + object + " is still subscribed by " + who + " process " + std::to_string(process) +
                 ": a device ends a subscription only for the address, port and process that made it" + hint);
    }
}

// Subscribes, then prints each notification as it arrives (confirmed ones
// acknowledged) until the listening time is over; 0 while one came.
int cmd_subscribe_cov(BacnetClient& client, const Args& args)
{
    // Subscribes, cancels, or subscribes and listens for COV notifications of one object, always
    // as process 1.
    BACNET_COV_SUBSCRIBE_DATA data{};
    // COV of the whole object, not of one array element.
    data.arrayIndex = 0xFFFFFFFFu;
    // With no MODE word the subscription is unconfirmed.
    const std::string mode = args.size() > 3 ? args[3] : "unconfirmed";
    // How many seconds to listen after subscribing.
    std::uint32_t listen_s = 60;
    BACNET_OBJECT_TYPE type{};
    std::string bad;
    if (args.size() < 3)
        return usage_error("subscribe-cov needs a type and an instance");
    if (args.size() > 6)
        return usage_error("subscribe-cov takes at most 5 arguments, not '" + args[6] + "'");
    if (!object_words(args[1], args[2], &type, &data.monitoredObjectIdentifier.instance, &bad))
        return usage_error(bad);
    if (mode != "confirmed" && mode != "unconfirmed" && mode != "cancel")
        return usage_error("subscribe-cov takes confirmed, unconfirmed or cancel, not '" + mode + "'");
    // With no LIFETIME word the lifetime stays 0, which is sent as "indefinite".
    if (args.size() > 4 && !number(args[4], &data.lifetime))
        return usage_error("bad lifetime '" + args[4] + "'");
    if (args.size() > 5 && !number(args[5], &listen_s))
        return usage_error("bad listening time '" + args[5] + "'");
    data.monitoredObjectIdentifier.type = static_cast<std::uint16_t>(type);
    data.subscriberProcessIdentifier = 1;
    data.cancellationRequest = mode == "cancel";
    data.issueConfirmedNotifications = mode == "confirmed";
    const BacReply reply = client.subscribe_cov(data);
    const std::string object = bacnet_object_id_text(type, data.monitoredObjectIdentifier.instance);
    // A failed request or any cancellation ends here. A cancellation the device accepted is then
    // checked for subscriptions left behind.
    if (reply.kind != BacReply::SimpleAck || data.cancellationRequest) {
        const int status = finish(reply);
        if (reply.kind == BacReply::SimpleAck)
            warn_left_subscriptions(client, object, data.subscriberProcessIdentifier);
        return status;
    }
    // A subscription that outlives this run is ended from the same port.
    if (data.lifetime == 0 || data.lifetime > listen_s)
        complain("subscribed to " + object + " from UDP port " + std::to_string(client.local_port()) +
                 " as process 1 " + (data.lifetime == 0 ? "until cancelled" : "for " + std::to_string(data.lifetime) + " s") +
                 "; cancel with: bacnet --local-port " + std::to_string(client.local_port()) + " subscribe-cov " +
                 args[1] + " " + args[2] + " cancel");
    // The listening window is LISTEN seconds, independent of --timeout.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(listen_s);
    bool any = false;
    while (std::chrono::steady_clock::now() < end) {
        // Each wait is at most 500 ms, or the timeout when that is shorter, so the window is
        // checked often.
        const BacBytes datagram = client.receive(std::min(static_cast<int>(opt.timeout), 500));
        BACNET_COV_DATA cov{};
        bool confirmed = false;
        std::uint8_t invoke_id = 0;
        // Empty receives and datagrams that are not COV notifications are skipped.
        if (datagram.empty() || !bacnet_cov_notification(bacnet_datagram_apdu(datagram), &cov, &confirmed, &invoke_id))
            continue;
        // Confirmed notifications are acknowledged with their invoke ID before being printed.
        if (confirmed)
            client.send_apdu(BacBytes{PDU_TYPE_SIMPLE_ACK, invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION}, false);
        print_cov(cov, confirmed);
        any = true;
    }
    if (!any)
        complain("no notification of " + object + " within " + std::to_string(listen_s) + " s");
    // Success needs at least one notification within the window.
    return any ? EXIT_DONE : EXIT_NO_ANSWER;
}

// One logged value as text.
std::string trend_item_text(const TREND_ITEM& i)
{
    // One trend value as text, by its tag.
    switch (i.tag) {
    case TrendTag::null_value: return "null";
    case TrendTag::boolean: return i.value ? "true" : "false";
    case TrendTag::real: {
        float f = 0;
        // A real is stored as its bit pattern in `value`; memcpy gives the float back.
        std::memcpy(&f, &i.value, sizeof f);
        char text[32];
        // %g prints up to six significant digits: 21.5 stays "21.5" and 1234567 becomes
        // "1.23457e+06".
        std::snprintf(text, sizeof text, "%g", static_cast<double>(f));
        return text;
    }
    case TrendTag::enumerated:
    case TrendTag::unsigned_int: return std::to_string(i.value);
    // Signed values are stored in the same field and cast back.
    case TrendTag::signed_int: return std::to_string(static_cast<std::int32_t>(i.value));
    case TrendTag::bitstring: {
        std::string bits;
        // `aux` holds the bit count and bit 0 is printed first: value 5 with 3 bits prints "101".
        for (unsigned b = 0; b < i.aux; ++b)
            bits += (i.value >> b) & 1 ? '1' : '0';
        return bits;
    }
    case TrendTag::failure:
        // A logged failure keeps its error class in `aux` and its code in `error_code`.
        return "error " + bacnet_enum_text(BacEnum::BACnetErrorClass, i.aux) + " " +
               bacnet_enum_text(BacEnum::BACnetErrorCode, i.error_code);
    }
    // A tag the switch does not list prints as "?".
    return "?";
}

// "YYYY-MM-DDTHH:MM:SS" (local time of the device).
bool date_time_word(const std::string& word, BACNET_DATE_TIME* out)
{
    // Parses "YYYY-MM-DDTHH:MM:SS" with optional ".hh" hundredths, for example
    // "2026-05-01T08:00:00.50".
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, hundredths = 0;
    char tail = 0;
    // `n` counts the fields read. Six fields mean no hundredths were given; a seventh means they
    // were.
    const int n = std::sscanf(word.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%2u%c", &y, &mo, &d, &h, &mi, &sec, &hundredths,
                              &tail);
    // A '.' without hundredths is refused. Years must be 1900..2154, the range of a one-octet year
    // offset from 1900.
    if ((n != 6 && n != 7) || (n == 6 && word.find('.') != std::string::npos) || y < 1900 || y > 2154 || mo < 1 ||
        mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59 || hundredths > 99)
        return false;
    *out = BACNET_DATE_TIME{{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
                             255},
                            {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(sec),
                             static_cast<std::uint8_t>(hundredths)}};
    // The weekday is sent as 255, the unspecified value.
    return true;
}

// One ReadRange; EXIT_DONE with the answer decoded into ack and records, else the failure's status.
int read_range_page(BacnetClient& client, const BACNET_READ_RANGE_DATA& rr, BACNET_READ_RANGE_ACK* ack,
                    std::vector<RR_LOG_RECORD>* records)
{
    // Sends one ReadRange and decodes the ACK into `ack` and the log records.
    std::uint8_t request[MAX_APDU];
    const int len = rr_encode_apdu(request, 0, &rr);
    // The 4-octet confirmed header is dropped, as for the other hand-built requests.
    const BacReply reply = client.request(SERVICE_CONFIRMED_READ_RANGE, BacBytes(request + 4, request + len));
    if (reply.kind != BacReply::ComplexAck)
        return failed(reply);
    // The records and ack point into this static copy. They stay valid only until the next call
    // replaces it.
    static BacBytes data;   // the records point into it
    data = reply.service_data;
    if (rr_ack_decode_service_request(data.data(), static_cast<unsigned>(data.size()), ack) < 0)
        return malformed();
    records->clear();
    // Records are decoded one after another. Trend Log Multiple records are decoded as such.
    for (unsigned at = 0; at < ack->items_len;) {
        RR_LOG_RECORD r{};
        const int used = rr_decode_log_record(ack->items + at, ack->items_len - at,
                                              rr.object.type == OBJECT_TREND_LOG_MULTIPLE, &r);
        // A record that uses no octets is treated as malformed, which also keeps the loop from
        // stalling.
        if (used <= 0)
            return malformed();
        at += static_cast<unsigned>(used);
        records->push_back(r);
    }
    return EXIT_DONE;
}

// Prints a record (text or CSV) or adds it to `out` (JSON); sequence 0 when unknown.
void emit_record(const RR_LOG_RECORD& r, std::uint32_t sequence, BacJson* out)
{
    // The record's time as "YYYY-MM-DDTHH:MM:SS.hh", in the same form date_time_word reads.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%02u", r.stamp.date.year, r.stamp.date.month,
                  r.stamp.date.day, r.stamp.time.hour, r.stamp.time.min, r.stamp.time.sec, r.stamp.time.hundredths);
    std::string kind = "value";
    std::vector<std::string> values;
    if (r.kind == TrendKind::status) {
        kind = "log-status";
        // Log-status bits 0..2 are shown by name.
        const char* names[] = {"log-disabled", "buffer-purged", "log-interrupted"};
        for (unsigned b = 0; b < 3; ++b)
            if (r.status & (1u << b))
                values.emplace_back(names[b]);
    } else if (r.kind == TrendKind::time_change) {
        kind = "time-change";
        // A time change shows its offset in seconds.
        values.push_back(std::to_string(r.change_s));
    } else {
        for (unsigned i = 0; i < r.count; ++i)
            values.push_back(trend_item_text(r.values[i]));
    }
    // A sequence number of 0 prints an empty column.
    const std::string seq = sequence != 0 ? std::to_string(sequence) : "";
    std::string joined;
    for (const auto& v : values)
        joined += (joined.empty() ? "" : opt.csv ? ";" : " ") + v;
    if (opt.json) {
        BacJson j = {{"time", stamp}, {"kind", kind}, {"values", values}};
        if (sequence != 0)
            j["sequence"] = sequence;
        out->push_back(j);
    } else if (opt.csv) {
        // For example "12,2026-05-01T08:00:00.00,value,21.5".
        std::printf("%s,%s,%s,%s\n", seq.c_str(), stamp, kind.c_str(), joined.c_str());
    } else {
        // The text line leaves out the sequence and its space when it is unknown.
        std::printf("%s%s%s %s %s\n", seq.c_str(), seq.empty() ? "" : " ", stamp, kind.c_str(), joined.c_str());
    }
}

// A ReadRange of TYPE INSTANCE's (or TYPE:INSTANCE's, instance_word empty) Log_Buffer, the reference left to the caller;
// false with the word at fault in *bad.
bool log_buffer_request(const std::string& type_word, const std::string& instance_word,
                        BACNET_READ_RANGE_DATA* rr, std::string* bad)
{
    *rr = BACNET_READ_RANGE_DATA{};
    // Every request made here reads Log_Buffer as a whole, never one element.
    rr->property = PROP_LOG_BUFFER;
    rr->array_index = ALL;
    // An empty instance word means the one-word TYPE:INSTANCE form.
    if (instance_word.empty()) {
        if (bacnet_object_id_parse(type_word, &rr->object.type, &rr->object.instance))
            return true;
        *bad = "bad object '" + type_word + "' (TYPE:INSTANCE)";
        return false;
    }
    BACNET_OBJECT_TYPE type{};
    // The two-word form uses the same checks as every other command.
    if (!object_words(type_word, instance_word, &type, &rr->object.instance, bad))
        return false;
    rr->object.type = static_cast<std::uint16_t>(type);
    return true;
}

int cmd_read_range(BacnetClient& client, const Args& args)
{
    // One ReadRange of a trend log's buffer, either with no range or by position, sequence or
    // time.
    BACNET_READ_RANGE_DATA rr{};
    std::string bad;
    // Either TYPE INSTANCE alone or with the three range words.
    if (args.size() != 3 && args.size() != 6)
        return usage_error("read-range takes TYPE INSTANCE [position|sequence|time REFERENCE COUNT]");
    if (!log_buffer_request(args[1], args[2], &rr, &bad))
        return usage_error(bad);
    if (args.size() == 6) {
        const std::string& by = args[3];
        std::int64_t count = 0;
        try {
            // A count that is not a number turns into 0 and is refused.
            count = std::stoll(args[5]);
        } catch (...) {
            count = 0;
        }
        // Negative counts pass through; they ask for records before the reference.
        if (count == 0 || count < INT32_MIN || count > INT32_MAX)
            return usage_error("bad count '" + args[5] + "' (not 0)");
        rr.count = static_cast<std::int32_t>(count);
        if (by == "position" || by == "sequence") {
            rr.range = by == "position" ? RR_RANGE::position : RR_RANGE::sequence;
            // Position and sequence references are unsigned 32-bit numbers.
            if (!number(args[4], &rr.reference))
                return usage_error("bad reference '" + args[4] + "'");
        } else if (by == "time") {
            if (!date_time_word(args[4], &rr.time))
                return usage_error("bad time '" + args[4] + "' (YYYY-MM-DDTHH:MM:SS)");
            rr.range = RR_RANGE::time;
        } else {
            return usage_error("unknown range '" + by + "' (position, sequence or time)");
        }
    }
    BACNET_READ_RANGE_ACK ack{};
    std::vector<RR_LOG_RECORD> records;
    // With three words the request keeps the value-initialised range of log_buffer_request.
    const int status = read_range_page(client, rr, &ack, &records);
    if (status != EXIT_DONE)
        return status;
    BacJson out_records = BacJson::array();
    // The CSV header is printed even when no record follows.
    if (opt.csv)
        std::puts("sequence,time,kind,values");
    // Record n gets first_sequence + n. When the device gives no first sequence, every record
    // shows 0.
    for (std::size_t n = 0; n < records.size(); ++n)
        emit_record(records[n], ack.has_first_sequence ? ack.first_sequence + static_cast<std::uint32_t>(n) : 0,
                    &out_records);
    // The JSON result gives the result flags along with the records.
    if (opt.json) {
        BacJson out = {{"object", bacnet_object_id_text(static_cast<BACNET_OBJECT_TYPE>(rr.object.type), rr.object.instance)},
                       {"first-item", (ack.flags & RR_FIRST_ITEM) != 0},
                       {"last-item", (ack.flags & RR_LAST_ITEM) != 0},
                       {"more-items", (ack.flags & RR_MORE_ITEMS) != 0},
                       {"records", out_records}};
        if (ack.has_first_sequence)
            out["first-sequence"] = ack.first_sequence;
        print_json(out);
    }
    return EXIT_DONE;
}

// The whole buffer (or the records newer than SINCE) as a supervisor reads it:
// the first record by time, then pages by sequence number.
int cmd_trend(BacnetClient& client, const Args& args)
{
    // Reads a whole trend log, or the records newer than SINCE. It first finds one record by time,
    // then pages ten at a time by sequence number from that record on.
    BACNET_READ_RANGE_DATA rr{};
    std::string bad;
    // OBJECT is one word (TYPE:INSTANCE) or two; the time may follow it.
    const bool one_word = args.size() >= 2 && args[1].find(':') != std::string::npos;
    const std::size_t object_words_used = one_word ? 1 : 2;
    // "trend ai 3" has 3 words; "trend ai 3 2026-05-01T00:00:00" has 4; "trend ai:3 TIME" has 3.
    if (args.size() != 1 + object_words_used && args.size() != 2 + object_words_used)
        return usage_error("trend takes OBJECT (TYPE INSTANCE or TYPE:INSTANCE) [--since TIME]");
    std::string since = opt.since;
    if (args.size() == 2 + object_words_used) {
        // A time after the object and --since together are refused.
        if (!since.empty())
            return usage_error("trend: the time given twice (--since and after the object)");
        since = args.back();
    }
    if (!log_buffer_request(args[1], one_word ? "" : args[2], &rr, &bad))
        return usage_error(bad);
    // The first request asks for one record by time. Without SINCE it starts from 1901-01-01
    // 00:00, before any record a device can hold.
    rr.range = RR_RANGE::time;
    rr.count = 1;
    rr.time = BACNET_DATE_TIME{{1901, 1, 1, 255}, {0, 0, 0, 0}};
    if (!since.empty() && !date_time_word(since, &rr.time))
        return usage_error("bad time '" + since + "' (YYYY-MM-DDTHH:MM:SS)");
    BACNET_READ_RANGE_ACK ack{};
    std::vector<RR_LOG_RECORD> records;
    // This first page only finds the first record's sequence number.
    int status = read_range_page(client, rr, &ack, &records);
    if (status != EXIT_DONE)
        return status;
    BacJson out = BacJson::array();
    if (opt.csv)
        std::puts("sequence,time,kind,values");
    // From here on, pages of ten are read by sequence, starting at that first record, so it is
    // printed in the first page.
    rr.range = RR_RANGE::sequence;
    rr.count = 10;
    rr.reference = ack.first_sequence;
    // last_stamp is where a by-time search resumes after a gap in the numbers.
    BACNET_DATE_TIME last_stamp = records.empty() ? rr.time : records.front().stamp;
    // An empty first page prints nothing. At most 1000000 pages are read.
    for (int page = 0; !records.empty() && page < 1000000; ++page) {
        status = read_range_page(client, rr, &ack, &records);
        if (status != EXIT_DONE)
            return status;
        for (std::size_t n = 0; n < records.size(); ++n)
            emit_record(records[n], ack.first_sequence + static_cast<std::uint32_t>(n), &out);
        // The page holding the buffer's last record ends the read.
        if (ack.flags & RR_LAST_ITEM)
            break;
        // An empty page that is not the last means the numbers jumped, for example after a
        // restart.
        if (records.empty()) {
            // Numbers a restart skipped: on from the next record by time.
            BACNET_READ_RANGE_DATA by_time = rr;
            by_time.range = RR_RANGE::time;
            by_time.count = 1;
            // Resumes with the first record after the last stamp printed.
            by_time.time = last_stamp;
            status = read_range_page(client, by_time, &ack, &records);
            if (status != EXIT_DONE)
                return status;
            // No later record, or no sequence number in the answer, ends the read.
            if (records.empty() || !ack.has_first_sequence)
                break;
            rr.reference = ack.first_sequence;
            continue;
        }
        // The last printed stamp is kept for a later gap.
        last_stamp = records.back().stamp;
        // Sequence numbers start again at 1 after 4294967295.
        const std::uint64_t next = static_cast<std::uint64_t>(ack.first_sequence) + records.size();
        // 4294967290 + 10 = 4294967300, which is above 0xFFFFFFFF, so the next reference is
        // 4294967300 - 4294967295 = 5.
        rr.reference = next > 0xFFFFFFFFull ? static_cast<std::uint32_t>(next - 0xFFFFFFFFull) : static_cast<std::uint32_t>(next);
    }
    if (opt.json)
        print_json(out);
    return EXIT_DONE;
}

// Every Network Port object of the device with all its properties (RPM ALL).
int cmd_ports(BacnetClient& client, const Args& args)
{
    // Lists the device's Network Port objects with every property, using one RPM ALL per port.
    std::uint32_t device = 0;
    if (args.size() != 2)
        return usage_error("ports takes DEVICE (its instance)");
    if (!number(args[1], &device, 0x3FFFFF))
        return usage_error("bad device instance '" + args[1] + "'");
    BacJson ids;
    BacReply failure;
    if (!object_list(client, device, &ids, &failure))
        return failed(failure);
    BacJson ports = BacJson::array();
    for (const BacJson& id : ids) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!id.is_string() || !bacnet_object_id_parse(id.get<std::string>(), &type, &instance) ||
            type != OBJECT_NETWORK_PORT)
            continue;
        // Any port whose RPM fails ends the whole command with that failure.
        const BacReply reply = client.read_property_multiple(OBJECT_NETWORK_PORT, instance, {{PROP_ALL, ALL}});
        if (reply.kind != BacReply::ComplexAck)
            return finish(reply);
        // The object identifier comes first, and the port's properties follow in the order they
        // decode.
        BacJson port = {{"object", id}};
        if (rpm_ack_decode_service_request(
                reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                [](const BACNET_RPM_ACK_ELEMENT* el, void* context) {
                    if (!el->is_error)
                        (*static_cast<BacJson*>(context))[property_name(el->property)] = bacnet_property_json(
                            el->object_type, el->property, el->array_index, el->value, el->value_len);
                },
                &port) < 0)
            return malformed();
        ports.push_back(std::move(port));
    }
    if (opt.json) {
        print_json(ports);
    } else {
        for (const BacJson& port : ports) {
            // A line for the object, then each property indented below it.
            std::printf("%s\n", bacnet_value_line(port["object"]).c_str());
            for (const auto& [name, value] : port.items())
                if (name != "object")
                    std::printf("  %s: %s\n", name.c_str(), bacnet_value_line(value).c_str());
        }
    }
    // A device with no Network Port object is reported, and counts as no answer.
    if (ports.empty())
        complain("device " + std::to_string(device) + " lists no network-port object");
    return ports.empty() ? EXIT_NO_ANSWER : EXIT_DONE;
}

// Command words looked up by the first argument. add-recipient and remove-recipient share one
// function with a flag.
const std::map<std::string, std::function<int(BacnetClient&, const Args&)>> kCommands = {
    {"who-is", cmd_who_is},
    {"read", cmd_read},
    {"rpm", cmd_rpm},
    {"write", cmd_write},
    {"dcc", cmd_dcc},
    {"dump", cmd_dump},
    {"backup", cmd_backup},
    {"epics", cmd_epics},
    {"restore", cmd_restore},
    {"ports", cmd_ports},
    {"listen", cmd_listen},
    {"ack-alarm", cmd_ack_alarm},
    {"add-recipient", [](BacnetClient& c, const Args& a) { return cmd_recipient(c, a, true); }},
    {"remove-recipient", [](BacnetClient& c, const Args& a) { return cmd_recipient(c, a, false); }},
    {"who-has", cmd_who_has},
    {"whois-router", cmd_whois_router},
    {"routers", cmd_routers},
    {"read-file", cmd_read_file},
    {"write-file", cmd_write_file},
    {"time-sync", cmd_time_sync},
    {"reinit", cmd_reinit},
    {"events", cmd_events},
    {"subscribe-cov", cmd_subscribe_cov},
    {"read-range", cmd_read_range},
    {"trend", cmd_trend},
};

}  // namespace

// Parses options, checks their combinations against the command, opens and sets up the client,
// then runs the command.
int main(int argc, char** argv)
{
    // Long-only options use codes above the single-character range, so they cannot clash with the
    // short letters.
    constexpr int OPT_TTL = 1000;
    constexpr int OPT_MAX_APDU = 1001;
    constexpr int OPT_CSV = 1002;
    constexpr int OPT_SC_HUB = 1003;
    constexpr int OPT_CERT = 1004;
    constexpr int OPT_KEY = 1005;
    constexpr int OPT_CA = 1006;
    constexpr int OPT_SINCE = 1007;
    static const option longs[] = {
        {"host", required_argument, nullptr, 'H'},    {"port", required_argument, nullptr, 'p'},
        {"timeout", required_argument, nullptr, 't'}, {"dnet", required_argument, nullptr, 'n'},
        {"dadr", required_argument, nullptr, 'm'},    {"global", no_argument, nullptr, 'g'},
        {"local-port", required_argument, nullptr, 'l'}, {"count", required_argument, nullptr, 'c'},
        {"json", no_argument, nullptr, 'j'},          {"ede", no_argument, nullptr, 'e'},
        {"utc", no_argument, nullptr, 'u'},           {"bbmd", required_argument, nullptr, 'b'},
        {"ttl", required_argument, nullptr, OPT_TTL}, {"max-apdu", required_argument, nullptr, OPT_MAX_APDU},
        {"csv", no_argument, nullptr, OPT_CSV},
        {"sc-hub", required_argument, nullptr, OPT_SC_HUB}, {"cert", required_argument, nullptr, OPT_CERT},
        {"key", required_argument, nullptr, OPT_KEY},       {"ca", required_argument, nullptr, OPT_CA},
        {"csv", no_argument, nullptr, OPT_CSV},       {"since", required_argument, nullptr, OPT_SINCE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
    };
    // getopt prints nothing; the leading ':' in the option string makes a missing value return ':'
    // so that usage_error reports it.
    opterr = 0;
    int c = 0;
    // Options are accepted before or after the command, as GNU getopt_long permutes the arguments.
    while ((c = getopt_long(argc, argv, ":H:p:t:n:m:gl:c:jeub:hV", longs, nullptr)) != -1) {
        // Options without an argument give an empty value.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'H':
            opt.host = value;
            opt.host_given = true;
            break;
        case 'p':
            // Port 0 is refused.
            if (!number(value, &opt.port, 65535) || opt.port == 0)
                return usage_error("bad port '" + value + "'");
            break;
        case 't':
            // A given timeout also switches listen from "until stopped" to a deadline.
            if (!number(value, &opt.timeout, 86400000) || opt.timeout == 0)
                return usage_error("bad timeout '" + value + "' (1..86400000 ms)");
            opt.timeout_given = true;
            break;
        case 'n':
            // 65535 is accepted here and later turned into a global broadcast.
            if (!number(value, &opt.dnet, 65535) || opt.dnet == 0)
                return usage_error("bad network number '" + value + "'");
            break;
        case 'm':
            // The MAC is parsed as hex or as a.b.c.d:port.
            if (!bacnet_mac_parse(value, &opt.dadr))
                return usage_error("bad MAC '" + value + "'");
            break;
        case 'g': opt.global = true; break;
        case 'l':
            // Local port 0 is accepted.
            if (!number(value, &opt.local_port, 65535))
                return usage_error("bad local port '" + value + "'");
            break;
        case 'c':
            if (!number(value, &opt.count))
                return usage_error("bad count '" + value + "'");
            break;
        case 'j': opt.json = true; break;
        case 'e': opt.ede = true; break;
        case 'u': opt.utc = true; break;
        case 'b': {
            // HOST:PORT, or HOST alone on the standard port.
            const auto colon = value.rfind(':');
            opt.bbmd_host = value.substr(0, colon);
            opt.bbmd_port = 47808;
            if (opt.bbmd_host.empty() ||
                (colon != std::string::npos && (!number(value.substr(colon + 1), &opt.bbmd_port, 65535) || opt.bbmd_port == 0)))
                return usage_error("bad BBMD '" + value + "' (HOST:PORT)");
            break;
        }
        case OPT_CSV: opt.csv = true; break;
        case OPT_SC_HUB:
            if (!value.starts_with("wss://"))
                return usage_error("bad SC hub '" + value + "' (wss://host:port)");
            opt.sc_hub = value;
            break;
        case OPT_CERT: opt.sc_cert = value; break;
        case OPT_KEY: opt.sc_key = value; break;
        case OPT_CA: opt.sc_ca = value; break;
        case OPT_SINCE: opt.since = value; break;
        case OPT_TTL:
            if (!number(value, &opt.ttl, 65535) || opt.ttl == 0)
                return usage_error("bad time to live '" + value + "' (1..65535 s)");
            break;
        case OPT_MAX_APDU:
            // The APDU size must be 50..1476.
            if (!number(value, &opt.max_apdu, 1476) || opt.max_apdu < 50)
                return usage_error("bad maximum APDU '" + value + "' (50..1476)");
            break;
        case 'h':
            std::fputs(kHelp, stdout);
            std::fputs(kExitStatusHelp, stdout);
            return EXIT_DONE;
        case 'V': std::printf("bacnet %s\n", KLX_VERSION); return EXIT_DONE;
        // optind already points past the option, so argv[optind - 1] is the word that needs a
        // value.
        case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        // Unknown options are refused, and getopt's own message is silenced.
        default: return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // What remains after the options are the command and its arguments.
    const Args args(argv + optind, argv + argc);
    if (args.empty())
        return usage_error("no command");
    const auto command = kCommands.find(args[0]);
    if (command == kCommands.end())
        return usage_error("unknown command '" + args[0] + "'");
    // All combination checks run before anything is opened.
    if (!opt.dadr.empty() && opt.dnet == 0)
        return usage_error("--dadr needs --dnet");
    if (opt.dnet == 0xFFFF && !opt.dadr.empty())
        return usage_error("--dadr with the global network 65535");
    // --ede only goes with dump, and never with --json.
    if (opt.ede && (args[0] != "dump" || opt.json))
        return usage_error(opt.json ? "--ede and --json: choose one" : "--ede is for dump, not '" + args[0] + "'");
    if (opt.utc && args[0] != "time-sync")
        return usage_error("--utc is for time-sync, not '" + args[0] + "'");
    if (!opt.since.empty() && args[0] != "trend")
        return usage_error("--since is for trend, not '" + args[0] + "'");
    // Network 65535 becomes a global broadcast, and requests then go to the local network.
    if (opt.dnet == 0xFFFF) {
        opt.global = true;
        opt.dnet = 0;
    }
    const bool sc = !opt.sc_hub.empty();
    // SC needs all three certificate files.
    if (sc && (opt.sc_cert.empty() || opt.sc_key.empty() || opt.sc_ca.empty()))
        return usage_error("--sc-hub needs --cert, --key and --ca");
    if (!sc && !(opt.sc_cert + opt.sc_key + opt.sc_ca).empty())
        return usage_error("--cert, --key and --ca are for --sc-hub");
    if (sc && !opt.bbmd_host.empty())
        return usage_error("--sc-hub and --bbmd: choose one");
    // A foreign device usually talks to the BBMD's own host.
    if (!opt.bbmd_host.empty() && !opt.host_given)
        opt.host = opt.bbmd_host;
    // The one client of the run. Every command and helper talks through it.
    BacnetClient client;
    // Set before any command runs, so failure messages can name the target.
    g_client = &client;
    if (sc) {
        // The SC connection waits at least 10 seconds, whatever the timeout. HOST is passed as the
        // VMAC only when it was given.
        if (!client.open_sc(opt.sc_hub, opt.sc_cert, opt.sc_key, opt.sc_ca, opt.host_given ? opt.host : "",
                            static_cast<int>(std::max<std::uint32_t>(opt.timeout, 10000)))) {
            complain(client.error());
            // A bad VMAC is a usage error and an unreachable hub is no answer; anything else is a
            // local error.
            return client.error().starts_with("bad VMAC") ? EXIT_USAGE
                   : client.error().starts_with("SC hub")   ? EXIT_NO_ANSWER
                                                            : EXIT_LOCAL;
        }
    } else if (!client.open(opt.host, static_cast<std::uint16_t>(opt.port), static_cast<std::uint16_t>(opt.local_port))) {
        // The client's own message is printed before the exit status is chosen from it.
        complain(client.error());
        // A host that cannot be found is not reached, as with klxctl.
        return client.error().starts_with("cannot resolve") ? EXIT_NO_ANSWER : EXIT_LOCAL;
    }
    // The per-request wait for every command.
    client.timeout_ms = static_cast<int>(opt.timeout);
    if (!opt.bbmd_host.empty()) {
        // Registration with the BBMD happens before any request, so broadcasts and answers go
        // through it.
        switch (client.register_foreign(opt.bbmd_host, static_cast<std::uint16_t>(opt.bbmd_port),
                                        static_cast<std::uint16_t>(opt.ttl))) {
        case BacnetClient::Foreign::Registered: break;
        case BacnetClient::Foreign::Refused: complain(client.error()); return EXIT_REFUSED;
        case BacnetClient::Foreign::NoAnswer:
        case BacnetClient::Foreign::BadHost: complain(client.error()); return EXIT_NO_ANSWER;
        }
    }
    // Long values (object lists, whole devices) come in segments from a device that sends them.
    client.accept_segments = true;
    // A smaller APDU both ways: longer requests go in segments (the device
    // must have segmentation on), longer answers are asked for in segments.
    if (opt.max_apdu != 0) {
        // The same limit applies to what is sent and to what the peer is told to send.
        client.max_apdu = opt.max_apdu;
        client.peer_max_apdu = opt.max_apdu;
        client.segment_requests = true;
    }
    // Every request of the command goes through this route. dnet 0 with no MAC sends to HOST
    // directly.
    client.route(static_cast<std::uint16_t>(opt.dnet), opt.dadr);
    // The command's return value is the exit status.
    return command->second(client, args);
}
