#include "objects/bacnet_objects.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "binding/bacnet_memory_itfc.h"
#include "engine/heap.h"
#include "settings/device_params.h"

namespace {

constexpr std::uint32_t kLastInstance = 0xFFFFFFFEu;

std::array<BACNET_OBJECT_LIST, MAX_OBJECT_LIST> objectList{};

std::string_view entry_name(const BACNET_OBJECT_LIST& entry)
{
    return {entry.objectName, strnlen(entry.objectName, sizeof entry.objectName)};
}

void set_entry_name(BACNET_OBJECT_LIST& entry, const char* name)
{
    std::memset(entry.objectName, 0, sizeof entry.objectName);
    if (name)
        std::strncpy(entry.objectName, name, sizeof entry.objectName - 1);
}

BACNET_OBJECT_LIST* free_entry()
{
    for (auto& entry : objectList) {
        if (!entry.used)
            return &entry;
    }
    return nullptr;
}

BACNET_OBJECT_LIST* device_entry()
{
    for (auto& entry : objectList) {
        if (entry.used && entry.objectType == OBJECT_TYPE_DEVICE_ENTRY)
            return &entry;
    }
    return nullptr;
}

// The entry in use of the object of that type and instance.
BACNET_OBJECT_LIST* object_entry(std::uint32_t type, std::uint64_t instance)
{
    for (auto& entry : objectList) {
        if (entry.used && entry.objectType == type && entry.objectInstance == instance)
            return &entry;
    }
    return nullptr;
}

// The name text of a binding address, at most 127 characters. False when the
// program's string cannot be read.
bool read_name(std::uint32_t address, char (&buffer)[OBJECT_NAME_BYTES])
{
    std::memset(buffer, 0, sizeof buffer);
    return bacnet_mem_itfc_getString(buffer, address, OBJECT_NAME_BYTES - 1) > 0;
}

void free_node(_a_value_object* node)
{
    xFree(node->pSpecific);
    xFree(node);
}

} // namespace

const BACNET_OBJECT_LIST* x_ObjectList() { return objectList.data(); }

namespace {

// A name used by an object other than the Device. The Device's own entry carries
// the stored name and does not count: otherwise a reload while it is registered
// would throw the name away.
bool name_taken_by_other_object(const char* name, std::size_t length)
{
    std::uint16_t type = 0;
    if (!x_FindObjectName(name, length, &type, nullptr))
        return false;
    if (type != OBJECT_TYPE_DEVICE_ENTRY)
        return true;
    return std::any_of(objectList.begin(), objectList.end(), [name](const BACNET_OBJECT_LIST& entry) {
        return entry.used && entry.objectType != OBJECT_TYPE_DEVICE_ENTRY &&
               std::strncmp(entry.objectName, name, OBJECT_NAME_BYTES) == 0;
    });
}

} // namespace

void x_ObjectListInit()
{
    objectList.fill(BACNET_OBJECT_LIST{});
    device_params_set_name_taken(name_taken_by_other_object);
}

_a_value_object* x_GetPreviousTailObject(std::uint64_t instance, _a_value_object* head)
{
    for (auto* node = head; node && node->pNext; node = node->pNext) {
        if (node->pNext->Id == instance)
            return node;
    }
    return nullptr;
}

_a_value_object* x_GetObjectFromInstance(std::uint64_t instance, _a_value_object* head)
{
    auto* previous = x_GetPreviousTailObject(instance, head);
    return previous ? previous->pNext : nullptr;
}

_a_value_object* x_GetExistInstance(std::uint64_t instance, _a_value_object* head)
{
    return instance != 0 ? x_GetObjectFromInstance(instance, head) : nullptr;
}

_a_value_object* x_GetObjectFromIndex(std::uint32_t index, _a_value_object* head)
{
    if (!head)
        return nullptr;
    auto* node = head->pNext;
    for (std::uint32_t i = 0; node && i < index; ++i)
        node = node->pNext;
    return node;
}

_a_value_object* x_GetLastTailObject(_a_value_object* head)
{
    auto* node = head;
    while (node && node->pNext)
        node = node->pNext;
    return node;
}

_a_value_object* x_GetFatherTailObject(_a_value_object* head, const _a_value_object* node)
{
    for (auto* current = head; current && node; current = current->pNext) {
        if (current->pNext == node)
            return current;
    }
    return nullptr;
}

std::uint32_t x_GetNumberOfIstances(_a_value_object* head)
{
    std::uint32_t count = 0;
    for (auto* node = head ? head->pNext : nullptr; node; node = node->pNext)
        ++count;
    return count;
}

std::uint32_t GetNextFreeInstance(_a_value_object* head)
{
    // Among count + 1 candidates at least one is free; the name table keeps a
    // list below MAX_OBJECT_LIST nodes, so one pass over a bitset does it.
    if (!head)
        return 1;
    std::bitset<MAX_OBJECT_LIST + 2> taken;
    const std::uint32_t count = x_GetNumberOfIstances(head);
    if (count > MAX_OBJECT_LIST) {
        const std::uint64_t last = std::min<std::uint64_t>(kLastInstance, std::uint64_t{count} + 1);
        for (std::uint64_t candidate = 1; candidate <= last; ++candidate) {
            if (!x_GetObjectFromInstance(candidate, head))
                return static_cast<std::uint32_t>(candidate);
        }
        return 1;
    }
    for (auto* node = head->pNext; node; node = node->pNext) {
        if (node->Id <= count + 1)
            taken.set(node->Id);
    }
    for (std::uint32_t candidate = 1; candidate <= count + 1; ++candidate) {
        if (!taken.test(candidate))
            return candidate;
    }
    return 1;
}

_a_value_object* x_CreateNewObject(_a_value_object* head, std::uint32_t* instance, std::uint32_t type,
                                   std::uint32_t name_address)
{
    if (!instance || !head)
        return nullptr;
    std::uint32_t requested = *instance;
    if (requested == 0 || requested == 0xFFFFFFFFu)
        requested = 1;

    auto* node = static_cast<_a_value_object*>(xMalloc(sizeof(_a_value_object)));
    if (!node)
        return nullptr;
    char name[OBJECT_NAME_BYTES];
    if (!read_name(name_address, name)) {
        xFree(node);
        return nullptr;
    }

    if (x_GetObjectFromInstance(requested, head)) {
        std::printf("Name = %s instance=%d esiste gia' (head=%08X)\n\r", name, static_cast<int>(requested),
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(head) & 0xFFFFFFFFu));
        requested = GetNextFreeInstance(head);
        std::printf("Name = %s nuova instance=%d\n\r", name, static_cast<int>(requested));
    }

    *node = _a_value_object{};
    node->Id = requested;
    node->pName = name_address;
    node->old_trans_mask = 4;
    x_GetLastTailObject(head)->pNext = node;
    *instance = 0;

    BACNET_OBJECT_LIST* entry = free_entry();
    if (!entry) {
        // A node without a name entry could never be found by name; take it back.
        x_GetFatherTailObject(head, node)->pNext = nullptr;
        xFree(node);
        return nullptr;
    }
    set_entry_name(*entry, name);
    entry->objectType = static_cast<std::uint16_t>(type);
    entry->objectInstance = requested;
    entry->used = true;
    return node;
}

bool x_DeleteObject(std::uint64_t instance, std::uint32_t type, _a_value_object* head)
{
    auto* previous = x_GetPreviousTailObject(instance, head);
    if (!previous)
        return false;
    auto* node = previous->pNext;
    // Released by type and instance: names need not be unique, so a name match
    // could free another object's entry.
    if (BACNET_OBJECT_LIST* entry = object_entry(type, node->Id))
        *entry = BACNET_OBJECT_LIST{};
    previous->pNext = node->pNext;
    free_node(node);
    return true;
}

void x_FreeAll(_a_value_object* head, std::uint32_t type)
{
    if (!head)
        return;
    while (head->pNext) {
        auto* last = x_GetLastTailObject(head);
        x_GetFatherTailObject(head, last)->pNext = nullptr;
        free_node(last);
    }
    for (auto& entry : objectList) {
        if (entry.used && entry.objectType == type)
            entry = BACNET_OBJECT_LIST{};
    }
}

bool x_addDeviceToObjectList(std::uint32_t instance, const char* name)
{
    // A second initialisation reuses the Device's entry instead of adding one.
    BACNET_OBJECT_LIST* entry = device_entry();
    if (!entry)
        entry = free_entry();
    if (!entry)
        return false;
    set_entry_name(*entry, name);
    entry->objectType = OBJECT_TYPE_DEVICE_ENTRY;
    entry->objectInstance = instance;
    entry->used = true;
    return true;
}

bool x_updateDeviceInObjectList(std::uint32_t instance, const char* name)
{
    BACNET_OBJECT_LIST* entry = device_entry();
    if (!entry)
        return false;
    set_entry_name(*entry, name);
    entry->objectInstance = instance;
    return true;
}

bool x_updateObjectInObjectList(std::uint32_t type, std::uint32_t instance, const char* name)
{
    BACNET_OBJECT_LIST* entry = object_entry(type, instance);
    if (!entry)
        return false;
    set_entry_name(*entry, name);
    return true;
}

bool x_FindObjectName(const char* name, std::uint16_t* type, std::uint32_t* instance)
{
    return name && x_FindObjectName(name, std::strlen(name), type, instance);
}

bool x_FindObjectName(const char* name, std::size_t length, std::uint16_t* type, std::uint32_t* instance)
{
    if (!name)
        return false;
    const std::string_view wanted{name, length};
    for (const auto& entry : objectList) {
        if (entry.used && entry_name(entry) == wanted) {
            if (type)
                *type = entry.objectType;
            if (instance)
                *instance = entry.objectInstance;
            return true;
        }
    }
    return false;
}
