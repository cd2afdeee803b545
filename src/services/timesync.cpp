/*
 * Handles TimeSynchronization and UTCTimeSynchronization requests. Both handlers pass their
 * service data to synchronise, which decodes a date and time, turns a UTC one into local time with
 * the configured offset, sets the Device clock and tells trend logs about the jump. A request that
 * fails decoding, conversion or setting only logs a warning and bumps the ignored counter. The
 * encoder and decoder for the same request are here too.
 */
#include "services/timesync.h"

#include <atomic>
#include <ctime>

#include "codec/bacenum.h"
#include "codec/timestamp.h"
#include "services/apdu.h"
#include "objects/device.h"
#include "objects/trend_log.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "settings/configuration.h"
#include "platform/module_state.h"

namespace {

// The module-state hook resets it to zero, and timesync_ignored_count reads it.
std::atomic<std::uint32_t> ignored{0};   // requests ignored so far (the log counts them)
KLX_MODULE_STATE(ignored, "services/timesync", [] { ignored = 0; });

void ignore(const char* service, const char* why)
{
    // The pre-increment result is logged, so the count shown includes this request.
    const std::uint32_t count = ++ignored;
    log_func(log_warning, "%s ignored (%s), %u so far", service, why, static_cast<unsigned>(count));
}

void synchronise(const std::uint8_t* request, std::uint16_t len, bool utc)
{
    const char* service = utc ? "UTCTimeSynchronization" : "TimeSynchronization";
    BACNET_DATE date{};
    BACNET_TIME time{};
    if (timesync_decode_service_request(request, len, &date, &time) < 0) {
        ignore(service, "malformed");
        return;
    }
    if (utc && !timesync_utc_to_local(&date, &time, conf_getBacnetConf().utc_offset, &date, &time)) {
        ignore(service, "impossible date or time");
        return;
    }
    // Taken before the clock is set, so trend logs get the instants on both sides of the jump.
    const std::int64_t before = bsp_time_now_us();
    if (!Device_Set_Local_Date_Time(&date, &time)) {
        ignore(service, "impossible date or time");
        return;
    }
    // Trend logs mark the jump with a time-change record.
    TrendLog_Time_Changed(before, bsp_time_now_us());
}

}  // namespace

int timesync_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_DATE* date,
                                    BACNET_TIME* time)
{
    if (apdu == nullptr || date == nullptr || time == nullptr)
        return -1;
    // The service data must be exactly one application date followed by one application time.
    const int date_len = decode_application_date(apdu, apdu_len, date);
    if (date_len <= 0)
        return -1;
    const auto pos = static_cast<unsigned>(date_len);
    const int time_len = decode_application_time(apdu + pos, apdu_len - pos, time);
    // Trailing bytes after the time make the request malformed, as does a short or bad time.
    if (time_len <= 0 || pos + static_cast<unsigned>(time_len) != apdu_len)
        return -1;
    return static_cast<int>(apdu_len);
}

int timesync_encode_apdu(std::uint8_t* apdu, const BACNET_DATE* date, const BACNET_TIME* time, bool utc)
{
    apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
    apdu[1] = utc ? SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION : SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION;
    // The two header octets come first, then the tagged date and time; the return value is the
    // total length.
    int len = 2;
    len += encode_application_date(apdu + len, date);
    len += encode_application_time(apdu + len, time);
    return len;
}

bool timesync_utc_to_local(const BACNET_DATE* utc_date, const BACNET_TIME* utc_time, int offset_minutes,
                           BACNET_DATE* date, BACNET_TIME* time)
{
    const BACNET_DATE d = *utc_date;
    const BACNET_TIME t = *utc_time;
    // Checked before the conversion, which would roll month 13 into next year;
    // not 1900, whose first hours a positive offset would carry before any BACnet date.
    std::tm fields{};
    if (d.year < 1901 || !bacapp_date_time_to_tm(d, t, &fields))
        return false;
    // timegm reads the fields as UTC, so the offset is applied afterwards on plain seconds.
    const std::time_t instant = timegm(&fields);
    // timegm normalises: a day past the month's end shows up as another month.
    if (fields.tm_mon != d.month - 1 || fields.tm_mday != d.day)
        return false;
    // The offset is subtracted. For example, UTC 12:00 with offset_minutes -60 gives 13:00 local,
    // and with +60 gives 11:00.
    const std::time_t local = instant - static_cast<std::time_t>(offset_minutes) * 60;
    // tm_wday counts Sunday as 0, so it is mapped to 7 to keep Monday as 1. Hundredths carry over
    // unchanged.
    std::tm out{};
    if (gmtime_r(&local, &out) == nullptr)
        return false;
    *date = BACNET_DATE{static_cast<std::uint16_t>(out.tm_year + 1900), static_cast<std::uint8_t>(out.tm_mon + 1),
                        static_cast<std::uint8_t>(out.tm_mday),
                        static_cast<std::uint8_t>(out.tm_wday == 0 ? 7 : out.tm_wday)};
    *time = BACNET_TIME{static_cast<std::uint8_t>(out.tm_hour), static_cast<std::uint8_t>(out.tm_min),
                        static_cast<std::uint8_t>(out.tm_sec), t.hundredths};
    return true;
}

std::uint32_t timesync_ignored_count() { return ignored.load(); }

void handler_timesync(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS*)
{
    synchronise(service_request, service_len, false);
}

void handler_timesync_utc(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS*)
{
    synchronise(service_request, service_len, true);
}
