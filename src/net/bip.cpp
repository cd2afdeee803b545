#include "net/bip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "net/link_port.h"
#include "platform/limits.h"
#include "platform/module_state.h"

namespace {

// Datagrams held for one sendmmsg; the UDP thread's only.
constexpr unsigned SEND_BATCH = LIMIT_BIP_SEND_BATCH;
constexpr unsigned SEND_FRAME_MAX = LIMIT_BIP_FRAME_BYTES;
static_assert(SEND_FRAME_MAX >= 10 + LIMIT_NPDU_BYTES, "a Forwarded-NPDU of the largest NPDU is held like any other");
struct SendBatch {
    std::array<std::array<uint8_t, SEND_FRAME_MAX>, SEND_BATCH> frames;
    std::array<struct sockaddr_in, SEND_BATCH> to;
    std::array<struct iovec, SEND_BATCH> iov;
    std::array<struct mmsghdr, SEND_BATCH> msgs;
    std::array<bool, SEND_BATCH> counted;   // a PDU of the port's statistics
    unsigned count = 0;
    int refused = 0;
};

// System-call headers of the last receive batch (the UDP thread's).
constexpr unsigned RECV_BATCH = 64;
struct ReceiveHeaders {
    std::array<struct mmsghdr, RECV_BATCH> msgs;
    std::array<struct iovec, RECV_BATCH> iov;
    const BIP_DATAGRAM* batch = nullptr;
    unsigned built = 0;
};

struct BipState {
    // Set at link start, read by the UDP thread and by every sender.
    std::atomic<int> BIP_Socket{-1};
    std::atomic<uint32_t> BIP_Address{0};
    std::atomic<uint32_t> BIP_Broadcast_Address{0};
    std::atomic<uint32_t> BIP_Netmask{0};     // network order; 0 unknown
    std::atomic<uint32_t> BIP_Gateway{0};     // network order; 0 none
    std::atomic<uint16_t> BIP_Port{0};
    SendBatch send_batch{};
    ReceiveHeaders receive_headers{};
};
BipState state;
// An open socket is closed before the state is made anew.
KLX_MODULE_STATE(state, "net/bip", [] {
    bip_cleanup();
    std::destroy_at(&state);
    std::construct_at(&state);
});
constexpr bool BIP_Debug = false;

// Closes the socket when set-up fails half way; errno still tells the caller why.
void fail_socket(int sock, const char* message) {
    const int err = errno;
    close(sock);
    state.BIP_Socket = -1;
    printf("%s", message);
    errno = err;
}

}  // namespace

int get_local_ifr_ioctl(const char* ifname, struct ifreq* ifr, int request) {
    if (ifname == nullptr || ifr == nullptr || std::strlen(ifname) >= IFNAMSIZ) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return -1;
    std::memset(ifr, 0, sizeof *ifr);
    std::strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
    const int rv = ioctl(fd, static_cast<unsigned long>(request), ifr);
    close(fd);
    return rv < 0 ? -1 : 0;
}

int get_local_address_ioctl(const char* ifname, struct in_addr* addr, int request) {
    struct ifreq ifr {};
    if (addr == nullptr || get_local_ifr_ioctl(ifname, &ifr, request) < 0) return -1;
    struct sockaddr_in sin {};
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    *addr = sin.sin_addr;
    return 0;
}

// Gateway of the interface's default route (/proc/net/route, network order); 0 when none.
static uint32_t default_gateway(const char* ifname) {
    FILE* f = std::fopen("/proc/net/route", "r");
    if (f == nullptr || ifname == nullptr) {
        if (f != nullptr) std::fclose(f);
        return 0;
    }
    char line[256];
    uint32_t found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        char name[IFNAMSIZ + 1] = {};
        unsigned destination = 1, gateway = 0;
        if (std::sscanf(line, "%16s %x %x", name, &destination, &gateway) == 3 && destination == 0 &&
            std::strcmp(name, ifname) == 0)
            found = gateway;   // printed in network order already
    }
    std::fclose(f);
    return found;
}

void bip_set_interface(const char* ifname) {
    struct in_addr local {};
    if (get_local_address_ioctl(ifname, &local, SIOCGIFADDR) < 0) local.s_addr = 0;
    state.BIP_Address = local.s_addr;
    struct in_addr netmask {};
    state.BIP_Gateway = default_gateway(ifname);
    if (get_local_address_ioctl(ifname, &netmask, SIOCGIFNETMASK) < 0) {
        state.BIP_Netmask = 0;
        state.BIP_Broadcast_Address = INADDR_BROADCAST;
    } else {
        state.BIP_Netmask = netmask.s_addr;
        state.BIP_Broadcast_Address = local.s_addr | ~netmask.s_addr;
    }
    if (BIP_Debug) {
        struct in_addr bcast {};
        bcast.s_addr = state.BIP_Broadcast_Address;
        fprintf(stderr, "Interface: %s\n", ifname);
        fprintf(stderr, "IP Address: %s\n", inet_ntoa(local));
        fprintf(stderr, "IP Broadcast Address: %s\n", inet_ntoa(bcast));
    }
}

namespace {

// Whether the port is free on the interface's own address: bound there
// without SO_REUSEADDR, the probe fails on any socket that would take the
// unicasts (on that address or on any address, shared or not), while a tool
// listening only on the broadcast address of the port does not count.
bool port_free_for_unicast(uint32_t address, uint16_t port) {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) return false;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    sin.sin_port = port;
    const bool free = bind(probe, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0;
    const int err = errno;
    close(probe);
    errno = err;
    return free;
}

}  // namespace

bool bip_init(const char* ifname) {
    bip_set_interface(ifname != nullptr ? ifname : "eth0");
    // A shared port hands the unicasts to whichever socket bound last: a second
    // controller on the port took every request of the first. Refused instead.
    if (!port_free_for_unicast(state.BIP_Address != 0 ? state.BIP_Address.load() : htonl(INADDR_LOOPBACK), state.BIP_Port)) {
        const int err = errno;
        state.BIP_Socket = -1;
        printf("Error binding\n\r");
        errno = err;
        return false;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0) {
        const int err = errno;
        state.BIP_Socket = -1;
        printf("Error setting socket\n\r");
        errno = err;
        return false;
    }
    int on = 1;
    // Shared only with sockets that ask for it too and that the probe let
    // through: a tool on this host listening on the port's broadcast address
    // (bacnet who-is, listen), before or after the controller starts.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        fail_socket(sock, "Error setting socket options 1\n\r");
        return false;
    }
    // For sending; bound to any address the socket receives broadcasts anyway.
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        fail_socket(sock, "Error setting socket options 2\n\r");
        return false;
    }
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = state.BIP_Port;
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) < 0) {
        fail_socket(sock, "Error binding\n\r");
        return false;
    }
    // The UDP thread drains everything ready after each wake-up: never block in recvfrom.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
    state.BIP_Socket = sock;
    return true;
}

void bip_cleanup() {
    const int sock = state.BIP_Socket.exchange(-1);
    if (sock >= 0) close(sock);
}

int bip_receive(uint8_t* buffer, uint16_t max_len, struct sockaddr_in* from) {
    const int sock = state.BIP_Socket;
    if (sock < 0 || buffer == nullptr || from == nullptr) return -1;
    socklen_t from_len = sizeof *from;
    const ssize_t n = recvfrom(sock, buffer, max_len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(from), &from_len);
    return n < 0 ? -1 : static_cast<int>(n);
}

namespace {

// The sending thread's own: flags per thread, not module state.
thread_local bool send_holding = false;
thread_local bool count_next = false;

void count_pdu(bool sent) { link_port_inc(BACNET_PORT_BIP, sent ? PORT_PACKET_TX : PORT_PACKET_INVALID); }

void send_held() {
    SendBatch& b = state.send_batch;
    const int sock = state.BIP_Socket;
    unsigned done = 0;
    auto settle = [&b, &done](unsigned n, bool sent) {
        for (const unsigned end = done + n; done < end; ++done) {
            if (b.counted[done]) count_pdu(sent);
            if (!sent) ++b.refused;
        }
    };
    while (done < b.count) {
        if (sock < 0) {
            settle(b.count - done, false);
            break;
        }
        const int sent = sendmmsg(sock, &b.msgs[done], b.count - done, 0);
        if (sent > 0)
            settle(static_cast<unsigned>(sent), true);
        else if (errno != EINTR)
            settle(1, false);   // this one is lost, as a failed sendto loses it
    }
    b.count = 0;
}

}  // namespace

int bip_receive_many(BIP_DATAGRAM* batch, unsigned count) {
    const int sock = state.BIP_Socket;
    if (sock < 0 || batch == nullptr || count == 0) return 0;
    count = std::min(count, RECV_BATCH);
    // Built only for a batch they do not describe yet: building 63 of them
    // after every wait cost more than the receive of one datagram.
    ReceiveHeaders& r = state.receive_headers;
    if (batch != r.batch || count > r.built) {
        for (unsigned i = 0; i < count; ++i) {
            r.iov[i] = {batch[i].data, batch[i].size};
            struct msghdr& h = r.msgs[i].msg_hdr;
            h.msg_name = &batch[i].from;
            h.msg_namelen = sizeof batch[i].from;
            h.msg_iov = &r.iov[i];
            h.msg_iovlen = 1;
            h.msg_control = nullptr;
            h.msg_controllen = 0;
            h.msg_flags = 0;
        }
        r.batch = batch;
        r.built = count;
    }
    const int n = recvmmsg(sock, r.msgs.data(), count, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        struct mmsghdr& m = r.msgs[static_cast<size_t>(i)];
        batch[i].len = static_cast<uint16_t>(m.msg_len);
        m.msg_hdr.msg_namelen = sizeof batch[i].from;   // the kernel wrote the sender's length there
    }
    return n;
}

void bip_send_hold() {
    state.send_batch.count = 0;
    state.send_batch.refused = 0;
    send_holding = true;
}

int bip_send_flush() {
    send_held();
    send_holding = false;
    const int refused = state.send_batch.refused;
    state.send_batch.refused = 0;
    return refused;
}

void bip_count_next_datagram() { count_next = true; }

void bip_count_end() {
    if (count_next) count_pdu(false);   // it never came to the socket
    count_next = false;
}

int bip_send_datagram(const uint8_t* frame, unsigned length, const struct sockaddr_in* to) {
    const bool counted = std::exchange(count_next, false);
    const int sock = state.BIP_Socket;
    if (sock < 0) {
        if (counted) count_pdu(false);
        return 0;
    }
    if (send_holding && (length > SEND_FRAME_MAX || frame == nullptr || to == nullptr)) send_held();   // keeps the order
    if (send_holding && length <= SEND_FRAME_MAX && frame != nullptr && to != nullptr) {
        SendBatch& b = state.send_batch;
        if (b.count == SEND_BATCH) send_held();
        const unsigned i = b.count++;
        b.counted[i] = counted;
        std::memcpy(b.frames[i].data(), frame, length);
        b.to[i] = *to;
        b.iov[i] = {b.frames[i].data(), length};
        b.msgs[i] = {};
        b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
        b.msgs[i].msg_hdr.msg_name = &b.to[i];
        b.msgs[i].msg_hdr.msg_namelen = sizeof b.to[i];
        return static_cast<int>(length);
    }
    const auto sent = sendto(sock, frame, length, 0, reinterpret_cast<const struct sockaddr*>(to), sizeof *to);
    if (counted) count_pdu(sent >= 0);
    return static_cast<int>(sent);
}

uint32_t bip_getaddrbyname(const char* host_name) {
    if (host_name == nullptr || *host_name == '\0') return 0;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host_name, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
    uint32_t address = 0;
    for (auto* ai = result; ai != nullptr && address == 0; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin {};
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            address = sin.sin_addr.s_addr;
        }
    }
    freeaddrinfo(result);
    return address;
}

void bip_set_socket(int sock_fd) { state.BIP_Socket = sock_fd; }
int bip_socket() { return state.BIP_Socket; }
void bip_set_addr(uint32_t net_address) { state.BIP_Address = net_address; }
uint32_t bip_get_addr() { return state.BIP_Address; }
void bip_set_broadcast_addr(uint32_t net_address) { state.BIP_Broadcast_Address = net_address; }
uint32_t bip_get_netmask() { return state.BIP_Netmask; }
uint32_t bip_get_gateway() { return state.BIP_Gateway; }
uint32_t bip_get_broadcast_addr() { return state.BIP_Broadcast_Address; }
void bip_set_port(uint16_t port) { state.BIP_Port = port; }
uint16_t bip_get_port() { return state.BIP_Port; }

void bip_encode_mac(uint8_t* mac, uint32_t net_address, uint16_t port) {
    std::memcpy(mac, &net_address, 4);
    std::memcpy(mac + 4, &port, 2);
}

void bip_decode_mac(const uint8_t* mac, uint32_t* net_address, uint16_t* port) {
    if (net_address != nullptr) std::memcpy(net_address, mac, 4);
    if (port != nullptr) std::memcpy(port, mac + 4, 2);
}

void bip_get_my_address(BACNET_ADDRESS* my_address) {
    if (my_address == nullptr) return;
    *my_address = BACNET_ADDRESS{};
    my_address->mac_len = 6;
    bip_encode_mac(my_address->mac, state.BIP_Address, state.BIP_Port);
}

void bip_get_my_routed_address(BACNET_ADDRESS* my_address) {
    if (my_address == nullptr) return;
    my_address->mac_len = 6;
    bip_encode_mac(my_address->mac, state.BIP_Address, state.BIP_Port);
}

void bip_get_broadcast_address(BACNET_ADDRESS* dest) {
    if (dest == nullptr) return;
    *dest = BACNET_ADDRESS{};
    dest->mac_len = 6;
    bip_encode_mac(dest->mac, state.BIP_Broadcast_Address, state.BIP_Port);
    dest->net = BACNET_BROADCAST_NETWORK;
}
