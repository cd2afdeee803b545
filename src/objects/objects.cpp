// Dispatch over the object-type table (object_types.cpp): the services reach
// every object through these.

#include "objects/objects.h"

#include <string_view>

#include "binding/registers.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "platform/module_state.h"

namespace {

struct ObjectsState {
    object_functions* table = nullptr;   // the table Device_Init selected; null: the built-in one
};
ObjectsState state;
void reset_state();
// The object lists belong to the types; the table frees them all.
KLX_MODULE_STATE(state, "objects/objects", reset_state);

// The terminator row carries a type at or above MAX_BACNET_OBJECT_TYPE, and every scan over the
// table in use stops there, so a table given to Object_Table_Set must end with such a row.
bool is_end(const object_functions& row) { return row.Object_Type >= MAX_BACNET_OBJECT_TYPE; }

} // namespace

// Object_Table_Set also maps null to the built-in table, so both routes give the same rows.
object_functions* Object_Table_Get() { return state.table ? state.table : My_Object_Table_Get(); }
void Object_Table_Set(object_functions* table) { state.table = table ? table : My_Object_Table_Get(); }

void Objects_Reset()
{
    // Resets the registry first, then frees each listed type's nodes and reinitialises its list
    // head.
    x_ObjectListInit();
    for (const object_type_row& row : Object_Type_Table()) {
        if (row.list_head == nullptr)
            continue;   // the Device; files follow the operating mode
        x_FreeAll(row.list_head(), row.services.Object_Type);
        CMMN_Init(row.list_head());
    }
}

namespace {
void reset_state()
{
    // The objects are freed first, and clearing the state then makes Object_Table_Get fall back to
    // the built-in table.
    Objects_Reset();
    state = ObjectsState{};
}
}  // namespace

unsigned Objects_Count()
{
    unsigned count = 0;
    // Each head is a sentinel and counting starts at its pNext, so two analog inputs and one
    // binary value give 3.
    for (const object_type_row& row : Object_Type_Table()) {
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
    // Both creation and compilation are required, and a type lacking either is refused before any
    // node exists.
    if (!type || !type->create || !type->compile)
        return false;
    // create may change the requested instance and mode in place through the request's fields.
    _a_value_object* node = type->create(request->name_address, &request->instance, &request->mode);
    // A node without its type record cannot be compiled: a refused creation,
    // not a write through a null record.
    if (!node || !node->pSpecific)
        return false;
    if (request->bind_transition)
        node->pTransitionMask = request->transition_address;
    type->compile(node->pSpecific);
    // The node's type and the reply fields are filled only after compiling, and request->name
    // stays null for a type without name_read.
    node->obj_type = request->type;
    request->id = node->Id;
    request->name = type->name_read ? type->name_read(static_cast<std::uint32_t>(node->Id)) : nullptr;
    return true;
}

object_functions* Find_Functions(std::uint32_t object_type)
{
    // Linear scan of the table in use: the first row of a type wins, and a type missing from it
    // yields null.
    for (auto* row = Object_Table_Get(); !is_end(*row); ++row) {
        if (row->Object_Type == object_type)
            return row;
    }
    return nullptr;
}

_a_value_object* Objects_List_Head(std::uint32_t object_type)
{
    // Reads the fixed type table, not the table in use, so swapping service rows never changes
    // which list a type has.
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
    // A null name is refused, and so is one whose length is not strictly below the size of its
    // value buffer.
    if (!name || name->length >= sizeof name->value)
        return false;
    if (x_FindObjectName(name->value, name->length, object_type, instance))
        return true;
    // The types outside the program's name table (trend logs, ports, files)
    // are few: asked one by one.
    for (const object_type_row& type : Object_Type_Table()) {
        const object_functions& f = type.services;
        // Only served types without a list head that offer count, index-to-instance and name are
        // searched here; listed types are left to the name table.
        if (!type.served || type.list_head != nullptr || !f.Object_Count || !f.Object_Index_To_Instance ||
            !f.Object_Name)
            continue;
        const unsigned count = f.Object_Count();
        for (unsigned i = 0; i < count; ++i) {
            const std::uint32_t id = f.Object_Index_To_Instance(i);
            BACNET_CHARACTER_STRING candidate{};
            // Names match by exact length and bytes, and the first match in table order is
            // reported.
            if (!f.Object_Name(id, &candidate) ||
                std::string_view(candidate.value, candidate.length) != std::string_view(name->value, name->length))
                continue;
            if (object_type)
                *object_type = static_cast<std::uint16_t>(f.Object_Type);
            if (instance)
                *instance = id;
            return true;
        }
    }
    return false;
}

unsigned Objects_Object_List_Count()
{
    unsigned count = 0;
    // Sums Object_Count over the table in use; a row without it adds nothing, and
    // Objects_Object_List_Identifier skips it the same way.
    for (auto* row = Object_Table_Get(); !is_end(*row); ++row) {
        if (row->Object_Count)
            count += row->Object_Count();
    }
    return count;
}

bool Objects_Object_List_Identifier(std::uint32_t index, std::uint16_t* object_type, std::uint32_t* instance)
{
    if (index == 0)
        return false;
    // Worked example: with a Device count of 1 and the next counting row at 3, index 3 fails 3 <=
    // 1 and leaves remaining at 2. It then passes 2 <= 3 and names that row's object at index 1.
    std::uint32_t remaining = index;
    for (auto* row = Object_Table_Get(); !is_end(*row); ++row) {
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
    // The three lists stay null when the type is unknown or has no RPM list function, and each
    // count is taken from whatever pointer results.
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
    // The unknown-object error is set before the lookup, so every early -1 below carries it; a
    // row's own read may set a different one.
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
    // Existence is checked before writability: an unknown type or instance reports unknown-object,
    // and only a valid object lacking a write function reports write-access-denied.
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
