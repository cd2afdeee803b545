/*
 * Keeps the Device's shared state in one file-local record, which the module-state hook resets to
 * its defaults. Status writes are filtered by their source, while the opmode and revision setters
 * store without checks. The instance is read from the device parameter record instead.
 */
#include "objects/device_state.h"

#include "settings/device_params.h"
#include "platform/module_state.h"

namespace {

struct DeviceState {
    BACNET_DEVICE_STATUS System_Status = STATUS_OPERATIONAL;
    std::uint8_t bac_opmode = 0;
    std::uint32_t Database_Revision = 0;
};
DeviceState ds;
KLX_MODULE_STATE(ds, "objects/device_state", [] { ds = DeviceState{}; });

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
        // Download statuses are set only from the firmware; a Write-Property gets -2.
        if (!local)
            return -2;
        break;
    // Backup-in-progress is refused from both sources.
    case STATUS_BACKUP_IN_PROGRESS:
        return -2;
    // Values outside the six listed statuses return -1 and leave the status unchanged.
    default:
        return -1;
    }
    ds.System_Status = static_cast<BACNET_DEVICE_STATUS>(status);
    return 0;
}

BACNET_DEVICE_STATUS Objects_System_Status_Get() { return ds.System_Status; }

std::uint8_t Objects_OpMode_Get() { return ds.bac_opmode; }
void Objects_OpMode_Set(std::uint8_t mode) { ds.bac_opmode = mode; }

std::uint32_t Device_Database_Revision_Get() { return ds.Database_Revision; }
void Increment_Database_Revision() { ++ds.Database_Revision; }

std::uint32_t Device_Instance_Number_Get()
{
    return static_cast<std::uint32_t>(dGetGeneralData().instance_number);
}
