/*
 * Keeps a fixed table of change-of-value subscriptions in the file-wide `cov` state and drives
 * their notifications. COV_Subscribe checks the monitored object, reads its current values as the
 * baseline and stores the entry in a matching, free or new slot. COV_Task is called repeatedly: it
 * goes once round the entries from `cov.cursor`, drops expired or unreadable ones, rereads the
 * values and hands any change to Object_Services().Send_COV_Notify. A send that does not go out
 * leaves the change due and moves the cursor to it. The remaining functions encode the
 * active-subscription list and encode or decode the COV notification request.
 */
#include "objects/cov.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "codec/bacapp.h"
#include "codec/bacreq.h"
#include "objects/device_state.h"
#include "objects/iov_common.h"
#include "objects/objects.h"
#include "platform/bsp_time.h"
#include "platform/limits.h"
#include "objects/object_services.h"
#include "platform/module_state.h"

namespace {

struct COV_Subscription {
    bool valid;
    BACNET_ADDRESS dest;
    std::uint32_t process_id;
    BACNET_OBJECT_ID object;
    bool has_property;                   // SubscribeCOVProperty
    std::uint32_t property;
    std::uint32_t array_index;
    bool confirmed;
    std::uint32_t lifetime;              // seconds, 0 = indefinite
    // Set at subscription to the timer plus lifetime×1000, even for lifetime 0; it is consulted
    // only when lifetime is non-zero.
    std::uint64_t expires_ms;            // tick at which it ends (lifetime > 0)
    bool has_increment;                  // the request's own increment
    float increment;
    // Set by COV_Subscribe and cleared only after a send succeeds, so the first report goes out
    // whether or not the values changed.
    bool notify;                         // initial notification still due
    // Its address is passed to Send_COV_Notify on every send, and COV_Subscribe carries it over
    // when it replaces a valid entry in the same slot.
    std::uint8_t invoke_id;              // outstanding confirmed notification
    // Filled with the baseline at subscription and overwritten only after a successful send, so
    // `changed` always compares against what the subscriber last received.
    BACNET_COV_VALUE last[COV_MAX_VALUES];   // values last notified
    std::uint8_t last_count;
};

// Every entry must fit the platform's per-entry budget; a larger value array or address type fails
// the build here.
static_assert(sizeof(COV_Subscription) <= LIMIT_COV_ENTRY_BYTES);

struct CovState {
    std::array<COV_Subscription, MAX_COV_SUBSCRIPTIONS> table{};
    // Entries [0, used) have ever held a subscription: the rest of the table is
    // never touched, so a device without subscriptions keeps its pages untouched.
    std::size_t used = 0;
    // The subscription the next pass starts with: where a full queue stopped the last.
    std::size_t cursor = 0;
    // Counts each unsent notification, once per subscription per pass; a change that stays due for
    // three passes adds 3.
    std::uint64_t deferred = 0;
    std::uint64_t sent_total = 0;
};
CovState cov;

// Only entries below `used` have ever been written, so every scan stops there and leaves the
// untouched tail alone.
std::span<COV_Subscription> in_use() { return std::span(cov.table).first(cov.used); }

// The types of the commandable families report.
bool reports(std::uint16_t type) { return Object_Family_Row(type) != nullptr; }

// Their present value moves by the COV increment, or reports on every change.
bool by_increment(std::uint16_t type)
{
    const object_type_row* row = Object_Family_Row(type);
    return row && row->family().cov == IOV_CovKind::Increment;
}

bool same_address(const BACNET_ADDRESS& a, const BACNET_ADDRESS& b)
{
    // Only the first mac_len and len bytes are compared, so bytes left in the arrays beyond those
    // lengths do not affect a match.
    return a.mac_len == b.mac_len && std::memcmp(a.mac, b.mac, a.mac_len) == 0 && a.net == b.net &&
           a.len == b.len && std::memcmp(a.adr, b.adr, a.len) == 0;
}

// Reads one property into out; false with the error set when the object refuses
// it or the value is longer than a subscription keeps.
bool read_value(const BACNET_OBJECT_ID& object, std::uint32_t property, std::uint32_t array_index,
                BACNET_COV_VALUE* out, BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code)
{
    std::uint8_t buffer[MAX_APDU];
    BACNET_READ_PROPERTY_DATA rp{};
    rp.object_type = static_cast<BACNET_OBJECT_TYPE>(object.type);
    rp.object_instance = object.instance;
    rp.object_property = static_cast<BACNET_PROPERTY_ID>(property);
    rp.array_index = array_index;
    rp.application_data = buffer;
    rp.application_data_len = sizeof buffer;
    // These defaults are what the caller sees when the read fails without replacing them.
    rp.error_class = ERROR_CLASS_OBJECT;
    rp.error_code = ERROR_CODE_UNKNOWN_OBJECT;
    const int len = Objects_Read_Property(&rp);
    if (len < 0) {
        *error_class = rp.error_class;
        *error_code = rp.error_code;
        return false;
    }
    // The subscription keeps at most COV_VALUE_MAX bytes per value. A longer encoding is refused
    // as not a COV property rather than stored truncated.
    if (len > COV_VALUE_MAX) {
        *error_class = ERROR_CLASS_PROPERTY;
        *error_code = ERROR_CODE_NOT_COV_PROPERTY;
        return false;
    }
    out->propertyIdentifier = property;
    out->arrayIndex = array_index;
    std::memcpy(out->value, buffer, static_cast<std::size_t>(len));
    out->value_len = static_cast<std::uint8_t>(len);
    return true;
}

// The values a subscription reports: the monitored property, then the status
// flags (every reporting type has them; a subscription to them reports them once).
bool read_values(const COV_Subscription& s, BACNET_COV_VALUE* values, std::uint8_t* count,
                 BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code)
{
    // A plain SubscribeCOV watches the present value as a whole. A property subscription watches
    // the requested property and array index.
    const std::uint32_t property = s.has_property ? s.property : PROP_PRESENT_VALUE;
    const std::uint32_t index = s.has_property ? s.array_index : BACNET_ARRAY_ALL;
    if (!read_value(s.object, property, index, &values[0], error_class, error_code))
        return false;
    *count = 1;
    // When the monitored property is the status flags themselves, they are reported once, so the
    // count stays 1.
    if (property == PROP_STATUS_FLAGS)
        return true;
    if (!read_value(s.object, PROP_STATUS_FLAGS, BACNET_ARRAY_ALL, &values[1], error_class, error_code))
        return false;
    *count = 2;
    return true;
}

bool as_real(const BACNET_COV_VALUE& v, float* out)
{
    // Only a REAL in application encoding is accepted: tag 4 with length 4 is the byte 0x44,
    // followed by four value bytes, five in all.
    return v.value_len == 5 && v.value[0] == 0x44 && decode_real(v.value + 1, 4, out) == 4;
}

// The request's own increment exists only for SubscribeCOVProperty (see COV_Subscribe). Otherwise
// the object's COV_Increment is read on every call for increment types. Every other case returns
// 0, so any byte change of the REAL reports.
float increment_of(const COV_Subscription& s)
{
    if (s.has_increment)
        return s.increment;
    if (!by_increment(s.object.type))
        return 0.0f;
    BACNET_COV_VALUE v{};
    BACNET_ERROR_CLASS ec{};
    BACNET_ERROR_CODE code{};
    float increment = 0.0f;
    if (read_value(s.object, PROP_COV_INCREMENT, BACNET_ARRAY_ALL, &v, &ec, &code) && as_real(v, &increment))
        return increment;
    return 0.0f;
}

bool same_bytes(const BACNET_COV_VALUE& a, const BACNET_COV_VALUE& b)
{
    return a.value_len == b.value_len && std::memcmp(a.value, b.value, a.value_len) == 0;
}

// A REAL reports once it has moved by the increment since the last notification;
// anything else (and the status flags) on every change.
bool changed(const COV_Subscription& s, const BACNET_COV_VALUE* now, std::uint8_t count)
{
    // A different number of values, for example when the status-flags read started or stopped
    // fitting, always counts as a change.
    if (count != s.last_count)
        return true;
    // Index 0 is skipped here. The entries from 1 on are the status flags, which report on any
    // byte difference.
    for (std::uint8_t i = 1; i < count; ++i) {
        if (!same_bytes(now[i], s.last[i]))
            return true;
    }
    if (same_bytes(now[0], s.last[0]))
        return false;
    float before = 0.0f;
    float after = 0.0f;
    // A value that is not a REAL, or a NaN on either side, cannot be measured against an increment
    // and reports on any byte change.
    if (!as_real(s.last[0], &before) || !as_real(now[0], &after) || std::isnan(before) || std::isnan(after))
        return true;
    // The increment is measured from the last value notified, not the last value read. With last
    // 20.0 and increment 0.5, a reading of 20.4 stays quiet (0.4). A later 20.6 reports (0.6 ≥
    // 0.5).
    return std::fabs(after - before) >= increment_of(s);
}

std::uint32_t time_remaining(const COV_Subscription& s, std::uint64_t now_ms)
{
    if (s.lifetime == 0 || s.expires_ms <= now_ms)
        return 0;
    // Rounds up to whole seconds: 1500 ms left gives (1500+999)/1000 = 2. It reaches 0 only at or
    // after expiry, or for an indefinite subscription.
    return static_cast<std::uint32_t>((s.expires_ms - now_ms + 999) / 1000);
}

// The identity of a subscription is subscriber, process id, object and property choice;
// confirmation, lifetime and increment are not part of it. A repeated request therefore updates
// the entry in place.
bool matches(const COV_Subscription& s, const BACNET_ADDRESS& src, const BACNET_COV_SUBSCRIBE_DATA& d)
{
    return s.valid && s.process_id == d.subscriberProcessIdentifier &&
           s.object.type == d.monitoredObjectIdentifier.type &&
           s.object.instance == d.monitoredObjectIdentifier.instance && s.has_property == d.has_property &&
           (!d.has_property || (s.property == d.monitoredProperty && s.array_index == d.arrayIndex)) &&
           same_address(s.dest, src);
}

bool refuse(BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code, BACNET_ERROR_CLASS c,
            BACNET_ERROR_CODE e)
{
    *error_class = c;
    *error_code = e;
    return false;
}

// Address in the BACnetAddress form: network number and MAC on that network.
int encode_recipient_address(std::uint8_t* apdu, const BACNET_ADDRESS& a)
{
    BACNET_OCTET_STRING mac{};
    // A non-zero network number selects the remote address bytes. A local recipient is encoded
    // with network 0 and its own MAC.
    const bool routed = a.net != 0;
    const std::uint8_t* bytes = routed ? a.adr : a.mac;
    const std::uint8_t len = routed ? a.len : a.mac_len;
    (void)octetstring_init(&mac, bytes, len);   // address lengths are bounded by BACNET_ADDRESS
    int n = encode_application_unsigned(apdu, routed ? a.net : 0);
    n += encode_application_octet_string(apdu + n, &mac);
    return n;
}

} // namespace

KLX_MODULE_STATE(cov, "objects/cov", COV_Init);

void COV_Init()
{
    // Only entries below `used` can hold data, so clearing stops there.
    std::fill(cov.table.begin(), cov.table.begin() + static_cast<std::ptrdiff_t>(cov.used), COV_Subscription{});
    cov.used = 0;
    cov.cursor = 0;
    cov.deferred = 0;
    cov.sent_total = 0;
}

int COV_Count()
{
    const auto entries = in_use();
    // Cancelled and expired entries stay below `used` as invalid slots and are not counted.
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const auto& s) { return s.valid; }));
}

std::uint64_t COV_Sent() { return cov.sent_total; }
std::uint64_t COV_Deferred() { return cov.deferred; }

bool COV_Subscribe(const BACNET_ADDRESS* src, const BACNET_COV_SUBSCRIBE_DATA* data,
                   BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code)
{
    // With a null argument there is nowhere to report an error, so it returns false with nothing
    // set.
    if (src == nullptr || data == nullptr || error_class == nullptr || error_code == nullptr)
        return false;
    const BACNET_OBJECT_ID& object = data->monitoredObjectIdentifier;
    if (!Objects_Valid_Object_Id(object.type, object.instance))
        return refuse(error_class, error_code, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    if (!reports(object.type))
        return refuse(error_class, error_code, ERROR_CLASS_OBJECT, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);

    const auto entries = in_use();
    auto existing = std::find_if(entries.begin(), entries.end(), [&](const auto& s) { return matches(s, *src, *data); });
    // A cancellation clears the matching slot for reuse but never lowers `used`.
    if (data->cancellationRequest) {
        // Cancelling what is not there is no error.
        if (existing != entries.end())
            *existing = COV_Subscription{};
        return true;
    }
    // Written as a negated comparison so a NaN increment is refused as well as a negative one.
    if (data->has_covIncrement && !(data->covIncrement >= 0.0f))
        return refuse(error_class, error_code, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);

    COV_Subscription s{};
    s.valid = true;
    s.dest = *src;
    s.process_id = data->subscriberProcessIdentifier;
    s.object = object;
    s.has_property = data->has_property;
    s.property = data->monitoredProperty;
    s.array_index = data->has_property ? data->arrayIndex : BACNET_ARRAY_ALL;
    s.confirmed = data->issueConfirmedNotifications;
    s.lifetime = data->lifetime;
    s.expires_ms = Time_getTimer() + static_cast<std::uint64_t>(data->lifetime) * 1000u;
    // The increment from the request is kept only for a SubscribeCOVProperty; a plain SubscribeCOV
    // uses the object's own COV_Increment.
    s.has_increment = data->has_property && data->has_covIncrement;
    s.increment = data->covIncrement;
    s.notify = true;
    // The property must be readable now, or the subscription could never report.
    if (!read_values(s, s.last, &s.last_count, error_class, error_code))
        return false;

    // Slot order: the matching entry first, then the first cleared slot below `used`, then a new
    // slot at the end of the table.
    COV_Subscription* slot = existing != entries.end() ? &*existing : nullptr;
    if (slot == nullptr) {
        const auto free = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.valid; });
        if (free != entries.end())
            slot = &*free;
        else if (cov.used < cov.table.size())
            slot = &cov.table[cov.used++];
    }
    if (slot == nullptr)
        return refuse(error_class, error_code, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_ADD_LIST_ELEMENT);
    // A cleared or new slot starts with invoke id 0. A replaced entry keeps the id of any
    // confirmed notification still outstanding.
    s.invoke_id = slot->valid ? slot->invoke_id : 0;
    *slot = s;
    return true;
}

bool COV_Task()
{
    const std::uint64_t now_ms = Time_getTimer();
    // `used` can have shrunk since the last pass (COV_Init), so a stale cursor restarts at 0. With
    // `used` 0 the loop below never runs, so the modulo is never taken by 0.
    if (cov.cursor >= cov.used)
        cov.cursor = 0;
    // Once round the entries in use, from the first one the last pass left due.
    std::size_t first_due = cov.used;
    for (std::size_t visited = 0; visited < cov.used; ++visited) {
        // Wraps round: with cursor 3 and used 5 the visit order is 3, 4, 0, 1, 2.
        const std::size_t at = (cov.cursor + visited) % cov.used;
        COV_Subscription& s = cov.table[at];
        if (!s.valid)
            continue;
        // Checked before the read, so an expired subscription sends nothing more.
        if (s.lifetime != 0 && now_ms >= s.expires_ms) {
            s = COV_Subscription{};   // expiry is silent
            continue;
        }
        BACNET_COV_DATA data{};
        BACNET_ERROR_CLASS ec{};
        BACNET_ERROR_CODE code{};
        // A failed read drops the subscription.
        if (!read_values(s, data.values, &data.value_count, &ec, &code)) {
            s = COV_Subscription{};   // the object is gone
            continue;
        }
        // Nothing is sent when the initial report is done and `changed` sees no reportable
        // difference; `last` then keeps its older values.
        if (!s.notify && !changed(s, data.values, data.value_count))
            continue;
        data.subscriberProcessIdentifier = s.process_id;
        data.initiatingDeviceInstance = Device_Instance_Number_Get();
        data.monitoredObjectIdentifier = s.object;
        data.timeRemaining = time_remaining(s, now_ms);
        // Not sent (communication disabled, transaction still open, queue
        // full): the change stays due and goes out with the newest values.
        const int sent = Object_Services().Send_COV_Notify(&s.dest, s.confirmed, &data, &s.invoke_id);
        // A result of 0 skips only this subscription, while a negative result ends the pass. In
        // both cases the first one left unsent becomes the next starting point.
        if (sent <= 0) {
            ++cov.deferred;
            if (first_due == cov.used)
                first_due = at;
            if (sent < 0)
                break;
            continue;
        }
        ++cov.sent_total;
        s.notify = false;
        // The whole value array is copied, but only the first value_count entries mean anything.
        std::copy(std::begin(data.values), std::end(data.values), std::begin(s.last));
        s.last_count = data.value_count;
    }
    // Returns true when something is still due. The cursor then moves to the first unsent entry,
    // so a full queue does not starve the entries after it.
    if (first_due == cov.used)
        return false;
    cov.cursor = first_due;
    return true;
}

int COV_Active_Subscriptions_Encode(std::uint8_t* apdu, unsigned size)
{
    // Each entry is built here before the room check, so a subscription never leaves half an entry
    // in apdu.
    std::uint8_t entry[128];
    unsigned total = 0;
    const std::uint64_t now_ms = Time_getTimer();
    for (const auto& s : in_use()) {
        if (!s.valid)
            continue;
        // Recipient-process nesting: opening tags 0 and 0, then the address choice in tag 1, the
        // process id in tag 1 and closing tag 0. The monitored property reference follows in tag
        // 1.
        int n = encode_opening_tag(entry, 0);
        n += encode_opening_tag(entry + n, 0);
        n += encode_opening_tag(entry + n, 1);
        n += encode_recipient_address(entry + n, s.dest);
        n += encode_closing_tag(entry + n, 1);
        n += encode_closing_tag(entry + n, 0);
        n += encode_context_unsigned(entry + n, 1, s.process_id);
        n += encode_closing_tag(entry + n, 0);
        n += encode_opening_tag(entry + n, 1);
        n += encode_context_object_id(entry + n, 0, s.object.type, s.object.instance);
        n += encode_context_enumerated(entry + n, 1, s.has_property ? s.property : PROP_PRESENT_VALUE);
        if (s.has_property && s.array_index != BACNET_ARRAY_ALL)
            n += encode_context_unsigned(entry + n, 2, s.array_index);
        n += encode_closing_tag(entry + n, 1);
        n += encode_context_boolean(entry + n, 2, s.confirmed);
        n += encode_context_unsigned(entry + n, 3, time_remaining(s, now_ms));
        if (s.has_increment)
            n += encode_context_real(entry + n, 4, s.increment);
        // An entry that does not fit fails the whole list, though earlier entries are already
        // copied into apdu.
        if (total + static_cast<unsigned>(n) > size)
            return BACNET_STATUS_ERROR;
        std::memcpy(apdu + total, entry, static_cast<std::size_t>(n));
        total += static_cast<unsigned>(n);
    }
    // Byte count of the list; 0 when no subscription is valid.
    return static_cast<int>(total);
}

int cov_notify_encode_service_request(std::uint8_t* apdu, unsigned size, const BACNET_COV_DATA* data)
{
    if (apdu == nullptr || data == nullptr || data->value_count > COV_MAX_VALUES)
        return BACNET_STATUS_ERROR;
    // Built in a local buffer and copied only once the size is known to fit, so apdu is left
    // untouched on error.
    std::uint8_t out[MAX_APDU];
    int n = encode_context_unsigned(out, 0, data->subscriberProcessIdentifier);
    n += encode_context_object_id(out + n, 1, OBJECT_DEVICE, data->initiatingDeviceInstance);
    n += encode_context_object_id(out + n, 2, data->monitoredObjectIdentifier.type,
                                  data->monitoredObjectIdentifier.instance);
    n += encode_context_unsigned(out + n, 3, data->timeRemaining);
    n += encode_opening_tag(out + n, 4);
    for (std::uint8_t i = 0; i < data->value_count; ++i) {
        const BACNET_COV_VALUE& v = data->values[i];
        n += encode_context_enumerated(out + n, 0, v.propertyIdentifier);
        if (v.arrayIndex != BACNET_ARRAY_ALL)
            n += encode_context_unsigned(out + n, 1, v.arrayIndex);
        n += encode_opening_tag(out + n, 2);
        // The stored bytes are already application-encoded by read_value, so they go between the
        // tag-2 brackets as they are.
        std::memcpy(out + n, v.value, std::min<std::size_t>(v.value_len, COV_VALUE_MAX));
        n += std::min<int>(v.value_len, COV_VALUE_MAX);
        n += encode_closing_tag(out + n, 2);
    }
    n += encode_closing_tag(out + n, 4);
    if (static_cast<unsigned>(n) > size)
        return BACNET_STATUS_ERROR;
    std::memcpy(apdu, out, static_cast<std::size_t>(n));
    return n;
}

int cov_notify_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_COV_DATA* data)
{
    if (apdu == nullptr || data == nullptr)
        return BACNET_STATUS_ERROR;
    *data = BACNET_COV_DATA{};
    unsigned pos = 0;
    std::uint16_t device_type = 0;
    // A non-positive decode length fails the chain; otherwise pos moves past the decoded item.
    const auto step = [&](int len) {
        if (len <= 0)
            return false;
        pos += static_cast<unsigned>(len);
        return true;
    };
    if (!step(decode_context_unsigned(apdu, apdu_len, 0, &data->subscriberProcessIdentifier)) ||
        !step(decode_context_object_id(apdu + pos, apdu_len - pos, 1, &device_type,
                                       &data->initiatingDeviceInstance)) ||
        !step(decode_context_object_id(apdu + pos, apdu_len - pos, 2, &data->monitoredObjectIdentifier.type,
                                       &data->monitoredObjectIdentifier.instance)) ||
        !step(decode_context_unsigned(apdu + pos, apdu_len - pos, 3, &data->timeRemaining)) || pos >= apdu_len ||
        !decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 4))
        return BACNET_STATUS_ERROR;
    // Steps over the single-byte opening tag 4.
    ++pos;
    for (;;) {
        if (pos >= apdu_len)
            return BACNET_STATUS_ERROR;
        if (decode_is_closing_tag_number(apdu + pos, apdu_len - pos, 4))
            break;
        if (data->value_count >= COV_MAX_VALUES)
            return BACNET_STATUS_ERROR;
        BACNET_COV_VALUE& v = data->values[data->value_count];
        v.arrayIndex = BACNET_ARRAY_ALL;
        if (!step(decode_context_enumerated(apdu + pos, apdu_len - pos, 0, &v.propertyIdentifier)))
            return BACNET_STATUS_ERROR;
        // The array index is optional: only a negative length fails, and a zero length consumes
        // nothing.
        const int index_len = decode_context_unsigned(apdu + pos, apdu_len - pos, 1, &v.arrayIndex);
        if (index_len < 0)
            return BACNET_STATUS_ERROR;
        pos += static_cast<unsigned>(index_len);
        if (pos >= apdu_len || !decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 2))
            return BACNET_STATUS_ERROR;
        // bacapp_data_len gives the length between the tag-2 brackets; the copy starts after the
        // one-byte opening tag.
        const int inner = bacapp_data_len(apdu + pos, apdu_len - pos, 2);
        if (inner < 0 || inner > COV_VALUE_MAX)
            return BACNET_STATUS_ERROR;
        std::memcpy(v.value, apdu + pos + 1, static_cast<std::size_t>(inner));
        v.value_len = static_cast<std::uint8_t>(inner);
        pos += 1u + static_cast<unsigned>(inner);
        if (pos >= apdu_len || !decode_is_closing_tag_number(apdu + pos, apdu_len - pos, 2))
            return BACNET_STATUS_ERROR;
        ++pos;
        // An optional priority is read past.
        std::uint32_t priority = 0;
        // As with the array index, a missing priority gives length 0 and is passed over.
        const int prio_len = decode_context_unsigned(apdu + pos, apdu_len - pos, 3, &priority);
        if (prio_len < 0)
            return BACNET_STATUS_ERROR;
        pos += static_cast<unsigned>(prio_len);
        ++data->value_count;
    }
    ++pos;
    // Anything left after closing tag 4 makes the decode fail with -1.
    return pos == apdu_len ? static_cast<int>(pos) : -1;
}
