#pragma once

// Device object: identity (instance and name kept in the device parameter
// record), vendor and model, protocol capabilities, object list, clock, APDU
// parameters and the board's proprietary properties. The state every object
// family updates (system status, operating mode, database revision, instance)
// is in objects/device_state.h, included here for the Device's callers.
//
// Callers hold the object-model lock (platform/model_lock.h).

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "objects/device_state.h"
#include "platform/limits.h"

struct object_functions;

// Vendor identifier of this build, sent in I-Am and read as vendor-identifier.
inline constexpr std::uint16_t BACNET_VENDOR_ID = 1414;
inline constexpr const char* BACNET_VENDOR_NAME = "Tavrek Group S.r.l.";
inline constexpr const char* BACNET_MODEL_NAME = "KLX 714";
// application-software-version while no control program is loaded.
inline constexpr const char* DEVICE_APPLESS_SOFTWARE_VERSION = "APPLESS";
inline constexpr std::uint32_t BACNET_PROTOCOL_VERSION = 1;
inline constexpr std::uint32_t BACNET_PROTOCOL_REVISION = 19;
inline constexpr std::uint32_t DEVICE_MAX_APDU_LENGTH_ACCEPTED = 1476;
// Longest object-list or property-list answer; longer ones abort with
// segmentation-not-supported.
inline constexpr int DEVICE_MAX_LIST_BYTES = 1475;
// With segmented replies on, the longest property value (16 full APDUs);
// the segmenting layer takes a reply of that size.
inline constexpr unsigned DEVICE_MAX_SEGMENTED_BYTES = LIMIT_SEGMENT_REPLY_BYTES;
static_assert(DEVICE_MAX_SEGMENTED_BYTES == 16 * DEVICE_MAX_APDU_LENGTH_ACCEPTED);
// Max_Segments_Accepted (listed with segmentation on): segments of one request reassembled.
inline constexpr unsigned DEVICE_MAX_SEGMENTS_ACCEPTED = LIMIT_SEGMENTS_ACCEPTED;
// Bits of protocol-services-supported and protocol-object-types-supported.
inline constexpr unsigned DEVICE_SERVICES_SUPPORTED_BITS = 44;
inline constexpr unsigned DEVICE_OBJECT_TYPES_SUPPORTED_BITS = 60;

unsigned Device_Count();
std::uint32_t Device_Index_To_Instance(unsigned index);
bool Device_Valid_Instance(std::uint32_t instance);
bool Device_Name_Get(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
// Refuses an instance the parameter store would not give back at the next
// start (above 65535, the configuration file's limit) or a missing name-table
// entry; else updates the name table and the address cache, raises the
// database revision, stores and saves. true when the save succeeded.
bool Device_Instance_Number_Set(std::uint32_t instance);
// Same name: true, nothing changes. Refuses a name that is not ANSI X3.4, is
// longer than 31 characters or is held by any object; else updates the name
// table, raises the database revision, stores and saves.
bool Device_Name_Set(const BACNET_CHARACTER_STRING* name);

// I-Am content beside Device_Instance_Number_Get.
std::uint16_t Device_Vendor_Identifier();
std::uint32_t Device_Max_APDU_Length_Accepted();
BACNET_SEGMENTATION Device_Segmentation_Supported_Get();   // segmented-both when on, else no-segmentation

// Firmware version text, "_", hardware version, "_3.0". Valid until the next call.
const char* Device_Firmware_Revision_Get();

std::uint8_t Device_BACnetOpMode_Get();
// Mode 0: nothing to do. Modes 1, 3, 9, 10: posted to the BACnet task mailbox.
// Other modes refused (false, *status := ERROR_CODE_OTHER when status is given).
bool Device_BACnetOpMode_Set(std::uint32_t instance, std::uint32_t mode, BACNET_ERROR_CODE* status);

std::uint32_t Device_MSTPBaudrate_Get();
// Only the rates the parameter store accepts; stores and returns the save result.
bool Device_MSTPBaudrate_Set(std::uint32_t instance, std::uint32_t baud);

// Refreshes local date, local time and the daylight-saving flag from the clock.
void Update_Current_Time();
// Sets date and time at once through the clock path of the local-date and
// local-time writes. false for an impossible date or time (nothing changes)
// or when the clock refuses it.
bool Device_Set_Local_Date_Time(const BACNET_DATE* date, const BACNET_TIME* time);

// Required (with object-identifier, -name, -type and property-list), optional
// and proprietary lists, each ended by -1. Any output may be null.
void Device_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                           const int** proprietary);
// Entries of the property-list property (the three lists without those four).
unsigned Device_Property_Count();
// Property at 0-based position `index` of the property-list property.
bool Device_Property_List_Identifier(unsigned index, int* property);

// Encoded length; -1 with error class/code set, -2 abort (error_code carries
// the abort pseudo code).
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* data);
// true on success; on failure error class and code are set.
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);

// Loads the device parameters, registers the Device in the name table, selects
// the object-type table (the built-in one for null) and runs every row's init.
void Device_Init(object_functions* table);
