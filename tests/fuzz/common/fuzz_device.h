#pragma once

// A whole device for the network fuzz targets, rebuilt before every input so
// that a finding reproduces from its input alone: default configuration and
// parameters, a fresh object model with one object of every creatable type
// made through the register window as the control program makes them (every
// description register bound to its own variable, some filled with texts a
// program would give), the service handler table, empty queues, address
// cache, transactions and routing table, communication enabled, and a fake
// clock at a fixed time. No socket is opened: replies stay in the queues.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "binding/reg_tables.h"
#include "binding/registers.h"
#include "services/address.h"
#include "services/alarm_ack.h"
#include "services/apdu.h"
#include "net/bacnet_msg_queue.h"
#include "runtime/bacnet_task.h"
#include "runtime/wiring.h"
#include "runtime/engine_task.h"
#include "net/bip.h"
#include "net/bvlc.h"
#include "services/dcc.h"
#include "net/router.h"
#include "net/router_messages.h"
#include "services/tsm.h"
#include "engine/memory.h"
#include "objects/ai.h"
#include "objects/alarm_enable.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects/bacfile.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/calendar.h"
#include "objects/imp_exp.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects/notif_class.h"
#include "objects/schedule.h"
#include "objects/season.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/device.h"
#include "objects/objects.h"
#include "runtime/bac_qil_app.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "platform/mailbox.h"
#include "common/object_passes.h"
#include "support/fake_clock.h"

namespace fuzz {

inline constexpr std::uint32_t kDeviceInstance = 1234;
inline constexpr std::uint16_t kBipPort = 47808;
inline constexpr std::uint8_t kMstpMac = 3;

inline FakeClock& clock()
{
    static FakeClock fake;
    return fake;
}

// Start values of some description registers, by field name: texts in the
// formats programs use, and numbers that switch reporting on.
struct FieldValue {
    std::string_view field;
    std::string_view text;   // empty: number below
    std::uint32_t number;
};

inline constexpr FieldValue kFieldValues[] = {
    {"pDescription", "Descrizione", 0},
    {"pActiveText", "ACCESO", 0},
    {"pInactiveText", "SPENTO", 0},
    {"pStateText", "Stato", 0},
    {"pNumberOfStates", "", 4},
    {"pNotificationClass", "", 1},
    {"pNotif_Class", "", 1},
    {"pEventEnable", "", 7},
    {"pEventDetectionEnable", "", 1},
    {"pAckedTransitions", "", 7},
    {"pLimitEnable", "", 3},
    {"pHighLimit", "", 0x42200000},   // 40.0
    {"pPriorityWriting", "", 16},
    {"pEnable", "", 1},
    {"pDateList", "{t0,{01-01-2155}}|{t0,{25-12-2155}}|{t1,{01-06-2026:30-06-2026}}", 0},
    {"Weekly_Schedule", "|06:30,r21.00|08:30,r19.00|22:00,r17.00", 0},
    {"pDefaultScheduleValue", "r16.00", 0},
    {"EffectivePeriod", "01-01-2024:31-12-2099", 0},
    {"pExceptionSchedule", "{{t1,{6,1}},{00:00,r16.00},{10}}", 0},
    {"pForeignObjectName", "AI_REMOTO", 0},
    {"pForeignDeviceIDMax", "", 4194303},
    {"pParUint", "", 1},
};

// Description registers that hold texts get room for the longest text any
// family keeps (an exception schedule, 511 + 1); the others a few bytes.
inline bool is_text_field(std::string_view name)
{
    for (std::string_view t : {"pDescription", "pActiveText", "pInactiveText", "pStateText", "pParString",
                               "pDateList", "Weekly_Schedule", "pDefaultScheduleValue", "EffectivePeriod",
                               "pExceptionSchedule", "pRecipient", "pListOfObjects", "pForeignObjectName",
                               "pQILEvent", "pSetWriteValue"})
        if (name == t) return true;
    return false;
}

// Where each description register of a type points and what the variable
// starts with; worked out once per type.
struct FieldPlan {
    std::uint16_t reg;
    std::uint32_t room;
    const FieldValue* value;   // null: zero
};

inline std::span<const FieldPlan> plan_of(const RegObjectType& kind)
{
    static std::vector<FieldPlan> plans[std::size(reg_object_types)];
    const std::size_t k = static_cast<std::size_t>(&kind - reg_object_types.data());
    std::vector<FieldPlan>& plan = plans[k];
    if (plan.empty()) {
        for (const RegField& f : kind.fields) {
            const FieldValue* value = nullptr;
            for (const FieldValue& v : kFieldValues)
                if (v.field == f.name) value = &v;
            for (unsigned i = 0; i < f.count; ++i)
                plan.push_back({static_cast<std::uint16_t>(f.offset + 4u * i), is_text_field(f.name) ? 512u : 16u,
                                value});
        }
    }
    return plan;
}

class DeviceBuilder {
public:
    // Engine RAM from here on holds the names and bound variables.
    static constexpr std::uint32_t kFirstVariable = 0x1000;

    std::uint32_t put_text(std::string_view text, std::uint32_t room)
    {
        const std::uint32_t at = alloc(room);
        for (std::size_t i = 0; i < text.size() && i + 1 < room; ++i)
            IO_WriteMemByte(at + i, static_cast<std::uint8_t>(text[i]));
        return at;
    }
    std::uint32_t alloc(std::uint32_t bytes)
    {
        const std::uint32_t at = next_;
        next_ += (bytes + 7u) & ~7u;
        return at;
    }

    // One object through the creation registers; its instance, 0 when refused.
    std::uint32_t create(const RegObjectType& kind, std::uint32_t instance)
    {
        for (const FieldPlan& f : plan_of(kind)) {
            const std::uint32_t at = alloc(f.room);
            if (f.value != nullptr && !f.value->text.empty() && f.room > 16)
                put_text_at(at, f.value->text);
            else if (f.value != nullptr)
                IO_WriteMem4Bytes(at, f.value->number);
            reg_writeLong(f.reg, at);
        }
        char name[32];
        std::snprintf(name, sizeof name, "%.*s_%u", static_cast<int>(kind.name.size()), kind.name.data(), instance);
        last_name_ = put_text(name, 64);
        reg_writeLong(REG_CREATE_NAME, last_name_);
        reg_writeLong(REG_CREATE_TYPE, kind.type);
        reg_writeLong(REG_CREATE_INSTANCE, instance);
        reg_writeLong(REG_CREATE_TRANSITION, alloc(8));
        reg_writeLong(REG_CREATE_MODE, REG_CREATE_MODE_DEFAULT);
        reg_onRead(REG_CREATE_MODE);
        return static_cast<std::uint32_t>(reg_readLong(REG_CREATE_MODE));
    }

    std::uint32_t last_name() const { return last_name_; }   // name of the last object made
    std::uint32_t used() const { return next_; }             // engine RAM in use: [0, used())

private:
    static void put_text_at(std::uint32_t at, std::string_view text)
    {
        for (std::size_t i = 0; i < text.size() && i < 511; ++i)
            IO_WriteMemByte(at + i, static_cast<std::uint8_t>(text[i]));
    }

    std::uint32_t next_ = kFirstVariable;
    std::uint32_t last_name_ = 0;
};

// Size of a family's type record.
inline std::size_t record_size(RegFamily family)
{
    switch (family) {
    case RegFamily::Analog: return sizeof(_a_iov_object_t);
    case RegFamily::Binary: return sizeof(_b_iov_object_t);
    case RegFamily::MultiState: return sizeof(_ms_iov_object_t);
    case RegFamily::Calendar: return sizeof(_an_calendar_object);
    case RegFamily::Schedule: return sizeof(_an_schedule_object);
    case RegFamily::NotificationClass: return sizeof(_an_nc_object);
    case RegFamily::ImportExport: return sizeof(_imp_exp_object_t);
    case RegFamily::Season: return sizeof(_an_stagclim_object);
    case RegFamily::AlarmEnable: return sizeof(_an_enaalarm_object);
    }
    return 0;
}

// The objects as the register window created them the first time: engine
// RAM with their names and variables, and each compiled type record. Later
// inputs get the same objects from the family's Create and a copy of the
// record, which skips the costly compile (type records hold only binding
// addresses and plain state).
struct CachedObject {
    const RegObjectType* kind;
    std::uint32_t instance;
    std::uint32_t name_address;
    std::uint32_t transition;
    std::vector<std::uint8_t> record;
};

struct ObjectCache {
    bool filled = false;
    std::vector<std::uint8_t> ram;   // engine RAM [0, ram.size())
    std::vector<CachedObject> objects;
};

inline ObjectCache& object_cache()
{
    static ObjectCache cache;
    return cache;
}

using fuzz_objects::run_objects;

// The BACnet/IP side of the device: 10.0.0.2:47808 on 10.0.0.0/24.
inline void set_bip_address()
{
    bip_set_addr(inet_addr("10.0.0.2"));
    bip_set_broadcast_addr(inet_addr("10.0.0.255"));
    bip_set_port(htons(kBipPort));
}

// Rebuilds the device. mode: the operating mode (0 normal run with objects,
// 1 service mode with the download files and no program objects).
inline void reset_device(std::uint8_t mode)
{
    clock().set_tick(1'000'000);
    clock().set_local(2026, 6, 15, 10, 30, 0);
    // The parameter record as a new device has it, with a fixed instance and
    // link parameters, saved once in the working directory and loaded once.
    static const _GEN_DEFS defaults = [] {
        conf_change([](BOARD_CONFIGURATION& c) { set_default_configuration(&c); });
        SaveDefaultConfig();
        // the fuzz target only looks for crashes
        (void)dChangeGeneralData(
            [](_GEN_DEFS& gen) {
                gen.instance_number = kDeviceInstance;
                gen.APDUtimeout_ms = 3000;
                gen.numberOfAPDURetries = 3;
                gen.bacnet_mac = kMstpMac;
                gen.max_masters = 127;
                gen.max_info_frames = 1;
                return true;
            },
            ParamsSave::keep);
        (void)LoadConfig();   // the fuzz target only looks for crashes
        return dGetGeneralData();
    }();
    static const BOARD_CONFIGURATION configuration = conf_get();
    dReplaceGeneralData(defaults);
    conf_change([](BOARD_CONFIGURATION& c) { c = configuration; });
    set_bip_address();

    bacnet_queue_init();
    address_init();
    address_own_device_id_set(kDeviceInstance);
    tsm_init();
    Router_Entry_Init();
    router_messages_init();
    bactask_msg_init();
    (void)dcc_set_status_duration(COMMUNICATION_ENABLE, 0);   // enable always succeeds
    reg_setServices(wiring().reg);   // the builder creates objects through the register window

    // Without objects and files nothing touches engine memory or the object
    // lists: a target that never builds them skips their costly reset.
    static bool built = true;
    if (built) {
        fuzz_objects::free_all();   // without objects the name table holds the Device's entry alone, renamed below
        IO_MemoryInit();
        IO_RegMemoryInit();
    }
    built = mode != BACTASK_MODE_APPLESS;
    Objects_System_Status_Set(STATUS_OPERATIONAL, true);
    Objects_OpMode_Set(mode);
    // What Device_Init does, without loading the record again (a request
    // that changed it must not reach the next input).
    x_addDeviceToObjectList(kDeviceInstance, "Fuzz Device");
    Object_Table_Set(nullptr);
    for (auto* row = Object_Table_Get(); row->Object_Type < MAX_BACNET_OBJECT_TYPE; ++row)
        if (row->Object_Init) row->Object_Init();
    bacfile_Init();
    bacnet_handlers_init();

    if (mode == BACTASK_MODE_NORMALRUN) {
        ObjectCache& cache = object_cache();
        if (!cache.filled) {
            DeviceBuilder builder;
            // One of each type, two analog inputs and notification classes:
            // lookups by instance and name see more than one.
            for (const RegObjectType& kind : reg_object_types) {
                for (std::uint32_t instance = 1; instance <= 2; ++instance) {
                    if (instance == 2 && kind.type != OBJECT_ANALOG_INPUT && kind.type != OBJECT_NOTIFICATION_CLASS)
                        continue;
                    if (builder.create(kind, instance) != instance) continue;
                    const _a_value_object* node = Objects_Find_Object(kind.type, instance);
                    if (node == nullptr || node->pSpecific == nullptr) continue;
                    const auto* rec = static_cast<const std::uint8_t*>(node->pSpecific);
                    cache.objects.push_back({&kind, instance, builder.last_name(), node->pTransitionMask,
                                             std::vector<std::uint8_t>(rec, rec + record_size(kind.family))});
                }
            }
            cache.ram.assign(IO_extMemBaseAddress(), IO_extMemBaseAddress() + builder.used());
            cache.filled = true;
        } else {
            std::memcpy(IO_extMemBaseAddress(), cache.ram.data(), cache.ram.size());
            for (const CachedObject& c : cache.objects) {
                const object_type_row* row = Object_Type_Row(c.kind->type);
                std::uint32_t instance = c.instance;
                std::uint32_t create_mode = REG_CREATE_MODE_DEFAULT;
                _a_value_object* node = row->create(c.name_address, &instance, &create_mode);
                if (node == nullptr || node->pSpecific == nullptr) continue;
                std::memcpy(node->pSpecific, c.record.data(), c.record.size());
                if (c.kind->has_transition) node->pTransitionMask = c.transition;
                node->obj_type = c.kind->type;
                if (row->name_read != nullptr) row->name_read(static_cast<std::uint32_t>(node->Id));
            }
        }
        run_objects(true);
    }
}

// Empties every queue (what the data links would have sent).
inline void drain_queues()
{
    static _bcnet_queue_msg msg;
    for (int q = 0; q < BACNET_QUEUE_COUNT; ++q)
        while (bacnet_queue_GetFromQueue(q, &msg) > 0) {
        }
}

}  // namespace fuzz
