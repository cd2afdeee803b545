/*
 * Keeps one zero-initialised general-settings record, returned by dGetGeneralData and read by the
 * router getters; encoding writes GEN_DEFS_SIZE zero bytes, decoding resets the record, and
 * loading and saving report success without touching storage.
 */
#include "runtime/device_params.h"

#include <cstring>

namespace {
_GEN_DEFS g_exdconf{};
}

_GEN_DEFS* dGetGeneralData() { return &g_exdconf; }
void dGenDefsEncode(const _GEN_DEFS*, uint8_t out[GEN_DEFS_SIZE]) { std::memset(out, 0, GEN_DEFS_SIZE); }
void dGenDefsDecode(const uint8_t*, _GEN_DEFS* rec) { *rec = _GEN_DEFS{}; }
bool LoadConfig() { return true; }
bool SaveConfig() { return true; }
void SaveDefaultConfig() {}
void CheckConfig() {}
// Accepts 0..4194302; 4194303 itself is refused.
int Check_DeviceID(uint64_t instance) { return instance < 4194303 ? 1 : 0; }
int Check_MSTPBaudrate(uint64_t) { return 1; }
// The MAC and max-master checks accept 0..127; the max-info-frames check refuses only 0.
int Check_MSTPMACAddress(uint8_t mac) { return mac <= 127 ? 1 : 0; }
int Check_MaxInfoFrames(uint8_t frames) { return frames != 0 ? 1 : 0; }
int Check_MSTPMaxMaster(uint8_t m) { return m <= 127 ? 1 : 0; }
int Check_NumberOfAPDURetries(uint8_t) { return 1; }
int Check_ReloadParams(uint8_t) { return 1; }
int Check_APDUTimeout_Ms(uint16_t) { return 1; }
int Check_DeviceObjectName(const char*) { return 1; }
// A zero size leaves buffer untouched; otherwise the name becomes empty.
void setDefaultDeviceObjectName(char* buffer, size_t size) { if (size) buffer[0] = 0; }
uint16_t router_getIpNet() { return g_exdconf.ip_net; }
uint16_t router_getMstpNet() { return g_exdconf.mstp_net; }
int toNaN(float*) { return 1; }
int toNaNNull(float*) { return 1; }
bool isNaNNull(const float*) { return false; }
char* stringTrimBlanks(char* text) { return text; }
