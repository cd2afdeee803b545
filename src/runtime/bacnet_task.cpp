#include "runtime/bacnet_task.h"
#include "services/list_element.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "services/address.h"
#include "services/alarm_ack.h"
#include "services/apdu.h"
#include "services/atomic_file.h"
#include "services/cov_service.h"
#include "net/bacnet_msg_queue.h"
#include "services/dcc.h"
#include "services/event.h"
#include "net/npdu.h"
#include "runtime/mstp_manager.h"
#include "net/router.h"
#include "net/router_messages.h"
#include "services/rp.h"
#include "services/rpm.h"
#include "services/segment.h"
#include "runtime/mstp_manager.h"
#include "runtime/sc_manager.h"
#include "runtime/udp_manager.h"
#include "services/whohas.h"
#include "services/whois.h"
#include "services/wp.h"
#include "services/wpm.h"
#include "services/getevent.h"
#include "services/reinit.h"
#include "services/timesync.h"
#include "services/tsm.h"
#include "objects/alarm_enable.h"
#include "objects/bacfile.h"
#include "objects/common.h"
#include "objects/cov.h"
#include "objects/device.h"
#include "objects/nc_recipients.h"
#include "objects/notif_class.h"
#include "objects/object_services.h"
#include "objects/sc_files.h"
#include "objects/objects.h"
#include "objects/sched_refs.h"
#include "objects/schedule.h"
#include "objects/season.h"
#include "objects/trend_log.h"
#include "services/read_range.h"
#include "settings/configuration.h"
#include "platform/model_lock.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "runtime/engine_task.h"
#include "platform/mailbox.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

struct BacnetTaskState {
    // Last tick of the segment timers.
    uint64_t segment_tick_mark = 0;
    _BACNET_TASK_PARAMS bacnet_task_params{};
    // Read by the register services and the import/export objects, possibly from a link thread.
    std::atomic<bool> bac_task_inited{false};
    // Round-robin cursors, one per row of the object-type table: the next object
    // to run, or null.
    _a_value_object* cursors[OBJECT_TYPE_COUNT] = {};
};
BacnetTaskState task;
KLX_MODULE_STATE(task, "runtime/bacnet_task", [] {
    task.segment_tick_mark = 0;
    task.bacnet_task_params = _BACNET_TASK_PARAMS{};
    task.bac_task_inited = false;
    std::fill(std::begin(task.cursors), std::end(task.cursors), nullptr);
});

void vBacnetInitPointers()
{
    for (_a_value_object*& cursor : task.cursors) {
        cursor = nullptr;
    }
}

void bacnet_mem_init()
{
    task.bacnet_task_params.exit = false;
    task.bacnet_task_params.first_start = true;
    address_init();
    Router_Entry_Init();
    // Only the MS/TP queues: the BACnet/IP link runs on across a restart of the
    // task, and the requests it took in and the answers not yet sent must stay.
    bacnet_queue_reset(QUEUE_MSTP_TX);
    bacnet_queue_reset(QUEUE_MSTP_RX);
    vBacnetInitPointers();
    Objects_Reset();   // nothing is left behind by a run that was not exited
}

void vBacnetInitFuncs()
{
    for (const object_type_row& row : Object_Type_Table()) {
        if (row.do_init == nullptr || row.list_head == nullptr) {
            continue;
        }
        ModelLock guard;
        _a_value_object* sentinel = row.list_head();
        for (_a_value_object* node = sentinel ? sentinel->pNext : nullptr; node != nullptr; node = node->pNext) {
            if (node->pSpecific != nullptr) {
                row.do_init(node);
            }
        }
    }
}

void vBacnetRunFuncs()
{
    const auto table = Object_Type_Table();
    for (size_t i = 0; i < table.size(); ++i) {
        const object_type_row& row = table[i];
        if (row.do_run == nullptr || row.list_head == nullptr) {
            continue;
        }
        ModelLock guard;
        task.cursors[i] = object_do_cycle_run(task.cursors[i], row.run_budget, row.do_run, row.list_head);
    }
}

// A pass of the notifications that fills the transmit queue goes on once the
// link has sent some of it (the lock released meanwhile), for at most
// COV_PASS_TIME of real time; what is left goes out first on the next pass.
constexpr auto COV_PASS_TIME = std::chrono::milliseconds(20);
constexpr auto COV_DRAIN_PAUSE = std::chrono::microseconds(500);

}  // namespace

void vBacnetCovPass(void)
{
    const auto until = std::chrono::steady_clock::now() + COV_PASS_TIME;
    for (;;) {
        {
            ModelLock guard;
            const uint64_t sent_before = COV_Sent();
            const bool more = COV_Task();
            if (!more || COV_Sent() == sent_before || !dcc_communication_enabled())
                return;
        }
        if (std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(COV_DRAIN_PAUSE);
    }
}

namespace {

// Relays requests of the BACnet side to the supervisor and its replies back
// through the one-slot mailbox.
void relay_mailbox(ST_BACTASK_STAT_t* stat, ST_BACKTASK_PARS_t* pars)
{
    ST_BAC_EXCHG_t& exchg = stat->st_Exchg;
    uint8_t from = BAC_MSG_EMPTY;
    if (bactask_msg_newmsg(&from) == 0) {
        if (exchg.u8_Response != 0) {
            bactask_msg_push(BAC_MSG_FROM_BACTASK, &exchg);
            exchg.u8_Request = 0;
            exchg.u8_Response = 0;
        } else {
            exchg.u8_Request = 0;
        }
    } else if (from == BAC_MSG_FROM_BACTASK) {
        if (exchg.u8_Response != 0) {
            bactask_msg_push(BAC_MSG_FROM_BACTASK, &exchg);
            exchg.u8_Request = 0;
            exchg.u8_Response = 0;
        }
    } else {
        const ST_BAC_EXCHG_t* msg = bactask_msg_pop(&from);
        std::memcpy(&exchg, msg, sizeof(ST_BAC_EXCHG_t));
        pars->last_message_for_service = exchg.u8_Request;
    }
}

ST_BACKTASK_PARS_t* task_params(ST_BACTASK_STAT_t* stat)
{
    return stat != nullptr ? static_cast<ST_BACKTASK_PARS_t*>(stat->pVoidQilSpecific) : nullptr;
}

}  // namespace

_a_value_object* object_do_cycle_run(_a_value_object* cursor, uint32_t budget, BACNET_OBJ_FUNC run,
                                     BACNET_OBJ_HEAD_FUNC head)
{
    _a_value_object* node = cursor;
    while (node != nullptr && budget > 0) {
        --budget;
        if (node->pSpecific != nullptr) {
            run(node);
        }
        node = node->pNext;
    }
    if (node != nullptr) {
        return node;
    }
    _a_value_object* sentinel = head();
    return sentinel != nullptr ? sentinel->pNext : nullptr;
}

// Services beyond the base set, each only when its switch is on: off, the
// request gets today's answer (Reject, or silence for unconfirmed ones).
static void bacnet_extension_handlers_init()
{
    const BACNET_EXTENSIONS ext = conf_getExtensions();
    if (ext.time_sync) {
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, handler_timesync);
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, handler_timesync_utc);
    }
    // Backup and restore are ReinitializeDevice states.
    if (ext.reinitialize || ext.building_controller)
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, handler_reinitialize_device);
    if (ext.event_information)
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_GET_EVENT_INFORMATION, handler_get_event_information);
    if (ext.trend_log)
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_RANGE, handler_read_range);
    // Import objects read the properties due from one device with one RPM.
    if (ext.building_controller)
        apdu_set_confirmed_ack_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple_ack_callback);
}

void bacnet_handlers_init(void)
{
    apdu_handlers_clear();
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, handler_write_property_multiple);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL,
                               handler_device_communication_control);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, handler_alarm_ack);
    bacnet_extension_handlers_init();
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_HAS, handler_who_has);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_I_AM, handler_i_am_add);
    apdu_set_confirmed_simple_ack_handler(SERVICE_CONFIRMED_EVENT_NOTIFICATION, handler_confirmed_event_ack);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_ADD_LIST_ELEMENT, handler_add_list_element);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT, handler_remove_list_element);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_ATOMIC_READ_FILE, handler_atomic_read_file);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, handler_atomic_write_file);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_I_HAVE, handler_i_have_callback);
    apdu_set_confirmed_ack_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property_ack_callback);
    apdu_set_confirmed_simple_ack_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property_ack_callback);
    if (conf_getExtensions().cov) {
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_cov_subscribe);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY, handler_cov_subscribe_property);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_COV_NOTIFICATION, handler_ccov_notification);
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_COV_NOTIFICATION, handler_ucov_notification);
    }

    // Only the families with intrinsic reporting accept an acknowledgement.
    handler_alarm_ack_clear();
    for (const object_type_row& row : Object_Type_Table()) {
        if (row.acknowledge != nullptr) {
            handler_alarm_ack_set(static_cast<std::uint16_t>(row.services.Object_Type), row.acknowledge);
        }
    }
    if (conf_getExtensions().trend_log) {
        handler_alarm_ack_set(OBJECT_TRENDLOG, TrendLog_Ack_Function);
        handler_alarm_ack_set(OBJECT_TREND_LOG_MULTIPLE, TrendLog_Ack_Function);
    }
}

void vBacnetTaskInit(ST_BACTASK_STAT_t* stat)
{
    ST_BACKTASK_PARS_t* pars = task_params(stat);
    if (pars == nullptr) {
        return;
    }
    task.bac_task_inited = false;
    {
        ModelLock guard;
        bacnet_mem_init();
        Objects_OpMode_Set(pars->mode);
        // The device never caches itself.
        address_own_device_id_set(static_cast<uint32_t>(dGetGeneralData().instance_number));
        Device_Init(nullptr);
        // Subscriptions and segmented replies live only as long as one run of the task.
        COV_Init();
        segment_init();
        task.segment_tick_mark = bsp_time_ms();
        router_messages_init();
        // The file table depends on the mode just set.
        bacfile_Init();
        // Trend logs come from their own file beside the configuration.
        if (conf_getExtensions().trend_log)
            TrendLog_Load(".");
        else
            TrendLog_Unload();
        // Recipient lists of a site are kept beside the program's texts.
        if (conf_getExtensions().building_controller) {
            NC_Recipients_Load(".");
            Sched_Refs_Load(".");
        } else {
            NC_Recipients_Unload();
            Sched_Refs_Unload();
        }
        // The SC port's certificates: File objects before any request can ask for them.
        SC_Files_Load();
        bacnet_handlers_init();
    }
    // The links start only once every handler is in place: a frame taken in
    // earlier (a workstation's Who-Is right after boot) would find none and go
    // unanswered. A link that fails to start does not stop the other or the task.
    udp_manager_init();
    mstp_manager_init();
    // The SC port lives for the whole process, like BACnet/IP: its hub and
    // direct connections stay up across a BACnet task restart.
    (void)sc_manager_init();
    // Again after the link's start, which writes the CSR at the first start.
    ModelLock guard;
    SC_Files_Load();
}

int vBacnetTask(ST_BACTASK_STAT_t* stat)
{
    ST_BACKTASK_PARS_t* pars = task_params(stat);
    if (pars == nullptr) {
        return -1;
    }
    {
        // The service handlers post under the same lock from the link threads.
        ModelLock guard;
        relay_mailbox(stat, pars);
        // Segmented replies resend or give up on the task's tick.
        const uint64_t now = bsp_time_ms();
        segment_timer_milliseconds(static_cast<uint32_t>(std::min<uint64_t>(now - task.segment_tick_mark, UINT32_MAX)));
        task.segment_tick_mark = now;
    }
    // A drained transmit queue ends the router's busy announcement.
    router_messages_tick();

    if (!vBacnetTaskObjectsStart(stat))
        return 0;
    vBacnetRunFuncs();
    {
        ModelLock guard;
        TrendLog_Task();
    }
    vBacnetCovPass();
    return 0;
}

bool vBacnetTaskObjectsStart(ST_BACTASK_STAT_t* stat)
{
    ST_BACKTASK_PARS_t* pars = task_params(stat);
    if (pars == nullptr)
        return false;
    // In normal run the objects wait until the program's init section has ended.
    if (pars->mode == BACTASK_MODE_NORMALRUN && !vEngineProgExitInit()) {
        task.bacnet_task_params.first_start = true;
        return false;
    }
    if (task.bacnet_task_params.first_start) {
        task.bacnet_task_params.first_start = false;
        vBacnetInitFuncs();
        std::printf("Task BACNET Inizializzato\n\r");
        task.bac_task_inited = true;
    }
    return true;
}

void vBacnetTaskExit(void)
{
    // The UDP link lives for the whole process; only MS/TP is closed.
    mstp_manager_exit();
    {
        ModelLock guard;
        for (const object_type_row& row : Object_Type_Table()) {
            if (row.list_head != nullptr) {
                x_FreeAll(row.list_head(), row.services.Object_Type);
            }
        }
        vBacnetInitPointers();
        TrendLog_Unload();
        task.bac_task_inited = false;
    }
    std::printf("Task BACNET Exit\n\r");
}

bool bacnet_isTaskInited(void)
{
    return task.bac_task_inited;
}

int bacnet_property_do_action(uint32_t object_type, uint32_t instance, uint32_t /*property*/, void* value,
                              uint8_t* error)
{
    // A type without a present value for the program is not served.
    const object_type_row* row = Object_Type_Row(object_type);
    object_present_value pv{};
    // An instance that does not exist is a failure, not a value of 0.
    const bool ok = row != nullptr && row->present_value != nullptr &&
                    row->present_value(instance, value != nullptr ? &pv : nullptr);
    if (ok && value != nullptr) {
        switch (pv.kind) {
        case object_present_value::Kind::None: break;
        case object_present_value::Kind::Real: std::memcpy(value, &pv.real, sizeof pv.real); break;
        case object_present_value::Kind::Byte: {
            const auto byte = static_cast<uint8_t>(pv.wide);
            std::memcpy(value, &byte, sizeof byte);
            break;
        }
        case object_present_value::Kind::Wide: std::memcpy(value, &pv.wide, sizeof pv.wide); break;
        }
    }
    if (error != nullptr) {
        *error = ok ? 0 : 1;
    }
    return ok ? 1 : 0;
}
