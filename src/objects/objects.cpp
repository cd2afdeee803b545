#include "objects/objects.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "binding/registers.h"
#include "objects/ai.h"
#include "objects/alarm_enable.h"
#include "objects/bacfile.h"
#include "objects/imp_exp.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects/bacnet_objects.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects/calendar.h"
#include "objects/common.h"
#include "objects/device.h"
#include "objects/notif_class.h"
#include "objects/schedule.h"
#include "objects/season.h"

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

// What a row holds beside its services: list, passes, creation.
struct extras {
    object_list_head_function list_head = nullptr;
    object_do_function do_init = nullptr;
    object_do_function do_run = nullptr;
    std::uint32_t run_budget = UINT32_MAX;
    object_create_function create = nullptr;
    object_compile_function compile = nullptr;
    object_name_read_function name_read = nullptr;
};

constexpr object_type_row type_row(object_functions services, extras more = {}, bool served = true)
{
    return object_type_row{services,    served,       more.list_head, more.do_init, more.do_run,
                           more.run_budget, more.create, more.compile,   more.name_read};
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
    type_row(row(OBJECT_ANALOG_INPUT, AI_Init, AI_Count, AI_Index_To_Instance, AI_Valid_Instance,
                 AI_Name_Get_Encoded, AI_Read_Property, AI_Write_Property, AI_Property_Lists),
             {AI_QueueHead_Get, AI_Do_Init, AI_Do_Run, UINT32_MAX, AI_Create, AI_Compile, AI_Name_Read}),
    type_row(row(OBJECT_ANALOG_OUTPUT, AO_Init, AO_Count, AO_Index_To_Instance, AO_Valid_Instance,
                 AO_Name_Get_Encoded, AO_Read_Property, AO_Write_Property, AO_Property_Lists),
             {AO_QueueHead_Get, AO_Do_Init, AO_Do_Run, UINT32_MAX, AO_Create, AO_Compile, AO_Name_Read}),
    type_row(row(OBJECT_ANALOG_VALUE, AV_Init, AV_Count, AV_Index_To_Instance, AV_Valid_Instance,
                 AV_Name_Get_Encoded, AV_Read_Property, AV_Write_Property, AV_Property_Lists),
             {AV_QueueHead_Get, AV_Do_Init, AV_Do_Run, UINT32_MAX, AV_Create, AV_Compile, AV_Name_Read}),
    type_row(row(OBJECT_BINARY_INPUT, BI_Init, BI_Count, BI_Index_To_Instance, BI_Valid_Instance,
                 BI_Name_Get_Encoded, BI_Read_Property, BI_Write_Property, BI_Property_Lists),
             {BI_QueueHead_Get, BI_Do_Init, BI_Do_Run, UINT32_MAX, BI_Create, BI_Compile, BI_Name_Read}),
    type_row(row(OBJECT_BINARY_OUTPUT, BO_Init, BO_Count, BO_Index_To_Instance, BO_Valid_Instance,
                 BO_Name_Get_Encoded, BO_Read_Property, BO_Write_Property, BO_Property_Lists),
             {BO_QueueHead_Get, BO_Do_Init, BO_Do_Run, UINT32_MAX, BO_Create, BO_Compile, BO_Name_Read}),
    type_row(row(OBJECT_BINARY_VALUE, BV_Init, BV_Count, BV_Index_To_Instance, BV_Valid_Instance,
                 BV_Name_Get_Encoded, BV_Read_Property, BV_Write_Property, BV_Property_Lists),
             {BV_QueueHead_Get, BV_Do_Init, BV_Do_Run, UINT32_MAX, BV_Create, BV_Compile, BV_Name_Read}),
    type_row(row(OBJECT_MULTI_STATE_INPUT, MSI_Init, MSI_Count, MSI_Index_To_Instance, MSI_Valid_Instance,
                 MSI_Name_Get_Encoded, MSI_Read_Property, MSI_Write_Property, MSI_Property_Lists),
             {MSI_QueueHead_Get, MSI_Do_Init, MSI_Do_Run, UINT32_MAX, MSI_Create, MSI_Compile, MSI_Name_Read}),
    type_row(row(OBJECT_MULTI_STATE_OUTPUT, MSO_Init, MSO_Count, MSO_Index_To_Instance, MSO_Valid_Instance,
                 MSO_Name_Get_Encoded, MSO_Read_Property, MSO_Write_Property, MSO_Property_Lists),
             {MSO_QueueHead_Get, MSO_Do_Init, MSO_Do_Run, UINT32_MAX, MSO_Create, MSO_Compile, MSO_Name_Read}),
    type_row(row(OBJECT_MULTI_STATE_VALUE, MSV_Init, MSV_Count, MSV_Index_To_Instance, MSV_Valid_Instance,
                 MSV_Name_Get_Encoded, MSV_Read_Property, MSV_Write_Property, MSV_Property_Lists),
             {MSV_QueueHead_Get, MSV_Do_Init, MSV_Do_Run, UINT32_MAX, MSV_Create, MSV_Compile, MSV_Name_Read}),
    type_row(row(OBJECT_CALENDAR, Calendar_Init, Calendar_Count, Calendar_Index_To_Instance, Calendar_Valid_Instance,
                 Calendar_Object_Name, Calendar_Read_Property, Calendar_Write_Property, Calendar_Property_Lists),
             {GetCalendarQUeueHead, Calendar_Do_Init, Calendar_Do_Run, UINT32_MAX, Calendar_Create, Calendar_Compile,
              Calendar_Name_Read}),
    // Schedules are the most expensive objects to evaluate: one per pass.
    type_row(row(OBJECT_SCHEDULE, Schedule_Init, Schedule_Count, Schedule_Index_To_Instance, Schedule_Valid_Instance,
                 Schedule_Object_Name, Schedule_Read_Property, Schedule_Write_Property, Schedule_Property_Lists),
             {GetScheduleQUeueHead, Schedule_Do_Init, Schedule_Do_Run, 1, Schedule_Create, Schedule_Compile,
              Schedule_Name_Read}),
    type_row(row(OBJECT_SEASON, Prop_StagClim_Init, Prop_StagClim_Count, Prop_StagClim_Index_To_Instance,
                 Prop_StagClim_Valid_Instance, Prop_StagClim_Object_Name, Prop_StagClim_Read_Property,
                 Prop_StagClim_Write_Property, Prop_StagClim_Property_Lists),
             {GetPropStagClimQUeueHead, Prop_StagClim_Do_Init, Prop_StagClim_Do_Run, UINT32_MAX,
              Prop_StagClim_Create, Prop_StagClim_Compile, Prop_StagClim_Name_Read}),
    type_row(row(OBJECT_ALARM_ENABLE, Prop_EnaAlarm_Init, Prop_EnaAlarm_Count, Prop_EnaAlarm_Index_To_Instance,
                 Prop_EnaAlarm_Valid_Instance, Prop_EnaAlarm_Object_Name, Prop_EnaAlarm_Read_Property,
                 Prop_EnaAlarm_Write_Property, Prop_EnaAlarm_Property_Lists),
             {GetPropEnaAlarmQUeueHead, Prop_EnaAlarm_Do_Init, Prop_EnaAlarm_Do_Run, UINT32_MAX,
              Prop_EnaAlarm_Create, Prop_EnaAlarm_Compile, Prop_EnaAlarm_Name_Read}),
    // Files have no list; their table follows the operating mode.
    type_row(row(OBJECT_FILE, bacfile_Init, bacfile_count, bacfile_index_to_instance, bacfile_valid_instance,
                 bacfile_object_name, bacfile_read_property, bacfile_write_property, BACfile_Property_Lists)),
    type_row(row(OBJECT_NOTIFICATION_CLASS, Notif_Class_Init, Notif_Class_Count, Notif_Class_Index_To_Instance,
                 Notif_Class_Valid_Instance, Notif_Class_Object_Name, Notif_Class_Read_Property,
                 Notif_Class_Write_Property, Notif_Class_Property_Lists, Notif_Class_Add_List_Element,
                 Notif_Class_Remove_List_Element),
             {GetNotifClassQUeueHead, Notif_Class_Do_Init, Notif_Class_Do_Run, UINT32_MAX, Notif_Class_Create,
              Notif_Class_Compile, Notif_Class_Name_Read}),
    program_row(OBJECT_IMPORT_EXPORT, {IMP_EXP_QueueHead_Get, IMP_EXP_Do_Init, IMP_EXP_Do_Run, UINT32_MAX,
                                       IMP_EXP_Create, IMP_EXP_Compile, IMP_EXP_Name_Read}),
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

std::array<object_functions, kServedTypes + 1> My_Object_Table = service_table();

object_functions* Object_Table = My_Object_Table.data();

bool is_end(const object_functions& row) { return row.Object_Type >= MAX_BACNET_OBJECT_TYPE; }

} // namespace

object_functions* My_Object_Table_Get() { return My_Object_Table.data(); }
object_functions* Object_Table_Get() { return Object_Table; }
void Object_Table_Set(object_functions* table) { Object_Table = table ? table : My_Object_Table.data(); }

std::span<const object_type_row> Object_Type_Table() { return kObjectTypes; }

const object_type_row* Object_Type_Row(std::uint32_t object_type)
{
    for (const auto& r : kObjectTypes) {
        if (r.services.Object_Type == object_type)
            return &r;
    }
    return nullptr;
}

void Objects_Reset()
{
    x_ObjectListInit();
    for (const object_type_row& row : kObjectTypes) {
        if (row.list_head == nullptr)
            continue;   // the Device; files follow the operating mode
        x_FreeAll(row.list_head(), row.services.Object_Type);
        CMMN_Init(row.list_head());
    }
}

unsigned Objects_Count()
{
    unsigned count = 0;
    for (const object_type_row& row : kObjectTypes) {
        if (row.list_head == nullptr)
            continue;
        // Walked, not taken from the count cache, so a check sees what the lists hold.
        for (const _a_value_object* node = row.list_head()->pNext; node != nullptr; node = node->pNext)
            ++count;
    }
    return count;
}

bool Objects_Create(REG_CREATE_REQUEST* request)
{
    if (!request)
        return false;
    const object_type_row* type = Object_Type_Row(request->type);
    if (!type || !type->create || !type->compile)
        return false;
    _a_value_object* node = type->create(request->name_address, &request->instance, &request->mode);
    // A node without its type record cannot be compiled: a refused creation,
    // not a write through a null record.
    if (!node || !node->pSpecific)
        return false;
    if (request->bind_transition)
        node->pTransitionMask = request->transition_address;
    type->compile(node->pSpecific);
    node->obj_type = request->type;
    request->id = node->Id;
    request->name = type->name_read ? type->name_read(static_cast<std::uint32_t>(node->Id)) : nullptr;
    return true;
}

object_functions* Find_Functions(std::uint32_t object_type)
{
    for (auto* row = Object_Table; row && !is_end(*row); ++row) {
        if (row->Object_Type == object_type)
            return row;
    }
    return nullptr;
}

_a_value_object* Objects_List_Head(std::uint32_t object_type)
{
    const object_type_row* type = Object_Type_Row(object_type);
    return type && type->list_head ? type->list_head() : nullptr;
}

_a_value_object* Objects_Find_Object(std::uint32_t object_type, std::uint32_t instance)
{
    return x_GetExistInstance(instance, Objects_List_Head(object_type));
}

bool Objects_Valid_Object_Id(std::uint32_t object_type, std::uint32_t instance)
{
    const auto* row = Find_Functions(object_type);
    return row && row->Object_Valid_Instance && row->Object_Valid_Instance(instance);
}

bool Objects_Object_Name_Copy(std::uint32_t object_type, std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    const auto* row = Find_Functions(object_type);
    return row && row->Object_Name && name && row->Object_Name(instance, name);
}

bool Objects_Valid_Object_Name(const BACNET_CHARACTER_STRING* name, std::uint16_t* object_type,
                               std::uint32_t* instance)
{
    if (!name || name->length >= sizeof name->value)
        return false;
    return x_FindObjectName(name->value, name->length, object_type, instance);
}

unsigned Objects_Object_List_Count()
{
    unsigned count = 0;
    for (auto* row = Object_Table; row && !is_end(*row); ++row) {
        if (row->Object_Count)
            count += row->Object_Count();
    }
    return count;
}

bool Objects_Object_List_Identifier(std::uint32_t index, std::uint16_t* object_type, std::uint32_t* instance)
{
    if (index == 0)
        return false;
    std::uint32_t remaining = index;
    for (auto* row = Object_Table; row && !is_end(*row); ++row) {
        if (!row->Object_Count)
            continue;
        const unsigned count = row->Object_Count();
        if (remaining <= count) {
            // Numbered as Objects_Object_List_Count counts, even for a row that cannot name its objects.
            if (!row->Object_Index_To_Instance)
                return false;
            if (object_type)
                *object_type = row->Object_Type;
            if (instance)
                *instance = row->Object_Index_To_Instance(remaining - 1);
            return true;
        }
        remaining -= count;
    }
    return false;
}

void Objects_Property_List(std::uint32_t object_type, std::uint32_t instance,
                           special_property_list_t* property_list)
{
    if (!property_list)
        return;
    const int* required = nullptr;
    const int* optional = nullptr;
    const int* proprietary = nullptr;
    const auto* row = Find_Functions(object_type);
    if (row && row->Object_RPM_List)
        row->Object_RPM_List(instance, &required, &optional, &proprietary);
    property_list->Required = {required, property_list_count(required)};
    property_list->Optional = {optional, property_list_count(optional)};
    property_list->Proprietary = {proprietary, property_list_count(proprietary)};
}

int Objects_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    if (!data)
        return -1;
    data->error_class = ERROR_CLASS_OBJECT;
    data->error_code = ERROR_CODE_UNKNOWN_OBJECT;
    const auto* row = Find_Functions(data->object_type);
    if (!row || !row->Object_Valid_Instance || !row->Object_Read_Property ||
        !row->Object_Valid_Instance(data->object_instance))
        return -1;
    return row->Object_Read_Property(data);
}

bool Objects_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (!data)
        return false;
    const auto* row = Find_Functions(data->object_type);
    if (!row || !row->Object_Valid_Instance || !row->Object_Valid_Instance(data->object_instance)) {
        data->error_class = ERROR_CLASS_OBJECT;
        data->error_code = ERROR_CODE_UNKNOWN_OBJECT;
        return false;
    }
    if (!row->Object_Write_Property) {
        data->error_class = ERROR_CLASS_PROPERTY;
        data->error_code = ERROR_CODE_WRITE_ACCESS_DENIED;
        return false;
    }
    return row->Object_Write_Property(data);
}
