// Device object: identity, capabilities, object list, clock, APDU parameters,
// board equipment items. System status, operating mode, database revision
// and instance live in device_state, below the object families.

#include "objects/device.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cstdio>
#include <cstring>
#include <span>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bac_writer.h"
#include "net/dlmstp.h"
#include "objects/backup.h"
#include "objects/bacnet_objects.h"
#include "objects/cov.h"
#include "objects/device_state.h"
#include "objects/object_services.h"
#include "objects/objects.h"
#include "platform/bsp_time.h"
#include "platform/equipment.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "platform/mailbox.h"
#include "platform/module_state.h"

namespace {

// Holds the Device object's own state, which has no home in the parameter record.
// Update_Current_Time refreshes the date, time and daylight-saving fields just before each read of
// those properties. Firmware_Revision is the buffer whose address Device_Firmware_Revision_Get
// returns, so each call overwrites the text an earlier caller was given.
struct DeviceObjectState {
    BACNET_DATE Local_Date{};
    BACNET_TIME Local_Time{};
    bool Daylight_Savings_Status = false;
    char Firmware_Revision[MAX_CHARACTER_STRING_BYTES]{};
    // A property encoded aside: one APDU, or room for a segmented reply (under the model lock).
    std::array<std::uint8_t, DEVICE_MAX_SEGMENTED_BYTES> scratch{};
};
DeviceObjectState dev;
// The lambda puts every field back to the value it starts with: an unspecified date and time, no
// daylight saving, an empty firmware text and a zeroed scratch buffer.
KLX_MODULE_STATE(dev, "objects/device", [] {
    dev.Local_Date = BACNET_DATE{};
    dev.Local_Time = BACNET_TIME{};
    dev.Daylight_Savings_Status = false;
    std::fill(std::begin(dev.Firmware_Revision), std::end(dev.Firmware_Revision), '\0');
    dev.scratch.fill(0);
});

// Largest instance "configuration.json" keeps.
constexpr std::uint32_t kMaxStoredInstance = 0xFFFF;
// The parameter record keeps 31 characters and the terminator.
constexpr std::size_t kRecordNameLength = sizeof(_GEN_DEFS::dev_object_name) - 1;

// Every property list here ends with -1; Device_Property_Count, Device_Property_List_Identifier
// and property_set_t all walk a list up to that terminator.
constexpr int Device_Properties_Required[] = {
    PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_SYSTEM_STATUS, PROP_VENDOR_NAME,
    PROP_VENDOR_IDENTIFIER, PROP_MODEL_NAME, PROP_FIRMWARE_REVISION, PROP_APPLICATION_SOFTWARE_VERSION,
    PROP_PROTOCOL_VERSION, PROP_PROTOCOL_REVISION, PROP_PROTOCOL_SERVICES_SUPPORTED,
    PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, PROP_OBJECT_LIST, PROP_MAX_APDU_LENGTH_ACCEPTED,
    PROP_SEGMENTATION_SUPPORTED, PROP_APDU_TIMEOUT, PROP_NUMBER_OF_APDU_RETRIES, PROP_DEVICE_ADDRESS_BINDING,
    PROP_DATABASE_REVISION, PROP_PROPERTY_LIST, -1};

// The optional list grows with what is switched on: UTC_Offset with time
// synchronisation (a client needs it to send UTC), Active_COV_Subscriptions
// with change-of-value subscriptions, Max_Segments_Accepted and
// APDU_Segment_Timeout with segmentation (required once segmentation is
// supported), the backup and restore properties with the building-controller
// switch. One list per combination of the switches (a bit each), built here.
enum OptionalBit : unsigned { kOptTimeSync = 1, kOptCov = 2, kOptSegmentation = 4, kOptBackup = 8, kOptCombinations = 16 };
// The longest list: the 5 base entries, 1 for time sync, 1 for COV, 2 for segmentation and 7 for
// backup make 16, plus the -1 terminator gives 17.
constexpr std::size_t kOptionalListSize = 17;
using OptionalList = std::array<int, kOptionalListSize>;

// Builds the optional list for one combination of switch bits, in a fixed order: the base entries
// first, then each switched-on group. For bits 3 (time sync and COV) the list is the five base
// entries, UTC_Offset, Active_COV_Subscriptions and then -1.
constexpr OptionalList optional_list(unsigned bits)
{
    OptionalList list{PROP_DESCRIPTION, PROP_LOCAL_TIME, PROP_LOCAL_DATE, PROP_DAYLIGHT_SAVINGS_STATUS,
                      PROP_SERIAL_NUMBER};
    std::size_t n = 5;
    if (bits & kOptTimeSync)
        list[n++] = PROP_UTC_OFFSET;
    if (bits & kOptCov)
        list[n++] = PROP_ACTIVE_COV_SUBSCRIPTIONS;
    if (bits & kOptSegmentation) {
        list[n++] = PROP_MAX_SEGMENTS_ACCEPTED;
        list[n++] = PROP_APDU_SEGMENT_TIMEOUT;
    }
    if (bits & kOptBackup) {
        for (const int p : {PROP_CONFIGURATION_FILES, PROP_LAST_RESTORE_TIME, PROP_BACKUP_FAILURE_TIMEOUT,
                            PROP_BACKUP_PREPARATION_TIME, PROP_RESTORE_PREPARATION_TIME,
                            PROP_RESTORE_COMPLETION_TIME, PROP_BACKUP_AND_RESTORE_STATE})
            list[n++] = p;
    }
    // The terminator goes right after the last entry written. When fewer switches are on, the
    // slots after it stay zero and nothing reads them.
    list[n] = -1;
    return list;
}

// Runs at compile time and stores one list per bit pattern from 0 to 15, so the switch bits index
// the table directly.
constexpr std::array<OptionalList, kOptCombinations> make_optional_lists()
{
    std::array<OptionalList, kOptCombinations> lists{};
    for (unsigned bits = 0; bits < kOptCombinations; ++bits)
        lists[bits] = optional_list(bits);
    return lists;
}
constexpr std::array<OptionalList, kOptCombinations> Device_Properties_Optional = make_optional_lists();

// Reads the extensions on every call, so the optional list, the known set and the property count
// all follow a configuration that changes at run time.
unsigned optional_bits()
{
    const BACNET_EXTENSIONS ext = conf_getExtensions();
    return (ext.time_sync ? kOptTimeSync : 0u) | (ext.cov ? kOptCov : 0u) |
           (ext.segmentation ? kOptSegmentation : 0u) | (ext.building_controller ? kOptBackup : 0u);
}

const int* optional_properties() { return Device_Properties_Optional[optional_bits()].data(); }

// Vendor properties. They are served from equipment items, the operating mode and the MS/TP baud
// rate, and they are always listed, whatever the switches.
constexpr int Device_Properties_Proprietary[] = {
    PROP_SELECTOR_1, PROP_SELECTOR_2, PROP_PAR_INT4,  PROP_PAR_INT5,    PROP_PAR_INT6,
    PROP_PAR_INT7,   PROP_PAR_INT8,   PROP_PAR_REAL1, PROP_PAR_REAL2,   PROP_PAR_REAL3,
    PROP_TAVREK_TYPE, PROP_PAR_STRING, PROP_PAR_STRING3, PROP_PAR_STRING4, -1};

// Only consulted to refuse an array index in Device_Write_Property; whether a write is taken is
// decided by the switch in write_property.
constexpr int Device_Properties_Writable[] = {
    PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_SYSTEM_STATUS, PROP_APDU_TIMEOUT, PROP_NUMBER_OF_APDU_RETRIES,
    PROP_LOCAL_DATE,        PROP_LOCAL_TIME,  PROP_DESCRIPTION,   PROP_SELECTOR_1,   PROP_PAR_INT4,
    PROP_PAR_INT5,          PROP_PAR_STRING,  PROP_PAR_STRING3,   PROP_PAR_STRING4,  PROP_BACKUP_FAILURE_TIMEOUT, -1};

// Left out of the property-list property.
bool listed_elsewhere(int property)
{
    // These four are left out of Property_List, so both Device_Property_Count and
    // Device_Property_List_Identifier skip them, and the count and the indexes agree.
    return property == PROP_OBJECT_IDENTIFIER || property == PROP_OBJECT_NAME || property == PROP_OBJECT_TYPE ||
           property == PROP_PROPERTY_LIST;
}

// Per combination of the optional list, as Device_Properties_Optional.
template <std::size_t... Bits>
constexpr std::array<property_set_t, sizeof...(Bits)> make_known_sets(std::index_sequence<Bits...>)
{
    // The pack expansion builds one known set per optional combination, each from the required,
    // optional and proprietary lists, in the same order as Device_Properties_Optional.
    return {property_set_t{Device_Properties_Required, Device_Properties_Optional[Bits].data(),
                           Device_Properties_Proprietary}...};
}
constexpr std::array<property_set_t, kOptCombinations> Device_Properties_Known =
    make_known_sets(std::make_index_sequence<kOptCombinations>{});
constexpr property_set_t Device_Properties_Writable_Set{Device_Properties_Writable};

// A property is known only if it is in the set for the switches as they are now. With the
// building-controller switch off, for example, Backup_Failure_Timeout reads and writes as an
// unknown property.
bool known_property(int property) { return Device_Properties_Known[optional_bits()].contains(property); }

// Equipment items read by the proprietary and optional properties.
enum EquipmentItem : std::uint32_t {
    kItemSelector2 = 0,
    kItemParInt4 = 4,
    kItemParInt6 = 5,
    kItemParInt7 = 6,
    kItemParInt8 = 7,
    kItemParReal1 = 8,
    kItemParReal2 = 9,
    kItemParReal3 = 10,
    kItemParString = 11,
    kItemParString3 = 12,
    kItemParString4 = 13,
    kItemTavrekType = 14,
    kItemApplicationVersion = BSP_EQUIP_APP_SIGNATURE,
    kItemHardwareVersion = 16,
    kItemFirmwareVersion = 17,
    kItemDescription = 18,
    kItemSerialNumber = BSP_EQUIP_SERIAL_NUMBER,
};

// The parameter store's name field may lack its terminator.
void configured_name(char (&buffer)[sizeof(_GEN_DEFS::dev_object_name) + 1])
{
    // The buffer is one byte longer than the record field and is zeroed first, so a name that
    // fills all of the field still ends in a terminator.
    const _GEN_DEFS params = dGetGeneralData();
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, params.dev_object_name, sizeof params.dev_object_name);
}

// A numeric item of `size` bytes, little-endian.
bool read_number_item(std::uint32_t item, std::uint32_t size, std::uint32_t* value)
{
    // Holds at most 4 bytes, so size must not be larger than 4; every caller passes 1, 2 or 4.
    std::array<std::uint8_t, 4> bytes{};
    std::uint32_t length = size;
    if (!bsp_misc_equipmentInfos(BSP_EQUIP_READ, item, bytes.data(), &length))
        return false;
    *value = 0;
    // Only the bytes the board reports are combined, lowest byte first. A 2-byte read of {0x34,
    // 0x12} gives 0x1234, and a short read leaves the upper bytes zero.
    for (std::uint32_t i = 0; i < size && i < length; ++i)
        *value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return true;
}

// A text item; a successful read of length 0 is the empty text.
bool read_text_item(std::uint32_t item, BACNET_CHARACTER_STRING* text)
{
    // The buffer is zeroed and the board is offered one byte less than its size, so a terminator
    // is always left.
    char buffer[MAX_CHARACTER_STRING_BYTES] = {};
    std::uint32_t length = MAX_CHARACTER_STRING_BYTES - 1;
    if (!bsp_misc_equipmentInfos(BSP_EQUIP_READ, item, buffer, &length))
        return false;
    // Some items leave the length as given: the text ends at its terminator.
    const std::size_t used = strnlen(buffer, std::min<std::size_t>(length, MAX_CHARACTER_STRING_BYTES - 1));
    // Returns false when the text cannot be stored, and the caller then treats the item as
    // unreadable.
    return characterstring_init(text, CHARACTER_ANSI_X34, buffer, used);
}

bool write_item(std::uint32_t item, const void* data, std::uint32_t length)
{
    // Passes a mutable pointer because the same board call serves both reads and writes. Only
    // success is checked, and the length the board reports back is not used.
    return bsp_misc_equipmentInfos(BSP_EQUIP_WRITE, item, const_cast<void*>(data), &length) != 0;
}

// An array property of `count` elements (object-list, property-list), all of
// them within DEVICE_MAX_LIST_BYTES.
int encode_list(BACNET_READ_PROPERTY_DATA* data, std::span<std::uint8_t> out, std::uint32_t count,
                int (*encode_element)(bac_writer& w, std::uint32_t index))
{
    // Segmented replies carry lists as long as the buffer.
    const std::size_t limit = conf_getExtensions().segmentation ? out.size() : DEVICE_MAX_LIST_BYTES;
    // The writer is limited to the smaller of the buffer and the limit, so an unsegmented list
    // longer than DEVICE_MAX_LIST_BYTES fails to encode instead of growing into a reply that
    // cannot be sent.
    bac_writer w(out.first(std::min<std::size_t>(out.size(), limit)));
    // bacnet_array_encode counts from 0 while the element encoders count from 1, so the lambda
    // adds one.
    return bacnet_array_encode(data, w, count, count,
                               [&](bac_writer& to, unsigned i) { return encode_element(to, i + 1); });
}

// Elements by 1-based index; -1 for a counted element that cannot be named
// (a row without its index function).
int encode_object_list_element(bac_writer& w, std::uint32_t index)
{
    // Looks up the object at that 1-based position in the object list and encodes it as an
    // application object identifier.
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    if (!Objects_Object_List_Identifier(index, &type, &instance))
        return -1;
    return encode_application_object_id(w, type, instance);
}

int encode_property_list_element(bac_writer& w, std::uint32_t index)
{
    // Takes the 1-based element index from encode_list, but Device_Property_List_Identifier counts
    // from 0, hence the index - 1.
    int property = 0;
    if (!Device_Property_List_Identifier(index - 1, &property))
        return -1;
    return encode_application_enumerated(w, static_cast<std::uint32_t>(property));
}

// One bit for each service number below DEVICE_SERVICES_SUPPORTED_BITS, set when the installed
// object services report that service as supported.
int encode_services_supported(std::uint8_t* apdu)
{
    BACNET_BIT_STRING bits;
    bitstring_init(&bits);
    for (unsigned n = 0; n < DEVICE_SERVICES_SUPPORTED_BITS; ++n)
        bitstring_set_bit(&bits, static_cast<std::uint8_t>(n), Object_Services().apdu_service_supported(static_cast<int>(n)));
    return encode_application_bitstring(apdu, &bits);
}

// A type's bit is set only when its table row has a count function that reports at least one
// object, so a family that is configured but empty is not advertised.
int encode_object_types_supported(std::uint8_t* apdu)
{
    BACNET_BIT_STRING bits;
    bitstring_init(&bits);
    // Sets the length: every bit up to the last one is sent, set or not.
    bitstring_set_bit(&bits, DEVICE_OBJECT_TYPES_SUPPORTED_BITS - 1, false);
    // The walk stops at the first row whose type is not below MAX_BACNET_OBJECT_TYPE, which ends
    // the table, and it does nothing when no table has been set.
    for (const auto* row = Object_Table_Get(); row && row->Object_Type < MAX_BACNET_OBJECT_TYPE; ++row) {
        if (row->Object_Type < DEVICE_OBJECT_TYPES_SUPPORTED_BITS && row->Object_Count && row->Object_Count() != 0)
            bitstring_set_bit(&bits, static_cast<std::uint8_t>(row->Object_Type), true);
    }
    return encode_application_bitstring(apdu, &bits);
}

// The text is cut at its first terminator, or at MAX_CHARACTER_STRING_BYTES - 1 characters when it
// has none.
int encode_text(std::uint8_t* apdu, const char* text)
{
    BACNET_CHARACTER_STRING string;
    // length bounded by strnlen
    (void)characterstring_init(&string, CHARACTER_ANSI_X34, text, strnlen(text, MAX_CHARACTER_STRING_BYTES - 1));
    return encode_application_character_string(apdu, &string);
}

// A property read from an equipment item; object / read-access-denied when
// the board does not give it.
int encode_item(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu)
{
    // The three lambdas share number and text and all write into apdu. Each encodes one kind of
    // item, or turns a failed board read into read-access-denied.
    std::uint32_t number = 0;
    BACNET_CHARACTER_STRING text;
    auto denied = [data] {
        request_set_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_READ_ACCESS_DENIED);
        return BACNET_STATUS_ERROR;
    };
    auto text_item = [&](std::uint32_t item) {
        return read_text_item(item, &text) ? encode_application_character_string(apdu, &text) : denied();
    };
    auto unsigned_item = [&](std::uint32_t item, std::uint32_t size) {
        return read_number_item(item, size, &number) ? encode_application_unsigned(apdu, number) : denied();
    };
    auto real_item = [&](std::uint32_t item) {
        if (!read_number_item(item, 4, &number))
            return denied();
        float value = 0;
        std::memcpy(&value, &number, sizeof value);
        return encode_application_real(apdu, value);
    };
    switch (data->object_property) {
    // The signature is printed as a decimal number. Ten digits and a terminator fit in the 16-byte
    // buffer.
    case PROP_APPLICATION_SOFTWARE_VERSION: {
        // The running program's signature; without one the device runs no application.
        if (!read_number_item(kItemApplicationVersion, 4, &number))
            return encode_text(apdu, DEVICE_APPLESS_SOFTWARE_VERSION);
        char version[16];
        std::snprintf(version, sizeof version, "%u", number);
        return encode_text(apdu, version);
    }
    case PROP_DESCRIPTION: return text_item(kItemDescription);
    case PROP_SERIAL_NUMBER: return text_item(kItemSerialNumber);
    case PROP_TAVREK_TYPE: return text_item(kItemTavrekType);
    case PROP_PAR_STRING: return text_item(kItemParString);
    case PROP_PAR_STRING3: return text_item(kItemParString3);
    case PROP_PAR_STRING4: return text_item(kItemParString4);
    case PROP_SELECTOR_2: return unsigned_item(kItemSelector2, 1);
    // A single byte, given to the client as a boolean: any nonzero byte reads as true.
    case PROP_PAR_INT4:
        return read_number_item(kItemParInt4, 1, &number) ? encode_application_boolean(apdu, number != 0)
                                                          : denied();
    case PROP_PAR_INT6: return unsigned_item(kItemParInt6, 4);
    case PROP_PAR_INT7: return unsigned_item(kItemParInt7, 4);
    case PROP_PAR_INT8: return unsigned_item(kItemParInt8, 2);
    case PROP_PAR_REAL1: return real_item(kItemParReal1);
    case PROP_PAR_REAL2: return real_item(kItemParReal2);
    case PROP_PAR_REAL3: return real_item(kItemParReal3);
    // Device_Read_Property has already refused unknown properties, so this case is reached only by
    // a known property that has no case of its own.
    default: return denied();
    }
}

// The value the device gives a client as the time a restore needs to complete.
constexpr std::uint32_t kRestoreCompletionSeconds = 10;

// A backup or restore in progress shows in the system status.
BACNET_DEVICE_STATUS system_status()
{
    // The backup state takes precedence over the stored status only while a backup or a restore is
    // running.
    switch (Backup_State_Get()) {
    case BACKUP_STATE_PERFORMING_A_BACKUP: return STATUS_BACKUP_IN_PROGRESS;
    case BACKUP_STATE_PERFORMING_A_RESTORE: return STATUS_DOWNLOAD_IN_PROGRESS;
    default: return Objects_System_Status_Get();
    }
}

// Value of one property into out (room for one full APDU).
int encode_property(BACNET_READ_PROPERTY_DATA* data, std::span<std::uint8_t> out)
{
    // Returns the encoded length, or a negative status with the error filled in by the branch that
    // failed.
    std::uint8_t* apdu = out.data();
    switch (data->object_property) {
    case PROP_OBJECT_IDENTIFIER:
        return encode_application_object_id(apdu, OBJECT_DEVICE, Device_Instance_Number_Get());
    case PROP_OBJECT_NAME: {
        char name[sizeof(_GEN_DEFS::dev_object_name) + 1];
        configured_name(name);
        return encode_text(apdu, name);
    }
    case PROP_OBJECT_TYPE: return encode_application_enumerated(apdu, OBJECT_DEVICE);
    case PROP_SYSTEM_STATUS: return encode_application_enumerated(apdu, system_status());
    case PROP_VENDOR_NAME: return encode_text(apdu, BACNET_VENDOR_NAME);
    case PROP_VENDOR_IDENTIFIER: return encode_application_unsigned(apdu, BACNET_VENDOR_ID);
    case PROP_MODEL_NAME: return encode_text(apdu, BACNET_MODEL_NAME);
    case PROP_FIRMWARE_REVISION: return encode_text(apdu, Device_Firmware_Revision_Get());
    case PROP_PROTOCOL_VERSION: return encode_application_unsigned(apdu, BACNET_PROTOCOL_VERSION);
    case PROP_PROTOCOL_REVISION: return encode_application_unsigned(apdu, BACNET_PROTOCOL_REVISION);
    case PROP_PROTOCOL_SERVICES_SUPPORTED: return encode_services_supported(apdu);
    // The subscription list does not fit in the room given, so the read is aborted.
    case PROP_ACTIVE_COV_SUBSCRIPTIONS: {
        const int len = COV_Active_Subscriptions_Encode(apdu, static_cast<unsigned>(out.size()));
        if (len < 0) {
            data->error_class = ERROR_CLASS_SERVICES;
            data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
            return OBJECT_ABORT;
        }
        return len;
    }
    case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED: return encode_object_types_supported(apdu);
    case PROP_OBJECT_LIST:
        // Array property: encode_list together with bacnet_array_encode serves both the whole list
        // and a single element, and index 0 gives the count.
        return encode_list(data, out, Objects_Object_List_Count(), encode_object_list_element);
    case PROP_MAX_APDU_LENGTH_ACCEPTED: return encode_application_unsigned(apdu, DEVICE_MAX_APDU_LENGTH_ACCEPTED);
    case PROP_SEGMENTATION_SUPPORTED: return encode_application_enumerated(apdu, Device_Segmentation_Supported_Get());
    case PROP_MAX_SEGMENTS_ACCEPTED: return encode_application_unsigned(apdu, DEVICE_MAX_SEGMENTS_ACCEPTED);
    case PROP_APDU_SEGMENT_TIMEOUT: return encode_application_unsigned(apdu, Object_Services().apdu_timeout());
    case PROP_APDU_TIMEOUT: return encode_application_unsigned(apdu, Object_Services().apdu_timeout());
    case PROP_NUMBER_OF_APDU_RETRIES: return encode_application_unsigned(apdu, Object_Services().apdu_retries());
    case PROP_DEVICE_ADDRESS_BINDING: {
        // The bindings do not fit in the room given, so the read is aborted.
        const int len = Object_Services().address_list_encode(apdu, static_cast<unsigned>(out.size()));
        if (len < 0) {
            data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
            return OBJECT_ABORT;
        }
        return len;
    }
    case PROP_DATABASE_REVISION: return encode_application_unsigned(apdu, Device_Database_Revision_Get());
    case PROP_PROPERTY_LIST:
        return encode_list(data, out, Device_Property_Count(), encode_property_list_element);
    case PROP_LOCAL_DATE:
        // The clock is read again for each of these three properties, so the values are current at
        // the time of the read.
        Update_Current_Time();
        return encode_application_date(apdu, &dev.Local_Date);
    case PROP_LOCAL_TIME:
        Update_Current_Time();
        return encode_application_time(apdu, &dev.Local_Time);
    case PROP_DAYLIGHT_SAVINGS_STATUS:
        Update_Current_Time();
        return encode_application_boolean(apdu, dev.Daylight_Savings_Status);
    case PROP_UTC_OFFSET: return encode_application_signed(apdu, conf_getBacnetConf().utc_offset);
    case PROP_CONFIGURATION_FILES:
        // The files are numbered from BACKUP_FILE_FIRST_INSTANCE, so element 1 is that instance
        // and element BACKUP_FILE_COUNT is the last.
        return encode_list(data, out, BACKUP_FILE_COUNT, [](bac_writer& w, std::uint32_t index) {
            return encode_application_object_id(w, OBJECT_FILE, BACKUP_FILE_FIRST_INSTANCE + index - 1);
        });
    case PROP_LAST_RESTORE_TIME: {
        // Sent as a date-time timestamp built from the time of the last restore.
        BACNET_TIMESTAMP stamp{};
        stamp.tag = TIME_STAMP_DATETIME;
        stamp.value.dateTime = Backup_Last_Restore_Time();
        return bacapp_encode_timestamp(apdu, &stamp);
    }
    case PROP_BACKUP_FAILURE_TIMEOUT: return encode_application_unsigned(apdu, Backup_Failure_Timeout_Get());
    // Snapshots and checks take well under a second: the client need not wait.
    case PROP_BACKUP_PREPARATION_TIME:
    case PROP_RESTORE_PREPARATION_TIME: return encode_application_unsigned(apdu, 0);
    // End-restore checks and writes the files before its acknowledgement; the restart follows.
    case PROP_RESTORE_COMPLETION_TIME: return encode_application_unsigned(apdu, kRestoreCompletionSeconds);
    case PROP_BACKUP_AND_RESTORE_STATE: return encode_application_enumerated(apdu, Backup_State_Get());
    case PROP_SELECTOR_1: return encode_application_unsigned(apdu, Objects_OpMode_Get());
    case PROP_PAR_INT5: return encode_application_unsigned(apdu, Device_MSTPBaudrate_Get());
    // Every remaining property comes from the board's equipment items.
    default: return encode_item(data, apdu);
    }
}

// Clock writes. An impossible date or time (unspecified fields, month 13,
// February 30) is refused like a clock that does not take it, instead of
// letting the calendar roll it into another day.
bool valid_date(const BACNET_DATE& date)
{
    // Years 1901 to 2154 only, with months and days actually set. Leap years follow the Gregorian
    // rule: 2000 is a leap year, but 2100 is not, so 29 February 2100 is refused.
    if (date.year < 1901 || date.year > 2154 || date.month < 1 || date.month > 12 || date.day < 1)
        return false;
    const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
    // The code adds a day to February in a leap year, on top of what bsp_getDaysInMonth gives for
    // the month.
    const unsigned days = bsp_getDaysInMonth(date.month) + ((date.month == 2 && leap) ? 1 : 0);
    return date.day <= days;
}

bool valid_time(const BACNET_TIME& time) { return time.hour <= 23 && time.min <= 59 && time.sec <= 59; }

// Copies the date into a tm_s and leaves its time fields alone. BACnet counts Sunday as day 7,
// while tm_wday counts it as 0. The weekday is copied from the request, not worked out from the
// date.
void put_date(tm_s& t, const BACNET_DATE& date)
{
    t.tm_year = date.year - 1900;
    t.tm_mon = date.month - 1;
    t.tm_mday = date.day;
    t.tm_wday = date.wday == 7 ? 0 : date.wday;
}

void put_time(tm_s& t, const BACNET_TIME& time)
{
    t.tm_hour = time.hour;
    t.tm_min = time.min;
    t.tm_sec = time.sec;
}

// Reads the clock first, so a date write keeps the time of day, and a time write keeps the date.
bool set_local_date(const BACNET_DATE& date)
{
    if (!valid_date(date))
        return false;
    tm_s now = *bsp_getClock();
    put_date(now, date);
    return bsp_setClock(&now) != 0;
}

bool set_local_time(const BACNET_TIME& time)
{
    if (!valid_time(time))
        return false;
    tm_s now = *bsp_getClock();
    put_time(now, time);
    return bsp_setClock(&now) != 0;
}

// Write of one decoded value; false with the error set.
bool write_property(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value)
{
    // References rather than copies, so expect and WPValidateArgType write their errors straight
    // into data.
    BACNET_ERROR_CLASS& error_class = data->error_class;
    BACNET_ERROR_CODE& error_code = data->error_code;
    auto fail = [data](BACNET_ERROR_CLASS c, BACNET_ERROR_CODE e) {
        request_set_error(data, c, e);
        return false;
    };
    // Checks that the value has the given tag, and on a mismatch sets the error class and code
    // itself.
    auto expect = [&](std::uint8_t tag) { return WPValidateArgType(&value, tag, &error_class, &error_code); };
    // A valid APDU setting that is refused could not be saved, and changed
    // nothing; without the services above the settings are read-only.
    auto apdu_setting_refused = [&] {
        // The error code depends on whether the installed object services are the defaults or were
        // put in by the layer above.
        return fail(ERROR_CLASS_PROPERTY, &Object_Services() == &Object_Services_Defaults()
                                              ? ERROR_CODE_VALUE_OUT_OF_RANGE
                                              : ERROR_CODE_WRITE_ACCESS_DENIED);
    };
    // Writes exactly text.length bytes, with no terminator added. A board that refuses the write
    // gives write-access-denied.
    auto write_text_item = [&](std::uint32_t item) {
        if (!expect(BACNET_APPLICATION_TAG_CHARACTER_STRING))
            return false;
        const auto& text = value.type.Character_String;
        if (!write_item(item, text.value, static_cast<std::uint32_t>(text.length)))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    };

    switch (data->object_property) {
    case PROP_OBJECT_IDENTIFIER:
        if (!expect(BACNET_APPLICATION_TAG_OBJECT_ID))
            return false;
        // Only an identifier of the Device type is accepted; the instance itself is checked by
        // Device_Instance_Number_Set.
        if (value.type.Object_Id.type != OBJECT_DEVICE)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        if (!Device_Instance_Number_Set(value.type.Object_Id.instance))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    case PROP_OBJECT_NAME: {
        // Accepts up to MAX_CHARACTER_STRING_BYTES - 1 characters here. Device_Name_Set narrows
        // that further to the record's 31 characters.
        if (!WPValidateString(&value, static_cast<int>(MAX_CHARACTER_STRING_BYTES - 1), 0, &error_class,
                              &error_code))
            return false;
        const auto& name = value.type.Character_String;
        char current[sizeof(_GEN_DEFS::dev_object_name) + 1];
        configured_name(current);
        // The Device's own current name counts as taken too.
        if (!Check_DeviceObjectName(name.value) || characterstring_ansi_same(&name, current))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_DUPLICATE_NAME);
        // Device_Name_Set would accept the current name again and do nothing, but that case has
        // already been refused above as a duplicate.
        if (!Device_Name_Set(&name))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    }
    case PROP_SYSTEM_STATUS:
        if (!expect(BACNET_APPLICATION_TAG_ENUMERATED))
            return false;
        // Objects_System_Status_Set answers 0 when the status is set, -1 when the value is out of
        // range, and any other value when the status is not supported.
        switch (Objects_System_Status_Set(value.type.Enumerated, false)) {
        case 0: return true;
        case -1: return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        default: return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
        }
    case PROP_APDU_TIMEOUT: {
        if (value.tag != BACNET_APPLICATION_TAG_UNSIGNED_INT)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        // The record keeps 16 bits: a larger value is refused, not cut.
        const std::uint32_t ms = value.type.Unsigned_Int;
        // 70000, for example, is refused as out of range instead of being cut to 4464. The retries
        // count must also agree with the new timeout.
        if (ms > 0xFFFF || !Check_APDUTimeout_Ms(static_cast<std::uint16_t>(ms)) ||
            !Object_Services().apdu_timeout_vs_apdu_retries_check(static_cast<std::uint16_t>(ms)))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        if (!Object_Services().apdu_timeout_set(static_cast<std::uint16_t>(ms)))
            return apdu_setting_refused();
        return true;
    }
    case PROP_NUMBER_OF_APDU_RETRIES: {
        if (value.tag != BACNET_APPLICATION_TAG_UNSIGNED_INT)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        const std::uint32_t retries = value.type.Unsigned_Int;
        // A count above 255 is refused here rather than cut to 8 bits.
        if (retries > 0xFF || !Check_NumberOfAPDURetries(static_cast<std::uint8_t>(retries)))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        if (!Object_Services().apdu_retries_set(static_cast<std::uint8_t>(retries)))
            return apdu_setting_refused();
        return true;
    }
    case PROP_LOCAL_DATE:
        if (value.tag != BACNET_APPLICATION_TAG_DATE)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        if (!set_local_date(value.type.Date))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    case PROP_LOCAL_TIME:
        if (value.tag != BACNET_APPLICATION_TAG_TIME)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        if (!set_local_time(value.type.Time))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    case PROP_DESCRIPTION: return write_text_item(kItemDescription);
    case PROP_PAR_STRING: return write_text_item(kItemParString);
    case PROP_PAR_STRING3: return write_text_item(kItemParString3);
    case PROP_PAR_STRING4: return write_text_item(kItemParString4);
    case PROP_SELECTOR_1:
        if (value.tag != BACNET_APPLICATION_TAG_UNSIGNED_INT)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        // The instance is passed along but not used. A mode that is not accepted gives object /
        // other.
        if (!Device_BACnetOpMode_Set(data->object_instance, value.type.Unsigned_Int, nullptr))
            return fail(ERROR_CLASS_OBJECT, ERROR_CODE_OTHER);
        return true;
    case PROP_PAR_INT4: {
        if (value.tag != BACNET_APPLICATION_TAG_BOOLEAN)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        const std::uint8_t byte = value.type.Boolean ? 1 : 0;
        if (!write_item(kItemParInt4, &byte, 1))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    }
    case PROP_PAR_INT5:
        if (value.tag != BACNET_APPLICATION_TAG_UNSIGNED_INT)
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        // The baud rate is validated, saved and applied together by Device_MSTPBaudrate_Set.
        if (!Device_MSTPBaudrate_Set(data->object_instance, value.type.Unsigned_Int))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
        return true;
    case PROP_BACKUP_FAILURE_TIMEOUT:
        // Backup_Failure_Timeout sits in the writable list but exists only with the
        // building-controller switch on, so it is checked against the known set before anything
        // else.
        if (!known_property(data->object_property))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        if (!expect(BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return false;
        if (!Backup_Failure_Timeout_Set(value.type.Unsigned_Int))
            return fail(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
        return true;
    default:
        // A known property without a case here is read-only; anything else is unknown to the
        // Device.
        return fail(ERROR_CLASS_PROPERTY, known_property(data->object_property) ? ERROR_CODE_WRITE_ACCESS_DENIED
                                                                                : ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

} // namespace

// There is a single Device object, so every index maps to the configured instance.
unsigned Device_Count() { return 1; }

std::uint32_t Device_Index_To_Instance(unsigned) { return Device_Instance_Number_Get(); }

bool Device_Valid_Instance(std::uint32_t instance) { return instance == Device_Instance_Number_Get(); }

// Fails for a null target or any instance other than the device's own.
bool Device_Name_Get(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    if (!name || !Device_Valid_Instance(instance))
        return false;
    char text[sizeof(_GEN_DEFS::dev_object_name) + 1];
    configured_name(text);
    return characterstring_init_ansi(name, text);
}

// Works in this order: check, update the object list, save, and on a failed save put the old
// instance back. Only after the save succeeds are the instance the services answer to and the
// database revision changed.
bool Device_Instance_Number_Set(std::uint32_t instance)
{
    // Only what survives the next load is accepted: the parameter store
    // replaces 4194303 (the wildcard) by 1, and the configuration file, which
    // wins at load, keeps 16 bits of the instance.
    if (!Check_DeviceID(instance) || instance > kMaxStoredInstance)
        return false;
    char name[sizeof(_GEN_DEFS::dev_object_name) + 1];
    configured_name(name);
    const std::uint32_t before = Device_Instance_Number_Get();
    if (!x_updateDeviceInObjectList(instance, name))
        return false;
    // A change that cannot be saved is refused, and refused means unchanged.
    if (!SaveConfigChange([instance](_GEN_DEFS& r) { r.instance_number = instance; })) {
        x_updateDeviceInObjectList(before, name);
        return false;
    }
    Object_Services().address_own_device_id_set(instance);
    Increment_Database_Revision();
    return true;
}

// Writing the current name again succeeds and changes nothing, not even the database revision.
bool Device_Name_Set(const BACNET_CHARACTER_STRING* name)
{
    if (!name)
        return false;
    char current[sizeof(_GEN_DEFS::dev_object_name) + 1];
    configured_name(current);
    if (characterstring_ansi_same(name, current))
        return true;
    // Checked before the name table changes, so a refused name leaves no trace.
    if (name->encoding != CHARACTER_ANSI_X34 || name->length > kRecordNameLength ||
        std::memchr(name->value, '\0', name->length) != nullptr)
        return false;
    // Refused when any object already answers to this name.
    if (Objects_Valid_Object_Name(name, nullptr, nullptr))
        return false;
    // Zeroed and the size of the record field, so 31 characters always leave room for a
    // terminator.
    char text[sizeof(_GEN_DEFS::dev_object_name)] = {};
    std::memcpy(text, name->value, name->length);
    if (!x_updateDeviceInObjectList(Device_Instance_Number_Get(), text))
        return false;
    // A change that cannot be saved is refused, and refused means unchanged.
    if (!SaveConfigChange([&text](_GEN_DEFS& r) { std::memcpy(r.dev_object_name, text, sizeof text); })) {
        x_updateDeviceInObjectList(Device_Instance_Number_Get(), current);
        return false;
    }
    Increment_Database_Revision();
    return true;
}

std::uint16_t Device_Vendor_Identifier() { return BACNET_VENDOR_ID; }
std::uint32_t Device_Max_APDU_Length_Accepted() { return DEVICE_MAX_APDU_LENGTH_ACCEPTED; }
// Segmentation is either supported both ways or not at all, as the extension switch says.
BACNET_SEGMENTATION Device_Segmentation_Supported_Get()
{
    return conf_getExtensions().segmentation ? SEGMENTATION_BOTH : SEGMENTATION_NONE;
}

// Builds the revision from the trimmed firmware item, an underscore, the hardware item and then a
// fixed suffix. For a firmware item " 1.2 " and a hardware item "B" the result is "1.2_B_3.0". A
// failed board read counts as empty text.
const char* Device_Firmware_Revision_Get()
{
    constexpr std::size_t kLast = MAX_CHARACTER_STRING_BYTES - 1;
    char version[MAX_CHARACTER_STRING_BYTES] = {};
    std::uint32_t length = kLast;
    if (!bsp_misc_equipmentInfos(BSP_EQUIP_READ, kItemFirmwareVersion, version, &length))
        length = 0;
    version[std::min<std::size_t>(length, kLast)] = '\0';
    const char* trimmed = stringTrimBlanks(version);
    std::size_t used = std::strlen(trimmed);
    std::memmove(version, trimmed, used + 1);
    // The underscore and hardware text are added only when there is room for the underscore and at
    // least one character after it.
    if (used + 1 < kLast) {
        version[used++] = '_';
        std::uint32_t room = static_cast<std::uint32_t>(kLast - used);
        if (!bsp_misc_equipmentInfos(BSP_EQUIP_READ, kItemHardwareVersion, version + used, &room))
            room = 0;
        // The board may report more than the room it was offered, so the terminator is placed
        // within the buffer either way.
        version[used + std::min<std::size_t>(room, kLast - used)] = '\0';
    }
    // The text is trimmed again, since the hardware item may end in blanks.
    std::snprintf(dev.Firmware_Revision, sizeof dev.Firmware_Revision, "%s_%u.%u", stringTrimBlanks(version), 3u, 0u);
    return dev.Firmware_Revision;
}

std::uint8_t Device_BACnetOpMode_Get() { return Objects_OpMode_Get(); }

// Mode 0 is accepted and does nothing. Modes 1, 3, 9 and 10 are passed to the BACnet task as a
// message from the device, after the mailbox is initialised. Any other mode is refused, with
// ERROR_CODE_OTHER stored when status is given.
bool Device_BACnetOpMode_Set(std::uint32_t, std::uint32_t mode, BACNET_ERROR_CODE* status)
{
    switch (mode) {
    case 0:
        return true;
    case 1:
    case 3:
    case 9:
    case 10: {
        ST_BAC_EXCHG_t exchange{};
        exchange.u8_Request = static_cast<std::uint8_t>(mode);
        bactask_msg_init();
        bactask_msg_push(BAC_MSG_FROM_DEVICE, &exchange);
        return true;
    }
    default:
        if (status)
            *status = ERROR_CODE_OTHER;
        return false;
    }
}

// Read from the general parameter record.
std::uint32_t Device_MSTPBaudrate_Get()
{
    return static_cast<std::uint32_t>(dGetGeneralData().baudrate);
}

bool Device_MSTPBaudrate_Set(std::uint32_t, std::uint32_t baud)
{
    // The link saves the record and reopens the serial port at the new rate;
    // a rate that cannot be saved is refused and changes nothing.
    return Check_MSTPBaudrate(baud) && dlmstp_set_baud_rate(baud, ParamsSave::undo);
}


void Update_Current_Time()
{
    const tm_s now = *bsp_getClock();
    if (now.tm_mday == 0) {   // the clock gave no local time
        // The year, the months, days and hours of 255, and the rest all lie outside what
        // valid_date and valid_time accept.
        dev.Local_Date = BACNET_DATE{2155, 255, 255, 255};
        dev.Local_Time = BACNET_TIME{255, 255, 255, 255};
        dev.Daylight_Savings_Status = false;
        return;
    }
    dev.Local_Date.year = static_cast<std::uint16_t>(now.tm_year + 1900);
    dev.Local_Date.month = static_cast<std::uint8_t>(now.tm_mon + 1);
    dev.Local_Date.day = static_cast<std::uint8_t>(now.tm_mday);
    // tm_wday counts Sunday as 0, while BACnet counts it as 7, so 0 becomes 7 and the other days
    // keep their number.
    dev.Local_Date.wday = static_cast<std::uint8_t>(now.tm_wday == 0 ? 7 : now.tm_wday);
    dev.Local_Time = BACNET_TIME{static_cast<std::uint8_t>(now.tm_hour), static_cast<std::uint8_t>(now.tm_min),
                             static_cast<std::uint8_t>(now.tm_sec), 0};
    // A negative tm_isdst, meaning unknown, counts as no daylight saving.
    dev.Daylight_Savings_Status = now.tm_isdst > 0;
}

// Both values are checked before anything changes, and the clock is set in one call, so a bad time
// never leaves a new date behind.
bool Device_Set_Local_Date_Time(const BACNET_DATE* date, const BACNET_TIME* time)
{
    if (!date || !time || !valid_date(*date) || !valid_time(*time))
        return false;
    tm_s now = *bsp_getClock();
    put_date(now, *date);
    put_time(now, *time);
    return bsp_setClock(&now) != 0;
}

// The instance is not used. The optional list returned follows the current switches.
void Device_Property_Lists(std::uint32_t, const int** required, const int** optional, const int** proprietary)
{
    if (required)
        *required = Device_Properties_Required;
    if (optional)
        *optional = optional_properties();
    if (proprietary)
        *proprietary = Device_Properties_Proprietary;
}

// The four properties listed elsewhere are not counted. With no switches on this is 17 required, 5
// optional and 14 proprietary, 36 in all; with all four on it is 47.
unsigned Device_Property_Count()
{
    unsigned count = 0;
    for (const int* list : {Device_Properties_Required, optional_properties(), Device_Properties_Proprietary}) {
        for (const int* p = list; *p != -1; ++p)
            count += listed_elsewhere(*p) ? 0 : 1;
    }
    return count;
}

// The index counts from 0 over the same lists, in the same order, with the same properties skipped
// as in Device_Property_Count. An index that is past the end gives false.
bool Device_Property_List_Identifier(unsigned index, int* property)
{
    unsigned position = 0;
    for (const int* list : {Device_Properties_Required, optional_properties(), Device_Properties_Proprietary}) {
        for (const int* p = list; *p != -1; ++p) {
            if (listed_elsewhere(*p))
                continue;
            if (position++ == index) {
                if (property)
                    *property = *p;
                return true;
            }
        }
    }
    return false;
}

int Device_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    if (!data)
        return 0;
    // Without a reply buffer the read sets the system status to non-operational and returns 0.
    if (!data->application_data) {
        Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true);
        return 0;
    }
    if (data->application_data_len <= 0)
        return 0;
    if (!known_property(data->object_property)) {
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        return BACNET_STATUS_ERROR;
    }
    // Only the three array properties take an index; any other property gives
    // property-is-not-an-array.
    if (data->array_index != BACNET_ARRAY_ALL && data->object_property != PROP_OBJECT_LIST &&
        data->object_property != PROP_PROPERTY_LIST && data->object_property != PROP_CONFIGURATION_FILES) {
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return BACNET_STATUS_ERROR;
    }
    // Encoded aside, so that a value longer than the caller's buffer is never
    // written into it.
    auto& scratch = dev.scratch;
    // With segmentation the whole scratch buffer is available; otherwise a single APDU.
    const std::size_t room = conf_getExtensions().segmentation ? scratch.size() : MAX_APDU;
    const int len = encode_property(data, std::span<std::uint8_t>(scratch.data(), room));
    if (len < 0)
        return len;
    // The value fits the scratch buffer but not the caller's, so the read is aborted with nothing
    // copied.
    if (len > data->application_data_len) {
        data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
        return OBJECT_ABORT;
    }
    std::memcpy(data->application_data, scratch.data(), static_cast<std::size_t>(len));
    return len;
}

// The value is decoded before anything else, so a bad encoding is reported before the array index
// or the property is checked.
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (!data)
        return false;
    BACNET_APPLICATION_DATA_VALUE value{};
    if (!WPDecodeValue(data, &value, ERROR_CODE_VALUE_OUT_OF_RANGE, false))
        return false;
    // None of the Device's writable properties is an array.
    if (data->array_index != BACNET_ARRAY_ALL && Device_Properties_Writable_Set.contains(static_cast<int>(data->object_property))) {
        request_set_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return false;
    }
    return write_property(data, value);
}

void Device_Init(object_functions* table)
{
    (void)LoadConfig();   // an unreadable image leaves the defaults, already printed
    // The equipment is reset after the configuration is loaded, and the device goes into the
    // object list with the name from the loaded record.
    bsp_equipment_reset();
    char text[sizeof(_GEN_DEFS::dev_object_name) + 1];
    configured_name(text);
    x_addDeviceToObjectList(Device_Instance_Number_Get(), text);
    // The table must be set before the loop, since Object_Table_Get reads it. Each row with an
    // init function is run in table order until the row that ends the table.
    Object_Table_Set(table);
    for (auto* row = Object_Table_Get(); row->Object_Type < MAX_BACNET_OBJECT_TYPE; ++row) {
        if (row->Object_Init)
            row->Object_Init();
    }
}
