#pragma once

// A building site on one host: IP subnets of controllers in network
// namespaces, one bridge per subnet, an IP router between the subnets, one
// BBMD per subnet with the other BBMDs in its table, MS/TP trunks on
// pseudo-terminals with simulated masters, and a workstation in a namespace of
// its own that registers as a foreign device. Needs root.
//
//   core namespace: bridges br0..brN (one per subnet, the client's last), each
//                   with the gateway address .254, IP forwarding on
//   controller s,i: eth0 = 10.77.<s+1>.<i+1>/24, default route via .254
//   client:         eth0 = 10.77.<subnets+1>.1/24
//
// Every namespace name starts with "klxsite<pid>-", so two runs never collide
// and the leftovers of a run that died are found and removed by the next one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mstp_bus.h"
#include "support/process_runner.h"

namespace klxsite {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kBacnetPort = 47808;
constexpr std::uint16_t kIpNet = 1;
constexpr std::uint8_t kControllerMac = 3;

struct SiteLayout {
    int subnets = 5;
    int per_subnet = 10;
    // Controllers with an MS/TP trunk: (subnet, index); never index 0, the BBMD.
    std::vector<std::pair<int, int>> trunks = {{1, 1}, {3, 1}};
    std::vector<std::uint8_t> stations = {10, 11, 12};   // simulated masters per trunk
    int client_bbmd = 0;                                  // subnet whose BBMD the client registers with
    unsigned il_interval = 1000;
};

// The fields of an NPDU this harness needs; apdu is past the header.
struct Npdu {
    bool ok = false;
    bool network_message = false;
    bool expecting_reply = false;
    std::optional<std::uint16_t> dnet, snet;
    Bytes dadr, sadr;
    std::size_t apdu = 0;   // offset of the APDU (or network message type)
};
Npdu parse_npdu(const std::uint8_t* p, std::size_t n);

// NPDU + I-Am of a device, sent as a global broadcast.
Bytes i_am_npdu(std::uint32_t instance);
// Read-Property of a device's object-identifier; the NPDU is routed when dnet is given.
Bytes read_id_npdu(std::uint32_t instance, std::uint8_t invoke, std::optional<std::uint16_t> dnet = {},
                   const Bytes& dadr = {});
// The instance a Read-Property of the object-identifier asks for, when the APDU is one.
std::optional<std::uint32_t> read_id_request(const std::uint8_t* apdu, std::size_t n, std::uint8_t* invoke);
// The Complex-ACK of that read.
Bytes read_id_ack(std::uint32_t instance, std::uint8_t invoke);
// The device instance of an I-Am APDU.
std::optional<std::uint32_t> i_am_instance(const std::uint8_t* apdu, std::size_t n);

struct Endpoint {
    std::uint32_t address = 0;   // host order
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    std::string text() const;
};
Endpoint endpoint(const std::string& dotted, std::uint16_t port = kBacnetPort);
Bytes endpoint_bytes(const Endpoint& e);

// The workstation: one UDP socket made inside its namespace.
class SiteClient {
public:
    struct IAm {
        std::uint32_t instance;
        Endpoint from;                       // originating address of the forwarded frame
        std::optional<std::uint16_t> snet;   // set for devices behind a router
        Bytes sadr;
    };
    SiteClient() = default;
    ~SiteClient();
    SiteClient(const SiteClient&) = delete;
    SiteClient& operator=(const SiteClient&) = delete;

    bool open(const std::string& ns, std::uint16_t port);
    // Register-Foreign-Device; true on Result 0 within the wait.
    bool register_with(const Endpoint& bbmd, std::uint16_t ttl, std::chrono::milliseconds wait = 3s);
    // Distribute-Broadcast-To-Network of a global Who-Is through the BBMD; every
    // I-Am that arrives until `done` holds or `wait` passes (duplicates kept).
    std::vector<IAm> who_is(const Endpoint& bbmd, std::chrono::milliseconds wait,
                            const std::function<bool(const std::vector<IAm>&)>& done = {});
    // Only collects I-Ams (late answers to an earlier Who-Is).
    std::vector<IAm> listen(std::chrono::milliseconds wait, const std::function<bool(const std::vector<IAm>&)>& done = {});
    // Read-Property of a device's object-identifier, routed when dnet is given;
    // true when the right Complex-ACK came back.
    bool read_id(const Endpoint& to, std::uint32_t instance, std::optional<std::uint16_t> dnet = {},
                 const Bytes& dadr = {}, std::chrono::milliseconds wait = 2s);
    // Lower level: send one request, and wait for the ACK of an invoke ID.
    void send_read_id(const Endpoint& to, std::uint32_t instance, std::uint8_t invoke,
                      std::optional<std::uint16_t> dnet = {}, const Bytes& dadr = {});
    bool wait_ack(std::uint8_t invoke, std::uint32_t instance, std::chrono::milliseconds wait);

    void send(const Endpoint& to, const Bytes& datagram);
    // Drops whatever is waiting on the socket; the count dropped.
    int drain();
    std::optional<Bytes> receive(std::chrono::milliseconds wait, Endpoint* from = nullptr);

private:
    int fd_ = -1;
    std::uint8_t invoke_ = 0;
};

// Counts BACnet/IP datagrams per subnet from packet taps on every bridge port
// in the core namespace: a datagram is counted once on each subnet it crosses
// (as it enters from a host, or as the IP router sends it into the subnet).
class WireCounter {
public:
    struct Datagram {
        int subnet;
        Endpoint from;   // IP source
        Bytes bvlc;      // the UDP payload
        // (network-layer message?, APDU or message), when the NPDU decodes.
        std::optional<std::pair<bool, Bytes>> apdu() const;
    };
    ~WireCounter();
    bool start(const std::string& core_ns, const std::map<std::string, int>& port_subnet,
               const std::map<std::string, int>& bridge_subnet);
    void stop();
    std::vector<Datagram> take();   // everything since the last take
    unsigned drops();               // frames the tap lost so far (its buffer overflowed)

private:
    int fd_ = -1;
    std::map<int, int> host_port_, bridge_;   // ifindex -> subnet
    unsigned dropped_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mx_;
    std::vector<Datagram> seen_;
};

// What a datagram carries, as far as the broadcast accounting cares.
enum class Carries { WhoIs, IAm, Other };
Carries datagram_carries(const WireCounter::Datagram& d);

// Waits until no Who-Is or I-Am crossed any subnet for a second (the start-up
// announcements of 50 controllers take a while to die down); what crossed the
// wire meanwhile goes to `kept` when given. false at the deadline.
// `trunks_busy(since)`, when given, must also be false for the second.
bool wait_quiet(WireCounter& wire, std::chrono::seconds deadline, std::vector<WireCounter::Datagram>* kept = nullptr,
                const std::function<bool(std::chrono::steady_clock::time_point)>& trunks_busy = {});

class Site {
public:
    struct Controller {
        int subnet = 0, index = 0;
        std::string ns;
        std::string address;
        std::uint32_t instance = 0;
        std::uint16_t mstp_net = 0;
        int trunk = -1;
        std::unique_ptr<klxtest::TempDir> dir;
        std::unique_ptr<klxtest::Process> proc;
    };
    struct Trunk {
        int controller = 0;   // index into controllers()
        std::unique_ptr<klxtest::MstpBus> bus;
    };

    explicit Site(SiteLayout layout = {});
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Removes what dead runs left, builds the network and starts everything;
    // false with error() set on failure. Without root: false, skipped() true.
    bool build();
    bool skipped() const { return skipped_; }
    const std::string& error() const { return error_; }
    const SiteLayout& layout() const { return layout_; }

    std::vector<Controller>& controllers() { return controllers_; }
    Controller& controller(int subnet, int index) { return controllers_[subnet * layout_.per_subnet + index]; }
    Controller& bbmd(int subnet) { return controller(subnet, 0); }
    std::vector<Trunk>& trunks() { return trunks_; }
    std::uint32_t station_instance(int trunk, std::uint8_t mac) const;
    const std::string& core_ns() const { return core_ns_; }
    const std::string& client_ns() const { return client_ns_; }
    int client_subnet() const { return layout_.subnets; }
    std::map<std::string, int> host_ports() const;   // core-side veth name -> subnet
    std::map<std::string, int> bridges() const;      // bridge name -> subnet

    // Starts one controller and waits until its BACnet task runs.
    bool start(Controller& c);
    bool launch(Controller& c);   // start without waiting
    bool ready(Controller& c);    // wait for a launched one
    // SIGKILL (a power cut) and wait for it.
    void kill(Controller& c);
    // SIGTERM to all, then the exit status of each; the ones that did not end with 0.
    std::vector<std::string> stop_all();
    bool running(const Controller& c) const;
    // Whether a data frame crossed any MS/TP trunk since `t`.
    bool trunk_data_since(std::chrono::steady_clock::time_point t) const;

private:
    bool fail(const std::string& what);
    bool ip(const std::vector<std::string>& args);
    bool ip_batch(const std::string& ns, const std::vector<std::string>& lines);
    void write_configuration(const Controller& c);
    void remove_stale();
    bool routers_learnt_each_other(std::chrono::milliseconds deadline);
    void teardown();

    SiteLayout layout_;
    std::string prefix_, core_ns_, client_ns_;
    std::vector<std::string> namespaces_;   // created, removed at the end
    std::vector<Controller> controllers_;
    std::vector<Trunk> trunks_;
    std::unique_ptr<klxtest::TempDir> scratch_;
    bool skipped_ = false;
    std::string error_;
};

// Per-process figures from /proc: CPU seconds used so far and resident set in kB.
double process_cpu_seconds(pid_t pid);
long process_rss_kb(pid_t pid);

}  // namespace klxsite
