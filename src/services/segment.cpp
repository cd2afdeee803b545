#include "services/segment.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "settings/configuration.h"

namespace {

// Segmented Complex-ACK header: type, invoke ID, sequence, window, service.
constexpr unsigned SEGMENT_HEADER = 5;
// Unsegmented Complex-ACK header: type, invoke ID, service.
constexpr unsigned ACK_HEADER = 3;
constexpr std::uint8_t MAX_WINDOW = 127;

struct SegmentSlot {
    bool in_use = false;
    BACNET_ADDRESS dest{};
    std::uint8_t invoke_id = 0;
    std::uint8_t service = 0;
    unsigned segment_size = 0;          // service data bytes per segment
    unsigned segment_count = 0;
    unsigned initial = 0;               // first segment of the window in flight
    std::uint8_t window = 1;            // actual window size
    std::uint8_t retries = 0;
    std::uint32_t timer = 0;            // ms before the window is sent again
    unsigned data_len = 0;
    std::array<std::uint8_t, SEGMENT_REPLY_MAX> data{};   // service data (past the service choice)
};

// A confirmed request being reassembled. Sequence numbers are counted whole
// here (Max_Segments_Accepted stays below 128, so the octet on the wire maps
// back without doubt).
struct RequestSlot {
    bool in_use = false;
    BACNET_ADDRESS src{};
    BACNET_CONFIRMED_SERVICE_DATA header{};   // of the first segment
    std::uint8_t service = 0;
    std::uint8_t window = 1;            // actual window size
    unsigned received = 0;              // segments taken in order
    unsigned window_start = 0;          // first segment of the window being received
    unsigned acked = 0;                 // segments covered by the last positive Segment-ACK
    bool nak_sent = false;              // a negative Segment-ACK for the current gap went out
    std::uint32_t timer = 0;            // ms before the request is dropped
    unsigned data_len = 0;
    std::array<std::uint8_t, SEGMENT_REQUEST_MAX> data{};
};
static_assert(SEGMENT_MAX_SEGMENTS_ACCEPTED < 128);

struct SegmentState {
    std::array<SegmentSlot, SEGMENT_TRANSACTIONS> replies;
    std::array<RequestSlot, SEGMENT_REQUESTS> requests;
    std::array<std::uint8_t, SEGMENT_REPLY_MAX> work;   // one reply encoded at a time, under the model lock
};
SegmentState state;
KLX_MODULE_STATE(state, "services/segment", segment_init);

bool same_address(const BACNET_ADDRESS& a, const BACNET_ADDRESS& b)
{
    return a.mac_len == b.mac_len && std::memcmp(a.mac, b.mac, a.mac_len) == 0 && a.net == b.net &&
           a.len == b.len && std::memcmp(a.adr, b.adr, a.len) == 0;
}

SegmentSlot* find_slot(const BACNET_ADDRESS& src, std::uint8_t invoke_id)
{
    for (auto& slot : state.replies) {
        if (slot.in_use && slot.invoke_id == invoke_id && same_address(slot.dest, src))
            return &slot;
    }
    return nullptr;
}

// Segments the requester takes: 0 (unspecified) and 7 (more than 64) set no limit.
unsigned max_segments(int code)
{
    return code <= 0 || code >= 7 ? 0 : 1u << code;
}

// The Device's APDU timeout; a zero one (allowed without retries) would give up at once.
std::uint32_t segment_timeout()
{
    const std::uint16_t timeout = apdu_timeout();
    return timeout != 0 ? timeout : 10000;
}

// A receiver waits four segment timeouts for the next segment before it gives up.
std::uint32_t request_timeout() { return 4 * segment_timeout(); }

// A free slot of list, or null after an Abort out-of-resources to the requester.
template <typename List>
typename List::value_type* free_slot(List& list, BACNET_ADDRESS* src, std::uint8_t invoke_id)
{
    auto free = std::find_if(list.begin(), list.end(), [](const auto& s) { return !s.in_use; });
    if (free != list.end())
        return &*free;
    apdu_send_abort(src, invoke_id, ABORT_REASON_OUT_OF_RESOURCES);
    return nullptr;
}

RequestSlot* find_request(const BACNET_ADDRESS& src, std::uint8_t invoke_id)
{
    for (auto& slot : state.requests) {
        if (slot.in_use && slot.header.invoke_id == invoke_id && same_address(slot.src, src))
            return &slot;
    }
    return nullptr;
}

void send_segment_ack(BACNET_ADDRESS* dest, std::uint8_t invoke_id, unsigned sequence, std::uint8_t window,
                      bool negative)
{
    apdu_send_encoded_reply(dest, [&](std::uint8_t* apdu) {
        apdu[0] = PDU_TYPE_SEGMENT_ACK | SEGMENT_ACK_SERVER | (negative ? SEGMENT_ACK_NEGATIVE : 0);
        apdu[1] = invoke_id;
        apdu[2] = static_cast<std::uint8_t>(sequence);
        apdu[3] = window;
        return 4;
    });
}

void abort_request(RequestSlot& slot, std::uint8_t reason)
{
    BACNET_ADDRESS src = slot.src;
    slot.in_use = false;
    apdu_send_abort(&src, slot.header.invoke_id, reason);
}

void send_segment(SegmentSlot& slot, unsigned index)
{
    const unsigned offset = index * slot.segment_size;
    const unsigned len = std::min(slot.segment_size, slot.data_len - offset);
    const bool more = index + 1 < slot.segment_count;
    apdu_send_encoded_reply(&slot.dest, [&](std::uint8_t* apdu) {
        apdu[0] = PDU_TYPE_COMPLEX_ACK | SEGMENTED_MESSAGE | (more ? MORE_FOLLOWS : 0);
        apdu[1] = slot.invoke_id;
        apdu[2] = static_cast<std::uint8_t>(index);   // sequence numbers run modulo 256
        apdu[3] = SEGMENT_PROPOSED_WINDOW;
        apdu[4] = slot.service;
        std::memcpy(apdu + SEGMENT_HEADER, slot.data.data() + offset, len);
        return static_cast<int>(SEGMENT_HEADER + len);
    });
}

// Sends the window starting at slot.initial and restarts the segment timer.
void fill_window(SegmentSlot& slot)
{
    const unsigned end = std::min(slot.segment_count, slot.initial + slot.window);
    for (unsigned i = slot.initial; i < end; ++i)
        send_segment(slot, i);
    slot.timer = segment_timeout();
}

void release(SegmentSlot& slot) { slot.in_use = false; }

void abort_slot(SegmentSlot& slot, std::uint8_t reason)
{
    BACNET_ADDRESS dest = slot.dest;
    const std::uint8_t invoke_id = slot.invoke_id;
    release(slot);
    apdu_send_abort(&dest, invoke_id, reason);
}

}  // namespace

bool segment_enabled() { return conf_getExtensions().segmentation; }

bool segment_reply_accepted(const BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    return service_data != nullptr && service_data->segmented_response_accepted && segment_enabled();
}

std::uint8_t* segment_reply_buffer() { return state.work.data(); }

void segment_send_complex_ack(BACNET_ADDRESS* src, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
                              const std::uint8_t* apdu, unsigned apdu_len)
{
    if (src == nullptr || service_data == nullptr || apdu == nullptr || apdu_len < ACK_HEADER)
        return;
    ModelLock guard;
    const unsigned max_apdu = std::min(static_cast<unsigned>(service_data->max_resp), MAX_APDU);
    if (apdu_len <= max_apdu) {
        apdu_send_encoded_reply(src, [&](std::uint8_t* out) {
            std::memcpy(out, apdu, apdu_len);
            return static_cast<int>(apdu_len);
        });
        return;
    }
    const std::uint8_t invoke_id = service_data->invoke_id;
    const unsigned data_len = apdu_len - ACK_HEADER;
    if (!segment_reply_accepted(service_data) || max_apdu <= SEGMENT_HEADER) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    if (data_len > SEGMENT_REPLY_MAX) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_BUFFER_OVERFLOW);
        return;
    }
    const unsigned segment_size = max_apdu - SEGMENT_HEADER;
    const unsigned count = (data_len + segment_size - 1) / segment_size;
    const unsigned limit = max_segments(service_data->max_segs);
    if (limit != 0 && count > limit) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    // A repeated request restarts its reply.
    SegmentSlot* slot = find_slot(*src, invoke_id);
    if (slot == nullptr) {
        slot = free_slot(state.replies, src, invoke_id);
        if (slot == nullptr)
            return;
    }
    slot->in_use = true;
    slot->dest = *src;
    slot->invoke_id = invoke_id;
    slot->service = apdu[2];
    slot->segment_size = segment_size;
    slot->segment_count = count;
    slot->initial = 0;
    // The first segment goes alone: its Segment-ACK brings the actual window.
    slot->window = 1;
    slot->retries = 0;
    slot->data_len = data_len;
    std::memcpy(slot->data.data(), apdu + ACK_HEADER, data_len);
    fill_window(*slot);
}

void segment_ack_handler(BACNET_ADDRESS* src, const std::uint8_t* apdu, std::uint16_t apdu_len)
{
    if (src == nullptr || apdu == nullptr || apdu_len < 4)
        return;
    // Acknowledgements from a server would be for segmented requests, which this device never sends.
    if (apdu[0] & SEGMENT_ACK_SERVER)
        return;
    ModelLock guard;
    SegmentSlot* slot = find_slot(*src, apdu[1]);
    // No reply in flight for it: nothing to do.
    if (slot == nullptr)
        return;
    const std::uint8_t sequence = apdu[2];
    const std::uint8_t window = apdu[3];
    if (window == 0 || window > MAX_WINDOW) {
        abort_slot(*slot, ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE);
        return;
    }
    // In the window just sent? Otherwise a duplicate: keep waiting.
    const unsigned distance = static_cast<std::uint8_t>(sequence - static_cast<std::uint8_t>(slot->initial));
    if (distance >= slot->window) {
        slot->timer = segment_timeout();
        return;
    }
    const unsigned acked = slot->initial + distance;
    // Positive or negative, everything up to `acked` arrived: go on from the next.
    if (acked + 1 >= slot->segment_count) {
        release(*slot);
        return;
    }
    slot->initial = acked + 1;
    slot->window = window;
    slot->retries = 0;
    fill_window(*slot);
}

void segment_request_received(BACNET_ADDRESS* src, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
                              std::uint8_t service, const std::uint8_t* segment, unsigned segment_len,
                              segment_request_delivery deliver)
{
    if (src == nullptr || service_data == nullptr || (segment == nullptr && segment_len > 0) || deliver == nullptr)
        return;
    ModelLock guard;
    const std::uint8_t invoke_id = service_data->invoke_id;
    const std::uint8_t sequence = service_data->sequence_number;
    RequestSlot* slot = find_request(*src, invoke_id);
    if (slot == nullptr) {
        // A later segment of a request already dropped or finished: nothing to add it to.
        if (sequence != 0)
            return;
        const std::uint8_t proposed = service_data->proposed_window_number;
        if (proposed == 0 || proposed > MAX_WINDOW) {
            apdu_send_abort(src, invoke_id, ABORT_REASON_WINDOW_SIZE_OUT_OF_RANGE);
            return;
        }
        slot = free_slot(state.requests, src, invoke_id);
        if (slot == nullptr)
            return;
        slot->in_use = true;
        slot->received = slot->window_start = slot->acked = slot->data_len = 0;
        slot->nak_sent = false;
        slot->src = *src;
        slot->header = *service_data;
        slot->service = service;
        slot->window = std::min(proposed, SEGMENT_PROPOSED_WINDOW);
    }
    slot->timer = request_timeout();
    const auto expected = static_cast<std::uint8_t>(slot->received);
    if (sequence != expected) {
        // Distance back from the last segment taken: a repeat of one already taken.
        const auto back = static_cast<std::uint8_t>(expected - 1 - sequence);
        if (back < slot->received) {
            // The sender missed the Segment-ACK of its last window and sent it again.
            if (back == 0 && slot->acked == slot->received)
                send_segment_ack(src, invoke_id, slot->received - 1, slot->window, false);
            return;
        }
        // A gap: say which segment came last in order; the sender goes on from there.
        if (!slot->nak_sent) {
            slot->nak_sent = true;
            slot->window_start = slot->received;
            send_segment_ack(src, invoke_id, slot->received - 1, slot->window, true);
        }
        return;
    }
    if (slot->received + 1 > SEGMENT_MAX_SEGMENTS_ACCEPTED || slot->data_len + segment_len > SEGMENT_REQUEST_MAX) {
        abort_request(*slot, ABORT_REASON_BUFFER_OVERFLOW);
        return;
    }
    if (segment_len > 0)
        std::memcpy(slot->data.data() + slot->data_len, segment, segment_len);
    slot->data_len += segment_len;
    ++slot->received;
    slot->nak_sent = false;
    if (!service_data->more_follows) {
        send_segment_ack(src, invoke_id, sequence, slot->window, false);
        // The service sees one unsegmented request with the first segment's header.
        BACNET_CONFIRMED_SERVICE_DATA whole = slot->header;
        whole.segmented_message = false;
        whole.more_follows = false;
        whole.sequence_number = 0;
        whole.proposed_window_number = 0;
        BACNET_ADDRESS from = slot->src;
        deliver(&from, &whole, slot->service, slot->data.data(), static_cast<std::uint16_t>(slot->data_len));
        slot->in_use = false;
        return;
    }
    // The first segment is acknowledged alone (it sets the window), then each full window.
    if (slot->received == 1 || slot->received - slot->window_start == slot->window) {
        slot->window_start = slot->received;
        slot->acked = slot->received;
        send_segment_ack(src, invoke_id, sequence, slot->window, false);
    }
}

void segment_abort_received(const BACNET_ADDRESS* src, std::uint8_t invoke_id)
{
    if (src == nullptr)
        return;
    ModelLock guard;
    if (SegmentSlot* slot = find_slot(*src, invoke_id))
        release(*slot);
    if (RequestSlot* request = find_request(*src, invoke_id))
        request->in_use = false;
}

void segment_timer_milliseconds(std::uint32_t milliseconds)
{
    ModelLock guard;
    for (auto& slot : state.replies) {
        if (!slot.in_use)
            continue;
        slot.timer = slot.timer > milliseconds ? slot.timer - milliseconds : 0;
        if (slot.timer != 0)
            continue;
        if (slot.retries >= apdu_retries()) {
            abort_slot(slot, ABORT_REASON_TSM_TIMEOUT);
            continue;
        }
        ++slot.retries;
        fill_window(slot);
    }
    // An overdue segment ends the request silently: the requester has given up or will time out.
    for (auto& request : state.requests) {
        if (!request.in_use)
            continue;
        request.timer = request.timer > milliseconds ? request.timer - milliseconds : 0;
        if (request.timer == 0)
            request.in_use = false;
    }
}

void segment_init()
{
    ModelLock guard;
    for (auto& slot : state.replies)
        release(slot);
    for (auto& request : state.requests)
        request.in_use = false;
}

int segment_transaction_count()
{
    ModelLock guard;
    return static_cast<int>(std::count_if(state.replies.begin(), state.replies.end(),
                                          [](const auto& s) { return s.in_use; }));
}

int segment_request_count()
{
    ModelLock guard;
    return static_cast<int>(std::count_if(state.requests.begin(), state.requests.end(),
                                          [](const auto& s) { return s.in_use; }));
}
