#pragma once

// The object-type table and the dispatch functions the BACnet services use to
// reach every object. One row per object type holds all the firmware knows of
// the type: its services, its object list, the BACnet task's do-init/do-run and
// its creation through the register window. A null function means the type
// does not offer that operation, and every user of the table treats it as such.
//
// Adding a type: add its row to kObjectTypes (object_types.cpp). The service
// table (My_Object_Table), the object list, the task's passes, the register
// window's creation and present values, and, for a type of a commandable
// family, event notifications, COV, acknowledgements and import/export all
// follow from it.
//
// This header and objects.cpp sit below the object types: the families, the
// notification dispatch and COV read the table through it. The table itself
// (object_types.cpp) names every type and is the one file above them all.

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"
#include "objects/property_list.h"

struct BACNET_LIST_ELEMENT_DATA;   // Add/Remove-List-Element request (services)
struct REG_CREATE_REQUEST;         // binding/registers.h
struct IOV_Family;                 // objects/iov_common.h
struct _an_nc_message;             // objects/nc_queue.h
enum class IOV_Role : std::uint8_t;

using object_init_function = void (*)();
using object_count_function = unsigned (*)();
using object_index_to_instance_function = std::uint32_t (*)(unsigned index);
using object_valid_instance_function = bool (*)(std::uint32_t instance);
using object_name_function = bool (*)(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
// Encoded length, or an OBJECT_RESULT (error, abort, reject) with the request's error set.
using read_property_function = int (*)(BACNET_READ_PROPERTY_DATA* data);
using write_property_function = bool (*)(BACNET_WRITE_PROPERTY_DATA* data);
// Property lists of one object (optional and proprietary lists are built per object).
using rpm_property_lists_function = void (*)(std::uint32_t instance, const int** required, const int** optional,
                                             const int** proprietary);
// Operations no type of this device offers; kept so the row has every column.
using rr_info_function = bool (*)(void* request, void* info);
using object_iterate_function = std::uint32_t (*)(std::uint32_t current);
using object_value_list_function = bool (*)(std::uint32_t instance, void* value_list);
using object_cov_function = bool (*)(std::uint32_t instance);
using object_cov_clear_function = void (*)(std::uint32_t instance);
using object_intrinsic_reporting_function = void (*)(std::uint32_t instance);
using list_element_function = int (*)(BACNET_LIST_ELEMENT_DATA* data);

struct object_functions {
    BACNET_OBJECT_TYPE Object_Type;
    object_init_function Object_Init;
    object_count_function Object_Count;
    object_index_to_instance_function Object_Index_To_Instance;
    object_valid_instance_function Object_Valid_Instance;
    object_name_function Object_Name;
    read_property_function Object_Read_Property;
    write_property_function Object_Write_Property;
    rpm_property_lists_function Object_RPM_List;
    rr_info_function Object_RR_Info;
    object_iterate_function Object_Iterator;
    object_value_list_function Object_Value_List;
    object_cov_function Object_COV;
    object_cov_clear_function Object_COV_Clear;
    object_intrinsic_reporting_function Object_Intrinsic_Reporting;
    list_element_function Object_Add_List_Element_Function;
    list_element_function Object_Remove_List_Element_Function;
};

// The built-in table (20 rows, the last is the terminator with type 1024).
object_functions* My_Object_Table_Get();
// The table in use; Device_Init selects it.
object_functions* Object_Table_Get();
void Object_Table_Set(object_functions* table);

// Row of that type (scan stops at a row type above 1023); null when absent.
object_functions* Find_Functions(std::uint32_t object_type);

using object_list_head_function = _a_value_object* (*)();
using object_do_function = void (*)(_a_value_object* node);
// Creation by the register window: name binding address, requested instance
// (in/out) and creation mode (in/out); the node or null.
using object_create_function = _a_value_object* (*)(std::uint32_t name_address, std::uint32_t* instance,
                                                    std::uint32_t* mode);
using object_compile_function = bool (*)(void* record);
using object_name_read_function = const char* (*)(std::uint32_t instance);   // null when unreadable

// A present value as the control program reads it through the register
// window: its kind says how many bytes it gives.
struct object_present_value {
    enum class Kind : std::uint8_t {
        None,   // a known type with no value to give
        Real,   // `real`, 4 bytes
        Byte,   // the low byte of `wide`
        Wide,   // `wide`, 8 bytes
    };
    Kind kind = Kind::None;
    float real = 0.0f;
    std::uint64_t wide = 0;
};
// true with `out` filled; false for an instance that does not exist or a null
// `out` (unless the type has nothing to read).
using object_present_value_function = bool (*)(std::uint32_t instance, object_present_value* out);
// The commandable family a type belongs to.
using object_family_function = const IOV_Family& (*)();
// The notification of a queued message, filled by a type that reports
// without a family (its own event type and values); false when it cannot.
using object_notification_params_function = bool (*)(const _an_nc_message* msg,
                                                     BACNET_EVENT_NOTIFICATION_DATA* data);

struct object_type_row {
    object_functions services;
    bool served;   // false: no service reaches the type; it is left out of My_Object_Table and the object list
    object_list_head_function list_head;   // the family's list; null for a type without one
    object_do_function do_init;            // BACnet task passes; null: the type is not run
    object_do_function do_run;
    std::uint32_t run_budget;              // objects run per pass
    object_create_function create;         // null: the type cannot be created
    object_compile_function compile;
    object_name_read_function name_read;
    object_present_value_function present_value;   // null: the type has no present value for the program
    // Analog, binary and multi-state types: their family, their role in it and
    // the acknowledgement the family gives; null, Input and null for others.
    object_family_function family;
    IOV_Role role;
    alarm_ack_function acknowledge;
    // Types that report outside the families (trend logs: BUFFER_READY); null for others.
    object_notification_params_function notification_params;
};

inline constexpr std::size_t OBJECT_TYPE_COUNT = 20;
// Every row, in the order of the object list; the BACnet task initialises,
// runs and frees the families in this order too.
std::span<const object_type_row> Object_Type_Table();
// Row of that type; null when the firmware does not know the type.
const object_type_row* Object_Type_Row(std::uint32_t object_type);
// Row of that type when it belongs to a commandable family; null otherwise.
const object_type_row* Object_Family_Row(std::uint32_t object_type);

// Creates one object as the register window asks (its creation seam): the
// family's node, its transition byte bound when asked, its record compiled
// from the description registers and its type set. True with request->id and
// request->name filled in; false for a type that cannot be created or a
// refused creation (a node without its type record included).
bool Objects_Create(REG_CREATE_REQUEST* request);
// Frees every object of every type and empties the registry, as at process start.
void Objects_Reset();
// Objects in the type lists (tests and statistics; the Device and files are not in a list).
[[nodiscard]] unsigned Objects_Count();

// List head of that type; null when the type has no list or its family is not built.
_a_value_object* Objects_List_Head(std::uint32_t object_type);
// The node of that type and instance; null when absent.
_a_value_object* Objects_Find_Object(std::uint32_t object_type, std::uint32_t instance);

bool Objects_Valid_Object_Id(std::uint32_t object_type, std::uint32_t instance);
bool Objects_Object_Name_Copy(std::uint32_t object_type, std::uint32_t instance, BACNET_CHARACTER_STRING* name);
// Name-table lookup, exact bytes; type and instance may be null.
bool Objects_Valid_Object_Name(const BACNET_CHARACTER_STRING* name, std::uint16_t* object_type,
                               std::uint32_t* instance);
unsigned Objects_Object_List_Count();
// index counts from 1 over the rows in table order and, in a row, over its
// objects in creation order; false for 0 or past the end.
bool Objects_Object_List_Identifier(std::uint32_t index, std::uint16_t* object_type, std::uint32_t* instance);
void Objects_Property_List(std::uint32_t object_type, std::uint32_t instance,
                           special_property_list_t* property_list);
// Encoded length, or negative with the error set (object / unknown-object by default).
int Objects_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Objects_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
