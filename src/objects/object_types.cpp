// The object-type table: one row per type. The one file of objects/ that
// names every type; everything else reads the table through objects/objects.h.

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "objects/a_iov_common.h"
#include "objects/ai.h"
#include "objects/alarm_enable.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects/b_iov_common.h"
#include "objects/bacfile.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/calendar.h"
#include "objects/device.h"
#include "objects/imp_exp.h"
#include "objects/iov_common.h"
#include "objects/ms_iov_common.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects/network_port.h"
#include "objects/notif_class.h"
#include "objects/objects.h"
#include "objects/schedule.h"
#include "objects/season.h"
#include "objects/trend_log.h"
#include "platform/module_state.h"

namespace {

// A row with the functions a family offers. RR-info, iterator, value list, COV
// and intrinsic reporting stay null for every type; a row with only its type
// answers as for an unknown object.
constexpr object_functions row(BACNET_OBJECT_TYPE type, object_init_function init = nullptr,
                               object_count_function count = nullptr,
                               object_index_to_instance_function index_to_instance = nullptr,
                               object_valid_instance_function valid_instance = nullptr,
                               object_name_function name = nullptr, read_property_function read = nullptr,
                               write_property_function write = nullptr, rpm_property_lists_function lists = nullptr,
                               list_element_function add_list_element = nullptr,
                               list_element_function remove_list_element = nullptr)
{
    return object_functions{type,    init,    count,   index_to_instance, valid_instance, name,
                            read,    write,   lists,   nullptr,           nullptr,        nullptr,
                            nullptr, nullptr, nullptr, add_list_element,  remove_list_element};
}

// What a row holds beside its services: list, passes, creation, present value.
struct extras {
    object_list_head_function list_head = nullptr;
    object_do_function do_init = nullptr;
    object_do_function do_run = nullptr;
    std::uint32_t run_budget = UINT32_MAX;
    object_create_function create = nullptr;
    object_compile_function compile = nullptr;
    object_name_read_function name_read = nullptr;
    object_present_value_function present_value = nullptr;
};

constexpr object_type_row type_row(object_functions services, extras more = {}, bool served = true)
{
    return object_type_row{services,    served,       more.list_head, more.do_init, more.do_run,
                           more.run_budget, more.create, more.compile,   more.name_read, more.present_value,
                           nullptr,     IOV_Role::Input, nullptr, nullptr};
}

// A type that sends notifications of its own making, not through a family.
constexpr object_type_row reporting_row(object_functions services, object_notification_params_function params)
{
    object_type_row r = type_row(services);
    r.notification_params = params;
    return r;
}

// The columns of a commandable family, bound to the type's list.
template <const IOV_Family& (*F)(), _a_value_object* (*Head)()>
struct family_of {
    static bool present_value(std::uint32_t instance, object_present_value* out)
    {
        return F().present_value(Head(), instance, out);
    }
    static int acknowledge(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
    {
        return F().acknowledge(Head(), ack, status);
    }
};

// A type of a commandable family: list, passes and creation as any type, the
// rest from its family.
template <const IOV_Family& (*F)(), _a_value_object* (*Head)()>
constexpr object_type_row family_row(IOV_Role role, object_functions services, extras more)
{
    more.list_head = Head;
    more.present_value = family_of<F, Head>::present_value;
    object_type_row r = type_row(services, more);
    r.family = F;
    r.role = role;
    r.acknowledge = family_of<F, Head>::acknowledge;
    return r;
}

// Present values of the types outside the families.
bool calendar_value(std::uint32_t instance, object_present_value* out)
{
    // The present value's low byte, widened to 64 bits.
    if (!out || !Calendar_Valid_Instance(instance))
        return false;
    *out = {object_present_value::Kind::Wide, 0.0f, Calendar_Present_Value(instance) ? 1u : 0u};
    return true;
}

bool schedule_value(std::uint32_t, object_present_value* out)
{
    if (out)
        *out = {object_present_value::Kind::Wide, 0.0f, 0};
    return true;
}

// Nothing to read, but a known type.
bool no_value(std::uint32_t, object_present_value* out)
{
    if (out)
        *out = {};
    return true;
}

bool import_export_value(std::uint32_t instance, object_present_value* out)
{
    // A real value goes out as a float, any other as the whole value union.
    s_any_number pv{};
    if (!out || !IMP_EXP_PresentValue_Read(instance, &pv))
        return false;
    if (pv.type == treal) {
        *out = {object_present_value::Kind::Real, pv.value.vreal, 0};
    } else {
        static_assert(sizeof pv.value == sizeof out->wide);
        *out = {object_present_value::Kind::Wide, 0.0f, 0};
        std::memcpy(&out->wide, &pv.value, sizeof pv.value);
    }
    return true;
}

// A type the program alone reaches: no service, not in the object list.
constexpr object_type_row program_row(BACNET_OBJECT_TYPE type, extras more)
{
    return type_row(row(type), more, false);
}

// One row per object type, in the order of the object list.
constexpr object_type_row kObjectTypes[] = {
    type_row(row(OBJECT_DEVICE, nullptr, Device_Count, Device_Index_To_Instance, Device_Valid_Instance,
                 Device_Name_Get, Device_Read_Property, Device_Write_Property, Device_Property_Lists)),
    // The commandable families: the family and the type's role in it, the type's list.
    family_row<A_IOV_Family, AI_QueueHead_Get>(
        IOV_Role::Input,
        row(OBJECT_ANALOG_INPUT, AI_Init, AI_Count, AI_Index_To_Instance, AI_Valid_Instance,
            AI_Name_Get_Encoded, AI_Read_Property, AI_Write_Property, AI_Property_Lists),
        {.do_init = AI_Do_Init, .do_run = AI_Do_Run, .create = AI_Create, .compile = AI_Compile,
         .name_read = AI_Name_Read}),
    family_row<A_IOV_Family, AO_QueueHead_Get>(
        IOV_Role::Output,
        row(OBJECT_ANALOG_OUTPUT, AO_Init, AO_Count, AO_Index_To_Instance, AO_Valid_Instance,
            AO_Name_Get_Encoded, AO_Read_Property, AO_Write_Property, AO_Property_Lists),
        {.do_init = AO_Do_Init, .do_run = AO_Do_Run, .create = AO_Create, .compile = AO_Compile,
         .name_read = AO_Name_Read}),
    family_row<A_IOV_Family, AV_QueueHead_Get>(
        IOV_Role::Value,
        row(OBJECT_ANALOG_VALUE, AV_Init, AV_Count, AV_Index_To_Instance, AV_Valid_Instance,
            AV_Name_Get_Encoded, AV_Read_Property, AV_Write_Property, AV_Property_Lists),
        {.do_init = AV_Do_Init, .do_run = AV_Do_Run, .create = AV_Create, .compile = AV_Compile,
         .name_read = AV_Name_Read}),
    family_row<B_IOV_Family, BI_QueueHead_Get>(
        IOV_Role::Input,
        row(OBJECT_BINARY_INPUT, BI_Init, BI_Count, BI_Index_To_Instance, BI_Valid_Instance,
            BI_Name_Get_Encoded, BI_Read_Property, BI_Write_Property, BI_Property_Lists),
        {.do_init = BI_Do_Init, .do_run = BI_Do_Run, .create = BI_Create, .compile = BI_Compile,
         .name_read = BI_Name_Read}),
    family_row<B_IOV_Family, BO_QueueHead_Get>(
        IOV_Role::Output,
        row(OBJECT_BINARY_OUTPUT, BO_Init, BO_Count, BO_Index_To_Instance, BO_Valid_Instance,
            BO_Name_Get_Encoded, BO_Read_Property, BO_Write_Property, BO_Property_Lists),
        {.do_init = BO_Do_Init, .do_run = BO_Do_Run, .create = BO_Create, .compile = BO_Compile,
         .name_read = BO_Name_Read}),
    family_row<B_IOV_Family, BV_QueueHead_Get>(
        IOV_Role::Value,
        row(OBJECT_BINARY_VALUE, BV_Init, BV_Count, BV_Index_To_Instance, BV_Valid_Instance,
            BV_Name_Get_Encoded, BV_Read_Property, BV_Write_Property, BV_Property_Lists),
        {.do_init = BV_Do_Init, .do_run = BV_Do_Run, .create = BV_Create, .compile = BV_Compile,
         .name_read = BV_Name_Read}),
    family_row<MS_IOV_Family, MSI_QueueHead_Get>(
        IOV_Role::Input,
        row(OBJECT_MULTI_STATE_INPUT, MSI_Init, MSI_Count, MSI_Index_To_Instance, MSI_Valid_Instance,
            MSI_Name_Get_Encoded, MSI_Read_Property, MSI_Write_Property, MSI_Property_Lists),
        {.do_init = MSI_Do_Init, .do_run = MSI_Do_Run, .create = MSI_Create, .compile = MSI_Compile,
         .name_read = MSI_Name_Read}),
    family_row<MS_IOV_Family, MSO_QueueHead_Get>(
        IOV_Role::Output,
        row(OBJECT_MULTI_STATE_OUTPUT, MSO_Init, MSO_Count, MSO_Index_To_Instance, MSO_Valid_Instance,
            MSO_Name_Get_Encoded, MSO_Read_Property, MSO_Write_Property, MSO_Property_Lists),
        {.do_init = MSO_Do_Init, .do_run = MSO_Do_Run, .create = MSO_Create, .compile = MSO_Compile,
         .name_read = MSO_Name_Read}),
    family_row<MS_IOV_Family, MSV_QueueHead_Get>(
        IOV_Role::Value,
        row(OBJECT_MULTI_STATE_VALUE, MSV_Init, MSV_Count, MSV_Index_To_Instance, MSV_Valid_Instance,
            MSV_Name_Get_Encoded, MSV_Read_Property, MSV_Write_Property, MSV_Property_Lists),
        {.do_init = MSV_Do_Init, .do_run = MSV_Do_Run, .create = MSV_Create, .compile = MSV_Compile,
         .name_read = MSV_Name_Read}),
    type_row(row(OBJECT_CALENDAR, Calendar_Init, Calendar_Count, Calendar_Index_To_Instance, Calendar_Valid_Instance,
                 Calendar_Object_Name, Calendar_Read_Property, Calendar_Write_Property, Calendar_Property_Lists),
             {GetCalendarQUeueHead, Calendar_Do_Init, Calendar_Do_Run, UINT32_MAX, Calendar_Create, Calendar_Compile,
              Calendar_Name_Read, calendar_value}),
    // Schedules are the most expensive objects to evaluate: one per pass.
    type_row(row(OBJECT_SCHEDULE, Schedule_Init, Schedule_Count, Schedule_Index_To_Instance, Schedule_Valid_Instance,
                 Schedule_Object_Name, Schedule_Read_Property, Schedule_Write_Property, Schedule_Property_Lists),
             {GetScheduleQUeueHead, Schedule_Do_Init, Schedule_Do_Run, 1, Schedule_Create, Schedule_Compile,
              Schedule_Name_Read, schedule_value}),
    type_row(row(OBJECT_SEASON, Prop_StagClim_Init, Prop_StagClim_Count, Prop_StagClim_Index_To_Instance,
                 Prop_StagClim_Valid_Instance, Prop_StagClim_Object_Name, Prop_StagClim_Read_Property,
                 Prop_StagClim_Write_Property, Prop_StagClim_Property_Lists),
             {GetPropStagClimQUeueHead, Prop_StagClim_Do_Init, Prop_StagClim_Do_Run, UINT32_MAX,
              Prop_StagClim_Create, Prop_StagClim_Compile, Prop_StagClim_Name_Read, no_value}),
    type_row(row(OBJECT_ALARM_ENABLE, Prop_EnaAlarm_Init, Prop_EnaAlarm_Count, Prop_EnaAlarm_Index_To_Instance,
                 Prop_EnaAlarm_Valid_Instance, Prop_EnaAlarm_Object_Name, Prop_EnaAlarm_Read_Property,
                 Prop_EnaAlarm_Write_Property, Prop_EnaAlarm_Property_Lists),
             {GetPropEnaAlarmQUeueHead, Prop_EnaAlarm_Do_Init, Prop_EnaAlarm_Do_Run, UINT32_MAX,
              Prop_EnaAlarm_Create, Prop_EnaAlarm_Compile, Prop_EnaAlarm_Name_Read, no_value}),
    // Files have no list; their table follows the operating mode.
    type_row(row(OBJECT_FILE, bacfile_Init, bacfile_count, bacfile_index_to_instance, bacfile_valid_instance,
                 bacfile_object_name, bacfile_read_property, bacfile_write_property, BACfile_Property_Lists)),
    type_row(row(OBJECT_NOTIFICATION_CLASS, Notif_Class_Init, Notif_Class_Count, Notif_Class_Index_To_Instance,
                 Notif_Class_Valid_Instance, Notif_Class_Object_Name, Notif_Class_Read_Property,
                 Notif_Class_Write_Property, Notif_Class_Property_Lists, Notif_Class_Add_List_Element,
                 Notif_Class_Remove_List_Element),
             {GetNotifClassQUeueHead, Notif_Class_Do_Init, Notif_Class_Do_Run, UINT32_MAX, Notif_Class_Create,
              Notif_Class_Compile, Notif_Class_Name_Read, no_value}),
    // Trend logs come from their own file, not from the program: no list, no passes here.
    // They report BUFFER_READY, with values of their own.
    reporting_row(row(OBJECT_TRENDLOG, nullptr, TrendLog_Count, TrendLog_Index_To_Instance, TrendLog_Valid_Instance,
                      TrendLog_Object_Name, TrendLog_Read_Property, TrendLog_Write_Property, TrendLog_Property_Lists),
                  TrendLog_Notification_Params),
    reporting_row(row(OBJECT_TREND_LOG_MULTIPLE, nullptr, TrendLogMultiple_Count, TrendLogMultiple_Index_To_Instance,
                      TrendLogMultiple_Valid_Instance, TrendLogMultiple_Object_Name, TrendLog_Read_Property,
                      TrendLog_Write_Property, TrendLogMultiple_Property_Lists),
                  TrendLog_Notification_Params),
    // One per port of the port table; none unless the network_port extension is on.
    type_row(row(OBJECT_NETWORK_PORT, nullptr, Network_Port_Count, Network_Port_Index_To_Instance,
                 Network_Port_Valid_Instance, Network_Port_Object_Name, Network_Port_Read_Property,
                 Network_Port_Write_Property, Network_Port_Property_Lists)),
    program_row(OBJECT_IMPORT_EXPORT, {IMP_EXP_QueueHead_Get, IMP_EXP_Do_Init, IMP_EXP_Do_Run, UINT32_MAX,
                                       IMP_EXP_Create, IMP_EXP_Compile, IMP_EXP_Name_Read,
                                       import_export_value}),
};
static_assert(std::size(kObjectTypes) == OBJECT_TYPE_COUNT);

constexpr bool has_services(const object_type_row& r) { return r.served; }

constexpr std::size_t kServedTypes =
    static_cast<std::size_t>(std::count_if(std::begin(kObjectTypes), std::end(kObjectTypes), has_services));

// The service rows in table order and the terminator the services' scans stop at.
constexpr std::array<object_functions, kServedTypes + 1> service_table()
{
    std::array<object_functions, kServedTypes + 1> table{};
    std::size_t n = 0;
    for (const auto& r : kObjectTypes)
        if (has_services(r))
            table[n++] = r.services;
    table[n] = row(MAX_BACNET_OBJECT_TYPE);
    return table;
}

// Handed out writable (Object_Table_Set's callers may swap rows); a reset builds it again.
std::array<object_functions, kServedTypes + 1> My_Object_Table = service_table();
KLX_MODULE_STATE(My_Object_Table, "objects/object_types", [] { My_Object_Table = service_table(); });

} // namespace

object_functions* My_Object_Table_Get() { return My_Object_Table.data(); }

std::span<const object_type_row> Object_Type_Table() { return kObjectTypes; }

const object_type_row* Object_Type_Row(std::uint32_t object_type)
{
    for (const auto& r : kObjectTypes) {
        if (r.services.Object_Type == object_type)
            return &r;
    }
    return nullptr;
}

const object_type_row* Object_Family_Row(std::uint32_t object_type)
{
    const object_type_row* r = Object_Type_Row(object_type);
    return r && r->family ? r : nullptr;
}
