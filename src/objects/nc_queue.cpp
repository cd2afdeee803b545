/*
 * A fixed ring of notification messages. base_queue is the oldest slot and index the next free
 * one; equal indices mean empty, so one slot always stays unused to tell full from empty. Push
 * copies a message into index and advances it, and pop returns the slot at base_queue and advances
 * that.
 */
#include "objects/nc_queue.h"

#include "platform/bsp_time.h"

namespace {

// Wraps at the end: with 16 slots, 15 advances to 0.
int advance(int i) { return i >= NC_QUEUE_SLOTS - 1 ? 0 : i + 1; }

} // namespace

void nc_queue_init(_nc_queue* queue)
{
    if (queue == nullptr) return;
    queue->base_queue = 0;
    queue->index = 0;
}

int nc_queue_size(const _nc_queue* queue)
{
    if (queue == nullptr) return 0;
    if (queue->index > queue->base_queue) return queue->index - queue->base_queue;
    // Wrapped case: base 14 and index 2 with 16 slots give 16 - 14 + 2 = 4 messages.
    if (queue->index < queue->base_queue) return NC_QUEUE_SLOTS - queue->base_queue + queue->index;
    return 0;
}

bool nc_queue_push(_nc_queue* queue, const _an_nc_message* msg, bool stamp)
{
    // Full at SLOTS - 1 messages, because filling the last slot would make index equal base_queue
    // and the ring would read as empty.
    if (queue == nullptr || msg == nullptr || nc_queue_size(queue) >= NC_QUEUE_SLOTS - 1) return false;
    _an_nc_message& slot = queue->message[static_cast<std::size_t>(queue->index)];
    slot = *msg;
    // An unstamped push keeps the message's own timer, which the drain uses when it requeues a
    // retry that is still waiting.
    if (stamp) slot.timer = static_cast<unsigned long>(Time_getTimer());
    queue->index = advance(queue->index);
    return true;
}

_an_nc_message* nc_queue_pop(_nc_queue* queue)
{
    if (nc_queue_size(queue) == 0) return nullptr;
    // The result points into the ring, and the next push can overwrite that slot, so callers copy
    // it first.
    _an_nc_message* msg = &queue->message[static_cast<std::size_t>(queue->base_queue)];
    queue->base_queue = advance(queue->base_queue);
    return msg;
}

_an_nc_message nc_queue_compileMessage(_a_value_object* sender, std::uint32_t from_state, std::uint32_t to_state,
                                       std::uint32_t event, std::uint8_t notif_type)
{
    _an_nc_message msg{};
    msg.pObj_sender = sender;
    msg.from_state = from_state;
    msg.to_state = to_state;
    msg.event = event;
    // Seconds since 2000, which the dispatch converts to local time when sending.
    msg.timestamp = static_cast<std::uint32_t>(bsp_getTimestamp());
    msg.retry_count = 0;
    msg.notif_type = notif_type;
    msg.sent_recipient = 0;
    return msg;
}

