// The UDP thread's batched socket calls, on real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "net/bip.h"

namespace {

// Binds to loopback with port 0 so the kernel picks a free port; getsockname then reads back the
// real address and port for the caller.
int bound_socket(sockaddr_in* where)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (where != nullptr)
        *where = a;
    return fd;
}

// The link's socket and a peer, closed again afterwards.
class BipBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link socket is handed to the bip layer, so bip_send_datagram and bip_receive_many
        // work on it; the peer socket is the far end that the test reads and writes directly.
        link_ = bound_socket(&link_addr_);
        peer_ = bound_socket(&peer_addr_);
        bip_set_socket(link_);
    }
    void TearDown() override
    {
        // Detached before close so the bip layer no longer refers to a descriptor number that
        // could be reused.
        bip_set_socket(-1);
        close(link_);
        close(peer_);
    }
    // Everything the peer has received so far, without waiting.
    std::vector<std::string> at_peer() const
    {
        std::vector<std::string> got;
        std::array<char, 4096> buf{};
        // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop without
        // blocking.
        for (ssize_t n; (n = recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;)
            got.emplace_back(buf.data(), static_cast<std::size_t>(n));
        return got;
    }
    int send(const std::string& s) const
    {
        return bip_send_datagram(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<unsigned>(s.size()),
                                 &peer_addr_);
    }

    int link_ = -1;
    int peer_ = -1;
    sockaddr_in link_addr_{};
    sockaddr_in peer_addr_{};
};

TEST_F(BipBatch, HeldDatagramsLeaveAtTheFlushInOrderAndAnOversizedOneKeepsItsPlace)
{
    EXPECT_EQ(send("direct"), 6);
    EXPECT_EQ(at_peer(), std::vector<std::string>{"direct"});

    // While holding, sends return the byte count at once but nothing reaches the peer until a
    // flush or an oversized datagram.
    bip_send_hold();
    EXPECT_EQ(send("a"), 1);
    EXPECT_EQ(send("b"), 1);
    EXPECT_TRUE(at_peer().empty());
    // Larger than a held slot: what was held goes first, then this one.
    const std::string big(2000, 'x');
    // The four datagrams arrive as a, b, then the 2000-byte one, while "c" is held again behind
    // it.
    EXPECT_EQ(send(big), 2000);
    EXPECT_EQ(send("c"), 1);
    EXPECT_EQ(at_peer(), (std::vector<std::string>{"a", "b", big}));
    // The flush returns 0 on success and releases "c", the only datagram still held.
    EXPECT_EQ(bip_send_flush(), 0);
    EXPECT_EQ(at_peer(), std::vector<std::string>{"c"});

    // More than one batch holds.
    bip_send_hold();
    std::vector<std::string> many;
    for (int i = 0; i < 70; ++i) {
        many.push_back(std::to_string(i));
        send(many.back());
    }
    EXPECT_EQ(bip_send_flush(), 0);
    EXPECT_EQ(at_peer(), many);
    // Not holding any more: sent at once.
    send("after");
    EXPECT_EQ(at_peer(), std::vector<std::string>{"after"});
}

TEST_F(BipBatch, ReceiveManyTakesEveryWaitingDatagramWithItsSenderAndNeverBlocks)
{
    // Eight 64-byte buffers; each entry gets its buffer and capacity before the call, and the call
    // fills in the length and sender.
    std::array<std::array<std::uint8_t, 64>, 8> buffers{};
    std::array<BIP_DATAGRAM, 8> batch{};
    for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i] = {buffers[i].data(), static_cast<std::uint16_t>(buffers[i].size()), 0, {}};
    // With nothing queued the call returns 0 at once instead of waiting.
    EXPECT_EQ(bip_receive_many(batch.data(), batch.size()), 0);

    const std::vector<std::string> sent = {"one", "two", "three"};
    for (const auto& s : sent)
        sendto(peer_, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&link_addr_), sizeof link_addr_);
    // Three datagrams are waiting, so three of the eight entries are filled, in the order they
    // were sent.
    ASSERT_EQ(bip_receive_many(batch.data(), batch.size()), 3);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch[i].data), batch[i].len), sent[i]);
        EXPECT_EQ(batch[i].from.sin_port, peer_addr_.sin_port);
    }
    // A datagram longer than its buffer is cut to the buffer, as recvfrom does.
    const std::string long_one(100, 'y');
    sendto(peer_, long_one.data(), long_one.size(), 0, reinterpret_cast<const sockaddr*>(&link_addr_),
           sizeof link_addr_);
    ASSERT_EQ(bip_receive_many(batch.data(), 1), 1);
    // The 100-byte datagram is cut to its 64-byte buffer, and the next call finds nothing, so the
    // cut remainder is dropped rather than left in the queue.
    EXPECT_EQ(batch[0].len, 64);
    EXPECT_EQ(bip_receive_many(batch.data(), batch.size()), 0);
}

}  // namespace
