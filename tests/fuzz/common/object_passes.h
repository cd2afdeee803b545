#pragma once

// Do-init and do-run of every object family, in the BACnet task's order, for
// the targets that run the objects a program or a device set-up created, and
// the reset that frees them again.

#include <cstdint>

#include "codec/bacenum.h"
#include "engine/heap.h"
#include "objects/ai.h"
#include "objects/alarm_enable.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects/bacnet_objects.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/calendar.h"
#include "objects/common.h"
#include "objects/imp_exp.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects/notif_class.h"
#include "objects/objects.h"
#include "objects/schedule.h"
#include "objects/season.h"

namespace fuzz_objects {

struct FamilyPass {
    std::uint32_t type;
    void (*init)(_a_value_object*);
    void (*run)(_a_value_object*);
};

inline constexpr FamilyPass kFamilyPasses[] = {
    {OBJECT_ANALOG_INPUT, AI_Do_Init, AI_Do_Run},
    {OBJECT_ANALOG_OUTPUT, AO_Do_Init, AO_Do_Run},
    {OBJECT_ANALOG_VALUE, AV_Do_Init, AV_Do_Run},
    {OBJECT_BINARY_INPUT, BI_Do_Init, BI_Do_Run},
    {OBJECT_BINARY_OUTPUT, BO_Do_Init, BO_Do_Run},
    {OBJECT_BINARY_VALUE, BV_Do_Init, BV_Do_Run},
    {OBJECT_MULTI_STATE_INPUT, MSI_Do_Init, MSI_Do_Run},
    {OBJECT_MULTI_STATE_OUTPUT, MSO_Do_Init, MSO_Do_Run},
    {OBJECT_MULTI_STATE_VALUE, MSV_Do_Init, MSV_Do_Run},
    {OBJECT_CALENDAR, Calendar_Do_Init, Calendar_Do_Run},
    {OBJECT_SCHEDULE, Schedule_Do_Init, Schedule_Do_Run},
    {OBJECT_SEASON, Prop_StagClim_Do_Init, Prop_StagClim_Do_Run},
    {OBJECT_ALARM_ENABLE, Prop_EnaAlarm_Do_Init, Prop_EnaAlarm_Do_Run},
    {OBJECT_NOTIFICATION_CLASS, Notif_Class_Do_Init, Notif_Class_Do_Run},
    {OBJECT_IMPORT_EXPORT, IMP_EXP_Do_Init, IMP_EXP_Do_Run},
};

// One do-init (init true) or do-run pass over every object.
inline void run_objects(bool init)
{
    for (const FamilyPass& f : kFamilyPasses) {
        _a_value_object* head = Objects_List_Head(f.type);
        for (_a_value_object* node = head != nullptr ? head->pNext : nullptr; node != nullptr; node = node->pNext)
            if (node->pSpecific != nullptr) (init ? f.init : f.run)(node);
    }
}

// Frees every object and empties the name table, as the BACnet task's exit
// does. The nodes are freed here rather than by x_FreeAll, which scans the
// whole name table once per family: most of an input's time. Pending
// import/export transactions go with the targets' transaction-table reset.
inline void free_all()
{
    for (const FamilyPass& f : kFamilyPasses) {
        _a_value_object* head = Objects_List_Head(f.type);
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
