// Application layer: APDUs handed to the dispatcher as the network layer
// hands them, on a device with objects of every type, so that every served
// service reaches the object code. Each reply the device queues must be a
// well-formed NPDU and fit the size the requester accepts.
//
// Input: one flag octet (bit 0 service mode instead of normal run, bits 1-2
// the requester: BACnet/IP, MS/TP, or a station behind a router, bit 3 the
// opt-in services, change-of-value subscriptions and segmentation among
// them, switched on; Segment-ACKs then drive a reply's windows, and segmented
// requests are reassembled), then
// requests, each a 2-octet big-endian length and that many APDU octets (the
// last one takes what is left).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "services/cov_service.h"
#include "net/npdu.h"
#include "services/reinit.h"
#include "services/segment.h"
#include "objects/cov.h"
#include "objects/trend_log.h"
#include "objects/trend_store.h"
#include "common/fuzz_check.h"
#include "common/fuzz_device.h"

namespace {

BACNET_ADDRESS requester(std::uint8_t kind)
{
    BACNET_ADDRESS a{};
    switch (kind % 3) {
    case 0: {   // 10.0.0.9:0xBAC1
        const std::uint8_t mac[6] = {10, 0, 0, 9, 0xBA, 0xC1};
        a.mac_len = 6;
        std::memcpy(a.mac, mac, 6);
        a.source_net = BACNET_PORT_BIP;
        break;
    }
    case 1:
        a.mac_len = 1;
        a.mac[0] = 7;
        a.source_net = BACNET_PORT_MSTP;
        break;
    default: {   // station 0x21 on network 5, through a router at 10.0.0.1
        const std::uint8_t mac[6] = {10, 0, 0, 1, 0xBA, 0xC0};
        a.mac_len = 6;
        std::memcpy(a.mac, mac, 6);
        a.net = 5;
        a.len = 1;
        a.adr[0] = 0x21;
        a.source_net = BACNET_PORT_BIP;
        break;
    }
    }
    return a;
}

// Per invoke id, the largest reply size its requests allowed in this input.
int max_resp_of[256];

// Everything the device queued since the request: checked and dropped.
void check_replies(const std::vector<std::uint8_t>& request)
{
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    const bool confirmed = !request.empty() && (request[0] & 0xF0) == PDU_TYPE_CONFIRMED_SERVICE_REQUEST;
    const bool has_header = request.size() >= 3;
    const int max_resp = has_header ? apdu_decode_max_apdu(request[1] & 0x0F) : 0;
    const std::uint8_t invoke_id = has_header ? request[2] : 0;
    if (confirmed && has_header)
        max_resp_of[invoke_id] = std::max(max_resp_of[invoke_id], max_resp);
    static _bcnet_queue_msg msg;
    for (int q : {QUEUE_BIP_TX, QUEUE_MSTP_TX}) {
        while (bacnet_queue_GetFromQueue(q, &msg) > 0) {
            FUZZ_CHECK(msg.len <= static_cast<std::uint32_t>(MAX_NPDU));
            BACNET_ADDRESS dest{};
            BACNET_NPDU_DATA data{};
            const int offset = npdu_decode(msg.data, msg.len, &dest, nullptr, &data);
            FUZZ_CHECK(offset >= 0);
            if (data.network_layer_message || static_cast<std::uint32_t>(offset) >= msg.len) continue;
            const std::uint8_t* apdu = msg.data + offset;
            const std::uint32_t apdu_len = msg.len - static_cast<std::uint32_t>(offset);
            if (trace) {
                // FUZZ_TRACE=1: the replies, to look at a finding.
                std::fprintf(stderr, "reply %u:", apdu_len);
                for (std::uint32_t i = 0; i < apdu_len; ++i) std::fprintf(stderr, " %02x", apdu[i]);
                std::fprintf(stderr, "\n");
            }
            FUZZ_CHECK(apdu_len <= MAX_APDU);
            const std::uint8_t type = apdu[0] & 0xF0;
            const bool reply = type >= PDU_TYPE_SIMPLE_ACK && type != PDU_TYPE_SEGMENT_ACK;
            // A segment may be a resend for an earlier request with this invoke id,
            // so it is held to the largest size the requests with that id allowed.
            const bool segment = type == PDU_TYPE_COMPLEX_ACK && (apdu[0] & SEGMENTED_MESSAGE) != 0;
            if (segment && apdu_len >= 2)
                FUZZ_CHECK(static_cast<int>(apdu_len) <= max_resp_of[apdu[1]]);
            else if (confirmed && reply && apdu_len >= 2 && apdu[1] == invoke_id)
                FUZZ_CHECK(static_cast<int>(apdu_len) <= max_resp);
        }
    }
    fuzz::drain_queues();
}

// ReinitializeDevice reaches its acknowledgement; nothing restarts here.
void no_restart(bool) {}

// A trend log of AV 1 (its buffer wraps after 8 records) and a trend log
// multiple of AV 1 and BI 1, each with a few records, journals in the
// working directory started afresh.
void load_trend_logs()
{
    TREND_LOG_CONFIG tl{};
    tl.object_type = OBJECT_TRENDLOG;
    tl.instance = 1;
    tl.name = "TL_1";
    tl.enable = true;
    tl.start = tl.stop = BACNET_DATE_TIME{{2155, 255, 255, 255}, {255, 255, 255, 255}};
    tl.sources[0] = TREND_SOURCE{OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL};
    tl.source_count = 1;
    tl.log_interval = 100;
    tl.buffer_size = 8;
    tl.notification_threshold = 3;
    tl.notification_class = 1;
    tl.event_enable = 4;
    TREND_LOG_CONFIG tlm = tl;
    tlm.object_type = OBJECT_TREND_LOG_MULTIPLE;
    tlm.name = "TLM_1";
    tlm.sources[1] = TREND_SOURCE{OBJECT_BINARY_INPUT, 1, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL};
    tlm.source_count = 2;
    tlm.buffer_size = 20;
    std::remove("trendlog_20_1.dat");
    std::remove("trendlog_27_1.dat");
    std::remove(TREND_JOURNAL_FILE);
    std::remove(TREND_JOURNAL_PREV_FILE);
    TrendLog_Load_Configs({tl, tlm}, ".", 1000);
    for (int i = 0; i < 10; ++i) {
        (void)TrendLog_Sample_Now(OBJECT_TRENDLOG, 1);
        (void)TrendLog_Sample_Now(OBJECT_TREND_LOG_MULTIPLE, 1);
    }
}

// The options as the task applies them: handlers registered, subscriptions empty.
void switch_extensions(bool on)
{
    conf_change([on](BOARD_CONFIGURATION& c) {
        BACNET_EXTENSIONS& e = c.bacnet_conf.extensions;
        e = BACNET_EXTENSIONS{};
        e.time_sync = e.reinitialize = e.event_information = e.segmentation = e.cov = e.trend_log = on;
    });
    wire();
    if (on)
        load_trend_logs();
    else
        TrendLog_Unload();
    bacnet_handlers_init();
    reinit_set_restart_function(no_restart);
    COV_Init();
    segment_init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 8192) return 0;
    fuzz::Reader in(data, size);
    const std::uint8_t flags = in.byte();
    fuzz::reset_device((flags & 1) ? 1 : BACTASK_MODE_NORMALRUN);
    const BACNET_ADDRESS from = requester(static_cast<std::uint8_t>((flags >> 1) & 3));
    switch_extensions((flags & 8) != 0);
    std::fill(std::begin(max_resp_of), std::end(max_resp_of), 0);

    for (int requests = 0; !in.empty() && requests < 16; ++requests) {
        const std::size_t len = in.u16();
        const auto bytes = in.take(len);
        std::vector<std::uint8_t> apdu(bytes.begin(), bytes.end());   // exact size: overreads are caught
        BACNET_ADDRESS src = from;
        apdu_handler(&src, apdu.data(), static_cast<std::uint16_t>(apdu.size()));
        fuzz::clock().advance_ms(1000);
        tsm_timer_milliseconds(1000);
        segment_timer_milliseconds(1000);
        fuzz::run_objects(false);
        COV_Task();
        TrendLog_Task();
        check_replies(apdu);
    }
    return 0;
}
