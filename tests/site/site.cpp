/*
 * Builds a throwaway BACnet test site in Linux network namespaces and measures it. Controllers,
 * each in its own namespace, sit on per-subnet bridges inside a core namespace that routes between
 * subnets, with simulated MS/TP trunks attached to some of them. SiteClient is a UDP workstation
 * in the client namespace: it registers with a BBMD, collects I-Am answers and reads device
 * identifiers. WireCounter captures the BACnet/IP datagrams crossing the core so tests can count
 * broadcasts per subnet. The small NPDU/APDU encoders and parsers are shared by all of these, and
 * Site::build must run before the other Site members.
 */
#include "site/site.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/netns.h"

namespace klxsite {

using klxtest::MstpBytes;
using klxtest::MstpFrame;

namespace {

// Every namespace name starts with this followed by the owning pid, which lets remove_stale find
// leftovers from dead runs.
constexpr const char* kPrefix = "klxsite";
// build and start wait for this text to appear in a controller's output.
constexpr const char* kReady = "Task BACNET Inizializzato";
constexpr std::uint16_t kCommandPort = 41714;
constexpr std::uint32_t kDeviceType = 8;

std::string subnet_address(int subnet, int host) { return "10.77." + std::to_string(subnet + 1) + "." + std::to_string(host); }

void put_oid(Bytes& b, std::uint32_t instance)
{
    // Type in the top 10 bits, instance in the low 22. For example, instance 10001 gives
    // 0x02002711, pushed big-endian as 02 00 27 11.
    const std::uint32_t oid = kDeviceType << 22 | (instance & 0x3FFFFF);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(oid >> shift));
}

std::optional<std::uint32_t> get_device_oid(const std::uint8_t* p)
{
    // Reads the four bytes big-endian and accepts only the type put_oid writes, returning the
    // 22-bit instance.
    const std::uint32_t oid = std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (oid >> 22 != kDeviceType) return std::nullopt;
    return oid & 0x3FFFFF;
}

// Who-Is range test: no range, or context tags 0 and 1 holding the bounds.
bool who_is_covers(const std::uint8_t* apdu, std::size_t n, std::uint32_t instance)
{
    // Two bytes is just the PDU type and service choice, so there is no range and every instance
    // matches.
    if (n == 2) return true;
    std::uint32_t bounds[2] = {0, 0};
    std::size_t pos = 2;
    for (int k = 0; k < 2; ++k) {
        // Each bound must be a context tag numbered k (high nibble), with the context bit set and
        // a length of 1 to 4 in the low bits. For example, 09 05 19 0A gives bounds 5 and 10, so
        // instance 7 matches and 11 does not.
        if (pos >= n || (apdu[pos] >> 4) != k || (apdu[pos] & 0x08) == 0) return false;
        const std::size_t len = apdu[pos] & 0x07;
        if (len < 1 || len > 4 || pos + 1 + len > n) return false;
        for (std::size_t i = 0; i < len; ++i) bounds[k] = bounds[k] << 8 | apdu[pos + 1 + i];
        pos += 1 + len;
    }
    return instance >= bounds[0] && instance <= bounds[1];
}

// EPERM still means the process exists, so any error other than ESRCH counts as alive.
bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

// --- NPDU and the few APDUs the site needs --------------------------------------

Npdu parse_npdu(const std::uint8_t* p, std::size_t n)
{
    // ok stays false unless the version byte is 1 and at least one byte remains after the header.
    Npdu r;
    if (n < 2 || p[0] != 1) return r;
    const std::uint8_t control = p[1];
    std::size_t pos = 2;
    // Reads a 2-byte network number, a length byte and that many address bytes, failing if any
    // runs past n.
    const auto address = [&](std::optional<std::uint16_t>& net, Bytes& adr) {
        if (pos + 3 > n) return false;
        net = static_cast<std::uint16_t>(p[pos] << 8 | p[pos + 1]);
        const std::size_t len = p[pos + 2];
        pos += 3;
        if (pos + len > n) return false;
        adr.assign(p + pos, p + pos + len);
        pos += len;
        return true;
    };
    // Destination comes before source, and the hop count follows both but only when a destination
    // is present.
    if ((control & 0x20) && !address(r.dnet, r.dadr)) return r;
    if ((control & 0x08) && !address(r.snet, r.sadr)) return r;
    if (control & 0x20) ++pos;   // hop count
    r.network_message = control & 0x80;
    r.expecting_reply = control & 0x04;
    if (pos >= n) return r;
    // apdu is an offset from p. For network messages it points at the message type rather than at
    // an APDU.
    r.apdu = pos;
    r.ok = true;
    return r;
}

Bytes i_am_npdu(std::uint32_t instance)
{
    // Global broadcast with a hop count, then the I-Am service and the device identifier.
    Bytes b = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x00, 0xC4};
    put_oid(b, instance);
    b.insert(b.end(), {0x22, 0x01, 0xE0, 0x91, 0x03, 0x21, 0x07});
    return b;
}

// Without dnet the request goes to the local network only. With it, the destination fields and a
// hop count of 255 are added so a router forwards it.
Bytes read_id_npdu(std::uint32_t instance, std::uint8_t invoke, std::optional<std::uint16_t> dnet, const Bytes& dadr)
{
    Bytes b = {0x01, 0x04};
    if (dnet) {
        b[1] |= 0x20;
        b.insert(b.end(), {static_cast<std::uint8_t>(*dnet >> 8), static_cast<std::uint8_t>(*dnet),
                           static_cast<std::uint8_t>(dadr.size())});
        b.insert(b.end(), dadr.begin(), dadr.end());
        b.push_back(0xFF);
    }
    // Invoke id sits at APDU byte 2, which read_id_request and wait_ack read back.
    b.insert(b.end(), {0x00, 0x05, invoke, 0x0C, 0x0C});
    put_oid(b, instance);
    b.insert(b.end(), {0x19, 0x4B});   // object-identifier
    return b;
}

std::optional<std::uint32_t> read_id_request(const std::uint8_t* apdu, std::size_t n, std::uint8_t* invoke)
{
    // Accepts only the exact 11-byte layout read_id_npdu produces, for any invoke id.
    if (n != 11 || (apdu[0] >> 4) != 0 || apdu[3] != 0x0C || apdu[4] != 0x0C || apdu[9] != 0x19 || apdu[10] != 0x4B)
        return std::nullopt;
    if (invoke) *invoke = apdu[2];
    return get_device_oid(apdu + 5);
}

Bytes read_id_ack(std::uint32_t instance, std::uint8_t invoke)
{
    // The ack repeats the object identifier as the value. wait_ack compares whole APDUs against
    // this, so both sides must build it identically.
    Bytes b = {0x30, invoke, 0x0C, 0x0C};
    put_oid(b, instance);
    b.insert(b.end(), {0x19, 0x4B, 0x3E, 0xC4});
    put_oid(b, instance);
    b.push_back(0x3F);
    return b;
}

std::optional<std::uint32_t> i_am_instance(const std::uint8_t* apdu, std::size_t n)
{
    // Needs the fixed opening bytes i_am_npdu writes, plus four bytes of identifier.
    if (n < 7 || apdu[0] != 0x10 || apdu[1] != 0x00 || apdu[2] != 0xC4) return std::nullopt;
    return get_device_oid(apdu + 3);
}

std::string Endpoint::text() const
{
    // The inet_ntoa static buffer is copied into the string at once.
    in_addr a{htonl(address)};
    return std::string(inet_ntoa(a)) + ":" + std::to_string(port);
}

Endpoint endpoint(const std::string& dotted, std::uint16_t port)
{
    // inet_aton's result is ignored, so an unparseable string yields address 0.
    in_addr a{};
    inet_aton(dotted.c_str(), &a);
    return {ntohl(a.s_addr), port};
}

Bytes endpoint_bytes(const Endpoint& e)
{
    // Four address bytes then two port bytes, both big-endian.
    return {static_cast<std::uint8_t>(e.address >> 24), static_cast<std::uint8_t>(e.address >> 16),
            static_cast<std::uint8_t>(e.address >> 8),  static_cast<std::uint8_t>(e.address),
            static_cast<std::uint8_t>(e.port >> 8),     static_cast<std::uint8_t>(e.port)};
}

// --- the workstation ---------------------------------------------------------------

SiteClient::~SiteClient()
{
    // fd_ stays negative when open failed or was never called.
    if (fd_ >= 0) ::close(fd_);
}

bool SiteClient::open(const std::string& ns, std::uint16_t port)
{
    // The socket is created inside ns and keeps that namespace after the lambda returns. Binding
    // happens afterwards on the wildcard address.
    klxtest::netns_run_in(ns, [&] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (fd_ < 0) return false;
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // 4 MiB receive buffer so bursts of I-Am answers are not lost. The FORCE variant needs the
    // root privileges build already checks for.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
}

void SiteClient::send(const Endpoint& to, const Bytes& datagram)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(to.address);
    sin.sin_port = htons(to.port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

int SiteClient::drain()
{
    // Counts every waiting datagram, malformed ones included, because receive returns an empty
    // Bytes for those rather than nullopt.
    int n = 0;
    while (receive(0ms)) ++n;
    return n;
}

std::optional<Bytes> SiteClient::receive(std::chrono::milliseconds wait, Endpoint* from)
{
    pollfd pfd{fd_, POLLIN, 0};
    // The wait is clamped to zero because left() goes negative once the deadline passes.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) return std::nullopt;
    Bytes buf(2048);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sin), &len);
    // Only BACnet/IP datagrams whose length field equals the bytes received pass. Anything else
    // returns an empty vector so callers keep looping.
    if (n < 4 || buf[0] != 0x81 || (buf[2] << 8 | buf[3]) != n) return Bytes{};
    buf.resize(static_cast<std::size_t>(n));
    if (from) *from = {ntohl(sin.sin_addr.s_addr), ntohs(sin.sin_port)};
    return buf;
}

namespace {
using Clock = std::chrono::steady_clock;
std::chrono::milliseconds left(Clock::time_point until)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
}
}  // namespace

bool SiteClient::register_with(const Endpoint& bbmd, std::uint16_t ttl, std::chrono::milliseconds wait)
{
    // Registration with the 16-bit ttl big-endian in the last two bytes.
    send(bbmd, {0x81, 0x05, 0x00, 0x06, static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl)});
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        Endpoint from;
        const auto d = receive(left(until), &from);
        // Only this exact reply from the same BBMD counts. Other traffic is discarded until the
        // deadline.
        if (d && from == bbmd && *d == Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}) return true;
    }
    return false;
}

std::vector<SiteClient::IAm> SiteClient::who_is(const Endpoint& bbmd, std::chrono::milliseconds wait,
                                                const std::function<bool(const std::vector<IAm>&)>& done)
{
    // Asks the BBMD to spread a Who-Is with no range, the two-byte form who_is_covers treats as
    // matching all.
    send(bbmd, {0x81, 0x09, 0x00, 0x0C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08});
    return listen(wait, done);
}

std::vector<SiteClient::IAm> SiteClient::listen(std::chrono::milliseconds wait,
                                                const std::function<bool(const std::vector<IAm>&)>& done)
{
    std::vector<IAm> found;
    const auto until = Clock::now() + wait;
    // done is consulted before each receive, including once with an empty list, and can end the
    // wait early.
    while (Clock::now() < until && !(done && done(found))) {
        Endpoint from;
        const auto d = receive(left(until), &from);
        if (!d || d->size() < 4) continue;
        std::size_t off = 4;
        // Forwarded datagrams carry the original sender's address and port in bytes 4 to 9, which
        // replace the UDP source. Only two other BVLC functions, with 4-byte headers, are
        // accepted.
        if ((*d)[1] == 0x04) {
            if (d->size() < 10) continue;
            from = {std::uint32_t((*d)[4]) << 24 | (*d)[5] << 16 | (*d)[6] << 8 | (*d)[7],
                    static_cast<std::uint16_t>((*d)[8] << 8 | (*d)[9])};
            off = 10;
        } else if ((*d)[1] != 0x0A && (*d)[1] != 0x0B) {
            continue;
        }
        const Npdu n = parse_npdu(d->data() + off, d->size() - off);
        if (!n.ok || n.network_message) continue;
        // The same device answering twice is recorded twice. snet and sadr are set when the I-Am
        // came through a router.
        if (const auto id = i_am_instance(d->data() + off + n.apdu, d->size() - off - n.apdu))
            found.push_back({*id, from, n.snet, n.sadr});
    }
    return found;
}

void SiteClient::send_read_id(const Endpoint& to, std::uint32_t instance, std::uint8_t invoke,
                              std::optional<std::uint16_t> dnet, const Bytes& dadr)
{
    Bytes d = {0x81, 0x0A, 0, 0};
    const Bytes npdu = read_id_npdu(instance, invoke, dnet, dadr);
    d.insert(d.end(), npdu.begin(), npdu.end());
    // The BVLC length covers the whole datagram, so it is filled in only after the NPDU is
    // appended.
    d[2] = static_cast<std::uint8_t>(d.size() >> 8);
    d[3] = static_cast<std::uint8_t>(d.size());
    send(to, d);
}

bool SiteClient::wait_ack(std::uint8_t invoke, std::uint32_t instance, std::chrono::milliseconds wait)
{
    const Bytes expected = read_id_ack(instance, invoke);
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        const auto d = receive(left(until));
        // Only BVLC 0x0A datagrams are examined. Anything else is skipped until the deadline.
        if (!d || d->size() < 6 || (*d)[1] != 0x0A) continue;
        const Npdu n = parse_npdu(d->data() + 4, d->size() - 4);
        if (!n.ok || n.network_message) continue;
        const Bytes apdu(d->begin() + 4 + static_cast<long>(n.apdu), d->end());
        // Any PDU type of 2 or above with this invoke id ends the wait. An error or reject returns
        // false immediately instead of waiting on.
        if (apdu.size() >= 2 && (apdu[0] >> 4) >= 2 && apdu[1] == invoke) return apdu == expected;
    }
    return false;
}

bool SiteClient::read_id(const Endpoint& to, std::uint32_t instance, std::optional<std::uint16_t> dnet,
                         const Bytes& dadr, std::chrono::milliseconds wait)
{
    // invoke_ is 8-bit and wraps after 255, so ids repeat after 256 reads.
    const std::uint8_t invoke = ++invoke_;
    send_read_id(to, instance, invoke, dnet, dadr);
    return wait_ack(invoke, instance, wait);
}

// --- datagrams on the wire ------------------------------------------------------------

WireCounter::~WireCounter() { stop(); }

bool WireCounter::start(const std::string& core_ns, const std::map<std::string, int>& port_subnet,
                        const std::map<std::string, int>& bridge_subnet)
{
    // A packet socket sees every interface of the namespace it is created in. if_nametoindex gives
    // 0 for an unknown name.
    klxtest::netns_run_in(core_ns, [&] {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        // Interface indexes belong to the namespace.
        for (const auto& [name, subnet] : port_subnet) host_port_[static_cast<int>(if_nametoindex(name.c_str()))] = subnet;
        for (const auto& [name, subnet] : bridge_subnet) bridge_[static_cast<int>(if_nametoindex(name.c_str()))] = subnet;
    });
    if (fd_ < 0) return false;
    // 64 MiB kernel buffer. Overflows are reported through drops().
    int size = 64 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // In the kernel, keep only what is counted (a broadcast shows up on every
    // port of its bridge): frames leaving a bridge, frames entering elsewhere.
    std::vector<sock_filter> code{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
                                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 0),
                                  BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX))};
    // For each bridge, a match returns keep's verdict and a miss skips the return. The final
    // return gives the opposite verdict. 2048 is the snap length, equal to the reader's buffer.
    const auto on_bridge = [&](bool keep) {
        for (const auto& [index, subnet] : bridge_) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(index), 0, 1));
            code.push_back(BPF_STMT(BPF_RET | BPF_K, keep ? 2048u : 0u));
        }
        code.push_back(BPF_STMT(BPF_RET | BPF_K, keep ? 0u : 2048u));
    };
    on_bridge(true);
    // The jump from instruction 1 lands at 1 + 1 + jf, which is the instruction pushed next. For B
    // bridges that is 2B + 4.
    code[1].jf = static_cast<std::uint8_t>(code.size() - 2);   // not outgoing: the second block
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)));
    on_bridge(false);
    const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return false;
    stop_ = false;
    // The thread only appends under mx_. take() hands the records over, and stop_ is polled at
    // most every 50 ms.
    thread_ = std::thread([this] {
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            sockaddr_ll sll{};
            socklen_t len = sizeof sll;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sll), &len);
            // Ethernet header, minimal IPv4 header, UDP header and the 4-byte BVLC header.
            if (n < 14 + 20 + 8 + 4) continue;
            // Entering the subnet from a host's port, or sent into it by the IP router.
            int subnet = -1;
            if (auto it = host_port_.find(sll.sll_ifindex); it != host_port_.end() && sll.sll_pkttype != PACKET_OUTGOING)
                subnet = it->second;
            else if (auto b = bridge_.find(sll.sll_ifindex); b != bridge_.end() && sll.sll_pkttype == PACKET_OUTGOING)
                subnet = b->second;
            // Only IPv4 ethertype frames are parsed.
            if (subnet < 0 || buf[12] != 0x08 || buf[13] != 0x00) continue;
            // The IP header length comes from IHL in 32-bit words, so options shift the UDP
            // offset.
            const std::size_t ip = 14, ihl = (buf[ip] & 0x0F) * 4u;
            if (buf[ip + 9] != IPPROTO_UDP || ip + ihl + 8 + 4 > static_cast<std::size_t>(n)) continue;
            const std::size_t udp = ip + ihl;
            const unsigned dport = buf[udp + 2] << 8 | buf[udp + 3], sport = buf[udp] << 8 | buf[udp + 1];
            // Either port within 16 of kBacnetPort marks BACnet traffic.
            const auto bacnet = [](unsigned p) { return p >= kBacnetPort && p < kBacnetPort + 16; };
            const std::size_t bvlc = udp + 8;
            if ((!bacnet(dport) && !bacnet(sport)) || buf[bvlc] != 0x81) continue;
            const Endpoint from{std::uint32_t(buf[ip + 12]) << 24 | buf[ip + 13] << 16 | buf[ip + 14] << 8 | buf[ip + 15],
                                static_cast<std::uint16_t>(sport)};
            // Only the bytes from the BVLC header onward are kept, along with the IPv4 source and
            // UDP source port.
            Datagram d{subnet, from, Bytes(buf.begin() + static_cast<long>(bvlc), buf.begin() + n)};
            std::lock_guard lock(mx_);
            seen_.push_back(std::move(d));
        }
    });
    return true;
}

void WireCounter::stop()
{
    // The thread is joined before the socket is closed, so it never polls a closed descriptor.
    // stop is safe to call again.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<std::pair<bool, Bytes>> WireCounter::Datagram::apdu() const
{
    if (bvlc.size() < 4) return std::nullopt;
    // Forwarded datagrams have a 10-byte BVLC header. All others are assumed to have 4.
    const std::size_t off = bvlc[1] == 0x04 ? 10 : 4;
    if (bvlc.size() <= off) return std::nullopt;
    const Npdu n = parse_npdu(bvlc.data() + off, bvlc.size() - off);
    if (!n.ok) return std::nullopt;
    // The pair is (network message?, bytes from the APDU offset to the end).
    return std::pair{n.network_message, Bytes(bvlc.begin() + static_cast<long>(off + n.apdu), bvlc.end())};
}

unsigned WireCounter::drops()
{
    tpacket_stats st{};
    socklen_t len = sizeof st;
    // Reading PACKET_STATISTICS resets the kernel counters, so each call adds to dropped_ and the
    // total accumulates.
    if (fd_ >= 0 && ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) dropped_ += st.tp_drops;
    return dropped_;
}

std::vector<WireCounter::Datagram> WireCounter::take()
{
    std::lock_guard lock(mx_);
    // Swaps the buffer out under the lock, so each datagram is returned by exactly one call.
    return std::exchange(seen_, {});
}

Carries datagram_carries(const WireCounter::Datagram& d)
{
    const auto a = d.apdu();
    // Only unconfirmed APDUs (type byte 0x10) are classified. The service choice then decides
    // Who-Is or I-Am.
    if (!a || a->first || a->second.size() < 2 || a->second[0] != 0x10) return Carries::Other;
    return a->second[1] == 0x08 ? Carries::WhoIs : a->second[1] == 0x00 ? Carries::IAm : Carries::Other;
}

bool wait_quiet(WireCounter& wire, std::chrono::seconds deadline, std::vector<WireCounter::Datagram>* kept,
                const std::function<bool(Clock::time_point)>& trunks_busy)
{
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        // Each one-second window is judged after it ends. from marks its start for trunks_busy.
        const auto from = Clock::now();
        std::this_thread::sleep_for(1s);
        // A busy window is skipped without taking, so its datagrams are judged together with the
        // next window's.
        if (trunks_busy && trunks_busy(from)) continue;
        auto seen = wire.take();
        const bool quiet = std::none_of(seen.begin(), seen.end(),
                                        [](const auto& d) { return datagram_carries(d) != Carries::Other; });
        if (kept) kept->insert(kept->end(), seen.begin(), seen.end());
        // Succeeds at the first window with no Who-Is or I-Am. Everything taken up to then is
        // appended to kept.
        if (quiet) return true;
    }
    return false;
}

// --- the site ----------------------------------------------------------------------------

Site::Site(SiteLayout layout) : layout_(std::move(layout))
{
    // The pid in every name keeps parallel runs apart and tells remove_stale whether the owner is
    // still alive.
    prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-";
    core_ns_ = prefix_ + "core";
    client_ns_ = prefix_ + "fd";
}

Site::~Site() { teardown(); }

bool Site::fail(const std::string& what)
{
    // Only the first failure is kept, since later ones usually follow from it.
    if (error_.empty()) error_ = what;
    return false;
}

bool Site::ip(const std::vector<std::string>& args)
{
    std::string out;
    // The output of a failed run is put into the error text.
    if (klxtest::netns_ip_run(args, &out) == 0) return true;
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    return fail(line + " failed: " + out);
}

// One `ip` run for many commands (hundreds of links would otherwise cost a process each).
bool Site::ip_batch(const std::string& ns, const std::vector<std::string>& lines)
{
    // The counter is shared by all Site objects, so batch file names never collide within a
    // process. scratch_ must already exist, which build guarantees.
    static std::atomic<unsigned> n{0};
    const std::string file = (scratch_->path() / ("batch" + std::to_string(n++))).string();
    std::ofstream(file) << [&] {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }();
    std::vector<std::string> args;
    // An empty ns runs the batch in the current namespace.
    if (!ns.empty()) args = {"-n", ns};
    args.insert(args.end(), {"-batch", file});
    return ip(args);
}

void Site::remove_stale()
{
    DIR* d = ::opendir("/var/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(kPrefix, 0) != 0) continue;
        // atol stops at the '-' after the pid. A name without a number gives 0 and is left alone.
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
        if (owner > 0 && owner != ::getpid() && !pid_alive(owner)) stale.push_back(name);
    }
    ::closedir(d);
    for (const auto& ns : stale) {
        // Controllers of a run that died still hold the namespace.
        std::string pids;
        // Processes still inside the namespace are killed first, then the namespace is deleted.
        klxtest::netns_ip_run({"netns", "pids", ns}, &pids);
        std::istringstream in(pids);
        for (pid_t pid; in >> pid;)
            if (pid > 1) ::kill(pid, SIGKILL);
        klxtest::netns_ip_run({"netns", "delete", ns});
    }
}

std::map<std::string, int> Site::host_ports() const
{
    std::map<std::string, int> ports;
    // These names must match the veth ports build creates, because WireCounter maps them to
    // interface indexes.
    for (const auto& c : controllers_) ports["v" + std::to_string(c.subnet) + "_" + std::to_string(c.index)] = c.subnet;
    ports["vfd"] = client_subnet();
    return ports;
}

std::map<std::string, int> Site::bridges() const
{
    std::map<std::string, int> b;
    // One more bridge than controller subnets: index layout_.subnets is included too.
    for (int s = 0; s <= layout_.subnets; ++s) b["br" + std::to_string(s)] = s;
    return b;
}

std::uint32_t Site::station_instance(int trunk, std::uint8_t mac) const
{
    // For example, trunk 1 and station MAC 5 give 60105, well clear of the controllers' 10000 +
    // 100s + i.
    return 60000 + static_cast<std::uint32_t>(trunk) * 100 + mac;
}

void Site::write_configuration(const Controller& c)
{
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    // Only the first controller of each subnet gets a BBMD table, listing host 1, the first
    // controller, of every other subnet.
    if (c.index == 0)
        for (int s = 0; s < layout_.subnets; ++s)
            if (s != c.subnet)
                peers.push_back({{"ip_addr", subnet_address(s, 1)}, {"ip_mask", "255.255.255.255"},
                                 {"port", kBacnetPort}, {"valid", true}, {"default", true}});
    // Controllers without a trunk get a path inside their own directory instead of a bus device.
    const std::string tty = c.trunk >= 0 ? trunks_[c.trunk].bus->device_path() : (c.dir->path() / "no-tty").string();
    const nlohmann::ordered_json conf = {
        {"il_conf", {{"il_interval", layout_.il_interval}, {"bacstats_interval", 0}, {"default_log_path", "."},
                     {"bsp_conf", {{"mstp_uart_name", tty}, {"IPPort", kCommandPort}}}}},
        {"bacnet_conf",
         {{"device_name", "Site " + std::to_string(c.subnet) + "-" + std::to_string(c.index)},
          {"device_instance", c.instance},
          {"mstp_conf", {{"mstp_bac_mac", kControllerMac}, {"mstp_net", c.mstp_net}, {"mstp_max_masters", 15},
                         {"mstp_max_info_frames", 4}, {"mstp_uart_baud", 38400}}},
          {"bip_conf", {{"iface_name", "eth0"}, {"bacnet_port", kBacnetPort}, {"ip_net", kIpNet},
                        {"nat_forward_enable", 0}, {"bbmd", peers}}}}}};
    // Written into the controller's directory, its working directory when launched.
    c.dir->write("configuration.json", conf.dump(4));
}

bool Site::build()
{
    if (::geteuid() != 0) {
        // skipped_ lets a test tell an unusable host from a real failure.
        skipped_ = true;
        return fail("needs root to create network namespaces");
    }
    if (klxtest::netns_ip_path().empty()) {
        skipped_ = true;
        return fail("iproute2 (ip) is not installed");
    }
    // Leftovers must go before new namespaces are created.
    remove_stale();
    scratch_ = std::make_unique<klxtest::TempDir>();

    for (int s = 0; s < layout_.subnets; ++s)
        for (int i = 0; i < layout_.per_subnet; ++i) {
            Controller c;
            c.subnet = s;
            c.index = i;
            c.ns = prefix_ + "s" + std::to_string(s) + "c" + std::to_string(i);
            c.address = subnet_address(s, i + 1);
            // For example, subnet 2 index 3 gives instance 10203 and MS/TP network 2203.
            c.instance = 10000 + static_cast<std::uint32_t>(s) * 100 + static_cast<std::uint32_t>(i);
            c.mstp_net = static_cast<std::uint16_t>(2000 + s * 100 + i);
            c.dir = std::make_unique<klxtest::TempDir>();
            c.proc = std::make_unique<klxtest::Process>();
            controllers_.push_back(std::move(c));
        }

    // Namespaces, then bridges and links in the core, then each host's side.
    std::vector<std::string> add;
    std::vector<std::string> all{core_ns_, client_ns_};
    for (const auto& c : controllers_) all.push_back(c.ns);
    for (const auto& ns : all) add.push_back("netns add " + ns);
    // Recorded only after the batch succeeds, so teardown deletes only what was created.
    if (!ip_batch("", add)) return false;
    namespaces_ = all;

    std::vector<std::string> core{"link set lo up"};
    // Bridge s gets host .254 of its subnet, the default route for that subnet's hosts. Forwarding
    // between bridges is enabled below.
    for (int s = 0; s <= layout_.subnets; ++s) {
        const std::string br = "br" + std::to_string(s);
        core.insert(core.end(), {"link add " + br + " type bridge", "addr add " + subnet_address(s, 254) + "/24 dev " + br,
                                 "link set " + br + " up"});
    }
    const auto plug = [&](const std::string& port, const std::string& ns, int subnet) {
        // The peer end is created directly in the host namespace and named eth0, the interface
        // named in each configuration.
        core.insert(core.end(), {"link add " + port + " type veth peer name eth0 netns " + ns,
                                 "link set " + port + " master br" + std::to_string(subnet), "link set " + port + " up"});
    };
    for (const auto& c : controllers_) plug("v" + std::to_string(c.subnet) + "_" + std::to_string(c.index), c.ns, c.subnet);
    plug("vfd", client_ns_, client_subnet());
    if (!ip_batch(core_ns_, core)) return false;
    if (!ip({"netns", "exec", core_ns_, "sysctl", "-qw", "net.ipv4.ip_forward=1"})) return false;

    const auto host = [&](const std::string& ns, int subnet, int n) {
        return ip_batch(ns, {"link set lo up", "addr add " + subnet_address(subnet, n) + "/24 dev eth0", "link set eth0 up",
                             "route add default via " + subnet_address(subnet, 254)});
    };
    for (const auto& c : controllers_)
        if (!host(c.ns, c.subnet, c.index + 1)) return false;
    if (!host(client_ns_, client_subnet(), 1)) return false;

    // MS/TP trunks: simulated masters that answer Who-Is and reads of their own device.
    for (const auto& [s, i] : layout_.trunks) {
        // t is the trunk's index in trunks_ once pushed, and the handlers derive station instances
        // from it.
        const int t = static_cast<int>(trunks_.size());
        Controller& c = controller(s, i);
        c.trunk = t;
        // The controller is stored by index, not pointer. controllers_ no longer grows here, so
        // the difference is stable.
        Trunk trunk{static_cast<int>(&c - controllers_.data()), std::make_unique<klxtest::MstpBus>(kControllerMac)};
        for (const std::uint8_t mac : layout_.stations) trunk.bus->add_station(mac);
        trunk.bus->set_broadcast_handler([this, t](std::uint8_t mac, const MstpFrame& f) -> std::optional<MstpBytes> {
            const Npdu n = parse_npdu(f.data.data(), f.data.size());
            // Answers only a Who-Is whose range, if any, covers this station's instance.
            if (!n.ok || n.network_message || f.data.size() < n.apdu + 2 || f.data[n.apdu] != 0x10 ||
                f.data[n.apdu + 1] != 0x08 ||
                !who_is_covers(f.data.data() + n.apdu, f.data.size() - n.apdu, station_instance(t, mac)))
                return std::nullopt;
            return i_am_npdu(station_instance(t, mac));
        });
        trunk.bus->set_handler([this, t](std::uint8_t mac, const MstpFrame& f) -> std::optional<MstpBytes> {
            const Npdu n = parse_npdu(f.data.data(), f.data.size());
            std::uint8_t invoke = 0;
            // A reply needs the requester's SNET and SADR to route back, so requests without a
            // source network go unanswered.
            if (!n.ok || n.network_message || !n.snet) return std::nullopt;
            const auto id = read_id_request(f.data.data() + n.apdu, f.data.size() - n.apdu, &invoke);
            // Only a read of the station's own device identifier is answered.
            if (!id || *id != station_instance(t, mac)) return std::nullopt;
            // Back to the requester through the router: DNET/DADR = its SNET/SADR.
            MstpBytes reply = {0x01, 0x20, static_cast<std::uint8_t>(*n.snet >> 8), static_cast<std::uint8_t>(*n.snet),
                               static_cast<std::uint8_t>(n.sadr.size())};
            reply.insert(reply.end(), n.sadr.begin(), n.sadr.end());
            reply.push_back(0xFF);
            const Bytes ack = read_id_ack(*id, invoke);
            reply.insert(reply.end(), ack.begin(), ack.end());
            return reply;
        });
        trunk.bus->start();
        trunks_.push_back(std::move(trunk));
    }

    for (auto& c : controllers_) write_configuration(c);
    // BBMDs, then the trunk routers until they know each other's networks
    // (their announcements cross subnets only through the BBMDs), then the
    // rest: a routing table holds 32 networks, never forgets one and ignores
    // the rest once full, and the other controllers announce 48 more.
    const auto in_turn = [&](const std::function<bool(const Controller&)>& which) {
        // All matching controllers are launched before any is waited on, so their start-ups
        // overlap.
        for (auto& c : controllers_)
            if (which(c) && !launch(c)) return false;
        for (auto& c : controllers_)
            if (which(c) && !ready(c)) return false;
        return true;
    };
    if (!in_turn([](const Controller& c) { return c.index == 0; }) ||
        !in_turn([](const Controller& c) { return c.trunk >= 0; }))
        return false;
    // Runs only after both BBMDs and trunk routers are up, before the remaining controllers fill
    // the routing tables.
    if (!routers_learnt_each_other(30s)) return fail("the trunk routers did not learn each other's networks");
    return in_turn([](const Controller& c) { return c.index != 0 && c.trunk < 0; });
}

// Asks each trunk router, from one of its masters, for the route to every
// other trunk's network: the I-Am-Router-To-Network it answers with lists the
// network once the routing table holds it.
bool Site::routers_learnt_each_other(std::chrono::milliseconds deadline)
{
    // One deadline covers every pair, not each one separately.
    const auto until = Clock::now() + deadline;
    for (auto& asker : trunks_)
        for (const auto& other : trunks_) {
            if (&asker == &other) continue;
            const std::uint16_t net = controllers_[other.controller].mstp_net;
            const std::uint8_t hi = static_cast<std::uint8_t>(net >> 8), lo = static_cast<std::uint8_t>(net);
            const auto lists_it = [&](const MstpFrame& f) {
                const Npdu n = parse_npdu(f.data.data(), f.data.size());
                // Only frames from the controller's MAC whose network message type is 0x01 count.
                // The body is then scanned as 2-byte network numbers.
                if (f.src != kControllerMac || !n.ok || !n.network_message || f.data[n.apdu] != 0x01) return false;
                for (std::size_t i = n.apdu + 1; i + 1 < f.data.size(); i += 2)
                    if (f.data[i] == hi && f.data[i + 1] == lo) return true;
                return false;
            };
            bool known = false;
            while (!known && Clock::now() < until) {
                // Frames logged before this query are excluded, so an old answer cannot satisfy a
                // new question.
                const std::size_t from = asker.bus->log().size();
                // Sent from the first configured station, so layout_.stations must not be empty.
                // The query is repeated every second until answered or out of time.
                asker.bus->queue_data(layout_.stations.front(), 255, {0x01, 0x80, 0x00, hi, lo}, false);
                known = asker.bus->wait_frame(lists_it, from, 1s) >= 0;
            }
            if (!known) return false;
        }
    return true;
}

bool Site::launch(Controller& c)
{
    // A fresh Process each time, so a controller can be relaunched after kill.
    c.proc = std::make_unique<klxtest::Process>();
    if (!c.proc->start(klxtest::netns_ip_path(), {"netns", "exec", c.ns, klxtest::klx714_path()}, c.dir->path(),
                       {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (c.dir->path() / "gpio").string()}}))
        return fail("cannot start the controller in " + c.ns);
    return true;
}

bool Site::ready(Controller& c)
{
    // The error includes both output streams to show why start-up stalled.
    if (!c.proc->wait_for_output(kReady, 120s))
        return fail("controller " + c.address + " did not start:\n" + c.proc->output() + c.proc->errors());
    return true;
}

bool Site::start(Controller& c) { return launch(c) && ready(c); }

void Site::kill(Controller& c)
{
    // No orderly shutdown, unlike stop_all. The exit is awaited for up to 20 s.
    c.proc->send_signal(SIGKILL);
    c.proc->wait_exit(20s);
}

bool Site::trunk_data_since(Clock::time_point t) const
{
    // True if any trunk logged a data frame, with or without reply expected, at or after t. Token
    // and poll frames do not count.
    for (const auto& trunk : trunks_)
        for (const auto& f : trunk.bus->log())
            if (f.at >= t && (f.type == klxtest::MSTP_DATA_EXPECTING_REPLY || f.type == klxtest::MSTP_DATA_NOT_EXPECTING_REPLY))
                return true;
    return false;
}

// Signal 0 only probes whether the pid exists.
bool Site::running(const Controller& c) const { return c.proc && c.proc->pid() > 0 && ::kill(c.proc->pid(), 0) == 0; }

std::vector<std::string> Site::stop_all()
{
    std::vector<std::string> bad;
    // All controllers are signalled first, so they shut down in parallel rather than one after
    // another.
    for (auto& c : controllers_)
        if (c.proc && c.proc->pid() > 0) c.proc->send_signal(SIGTERM);
    for (auto& c : controllers_) {
        if (!c.proc || c.proc->pid() <= 0) continue;
        const auto status = c.proc->wait_exit(60s);
        // A timeout or any non-zero status is reported along with the controller's error output.
        if (!status || *status != 0)
            bad.push_back(c.address + " exit " + (status ? std::to_string(*status) : "none") + "\n" + c.proc->errors());
    }
    return bad;
}

void Site::teardown()
{
    // Processes first (they hold the namespaces), then the lines, then the namespaces.
    for (auto& c : controllers_) c.proc.reset();
    // Buses stop only after their controllers are gone.
    for (auto& t : trunks_) t.bus->stop();
    trunks_.clear();
    std::vector<std::string> del;
    for (const auto& ns : namespaces_) del.push_back("netns delete " + ns);
    // Without scratch_ nothing was created, and ip_batch has nowhere to write its file.
    if (!del.empty() && scratch_) ip_batch("", del);
    namespaces_.clear();
}

double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may contain spaces, so parsing restarts after the last ')'.
    // The text after it starts at field 3.
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. For example, 250 + 50 ticks at 100
    // per second gives 3.0 s. A missing process gives 0.
    for (int i = 3; rest >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);   // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long process_rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace klxsite
