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
#include "platform/module_state.h"

namespace {

constexpr std::uint32_t kLastInstance = 0xFFFFFFFEu;

// (list, instance) -> node index slot.
constexpr std::size_t kIdSlots = LIMIT_ID_SLOTS;
struct IdSlot {
    const _a_value_object* head;
    std::uint64_t id;
    _a_value_object* node;   // null: slot free
};
static_assert(sizeof(IdSlot) <= LIMIT_ID_SLOT_BYTES);

constexpr std::size_t kNameBuckets = LIMIT_NAME_BUCKETS;
constexpr std::int16_t kNoEntry = -1;

// Position of the last x_GetObjectFromIndex answer.
struct IndexCursor {
    const _a_value_object* head;
    std::uint32_t index;
    _a_value_object* node;
};

// Node count of one list.
struct ListCount {
    const _a_value_object* head;
    std::uint32_t count;
};
constexpr std::size_t kCountedLists = LIMIT_COUNTED_LISTS;

// Everything the registry holds; x_ObjectListInit() starts it over.
struct RegistryState {
    std::array<BACNET_OBJECT_LIST, MAX_OBJECT_LIST> objectList{};
    std::array<IdSlot, kIdSlots> idIndex{};
    std::size_t idCount = 0;
    bool idOverflow = false;
    std::array<std::int16_t, kNameBuckets> nameBucket = [] {
        std::array<std::int16_t, kNameBuckets> b{};
        b.fill(kNoEntry);
        return b;
    }();
    std::array<std::int16_t, MAX_OBJECT_LIST> nameNext{};
    std::array<std::uint16_t, MAX_OBJECT_LIST> nameHome{};
    IndexCursor indexCursor{};
    std::array<ListCount, kCountedLists> listCounts{};
    std::array<IdSlot, kIdSlots> kept{};   // x_ForgetList's scratch: too big for the stack
};
RegistryState reg;
KLX_MODULE_STATE(reg, "objects/bacnet_objects", x_ObjectListInit);

std::string_view entry_name(const BACNET_OBJECT_LIST& entry)
{
    return {entry.objectName, strnlen(entry.objectName, sizeof entry.objectName)};
}

void set_entry_name(BACNET_OBJECT_LIST& entry, const char* name)
{
    std::memset(entry.objectName, 0, sizeof entry.objectName);
    if (name)
        std::memcpy(entry.objectName, name, strnlen(name, sizeof entry.objectName - 1));
}

BACNET_OBJECT_LIST* free_entry()
{
    for (auto& entry : reg.objectList) {
        if (!entry.used)
            return &entry;
    }
    return nullptr;
}

BACNET_OBJECT_LIST* device_entry()
{
    for (auto& entry : reg.objectList) {
        if (entry.used && entry.objectType == OBJECT_TYPE_DEVICE_ENTRY)
            return &entry;
    }
    return nullptr;
}

// The entry in use of the object of that type and instance.
BACNET_OBJECT_LIST* object_entry(std::uint32_t type, std::uint64_t instance)
{
    for (auto& entry : reg.objectList) {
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

// --- Lookup indexes ------------------------------------------------------------
// Lookups by (list, instance) and by name answer every request and every object
// pass, so they must not walk the lists or the name table.

// (list, instance) -> node: open addressing, linear probing, deletion by
// backward shift. Twice the name table, so it stays at most half full; should
// it ever fill anyway, lookups fall back to walking the lists.

std::size_t id_home(const _a_value_object* head, std::uint64_t id)
{
    std::uint64_t key = (reinterpret_cast<std::uintptr_t>(head) >> 4) * 0x9E3779B97F4A7C15ull ^ id;
    key ^= key >> 29;
    key *= 0xBF58476D1CE4E5B9ull;
    key ^= key >> 32;
    return static_cast<std::size_t>(key) & (kIdSlots - 1);
}

IdSlot* id_find(const _a_value_object* head, std::uint64_t id)
{
    for (std::size_t i = id_home(head, id), n = 0; n < kIdSlots; i = (i + 1) & (kIdSlots - 1), ++n) {
        IdSlot& slot = reg.idIndex[i];
        if (!slot.node)
            return nullptr;
        if (slot.head == head && slot.id == id)
            return &slot;
    }
    return nullptr;
}

void id_insert(const _a_value_object* head, std::uint64_t id, _a_value_object* node)
{
    if (reg.idCount >= kIdSlots / 2) {
        reg.idOverflow = true;
        return;
    }
    std::size_t i = id_home(head, id);
    while (reg.idIndex[i].node)
        i = (i + 1) & (kIdSlots - 1);
    reg.idIndex[i] = IdSlot{head, id, node};
    ++reg.idCount;
}

void id_erase(const _a_value_object* head, const _a_value_object* node)
{
    IdSlot* found = id_find(head, node->Id);
    if (!found || found->node != node)
        return;
    // Backward shift: pull later members of the probe run into the hole.
    std::size_t hole = static_cast<std::size_t>(found - reg.idIndex.data());
    for (std::size_t i = (hole + 1) & (kIdSlots - 1); reg.idIndex[i].node; i = (i + 1) & (kIdSlots - 1)) {
        const std::size_t home = id_home(reg.idIndex[i].head, reg.idIndex[i].id);
        // Movable unless its home lies cyclically in (hole, i].
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!stays) {
            reg.idIndex[hole] = reg.idIndex[i];
            hole = i;
        }
    }
    reg.idIndex[hole] = IdSlot{};
    --reg.idCount;
}

// Name -> name-table entries: one chain per bucket threaded through the entries.

std::size_t name_home(std::string_view name)
{
    std::uint32_t h = 2166136261u;   // FNV-1a
    for (char c : name)
        h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return (h ^ (h >> 16)) & (kNameBuckets - 1);
}

std::int16_t entry_index(const BACNET_OBJECT_LIST& entry)
{
    return static_cast<std::int16_t>(&entry - reg.objectList.data());
}

void name_link(BACNET_OBJECT_LIST& entry)
{
    const std::int16_t e = entry_index(entry);
    const auto home = static_cast<std::uint16_t>(name_home(entry_name(entry)));
    reg.nameHome[e] = home;
    reg.nameNext[e] = reg.nameBucket[home];
    reg.nameBucket[home] = e;
}

void name_unlink(BACNET_OBJECT_LIST& entry)
{
    const std::int16_t e = entry_index(entry);
    for (std::int16_t* link = &reg.nameBucket[reg.nameHome[e]]; *link != kNoEntry; link = &reg.nameNext[*link]) {
        if (*link == e) {
            *link = reg.nameNext[e];
            return;
        }
    }
}

// Fills an entry in use (name, type, instance) and indexes its name.
void entry_fill(BACNET_OBJECT_LIST& entry, const char* name, std::uint32_t type, std::uint32_t instance)
{
    if (entry.used)
        name_unlink(entry);
    set_entry_name(entry, name);
    entry.objectType = static_cast<std::uint16_t>(type);
    entry.objectInstance = instance;
    entry.used = true;
    name_link(entry);
}

void entry_release(BACNET_OBJECT_LIST& entry)
{
    if (entry.used)
        name_unlink(entry);
    entry = BACNET_OBJECT_LIST{};
}

// Index position of the last x_GetObjectFromIndex answer, so that walking a
// list by index (object-list reads) costs one step per element. Any change to
// a list drops it.

void lists_changed() { reg.indexCursor = IndexCursor{}; }

// Node count per list, known from the first count on (object-list reads ask
// for it per element); kept by create and delete, dropped when a list is emptied.

ListCount* list_count(const _a_value_object* head)
{
    for (auto& c : reg.listCounts) {
        if (c.head == head)
            return &c;
    }
    return nullptr;
}

void count_adjust(const _a_value_object* head, int delta)
{
    if (ListCount* c = list_count(head))
        c->count = static_cast<std::uint32_t>(static_cast<int>(c->count) + delta);
}

void count_forget(const _a_value_object* head)
{
    if (ListCount* c = list_count(head))
        *c = ListCount{};
}

} // namespace

const BACNET_OBJECT_LIST* x_ObjectList() { return reg.objectList.data(); }

// A name used by an object other than the Device. The Device's own entry carries
// the stored name and does not count: otherwise a reload while it is registered
// would throw the name away.
bool x_NameTakenByOtherObject(const char* name, std::size_t length)
{
    std::uint16_t type = 0;
    if (!x_FindObjectName(name, length, &type, nullptr))
        return false;
    if (type != OBJECT_TYPE_DEVICE_ENTRY)
        return true;
    return std::any_of(reg.objectList.begin(), reg.objectList.end(), [name](const BACNET_OBJECT_LIST& entry) {
        return entry.used && entry.objectType != OBJECT_TYPE_DEVICE_ENTRY &&
               std::strncmp(entry.objectName, name, OBJECT_NAME_BYTES) == 0;
    });
}

void x_ObjectListInit()
{
    reg.objectList.fill(BACNET_OBJECT_LIST{});
    reg.nameBucket.fill(kNoEntry);
    reg.idIndex.fill(IdSlot{});
    reg.idCount = 0;
    reg.idOverflow = false;
    reg.listCounts.fill(ListCount{});
    lists_changed();
}

void x_ForgetList(_a_value_object* head)
{
    // Rebuilt from the table, not by walking the list: its nodes may already
    // be gone with the heap.
    count_forget(head);
    lists_changed();
    const auto of_list = [head](const IdSlot& slot) { return slot.node && slot.head == head; };
    if (std::none_of(reg.idIndex.begin(), reg.idIndex.end(), of_list))
        return;
    auto& kept = reg.kept;
    std::size_t count = 0;
    for (const IdSlot& slot : reg.idIndex) {
        if (slot.node && slot.head != head)
            kept[count++] = slot;
    }
    reg.idIndex.fill(IdSlot{});
    reg.idCount = 0;
    for (std::size_t i = 0; i < count; ++i)
        id_insert(kept[i].head, kept[i].id, kept[i].node);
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
    if (instance == 0 || !head)
        return nullptr;
    if (reg.idOverflow)
        return x_GetObjectFromInstance(instance, head);
    const IdSlot* slot = id_find(head, instance);
    return slot ? slot->node : nullptr;
}

_a_value_object* x_GetObjectFromIndex(std::uint32_t index, _a_value_object* head)
{
    if (!head)
        return nullptr;
    auto* node = head->pNext;
    std::uint32_t i = 0;
    if (reg.indexCursor.head == head && reg.indexCursor.node && reg.indexCursor.index <= index) {
        node = reg.indexCursor.node;
        i = reg.indexCursor.index;
    }
    for (; node && i < index; ++i)
        node = node->pNext;
    reg.indexCursor = node ? IndexCursor{head, index, node} : IndexCursor{};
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
    if (!head)
        return 0;
    if (const ListCount* known = list_count(head))
        return known->count;
    std::uint32_t count = 0;
    for (auto* node = head->pNext; node; node = node->pNext)
        ++count;
    if (ListCount* free_slot = list_count(nullptr))
        *free_slot = ListCount{head, count};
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

    if (x_GetExistInstance(requested, head)) {
        std::printf("Name = %s instance=%d esiste gia' (head=%08X)\n\r", name, static_cast<int>(requested),
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(head) & 0xFFFFFFFFu));
        requested = GetNextFreeInstance(head);
        std::printf("Name = %s nuova instance=%d\n\r", name, static_cast<int>(requested));
    }

    // A node without a name entry could never be found by name: no entry, no node.
    BACNET_OBJECT_LIST* entry = free_entry();
    if (!entry) {
        xFree(node);
        return nullptr;
    }
    *node = _a_value_object{};
    node->Id = requested;
    node->pName = name_address;
    node->old_trans_mask = 4;
    x_GetLastTailObject(head)->pNext = node;
    *instance = 0;
    id_insert(head, node->Id, node);
    count_adjust(head, +1);
    lists_changed();
    entry_fill(*entry, name, type, requested);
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
        entry_release(*entry);
    id_erase(head, node);
    count_adjust(head, -1);
    previous->pNext = node->pNext;
    lists_changed();
    free_node(node);
    return true;
}

void x_FreeAll(_a_value_object* head, std::uint32_t type)
{
    if (!head)
        return;
    x_ForgetList(head);
    while (auto* node = head->pNext) {
        head->pNext = node->pNext;
        free_node(node);
    }
    for (auto& entry : reg.objectList) {
        if (entry.used && entry.objectType == type)
            entry_release(entry);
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
    entry_fill(*entry, name, OBJECT_TYPE_DEVICE_ENTRY, instance);
    return true;
}

bool x_updateDeviceInObjectList(std::uint32_t instance, const char* name)
{
    BACNET_OBJECT_LIST* entry = device_entry();
    if (!entry)
        return false;
    entry_fill(*entry, name, OBJECT_TYPE_DEVICE_ENTRY, instance);
    return true;
}

bool x_updateObjectInObjectList(std::uint32_t type, std::uint32_t instance, const char* name)
{
    BACNET_OBJECT_LIST* entry = object_entry(type, instance);
    if (!entry)
        return false;
    entry_fill(*entry, name, type, instance);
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
    // Names need not be unique: the lowest matching entry answers.
    std::int16_t best = kNoEntry;
    for (std::int16_t e = reg.nameBucket[name_home(wanted)]; e != kNoEntry; e = reg.nameNext[e]) {
        if ((best == kNoEntry || e < best) && entry_name(reg.objectList[e]) == wanted)
            best = e;
    }
    if (best == kNoEntry)
        return false;
    if (type)
        *type = reg.objectList[best].objectType;
    if (instance)
        *instance = reg.objectList[best].objectInstance;
    return true;
}
