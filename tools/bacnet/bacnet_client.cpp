/*
 * Runs a BACnet client over BACnet/IP UDP or over a BACnet/SC hub link. Outgoing requests are
 * built as an APDU, wrapped in an NPDU and then in a four-octet BVLC header, and handed to
 * transmit. On UDP, transmit sends that datagram as it is. On SC, it drops the BVLC header and
 * passes the NPDU to the link. Incoming data comes through receive, which polls the unicast and
 * optional broadcast sockets or, on SC, takes frames the link thread has re-wrapped as BACnet/IP
 * unicast frames, so bacnet_datagram_decode reads both paths the same way. Confirmed services go
 * through request, which assigns an invoke ID, retries, and segments requests that are too large.
 * wait_reply matches replies and reassembles segmented Complex-ACKs. open or open_sc must run
 * before anything is sent. register_foreign and route change where later sends go.
 */
#include "bacnet_client.h"

#include <cctype>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "services/apdu.h"
#include "net/bsc_link.h"
#include "net/bvlc.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "net/npdu.h"
#include "services/rp.h"
#include "services/whois.h"
#include "services/wp.h"

#include "bacnet_value.h"

namespace {

// First octet of every frame built here; bacnet_datagram_decode rejects any datagram whose first
// octet differs.
constexpr std::uint8_t BVLL_TYPE_BACNET_IP = 0x81;
// Header octets: type, function, and a two-octet big-endian length that counts the whole frame,
// header included.
constexpr std::size_t BVLC_HEADER = 4;

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at zero so the result can go straight to poll or
// wait_for. A deadline 1.5 s ahead gives 1500; one already past gives 0.
int ms_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Short words integrators type for the common object types.
struct Alias {
    const char* word;
    BACNET_OBJECT_TYPE type;
};
// Searched before the enumeration table in bacnet_parse_object_type, so these short words take
// precedence there.
constexpr Alias kTypeAliases[] = {
    {"ai", OBJECT_ANALOG_INPUT},       {"ao", OBJECT_ANALOG_OUTPUT},       {"av", OBJECT_ANALOG_VALUE},
    {"bi", OBJECT_BINARY_INPUT},       {"bo", OBJECT_BINARY_OUTPUT},       {"bv", OBJECT_BINARY_VALUE},
    {"msi", OBJECT_MULTI_STATE_INPUT}, {"mso", OBJECT_MULTI_STATE_OUTPUT}, {"msv", OBJECT_MULTI_STATE_VALUE},
    {"nc", OBJECT_NOTIFICATION_CLASS},
};


// Both arguments are in network byte order. The address goes to inet_ntop unchanged and only the
// port is converted, giving text like "a.b.c.d:47808".
std::string endpoint_text(std::uint32_t address_be, std::uint16_t port_be)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{address_be};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(port_be));
}

// Renders one decoded application value for bacnet_value_text. Enumerations get an "enum " prefix,
// octet strings show only their length, bit strings give one digit per used bit, and unknown tags
// give "?".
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
        // The string is copied by its stored length rather than up to a terminator.
        out << '"' << std::string(v.type.Character_String.value, v.type.Character_String.length) << '"';
        break;
    case BACNET_APPLICATION_TAG_OCTET_STRING: out << "octets[" << v.type.Octet_String.length << "]"; break;
    case BACNET_APPLICATION_TAG_BIT_STRING:
        for (std::uint8_t i = 0; i < bitstring_bits_used(&v.type.Bit_String); ++i)
            out << (bitstring_bit(&v.type.Bit_String, i) ? '1' : '0');
        break;
    case BACNET_APPLICATION_TAG_DATE:
        // Month and day are widened to int so the stream prints numbers instead of raw characters;
        // the time fields below are handled the same way.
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

// An IPv4 address for a host name or dotted address; false with the reason.
bool resolve(const std::string& host, std::uint16_t port, sockaddr_in* out, std::string* error)
{
    // The hints restrict results to IPv4 datagram addresses; only the first result is used below.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    *out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out->sin_port = htons(port);
    ::freeaddrinfo(found);
    return true;
}

// BACnet/SC: NPDUs the link hands up, as BACnet/IP unicast frames from the
// sender's VMAC, so that the rest of the client reads them as datagrams.
struct ScInbox {
    // Guards frames, which the SC link thread fills through sc_received and receive_sc empties.
    std::mutex mutex;
    std::condition_variable ready;
    // Each entry holds the sender's VMAC packed into a sockaddr_in and a complete BVLC frame.
    std::deque<std::pair<sockaddr_in, BacBytes>> frames;
};
// There is one inbox and one link thread per process, shared by every BacnetClient that uses SC.
ScInbox sc_inbox;
std::thread sc_link_thread;

// Packs a six-octet VMAC into an IPv4 endpoint: the first four octets become the address and the
// last two the port, copied raw with no byte-order change. endpoint_vmac reverses this exactly, so
// a VMAC survives the round trip through last_from_ and BacMessage::peer.
sockaddr_in vmac_endpoint(const std::uint8_t* vmac)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, vmac, 4);
    std::memcpy(&a.sin_port, vmac + 4, 2);
    return a;
}

void endpoint_vmac(const sockaddr_in& a, std::uint8_t* vmac)
{
    std::memcpy(vmac, &a.sin_addr.s_addr, 4);
    std::memcpy(vmac + 4, &a.sin_port, 2);
}

// The SC link hook. It prefixes each received NPDU with an Original-Unicast BVLC header so the
// frame decodes like a UDP datagram. A 20-octet NPDU gets length octets 0x00 0x18 (24). The frame
// is then queued with the sender's VMAC as its endpoint.
void sc_received(const BACNET_ADDRESS* src, const std::uint8_t* npdu, std::uint16_t len)
{
    BacBytes frame{BVLL_TYPE_BACNET_IP, BVLC_ORIGINAL_UNICAST_NPDU, static_cast<std::uint8_t>((len + BVLC_HEADER) >> 8),
                   static_cast<std::uint8_t>(len + BVLC_HEADER)};
    frame.insert(frame.end(), npdu, npdu + len);
    {
        std::lock_guard lock(sc_inbox.mutex);
        sc_inbox.frames.emplace_back(vmac_endpoint(src->mac), std::move(frame));
    }
    // The notify comes after the lock is released, so a woken receive_sc can take the lock at
    // once.
    sc_inbox.ready.notify_one();
}

}  // namespace

// The SC thread is stopped and joined before cleanup so that bsc_link_run has finished.
// unregister_foreign runs before fd_ is closed because it sends through fd_.
BacnetClient::~BacnetClient()
{
    if (sc_) {
        bsc_link_stop();
        if (sc_link_thread.joinable())
            sc_link_thread.join();
        bsc_link_cleanup();
    }
    unregister_foreign();
    if (fd_ >= 0)
        ::close(fd_);
    if (broadcast_fd_ >= 0)
        ::close(broadcast_fd_);
}

// Resolves the target into server_, then binds a UDP socket on every local address. Setting
// SO_BROADCAST lets broadcast_apdu send to a subnet broadcast address through the same fd_. On any
// failure, error_ holds the reason and false is returned.
bool BacnetClient::open(const std::string& host, std::uint16_t port, std::uint16_t local_port)
{
    if (!resolve(host, port, &server_, &error_))
        return false;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Any address: the device answers Who-Is with broadcasts to our port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // A local_port of 0 lets the kernel choose the port; local_port() reports the one chosen.
    local.sin_port = htons(local_port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error_ = "cannot bind UDP port " + std::to_string(local_port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Starts the SC link and waits up to wait_ms for a hub connection. server_ becomes the given VMAC,
// or the all-0xFF VMAC when target_vmac is empty. broadcast_ is always the all-0xFF VMAC, so
// broadcast_apdu never needs listen_broadcasts on SC.
bool BacnetClient::open_sc(const std::string& hub_uri, const std::string& certificate, const std::string& key,
                           const std::string& ca, const std::string& target_vmac, int wait_ms)
{
    std::uint8_t vmac[BSC_VMAC_SIZE];
    std::memset(vmac, 0xFF, sizeof vmac);
    if (!target_vmac.empty()) {
        BacBytes parsed;
        // The text must parse to exactly BSC_VMAC_SIZE octets; any other length is refused with
        // the same message.
        if (!bacnet_mac_parse(target_vmac, &parsed) || parsed.size() != BSC_VMAC_SIZE) {
            error_ = "bad VMAC '" + target_vmac + "' (12 hex digits)";
            return false;
        }
        std::memcpy(vmac, parsed.data(), BSC_VMAC_SIZE);
    }
    // Declared static so the configuration outlives this call; it is reset to defaults on every
    // call.
    static BSC_CONFIGURATION conf;
    conf = BSC_CONFIGURATION{};
    conf.present = conf.usable = true;
    conf.network_number = 1;   // any: the client routes nothing
    // snprintf always truncates and terminates. The lambda reports false when the text and its
    // terminator do not fit, so a 10-character string fails for a 10-octet field.
    const auto copy = [](char* to, std::size_t size, const std::string& from) {
        std::snprintf(to, size, "%s", from.c_str());
        return from.size() < size;
    };
    if (!copy(conf.primary_hub_uri, sizeof conf.primary_hub_uri, hub_uri) ||
        !copy(conf.certificate, sizeof conf.certificate, certificate) ||
        !copy(conf.private_key, sizeof conf.private_key, key) ||
        !copy(conf.ca_certificates, sizeof conf.ca_certificates, ca)) {
        error_ = "SC hub URI or file name too long";
        return false;
    }
    // A new VMAC and UUID each run, kept nowhere: the client is a passing node.
    conf.minimum_reconnect_s = 2;
    conf.maximum_reconnect_s = 10;
    conf.heartbeat_timeout_s = CONF_SC_HEARTBEAT_S;
    conf.connect_wait_s = CONF_SC_CONNECT_WAIT_S;
    conf.disconnect_wait_s = 2;
    // Every NPDU the link delivers is routed to sc_received and from there into sc_inbox.
    const BSC_LINK_HOOKS hooks{sc_received};
    if (bsc_link_init(&conf, &hooks, BACNET_PORT_SC) != 0) {
        error_ = "cannot start the SC link (certificate, key or CA file)";
        return false;
    }
    // sc_ is set before the wait so that, if the hub is never reached, the destructor still stops
    // and joins the thread started on the next line.
    sc_ = true;
    sc_link_thread = std::thread(bsc_link_run);
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    // Polls the link status every 20 ms until a hub connection is reported or the deadline passes.
    for (BSC_LINK_STATUS s{}; bsc_link_status(&s), s.hub == BSC_HUB_NONE;) {
        if (Clock::now() >= deadline) {
            error_ = "SC hub " + hub_uri + " not reached within " + std::to_string(wait_ms) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server_ = vmac_endpoint(vmac);
    // The buffer is reused to build the all-0xFF broadcast VMAC.
    std::memset(vmac, 0xFF, sizeof vmac);
    broadcast_ = vmac_endpoint(vmac);
    return true;
}

// On UDP, sends the frame unchanged and ignores errors. On SC, only Original-Unicast and
// Original-Broadcast NPDU frames carry meaning; their four BVLC octets are stripped. Broadcasts go
// to the all-0xFF VMAC, and unicasts go to the VMAC recovered from the endpoint.
void BacnetClient::transmit(const BacBytes& frame, const sockaddr_in& to)
{
    if (!sc_) {
        if (fd_ >= 0)
            (void)::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return;
    }
    // Only NPDU frames have a meaning on SC (no BBMD there).
    if (frame.size() <= BVLC_HEADER || (frame[1] != BVLC_ORIGINAL_UNICAST_NPDU && frame[1] != BVLC_ORIGINAL_BROADCAST_NPDU))
        return;
    BACNET_ADDRESS dest{};
    dest.mac_len = BSC_VMAC_SIZE;
    if (frame[1] == BVLC_ORIGINAL_BROADCAST_NPDU)
        std::memset(dest.mac, 0xFF, BSC_VMAC_SIZE);
    else
        endpoint_vmac(to, dest.mac);
    (void)bsc_link_send(&dest, frame.data() + BVLC_HEADER, static_cast<std::uint16_t>(frame.size() - BVLC_HEADER));
}

// Waits up to wait_ms, with a negative value treated as 0, for the oldest queued frame. Like the
// UDP path, it sets last_from_ to the sender's VMAC endpoint and appends a copy of the frame to
// received_.
BacBytes BacnetClient::receive_sc(int wait_ms)
{
    std::unique_lock lock(sc_inbox.mutex);
    if (!sc_inbox.ready.wait_for(lock, std::chrono::milliseconds(std::max(0, wait_ms)),
                                 [] { return !sc_inbox.frames.empty(); }))
        return {};
    auto [from, frame] = std::move(sc_inbox.frames.front());
    sc_inbox.frames.pop_front();
    last_from_ = from;
    received_.push_back(frame);
    return frame;
}

std::string BacnetClient::target() const { return endpoint_text(server_.sin_addr.s_addr, server_.sin_port); }

std::string BacnetClient::bbmd() const { return endpoint_text(bbmd_.sin_addr.s_addr, bbmd_.sin_port); }

// The length octets cover the header plus the payload; a two-octet payload gives 0x00 0x06.
void BacnetClient::send_bvlc(std::uint8_t function, const BacBytes& data, const sockaddr_in& to)
{
    BacBytes frame{BVLL_TYPE_BACNET_IP, function, static_cast<std::uint8_t>((data.size() + BVLC_HEADER) >> 8),
                   static_cast<std::uint8_t>(data.size() + BVLC_HEADER)};
    frame.insert(frame.end(), data.begin(), data.end());
    transmit(frame, to);
}

// Sends Register-Foreign-Device and waits up to timeout_ms for a BVLC-Result from exactly the
// BBMD's address and port. Any other datagram received in the meantime is consumed and dropped.
// bbmd_ and ttl_ are kept for renewal in receive and for unregister_foreign.
BacnetClient::Foreign BacnetClient::register_foreign(const std::string& host, std::uint16_t port,
                                                     std::uint16_t ttl_seconds)
{
    if (!resolve(host, port, &bbmd_, &error_))
        return Foreign::BadHost;
    ttl_ = ttl_seconds;
    // The time to live is sent as two big-endian octets of seconds.
    const BacBytes ttl{static_cast<std::uint8_t>(ttl_seconds >> 8), static_cast<std::uint8_t>(ttl_seconds)};
    send_bvlc(BVLC_REGISTER_FOREIGN_DEVICE, ttl, bbmd_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        const BacBytes d = receive(ms_left(deadline));
        // A BVLC-Result is six octets: the header followed by a big-endian result code at d[4] and
        // d[5].
        if (d.size() < 6 || d[0] != BVLL_TYPE_BACNET_IP || d[1] != BVLC_RESULT ||
            last_from_.sin_addr.s_addr != bbmd_.sin_addr.s_addr || last_from_.sin_port != bbmd_.sin_port)
            continue;
        if (((d[4] << 8) | d[5]) != BVLC_RESULT_SUCCESSFUL_COMPLETION) {
            error_ = "the BBMD at " + bbmd() + " refused the registration as a foreign device (Register-Foreign-Device NAK)";
            return Foreign::Refused;
        }
        foreign_ = true;
        // Half the time to live leaves the BBMD's grace period untouched.
        renew_at_ = Clock::now() + std::chrono::milliseconds(std::max(1, ttl_seconds / 2) * 1000);
        return Foreign::Registered;
    } while (ms_left(deadline) > 0);
    error_ = "the BBMD at " + bbmd() + " did not answer Register-Foreign-Device within " + std::to_string(timeout_ms) +
             " ms";
    return Foreign::NoAnswer;
}

// Asks the BBMD to delete this client's foreign-device table entry, identified by the address and
// port the BBMD sees. foreign_ is cleared first, so the delete request is attempted at most once
// per registration.
void BacnetClient::unregister_foreign()
{
    if (!foreign_ || fd_ < 0)
        return;
    foreign_ = false;
    // Our address as the BBMD sees it: the local end of a route to it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool known = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&bbmd_), sizeof bbmd_) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!known)
        return;   // the entry ends with its time to live
    // The port is fd_'s bound port, not the probe socket's, because fd_ is the socket that
    // registered.
    const std::uint16_t port = local_port();
    const auto* a = reinterpret_cast<const std::uint8_t*>(&local.sin_addr.s_addr);
    // Payload: the four address octets as stored (already network order), then the port in
    // big-endian.
    send_bvlc(BVLC_DELETE_FOREIGN_DEVICE_TABLE_ENTRY,
              {a[0], a[1], a[2], a[3], static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}, bbmd_);
}

// Later send_apdu calls are addressed to network dnet through a router, with dadr as the station
// address. A dnet of 0 means the local network. broadcast_apdu and wait_reply also read dnet_.
void BacnetClient::route(std::uint16_t dnet, const BacBytes& dadr)
{
    dnet_ = dnet;
    dadr_ = dadr;
}

bool BacnetClient::listen_broadcasts()
{
    // A foreign device gets the broadcasts forwarded by its BBMD; an SC node from its hub.
    if (foreign_ || sc_)
        return true;
    // The broadcast address of the local interface whose subnet holds the target.
    ifaddrs* list = nullptr;
    // If interfaces cannot be listed, broadcast_ is left unset, so broadcast_apdu tries again next
    // time.
    if (::getifaddrs(&list) != 0)
        return false;
    const std::uint32_t target = ntohl(server_.sin_addr.s_addr);
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        if ((addr & mask) == (target & mask)) {
            broadcast_.sin_family = AF_INET;
            broadcast_.sin_addr.s_addr = htonl(addr | ~mask);
            broadcast_.sin_port = server_.sin_port;
            found = true;
        }
    }
    ::freeifaddrs(list);
    if (!found) {
        // Not on a local subnet: the target itself is the way in (a directed broadcast).
        broadcast_ = server_;
        // broadcast_ is now set with AF_INET, so later broadcasts go to the target directly
        // without calling this again, even though false is returned.
        return false;
    }
    broadcast_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR is needed so this socket can bind even when open bound fd_ to the same port
    // number on the wildcard address.
    if (broadcast_fd_ < 0 || ::setsockopt(broadcast_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(broadcast_fd_, reinterpret_cast<const sockaddr*>(&broadcast_), sizeof broadcast_) != 0) {
        if (broadcast_fd_ >= 0)
            ::close(broadcast_fd_);
        // broadcast_ stays set, so sending broadcasts still works; only reception on the broadcast
        // address is lost.
        broadcast_fd_ = -1;
        return false;
    }
    return true;
}

std::uint16_t BacnetClient::local_port() const
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Returns 0 when no socket is open or the query fails.
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return 0;
    return ntohs(local.sin_port);
}

// Sends an already complete BVLC frame to the target, unchanged on UDP.
void BacnetClient::send_datagram(const BacBytes& datagram)
{
    transmit(datagram, server_);
}

// Builds one BVLC frame. The NPCI is encoded at offset 4 with at most 32 octets, the APDU is
// copied right after it, the buffer is trimmed, and the header is written last, once the length is
// known. If NPCI encoding fails, nothing is sent. A 2-octet NPCI and a 10-octet APDU give a total
// length of 16.
void BacnetClient::send_npdu(const BacBytes& apdu, bool expecting_reply, const BACNET_ADDRESS* dest,
                             bool network_message, std::uint8_t message_type, const sockaddr_in& to,
                             std::uint8_t bvlc_function)
{
    BacBytes datagram(BVLC_HEADER + 32 + apdu.size());
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, expecting_reply, MESSAGE_PRIORITY_NORMAL);
    // Set after npdu_encode_npdu_data, so these two fields are not overwritten by it.
    npdu_data.network_layer_message = network_message;
    npdu_data.network_message_type = static_cast<BACNET_NETWORK_MESSAGE_TYPE>(message_type);
    const int npdu_len = npdu_encode_pdu(datagram.data() + BVLC_HEADER, 32, dest, nullptr, &npdu_data);
    if (npdu_len < 0)
        return;
    if (!apdu.empty())
        std::memcpy(datagram.data() + BVLC_HEADER + npdu_len, apdu.data(), apdu.size());
    datagram.resize(BVLC_HEADER + static_cast<std::size_t>(npdu_len) + apdu.size());
    datagram[0] = BVLL_TYPE_BACNET_IP;
    datagram[1] = bvlc_function;
    datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
    datagram[3] = static_cast<std::uint8_t>(datagram.size());
    transmit(datagram, to);
}

namespace {

// Builds a remote destination address. At most MAX_MAC_LEN octets are copied. An empty adr leaves
// len at 0, which in a BACnet destination means a broadcast on that network.
BACNET_ADDRESS remote(std::uint16_t net, const BacBytes& adr)
{
    BACNET_ADDRESS dest{};
    dest.net = net;
    dest.len = static_cast<std::uint8_t>(std::min<std::size_t>(adr.size(), MAX_MAC_LEN));
    if (dest.len > 0)
        std::memcpy(dest.adr, adr.data(), dest.len);
    return dest;
}

}  // namespace

void BacnetClient::send_apdu(const BacBytes& apdu, bool expecting_reply)
{
    // The NPDU names a destination only when route set a nonzero network; otherwise it goes to the
    // local network.
    const BACNET_ADDRESS dest = remote(dnet_, dadr_);
    send_npdu(apdu, expecting_reply, dnet_ != 0 ? &dest : nullptr, false, 0, server_, BVLC_ORIGINAL_UNICAST_NPDU);
}

void BacnetClient::send_reply(const BacMessage& to, const BacBytes& apdu)
{
    // Answers a received message at the endpoint it came from. When the message carried a source
    // network, the reply is routed back to that network and MAC.
    const BACNET_ADDRESS dest = remote(to.network, to.mac);
    send_npdu(apdu, false, to.network != 0 ? &dest : nullptr, false, 0, to.peer, BVLC_ORIGINAL_UNICAST_NPDU);
}

// Resolves the broadcast address on first use. global uses network 0xFFFF. Otherwise the broadcast
// goes to the routed network dnet_, or stays local when dnet_ is 0. A foreign device cannot
// broadcast on the subnet itself, so it asks its BBMD with Distribute-Broadcast-To-Network.
void BacnetClient::broadcast_apdu(const BacBytes& apdu, bool global)
{
    if (!foreign_ && broadcast_.sin_family != AF_INET)
        listen_broadcasts();
    const BACNET_ADDRESS dest = remote(global ? 0xFFFF : dnet_, {});
    send_npdu(apdu, false, dest.net != 0 ? &dest : nullptr, false, 0, foreign_ ? bbmd_ : broadcast_,
              static_cast<std::uint8_t>(foreign_ ? BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK : BVLC_ORIGINAL_BROADCAST_NPDU));
}

void BacnetClient::broadcast_network_message(std::uint8_t type, const BacBytes& data)
{
    if (!foreign_ && broadcast_.sin_family != AF_INET)
        listen_broadcasts();
    // Network-layer messages carry no destination, so they stay on the local network or are
    // distributed by the BBMD.
    send_npdu(data, false, nullptr, true, type, foreign_ ? bbmd_ : broadcast_,
              static_cast<std::uint8_t>(foreign_ ? BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK : BVLC_ORIGINAL_BROADCAST_NPDU));
}

void BacnetClient::send_network_message(std::uint8_t type, const BacBytes& data, const sockaddr_in& to)
{
    send_npdu(data, false, nullptr, true, type, to, BVLC_ORIGINAL_UNICAST_NPDU);
}

// Returns one datagram, or an empty vector on timeout or poll error. While waiting, a registered
// foreign device re-sends its registration whenever renew_at_ passes, so a long wait does not let
// the entry expire.
BacBytes BacnetClient::receive(int wait_ms)
{
    if (sc_)
        return receive_sc(wait_ms);
    pollfd p[2] = {{fd_, POLLIN, 0}, {broadcast_fd_, POLLIN, 0}};
    if (fd_ < 0)
        return {};
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // A foreign device renews its registration while it waits.
        int wait = ms_left(deadline);
        if (foreign_) {
            if (Clock::now() >= renew_at_) {
                send_bvlc(BVLC_REGISTER_FOREIGN_DEVICE,
                          {static_cast<std::uint8_t>(ttl_ >> 8), static_cast<std::uint8_t>(ttl_)}, bbmd_);
                renew_at_ = Clock::now() + std::chrono::milliseconds(std::max(1, ttl_ / 2) * 1000);
            }
            // Shortens the poll so the loop wakes in time for the next renewal.
            wait = std::min(wait, ms_left(renew_at_));
        }
        // The broadcast socket is polled only once listen_broadcasts has opened it.
        const int ready = ::poll(p, broadcast_fd_ >= 0 ? 2 : 1, wait);
        if (ready > 0)
            break;
        // A signal interruption loops back and waits out the remaining time.
        if (ready < 0 && errno != EINTR)
            return {};
        if (ms_left(deadline) <= 0)
            return {};
    }
    // When both sockets are ready, fd_ is read first; the broadcast datagram waits for the next
    // call.
    const int fd = (p[0].revents & POLLIN) ? fd_ : broadcast_fd_;
    // 2048 octets per read; recvfrom drops any part of a longer UDP datagram beyond that.
    BacBytes datagram(2048);
    socklen_t from_len = sizeof last_from_;
    const ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&last_from_),
                                 &from_len);
    if (n <= 0)
        return {};
    datagram.resize(static_cast<std::size_t>(n));
    // received_ keeps a copy of every datagram returned, whatever its content.
    received_.push_back(datagram);
    return datagram;
}

// Skips datagrams that do not decode as BACnet/IP NPDUs until one does or the deadline passes.
bool BacnetClient::receive_message(int wait_ms, BacMessage* message)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    do {
        const BacBytes datagram = receive(ms_left(deadline));
        if (!datagram.empty() && bacnet_datagram_decode(datagram, last_from_, message))
            return true;
    } while (ms_left(deadline) > 0);
    return false;
}

std::uint8_t BacnetClient::send_request(std::uint8_t service, const BacBytes& service_request)
{
    // Invoke IDs cycle through 1 to 255. After 255 the next is 1, so 0 is never reused once the
    // counter wraps.
    const std::uint8_t invoke_id = next_invoke_;
    next_invoke_ = next_invoke_ == 255 ? 1 : static_cast<std::uint8_t>(next_invoke_ + 1);
    BacBytes apdu(4);
    (void)encode_confirmed_request_header(apdu.data(), invoke_id, service);   // always 4 octets
    if (accept_segments) {
        apdu[0] |= SEGMENTED_RESPONSE_ACCEPTED;
        // Octet 1 holds the max-segments code in bits 6 to 4 and the max-APDU code below it. A
        // code of 3 becomes 0x30 combined with the APDU code.
        apdu[1] = static_cast<std::uint8_t>((max_segments_code & 0x07) << 4 | apdu_encode_max_apdu(max_apdu));
    }
    apdu.insert(apdu.end(), service_request.begin(), service_request.end());
    send_apdu(apdu, true);
    // Kept so request can re-send the same APDU, with the same invoke ID, on a timeout.
    last_request_ = std::move(apdu);
    return invoke_id;
}

// Waits for the reply to invoke_id. It returns a Reject-Message-To-Network for the routed network,
// a matching unsegmented reply, or a reassembled segmented Complex-ACK. It returns a default
// BacReply (None) on timeout. Unrelated datagrams are consumed and dropped.
BacReply BacnetClient::wait_reply(std::uint8_t invoke_id, int wait_ms)
{
    // Reassembly of a segmented Complex-ACK: the data so far, the last
    // segment taken in order and the first of the window being received.
    BacBytes data;
    int last = -1;
    std::uint8_t window_start = 0;
    std::uint8_t window = 1;
    // Builds a four-octet Segment-ACK: type with the optional negative flag, invoke ID, sequence,
    // and window. Each one sent is recorded in segment_acks_. drop_segment_ack suppresses one
    // positive ack for the matching sequence, once.
    const auto send_ack = [&](std::uint8_t sequence, bool negative) {
        if (!negative && drop_segment_ack == sequence) {
            drop_segment_ack = -1;
            return;
        }
        const BacBytes ack{static_cast<std::uint8_t>(PDU_TYPE_SEGMENT_ACK | (negative ? SEGMENT_ACK_NEGATIVE : 0)), invoke_id,
                           sequence, window};
        segment_acks_.push_back(ack);
        send_apdu(ack, false);
    };
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    do {
        const BacBytes datagram = receive(ms_left(deadline));
        BacMessage m;
        if (datagram.empty() || !bacnet_datagram_decode(datagram, last_from_, &m))
            continue;
        // Reject-Message-To-Network: a router cannot reach the request's network.
        if (m.network_message) {
            // Network message type 3 carries a reason octet and then a big-endian network number.
            // Only a rejection naming the routed network ends the wait.
            if (dnet_ != 0 && m.network_message_type == 3 && m.apdu.size() >= 3 &&
                ((m.apdu[1] << 8) | m.apdu[2]) == dnet_) {
                BacReply reply;
                reply.kind = BacReply::NetworkReject;
                reply.invoke_id = invoke_id;
                reply.reason = m.apdu[0];
                reply.network = dnet_;
                reply.from = m.from;
                return reply;
            }
            continue;
        }
        const BacBytes& apdu = m.apdu;
        // 0xF8 keeps the PDU type and the segmented-message bit and drops the lower flag bits, so
        // segments match whether or not more follow. Five octets are the minimum segmented
        // Complex-ACK header.
        const bool segment = apdu.size() >= 5 && (apdu[0] & 0xF8) == (PDU_TYPE_COMPLEX_ACK | SEGMENTED_MESSAGE);
        if (!segment) {
            const BacReply reply = bacnet_decode_reply(apdu);
            if (reply.kind != BacReply::None && reply.invoke_id == invoke_id)
                return reply;
            continue;
        }
        // Segments with another invoke ID are ignored, and so is every segment when this client
        // did not offer to accept segmentation.
        if (apdu[1] != invoke_id || !accept_segments)
            continue;
        const std::uint8_t sequence = apdu[2];
        const bool more = (apdu[0] & MORE_FOLLOWS) != 0;
        // lose_segment discards one segment with that sequence, once, as though it never arrived.
        if (lose_segment == sequence) {
            lose_segment = -1;
            continue;
        }
        // Reassembly starts only at sequence 0. That segment proposes the window, which is taken
        // as at least 1 and at most segment_window.
        if (last < 0) {
            if (sequence != 0)
                continue;
            window = std::min<std::uint8_t>(std::max<std::uint8_t>(apdu[3], 1), segment_window);
        } else if (sequence != static_cast<std::uint8_t>(last + 1)) {
            // Out of order or repeated: say what arrived; the sender goes on from there.
            send_ack(static_cast<std::uint8_t>(last), true);
            window_start = static_cast<std::uint8_t>(last);
            continue;
        }
        // Segment data follows five header octets: type, invoke ID, sequence, proposed window, and
        // service.
        data.insert(data.end(), apdu.begin() + 5, apdu.end());
        last = sequence;
        if (!more) {
            send_ack(sequence, false);
            // Rebuilt as an unsegmented Complex-ACK carrying the service from the segment header,
            // so bacnet_decode_reply accepts it.
            BacBytes whole{PDU_TYPE_COMPLEX_ACK, invoke_id, apdu[4]};
            whole.insert(whole.end(), data.begin(), data.end());
            return bacnet_decode_reply(whole);
        }
        // The first segment and each full window are acknowledged.
        if (sequence == 0 || static_cast<std::uint8_t>(sequence - window_start) == window) {
            send_ack(sequence, false);
            window_start = sequence;
        }
    } while (ms_left(deadline) > 0);
    return BacReply{};
}

BacReply BacnetClient::request(std::uint8_t service, const BacBytes& service_request)
{
    // A request is segmented only when segment_requests is set and the four-octet header plus the
    // request would exceed the peer's max APDU.
    if (segment_requests && 4 + service_request.size() > peer_max_apdu)
        return request_segmented(service, service_request);
    const std::uint8_t invoke_id = send_request(service, service_request);
    BacReply reply = wait_reply(invoke_id, timeout_ms);
    // Each retry re-sends the same APDU with the same invoke ID, counts it in resent_, and waits a
    // full timeout_ms again.
    for (int i = 0; reply.kind == BacReply::None && i < retries; ++i) {
        ++resent_;
        send_apdu(last_request_, true);
        reply = wait_reply(invoke_id, timeout_ms);
    }
    return reply;
}

// Sends the request in segments of peer_max_apdu minus 6 octets each, following the device's
// Segment-ACKs, then waits for the final reply. A peer_max_apdu of 50 with a 100-octet request
// gives three segments of 44, 44 and 12 octets. More than 255 segments, or a peer size that leaves
// no room for data, gives up with None.
BacReply BacnetClient::request_segmented(std::uint8_t service, const BacBytes& service_request)
{
    constexpr unsigned kHeader = 6;   // type, sizes, invoke ID, sequence, window, service
    if (peer_max_apdu <= kHeader)
        return BacReply{};
    const std::size_t size = peer_max_apdu - kHeader;
    const std::size_t count = (service_request.size() + size - 1) / size;
    if (count > 255)
        return BacReply{};
    const std::uint8_t invoke_id = next_invoke_;
    next_invoke_ = next_invoke_ == 255 ? 1 : static_cast<std::uint8_t>(next_invoke_ + 1);
    // lose_request_segment skips sending one segment, once, as though it had been lost.
    const auto send_segment = [&](std::size_t index) {
        if (lose_request_segment == static_cast<int>(index)) {
            lose_request_segment = -1;
            return;
        }
        const bool more = index + 1 < count;
        // Header octets: type and flags, sizes, invoke ID, sequence number, proposed window, and
        // service.
        BacBytes apdu{static_cast<std::uint8_t>(PDU_TYPE_CONFIRMED_SERVICE_REQUEST | SEGMENTED_MESSAGE |
                                                (more ? MORE_FOLLOWS : 0) |
                                                (accept_segments ? SEGMENTED_RESPONSE_ACCEPTED : 0)),
                      static_cast<std::uint8_t>((max_segments_code & 0x07) << 4 | apdu_encode_max_apdu(max_apdu)),
                      invoke_id, static_cast<std::uint8_t>(index), segment_window, service};
        const auto begin = service_request.begin() + static_cast<long>(index * size);
        apdu.insert(apdu.end(), begin, begin + static_cast<long>(std::min(size, service_request.size() - index * size)));
        request_segments_.push_back(apdu);
        send_apdu(apdu, true);
    };
    // The first segment goes alone; its Segment-ACK brings the window.
    std::size_t first = 0;   // first segment of the window in flight
    std::size_t window = 1;
    int retries = 0;
    send_segment(0);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        BacMessage m;
        // A silent period re-sends the whole window in flight, up to three times, each with a
        // fresh deadline. A fourth silence gives up.
        if (!receive_message(ms_left(deadline), &m)) {
            if (ms_left(deadline) > 0)
                continue;
            if (++retries > 3)
                return BacReply{};
            for (std::size_t i = first; i < std::min(count, first + window); ++i)
                send_segment(i);
            deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            continue;
        }
        const BacBytes& apdu = m.apdu;
        if (m.network_message || apdu.size() < 3 || apdu[1] != invoke_id)
            continue;
        // Any reply other than a Segment-ACK, such as an Error, Reject or Abort, ends the exchange
        // at once.
        if ((apdu[0] & 0xF0) != PDU_TYPE_SEGMENT_ACK) {
            const BacReply reply = bacnet_decode_reply(apdu);
            if (reply.kind != BacReply::None)
                return reply;
            continue;
        }
        // Only Segment-ACKs with the server bit set, that is, ones sent by the device, move the
        // window.
        if (apdu.size() < 4 || (apdu[0] & SEGMENT_ACK_SERVER) == 0)
            continue;
        // Positive or negative, every segment up to the one named arrived.
        const auto distance = static_cast<std::uint8_t>(apdu[2] - static_cast<std::uint8_t>(first));
        const bool negative = (apdu[0] & SEGMENT_ACK_NEGATIVE) != 0;
        // The first of the window lost: the device names the end of the last one.
        const bool resend = negative && first > 0 && distance == 0xFF;
        if (distance >= window && !resend)
            continue;   // a repeated Segment-ACK of an earlier window
        const std::size_t acked = resend ? first - 1 : first + distance;
        // Once the last segment is acknowledged, the device's actual answer is awaited as for an
        // unsegmented request.
        if (acked + 1 >= count)
            return wait_reply(invoke_id, timeout_ms);
        first = acked + 1;
        // The device's Segment-ACK sets the next window size, never less than 1.
        window = std::max<std::size_t>(apdu[3], 1);
        retries = 0;
        for (std::size_t i = first; i < std::min(count, first + window); ++i)
            send_segment(i);
        deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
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
    // Encoded as a complete confirmed request with invoke ID 0. The first four header octets are
    // dropped because request builds its own header; the methods below do the same.
    const int len = rp_encode_apdu(apdu, 0, &data);
    return request(SERVICE_CONFIRMED_READ_PROPERTY, BacBytes(apdu + 4, apdu + len));
}

BacReply BacnetClient::read_property_multiple(BACNET_OBJECT_TYPE type, std::uint32_t instance,
                                              const std::vector<BACNET_RPM_PROPERTY_REF>& refs)
{
    // Allows 16 octets plus 10 per property reference. If encoding fails, for instance because the
    // buffer is too small, nothing is sent.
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
    // Static, and reset on every call. A value longer than application_data returns None without
    // sending.
    static BACNET_WRITE_PROPERTY_DATA data;
    data = BACNET_WRITE_PROPERTY_DATA{};
    if (value.size() > sizeof data.application_data)
        return BacReply{};
    data.object_type = type;
    data.object_instance = instance;
    data.object_property = property;
    data.array_index = index;
    data.priority = priority;
    std::copy(value.begin(), value.end(), data.application_data);   // an empty list is a value too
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
    // A password that cannot be stored as a character string returns None without sending.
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
    // has_property selects Subscribe-COV-Property over plain Subscribe-COV.
    return request(data.has_property ? SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY : SERVICE_CONFIRMED_SUBSCRIBE_COV,
                   BacBytes(apdu + 4, apdu + len));
}

// Broadcasts Who-Is-Router-To-Network for one network, as a two-octet big-endian number. It then
// collects, each only once, the senders of I-Am-Router-To-Network messages that list that network
// before wait_ms runs out.
std::vector<std::string> BacnetClient::routers_to(std::uint16_t network, int wait_ms)
{
    broadcast_network_message(0 /* Who-Is-Router-To-Network */,
                              {static_cast<std::uint8_t>(network >> 8), static_cast<std::uint8_t>(network)});
    std::vector<std::string> routers;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    BacMessage m;
    while (ms_left(deadline) > 0 && receive_message(ms_left(deadline), &m)) {
        if (!m.network_message || m.network_message_type != 1 /* I-Am-Router-To-Network */)
            continue;
        // The payload is a list of two-octet network numbers; a trailing odd octet is ignored.
        for (std::size_t i = 0; i + 1 < m.apdu.size(); i += 2)
            if (((m.apdu[i] << 8) | m.apdu[i + 1]) == network &&
                std::find(routers.begin(), routers.end(), m.from) == routers.end())
                routers.push_back(m.from);
    }
    return routers;
}

// Sends Who-Is, either as a broadcast (set up first by listen_broadcasts) or unicast to the
// target. It then collects every I-Am that arrives within wait_ms. Other messages are read and
// dropped.
std::vector<BacIAm> BacnetClient::who_is(std::int32_t low, std::int32_t high, int wait_ms, bool broadcast,
                                         bool global)
{
    std::uint8_t apdu[16];
    const int len = whois_encode_apdu(apdu, low, high);
    if (broadcast) {
        listen_broadcasts();
        broadcast_apdu(BacBytes(apdu, apdu + len), global);
    } else {
        send_apdu(BacBytes(apdu, apdu + len), false);
    }
    std::vector<BacIAm> found;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    BacMessage m;
    while (ms_left(deadline) > 0 && receive_message(ms_left(deadline), &m)) {
        const BacBytes& a = m.apdu;
        // An I-Am APDU starts with the unconfirmed-request type octet followed by the service
        // octet, and the service data begins at octet 2.
        if (m.network_message || a.size() < 2 || a[0] != PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST ||
            a[1] != SERVICE_UNCONFIRMED_I_AM)
            continue;
        BacIAm iam;
        if (iam_decode_service_request(a.data() + 2, static_cast<unsigned>(a.size() - 2), &iam.device,
                                       &iam.max_apdu, &iam.segmentation, &iam.vendor) <= 0)
            continue;
        iam.from = m.from;
        iam.network = m.network;
        iam.mac = m.mac;
        // A device answers both to us and on the broadcast: list it once.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const BacIAm& f) {
            return f.device == iam.device && f.from == iam.from && f.network == iam.network && f.mac == iam.mac;
        });
        if (!seen)
            found.push_back(iam);
    }
    return found;
}

// Accepts only Original-Unicast, Original-Broadcast and Forwarded-NPDU frames. A forwarded frame
// carries the originator's address and port in six octets after the header. These become
// message->from, while message->peer always stays the endpoint the datagram actually came from.
bool bacnet_datagram_decode(const BacBytes& datagram, const sockaddr_in& from, BacMessage* message)
{
    if (datagram.size() < BVLC_HEADER + 2 || datagram[0] != BVLL_TYPE_BACNET_IP)
        return false;
    std::size_t offset = BVLC_HEADER;
    std::uint32_t origin = from.sin_addr.s_addr;
    std::uint16_t origin_port = from.sin_port;
    if (datagram[1] == BVLC_FORWARDED_NPDU) {
        if (datagram.size() < BVLC_HEADER + 8)
            return false;
        std::memcpy(&origin, datagram.data() + 4, 4);
        std::memcpy(&origin_port, datagram.data() + 8, 2);
        offset += 6;
    } else if (datagram[1] != BVLC_ORIGINAL_UNICAST_NPDU && datagram[1] != BVLC_ORIGINAL_BROADCAST_NPDU) {
        return false;
    }
    BACNET_ADDRESS src{};
    BACNET_NPDU_DATA npdu{};
    const int header = npdu_decode(datagram.data() + offset, static_cast<unsigned>(datagram.size() - offset),
                                   nullptr, &src, &npdu);
    if (header < 0)
        return false;
    message->from = endpoint_text(origin, origin_port);
    message->peer = from;
    message->network = src.net;
    // mac is empty when the NPDU carries no source network address.
    message->mac.assign(src.adr, src.adr + std::min<int>(src.len, MAX_MAC_LEN));
    message->network_message = npdu.network_layer_message;
    message->network_message_type = static_cast<std::uint8_t>(npdu.network_message_type);
    message->expecting_reply = npdu.data_expecting_reply;
    // Everything after the NPCI is the APDU, or the network message payload when network_message
    // is set.
    message->apdu.assign(datagram.begin() + static_cast<long>(offset) + header, datagram.end());
    return true;
}

BacBytes bacnet_datagram_apdu(const BacBytes& datagram)
{
    BacMessage m;
    // Returns an empty vector for undecodable frames and for network-layer messages alike.
    if (!bacnet_datagram_decode(datagram, sockaddr_in{}, &m) || m.network_message)
        return {};
    return m.apdu;
}

// Classifies an APDU by its high nibble. Fewer than three octets, or an unknown type, gives a
// default BacReply (None). invoke_id is always octet 1, and octet 2 is the service or the reason,
// depending on the type.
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
        // A segmented Complex-ACK returns None here; wait_reply reassembles the segments into an
        // unsegmented one before calling this.
        if (apdu[0] & SEGMENTED_MESSAGE)   // not for this client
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
            // a missing code stays 0, as printed
            (void)decode_application_enumerated(apdu.data() + pos + a, static_cast<unsigned>(apdu.size() - pos - a),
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

// Renders encoded application data as text. Opening and closing tags become braces, and each value
// goes through value_text. The first undecodable item ends the text with a count of remaining
// octets, for example "{12.5 true} <3 undecoded bytes>".
std::string bacnet_value_text(const std::uint8_t* data, unsigned len)
{
    std::string text;
    unsigned pos = 0;
    static BACNET_APPLICATION_DATA_VALUE value;
    while (pos < len) {
        if (decode_is_opening_tag(data + pos, len - pos) || decode_is_closing_tag(data + pos, len - pos)) {
            text += decode_is_opening_tag(data + pos, len - pos) ? "{" : "}";
            // Each opening or closing tag is counted as a single octet.
            pos += 1;
            continue;
        }
        const int n = bacapp_decode_application_data(data + pos, len - pos, &value);
        if (n <= 0)
            return text + (text.empty() ? "" : " ") + "<" + std::to_string(len - pos) + " undecoded bytes>";
        // A space separates items, except right after "{".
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
        return "error " + bacnet_enum_text(BacEnum::BACnetErrorClass, reply.error_class) + " " +
               bacnet_enum_text(BacEnum::BACnetErrorCode, reply.error_code);
    case BacReply::Reject: return "reject " + bacnet_enum_text(BacEnum::BACnetRejectReason, reply.reason);
    case BacReply::Abort: return "abort " + bacnet_enum_text(BacEnum::BACnetAbortReason, reply.reason);
    case BacReply::NetworkReject:
        return "reject-message-to-network " + bacnet_enum_text(BacEnum::BACnetRejectMessageToNetworkReason, reply.reason);
    }
    return "?";
}

// Short aliases come first, then the enumeration table by name or number. Numbers at or above
// MAX_BACNET_OBJECT_TYPE are refused.
bool bacnet_parse_object_type(const std::string& word, BACNET_OBJECT_TYPE* type)
{
    for (const Alias& a : kTypeAliases) {
        if (word == a.word) {
            *type = a.type;
            return true;
        }
    }
    const auto value = bacnet_enum_value(BacEnum::BACnetObjectType, word);
    if (!value || *value >= MAX_BACNET_OBJECT_TYPE)
        return false;
    *type = static_cast<BACNET_OBJECT_TYPE>(*value);
    return true;
}

bool bacnet_parse_property(const std::string& word, BACNET_PROPERTY_ID* property)
{
    const auto value = bacnet_enum_value(BacEnum::BACnetPropertyIdentifier, word);
    // A number stays within the standard's range; a name is taken as the table
    // numbers it (the SC port's properties lie above that range).
    const bool named = !word.empty() && !std::isdigit(static_cast<unsigned char>(word[0]));
    // "85" must lie within the standard range, while a name found in the table is accepted even
    // above it.
    if (!value || (*value > MAX_BACNET_PROPERTY_ID && !named))
        return false;
    *property = static_cast<BACNET_PROPERTY_ID>(*value);
    return true;
}

bool bacnet_parse_value(const std::string& word, BacBytes* encoded)
{
    // No property in mind: no enumeration words, no structures.
    std::string error;
    // Encodes with an Analog Value Description as the context, so the word is read as a plain
    // application value.
    return bacnet_value_word_encode(OBJECT_ANALOG_VALUE, PROP_DESCRIPTION, BACNET_ARRAY_ALL, word, encoded, &error);
}

namespace {

std::string bits_text(const BACNET_BIT_STRING& b)
{
    std::string out;
    for (std::uint8_t i = 0; i < bitstring_bits_used(&b); ++i)
        out += bitstring_bit(&b, i) ? '1' : '0';
    return out;
}

// Contents of [tag] ... [/tag] at data[*pos]; *pos moves past the closing tag.
bool constructed(const BacBytes& data, std::size_t* pos, std::uint8_t tag, BacBytes* inside)
{
    // bacapp_data_len gives the octets between the tags. The whole construct is then one opening
    // octet, those octets and one closing octet. At pos 0 with a length of 5, the contents are
    // octets 1 to 5 and pos becomes 7.
    const auto left = static_cast<std::uint32_t>(data.size() - *pos);
    if (!decode_is_opening_tag_number(data.data() + *pos, left, tag))
        return false;
    const int len = bacapp_data_len(data.data() + *pos, left, tag);
    if (len < 0 || *pos + 2 + static_cast<std::size_t>(len) > data.size())
        return false;
    inside->assign(data.begin() + static_cast<long>(*pos + 1), data.begin() + static_cast<long>(*pos + 1 + len));
    *pos += 2 + static_cast<std::size_t>(len);
    return true;
}

}  // namespace

// Decodes a list of event summaries in context tag 0, followed by a more-events boolean in tag 1.
// Each summary holds tags 0 to 6 in order. Any decoding failure, or any octet left over after the
// boolean, returns false with out left partly filled.
bool bacnet_decode_event_summaries(const BacBytes& data, BacEventSummaries* out)
{
    *out = BacEventSummaries{};
    std::size_t pos = 0;
    BacBytes list;
    if (!constructed(data, &pos, 0, &list))
        return false;
    for (std::size_t at = 0; at < list.size();) {
        BacEventSummary e;
        const std::uint8_t* p = list.data();
        // Recomputed on each call because at advances as fields are decoded.
        const auto left = [&] { return static_cast<std::uint32_t>(list.size() - at); };
        // Advances at only on a positive count, so a failed decode stops the chain.
        auto step = [&](int n) {
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
            return true;
        };
        BACNET_BIT_STRING bits{};
        BacBytes inside;
        if (!step(decode_context_object_id(p + at, left(), 0, &e.object_type, &e.instance)) ||
            !step(decode_context_enumerated(p + at, left(), 1, &e.event_state)) ||
            !step(decode_context_bitstring(p + at, left(), 2, &bits)))
            return false;
        e.acked = bits_text(bits);
        if (!constructed(list, &at, 3, &e.time_stamps) ||
            !step(decode_context_enumerated(p + at, left(), 4, &e.notify_type)) ||
            !step(decode_context_bitstring(p + at, left(), 5, &bits)))
            return false;
        e.enable = bits_text(bits);
        if (!constructed(list, &at, 6, &inside))
            return false;
        std::uint32_t off = 0;
        // e.priorities must be filled exactly by application unsigned values. Too few values, or
        // extra octets inside tag 6, fail.
        for (std::uint32_t& priority : e.priorities) {
            const int n = decode_application_unsigned(inside.data() + off, static_cast<std::uint32_t>(inside.size() - off),
                                                      &priority);
            if (n <= 0)
                return false;
            off += static_cast<std::uint32_t>(n);
        }
        if (off != inside.size())
            return false;
        out->events.push_back(e);
    }
    const int n = decode_context_boolean(data.data() + pos, static_cast<std::uint32_t>(data.size() - pos), 1,
                                         &out->more_events);
    return n > 0 && pos + static_cast<std::size_t>(n) == data.size();
}

// Recognizes confirmed and unconfirmed COV notifications. The confirmed form has a four-octet
// header with the invoke ID at octet 2 and the service at octet 3; the unconfirmed form has two
// octets. Each output pointer is optional and is written only after the decode succeeds.
bool bacnet_cov_notification(const BacBytes& apdu, BACNET_COV_DATA* data, bool* confirmed, std::uint8_t* invoke_id)
{
    std::size_t offset = 0;
    bool is_confirmed = false;
    std::uint8_t id = 0;
    // The type octet is compared exactly, so a confirmed request with any flag bits set is not
    // recognized.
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
    // Produces text of the form "cov <process> <object> remaining <seconds>:" followed by one
    // "property value;" entry per value.
    std::string text = "cov " + std::to_string(data.subscriberProcessIdentifier) + " " +
                       bacnet_object_id_text(data.monitoredObjectIdentifier.type,
                                             data.monitoredObjectIdentifier.instance) +
                       " remaining " + std::to_string(data.timeRemaining) + ":";
    // value_count bounds the loop, so only the values the decoder filled in are printed.
    for (std::uint8_t i = 0; i < data.value_count; ++i) {
        const auto& v = data.values[i];
        const BacJson value = bacnet_property_json(data.monitoredObjectIdentifier.type, v.propertyIdentifier,
                                                   v.arrayIndex, v.value, v.value_len);
        text.append(" ")
            .append(bacnet_enum_text(BacEnum::BACnetPropertyIdentifier, v.propertyIdentifier))
            .append(" ")
            .append(bacnet_value_line(value))
            .append(";");
    }
    return text;
}
