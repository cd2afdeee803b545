#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The 256-byte device parameter record kept in the EEPROM image at
// GEN_DEFS_EEPROM_OFFSET and mirrored into configuration.json.

constexpr uint16_t BAC_VALIDITY = 0xC1A0;
constexpr uint32_t GEN_DEFS_EEPROM_OFFSET = 16515072;  // 0xFC0000
constexpr size_t GEN_DEFS_SIZE = 256;

struct _GEN_DEFS {
    uint16_t norflash_valid_code;
    uint16_t avail_0;
    uint64_t instance_number;
    uint64_t baudrate;
    uint8_t bacnet_mac;
    uint8_t max_info_frames;
    uint8_t max_masters;
    uint8_t avail_1;
    uint8_t numberOfAPDURetries;
    uint8_t bac_reload;
    uint16_t APDUtimeout_ms;
    char dev_object_name[32];
    uint8_t avail_4[178];
    uint16_t led_activity;
    uint16_t led_polarity;
    uint16_t mstp_net;
    uint16_t ip_net;
    uint16_t bacnet_port;
};

// The record is shared by every thread. Readers get a copy taken under
// conf_lock(), so they never see a record half rewritten by another thread;
// it changes only through dChangeGeneralData (or the load), under that lock.
_GEN_DEFS dGetGeneralData();

// What a change does with the files.
enum class ParamsSave : uint8_t {
    none,   // memory only: the load copying the file in, test set-up
    keep,   // saved; a failed save keeps the change (the caller already uses it)
    undo,   // saved; a failed save puts the record back and saves that, so a
            // refused change is nowhere (memory, configuration.json, eeprom.bin)
};
// The one write path: under conf_lock() `change` checks and edits the
// record (false: refused, the record is left as it was and nothing is saved);
// a saved change then gets the APDU-timeout rule. The network numbers the
// link threads read are published again.
// 1 changed (and saved), 0 refused, -1 the save failed.
[[nodiscard]] int dChangeGeneralData(const std::function<bool(_GEN_DEFS&)>& change, ParamsSave save);
// One field through the same path.
template <typename T, typename V>
[[nodiscard]] int dSetGeneralDataField(T _GEN_DEFS::*field, V value, ParamsSave save = ParamsSave::keep)
{
    return dChangeGeneralData(
        [field, value](_GEN_DEFS& r) {
            r.*field = static_cast<T>(value);
            return true;
        },
        save);
}

// A whole record in place, in memory only (set-up, putting a copy back).
inline void dReplaceGeneralData(const _GEN_DEFS& rec)
{
    // in memory only: cannot fail
    (void)dChangeGeneralData(
        [&rec](_GEN_DEFS& r) {
            r = rec;
            return true;
        },
        ParamsSave::none);
}

// Stored form: little-endian, field by field at the record's offsets.
void dGenDefsEncode(const _GEN_DEFS* rec, uint8_t out[GEN_DEFS_SIZE]);
void dGenDefsDecode(const uint8_t in[GEN_DEFS_SIZE], _GEN_DEFS* rec);

// true when the EEPROM image could be read (a missing image is created and counts as read).
[[nodiscard]] bool LoadConfig();
// Record -> configuration structure, configuration.json and eeprom.bin; true when
// both files were written (a failure is printed and logged with its reason).
[[nodiscard]] bool SaveConfig();
// dChangeGeneralData(change, ParamsSave::undo). true when saved.
[[nodiscard]] bool SaveConfigChange(const std::function<void(_GEN_DEFS&)>& change);
void SaveDefaultConfig();
// Repairs invalid fields and saves when something was repaired.
void CheckConfig();
// Replaces the invalid fields of `rec` (the check table); true when one was.
bool CheckRecord(_GEN_DEFS* rec);
// With retries configured, a zero APDU timeout becomes the default one;
// true when it did.
constexpr uint16_t DEFAULT_APDU_TIMEOUT_MS = 10000;
bool apdu_timeout_vs_apdu_retries_default(_GEN_DEFS* rec);

[[nodiscard]] int Check_DeviceID(uint64_t instance);
[[nodiscard]] int Check_MSTPBaudrate(uint64_t baud);
[[nodiscard]] int Check_MSTPMACAddress(uint8_t mac);
[[nodiscard]] int Check_MaxInfoFrames(uint8_t frames);
[[nodiscard]] int Check_MSTPMaxMaster(uint8_t max_master);
[[nodiscard]] int Check_NumberOfAPDURetries(uint8_t retries);
[[nodiscard]] int Check_ReloadParams(uint8_t reload);
[[nodiscard]] int Check_APDUTimeout_Ms(uint16_t timeout);
[[nodiscard]] int Check_DeviceObjectName(const char* name);
// Whether an object other than the Device already carries the name (length bytes).
// The object registry sits above and installs it when initialised; before that no
// object exists and no name is taken.
using device_name_taken_fn = bool (*)(const char* name, size_t length);
void device_params_set_name_taken(device_name_taken_fn fn);

void setDefaultDeviceObjectName(char* buffer, size_t size);

// Read by the link threads for every routed message: atomics published by
// each change of the record, not reads of the record.
uint16_t router_getIpNet();
uint16_t router_getMstpNet();

// NaN markers used by the analog objects.
int toNaN(float* value);
int toNaNNull(float* value);
[[nodiscard]] bool isNaNNull(const float* value);

// Cuts trailing white space in place and returns the first non-blank character.
[[nodiscard]] char* stringTrimBlanks(char* text);
