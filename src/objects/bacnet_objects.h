#pragma once

// Object registry: the per-family lists of object nodes and the name table.
//
// Every family owns one static sentinel node (its list head); the head's pNext
// is the first object and its other fields are unused. Nodes are appended in
// creation order and allocated from the engine heap. The name table records
// name, type and instance of every object (the Device included) for name
// lookups; it is kept in step with the lists.
//
// All of this is used under the object-model lock (platform/model_lock.h).

#include <cstddef>
#include <cstdint>

#include "platform/limits.h"

// One BACnet object. Binding addresses (pName, pTransitionMask) name program
// variables or tickets, see binding/bacnet_memory_itfc.h.
struct _a_value_object {
    _a_value_object* pNext;
    std::uint64_t Id;                // instance, never 0 once created
    std::uint32_t obj_type;          // set by the register interface after compilation
    std::uint32_t pName;             // binding address of the name string
    std::uint32_t pTransitionMask;   // byte receiving the transition bits; 0 when none
    std::uint8_t old_trans_mask;     // 4 at creation
    std::uint64_t timer;             // family-specific
    std::uint64_t mode;              // creation mode given by the program
    void* pSpecific;                 // the family's type record, null until Create allocates it
};

inline constexpr std::size_t MAX_OBJECT_LIST = LIMIT_OBJECTS;
inline constexpr std::size_t OBJECT_NAME_BYTES = LIMIT_OBJECT_NAME_BYTES;
inline constexpr std::uint32_t OBJECT_TYPE_DEVICE_ENTRY = 8;

struct BACNET_OBJECT_LIST {
    char objectName[OBJECT_NAME_BYTES];
    std::uint16_t objectType;
    std::uint32_t objectInstance;
    bool used;
};
using BACnetObjectList = BACNET_OBJECT_LIST;

// Read-only view of the name table (tests, diagnostics).
const BACNET_OBJECT_LIST* x_ObjectList();
// Whether an object other than the Device carries the name: the device-name
// check of the parameter record (runtime wires it).
bool x_NameTakenByOtherObject(const char* name, std::size_t length);
// Marks every name-table entry unused and empties the lookup indexes (BACnet
// memory initialisation).
void x_ObjectListInit();
// Drops the lookup entries of a list's nodes before the list is emptied
// without x_FreeAll.
void x_ForgetList(_a_value_object* head);

// --- List primitives (instance compared with Id) -----------------------------
_a_value_object* x_GetPreviousTailObject(std::uint64_t instance, _a_value_object* head);
_a_value_object* x_GetObjectFromInstance(std::uint64_t instance, _a_value_object* head);
// As x_GetObjectFromInstance, null for instance 0; through the index, so only
// nodes made by x_CreateNewObject are found.
_a_value_object* x_GetExistInstance(std::uint64_t instance, _a_value_object* head);
_a_value_object* x_GetObjectFromIndex(std::uint32_t index, _a_value_object* head);
// Last node; the head itself for an empty list (null for a null head).
_a_value_object* x_GetLastTailObject(_a_value_object* head);
_a_value_object* x_GetFatherTailObject(_a_value_object* head, const _a_value_object* node);
std::uint32_t x_GetNumberOfIstances(_a_value_object* head);
// Lowest instance 1..0xFFFFFFFE unused in this list; 1 if all are used.
std::uint32_t GetNextFreeInstance(_a_value_object* head);

// Creates and appends a node and its name-table entry. A requested instance of
// 0 or 0xFFFFFFFF becomes 1, one already in this list the lowest free one. On
// success *instance is set to 0 (the new instance is the node's Id). Null when
// instance is null, on no memory, an unreadable name or a full name table (the
// node is then unlinked and freed again).
_a_value_object* x_CreateNewObject(_a_value_object* head, std::uint32_t* instance, std::uint32_t type,
                                   std::uint32_t name_address);
// Unlinks and frees the node, its type record and its name-table entry;
// false when the instance is not in the list.
bool x_DeleteObject(std::uint64_t instance, std::uint32_t type, _a_value_object* head);
// Frees every node of the list and releases the name-table entries of that type.
void x_FreeAll(_a_value_object* head, std::uint32_t type);

// The Device's name-table entry (type 8); false when no entry is found or free.
bool x_addDeviceToObjectList(std::uint32_t instance, const char* name);
bool x_updateDeviceInObjectList(std::uint32_t instance, const char* name);
// Renames the name-table entry of another object after its name was written;
// false when no entry of that type and instance is in use.
bool x_updateObjectInObjectList(std::uint32_t type, std::uint32_t instance, const char* name);

// Name lookup (exact, case-sensitive): true when an entry in use carries this
// name; type and instance of the lowest such entry (either may be null).
// Used by Who-Has, Objects_Valid_Object_Name and the device-name check.
bool x_FindObjectName(const char* name, std::uint16_t* type, std::uint32_t* instance);
// Same for a text of `length` bytes (not terminated).
bool x_FindObjectName(const char* name, std::size_t length, std::uint16_t* type, std::uint32_t* instance);
