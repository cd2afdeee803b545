// Configuration file and device parameter record as the start-up reads them.
//
// Input: one mode byte, then
//   mode 0: the text of configuration.json (no eeprom.bin);
//   mode 1: the EEPROM image bytes at the record's offset (no configuration.json;
//           fewer than 256 bytes is a partial read);
//   mode 2: 256 record bytes, then the text of configuration.json.
// Each input runs LoadConfig() (record, file, broadcast table, checks and the
// saves they trigger), then the copies and the record's stored form.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "net/bvlc.h"
#include "common/app_harness.h"
#include "platform/eeprom.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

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
    *conf_getStruct() = BOARD_CONFIGURATION{};
    dReplaceGeneralData(_GEN_DEFS{});
    bvlc_init_tables();
    std::remove(CONFIGURATION_FILE);
    std::remove(BSP_EEPROM_FILE);
    std::remove("configuration.json.bad");
    std::remove(BVLC_BDT_FILE);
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
    const int mode = in.byte() % 3;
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
