// Device object, first part: system status, operating mode, the identity
// functions of the Device's row in the object-type table and Device_Init.

#include "objects/device.h"

#include <cstring>

#include "objects/bacnet_objects.h"
#include "objects/objects.h"
#include "runtime/device_params.h"

namespace {

BACNET_DEVICE_STATUS System_Status = STATUS_OPERATIONAL;
std::uint8_t bac_opmode = 0;

// The parameter store's name field may lack its terminator.
void configured_name(char (&buffer)[sizeof(_GEN_DEFS::dev_object_name) + 1])
{
    const _GEN_DEFS* params = dGetGeneralData();
    std::memset(buffer, 0, sizeof buffer);
    if (params)
        std::memcpy(buffer, params->dev_object_name, sizeof params->dev_object_name);
}

} // namespace

int Objects_System_Status_Set(std::uint32_t status, bool local)
{
    switch (status) {
    case STATUS_OPERATIONAL:
    case STATUS_OPERATIONAL_READ_ONLY:
    case STATUS_NON_OPERATIONAL:
        break;
    case STATUS_DOWNLOAD_REQUIRED:
    case STATUS_DOWNLOAD_IN_PROGRESS:
        if (!local)
            return -2;
        break;
    case STATUS_BACKUP_IN_PROGRESS:
        return -2;
    default:
        return -1;
    }
    System_Status = static_cast<BACNET_DEVICE_STATUS>(status);
    return 0;
}

BACNET_DEVICE_STATUS Objects_System_Status_Get() { return System_Status; }

std::uint8_t Objects_OpMode_Get() { return bac_opmode; }
void Objects_OpMode_Set(std::uint8_t mode) { bac_opmode = mode; }

unsigned Device_Count() { return 1; }

std::uint32_t Device_Index_To_Instance(unsigned) { return Device_Instance_Number_Get(); }

bool Device_Valid_Instance(std::uint32_t instance) { return instance == Device_Instance_Number_Get(); }

bool Device_Name_Get(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    if (!name || !Device_Valid_Instance(instance))
        return false;
    char text[sizeof(_GEN_DEFS::dev_object_name) + 1];
    configured_name(text);
    return characterstring_init_ansi(name, text);
}

std::uint32_t Device_Instance_Number_Get()
{
    const _GEN_DEFS* params = dGetGeneralData();
    return params ? static_cast<std::uint32_t>(params->instance_number) : 0;
}

void Device_Init(object_functions* table)
{
    LoadConfig();
    char text[sizeof(_GEN_DEFS::dev_object_name) + 1];
    configured_name(text);
    x_addDeviceToObjectList(Device_Instance_Number_Get(), text);
    Object_Table_Set(table);
    for (auto* row = Object_Table_Get(); row->Object_Type < MAX_BACNET_OBJECT_TYPE; ++row) {
        if (row->Object_Init)
            row->Object_Init();
    }
}

// --- Interface placeholders, filled in with the Device's properties -----------------
bool Device_Instance_Number_Set(std::uint32_t) { return false; }
bool Device_Name_Set(const BACNET_CHARACTER_STRING*) { return false; }
std::uint16_t Device_Vendor_Identifier() { return BACNET_VENDOR_ID; }
std::uint32_t Device_Max_APDU_Length_Accepted() { return DEVICE_MAX_APDU_LENGTH_ACCEPTED; }
BACNET_SEGMENTATION Device_Segmentation_Supported_Get() { return SEGMENTATION_NONE; }
const char* Device_Firmware_Revision_Get() { return ""; }
std::uint8_t Device_BACnetOpMode_Get() { return bac_opmode; }
bool Device_BACnetOpMode_Set(std::uint32_t, std::uint32_t, BACNET_ERROR_CODE*) { return false; }
std::uint32_t Device_MSTPBaudrate_Get() { return 0; }
bool Device_MSTPBaudrate_Set(std::uint32_t, std::uint32_t) { return false; }
std::uint32_t Device_Database_Revision_Get() { return 0; }
void Increment_Database_Revision() {}
void Update_Current_Time() {}
void Device_Property_Lists(std::uint32_t, const int**, const int**, const int**) {}
unsigned Device_Property_Count() { return 0; }
bool Device_Property_List_Identifier(unsigned, int*) { return false; }
int Device_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    if (data) {
        data->error_class = ERROR_CLASS_PROPERTY;
        data->error_code = ERROR_CODE_UNKNOWN_PROPERTY;
    }
    return -1;
}
bool Device_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (data) {
        data->error_class = ERROR_CLASS_PROPERTY;
        data->error_code = ERROR_CODE_WRITE_ACCESS_DENIED;
    }
    return false;
}
