#include "net/link_common.h"

#include <atomic>

#include "platform/bsp_time.h"

namespace {

// Queued from any thread while the links start and stop.
std::atomic<void (*)(void)> bip_wakeup{nullptr};
std::atomic<void (*)(void)> mstp_wakeup{nullptr};

std::atomic<void (*)(void)>* wakeup_of(uint8_t port) {
    if (port == BACNET_PORT_BIP) return &bip_wakeup;
    if (port == BACNET_PORT_MSTP) return &mstp_wakeup;
    return nullptr;
}

}  // namespace

bool LinkTimer::elapsed() const { return Time_elapsedTimer(start, limit) != 0; }

void LinkTimer::restart(uint64_t new_limit) {
    start = Time_getTimer();
    limit = new_limit;
}

uint64_t LinkTimer::wait() const {
    const uint64_t e = Time_getElapsed(start);
    return e > limit ? 0 : limit - e + 1;
}

bool link_queue_received(int queue, uint8_t port, uint8_t medium, const BACNET_ADDRESS& src, uint16_t len,
                         _bcnet_queue_msg* msg) {
    msg->dest_mask = medium;
    msg->src = src;
    msg->src.source_net = port;
    msg->npdu_data = BACNET_NPDU_DATA{};
    msg->len = len;
    return bacnet_queue_InsertInQueue(queue, msg) >= 0;
}

void link_set_wakeup(uint8_t port, void (*wakeup)(void)) {
    if (auto* slot = wakeup_of(port)) slot->store(wakeup);
}

void link_wakeup(uint8_t port) {
    auto* slot = wakeup_of(port);
    if (slot == nullptr) return;
    if (auto fn = slot->load()) fn();
}
