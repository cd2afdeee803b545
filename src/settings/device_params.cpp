#include "settings/device_params.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/eeprom.h"
#include "platform/equipment.h"
#include "platform/module_state.h"
#include "settings/configuration.h"
#include "settings/file_replace.h"

namespace {

struct DeviceParamsState {
    _GEN_DEFS record{};
    // The link threads route every message by these; a copy of the record each
    // time would cost a lock per frame. Published under conf_lock() after each
    // change of the record.
    std::atomic<uint16_t> ip_net{0};
    std::atomic<uint16_t> mstp_net{0};
    // Hook: is a name another object's (null: none is).
    std::atomic<device_name_taken_fn> name_taken{nullptr};
};
DeviceParamsState dp;
KLX_MODULE_STATE(dp, "settings/device_params", [] {
    std::lock_guard lk(conf_lock());
    dp.record = _GEN_DEFS{};
    dp.ip_net.store(0);
    dp.mstp_net.store(0);
    dp.name_taken.store(nullptr);
});

constexpr uint64_t kMaxDeviceInstance = 4194303;
constexpr std::array<uint64_t, 6> kBaudrates{9600, 19200, 38400, 57600, 76800, 115200};
constexpr size_t kMaxCharacterString = 127;  // longest BACnet character string we keep
constexpr uint32_t kNaNMarker = 0x7F810000u;
constexpr uint32_t kNaNNullMarker = 0xFFFFFFFFu;
constexpr uint8_t kEquipAppName = 19;

template <typename T>
void put_le(uint8_t* out, size_t off, T v)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        out[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

template <typename T>
T get_le(const uint8_t* in, size_t off)
{
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(in[off + i]) << (8 * i);
    return static_cast<T>(v);
}

// Stored layout offsets.
constexpr size_t kOffValid = 0, kOffAvail0 = 2, kOffInstance = 8, kOffBaud = 16, kOffMac = 24,
                 kOffInfoFrames = 25, kOffMaxMasters = 26, kOffAvail1 = 27, kOffRetries = 28,
                 kOffReload = 29, kOffApduTimeout = 30, kOffName = 32, kOffAvail4 = 64,
                 kOffLedActivity = 242, kOffLedPolarity = 244, kOffMstpNet = 246,
                 kOffIpNet = 248, kOffBacnetPort = 250;
static_assert(kOffAvail4 + sizeof(_GEN_DEFS::avail_4) == kOffLedActivity);
static_assert(kOffName + sizeof(_GEN_DEFS::dev_object_name) == kOffAvail4);

void set_record_defaults(_GEN_DEFS* r)
{
    r->instance_number = 1;
    r->baudrate = 38400;
    r->bacnet_mac = 0;
    r->max_info_frames = 16;
    r->max_masters = 7;
    r->numberOfAPDURetries = 3;
    r->bac_reload = 0;
    r->APDUtimeout_ms = DEFAULT_APDU_TIMEOUT_MS;
    setDefaultDeviceObjectName(r->dev_object_name, sizeof r->dev_object_name);
    // No pin is driven until one is configured: on a host, pin 5 is whatever
    // happens to be wired there.
    r->led_activity = 0;
    r->led_polarity = 1;
    r->mstp_net = 2000;
    r->ip_net = 20;
    r->bacnet_port = 0xBAC1;
    r->norflash_valid_code = BAC_VALIDITY;
}

void publish_nets()
{
    dp.ip_net.store(dp.record.ip_net, std::memory_order_relaxed);
    dp.mstp_net.store(dp.record.mstp_net, std::memory_order_relaxed);
}

// Fills the configuration fields the file may not give, before it is read
// for the first time.
void fill_configuration_without_file()
{
    conf_change([](BOARD_CONFIGURATION& conf) {
        set_default_configuration(&conf);
        conf.stat_interval = 1000;  // the period a file without "il_interval" gives
        if (conf.default_log_path[0] == '\0')
            std::snprintf(conf.default_log_path, sizeof conf.default_log_path, "%s", "./log");
        if (conf.bacstats_interval == 0)
            conf.bacstats_interval = 2000;
    });
}

} // namespace

_GEN_DEFS dGetGeneralData()
{
    std::lock_guard lk(conf_lock());
    return dp.record;
}

int dChangeGeneralData(const std::function<bool(_GEN_DEFS&)>& change, ParamsSave save)
{
    std::lock_guard lk(conf_lock());
    const _GEN_DEFS before = dp.record;
    if (!change(dp.record)) {
        dp.record = before;
        return 0;
    }
    if (save != ParamsSave::none)
        apdu_timeout_vs_apdu_retries_default(&dp.record);
    publish_nets();
    if (save == ParamsSave::none || SaveConfig())
        return 1;
    if (save == ParamsSave::undo) {
        // Whichever file was written goes back too, or the refused value would
        // return at the next start.
        dp.record = before;
        publish_nets();
        (void)SaveConfig();   // already failing: the caller gets -1
    }
    return -1;
}

void dGenDefsEncode(const _GEN_DEFS* r, uint8_t out[GEN_DEFS_SIZE])
{
    std::memset(out, 0, GEN_DEFS_SIZE);
    put_le(out, kOffValid, r->norflash_valid_code);
    put_le(out, kOffAvail0, r->avail_0);
    put_le(out, kOffInstance, r->instance_number);
    put_le(out, kOffBaud, r->baudrate);
    out[kOffMac] = r->bacnet_mac;
    out[kOffInfoFrames] = r->max_info_frames;
    out[kOffMaxMasters] = r->max_masters;
    out[kOffAvail1] = r->avail_1;
    out[kOffRetries] = r->numberOfAPDURetries;
    out[kOffReload] = r->bac_reload;
    put_le(out, kOffApduTimeout, r->APDUtimeout_ms);
    std::memcpy(out + kOffName, r->dev_object_name, sizeof r->dev_object_name);
    std::memcpy(out + kOffAvail4, r->avail_4, sizeof r->avail_4);
    put_le(out, kOffLedActivity, r->led_activity);
    put_le(out, kOffLedPolarity, r->led_polarity);
    put_le(out, kOffMstpNet, r->mstp_net);
    put_le(out, kOffIpNet, r->ip_net);
    put_le(out, kOffBacnetPort, r->bacnet_port);
}

void dGenDefsDecode(const uint8_t in[GEN_DEFS_SIZE], _GEN_DEFS* r)
{
    *r = _GEN_DEFS{};
    r->norflash_valid_code = get_le<uint16_t>(in, kOffValid);
    r->avail_0 = get_le<uint16_t>(in, kOffAvail0);
    r->instance_number = get_le<uint64_t>(in, kOffInstance);
    r->baudrate = get_le<uint64_t>(in, kOffBaud);
    r->bacnet_mac = in[kOffMac];
    r->max_info_frames = in[kOffInfoFrames];
    r->max_masters = in[kOffMaxMasters];
    r->avail_1 = in[kOffAvail1];
    r->numberOfAPDURetries = in[kOffRetries];
    r->bac_reload = in[kOffReload];
    r->APDUtimeout_ms = get_le<uint16_t>(in, kOffApduTimeout);
    std::memcpy(r->dev_object_name, in + kOffName, sizeof r->dev_object_name);
    // The stored name may fill its field; keep it terminated in memory.
    r->dev_object_name[sizeof r->dev_object_name - 1] = '\0';
    std::memcpy(r->avail_4, in + kOffAvail4, sizeof r->avail_4);
    r->led_activity = get_le<uint16_t>(in, kOffLedActivity);
    r->led_polarity = get_le<uint16_t>(in, kOffLedPolarity);
    r->mstp_net = get_le<uint16_t>(in, kOffMstpNet);
    r->ip_net = get_le<uint16_t>(in, kOffIpNet);
    r->bacnet_port = get_le<uint16_t>(in, kOffBacnetPort);
}

bool LoadConfig()
{
    // The whole load is one step for other threads: they never see the
    // configuration half read.
    std::lock_guard lk(conf_lock());
    std::array<uint8_t, GEN_DEFS_SIZE> raw{};
    bool read_ok = BSP_EEPROM_Read(GEN_DEFS_EEPROM_OFFSET, raw.data(), raw.size()) == 1;
    dGenDefsDecode(raw.data(), &dp.record);

    // A partly read record cannot be trusted either: repair it like an invalid one
    // so that the next load succeeds.
    bool need_defaults = !read_ok || dp.record.norflash_valid_code != BAC_VALIDITY;
    if (need_defaults) {
        std::printf("NORFLASH code invalid, set default\n\r");
        set_record_defaults(&dp.record);
    }

    // Defaults first, under whatever the file gives: a file with only its
    // "il_conf" object keeps those values.
    // Never filled yet: every fill and every read of a file sets a period.
    if (conf_get().stat_interval == 0)
        fill_configuration_without_file();
    // The file is read before anything is saved, so an existing configuration.json
    // survives a missing or invalid eeprom.bin.
    bool file_ok = configuration_load() == 1;
    if (file_ok)
        configuration_c2e();           // the file wins for the shared fields
    else
        configuration_e2c();           // no BACnet settings in the file: the record wins

    if (need_defaults)
        (void)SaveConfig();   // a failed save is printed and logged by SaveConfig
    CheckConfig();
    return read_ok;
}

bool SaveConfig()
{
    // Setters save from several threads: one save at a time, and none while
    // the main thread reloads.
    std::lock_guard lk(conf_lock());
    configuration_e2c();
    // The file wins at the next load: a failed save of it is a failed save.
    const bool file_saved = configuration_save() == 1;
    std::array<uint8_t, GEN_DEFS_SIZE> raw{};
    dGenDefsEncode(&dp.record, raw.data());
    const bool record_saved = BSP_EEPROM_Write(GEN_DEFS_EEPROM_OFFSET, raw.data(), raw.size()) == 1;
    if (!record_saved)
        file_replace_report(BSP_EEPROM_FILE);
    return file_saved && record_saved;
}

bool SaveConfigChange(const std::function<void(_GEN_DEFS&)>& change)
{
    return dChangeGeneralData(
               [&change](_GEN_DEFS& r) {
                   change(r);
                   return true;
               },
               ParamsSave::undo) == 1;
}

void SaveDefaultConfig()
{
    std::lock_guard lk(conf_lock());
    set_record_defaults(&dp.record);
    publish_nets();
    (void)SaveConfig();   // a failed save is printed and logged by SaveConfig
}

void CheckConfig()
{
    std::lock_guard lk(conf_lock());
    if (CheckRecord(&dp.record))
        (void)SaveConfig();   // a failed save is printed and logged by SaveConfig
    // In memory only, as the load leaves it: the stored record keeps its value
    // until the next save.
    apdu_timeout_vs_apdu_retries_default(&dp.record);
    publish_nets();
}

bool CheckRecord(_GEN_DEFS* rec)
{
    _GEN_DEFS& r = *rec;
    bool repaired = false;
    auto repair = [&repaired](bool valid, auto& field, auto replacement) {
        if (!valid) {
            field = replacement;
            repaired = true;
        }
    };
    repair(Check_DeviceID(r.instance_number), r.instance_number, 1);
    repair(Check_MSTPBaudrate(r.baudrate), r.baudrate, 38400);
    repair(Check_MSTPMACAddress(r.bacnet_mac), r.bacnet_mac, 0);
    repair(Check_MaxInfoFrames(r.max_info_frames), r.max_info_frames, 16);
    repair(Check_MSTPMaxMaster(r.max_masters), r.max_masters, 7);
    if (!Check_DeviceObjectName(r.dev_object_name)) {
        setDefaultDeviceObjectName(r.dev_object_name, sizeof r.dev_object_name);
        repaired = true;
    }
    return repaired;
}

// With retries configured, a zero timeout would resend at once for ever.
bool apdu_timeout_vs_apdu_retries_default(_GEN_DEFS* rec)
{
    if (rec->numberOfAPDURetries == 0 || rec->APDUtimeout_ms != 0)
        return false;
    rec->APDUtimeout_ms = DEFAULT_APDU_TIMEOUT_MS;
    return true;
}

int Check_DeviceID(uint64_t instance) { return instance < kMaxDeviceInstance ? 1 : 0; }

int Check_MSTPBaudrate(uint64_t baud)
{
    return std::find(kBaudrates.begin(), kBaudrates.end(), baud) != kBaudrates.end() ? 1 : 0;
}

int Check_MSTPMACAddress(uint8_t mac) { return mac <= 127 ? 1 : 0; }
int Check_MaxInfoFrames(uint8_t frames) { return frames != 0 ? 1 : 0; }
int Check_MSTPMaxMaster(uint8_t max_master) { return max_master <= 127 ? 1 : 0; }
int Check_NumberOfAPDURetries(uint8_t) { return 1; }
int Check_ReloadParams(uint8_t) { return 1; }
int Check_APDUTimeout_Ms(uint16_t) { return 1; }

void device_params_set_name_taken(device_name_taken_fn fn) { dp.name_taken.store(fn); }

int Check_DeviceObjectName(const char* name)
{
    if (!name)
        return 0;
    const size_t length = strnlen(name, kMaxCharacterString + 1);
    if (length > kMaxCharacterString)
        return 0;
    const device_name_taken_fn taken = dp.name_taken.load();
    return taken != nullptr && taken(name, length) ? 0 : 1;
}

void setDefaultDeviceObjectName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    std::memset(buffer, 0, size);
    char app[17] = {};
    uint32_t len = 16;
    const char* suffix = "Default device object name";
    if (bsp_misc_equipmentInfos(BSP_EQUIP_READ, kEquipAppName, app, &len))
        suffix = app;
    std::snprintf(buffer, size, "%s - %.16s", "KLX 714", suffix);
}

uint16_t router_getIpNet() { return dp.ip_net.load(std::memory_order_relaxed); }
uint16_t router_getMstpNet() { return dp.mstp_net.load(std::memory_order_relaxed); }

int toNaN(float* value)
{
    if (!value)
        return 0;
    if (!std::isnan(*value))
        std::memcpy(value, &kNaNMarker, sizeof *value);
    return 1;
}

int toNaNNull(float* value)
{
    if (!value)
        return 0;
    std::memcpy(value, &kNaNNullMarker, sizeof *value);
    return 1;
}

bool isNaNNull(const float* value)
{
    if (!value)
        return false;
    uint32_t bits;
    std::memcpy(&bits, value, sizeof bits);
    return bits == kNaNNullMarker;
}

char* stringTrimBlanks(char* text)
{
    if (!text)
        return text;
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';
    return text;
}
