#pragma once

// ReadRange: the records of a trend log's Log_Buffer by position, by sequence
// number or by time, as many as fit the requester's maximum APDU (or its
// segments, when segmentation is on and it accepts them). The request and
// acknowledgement codec here serves the client side (tools, tests) too.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/timestamp.h"
#include "objects/trend_buffer.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

enum class RR_RANGE : std::uint8_t { all, position, sequence, time };

struct BACNET_READ_RANGE_DATA {
    BACNET_OBJECT_ID object;
    std::uint32_t property;
    std::uint32_t array_index;     // BACNET_ARRAY_ALL when absent
    RR_RANGE range;
    std::uint32_t reference;       // position or sequence number
    BACNET_DATE_TIME time;         // by time
    std::int32_t count;
};

// BACnetResultFlags.
inline constexpr std::uint8_t RR_FIRST_ITEM = 1u << 0;
inline constexpr std::uint8_t RR_LAST_ITEM = 1u << 1;
inline constexpr std::uint8_t RR_MORE_ITEMS = 1u << 2;

struct BACNET_READ_RANGE_ACK {
    BACNET_OBJECT_ID object;
    std::uint32_t property;
    std::uint32_t array_index;
    std::uint8_t flags;                  // RR_FIRST_ITEM | ...
    std::uint32_t item_count;
    const std::uint8_t* items;           // the encoded items, inside the decoded buffer
    unsigned items_len;
    bool has_first_sequence;
    std::uint32_t first_sequence;
};

// Request service data (past the service choice): length, or -1 with the reject reason.
[[nodiscard]] int rr_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_RANGE_DATA* data,
                                            std::uint8_t* reject_reason);
// The whole Confirmed-Request.
[[nodiscard]] int rr_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_READ_RANGE_DATA* data);
// Complex-ACK service data (past the service choice): length, or -1 when malformed.
[[nodiscard]] int rr_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len,
                                                BACNET_READ_RANGE_ACK* ack);

// One BACnetLogRecord (multiple false) or BACnetLogMultipleRecord of a
// Log_Buffer: its time stamp, its kind and values (TREND_ITEM as the device
// keeps them; a time change's seconds in change_s, log-status bits in status).
struct RR_LOG_RECORD {
    BACNET_DATE_TIME stamp;
    TrendKind kind;
    std::uint32_t status;
    float change_s;
    unsigned count;                      // values
    TREND_ITEM values[TREND_MAX_ITEMS];
    bool has_flags;
    std::uint8_t flags;                  // status flags, bit 0 in-alarm
};
// Bytes used, or -1 when malformed (or more values than TREND_MAX_ITEMS).
[[nodiscard]] int rr_decode_log_record(const std::uint8_t* apdu, unsigned apdu_len, bool multiple, RR_LOG_RECORD* out);

void handler_read_range(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                        BACNET_CONFIRMED_SERVICE_DATA* service_data);
