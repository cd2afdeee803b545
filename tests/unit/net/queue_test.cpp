#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "net/bacnet_msg_queue.h"

namespace {

// The link threads fill a queue while the BACnet task drains it: every
// message that went in comes out once, in order per producer.
TEST(MessageQueue, ProducersAndConsumerShareOneQueue) {
    bacnet_queue_init();
    constexpr int kPerProducer = 5000;
    std::atomic<int> taken{0};
    std::atomic<bool> out_of_order{false};
    auto produce = [](std::uint8_t who) {
        _bcnet_queue_msg msg{};
        msg.len = 5;
        msg.data[0] = who;
        for (std::uint32_t n = 0; n < kPerProducer;) {
            std::memcpy(&msg.data[1], &n, sizeof n);
            if (bacnet_queue_InsertInQueue(QUEUE_BIP_RX, &msg) > 0) ++n;
            else std::this_thread::yield();   // full: the consumer catches up
        }
    };
    std::thread consumer([&] {
        std::uint32_t next[2] = {0, 0};
        _bcnet_queue_msg msg{};
        while (taken < 2 * kPerProducer) {
            if (bacnet_queue_GetFromQueue(QUEUE_BIP_RX, &msg) == 0) {
                std::this_thread::yield();
                continue;
            }
            std::uint32_t n;
            std::memcpy(&n, &msg.data[1], sizeof n);
            if (msg.data[0] > 1 || n != next[msg.data[0]]++) out_of_order = true;
            ++taken;
        }
    });
    std::thread a(produce, 0), b(produce, 1);
    a.join();
    b.join();
    consumer.join();
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_BIP_RX), 0);
}

}  // namespace
