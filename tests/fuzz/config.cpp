// Configuration file and device parameter record as the start-up reads them.
//
// Input: one mode byte, then
//   mode 0: the text of configuration.json (no eeprom.bin);
//   mode 1: the EEPROM image bytes at the record's offset (no configuration.json;
//           fewer than 256 bytes is a partial read);
//   mode 2: 256 record bytes, then the text of configuration.json;
//   mode 3 (byte 3 only): the text of trendlogs.json;
//   mode 4 (byte 4 only): the text of recipients.json;
//   mode 5 (byte 5 only): the text of schedule_refs.json.
// Each input runs LoadConfig() (record, file, broadcast table, checks and the
// saves they trigger), then the copies and the record's stored form; mode 3
// loads the trend logs from the file, runs them once and saves a write back;
// modes 4 and 5 load the site's lists, read each back as a client would and
// save one again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "net/bvlc.h"
#include "common/app_harness.h"
#include "platform/eeprom.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "objects/nc_recipients.h"
#include "objects/ncp.h"
#include "objects/sched_refs.h"
#include "objects/trend_log.h"

namespace {

void write_eeprom(std::string_view record)
{
    std::FILE* f = std::fopen(BSP_EEPROM_FILE, "wb");
    if (!f)
        return;
    // Sparse up to the record, like the board's image.
    if (std::fseek(f, static_cast<long>(GEN_DEFS_EEPROM_OFFSET), SEEK_SET) == 0)
        std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
}

void reset()
{
    app_harness::reset_clock();
    conf_change([](BOARD_CONFIGURATION& c) { c = BOARD_CONFIGURATION{}; });
    dReplaceGeneralData(_GEN_DEFS{});
    bvlc_init_tables();
    std::remove(CONFIGURATION_FILE);
    std::remove(BSP_EEPROM_FILE);
    std::remove("configuration.json.bad");
    std::remove(BVLC_BDT_FILE);
}

// Lists of the first instances, as the files the seeds hold name them.
constexpr std::uint32_t kSiteInstances = 8;

void site_recipients(std::string_view text)
{
    app_harness::write_file(NC_RECIPIENTS_FILE, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    NC_Recipients_Load(".");
    static char list[NCP_TEXT_MAX + 1];
    for (std::uint32_t instance = 0; instance < kSiteInstances; ++instance) {
        if (!NC_Recipients_Get(instance, list))
            continue;
        // Each destination as a Recipient_List read encodes it.
        const int count = ncp_getDestinationsNumber(list);
        for (int i = 0; i < count; ++i) {
            recipient_class rc{};
            std::uint8_t apdu[128];
            char back[NCP_DESTINATION_MAX + 1];
            if (ncp_strRecipientToClass(list, i, &rc) && ncp_EncodeDestination(apdu, &rc) > 0)
                (void)ncp_ClassToString(back, &rc);   // the fuzz target only looks for crashes
        }
        (void)NC_Recipients_Set(instance, list);   // saved again whole
    }
    NC_Recipients_Unload();
    std::remove(NC_RECIPIENTS_FILE);
}

void site_schedule_refs(std::string_view text)
{
    app_harness::write_file(SCHED_REFS_FILE, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    Sched_Refs_Load(".");
    static std::uint8_t list[4096];
    for (std::uint32_t instance = 0; instance < kSiteInstances; ++instance) {
        const int len = Sched_Refs_Encode(instance, list, sizeof list);
        BACNET_ERROR_CLASS error_class{};
        BACNET_ERROR_CODE error_code{};
        // Written back as a client would: the list decodes and is saved again.
        if (len > 0 && !Sched_Refs_Write(instance, list, len, &error_class, &error_code) &&
            error_code != ERROR_CODE_WRITE_ACCESS_DENIED)
            __builtin_trap();
    }
    Sched_Refs_Unload();
    std::remove(SCHED_REFS_FILE);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    app_harness::init({CONFIGURATION_FILE, BSP_EEPROM_FILE, BVLC_BDT_FILE});
    conf_set_bdt_sync(bvlc_bdt_load_conf, table_to_bbmd);
    // The first load without a file fills the configuration once per process;
    // done here so that every input meets the same state.
    reset();
    (void)LoadConfig();   // the fuzz target only looks for crashes
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reset();
    app_harness::Reader in{data, size};
    const std::uint8_t first = in.byte();
    if (first == 4 || first == 5) {
        const std::string_view text = in.rest();
        if (first == 4)
            site_recipients(text);
        else
            site_schedule_refs(text);
        return 0;
    }
    if (first == 3) {
        const std::string_view text = in.rest();
        app_harness::write_file(TREND_LOG_FILE, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        TrendLog_Load(".");
        TrendLog_Task();
        // A write of every object goes back into the file.
        for (std::uint16_t type : {OBJECT_TRENDLOG, OBJECT_TREND_LOG_MULTIPLE}) {
            for (std::uint32_t instance = 0; instance < 4; ++instance) {
                BACNET_WRITE_PROPERTY_DATA wp{};
                wp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
                wp.object_instance = instance;
                wp.object_property = PROP_NOTIFICATION_THRESHOLD;
                wp.array_index = BACNET_ARRAY_ALL;
                wp.application_data_len = encode_application_unsigned(wp.application_data, 5);
                (void)TrendLog_Write_Property(&wp);
            }
        }
        TrendLog_Unload();
        std::remove(TREND_LOG_FILE);
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(".", ec))
            if (f.path().filename().string().starts_with("trendlog_"))
                std::filesystem::remove(f.path(), ec);
        return 0;
    }
    const int mode = first % 3;
    std::string_view record, json;
    if (mode == 0) {
        json = in.rest();
    } else if (mode == 1) {
        record = in.take(GEN_DEFS_SIZE);
    } else {
        record = in.take(GEN_DEFS_SIZE);
        json = in.rest();
    }
    if (mode != 0)
        write_eeprom(record);
    if (mode != 1)
        app_harness::write_file(CONFIGURATION_FILE, reinterpret_cast<const std::uint8_t*>(json.data()),
                                json.size());

    (void)LoadConfig();   // the fuzz target only looks for crashes

    // The copies both ways once more, and the record through its stored form.
    configuration_c2e();
    configuration_e2c();
    std::uint8_t raw[GEN_DEFS_SIZE];
    const _GEN_DEFS rec = dGetGeneralData();
    dGenDefsEncode(&rec, raw);
    _GEN_DEFS back{};
    dGenDefsDecode(raw, &back);
    std::uint8_t again[GEN_DEFS_SIZE];
    dGenDefsEncode(&back, again);
    if (std::memcmp(raw, again, GEN_DEFS_SIZE) != 0)
        __builtin_trap();
    return 0;
}
