#pragma once

#include <cstdint>

#include "objects/bacnet_objects.h"
#include "runtime/bac_qil_app.h"

// A family's do-init / do-run function and its list-head getter.
typedef void (*BACNET_OBJ_FUNC)(_a_value_object* obj);
typedef _a_value_object* (*BACNET_OBJ_HEAD_FUNC)(void);

struct _BACNET_TASK_PARAMS {
    bool exit;
    volatile bool first_start;  // the objects' do-init pass is still to be run
};

// Start of an application run: memory, data links, Device object, service handlers.
// Does nothing when stat or its parameters are null.
void vBacnetTaskInit(ST_BACTASK_STAT_t* stat);
// One pass: mailbox relay, do-init once, do-run. -1 for null stat/parameters, else 0.
int vBacnetTask(ST_BACTASK_STAT_t* stat);
// The do-init pass, once, as soon as the objects exist (in normal run: once the
// program's init section has ended); true when the objects run. Called by
// vBacnetTask, and right after the scan so that no object answers before it.
bool vBacnetTaskObjectsStart(ST_BACTASK_STAT_t* stat);
// End of an application run: MS/TP link closed, objects freed.
void vBacnetTaskExit(void);
// One pass of the change-of-value notifications (part of vBacnetTask): goes on
// while the link drains a full transmit queue, for a bounded time.
void vBacnetCovPass(void);

bool bacnet_isTaskInited(void);

// The service handler table and the acknowledgement functions of the object
// types, as every application run starts with them (part of vBacnetTaskInit;
// tests of the services use it on its own, after wire()).
void bacnet_handlers_init(void);

// Present value of an object by BACnet type and instance, written to value
// (float, byte or 64-bit by type). 1 and error 0 on success; 0 and error 1 for a
// type not served. property is not used.
int bacnet_property_do_action(uint32_t object_type, uint32_t instance, uint32_t property,
                              void* value, uint8_t* error);

// Round-robin step of one family: runs at most budget objects from the cursor
// on (objects without a type record are skipped but still spend budget) and
// returns the next cursor: the object reached, or the list's first object once
// the end was reached or the cursor was null.
_a_value_object* object_do_cycle_run(_a_value_object* cursor, uint32_t budget, BACNET_OBJ_FUNC run,
                                     BACNET_OBJ_HEAD_FUNC head);
