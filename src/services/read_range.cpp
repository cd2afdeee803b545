/*
 * Answers ReadRange on a trend log's Log_Buffer and holds the matching client-side codec for
 * requests, acknowledgements and single log records. The handler decodes and checks the request,
 * has trend_select pick the positions wanted, then encodes each record into a scratch array to
 * learn how many fit the requester's capacity. Only then does it write header, result flags, item
 * count and records, into the segment buffer or into the transmit buffer behind its NPDU. Records
 * are encoded twice, once to size and once to write, because the flags and count precede them. The
 * decoders walk their input with Reader, which refuses any step past the end.
 */
#include "services/read_range.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/bac_writer.h"
#include "objects/device.h"
#include "objects/objects.h"
#include "objects/trend_log.h"
#include "services/apdu.h"
#include "services/segment.h"

namespace {

constexpr unsigned kAckHeader = 3;         // type, invoke ID, service
constexpr unsigned kSegmentHeader = 5;     // of each segment of a segmented reply
constexpr unsigned kTailReserve = 8;       // closing tag 5 and first-sequence-number
constexpr std::size_t kRecordMax = 512;    // one encoded record (16 values at most)

// Walks a buffer; every step checks what is left.
class Reader {
public:
    Reader(const std::uint8_t* apdu, unsigned len) : p_(apdu), left_(len) {}
    // Refuses a length of 0 or less as well as one past the end, so a decoder's 0 for an absent
    // field reads as failure; optional fields are checked for 0 before taking.
    bool take(int n)
    {
        if (n <= 0 || static_cast<unsigned>(n) > left_)
            return false;
        p_ += n;
        left_ -= static_cast<unsigned>(n);
        return true;
    }
    bool opening(std::uint8_t tag) { return decode_is_opening_tag_number(p_, left_, tag) && take(1); }
    bool closing(std::uint8_t tag) { return decode_is_closing_tag_number(p_, left_, tag) && take(1); }
    const std::uint8_t* p() const { return p_; }
    unsigned left() const { return left_; }

private:
    const std::uint8_t* p_;
    unsigned left_;
};

// Stores the reject reason when asked for it and always returns -1.
int fail(std::uint8_t* reason_out, std::uint8_t reason)
{
    if (reason_out != nullptr)
        *reason_out = reason;
    return -1;
}

template <typename W>
void encode_reference(W& w, const BACNET_OBJECT_ID& object, std::uint32_t property, std::uint32_t array_index)
{
    encode_context_object_id(w, 0, object.type, object.instance);
    encode_context_enumerated(w, 1, property);
    if (array_index != BACNET_ARRAY_ALL)
        encode_context_unsigned(w, 2, array_index);
}

// Converts the reference time to milliseconds; a false return is answered with a reject.
bool specific(const BACNET_DATE_TIME& dt, std::int64_t* ms) { return TrendLog_DateTime_To_Ms(dt, ms); }

// Longest reply the requester takes: one APDU, or its segments when it accepts them.
unsigned reply_capacity(const BACNET_CONFIRMED_SERVICE_DATA* sd)
{
    const unsigned max_apdu = std::min(static_cast<unsigned>(sd->max_resp), MAX_APDU);
    if (!segment_reply_accepted(sd))
        return max_apdu;
    // A max_segs of 0 or less, or 7 or more, gives no segment count, and the reply is then bounded
    // only by the segment buffer.
    const unsigned segments = sd->max_segs <= 0 || sd->max_segs >= 7 ? 0u : 1u << sd->max_segs;
    const unsigned whole = SEGMENT_REPLY_MAX + kAckHeader;
    // A max_apdu of 5 or less would leave no payload per segment, so it also falls back to the
    // segment buffer bound.
    if (segments == 0 || max_apdu <= kSegmentHeader)
        return whole;
    // Example: max_segs 2 gives 4 segments; with max_resp 480 that is 4 × (480 − 5) + 3 = 1903
    // bytes, unless SEGMENT_REPLY_MAX + 3 is smaller.
    return std::min(whole, segments * (max_apdu - kSegmentHeader) + kAckHeader);
}

// Error of a ReadRange of a property that is not a trend log's buffer.
void refuse_property(BACNET_ADDRESS* src, std::uint8_t invoke_id, const BACNET_READ_RANGE_DATA& rr)
{
    // The value read is discarded; the scratch array only gives the read somewhere to write.
    std::array<std::uint8_t, MAX_APDU> scratch{};
    BACNET_READ_PROPERTY_DATA rp{};
    rp.object_type = static_cast<BACNET_OBJECT_TYPE>(rr.object.type);
    rp.object_instance = rr.object.instance;
    rp.object_property = static_cast<BACNET_PROPERTY_ID>(rr.property);
    rp.array_index = BACNET_ARRAY_ALL;
    rp.application_data = scratch.data();
    rp.application_data_len = static_cast<int>(scratch.size());
    // Only when reading the property fails as unknown property or object does that error go back;
    // a property that reads, or fails for another reason, is answered Property-Is-Not-A-List.
    if (Objects_Read_Property(&rp) == -1 &&
        (rp.error_code == ERROR_CODE_UNKNOWN_PROPERTY || rp.error_code == ERROR_CODE_UNKNOWN_OBJECT)) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_READ_RANGE, rp.error_class, rp.error_code);
        return;
    }
    apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_READ_RANGE, ERROR_CLASS_SERVICES,
                    ERROR_CODE_PROPERTY_IS_NOT_A_LIST);
}

}  // namespace

int rr_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_RANGE_DATA* data,
                              std::uint8_t* reject_reason)
{
    if (apdu == nullptr || data == nullptr)
        return fail(reject_reason, REJECT_REASON_MISSING_REQUIRED_PARAMETER);
    *data = BACNET_READ_RANGE_DATA{};
    data->array_index = BACNET_ARRAY_ALL;
    Reader r(apdu, apdu_len);
    // An empty request is missing its object, anything else that fails here is an invalid tag; the
    // property below gets the same split by what is left.
    if (!r.take(decode_context_object_id(r.p(), r.left(), 0, &data->object.type, &data->object.instance)))
        return fail(reject_reason, apdu_len == 0 ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG);
    if (!r.take(decode_context_enumerated(r.p(), r.left(), 1, &data->property)))
        return fail(reject_reason, r.left() == 0 ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG);
    const int index = decode_context_unsigned(r.p(), r.left(), 2, &data->array_index);
    // The index is optional: 0 means absent and is not taken, a negative length fails.
    if (index < 0 || (index > 0 && !r.take(index)))
        return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    if (r.left() == 0) {
        data->range = RR_RANGE::all;
        return static_cast<int>(apdu_len);
    }
    std::uint8_t choice = 0;
    // Tag 3 is by position, 6 by sequence number and 7 by time; at most one can match the next
    // byte.
    for (std::uint8_t c : {3, 6, 7})
        if (decode_is_opening_tag_number(r.p(), r.left(), c))
            choice = c;
    if (choice == 0 || !r.opening(choice))
        return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    if (choice == 7) {
        data->range = RR_RANGE::time;
        if (!r.take(decode_application_date(r.p(), r.left(), &data->time.date)) ||
            !r.take(decode_application_time(r.p(), r.left(), &data->time.time)))
            return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    } else {
        data->range = choice == 3 ? RR_RANGE::position : RR_RANGE::sequence;
        if (!r.take(decode_application_unsigned(r.p(), r.left(), &data->reference)))
            return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    }
    // Every range choice ends with the signed count and the closing tag of the same number.
    if (!r.take(decode_application_signed(r.p(), r.left(), &data->count)) || !r.closing(choice))
        return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    // Trailing bytes after the range are a Too-Many-Arguments reject rather than Invalid-Tag.
    if (r.left() != 0)
        return fail(reject_reason, REJECT_REASON_TOO_MANY_ARGUMENTS);
    return static_cast<int>(apdu_len);
}

int rr_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_READ_RANGE_DATA* data)
{
    bac_writer w(apdu, MAX_APDU);
    // The header encoder needs a buffer; its length is fixed.
    w.put([&](std::uint8_t* p) { return p ? encode_confirmed_request_header(p, invoke_id, SERVICE_CONFIRMED_READ_RANGE) : 4; });
    encode_reference(w, data->object, data->property, data->array_index);
    const std::uint8_t choice = data->range == RR_RANGE::position ? 3 : data->range == RR_RANGE::sequence ? 6 : 7;
    if (data->range != RR_RANGE::all) {
        encode_opening_tag(w, choice);
        if (data->range == RR_RANGE::time) {
            encode_application_date(w, &data->time.date);
            encode_application_time(w, &data->time.time);
        } else {
            encode_application_unsigned(w, data->reference);
        }
        encode_application_signed(w, data->count);
        encode_closing_tag(w, choice);
    }
    // The writer is bounded by MAX_APDU; overflow yields -1 instead of a partial request.
    return w.overflow() ? -1 : static_cast<int>(w.length());
}

int rr_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_RANGE_ACK* ack)
{
    if (apdu == nullptr || ack == nullptr)
        return -1;
    *ack = BACNET_READ_RANGE_ACK{};
    ack->array_index = BACNET_ARRAY_ALL;
    Reader r(apdu, apdu_len);
    BACNET_BIT_STRING flags{};
    if (!r.take(decode_context_object_id(r.p(), r.left(), 0, &ack->object.type, &ack->object.instance)) ||
        !r.take(decode_context_enumerated(r.p(), r.left(), 1, &ack->property)))
        return -1;
    const int index = decode_context_unsigned(r.p(), r.left(), 2, &ack->array_index);
    if (index < 0 || (index > 0 && !r.take(index)))
        return -1;
    if (!r.take(decode_context_bitstring(r.p(), r.left(), 3, &flags)) ||
        !r.take(decode_context_unsigned(r.p(), r.left(), 4, &ack->item_count)))
        return -1;
    // Bits 0 to 2 of the result flags map onto RR_FIRST_ITEM, RR_LAST_ITEM and RR_MORE_ITEMS.
    for (std::uint8_t b = 0; b < 3; ++b)
        if (bitstring_bit(&flags, b))
            ack->flags = static_cast<std::uint8_t>(ack->flags | (1u << b));
    // Measured from the opening tag, as the codec measures an enclosed value.
    const int items = bacapp_data_len(r.p(), r.left(), 5);
    if (items < 0 || !r.opening(5))
        return -1;
    // items points into the caller's buffer between the tags 5, so it stays valid only while that
    // buffer does; its records are read with rr_decode_log_record.
    ack->items = r.p();
    ack->items_len = static_cast<unsigned>(items);
    if ((items > 0 && !r.take(items)) || !r.closing(5))
        return -1;
    // Any bytes after closing tag 5 must be the [6] first sequence number, and nothing may follow
    // it.
    if (r.left() > 0) {
        ack->has_first_sequence = true;
        if (!r.take(decode_context_unsigned(r.p(), r.left(), 6, &ack->first_sequence)))
            return -1;
    }
    return r.left() == 0 ? static_cast<int>(apdu_len) : -1;
}

namespace {

// One datum of a record; base as TrendLog_Encode_Record numbers the choices.
bool decode_datum(Reader& r, std::uint8_t base, TREND_ITEM* item)
{
    BACNET_TAG tag{};
    const int h = bacnet_tag_decode(r.p(), r.left(), &tag);
    // The datum must be a context tag from base to base + 7: base 1 in a single log record, where
    // [0] is log status, and base 0 inside a multiple record's value list.
    if (h <= 0 || !tag.context || tag.number < base || tag.number > base + 7)
        return false;
    const unsigned choice = tag.number - base;
    *item = TREND_ITEM{};
    switch (choice) {
    case 0: {
        bool v = false;
        item->tag = TrendTag::boolean;
        if (!r.take(decode_context_boolean(r.p(), r.left(), tag.number, &v)))
            return false;
        item->value = v ? 1 : 0;
        return true;
    }
    case 1: {
        float f = 0;
        item->tag = TrendTag::real;
        if (!r.take(decode_context_real(r.p(), r.left(), tag.number, &f)))
            return false;
        // The float's bits are kept in the unsigned value, not converted.
        std::memcpy(&item->value, &f, sizeof f);
        return true;
    }
    case 2: item->tag = TrendTag::enumerated; return r.take(decode_context_enumerated(r.p(), r.left(), tag.number, &item->value));
    case 3: item->tag = TrendTag::unsigned_int; return r.take(decode_context_unsigned(r.p(), r.left(), tag.number, &item->value));
    case 4: {
        std::int32_t v = 0;
        item->tag = TrendTag::signed_int;
        if (!r.take(decode_context_signed(r.p(), r.left(), tag.number, &v)))
            return false;
        item->value = static_cast<std::uint32_t>(v);
        return true;
    }
    case 5: {
        BACNET_BIT_STRING bits{};
        item->tag = TrendTag::bitstring;
        if (!r.take(decode_context_bitstring(r.p(), r.left(), tag.number, &bits)))
            return false;
        // Only the first 32 bits fit the value; bit b of the string becomes bit b of value,
        // starting from the cleared item, and aux holds how many bits were kept.
        item->aux = std::min<std::uint8_t>(bitstring_bits_used(&bits), 32);
        for (std::uint8_t b = 0; b < item->aux; ++b)
            if (bitstring_bit(&bits, b))
                item->value |= 1u << b;
        return true;
    }
    case 6: item->tag = TrendTag::null_value; return r.take(decode_context_null(r.p(), r.left(), tag.number));
    default: {
        std::uint32_t c = 0, e = 0;
        item->tag = TrendTag::failure;
        // A failure is constructed: error class and code as application enumerations between the
        // datum's own opening and closing tags, with the class limited to 255 and the code to
        // 0xFFFF so they fit aux and error_code.
        if (!r.opening(tag.number) || !r.take(decode_application_enumerated(r.p(), r.left(), &c)) ||
            !r.take(decode_application_enumerated(r.p(), r.left(), &e)) || !r.closing(tag.number) || c > 255 ||
            e > 0xFFFF)
            return false;
        item->aux = static_cast<std::uint8_t>(c);
        item->error_code = static_cast<std::uint16_t>(e);
        return true;
    }
    }
}

// Packs the first n bits of a bit string into an integer, bit b to bit b.
std::uint32_t status_bits(const BACNET_BIT_STRING& bits, std::uint8_t n)
{
    std::uint32_t v = 0;
    for (std::uint8_t b = 0; b < n; ++b)
        if (bitstring_bit(&bits, b))
            v |= 1u << b;
    return v;
}

}  // namespace

int rr_decode_log_record(const std::uint8_t* apdu, unsigned apdu_len, bool multiple, RR_LOG_RECORD* out)
{
    if (apdu == nullptr || out == nullptr)
        return -1;
    *out = RR_LOG_RECORD{};
    Reader r(apdu, apdu_len);
    // Time stamp in [0], then the log datum opens with [1].
    if (!r.opening(0) || !r.take(decode_application_date(r.p(), r.left(), &out->stamp.date)) ||
        !r.take(decode_application_time(r.p(), r.left(), &out->stamp.time)) || !r.closing(0) || !r.opening(1))
        return -1;
    BACNET_BIT_STRING bits{};
    // A primitive [0] is log status; an opening [0] is not, so the test excludes it.
    if (decode_is_context_tag(r.p(), r.left(), 0) && !decode_is_opening_tag(r.p(), r.left())) {
        out->kind = TrendKind::status;
        if (!r.take(decode_context_bitstring(r.p(), r.left(), 0, &bits)))
            return -1;
        out->status = status_bits(bits, 3);
    } else if (decode_is_context_tag(r.p(), r.left(), multiple ? 2 : 9)) {
        out->kind = TrendKind::time_change;
        if (!r.take(decode_context_real(r.p(), r.left(), multiple ? 2 : 9, &out->change_s)))
            return -1;
    } else if (!multiple) {
        out->kind = TrendKind::value;
        out->count = 1;
        if (!decode_datum(r, 1, &out->values[0]))
            return -1;
    } else {
        out->kind = TrendKind::value;
        if (!r.opening(1))
            return -1;
        // Values are read until closing tag 1; more than TREND_MAX_ITEMS fails rather than overrun
        // values.
        while (!decode_is_closing_tag_number(r.p(), r.left(), 1)) {
            if (out->count >= TREND_MAX_ITEMS || !decode_datum(r, 0, &out->values[out->count]))
                return -1;
            ++out->count;
        }
        if (!r.closing(1))
            return -1;
    }
    if (!r.closing(1))
        return -1;
    // Only a single record carries the optional [2] status flags, four bits.
    if (!multiple && decode_is_context_tag(r.p(), r.left(), 2)) {
        out->has_flags = true;
        if (!r.take(decode_context_bitstring(r.p(), r.left(), 2, &bits)))
            return -1;
        out->flags = static_cast<std::uint8_t>(status_bits(bits, 4));
    }
    // Returns bytes used rather than requiring the end, so a caller can step through the
    // concatenated records of an acknowledgement.
    return static_cast<int>(apdu_len - r.left());
}

void handler_read_range(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                        BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    BACNET_READ_RANGE_DATA rr{};
    std::uint8_t reason = REJECT_REASON_OTHER;
    if (rr_decode_service_request(service_request, service_len, &rr, &reason) < 0) {
        apdu_send_reject(src, invoke_id, reason);
        return;
    }
    std::int64_t reference_ms = 0;
    // A count of 0 asks for nothing; a reference time must name an instant.
    if ((rr.range != RR_RANGE::all && rr.count == 0) ||
        (rr.range == RR_RANGE::time && !specific(rr.time, &reference_ms))) {
        apdu_send_reject(src, invoke_id, REJECT_REASON_PARAMETER_OUT_OF_RANGE);
        return;
    }
    // The device instance BACNET_MAX_INSTANCE is read as this device's own instance.
    if (rr.object.type == OBJECT_DEVICE && rr.object.instance == BACNET_MAX_INSTANCE)
        rr.object.instance = Device_Instance_Number_Get();
    if (!Objects_Valid_Object_Id(rr.object.type, rr.object.instance)) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_READ_RANGE, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return;
    }
    const trend_buffer* buffer = TrendLog_Buffer(rr.object.type, rr.object.instance);
    // Objects without a trend buffer, or any property other than Log_Buffer, go to refuse_property
    // for the error choice.
    if (buffer == nullptr || rr.property != PROP_LOG_BUFFER) {
        refuse_property(src, invoke_id, rr);
        return;
    }
    if (rr.array_index != BACNET_ARRAY_ALL) {
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_READ_RANGE, ERROR_CLASS_PROPERTY,
                        ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return;
    }
    TREND_RANGE_REQUEST request{};
    request.by = rr.range == RR_RANGE::position   ? TrendRangeBy::position
                 : rr.range == RR_RANGE::sequence ? TrendRangeBy::sequence
                 : rr.range == RR_RANGE::time     ? TrendRangeBy::time
                                                  : TrendRangeBy::all;
    request.reference = rr.reference;
    request.reference_ms = reference_ms;
    request.count = rr.count;
    // trend_select gives the selected positions as first, count and direction; the code below only
    // fits them into the reply.
    const TREND_RANGE range = trend_select(*buffer, request);

    const bool segmented = segment_reply_accepted(service_data);
    std::uint8_t* out = segmented ? segment_reply_buffer() : nullptr;
    std::uint8_t* transmit = apdu_transmit_buffer();
    BACNET_NPDU_DATA npdu_data{};
    int npdu_len = 0;
    // Without segmentation the NPDU is encoded first into the transmit buffer and the APDU follows
    // it; a failed NPDU drops the reply.
    if (!segmented) {
        npdu_len = apdu_reply_npdu(transmit, src, &npdu_data);
        if (npdu_len < 0)
            return;
        out = transmit + npdu_len;
    }
    // Capacity is the requester's limit, cut to the space left in the local buffer in use.
    const unsigned capacity =
        std::min(reply_capacity(service_data),
                 segmented ? SEGMENT_REPLY_MAX + kAckHeader : MAX_PDU - static_cast<unsigned>(npdu_len));
    // Header and items go into measured space; the flags are known only after the items.
    std::array<std::uint8_t, kRecordMax> record{};
    // Encodes the record at pos into the scratch array and returns its length; every call
    // overwrites the previous record.
    auto measure = [&](std::uint32_t pos) {
        bac_writer w(record.data(), record.size());
        return TrendLog_Encode_Record(w, rr.object.type, *buffer, pos);
    };
    std::array<std::uint8_t, 64> head_bytes{};
    bac_writer h(head_bytes.data(), head_bytes.size());
    h.put([&](std::uint8_t* p) {
        if (p) {
            p[0] = PDU_TYPE_COMPLEX_ACK;
            p[1] = invoke_id;
            p[2] = SERVICE_CONFIRMED_READ_RANGE;
        }
        return 3;
    });
    encode_reference(h, rr.object, rr.property, rr.array_index);
    // Result flags (4 bytes) and item count (up to 6) come next, then opening tag 5.
    const unsigned fixed = static_cast<unsigned>(h.length()) + 4 + 6 + 1 + kTailReserve;
    unsigned room = capacity > fixed ? capacity - fixed : 0;
    // Which records fit: from the reference onwards, or back from it for a negative count.
    std::uint32_t taken = 0;
    for (; taken < range.count; ++taken) {
        const std::uint32_t pos = range.forward ? range.first + taken : range.first + range.count - 1 - taken;
        const int len = measure(pos);
        // The first record that fails to encode or no longer fits ends the selection, even if
        // later ones are smaller.
        if (len <= 0 || static_cast<unsigned>(len) > room)
            break;
        room -= static_cast<unsigned>(len);
    }
    // Example: a backward range with first 10 and count 5 tries positions 14, 13, 12; if only
    // those three fit, first becomes 12 and records 12 to 14 are written in ascending order.
    const std::uint32_t first = range.forward ? range.first : range.first + range.count - taken;
    std::uint8_t flags = 0;
    // Positions are zero-based, so first 0 is the buffer's first record and first + taken equal to
    // count() reaches its last.
    if (taken > 0 && first == 0)
        flags |= RR_FIRST_ITEM;
    if (taken > 0 && first + taken == buffer->count())
        flags |= RR_LAST_ITEM;
    // More-items means part of the selected range was left out for lack of room.
    if (taken < range.count)
        flags |= RR_MORE_ITEMS;

    bac_writer w(out, capacity);
    w.bytes(head_bytes.data(), h.length());
    BACNET_BIT_STRING bits{};
    bitstring_init(&bits);
    for (std::uint8_t b = 0; b < 3; ++b)
        bitstring_set_bit(&bits, b, (flags >> b) & 1);
    encode_context_bitstring(w, 3, &bits);
    encode_context_unsigned(w, 4, taken);
    encode_opening_tag(w, 5);
    for (std::uint32_t i = 0; i < taken; ++i) {
        const int len = measure(first + i);
        if (len > 0)
            w.bytes(record.data(), static_cast<std::size_t>(len));
    }
    encode_closing_tag(w, 5);
    // The first sequence number goes only with sequence or time ranges that returned records.
    if (taken > 0 && (rr.range == RR_RANGE::sequence || rr.range == RR_RANGE::time))
        encode_context_unsigned(w, 6, buffer->sequence_at(first));
    // Overflow of the capacity-bounded writer is answered with an abort, not a partial reply.
    if (w.overflow()) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        return;
    }
    if (segmented) {
        segment_send_complex_ack(src, service_data, out, static_cast<unsigned>(w.length()));
        return;
    }
    // a reply lost on the link is the requester's retry
    (void)apdu_send_reply(src, &npdu_data, static_cast<unsigned>(npdu_len) + static_cast<unsigned>(w.length()));
}
