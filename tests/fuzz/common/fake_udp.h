#pragma once

// A BACnet/IP socket without a network, for the BVLC fuzz target: this
// program's own poll, recvfrom and sendto take the place of the C library's
// for one made-up descriptor (the program's definitions win at link time).
// poll and recvfrom hand out the one datagram set with fake_udp_deliver,
// with the sender given there; sendto keeps the frames the device sends for
// the target to check. Any other descriptor goes to the kernel. Include in
// one fuzz target only.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace fuzz {

inline constexpr int kFakeSocket = 1000;

struct FakeUdp {
    std::span<const std::uint8_t> datagram;
    bool pending = false;
    std::uint32_t sender_address = 0;   // network order
    std::uint16_t sender_port = 0;      // network order
    std::vector<std::vector<std::uint8_t>> sent;
};

inline FakeUdp& fake_udp()
{
    static FakeUdp udp;
    return udp;
}

inline void fake_udp_deliver(std::span<const std::uint8_t> datagram, std::uint32_t address, std::uint16_t port)
{
    FakeUdp& u = fake_udp();
    u.datagram = datagram;
    u.pending = true;
    u.sender_address = address;
    u.sender_port = port;
}

}  // namespace fuzz

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    if (nfds == 1 && fds[0].fd == fuzz::kFakeSocket) {
        fds[0].revents = fuzz::fake_udp().pending ? POLLIN : 0;
        return fuzz::fake_udp().pending ? 1 : 0;
    }
    struct timespec ts {timeout / 1000, (timeout % 1000) * 1000000L};
    return static_cast<int>(syscall(SYS_ppoll, fds, nfds, timeout < 0 ? nullptr : &ts, nullptr, 0));
}

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen)
{
    if (fd != fuzz::kFakeSocket) return syscall(SYS_recvfrom, fd, buf, len, flags, from, fromlen);
    fuzz::FakeUdp& u = fuzz::fake_udp();
    if (!u.pending) return -1;
    u.pending = false;
    // A datagram longer than the buffer is cut, as UDP does.
    const size_t n = u.datagram.size() < len ? u.datagram.size() : len;
    if (n > 0) std::memcpy(buf, u.datagram.data(), n);
    if (from != nullptr && fromlen != nullptr && *fromlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = u.sender_address;
        sin.sin_port = u.sender_port;
        std::memcpy(from, &sin, sizeof sin);
        *fromlen = sizeof sin;
    }
    return static_cast<ssize_t>(n);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen)
{
    if (fd != fuzz::kFakeSocket) return syscall(SYS_sendto, fd, buf, len, flags, to, tolen);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    fuzz::fake_udp().sent.emplace_back(p, p + len);
    return static_cast<ssize_t>(len);
}
