#pragma once

// Trend Log (type 20) and Trend Log Multiple (type 27) objects. They come from
// "trendlogs.json" beside the configuration (not from the control program),
// sample properties of this device's objects (polled every Log_Interval, or on
// change), keep their records in a ring (objects/trend_buffer.h) that a
// journal file per object carries across restarts (objects/trend_store.h),
// and report BUFFER_READY through the notification classes. Every function
// runs under the model lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bac_codec.h"
#include "codec/bacreq.h"
#include "codec/bacstr.h"
#include "codec/timestamp.h"
#include "objects/trend_buffer.h"

class bac_writer;
struct _a_value_object;
struct _an_nc_message;

inline constexpr const char* TREND_LOG_FILE = "trendlogs.json";
inline constexpr unsigned TREND_LOG_MAX_OBJECTS = 256;           // of both types together
inline constexpr std::uint32_t TREND_LOG_MAX_BUFFER = 100000;    // records per object
// Memory all buffers together may take; an entry beyond it is refused.
inline constexpr std::size_t TREND_LOG_MAX_BYTES = 16u * 1024 * 1024;
inline constexpr std::uint32_t TREND_FLUSH_DEFAULT_MS = 10000;   // "flush_interval_ms"
inline constexpr std::uint32_t TREND_FLUSH_MIN_MS = 1000;
inline constexpr std::uint32_t TREND_FLUSH_MAX_MS = 3600000;

enum TREND_LOGGING_TYPE : std::uint8_t { TREND_LOGGING_POLLED = 0, TREND_LOGGING_COV = 1 };

// A property of an object of this device.
struct TREND_SOURCE {
    std::uint16_t object_type;
    std::uint32_t instance;
    std::uint32_t property;
    std::uint32_t array_index;   // BACNET_ARRAY_ALL when absent
};

// One object as the file describes it (and BACnet writes change it).
struct TREND_LOG_CONFIG {
    std::uint16_t object_type;   // OBJECT_TRENDLOG or OBJECT_TREND_LOG_MULTIPLE
    std::uint32_t instance;
    std::string name;
    std::string description;
    bool enable;
    BACNET_DATE_TIME start;       // all fields 255 (year 2155): open
    BACNET_DATE_TIME stop;
    TREND_SOURCE sources[TREND_MAX_ITEMS];
    unsigned source_count;
    TREND_LOGGING_TYPE logging_type;
    std::uint32_t log_interval;   // hundredths of a second
    bool align_intervals;
    std::uint32_t interval_offset;   // hundredths of a second
    bool stop_when_full;
    std::uint32_t buffer_size;
    std::uint32_t notification_threshold;   // 0: no BUFFER_READY
    std::uint32_t notification_class;
    std::uint8_t event_enable;    // bit 0 to-offnormal, 1 to-fault, 2 to-normal
    std::uint8_t notify_type;     // 0 alarm, 1 event
};

// The file's text into configurations: entries that are wrong are refused one
// by one with a warning on the console. False when the text as a whole is not
// usable (no object at the top, not JSON): nothing is taken.
bool TrendLog_Parse(std::string_view text, std::vector<TREND_LOG_CONFIG>* out, std::uint32_t* flush_ms);

// Loads the file of dir (none: no objects), recovers every buffer from its
// journal and starts logging. Called at each start of the BACnet task.
void TrendLog_Load(const char* dir);
// As TrendLog_Load, from configurations given here (tests); nothing is saved back to a file.
void TrendLog_Load_Configs(const std::vector<TREND_LOG_CONFIG>& configs, const char* dir, std::uint32_t flush_ms);
// Writes what is not on disk yet and forgets every object (task exit).
void TrendLog_Unload();
// Samples, notifies and flushes on their cadence: once per BACnet task pass.
void TrendLog_Task();
// The clock was set from before_us to after_us (local wall clock, microseconds).
void TrendLog_Time_Changed(std::int64_t before_us, std::int64_t after_us);
// Writes every pending record now.
void TrendLog_Flush();

// Object-type table rows (both types).
unsigned TrendLog_Count();
std::uint32_t TrendLog_Index_To_Instance(unsigned index);
bool TrendLog_Valid_Instance(std::uint32_t instance);
bool TrendLog_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int TrendLog_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool TrendLog_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void TrendLog_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                             const int** proprietary);
unsigned TrendLogMultiple_Count();
std::uint32_t TrendLogMultiple_Index_To_Instance(unsigned index);
bool TrendLogMultiple_Valid_Instance(std::uint32_t instance);
bool TrendLogMultiple_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
void TrendLogMultiple_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                     const int** proprietary);

// Acknowledge-Alarm of a BUFFER_READY notification.
int TrendLog_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* error_code);
// Notification class dispatch: the BUFFER_READY content of a queued message
// from a trend log; false when the message is not from one.
bool TrendLog_Notification_Params(const _an_nc_message* msg, BACNET_EVENT_NOTIFICATION_DATA* data);

// The buffer of an object (null when none): ReadRange and tests.
const trend_buffer* TrendLog_Buffer(std::uint16_t object_type, std::uint32_t instance);
// One record of the buffer as its BACnetLogRecord / BACnetLogMultipleRecord.
int TrendLog_Encode_Record(bac_writer& w, std::uint16_t object_type, const trend_buffer& buffer, std::uint32_t pos);
// Local wall clock of a BACnetDateTime in Unix milliseconds; false when a field is unspecified or impossible.
bool TrendLog_DateTime_To_Ms(const BACNET_DATE_TIME& dt, std::int64_t* ms);

// Memory the buffer of a configuration takes.
std::size_t TrendLog_Buffer_Bytes(const TREND_LOG_CONFIG& config);

// Adds a record to an object now, as sampling does (tests drive a buffer
// without waiting for the clock); false for an unknown object.
bool TrendLog_Sample_Now(std::uint16_t object_type, std::uint32_t instance);
