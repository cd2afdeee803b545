#pragma once

// Do-init and do-run of every object family, in the BACnet task's order, for
// the targets that run the objects a program or a device set-up created, and
// the reset that frees them again.

#include <cstdint>

#include "engine/heap.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/objects.h"

namespace fuzz_objects {

// One do-init (init true) or do-run pass over every object.
inline void run_objects(bool init)
{
    for (const object_type_row& row : Object_Type_Table()) {
        const object_do_function pass = init ? row.do_init : row.do_run;
        _a_value_object* head = row.list_head != nullptr ? row.list_head() : nullptr;
        if (pass == nullptr || head == nullptr)
            continue;
        for (_a_value_object* node = head->pNext; node != nullptr; node = node->pNext)
            if (node->pSpecific != nullptr) pass(node);
    }
}

// Frees every object and empties the name table, as the BACnet task's exit
// does. The nodes are freed here rather than by x_FreeAll, which scans the
// whole name table once per family: most of an input's time. Pending
// import/export transactions go with the targets' transaction-table reset.
inline void free_all()
{
    for (const object_type_row& row : Object_Type_Table()) {
        _a_value_object* head = row.list_head != nullptr ? row.list_head() : nullptr;
        if (head == nullptr)
            continue;
        for (_a_value_object* node = head->pNext; node != nullptr;) {
            _a_value_object* next = node->pNext;
            xFree(node->pSpecific);
            xFree(node);
            node = next;
        }
        CMMN_Init(head);
    }
    x_ObjectListInit();
}

}  // namespace fuzz_objects
