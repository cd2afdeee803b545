#pragma once

// Small pieces the integration tests' BACnet clients share: encoded values
// for writes, and every summary of GetEventInformation.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "services/getevent.h"

namespace klxtest {

inline BacBytes real(float v)
{
    std::uint8_t b[8];
    return BacBytes(b, b + encode_application_real(b, v));
}
inline BacBytes enumerated(std::uint32_t v)
{
    std::uint8_t b[8];
    return BacBytes(b, b + encode_application_enumerated(b, v));
}
inline BacBytes unsigned_value(std::uint32_t v)
{
    std::uint8_t b[8];
    return BacBytes(b, b + encode_application_unsigned(b, v));
}

using BacObjectKey = std::pair<std::uint16_t, std::uint32_t>;

// Every page of GetEventInformation, the summaries by object; the number of
// pages in `pages` when given. A reply that is no summary list fails the test.
inline std::map<BacObjectKey, BacEventSummary> event_summaries(BacnetClient& client, int* pages = nullptr)
{
    std::map<BacObjectKey, BacEventSummary> out;
    bool has_last = false;
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    int page = 1;
    for (; page <= 50; ++page) {
        std::uint8_t b[16];
        const int n = getevent_encode_apdu(b, 0, has_last, type, instance);
        const BacReply r = client.request(SERVICE_CONFIRMED_GET_EVENT_INFORMATION, BacBytes(b + 4, b + n));
        BacEventSummaries summaries;
        if (r.kind != BacReply::ComplexAck || !bacnet_decode_event_summaries(r.service_data, &summaries)) {
            ADD_FAILURE() << bacnet_reply_text(r);
            break;
        }
        for (const BacEventSummary& e : summaries.events) {
            out[{e.object_type, e.instance}] = e;
            has_last = true;
            type = e.object_type;
            instance = e.instance;
        }
        if (!summaries.more_events || summaries.events.empty())
            break;
    }
    if (pages != nullptr)
        *pages = page;
    return out;
}

}  // namespace klxtest
