#include "net/bacnet_msg_queue.h"
#include "platform/module_state.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Everything the five queues hold; bacnet_queue_init() starts it over. The
// lock is the queues' critical section: a leaf, never held while calling out.
struct QueueState {
    std::array<std::array<_bcnet_queue_msg, BACNET_QUEUE_SLOTS>, BACNET_QUEUE_COUNT> storage;
    std::array<BACNET_RINGBUF, BACNET_QUEUE_COUNT> rings;
    // Each ring's count, written under the lock: a link thread looks at its
    // queues on every pass, mostly to find them empty, without the lock.
    std::array<std::atomic<int>, BACNET_QUEUE_COUNT> counts{};
    std::mutex mx;
};
QueueState state;
KLX_MODULE_STATE(state, "net/bacnet_msg_queue", bacnet_queue_init);

int advance(const BACNET_RINGBUF* ring, int index) { return index + 1 >= ring->size ? 0 : index + 1; }

// The header and the bytes in use: most PDUs are a few dozen bytes of a buffer
// of a full frame, and copying whole elements dominated the cost of a request.
void copy_msg(_bcnet_queue_msg& to, const _bcnet_queue_msg& from) {
    to.dest_mask = from.dest_mask;
    to.src = from.src;
    to.npdu_data = from.npdu_data;
    to.len = from.len;
    std::memcpy(to.data, from.data, std::min<std::size_t>(from.len, sizeof from.data));
}

// Holds the queues' critical section for one scope.
struct Critical {
    std::lock_guard<std::mutex> hold{state.mx};
};

bool valid_index(int index) { return index >= 0 && index < BACNET_QUEUE_COUNT; }

}  // namespace

void bacnet_msg_init(BACNET_RINGBUF* ring, _bcnet_queue_msg* slots, int size) {
    if (ring == nullptr) return;
    ring->actual_index = 0;
    ring->base_index = 0;
    ring->size = size;
    ring->pData = slots;
}

int bacnet_msg_ActualSize(const BACNET_RINGBUF* ring) {
    if (ring == nullptr) return -1;
    if (ring->actual_index >= ring->base_index) return ring->actual_index - ring->base_index;
    return ring->size - ring->base_index + ring->actual_index;
}

bool bacnet_msg_isQueueFull(const BACNET_RINGBUF* ring) {
    return ring != nullptr && bacnet_msg_ActualSize(ring) >= ring->size - 1;
}

int bacnet_msg_InsertInQueue(BACNET_RINGBUF* ring, const _bcnet_queue_msg* msg) {
    if (ring == nullptr || msg == nullptr || ring->pData == nullptr || ring->size < 2) return -1;
    if (bacnet_msg_isQueueFull(ring)) return -1;
    copy_msg(ring->pData[ring->actual_index], *msg);
    ring->actual_index = advance(ring, ring->actual_index);
    return bacnet_msg_ActualSize(ring);
}

int bacnet_msg_GetFromQueue(BACNET_RINGBUF* ring, _bcnet_queue_msg* msg) {
    if (ring == nullptr || msg == nullptr || ring->pData == nullptr) return 0;
    const int count = bacnet_msg_ActualSize(ring);
    if (count < 1) return 0;
    copy_msg(*msg, ring->pData[ring->base_index]);
    ring->base_index = advance(ring, ring->base_index);
    return count;
}

void bacnet_queue_init() {
    for (int i = 0; i < BACNET_QUEUE_COUNT; ++i)
        bacnet_queue_reset(i);
}

void bacnet_queue_reset(int index) {
    if (!valid_index(index)) return;
    Critical cs;
    bacnet_msg_init(&state.rings[index], state.storage[index].data(), BACNET_QUEUE_SLOTS);
    state.counts[index].store(0, std::memory_order_release);
}

int bacnet_queue_ActualSize(int index) {
    if (!valid_index(index)) return 0;
    return state.counts[index].load(std::memory_order_acquire);
}

int bacnet_queue_InsertInQueue(int index, const _bcnet_queue_msg* msg) {
    if (!valid_index(index) || msg == nullptr) return 0;
    Critical cs;
    if (state.rings[index].pData == nullptr)
        bacnet_msg_init(&state.rings[index], state.storage[index].data(), BACNET_QUEUE_SLOTS);
    const int count = bacnet_msg_InsertInQueue(&state.rings[index], msg);
    if (count >= 0) state.counts[index].store(count, std::memory_order_release);
    return count;
}

int bacnet_queue_GetFromQueue(int index, _bcnet_queue_msg* msg) {
    if (!valid_index(index) || msg == nullptr) return 0;
    // Empty: nothing to lock for. An element filed just now is taken next time.
    if (state.counts[index].load(std::memory_order_acquire) == 0) return 0;
    Critical cs;
    const int count = bacnet_msg_GetFromQueue(&state.rings[index], msg);
    if (count > 0) state.counts[index].store(count - 1, std::memory_order_release);
    return count;
}
