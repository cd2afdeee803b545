#pragma once

// A BACnet/IP test peer: a real UDP socket on loopback that sends frames to the
// device's port and receives what the device sends back.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace bip_test {

using Bytes = std::vector<uint8_t>;

// A UDP port nobody uses right now.
inline uint16_t free_udp_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// BVLC frame: 0x81, function, length, data.
inline Bytes bvlc(uint8_t function, const Bytes& data = {})
{
    const size_t len = data.size() + 4;
    Bytes f = {0x81, function, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

class Peer {
public:
    explicit Peer(uint16_t device_port) : device_port_(device_port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;   // any address: broadcasts to our port arrive too
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = sin.sin_port;
    }
    ~Peer() { close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const Bytes& frame) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(device_port_);
        sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Next datagram within timeout_ms, or none.
    std::optional<Bytes> receive(int timeout_ms = 1000) const
    {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
        Bytes buf(2048);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Datagrams until one matches pred or the deadline passes.
    template <class Pred>
    std::optional<Bytes> receive_until(Pred pred, int timeout_ms = 5000) const
    {
        for (int waited = 0; waited < timeout_ms; waited += 100)
            if (auto f = receive(100); f && pred(*f)) return f;
        return std::nullopt;
    }

    uint16_t port_net() const { return port_; }   // network order
    // Address and port as 6 octets on the wire (127.0.0.1, port).
    Bytes endpoint() const
    {
        return {127, 0, 0, 1, static_cast<uint8_t>(ntohs(port_) >> 8), static_cast<uint8_t>(ntohs(port_))};
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t device_port_;
};

}  // namespace bip_test
