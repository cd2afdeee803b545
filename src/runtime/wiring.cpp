/*
 * Builds the single production table of hooks and hands each member to the setter of the layer
 * that calls it. wire() installs that table. unwire() installs a value-initialised WIRING, whose
 * null members put every setter back to its default. Both go through install(), so a table is
 * always installed whole, never member by member.
 */
#include "runtime/wiring.h"

#include "net/bvlc.h"
#include "objects/bacnet_objects.h"
#include "objects/objects.h"
#include "runtime/bac_qil_app.h"
#include "runtime/bacnet_task.h"
#include "runtime/engine_task.h"
#include "runtime/start.h"
#include "services/address.h"
#include "services/apdu.h"
#include "services/cov_service.h"
#include "services/event.h"
#include "services/rp.h"
#include "services/rpm.h"
#include "services/tsm.h"
#include "services/whohas.h"
#include "services/whois.h"
#include "services/wp.h"

namespace {

// Positional initialisation: each function fills the OBJECT_SERVICES member at the same position,
// so reordering this list or that struct swaps any hooks of matching type without a compile error.
const OBJECT_SERVICES kObjectServices{
    address_own_device_id_set,
    address_get_by_device,
    address_list_encode,
    apdu_service_supported,
    apdu_timeout,
    apdu_retries,
    apdu_timeout_vs_apdu_retries_check,
    apdu_timeout_set,
    apdu_retries_set,
    apdu_transmit_buffer,
    tsm_free_invoke_id,
    Send_WhoIs,
    Send_WhoHas_Name,
    Send_Read_Property_Request,
    Send_Read_Property_Multiple_Request,
    Send_Write_Property_Request,
    Send_UEvent_Notify,
    Send_CEvent_Notify_My,
    cov_send_notification,
};

const WIRING kWiring{
    .reg_read = reg_onRead,
    .reg_write = reg_onWrite,
    .reg =
        {
            .create_object = Objects_Create,
            .get_sample_time = GetEngineSampleTime,
            .set_sample_time = SetEngineSampleTime,
            .fatal_error = [] { bac_qil_raiseError(BACNET_FATAL_ERROR); },
            .task_inited = bacnet_isTaskInited,
            .present_value = bacnet_property_do_action,
        },
    .device_name_taken = x_NameTakenByOtherObject,
    .bdt_load = bvlc_bdt_load_conf,
    .bdt_store = table_to_bbmd,
    .apdu_handler = apdu_handler,
    .object_services = &kObjectServices,
    .restart = request_restart,
};

}  // namespace

const WIRING& wiring() { return kWiring; }

void install(const WIRING& hooks)
{
    IO_SetRegHooks(hooks.reg_read, hooks.reg_write);
    reg_setServices(hooks.reg);
    device_params_set_name_taken(hooks.device_name_taken);
    conf_set_bdt_sync(hooks.bdt_load, hooks.bdt_store);
    npdu_set_apdu_handler(hooks.apdu_handler);
    // The table holds a pointer, which works only because kObjectServices has static storage and
    // outlives every install.
    Object_Services_Set(hooks.object_services);
    reinit_set_restart_function(hooks.restart);
}

void wire() { install(kWiring); }

void unwire() { install(WIRING{}); }
