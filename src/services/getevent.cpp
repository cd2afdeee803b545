/*
 * Builds the GetEventInformation reply by walking the object list and adding a summary for each
 * object whose event state is not normal or whose transitions are not all acknowledged. Summaries
 * are packed into a Complex-ACK until the reply limit, and more-events is set when one does not
 * fit. Each summary is assembled from property reads through Objects_Read_Property into small
 * fixed buffers, with some values decoded and others copied raw. A request may name the last
 * object the client received, and the walk resumes after it. The request encoder and decoder are
 * here too.
 */
#include "services/getevent.h"

#include <array>
#include <cstring>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/apdu.h"
#include "services/rp.h"
#include "objects/objects.h"

namespace {

// Complex-ACK header (3), [0] open and close (2), [1] more-events (2).
constexpr unsigned kFrameBytes = 7;
// Largest summary from the read buffers below: identifier 5, state and notify
// type 5 each, two bit strings of a 32-byte read 34 each, stamps 48 + 2,
// priorities 16 + 2.
constexpr unsigned kMaxSummaryBytes = 160;

// One property of an object, application encoded into `out`; its length or -1.
int read_value(std::uint16_t type, std::uint32_t instance, BACNET_PROPERTY_ID property, std::uint8_t* out,
               unsigned size)
{
    BACNET_READ_PROPERTY_DATA rp{};
    rp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
    rp.object_instance = instance;
    rp.object_property = property;
    rp.array_index = BACNET_ARRAY_ALL;
    rp.application_data = out;
    rp.application_data_len = static_cast<int>(size);
    const int len = Objects_Read_Property(&rp);
    // Only a length from 1 up to size counts. A zero, a negative result or an overflowing length
    // all become -1.
    return len > 0 && len <= static_cast<int>(size) ? len : -1;
}

bool read_decoded(std::uint16_t type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                  BACNET_APPLICATION_DATA_VALUE* value)
{
    // A property whose encoding exceeds 32 bytes cannot be decoded here, and the object is then
    // skipped.
    std::uint8_t buffer[32];
    const int len = read_value(type, instance, property, buffer, sizeof buffer);
    return len > 0 && bacapp_decode_application_data(buffer, static_cast<std::uint32_t>(len), value) > 0;
}

bool all_acked(const BACNET_BIT_STRING& bits)
{
    // Bits 0 to 2 are the to-offnormal, to-fault and to-normal transitions, in BACnet order.
    for (std::uint8_t i = 0; i < 3; ++i)
        if (!bitstring_bit(&bits, i))
            return false;
    return true;
}

// Summary of one object into `out` (kMaxSummaryBytes); its length, 0 when the
// object has nothing to report or does not report events.
int encode_summary(std::uint8_t* out, std::uint16_t type, std::uint32_t instance)
{
    BACNET_APPLICATION_DATA_VALUE state{}, acked{}, notify{}, enable{}, nc{};
    // Objects without a readable event state or acked-transitions bit string give 0 and are left
    // out of the reply.
    if (!read_decoded(type, instance, PROP_EVENT_STATE, &state) || state.tag != BACNET_APPLICATION_TAG_ENUMERATED ||
        !read_decoded(type, instance, PROP_ACKED_TRANSITIONS, &acked) ||
        acked.tag != BACNET_APPLICATION_TAG_BIT_STRING)
        return 0;
    if (state.type.Enumerated == EVENT_STATE_NORMAL && all_acked(acked.type.Bit_String))
        return 0;
    std::uint8_t stamps[48];
    // The time stamps are copied as raw application-encoded bytes and must fit in 48.
    const int stamps_len = read_value(type, instance, PROP_EVENT_TIME_STAMPS, stamps, sizeof stamps);
    if (stamps_len <= 0 || !read_decoded(type, instance, PROP_NOTIFY_TYPE, &notify) ||
        !read_decoded(type, instance, PROP_EVENT_ENABLE, &enable) ||
        enable.tag != BACNET_APPLICATION_TAG_BIT_STRING)
        return 0;
    // Priorities from the object's notification class; none known: the lowest.
    std::uint8_t priorities[16];
    int priorities_len = -1;
    if (read_decoded(type, instance, PROP_NOTIFICATION_CLASS, &nc) && nc.tag == BACNET_APPLICATION_TAG_UNSIGNED_INT)
        priorities_len = read_value(OBJECT_NOTIFICATION_CLASS, nc.type.Unsigned_Int, PROP_PRIORITY, priorities,
                                    sizeof priorities);
    // Without a readable priority array, three application-encoded 255s stand in, one per
    // transition.
    if (priorities_len <= 0) {
        priorities_len = 0;
        for (int i = 0; i < 3; ++i)
            priorities_len += encode_application_unsigned(priorities + priorities_len, 255);
    }
    int len = 0;
    // Encloses already-encoded bytes between an opening and a closing context tag.
    auto enclose = [&](std::uint8_t tag, const std::uint8_t* values, int values_len) {
        len += encode_opening_tag(out + len, tag);
        std::memcpy(out + len, values, static_cast<std::size_t>(values_len));
        len += values_len;
        len += encode_closing_tag(out + len, tag);
    };
    len += encode_context_object_id(out, 0, type, instance);
    len += encode_context_enumerated(out + len, 1, state.type.Enumerated);
    len += encode_context_bitstring(out + len, 2, &acked.type.Bit_String);
    enclose(3, stamps, stamps_len);
    len += encode_context_enumerated(out + len, 4, notify.type.Enumerated);
    len += encode_context_bitstring(out + len, 5, &enable.type.Bit_String);
    enclose(6, priorities, priorities_len);
    return len;
}

// Object-list position to start from: after the last received object, from
// the start when there is none or it is no longer there.
std::uint32_t first_index(bool has_last, std::uint16_t last_type, std::uint32_t last_instance)
{
    if (!has_last)
        return 1;
    // Object-list positions run from 1 to count. Example: if the last object sits at position 4,
    // the walk starts at 5. A linear search finds it, and if it has been removed, the walk starts
    // over at 1.
    const unsigned count = Objects_Object_List_Count();
    for (std::uint32_t i = 1; i <= count; ++i) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (Objects_Object_List_Identifier(i, &type, &instance) && type == last_type && instance == last_instance)
            return i + 1;
    }
    return 1;
}

}  // namespace

int getevent_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, bool* has_last,
                                    std::uint16_t* last_type, std::uint32_t* last_instance)
{
    // A null apdu is accepted only with a zero length, which means no last object and returns 0.
    if (has_last == nullptr || last_type == nullptr || last_instance == nullptr || (apdu == nullptr && apdu_len))
        return -1;
    *has_last = false;
    if (apdu_len == 0)
        return 0;
    const int len = decode_context_object_id(apdu, apdu_len, 0, last_type, last_instance);
    // Anything other than exactly one context-0 object identifier is refused.
    if (len <= 0 || static_cast<unsigned>(len) != apdu_len)
        return -1;
    *has_last = true;
    return len;
}

int getevent_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, bool has_last, std::uint16_t last_type,
                         std::uint32_t last_instance)
{
    int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_GET_EVENT_INFORMATION);
    if (has_last)
        len += encode_context_object_id(apdu + len, 0, last_type, last_instance);
    return len;
}

int getevent_ack_encode_apdu(std::uint8_t* apdu, unsigned max_apdu, std::uint8_t invoke_id, bool has_last,
                             std::uint16_t last_type, std::uint32_t last_instance)
{
    // Fewer than kFrameBytes cannot hold even an empty reply, so -1 is returned.
    if (apdu == nullptr || max_apdu < kFrameBytes)
        return -1;
    apdu[0] = PDU_TYPE_COMPLEX_ACK;
    apdu[1] = invoke_id;
    apdu[2] = SERVICE_CONFIRMED_GET_EVENT_INFORMATION;
    unsigned len = 3;
    len += static_cast<unsigned>(encode_opening_tag(apdu + len, 0));
    bool more = false;
    const unsigned count = Objects_Object_List_Count();
    for (std::uint32_t i = first_index(has_last, last_type, last_instance); i <= count; ++i) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!Objects_Object_List_Identifier(i, &type, &instance))
            continue;
        std::array<std::uint8_t, kMaxSummaryBytes> summary{};
        const int n = encode_summary(summary.data(), type, instance);
        // Objects with nothing to report are skipped and never set more.
        if (n <= 0)
            continue;
        // What is left must still take the closing tag and more-events.
        if (len + static_cast<unsigned>(n) + 3 > max_apdu) {
            more = true;
            break;
        }
        std::memcpy(apdu + len, summary.data(), static_cast<std::size_t>(n));
        len += static_cast<unsigned>(n);
    }
    len += static_cast<unsigned>(encode_closing_tag(apdu + len, 0));
    len += static_cast<unsigned>(encode_context_boolean(apdu + len, 1, more));
    return static_cast<int>(len);
}

void handler_get_event_information(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                   BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    bool has_last = false;
    std::uint16_t last_type = 0;
    std::uint32_t last_instance = 0;
    if (getevent_decode_service_request(service_request, service_len, &has_last, &last_type, &last_instance) < 0) {
        // Any undecodable request is rejected as an invalid tag.
        apdu_send_reject(src, invoke_id, REJECT_REASON_INVALID_TAG);
        return;
    }
    // The reply is limited to the smaller of the client's max_resp and MAX_APDU.
    const unsigned limit = static_cast<unsigned>(service_data->max_resp) < MAX_APDU
                               ? static_cast<unsigned>(service_data->max_resp)
                               : MAX_APDU;
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) {
        const int len = getevent_ack_encode_apdu(apdu, limit, invoke_id, has_last, last_type, last_instance);
        // A -1 from the encoder, caused by a limit below kFrameBytes, is replaced by an abort.
        return len > 0 ? len : abort_encode_apdu(apdu, invoke_id, ABORT_REASON_OTHER, true);
    });
}
