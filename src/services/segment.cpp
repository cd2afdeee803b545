#include "services/segment.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/model_lock.h"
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

std::array<SegmentSlot, SEGMENT_TRANSACTIONS> Segment_List;
std::array<std::uint8_t, SEGMENT_REPLY_MAX> Segment_Work_Buffer;

bool same_address(const BACNET_ADDRESS& a, const BACNET_ADDRESS& b)
{
    return a.mac_len == b.mac_len && std::memcmp(a.mac, b.mac, a.mac_len) == 0 && a.net == b.net &&
           a.len == b.len && std::memcmp(a.adr, b.adr, a.len) == 0;
}

SegmentSlot* find_slot(const BACNET_ADDRESS& src, std::uint8_t invoke_id)
{
    for (auto& slot : Segment_List) {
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

std::uint8_t* segment_reply_buffer() { return Segment_Work_Buffer.data(); }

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
        auto free = std::find_if(Segment_List.begin(), Segment_List.end(), [](const auto& s) { return !s.in_use; });
        if (free == Segment_List.end()) {
            apdu_send_abort(src, invoke_id, ABORT_REASON_OUT_OF_RESOURCES);
            return;
        }
        slot = &*free;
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

void segment_abort_received(const BACNET_ADDRESS* src, std::uint8_t invoke_id)
{
    if (src == nullptr)
        return;
    ModelLock guard;
    if (SegmentSlot* slot = find_slot(*src, invoke_id))
        release(*slot);
}

void segment_timer_milliseconds(std::uint32_t milliseconds)
{
    ModelLock guard;
    for (auto& slot : Segment_List) {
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
}

void segment_init()
{
    ModelLock guard;
    for (auto& slot : Segment_List)
        release(slot);
}

int segment_transaction_count()
{
    ModelLock guard;
    return static_cast<int>(std::count_if(Segment_List.begin(), Segment_List.end(),
                                          [](const auto& s) { return s.in_use; }));
}
