/*
 * Converts BACnet property values between their tagged octet encoding and JSON, in both
 * directions, and formats dates, times, reals, object identifiers and MAC addresses as text.
 * Reading starts at bacnet_property_json: it picks a shape from the property and array index, then
 * walks the octets with a Reader whose failure flag, once set, stays set, so a decoder can chain
 * reads and check once. Each decoded shape has a writer in the second half, and
 * bacnet_property_encode dispatches on the same shapes, appending to a Writer that keeps only its
 * first error. bacnet_value_word_encode turns a single command-line word into the same encodings.
 */
#include "bacnet_value.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "bacnet_names.h"

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bacstr.h"

namespace {

using Bytes = BacValueBytes;
// Array index meaning the whole value. Any other index selects one element, and index 0 (the
// element count in BACnet arrays) is always read and written as a plain value.
constexpr std::uint32_t ALL = 0xFFFFFFFFu;
// octet_text prints this as "*", and parse_date, parse_time and octet_field turn "*" back into it.
constexpr std::uint8_t ANY = 255;   // wildcard octet of dates and times

// --- Which shape a property has ---------------------------------------------------

enum class Shape {
    Plain,            // application values
    DateList,         // BACnetCalendarEntry list
    Weekly,           // array[7] of BACnetDailySchedule
    Exceptions,       // array of BACnetSpecialEvent
    Recipients,       // list of BACnetDestination
    TimeStamps,       // array[3] of BACnetTimeStamp
    CovSubscriptions, // list of BACnetCOVSubscription
};

// Only these six properties get a constructed decoder and encoder. Every other property, and any
// property read at array index 0, goes through the generic walker and put_value.
Shape shape_of(std::uint32_t property)
{
    switch (property) {
    case PROP_DATE_LIST: return Shape::DateList;
    case PROP_WEEKLY_SCHEDULE: return Shape::Weekly;
    case PROP_EXCEPTION_SCHEDULE: return Shape::Exceptions;
    case PROP_RECIPIENT_LIST: return Shape::Recipients;
    case PROP_EVENT_TIME_STAMPS: return Shape::TimeStamps;
    case PROP_ACTIVE_COV_SUBSCRIPTIONS: return Shape::CovSubscriptions;
    default: return Shape::Plain;
    }
}

// Properties whose whole value is a list or an array: always a JSON array.
bool is_list(std::uint32_t property)
{
    // bacnet_property_json uses this to keep a one-element result as an array when the whole value
    // is read, so a single-entry object list stays a list instead of becoming a bare string.
    switch (property) {
    case PROP_OBJECT_LIST:
    case PROP_PROPERTY_LIST:
    case PROP_PRIORITY_ARRAY:
    case PROP_STATE_TEXT:
    case PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES:
    case PROP_DEVICE_ADDRESS_BINDING:
    case PROP_ALARM_VALUES:
    case PROP_FAULT_VALUES:
    case PROP_ACTION:
    case PROP_ACTION_TEXT:
        return true;
    default: return false;
    }
}

// The three object types whose present-value and related value properties are BACnetBinaryPV in
// enum_of.
bool is_binary(std::uint16_t type)
{
    return type == OBJECT_BINARY_INPUT || type == OBJECT_BINARY_OUTPUT || type == OBJECT_BINARY_VALUE;
}

using EnumRef = std::optional<BacEnum>;

// Properties and types the codec has no constant for.
consteval std::uint32_t prop(std::string_view word) { return bacnet_enum_const(BacEnum::BACnetPropertyIdentifier, word); }
// A misspelt word stops compilation, because bacnet_enum_const can only reach its throw, and a
// throw cannot be evaluated in a constant expression.
consteval std::uint32_t type_of(std::string_view word) { return bacnet_enum_const(BacEnum::BACnetObjectType, word); }

// Point and zone share the life-safety states and modes in enum_of.
bool is_life_safety(std::uint16_t type) { return type == OBJECT_LIFE_SAFETY_POINT || type == OBJECT_LIFE_SAFETY_ZONE; }

// The enumeration an enumerated value of this property belongs to.
EnumRef enum_of(std::uint16_t type, std::uint32_t property)
{
    // The prop() labels are constant expressions, so a word whose value equals another label here
    // is a compile-time duplicate-case error rather than a silent shadowing.
    switch (property) {
    case PROP_OBJECT_TYPE: return BacEnum::BACnetObjectType;
    case PROP_UNITS:
    case prop("output-units"):
    case prop("controlled-variable-units"):
    case prop("proportional-constant-units"):
    case prop("integral-constant-units"):
    case prop("derivative-constant-units"):
    case prop("car-load-units"): return BacEnum::BACnetEngineeringUnits;
    case PROP_EVENT_STATE: return BacEnum::BACnetEventState;
    case PROP_RELIABILITY: return BacEnum::BACnetReliability;
    case PROP_SYSTEM_STATUS: return BacEnum::BACnetDeviceStatus;
    case PROP_SEGMENTATION_SUPPORTED: return BacEnum::BACnetSegmentation;
    case PROP_POLARITY: return BacEnum::BACnetPolarity;
    case PROP_NOTIFY_TYPE: return BacEnum::BACnetNotifyType;
    case PROP_EVENT_TYPE: return BacEnum::BACnetEventType;
    case PROP_FILE_ACCESS_METHOD: return BacEnum::BACnetFileAccessMethod;
    case PROP_PROPERTY_LIST: return BacEnum::BACnetPropertyIdentifier;
    case prop("program-state"): return BacEnum::BACnetProgramState;
    case prop("program-change"): return BacEnum::BACnetProgramRequest;
    case prop("reason-for-halt"): return BacEnum::BACnetProgramError;
    case prop("last-restart-reason"): return BacEnum::BACnetRestartReason;
    case prop("logging-type"): return BacEnum::BACnetLoggingType;
    case prop("backup-and-restore-state"): return BacEnum::BACnetBackupState;
    case prop("node-type"):
    case prop("subordinate-node-types"): return BacEnum::BACnetNodeType;
    case prop("network-type"): return BacEnum::BACnetNetworkType;
    case prop("network-number-quality"): return BacEnum::BACnetNetworkNumberQuality;
    case prop("bacnet-ip-mode"):
    case prop("bacnet-ipv6-mode"): return BacEnum::BACnetIPMode;
    case prop("protocol-level"): return BacEnum::BACnetProtocolLevel;
    // The word is shared by several object types, but only the network-port's values are named; on
    // any other type the value stays {"enumerated": n}.
    case prop("command"): return type == type_of("network-port") ? EnumRef(BacEnum::BACnetNetworkPortCommand) : std::nullopt;
    case prop("timer-state"): return BacEnum::BACnetTimerState;
    case prop("last-state-change"): return BacEnum::BACnetTimerTransition;
    case prop("mode"):
    // Mode words are only given for life-safety objects; other objects keep the number.
    case prop("accepted-modes"): return is_life_safety(type) ? EnumRef(BacEnum::BACnetLifeSafetyMode) : std::nullopt;
    case prop("tracking-value"):
    case prop("life-safety-alarm-values"): return BacEnum::BACnetLifeSafetyState;
    case prop("silenced"): return BacEnum::BACnetSilencedState;
    case prop("maintenance-required"): return BacEnum::BACnetMaintenance;
    case prop("door-status"): return BacEnum::BACnetDoorStatus;
    case prop("lock-status"): return BacEnum::BACnetLockStatus;
    case prop("secured-status"): return BacEnum::BACnetDoorSecuredStatus;
    case prop("door-alarm-state"): return BacEnum::BACnetDoorAlarmState;
    case prop("in-progress"): return BacEnum::BACnetLightingInProgress;
    case prop("transition"): return BacEnum::BACnetLightingTransition;
    case prop("write-status"): return BacEnum::BACnetWriteStatus;
    case prop("vt-classes-supported"): return BacEnum::BACnetVTClass;
    case prop("fault-type"): return BacEnum::BACnetFaultType;
    case prop("audit-level"): return BacEnum::BACnetAuditLevel;
    // Action is an enumeration only on a loop object; on other types it falls through to numbers,
    // while is_list still treats the property as a list.
    case PROP_ACTION: return type == OBJECT_LOOP ? EnumRef(BacEnum::BACnetAction) : std::nullopt;
    // The value properties take their enumeration from the object type. For load-control only
    // present-value is named, and an object type not listed below leaves the value numeric.
    case PROP_PRESENT_VALUE:
    case PROP_RELINQUISH_DEFAULT:
    case PROP_PRIORITY_ARRAY:
    case PROP_FEEDBACK_VALUE:
    case PROP_ALARM_VALUE:
    case PROP_ALARM_VALUES:
    case PROP_FAULT_VALUES:
        if (is_binary(type))
            return BacEnum::BACnetBinaryPV;
        if (type == type_of("binary-lighting-output"))
            return BacEnum::BACnetBinaryLightingPV;
        if (is_life_safety(type))
            return BacEnum::BACnetLifeSafetyState;
        if (type == type_of("load-control") && property == PROP_PRESENT_VALUE)
            return BacEnum::BACnetShedState;
        if (type == type_of("access-door"))
            return BacEnum::BACnetDoorValue;
        return std::nullopt;
    default: return std::nullopt;
    }
}

// Bit strings whose bits are the members of an enumeration.
EnumRef bits_of(std::uint32_t property)
{
    // The enumeration gives the name of each bit by its position: bit i is labelled with the word
    // of value i, or with i itself when the table has none.
    switch (property) {
    case PROP_STATUS_FLAGS:
    case prop("member-status-flags"): return BacEnum::BACnetStatusFlags;
    case PROP_EVENT_ENABLE:
    case PROP_ACKED_TRANSITIONS: return BacEnum::BACnetEventTransitionBits;
    case PROP_LIMIT_ENABLE: return BacEnum::BACnetLimitEnable;
    case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED: return BacEnum::BACnetObjectType;
    case PROP_PROTOCOL_SERVICES_SUPPORTED: return BacEnum::BACnetServicesSupported;
    default: return std::nullopt;
    }
}

// --- Scalars ------------------------------------------------------------------------

constexpr std::array<const char*, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Zero-pads to `width` digits, for example 5 with width 2 gives "05"; the wildcard 255 gives "*"
// whatever the width.
std::string octet_text(unsigned v, int width)
{
    if (v == ANY)
        return "*";
    char b[8];
    std::snprintf(b, sizeof b, "%0*u", width, v);
    return b;
}

// "[n]": the key of a context-tagged value.
std::string tag_key(unsigned number)
{
    // For example 3 gives "[3]"; generic uses these keys for context-tagged and constructed
    // values.
    std::string key = "[";
    return key.append(std::to_string(number)).append("]");
}

// Gives "YYYY-MM-DD" plus a day name only when wday is 1..7, so a wildcard weekday is left out.
// For example a wildcard year, month 12, day 255 and weekday 255 give "*-12-*".
std::string date_text(const BACNET_DATE& d)
{
    // The codec keeps the full year; 2155 is 1900 + 255, the wildcard.
    std::string t = (d.year == 1900 + ANY || d.year == ANY) ? "*" : std::to_string(d.year);
    // Month and day keep their wildcards and special values as numbers, which is why parse_date
    // accepts up to 14 and 34.
    t.append("-").append(octet_text(d.month, 2)).append("-").append(octet_text(d.day, 2));
    if (d.wday >= 1 && d.wday <= 7)
        t += std::string(" ") + kDays[d.wday - 1];
    return t;
}

// Always four fields, each zero-padded or "*": hour 7, minute 30 and wildcard seconds and
// hundredths give "07:30:*.*".
std::string time_text(const BACNET_TIME& t)
{
    return octet_text(t.hour, 2) + ":" + octet_text(t.min, 2) + ":" + octet_text(t.sec, 2) + "." +
           octet_text(t.hundredths, 2);
}

// Lowercase, two digits per octet and no separator: octets 0x0A 0xFF give "0aff". An empty span
// gives "".
std::string hex(const std::uint8_t* data, std::size_t len)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// One character per used bit, with bit 0 first, so the text can be fed back to parse_bits
// unchanged.
std::string bits_text(const BACNET_BIT_STRING& bits)
{
    std::string out;
    for (std::uint8_t i = 0; i < bitstring_bits_used(&bits); ++i)
        out += bitstring_bit(&bits, i) ? '1' : '0';
    return out;
}

// Maps one decoded value to JSON so that put_value can read it back to the same type: octet
// strings become {"octets": hex}, enumerations without a known enumeration become {"enumerated":
// n}, and both are thus kept apart from strings and unsigned numbers. Unknown tags become null.
BacJson value_json(const BACNET_APPLICATION_DATA_VALUE& v, EnumRef enum_name, EnumRef bit_names)
{
    switch (v.tag) {
    case BACNET_APPLICATION_TAG_NULL: return nullptr;
    case BACNET_APPLICATION_TAG_BOOLEAN: return v.type.Boolean;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT: return v.type.Unsigned_Int;
    case BACNET_APPLICATION_TAG_SIGNED_INT: return v.type.Signed_Int;
    case BACNET_APPLICATION_TAG_REAL: return bacnet_real_json(v.type.Real);
    case BACNET_APPLICATION_TAG_DOUBLE: return v.type.Double;
    case BACNET_APPLICATION_TAG_OCTET_STRING:
        return BacJson{{"octets", hex(v.type.Octet_String.value, v.type.Octet_String.length)}};
    case BACNET_APPLICATION_TAG_CHARACTER_STRING:
        return std::string(v.type.Character_String.value, v.type.Character_String.length);
    case BACNET_APPLICATION_TAG_BIT_STRING: {
        if (!bit_names)
            return bits_text(v.type.Bit_String);
        // Named bits become an object of name to boolean, with each key from bacnet_enum_text, so
        // an unnamed bit 9 appears under the key "9".
        BacJson named = BacJson::object();
        for (std::uint8_t i = 0; i < bitstring_bits_used(&v.type.Bit_String); ++i)
            named[bacnet_enum_text(*bit_names, i)] = bitstring_bit(&v.type.Bit_String, i);
        return named;
    }
    case BACNET_APPLICATION_TAG_ENUMERATED: {
        if (!enum_name)
            return BacJson{{"enumerated", v.type.Enumerated}};
        const std::string word = bacnet_enum_word(*enum_name, v.type.Enumerated);
        // A value the enumeration has no word for is given as a bare number; put_value then
        // encodes an unsigned number as enumerated for this property, so it reads back the same.
        return word.empty() ? BacJson(v.type.Enumerated) : BacJson(word);
    }
    case BACNET_APPLICATION_TAG_DATE: return date_text(v.type.Date);
    case BACNET_APPLICATION_TAG_TIME: return time_text(v.type.Time);
    case BACNET_APPLICATION_TAG_OBJECT_ID:
        return bacnet_object_id_text(v.type.Object_Id.type, v.type.Object_Id.instance);
    default: return nullptr;
    }
}

// --- Reading a tagged stream --------------------------------------------------------

class Reader {
public:
    // A cursor over octets it does not own; the data must outlive the Reader. Every read checks
    // failed_ first, so after the first error the whole chain returns false or nullopt, and pos_
    // stays where the error was found for rest_hex.
    Reader(const std::uint8_t* data, unsigned len) : p_(data), len_(len) {}
    bool done() const { return pos_ >= len_; }
    bool failed() const { return failed_; }
    const std::uint8_t* here() const { return p_ + pos_; }
    unsigned left() const { return len_ - pos_; }
    std::string rest_hex() const { return hex(here(), left()); }
    void fail() { failed_ = true; }
    // Skipping past the end clamps to the end, so left() cannot wrap round after a skip.
    void skip(unsigned n) { pos_ = n <= left() ? pos_ + n : len_; }

    // A mismatch returns false without setting the failure flag, so callers can try the next
    // alternative of a choice; closing, by contrast, fails the reader.
    bool opening(std::uint8_t n)
    {
        if (failed_ || !decode_is_opening_tag_number(here(), left(), n))
            return false;
        ++pos_;   // tags 0..14 are one octet
        return true;
    }
    bool at_closing(std::uint8_t n) const { return !failed_ && decode_is_closing_tag_number(here(), left(), n); }
    // An expected closing tag that is not there fails the reader, so callers may ignore the return
    // value and rely on failed().
    bool closing(std::uint8_t n)
    {
        if (!at_closing(n))
            return fail_false();
        ++pos_;
        return true;
    }
    // Only looks at the next tag and consumes nothing; decoders use it to pick a branch of a
    // choice.
    bool is_context(std::uint8_t n) const { return !failed_ && decode_is_context_tag(here(), left(), n); }

    // Decodes one application-tagged value and advances past it. Reading at the end, or a decode
    // that consumes nothing, fails the reader.
    std::optional<BACNET_APPLICATION_DATA_VALUE> app()
    {
        if (failed_ || done())
            return fail_none();   // a value that should be there and is not
        BACNET_APPLICATION_DATA_VALUE v{};
        const int n = bacapp_decode_application_data(here(), left(), &v);
        if (n <= 0) {
            fail();
            return std::nullopt;
        }
        pos_ += static_cast<unsigned>(n);
        return v;
    }
    // A value of another type than `tag` fails the reader, so a decoder can dereference the result
    // once it has checked failed().
    std::optional<BACNET_APPLICATION_DATA_VALUE> app(BACNET_APPLICATION_TAG tag)
    {
        auto v = app();
        if (v && v->tag != tag) {
            fail();
            return std::nullopt;
        }
        return v;
    }
    // A context primitive read as application type `tag`.
    std::optional<BACNET_APPLICATION_DATA_VALUE> context(std::uint8_t n, BACNET_APPLICATION_TAG tag)
    {
        if (!is_context(n))
            return fail_none();
        BACNET_APPLICATION_DATA_VALUE v{};
        const int used = bacapp_decode_context_data(here(), left(), tag, &v);
        if (used <= 0)
            return fail_none();
        pos_ += static_cast<unsigned>(used);
        v.tag = tag;
        return v;
    }

private:
    bool fail_false()
    {
        fail();
        return false;
    }
    std::optional<BACNET_APPLICATION_DATA_VALUE> fail_none()
    {
        fail();
        return std::nullopt;
    }
    // The octets being read; not owned.
    const std::uint8_t* p_;
    unsigned len_;
    unsigned pos_ = 0;
    bool failed_ = false;
};

// Gives a default BacJson when the value could not be read; the caller finds out through
// r.failed().
BacJson plain(Reader& r, EnumRef enum_name = std::nullopt, EnumRef bits = std::nullopt)
{
    const auto v = r.app();
    return v ? value_json(*v, enum_name, bits) : BacJson();
}

// Reads time and value pairs until the closing tag `close_tag`, the end, or an error, and leaves
// the closing tag for the caller. A pair whose value fails is dropped, and the reader stays
// failed.
BacJson time_values(Reader& r, std::uint8_t close_tag)
{
    BacJson list = BacJson::array();
    while (!r.failed() && !r.done() && !r.at_closing(close_tag)) {
        const auto t = r.app(BACNET_APPLICATION_TAG_TIME);
        const BacJson value = plain(r);
        if (r.failed())
            break;
        // t is present here: had the time read failed, the reader would be failed and the loop
        // would have ended.
        list.push_back(BacJson{{"time", time_text(t->type.Time)}, {"value", value}});
    }
    return list;
}

// A BACnetCalendarEntry choice: [0] a date, [1] a constructed pair of application dates, or [2]
// three octets. The checks go in that order because opening does not fail on a mismatch, so
// anything that is neither [0] nor [1] reaches the [2] read, which fails the reader.
BacJson calendar_entry(Reader& r)
{
    if (r.is_context(0)) {
        const auto d = r.context(0, BACNET_APPLICATION_TAG_DATE);
        return d ? BacJson{{"date", date_text(d->type.Date)}} : BacJson();
    }
    if (r.opening(1)) {
        const auto from = r.app(BACNET_APPLICATION_TAG_DATE);
        const auto to = r.app(BACNET_APPLICATION_TAG_DATE);
        if (!r.closing(1))
            return {};
        // from and to are present here: a failed date read fails the reader, and closing then
        // returns false.
        return BacJson{{"date-range", {date_text(from->type.Date), date_text(to->type.Date)}}};
    }
    const auto w = r.context(2, BACNET_APPLICATION_TAG_OCTET_STRING);
    if (!w || w->type.Octet_String.length != 3) {
        r.fail();
        return {};
    }
    const std::uint8_t* o = w->type.Octet_String.value;
    // The three octets are given raw, in the order put_calendar_entry reads them back: month,
    // week, day.
    return BacJson{{"week-n-day", {o[0], o[1], o[2]}}};
}

// A BACnetSpecialEvent: the period is either a calendar entry wrapped in [0] or a calendar object
// identifier in [1], then the [2] list of time values and the [3] priority. A missing priority
// fails the reader while the event is still returned; sequence_of then drops it and
// bacnet_property_json reports the rest as undecoded.
BacJson special_event(Reader& r)
{
    BacJson event = BacJson::object();
    if (r.opening(0)) {
        event = calendar_entry(r);
        r.closing(0);
    } else {
        const auto cal = r.context(1, BACNET_APPLICATION_TAG_OBJECT_ID);
        if (!cal)
            return {};
        event["calendar"] = bacnet_object_id_text(cal->type.Object_Id.type, cal->type.Object_Id.instance);
    }
    if (!r.opening(2)) {
        r.fail();
        return {};
    }
    event["times"] = time_values(r, 2);
    r.closing(2);
    const auto priority = r.context(3, BACNET_APPLICATION_TAG_UNSIGNED_INT);
    if (priority)
        event["priority"] = priority->type.Unsigned_Int;
    return event;
}

// A BACnetAddress (network number, MAC) into d["network"] and d["address"].
bool address_into(Reader& r, BacJson& d)
{
    const auto net = r.app(BACNET_APPLICATION_TAG_UNSIGNED_INT);
    const auto mac = r.app(BACNET_APPLICATION_TAG_OCTET_STRING);
    if (r.failed())
        return false;
    d["network"] = net->type.Unsigned_Int;
    d["address"] = bacnet_mac_text(mac->type.Octet_String.value, static_cast<unsigned>(mac->type.Octet_String.length));
    return true;
}

// Reads the fields in BACnetDestination order: valid days, from, to, the recipient choice ([0]
// device or [1] address), process, confirmed, transitions. All but the recipient are application
// tagged, and any missing field gives an empty result with the reader failed.
BacJson destination(Reader& r)
{
    BacJson d = BacJson::object();
    const auto days = r.app(BACNET_APPLICATION_TAG_BIT_STRING);
    const auto from = r.app(BACNET_APPLICATION_TAG_TIME);
    const auto to = r.app(BACNET_APPLICATION_TAG_TIME);
    if (r.failed())
        return {};
    d["valid-days"] = bits_text(days->type.Bit_String);
    d["from"] = time_text(from->type.Time);
    d["to"] = time_text(to->type.Time);
    if (r.is_context(0)) {
        const auto dev = r.context(0, BACNET_APPLICATION_TAG_OBJECT_ID);
        if (!dev)
            return {};
        d["device"] = bacnet_object_id_text(dev->type.Object_Id.type, dev->type.Object_Id.instance);
    } else if (r.opening(1)) {
        if (!address_into(r, d) || !r.closing(1))
            return {};
    } else {
        r.fail();
        return {};
    }
    const auto process = r.app(BACNET_APPLICATION_TAG_UNSIGNED_INT);
    const auto confirmed = r.app(BACNET_APPLICATION_TAG_BOOLEAN);
    const auto transitions = r.app(BACNET_APPLICATION_TAG_BIT_STRING);
    if (r.failed())
        return {};
    d["process"] = process->type.Unsigned_Int;
    d["confirmed"] = confirmed->type.Boolean;
    d["transitions"] = bits_text(transitions->type.Bit_String);
    return d;
}

// BACnetCOVSubscription: the subscriber (device or address, and process),
// the monitored object and property, and the subscription's state.
BacJson cov_subscription(Reader& r)
{
    // Nesting read below: [0]{ [0]{recipient} [1]process } [1]{ [0]object [1]property [2]index? }
    // [2]confirmed [3]time-remaining [4]cov-increment?. Context number 2 is the index inside [1]
    // and confirmed outside it.
    BacJson s = BacJson::object();
    // The first opening(0) enters the recipient-and-process pair, the second enters the recipient
    // choice within it.
    if (!r.opening(0) || !r.opening(0)) {
        r.fail();
        return {};
    }
    if (r.is_context(0)) {
        const auto dev = r.context(0, BACNET_APPLICATION_TAG_OBJECT_ID);
        if (!dev)
            return {};
        s["device"] = bacnet_object_id_text(dev->type.Object_Id.type, dev->type.Object_Id.instance);
    } else if (!r.opening(1) || !address_into(r, s) || !r.closing(1)) {
        r.fail();
        return {};
    }
    // The first closing(0) ends the recipient; the process follows it as [1] inside the outer [0].
    const auto process = r.closing(0) ? r.context(1, BACNET_APPLICATION_TAG_UNSIGNED_INT) : std::nullopt;
    // This closing(0) ends the recipient-and-process pair, and [1] opens the monitored property
    // reference.
    if (!process || !r.closing(0) || !r.opening(1)) {
        r.fail();
        return {};
    }
    s["process"] = process->type.Unsigned_Int;
    const auto object = r.context(0, BACNET_APPLICATION_TAG_OBJECT_ID);
    const auto property = r.context(1, BACNET_APPLICATION_TAG_ENUMERATED);
    if (!object || !property)
        return {};
    s["object"] = bacnet_object_id_text(object->type.Object_Id.type, object->type.Object_Id.instance);
    s["property"] = bacnet_enum_text(BacEnum::BACnetPropertyIdentifier, property->type.Enumerated);
    if (r.is_context(2)) {
        const auto index = r.context(2, BACNET_APPLICATION_TAG_UNSIGNED_INT);
        if (!index)
            return {};
        s["index"] = index->type.Unsigned_Int;
    }
    // Closing [1] first makes the next [2] the confirmed flag, not an array index.
    const auto confirmed = r.closing(1) ? r.context(2, BACNET_APPLICATION_TAG_BOOLEAN) : std::nullopt;
    const auto remaining = r.context(3, BACNET_APPLICATION_TAG_UNSIGNED_INT);
    if (!confirmed || !remaining)
        return {};
    s["confirmed"] = confirmed->type.Boolean;
    s["time-remaining"] = remaining->type.Unsigned_Int;
    if (r.is_context(4)) {
        const auto increment = r.context(4, BACNET_APPLICATION_TAG_REAL);
        if (!increment)
            return {};
        s["cov-increment"] = bacnet_real_json(increment->type.Real);
    }
    return s;
}

// A BACnetTimeStamp choice: [0] a time, [1] a sequence number, or [2] an application date and
// time, giving {"time"}, {"sequence"} or {"date","time"}.
BacJson time_stamp(Reader& r)
{
    if (r.is_context(0)) {
        const auto t = r.context(0, BACNET_APPLICATION_TAG_TIME);
        return t ? BacJson{{"time", time_text(t->type.Time)}} : BacJson();
    }
    if (r.is_context(1)) {
        const auto s = r.context(1, BACNET_APPLICATION_TAG_UNSIGNED_INT);
        return s ? BacJson{{"sequence", s->type.Unsigned_Int}} : BacJson();
    }
    if (!r.opening(2)) {
        r.fail();
        return {};
    }
    const auto d = r.app(BACNET_APPLICATION_TAG_DATE);
    const auto t = r.app(BACNET_APPLICATION_TAG_TIME);
    if (!r.closing(2))
        return {};
    return BacJson{{"date", date_text(d->type.Date)}, {"time", time_text(t->type.Time)}};
}

// Anything else: application values, context values as hex, constructed
// values as {"[n]": [...]}.
BacJson generic(Reader& r, EnumRef enum_name, EnumRef bits, int depth = 0)
{
    BacJson list = BacJson::array();
    while (!r.failed() && !r.done()) {
        BACNET_TAG tag{};
        // Only looks at the header to choose a branch; hdr is its length in octets.
        const int hdr = bacnet_tag_decode(r.here(), r.left(), &tag);
        if (hdr <= 0) {
            r.fail();
            break;
        }
        if (tag.closing) {
            // At depth 0 no opening tag was read, so the closing tag is unmatched; deeper, the
            // caller consumes it with closing.
            if (depth == 0)
                r.fail();
            break;
        }
        if (tag.opening) {
            r.opening(tag.number);
            BacJson inner = generic(r, enum_name, bits, depth + 1);
            r.closing(tag.number);
            list.push_back(BacJson{{tag_key(tag.number), inner}});
        } else if (tag.context) {
            BACNET_TAG checked{};
            // The length from the checked decode is what the hex text and the skip below use.
            if (bacnet_tag_decode_checked(r.here(), r.left(), &checked) <= 0) {
                r.fail();
                break;
            }
            list.push_back(BacJson{{tag_key(tag.number),
                                    hex(r.here() + hdr, checked.len_value_type)}});
            r.skip(static_cast<unsigned>(hdr) + checked.len_value_type);
        } else {
            // Application values keep the property's enumeration and bit names, so a priority
            // array of a binary object gives words.
            list.push_back(plain(r, enum_name, bits));
        }
    }
    return list;
}

// Repeats `element` until the end of the data or a failure. A failed element is not added, and the
// reader stays at the failure point so that bacnet_property_json can return the rest as hex.
template <typename F>
BacJson sequence_of(Reader& r, F element)
{
    BacJson list = BacJson::array();
    while (!r.failed() && !r.done()) {
        BacJson e = element(r);
        if (r.failed())
            break;
        list.push_back(std::move(e));
    }
    return list;
}

// One BACnetDailySchedule: the time values wrapped in [0]. A missing [0] fails the reader.
BacJson daily(Reader& r)
{
    if (!r.opening(0)) {
        r.fail();
        return {};
    }
    BacJson day = time_values(r, 0);
    r.closing(0);
    return day;
}

}  // namespace

// Public forms of the text helpers, for dates and times decoded elsewhere.
std::string bacnet_date_text(const BACNET_DATE& date) { return date_text(date); }
std::string bacnet_time_text(const BACNET_TIME& time) { return time_text(time); }

// Goes through the shortest text of the float, so a float 0.1 reads as the double 0.1 rather than
// as the widened 0.10000000149011612. If to_chars fails, the widened value is returned.
BacJson bacnet_real_json(float value)
{
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc())
        return static_cast<double>(value);
    // Always a JSON float ("21.0", not 21), so that a real reads back as a real.
    *end = '\0';
    return std::strtod(text, nullptr);
}

// The type is the table's word, or its number when the table has none, followed by ":" and the
// instance, for example "analog-input:3".
std::string bacnet_object_id_text(std::uint16_t type, std::uint32_t instance)
{
    return bacnet_enum_text(BacEnum::BACnetObjectType, type) + ":" + std::to_string(instance);
}

// Splits at the last colon. The type may be a word in any case or a decimal number, and must be
// below MAX_BACNET_OBJECT_TYPE; the instance must be all digits and at most 0x3FFFFF, the largest
// 22-bit instance. "device:" fails because the instance part is empty.
bool bacnet_object_id_parse(const std::string& text, std::uint16_t* type, std::uint32_t* instance)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const auto t = bacnet_enum_value(BacEnum::BACnetObjectType, std::string_view(text).substr(0, colon));
    std::uint32_t n = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    if (!t || *t >= MAX_BACNET_OBJECT_TYPE || first == last || ec != std::errc() || end != last || n > 0x3FFFFF)
        return false;
    *type = static_cast<std::uint16_t>(*t);
    *instance = n;
    return true;
}

// Six octets are read as a BACnet/IP address, four IPv4 octets then a big-endian port, so octets
// 0xBA 0xC0 at the end give port 47808. Any other length is plain hex.
std::string bacnet_mac_text(const std::uint8_t* mac, unsigned len)
{
    if (len != 6)
        return hex(mac, len);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", mac[0], mac[1], mac[2], mac[3], (mac[4] << 8) | mac[5]);
    return text;
}

// With a colon the text must be an IPv4 address and a port 1..65535, giving six octets in the
// layout bacnet_mac_text reads. Without one it is 1..7 octets as an even number of hex digits.
bool bacnet_mac_parse(const std::string& text, std::vector<std::uint8_t>* mac)
{
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
        in_addr a{};
        unsigned port = 0;
        const char* first = text.data() + colon + 1;
        const char* last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, port);
        if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1 || ec != std::errc() || end != last ||
            port == 0 || port > 65535)
            return false;
        // s_addr is in network byte order, so b[0] is the first dotted number.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
        *mac = {b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
        return true;
    }
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * 7)
        return false;
    mac->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (ec != std::errc() || end != text.data() + i + 2)
            return false;
        mac->push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// Decodes the value of `property` read at `array_index`. Index 0 is read as a plain count without
// enumeration names. For Weekly, Exceptions and TimeStamps, a single element is decoded on its own
// and the whole value as a sequence; the three list shapes are always sequences. When decoding
// fails or octets remain, the result is {"decoded": ..., "undecoded": hex} instead.
BacJson bacnet_property_json(std::uint16_t object_type, std::uint32_t property, std::uint32_t array_index,
                             const std::uint8_t* data, unsigned len)
{
    Reader r(data, len);
    const EnumRef enum_name = enum_of(object_type, property);
    const EnumRef bits = bits_of(property);
    BacJson out;
    const Shape shape = array_index == 0 ? Shape::Plain : shape_of(property);
    const bool one = array_index != ALL;
    switch (shape) {
    case Shape::DateList: out = sequence_of(r, calendar_entry); break;
    case Shape::Weekly: out = one ? daily(r) : sequence_of(r, daily); break;
    case Shape::Exceptions: out = one ? special_event(r) : sequence_of(r, special_event); break;
    case Shape::Recipients: out = sequence_of(r, destination); break;
    case Shape::TimeStamps: out = one ? time_stamp(r) : sequence_of(r, time_stamp); break;
    case Shape::CovSubscriptions: out = sequence_of(r, cov_subscription); break;
    case Shape::Plain: {
        BacJson list = generic(r, array_index == 0 ? std::nullopt : enum_name, bits);
        // A single plain value is given bare, for example [21.5] gives 21.5, unless the whole
        // value of a list property was read; an element of a priority array is thus a scalar, and
        // a one-entry object list stays an array.
        if (list.size() == 1 && (one || !is_list(property)))
            out = list[0];
        else
            out = list;
        break;
    }
    }
    if (!r.failed() && r.done())
        return out;
    // rest_hex starts where the reader stopped, at the failure or the first octet no decoder took.
    BacJson partial = BacJson::object();
    partial["decoded"] = out;
    partial["undecoded"] = r.rest_hex();
    return partial;
}

// --- Writing ----------------------------------------------------------------------------

namespace {

// Collects the encoded octets and the first error. put keeps appending after an error, so callers
// must check ok() before using out; bacnet_property_encode does so.
class Writer {
public:
    std::string error;
    Bytes out;

    template <typename F>
    void put(F encode)
    {
        // Each encoder writes into this stack buffer first; a negative length records an error and
        // appends nothing.
        std::uint8_t buffer[MAX_APDU + 16];
        const int n = encode(buffer);
        if (n < 0)
            fail("value does not encode");
        else
            out.insert(out.end(), buffer, buffer + n);
    }
    bool fail(const std::string& why)
    {
        // Only the first error is kept, because later failures are usually caused by it.
        if (error.empty())
            error = why;
        return false;
    }
    bool ok() const { return error.empty(); }
};

// A whole number 0..max, however the JSON holds it.
bool is_count(const BacJson& v, std::uint64_t max)
{
    // The signed check comes first so that a negative number is not read as unsigned.
    return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= max;
}

// "*" or a number 0..max; wildcard 255.
bool octet_field(std::string_view s, unsigned max, std::uint8_t* out)
{
    // For example "12" with max 14 gives 12, "*" gives the wildcard 255, and "", "1x" or "15" are
    // rejected.
    if (s == "*") {
        *out = ANY;
        return true;
    }
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
        return false;
    *out = static_cast<std::uint8_t>(v);
    return true;
}

// Parses "YYYY-MM-DD" with an optional day name (mon..sun or "*") after a space, the inverse of
// date_text. The year must be 1900..2154 or "*", which is stored as 1900 + 255 as date_text
// expects; the month goes up to 14 and the day up to 34. For example "*-*-01 mon" gives year 2155,
// month 255, day 1, weekday 1.
bool parse_date(const std::string& text, BACNET_DATE* d)
{
    std::string_view s = text;
    d->wday = ANY;
    if (const auto sp = s.find(' '); sp != std::string_view::npos) {
        const std::string_view day = s.substr(sp + 1);
        bool found = false;
        for (std::size_t i = 0; i < kDays.size(); ++i)
            if (day == kDays[i]) {
                d->wday = static_cast<std::uint8_t>(i + 1);
                found = true;
            }
        if (!found && day != "*")
            return false;
        s = s.substr(0, sp);
    }
    const auto a = s.find('-');
    const auto b = a == std::string_view::npos ? a : s.find('-', a + 1);
    if (b == std::string_view::npos)
        return false;
    const std::string_view y = s.substr(0, a);
    if (y == "*") {
        d->year = 1900 + ANY;
    } else {
        unsigned year = 0;
        const auto [end, ec] = std::from_chars(y.data(), y.data() + y.size(), year);
        if (ec != std::errc() || end != y.data() + y.size() || year < 1900 || year > 2154)
            return false;
        d->year = static_cast<std::uint16_t>(year);
    }
    // Any further "-" stays in the day part and fails octet_field.
    return octet_field(s.substr(a + 1, b - a - 1), 14, &d->month) && octet_field(s.substr(b + 1), 34, &d->day);
}

// Accepts "HH:MM", "HH:MM:SS" or "HH:MM:SS.hh", each field a number or "*", and zeros for missing
// fields: "7:30" gives 07:30:00.00. Text without a colon is rejected.
bool parse_time(const std::string& text, BACNET_TIME* t)
{
    std::string_view s = text;
    std::string_view parts[4] = {"0", "0", "0", "0"};
    const auto c1 = s.find(':');
    if (c1 == std::string_view::npos)
        return false;
    parts[0] = s.substr(0, c1);
    s = s.substr(c1 + 1);
    const auto c2 = s.find(':');
    parts[1] = s.substr(0, c2);
    if (c2 != std::string_view::npos) {
        s = s.substr(c2 + 1);
        const auto dot = s.find('.');
        parts[2] = s.substr(0, dot);
        if (dot != std::string_view::npos)
            parts[3] = s.substr(dot + 1);
    }
    return octet_field(parts[0], 23, &t->hour) && octet_field(parts[1], 59, &t->min) &&
           octet_field(parts[2], 59, &t->sec) && octet_field(parts[3], 99, &t->hundredths);
}

// Character i sets bit i, the reverse of bits_text; an empty text gives an empty bit string, and
// text longer than the bit string's capacity is rejected.
bool parse_bits(const std::string& text, BACNET_BIT_STRING* bits)
{
    bitstring_init(bits);
    if (text.size() > MAX_BITSTRING_BYTES * 8)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '0' && text[i] != '1')
            return false;
        bitstring_set_bit(bits, static_cast<std::uint8_t>(i), text[i] == '1');
    }
    return true;
}

// One application value of a JSON scalar (the values of schedules and writes).
bool put_value(Writer& w, const BacJson& v, EnumRef enum_name)
{
    if (v.is_null())
        w.put([](std::uint8_t* b) { return encode_application_null(b); });
    else if (v.is_boolean())
        w.put([&](std::uint8_t* b) { return encode_application_boolean(b, v.get<bool>()); });
    else if (v.is_number_float())
        w.put([&](std::uint8_t* b) { return encode_application_real(b, v.get<float>()); });
    else if (v.is_number_unsigned() && enum_name)
        w.put([&](std::uint8_t* b) { return encode_application_enumerated(b, v.get<std::uint32_t>()); });
    else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu)
        w.put([&](std::uint8_t* b) { return encode_application_unsigned(b, v.get<std::uint32_t>()); });
    else if (v.is_number_integer() && v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX)
        w.put([&](std::uint8_t* b) { return encode_application_signed(b, v.get<std::int32_t>()); });
    else if (v.is_object() && v.size() == 1 && v.contains("enumerated") && is_count(v["enumerated"], 0xFFFFFFFFu))
        w.put([&](std::uint8_t* b) { return encode_application_enumerated(b, v["enumerated"].get<std::uint32_t>()); });
    else if (v.is_string() && enum_name && bacnet_enum_value(*enum_name, v.get<std::string>()))
        w.put([&](std::uint8_t* b) {
            return encode_application_enumerated(b, *bacnet_enum_value(*enum_name, v.get<std::string>()));
        });
    else if (v.is_string()) {
        BACNET_CHARACTER_STRING s{};
        // The string must fit a BACNET_CHARACTER_STRING; a longer one fails here before anything
        // is encoded.
        if (!characterstring_init(&s, CHARACTER_ANSI_X34, v.get_ref<const std::string&>().data(), v.get_ref<const std::string&>().size()))
            return w.fail("string too long: " + v.get<std::string>());
        w.put([&](std::uint8_t* b) { return encode_application_character_string(b, &s); });
    } else
        return w.fail("not a value: " + v.dump());
    // Also false when the encoder in put failed, or when an earlier step of the same Writer
    // failed.
    return w.ok();
}

// The pointer refers into obj and is only valid while obj lives. A non-object or a missing key
// records the error.
const BacJson* member(Writer& w, const BacJson& obj, const char* key)
{
    if (!obj.is_object() || !obj.contains(key)) {
        w.fail(std::string("missing \"") + key + "\" in " + obj.dump());
        return nullptr;
    }
    return &obj[key];
}

// Fails both for a missing key and for a value that is not a string.
bool text_member(Writer& w, const BacJson& obj, const char* key, std::string* out)
{
    const BacJson* v = member(w, obj, key);
    if (v == nullptr)
        return false;
    if (!v->is_string())
        return w.fail(std::string("\"") + key + "\" is not text: " + v->dump());
    *out = v->get<std::string>();
    return true;
}

// A negative context_tag writes an application date; otherwise a context date with that tag
// number.
bool put_date(Writer& w, const std::string& text, int context_tag)
{
    BACNET_DATE d{};
    if (!parse_date(text, &d))
        return w.fail("not a date (YYYY-MM-DD [mon..sun], * for any): " + text);
    w.put([&](std::uint8_t* b) {
        return context_tag < 0 ? encode_application_date(b, &d)
                               : encode_context_date(b, static_cast<std::uint8_t>(context_tag), &d);
    });
    return true;
}

bool put_time(Writer& w, const std::string& text, int context_tag = -1)
{
    BACNET_TIME t{};
    if (!parse_time(text, &t))
        return w.fail("not a time (HH:MM[:SS[.hh]], * for any): " + text);
    w.put([&](std::uint8_t* b) {
        return context_tag < 0 ? encode_application_time(b, &t)
                               : encode_context_time(b, static_cast<std::uint8_t>(context_tag), &t);
    });
    return true;
}

bool put_bits(Writer& w, const std::string& text)
{
    BACNET_BIT_STRING bits{};
    if (!parse_bits(text, &bits))
        return w.fail("not a bit string of 0 and 1: " + text);
    w.put([&](std::uint8_t* b) { return encode_application_bitstring(b, &bits); });
    return true;
}

// Each element needs a "time" text and a "value", which is written by put_value with no
// enumeration, so values inside schedules are never words. "value" is looked up first, so when
// both are bad its error is the one kept.
bool put_time_values(Writer& w, const BacJson& list)
{
    if (!list.is_array())
        return w.fail("not a list of {\"time\", \"value\"}: " + list.dump());
    for (const BacJson& tv : list) {
        std::string t;
        const BacJson* v = member(w, tv, "value");
        if (!text_member(w, tv, "time", &t) || v == nullptr || !put_time(w, t) || !put_value(w, *v, std::nullopt))
            return false;
    }
    return true;
}

// The inverse of calendar_entry: the keys are tried in the order date, date-range, week-n-day, and
// the first one present decides the encoding.
bool put_calendar_entry(Writer& w, const BacJson& e)
{
    std::string text;
    if (e.is_object() && e.contains("date"))
        return text_member(w, e, "date", &text) && put_date(w, text, 0);
    if (e.is_object() && e.contains("date-range")) {
        const BacJson& range = e["date-range"];
        if (!range.is_array() || range.size() != 2 || !range[0].is_string() || !range[1].is_string())
            return w.fail("\"date-range\" is not [from, to]: " + range.dump());
        w.put([](std::uint8_t* b) { return encode_opening_tag(b, 1); });
        if (!put_date(w, range[0].get<std::string>(), -1) || !put_date(w, range[1].get<std::string>(), -1))
            return false;
        w.put([](std::uint8_t* b) { return encode_closing_tag(b, 1); });
        return true;
    }
    if (e.is_object() && e.contains("week-n-day")) {
        const BacJson& wnd = e["week-n-day"];
        BACNET_OCTET_STRING o{};
        std::uint8_t v[3];
        for (std::size_t i = 0; i < 3; ++i) {
            // Each of the three entries must be a whole number 0..255; the wildcard 255 is passed
            // through as given.
            if (!wnd.is_array() || wnd.size() != 3 || !is_count(wnd[i], 255))
                return w.fail("\"week-n-day\" is not [month, week, day]: " + wnd.dump());
            v[i] = wnd[i].get<std::uint8_t>();
        }
        (void)octetstring_init(&o, v, 3);   // 3 octets always fit
        w.put([&](std::uint8_t* b) { return encode_context_octet_string(b, 2, &o); });
        return true;
    }
    return w.fail("not a calendar entry (date, date-range or week-n-day): " + e.dump());
}

// The inverse of special_event. With a "calendar" key the period is that object identifier in [1];
// otherwise the object itself is written as a calendar entry inside [0]. "times" and "priority"
// are both required, and the priority must be 1..16.
bool put_special_event(Writer& w, const BacJson& e)
{
    if (e.is_object() && e.contains("calendar")) {
        std::string text;
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!text_member(w, e, "calendar", &text) || !bacnet_object_id_parse(text, &type, &instance))
            return w.fail("not an object identifier: " + e["calendar"].dump());
        w.put([&](std::uint8_t* b) { return encode_context_object_id(b, 1, type, instance); });
    } else {
        w.put([](std::uint8_t* b) { return encode_opening_tag(b, 0); });
        if (!put_calendar_entry(w, e))
            return false;
        w.put([](std::uint8_t* b) { return encode_closing_tag(b, 0); });
    }
    const BacJson* times = member(w, e, "times");
    const BacJson* priority = member(w, e, "priority");
    if (times == nullptr || priority == nullptr)
        return false;
    if (!is_count(*priority, 16) || priority->get<unsigned>() < 1)
        return w.fail("\"priority\" is not 1..16: " + priority->dump());
    w.put([](std::uint8_t* b) { return encode_opening_tag(b, 2); });
    if (!put_time_values(w, *times))
        return false;
    w.put([](std::uint8_t* b) { return encode_closing_tag(b, 2); });
    w.put([&](std::uint8_t* b) { return encode_context_unsigned(b, 3, priority->get<std::uint32_t>()); });
    return true;
}

// The inverse of destination, with defaults for every field but the recipient: all seven days,
// 00:00 to 23:59, all three transitions, network 0, process 0, unconfirmed. The recipient is
// "device", or else "address", which is required then.
bool put_destination(Writer& w, const BacJson& d)
{
    // The whole day as this device keeps it (hours and minutes).
    std::string days = "1111111", from = "00:00", to = "23:59", transitions = "111";
    if (d.is_object() && d.contains("valid-days") && !text_member(w, d, "valid-days", &days))
        return false;
    if (d.is_object() && d.contains("from") && !text_member(w, d, "from", &from))
        return false;
    if (d.is_object() && d.contains("to") && !text_member(w, d, "to", &to))
        return false;
    if (d.is_object() && d.contains("transitions") && !text_member(w, d, "transitions", &transitions))
        return false;
    if (!put_bits(w, days) || !put_time(w, from) || !put_time(w, to))
        return false;
    std::string where;
    if (d.is_object() && d.contains("device")) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        if (!text_member(w, d, "device", &where) || !bacnet_object_id_parse(where, &type, &instance))
            return w.fail("not a device identifier: " + d["device"].dump());
        w.put([&](std::uint8_t* b) { return encode_context_object_id(b, 0, type, instance); });
    } else {
        std::vector<std::uint8_t> mac;
        if (!text_member(w, d, "address", &where) || !bacnet_mac_parse(where, &mac))
            return w.fail("not a recipient address (a.b.c.d:port or hex MAC): " + where);
        // d is an object here, or text_member would have failed above, so contains is only called
        // on an object.
        const BacJson net = d.contains("network") ? d["network"] : BacJson(0u);
        if (!is_count(net, 65535))
            return w.fail("\"network\" is not 0..65535: " + net.dump());
        BACNET_OCTET_STRING o{};
        (void)octetstring_init(&o, mac.data(), mac.size());   // a MAC always fits
        w.put([](std::uint8_t* b) { return encode_opening_tag(b, 1); });
        w.put([&](std::uint8_t* b) { return encode_application_unsigned(b, net.get<std::uint32_t>()); });
        w.put([&](std::uint8_t* b) { return encode_application_octet_string(b, &o); });
        w.put([](std::uint8_t* b) { return encode_closing_tag(b, 1); });
    }
    const BacJson process = d.contains("process") ? d["process"] : BacJson(0u);
    const BacJson confirmed = d.contains("confirmed") ? d["confirmed"] : BacJson(false);
    if (!is_count(process, 0xFFFFFFFFu) || !confirmed.is_boolean())
        return w.fail("\"process\" or \"confirmed\" of the wrong type: " + d.dump());
    w.put([&](std::uint8_t* b) { return encode_application_unsigned(b, process.get<std::uint32_t>()); });
    w.put([&](std::uint8_t* b) { return encode_application_boolean(b, confirmed.get<bool>()); });
    return put_bits(w, transitions);
}

// Writes each element of a JSON array in order and stops at the first one that fails.
template <typename F>
bool put_each(Writer& w, const BacJson& list, F element)
{
    if (!list.is_array())
        return w.fail("not a list: " + list.dump());
    for (const BacJson& e : list)
        if (!element(w, e))
            return false;
    return true;
}

// One daily schedule: its list of time values wrapped in [0].
bool put_daily(Writer& w, const BacJson& day)
{
    w.put([](std::uint8_t* b) { return encode_opening_tag(b, 0); });
    if (!put_time_values(w, day))
        return false;
    w.put([](std::uint8_t* b) { return encode_closing_tag(b, 0); });
    return true;
}

// Accepts the bits_text form ("0101") or an object of bit name to boolean, where a name is the
// enumeration's word or a number, so {"2": true} sets bit 2. Bits not named stay clear; an unknown
// name, a non-boolean or a bit past the capacity fails.
bool put_named_bits(Writer& w, const BacJson& v, BacEnum names)
{
    if (v.is_string())
        return put_bits(w, v.get<std::string>());
    if (!v.is_object())
        return w.fail("not a bit string: " + v.dump());
    BACNET_BIT_STRING bits{};
    bitstring_init(&bits);
    for (const auto& [name, set] : v.items()) {
        const auto bit = bacnet_enum_value(names, name);
        if (!bit || *bit >= MAX_BITSTRING_BYTES * 8 || !set.is_boolean())
            return w.fail("not a bit of this property: " + name);
        bitstring_set_bit(&bits, static_cast<std::uint8_t>(*bit), set.get<bool>());
    }
    w.put([&](std::uint8_t* b) { return encode_application_bitstring(b, &bits); });
    return true;
}

}  // namespace

// Encodes `value` for `property` at `array_index`, choosing the shape as bacnet_property_json
// does. The time stamps and subscriptions are only read. On success out gets the octets and error
// is left alone; on failure only error is set.
bool bacnet_property_encode(std::uint16_t object_type, std::uint32_t property, std::uint32_t array_index,
                            const BacJson& value, BacValueBytes* out, std::string* error)
{
    Writer w;
    const bool one = array_index != ALL;
    switch (array_index == 0 ? Shape::Plain : shape_of(property)) {
    case Shape::DateList: put_each(w, value, put_calendar_entry); break;
    // The ternaries only pick which writer runs; their results are not needed, because the error
    // is kept in w.
    case Shape::Weekly: one ? put_daily(w, value) : put_each(w, value, put_daily); break;
    case Shape::Exceptions: one ? put_special_event(w, value) : put_each(w, value, put_special_event); break;
    case Shape::Recipients: put_each(w, value, put_destination); break;
    case Shape::TimeStamps: w.fail("time stamps are read-only"); break;
    case Shape::CovSubscriptions: w.fail("the subscriptions are read-only"); break;
    case Shape::Plain:
        // A bit-string property given as text or as named bits goes to put_named_bits; an array
        // for a whole value is written element by element; anything else is one value, so an array
        // with an element index fails in put_value.
        if (bits_of(property) && (value.is_object() || value.is_string()))
            put_named_bits(w, value, *bits_of(property));
        else if (value.is_array() && !one)
            put_each(w, value, [&](Writer& ww, const BacJson& e) { return put_value(ww, e, enum_of(object_type, property)); });
        else
            put_value(w, value, enum_of(object_type, property));
        break;
    }
    if (!w.ok()) {
        *error = w.error;
        return false;
    }
    *out = std::move(w.out);
    return true;
}

// Encodes one command-line word. The prefixes u:, e:, s: and r: force unsigned, enumerated, signed
// and real, and t: sends the rest to bacnet_property_encode as a JSON string. Without a prefix,
// JSON literals, arrays, objects and quoted strings are parsed, then a word of the property's
// enumeration is tried, then a number is written as a real, so "42" becomes real 42 and not
// unsigned.
bool bacnet_value_word_encode(std::uint16_t object_type, std::uint32_t property, std::uint32_t array_index,
                              const std::string& word, BacValueBytes* out, std::string* error)
{
    Writer w;
    // rest drops any "x:" prefix, whether or not it is one of the known ones.
    const std::string rest = word.size() >= 2 && word[1] == ':' ? word.substr(2) : word;
    const EnumRef enum_name = enum_of(object_type, property);
    // The whole text must be consumed; with a float target a fraction is allowed too, for example
    // "21.5".
    const auto whole_number = [](const std::string& s, auto* v) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
        return !s.empty() && ec == std::errc() && end == s.data() + s.size();
    };
    std::uint32_t u = 0;
    std::int32_t s = 0;
    float f = 0;
    if (word.starts_with("u:") && whole_number(rest, &u)) {
        w.put([&](std::uint8_t* b) { return encode_application_unsigned(b, u); });
    } else if (word.starts_with("e:") && (whole_number(rest, &u) || (enum_name && bacnet_enum_value(*enum_name, rest)))) {
        if (enum_name && !whole_number(rest, &u))
            u = *bacnet_enum_value(*enum_name, rest);
        w.put([&](std::uint8_t* b) { return encode_application_enumerated(b, u); });
    } else if (word.starts_with("s:") && whole_number(rest, &s)) {
        w.put([&](std::uint8_t* b) { return encode_application_signed(b, s); });
    } else if (word.starts_with("r:") && whole_number(rest, &f)) {
        w.put([&](std::uint8_t* b) { return encode_application_real(b, f); });
    } else if (word.starts_with("t:")) {
        // The text is handled like any JSON string there, so for an enumerated property a matching
        // word is still written as enumerated.
        return bacnet_property_encode(object_type, property, array_index, BacJson(rest), out, error);
    } else if (word.size() > 1 && word[1] == ':' && std::string("uesr").find(word[0]) != std::string::npos) {
        *error = "bad value: " + word;
        return false;
    } else if (word == "null" || word == "true" || word == "false" || word.starts_with("[") ||
               word.starts_with("{") || word.starts_with("\"")) {
        const BacJson v = BacJson::parse(word, nullptr, false);
        if (v.is_discarded()) {
            *error = "bad JSON value: " + word;
            return false;
        }
        return bacnet_property_encode(object_type, property, array_index, v, out, error);
    } else if (enum_name && bacnet_enum_value(*enum_name, word)) {
        const std::uint32_t e = *bacnet_enum_value(*enum_name, word);
        w.put([&](std::uint8_t* b) { return encode_application_enumerated(b, e); });
    } else if (whole_number(word, &f)) {
        w.put([&](std::uint8_t* b) { return encode_application_real(b, f); });
    } else {
        *error = "bad value: " + word;
        return false;
    }
    *out = std::move(w.out);
    return true;
}

// Strings are given without quotes. A float that is exactly a float value is printed in the
// float's shortest form, so 21.5 gives "21.5" and 21.0 gives "21"; other numbers, and all
// remaining values, use dump().
std::string bacnet_json_text(const BacJson& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_float()) {
        char text[32];
        const auto [end, ec] = std::to_chars(text, text + sizeof text, value.get<float>());
        if (ec == std::errc() && static_cast<double>(value.get<float>()) == value.get<double>())
            return std::string(text, end);
    }
    return value.dump();
}

// Null gives an empty line. A non-empty object of booleans, as value_json makes for named bits,
// gives the names of the set bits joined by commas, for example {"a": true, "b": false, "c": true}
// gives "a,c", or "-" when none is set; anything else goes to bacnet_json_text.
std::string bacnet_value_line(const BacJson& value)
{
    if (value.is_null())
        return "";
    const bool named_bits = value.is_object() && !value.empty() &&
                            std::all_of(value.begin(), value.end(), [](const BacJson& b) { return b.is_boolean(); });
    if (!named_bits)
        return bacnet_json_text(value);
    std::string set;
    for (const auto& [name, on] : value.items())
        if (on.get<bool>())
            set += (set.empty() ? "" : ",") + name;
    return set.empty() ? "-" : set;
}
