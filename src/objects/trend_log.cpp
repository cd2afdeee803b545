/*
 * Runs the trend log and trend log multiple objects: reads their settings from a JSON file,
 * samples their sources into trend_buffer rings, keeps those rings on disk through per-log
 * trend_store files and one shared trend_journal, and serves their properties, records and
 * BUFFER_READY notifications. TrendLog_Load or TrendLog_Load_Configs builds the global State.
 * TrendLog_Task must then be called repeatedly to run each log's schedule and to flush every
 * flush_ms, and TrendLog_Unload settles the stores. Each record goes through add, which reserves
 * its number in the store, appends it and may queue a notification. Property writes change the
 * in-memory configuration and are written back into the parsed file by save.
 */
#include "objects/trend_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "codec/bac_writer.h"
#include "codec/bacapp.h"
#include "codec/bacenum_members.h"
#include "codec/timestamp.h"
#include "objects/device.h"
#include "objects/nc.h"
#include "objects/notif_class.h"
#include "objects/objects.h"
#include "objects/property_list.h"
#include "objects/trend_store.h"
#include "platform/bsp_time.h"
#include "platform/file_atomic.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

using json = nlohmann::ordered_json;

// is_open treats this date-time as unbounded. A start or stop time equal to it sets no limit, and
// each event time stamp keeps it until a notification replaces it.
constexpr BACNET_DATE_TIME kOpen{{2155, 255, 255, 255}, {255, 255, 255, 255}};
constexpr std::uint8_t kToNormal = 1u << TRANSITION_TO_NORMAL;
// Change detection of COV logging looks at its source this often.
constexpr std::uint64_t kCovCheckMs = 100;
// Room for one encoded property value read from a source.
constexpr unsigned kSampleBytes = 64;

// Each property list ends with -1, where the property list loops stop.
constexpr int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_STATUS_FLAGS,
                             PROP_EVENT_STATE, PROP_ENABLE, PROP_STOP_WHEN_FULL, PROP_BUFFER_SIZE, PROP_LOG_BUFFER,
                             PROP_RECORD_COUNT, PROP_TOTAL_RECORD_COUNT, PROP_LOGGING_TYPE, PROP_PROPERTY_LIST, -1};
constexpr int kOptional[] = {PROP_DESCRIPTION, PROP_START_TIME, PROP_STOP_TIME, PROP_LOG_DEVICE_OBJECT_PROPERTY,
                             PROP_LOG_INTERVAL, PROP_ALIGN_INTERVALS, PROP_INTERVAL_OFFSET, PROP_RELIABILITY,
                             PROP_NOTIFICATION_THRESHOLD, PROP_RECORDS_SINCE_NOTIFICATION, PROP_LAST_NOTIFY_RECORD,
                             PROP_NOTIFICATION_CLASS, PROP_EVENT_ENABLE, PROP_ACKED_TRANSITIONS, PROP_NOTIFY_TYPE,
                             PROP_EVENT_TIME_STAMPS, -1};
// A trend log multiple must have its references and interval.
constexpr int kRequiredMultiple[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_STATUS_FLAGS,
                                     PROP_EVENT_STATE, PROP_ENABLE, PROP_LOG_DEVICE_OBJECT_PROPERTY,
                                     PROP_LOGGING_TYPE, PROP_LOG_INTERVAL, PROP_STOP_WHEN_FULL, PROP_BUFFER_SIZE,
                                     PROP_LOG_BUFFER, PROP_RECORD_COUNT, PROP_TOTAL_RECORD_COUNT, PROP_PROPERTY_LIST,
                                     -1};
constexpr int kOptionalMultiple[] = {PROP_DESCRIPTION, PROP_START_TIME, PROP_STOP_TIME, PROP_ALIGN_INTERVALS,
                                     PROP_INTERVAL_OFFSET, PROP_RELIABILITY, PROP_NOTIFICATION_THRESHOLD,
                                     PROP_RECORDS_SINCE_NOTIFICATION, PROP_LAST_NOTIFY_RECORD,
                                     PROP_NOTIFICATION_CLASS, PROP_EVENT_ENABLE, PROP_ACKED_TRANSITIONS,
                                     PROP_NOTIFY_TYPE, PROP_EVENT_TIME_STAMPS, -1};

// Runtime state of one object. conf holds its settings, and the other fields change as the task
// runs.
struct TrendLog {
    TREND_LOG_CONFIG conf{};
    trend_buffer buffer;
    trend_store store;
    _a_value_object node{};   // the sender the notification classes know it by
    bool logging = false;     // enabled and inside start/stop at the last pass
    // Stays false until run first sees the log. Writes that change the schedule set it false
    // again, so the next pass reschedules without adding a status record.
    bool status_known = false;
    std::uint64_t next_due = 0;   // tick of the next polled sample
    std::uint64_t next_cov_check = 0;
    // have_last, last and last_flags describe the last value logged, which COV change detection
    // compares against. Only a new record moves them, so small drifts add up until they pass the
    // increment.
    bool have_last = false;
    TREND_ITEM last{};
    std::uint8_t last_flags = 0;
    // Counts records toward Notification_Threshold; notify and purge reset it.
    std::uint32_t records_since_notification = 0;
    std::uint32_t last_notify_record = 0;
    std::uint64_t added = 0;          // records since the last flush
    // How many record numbers the store reserves at a time. TrendLog_Flush adapts it to the recent
    // pace of records.
    std::uint64_t reserve_block = TREND_STORE_RESERVE;
    std::uint32_t notify_previous = 0;   // the values of the last BUFFER_READY
    std::uint32_t notify_current = 0;
    // Acknowledged transitions, one bit each in the same order as event_enable. All three are set
    // until a notification that needs an acknowledgment clears the to-normal bit.
    std::uint8_t acked = 0x07;
    BACNET_DATE_TIME stamps[3] = {kOpen, kOpen, kOpen};
    BACNET_RELIABILITY reliability = RELIABILITY_NO_FAULT_DETECTED;
};

// Module-wide state: every loaded object, the directory of their files, and the parsed settings
// file that save rewrites.
struct State {
    std::vector<std::unique_ptr<TrendLog>> logs;
    std::string dir;
    bool from_file = false;   // writes go back to the file
    json doc;                 // the file as read, updated by writes
    std::uint32_t flush_ms = TREND_FLUSH_DEFAULT_MS;
    // Tick of the last flush, used by TrendLog_Task's interval check.
    std::uint64_t last_flush = 0;
    trend_journal journal;    // the records of every log, between compactions
};
State g;
// What is in memory goes to the files first, as when the task stops.
KLX_MODULE_STATE(g, "objects/trend_log", [] {
    // Unloading first lets each store settle its records into the journal before the state is
    // destroyed and rebuilt empty.
    TrendLog_Unload();
    std::destroy_at(&g);
    std::construct_at(&g);
});

// Bases rewritten per flush while a journal set aside is compacted: spread, so
// that no pass of the task waits for a hundred files.
constexpr int kRewritesPerFlush = 8;

// --- Time ------------------------------------------------------------------------------------------

std::int64_t now_ms() { return bsp_time_now_us() / 1000; }

// Converts Unix milliseconds to a local date-time to the hundredth. Seconds are floored, so -1 ms
// gives the second before the epoch with 99 hundredths.
BACNET_DATE_TIME date_time_of(std::int64_t ms)
{
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const tm_s* t = bsp_localtime(seconds);
    BACNET_DATE_TIME dt{};
    // tm counts Sunday as 0; the date written here uses 7 for it.
    dt.date = BACNET_DATE{static_cast<std::uint16_t>(t->tm_year + 1900), static_cast<std::uint8_t>(t->tm_mon + 1),
                          static_cast<std::uint8_t>(t->tm_mday),
                          static_cast<std::uint8_t>(t->tm_wday == 0 ? 7 : t->tm_wday)};
    // Hundredths come from the milliseconds left over after the floored seconds, divided by 10.
    dt.time = BACNET_TIME{static_cast<std::uint8_t>(t->tm_hour), static_cast<std::uint8_t>(t->tm_min),
                          static_cast<std::uint8_t>(t->tm_sec),
                          static_cast<std::uint8_t>((ms - seconds * 1000) / 10)};
    return dt;
}

// Open when the year or the month matches kOpen, so a date with only one of them set also counts
// as open.
bool is_open(const BACNET_DATE_TIME& dt) { return dt.date.year == 2155 || dt.date.month == 255; }

// --- Names in the file -------------------------------------------------------------------------------

// "analog-value" -> OBJECT_ANALOG_VALUE through the generated enumeration names.
bool enum_value(std::string_view enum_name, std::string_view prefix, std::string_view word, std::uint32_t* out)
{
    // A word made only of digits is taken as a number. At most nine digits keeps the value inside
    // uint32, so stoul cannot overflow it.
    if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (word.size() > 9)
            return false;
        *out = static_cast<std::uint32_t>(std::stoul(std::string(word)));
        return true;
    }
    // Any other word becomes an enumeration symbol: the prefix, then the word in upper case with
    // '-' turned into '_', so "present-value" with PROP_ becomes PROP_PRESENT_VALUE.
    std::string symbol(prefix);
    for (char c : word)
        symbol += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Linear search of every generated member; a symbol listed under another enumeration does not
    // match.
    for (const BACNET_ENUM_MEMBER& m : bacenum_members())
        if (m.enum_name == enum_name && m.symbol == symbol) {
            *out = m.value;
            return true;
        }
    return false;
}

// "2026-12-14T08:00:00" (local) or null for open.
bool parse_date_time(const json& v, BACNET_DATE_TIME* out)
{
    if (v.is_null()) {
        *out = kOpen;
        return true;
    }
    if (!v.is_string())
        return false;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // Exactly six fields must convert. Any character after the seconds fills tail, makes the count
    // seven, and the text is refused.
    if (std::sscanf(v.get<std::string>().c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        return false;
    // Weekday 255 is only a placeholder. The round trip through milliseconds below fills in the
    // real weekday and rejects dates that mktime would roll over.
    BACNET_DATE_TIME dt{{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
                         255},
                        {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(s), 0}};
    std::int64_t ms = 0;
    if (!TrendLog_DateTime_To_Ms(dt, &ms))
        return false;
    *out = date_time_of(ms);
    return true;
}

json date_time_json(const BACNET_DATE_TIME& dt)
{
    if (is_open(dt))
        return nullptr;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", dt.date.year, dt.date.month, dt.date.day,
                  dt.time.hour, dt.time.min, dt.time.sec);
    return text;
}

// {"object": "analog-value:1", "property": "present-value", "index": 2}
bool parse_source(const json& v, TREND_SOURCE* out, std::string* why)
{
    if (!v.is_object() || !v.contains("object") || !v["object"].is_string()) {
        *why = "a source needs \"object\": \"type:instance\"";
        return false;
    }
    const std::string object = v["object"].get<std::string>();
    // The last colon separates the type from the instance.
    const auto colon = object.rfind(':');
    std::uint32_t type = 0;
    std::uint32_t instance = 0;
    // Either word may be a number or a name. The type must be below MAX_BACNET_OBJECT_TYPE and the
    // instance at most BACNET_MAX_INSTANCE - 1.
    if (colon == std::string::npos || !enum_value("BACNET_OBJECT_TYPE", "OBJECT_", object.substr(0, colon), &type) ||
        !enum_value("", "", object.substr(colon + 1), &instance) || type >= MAX_BACNET_OBJECT_TYPE ||
        instance > BACNET_MAX_INSTANCE - 1) {
        *why = "unknown source object \"" + object + "\"";
        return false;
    }
    std::uint32_t property = PROP_PRESENT_VALUE;
    if (v.contains("property")) {
        const json& p = v["property"];
        // A numeric property is taken only below 4194304; the comma expression stores it only
        // after that check passes.
        const bool ok = p.is_string() ? enum_value("BACNET_PROPERTY_ID", "PROP_", p.get<std::string>(), &property)
                                      : p.is_number_unsigned() && p.get<std::uint64_t>() < 4194304 &&
                                            ((property = p.get<std::uint32_t>()), true);
        // Neither PROP_ALL nor the Log_Buffer itself may be logged.
        if (!ok || property == PROP_ALL || property == PROP_LOG_BUFFER) {
            *why = "unknown source property " + p.dump();
            return false;
        }
    }
    std::uint32_t index = BACNET_ARRAY_ALL;
    if (v.contains("index")) {
        // BACNET_ARRAY_ALL and anything above it are refused, since that value marks a read of the
        // whole property.
        if (!v["index"].is_number_unsigned() || v["index"].get<std::uint64_t>() >= BACNET_ARRAY_ALL) {
            *why = "\"index\" must be a whole number";
            return false;
        }
        index = v["index"].get<std::uint32_t>();
    }
    *out = TREND_SOURCE{static_cast<std::uint16_t>(type), instance, property, index};
    return true;
}

// Reads an optional integer into out. An absent key keeps the default and succeeds; a fraction,
// text, or value outside [low, high] fails and sets why.
template <typename T>
bool number(const json& entry, const char* key, T low, T high, T* out, std::string* why)
{
    if (!entry.contains(key))
        return true;
    const json& v = entry[key];
    if (!v.is_number_integer() || v.get<std::int64_t>() < static_cast<std::int64_t>(low) ||
        v.get<std::int64_t>() > static_cast<std::int64_t>(high)) {
        *why = std::string("\"") + key + "\" must be " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    *out = static_cast<T>(v.get<std::int64_t>());
    return true;
}

// Reads an optional boolean the same way: an absent key succeeds, and any other JSON type fails.
bool boolean(const json& entry, const char* key, bool* out, std::string* why)
{
    if (!entry.contains(key))
        return true;
    if (!entry[key].is_boolean()) {
        *why = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    *out = entry[key].get<bool>();
    return true;
}

// One entry; false with the reason.
bool parse_entry(const json& e, TREND_LOG_CONFIG* c, std::string* why)
{
    *c = TREND_LOG_CONFIG{};
    // Defaults come first, so any key left out keeps them: enabled, open start and stop,
    // log_interval 100 (1000 ms, since the scheduler multiplies by 10), 1000 records, and event
    // notifications with only to-normal enabled.
    c->object_type = OBJECT_TRENDLOG;
    c->enable = true;
    c->start = kOpen;
    c->stop = kOpen;
    c->log_interval = 100;
    c->buffer_size = 1000;
    c->notify_type = NOTIFY_EVENT;
    c->event_enable = kToNormal;
    if (!e.is_object()) {
        *why = "not an object";
        return false;
    }
    // An entry without "type" is a trend log.
    if (e.contains("type")) {
        const json& t = e["type"];
        if (t == "trend-log")
            c->object_type = OBJECT_TRENDLOG;
        else if (t == "trend-log-multiple")
            c->object_type = OBJECT_TREND_LOG_MULTIPLE;
        else {
            *why = "\"type\" must be \"trend-log\" or \"trend-log-multiple\"";
            return false;
        }
    }
    if (!e.contains("instance")) {
        *why = "no \"instance\"";
        return false;
    }
    if (!number<std::uint32_t>(e, "instance", 0, BACNET_MAX_INSTANCE - 1, &c->instance, why))
        return false;
    // The name must be non-empty and shorter than OBJECT_NAME_BYTES, leaving room for the
    // terminator.
    if (!e.contains("name") || !e["name"].is_string() || e["name"].get<std::string>().empty() ||
        e["name"].get<std::string>().size() >= OBJECT_NAME_BYTES) {
        *why = "\"name\" must be a text of 1 to " + std::to_string(OBJECT_NAME_BYTES - 1) + " bytes";
        return false;
    }
    c->name = e["name"].get<std::string>();
    if (e.contains("description")) {
        if (!e["description"].is_string() || e["description"].get<std::string>().size() > 255) {
            *why = "\"description\" must be a text of at most 255 bytes";
            return false;
        }
        c->description = e["description"].get<std::string>();
    }
    const bool multiple = c->object_type == OBJECT_TREND_LOG_MULTIPLE;
    if (multiple) {
        // The list's size is checked before the loop, so source_count cannot pass TREND_MAX_ITEMS.
        if (!e.contains("sources") || !e["sources"].is_array() || e["sources"].empty() ||
            e["sources"].size() > TREND_MAX_ITEMS) {
            *why = "\"sources\" must list 1 to " + std::to_string(TREND_MAX_ITEMS) + " sources";
            return false;
        }
        // source_count grows before each parse, so after a refusal it already counts the failed
        // source; the whole entry is discarded in that case.
        for (const json& s : e["sources"])
            if (!parse_source(s, &c->sources[c->source_count++], why))
                return false;
    } else {
        if (!e.contains("source")) {
            *why = "no \"source\"";
            return false;
        }
        if (!parse_source(e["source"], &c->sources[0], why))
            return false;
        c->source_count = 1;
    }
    // COV logging is refused for a trend log multiple, which only polls.
    if (e.contains("logging_type")) {
        const json& t = e["logging_type"];
        if (t == "polled")
            c->logging_type = TREND_LOGGING_POLLED;
        else if (t == "cov" && !multiple)
            c->logging_type = TREND_LOGGING_COV;
        else {
            *why = multiple ? "\"logging_type\" of a trend-log-multiple must be \"polled\""
                            : "\"logging_type\" must be \"polled\" or \"cov\"";
            return false;
        }
    }
    if (e.contains("start_time") && !parse_date_time(e["start_time"], &c->start)) {
        *why = "\"start_time\" must be null or \"YYYY-MM-DDTHH:MM:SS\"";
        return false;
    }
    if (e.contains("stop_time") && !parse_date_time(e["stop_time"], &c->stop)) {
        *why = "\"stop_time\" must be null or \"YYYY-MM-DDTHH:MM:SS\"";
        return false;
    }
    if (e.contains("event_enable")) {
        const json& v = e["event_enable"];
        if (!v.is_array() || v.size() != 3 || !std::all_of(v.begin(), v.end(), [](const json& b) { return b.is_boolean(); })) {
            *why = "\"event_enable\" must be three booleans (to-offnormal, to-fault, to-normal)";
            return false;
        }
        // The three booleans, in order, become bits 0, 1 and 2.
        c->event_enable = static_cast<std::uint8_t>((v[0].get<bool>() ? 1 : 0) | (v[1].get<bool>() ? 2 : 0) |
                                                    (v[2].get<bool>() ? 4 : 0));
    }
    if (e.contains("notify_type")) {
        if (e["notify_type"] != "alarm" && e["notify_type"] != "event") {
            *why = "\"notify_type\" must be \"alarm\" or \"event\"";
            return false;
        }
        c->notify_type = e["notify_type"] == "alarm" ? NOTIFY_ALARM : NOTIFY_EVENT;
    }
    // The checks run left to right and stop at the first failure, whose reason stays in why.
    return boolean(e, "enable", &c->enable, why) && boolean(e, "stop_when_full", &c->stop_when_full, why) &&
           boolean(e, "align_intervals", &c->align_intervals, why) &&
           number<std::uint32_t>(e, "log_interval", 1, 8640000, &c->log_interval, why) &&
           number<std::uint32_t>(e, "interval_offset", 0, 8640000, &c->interval_offset, why) &&
           number<std::uint32_t>(e, "buffer_size", 1, TREND_LOG_MAX_BUFFER, &c->buffer_size, why) &&
           number<std::uint32_t>(e, "notification_threshold", 0, TREND_LOG_MAX_BUFFER, &c->notification_threshold,
                                 why) &&
           number<std::uint32_t>(e, "notification_class", 0, BACNET_MAX_INSTANCE - 1, &c->notification_class, why);
}

// Any type other than OBJECT_TRENDLOG is named trend-log-multiple.
const char* type_word(std::uint16_t type) { return type == OBJECT_TRENDLOG ? "trend-log" : "trend-log-multiple"; }

// --- The objects ---------------------------------------------------------------------------------------

TrendLog* find(std::uint16_t type, std::uint32_t instance)
{
    // Linear search over every loaded object of both types.
    for (auto& t : g.logs)
        if (t->conf.object_type == type && t->conf.instance == instance)
            return t.get();
    return nullptr;
}

unsigned count_of(std::uint16_t type)
{
    return static_cast<unsigned>(
        std::count_if(g.logs.begin(), g.logs.end(), [type](const auto& t) { return t->conf.object_type == type; }));
}

// Returns the index-th object of the type in load order, or BACNET_MAX_INSTANCE when index is past
// the last one.
std::uint32_t instance_at(std::uint16_t type, unsigned index)
{
    for (auto& t : g.logs)
        if (t->conf.object_type == type && index-- == 0)
            return t->conf.instance;
    return BACNET_MAX_INSTANCE;
}

bool name_of(std::uint16_t type, std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    const TrendLog* t = find(type, instance);
    // Fails for an unknown object or a null name.
    return t != nullptr && name != nullptr && characterstring_init_ansi(name, t->conf.name.c_str());
}

std::string journal_path(const TREND_LOG_CONFIG& c)
{
    // One store file per object, named trendlog_<type>_<instance>.dat with numeric type and
    // instance, in "." when no directory is set.
    return (g.dir.empty() ? std::string(".") : g.dir) + "/trendlog_" + std::to_string(c.object_type) + "_" +
           std::to_string(c.instance) + ".dat";
}

// The file entry of an object (null when not loaded from a file).
json* entry_of(const TrendLog& t)
{
    // Each entry is matched by parsing it again. An entry that fails to parse cannot match, since
    // no object was loaded from it.
    if (!g.from_file || !g.doc.contains("trend_logs"))
        return nullptr;
    for (json& e : g.doc["trend_logs"]) {
        TREND_LOG_CONFIG c{};
        std::string why;
        if (parse_entry(e, &c, &why) && c.object_type == t.conf.object_type && c.instance == t.conf.instance)
            return &e;
    }
    return nullptr;
}

// Writable properties back into the file, replaced whole.
void save(const TrendLog& t)
{
    json* e = entry_of(t);
    if (e == nullptr)
        return;
    // Only the writable settings are stored; the file's name, description and sources stay as they
    // were.
    const TREND_LOG_CONFIG& c = t.conf;
    (*e)["enable"] = c.enable;
    (*e)["start_time"] = date_time_json(c.start);
    (*e)["stop_time"] = date_time_json(c.stop);
    (*e)["logging_type"] = c.logging_type == TREND_LOGGING_COV ? "cov" : "polled";
    (*e)["log_interval"] = c.log_interval;
    (*e)["align_intervals"] = c.align_intervals;
    (*e)["interval_offset"] = c.interval_offset;
    (*e)["stop_when_full"] = c.stop_when_full;
    (*e)["buffer_size"] = c.buffer_size;
    (*e)["notification_threshold"] = c.notification_threshold;
    (*e)["notification_class"] = c.notification_class;
    (*e)["event_enable"] = {(c.event_enable & 1) != 0, (c.event_enable & 2) != 0, (c.event_enable & 4) != 0};
    // The whole document is written with a four-space indent and replaces the file atomically. A
    // failed write is only reported, and the in-memory setting still applies.
    const std::string text = g.doc.dump(4) + "\n";
    const std::string path = g.dir + "/" + TREND_LOG_FILE;
    if (!file_atomic_replace(path.c_str(), text.data(), text.size()))
        file_atomic_report(path.c_str());
}

// --- Records ------------------------------------------------------------------------------------------

void notify(TrendLog& t);

void add(TrendLog& t, TrendKind kind, std::uint32_t aux, std::uint8_t flags, const TREND_ITEM* items,
         std::int64_t stamp)
{
    TREND_RECORD r{};
    // Kept at the wire's resolution, so a stamp a client read back names this record exactly.
    r.stamp_ms = stamp - ((stamp % 10) + 10) % 10;
    r.kind = kind;
    r.flags = flags;
    r.aux = aux;
    (void)t.store.reserve(t.buffer.total() + 1, t.reserve_block);
    // The number append gives, total() + 1, was reserved in the store just before, reserve_block
    // numbers at a time. A failed reservation does not stop the record.
    t.buffer.append(r, items);
    ++t.added;
    ++t.records_since_notification;
    // Every record counts toward the notification threshold, status and time-change records
    // included, and may queue BUFFER_READY.
    notify(t);
}

void add_status(TrendLog& t, std::uint32_t bits, std::int64_t stamp) { add(t, TrendKind::status, bits, 0, nullptr, stamp); }

// A value record, unless the buffer is to stop: then the last record says the log was disabled.
void add_value(TrendLog& t, std::uint8_t flags, const TREND_ITEM* items, std::int64_t stamp)
{
    // The last free slot is kept for the disabled record. With capacity 5, values fill four slots,
    // and the fifth sample writes the status record and stops instead.
    if (t.conf.stop_when_full && t.buffer.count() + 1 >= t.buffer.capacity()) {
        // A buffer that is already full gets no status record.
        if (t.buffer.count() < t.buffer.capacity())
            add_status(t, TREND_LOG_DISABLED, stamp);
        // Logging is turned off and saved, so it stays off after a restart. run then sees no
        // change of state and adds no second status record.
        t.conf.enable = false;
        t.logging = false;
        save(t);
        return;
    }
    add(t, TrendKind::value, 0, flags, items, stamp);
}

// The source's value as a logged item; false (a failure item) when it cannot be read.
bool read_item(const TREND_SOURCE& s, TREND_ITEM* item)
{
    std::uint8_t buffer[kSampleBytes];
    BACNET_READ_PROPERTY_DATA rp{};
    rp.object_type = static_cast<BACNET_OBJECT_TYPE>(s.object_type);
    rp.object_instance = s.instance;
    rp.object_property = static_cast<BACNET_PROPERTY_ID>(s.property);
    rp.array_index = s.array_index;
    rp.application_data = buffer;
    rp.application_data_len = sizeof buffer;
    // Reads through the device's own object table, as a ReadProperty request would.
    const int len = Objects_Read_Property(&rp);
    *item = TREND_ITEM{};
    auto failure = [item](BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e) {
        *item = TREND_ITEM{TrendTag::failure, static_cast<std::uint8_t>(c), static_cast<std::uint16_t>(e), 0};
        return false;
    };
    // -1 carries the error the object set; any other negative result becomes
    // datatype-not-supported.
    if (len < 0)
        return len == -1 ? failure(rp.error_class, rp.error_code)
                         : failure(ERROR_CLASS_PROPERTY, ERROR_CODE_DATATYPE_NOT_SUPPORTED);
    BACNET_APPLICATION_DATA_VALUE v{};
    // A zero-length read decodes to -1, so it fails the check below.
    const int used = len > 0 ? bacapp_decode_application_data(buffer, static_cast<std::uint32_t>(len), &v) : -1;
    // One primitive value only: a list or a constructed value is not logged here.
    if (used != len)
        return failure(ERROR_CLASS_PROPERTY, ERROR_CODE_DATATYPE_NOT_SUPPORTED);
    switch (v.tag) {
    case BACNET_APPLICATION_TAG_NULL: item->tag = TrendTag::null_value; break;
    case BACNET_APPLICATION_TAG_BOOLEAN: item->tag = TrendTag::boolean; item->value = v.type.Boolean ? 1 : 0; break;
    case BACNET_APPLICATION_TAG_UNSIGNED_INT: item->tag = TrendTag::unsigned_int; item->value = v.type.Unsigned_Int; break;
    case BACNET_APPLICATION_TAG_SIGNED_INT:
        item->tag = TrendTag::signed_int;
        item->value = static_cast<std::uint32_t>(v.type.Signed_Int);
        break;
    case BACNET_APPLICATION_TAG_ENUMERATED: item->tag = TrendTag::enumerated; item->value = v.type.Enumerated; break;
    case BACNET_APPLICATION_TAG_REAL:
    case BACNET_APPLICATION_TAG_DOUBLE: {
        // A double is narrowed to float, since an item holds 32 bits.
        const float f = v.tag == BACNET_APPLICATION_TAG_REAL ? v.type.Real : static_cast<float>(v.type.Double);
        item->tag = TrendTag::real;
        std::memcpy(&item->value, &f, sizeof f);
        break;
    }
    case BACNET_APPLICATION_TAG_BIT_STRING: {
        // At most 32 bits are kept; any higher bits are dropped, and aux records how many bits
        // remain.
        const std::uint8_t bits = std::min<std::uint8_t>(bitstring_bits_used(&v.type.Bit_String), 32);
        item->tag = TrendTag::bitstring;
        item->aux = bits;
        for (std::uint8_t i = 0; i < bits; ++i)
            if (bitstring_bit(&v.type.Bit_String, i))
                item->value |= 1u << i;
        break;
    }
    // Any other application type is logged as a failure item.
    default: return failure(ERROR_CLASS_PROPERTY, ERROR_CODE_DATATYPE_NOT_SUPPORTED);
    }
    return true;
}

// Status flags of the source object, with the present bit; 0 when it has none.
std::uint8_t source_flags(const TREND_SOURCE& s)
{
    TREND_ITEM flags{};
    // The same object's Status_Flags, read as a bit string.
    const TREND_SOURCE sf{s.object_type, s.instance, PROP_STATUS_FLAGS, BACNET_ARRAY_ALL};
    if (!read_item(sf, &flags) || flags.tag != TrendTag::bitstring)
        return 0;
    // Only the four low flags are kept, and TREND_FLAGS_PRESENT is added, so 0 means the object
    // has no flags rather than all flags clear.
    return static_cast<std::uint8_t>(TREND_FLAGS_PRESENT | (flags.value & 0x0F));
}

float real_of(const TREND_ITEM& i)
{
    float f = 0;
    std::memcpy(&f, &i.value, sizeof f);
    return f;
}

void note_reliability(TrendLog& t, const TREND_ITEM* items, unsigned n)
{
    // Only an unknown object or property counts as a configuration error. Other failures, such as
    // an unsupported datatype, leave the log reporting no fault.
    const bool failed = std::any_of(items, items + n, [](const TREND_ITEM& i) {
        return i.tag == TrendTag::failure && (i.error_code == ERROR_CODE_UNKNOWN_OBJECT ||
                                              i.error_code == ERROR_CODE_UNKNOWN_PROPERTY);
    });
    // Reliability follows the latest sample, so a source that comes back clears the error.
    t.reliability = failed ? RELIABILITY_CONFIGURATION_ERROR : RELIABILITY_NO_FAULT_DETECTED;
}

void sample(TrendLog& t, std::int64_t stamp)
{
    TREND_ITEM items[TREND_MAX_ITEMS]{};
    // Each configured source is read, and a failed read becomes a failure item; items past
    // source_count stay zeroed.
    for (unsigned i = 0; i < t.conf.source_count; ++i)
        (void)read_item(t.conf.sources[i], &items[i]);
    note_reliability(t, items, t.conf.source_count);
    // Status flags are logged only for a trend log, from its single source.
    const std::uint8_t flags = t.conf.object_type == OBJECT_TRENDLOG ? source_flags(t.conf.sources[0]) : 0;
    // The first value also becomes the COV comparison base, though only a trend log uses it.
    t.last = items[0];
    t.last_flags = flags;
    t.have_last = true;
    add_value(t, flags, items, stamp);
}

// Change detection of COV logging: a value that moved by the source's
// COV_Increment (any change for other types), or changed status flags.
void check_change(TrendLog& t, std::int64_t stamp)
{
    const TREND_SOURCE& s = t.conf.sources[0];
    TREND_ITEM item{};
    (void)read_item(s, &item);
    const std::uint8_t flags = source_flags(s);
    // The first check, a change of datum type, or a change of status flags always adds a record.
    bool changed = !t.have_last || item.tag != t.last.tag || flags != t.last_flags;
    if (!changed && item.tag == TrendTag::real) {
        TREND_ITEM increment{};
        const TREND_SOURCE inc{s.object_type, s.instance, PROP_COV_INCREMENT, BACNET_ARRAY_ALL};
        // When COV_Increment cannot be read as a real, or is 0, any change in the float's bits
        // counts.
        const float step = read_item(inc, &increment) && increment.tag == TrendTag::real ? real_of(increment) : 0.0f;
        const float delta = std::fabs(real_of(item) - real_of(t.last));
        // Example: last 20.0 with increment 0.5: 20.4 adds nothing, while 20.5 adds a record and
        // becomes the new base.
        changed = step > 0.0f ? delta >= step : item.value != t.last.value;
    } else if (!changed) {
        // Other types record on any change of value, bit count or error.
        changed = item.value != t.last.value || item.aux != t.last.aux || item.error_code != t.last.error_code;
    }
    if (!changed)
        return;
    note_reliability(t, &item, 1);
    t.last = item;
    t.last_flags = flags;
    t.have_last = true;
    add_value(t, flags, &item, stamp);
}

// The tick of the next polled sample after `tick` (wall clock `wall`).
std::uint64_t next_sample(const TrendLog& t, std::uint64_t tick, std::int64_t wall)
{
    // log_interval counts tens of milliseconds here: 6000 gives 60000 ms, and zero is treated as
    // 1.
    const std::int64_t period = static_cast<std::int64_t>(std::max<std::uint32_t>(t.conf.log_interval, 1)) * 10;
    if (!t.conf.align_intervals)
        return tick + static_cast<std::uint64_t>(period);
    // Aligned to local midnight plus the offset.
    const tm_s* lt = bsp_localtime(wall / 1000);
    // Milliseconds since local midnight at wall.
    const std::int64_t since_midnight =
        (static_cast<std::int64_t>(lt->tm_hour) * 3600 + lt->tm_min * 60 + lt->tm_sec) * 1000 + wall % 1000;
    // The offset, also in tens of milliseconds, is folded into one period.
    const std::int64_t offset = static_cast<std::int64_t>(t.conf.interval_offset) * 10 % period;
    // Time to the next grid point. The double modulo keeps it non-negative, and a moment exactly
    // on the grid waits a full period. Example: period 60000, offset 0, and 01:02:05.5 (3725500
    // ms) leave 5500, so the wait is 54500.
    std::int64_t wait = period - ((since_midnight - offset) % period + period) % period;
    return tick + static_cast<std::uint64_t>(wait);
}

bool within_window(const TrendLog& t, std::int64_t wall)
{
    std::int64_t ms = 0;
    // Start is inclusive and stop exclusive; a time that cannot be converted sets no limit.
    if (!is_open(t.conf.start) && TrendLog_DateTime_To_Ms(t.conf.start, &ms) && wall < ms)
        return false;
    if (!is_open(t.conf.stop) && TrendLog_DateTime_To_Ms(t.conf.stop, &ms) && wall >= ms)
        return false;
    return true;
}

void run(TrendLog& t, std::uint64_t tick, std::int64_t wall)
{
    // Active means enabled and inside the start and stop window at wall.
    const bool active = t.conf.enable && within_window(t, wall);
    if (!t.status_known || active != t.logging) {
        // Changes of the log's own state are records too.
        if (t.status_known)
            add_status(t, active ? 0 : TREND_LOG_DISABLED, wall);
        // The first pass after loading, or after a schedule write, adds no record and only sets
        // the schedule.
        t.status_known = true;
        t.logging = active;
        // have_last is cleared so the first COV check after a change of state always adds a
        // record.
        t.have_last = false;
        // Polling starts at the next grid point when aligned, and at once otherwise; COV checking
        // starts at once.
        t.next_due = t.conf.align_intervals ? next_sample(t, tick, wall) : tick;
        t.next_cov_check = tick;
    }
    if (!t.logging)
        return;
    if (t.conf.logging_type == TREND_LOGGING_COV) {
        // A COV log reads its source at most once every kCovCheckMs of tick.
        if (tick >= t.next_cov_check) {
            t.next_cov_check = tick + kCovCheckMs;
            check_change(t, wall);
        }
        return;
    }
    if (tick < t.next_due)
        return;
    // Example for an unaligned log with period 1000: due 5000 at tick 5003 becomes 6000, keeping
    // the phase; at tick 7200, after a stall, it becomes 8200.
    const std::uint64_t period = static_cast<std::uint64_t>(std::max<std::uint32_t>(t.conf.log_interval, 1)) * 10;
    sample(t, wall);
    // On the grid without drift; after a stall (a pass longer than the interval) from now.
    t.next_due = t.conf.align_intervals ? next_sample(t, tick, wall)
                 : t.next_due + period > tick ? t.next_due + period
                                              : tick + period;
}

// BUFFER_READY once Notification_Threshold records came since the last one.
void notify(TrendLog& t)
{
    // Threshold 0 turns notifications off, and none are made while to-normal is missing from
    // event_enable; the counter keeps growing meanwhile.
    if (t.conf.notification_threshold == 0 || t.records_since_notification < t.conf.notification_threshold ||
        (t.conf.event_enable & kToNormal) == 0)
        return;
    // The previous and current record counts are kept for TrendLog_Notification_Params to send.
    t.notify_previous = t.last_notify_record;
    t.notify_current = t.buffer.total_record_count();
    t.last_notify_record = t.notify_current;
    t.records_since_notification = 0;
    // The stamp and the counter reset above happen even when the notification class does not exist
    // and nothing is queued.
    t.stamps[TRANSITION_TO_NORMAL] = date_time_of(now_ms());
    _a_value_object* nc = x_GetExistInstance(t.conf.notification_class, GetNotifClassQUeueHead());
    auto* record = nc != nullptr ? static_cast<_an_nc_object*>(nc->pSpecific) : nullptr;
    if (record == nullptr)
        return;
    // The to-normal bit of acked clears only when the class needs an acknowledgment;
    // TrendLog_Ack_Function sets it again.
    if (Notif_Class_Ack_Required(t.conf.notification_class, TRANSITION_TO_NORMAL))
        t.acked = static_cast<std::uint8_t>(t.acked & ~kToNormal);
    // Normal to normal: BUFFER_READY changes no event state.
    const _an_nc_message msg =
        nc_queue_compileMessage(&t.node, EVENT_STATE_NORMAL, EVENT_STATE_NORMAL, TRANSITION_TO_NORMAL,
                                t.conf.notify_type);
    // A full queue drops this notification; the counter has already been reset.
    if (!nc_queue_push(&record->msgQueue, &msg, true))
        log_func(log_warning, "%s %u: BUFFER_READY dropped, notification class %u queue full",
                 type_word(t.conf.object_type), static_cast<unsigned>(t.conf.instance),
                 static_cast<unsigned>(t.conf.notification_class));
}

void purge(TrendLog& t)
{
    // After a purge the buffer holds one record, the purged status, numbered right after the last
    // number given.
    t.buffer.purge();
    t.records_since_notification = 0;
    add_status(t, TREND_BUFFER_PURGED, now_ms());
    (void)t.store.rewrite(t.buffer);
}

void start(std::unique_ptr<TrendLog> t)
{
    TrendLog& log = *t;
    // Each record holds source_count values.
    log.buffer.configure(log.conf.buffer_size, log.conf.source_count);
    // node is the sender identity in notification queues; TrendLog_Notification_Params also
    // compares its address.
    log.node.Id = log.conf.instance;
    log.node.obj_type = log.conf.object_type;
    log.node.mode = 0;
    // A journal that held records means the log stopped without its records: the gap is marked.
    if (log.store.open(&g.journal, journal_path(log.conf), log.conf.object_type, log.conf.instance, &log.buffer))
        add_status(log, TREND_LOG_INTERRUPTED, now_ms());
    g.logs.push_back(std::move(t));
}

void load(const std::vector<TREND_LOG_CONFIG>& configs, const char* dir, std::uint32_t flush_ms)
{
    // Unloading first settles any objects already loaded before the new ones replace them.
    TrendLog_Unload();
    g.dir = dir != nullptr ? dir : ".";
    g.flush_ms = flush_ms;
    g.last_flush = bsp_time_ms();
    // With no objects the journal stays closed.
    if (configs.empty())
        return;
    g.journal.open(g.dir);
    std::uint64_t buffers = 0;
    for (const TREND_LOG_CONFIG& c : configs) {
        auto t = std::make_unique<TrendLog>();
        t->conf = c;
        start(std::move(t));
        // Journal bytes for one full buffer of this log, summed to set the journal's limit.
        buffers += std::uint64_t{c.buffer_size} * trend_journal_record_bytes(std::max(c.source_count, 1u));
    }
    // Set aside at three buffers' worth: with the bases rewritten once per
    // journal, about 1.4 times the records' own size is written in the long run.
    g.journal.set_limit(3 * buffers);
    // A compaction a stop interrupted is finished before anything is added.
    if (g.journal.has_previous()) {
        // Each log still in the set-aside journal is rewritten; the old journal is dropped only
        // when every rewrite succeeds.
        bool all = true;
        for (auto& t : g.logs)
            if (t->store.in_previous_journal())
                all = t->store.rewrite(t->buffer) && all;
        if (all)
            g.journal.drop_previous();
    }
    g.journal.done_loading();
}

bool decode_bool(const BACNET_WRITE_PROPERTY_DATA* data, bool* out)
{
    // Succeeds only when a single boolean fills the data exactly; trailing bytes make the write
    // invalid.
    return decode_application_boolean(data->application_data, static_cast<std::uint32_t>(data->application_data_len),
                                      out) == data->application_data_len;
}

bool decode_unsigned_value(const BACNET_WRITE_PROPERTY_DATA* data, std::uint32_t* out)
{
    return decode_application_unsigned(data->application_data,
                                       static_cast<std::uint32_t>(data->application_data_len),
                                       out) == data->application_data_len;
}

bool write_error(BACNET_WRITE_PROPERTY_DATA* data, BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    data->error_class = c;
    data->error_code = e;
    return false;
}

int read_error(BACNET_READ_PROPERTY_DATA* data, BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e)
{
    data->error_class = c;
    data->error_code = e;
    // BACNET_STATUS_ERROR tells the caller to answer with the class and code set here.
    return BACNET_STATUS_ERROR;
}

void lists_of(std::uint16_t type, const int** required, const int** optional)
{
    const bool multiple = type == OBJECT_TREND_LOG_MULTIPLE;
    *required = multiple ? kRequiredMultiple : kRequired;
    *optional = multiple ? kOptionalMultiple : kOptional;
}

bool is_listed(std::uint16_t type, int property)
{
    const int* required = nullptr;
    const int* optional = nullptr;
    lists_of(type, &required, &optional);
    return property_list_member(required, property) || property_list_member(optional, property);
}

void encode_date_time(bac_writer& w, const BACNET_DATE_TIME& dt)
{
    encode_application_date(w, &dt.date);
    encode_application_time(w, &dt.time);
}

void encode_flags(bac_writer& w, std::uint8_t flags)
{
    BACNET_BIT_STRING bits{};
    bitstring_init(&bits);
    // The four status flags, bit 0 first.
    for (std::uint8_t i = 0; i < 4; ++i)
        bitstring_set_bit(&bits, i, (flags >> i) & 1);
    encode_application_bitstring(w, &bits);
}

BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE reference_of(const TREND_SOURCE& s)
{
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE r{};
    r.objectIdentifier = BACNET_OBJECT_ID{s.object_type, s.instance};
    r.propertyIdentifier = s.property;
    r.arrayIndex = s.array_index;
    // Sources are read from this device's own object table, so no device is named.
    r.deviceIdentifier = BACNET_OBJECT_ID{BACNET_NO_DEVICE_TYPE, 0};
    return r;
}

// The choice number of a datum: trend log records count from boolean [1],
// trend log multiple records from boolean [0].
void encode_item(bac_writer& w, const TREND_ITEM& i, std::uint8_t base)
{
    // Example: a real is context tag 2 in a trend log record and tag 1 in a trend log multiple
    // record.
    const auto tag = [base](unsigned n) { return static_cast<std::uint8_t>(n + base); };
    switch (i.tag) {
    case TrendTag::boolean: encode_context_boolean(w, tag(0), i.value != 0); break;
    case TrendTag::real: encode_context_real(w, tag(1), real_of(i)); break;
    case TrendTag::enumerated: encode_context_enumerated(w, tag(2), i.value); break;
    case TrendTag::unsigned_int: encode_context_unsigned(w, tag(3), i.value); break;
    case TrendTag::signed_int: encode_context_signed(w, tag(4), static_cast<std::int32_t>(i.value)); break;
    case TrendTag::bitstring: {
        BACNET_BIT_STRING bits{};
        bitstring_init(&bits);
        for (std::uint8_t b = 0; b < i.aux; ++b)
            bitstring_set_bit(&bits, b, (i.value >> b) & 1);
        encode_context_bitstring(w, tag(5), &bits);
        break;
    }
    case TrendTag::null_value: encode_context_null(w, tag(6)); break;
    // A failure is a constructed choice holding the error class and code as enumerations.
    case TrendTag::failure:
        encode_opening_tag(w, tag(7));
        encode_application_enumerated(w, i.aux);
        encode_application_enumerated(w, i.error_code);
        encode_closing_tag(w, tag(7));
        break;
    }
}

void encode_log_status(bac_writer& w, std::uint8_t tag, std::uint32_t bits)
{
    BACNET_BIT_STRING s{};
    bitstring_init(&s);
    // The three log-status bits, in the order TREND_LOG_DISABLED, TREND_BUFFER_PURGED,
    // TREND_LOG_INTERRUPTED.
    for (std::uint8_t b = 0; b < 3; ++b)
        bitstring_set_bit(&s, b, (bits >> b) & 1);
    encode_context_bitstring(w, tag, &s);
}

}  // namespace

// --- Loading -----------------------------------------------------------------------------------------

bool TrendLog_DateTime_To_Ms(const BACNET_DATE_TIME& dt, std::int64_t* ms)
{
    // Local time: the device's clock.
    std::tm fields{};
    if (!bacapp_date_time_to_tm(dt.date, dt.time, &fields))
        return false;
    // mktime reads the fields as local time and normalizes them in place.
    const std::time_t s = std::mktime(&fields);
    // A changed day of the month shows that the date did not exist, as April 31 becoming May 1
    // would. Hundredths above 99 are taken as 0.
    if (s == static_cast<std::time_t>(-1) || fields.tm_mday != dt.date.day)
        return false;
    *ms = static_cast<std::int64_t>(s) * 1000 + (dt.time.hundredths <= 99 ? dt.time.hundredths * 10 : 0);
    return true;
}

bool TrendLog_Parse(std::string_view text, std::vector<TREND_LOG_CONFIG>* out, std::uint32_t* flush_ms)
{
    out->clear();
    *flush_ms = TREND_FLUSH_DEFAULT_MS;
    // Parsed without exceptions and with comments allowed; a parse failure comes back as a
    // discarded value.
    const json doc = json::parse(text, nullptr, false, true);
    if (doc.is_discarded() || !doc.is_object()) {
        std::printf("WARNING: %s is not a JSON object, no trend logs\n", TREND_LOG_FILE);
        return false;
    }
    // A bad flush_interval_ms keeps the default with a warning rather than refusing the file.
    if (doc.contains("flush_interval_ms")) {
        const json& f = doc["flush_interval_ms"];
        if (f.is_number_integer() && f.get<std::int64_t>() >= TREND_FLUSH_MIN_MS &&
            f.get<std::int64_t>() <= TREND_FLUSH_MAX_MS)
            *flush_ms = f.get<std::uint32_t>();
        else
            std::printf("WARNING: %s: flush_interval_ms must be %u to %u, taken as %u\n", TREND_LOG_FILE,
                        TREND_FLUSH_MIN_MS, TREND_FLUSH_MAX_MS, TREND_FLUSH_DEFAULT_MS);
    }
    // A file without trend_logs is valid and loads no objects.
    if (!doc.contains("trend_logs"))
        return true;
    if (!doc["trend_logs"].is_array()) {
        std::printf("WARNING: %s: trend_logs is not a list, no trend logs\n", TREND_LOG_FILE);
        return false;
    }
    unsigned index = 0;
    std::size_t bytes = 0;
    for (const json& e : doc["trend_logs"]) {
        ++index;
        TREND_LOG_CONFIG c{};
        std::string why;
        if (parse_entry(e, &c, &why)) {
            // A repeated type and instance refuses the later entry, and so does a name already
            // used by an earlier entry of either type; the earlier entry stays.
            const bool twin = std::any_of(out->begin(), out->end(), [&c](const TREND_LOG_CONFIG& o) {
                return o.object_type == c.object_type && o.instance == c.instance;
            });
            const bool same_name = std::any_of(out->begin(), out->end(),
                                               [&c](const TREND_LOG_CONFIG& o) { return o.name == c.name; });
            // The checks run in order: twin, name, object count, memory. Each refused entry is
            // reported on the console and in the log and skipped, and the rest still load.
            if (twin)
                why = "instance " + std::to_string(c.instance) + " is already used";
            else if (same_name)
                why = "name \"" + c.name + "\" is already used";
            else if (out->size() >= TREND_LOG_MAX_OBJECTS)
                why = "more than " + std::to_string(TREND_LOG_MAX_OBJECTS) + " trend logs";
            else if (bytes + TrendLog_Buffer_Bytes(c) > TREND_LOG_MAX_BYTES)
                why = "the buffers would take more than " + std::to_string(TREND_LOG_MAX_BYTES / (1024 * 1024)) +
                      " MiB";
            else {
                bytes += TrendLog_Buffer_Bytes(c);
                out->push_back(c);
                continue;
            }
        }
        std::printf("WARNING: %s: trend log entry %u refused: %s\n", TREND_LOG_FILE, index, why.c_str());
        log_func(log_warning, "%s: trend log entry %u refused: %s", TREND_LOG_FILE, index, why.c_str());
    }
    // True even when some entries were refused.
    return true;
}

std::size_t TrendLog_Buffer_Bytes(const TREND_LOG_CONFIG& c)
{
    // Example: 1000 records with 3 sources take 1000 × (24 + 3 × 8) = 48000 bytes; a source count
    // of 0 counts as 1.
    return static_cast<std::size_t>(c.buffer_size) *
           (sizeof(TREND_RECORD) + sizeof(TREND_ITEM) * std::max(c.source_count, 1u));
}

void TrendLog_Load(const char* dir)
{
    const std::string base = dir != nullptr ? dir : ".";
    const std::string path = base + "/" + TREND_LOG_FILE;
    std::vector<TREND_LOG_CONFIG> configs;
    std::uint32_t flush_ms = TREND_FLUSH_DEFAULT_MS;
    // A missing file loads no objects but still unloads any that were loaded before.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text;
    if (f != nullptr) {
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            text.append(chunk, n);
        std::fclose(f);
        (void)TrendLog_Parse(text, &configs, &flush_ms);
    }
    // load calls TrendLog_Unload, which clears from_file and doc, so both are set only afterwards.
    load(configs, base.c_str(), flush_ms);
    g.from_file = f != nullptr;
    if (g.from_file) {
        // The document is kept so save can write settings back into it.
        g.doc = json::parse(text, nullptr, false, true);
        if (g.doc.is_discarded() || !g.doc.is_object())
            g.from_file = false;
    }
}

void TrendLog_Load_Configs(const std::vector<TREND_LOG_CONFIG>& configs, const char* dir, std::uint32_t flush_ms)
{
    load(configs, dir, flush_ms);
}

void TrendLog_Flush()
{
    for (auto& t : g.logs) {
        // Each store writes the records added since the last flush.
        t->store.flush(t->buffer);
        // Numbers for about two flush intervals at the pace just seen.
        t->reserve_block = std::max<std::uint64_t>(TREND_STORE_RESERVE, 2 * t->added);
        t->added = 0;
    }
    (void)g.journal.commit();
    g.last_flush = bsp_time_ms();
    // A full journal is set aside only when no earlier one is still being compacted; each store is
    // then told its records are in the set-aside journal.
    if (!g.journal.has_previous() && g.journal.full() && g.journal.rotate())
        for (auto& t : g.logs)
            t->store.journal_rotated();
    if (!g.journal.has_previous())
        return;
    // At most kRewritesPerFlush logs are rewritten per flush; the set-aside journal is dropped at
    // the first flush that leaves none pending or failed.
    int budget = kRewritesPerFlush;
    bool left = false;
    for (auto& t : g.logs) {
        if (!t->store.in_previous_journal())
            continue;
        if (budget-- <= 0 || !t->store.rewrite(t->buffer))
            left = true;
    }
    if (!left)
        g.journal.drop_previous();
}

void TrendLog_Unload()
{
    // Each store settles its buffer before the journal commits and closes.
    for (auto& t : g.logs)
        t->store.settle(t->buffer);
    (void)g.journal.commit();
    g.journal.close();
    g.logs.clear();
    g.from_file = false;
    g.doc = json();
}

void TrendLog_Task()
{
    if (g.logs.empty())
        return;
    // tick is the monotonic millisecond count that schedules sampling and flushes; wall is the
    // clock that stamps records and checks start and stop times.
    const std::uint64_t tick = bsp_time_ms();
    const std::int64_t wall = now_ms();
    for (auto& t : g.logs)
        run(*t, tick, wall);
    // Flushes once flush_ms have passed since the last flush.
    if (tick - g.last_flush >= g.flush_ms)
        TrendLog_Flush();
}

void TrendLog_Time_Changed(std::int64_t before_us, std::int64_t after_us)
{
    const double seconds = static_cast<double>(after_us - before_us) / 1e6;
    // The time it took to set the clock is no change.
    if (std::fabs(seconds) < 1.0)
        return;
    // The change in seconds is stored as float bits in the record's aux.
    const float change = static_cast<float>(seconds);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &change, sizeof bits);
    const std::uint64_t tick = bsp_time_ms();
    for (auto& t : g.logs) {
        // Every log gets this record, logging or not, stamped with the time before the change.
        add(*t, TrendKind::time_change, bits, 0, nullptr, before_us / 1000);
        // Aligned logs move to the grid of the new clock. Unaligned ones keep their tick schedule,
        // which a change of the wall clock does not move.
        if (t->conf.align_intervals && t->logging)
            t->next_due = next_sample(*t, tick, after_us / 1000);
    }
}

bool TrendLog_Sample_Now(std::uint16_t object_type, std::uint32_t instance)
{
    TrendLog* t = find(object_type, instance);
    if (t == nullptr)
        return false;
    // Samples whether or not the log is enabled or inside its window, through add_value, so
    // stop-when-full still applies.
    sample(*t, now_ms());
    return true;
}

// --- Object-type table rows -------------------------------------------------------------------------

unsigned TrendLog_Count() { return count_of(OBJECT_TRENDLOG); }
// The index counts trend logs only, in load order.
std::uint32_t TrendLog_Index_To_Instance(unsigned index) { return instance_at(OBJECT_TRENDLOG, index); }
bool TrendLog_Valid_Instance(std::uint32_t instance) { return find(OBJECT_TRENDLOG, instance) != nullptr; }
bool TrendLog_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return name_of(OBJECT_TRENDLOG, instance, name);
}
// The lists do not depend on the instance, and there are no proprietary properties.
void TrendLog_Property_Lists(std::uint32_t, const int** required, const int** optional, const int** proprietary)
{
    lists_of(OBJECT_TRENDLOG, required, optional);
    if (proprietary)
        *proprietary = nullptr;
}
unsigned TrendLogMultiple_Count() { return count_of(OBJECT_TREND_LOG_MULTIPLE); }
std::uint32_t TrendLogMultiple_Index_To_Instance(unsigned index)
{
    return instance_at(OBJECT_TREND_LOG_MULTIPLE, index);
}
bool TrendLogMultiple_Valid_Instance(std::uint32_t instance)
{
    return find(OBJECT_TREND_LOG_MULTIPLE, instance) != nullptr;
}
bool TrendLogMultiple_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return name_of(OBJECT_TREND_LOG_MULTIPLE, instance, name);
}
void TrendLogMultiple_Property_Lists(std::uint32_t, const int** required, const int** optional,
                                     const int** proprietary)
{
    lists_of(OBJECT_TREND_LOG_MULTIPLE, required, optional);
    if (proprietary)
        *proprietary = nullptr;
}

// Null for an unknown object. The pointer points into the object, so it is valid only until the
// objects are unloaded.
const trend_buffer* TrendLog_Buffer(std::uint16_t object_type, std::uint32_t instance)
{
    const TrendLog* t = find(object_type, instance);
    return t != nullptr ? &t->buffer : nullptr;
}

// --- Properties ------------------------------------------------------------------------------------

int TrendLog_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    // Returns 0 without encoding anything when there is no room.
    if (data == nullptr || data->application_data == nullptr || data->application_data_len <= 0)
        return 0;
    TrendLog* t = find(static_cast<std::uint16_t>(data->object_type), data->object_instance);
    if (t == nullptr)
        return read_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    const TREND_LOG_CONFIG& c = t->conf;
    const bool multiple = c.object_type == OBJECT_TREND_LOG_MULTIPLE;
    const int property = static_cast<int>(data->object_property);
    // Each type answers only the properties on its own two lists.
    if (!is_listed(c.object_type, property))
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    // Log_Device_Object_Property is an array only for a trend log multiple.
    const bool array = property == PROP_PROPERTY_LIST || property == PROP_EVENT_TIME_STAMPS ||
                       (multiple && property == PROP_LOG_DEVICE_OBJECT_PROPERTY);
    if (data->array_index != BACNET_ARRAY_ALL && !array)
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    bac_writer w(data->application_data, static_cast<std::size_t>(data->application_data_len));
    switch (property) {
    case PROP_OBJECT_IDENTIFIER: encode_application_object_id(w, c.object_type, c.instance); break;
    case PROP_OBJECT_NAME: {
        BACNET_CHARACTER_STRING s{};
        (void)characterstring_init_ansi(&s, c.name.c_str());
        encode_application_character_string(w, &s);
        break;
    }
    case PROP_OBJECT_TYPE: encode_application_enumerated(w, c.object_type); break;
    case PROP_DESCRIPTION: {
        BACNET_CHARACTER_STRING s{};
        (void)characterstring_init_ansi(&s, c.description.c_str());
        encode_application_character_string(w, &s);
        break;
    }
    // Status flags show only the fault bit, set while reliability reports a fault.
    case PROP_STATUS_FLAGS: encode_flags(w, t->reliability != RELIABILITY_NO_FAULT_DETECTED ? 0x02 : 0); break;
    // Event state is always normal; no transition ever changes it.
    case PROP_EVENT_STATE: encode_application_enumerated(w, EVENT_STATE_NORMAL); break;
    case PROP_RELIABILITY: encode_application_enumerated(w, t->reliability); break;
    case PROP_ENABLE: encode_application_boolean(w, c.enable); break;
    case PROP_START_TIME: encode_date_time(w, c.start); break;
    case PROP_STOP_TIME: encode_date_time(w, c.stop); break;
    case PROP_LOG_DEVICE_OBJECT_PROPERTY: {
        if (!multiple) {
            const auto r = reference_of(c.sources[0]);
            (void)bacapp_encode_device_obj_property_ref(w, &r);
            break;
        }
        // Whole-array and indexed reads are both handled by bacnet_array_encode, whose result is
        // returned as is.
        const int n = bacnet_array_encode(data, w, c.source_count, c.source_count, [&c](bac_writer& out, unsigned i) {
            const auto r = reference_of(c.sources[i]);
            return bacapp_encode_device_obj_property_ref(out, &r);
        });
        return n;
    }
    case PROP_LOG_INTERVAL: encode_application_unsigned(w, c.log_interval); break;
    case PROP_ALIGN_INTERVALS: encode_application_boolean(w, c.align_intervals); break;
    case PROP_INTERVAL_OFFSET: encode_application_unsigned(w, c.interval_offset); break;
    case PROP_LOGGING_TYPE: encode_application_enumerated(w, c.logging_type); break;
    case PROP_STOP_WHEN_FULL: encode_application_boolean(w, c.stop_when_full); break;
    case PROP_BUFFER_SIZE: encode_application_unsigned(w, c.buffer_size); break;
    case PROP_LOG_BUFFER:
        // Only ReadRange reads the buffer.
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_READ_ACCESS_DENIED);
    case PROP_RECORD_COUNT: encode_application_unsigned(w, t->buffer.count()); break;
    // Wraps to 1 after 2^32-1, as trend_sequence_of counts.
    case PROP_TOTAL_RECORD_COUNT: encode_application_unsigned(w, t->buffer.total_record_count()); break;
    case PROP_NOTIFICATION_THRESHOLD: encode_application_unsigned(w, c.notification_threshold); break;
    case PROP_RECORDS_SINCE_NOTIFICATION: encode_application_unsigned(w, t->records_since_notification); break;
    case PROP_LAST_NOTIFY_RECORD: encode_application_unsigned(w, t->last_notify_record); break;
    case PROP_NOTIFICATION_CLASS: encode_application_unsigned(w, c.notification_class); break;
    case PROP_EVENT_ENABLE:
    case PROP_ACKED_TRANSITIONS: {
        // Both are three transition bits, bit 0 first.
        const std::uint8_t v = property == PROP_EVENT_ENABLE ? c.event_enable : t->acked;
        BACNET_BIT_STRING bits{};
        bitstring_init(&bits);
        for (std::uint8_t b = 0; b < 3; ++b)
            bitstring_set_bit(&bits, b, (v >> b) & 1);
        encode_application_bitstring(w, &bits);
        break;
    }
    case PROP_NOTIFY_TYPE: encode_application_enumerated(w, c.notify_type); break;
    case PROP_EVENT_TIME_STAMPS:
        return bacnet_array_encode(data, w, 3, 3, [t](bac_writer& out, unsigned i) {
            BACNET_TIMESTAMP ts{};
            ts.tag = TIME_STAMP_DATETIME;
            ts.value.dateTime = t->stamps[i];
            return bacapp_encode_timestamp(out, &ts);
        });
    case PROP_PROPERTY_LIST: {
        const int* required = nullptr;
        const int* optional = nullptr;
        lists_of(c.object_type, &required, &optional);
        std::vector<int> listed;
        // The list leaves out the identifier, name, type and the list itself; -1 ends each source
        // list.
        for (const int* list : {required, optional})
            for (const int* p = list; *p != -1; ++p)
                if (*p != PROP_OBJECT_IDENTIFIER && *p != PROP_OBJECT_NAME && *p != PROP_OBJECT_TYPE &&
                    *p != PROP_PROPERTY_LIST)
                    listed.push_back(*p);
        const auto n = static_cast<unsigned>(listed.size());
        return bacnet_array_encode(data, w, n, n, [&listed](bac_writer& out, unsigned i) {
            return encode_application_enumerated(out, static_cast<std::uint32_t>(listed[i]));
        });
    }
    default: return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return bacnet_read_result(data, w, 0, 0);
}

bool TrendLog_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (data == nullptr)
        return false;
    TrendLog* t = find(static_cast<std::uint16_t>(data->object_type), data->object_instance);
    if (t == nullptr)
        return write_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    TREND_LOG_CONFIG& c = t->conf;
    const int property = static_cast<int>(data->object_property);
    if (!is_listed(c.object_type, property))
        return write_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    // No writable property is an array, so any index is refused.
    if (data->array_index != BACNET_ARRAY_ALL)
        return write_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    const auto invalid = [data] { return write_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE); };
    const auto range = [data] { return write_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE); };
    bool b = false;
    std::uint32_t u = 0;
    switch (property) {
    case PROP_ENABLE:
        // Enabling a stop-when-full log is refused at the same fill level where add_value stops:
        // with capacity 5, four records.
        if (!decode_bool(data, &b))
            return invalid();
        // A stopped full buffer is emptied first.
        if (b && c.stop_when_full && t->buffer.count() + 1 >= t->buffer.capacity())
            return write_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_LOG_BUFFER_FULL);
        c.enable = b;
        break;
    case PROP_STOP_WHEN_FULL:
        if (!decode_bool(data, &b))
            return invalid();
        c.stop_when_full = b;
        break;
    case PROP_ALIGN_INTERVALS:
        if (!decode_bool(data, &b))
            return invalid();
        c.align_intervals = b;
        t->status_known = false;   // rescheduled on the next pass
        t->logging = false;
        break;
    case PROP_START_TIME:
    case PROP_STOP_TIME: {
        BACNET_DATE_TIME dt{};
        const auto len = static_cast<std::uint32_t>(data->application_data_len);
        // A date followed by a time must fill the data exactly.
        const int d = decode_application_date(data->application_data, len, &dt.date);
        const int tm = d > 0 ? decode_application_time(data->application_data + d, len - static_cast<std::uint32_t>(d),
                                                       &dt.time)
                             : -1;
        if (d <= 0 || tm <= 0 || d + tm != data->application_data_len)
            return invalid();
        std::int64_t ms = 0;
        // An open value is stored as kOpen whatever its other fields hold. Any other value must
        // convert to milliseconds but is stored as written, weekday included.
        if (!is_open(dt) && !TrendLog_DateTime_To_Ms(dt, &ms))
            return range();
        (property == PROP_START_TIME ? c.start : c.stop) = is_open(dt) ? kOpen : dt;
        break;
    }
    case PROP_LOG_INTERVAL:
        if (!decode_unsigned_value(data, &u))
            return invalid();
        // The same range the file accepts.
        if (u == 0 || u > 8640000)
            return range();
        c.log_interval = u;
        // Rescheduled on the next pass, as for Align_Intervals.
        t->status_known = false;
        t->logging = false;
        break;
    case PROP_INTERVAL_OFFSET:
        if (!decode_unsigned_value(data, &u))
            return invalid();
        if (u > 8640000)
            return range();
        c.interval_offset = u;
        break;
    case PROP_LOGGING_TYPE:
        if (decode_application_enumerated(data->application_data,
                                          static_cast<std::uint32_t>(data->application_data_len),
                                          &u) != data->application_data_len)
            return invalid();
        // Values above COV are refused, and so is COV on a trend log multiple.
        if (u > TREND_LOGGING_COV || (u == TREND_LOGGING_COV && c.object_type == OBJECT_TREND_LOG_MULTIPLE))
            return range();
        c.logging_type = static_cast<TREND_LOGGING_TYPE>(u);
        t->status_known = false;
        t->logging = false;
        break;
    case PROP_BUFFER_SIZE:
        if (!decode_unsigned_value(data, &u))
            return invalid();
        if (u == 0 || u > TREND_LOG_MAX_BUFFER)
            return range();
        // Resizing empties the buffer: only while the log is off.
        if (c.enable)
            return write_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        {
            // The memory budget counts every other object plus this one at the new size.
            std::size_t others = 0;
            for (const auto& o : g.logs)
                if (o.get() != t)
                    others += TrendLog_Buffer_Bytes(o->conf);
            TREND_LOG_CONFIG wanted = c;
            wanted.buffer_size = u;
            if (others + TrendLog_Buffer_Bytes(wanted) > TREND_LOG_MAX_BYTES)
                return write_error(data, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
        }
        // The same size leaves the records untouched. A new size empties the ring, and purge adds
        // its status record, with numbering continuing from total.
        if (u != c.buffer_size) {
            c.buffer_size = u;
            const std::uint64_t total = t->buffer.total();
            t->buffer.configure(u, c.source_count);
            t->buffer.set_total(total);
            purge(*t);
        }
        break;
    case PROP_RECORD_COUNT:
        if (!decode_unsigned_value(data, &u))
            return invalid();
        // Only 0 may be written, and writing it purges the buffer.
        if (u != 0)
            return range();
        purge(*t);
        // Nothing in the file changes, so there is no save.
        return true;
    case PROP_NOTIFICATION_THRESHOLD:
        if (!decode_unsigned_value(data, &u))
            return invalid();
        // 0 turns BUFFER_READY off.
        c.notification_threshold = u;
        break;
    case PROP_NOTIFICATION_CLASS:
        if (!decode_unsigned_value(data, &u))
            return invalid();
        if (u > BACNET_MAX_INSTANCE - 1)
            return range();
        c.notification_class = u;
        break;
    case PROP_EVENT_ENABLE: {
        BACNET_BIT_STRING bits{};
        if (decode_application_bitstring(data->application_data, static_cast<std::uint32_t>(data->application_data_len),
                                         &bits) != data->application_data_len)
            return invalid();
        // Only the first three bits are kept.
        c.event_enable = static_cast<std::uint8_t>((bitstring_bit(&bits, 0) ? 1 : 0) |
                                                   (bitstring_bit(&bits, 1) ? 2 : 0) |
                                                   (bitstring_bit(&bits, 2) ? 4 : 0));
        break;
    }
    // Properties that are listed but read-only are refused.
    default: return write_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    }
    // Every successful write except Record_Count goes back into the file.
    save(*t);
    return true;
}

// --- Records on the wire ------------------------------------------------------------------------------

int TrendLog_Encode_Record(bac_writer& w, std::uint16_t object_type, const trend_buffer& b, std::uint32_t pos)
{
    // Returns the bytes written, or 0 when the writer overflowed, so a caller can stop at a record
    // that no longer fits.
    const std::size_t start = w.length();
    const TREND_RECORD& r = b.at(pos);
    const TREND_ITEM* items = b.items_at(pos);
    const bool multiple = object_type == OBJECT_TREND_LOG_MULTIPLE;
    // The time stamp goes in [0], then the record's choice in [1].
    encode_opening_tag(w, 0);
    encode_date_time(w, date_time_of(r.stamp_ms));
    encode_closing_tag(w, 0);
    float change = 0;
    // aux read as float bits; only time-change records use this value.
    std::memcpy(&change, &r.aux, sizeof change);
    if (!multiple) {
        encode_opening_tag(w, 1);
        // A trend log's choices: log status [0], a value through encode_item with base 1, or a
        // time change [9].
        if (r.kind == TrendKind::status)
            encode_log_status(w, 0, r.aux);
        else if (r.kind == TrendKind::time_change)
            encode_context_real(w, 9, change);
        else
            encode_item(w, items[0], 1);
        encode_closing_tag(w, 1);
        // Status flags [2] are written only for value records that had flags.
        if (r.kind == TrendKind::value && (r.flags & TREND_FLAGS_PRESENT)) {
            BACNET_BIT_STRING bits{};
            bitstring_init(&bits);
            for (std::uint8_t i = 0; i < 4; ++i)
                bitstring_set_bit(&bits, i, (r.flags >> i) & 1);
            encode_context_bitstring(w, 2, &bits);
        }
    } else {
        encode_opening_tag(w, 1);
        // A trend log multiple's choices: log status [0], the values inside [1] with base 0, or a
        // time change [2].
        if (r.kind == TrendKind::status) {
            encode_log_status(w, 0, r.aux);
        } else if (r.kind == TrendKind::time_change) {
            encode_context_real(w, 2, change);
        } else {
            encode_opening_tag(w, 1);
            // Every value record writes items() values, one per source.
            for (unsigned i = 0; i < b.items(); ++i)
                encode_item(w, items[i], 0);
            encode_closing_tag(w, 1);
        }
        encode_closing_tag(w, 1);
    }
    return w.overflow() ? 0 : static_cast<int>(w.length() - start);
}

// --- Events ---------------------------------------------------------------------------------------

bool TrendLog_Notification_Params(const _an_nc_message* msg, BACNET_EVENT_NOTIFICATION_DATA* data)
{
    if (msg == nullptr || data == nullptr || msg->pObj_sender == nullptr)
        return false;
    // Matching the address as well as the type and instance tells the current object apart from an
    // earlier one with the same identity.
    const TrendLog* t = find(static_cast<std::uint16_t>(msg->pObj_sender->obj_type),
                             static_cast<std::uint32_t>(msg->pObj_sender->Id));
    // Queued by an object that is gone (the file was reloaded): not sent.
    if (t == nullptr || &t->node != msg->pObj_sender)
        return false;
    data->eventType = EVENT_BUFFER_READY;
    // The message text is the object's name.
    data->has_messageText = true;
    (void)characterstring_init_ansi(&data->messageText, t->conf.name.c_str());
    auto& p = data->notificationParams.bufferReady;
    p.bufferProperty = BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE{};
    p.bufferProperty.objectIdentifier = BACNET_OBJECT_ID{t->conf.object_type, t->conf.instance};
    p.bufferProperty.propertyIdentifier = PROP_LOG_BUFFER;
    p.bufferProperty.arrayIndex = BACNET_ARRAY_ALL;
    // The buffer is named together with this device's identifier.
    p.bufferProperty.deviceIdentifier = BACNET_OBJECT_ID{OBJECT_DEVICE, Device_Instance_Number_Get()};
    // The counts notify stored: the Total_Record_Count at the previous notification and the count
    // at this one.
    p.previousNotification = t->notify_previous;
    p.currentNotification = t->notify_current;
    return true;
}

int TrendLog_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* error_code)
{
    if (ack == nullptr || error_code == nullptr)
        return -1;
    TrendLog* t = find(ack->eventObjectIdentifier.type, ack->eventObjectIdentifier.instance);
    if (t == nullptr) {
        *error_code = ERROR_CODE_UNKNOWN_OBJECT;
        return -1;
    }
    // BUFFER_READY is a to-normal transition: the only one a trend log reports.
    if (ack->eventStateAcked != EVENT_STATE_NORMAL) {
        *error_code = ERROR_CODE_INVALID_EVENT_STATE;
        return -1;
    }
    // Sets the to-normal bit of acked again; returns 1 on success and -1 with error_code
    // otherwise.
    t->acked = static_cast<std::uint8_t>(t->acked | kToNormal);
    return 1;
}
